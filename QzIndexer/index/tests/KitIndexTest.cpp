// Index files of books opened through the MuPDF kit: EPUB and PDF fixtures made here, read back
// and checked against the kit's own walk, contents and page names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ChapterLookup.h"
#include "IndexReader.h"
#include "IndexTestSupport.h"
#include "Kit.h"
#include "KitBookSource.h"
#include "KitFixtures.h"
#include "KitWalk.h"
#include "PackagedBooks.h"
#include "QueryTerms.h"
#include "RmsdkDocument.h"
#include "TestSupport.h"
#include "TextModel.h"
#include "TextPagesSource.h"
#include "VersionRecord.h"
#include "mu/MuDocument.h"

using namespace QzIndexer;
using namespace indextest;

namespace {

std::string buildIndex(const std::string& book, const std::string& dir, unsigned threads = 0) {
    RmsdkDocument writer;
    writer.setWorkerThreads(threads);
    writer.setSourceOpener([&book](const std::string&) -> std::unique_ptr<IndexSource> {
        std::string error;
        std::unique_ptr<KitBookSource> source = KitBookSource::Open(book, &error);
        EXPECT_NE(nullptr, source) << error;
        return source;
    });
    std::string path = dir + "/" + IndexFileName("book");
    EXPECT_TRUE(writer.createIndex(path, "book"));
    return path;
}

// A small book of scripted pages, in the folder beside the others.
std::string writeOtherBook(const std::string& dir) {
    RmsdkDocument writer;
    writer.setSourceOpener([](const std::string&) -> std::unique_ptr<IndexSource> {
        return std::make_unique<TextPagesSource>(std::vector<TextPage>{{0, "another small book"}},
                                                 1);
    });
    std::string path = dir + "/" + IndexFileName("other");
    EXPECT_TRUE(writer.createIndex(path, "other"));
    return path;
}

void expectIndexMatchesTheKit(const std::string& book, const std::string& path) {
    Walked kit = walk(book);
    ASSERT_FALSE(kit.units.empty());
    DocumentSearch search("book", path, nullptr);
    auto loaded = search.Load();
    ASSERT_NE(nullptr, loaded);
    ASSERT_EQ(1u, loaded->chunks.size());
    const DictionaryData& data = *loaded->chunks[0];
    ASSERT_EQ(kit.units.size(), data.occurrenceCount());
    ChapterLookup chapters(kit.contents);
    for (size_t k = 0; k < kit.units.size(); ++k) {
        ASSERT_EQ(kit.units[k], data.m_wordList[data.m_occurrenceWords[k]]) << k;
        ASSERT_EQ(0, std::memcmp(&kit.positions[k], &data.m_occurrencePositions[k], 24)) << k;
        int chapter = chapters.chapterOf(kit.positions[k]);
        ASSERT_EQ(chapter < 0 ? kNoChapter : static_cast<uint32_t>(chapter),
                  data.m_occurrenceChapters[k])
            << k;
        if (k > 0) {
            ASSERT_FALSE(PositionLess(kit.positions[k], kit.positions[k - 1])) << k;
        }
    }
    EXPECT_EQ(kit.titles,
              std::vector<std::string>(data.m_chapterNames.begin(), data.m_chapterNames.end()));
    EXPECT_EQ(kit.pageNames,
              std::vector<std::string>(data.m_pageNames.begin(), data.m_pageNames.end()));
}

// A kit book source whose contents can be hidden before the walk, so that the writer finds the
// chapters from the positions after it; counts the entries placed during the walk.
class AheadSource : public IndexSource {
  public:
    // A source that lies places each entry a little after where the book puts it afterwards.
    AheadSource(std::unique_ptr<KitBookSource> book, bool ahead, size_t* placed, bool lies)
        : m_book(std::move(book)), m_ahead(ahead), m_placed(placed), m_lies(lies) {}
    bool IsReflowable() override { return m_book->IsReflowable(); }
    void GetChapterAndPageNames(std::vector<std::string>& chapters,
                                std::vector<std::string>& pages) override {
        m_book->GetChapterAndPageNames(chapters, pages);
    }
    void GetChapterPositions(std::vector<dpdoc::PagePosition>& positions) override {
        m_book->GetChapterPositions(positions);
    }
    bool ListChapterPagesAhead(std::vector<double>& pages) override {
        return m_ahead && m_book->ListChapterPagesAhead(pages);
    }
    bool PlaceChapterAhead(size_t index, dpdoc::PagePosition& position) override {
        ++*m_placed;
        const bool placed = m_book->PlaceChapterAhead(index, position);
        if (m_lies)
            ++position.sp2;
        return placed;
    }
    bool NextUnit(std::string& unit, dpdoc::PagePosition& before) override {
        return m_book->NextUnit(unit, before);
    }
    bool NextUnitBytes(const char*& text, size_t& length, dpdoc::PagePosition& before) override {
        return m_book->NextUnitBytes(text, length, before);
    }
    double GetPageCount() override { return m_book->GetPageCount(); }

