// The built Tessaly.app with its real indexer on the books of the Debian book packages, each
// scenario on a session bus and a library of its own: a search while an index run goes, a
// reader of another library meanwhile, two index runs at once, the indexer killed and the run
// again, a folder of bad books, a book overwritten, moved and copied, the listing and removal of
// books, and the reader's bundle in the Trash with its indexer hung.
//
// The built bundle is copied under an identifier of its own (the indexer takes any running
// program of its parent's identifier for its reader). Every wait is on a condition, with the
// deadline a sanitized build on a loaded machine needs.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "Applications.h"
#include "BusCommands.h"
#include "HelperAppsTestSupport.h"
#include "KitFixtures.h"
#include "PackagedBooks.h"
#include "StringUtils.h"
#include "TestSupport.h"

namespace {

constexpr double kDeadline = 300;  // seconds: whole index runs of a sanitized build

// Overlapping matches count too, because the search resumes one character after each find: "aa" in
// "aaa" gives 2. An empty part is found at each position up to the end, so "abc" would give 4.
size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The packaged book of that file name; empty when the packages are not installed.
std::string packaged(const std::string& name) {
    // The slash in front makes the whole file name match, so a package file whose longer name
    // merely ends the same way is passed over.
    const qztest::PackagedBook book = qztest::packagedBookEndingWith("/" + name);
    // A gzipped book counts as missing, since the scenarios hand this path to the reader and copy
    // its bytes as they are.
    return book.gzipped ? std::string() : book.path;
}

// Each scenario gets a fresh folder that holds its library, bus, reader copy and output files. The
// program is driven only through shell commands, and judged by its output, its exit status and the
// files it leaves. A scenario that needs a second library must place it at m_data + "2", because
// TearDown looks for leftover indexers in just these two places.
class LibraryScenario : public ::testing::Test {
  protected:
    void SetUp() override {
        // The scenarios pick books by position: 0 is the English manual, 1 the German one and 3
        // the PDF. A new order here changes what they copy and cut.
        m_books = {packaged("live-manual.en.epub"), packaged("live-manual.de.epub"),
                   packaged("live-manual.fr.epub"), packaged("R-data.pdf")};
        for (const std::string& book : m_books) {
            if (book.empty())
                GTEST_SKIP() << "the book packages of scripts/install-deps.sh are missing";
        }
        m_folder = qztest::MakeTempDir("scenario");
        m_data = m_folder + "/data";
        ::mkdir(m_data.c_str(), 0700);
        // The bus comes before the first command, because Command dereferences m_bus. With an
        // empty address the fatal assertion ends the set-up, and googletest then skips the
        // scenario's body.
        m_bus = std::make_unique<tessalytest::PrivateBus>(m_folder);
        ASSERT_FALSE(m_bus->address().empty());
        m_reader = MakeReader(m_folder + "/apps");
    }
    void TearDown() override {
        // What a scenario left running (a frozen indexer, a reader) ends with it.
        for (const std::string& data : {m_data, m_data + "2"}) {
            // The indexer is found as the holder of its library's lock, and SIGKILL ends it even
            // while it is stopped by SIGSTOP.
            const pid_t holder = QZPlatform::LockHolder(Lock(data));
            // Only a positive pid may reach kill: 0 would signal the test's own process group and
            // -1 every process it may signal.
            if (holder > 0) {
                ::kill(holder, SIGKILL);
            }
        }
    }

