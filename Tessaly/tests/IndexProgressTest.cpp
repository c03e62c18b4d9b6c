// The index command's progress lines from scripted statuses, the book files of a command line,
// the open-tabs record and the words of real and damaged index files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "IndexProgress.h"
#include "IndexerStatus.h"
#include "RmsdkDocument.h"
#include "TestSupport.h"
#include "TextPagesSource.h"

namespace {

// The rewind does two things: it goes back to the start and lets a stream that was just written be
// read, which C allows only after a flush or a repositioning.
std::string readAll(FILE* out) {
    std::rewind(out);
    std::string text;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) text.append(buffer, n);
    return text;
}

// The indexer as a script of statuses, with what its files say of each book as it goes.
class ScriptedRun {
  public:
    // `before` is what the indexer's files say of the books when the run begins; a book not in it
    // has a default state.
    ScriptedRun(std::vector<std::string> library, std::set<std::string> named,
                std::map<std::string, Tessaly::BookState> before = {}, bool terminal = false,
                size_t booksAtOnce = 1)
        : m_out(std::tmpfile()), m_states(std::move(before)) {
        Tessaly::IndexProgress::Books books;
        books.name = [](const std::string& ean) { return "Book " + ean.substr(ean.size() - 1); };
        // Book 1 has 1200 words and every other book 34, so a total shows which books were
        // counted: 1234 is book 1 and one other, 1268 is book 1 and two others.
        books.words = [](const std::string& ean) { return ean == "9780000000001" ? 1200u : 34u; };
        // Reads the map at the moment of the call, so a test changes a book's state by calling
        // indexed() or failed() between statuses, as the real files would change under a run.
        books.state = [this](const std::string& ean) { return m_states[ean]; };
        m_progress.reset(new Tessaly::IndexProgress(m_out, std::move(library), std::move(named),
                                                    books, terminal, booksAtOnce));
    }
    ~ScriptedRun() { std::fclose(m_out); }
    // The time is an argument and not read from a clock, which makes the printed durations exact.
    void status(int status, const std::string& ean, double at) {
        m_progress->onStatus(status, ean, at);
    }
    void work(const std::string& ean, const char* task, double done, double of, double at) {
        m_progress->onWork(ean, task, done, of, at);
    }
    // Call this, or failed(), before the status that closes the book: its line is made from the
    // state found then.
    void indexed(const std::string& ean) { m_states[ean].kind = Tessaly::BookState::kIndexed; }
    void failed(const std::string& ean, const std::string& why) {
        m_states[ean] = Tessaly::BookState{Tessaly::BookState::kFailed, why};
    }
    Tessaly::IndexProgress& progress() { return *m_progress; }
    std::string output() { return readAll(m_out); }

  private:
    FILE* m_out;
    std::map<std::string, Tessaly::BookState> m_states;
    std::unique_ptr<Tessaly::IndexProgress> m_progress;
};

// The last digit gives the printed name, so b3 appears as "Book 3".
const std::string b1 = "9780000000001", b2 = "9780000000002", b3 = "9780000000003",
                  b4 = "9780000000004", b5 = "9780000000005";

