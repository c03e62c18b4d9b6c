// Corvina's own native stack in process: the application services on the indexer's copy of the
// library database (against the service double), books sideloaded where they lie, the driver's
// whole run over it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <list>
#include <map>
#include <thread>

#include "ClientTestSupport.h"
#include "GlueTestSupport.h"
#include "IndexReader.h"
#include "KitFixtures.h"
#include "Librarian.h"
#include "NoteParams.h"
#include "Product.h"
#include "QzIndexer.h"
#include "ReadingPosition.h"
#include "RezaVadizProducts.h"
#include "ServicesStack.h"
#include "TestSupport.h"
#include "VeskP_IPlatformProvider.h"
#include "VeskU_Folders.h"
#include "VeskU_GlueGlobals.h"
#include "VeskU_Log.h"

namespace {

// Uses lstat, so a symbolic link counts as existing even when its target is gone. A failure of the
// call for another reason, such as a folder that may not be searched, reads as "not there" too.
bool exists(const std::string& path) {
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0;
}

// Up() writes this into the reader bundle just before it starts the stack; without it Start()
// fails, which the failed start-up test relies on.
const char kConfig[] =
    "<appSettings><appTitle value=\"Tessaly\"/><deviceName value=\"desk\"/></appSettings>";

// SetUp() prepares and registers the stack but does not start it. A test calls Up() when it needs
// the services, and Down() before a driver run, which starts the stack itself.
class ServicesStackTest : public transporttest::ClientFixture {
  protected:
    void SetUp() override {
        ClientFixture::SetUp();
        settings.values.serviceBaseUrls[1] = server.baseUrl();
        settings.apply();
        reader = gluetest::MakeReaderBundle("Tessaly");
        books = qztest::MakeTempDir("books");
        // The driver's run finds the stack through this registration. The pointer is to a member
        // of the fixture, so TearDown() has to withdraw it before the fixture is destroyed.
        QzIndexer::SetIndexingStack(&stack);
    }
    void TearDown() override {
        // Covers a test that ends early as well as one that never started the stack or already
        // took it down: Shutdown() runs here only for a stack that is still up.
        if (up) {
            stack.Shutdown();
        }
        QzIndexer::SetIndexingStack(nullptr);
        ClientFixture::TearDown();
    }
    void Up() {
        reader.Write("config.xml", kConfig);
        ReturnCode result = stack.Start();
        // A failure returns from Up() alone, with `up` still false, so TearDown() does not shut
        // down a stack that did not start. The calling test carries on after it.
        ASSERT_EQ(result, kReturnCode_OK) << result.GetDescriptiveError();
        up = true;
    }
    void Down() {
        stack.Shutdown();
        // Keeps TearDown() from shutting the stack down a second time.
        up = false;
    }
    // Sideloads a book where it lies; its EAN is the digest of the file.
    std::string sideload(const std::string& path) {
        // The call below fills this in, which is where the EAN comes from. The braces matter: with
        // std::string() the line would declare a function.
        QZClient::Product product(std::string{});
        EXPECT_EQ(VeskCC_AddSideLoadedContent(path, 1700000000, product), kReturnCode_OK);
        return product.getEan();
    }
    std::string epub(const std::string& name, const std::string& word) {
        kittest::EpubSpec recipe = kittest::standardBook();
        // The word gives hits() something to look for. It also makes the files differ, and with
        // them their digests, so two books made here do not share an EAN.
        recipe.chapters.push_back(
            {"extra.xhtml", kittest::xhtml("Extra", "<p>" + word + " closes the book.</p>")});
        return kittest::writeEpub(books, name, recipe);
    }
    std::string pdf(const std::string& name, int pages, const std::string& word) {
        kittest::PdfSpec recipe;
        for (int i = 0; i < pages; ++i) {
            // With two pages and "beta" the texts are "Page 1 of beta" and "Page 2 of beta", so
            // the word is on each page.
            recipe.pages.push_back("Page " + std::to_string(i + 1) + " of " + word);
        }
        return kittest::writePdf(books, name, recipe);
    }
    // A reading place as the reader stores it. Made here without Product::readingPosition, which
    // asks the time service while it holds the store (the order TSan reports against the time
    // service's start).
    void readAt(const std::string& ean, long seconds) {
        // Declared before the position, so it is destroyed after it: the store stays held for as
        // long as the position exists.
        QZInternal::Librarian::LibrarianAutoLockAndTransaction store(true, false);
        QZClient::ReadingPosition position("");
        position[QZClient::ReadingPositionParams::ean] = ean;
        position[QZClient::ReadingPositionParams::lastUpdated].setTimeMS(seconds);
        ASSERT_FALSE(static_cast<QZInternal::Librarian&>(store).commit(true).failed());
    }