    // A copy of the built reader under an identifier of its own, in the folder.
    std::string MakeReader(const std::string& where, const std::string& grace = "10") {
        // The process id keeps test programs running side by side apart, and the counter keeps
        // apart the readers of one program: process 4711 names its first reader TessalyS4711N1 if
        // the counter stood at 0.
        const std::string reader = tessalytest::CopyBuiltReader(
            TESSALY_BUNDLE, TESSALY_IDENTIFIER, where,
            "TessalyS" + std::to_string(::getpid()) + "N" + std::to_string(++s_n),
            {{"Indexer Stop Grace", grace}});
        EXPECT_FALSE(reader.empty());
        return reader;
    }
    std::string Program(const std::string& reader = std::string()) const {
        return (reader.empty() ? m_reader : reader) + "/Contents/bin/tessaly";
    }
    // An empty data or reader stands for the fixture's own. The arguments end up between single
    // quotes in a shell line, so none of them may contain a single quote.
    std::string Command(const std::vector<std::string>& args, const std::string& data = "",
                        const std::string& reader = "") const {
        return tessalytest::CommandOn(*m_bus, data.empty() ? m_data : data, Program(reader), args);
    }
    // Runs the command to its end and returns its exit status, or -1 if the shell did not exit
    // normally. The counter gives each run an output file of its own, and output is replaced, not
    // appended to.
    int Tessaly(const std::vector<std::string>& args, std::string& output,
                const std::string& data = "", const std::string& reader = "") {
        return tessalytest::Run(Command(args, data, reader),
                                m_folder + "/out" + std::to_string(++s_n), output);
    }
    static std::string Lock(const std::string& data) {
        return data + "/Tavrin & Mossel/Tessaly/Corvina.lock";
    }
    std::string Indices(const std::string& data = "") const {
        return (data.empty() ? m_data : data) + "/Tavrin & Mossel/Tessaly/indices/";
    }
    std::string IndexerLog(const std::string& data = "") const {
        return qztest::ReadFile(Indices(data) + "QzIndexer_NSLog.txt");
    }
    // Whoever holds the library's Corvina.lock is its indexer, so the scenarios get the right
    // process even when two libraries are being indexed. The result is not positive when nobody
    // holds the lock.
    pid_t Indexer(const std::string& data = "") const {
        return QZPlatform::LockHolder(Lock(data.empty() ? m_data : data));
    }
    // The index files of the library.
    size_t IndexFiles(const std::string& data = "") const {
        // The count stays 0 when the folder cannot be opened, as before the first run.
        size_t n = 0;
        if (DIR* dir = ::opendir(Indices(data).c_str())) {
            while (dirent* entry = ::readdir(dir)) {
                const std::string name = entry->d_name;
                // The suffix has 7 characters and something must precede it. A search record,
                // whose name goes on with ".qzr", does not end this way and is not counted.
                n += name.size() > 7 && name.compare(name.size() - 7, 7, "-11.qzx") == 0;
            }
            ::closedir(dir);
        }
        return n;
    }
    // Runs a command in the background with its exit status kept beside its output.
    struct Job {
        // The pid is that of the shell which runs the command, not of the reader itself.
        std::string out, status;
        pid_t pid = 0;
    };
    Job Spawn(const std::vector<std::string>& args, const std::string& data = "",
              const std::string& reader = "") {
        Job job;
        job.out = m_folder + "/job" + std::to_string(++s_n);
        job.status = job.out + ".status";
        // The status is written to a ".part" file and then renamed, so the status file appears
        // only when it is complete and Wait cannot read it half written. For job3 the steps are
        // job3.status.part, then job3.status.
        const std::string script = Command(args, data, reader) + " > '" + job.out +
                                   "' 2>&1; echo $? > '" + job.status + ".part'; mv '" +
                                   job.status + ".part' '" + job.status + "'";
        EXPECT_FALSE(QZPlatform::LaunchProgram("/bin/sh", {"-c", script}, &job.pid).failed());
        return job;
    }
    // Blocks until the status file has content. On a timeout the text is still empty and atoi
    // turns it into 0, so the failed expectation tells of the timeout, not the returned number.
    static int Wait(const Job& job) {
        EXPECT_TRUE(
            helperstest::WaitFor([&] { return !qztest::ReadFile(job.status).empty(); }, kDeadline))
            << qztest::ReadFile(job.out);
        return std::atoi(qztest::ReadFile(job.status).c_str());
    }
    // Reads the whole output afresh at each call, so it can serve as a condition to poll while the
    // job still writes, and it stays true once the text has appeared.
    static bool Says(const Job& job, const std::string& part) {
        return qztest::ReadFile(job.out).find(part) != std::string::npos;
    }
    std::vector<std::string> BookArgs(std::vector<std::string> args) const {
        args.insert(args.end(), m_books.begin(), m_books.end());
        return args;
    }
    // Copies of books in a folder of the test.
    std::string CopyBook(const std::string& from, const std::string& folder,
                         const std::string& name) {
        ::mkdir(folder.c_str(), 0700);
        // The folder may be there from an earlier copy, which is why the result of mkdir is not
        // looked at. Its parent must exist already.
        const std::string to = folder + "/" + name;
        qztest::WriteFile(to, qztest::ReadFile(from));
        return to;
    }
    // The EANs `tessaly list` shows, in its order.
    std::vector<std::string> Listed(std::string* output = nullptr) {
        std::string text;
        // The listing has to succeed even when some of its books have failed; only index reports
        // those through its exit status.
        EXPECT_EQ(0, Tessaly({"list"}, text)) << text;
        if (output)
            *output = text;
        std::vector<std::string> eans;
        // Only a line that starts with 64 lowercase hex digits and two spaces is a book, so the
        // closing line such as "4 books: 4 indexed, 0 failed, 0 waiting" adds nothing.
        const std::regex line("^([0-9a-f]{64})  ");
        std::istringstream lines(text);
        for (std::string l; std::getline(lines, l);) {
            std::smatch match;
            if (std::regex_search(l, match, line))
                eans.push_back(match[1]);
        }
        return eans;
    }

