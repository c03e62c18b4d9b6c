// Merging what the service sends: rows under their guid or on the row holding it, deletions and
// replacements with their notes, the library's book files and product cache, lists, refusals
// that go back as error acknowledgements, and the user's changes a round must not overwrite.
#include <gtest/gtest.h>

#include <fstream>

#include "File.h"
#include "Product.h"
#include "SyncErrorTracker.h"
#include "SyncPayloads.h"
#include "SyncTestSupport.h"

namespace {

using synctest::BookPayload;
using synctest::MakeItem;
using synctest::MakeRawItem;
using synctest::SyncFixture;
// A set, so the order in which a merge met the products does not matter in a comparison.
typedef std::set<std::string> Names;

// Most tests here hand a list of items straight to Merge, then read rows with Stored or Query and
// the noted changes with Changes. Round is used where the next request matters, such as for error
// acknowledgements.
class SyncMergeTest : public SyncFixture {
  protected:
    // A book of the user's as the service first sends it.
    void AddBook(const std::string& guid, const std::string& ean) {
        qzsync::LibraryV2 book = BookPayload(ean, "Title " + ean, {{"Smith", "", ""}});
        ASSERT_EQ(Merge({MakeItem(qzsync::LIBRARYOBJECT, qzsync::ADD, guid, "", &book)}),
                  kReturnCode_OK);
    }
    // The condition is pasted into the SQL as it stands; the default 1 is true for every row.
    int Rows(const std::string& table, const std::string& where = "1") {
        return static_cast<int>(
            Query("SELECT qz_uid FROM \"" + table + "\" WHERE " + where).size());
    }
    // The stream is a temporary, closed at the end of its statement, so the file is complete on
    // disk before the path is used.
    std::string BookFile(const std::string& name) {
        std::string path = folder + "/" + name + ".epub";
        std::ofstream(path) << "book";
        return path;
    }
};

// Covers the ways a row is found: by its guid, by the luid if that row has no guid yet, and
// otherwise as a new row. A new row takes the guid as its uid, or a made-up uid if there is none.
TEST_F(SyncMergeTest, NotesLandOnTheRowHoldingTheirGuidElseUnderIt) {
    Edit("BookMarkV1", "b-held", {{"ean", "e1"}, {"guid", "g-held"}, {"pageNumber", "1"}});
    Edit("BookMarkV1", "b-unacked", {{"ean", "e2"}, {"pageNumber", "1"}});
    Edit("BookMarkV1", "b-other", {{"ean", "e5"}, {"guid", "g-other"}});
    qzsync::BookMarkV1 p1 = synctest::BookmarkPayload("e1", "7");
    qzsync::BookMarkV1 p2 = synctest::BookmarkPayload("e2", "8");
    qzsync::BookMarkV1 p3 = synctest::BookmarkPayload("e3", "9");
    qzsync::BookMarkV1 p4 = synctest::BookmarkPayload("e4", "10");
    qzsync::BookMarkV1 p5 = synctest::BookmarkPayload("e5", "11");
    ASSERT_EQ(Merge({MakeItem(qzsync::BOOKMARK, qzsync::UPDATE, "g-held", "", &p1, 1700000000123LL),
                     // The acknowledgement of its ADD was lost: the same object.
                     MakeItem(qzsync::BOOKMARK, qzsync::ADD, "g-lost", "b-unacked", &p2),
                     MakeItem(qzsync::BOOKMARK, qzsync::ADD, "g-new", "", &p3),
                     MakeItem(qzsync::BOOKMARK, qzsync::ADD, "", "", &p4),
                     // A luid whose row has a guid of its own is another object.
                     MakeItem(qzsync::BOOKMARK, qzsync::ADD, "g-fifth", "b-other", &p5)}),
              kReturnCode_OK);
    EXPECT_EQ(Stored("BookMarkV1", "b-held", "pageNumber"), "7");
    // The service's time is stored to the millisecond, unlike the row's own stamp, which counts in
    // seconds.
    EXPECT_EQ(Stored("BookMarkV1", "b-held", "qz_server_modtime"), "1700000000123");
    EXPECT_EQ(Stored("BookMarkV1", "b-unacked", "pageNumber"), "8");
    EXPECT_EQ(Stored("BookMarkV1", "b-unacked", "guid"), "g-lost");
    // The row matched by luid took the guid as a field; a second row under that guid would be a
    // duplicate of the user's bookmark.
    EXPECT_EQ(Stored("BookMarkV1", "g-lost", "qz_uid"), "<none>");
    EXPECT_EQ(Stored("BookMarkV1", "g-new", "pageNumber"), "9");
    EXPECT_EQ(Stored("BookMarkV1", "g-new", "guid"), "g-new");
    EXPECT_EQ(Stored("BookMarkV1", "g-fifth", "pageNumber"), "11");
    EXPECT_EQ(Stored("BookMarkV1", "b-other", "guid"), "g-other");
    // This item came with neither guid nor luid, so its uid cannot be known beforehand and the row
    // is found by its EAN.
    std::vector<std::string> fresh = Query("SELECT qz_uid FROM BookMarkV1 WHERE ean = 'e4'");
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_FALSE(fresh.front().empty());
    // Three rows from the edits, plus those for e3, e4 and e5. The items for e1 and e2 landed on
    // rows already there.
    EXPECT_EQ(Rows("BookMarkV1"), 6);
    // New bookmarks count as updates too: what is noted is the book they belong to, not the
    // bookmark.
    EXPECT_EQ(Changes()["productUpdated"], (Names{"e1", "e2", "e3", "e4", "e5"}));
}

// A deletion goes by guid within its own category. The luid b1 does not help an unknown or empty
// guid, and g-b1 under another category does not reach the bookmark.
TEST_F(SyncMergeTest, DeletionsOfNotesTakeTheirChildrenAndUnknownOnesChangeNothing) {
    qzsync::AnnotationV1 note = synctest::NotePayload("e1", "kept", "10");
    ASSERT_EQ(Merge({MakeItem(qzsync::ANNOTATION, qzsync::ADD, "g-n1", "", &note)}),
              kReturnCode_OK);
    // The position is a child row of the note. It is checked here so that its absence later proves
    // a removal.
    ASSERT_EQ(Rows("AnnotationPostitionV1"), 1);
    Edit("BookMarkV1", "b1", {{"ean", "e2"}, {"guid", "g-b1"}});
    ASSERT_EQ(Merge({MakeItem(qzsync::ANNOTATION, qzsync::DELETE, "g-n1", "", nullptr),
                     MakeItem(qzsync::BOOKMARK, qzsync::DELETE, "g-unknown", "b1", nullptr),
                     MakeItem(qzsync::LENDREQUEST, qzsync::DELETE, "g-b1", "", nullptr),
                     MakeItem(qzsync::DISPLAYTABLES, qzsync::DELETE, "g-b1", "", nullptr),
                     MakeItem(qzsync::BOOKMARK, qzsync::DELETE, "", "b1", nullptr)}),
              kReturnCode_OK);
    EXPECT_EQ(Rows("AnnotationV1"), 0);
    EXPECT_EQ(Rows("AnnotationPostitionV1"), 0);
    EXPECT_EQ(Stored("BookMarkV1", "b1", "guid"), "g-b1");
    // Only the first deletion met a row, so its book e1 is noted and e2 is not.
    EXPECT_EQ(Changes(), (QZClient::LibraryChangeMap{{"productUpdated", {"e1"}}}));
    // None of them is refused.
    ASSERT_EQ(Round(QZClient::DS_BOOKMARK), kReturnCode_OK);
    EXPECT_EQ(model.Requests().back().erroracks_size(), 0);
}

// The first ADD creates three rows and a cache entry. The second part shows that the change noted
// depends on action and luid, not on whether a row was there before.
TEST_F(SyncMergeTest, LibraryObjectsAreAddedOnceAndUpdatedByTheirGuid) {
    AddBook("g-b1", "9780000000001");
    for (const char* table : {"LibraryItemV2", "LibraryItemStateV2", "LibraryProductV2"}) {
        EXPECT_EQ(Stored(table, "g-b1", "qz_uid"), "g-b1") << table;
    }
    EXPECT_EQ(Stored("LibraryItemV2", "g-b1", "qz_ean"), "9780000000001");
    EXPECT_EQ(Stored("LibraryItemStateV2", "g-b1", "qz_ean"), "9780000000001");
    // A contributor's uid is built from the name and not from the book's guid.
    EXPECT_EQ(Stored("ContributorV1", "Smith@@@", "lastName"), "Smith");
    // All three parts of the cache entry must point to the new rows; an empty one would leave the
    // product half known until the cache is built again.
    QZClient::ProductCacheEntry cached = QZClient::Product::GetCacheEntry("9780000000001");
    EXPECT_EQ(cached.itemUid, "g-b1");
    EXPECT_EQ(cached.stateUid, "g-b1");
    EXPECT_EQ(cached.infoUid, "g-b1");
    EXPECT_EQ(Changes(), (QZClient::LibraryChangeMap{{"productAdded", {"9780000000001"}}}));
    EXPECT_TRUE(QZClient::Product("9780000000001").hasItem());

    // An ADD whose luid names a live state was the user's already; others are updates.
    qzsync::LibraryV2 again = BookPayload("9780000000001", "Again", {{"Smith", "", ""}});
    qzsync::LibraryV2 other = BookPayload("9780000000002", "Other", {});
    qzsync::LibraryV2 third = BookPayload("9780000000003", "Third", {});
    qzsync::LibraryV2 fourth = BookPayload("9780000000004", "Fourth", {});
    // The last three guids are new to the client, yet each action has to store its book.
    ASSERT_EQ(Merge({MakeItem(qzsync::LIBRARYOBJECT, qzsync::ADD, "g-b1", "g-b1", &again),
                     MakeItem(qzsync::LIBRARYOBJECT, qzsync::UPDATE, "g-b2", "", &other),
                     MakeItem(qzsync::LIBRARYOBJECT, qzsync::CONFLICT, "g-b3", "", &third),
                     MakeItem(qzsync::LIBRARYOBJECT, qzsync::ADD, "g-b4", "", &fourth)}),
              kReturnCode_OK);
    // Only g-b4, an ADD without a luid, counts as added. UPDATE and CONFLICT are noted as updates
    // even where they created the rows.
    EXPECT_EQ(Changes(),
              (QZClient::LibraryChangeMap{
                  {"productAdded", {"9780000000004"}},
                  {"productUpdated", {"9780000000001", "9780000000002", "9780000000003"}}}));
    EXPECT_EQ(Rows("LibraryItemV2"), 4);
    // Titles are child rows reached through the link table. One result, not two, shows that the
    // update replaced the old title and its link.
    EXPECT_EQ(Query("SELECT titles FROM qzr_titles WHERE qz_uid IN (SELECT c_id FROM "
                    "qz_internal_link_table WHERE p_id = 'g-b1' AND p_name = 'LibraryProductV2')"),
              (std::vector<std::string>{"Again"}));
}

// Runs both library categories through both actions. DELETE takes rows and file; REPLACE takes the
// rows but leaves the file, so the upgraded book need not lose its download. LIBRARY payloads are
// not stored, so a REPLACE there ends with no rows and no note.
TEST_F(SyncMergeTest, ALibraryDeleteRemovesTheBookFileAReplaceKeepsIt) {
    struct Case {
        int category;
        int action;
        bool fileKept;
        const char* note;  // the change kind, or none
        bool stored;       // new rows stored under the guid
    };
    const Case cases[] = {
        {qzsync::LIBRARYOBJECT, qzsync::DELETE, false, "productRemoved", false},
        {qzsync::LIBRARY, qzsync::DELETE, false, "productRemoved", false},
        {qzsync::LIBRARYOBJECT, qzsync::REPLACE, true, "productUpgraded", true},
        {qzsync::LIBRARY, qzsync::REPLACE, true, nullptr, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each case has its own guid and EAN, g-1 with 9780000000101 and so on, so that no case
        // sees what an earlier one left.
        std::string guid = "g-" + std::to_string(++n);
        std::string ean = "978000000010" + std::to_string(n);
        SCOPED_TRACE(guid);
        AddBook(guid, ean);
        std::string path = BookFile(guid);
        Edit("LibraryItemV2", guid, {{"AssetPath", path}});
        Edit("LendPartyInfo", "lend-" + guid, {{"lendId", "1"}});
        // Linked under the state, so the lend row must go when the state does, whichever action
        // removes it.
        Link("LibraryItemStateV2", guid, "LendPartyInfo", "lend-" + guid, "info");
        qzsync::LibraryV2 upgraded = BookPayload(ean, "Upgraded", {});
        // The payload goes along with a DELETE too, which must ignore it.
        ASSERT_EQ(Merge({MakeItem(c.category, c.action, guid, "", &upgraded)}), kReturnCode_OK);
        EXPECT_EQ(QZUtil::File::exists(path.c_str()), c.fileKept);
        QZClient::LibraryChangeMap expected;
        // A case without a note expects an empty map; indexing it with a null name has to be
        // avoided.
        if (c.note) {
            expected[c.note].insert(ean);
        }
        EXPECT_EQ(Changes(), expected);
        EXPECT_EQ(Stored("LendPartyInfo", "lend-" + guid, "qz_uid"), "<none>");
        EXPECT_EQ(Stored("LibraryItemStateV2", guid, "qz_uid") != "<none>", c.stored);
        // After a REPLACE the item row is a new one without a path, although the file is still on
        // disk.
        EXPECT_EQ(Stored("LibraryItemV2", guid, "AssetPath"), c.stored ? "<NULL>" : "<none>");
        EXPECT_EQ(QZClient::Product::GetCacheEntry(ean).itemUid.empty(),
                  c.action == qzsync::DELETE);
    }
}

// The sample EAN is used when the flag is set and the EAN is given. With the flag alone, g-f falls
// back to its ordinary EAN.
TEST_F(SyncMergeTest, TheSampleEanNamesTheRowsTheNotesAndTheCache) {
    qzsync::LibraryV2 sample = BookPayload("9780000000001", "Sample", {});
    sample.mutable_library()->set_issampleean(true);
    sample.mutable_library()->mutable_item()->set_sampleean("9780000000999");
    qzsync::LibraryV2 flagOnly = BookPayload("9780000000002", "No sample EAN", {});
    flagOnly.mutable_library()->set_issampleean(true);
    ASSERT_EQ(Merge({MakeItem(qzsync::LIBRARYOBJECT, qzsync::ADD, "g-s", "", &sample),
                     MakeItem(qzsync::LIBRARYOBJECT, qzsync::ADD, "g-f", "", &flagOnly)}),
              kReturnCode_OK);
    EXPECT_EQ(Stored("LibraryItemV2", "g-s", "qz_ean"), "9780000000999");
    EXPECT_EQ(Stored("LibraryItemStateV2", "g-s", "qz_ean"), "9780000000999");
    // The ean column keeps what the service sent, while qz_ean holds the EAN the client files the
    // book under. Here the two differ.
    EXPECT_EQ(Stored("LibraryItemStateV2", "g-s", "ean"), "9780000000001");
    EXPECT_EQ(Stored("LibraryItemV2", "g-f", "qz_ean"), "9780000000002");
    // The cache is keyed by the sample EAN as well, so a lookup agrees with qz_ean.
    EXPECT_EQ(QZClient::Product::GetCacheEntry("9780000000999").stateUid, "g-s");
    EXPECT_EQ(Changes()["productAdded"], (Names{"9780000000002", "9780000000999"}));
}

// The service knows nothing of the client's archiving state, so the merge decides what to keep: 1
// and 3 survive, while 2 and 4 go back to 0.
TEST_F(SyncMergeTest, AStateAloneNeedsItsLibraryItemAndKeepsFinishedArchiving) {
    const char* const stored[] = {"1", "2", "3", "4", "0"};
    const char* const merged[] = {"1", "0", "3", "0", "0"};
    for (int i = 0; i < 5; ++i) {
        // The number 10 + i keeps two digits for these five, so each EAN has the usual 13.
        AddBook("g-" + std::to_string(i), "97800000000" + std::to_string(10 + i));
        Edit("LibraryItemStateV2", "g-" + std::to_string(i), {{"qz_archivingState", stored[i]}});
    }
    std::vector<qzsync::SyncItem> items;
    for (int i = 0; i < 5; ++i) {
        std::string guid = "g-" + std::to_string(i);
        // The last argument leaves the library part out, so just the state arrives. The EAN
        // "ignored" must not turn up in any row.
        qzsync::LibraryV2 state = BookPayload("ignored", "", {}, false);
        state.mutable_state()->set_lendable(true);
        items.push_back(MakeItem(qzsync::LIBRARYOBJECT, qzsync::UPDATE, guid, guid, &state));
    }
    // Neither its guid nor its luid names a stored library item, so there is no book to attach the
    // state to.
    qzsync::LibraryV2 orphan = BookPayload("9780000000777", "", {}, false);
    items.push_back(MakeItem(qzsync::LIBRARYOBJECT, qzsync::UPDATE, "g-orphan", "l-o", &orphan));
    // One refused item does not fail the merge; the five before it are applied all the same.
    ASSERT_EQ(Merge(items), kReturnCode_OK);
    for (int i = 0; i < 5; ++i) {
        std::string guid = "g-" + std::to_string(i);
        SCOPED_TRACE(guid);
        EXPECT_EQ(Stored("LibraryItemStateV2", guid, "qz_archivingState"), merged[i]);
        // Shows that the state was really written, so an archiving value that stayed was kept by
        // the merge and not by a skipped update.
        EXPECT_EQ(Stored("LibraryItemStateV2", guid, "lendable"), "TRUE");
        // Its EAN comes from the library item the luid names.
        EXPECT_EQ(Stored("LibraryItemStateV2", guid, "qz_ean"),
                  "97800000000" + std::to_string(10 + i));
    }
    EXPECT_EQ(Stored("LibraryItemStateV2", "g-orphan", "qz_uid"), "<none>");
    EXPECT_NE(ClientLog().find("Server sent LibraryItemState for which we have no LibraryItem, "
                               "guid: g-orphan"),
              std::string::npos);
    // Refusals are held until a request goes out, so a round is needed to see them.
    ASSERT_EQ(Round(QZClient::DS_LIBRARYOBJECT), kReturnCode_OK);
    ASSERT_EQ(model.Requests().back().erroracks_size(), 1);
    EXPECT_EQ(model.Requests().back().erroracks(0).guid(), "g-orphan");
}

// Follows lists through adding, updating, deleting and replacing. The name noted is the uid of the
// row, which for a list made on this device is its luid and not the guid.
TEST_F(SyncMergeTest, ListsAreNotedExceptWishlistsAndStoreNoProductRecords) {
    Edit("ListSyncV1", "l-local", {{"name", "mine"}, {"category", "1"}, {"qz_deleted", "0"}});
    community::ListSyncV1 shelf =
        synctest::ListPayload(11, "Shelf", community::SHELF, {"e1", "e2"});
    // Gives one entry a full product record, to show further down that it makes no library
    // product.
    shelf.mutable_items(0)->mutable_item()->set_ean("e1");
    shelf.mutable_items(0)->mutable_item()->set_producttype(productinfo::EBOOK);
    community::ListSyncV1 wish = synctest::ListPayload(12, "Wish", community::WISHLIST, {"e3"});
    community::ListSyncV1 mine = synctest::ListPayload(13, "Mine", community::SHELF, {});
    ASSERT_EQ(Merge({MakeItem(qzsync::LIST, qzsync::ADD, "g-shelf", "", &shelf),
                     MakeItem(qzsync::LIST, qzsync::ADD, "g-wish", "", &wish),
                     MakeItem(qzsync::LIST, qzsync::ADD, "g-mine", "l-local", &mine)}),
              kReturnCode_OK);
    // The wishlist is stored without a note. The third list matched the local row, so it is an
    // update of l-local.
    EXPECT_EQ(Changes(), (QZClient::LibraryChangeMap{{"folderAdded", {"g-shelf"}},
                                                     {"folderUpdated", {"l-local"}}}));
    // Two entries of the shelf and one of the wishlist; the third list has none.
    EXPECT_EQ(Rows("ListItemSyncV1"), 3);
    EXPECT_EQ(Rows("LibraryProductV2"), 0);
    EXPECT_EQ(Stored("ListSyncV1", "l-local", "guid"), "g-mine");

    community::ListSyncV1 renamed = synctest::ListPayload(11, "Renamed", community::SHELF, {"e9"});
    ASSERT_EQ(Merge({MakeItem(qzsync::LIST, qzsync::UPDATE, "g-shelf", "", &renamed),
                     MakeItem(qzsync::LIST, qzsync::DELETE, "g-wish", "", nullptr)}),
              kReturnCode_OK);
    // The removal of a wishlist is noted, though its arrival was not.
    EXPECT_EQ(Changes(), (QZClient::LibraryChangeMap{{"folderRemoved", {"g-wish"}},
                                                     {"folderUpdated", {"g-shelf"}}}));
    EXPECT_EQ(Stored("ListSyncV1", "g-shelf", "name"), "Renamed");
    // The entries have no identity of their own: the stored ones are replaced.
    EXPECT_EQ(Query("SELECT ean FROM ListItemSyncV1"), (std::vector<std::string>{"e9"}));

    community::ListSyncV1 replaced = synctest::ListPayload(13, "New", community::SHELF, {});
    // The guid leads to l-local, which is removed; the new row is stored under the guid. One
    // REPLACE therefore gives a removal and an update under different names.
    ASSERT_EQ(Merge({MakeItem(qzsync::LIST, qzsync::REPLACE, "g-mine", "", &replaced)}),
              kReturnCode_OK);
    EXPECT_EQ(Changes(), (QZClient::LibraryChangeMap{{"folderRemoved", {"l-local"}},
                                                     {"folderUpdated", {"g-mine"}}}));
    EXPECT_EQ(Stored("ListSyncV1", "l-local", "qz_uid"), "<none>");
    EXPECT_EQ(Stored("ListSyncV1", "g-mine", "name"), "New");
}

// A position names the ordinary EAN, but a sample is filed under its sample EAN. The state row,
// which holds both, leads from one to the other.
TEST_F(SyncMergeTest, ReadPositionsFindTheirProductThroughTheState) {
    qzsync::LibraryV2 sample = BookPayload("9780000000001", "Sample", {});
    sample.mutable_library()->set_issampleean(true);
    sample.mutable_library()->mutable_item()->set_sampleean("9780000000999");
    ASSERT_EQ(Merge({MakeItem(qzsync::LIBRARYOBJECT, qzsync::ADD, "g-s", "", &sample)}),
              kReturnCode_OK);
    qzsync::ReadPositionV1 known = synctest::PositionPayload(5, "9780000000001", "p1");
    qzsync::ReadPositionV1 unknown = synctest::PositionPayload(6, "9780000000555", "p2");
    ASSERT_EQ(Merge({MakeItem(qzsync::READPOSITION, qzsync::ADD, "g-r1", "", &known),
                     MakeItem(qzsync::READPOSITION, qzsync::ADD, "g-r2", "", &unknown)}),
              kReturnCode_OK);
    EXPECT_EQ(Stored("ReadPositionV1", "g-r1", "offset"), "p1");
    EXPECT_EQ(Stored("ReadPositionV1", "g-r2", "offset"), "p2");
    EXPECT_EQ(QZClient::Product::GetCacheEntry("9780000000999").readPositionUid, "g-r1");
    // Without a state for its EAN the position is still stored, but there is no product to cache
    // it on and no change to note.
    EXPECT_TRUE(QZClient::Product::GetCacheEntry("9780000000555").readPositionUid.empty());
    EXPECT_EQ(Changes(), (QZClient::LibraryChangeMap{{"productUpdated", {"9780000000999"}}}));
}

TEST_F(SyncMergeTest, TheChangeMapHoldsOnlyTheLastCall) {
    qzsync::BookMarkV1 mark = synctest::BookmarkPayload("e1", "1");
    ASSERT_EQ(Merge({MakeItem(qzsync::BOOKMARK, qzsync::ADD, "g1", "", &mark)}), kReturnCode_OK);
    EXPECT_EQ(Changes().size(), 1u);
    // An empty merge is a call too, so it has to clear what the last one noted.
    ASSERT_EQ(Merge({}), kReturnCode_OK);
    EXPECT_TRUE(Changes().empty());
}

// Mixes items that must be acknowledged as errors with ones that are logged or passed over. One
// stored bookmark is the target of several of them and has to come through unchanged.
TEST_F(SyncMergeTest, RefusedItemsGoBackAsErrorAcksAndLoseNothingStored) {
    Edit("BookMarkV1", "b-kept", {{"ean", "e1"}, {"guid", "g-kept"}, {"pageNumber", "3"}});
    // It has data, so it gets past the check for an empty item and is refused for the EAN it
    // lacks.
    qzsync::BookMarkV1 noEan;
    noEan.set_created(1);
    qzsync::LibraryV2 noProduct = BookPayload("e2", "t", {});
    noProduct.mutable_library()->clear_item();
    // An enum value the schema does not know leaves a required field unset.
    community::ListSyncV1 badCategory = synctest::ListPayload(5, "x", community::SHELF, {});
    std::string badCategoryBytes;
    badCategory.SerializePartialToString(&badCategoryBytes);
    // Patched in the serialized bytes, because the typed setter is meant for known values only.
    // The place is counted from the end, so it depends on which fields ListPayload fills in.
    badCategoryBytes[badCategoryBytes.size() - 3] = 0x63;  // category 99
    qzsync::BookMarkV1 mark = synctest::BookmarkPayload("e1", "9");
    // 5 << 20 is 5242880 characters, enough to exceed the limit on one item's size that the log
    // reports below.
    qzsync::BookMarkV1 huge = synctest::BookmarkPayload("e1", std::string(5 << 20, 'x'));
    // The flag tells whether the item's guid is expected among the error acknowledgements of the
    // next request.
    struct Case {
        qzsync::SyncItem item;
        bool acked;
    };
    std::vector<Case> cases = {
        {MakeRawItem(qzsync::BOOKMARK, qzsync::UPDATE, "g-kept", "b-kept", ""), true},
        {MakeRawItem(qzsync::ANNOTATION, qzsync::ADD, "g-a", "", ""), true},
        {MakeRawItem(qzsync::READPOSITION, qzsync::ADD, "g-r", "", ""), true},
        {MakeRawItem(qzsync::LIBRARYOBJECT, qzsync::ADD, "g-l", "", ""), true},
        {MakeRawItem(qzsync::LIST, qzsync::ADD, "g-li", "", ""), true},
        {MakeRawItem(qzsync::LIBRARYSTATE, qzsync::ADD, "g-st", "", ""), true},
        {MakeRawItem(qzsync::BOOKMARK, qzsync::UPDATE, "g-kept", "", "\x0a\xff\xff\xff"), true},
        {MakeItem(qzsync::BOOKMARK, qzsync::UPDATE, "g-kept", "", &noEan), true},
        // A replacement that cannot be applied removes nothing.
        {MakeRawItem(qzsync::BOOKMARK, qzsync::REPLACE, "g-kept", "", "\x0a\xff\xff\xff"), true},
        {MakeItem(qzsync::LIBRARYOBJECT, qzsync::ADD, "g-np", "", &noProduct), true},
        {MakeRawItem(qzsync::LIST, qzsync::ADD, "g-bc", "", badCategoryBytes), true},
        {synctest::WithWireValues(MakeItem(qzsync::BOOKMARK, qzsync::ADD, "g-42", "", &mark), 42,
                                  -1),
         true},
        {MakeItem(qzsync::BOOKMARK, qzsync::UPDATE, "g-kept", "", &huge), true},
        // Refused, but with nothing to name it by.
        {MakeRawItem(qzsync::BOOKMARK, qzsync::ADD, "", "", ""), false},
        // Skipped.
        {MakeItem(qzsync::LIBRARY, qzsync::ADD, "g-v1", "", &mark), false},
        {MakeItem(qzsync::DISPLAYTABLES, qzsync::ADD, "g-dt", "", &mark), false},
        {MakeItem(qzsync::LENDREQUEST, qzsync::ADD, "g-lr", "", &mark), false},
        {synctest::WithWireValues(MakeItem(qzsync::BOOKMARK, qzsync::ADD, "g-kept", "", &mark), -1,
                                  7),
         false},
    };
    std::vector<qzsync::SyncItem> items;
    std::vector<std::string> acked;
    // Expected guids are collected in item order and with repeats: g-kept is refused five times
    // and so must appear five times.
    for (const Case& c : cases) {
        items.push_back(c.item);
        if (c.acked) {
            acked.push_back(c.item.guid());
        }
    }
    ASSERT_EQ(Merge(items), kReturnCode_OK);
    // Still the value from the start: neither the refused updates nor the REPLACE got as far as
    // the row.
    EXPECT_EQ(Stored("BookMarkV1", "b-kept", "pageNumber"), "3");
    EXPECT_EQ(Query("SELECT count(*) FROM BookMarkV1"), (std::vector<std::string>{"1"}));
    for (const char* table :
         {"AnnotationV1", "ReadPositionV1", "LibraryItemV2", "LibraryItemStateV2", "ListSyncV1"}) {
        EXPECT_EQ(Rows(table), 0) << table;
    }
    EXPECT_TRUE(Changes().empty());
    std::string log = ClientLog();
    // Fragments rather than whole lines, because some messages also carry a number or an
    // identifier.
    for (const char* line :
         {"Bookmark syncitem has no data", "Annotation syncitem has no data",
          "ReadPosition syncitem has no data", "LibraryObject syncitem has no data",
          "LibraryItemV2 is missing LibraryProductV2 which is a required field!",
          "The parser's GPB root is null", "unknown Sync Category detected: 42",
          "...ignoring UNSUPPORTED item, LibraryItemV1", "Unknown SyncItem.action 7",
          "don't know what to do with DISPLAYTABLES sync data!!",
          "don't know what to do with LENDREQUEST sync data!!", "bytes, more than"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }

    ASSERT_EQ(Round(QZClient::DS_BOOKMARK), kReturnCode_OK);
    const qzsync::SyncRequestV1 request = model.Requests().back();
    std::vector<std::string> sent;
    for (const qzsync::SyncAck& ack : request.erroracks()) {
        sent.push_back(ack.guid());
    }
    // Compares the whole sequence, so a lost, doubled or reordered acknowledgement fails, as does
    // one for an item that was just skipped.
    EXPECT_EQ(sent, acked);
    // Stops the test here if there is none, as the lines below read the first entry.
    ASSERT_GT(request.erroracks_size(), 0);
    // The first case had both identifiers. The acknowledgement gives back its luid and action, so
    // the service can tell which item is meant.
    EXPECT_EQ(request.erroracks(0).luid(), "b-kept");
    EXPECT_EQ(request.erroracks(0).action(), qzsync::UPDATE);
    // Once sent, they are not sent again.
    ASSERT_EQ(Round(QZClient::DS_BOOKMARK), kReturnCode_OK);
    EXPECT_EQ(model.Requests().back().erroracks_size(), 0);
}

// An update replaces a note's child rows. The action has to be checked before the old ones are
// removed, or an unknown one would leave the note without its position.
TEST_F(SyncMergeTest, AnUnknownActionRemovesNoStoredChild) {
    qzsync::AnnotationV1 note = synctest::NotePayload("e1", "first", "10");
    ASSERT_EQ(Merge({MakeItem(qzsync::ANNOTATION, qzsync::ADD, "g-n", "", &note)}), kReturnCode_OK);
    qzsync::AnnotationV1 moved = synctest::NotePayload("e1", "second", "20");
    // The helper rewrites category and action in that order, and -1 leaves a value alone, so this
    // item keeps its category and gets action 9.
    ASSERT_EQ(Merge({synctest::WithWireValues(
                  MakeItem(qzsync::ANNOTATION, qzsync::UPDATE, "g-n", "", &moved), -1, 9)}),
              kReturnCode_OK);
    EXPECT_EQ(Stored("AnnotationV1", "g-n", "note"), "first");
    EXPECT_EQ(Query("SELECT startAbsOffset FROM AnnotationPostitionV1"),
              (std::vector<std::string>{"10"}));
}

// Each input here could make a merge run without end or grow without limit. All go into one call,
// so the good items must be stored although the big one is refused.
TEST_F(SyncMergeTest, HostileTreesAreBoundedAndCyclesEnd) {
    // Links that form a cycle under a stored note: replacing its children still ends.
    qzsync::AnnotationV1 note = synctest::NotePayload("e1", "first", "10");
    ASSERT_EQ(Merge({MakeItem(qzsync::ANNOTATION, qzsync::ADD, "g-n", "", &note)}), kReturnCode_OK);
    // The position's uid is made up by the client, so it has to be read back before a link can
    // start from it.
    std::string position = Query("SELECT qz_uid FROM AnnotationPostitionV1").front();
    // The chain now runs from note to position and back to the note. A removal that just followed
    // links would not stop.
    Link("AnnotationPostitionV1", position, "AnnotationV1", "g-n", "loop");
    // Lists that name each other as parents are only fields.
    community::ListSyncV1 a = synctest::ListPayload(1, "a", community::FOLDER, {});
    // Neither parent is checked against the stored lists, so g-la can name g-lb before that one
    // has arrived.
    a.set_parentluid("g-lb");
    community::ListSyncV1 b = synctest::ListPayload(2, "b", community::FOLDER, {});
    b.set_parentluid("g-la");
    // More rows than one object may bring.
    std::vector<std::string> many(20001, "e");
    community::ListSyncV1 big = synctest::ListPayload(3, "big", community::SHELF, many);
    qzsync::AnnotationV1 moved = synctest::NotePayload("e1", "second", "20");
    ASSERT_EQ(Merge({MakeItem(qzsync::ANNOTATION, qzsync::UPDATE, "g-n", "", &moved),
                     MakeItem(qzsync::LIST, qzsync::ADD, "g-la", "", &a),
                     MakeItem(qzsync::LIST, qzsync::ADD, "g-lb", "", &b),
                     MakeItem(qzsync::LIST, qzsync::ADD, "g-big", "", &big)}),
              kReturnCode_OK);
    EXPECT_EQ(Stored("AnnotationV1", "g-n", "note"), "second");
    EXPECT_EQ(Query("SELECT startAbsOffset FROM AnnotationPostitionV1"),
              (std::vector<std::string>{"20"}));
    EXPECT_EQ(Stored("ListSyncV1", "g-la", "parentLuid"), "g-lb");
    EXPECT_EQ(Stored("ListSyncV1", "g-lb", "parentLuid"), "g-la");
    // The list is refused as a whole: neither its own row nor the first 20000 entries are left
    // behind.
    EXPECT_EQ(Stored("ListSyncV1", "g-big", "qz_uid"), "<none>");
    EXPECT_EQ(Rows("ListItemSyncV1"), 0);
    EXPECT_NE(ClientLog().find("rows, more than"), std::string::npos);
    // SQLite's own check of the file, which answers with the single row "ok" if it finds nothing
    // wrong.
    EXPECT_EQ(Query("PRAGMA integrity_check"), (std::vector<std::string>{"ok"}));
}

// Four bookmarks meet an UPDATE, a REPLACE, a DELETE and an undisturbed UPDATE. A row changed
// after the request was built keeps the user's value, except that a DELETE still removes it.
TEST_F(SyncMergeTest, ARoundKeepsTheUsersNewerChangeButAppliesADelete) {
    Edit("BookMarkV1", "b-edit", {{"ean", "e1"}, {"pageNumber", "1"}});
    Edit("BookMarkV1", "b-swap", {{"ean", "e2"}, {"pageNumber", "1"}});
    Edit("BookMarkV1", "b-gone", {{"ean", "e3"}, {"pageNumber", "1"}});
    Edit("BookMarkV1", "b-theirs", {{"ean", "e4"}, {"pageNumber", "1"}});
    // Row stamps count in whole seconds. Starting on a new one puts the edits above clearly before
    // the request, so they do not look like changes made during it.
    StartOfSecond();
    // This first round sends the rows up and brings back their guids, which the replies below need
    // to name them.
    ASSERT_EQ(Round(QZClient::DS_BOOKMARK), kReturnCode_OK);
    std::map<std::string, std::string> guids;
    for (const char* uid : {"b-edit", "b-swap", "b-gone", "b-theirs"}) {
        guids[uid] = Stored("BookMarkV1", uid, "guid");
    }
    // While the next request is with the service, the user changes three of them.
    model.onRequest = [this](const qzsync::SyncRequestV1&) {
        // The hook runs once the request has been built and before its answer is merged, which is
        // the gap this test is about.
        Edit("BookMarkV1", "b-edit", {{"pageNumber", "user"}});
        Edit("BookMarkV1", "b-swap", {{"pageNumber", "user"}});
        Edit("BookMarkV1", "b-gone", {{"pageNumber", "user"}});
    };
    // The map is captured by reference; that holds because the hook is cleared before the test
    // ends.
    model.editReply = [&guids](const qzsync::SyncRequestV1&, qzsync::SyncResponseV1& reply) {
        // One payload serves three rows. It carries the EAN e1 for each, so only the page number
        // is compared afterwards.
        qzsync::BookMarkV1 theirs = synctest::BookmarkPayload("e1", "service");
        *reply.add_items() =
            MakeItem(qzsync::BOOKMARK, qzsync::UPDATE, guids["b-edit"], "", &theirs);
        *reply.add_items() =
            MakeItem(qzsync::BOOKMARK, qzsync::REPLACE, guids["b-swap"], "", &theirs);
        *reply.add_items() =
            MakeItem(qzsync::BOOKMARK, qzsync::DELETE, guids["b-gone"], "", nullptr);
        *reply.add_items() =
            MakeItem(qzsync::BOOKMARK, qzsync::UPDATE, guids["b-theirs"], "", &theirs);
    };
    ASSERT_EQ(Round(QZClient::DS_BOOKMARK), kReturnCode_OK);
    // Both hooks have to go before the last round, which would otherwise edit the rows and send
    // the same items again.
    model.onRequest = nullptr;
    model.editReply = nullptr;
    // The service's value was passed over for this row and the next, as their stamps are not older
    // than the request.
    EXPECT_EQ(Stored("BookMarkV1", "b-edit", "pageNumber"), "user");
    EXPECT_EQ(Stored("BookMarkV1", "b-swap", "pageNumber"), "user");
    EXPECT_EQ(Stored("BookMarkV1", "b-gone", "qz_uid"), "<none>");
    EXPECT_EQ(Stored("BookMarkV1", "b-theirs", "pageNumber"), "service");
    // Moves past the second of the user's edits, so the next request takes them as finished
    // changes.
    StartOfSecond();
    ASSERT_EQ(Round(QZClient::DS_BOOKMARK), kReturnCode_OK);
    std::vector<std::pair<std::string, int>> sent = synctest::ItemsOf(model.Requests().back());
    std::sort(sent.begin(), sent.end());
    // The kept edits are not lost: they go up as updates, since both rows have a guid. The deleted
    // row and the one that took the service's value have nothing to send.
    EXPECT_EQ(sent, (std::vector<std::pair<std::string, int>>{{"b-edit", qzsync::UPDATE},
                                                              {"b-swap", qzsync::UPDATE}}));
}

}  // namespace
