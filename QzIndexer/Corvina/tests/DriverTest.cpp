// The indexing driver in process, over a real store and a library folder of EPUB and PDF books
// made by the tests, with its statuses heard on the session bus.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "CorvinaTestSupport.h"
#include "IndexReader.h"
#include "KitFixtures.h"
#include "Librarian.h"
#include "LibraryFolderStack.h"
#include "QzIndexer.h"
#include "RezaVadiz.h"
#include "RmsdkDocument.h"
#include "TestSupport.h"
#include "VersionRecord.h"
#include "VeskU_Files.h"
#include "VeskU_Folders.h"

using namespace corvinatest;

namespace {

// Uses lstat, so a symbolic link counts as existing even when its target is gone.
bool exists(const std::string& path) {
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0;
}

// Adding 1000 keeps the last part at four digits, which gives 13 in all: book(7) is
// "9780000001007". This holds for n from 0 to 8999.
std::string book(int n) {
    return "978000000" + std::to_string(1000 + n);
}

// A library whose products and their order the test gives; books are files of the folder.
class ScriptedStack : public Corvina::LibraryFolderStack {
  public:
    explicit ScriptedStack(const std::string& folder)
        : LibraryFolderStack([folder] { return folder; }, std::string()) {}
    // Hands out a copy, so the driver can reorder its list and the next run still gets the
    // scripted order.
    std::vector<QzIndexer::LibraryProductEntry> ProductsByLastReading() override {
        return products;
    }
    std::unique_ptr<QzIndexer::IndexSource> OpenBook(const std::string& ean,
                                                     std::string* why = nullptr) override {
        // The wrapper also serves the fixture's referenceIndex, which opens books through the same
        // stack; clear slowBook before using that for the slow book.
        if (ean == slowBook) {
            return std::make_unique<Slow>(LibraryFolderStack::OpenBook(ean, why), &slowBookStarted);
        }
        return LibraryFolderStack::OpenBook(ean, why);
    }
    std::unique_ptr<QzIndexer::ThumbnailReader> OpenThumbnailReader(
        const std::string& ean) override {
        if (ean == emptyBook) {
            return std::make_unique<NoPages>();
        }
        return LibraryFolderStack::OpenThumbnailReader(ean);
    }
    ReturnCode Start() override {
        ++starts;
        return LibraryFolderStack::Start();
    }
    // Null makes the driver do the books one at a time itself. The runner is not owned: a test
    // that sets one must keep it alive during its runs.
    QzIndexer::BookRunner* Runner() override { return runner; }
    void Shutdown() override {
        ++shutdowns;
        LibraryFolderStack::Shutdown();
    }

    std::vector<QzIndexer::LibraryProductEntry> products;
    std::string slowBook;   // its walk waits until the run is asked to stop
    std::string emptyBook;  // its reader has no page
    // Atomic because the test reads it while the indexing thread is running. The plain counters
    // below are read after run() has joined that thread.
    std::atomic<bool> slowBookStarted{false};
    int starts = 0, shutdowns = 0;
    QzIndexer::BookRunner* runner = nullptr;  // books "side by side" when set