    Corvina::ServicesStack stack;
    gluetest::ReaderBundle reader;
    std::string books;
    // True only between a successful Up() and the matching Down().
    bool up = false;
};

// Opens the index file directly instead of asking the stack, so it works after a run has taken the
// stack down. Zero is a useful answer: it shows that a word did not get into another book's index.
size_t hits(const std::string& ean, const std::string& word) {
    QzIndexer::DocumentSearch search(ean, VeskU_GetIndexFolderPath() + ean + "-11.qzx", nullptr);
    std::string failure;
    EXPECT_TRUE(search.Load(&failure) != nullptr) << failure;
    std::vector<QzIndexer::Result> results;
    unsigned long terms = 0;
    search.Query({word}, false, results, terms);
    return results.size();
}

}  // namespace

TEST_F(ServicesStackTest, TheLibraryComesNewestReadFirstWithWhatIsOnDisk) {
    Up();
    const std::string a = sideload(epub("a.epub", "alpha"));
    const std::string b = sideload(pdf("b.pdf", 2, "beta"));
    const std::string gone = sideload(epub("gone.epub", "gamma"));
    const std::string unread = sideload(pdf("unread.pdf", 1, "delta"));
    const std::string removed = sideload(epub("removed.epub", "epsilon"));
    // The times differ in their last digits: b 300, gone 200, a 100, and none for unread. That
    // gives the expected order b, gone, a, unread.
    readAt(a, 1700000100);
    readAt(b, 1700000300);
    readAt(gone, 1700000200);
    // The newest time of all, so if the removal below did not take effect this book would head the
    // list.
    readAt(removed, 1700000400);
    // Deletes the file behind the library's back: the book stays listed, but as not downloaded.
    // The next line removes a book through the library, which must drop it from the list.
    ASSERT_EQ(::unlink((books + "/gone.epub").c_str()), 0);
    ASSERT_EQ(VeskCC_RemoveSideLoadedContent(removed), kReturnCode_OK);

    std::vector<QzIndexer::LibraryProductEntry> products = stack.ProductsByLastReading();
    std::vector<std::pair<std::string, bool>> seen;
    for (const auto& product : products) {
        // Comparing the whole list at once checks order, membership and the downloaded flag
        // together.
        seen.emplace_back(product.ean, product.downloaded);
    }
    // A book never opened has no reading place yet and still belongs to the library.
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{
                        {b, true}, {gone, false}, {a, true}, {unread, true}}));
    // What orders books side by side and what their memory is expected from: whether a book
    // was ever read, the size and kind of its file.
    auto size = [this](const std::string& name) {
        struct stat status;
        EXPECT_EQ(::stat((books + "/" + name).c_str(), &status), 0) << name;
        return static_cast<uint64_t>(status.st_size);
    };
    struct Expected {
        bool neverRead;
        uint64_t bytes;
        std::string kind;
    };
    // Keyed by EAN, as the order is already checked. The book whose file is gone has nothing to
    // measure, hence zero bytes and an empty kind.
    const std::map<std::string, Expected> expected{
        {b, {false, size("b.pdf"), "application/pdf"}},
        {gone, {false, 0, ""}},
        {a, {false, size("a.epub"), "application/epub+zip"}},
        {unread, {true, size("unread.pdf"), "application/pdf"}}};
    for (const auto& product : products) {
        SCOPED_TRACE(product.ean);
        // Must come first: at() throws for a key that is not in the map.
        ASSERT_EQ(expected.count(product.ean), 1u);
        EXPECT_EQ(product.neverRead, expected.at(product.ean).neverRead);
        EXPECT_EQ(product.bytes, expected.at(product.ean).bytes);
        EXPECT_EQ(product.kind, expected.at(product.ean).kind);
    }
}

