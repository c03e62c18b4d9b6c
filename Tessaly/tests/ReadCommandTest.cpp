// `tessaly read` as a user runs it: the built Tessaly.app on packaged books that its real
// indexer added to a library of the test's own, on a session bus of its own. Each test runs a
// copy of the bundle under an identifier of its own (hard links where it can): the indexer
// takes any running program of its parent's identifier for its reader, and tests run at once. A PDF
// page drawn as MuPDF's own tool draws it, composed here and through the reader plug-in alike; an
// EPUB paged, searched, selected, noted and bookmarked, each screen's boxes where its PNG shows
// them, and the note and the place there at the next opening; read aloud into a WAV file with the
// spoken words in order; a search's hit opened with its words lit; bad input refused with the
// library unchanged; a reader killed in the middle of a step.
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

#include "Applications.h"
#include "BusCommands.h"
#include "HelperAppsTestSupport.h"
#include "KitFixtures.h"
#include "PackagedBooks.h"
#include "TestSupport.h"

namespace {

struct Image {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
    const unsigned char* at(int x, int y) const {
        return &rgb[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) *
                    3];
    }
};

Image readPng(const std::string& path) {
    Image out;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return out;
    image.format = PNG_FORMAT_RGB;
    out.rgb.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr))
        return Image();
    out.width = static_cast<int>(image.width);
    out.height = static_cast<int>(image.height);
    return out;
}

// The share of pixels that differ by more than a few levels in some channel (as the kit's
// renderer tests count them).
double differing(const Image& a, const Image& b) {
    if (a.width != b.width || a.height != b.height || a.rgb.empty())
        return 1.0;
    size_t off = 0;
    for (size_t i = 0; i < a.rgb.size(); i += 3) {
        int most = 0;
        for (int c = 0; c < 3; ++c) most = std::max(most, std::abs(a.rgb[i + c] - b.rgb[i + c]));
        off += most > 24;
    }
    return static_cast<double>(off) / (static_cast<double>(a.width) * a.height);
}

struct Box {
    int x, y, width, height;
};

// The boxes a line of the command names: "x,y wxh; ...".
std::vector<Box> boxesOf(const std::string& line) {
    std::vector<Box> boxes;
    static const std::regex box("(-?[0-9]+),(-?[0-9]+) ([0-9]+)x([0-9]+)");
    for (auto it = std::sregex_iterator(line.begin(), line.end(), box);
         it != std::sregex_iterator(); ++it)
        boxes.push_back(
            {std::stoi((*it)[1]), std::stoi((*it)[2]), std::stoi((*it)[3]), std::stoi((*it)[4])});
    return boxes;
}

// The first line of the output that begins with the prefix; empty when none does.
std::string lineStarting(const std::string& output, const std::string& prefix) {
    size_t at = output.compare(0, prefix.size(), prefix) == 0 ? 0 : output.find("\n" + prefix);
    if (at == std::string::npos)
        return std::string();
    if (at > 0 || output.compare(0, prefix.size(), prefix) != 0)
        ++at;
    return output.substr(at, output.find('\n', at) - at);
}

// The last "screen:" line's place.
std::string lastPlace(const std::string& output) {
    const size_t at = output.rfind("screen: ");
    if (at == std::string::npos)
        return std::string();
    const std::string line = output.substr(at, output.find('\n', at) - at);
    return line.substr(line.rfind(", at ") + 5);
}

// How many pixels of the box's inner part are within 12 levels of the colour.
double shareOf(const Image& image, const Box& box, int r, int g, int b) {
    int inside = 0, matching = 0;
    for (int y = box.y + 1; y < box.y + box.height - 1 && y < image.height; ++y) {
        for (int x = box.x + 1; x < box.x + box.width - 1 && x < image.width; ++x) {
            if (x < 0 || y < 0)
                continue;
            const unsigned char* p = image.at(x, y);
            ++inside;
            matching +=
                std::abs(p[0] - r) <= 12 && std::abs(p[1] - g) <= 12 && std::abs(p[2] - b) <= 12;
        }
    }
    return inside ? static_cast<double>(matching) / inside : 0.0;
}