  private:
    // Passes everything on to the real source and slows down the walk alone, so the content stays
    // the same while a stop has time to arrive.
    struct Slow : QzIndexer::IndexSource {
        Slow(std::unique_ptr<QzIndexer::IndexSource> inner, std::atomic<bool>* started)
            : m_inner(std::move(inner)), m_started(started) {}
        bool IsReflowable() override { return m_inner->IsReflowable(); }
        void GetChapterAndPageNames(std::vector<std::string>& c,
                                    std::vector<std::string>& p) override {
            m_inner->GetChapterAndPageNames(c, p);
        }
        void GetChapterPositions(std::vector<dpdoc::PagePosition>& positions) override {
            m_inner->GetChapterPositions(positions);
        }
        bool NextUnit(std::string& unit, dpdoc::PagePosition& before) override {
            // Set before the sleep, so a test that sees the flag knows the index build is under
            // way and has at least part of these 20 ms to interrupt it.
            m_started->store(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return m_inner->NextUnit(unit, before);
        }
        std::unique_ptr<QzIndexer::IndexSource> m_inner;
        std::atomic<bool>* m_started;
    };
    // With a page count of 0 there is nothing to draw, so CreateThumbnail merely completes the
    // interface.
    struct NoPages : QzIndexer::ThumbnailReader {
        int GetPageCount() override { return 0; }
        bool CreateThumbnail(int, const std::string&, const std::string&) override { return false; }
    };
};

// One status notification cut down to what the tests compare; `param` is empty when the
// notification carried none.
struct Heard {
    int status;
    std::string param;
    bool operator==(const Heard& other) const {
        return status == other.status && param == other.param;
    }
};

// GoogleTest finds this operator through the argument's namespace and prints a failed comparison
// as "3:9780000001007" instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Heard& heard) {
    return out << heard.status << ":" << heard.param;
}

// Gives each test its own store and library folder and puts a ScriptedStack in place of the real
// library. A test adds books, scripts `products`, then calls run() and compares the statuses and
// the files on disk.
class IndexingDriver : public ::testing::Test {
  protected:
    void SetUp() override {
        QZInternal::Librarian* librarian = QZInternal::Librarian::getInstance();
        ASSERT_FALSE(librarian->init(qztest::MakeTempDir("store") + "/RezaVadiz.db").failed());
        librarian->release();
        library = qztest::MakeTempDir("library");
        stack = std::make_unique<ScriptedStack>(library);
        // The driver gets a bare pointer while the fixture keeps ownership, which is why TearDown
        // takes it back before the stack is destroyed.
        QzIndexer::SetIndexingStack(stack.get());
        indices = VeskU_GetIndexFolderPath();
        ASSERT_TRUE(Corvina::StartKitOnce());
    }
    void TearDown() override {
        // The stack goes first, then the store is closed and both instances are deleted, so that
        // the next SetUp can open a store in a new folder.
        QzIndexer::SetIndexingStack(nullptr);
        QZInternal::Librarian* librarian = QZInternal::Librarian::getInstance();
        librarian->clear();
        librarian->shutdown(false);
        librarian->release();
        QZInternal::Librarian::deleteInstance();
        QZInternal::DataStore::deleteInstance();
    }

    // The file name is the EAN, by which the stack finds the book. The word makes the content of
    // each book different, so mixed-up indexes would not match their references.
    void addEpub(const std::string& ean, const std::string& word) {
        kittest::EpubSpec recipe = kittest::standardBook();
        recipe.chapters.push_back(
            {"extra.xhtml", kittest::xhtml("Extra", "<p>" + word + " closes the book.</p>")});
        kittest::writeEpub(library, ean + ".epub", recipe);
    }
    void addPdf(const std::string& ean, int pages, const std::string& word) {
        kittest::PdfSpec recipe;
        for (int i = 0; i < pages; ++i) {
            recipe.pages.push_back("Page " + std::to_string(i + 1) + " of " + word + "\nmore text");
        }
        kittest::writePdf(library, ean + ".pdf", recipe);
    }
    void setOpenTabs(const std::string& record) {
        // ASSERT in a helper returns from the helper alone; the test itself goes on after a
        // failure here.
        ASSERT_EQ(VeskCC_SetValueForKey(g_strJSRegistrySubpath, record, false), kReturnCode_OK);
    }

    // One run; the statuses this process posted during it.
    std::vector<Heard> run(const std::function<void()>& during = nullptr) {
        // The log must be listening before the thread starts, or the opening status could be
        // missed. Indexing gets a thread of its own so that `during` can act on it midway.
        NotificationLog log("INDEXER_STATUS_NOTIFICATION");
        std::thread runner([] { QzIndexer::IndexLockerContent(); });
        if (during) {
            during();
        }
        runner.join();
        long self = static_cast<long>(::getpid());
        auto finished = [&] {
            for (const auto& entry : log.from(self)) {
                if (entry.notification.userInfo.at("status") == "2") {
                    return true;
                }
            }
            return false;
        };
        // Joining the thread does not mean its notifications have arrived: they come back over the
        // bus. The loop therefore runs until the closing status "2" is heard, 60 seconds at most.
        EXPECT_TRUE(log.runUntil(finished, 60));
        std::vector<Heard> heard;
        for (const auto& entry : log.from(self)) {
            const auto& info = entry.notification.userInfo;
            // `status` must be present, so at() is used for it; `param` may be missing, as with
            // the opening and closing statuses, and becomes an empty string.
            auto param = info.find("param");
            heard.push_back({std::stoi(info.at("status")),
                             param == info.end() ? std::string() : param->second});
        }
        return heard;
    }