    // Shared by all scenarios of the process and never reset, so neither reader names nor output
    // files repeat.
    static int s_n;
    std::vector<std::string> m_books;
    std::string m_folder, m_data, m_reader;
    std::unique_ptr<tessalytest::PrivateBus> m_bus;
};
int LibraryScenario::s_n = 0;

// The run's totals line as numbers: indexed now, of, already, failed, waiting.
std::vector<int> totals(const std::string& output) {
    // "indexed 1 of 6 books (0 already done, 5 failed, 0 waiting)" gives {1, 6, 0, 5, 0}. Without
    // such a line the result is empty, which equals no expected five numbers, so a run that broke
    // off cannot pass as one with zeros.
    const std::regex line(
        "indexed ([0-9]+) of ([0-9]+) books \\(([0-9]+) already done, ([0-9]+) failed, "
        "([0-9]+) waiting\\)");
    std::smatch match;
    if (!std::regex_search(output, match, line))
        return {};
    return {std::stoi(match[1]), std::stoi(match[2]), std::stoi(match[3]), std::stoi(match[4]),
            std::stoi(match[5])};
}

// The indexer is stopped after its first progress line, a search runs from start to end, and the
// indexer is let go again. A search that ended or replaced the indexer would show in the run's
// totals, the number of index files or the signals in the log.
TEST_F(LibraryScenario, ASearchWhileIndexingLeavesTheRunAlone) {
    Job run = Spawn(BookArgs({"index"}));
    ASSERT_TRUE(helperstest::WaitFor([&] { return Says(run, "(1/4) "); }, kDeadline))
        << qztest::ReadFile(run.out);
    // Frozen, the indexer is surely in the middle of its run while the search goes.
    const pid_t indexer = Indexer();
    // Checked before any signal is sent, as a pid of 0 would make SIGSTOP freeze the test itself.
    ASSERT_GT(indexer, 0);
    // Taken before the freeze: if the run has printed its totals by now, no book is left waiting
    // and the check for that message is dropped.
    const bool ended = Says(run, "indexed ");
    ::kill(indexer, SIGSTOP);
    std::string output;
    const int searched = Tessaly({"search", "package"}, output);
    ::kill(indexer, SIGCONT);
    EXPECT_EQ(0, searched) << output;
    EXPECT_NE(output.find("words \"package\": "), std::string::npos) << output;
    if (!ended) {
        EXPECT_NE(output.find("books wait for the indexer (it is at work on this library)"),
                  std::string::npos)
            << output;
    }
    EXPECT_EQ(0, Wait(run)) << qztest::ReadFile(run.out);
    // The search must cost the run nothing: all 4 books are indexed by this one run, with none
    // already done, failed or waiting.
    EXPECT_EQ(totals(qztest::ReadFile(run.out)), (std::vector<int>{4, 4, 0, 0, 0}))
        << qztest::ReadFile(run.out);
    EXPECT_EQ(4u, IndexFiles());
    // Asked to end once, by its own run at the end.
    EXPECT_LE(count(IndexerLog(), "Signal 15 from pid"), 1u) << IndexerLog();
}

// Both libraries use the same reader bundle and the same bus; only the data folder differs. So
// this shows that an indexer is told apart by its library, not by its program.
TEST_F(LibraryScenario, AReaderOfAnotherLibraryLeavesThisOnesIndexerAlone) {
    Job run = Spawn(BookArgs({"index"}));
    ASSERT_TRUE(helperstest::WaitFor([&] { return Says(run, "(1/4) "); }, kDeadline))
        << qztest::ReadFile(run.out);
    const pid_t indexer = Indexer();
    ASSERT_GT(indexer, 0);
    ::kill(indexer, SIGSTOP);
    const std::string other = m_data + "2";
    ::mkdir(other.c_str(), 0700);
    std::string output;
    // The other library indexes with an indexer of its own, and searches.
    const int indexed = Tessaly({"index", packaged("R-FAQ.pdf")}, output, other);
    // The search below overwrites output, so the index run's text is kept for the checks at the
    // end.
    const std::string otherIndex = output;
    const int searched = Tessaly({"search", "package"}, output, other);
    // Signal 0 only asks whether the process exists, which also holds for a stopped one. It has to
    // be asked before SIGCONT, after which the indexer may finish and leave by itself.
    const bool alive = ::kill(indexer, 0) == 0;
    ::kill(indexer, SIGCONT);
    EXPECT_EQ(0, indexed) << otherIndex;
    EXPECT_EQ(totals(otherIndex), (std::vector<int>{1, 1, 0, 0, 0})) << otherIndex;
    EXPECT_EQ(0, searched) << output;
    EXPECT_TRUE(alive);
    EXPECT_EQ(0, Wait(run)) << qztest::ReadFile(run.out);
    EXPECT_EQ(totals(qztest::ReadFile(run.out)), (std::vector<int>{4, 4, 0, 0, 0}))
        << qztest::ReadFile(run.out);
    // A SIGTERM sent to a stopped process stays pending until SIGCONT, so a wrong one would not
    // show in the check for a living process. It would show here, or in the totals above.
    EXPECT_LE(count(IndexerLog(), "Signal 15 from pid"), 1u) << IndexerLog();
    EXPECT_EQ(1u, IndexFiles(other));
}

// The second run starts once the first has its indexer, so it must wait its turn and then finds
// the work done. The first reports {4, 4, 0, 0, 0}, the second {0, 4, 4, 0, 0}, and both exit with
// 0.
TEST_F(LibraryScenario, TwoIndexRunsAtOnceBothTellTheTruth) {
    Job first = Spawn(BookArgs({"index"}));
    ASSERT_TRUE(helperstest::WaitFor([&] { return Says(first, "indexer started"); }, kDeadline))
        << qztest::ReadFile(first.out);
    Job second = Spawn(BookArgs({"index"}));
    EXPECT_EQ(0, Wait(first)) << qztest::ReadFile(first.out);
    EXPECT_EQ(0, Wait(second)) << qztest::ReadFile(second.out);
    EXPECT_TRUE(Says(second, "waiting for the other command on this library (pid "))
        << qztest::ReadFile(second.out);
    EXPECT_EQ(totals(qztest::ReadFile(first.out)), (std::vector<int>{4, 4, 0, 0, 0}))
        << qztest::ReadFile(first.out);
    EXPECT_EQ(totals(qztest::ReadFile(second.out)), (std::vector<int>{0, 4, 4, 0, 0}))
        << qztest::ReadFile(second.out);
    // Both runs were given the same four files, so more than four entries would mean that the
    // second one added them again.
    EXPECT_EQ(4u, Listed().size());
}

TEST_F(LibraryScenario, AKilledIndexerAndARerunCountTrueAndDuplicateNothing) {
    const std::string books = m_folder + "/books";
    // The name is what follows the last slash, so the copies keep the file names of the packages.
    for (const std::string& book : m_books) CopyBook(book, books, book.substr(book.rfind('/') + 1));
    Job run = Spawn({"index", books});
    // Killed while it builds an index (its marker is there), or failing that once it runs.
    const std::regex marker("^[0-9a-f]{64}\\.txt$");
    bool killed = false;
    // The result is not used, because the condition also ends when the run finishes before a kill
    // succeeded; the assertion on killed tells the cases apart. The pause of 2 ms between looks is
    // short because the marker is there only while an index is being built.
    helperstest::WaitFor(
        [&] {
            if (DIR* dir = ::opendir(Indices().c_str())) {
                while (dirent* entry = ::readdir(dir)) {
                    if (std::regex_match(std::string(entry->d_name), marker) && Indexer() > 0) {
                        killed = ::kill(Indexer(), SIGKILL) == 0;
                        break;
                    }
                }
                ::closedir(dir);
            }
            return killed || Says(run, "indexed ");
        },
        kDeadline, [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); });
    ASSERT_TRUE(killed) << qztest::ReadFile(run.out);
    // Status 3 stands for an indexer that went away, as opposed to 2, with which a run ends that
    // leaves books failed or waiting.
    EXPECT_EQ(3, Wait(run)) << qztest::ReadFile(run.out);
    EXPECT_TRUE(Says(run, "tessaly: the indexer ended before its run finished"))
        << qztest::ReadFile(run.out);
    // Each run says what its files say; a book whose build was cut off is built by a run that
    // has nothing else to build.
    int status = -1;
    // Stops at the first run that exits with 0 and allows three, since the book that was cut off
    // may be left waiting by a run that had other books to build.
    for (int rerun = 0; rerun < 3 && status != 0; ++rerun) {
        std::string output;
        status = Tessaly({"index", books}, output);
        EXPECT_TRUE(status == 0 || status == 2) << output;
        const std::vector<int> numbers = totals(output);
        ASSERT_EQ(5u, numbers.size()) << output;
        EXPECT_EQ(4, numbers[1]);
        EXPECT_EQ(0, numbers[3]) << output;
        // The totals must agree with the folder: with 2 indexed now, 1 already done and 1 waiting
        // there have to be 3 index files, and the status has to be 2. Status 0 goes with no book
        // waiting, and only with that.
        EXPECT_EQ(static_cast<size_t>(numbers[0] + numbers[2]), IndexFiles()) << output;
        EXPECT_EQ(status == 0, numbers[4] == 0) << output;
        // The killed run had already entered the books, so a rerun that says "added" would be
        // making second entries.
        EXPECT_EQ(output.find("added "), std::string::npos) << output;
    }
    EXPECT_EQ(0, status);
    EXPECT_EQ(4u, IndexFiles());
    std::string listing;
    EXPECT_EQ(4u, Listed(&listing).size()) << listing;
    EXPECT_NE(listing.find("4 books: 4 indexed, 0 failed, 0 waiting"), std::string::npos)
        << listing;
}