// Book 5 is indexed beforehand, so 4 of the 5 books are to index and it is counted as already
// done.
TEST(TessalyIndexProgress, ALinePerBookInTheIndexersOrder) {
    ScriptedRun run({b1, b2, b3, b4, b5}, {b1, b2, b3, b4, b5},
                    {{b5, Tessaly::BookState{Tessaly::BookState::kIndexed, ""}}});
    run.status(kIndexerStatus_IndexingStarted, "", 10.0);
    // No start of the extras was sent, so their time runs from the start of the run: 10.5 - 10.0 =
    // 0.50 s.
    run.status(kIndexerStatus_ExtrasDone, b1, 10.5);
    run.status(kIndexerStatus_ThumbnailsStarted, b1, 10.5);
    run.status(kIndexerStatus_ThumbnailsDone, b1, 12.0);
    run.status(kIndexerStatus_IndexingEan, b1, 12.0);
    run.indexed(b1);
    run.status(kIndexerStatus_IndexingEanDone, b1, 12.25);
    // Only the index was left to build.
    run.status(kIndexerStatus_IndexingEan, b2, 12.5);
    run.indexed(b2);
    run.status(kIndexerStatus_IndexingEanDone, b2, 13.0);
    // A failed build sends no 4: the next book closes it, with the reason the indexer kept.
    run.status(kIndexerStatus_ExtrasDone, b3, 13.5);
    // The reason is set before book 4 starts, because that start prints book 3's line. The extras
    // of book 3 count from the end of book 2: 13.5 - 13.0 = 0.50 s.
    run.failed(b3, "the book needs a password");
    run.status(kIndexerStatus_IndexingEan, b4, 14.0);
    // The status alone makes book 4 a failed one; no reason is set for it here. With book 3 that
    // gives the 2 failed.
    run.status(kIndexerStatus_KilledForHang, b4, 16.0);
    run.status(kIndexerStatus_IndexingFinished, "", 16.5);
    EXPECT_TRUE(run.progress().finished());
    // The result is the command's exit status, 2 because named books have no index. The seconds
    // are 17.0 - 10.0 = 7.00, taken from the time passed here and not from the last status.
    EXPECT_EQ(2, run.progress().printTotals(17.0));
    EXPECT_EQ(
        "indexer started: 5 books in the library, 4 to index\n"
        "(1/4) Book 1: extras 0.50 s, thumbnails 1.50 s, index 0.25 s, 1200 words\n"
        "(2/4) Book 2: index 0.50 s, 34 words\n"
        "(3/4) Book 3: not indexed: the book needs a password (extras 0.50 s)\n"
        "(4/4) Book 4: stopped: the indexer hung on it\n"
        "indexed 2 of 5 books (1 already done, 2 failed, 0 waiting): 1234 words in 7.00 s\n",
        run.output());
}