    std::string indexPath(const std::string& ean) { return indices + ean + "-11.qzx"; }

    // What the writer makes of the book on its own.
    std::string referenceIndex(const std::string& ean) {
        // Opens the book through the stack, as the driver does, but writes into a separate folder,
        // so the driver's own files stay untouched.
        QzIndexer::RmsdkDocument writer;
        writer.setSourceOpener([this](const std::string& e) { return stack->OpenBook(e); });
        std::string path = qztest::MakeTempDir("reference") + "/" + ean + "-11.qzx";
        EXPECT_TRUE(writer.createIndex(path, ean));
        return qztest::ReadFile(path);
    }

    std::string library;
    std::string indices;
    std::unique_ptr<ScriptedStack> stack;
};

// Does the books in this process, one after another, in the order they are handed to it.
class RecordingRunner : public QzIndexer::BookRunner {
  public:
    // Works synchronously: when it returns, the book is done and its outcome is kept for Finish.
    // The arguments are recorded first, so `started` shows the order of handing over.
    void Run(const std::string& ean, bool force, uint64_t bytes, const std::string& kind) override {
        started.push_back(ean);
        sizes.push_back(bytes);
        kinds.push_back(kind);
        Outcome outcome;
        outcome.ean = ean;
        outcome.installed = QzIndexer::RunBookTasks(ean, force, &outcome.skipped);
        m_outcomes.push_back(outcome);
    }
    std::vector<Outcome> Finish() override {
        // The swap empties the member, so each outcome is reported once, even when Finish is
        // called repeatedly.
        std::vector<Outcome> done;
        done.swap(m_outcomes);
        return done;
    }
    // Nothing to stop: Run leaves no work going on after it returns.
    void Stop() override {}

    std::vector<std::string> started;
    std::vector<uint64_t> sizes;
    std::vector<std::string> kinds;

  private:
    std::vector<Outcome> m_outcomes;
};

// The full sequence for a book with nothing done yet: 9 and 10 around the extras, 7 and 8 around
// the thumbnails, 3 and 4 around the index.
std::vector<Heard> bookStatuses(const std::string& ean) {
    return {{9, ean}, {10, ean}, {7, ean}, {8, ean}, {3, ean}, {4, ean}};
}

}  // namespace