TEST_F(LibraryScenario, EachBadBookSaysWhy) {
    const std::string bad = m_folder + "/bad";
    ::mkdir(bad.c_str(), 0700);
    // A sound PDF that cannot be opened without its password, so its reason must differ from that
    // of a damaged file.
    kittest::PdfSpec locked;
    locked.pages = {"secret"};
    locked.password = "s3cret";
    kittest::writePdf(bad, "locked.pdf", locked);
    qztest::WriteFile(bad + "/empty.pdf", "");
    qztest::WriteFile(bad + "/text.epub", "just some text, no book");
    // A ZIP archive has its directory at the end, so the first 2000 bytes of a real EPUB look like
    // a book at the start but cannot be opened as an archive.
    qztest::WriteFile(bad + "/cut.epub", qztest::ReadFile(m_books[0]).substr(0, 2000));
    qztest::WriteFile(bad + "/cut.pdf", qztest::ReadFile(m_books[3]).substr(0, 1500));
    // One sound book among the bad ones shows that they do not stop the run: 1 indexed and 5
    // failed make the 6.
    CopyBook(packaged("R-FAQ.pdf"), bad, "good.pdf");
    std::string output;
    EXPECT_EQ(2, Tessaly({"index", bad}, output)) << output;
    const std::map<std::string, std::string> reasons = {
        {"locked.pdf", "not indexed: the book needs a password"},
        {"empty.pdf", "not indexed: the book does not load"},
        {"text.epub", "not indexed: the book does not load: damaged archive: "},
        {"cut.epub", "not indexed: the book does not load: damaged archive: "},
        {"cut.pdf", "not indexed: the book does not load"},
    };
    for (const auto& [file, reason] : reasons) {
        // The leading ") " is the end of a progress mark like "(3/6) ", so the line is found
        // whatever place the book had in the run.
        EXPECT_NE(output.find(") " + file + ": " + reason), std::string::npos) << file << " in\n"
                                                                               << output;
    }
    // A pointer to the log would mean that some book got no reason of its own.
    EXPECT_EQ(output.find("see the indexer's log"), std::string::npos) << output;
    EXPECT_EQ(totals(output), (std::vector<int>{1, 6, 0, 5, 0})) << output;
    // In the indexer's own log, and in the listing.
    EXPECT_EQ(5u, count(IndexerLog(), " not indexed: the book ")) << IndexerLog();
    std::string listing;
    Listed(&listing);
    EXPECT_EQ(5u, count(listing, "  failed   ")) << listing;
    EXPECT_NE(listing.find("locked.pdf (" + bad + "/locked.pdf): the book needs a password"),
              std::string::npos)
        << listing;
    EXPECT_NE(listing.find("6 books: 1 indexed, 5 failed, 0 waiting"), std::string::npos)
        << listing;
    // Tried again next time, and still says why.
    EXPECT_EQ(2, Tessaly({"index", bad}, output)) << output;
    // The good book is now the one already done, and the five bad ones are failures of this run
    // again, not books skipped because they failed before.
    EXPECT_EQ(totals(output), (std::vector<int>{0, 6, 1, 5, 0})) << output;
    EXPECT_NE(output.find(") locked.pdf: not indexed: the book needs a password"),
              std::string::npos)
        << output;
}