// Every row of the library's tables but the store's own bookkeeping, as text.
std::string libraryRows(const std::string& database) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return "unreadable";
    }
    std::vector<std::string> tables;
    sqlite3_stmt* list = nullptr;
    sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name", -1,
                       &list, nullptr);
    while (sqlite3_step(list) == SQLITE_ROW)
        tables.push_back(reinterpret_cast<const char*>(sqlite3_column_text(list, 0)));
    sqlite3_finalize(list);
    std::string rows;
    for (const std::string& table : tables) {
        // The sync service's times and the store's record of the types its columns hold (noted
        // the first time a program asks for a column) are no part of what the user keeps.
        if (table == "qz_internal" || table == "qz_value_types_table" || table == "sqlite_sequence")
            continue;
        sqlite3_stmt* select = nullptr;
        sqlite3_prepare_v2(db, ("SELECT * FROM \"" + table + "\" ORDER BY rowid").c_str(), -1,
                           &select, nullptr);
        rows += "[" + table + "]\n";
        while (select && sqlite3_step(select) == SQLITE_ROW) {
            for (int c = 0; c < sqlite3_column_count(select); ++c) {
                const unsigned char* text = sqlite3_column_text(select, c);
                rows += (text ? reinterpret_cast<const char*>(text) : "NULL") + std::string("|");
            }
            rows += "\n";
        }
        sqlite3_finalize(select);
    }
    sqlite3_close(db);
    return rows;
}

std::string readerCopy(const std::string& folder, const std::string& name) {
    return tessalytest::CopyBuiltReader(TESSALY_BUNDLE, TESSALY_IDENTIFIER, folder + "/" + name,
                                        name + std::to_string(::getpid()));
}

class ReadCommand : public ::testing::Test {
  protected:
    void SetUp() override {
        m_folder = qztest::MakeTempDir("read");
        m_bundle = readerCopy(m_folder, "TessalyRead");
        ASSERT_FALSE(m_bundle.empty());
        m_program = m_bundle + "/Contents/bin/tessaly";
        m_data = m_folder + "/data";
        ::mkdir(m_data.c_str(), 0700);
        m_bus = std::make_unique<tessalytest::PrivateBus>(m_folder);
        ASSERT_FALSE(m_bus->address().empty());
        m_pdf = qztest::packagedBookEndingWith("/R-FAQ.pdf").path;
        m_epub = qztest::packagedBookEndingWith("/live-manual.en.epub").path;
        if (m_pdf.empty() || m_epub.empty())
            GTEST_SKIP() << "the packaged R FAQ or the live manual is not installed";
    }

    // Adds the books to the library; the real indexer indexes them.
    void Index(const std::vector<std::string>& books) {
        std::vector<std::string> args{"index"};
        args.insert(args.end(), books.begin(), books.end());
        std::string output;
        ASSERT_EQ(0, Tessaly(args, output)) << output;
    }
    int Tessaly(const std::vector<std::string>& args, std::string& output,
                const std::string& program = std::string()) {
        return tessalytest::Run(
            tessalytest::CommandOn(*m_bus, m_data, program.empty() ? m_program : program, args),
            m_folder + "/out", output);
    }
    int TessalyWithInput(const std::vector<std::string>& args, const std::string& input,
                         std::string& output) {
        qztest::WriteFile(m_folder + "/steps", input);
        return tessalytest::Run(
            tessalytest::CommandOn(*m_bus, m_data, m_program, args) + " < '" + m_folder + "/steps'",
            m_folder + "/out", output);
    }
    std::string Rows() { return libraryRows(m_data + "/Tavrin & Mossel/Tessaly/RezaVadiz.db"); }
    std::string File(const std::string& name) { return m_folder + "/" + name; }

    std::string m_folder, m_bundle, m_program, m_data, m_pdf, m_epub;
    std::unique_ptr<tessalytest::PrivateBus> m_bus;
};