TEST_F(IndexingDriver, IndexesTheSelectedTabThenTheOtherTabsThenTheLibrary) {
    for (int n : {1, 2, 3, 5}) {
        addEpub(book(n), "word" + std::to_string(n));
    }
    addPdf(book(4), 2, "four");
    addPdf(book(6), 3, "six");
    // Tabs: 3, 2 (selected), 1; products by last reading: 5, 4 (not downloaded), 3, 6.
    setOpenTabs("{\"value\":{\"selected\":\"t2\",\"items\":[{\"ean\":\"" + book(3) +
                "\",\"id\":\"t1\"},{\"ean\":\"" + book(2) + "\",\"id\":\"t2\"},{\"ean\":\"" +
                book(1) + "\",\"id\":\"t3\"}]}}");
    // The second field says whether the book is downloaded. Book 3 is an open tab as well and must
    // still be done once; books 1 and 2 are not listed here and are reached through their tabs.
    stack->products = {{book(5), true}, {book(4), false}, {book(3), true}, {book(6), true}};
    for (const char* older : {".qzx", "-1.qzx", "-10.qzx"}) {
        qztest::WriteFile(indices + book(1) + older, "an older index");
    }
    qztest::WriteFile(indices + book(1) + "-12.qzx", "not ours to remove");

    std::vector<Heard> heard = run();
    std::vector<Heard> expected{{1, ""}};
    // Selected tab 2, the other tabs 1 and 3, then 5 and 6 from the library. Book 4 is missing
    // because it is not downloaded, although its file is there.
    for (int n : {2, 1, 3, 5, 6}) {
        for (const Heard& h : bookStatuses(book(n))) {
            expected.push_back(h);
        }
    }
    expected.push_back({2, ""});
    EXPECT_EQ(heard, expected);
    EXPECT_EQ(stack->starts, 1);
    EXPECT_EQ(stack->shutdowns, 1);

    for (int n : {1, 2, 3, 5, 6}) {
        SCOPED_TRACE(book(n));
        EXPECT_EQ(qztest::ReadFile(indexPath(book(n))), referenceIndex(book(n)));
        EXPECT_FALSE(exists(indices + book(n) + ".txt"));  // no marker left
        std::string thumbs = VeskU_GetThumbsFolderPath(book(n));
        EXPECT_EQ(qztest::ReadFile(thumbs + "done.txt"), book(n));
        std::string first = qztest::ReadFile(thumbs + "0.jpg");
        ASSERT_GE(first.size(), 3u);
        EXPECT_EQ(first.substr(0, 3), "\xFF\xD8\xFF");
    }
    // Thumbnails count from 0, so the last of three pages is "2.jpg".
    EXPECT_TRUE(exists(VeskU_GetThumbsFolderPath(book(6)) + "2.jpg"));
    EXPECT_FALSE(exists(indexPath(book(4))));
    for (const char* older : {".qzx", "-1.qzx", "-10.qzx"}) {
        EXPECT_FALSE(exists(indices + book(1) + older)) << older;
    }
    EXPECT_TRUE(exists(indices + book(1) + "-12.qzx"));

    // Everything is done: the next run installs nothing and draws nothing.
    std::vector<Heard> again = run();
    // Thumbnails and indexes are in place, so 7, 8, 3 and 4 must not appear, while the order of
    // the books stays the same.
    std::vector<Heard> extrasOnly{{1, ""}};
    for (int n : {2, 1, 3, 5, 6}) {
        // A book file read by the kit alone writes no extras file: the step runs again.
        extrasOnly.push_back({9, book(n)});
        extrasOnly.push_back({10, book(n)});
    }
    extrasOnly.push_back({2, ""});
    EXPECT_EQ(again, extrasOnly);
}

TEST(BooksSideBySide, TheBooksNeverReadGoLargestFirstAfterTheOthers) {
    using Entry = QzIndexer::LibraryProductEntry;
    // The fields are EAN, downloaded, never read and size. In the third case "a" has been read and
    // stays first although it is small; the rest follow by size as l 9000, m 500, s 100 and u 0.
    const struct {
        std::vector<Entry> products;
        std::vector<std::string> order;
    } cases[] = {
        {{}, {}},
        // Read books keep their order, whatever their size.
        {{{"a", true, false, 10}, {"b", true, false, 900}, {"c", false, false, 50}},
         {"a", "b", "c"}},
        {{{"a", true, false, 10},
          {"s", true, true, 100},
          {"l", true, true, 9000},
          {"m", true, true, 500},
          {"u", true, true, 0}},
         {"a", "l", "m", "s", "u"}},
        // Equal sizes keep their order; never read stays after read.
        {{{"x", true, true, 7}, {"r", true, false, 1}, {"y", true, true, 7}, {"z", true, true, 8}},
         {"r", "z", "x", "y"}},
    };
    for (const auto& test : cases) {
        // Ordering works in place and the cases are const, so it is done on a copy.
        std::vector<Entry> products = test.products;
        QzIndexer::OrderForBooksSideBySide(products);
        std::vector<std::string> order;
        for (const Entry& entry : products) {
            order.push_back(entry.ean);
        }
        EXPECT_EQ(order, test.order);
    }
}