  private:
    std::unique_ptr<KitBookSource> m_book;
    bool m_ahead;
    size_t* m_placed;
    bool m_lies;
};

struct AheadBuild {
    std::string bytes;
    bool kept = false;  // the chapters came as the walk went
    size_t placed = 0;  // entries placed during the walk
};

AheadBuild buildAhead(const std::string& book, const std::string& dir, bool ahead,
                      bool lies = false) {
    AheadBuild out;
    RmsdkDocument writer;
    writer.setWorkerThreads(0);
    writer.setSourceOpener([&](const std::string&) -> std::unique_ptr<IndexSource> {
        std::string error;
        std::unique_ptr<KitBookSource> source = KitBookSource::Open(book, &error);
        EXPECT_NE(nullptr, source) << error;
        if (!source)
            return nullptr;
        return std::make_unique<AheadSource>(std::move(source), ahead, &out.placed, lies);
    });
    // The same EAN for both (the header holds it), each file in its own folder.
    const std::string folder = dir + (ahead ? "/ahead" : "/after");
    mkdir(folder.c_str(), 0700);
    const std::string path = folder + "/" + IndexFileName("book");
    EXPECT_TRUE(writer.createIndex(path, "book")) << book;
    out.bytes = qztest::ReadFile(path);
    out.kept = writer.lastReport().chaptersAhead;
    return out;
}

// Both ways of finding each unit's chapter give the same file. Answers the build that placed
// its entries as the walk went.
AheadBuild expectChaptersAheadEqualAfter(const std::string& book, const std::string& dir,
                                         bool lies = false) {
    const AheadBuild ahead = buildAhead(book, dir, true, lies);
    const AheadBuild after = buildAhead(book, dir, false);
    EXPECT_FALSE(after.kept) << book;
    EXPECT_EQ(0u, after.placed) << book;
    EXPECT_FALSE(after.bytes.empty()) << book;
    EXPECT_TRUE(ahead.bytes == after.bytes) << book;
    return ahead;
}

// A PDF written byte by byte, for outlines no writer makes: pages of numbered lines, and outline
// items linked as given (an item's first child and next sibling by index, -1 for none), each
// pointing at a page (one past the last as a bare page number) and a height on it, or with a
// page of -1 at a web address.
struct RawOutlineItem {
    std::string title;
    int page = 0;
    double y = 700;
    int first = -1, next = -1;
};

std::string writeRawPdf(const std::string& dir, const std::string& name, int pages, int lines,
                        const std::vector<RawOutlineItem>& items) {
    std::vector<std::string> objects;  // object k + 1
    const int firstPage = 4;           // after the catalog, the page tree and the font
    const int outlinesObject = firstPage + 2 * pages, firstItem = outlinesObject + 1;
    objects.push_back("<< /Type /Catalog /Pages 2 0 R" +
                      std::string(items.empty() ? ""
                                                : " /Outlines " + std::to_string(outlinesObject) +
                                                      " 0 R /PageMode /UseOutlines") +
                      " >>");
    std::string kids;
    for (int p = 0; p < pages; ++p) kids += std::to_string(firstPage + 2 * p) + " 0 R ";
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) +
                      " >>");
    objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    for (int p = 0; p < pages; ++p) {
        objects.push_back(
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << "
            "/Font << /F1 3 0 R >> >> /Contents " +
            std::to_string(firstPage + 2 * p + 1) + " 0 R >>");
        std::string text = "BT /F1 12 Tf 72 740 Td ";
        for (int l = 0; l < lines; ++l) {
            text += "(Line" + std::to_string(l) + " of page" + std::to_string(p) + " says w" +
                    std::to_string((p * 31 + l * 7) % 97) + ") Tj 0 -20 Td ";
        }
        text += "ET";
        objects.push_back("<< /Length " + std::to_string(text.size()) + " >>\nstream\n" + text +
                          "\nendstream");
    }
    objects.push_back(
        "<< /Type /Outlines" +
        std::string(items.empty() ? "" : " /First " + std::to_string(firstItem) + " 0 R") + " >>");
    for (const RawOutlineItem& item : items) {
        std::string object =
            "<< /Title (" + item.title + ") /Parent " + std::to_string(outlinesObject) + " 0 R";
        if (item.page < 0) {
            object += " /A << /S /URI /URI (https://example.org/elsewhere) >>";
        } else {
            const std::string target = item.page < pages
                                           ? std::to_string(firstPage + 2 * item.page) + " 0 R"
                                           : std::to_string(item.page);
            object += " /Dest [" + target + " /XYZ 0 " + std::to_string(item.y) + " 0]";
        }
        if (item.first >= 0)
            object += " /First " + std::to_string(firstItem + item.first) + " 0 R /Count 1";
        if (item.next >= 0)
            object += " /Next " + std::to_string(firstItem + item.next) + " 0 R";
        objects.push_back(object + " >>");
    }
    const std::string path = dir + "/" + name;
    qztest::WriteFile(path, kittest::literalPdf(objects));
    return path;
}

// A flat outline of items in a row, each the next of the one before.
std::vector<RawOutlineItem> rowOfItems(size_t count, int pages, unsigned seed) {
    std::vector<RawOutlineItem> items(count);
    for (size_t i = 0; i < count; ++i) {
        items[i].title = "Entry " + std::to_string(i);
        items[i].page = static_cast<int>((i * 7 + seed) % static_cast<size_t>(pages));
        items[i].y = 760.0 - static_cast<double>((i * 37 + seed) % 800);
        items[i].next = i + 1 < count ? static_cast<int>(i + 1) : -1;
    }
    return items;
}

// Each unit's chapter found as the walk goes (a PDF's entries name their pages) is the chapter
// found from the positions after the walk, for outlines of every shape: in page order or not,
// many entries on one page, entries at a page's top or below its last line, entries past the
// last page, thousands of entries, a cycle, nesting thousands deep. An EPUB's pages depend on
// its chapters' lengths: its entries are never placed ahead.
TEST(KitIndex, ChaptersAsTheWalkGoesAreThoseFoundAfterIt) {
    const std::string dir = qztest::MakeTempDir("ahead");
    struct Case {
        const char* what;
        std::vector<RawOutlineItem> items;
        bool kept;    // placed ahead and kept
        bool placed;  // any entry placed during the walk
    };
    std::vector<Case> cases;
    cases.push_back({"in page order", rowOfItems(12, 6, 0), true, true});
    {
        std::vector<RawOutlineItem> items = rowOfItems(40, 6, 3);
        for (size_t i = 0; i < items.size(); i += 5) items[i].y = 900;  // above the page's top
        for (size_t i = 2; i < items.size(); i += 5) items[i].y = 5;    // below its last line
        cases.push_back({"shuffled, tops and bottoms", items, true, true});
    }
    {
        // Those entries are dropped; the others keep their places.
        std::vector<RawOutlineItem> items = rowOfItems(10, 6, 1);
        items[3].page = 6;   // one past the last page
        items[7].page = 40;  // far past it
        cases.push_back({"past the last page", items, true, true});
    }
    cases.push_back({"thousands of entries", rowOfItems(3000, 6, 5), true, true});
    {
        // A web address among them has no place in the book, so no page ahead either: the
        // chapters are found after the walk, as for any entry found only through a link.
        std::vector<RawOutlineItem> items = rowOfItems(10, 6, 6);
        items[4].page = -1;
        cases.push_back({"a web link among them", items, false, false});
    }
    {
        std::vector<RawOutlineItem> items = rowOfItems(8, 6, 2);
        items[7].next = 2;   // the row runs back into itself
        items[4].first = 1;  // and an item holds one of its elders
        cases.push_back({"cyclic", items, true, true});
    }
    {
        std::vector<RawOutlineItem> items = rowOfItems(2000, 6, 4);
        for (size_t i = 0; i < items.size(); ++i) {
            items[i].next = -1;
            items[i].first = i + 1 < items.size() ? static_cast<int>(i + 1) : -1;
        }
        cases.push_back({"nested 2000 deep", items, true, true});
    }
    int n = 0;
    for (const Case& c : cases) {
        const std::string book =
            writeRawPdf(dir, "raw" + std::to_string(n++) + ".pdf", 6, 30, c.items);
        const AheadBuild ahead = expectChaptersAheadEqualAfter(book, dir);
        EXPECT_EQ(c.kept, ahead.kept) << c.what;
        EXPECT_EQ(c.placed, ahead.placed > 0) << c.what;
        expectIndexMatchesTheKit(book, buildIndex(book, dir));
    }
    // Entries placed during the walk where the book does not put them afterwards: the
    // chapters are found again after the walk, and the file is the same.
    {
        const std::string book = writeRawPdf(dir, "lies.pdf", 6, 30, rowOfItems(12, 6, 0));
        const AheadBuild lied = expectChaptersAheadEqualAfter(book, dir, true);
        EXPECT_FALSE(lied.kept);
        EXPECT_GT(lied.placed, 0u);
    }
    // The fixture writer's outline, and an EPUB.
    kittest::PdfSpec recipe;
    recipe.pages = {"Preface text\nwith two lines", "Chapter one begins\nhere",
                    "More of chapter one", "Chapter two\nends the book"};
    recipe.outline = {{"Preface", "#page=1"}, {"One", "#page=2"}, {"Two", "#page=4"}};
    EXPECT_TRUE(
        expectChaptersAheadEqualAfter(kittest::writePdf(dir, "book.pdf", recipe), dir).kept);
    const AheadBuild epub = expectChaptersAheadEqualAfter(
        kittest::writeEpub(dir, "book.epub", kittest::standardBook()), dir);
    EXPECT_TRUE(epub.kept);
    EXPECT_GT(epub.placed, 0u);
}

