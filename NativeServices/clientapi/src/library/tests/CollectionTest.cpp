// The product collection: sideloading a file (its digest EAN and its three records), the
// refusals, both removals with what they keep, finding and counting products.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "File.h"
#include "Librarian.h"
#include "LibraryTestSupport.h"
#include "Products.h"
#include "TestSupport.h"
#include "TimeService.h"

using QZClient::Product;
using QZClient::Products;

namespace {

// SHA-256 of "hello".
const char* const kHelloDigest = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
// In seconds, while the store keeps milliseconds: this one is expected back as "1700000000000".
const int32_t kAdded = 1700000000;

// Gives each test a folder with one small book beside the fresh store. The content matters:
// kHelloDigest and the expected file size of 5 both follow from the five bytes of "hello".
class CollectionTest : public librarytest::LibraryFixture {
  protected:
    void SetUp() override {
        LibraryFixture::SetUp();
        folder = qztest::MakeTempDir("books");
        book = folder + "/book.epub";
        qztest::WriteFile(book, "hello");
    }
    // Sideloads the file with a product of that EAN ("" for the digest).
    Product sideload(const std::string& file, const std::string& ean = "") {
        // The product is passed by reference and takes its EAN from the call, so it is returned
        // afterwards. EXPECT is needed here because a gtest ASSERT can't be used in a function
        // that returns a value.
        Product product(ean);
        EXPECT_EQ(products.AddSideLoadedContent(file, product, kAdded), kReturnCode_OK);
        return product;
    }
    bool exists(const std::string& file) { return QZUtil::File::exists(file.c_str()); }
    // Makes the file's store refuse a statement from now on.
    void refuse(const std::string& when) {
        // The text completes a CREATE TRIGGER statement, such as "BEFORE DELETE ON LibraryItemV2".
        // RAISE(ABORT) then makes the matching statement fail with an error. The trigger has a
        // fixed name, so it must be dropped before refuse is called again on the same store.
        storetest::RawDb raw(path);
        ASSERT_EQ(raw.exec("CREATE TRIGGER refuse " + when + " BEGIN SELECT RAISE(ABORT, " +
                           "'refused by the test'); END"),
                  SQLITE_OK);
    }