TEST_F(ReadCommand, APdfPageIsDrawnAsMuPdfDrawsItComposedHereAndThroughThePlugIn) {
    Index({m_pdf});
    ASSERT_EQ(0, qztest::runQuietly(
                     {"mutool", "draw", "-q", "-r", "72", "-o", File("tool.png"), m_pdf, "3"}));
    const Image tool = readPng(File("tool.png"));
    ASSERT_GT(tool.width, 0);
    std::map<std::string, std::string> outputs;
    for (const char* path : {"direct", "plugin"}) {
        const std::string name = path;
        std::vector<std::string> args{"read"};
        if (name == "plugin")
            args.push_back("--plugin");
        args.insert(args.end(), {m_pdf, "page 3", "png " + File(name + "-page.png"), "find-all the",
                                 "select 120 100 400 240", "png " + File(name + "-lit.png")});
        std::string output;
        ASSERT_EQ(0, Tessaly(args, output)) << output;
        EXPECT_NE(std::string::npos, output.find("screen: page 3 of ")) << output;
        outputs[name] = output;
    }
    // At 100 % a page is its natural size (the tool's at 72 dpi, a pixel a point), and its pixels
    // are MuPDF's.
    const Image page = readPng(File("direct-page.png"));
    EXPECT_EQ(tool.width, page.width);
    EXPECT_EQ(tool.height, page.height);
    EXPECT_NE(std::string::npos, outputs["direct"].find("view " + std::to_string(tool.width) +
                                                        " x " + std::to_string(tool.height)))
        << outputs["direct"];
    EXPECT_LT(differing(page, tool), 0.002);
    // Through the plug-in the screen is the same, highlights and all.
    EXPECT_EQ(0.0, differing(page, readPng(File("plugin-page.png"))));
    const Image lit = readPng(File("direct-lit.png"));
    EXPECT_EQ(0.0, differing(lit, readPng(File("plugin-lit.png"))));
    EXPECT_GT(differing(lit, page), 0.01) << "the highlights show";
    const std::vector<Box> all = boxesOf(lineStarting(outputs["direct"], "find-all \"the\": "));
    ASSERT_FALSE(all.empty()) << outputs["direct"];
    EXPECT_EQ(all.size(), boxesOf(lineStarting(outputs["plugin"], "find-all \"the\": ")).size());
    // The find-all yellow at alpha 0.4 over the white of the page: the boxes are yellow.
    double yellow = 0;
    for (const Box& box : all) yellow += shareOf(lit, box, 255, 255, 153);
    EXPECT_GT(yellow / static_cast<double>(all.size()), 0.3);
    const std::string selected = lineStarting(outputs["direct"], "selected ");
    ASSERT_FALSE(selected.empty()) << outputs["direct"];
    EXPECT_EQ(selected, lineStarting(outputs["plugin"], "selected "));
}