// With books side by side the runner is handed the unread books largest first; one at a time
// they keep the library's order.
TEST_F(IndexingDriver, BooksSideBySideStartTheLargestUnreadFirst) {
    for (int n : {31, 32, 33, 34}) {
        addPdf(book(n), 1, "size" + std::to_string(n));
    }
    // Sizes and kinds are scripted, not taken from the files, which are all PDFs of one page. Book
    // 31 has been read and goes first with 100; then come 33 with 5000, 34 with 900 and 32 with
    // 200.
    stack->products = {{book(31), true, false, 100, "application/pdf"},
                       {book(32), true, true, 200, "application/epub+zip"},
                       {book(33), true, true, 5000, "application/pdf"},
                       {book(34), true, true, 900, ""}};
    RecordingRunner runner;
    stack->runner = &runner;
    run();
    EXPECT_EQ(runner.started, (std::vector<std::string>{book(31), book(33), book(34), book(32)}));
    // Each with its file's size, which the runner's memory budget goes by.
    EXPECT_EQ(runner.sizes, (std::vector<uint64_t>{100, 5000, 900, 200}));
    EXPECT_EQ(runner.kinds, (std::vector<std::string>{"application/pdf", "application/pdf", "",
                                                      "application/epub+zip"}));
    // RecordingRunner does the real work too, so the indexes must exist whatever the order.
    for (int n : {31, 32, 33, 34}) {
        EXPECT_TRUE(exists(indexPath(book(n)))) << n;
    }

    stack->runner = nullptr;
    // Removing the indexes makes the next run build all four again; otherwise there would be no
    // status 4 to read the order from.
    for (int n : {31, 32, 33, 34}) {
        ASSERT_EQ(::unlink(indexPath(book(n)).c_str()), 0);
    }
    std::vector<Heard> heard = run();
    std::vector<std::string> indexed;
    for (const Heard& h : heard) {
        if (h.status == 4) {
            indexed.push_back(h.param);
        }
    }
    EXPECT_EQ(indexed, (std::vector<std::string>{book(31), book(32), book(33), book(34)}));
}

// Extras files written before contents targets inside chapters were placed at their elements
// are made again, and the index of an EPUB with them (its chapters came from that contents);
// a PDF keeps its index, a book with a current extras file everything. Only once.
TEST_F(IndexingDriver, FilesOfTheEarlierContentsPlacesAreBuiltAgainOnce) {
    addEpub(book(21), "stale");
    addPdf(book(22), 2, "fixed");
    addEpub(book(23), "current");
    stack->products = {{book(21), true}, {book(22), true}, {book(23), true}};
    // Builds indexes and thumbnails for all three books, so the second run shows just what the
    // extras files planted below bring about.
    run();
    for (int n : {21, 22, 23}) ASSERT_TRUE(exists(indexPath(book(n)))) << n;
    // Lacks the opening in kVeskU_ExtrasFileOpening that the current file below starts with.
    const std::string earlier =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><docExtras><toc>"
        "</toc><pageInfos></pageInfos></docExtras>";
    qztest::WriteFile(VeskU_GenerateExtrasFilePath(book(21)), earlier);
    qztest::WriteFile(VeskU_GenerateExtrasFilePath(book(22)), earlier);
    const std::string current =
        std::string(kVeskU_ExtrasFileOpening) + "<toc></toc><pageInfos></pageInfos></docExtras>";
    qztest::WriteFile(VeskU_GenerateExtrasFilePath(book(23)), current);
    // Records readers left beside the indexes: the one of the index built again goes with it,
    // the writer's record of the new file in its place.
    for (int n : {21, 22}) qztest::WriteFile(indexPath(book(n)) + ".qzr", "QZXR");

    std::vector<Heard> heard = run();
    // The stale EPUB is indexed again (3, 4); the PDF and the current book only have their
    // extras step (the kit's own books write no extras file).
    std::vector<Heard> expected{{1, ""}};
    // Leaves 9, 10, 3 and 4 for the EPUB. Book 23 has no entry at all, because its extras file is
    // current.
    for (const Heard& h : bookStatuses(book(21))) {
        if (h.status != 7 && h.status != 8)  // its thumbnails are still there
            expected.push_back(h);
    }
    expected.push_back({9, book(22)});
    expected.push_back({10, book(22)});
    expected.push_back({2, ""});
    EXPECT_EQ(heard, expected);
    EXPECT_EQ(qztest::ReadFile(indexPath(book(21))), referenceIndex(book(21)));
    EXPECT_FALSE(exists(VeskU_GenerateExtrasFilePath(book(21))));
    EXPECT_FALSE(exists(VeskU_GenerateExtrasFilePath(book(22))));
    EXPECT_TRUE(exists(indexPath(book(22))));
    EXPECT_NE("QZXR", qztest::ReadFile(indexPath(book(21)) + ".qzr"));
    {
        QzIndexer::VersionRecord written;
        QzIndexer::IndexFileKey key;
        // The planted bytes must have given way to a readable record whose key matches the index
        // now on disk and whose checksum matches its bytes.
        ASSERT_TRUE(QzIndexer::ReadVersionRecord(indexPath(book(21)), written));
        ASSERT_TRUE(QzIndexer::CurrentVersion(indexPath(book(21)), key));
        EXPECT_TRUE(written.key == key);
        EXPECT_TRUE(written.passed);
        const std::string bytes = qztest::ReadFile(indexPath(book(21)));
        EXPECT_EQ(QzIndexer::Crc32Checksum(bytes.data(), bytes.size()), written.fileCrc);
    }
    // The PDF's index was kept, so the record beside it must still hold the planted bytes.
    EXPECT_EQ("QZXR", qztest::ReadFile(indexPath(book(22)) + ".qzr"));
    EXPECT_EQ(current, qztest::ReadFile(VeskU_GenerateExtrasFilePath(book(23))));

    // A current file stands where an extras step writes one: nothing more is built.
    qztest::WriteFile(VeskU_GenerateExtrasFilePath(book(21)), current);
    qztest::WriteFile(VeskU_GenerateExtrasFilePath(book(22)), current);
    heard = run();
    // Just the opening and closing statuses: with current extras files no book has a step left.
    EXPECT_EQ(heard, (std::vector<Heard>{{1, ""}, {2, ""}}));
}