TEST_F(LibraryScenario, ABookOverwrittenMovedAndCopiedKeepsOneEntry) {
    const std::string books = m_folder + "/books";
    ::mkdir(books.c_str(), 0700);
    // Makes a PDF of three pages with the given word on page 2 only, so a search for it must give
    // exactly 1 hit. It is written outside the books folder, and only its bytes are copied in.
    auto pdf = [&](const std::string& name, const std::string& word) {
        kittest::PdfSpec recipe;
        for (int page = 1; page <= 3; ++page)
            recipe.pages.push_back("Page " + std::to_string(page) + " of the book\n" +
                                   (page == 2 ? "where the " + word + " grows" : "plain"));
        return kittest::writePdf(m_folder, name, recipe);
    };
    const std::string first = pdf("first.pdf", "quillwort");
    const std::string second = pdf("second.pdf", "sorrel");
    const std::string book = books + "/field.pdf";
    qztest::WriteFile(book, qztest::ReadFile(first));
    std::string output;
    ASSERT_EQ(0, Tessaly({"index", book}, output)) << output;
    ASSERT_EQ(0, Tessaly({"search", "quillwort"}, output)) << output;
    EXPECT_NE(output.find("1 hits in 1 books"), std::string::npos) << output;

    // Overwritten where it lies: indexed again under its entry.
    qztest::WriteFile(book, qztest::ReadFile(second));
    ASSERT_EQ(0, Tessaly({"index", book}, output)) << output;
    EXPECT_NE(output.find("field.pdf: changed since it was added: indexed again\n"),
              std::string::npos)
        << output;
    EXPECT_EQ(totals(output), (std::vector<int>{1, 1, 0, 0, 0})) << output;
    EXPECT_EQ(1u, Listed().size());
    ASSERT_EQ(0, Tessaly({"search", "sorrel"}, output)) << output;
    EXPECT_NE(output.find("1 hits in 1 books"), std::string::npos) << output;
    // The file name once in the results means one entry; a leftover entry for the old contents
    // would name it twice.
    EXPECT_EQ(1u, count(output, "field.pdf")) << output;
    ASSERT_EQ(0, Tessaly({"search", "quillwort"}, output)) << output;
    // The old word has no hit left although 1 book is still searched, so the new index replaced
    // the old one.
    EXPECT_NE(output.find("0 hits in 1 books"), std::string::npos) << output;
    // The next run finds it unchanged.
    ASSERT_EQ(0, Tessaly({"index", book}, output)) << output;
    EXPECT_EQ(output.find("changed"), std::string::npos) << output;
    EXPECT_EQ(totals(output), (std::vector<int>{0, 1, 1, 0, 0})) << output;

    // Moved: the entry follows the file, and says so.
    const std::string moved = books + "/meadow.pdf";
    ASSERT_EQ(0, ::rename(book.c_str(), moved.c_str()));
    ASSERT_EQ(0, Tessaly({"index", moved}, output)) << output;
    // The message begins with the old name, under which the library still knew the book, and the
    // listing below must show the new path.
    EXPECT_NE(
        output.find("field.pdf: moved from " + book + " to " + moved + "; its entry follows it\n"),
        std::string::npos)
        << output;
    std::string listing;
    EXPECT_EQ(1u, Listed(&listing).size()) << listing;
    EXPECT_NE(listing.find("(" + moved + ")"), std::string::npos) << listing;
    // Copied: said, not added.
    const std::string copy = books + "/copy.pdf";
    // Here the bytes exist at both paths, whereas after the rename the old path was gone. That is
    // what separates a copy from a move, and the run still exits with 0.
    qztest::WriteFile(copy, qztest::ReadFile(moved));
    ASSERT_EQ(0, Tessaly({"index", copy}, output)) << output;
    EXPECT_NE(output.find(copy + ": not added: a copy of meadow.pdf, which is in the library as " +
                          moved + "\n"),
              std::string::npos)
        << output;
    EXPECT_EQ(1u, Listed().size());
}