TEST_F(ReadCommand, AnEpubSessionShowsEachStepAndKeepsTheNoteAndThePlace) {
    Index({m_epub});
    std::string output;
    ASSERT_EQ(0, Tessaly({"read", m_epub, "contents"}, output)) << output;
    EXPECT_NE(std::string::npos, output.find("reflowable, view 600 x 800")) << output;
    const std::string entry = lineStarting(output, "  5. ");
    ASSERT_FALSE(entry.empty()) << output;
    const std::string title = entry.substr(entry.find_first_not_of(' ', 5));

    ASSERT_EQ(0, Tessaly({"read", m_epub, "contents 5", "next", "previous", "find live",
                          "png " + File("find.png"), "find-all the", "png " + File("all.png"),
                          "select 80 230 400 270", "note a heron note", "png " + File("note.png"),
                          "bookmark first", "screen"},
                         output))
        << output;
    EXPECT_NE(std::string::npos, output.find("contents 5: \"" + title + "\"")) << output;
    // The screens: the entry's, the next one, and back.
    std::vector<std::string> places;
    for (size_t at = output.find("screen: "); at != std::string::npos;
         at = output.find("screen: ", at + 1)) {
        const std::string line = output.substr(at, output.find('\n', at) - at);
        places.push_back(line.substr(line.rfind(", at ") + 5));
    }
    ASSERT_GE(places.size(), 5u) << output;
    EXPECT_NE(std::string::npos, output.find("chapter \"" + title + "\", at " + places[1]))
        << "the entry's chapter: " << output;
    EXPECT_NE(places[1], places[2]) << "next turns the screen";
    EXPECT_EQ(places[1], places[3]) << "previous turns it back";

    // The match, the screen's matches and the note, each where its PNG shows its colour: over
    // white, find orange and find-all yellow at alpha 0.4, the note's green lightened.
    const std::vector<Box> found = boxesOf(lineStarting(output, "find \"live\": "));
    ASSERT_FALSE(found.empty()) << output;
    const Image findPng = readPng(File("find.png"));
    ASSERT_EQ(600, findPng.width);
    EXPECT_GT(shareOf(findPng, found[0], 255, 204, 153), 0.3);
    const std::vector<Box> all = boxesOf(lineStarting(output, "find-all \"the\": "));
    ASSERT_GE(all.size(), 2u) << output;
    const Image allPng = readPng(File("all.png"));
    for (const Box& box : all) EXPECT_GT(shareOf(allPng, box, 255, 255, 153), 0.25);
    EXPECT_LT(shareOf(findPng, all[1], 255, 255, 153), 0.05) << "no find-all boxes before";
    const std::string note = lineStarting(output, "note added over ");
    const std::vector<Box> noted = boxesOf(note.substr(note.rfind("\": ")));
    ASSERT_FALSE(noted.empty()) << output;
    const Image notePng = readPng(File("note.png"));
    double green = 0;
    for (const Box& box : noted) green += shareOf(notePng, box, 234, 253, 234);
    EXPECT_GT(green / static_cast<double>(noted.size()), 0.2);
    EXPECT_NE(std::string::npos, output.find("bookmark added on page")) << output;
    const std::string place = lastPlace(output);

    // The next opening stands where this one ended, with the note and the bookmark.
    ASSERT_EQ(0, Tessaly({"read", m_epub, "notes", "bookmarks"}, output)) << output;
    EXPECT_NE(std::string::npos, output.find("at its stored place")) << output;
    EXPECT_EQ(place, lastPlace(output));
    EXPECT_NE(std::string::npos, output.find("notes: 1\n")) << output;
    EXPECT_NE(std::string::npos, output.find(" - \"a heron note\"\n")) << output;
    EXPECT_NE(std::string::npos, output.find("bookmarks: 1\n")) << output;
    EXPECT_NE(std::string::npos, output.find(", \"first\"\n")) << output;
}