TEST_F(ServicesStackTest, BooksOpenThroughTheGlueAndTheReadingViewWherever) {
    Up();
    const std::string book = sideload(pdf("three.pdf", 3, "gamma"));
    const std::string missing = sideload(epub("missing.epub", "none"));
    ASSERT_EQ(::unlink((books + "/missing.epub").c_str()), 0);

    std::unique_ptr<QzIndexer::IndexSource> source = stack.OpenBook(book);
    ASSERT_NE(source, nullptr);
    EXPECT_FALSE(source->IsReflowable());
    source->WriteExtrasCache();
    EXPECT_TRUE(exists(VeskU_GenerateExtrasFilePath(book)));

    std::unique_ptr<QzIndexer::ThumbnailReader> view = stack.OpenThumbnailReader(book);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->GetPageCount(), 3);
    const std::string images = qztest::MakeTempDir("images");
    {
        // The lock covers only the drawing of the thumbnail and is released at the closing brace.
        dp::KitLockGuard kit;
        EXPECT_TRUE(view->CreateThumbnail(1, images + "/1.jpg", images + "/1.txt"));
    }
    const std::string image = qztest::ReadFile(images + "/1.jpg");
    // Stops here on a missing or tiny file, before its first bytes are compared.
    ASSERT_GT(image.size(), 4u);
    // FF D8 are the two bytes that open a JPEG stream.
    EXPECT_EQ(image.substr(0, 2), "\xFF\xD8");
    // The call succeeds for this PDF without writing the second path it was given.
    EXPECT_FALSE(exists(images + "/1.txt"));
    view.reset();

    // A known book whose file is gone, an EAN that was never added, and a string shaped like a
    // path. Both ways of opening must answer each with null.
    for (const std::string& ean : {missing, std::string("9780000009999"), std::string("../x")}) {
        SCOPED_TRACE(ean);
        EXPECT_EQ(stack.OpenBook(ean), nullptr);
        EXPECT_EQ(stack.OpenThumbnailReader(ean), nullptr);
    }
}

TEST_F(ServicesStackTest, AFailedStartUpIsUndoneAndTheNextOneRuns) {
    // No configuration: nothing starts, and nothing stays half started.
    EXPECT_NE(stack.Start(), kReturnCode_OK);
    // Start() is called directly above, so `up` stays false and TearDown() relies on the failed
    // start having cleaned up after itself.
    EXPECT_FALSE(g_bClientApiInitialized);
    EXPECT_EQ(g_pPlatformProvider, nullptr);
    Up();
    EXPECT_TRUE(g_bClientApiInitialized);
    // The stack works on the indexer's copy; a database under the plain name must not appear
    // beside it.
    EXPECT_TRUE(exists(VeskU_GetApplicationDataFolderPath(true) + "RezaVadiz_ForIndexing.db"));
    EXPECT_FALSE(exists(VeskU_GetApplicationDataFolderPath(true) + "RezaVadiz.db"));
    Down();
    EXPECT_FALSE(g_bClientApiInitialized);
    // The same stack object must start again after a shutdown; TearDown() ends this last start.
    Up();
}

TEST_F(ServicesStackTest, ARunIndexesSideloadedBooksWhereTheyLieAndLogsAsItGoes) {
    Up();
    const std::string reflowable = epub("book.epub", "zephyr");
    const std::string paged = pdf("paged.pdf", 4, "quokka");
    const std::string first = sideload(reflowable);
    const std::string second = sideload(paged);
    // Only the second book gets a reading place, so the run has to index an unread book as well.
    readAt(second, 1700000500);
    Down();

    // The run brings the stack up on the same copy, and down again at its end.
    QzIndexer::IndexLockerContent();
    EXPECT_FALSE(g_bClientApiInitialized);

    for (const auto& [ean, word] :
         std::vector<std::pair<std::string, std::string>>{{first, "zephyr"}, {second, "quokka"}}) {
        SCOPED_TRACE(ean);
        EXPECT_GE(hits(ean, word), 1u);
        EXPECT_TRUE(exists(VeskU_GenerateExtrasFilePath(ean)));
        // Page -1 names a file that holds just the EAN, while page 0 is checked only for being
        // there.
        EXPECT_EQ(qztest::ReadFile(VeskU_GenerateThumbFilePath(ean, -1)), ean);
        EXPECT_TRUE(exists(VeskU_GenerateThumbFilePath(ean, 0)));
        EXPECT_FALSE(exists(VeskU_GetIndexFolderPath() + ean + ".txt"));
    }
    // The run reads the books in place, so it must neither move nor delete them.
    EXPECT_TRUE(exists(reflowable));
    EXPECT_TRUE(exists(paged));
    EXPECT_EQ(hits(second, "zephyr"), 0u);
    // The client's logger ran through the run: the driver's lines are in the indexer's log.
    const std::string log = qztest::ReadFile(VeskU_GetIndexFolderPath() + "QZClientLog.txt");
    EXPECT_NE(log.find("Creating page thumbnails for EAN " + second + " (4 pages)"),
              std::string::npos);
    EXPECT_NE(log.find("Thumbnails created for 4 of 4 pages for EAN " + second), std::string::npos);
}