TEST_F(LibraryScenario, ListAndRemove) {
    const std::string books = m_folder + "/books";
    const std::string data = CopyBook(m_books[3], books, "R-data.pdf");
    const std::string manual = CopyBook(m_books[0], books, "manual.epub");
    const std::string cut = books + "/cut.epub";
    qztest::WriteFile(cut, qztest::ReadFile(m_books[1]).substr(0, 2000));
    std::string output;
    // The cut book makes the status 2, yet it gets an entry like the others, so the listing below
    // has three identifiers.
    EXPECT_EQ(2, Tessaly({"index", books}, output)) << output;
    std::string listing;
    const std::vector<std::string> eans = Listed(&listing);
    ASSERT_EQ(3u, eans.size()) << listing;
    EXPECT_EQ(2u, count(listing, "  indexed  ")) << listing;
    EXPECT_NE(listing.find("  failed   cut.epub (" + cut +
                           "): the book does not load: damaged archive: "),
              std::string::npos)
        << listing;
    EXPECT_NE(listing.find("  indexed  R-data.pdf (" + data + ")"), std::string::npos) << listing;
    EXPECT_NE(listing.find("3 books: 2 indexed, 1 failed, 0 waiting\n"), std::string::npos)
        << listing;

    // By identifier and by file; the files stay, what the indexer made goes.
    const std::string dataEan = QZUtil::makeQZHashWithFileDataAtPath(data);
    const std::string cutEan = QZUtil::makeQZHashWithFileDataAtPath(cut);
    // One command takes both forms, an identifier for the indexed book and a path for the failed
    // one.
    ASSERT_EQ(0, Tessaly({"remove", dataEan, cut}, output)) << output;
    EXPECT_NE(output.find("removed R-data.pdf: its index and extras are gone, its file stays\n"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("removed cut.epub: its index and extras are gone, its file stays\n"),
              std::string::npos)
        << output;
    struct stat st;
    EXPECT_EQ(0, ::stat(data.c_str(), &st));
    EXPECT_EQ(0, ::stat(cut.c_str(), &st));
    // What must be gone is the index, the note of the failure, the extras and the thumbnails; a
    // new kind of file made per book belongs in this list.
    EXPECT_NE(0, ::stat((Indices() + dataEan + "-11.qzx").c_str(), &st));
    EXPECT_NE(0, ::stat((Indices() + cutEan + ".failed.txt").c_str(), &st));
    EXPECT_NE(
        0, ::stat((m_data + "/Tavrin & Mossel/Tessaly/extras/" + dataEan + ".xml").c_str(), &st));
    EXPECT_NE(0, ::stat((m_data + "/Tavrin & Mossel/Tessaly/thumbs/" + dataEan).c_str(), &st));
    EXPECT_EQ(1u, Listed(&listing).size()) << listing;
    EXPECT_NE(listing.find("manual.epub"), std::string::npos) << listing;
    ASSERT_EQ(0, Tessaly({"search", "package"}, output)) << output;
    EXPECT_EQ(output.find("R-data"), std::string::npos) << output;

    EXPECT_EQ(2, Tessaly({"remove", "nonsense"}, output)) << output;
    EXPECT_NE(output.find("nonsense: no book of the library has this identifier or file\n"),
              std::string::npos)
        << output;
    // Removed books come back as new ones.
    EXPECT_EQ(2, Tessaly({"index", books}, output)) << output;
    // Only the two removed books are added; the manual kept its entry. The status is 2 again
    // because the cut book fails again.
    EXPECT_EQ(2u, count(output, "added ")) << output;
    EXPECT_EQ(3u, Listed().size());
}

// Searches in their own processes: the first leaves records beside the index files it read,
// the second takes them up and prints the same; a removed book's record goes with its index.
TEST_F(LibraryScenario, ASecondSearchFindsTheFirstOnesRecordsAndPrintsTheSame) {
    const std::string books = m_folder + "/books";
    const std::string data = CopyBook(m_books[3], books, "R-data.pdf");
    CopyBook(m_books[0], books, "manual.epub");
    std::string output;
    ASSERT_EQ(0, Tessaly({"index", books}, output)) << output;
    const std::string dataEan = QZUtil::makeQZHashWithFileDataAtPath(data);
    const std::string record = Indices() + dataEan + "-11.qzx.qzr";
    // The time taken differs from run to run, so " 12.5 ms" becomes " ms" in both texts before
    // they are compared.
    const std::regex took(" [0-9.]+ ms\n");
    for (const char* word : {"package", "data"}) {
        std::string first, second;
        ASSERT_EQ(0, Tessaly({"search", word}, first)) << first;
        EXPECT_NE(first.find(" hits in "), std::string::npos) << first;
        struct stat written;
        // The first search for a word need not have left a record yet, so the inode is compared
        // only if there was one. After the loop the record has to exist.
        const bool recorded = ::stat(record.c_str(), &written) == 0;
        ASSERT_EQ(0, Tessaly({"search", word}, second)) << second;
        EXPECT_EQ(std::regex_replace(first, took, " ms\n"),
                  std::regex_replace(second, took, " ms\n"));
        // Taken up, not written again.
        struct stat after;
        if (recorded) {
            ASSERT_EQ(0, ::stat(record.c_str(), &after));
            // A record that was written anew and renamed into place would have another inode.
            EXPECT_EQ(written.st_ino, after.st_ino);
        }
    }
    struct stat st;
    // Without this the check after the removal would also pass if no record had ever been written.
    ASSERT_EQ(0, ::stat(record.c_str(), &st));
    ASSERT_EQ(0, Tessaly({"remove", dataEan}, output)) << output;
    EXPECT_NE(0, ::stat(record.c_str(), &st));
    EXPECT_NE(0, ::stat((Indices() + dataEan + "-11.qzx").c_str(), &st));
}

TEST_F(LibraryScenario, AReaderInTheTrashStopsItsHungIndexer) {
    // A bundle of its own, since it gets moved away, and a grace of 2 instead of 10 so that the
    // hung indexer is given up sooner.
    const std::string reader = MakeReader(m_folder + "/moving", "2");
    Job run = Spawn(BookArgs({"index"}), "", reader);
    ASSERT_TRUE(helperstest::WaitFor([&] { return Says(run, "(1/4) "); }, kDeadline))
        << qztest::ReadFile(run.out);
    // The indexer hangs and its reader is gone; then the reader's bundle goes to the Trash.
    const pid_t indexer = Indexer();
    ASSERT_GT(indexer, 0);
    ::kill(indexer, SIGSTOP);
    ::kill(run.pid, SIGKILL);
    ::kill(-run.pid, SIGKILL);
    // The reader's end shows in the release of Library.lock. The next command would otherwise wait
    // for the old reader, while the stopped indexer goes on holding Corvina.lock.
    const std::string libraryLock = m_data + "/Tavrin & Mossel/Tessaly/Library.lock";
    ASSERT_TRUE(
        helperstest::WaitFor([&] { return QZPlatform::LockHolder(libraryLock) <= 0; }, kDeadline));
    // The commands run with XDG_DATA_HOME at m_data, so the user's Trash of the desktop standard
    // lies here.
    const std::string trash = m_data + "/Trash/files";
    ASSERT_EQ(0, std::system(("mkdir -p '" + trash + "'").c_str()));
    const std::string trashed = trash + "/Tessaly.app";
    // The indexer goes on existing after the rename, but the program it was started from now lies
    // in the Trash.
    ASSERT_EQ(0, ::rename(reader.c_str(), trashed.c_str()));

    std::string output;
    EXPECT_EQ(3, Tessaly(BookArgs({"index"}), output, "", trashed)) << output;
    // Asked, then killed after the grace, wherever its bundle lies; the Corvina in the Trash is
    // never started, and goes once nothing runs from it.
    EXPECT_NE(output.find("    indexer has been terminated amicably\n"
                          "    indexer has been forced to terminate\n"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("tessaly: the indexer did not start"), std::string::npos) << output;
    // The pid can outlive the kill for a moment until the dead process is reaped, hence a wait and
    // not a single look.
    EXPECT_TRUE(helperstest::WaitFor([&] { return ::kill(indexer, 0) != 0; }, kDeadline));
    struct stat st;
    EXPECT_NE(0, ::stat((trashed + "/Contents/Resources/Corvina.app").c_str(), &st));
    EXPECT_NE(qztest::ReadFile(m_data + "/Tavrin & Mossel/Tessaly/logs/NSLog.txt")
                  .find("BAD Helper URL path:" + trashed + "/Contents/Resources/Corvina.app"),
              std::string::npos);
    // With no holder of the lock, neither the old indexer nor a new one from the Trash is running.
    EXPECT_EQ(-1, Indexer());
}

}  // namespace