TEST_F(ReadCommand, ThePointerFontAndViewSizeShowAlikeOnBothPaths) {
    Index({m_epub, m_pdf});
    std::string output;
    ASSERT_EQ(
        0, Tessaly({"read", m_epub, "contents 5", "select 80 230 400 270", "note over it"}, output))
        << output;
    const std::string note = lineStarting(output, "note added over ");
    const std::vector<Box> noted = boxesOf(note.substr(note.rfind("\": ")));
    ASSERT_FALSE(noted.empty()) << output;
    const Box& first = noted.front();
    const std::string over = "move " + std::to_string(first.x + first.width / 2) + " " +
                             std::to_string(first.y + first.height / 2);
    std::map<std::string, std::string> outputs;
    for (const std::string path : {"direct", "plugin"}) {
        std::vector<std::string> args{"read"};
        if (path == "plugin")
            args.push_back("--plugin");
        // The pointer over the note darkens it (through the plug-in it comes as "MM"); a click
        // on the margin hits nothing.
        args.insert(args.end(), {m_epub, "png " + File(path + "-still.png"), over,
                                 "png " + File(path + "-hover.png"), "click 3 3", "font 20",
                                 "view 450 650", "png " + File(path + "-small.png")});
        ASSERT_EQ(0, Tessaly(args, output)) << output;
        outputs[path] = output;
        EXPECT_NE(std::string::npos, output.find("click 3,3: nothing at 3,3")) << output;
        EXPECT_NE(std::string::npos, output.find("font: 20\n")) << output;
        EXPECT_NE(std::string::npos, output.find("view: 450 x 650\n")) << output;
    }
    const Image still = readPng(File("direct-still.png"));
    const Image hover = readPng(File("direct-hover.png"));
    EXPECT_EQ(0.0, differing(still, readPng(File("plugin-still.png"))));
    EXPECT_EQ(0.0, differing(hover, readPng(File("plugin-hover.png"))));
    // The note's green, then its grey hover copy laid over it darker (both at alpha 0.4).
    EXPECT_GT(shareOf(still, first, 234, 253, 234), 0.2);
    EXPECT_GT(shareOf(hover, first, 192, 211, 192), 0.2);
    EXPECT_GT(differing(hover, still), 0.0);
    const Image small = readPng(File("direct-small.png"));
    EXPECT_EQ(450, small.width);
    EXPECT_EQ(650, small.height);
    EXPECT_EQ(0.0, differing(small, readPng(File("plugin-small.png"))));
    // A fixed-layout page follows the view's width.
    ASSERT_EQ(0, Tessaly({"read", m_pdf, "view 306 396", "png " + File("half.png")}, output))
        << output;
    const Image half = readPng(File("half.png"));
    EXPECT_EQ(306, half.width);
    EXPECT_EQ(396, half.height);
}

TEST_F(ReadCommand, ReadingAloudWritesTheSpeechAndReportsEachWordInOrder) {
    Index({m_epub});
    std::string output;
    // The steps from standard input this time, a comment among them.
    ASSERT_EQ(0, TessalyWithInput({"read", m_epub},
                                  "# the first chapter, fast\ncontents 5\nrate 450\nspeak " +
                                      File("page.wav") + "\n",
                                  output))
        << output;
    const std::string wav = qztest::ReadFile(File("page.wav"));
    ASSERT_GT(wav.size(), 44u + 22050u) << "at least half a second of speech";
    EXPECT_EQ("RIFF", wav.substr(0, 4));
    EXPECT_EQ("WAVE", wav.substr(8, 4));
    // Each word with its boxes (a word broken across lines has two, one off the screen none).
    const std::regex wordLine("\n  word ([0-9]+) \"(.*?)\": ([^\n]*)");
    std::vector<Box> words;
    int expected = 1;
    for (auto it = std::sregex_iterator(output.begin(), output.end(), wordLine);
         it != std::sregex_iterator(); ++it) {
        EXPECT_EQ(expected++, std::stoi((*it)[1]));
        const std::vector<Box> boxes = boxesOf((*it)[3]);
        if (!boxes.empty())
            words.push_back(boxes.front());
    }
    ASSERT_GE(words.size(), 20u) << output;
    EXPECT_NE(std::string::npos, output.find("speak: ")) << output;
    // In reading order: on down the screen, left to right along a line.
    size_t inOrder = 0;
    for (size_t i = 1; i < words.size(); ++i) {
        const Box& a = words[i - 1];
        const Box& b = words[i];
        const bool sameLine = std::abs(a.y - b.y) < std::max(a.height, b.height) / 2;
        inOrder += sameLine ? b.x > a.x : b.y > a.y;
    }
    EXPECT_GE(static_cast<double>(inOrder), 0.95 * static_cast<double>(words.size() - 1));
}