TEST_F(IndexingDriver, ALeftoverMarkerSkipsTheBookUntilARunInstallsNothing) {
    addEpub(book(7), "seven");
    addEpub(book(8), "eight");
    stack->products = {{book(7), true}, {book(8), true}};
    // The marker is a file named after the EAN in the index folder, with the EAN as its content.
    // It stays behind when a build ends without cleaning up.
    qztest::WriteFile(indices + book(7) + ".txt", book(7));  // an earlier build died

    // Book 8 is installed in this run, so book 7 is left alone and its marker stays.
    run();
    EXPECT_FALSE(exists(indexPath(book(7))));
    EXPECT_TRUE(exists(indices + book(7) + ".txt"));
    EXPECT_TRUE(exists(indexPath(book(8))));

    std::vector<Heard> heard = run();  // nothing new: the skipped book is forced
    EXPECT_EQ(qztest::ReadFile(indexPath(book(7))), referenceIndex(book(7)));
    EXPECT_FALSE(exists(indices + book(7) + ".txt"));
    // Guards the indexing from the end: with fewer than three statuses size() - 3 would wrap. The
    // last three must be 3 and 4 for book 7, then the closing 2.
    ASSERT_GE(heard.size(), 3u);
    EXPECT_EQ(heard[heard.size() - 3], (Heard{3, book(7)}));
    EXPECT_EQ(heard[heard.size() - 2], (Heard{4, book(7)}));
}

TEST_F(IndexingDriver, APillBeatsTheMarkerEvenWhenForced) {
    addEpub(book(9), "nine");
    stack->products = {{book(9), true}};
    qztest::WriteFile(indices + book(9) + ".txt", book(9));
    qztest::WriteFile(indices + book(9) + "__.txt", "old form");
    VeskU_WriteIndexingCyanidePill(book(9));
    // This is the sole book, so neither run installs anything, the very condition under which a
    // marked book gets forced. Status 3, the start of an index build, must still not appear.
    for (int i = 0; i < 2; ++i) {
        std::vector<Heard> heard = run();
        for (const Heard& h : heard) {
            EXPECT_NE(h.status, 3) << h;
        }
    }
    EXPECT_FALSE(exists(indexPath(book(9))));
    // By the end the marker and the older form are gone and the pill alone remains, with three
    // underscores in its name.
    EXPECT_FALSE(exists(indices + book(9) + ".txt"));
    EXPECT_FALSE(exists(indices + book(9) + "__.txt"));
    EXPECT_TRUE(exists(indices + book(9) + "___.txt"));
}

TEST_F(IndexingDriver, ABookWithoutPagesIsDoneAtOnce) {
    addPdf(book(10), 1, "ten");
    stack->emptyBook = book(10);
    stack->products = {{book(10), true}};
    std::vector<Heard> heard = run();
    std::vector<Heard> expected{{1, ""}};
    // The whole sequence is expected even so: a book without pages still goes through the
    // thumbnail step and is indexed.
    for (const Heard& h : bookStatuses(book(10))) {
        expected.push_back(h);
    }
    expected.push_back({2, ""});
    EXPECT_EQ(heard, expected);
    // Page -1 names the file that marks the thumbnails as done, and it holds the EAN. Page 0 would
    // be the first picture, and there is none.
    EXPECT_EQ(qztest::ReadFile(VeskU_GenerateThumbFilePath(book(10), -1)), book(10));
    EXPECT_FALSE(exists(VeskU_GenerateThumbFilePath(book(10), 0)));
}