// How a run that does not get through its books is counted: what the indexer's files say at the
// end, never the mere absence of a status.
TEST(TessalyIndexProgress, CountsTellWhatIsIndexed) {
    struct Case {
        const char* name;
        std::function<void(ScriptedRun&)> statuses;
        // The books named on the command line decide the exit status; the others are only counted
        // in the totals.
        std::set<std::string> named;
        int exit;
        const char* output;
    } cases[] = {
        {"a run stopped within its second book",
         [](ScriptedRun& run) {
             run.status(kIndexerStatus_IndexingStarted, "", 0);
             run.status(kIndexerStatus_IndexingEan, b1, 0);
             run.indexed(b1);
             run.status(kIndexerStatus_IndexingEanDone, b1, 1);
             run.status(kIndexerStatus_IndexingEan, b2, 1);
             // Book 2 has started but has neither an index nor a kept reason, so the end of the
             // run closes it as stopped and counts it as waiting. With book 3, which never
             // started, that makes 2 waiting.
             run.status(kIndexerStatus_IndexingFinished, "", 2);
         },
         {b1, b2, b3},
         2,
         "indexer started: 3 books in the library, 3 to index\n"
         "(1/3) Book 1: index 1.00 s, 1200 words\n"
         "(2/3) Book 2: not indexed: the run was stopped before its index was built\n"
         "Book 3: waiting\n"
         "indexed 1 of 3 books (0 already done, 0 failed, 2 waiting): 1200 words in 2.00 s\n"},
        {"a stop between books, the run's end never heard",
         [](ScriptedRun& run) {
             // With no finishing status, the totals must still list the books that never started.
             // The 2.00 s come from the time given to printTotals, as the last status is at 1.
             run.status(kIndexerStatus_IndexingStarted, "", 0);
             run.status(kIndexerStatus_IndexingEan, b1, 0);
             run.indexed(b1);
             run.status(kIndexerStatus_IndexingEanDone, b1, 1);
         },
         {b1, b2, b3},
         2,
         "indexer started: 3 books in the library, 3 to index\n"
         "(1/3) Book 1: index 1.00 s, 1200 words\n"
         "Book 2: waiting\n"
         "Book 3: waiting\n"
         "indexed 1 of 3 books (0 already done, 0 failed, 2 waiting): 1200 words in 2.00 s\n"},
        {"the books named are indexed; another one fails again",
         [](ScriptedRun& run) {
             run.status(kIndexerStatus_IndexingStarted, "", 0);
             // Book 3 is not among the named books, so its failure is printed and counted but the
             // exit status stays 0.
             run.failed(b3, "the book does not load: the document has no pages");
             run.status(kIndexerStatus_ExtrasDone, b3, 0.5);
             run.status(kIndexerStatus_IndexingEan, b1, 1);
             run.indexed(b1);
             run.status(kIndexerStatus_IndexingEanDone, b1, 1.5);
             run.status(kIndexerStatus_IndexingFinished, "", 2);
         },
         {b1, b2},
         0,
         "indexer started: 3 books in the library, 2 to index\n"
         "(1/2) Book 3: not indexed: the book does not load: the document has no pages "
         "(extras 0.50 s)\n"
         "(2/2) Book 1: index 0.50 s, 1200 words\n"
         "indexed 1 of 3 books (1 already done, 1 failed, 0 waiting): 1200 words in 2.00 s\n"},
        {"an index reported done but not in place",
         [](ScriptedRun& run) {
             run.status(kIndexerStatus_IndexingStarted, "", 0);
             run.status(kIndexerStatus_IndexingEan, b1, 0);
             // The kept state wins over the done status that follows: the book counts as failed
             // and adds no words, though the 1.00 s spent on its index is still shown.
             run.failed(b1, "the index could not be put in place: No space left on device");
             run.status(kIndexerStatus_IndexingEanDone, b1, 1);
             run.status(kIndexerStatus_IndexingFinished, "", 2);
         },
         {b1},
         2,
         "indexer started: 3 books in the library, 2 to index\n"
         "(1/2) Book 1: not indexed: the index could not be put in place: No space left on "
         "device (index 1.00 s)\n"
         "Book 3: waiting\n"
         "indexed 0 of 3 books (1 already done, 1 failed, 1 waiting): 0 words in 2.00 s\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Book 2 was indexed before this run in the last two cases.
        const bool twoDone = c.named.count(b3) == 0;
        std::map<std::string, Tessaly::BookState> before;
        if (twoDone)
            before[b2] = Tessaly::BookState{Tessaly::BookState::kIndexed, ""};
        ScriptedRun run({b1, b2, b3}, c.named, before);
        // The statuses must come before printTotals, and that before output(), since the totals
        // line is part of the expected text.
        c.statuses(run);
        EXPECT_EQ(c.exit, run.progress().printTotals(2.0));
        EXPECT_EQ(c.output, run.output());
    }
}

TEST(TessalyIndexProgress, WhereTheIndexerIsWithinABookOnATerminal) {
    // The same statuses run twice. The finished lines must be equal; only the terminal also gets
    // the lines that are drawn over.
    for (bool terminal : {true, false}) {
        SCOPED_TRACE(terminal);
        ScriptedRun run({b1, b2}, {b1, b2}, {}, terminal);
        run.status(kIndexerStatus_IndexingStarted, "", 0);
        run.status(kIndexerStatus_IndexingEan, b1, 0);
        // 40 of 160 pages done is 25%, and the page shown is the one under way, 40 + 1 = 41.
        run.work(b1, "index", 40, 160, 1.0);
        run.work(b1, "index", 41, 160, 1.5);  // within a second of the last: not shown
        run.work(b1, "index", 80, 160, 2.0);
        run.work(b2, "index", 1, 10, 3.0);  // not the book under way
        run.indexed(b1);
        run.status(kIndexerStatus_IndexingEanDone, b1, 3.0);
        run.status(kIndexerStatus_ExtrasStarted, b2, 3.0);
        // A total of 0 gives no percentage and no page, so only the task's name is shown.
        run.work(b2, "extras", 0, 0, 4.0);
        run.indexed(b2);
        // Book 2 never gets a done status, but its state says indexed, so the end of the run
        // closes it as a success. No step of it was reported done, so its line has words and no
        // times.
        run.status(kIndexerStatus_IndexingFinished, "", 5.0);
        EXPECT_EQ(0, run.progress().printTotals(5.0));
        const std::string lines =
            "(1/2) Book 1: index 3.00 s, 1200 words\n"
            "(2/2) Book 2: 34 words\n";
        // Each \r\033[K returns to the start of the line and erases it, so that a shorter text
        // leaves nothing of a longer one behind. The finished line needs it too, before it is
        // printed for good.
        const std::string shown =
            terminal ? "\r\033[K(1/2) Book 1: index 25% (page 41 of 160)"
                       "\r\033[K(1/2) Book 1: index 50% (page 81 of 160)\r\033[K"
                       "(1/2) Book 1: index 3.00 s, 1200 words\n"
                       "\r\033[K(2/2) Book 2: extras...\r\033[K(2/2) Book 2: 34 words\n"
                     : lines;
        EXPECT_EQ("indexer started: 2 books in the library, 2 to index\n" + shown +
                      "indexed 2 of 2 books (0 already done, 0 failed, 0 waiting): 1234 words "
                      "in 5.00 s\n",
                  run.output());
    }
}

// Two books may be under way at once, so statuses of different books interleave and each time must
// be kept per book. Lines are numbered as books finish, not as they start: book 2 is (1/5)
// although book 1 began first.
TEST(TessalyIndexProgress, BooksSideBySideEachKeepTheirOwnTimes) {
    ScriptedRun run({b1, b2, b3, b4, b5}, {b1, b2, b3, b4, b5}, {}, false, 2);
    run.status(kIndexerStatus_IndexingStarted, "", 1.0);
    run.status(kIndexerStatus_ExtrasStarted, b1, 1.5);
    run.status(kIndexerStatus_ExtrasStarted, b2, 1.6);
    run.status(kIndexerStatus_ExtrasDone, b2, 2.0);
    run.status(kIndexerStatus_ExtrasDone, b1, 2.5);
    run.status(kIndexerStatus_IndexingEan, b1, 2.5);
    run.status(kIndexerStatus_IndexingEan, b2, 3.0);
    run.indexed(b2);
    // Book 2's index took 3.5 - 3.0 = 0.50 s, untouched by book 1, whose index runs from 2.5 to
    // 4.5.
    run.status(kIndexerStatus_IndexingEanDone, b2, 3.5);
    // Book 3 starts beside book 1, which is still being built.
    run.status(kIndexerStatus_ExtrasStarted, b3, 3.5);
    run.indexed(b1);
    run.status(kIndexerStatus_IndexingEanDone, b1, 4.5);
    // Book 3 fails its build (no 4); 4 and 5 start: 3 is over once two more would be under way.
    run.status(kIndexerStatus_IndexingEan, b3, 5.0);
    run.failed(b3, "the book needs a password");
    run.status(kIndexerStatus_ExtrasStarted, b4, 5.5);
    // Books 3 and 4 already fill the two places, so a third start means that one of them is over:
    // book 3, which has a failure kept.
    run.status(kIndexerStatus_ExtrasStarted, b5, 6.0);
    run.status(kIndexerStatus_IndexingEan, b4, 6.5);
    run.indexed(b4);
    run.status(kIndexerStatus_IndexingEanDone, b4, 7.0);
    // The run is stopped with book 5 under way.
    run.status(kIndexerStatus_IndexingFinished, "", 8.0);
    // The counts add up to the library: 3 indexed, 1 failed (book 3) and 1 waiting (book 5,
    // stopped in its extras). The words are 34 + 1200 + 34 = 1268.
    EXPECT_EQ(2, run.progress().printTotals(8.0));
    EXPECT_EQ(
        "indexer started: 5 books in the library, 5 to index\n"
        "(1/5) Book 2: extras 0.40 s, index 0.50 s, 34 words\n"
        "(2/5) Book 1: extras 1.50 s, index 2.00 s, 1200 words\n"
        "(3/5) Book 3: not indexed: the book needs a password\n"
        "(4/5) Book 4: index 0.50 s, 34 words\n"
        "(5/5) Book 5: not indexed: the run was stopped before its index was built\n"
        "indexed 3 of 5 books (0 already done, 1 failed, 1 waiting): 1268 words in 7.00 s\n",
        run.output());
}

TEST(TessalyIndexProgress, BookFilesOfTheCommandLine) {
    const std::string root = qztest::MakeTempDir("books");
    // Parents come before children, as mkdir makes one level at a time.
    for (const char* folder : {"/a", "/a/b", "/.hidden"}) ::mkdir((root + folder).c_str(), 0700);
    for (const char* file : {"/one.epub", "/a/two.PDF", "/a/b/three.pdf", "/a/notes.txt",
                             "/.hidden/four.pdf", "/a/.five.epub", "/six.pdf"})
        qztest::WriteFile(root + file, "x");
    FILE* err = std::tmpfile();
    // six.pdf is reached three times, named twice and once inside the folder, and must be listed
    // once, at its first place. notes.txt is named outright here, which draws a complaint.
    const std::vector<std::string> books = Tessaly::BookFilesOf(
        {root + "/six.pdf", root, root + "/a/notes.txt", root + "/missing.pdf", root + "/six.pdf"},
        err);
    // The named file comes first, then the folder's files in path order. The ending matches in
    // either case (two.PDF), and hidden files and everything in hidden folders are left out. A bad
    // argument does not stop the others.
    EXPECT_EQ((std::vector<std::string>{root + "/six.pdf", root + "/a/b/three.pdf",
                                        root + "/a/two.PDF", root + "/one.epub"}),
              books);
    const std::string complaints = readAll(err);
    EXPECT_NE(complaints.find("notes.txt: not an EPUB or PDF file"), std::string::npos);
    EXPECT_NE(complaints.find("missing.pdf: no such file or folder"), std::string::npos);
    std::fclose(err);
}

TEST(TessalyIndexProgress, OpenTabsRecord) {
    // Tabs are numbered from 1 in the order given and the first is selected. A quote inside an
    // identifier must be escaped, or the record would no longer be valid JSON.
    EXPECT_EQ(R"({"value":{"selected":"tab1","items":[{"ean":"9780000000001","id":"tab1"},)"
              R"({"ean":"97800\"x","id":"tab2"}]}})",
              Tessaly::OpenTabsRecord({"9780000000001", "97800\"x"}));
    EXPECT_EQ(R"({"value":{"selected":"","items":[]}})", Tessaly::OpenTabsRecord({}));
}