TEST_F(ReadCommand, AHitOfTheLastSearchOpensWithItsWordsLit) {
    Index({m_epub, m_pdf});
    std::string output;
    ASSERT_EQ(0, Tessaly({"search", "-n", "3", "persistence"}, output)) << output;
    ASSERT_NE(std::string::npos, output.find("1. Live Systems Manual")) << output;
    for (const char* path : {"direct", "plugin"}) {
        std::vector<std::string> args{"read", "--hit", "1"};
        if (std::string(path) == "plugin")
            args.push_back("--plugin");
        args.push_back("png " + File(std::string(path) + ".png"));
        ASSERT_EQ(0, Tessaly(args, output)) << output;
        const std::string lit = lineStarting(output, "hit 1: ");
        const std::vector<Box> boxes = boxesOf(lit);
        ASSERT_FALSE(boxes.empty()) << output;
        const Image screen = readPng(File(std::string(path) + ".png"));
        EXPECT_GT(shareOf(screen, boxes[0], 255, 204, 153), 0.3) << lit;
    }
    EXPECT_EQ(0.0, differing(readPng(File("direct.png")), readPng(File("plugin.png"))));
    // The book may be named too; another book is refused.
    ASSERT_EQ(0, Tessaly({"read", m_epub, "--hit", "1"}, output)) << output;
    EXPECT_EQ(1, Tessaly({"read", m_pdf, "--hit", "1"}, output)) << output;
    EXPECT_NE(std::string::npos, output.find("hit 1 lies in \"Live Systems Manual\", not in this"))
        << output;
    EXPECT_EQ(1, Tessaly({"read", "--hit", "4"}, output)) << output;
    EXPECT_NE(std::string::npos, output.find("--hit 4: the last search kept 3 hits")) << output;
}

TEST_F(ReadCommand, BadInputIsRefusedClearlyAndTheLibraryStaysAsItWas) {
    Index({m_epub});
    std::string output;
    // Opened once, the book has its reading place (the library makes its record at the first
    // opening).
    ASSERT_EQ(0, Tessaly({"read", m_epub}, output)) << output;
    const std::string before = Rows();
    ASSERT_NE("unreadable", before);
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    const std::string other = qztest::packagedBookEndingWith("/R-data.pdf").path;
    qztest::WriteFile(File("not-a-book.txt"), "plain text");
    const Case cases[] = {
        {{"read", other.empty() ? File("not-a-book.txt") : other}, 1, "is no book of the library"},
        {{"read", "9780000000000"}, 1, "\"9780000000000\" is no book of the library"},
        {{"read", File("missing.epub")}, 1, "is no book of the library"},
        {{"read", m_epub, "page 99999"}, 1, "page 99999 is past the end: the book has "},
        {{"read", m_epub, "contents 9999"}, 1, "no entry 9999"},
        {{"read", m_epub, "page 2", "turn"}, 2, "step 2 (turn): unknown step \"turn\""},
        {{"read", m_epub, "view 1 1"}, 2, "\"1\" is no number from 16 to 4096 (view W H)"},
        {{"read", m_epub, "note hello"}, 1, "no text is selected"},
        {{"read", m_epub, "png " + File("no/such/folder/a.png")}, 1, "No such file"},
        {{"read", m_epub, "speak " + File("no/such/folder/a.wav")}, 1, "No such file"},
        {{"read", "--hit", "1", "png a.png"}, 1, "no search was made yet"},
        {{"read", "--zoom", m_epub}, 2, "unknown option --zoom"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.status, Tessaly(c.args, output)) << c.args.back() << ": " << output;
        EXPECT_NE(std::string::npos, output.find(c.message)) << c.args.back() << ": " << output;
        EXPECT_EQ(before, Rows()) << c.args.back();
    }
    // A malformed script from standard input: nothing is opened.
    EXPECT_EQ(2, TessalyWithInput({"read", m_epub}, "next\nnext\npage three\n", output));
    EXPECT_NE(std::string::npos, output.find("step 3 (page three): \"three\" is no number"))
        << output;
    EXPECT_EQ(std::string::npos, output.find("opened ")) << output;
    // Kept hits that are not ours.
    qztest::WriteFile(m_data + "/Tavrin & Mossel/Tessaly/LastSearchHits.txt", "<html>\n");
    EXPECT_EQ(1, Tessaly({"read", "--hit", "1"}, output));
    EXPECT_NE(std::string::npos, output.find("line 1: not a file of kept hits")) << output;
    // Without the plug-in in the bundle, --plugin says where it looked.
    const std::string bundle = readerCopy(m_folder, "TessalyBare");
    ASSERT_FALSE(bundle.empty());
    ASSERT_EQ(0, std::system(("rm -r '" + bundle + "/Contents/PlugIns/Ombrel.plugin'").c_str()));
    EXPECT_EQ(
        1, Tessaly({"read", "--plugin", m_epub, "next"}, output, bundle + "/Contents/bin/tessaly"));
    EXPECT_NE(std::string::npos,
              output.find("no reader plug-in at " + bundle + "/Contents/PlugIns/Ombrel.plugin"))
        << output;
    EXPECT_EQ(before, Rows());
    // A step that fails after others changed the library keeps their changes and adds none.
    ASSERT_EQ(0, Tessaly({"read", m_epub, "contents 5", "bookmark one"}, output)) << output;
    const std::string bookmarked = Rows();
    EXPECT_NE(before, bookmarked);
    EXPECT_EQ(1, Tessaly({"read", m_epub, "bookmark two"}, output));
    EXPECT_NE(std::string::npos, output.find("this screen has a bookmark already")) << output;
    EXPECT_EQ(bookmarked, Rows());
}

