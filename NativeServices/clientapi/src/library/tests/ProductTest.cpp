// The product: field routing, record lookups through the cache, placeholders for missing
// records, the catalogue record, images and key listings.
#include <gtest/gtest.h>

#include "LibraryTestSupport.h"
#include "Product.h"

using QZClient::Product;
using QZClient::ProductCacheEntry;
using QZClient::ProductParams::DataStore;

namespace {

// Adds nothing to the fixture; it gives these tests their own suite name.
class ProductTest : public librarytest::LibraryFixture {};

const char* const kEan = "9781234567897";

TEST_F(ProductTest, RoutingTable) {
    // The complete table, 9 item, 20 catalogue and 11 state fields. A field moved to another store
    // has to be moved here as well.
    const std::map<std::string, DataStore> expected = {
        {"dateAdded", QZClient::ProductParams::DATASTORE_ITEM},
        {"purchaseStatus", QZClient::ProductParams::DATASTORE_ITEM},
        {"isSubscription", QZClient::ProductParams::DATASTORE_ITEM},
        {"subscriptionId", QZClient::ProductParams::DATASTORE_ITEM},
        {"subscriptionEAN", QZClient::ProductParams::DATASTORE_ITEM},
        {"deliveryId", QZClient::ProductParams::DATASTORE_ITEM},
        {"isSampleEan", QZClient::ProductParams::DATASTORE_ITEM},
        {"productEan", QZClient::ProductParams::DATASTORE_ITEM},
        {"qz_sideloaded", QZClient::ProductParams::DATASTORE_ITEM},
        {"productType", QZClient::ProductParams::DATASTORE_INFO},
        {"deliveryFrequency", QZClient::ProductParams::DATASTORE_INFO},
        {"productCode", QZClient::ProductParams::DATASTORE_INFO},
        {"productSubTypeCode", QZClient::ProductParams::DATASTORE_INFO},
        {"formatCode", QZClient::ProductParams::DATASTORE_INFO},
        {"fileSize", QZClient::ProductParams::DATASTORE_INFO},
        {"pageCount", QZClient::ProductParams::DATASTORE_INFO},
        {"titles", QZClient::ProductParams::DATASTORE_INFO},
        {"subscriptionTitle", QZClient::ProductParams::DATASTORE_INFO},
        {"seriesTitle", QZClient::ProductParams::DATASTORE_INFO},
        {"publisher", QZClient::ProductParams::DATASTORE_INFO},
        {"publishedDate", QZClient::ProductParams::DATASTORE_INFO},
        {"category", QZClient::ProductParams::DATASTORE_INFO},
        {"ratingCount", QZClient::ProductParams::DATASTORE_INFO},
        {"avgRating", QZClient::ProductParams::DATASTORE_INFO},
        {"shortSynopsis", QZClient::ProductParams::DATASTORE_INFO},
        {"sampleEan", QZClient::ProductParams::DATASTORE_INFO},
        {"soldBy", QZClient::ProductParams::DATASTORE_INFO},
        {"isbn", QZClient::ProductParams::DATASTORE_INFO},
        {"dateOfCurrentIssue", QZClient::ProductParams::DATASTORE_INFO},
        {"ean", QZClient::ProductParams::DATASTORE_STATE},
        {"lendable", QZClient::ProductParams::DATASTORE_STATE},
        {"status", QZClient::ProductParams::DATASTORE_STATE},
        {"lendStatus", QZClient::ProductParams::DATASTORE_STATE},
        {"isComingSoon", QZClient::ProductParams::DATASTORE_STATE},
        {"isDownloadable", QZClient::ProductParams::DATASTORE_STATE},
        {"versionCode", QZClient::ProductParams::DATASTORE_STATE},
        {"versionName", QZClient::ProductParams::DATASTORE_STATE},
        {"downloadRestrictionCause", QZClient::ProductParams::DATASTORE_STATE},
        {"lastReadPositionModTime", QZClient::ProductParams::DATASTORE_STATE},
        {"qz_archivingState", QZClient::ProductParams::DATASTORE_STATE},
    };
    // A map of the test's own shows what initParamMap makes by itself, whatever the shared map
    // already holds.
    std::map<std::string, DataStore> made;
    Product::initParamMap(made);
    EXPECT_EQ(made, expected);
    // A name listed twice above would collapse into one key without notice; the fixed count brings
    // that to light.
    EXPECT_EQ(made.size(), 40u);

    librarytest::ProductRecords ids = addProduct(kEan);
    Product product(kEan);
    // The shared map is compared only after a Product has been constructed, so it has to be filled
    // by then.
    EXPECT_EQ(QZClient::ProductParams::params, expected);
    // Both arrays are indexed by the DataStore value, so their order, item, state, catalogue
    // record, must follow the enum. The item's uid stands twice because addProduct gives the
    // catalogue record the same uid as the item.
    const std::string tables[] = {"LibraryItemV2", "LibraryItemStateV2", "LibraryProductV2"};
    const std::string uids[] = {ids.item, ids.state, ids.item};
    for (const auto& route : expected) {
        QZClient::QZValue value = product[route.first];
        EXPECT_EQ(value.GetTableName(), tables[route.second]) << route.first;
        EXPECT_EQ(value.GetID(), uids[route.second]) << route.first;
        EXPECT_EQ(value.GetFieldName(), route.first);
    }
    // Names outside the table, the empty one included, go to the item.
    for (const char* name : {"AssetPath", "qz_isUserGuide", "noSuchField", ""}) {
        EXPECT_EQ(product[name].GetTableName(), "LibraryItemV2") << name;
        EXPECT_EQ(product[name].GetID(), ids.item);
    }
    // Looking up unknown names must not add them to the shared map, as operator[] of a std::map
    // would.
    EXPECT_EQ(QZClient::ProductParams::params.size(), 40u);

    // Written through the product, read through the record.
    product["status"] = 3;
    product["publisher"] = "Acme";
    // The 3 written through the product comes back from the state record as the archived status.
    EXPECT_EQ(product.state().getStatus(), QZClient::DISPLAY_ARCHIVED);
    EXPECT_EQ(product.info()["publisher"].getString(), "Acme");
}

// Each item() call makes another row marked qz_temp. The row gets no qz_ean and its uid is not
// cached, so a later search can't take it for the real item; GetID() meanwhile answers with empty
// text.
TEST_F(ProductTest, MissingItemIsAFreshPlaceholderEachTime) {
    storetest::LogCapture log;
    Product product(kEan);
    EXPECT_FALSE(product.hasItem());
    QZClient::LibraryItem first = product.item();
    QZClient::LibraryItem second = product.item();
    EXPECT_NE(first.GetID(), second.GetID());
    EXPECT_EQ(product.GetID(), "");
    EXPECT_TRUE(log.contains("Can't find LibraryProductV2 with ean=9781234567897"));
    // stored() looks at the database, so pending writes have to go out first.
    flush();
    EXPECT_EQ(stored("LibraryItemV2", first.GetID(), "qz_temp"), "1");
    EXPECT_EQ(stored("LibraryItemV2", first.GetID(), "qz_ean"), "<NULL>");
    EXPECT_EQ(Product::GetCacheEntry(kEan).itemUid, "");
}

// The state behaves like the item, with a new temporary row for each call, except that the failed
// search leaves no line in the log.
TEST_F(ProductTest, MissingStateIsAPlaceholderWithoutLogLine) {
    storetest::LogCapture log;
    Product product(kEan);
    EXPECT_FALSE(product.hasState());
    QZClient::LibraryItemState first = product.state();
    EXPECT_NE(first.GetID(), product.state().GetID());
    flush();
    EXPECT_EQ(stored("LibraryItemStateV2", first.GetID(), "qz_temp"), "1");
    EXPECT_FALSE(log.contains("Can't find"));
}

TEST_F(ProductTest, DeletedItemIsNotFound) {
    librarytest::ProductRecords ids = addProduct(kEan);
    // Marked directly in the database and before the first lookup; once cached, the uid would be
    // served without a search. Only the item's table is touched, which is why the state is still
    // found below.
    storetest::RawDb(path).exec("UPDATE LibraryItemV2 SET qz_deleted = 1");
    Product product(kEan);
    EXPECT_FALSE(product.hasItem());
    // The caller gets a temporary record, not the deleted one.
    EXPECT_NE(product.item().GetID(), ids.item);
    EXPECT_TRUE(product.hasState());
}

// A cached uid is handed out without a check against the database. Code that removes or replaces a
// record therefore has to call DeleteFromCache, or products go on answering with the old uid.
TEST_F(ProductTest, CacheIsTrustedWithoutSearchUntilDeleted) {
    librarytest::ProductRecords ids = addProduct(kEan);
    Product product(kEan);
    Product::SetCacheUid(kEan, "cached-item");
    EXPECT_EQ(product.GetID(), "cached-item");  // the stored item is not looked at
    Product::DeleteFromCache(kEan);
    // With the entry gone, the lookup searches again and puts the uid it finds back into the
    // cache, as the next line checks.
    EXPECT_EQ(product.GetID(), ids.item);
    EXPECT_EQ(Product::GetCacheEntry(kEan).itemUid, ids.item);
    EXPECT_EQ(product.getStateUid(), ids.state);

    // One field written leaves the other five alone.
    Product::SetCacheReadPositionUid(kEan, "position");
    ProductCacheEntry entry = Product::GetCacheEntry(kEan);
    EXPECT_EQ(entry.itemUid, ids.item);
    EXPECT_EQ(entry.stateUid, ids.state);
    EXPECT_EQ(entry.readPositionUid, "position");
    // Still empty because nothing has asked for the catalogue record; each uid is cached by its
    // own lookup.
    EXPECT_EQ(entry.infoUid, "");

    // A found record that is gone later is still served until the entry goes.
    storetest::RawDb(path).exec("DELETE FROM LibraryItemV2");
    EXPECT_EQ(product.GetID(), ids.item);
}

TEST_F(ProductTest, EmptyEanIsNeverAKey) {
    // Writes under an empty EAN are dropped, since otherwise all products without an EAN would
    // share one entry. Deleting a key that isn't there changes nothing.
    Product::SetCacheStateUid("", "x");
    Product::SetCacheUid("", "x");
    Product::DeleteFromCache("");
    Product::DeleteFromCache("never-stored");
    EXPECT_TRUE(Product::s_cache.empty());
    ProductCacheEntry entry = Product::GetCacheEntry("");
    // Every field is checked, so a stray uid in any of the six would show.
    for (const std::string* field :
         {&entry.itemUid, &entry.stateUid, &entry.infoUid, &entry.readPositionUid,
          &entry.smallImageUid, &entry.largeImageUid}) {
        EXPECT_EQ(*field, "");
    }
    // A product without EAN searches every time and finds no record.
    Product empty("");
    EXPECT_FALSE(empty.hasItem());
    // The failed search leaves no entry behind either.
    EXPECT_TRUE(Product::s_cache.empty());
}

TEST_F(ProductTest, InfoIsTheCatalogueRecordBelowTheItem) {
    librarytest::ProductRecords ids = addProduct(kEan);
    Product product(kEan);
    EXPECT_TRUE(product.hasInfo());
    // hasInfo() caches the uid it found, which here equals the item's.
    EXPECT_EQ(Product::GetCacheEntry(kEan).infoUid, ids.item);
    EXPECT_EQ(product.info().GetID(), ids.item);

    // An item without catalogue record: the test makes none, info() makes and caches one.
    (*lib)["LibraryItemV2"]["bare"]["qz_ean"] = "bare-ean";
    flush();
    Product bare("bare-ean");
    EXPECT_FALSE(bare.hasInfo());
    // Asking must not create anything: no link to a catalogue record may exist until info() is
    // called.
    EXPECT_EQ(linkCount("LibraryItemV2", "bare", "item", "LibraryProductV2"), 0);
    // Makes the record, links it below the item and caches its uid. The second call at the end has
    // to return the same record, unlike the temporary ones that item() and state() hand out.
    QZClient::LibraryProduct made = bare.info();
    EXPECT_EQ(linkCount("LibraryItemV2", "bare", "item", "LibraryProductV2"), 1);
    EXPECT_EQ(Product::GetCacheEntry("bare-ean").infoUid, made.GetID());
    EXPECT_TRUE(bare.hasInfo());
    EXPECT_EQ(bare.info().GetID(), made.GetID());
}

// Without an item there is nothing to look below, so the answer is false, and the failed item
// search is logged.
TEST_F(ProductTest, HasInfoOfAMissingItemAnswersFalse) {
    storetest::LogCapture log;
    EXPECT_FALSE(Product(kEan).hasInfo());
    EXPECT_TRUE(log.contains("Can't find LibraryProductV2 with ean=9781234567897"));
}

TEST_F(ProductTest, ImagesAreMadeAndCachedOneAtATime) {
    librarytest::ProductRecords ids = addProduct(kEan);
    Product product(kEan);
    // The question may create the image pair, but it must neither create nor cache an image.
    EXPECT_FALSE(product.hasLargeImage());
    // The test made the pair but no image.
    EXPECT_EQ(linkCount("LibraryProductV2", ids.item, "image", "ImagePairV1"), 1);
    EXPECT_EQ(rowCount("ImageV1"), 0);
    EXPECT_EQ(Product::GetCacheEntry(kEan).largeImageUid, "");

    QZClient::Image large = product.largeImage();
    // Only the large uid is filled in; the small image waits for its own call, so hasSmallImage()
    // still answers false below.
    ProductCacheEntry entry = Product::GetCacheEntry(kEan);
    EXPECT_EQ(entry.largeImageUid, large.GetID());
    EXPECT_EQ(entry.smallImageUid, "");
    EXPECT_EQ(large.getURL(), "");
    EXPECT_TRUE(product.hasLargeImage());
    EXPECT_FALSE(product.hasSmallImage());

    QZClient::Image small = product.smallImage();
    EXPECT_NE(small.GetID(), large.GetID());
    EXPECT_EQ(Product::GetCacheEntry(kEan).smallImageUid, small.GetID());
    // The argument true selects the small image of the pair, so the cached uid and the pair agree.
    EXPECT_EQ(product.info().image().getImageUid(true), small.GetID());
    EXPECT_EQ(rowCount("ImageV1"), 2);
    // Both images hang on the one pair; the second call must not link another.
    EXPECT_EQ(linkCount("LibraryProductV2", ids.item, "image", "ImagePairV1"), 1);
}

TEST_F(ProductTest, KeysOfAllThreeRecordsEachOnce) {
    addProduct(kEan);
    Product product(kEan);
    product["purchaseStatus"] = 1;          // the item's
    // Written on the state record itself, because the product would route this name to the item.
    // Two records now hold the same key, and the listing has to merge them.
    product.state()["purchaseStatus"] = 2;  // the same name on the state
    product["publisher"] = "Acme";          // the catalogue record's
    flush();
    std::set<std::string> keys = product.getKeys();
    for (const char* name : {"purchaseStatus", "publisher", "ean", "qz_ean", "qz_sideloaded"}) {
        EXPECT_EQ(keys.count(name), 1u) << name;
    }
    // Fields the store keeps for itself are left out of the listing, although the rows have them.
    for (const std::string& key : keys) {
        EXPECT_FALSE(librarytest::IsSystemField(key)) << key;
    }
}

TEST_F(ProductTest, LookupsMakeTheSearchIndexes) {
    storetest::RawDb raw(path);
    // Counts only these six names, so other indexes in the database don't disturb the 0 and the 6.
    const std::string count =
        "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name IN "
        "('LibraryItemV2__index_qz_ean', 'LibraryItemStateV2__index_qz_ean', "
        "'AnnotationV1__index_ean', 'BookMarkV1__index_ean', 'ReadPositionV1__index_ean', "
        "'qz_internal_link_table__index_c_id')";
    EXPECT_EQ(raw.value(count), "0");
    // One lookup makes all six indexes, also those for tables it doesn't search, and does so even
    // though no such product exists.
    Product(kEan).hasItem();
    EXPECT_EQ(raw.value(count), "6");
    // The searches use them.
    std::string plan = raw.rows(
        "EXPLAIN QUERY PLAN SELECT qz_uid FROM LibraryItemV2 WHERE qz_ean "
        "= '1' AND qz_deleted = '0'")[0][3];
    // The fourth column of SQLite's query plan holds its description, which names the index when
    // the search uses one.
    EXPECT_NE(plan.find("LibraryItemV2__index_qz_ean"), std::string::npos) << plan;
}

TEST_F(ProductTest, ChildListsOfTheCatalogueRecord) {
    storetest::LogCapture log;
    // An entry put in beforehand shows that the call adds to the caller's list instead of
    // replacing it. A missing product still returns OK and adds nothing.
    std::list<QZClient::Category> categories{QZClient::Category("kept")};
    EXPECT_EQ(Product(kEan).getCategoryList(categories), kReturnCode_OK);
    EXPECT_EQ(categories.size(), 1u);
    EXPECT_TRUE(log.contains("Can't find LibraryProductV2 with ean=9781234567897"));

    librarytest::ProductRecords ids = addProduct(kEan);
    Product product(kEan);
    EXPECT_EQ(product.getCategoryList(categories), kReturnCode_OK);
    EXPECT_EQ(categories.size(), 1u);
    // Linked b before a, yet expected as a, b: the result doesn't follow the order of linking. The
    // review hangs on the same record and must not turn up among the categories.
    link("LibraryProductV2", ids.item, "category", "cat-b", "categories");
    link("LibraryProductV2", ids.item, "category", "cat-a", "categories");
    link("LibraryProductV2", ids.item, "editorial_review", "review", "reviews");
    EXPECT_EQ(product.getCategoryList(categories), kReturnCode_OK);
    std::vector<std::string> got;
    for (const QZClient::Category& category : categories) {
        got.push_back(category.GetID());
        EXPECT_EQ(category.GetTableName(), "category");
    }
    // The earlier entry stays in front and the two found categories follow it.
    EXPECT_EQ(got, (std::vector<std::string>{"kept", "cat-a", "cat-b"}));
    std::list<QZClient::EditorialReview> reviews;
    EXPECT_EQ(product.getEditorialReviewList(reviews), kReturnCode_OK);
    ASSERT_EQ(reviews.size(), 1u);
    EXPECT_EQ(reviews.front().GetID(), "review");
    EXPECT_EQ(reviews.front().GetTableName(), "editorial_review");
}

}  // namespace
