// The built Tessaly.app with its real indexer, on generated books and a bus of its own: the
// progress lines in the indexer's order (the open book first), a second run that adds nothing,
// searches over the books and the notes, and the indexer leaving when its reader is killed.
// The built bundle is copied under an identifier of its own: the indexer takes any running
// program of its parent's identifier for its reader, and other tests (and other trees on the
// machine) run readers of the built one.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "Applications.h"
#include "BusCommands.h"
#include "HelperAppsTestSupport.h"
#include "KitFixtures.h"
#include "StringUtils.h"
#include "TestSupport.h"

namespace {

// A PDF whose page `wordPage` (from 1) holds `word`; the others hold plain text.
std::string writeBook(const std::string& folder, const std::string& name, int pages, int wordPage,
                      const std::string& word) {
    kittest::PdfSpec recipe;
    for (int page = 1; page <= pages; ++page) {
        recipe.pages.push_back("Page " + std::to_string(page) + " of " + name +
                               (page == wordPage ? "\nwhere the " + word + " grows" : "\nplain"));
    }
    return kittest::writePdf(folder, name, recipe);
}

// True while a process runs the indexer program inside the bundle.
bool indexerOfBundleRuns(const std::string& bundle) {
    const std::string program = bundle + "/Contents/Resources/Corvina.app/Contents/bin/corvina";
    char* real = ::realpath(program.c_str(), nullptr);
    const std::string wanted = real ? real : program;
    ::free(real);
    char link[4096];
    bool found = false;
    if (DIR* proc = ::opendir("/proc")) {
        while (struct dirent* entry = ::readdir(proc)) {
            const std::string exe = std::string("/proc/") + entry->d_name + "/exe";
            const ssize_t n = ::readlink(exe.c_str(), link, sizeof link - 1);
            if (n > 0 && std::string(link, static_cast<size_t>(n)) == wanted)
                found = true;
        }
        ::closedir(proc);
    }
    return found;
}

TEST(RealIndexer, IndexesSearchesAndQuitsWhenItsReaderIsKilled) {
    const std::string folder = qztest::MakeTempDir("e2e");
    const std::string data = folder + "/data", books = folder + "/books";
    ::mkdir(data.c_str(), 0700);
    ::mkdir(books.c_str(), 0700);
    tessalytest::PrivateBus bus(folder);
    ASSERT_FALSE(bus.address().empty());
    const std::string reader = tessalytest::CopyBuiltReader(
        TESSALY_BUNDLE, TESSALY_IDENTIFIER, folder, "TessalyE2E" + std::to_string(::getpid()));
    ASSERT_FALSE(reader.empty());
    const std::string program = reader + "/Contents/bin/tessaly";
    const std::string out = folder + "/out";
    auto tessaly = [&](const std::vector<std::string>& args, std::string& output) {
        return tessalytest::Run(tessalytest::CommandOn(bus, data, program, args), out, output);
    };

    writeBook(books, "alpha.pdf", 4, 2, "quillwort");
    const std::string beta = writeBook(books, "beta.pdf", 6, 5, "sorrel");
    kittest::EpubSpec recipe = kittest::standardBook();
    recipe.chapters.push_back(
        {"fen.xhtml", kittest::xhtml("Fen", "<p>The bittern calls over the fen.</p>")});
    kittest::writeEpub(books, "gamma.epub", recipe);
    const std::string betaEan = QZUtil::makeQZHashWithFileDataAtPath(beta);

    const std::string log = data + "/Tavrin & Mossel/Tessaly/indices/QzIndexer_NSLog.txt";
    std::string output;
    ASSERT_EQ(0, tessaly({"index", "--open", betaEan, books}, output))
        << output << "the indexer's log:\n"
        << qztest::ReadFile(log);
    // Titles from the books; one without a title is named by its file.
    for (const char* line : {"added The Test Book (gamma.epub)\n", "added beta.pdf\n",
                             "indexer started: 3 books in the library, 3 to index\n", "(1/3) ",
                             "(1/3) beta.pdf: ", "(2/3) ", "(3/3) ", "indexed 3 of 3 books"}) {
        EXPECT_NE(output.find(line), std::string::npos) << line << " in\n" << output;
    }
    EXPECT_GT(output.find("(2/3) "), output.find("(1/3) beta.pdf: ")) << "the open book first";
    // The indexer's own peak; the book workers', when a sample caught them, counts it too.
    const size_t peakLine = output.find("indexer peak memory: ");
    ASSERT_NE(peakLine, std::string::npos) << output;
    const double own = std::atof(output.c_str() + peakLine + 21);
    EXPECT_GT(own, 1.0) << output;
    const size_t together = output.find("; with its book workers, ", peakLine);
    if (together != std::string::npos) {
        EXPECT_GE(std::atof(output.c_str() + together + 25), own) << output;
        // And what they took together, the pages they share counted once: less than the sum
        // of their resident memory, never nothing.
        const size_t sampled = output.find("at most at once (sampled; ", together);
        ASSERT_NE(sampled, std::string::npos) << output;
        const double proportional = std::atof(output.c_str() + sampled + 26);
        EXPECT_GT(proportional, 0.5) << output;
        EXPECT_LE(proportional, std::atof(output.c_str() + together + 25)) << output;
    }

    ASSERT_EQ(0, tessaly({"index", books}, output)) << output;
    EXPECT_EQ(output.find("added "), std::string::npos) << output;
    EXPECT_NE(output.find("indexed 0 of 3 books (3 already done, 0 failed, 0 waiting)"),
              std::string::npos)
        << output;

    ASSERT_EQ(0, tessaly({"search", "quillwort"}, output)) << output;
    EXPECT_NE(output.find("\u27E6quillwort\u27E7"), std::string::npos) << output;
    EXPECT_NE(output.find("page 2"), std::string::npos) << output;
    EXPECT_EQ(output.find("sorrel"), std::string::npos) << output;
    ASSERT_EQ(0, tessaly({"search", "--notes", "bittern"}, output)) << output;
    EXPECT_NE(output.find("\u27E6bittern\u27E7"), std::string::npos) << output;
    EXPECT_NE(output.find("notes: 0 matches in 0 books"), std::string::npos) << output;

    // A long book keeps the indexer busy while its reader is killed: it watches its reader only
    // while a run lasts (the time scale makes that watch take a fraction of a second).
    writeBook(books, "long.pdf", 3000, 1, "marram");
    pid_t running = 0;
    ASSERT_FALSE(QZPlatform::LaunchProgram(
                     "/bin/sh",
                     {"-c", "exec env " +
                                tessalytest::CommandOn(bus, data, program, {"index", books},
                                                       "QZ_TIME_SCALE=0.01") +
                                " > '" + out + "' 2>&1"},
                     &running)
                     .failed());
    ASSERT_TRUE(helperstest::WaitFor(
        [&] { return qztest::ReadFile(out).find("indexer started") != std::string::npos; }, 120))
        << qztest::ReadFile(out);
    ::kill(running, SIGKILL);
    ::waitpid(running, nullptr, 0);
    EXPECT_TRUE(helperstest::WaitFor(
        [&] {
            return qztest::ReadFile(log).find("] Parent app crashed.  Quitting") !=
                   std::string::npos;
        },
        60))
        << qztest::ReadFile(log);
    EXPECT_TRUE(helperstest::WaitFor([&] { return !indexerOfBundleRuns(reader); }, 60));
}

}  // namespace