// An EPUB's entries are placed ahead from their chapters' first pages, whatever the contents
// name: the file is always the one found after the walk, and a book with an entry the kit
// cannot tell the chapter of before the walk is not placed ahead at all.
TEST(KitIndex, EpubChaptersAheadOfHostileContents) {
    const std::string dir = qztest::MakeTempDir("epubahead");
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> toc;
        int kept;  // 1 kept, 0 not, -1 either (the engine's fallback decides)
    };
    const std::vector<Case> cases = {
        {"in reading order",
         {{"Opening", "Text/c0.xhtml"}, {"Second", "Text/c1.xhtml#s2"}, {"End", "Text/c2.xhtml"}},
         1},
        {"backwards",
         {{"End", "Text/c2.xhtml"}, {"Second", "Text/c1.xhtml#s2"}, {"Opening", "Text/c0.xhtml"}},
         -1},
        {"one chapter named again and again",
         {{"A", "Text/c1.xhtml#s2"},
          {"B", "Text/c1.xhtml"},
          {"C", "Text/c1.xhtml#s2"},
          {"D", "Text/c1.xhtml#s2"}},
         -1},
        {"an id the chapter lacks",
         {{"Opening", "Text/c0.xhtml"}, {"Gone", "Text/c1.xhtml#nope"}},
         -1},
        {"an empty id", {{"Opening", "Text/c0.xhtml"}, {"Hash", "Text/c1.xhtml#"}}, 0},
        {"a file outside the spine",
         {{"Opening", "Text/c0.xhtml"}, {"Elsewhere", "Text/missing.xhtml#s2"}},
         0},
        {"a web address", {{"Opening", "Text/c0.xhtml"}, {"Web", "http://example.com/x#y"}}, 0},
        {"only the last chapter", {{"End", "Text/c2.xhtml"}}, 1},
    };
    int n = 0;
    for (const Case& c : cases) {
        kittest::EpubSpec recipe = kittest::standardBook();
        recipe.toc = c.toc;
        const std::string book =
            kittest::writeEpub(dir, "hostile" + std::to_string(n++) + ".epub", recipe);
        const AheadBuild ahead = expectChaptersAheadEqualAfter(book, dir);
        if (c.kept >= 0) {
            EXPECT_EQ(c.kept == 1, ahead.kept) << c.what;
            EXPECT_EQ(c.kept == 1, ahead.placed > 0) << c.what;
        }
        expectIndexMatchesTheKit(book, buildIndex(book, dir));
    }
    // Many chapters and entries, each section by its id.
    const AheadBuild sectioned = expectChaptersAheadEqualAfter(
        kittest::writeEpub(dir, "sectioned.epub", kittest::sectionedBook(6, 4, 8)), dir);
    EXPECT_TRUE(sectioned.kept);
}

TEST(KitIndex, EpubBook) {
    const std::string dir = qztest::MakeTempDir("epub");
    const std::string book = kittest::writeEpub(dir, "book.epub", kittest::standardBook());
    const std::string path = buildIndex(book, dir);
    expectIndexMatchesTheKit(book, path);
    IndexFileParts parts;
    ASSERT_TRUE(SplitIndexFile(qztest::ReadFile(path), parts));
    EXPECT_EQ(kDocumentTypeReflowable, parts.header.get(DataSet::kDocumentType));
    EXPECT_EQ((std::vector<std::string>{"Opening", "Body", "Second section", "Ending"}),
              Strings(parts.raw[4]));
    std::vector<std::string> words = Strings(parts.raw[0]);
    for (const char* unit : {"well", "known", "example", "Don", "A", "1", "2011", "[x]", "Smith"})
        EXPECT_TRUE(std::binary_search(words.begin(), words.end(), unit)) << unit;
    // The same bytes on a rebuild, on one thread or several.
    const std::string again = buildIndex(book, qztest::MakeTempDir("epub"), 1);
    EXPECT_TRUE(qztest::ReadFile(path) == qztest::ReadFile(again));
}

// The contents of an EPUB, whose entries name sections inside chapters, are found from the
// walk's own reading of each chapter: no chapter is read twice (the book keeps only the last
// few), and the index places the entries where the kit's walk does.
TEST(KitIndex, AnEpubsContentsNeedNoChapterReadAgain) {
    const std::string dir = qztest::MakeTempDir("sectioned");
    constexpr int kChapters = 6;
    const std::string book =
        kittest::writeEpub(dir, "sectioned.epub", kittest::sectionedBook(kChapters, 3, 50));
    std::string error;
    std::unique_ptr<KitBookSource> source = KitBookSource::Open(book, &error);
    ASSERT_NE(nullptr, source) << error;
    std::string unit;
    dpdoc::PagePosition before{};
    size_t units = 0;
    while (source->NextUnit(unit, before)) ++units;
    EXPECT_GT(units, 8000u);
    std::vector<dpdoc::PagePosition> positions;
    source->GetChapterPositions(positions);
    EXPECT_EQ(positions.size(), static_cast<size_t>(3 * kChapters));
    {
        dp::KitLockGuard guard;
        EXPECT_EQ(static_cast<qzkit::MuDocument*>(source->document())->book()->chapterReads(),
                  static_cast<uint64_t>(kChapters));
    }
    source.reset();
    expectIndexMatchesTheKit(book, buildIndex(book, dir));
}