TEST(TessalyIndexProgress, WordsOfAnIndexFile) {
    const std::string folder = qztest::MakeTempDir("index");
    const std::string path = folder + "/book.qzx";
    // A raw pointer, because a std::function must be copyable and so cannot hold a unique_ptr.
    // Ownership passes to the caller when the opener runs, so it may run only once for this
    // source.
    auto* source = new QzIndexer::TextPagesSource(
        {QzIndexer::TextPage{0, "one two three"}, QzIndexer::TextPage{1, "four five"}}, 1);
    QzIndexer::RmsdkDocument writer;
    writer.setSourceOpener(
        [source](const std::string&) { return std::unique_ptr<QzIndexer::IndexSource>(source); });
    ASSERT_TRUE(writer.createIndex(path, "9780000000001"));
    // Three words on the first page and two on the second.
    EXPECT_EQ(5u, Tessaly::IndexFileWords(path));

    const std::string bytes = qztest::ReadFile(path);
    // Each damaged file differs from the good one in one way: a byte short, a byte long, one bit
    // changed at offset 40, or only three bytes in all.
    qztest::WriteFile(folder + "/cut.qzx", bytes.substr(0, bytes.size() - 1));
    qztest::WriteFile(folder + "/long.qzx", bytes + "x");
    std::string flipped = bytes;
    flipped[40] ^= 1;
    qztest::WriteFile(folder + "/flipped.qzx", flipped);
    qztest::WriteFile(folder + "/short.qzx", "QZX");
    // none.qzx is never written and stands for a missing file. A damaged or missing file must
    // count as 0 words, not as a part of the real count.
    for (const char* bad : {"/cut.qzx", "/long.qzx", "/flipped.qzx", "/short.qzx", "/none.qzx"})
        EXPECT_EQ(0u, Tessaly::IndexFileWords(folder + bad)) << bad;
}

}  // namespace