TEST_F(ServicesStackTest, ABadBooksReasonStaysBesideTheIndexUntilABuildSucceeds) {
    Up();
    const std::string good = epub("good.epub", "zephyr");
    const std::string cut = books + "/cut.epub";
    // A ZIP archive keeps its central directory at the end, so the first 300 bytes look like an
    // EPUB's start but cannot be opened. Sideloading still accepts the file; the damage shows when
    // the index is built.
    qztest::WriteFile(cut, qztest::ReadFile(good).substr(0, 300));
    const std::string goodEan = sideload(good);
    const std::string cutEan = sideload(cut);
    // Extras copies of a writer that has ended, and of one that still runs.
    pid_t gone = ::fork();
    // _exit leaves the child without running the test program's exit handlers or flushing its
    // buffers a second time.
    if (gone == 0) {
        ::_exit(0);
    }
    ::waitpid(gone, nullptr, 0);
    const std::string extras = VeskU_GetExtrasFolderPath();
    // The process number in the name tells whose copy it is. The child has been reaped by now, so
    // its number no longer belongs to a process, and the run should clear this copy away.
    const std::string stale = extras + goodEan + ".xml." + std::to_string(gone) + ".tmp";
    // The test's parent serves as the writer that still runs; its copy must survive the run.
    const std::string live = extras + cutEan + ".xml." + std::to_string(::getppid()) + ".tmp";
    qztest::WriteFile(stale, "<docExtras><toc>");
    qztest::WriteFile(live, "<docExtras><toc>");
    Down();

    testing::internal::CaptureStderr();
    QzIndexer::IndexLockerContent();
    const std::string said = testing::internal::GetCapturedStderr();
    const std::string reason =
        "the book does not load: damaged archive: no end of central directory";
    // An exact match: the file holds the bare reason, while the line on stderr adds the EAN and a
    // line end.
    EXPECT_EQ(qztest::ReadFile(VeskU_GenerateIndexFailureFilePath(cutEan)), reason);
    EXPECT_NE(said.find("] EAN " + cutEan + " not indexed: " + reason + "\n"), std::string::npos)
        << said;
    // A failed build leaves neither an index nor a marker.
    EXPECT_FALSE(exists(VeskU_GenerateIndexFilePath(cutEan)));
    EXPECT_FALSE(exists(VeskU_GenerateIndexingMarkerFilePath(cutEan)));
    EXPECT_TRUE(exists(VeskU_GenerateIndexFilePath(goodEan)));
    EXPECT_FALSE(exists(VeskU_GenerateIndexFailureFilePath(goodEan)));
    EXPECT_FALSE(exists(stale));
    EXPECT_TRUE(exists(live));
    // One damaged book must not keep the others from being indexed.
    EXPECT_GE(hits(goodEan, "zephyr"), 1u);

    // Mended in place: the next run builds it and forgets the reason.
    qztest::WriteFile(cut, qztest::ReadFile(good));
    // Captured only to keep the second run's output out of the test's own.
    testing::internal::CaptureStderr();
    QzIndexer::IndexLockerContent();
    testing::internal::GetCapturedStderr();
    // The file now has the same bytes as the good book, yet its index is still expected under the
    // EAN it was given when sideloaded.
    EXPECT_TRUE(exists(VeskU_GenerateIndexFilePath(cutEan)));
    EXPECT_FALSE(exists(VeskU_GenerateIndexFailureFilePath(cutEan)));
}