// The writer takes each unit as the kit's own bytes (NextUnitBytes); they are the units and
// positions NextUnit gives, for a kit book and for a source that only has NextUnit.
TEST(KitIndex, UnitsAsBytesAreTheUnits) {
    const std::string dir = qztest::MakeTempDir("bytes");
    kittest::PdfSpec recipe;
    recipe.pages = {"One two, three\nfour-five", "six"};
    const std::vector<std::string> books = {
        kittest::writeEpub(dir, "book.epub", kittest::sectionedBook(2, 2, 30)),
        kittest::writePdf(dir, "book.pdf", recipe)};
    for (const std::string& book : books) {
        std::string error;
        std::unique_ptr<KitBookSource> a = KitBookSource::Open(book, &error);
        std::unique_ptr<KitBookSource> b = KitBookSource::Open(book, &error);
        ASSERT_NE(nullptr, a) << error;
        ASSERT_NE(nullptr, b) << error;
        EXPECT_GT(ExpectSameUnits(*a, *b), 5u) << book;
    }
    const std::vector<TextPage> text = {{0, "Seven eight"}, {1, "nine ten's"}};
    TextPagesSource a(text, 2), b(text, 2);
    EXPECT_EQ(6u, ExpectSameUnits(a, b));
}

TEST(KitIndex, PdfBook) {
    const std::string dir = qztest::MakeTempDir("pdf");
    kittest::PdfSpec recipe;
    recipe.pages = {"Preface text\nwith two lines", "Chapter one begins\nhere",
                    "More of chapter one", "Chapter two\nends the book"};
    recipe.labels = {{0, 'r', "", 1}, {1, 'D', "", 1}};
    recipe.outline = {{"Preface", "#page=1"}, {"One", "#page=2"}, {"Two", "#page=4"}};
    const std::string book = kittest::writePdf(dir, "book.pdf", recipe);
    const std::string path = buildIndex(book, dir);
    expectIndexMatchesTheKit(book, path);
    IndexFileParts parts;
    ASSERT_TRUE(SplitIndexFile(qztest::ReadFile(path), parts));
    EXPECT_EQ(kDocumentTypeFixed, parts.header.get(DataSet::kDocumentType));
    EXPECT_EQ((std::vector<std::string>{"i", "1", "2", "3"}), Strings(parts.raw[3]));
    EXPECT_EQ((std::vector<std::string>{"Preface", "One", "Two"}), Strings(parts.raw[4]));
}