TEST_F(IndexingDriver, AStopMidRunInstallsNothingAndDropsTheMarker) {
    addPdf(book(11), 3, "eleven");
    addPdf(book(12), 3, "twelve");
    stack->slowBook = book(11);
    stack->products = {{book(11), true}, {book(12), true}};
    std::vector<Heard> heard = run([this] {
        // Waits until the index build of book 11 has really begun; a stop sent earlier would not
        // test the middle of a run.
        while (!stack->slowBookStarted.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        QzIndexer::ShutdownIndexing();
    });
    EXPECT_FALSE(exists(indexPath(book(11))));
    EXPECT_FALSE(exists(indexPath(book(12))));
    // A marker left here would make the next run take the stopped book for one whose build died,
    // and skip it.
    EXPECT_FALSE(exists(indices + book(11) + ".txt"));
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.back(), (Heard{2, ""}));
    for (const Heard& h : heard) {
        // Status 4 would mean a finished index, and a status naming book 12 would mean the run
        // went on to another book after the stop.
        EXPECT_NE(h.status, 4) << h;
        EXPECT_NE(h.param, book(12)) << h;
    }
    EXPECT_EQ(stack->shutdowns, 1);
    // A stop before the next run does not carry over.
    QzIndexer::ShutdownIndexing();
    // Book 11 now opens normally, so the run below can finish both books, although a stop was
    // requested just before it.
    stack->slowBook.clear();
    run();
    EXPECT_TRUE(exists(indexPath(book(11))));
    EXPECT_TRUE(exists(indexPath(book(12))));
}

TEST_F(IndexingDriver, BadEansAndHostileTabRecordsNameNoFile) {
    addEpub(book(13), "thirteen");
    ::mkdir((library + "/sub").c_str(), 0700);
    kittest::writeEpub(library + "/sub", "x.epub", kittest::standardBook());
    // "sub/x" names a file that does exist, so a missing file cannot be what keeps it out: the EAN
    // itself has to be refused. The good book comes last to show that the run goes on past the
    // others.
    stack->products = {{"../" + book(13), true}, {"sub/x", true}, {"", true}, {book(13), true}};
    // Besides a path in place of an EAN and broken text, one record nests 200000 lists, which
    // could exhaust the stack of a recursive parser, and one is over a million characters long.
    const std::string records[] = {
        "{\"value\":{\"selected\":\"a\",\"items\":[{\"ean\":\"../../x\",\"id\":\"a\"}]}}",
        "{\"value\":{\"selected\":\"a\",\"items\":[{\"ean\":",  // truncated
        "<value><selected>a</selected></value>",                // not the reader's JSON
        "{\"value\":{\"items\":\"not a list\"}}",
        "{\"value\":" + std::string(200000, '[') + std::string(200000, ']') + "}",
        "{\"value\":{\"items\":[" + std::string(1100000, ' ') + "]}}",  // over the bound
    };
    for (const std::string& record : records) {
        SCOPED_TRACE(record.substr(0, 60));
        setOpenTabs(record);
        std::vector<Heard> heard = run();
        ASSERT_FALSE(heard.empty());
        EXPECT_EQ(heard.front(), (Heard{1, ""}));
        EXPECT_EQ(heard.back(), (Heard{2, ""}));
        // No bad name may show up even in a status: a parameter is either empty or the EAN of the
        // one good book.
        for (const Heard& h : heard) {
            EXPECT_TRUE(h.param.empty() || h.param == book(13)) << h;
        }
    }
    EXPECT_TRUE(exists(indexPath(book(13))));
    // Neither a file named after the tab's path nor a folder "sub" beside the indexes may have
    // been created.
    EXPECT_FALSE(exists(VeskU_GetApplicationDataFolderPath(true) + "x.txt"));
    EXPECT_FALSE(exists(indices + "sub"));
}