    std::string folder;
    std::string book;
    Products products;
};

TEST_F(CollectionTest, SideloadWritesTheThreeRecords) {
    Product product = sideload(book);
    EXPECT_EQ(product.getEan(), kHelloDigest);
    const std::string uid = product.GetID();
    ASSERT_FALSE(uid.empty());
    EXPECT_EQ(product.getStateUid(), uid);  // item and state share the identifier

    storetest::RawDb raw(path);
    const std::string digest = kHelloDigest;
    const std::string when = std::to_string(kAdded) + "000";
    // The digest stands in for the EAN, the delivery id and the guid alike, and ifnull lets an
    // unset qz_temp count as 0.
    EXPECT_EQ(
        raw.rows(
            "SELECT qz_sideloaded, qz_ean, productEan, AssetPath, dateAdded, "
            "purchaseStatus, deliveryId, guid, isSampleEan, isSubscription, ifnull(qz_temp, 0) "
            "FROM LibraryItemV2 WHERE qz_uid = '" +
            uid + "'"),
        (std::vector<std::vector<std::string>>{
            {"1", digest, digest, book, when, "1", digest, digest, "0", "0", "0"}}));
    // The product information has an identifier of its own, which the cache entry supplies; the
    // item links to that record through its "item" field.
    std::string info = QZClient::Product::GetCacheEntry(digest).infoUid;
    EXPECT_EQ(linkCount("LibraryItemV2", uid, "item", "LibraryProductV2"), 1);
    EXPECT_EQ(raw.rows("SELECT qz_sideloaded, ean, productType, publishedDate, fileSize FROM "
                       "LibraryProductV2 WHERE qz_uid = '" +
                       info + "'"),
              (std::vector<std::vector<std::string>>{{"1", digest, "1", when, "5"}}));
    EXPECT_EQ(raw.rows("SELECT qz_sideloaded, qz_ean, ean, deliveryId, guid, isDownloadable, "
                       "lendable, lendStatus, purchaseStatus, status FROM LibraryItemStateV2 "
                       "WHERE qz_uid = '" +
                       uid + "'"),
              (std::vector<std::vector<std::string>>{
                  {"1", digest, digest, digest, digest, "0", "0", "0", "1", "1"}}));
    // Sideloading makes three records and no reading position. RemoveSideloadedForGood gets that
    // row by calling readingPosition().
    EXPECT_EQ(rowCount("ReadPositionV1"), 0);
    EXPECT_EQ(product.state()["qz_archivingState"].getString(), "");
    QZClient::ProductCacheEntry cached = Product::GetCacheEntry(digest);
    EXPECT_EQ(cached.itemUid, uid);
    EXPECT_EQ(cached.stateUid, uid);
    EXPECT_EQ(raw.value("SELECT qz_uid FROM LibraryProductV2"), info);

    // The same content again is a duplicate; the caller's product is left as it was.
    storetest::LogCapture log;
    // Another path with the same bytes gives the same digest, so the duplicate is recognised by
    // content and not by file name.
    qztest::WriteFile(folder + "/copy.epub", "hello");
    Product again("");
    ReturnCode rc = products.AddSideLoadedContent(folder + "/copy.epub", again, kAdded);
    EXPECT_EQ(rc, kReturnCode_FilesExistsException);
    EXPECT_EQ(again.getEan(), "");
    EXPECT_TRUE(log.contains("Attempted to sideload item that already exists in db with hash-ean " +
                             digest));
    EXPECT_EQ(rowCount("LibraryItemV2"), 1);
}

TEST_F(CollectionTest, SideloadRefusalsAndTheGivenEan) {
    storetest::LogCapture log;
    Product product("");
    EXPECT_EQ(products.AddSideLoadedContent("", product, kAdded),
              kReturnCode_IllegalArgumentException);
    // Without a given EAN the digest has to be read from the file, so a missing file fails the
    // call before anything is logged as created or stored.
    ReturnCode unreadable =
        products.AddSideLoadedContent(folder + "/missing.epub", product, kAdded);
    EXPECT_EQ(unreadable, kReturnCode_IllegalArgumentException);
    // A failure carries the line it arose at; a plain success reports -1, as ArchivingTest
    // expects.
    EXPECT_NE(unreadable.GetLine(), -1);
    EXPECT_TRUE(log.contains("ReturnCode - err:"));
    EXPECT_FALSE(log.contains("Created hash-ean"));
    EXPECT_EQ(rowCount("LibraryItemV2"), 0);

    // A given EAN is used without reading the file; a file that does not open has no size.
    Product given = sideload(folder + "/missing.epub", "9780000000001");
    EXPECT_EQ(given.getEan(), "9780000000001");
    EXPECT_TRUE(log.contains("Created hash-ean 9780000000001 from " + folder + "/missing.epub"));
    EXPECT_TRUE(log.contains("Sideloaded item with hash-ean 9780000000001 created"));
    EXPECT_EQ(stored("LibraryProductV2", given.info().GetID(), "fileSize"), "<NULL>");

    // An empty file gives the digest of nothing.
    qztest::WriteFile(folder + "/empty.epub", "");
    Product empty = sideload(folder + "/empty.epub");
    EXPECT_EQ(empty.getEan(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(CollectionTest, TimeZeroIsNow) {
    // The frozen clock stands 750 ms into this second, so the trailing "000" in the expected dates
    // shows that the fraction is dropped before the conversion to milliseconds.
    freezeClock(1800000000);
    Product product("");
    ASSERT_EQ(products.AddSideLoadedContent(book, product, 0), kReturnCode_OK);
    EXPECT_EQ(product["dateAdded"].getString(), "1800000000000");
    EXPECT_EQ(product["publishedDate"].getString(), "1800000000000");
}

// A date is kept whole on both sides of 2038, given or read from a clock past it.
TEST_F(CollectionTest, DatesPast2038KeepTheirValue) {
    // 2147483648, one more than a signed 32-bit integer holds. The cases give 2147483748 and
    // 2147483647 directly; the third gives 0 and so takes the frozen clock's 2147483655. Each is
    // expected back with three zeros added.
    const int64_t past2038 = int64_t(1) << 31;
    freezeClock(static_cast<long>(past2038 + 7));
    const struct {
        const char* file;
        int64_t given;
        const char* stored;
    } cases[] = {{"/given.epub", past2038 + 100, "2147483748000"},
                 {"/last32.epub", past2038 - 1, "2147483647000"},
                 {"/now.epub", 0, "2147483655000"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // Each file contains its own name, so the digests differ and no case is refused as a
        // duplicate of the one before.
        qztest::WriteFile(folder + c.file, c.file);
        Product product("");
        ASSERT_EQ(products.AddSideLoadedContent(folder + c.file, product, c.given),
                  kReturnCode_OK);
        EXPECT_EQ(product["dateAdded"].getString(), c.stored);
    }
}

// The time service's start-up holds its own lock while it reads the store under the librarian
// lock; a sideloading that read the clock under the librarian lock deadlocked against it.
TEST_F(CollectionTest, ADateOfNowIsReadBeforeTheStoreIsLocked) {
    // Makes the service before its lock is taken below, so that the sideloading only has to wait
    // for the clock and does not start the service itself.
    QZClient::TimeService::GetInstance();
    std::thread sideloading;
    Product product("");
    // Declared outside the block on purpose: the destructor of a future from std::async waits for
    // its task. Inside the block it would run while the clock's lock is still held, and a failed
    // check would turn into a hang.
    std::future<void> storeWork;
    {
        // As a time service being made on another thread: its lock held, the store's wanted.
        QZUtil::AutoScopedCriticalSection starting(QZClient::g_csTimeService);
        sideloading = std::thread(
            [&] { EXPECT_EQ(products.AddSideLoadedContent(book, product, 0), kReturnCode_OK); });
        // Gives the sideloading time to reach the clock and block there. If it is slower than
        // this, the store is simply free and the check below still passes.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // The store is locked from a third thread so that this one can wait with a time limit.
        // Were the sideloading holding the store, the task could not finish until the clock's lock
        // is released, and the wait would run out.
        storeWork = std::async(std::launch::async, [] {
            QZInternal::Librarian::LibrarianAutoLockAndTransaction store(true, false);
        });
        EXPECT_EQ(storeWork.wait_for(std::chrono::seconds(60)), std::future_status::ready)
            << "the sideloading holds the store while it waits for the clock";
    }
    // Only now, with the clock's lock released at the end of the block, can the sideloading
    // finish. The thread must be joined before it is destroyed, or the program terminates.
    sideloading.join();
    storeWork.get();
    EXPECT_EQ(product.getEan(), kHelloDigest);
    EXPECT_NE(product["dateAdded"].getString(), "");
}

TEST_F(CollectionTest, RemoveSideloadedForGood) {
    Product product = sideload(book);
    const std::string ean = product.getEan();
    const std::string uid = product.GetID();
    // The title, contributor, annotation and reading position give the product dependent rows, so
    // that the removal has more than its three main records to deal with.
    product.setTitles({"A Title"});
    QZClient::Contributor writer("");
    writer["lastName"] = "Writer";
    product.addContributors({writer});
    QZClient::Annotation note("");
    note["note"] = "kept";
    ASSERT_EQ(product.AddAnnotation(note), kReturnCode_OK);
    product.readingPosition();
    flush();
    // Shows that the row is there, so that the count of 0 after the removal means it was deleted.
    ASSERT_EQ(rowCount("ReadPositionV1"), 1);

    EXPECT_EQ(products.RemoveSideLoadedContent(product), kReturnCode_OK);
    EXPECT_FALSE(exists(book));
    for (const char* table : {"LibraryItemV2", "LibraryItemStateV2", "LibraryProductV2",
                              "ReadPositionV1", "qzr_titles", "ContributorV1"}) {
        EXPECT_EQ(rowCount(table), 0) << table;
    }
    // The annotation is the exception: the user's note outlives the product it was added to.
    EXPECT_EQ(stored("AnnotationV1", note.GetID(), "note"), "kept");
    EXPECT_EQ(Product::GetCacheEntry(ean).itemUid, "");
    EXPECT_EQ(Products().Find(ean, product), kReturnCode_NotFoundException);

    // Gone for good: the file adds again.
    qztest::WriteFile(book, "hello");
    Product again = sideload(book);
    EXPECT_EQ(again.getEan(), ean);
    // The same content gives the same EAN, but the records are new and so is their identifier.
    EXPECT_NE(again.GetID(), uid);
}

TEST_F(CollectionTest, RemoveProductMarksDeleted) {
    Product product = sideload(book);
    const std::string uid = product.GetID();
    const std::string info = product.info().GetID();
    // This removal deletes the file but keeps the rows, marking the item and its product
    // information with qz_deleted. RemoveSideLoadedContent deletes the rows themselves.
    EXPECT_EQ(products.RemoveProduct(product), kReturnCode_OK);
    EXPECT_FALSE(exists(book));
    EXPECT_EQ(stored("LibraryItemV2", uid, "qz_deleted"), "1");
    EXPECT_EQ(stored("LibraryProductV2", info, "qz_deleted"), "1");
    EXPECT_EQ(stored("LibraryItemStateV2", uid, "qz_deleted"), "0");  // the state stays
    Product found("unchanged");
    EXPECT_EQ(products.Find(product.getEan(), found), kReturnCode_NotFoundException);
    // A failed Find leaves the caller's product alone, so its old EAN is still there.
    EXPECT_EQ(found.getEan(), "unchanged");

    qztest::WriteFile(book, "hello");
    Product again = sideload(book);
    EXPECT_NE(again.GetID(), uid);
    // The marked row doesn't count as a duplicate and isn't revived: the new item stands beside
    // it, which makes two.
    EXPECT_EQ(rowCount("LibraryItemV2"), 2);
}

// The product lists search the states; the state a soft deletion keeps names no product.
TEST_F(CollectionTest, ASoftDeletedProductLeavesSearchesOverStates) {
    Product removed = sideload(book);
    const std::string uid = removed.GetID();
    const std::string other = folder + "/other.epub";
    qztest::WriteFile(other, "other book");
    const std::string kept = sideload(other).getEan();
    ASSERT_EQ(products.RemoveProduct(removed), kReturnCode_OK);
    flush();
    EXPECT_EQ(stored("LibraryItemStateV2", uid, "qz_deleted"), "0");
    // Both states meet this condition, since the removed book's state still has qz_deleted at 0.
    // It can therefore drop out of the result only because its item is marked as deleted.
    QZClient::SearchCriteria live("LibraryItemStateV2", "qz_deleted", QZClient::SEARCH_NOT_EQUAL,
                                  "1");
    QZClient::SortCriteria unsorted("LibraryItemStateV2", "", QZClient::SORT_ASC);
    std::vector<std::string> found;
    for (const Product& product : products.Find(live, unsorted)) {
        found.push_back(product.getEan());
    }
    EXPECT_EQ(found, std::vector<std::string>{kept});
}

TEST_F(CollectionTest, RemovalRefusals) {
    storetest::LogCapture log;
    Product noEan("");
    ReturnCode rc = products.RemoveProduct(noEan);
    EXPECT_EQ(rc, kReturnCode_IllegalArgumentException);
    EXPECT_TRUE(log.contains("ReturnCode - err:"));
    EXPECT_EQ(products.RemoveSideLoadedContent(noEan), kReturnCode_IllegalArgumentException);
    // Has an EAN but no records, so it gets past the argument check and fails on the lookup
    // instead.
    Product unknown("9780000000009");
    EXPECT_EQ(products.RemoveProduct(unknown), kReturnCode_NotFoundException);
    EXPECT_EQ(products.RemoveSideLoadedContent(unknown), kReturnCode_NotFoundException);
}

TEST_F(CollectionTest, RefusedRemovalsKeepTheFile) {
    struct Case {
        const char* name;
        bool forGood;
        const char* trigger;
    };
    // The first two cases fail on the removal's own statement. In the third the product's rows can
    // be deleted, and it is the waiting bookmark, written with the commit, that is refused. The
    // file must outlast all three, so it may be deleted only once the commit has succeeded.
    const Case cases[] = {
        {"rows not deleted", true, "BEFORE DELETE ON LibraryItemV2"},
        {"row not marked", false, "BEFORE UPDATE ON LibraryItemV2"},
        {"commit refused", true, "BEFORE INSERT ON BookMarkV1"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = folder + "/book" + std::to_string(++n) + ".epub";
        qztest::WriteFile(file, "content " + std::to_string(n));
        Product product = sideload(file);
        // Writes the product out and empties the row cache before the trigger exists, so that the
        // refusal meets the removal and not the set-up.
        flush();
        refuse(c.trigger);
        // A change waiting in the row cache for the removal's commit.
        (*lib)["BookMarkV1"]["pending-" + std::to_string(n)]["color"] = "red";
        ReturnCode rc =
            c.forGood ? products.RemoveSideLoadedContent(product) : products.RemoveProduct(product);
        EXPECT_TRUE(rc.failed());
        EXPECT_TRUE(exists(file));
        storetest::RawDb raw(path);
        // The next case creates a trigger of the same name on the same store and has to sideload
        // its book first.
        raw.exec("DROP TRIGGER refuse");
        // Drops what the failed removal left in the row cache, such as the pending bookmark, so
        // that it isn't written by the next case's flush.
        lib->clear();
    }
}

TEST_F(CollectionTest, RefusedAddReturnsTheFailure) {
    refuse("BEFORE INSERT ON LibraryItemStateV2");
    Product product("");
    ReturnCode rc = products.AddSideLoadedContent(book, product, kAdded);
    EXPECT_TRUE(rc.failed());
    // The failure comes while the records are being written, after the digest is known. Neither
    // the caller's product nor the cache may keep that EAN, or it would name a product that isn't
    // stored.
    EXPECT_EQ(product.getEan(), "");
    EXPECT_EQ(Product::GetCacheEntry(kHelloDigest).itemUid, "");
    EXPECT_TRUE(exists(book));
}

TEST_F(CollectionTest, FindAndCount) {
    std::vector<std::string> eans;
    for (int i = 0; i < 3; ++i) {
        std::string file = folder + "/b" + std::to_string(i) + ".pdf";
        qztest::WriteFile(file, "book " + std::to_string(i));
        Product product("");
        // Added out of order: 2, 0, 1 by time.
        const int32_t times[] = {kAdded + 20, kAdded, kAdded + 10};
        ASSERT_EQ(products.AddSideLoadedContent(file, product, times[i]), kReturnCode_OK);
        eans.push_back(product.getEan());
    }
    Product found("");
    EXPECT_EQ(products.Find(eans[1], found), kReturnCode_OK);
    EXPECT_EQ(found.getEan(), eans[1]);

    // Keeps the order of the list, so comparing the result with a vector checks the sorting as
    // well as the products found.
    auto eansOf = [](const std::list<Product>& list) {
        std::vector<std::string> out;
        for (const Product& product : list) {
            out.push_back(product.getEan());
        }
        return out;
    };
    QZClient::SearchCriteria live("LibraryItemV2", "qz_deleted", QZClient::SEARCH_EQUAL, "0");
    // The times are +20, +0 and +10 seconds, so newest first is books 0, 2, 1 and oldest first is
    // 1, 2, 0.
    QZClient::SortCriteria newest("LibraryItemV2", "dateAdded", QZClient::SORT_DESC);
    EXPECT_EQ(eansOf(products.Find(live, newest)),
              (std::vector<std::string>{eans[0], eans[2], eans[1]}));
    QZClient::SortCriteria oldest("LibraryItemV2", "dateAdded", QZClient::SORT_ASC);
    EXPECT_EQ(eansOf(products.Find(live, oldest)),
              (std::vector<std::string>{eans[1], eans[2], eans[0]}));
    EXPECT_EQ(products.Count(live), 3);

    // Over the states, which share their items' identifiers; a state without its item gives a
    // product without EAN and makes no item row.
    (*lib)["LibraryItemStateV2"]["orphan"]["status"] = 1;
    flush();
    QZClient::SearchCriteria active("LibraryItemStateV2", "status", QZClient::SEARCH_EQUAL, "1");
    QZClient::SortCriteria unsorted("LibraryItemStateV2", "", QZClient::SORT_ASC);
    std::vector<std::string> byState = eansOf(products.Find(active, unsorted));

    // The three sideloaded products have status 1 in their states, and the orphan makes four.
    EXPECT_EQ(byState.size(), 4u);
    EXPECT_EQ(std::count(byState.begin(), byState.end(), std::string()), 1);
    EXPECT_EQ(products.Count(active), 4);
    flush();
    // The flush before this would have written an item made by the search for the orphan, so three
    // rows show that none was made.
    EXPECT_EQ(rowCount("LibraryItemV2"), 3);

    // Criteria that name no table or column find nothing, rather than matching all products.
    EXPECT_TRUE(products.Find(QZClient::SearchCriteria(), oldest).empty());
    QZClient::SearchCriteria none("LibraryItemV2", "qz_ean", QZClient::SEARCH_EQUAL, "nothing");
    EXPECT_EQ(products.Count(none), 0);
}

}  // namespace