TEST(KitIndex, BooksThatDoNotOpen) {
    const std::string dir = qztest::MakeTempDir("bad");
    qztest::WriteFile(dir + "/text.epub", "just some text");
    qztest::WriteFile(dir + "/cut.epub", std::string("PK\x03\x04", 4) + "cut short");
    kittest::PdfSpec locked;
    locked.pages = {"secret"};
    locked.password = "s3cret";
    const std::string lockedPath = kittest::writePdf(dir, "locked.pdf", locked);
    struct Case {
        std::string path;
        const char* reason;
    } cases[] = {
        {dir + "/missing.pdf", "cannot be found"},
        {dir + "/text.epub", "is neither an EPUB nor a PDF book"},
        {dir + "/cut.epub", "does not load"},
        {lockedPath, "needs a password"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(nullptr, KitBookSource::Open(c.path, &error)) << c.path;
        EXPECT_EQ(0u, error.find(c.reason)) << error;
    }
}

TEST(KitIndex, TheKitsErrorsInWords) {
    using Errors = std::vector<std::string>;
    struct Case {
        Errors errors;
        const char* reason;
    } cases[] = {
        {{"W_PKG_SPINE_MISMATCH 2 spine items, 1 chapters",
          "F_BAD_DOCUMENT damaged archive: no end of central directory"},
         "does not load: damaged archive: no end of central directory"},
        {{"E_NO_PAGES the document has no pages"}, "does not load: the document has no pages"},
        {{"F_PASSWORD_REQUIRED"}, "needs a password"},
        {{"F_PASSWORD_INCORRECT"}, "needs a password"},
        {{"E_ODD"}, "does not load: E_ODD"},                // a bare code stays as it is
        {{"no code here"}, "does not load: no code here"},  // as is, too
        {{"W_ONLY a warning"}, "does not load"},
        {{}, "does not load"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.reason, BookTroubleReason(BookTrouble::kNotLoaded, c.errors));
    EXPECT_EQ("cannot be found", BookTroubleReason(BookTrouble::kMissing));
    EXPECT_EQ("has no start position", BookTroubleReason(BookTrouble::kNoStart));
}

// An occurrence whose position and chapter lie past the first kept block boundary of their
// sections (which are at least 32 KiB apart).
constexpr uint32_t kFarOccurrence = 1u << 16;

// Every book of the Debian book packages indexes, and its file passes every check of the reader.
class PackagedBookIndex : public ::testing::TestWithParam<qztest::PackagedBook> {};

// On the packaged books too: the chapters found as the walk goes (a PDF's from their pages, an
// EPUB's from their chapters' first pages) are those found after it.
TEST_P(PackagedBookIndex, ChaptersAsTheWalkGoesAreThoseFoundAfterIt) {
    const qztest::PackagedBook& packaged = GetParam();
    const std::string dir = qztest::MakeTempDir("ahead");
    const std::string book =
        packaged.gzipped ? qztest::gunzipInto(packaged.path, dir) : packaged.path;
    const AheadBuild ahead = expectChaptersAheadEqualAfter(book, dir);
    EXPECT_TRUE(ahead.kept) << book;
    EXPECT_GT(ahead.placed, 0u) << book;
}

TEST_P(PackagedBookIndex, BuildsAndReadsBack) {
    const qztest::PackagedBook& packaged = GetParam();
    const std::string dir = qztest::MakeTempDir("book");
    const std::string book =
        packaged.gzipped ? qztest::gunzipInto(packaged.path, dir) : packaged.path;
    const std::string path = buildIndex(book, dir);
    DocumentSearch search("book", path, nullptr);
    auto loaded = search.Load();
    ASSERT_NE(nullptr, loaded);
    ASSERT_EQ(1u, loaded->chunks.size());
    const DictionaryData& data = *loaded->chunks[0];
    EXPECT_GT(data.occurrenceCount(), 10000u);
    EXPECT_GT(data.m_chapterNames.size(), 0u);
    EXPECT_GT(data.m_pageNames.size(), 0u);
    size_t inChapters = 0;
    for (uint32_t chapter : data.m_occurrenceChapters) inChapters += chapter != kNoChapter;
    EXPECT_GT(inChapters, data.occurrenceCount() / 2);

    // The word sections read alone never pass over a book that holds a word, and seldom keep
    // one that holds none (words without case forms or stems: the probe's own error rate).
    for (uint32_t w = 0; w < data.wordCount(); w += 7) {
        ASSERT_TRUE(search.MayHold(QueryTerms({data.m_wordList[w]}, false))) << data.m_wordList[w];
    }
    int kept = 0;
    for (int k = 0; k < 1000; ++k) {
        const std::string absent = "9" + std::to_string(k * 7919) + "#";
        ASSERT_EQ(-1, BinarySearch(data.m_wordList.data(), static_cast<int>(data.wordCount()),
                                   absent.c_str()));
        kept += search.MayHold(QueryTerms({absent}, false));
    }
    EXPECT_LT(kept, 50);

    // Results read after their chunk left the cache (another book loaded in its place) are
    // those read while it was there.
    struct Shown {
        std::wstring excerpt;
        std::string page, chapter;
        std::vector<uint16_t> highlights;
        std::vector<double> positions;
        std::vector<int16_t> offsets;
        std::wstring lastWord;
        std::vector<uint32_t> termWords;
        bool operator==(const Shown& o) const {
            return excerpt == o.excerpt && page == o.page && chapter == o.chapter &&
                   highlights == o.highlights && positions == o.positions && offsets == o.offsets &&
                   lastWord == o.lastWord && termWords == o.termWords;
        }
    };
    auto shown = [](const Result& r) {
        Shown out{r.excerpt(), r.hitPageName(), r.hitChapterName(), {},
                  {},          r.wordOffsets(), r.lastWord(),       {}};
        for (const auto& term : r.terms()) {
            out.termWords.push_back(static_cast<uint32_t>(term.first));
            out.termWords.insert(out.termWords.end(), term.second.m_wordIndexes.begin(),
                                 term.second.m_wordIndexes.end());
            for (const dpdoc::PagePosition& at : term.second.m_positions)
                out.positions.push_back(at.p);
        }
        out.positions.push_back(r.windowStartPosition().p);
        out.positions.push_back(r.windowStartPosition().sp1);
        for (const HighlightStartStopPair& pair : r.highlights()) {
            out.highlights.push_back(pair.start);
            out.highlights.push_back(pair.end);
        }
        for (const dpdoc::PagePosition& at : r.wordPositions()) out.positions.push_back(at.p);
        out.positions.push_back(r.firstHitPosition().p);
        return out;
    };
    const std::string other = writeOtherBook(dir);
    for (uint32_t w = data.wordCount() / 5; w < data.wordCount(); w += data.wordCount() / 5) {
        const std::vector<std::string> query{data.m_wordList[w], data.m_wordList[w / 2]};
        std::vector<Result> warm, evicted;
        unsigned long count = 0;
        ASSERT_TRUE(search.Query(query, false, warm, count));
        ASSERT_FALSE(warm.empty());
        std::vector<Shown> before;
        for (const Result& r : warm) before.push_back(shown(r));
        const size_t limit = IndexCacheLimit();
        SetIndexCacheLimit(0);
        ASSERT_TRUE(search.Query(query, false, evicted, count));
        ASSERT_NE(nullptr, DocumentSearch("other", other, nullptr).Load());
        EXPECT_EQ(1u, GetIndexCacheStats().files);  // the other book's, alone
        ASSERT_EQ(warm.size(), evicted.size());
        for (size_t i = 0; i < evicted.size(); ++i) EXPECT_TRUE(before[i] == shown(evicted[i]));
        SetIndexCacheLimit(limit);

        // A query gives the same whether it reads words and postings or the whole file: these
        // two words, and as a phrase the words at an occurrence of the first and after it.
        const uint32_t k = *data.m_postings[w / 2] > 0 ? data.m_postings[w / 2][1] : 0;
        const std::vector<std::string> phrase{
            data.m_wordList[data.m_occurrenceWords[k]],
            data.m_wordList[data.m_occurrenceWords[std::min(k + 1, data.occurrenceCount() - 1)]]};
        for (bool asPhrase : {false, true}) {
            const std::vector<std::string>& terms = asPhrase ? phrase : query;
            // The second postings read comes from what the first kept.
            std::vector<Result> postings, again, whole;
            ASSERT_TRUE(search.Query(terms, asPhrase, postings, count));
            ASSERT_TRUE(search.Query(terms, asPhrase, again, count));
            SetQueriesReadWholeFiles(true);
            ASSERT_TRUE(search.Query(terms, asPhrase, whole, count));
            SetQueriesReadWholeFiles(false);
            ASSERT_EQ(postings.size(), whole.size()) << terms[0] << " " << terms[1];
            ASSERT_EQ(again.size(), whole.size()) << terms[0] << " " << terms[1];
            EXPECT_FALSE(whole.empty());
            for (size_t i = 0; i < whole.size(); ++i) {
                EXPECT_TRUE(shown(postings[i]) == shown(whole[i])) << i;
                EXPECT_TRUE(shown(again[i]) == shown(whole[i])) << i;
                EXPECT_EQ(postings[i].hitIndex(), whole[i].hitIndex());
                EXPECT_EQ(postings[i].windowStartPosition().sp1,
                          whole[i].windowStartPosition().sp1);
                EXPECT_EQ(postings[i].firstHitWordIndex(), whole[i].firstHitWordIndex());
            }

            // Parts made from the spans the Results read, the whole chunk out of the cache
            // (another book loaded in its place), are those of the whole read.
            SetIndexCacheLimit(0);
            ASSERT_NE(nullptr, DocumentSearch("other", other, nullptr).Load());
            const uint64_t windows = GetIndexCacheStats().windows;
            const uint64_t resumedSpans = GetIndexCacheStats().resumedSpans;
            std::vector<Result> spans;
            ASSERT_TRUE(search.Query(terms, asPhrase, spans, count));
            ASSERT_EQ(whole.size(), spans.size());
            std::vector<const Result*> best;
            // At most 41 of them, the last one included (more in one chunk are read whole).
            for (size_t i = 0; i < spans.size(); i += (spans.size() + 39) / 40)
                best.push_back(&spans[i]);
            if (best.back() != &spans.back())
                best.push_back(&spans.back());
            for (bool made : MakeResultParts(best)) EXPECT_TRUE(made);
            EXPECT_EQ(windows + 1, GetIndexCacheStats().windows);
            EXPECT_EQ(1u, GetIndexCacheStats().files);  // the whole chunk was not read
            // The whole load kept the block boundaries of the positions and chapters: a span
            // well into them starts at one (the writer's streams look back no further).
            if (spans.back().hitIndex() >= kFarOccurrence) {
                EXPECT_GT(GetIndexCacheStats().resumedSpans, resumedSpans);
            }
            for (const Result* r : best) {
                const size_t i = static_cast<size_t>(r - spans.data());
                EXPECT_TRUE(shown(*r) == shown(whole[i])) << i;
            }
            // The query again, the same Results' parts made (each the whole read's): the
            // counters as they stood before the parts.
            auto partsAgain = [&]() {
                std::vector<Result> repeated;
                EXPECT_TRUE(search.Query(terms, asPhrase, repeated, count));
                EXPECT_EQ(whole.size(), repeated.size());
                const IndexCacheStats counted = GetIndexCacheStats();
                if (repeated.size() != whole.size())
                    return counted;
                std::vector<const Result*> repeatedBest;
                for (const Result* r : best)
                    repeatedBest.push_back(&repeated[static_cast<size_t>(r - spans.data())]);
                for (bool made : MakeResultParts(repeatedBest)) EXPECT_TRUE(made);
                for (const Result* r : repeatedBest) {
                    const size_t i = static_cast<size_t>(r - repeated.data());
                    EXPECT_TRUE(shown(*r) == shown(whole[i])) << i;
                }
                return counted;
            };
            // That walk of the postings kept the word at every occurrence: the next query's
            // windows read no postings, and give the same parts.
            const IndexCacheStats beforeMapped = partsAgain();
            EXPECT_EQ(beforeMapped.windows + 1, GetIndexCacheStats().windows);
            EXPECT_EQ(beforeMapped.mappedWindows + 1, GetIndexCacheStats().mappedWindows);
            EXPECT_EQ(1u, GetIndexCacheStats().files);
            // Nothing of the file read before in a process that keeps what it reads: the
            // parts come from windows checked as a whole load checks them, nothing loaded.
            ClearIndexCache();
            const IndexCacheStats beforeChecked = partsAgain();
            EXPECT_EQ(beforeChecked.loads, GetIndexCacheStats().loads);
            EXPECT_EQ(beforeChecked.windows + 1, GetIndexCacheStats().windows);
            SetIndexCacheLimit(limit);

            // The first query of a process, nothing of the file read before (nor a record of
            // it, which the loads left beside it): the same parts from the windows, the file
            // checked as a whole load checks it but not loaded.
            ClearIndexCache();
            RemoveVersionRecord(path);
            SetOneSearchProcess(true);
            struct Default {
                ~Default() { SetOneSearchProcess(false); }
            } atTheEnd;
            const IndexCacheStats fresh = GetIndexCacheStats();
            std::vector<Result> first;
            ASSERT_TRUE(search.Query(terms, asPhrase, first, count));
            ASSERT_EQ(whole.size(), first.size());
            std::vector<const Result*> firstBest;
            for (const Result* r : best)
                firstBest.push_back(&first[static_cast<size_t>(r - spans.data())]);
            for (bool made : MakeResultParts(firstBest)) EXPECT_TRUE(made);
            EXPECT_EQ(fresh.loads, GetIndexCacheStats().loads);
            EXPECT_EQ(fresh.windows + 1, GetIndexCacheStats().windows);
            EXPECT_EQ(fresh.resumedSpans, GetIndexCacheStats().resumedSpans);
            for (const Result* r : firstBest) {
                const size_t i = static_cast<size_t>(r - first.data());
                EXPECT_TRUE(shown(*r) == shown(whole[i])) << i;
            }
            // That checked read kept the points too: the next query's windows start at them.
            std::vector<Result> next;
            ASSERT_TRUE(search.Query(terms, asPhrase, next, count));
            ASSERT_EQ(whole.size(), next.size());
            std::vector<const Result*> nextBest;
            for (const Result* r : best)
                nextBest.push_back(&next[static_cast<size_t>(r - spans.data())]);
            for (bool made : MakeResultParts(nextBest)) EXPECT_TRUE(made);
            EXPECT_EQ(fresh.loads, GetIndexCacheStats().loads);
            EXPECT_EQ(fresh.mappedWindows, GetIndexCacheStats().mappedWindows);  // none kept
            if (next.back().hitIndex() >= kFarOccurrence) {
                EXPECT_GT(GetIndexCacheStats().resumedSpans, fresh.resumedSpans);
            }
            for (const Result* r : nextBest) {
                const size_t i = static_cast<size_t>(r - next.data());
                EXPECT_TRUE(shown(*r) == shown(whole[i])) << i;
            }
        }
    }

    // Words asked later start from the block boundaries earlier reads passed: in the writer's
    // streams, and in zlib's, which look further back than a point keeps (read from the start).
    IndexFileParts parts;
    ASSERT_TRUE(SplitIndexFile(qztest::ReadFile(path), parts));
    const std::string rejoined = dir + "/" + IndexFileName("zlib");
    qztest::WriteFile(rejoined, JoinIndexFile(parts));
    for (const std::string& file : {path, rejoined}) {
        ClearIndexCache();
        const uint64_t resumed = GetIndexCacheStats().resumed;
        const uint64_t inside = GetIndexCacheStats().resumedInsideBlocks;
        const uint64_t ranged = GetIndexCacheStats().rangedPostings;
        DocumentSearch one("book", file, nullptr);
        for (uint32_t w = data.wordCount() - 1; w > 0; w = w * 3 / 4) {
            const std::vector<std::string> word{data.m_wordList[w]};
            std::vector<Result> postings, whole;
            unsigned long count = 0;
            ASSERT_TRUE(one.Query(word, false, postings, count));
            SetQueriesReadWholeFiles(true);
            ASSERT_TRUE(one.Query(word, false, whole, count));
            SetQueriesReadWholeFiles(false);
            ASSERT_EQ(whole.size(), postings.size()) << word[0];
            for (size_t i = 0; i < whole.size(); ++i)
                EXPECT_TRUE(shown(postings[i]) == shown(whole[i])) << word[0] << " " << i;
        }
        if (file == path && data.m_postingData.size() > (size_t(1) << 18)) {
            EXPECT_GT(GetIndexCacheStats().resumed, resumed);
            // Some from points inside blocks.
            EXPECT_GT(GetIndexCacheStats().resumedInsideBlocks, inside);
            // Those reads took only the stored bytes between the points around the lists.
            EXPECT_GT(GetIndexCacheStats().rangedPostings, ranged);
        }
        // Words far apart, asked together once reads have passed both: each from the last
        // point before it, the lists between them not inflated; as words and as a phrase.
        bool jumped = false;
        for (uint32_t w = 7; w < data.wordCount(); w = w * 2 + 5) {
            for (bool asPhrase : {false, true}) {
                const uint32_t k = data.m_postings[w][1];
                auto wordAt = [&data](uint32_t at) {
                    return data.m_wordList[data.m_occurrenceWords[std::min(
                        at, data.occurrenceCount() - 1)]];
                };
                const std::vector<std::string> terms =
                    asPhrase ? std::vector<std::string>{wordAt(k), wordAt(k + 1)}
                             : std::vector<std::string>{data.m_wordList[w / 7], data.m_wordList[w]};
                const uint64_t before = GetIndexCacheStats().resumed;
                std::vector<Result> postings, whole;
                unsigned long count = 0;
                ASSERT_TRUE(one.Query(terms, asPhrase, postings, count));
                jumped = jumped || GetIndexCacheStats().resumed >= before + 2;
                SetQueriesReadWholeFiles(true);
                ASSERT_TRUE(one.Query(terms, asPhrase, whole, count));
                SetQueriesReadWholeFiles(false);
                ASSERT_EQ(whole.size(), postings.size()) << terms[0] << " " << terms[1];
                EXPECT_FALSE(whole.empty());
                for (size_t i = 0; i < whole.size(); ++i)
                    EXPECT_TRUE(shown(postings[i]) == shown(whole[i])) << terms[0] << " " << i;
            }
        }
        if (file == path && data.m_postingData.size() > (size_t(1) << 18)) {
            EXPECT_TRUE(jumped);
        }
        // A file read again walks its postings on to their end once a read goes past the
        // points it has (in the writer's streams; zlib's are read from the start, as asked),
        // keeping the points a walk to the last word keeps.
        const uint32_t last = data.wordCount() - 1;
        bool walkedOnce = false;
        auto walk = [&](const std::vector<uint32_t>& asked) {
            ClearIndexCache();
            RemoveVersionRecord(file);  // of the walks before: each starts with nothing known
            for (size_t a = 0; a < asked.size(); ++a) {
                const uint32_t w = asked[a];
                const IndexCacheStats before = GetIndexCacheStats();
                const std::vector<std::string> word{data.m_wordList[w]};
                std::vector<Result> postings, whole;
                unsigned long count = 0;
                EXPECT_TRUE(one.Query(word, false, postings, count));
                // Never on a first read.
                const bool on = GetIndexCacheStats().walkedOn > before.walkedOn;
                EXPECT_TRUE(a > 0 || !on) << w;
                walkedOnce = walkedOnce || on;
                SetQueriesReadWholeFiles(true);
                EXPECT_TRUE(one.Query(word, false, whole, count));
                SetQueriesReadWholeFiles(false);
                EXPECT_EQ(whole.size(), postings.size()) << word[0];
                for (size_t i = 0; i < whole.size() && i < postings.size(); ++i)
                    EXPECT_TRUE(shown(postings[i]) == shown(whole[i])) << word[0] << " " << i;
            }
            return GetIndexCacheStats().keptPoints;
        };
        const size_t toTheEnd = walk({last});
        const size_t walkedOn = walk({last / 4, last * 3 / 8});
        if (file == path && data.m_postingData.size() > (size_t(1) << 20)) {
            EXPECT_TRUE(walkedOnce);
            EXPECT_GE(walkedOn * 10, toTheEnd * 9);
        }
        // The first Results' parts from their spans, of either stream, are the whole read's.
        const std::vector<std::string> word{data.m_wordList[data.m_occurrenceWords[0]]};
        std::vector<Result> whole, spans;
        unsigned long count = 0;
        SetQueriesReadWholeFiles(true);
        ASSERT_TRUE(one.Query(word, false, whole, count));
        SetQueriesReadWholeFiles(false);
        const size_t limit = IndexCacheLimit();
        SetIndexCacheLimit(0);
        ASSERT_NE(nullptr, DocumentSearch("other", other, nullptr).Load());
        const uint64_t windows = GetIndexCacheStats().windows;
        ASSERT_TRUE(one.Query(word, false, spans, count));
        ASSERT_EQ(whole.size(), spans.size());
        std::vector<const Result*> best;
        for (size_t i = 0; i < spans.size() && i < 10; ++i) best.push_back(&spans[i]);
        // and the last, which starts at a kept point of the writer's stream; zlib's fails
        // there and is read from its start.
        if (spans.size() > 10)
            best.push_back(&spans.back());
        const uint64_t resumedSpans = GetIndexCacheStats().resumedSpans;
        for (bool made : MakeResultParts(best)) EXPECT_TRUE(made);
        SetIndexCacheLimit(limit);
        EXPECT_EQ(windows + 1, GetIndexCacheStats().windows);
        if (file == path && spans.back().hitIndex() >= kFarOccurrence) {
            EXPECT_GT(GetIndexCacheStats().resumedSpans, resumedSpans);
        }
        for (size_t i = 0; i < best.size(); ++i) {
            const size_t at = static_cast<size_t>(best[i] - spans.data());
            EXPECT_TRUE(shown(*best[i]) == shown(whole[at])) << at;
        }
    }

    // A checksum byte of the positions or the chapters changed (the end of a long stream that
    // windows at the start never reach): refused by a whole load, and by the first window read
    // of a process, which checks what the load checks; read alone, the windows do not see it.
    const std::string bytes = qztest::ReadFile(path);
    const uint64_t sectionsAt = data.m_header.get(DataSet::kFirstSectionOffset);
    const uint64_t positionsEnd = sectionsAt + data.m_header.get(DataSet::kWordsSize) +
                                  data.m_header.get(DataSet::kPostingsSize) +
                                  data.m_header.get(DataSet::kPositionsSize);
    for (uint64_t at : {positionsEnd - 1, uint64_t(bytes.size()) - 2}) {
        SCOPED_TRACE(at);
        std::string damaged = bytes;
        damaged[at] = static_cast<char>(damaged[at] ^ 0x10);
        const std::string file = dir + "/" + IndexFileName("sum" + std::to_string(at));
        qztest::WriteFile(file, damaged);
        ClearIndexCache();
        SetOneSearchProcess(true);
        std::vector<std::shared_ptr<const DictionaryData>> windows;
        IndexFileKey key;
        std::string failure;
        ASSERT_TRUE(CurrentVersion(file, key));
        EXPECT_FALSE(ReadWindows(file, key, 0, {{0, 9}}, windows));
        EXPECT_TRUE(ReadWindowsAlone(file, key, 0, {{0, 9}}, windows));
        SetOneSearchProcess(false);
        EXPECT_EQ(nullptr, DocumentSearch("x", file, nullptr).Load(&failure));
        EXPECT_NE(std::string::npos,
                  failure.find(at == positionsEnd - 1 ? "section 3" : "section 6"))
            << failure;
        ::unlink(file.c_str());
    }

    // Points kept of one version of the file are never used on another: the same bytes written
    // again (a new mtime), a copy renamed over it (same size, another inode), a positions byte
    // changed in place. Until the new version passes, its windows start from the stream's start;
    // once it does, from points of its own.
    const uint32_t last = data.occurrenceCount() - 1;
    const std::vector<std::pair<uint32_t, uint32_t>> far{{last - 9, last}, {last / 2, last / 2}};
    auto expectSpans = [&](const std::vector<std::shared_ptr<const DictionaryData>>& windows) {
        ASSERT_EQ(far.size(), windows.size());
        for (size_t i = 0; i < far.size(); ++i) {
            const size_t length = far[i].second - far[i].first + 1;
            ASSERT_EQ(length, windows[i]->m_occurrencePositions.size());
            EXPECT_EQ(0, std::memcmp(windows[i]->m_occurrencePositions.data(),
                                     &data.m_occurrencePositions[far[i].first],
                                     length * sizeof(dpdoc::PagePosition)));
            EXPECT_TRUE(std::equal(windows[i]->m_occurrenceChapters.begin(),
                                   windows[i]->m_occurrenceChapters.end(),
                                   data.m_occurrenceChapters.begin() + far[i].first));
            ASSERT_EQ(length, windows[i]->m_occurrenceWords.size());
            for (size_t k = 0; k < length; ++k) {
                const uint32_t local = windows[i]->m_occurrenceWords[k];
                ASSERT_LT(local + 1, windows[i]->m_wideStarts.size());
                const std::u32string wide(
                    windows[i]->m_wideText.begin() + windows[i]->m_wideStarts[local],
                    windows[i]->m_wideText.begin() + windows[i]->m_wideStarts[local + 1]);
                EXPECT_EQ(
                    qzkit::fromUtf8(data.m_wordList[data.m_occurrenceWords[far[i].first + k]]),
                    wide)
                    << far[i].first + k;
            }
        }
    };
    const uint64_t positionsMiddle = positionsEnd - data.m_header.get(DataSet::kPositionsSize) / 2;
    enum class Change { Rewritten, RenamedOver, Damaged };
    for (Change change : {Change::Rewritten, Change::RenamedOver, Change::Damaged}) {
        SCOPED_TRACE(static_cast<int>(change));
        const std::string file = dir + "/" + IndexFileName("changed");
        qztest::WriteFile(file, bytes);
        ClearIndexCache();
        IndexFileKey before, after;
        const std::shared_ptr<const LoadedIndex> first =
            DocumentSearch("x", file, nullptr).Load(nullptr, &before);
        ASSERT_NE(nullptr, first);
        std::vector<std::shared_ptr<const DictionaryData>> windows;
        uint64_t resumed = GetIndexCacheStats().resumedSpans;
        ASSERT_TRUE(ReadWindows(file, before, 0, far, windows));
        expectSpans(windows);
        ASSERT_LT(resumed, GetIndexCacheStats().resumedSpans);
        // The second read takes the words that the first one's walk kept.
        uint64_t mapped = GetIndexCacheStats().mappedWindows;
        ASSERT_TRUE(ReadWindows(file, before, 0, far, windows));
        expectSpans(windows);
        ASSERT_EQ(mapped + 1, GetIndexCacheStats().mappedWindows);
        mapped = GetIndexCacheStats().mappedWindows;

        struct stat status;
        ASSERT_EQ(0, ::stat(file.c_str(), &status));
        if (change == Change::RenamedOver) {
            qztest::WriteFile(file + ".new", bytes);
            ASSERT_EQ(0, ::rename((file + ".new").c_str(), file.c_str()));
        } else {
            std::string written = bytes;
            if (change == Change::Damaged)
                written[positionsMiddle] = static_cast<char>(written[positionsMiddle] ^ 0x5a);
            qztest::WriteFile(file, written);
            // Another mtime than the first version's, however coarse the clock.
            struct timespec times[2] = {status.st_atim, status.st_mtim};
            times[1].tv_sec += 5;
            ASSERT_EQ(0, ::utimensat(AT_FDCWD, file.c_str(), times, 0));
        }
        ASSERT_TRUE(CurrentVersion(file, after));
        ASSERT_FALSE(after == before);
        // The words of the loaded chunk are not kept for a version no longer there.
        ClearIndexCache();
        KeepLoadedWords(file, before, 0, *first->chunks.front());
        EXPECT_EQ(0u, GetIndexCacheStats().keptBytes);
        resumed = GetIndexCacheStats().resumedSpans;
        EXPECT_FALSE(ReadWindows(file, before, 0, far, windows));
        EXPECT_FALSE(ReadWindows(file, after, 0, far, windows));  // not passed yet
        ReadWindowsAlone(file, after, 0, far, windows);
        EXPECT_EQ(resumed, GetIndexCacheStats().resumedSpans);
        EXPECT_EQ(mapped, GetIndexCacheStats().mappedWindows);
        if (change == Change::Damaged) {
            EXPECT_EQ(nullptr, DocumentSearch("x", file, nullptr).Load());
            EXPECT_FALSE(ReadWindows(file, after, 0, far, windows));
            EXPECT_EQ(resumed, GetIndexCacheStats().resumedSpans);
            EXPECT_EQ(mapped, GetIndexCacheStats().mappedWindows);
        } else {
            ASSERT_NE(nullptr, DocumentSearch("x", file, nullptr).Load());
            ASSERT_TRUE(ReadWindows(file, after, 0, far, windows));
            expectSpans(windows);
            EXPECT_LT(resumed, GetIndexCacheStats().resumedSpans);
            // Its own words, once its own walk kept them.
            EXPECT_EQ(mapped, GetIndexCacheStats().mappedWindows);
            ASSERT_TRUE(ReadWindows(file, after, 0, far, windows));
            expectSpans(windows);
            EXPECT_EQ(mapped + 1, GetIndexCacheStats().mappedWindows);
            // Or once a whole load of it gave them.
            ClearIndexCache();
            const std::shared_ptr<const LoadedIndex> again =
                DocumentSearch("x", file, nullptr).Load();
            ASSERT_NE(nullptr, again);
            KeepLoadedWords(file, after, 0, *again->chunks.front());
            ASSERT_TRUE(ReadWindows(file, after, 0, far, windows));
            expectSpans(windows);
            EXPECT_EQ(mapped + 2, GetIndexCacheStats().mappedWindows);
        }
        ::unlink(file.c_str());
    }
}

std::string bookName(const ::testing::TestParamInfo<qztest::PackagedBook>& info) {
    std::string name = info.param.path.substr(info.param.path.rfind('/') + 1);
    for (char& c : name) {
        if (!isalnum(static_cast<unsigned char>(c)))
            c = '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Packaged, PackagedBookIndex, ::testing::ValuesIn(qztest::packagedBooks()),
                         bookName);

}  // namespace