TEST_F(ReadCommand, AnOversizedPageIsShownWithinTheLargestView) {
    // A page of 200 inches a side: at 100 % it would take 3.3 GB of pixels a screen.
    const std::string huge = kittest::literalPdf(
        {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 14400 14400] /Contents 4 0 R "
         "/Resources << /Font << /F1 5 0 R >> >> >>",
         "<< /Length 38 >>\nstream\nBT /F1 900 Tf 100 7000 Td (Huge) Tj ET\nendstream",
         "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"});
    qztest::WriteFile(File("huge.pdf"), huge);
    Index({File("huge.pdf")});
    std::string output;
    ASSERT_EQ(0, Tessaly({"read", File("huge.pdf"), "png " + File("huge.png")}, output)) << output;
    EXPECT_NE(std::string::npos, output.find("view 4096 x 4096")) << output;
    const Image shown = readPng(File("huge.png"));
    EXPECT_EQ(4096, shown.width);
    EXPECT_EQ(4096, shown.height);
    long dark = 0;
    for (size_t i = 0; i < shown.rgb.size(); i += 3) dark += shown.rgb[i] < 128;
    EXPECT_GT(dark, 10000) << "the word is drawn, scaled to the view";
}

TEST_F(ReadCommand, AReaderKilledInTheMiddleOfAStepLeavesTheBookToBeRead) {
    Index({m_epub});
    std::string output;
    ASSERT_EQ(0,
              Tessaly({"read", m_epub, "contents 5", "select 80 230 400 270", "note kept"}, output))
        << output;
    // Slow speech keeps the reader in its step while it is killed.
    pid_t reader = 0;
    const std::string log = File("killed");
    ASSERT_FALSE(QZPlatform::LaunchProgram(
                     "/bin/sh",
                     {"-c", "exec env " +
                                tessalytest::CommandOn(*m_bus, m_data, m_program,
                                                       {"read", m_epub, "contents 5", "rate 80",
                                                        "speak " + File("slow.wav")}) +
                                " > '" + log + "' 2>&1"},
                     &reader)
                     .failed());
    ASSERT_TRUE(helperstest::WaitFor(
        [&] { return qztest::ReadFile(log).find("contents 5: ") != std::string::npos; }, 120))
        << qztest::ReadFile(log);
    ::kill(reader, SIGKILL);
    ::waitpid(reader, nullptr, 0);
    ASSERT_EQ(0, Tessaly({"read", m_epub, "notes"}, output)) << output;
    EXPECT_NE(std::string::npos, output.find(" - \"kept\"\n")) << output;
}

}  // namespace
