// User lists: placing, moving and removing lists within their category, the order of
// GetAllLists, and the entries' places through AddItem, RemoveItem and GetContents.
#include <gtest/gtest.h>

#include "DataStore.h"
#include "LibraryTestSupport.h"
#include "Lists.h"

using QZClient::List;
using QZClient::ListItem;
using QZClient::Lists;

namespace {

// Drives user lists through the public calls and compares the places left behind with the rows of
// the store. Places start at 1 and are counted per category for lists and per list for entries. A
// test makes lists with makeList, changes them through the shared Lists object, and reads the rows
// back as text. List and ListItem objects work as views by identifier: what they write can wait in
// the row cache after the view is gone, and flush commits it, so a test flushes before it checks
// such writes.
class ListsTest : public librarytest::LibraryFixture {
  protected:
    // A list placed at the end of the category, by the view form.
    List makeList(const std::string& id, int32_t category = QZClient::LIST_CATEGORY_SHELF) {
        List list(id);
        list["name"] = "list " + id;
        list["category"] = std::to_string(category);
        // A non-fatal check, because gtest's ASSERT macros need a function returning void and this
        // one returns the list.
        EXPECT_EQ(lists.CreateList(list), kReturnCode_OK);
        return list;
    }
    std::string position(const std::string& id) { return stored("ListSyncV1", id, "position"); }
    std::string listpos(const std::string& id) { return stored("ListItemSyncV1", id, "listpos"); }
    std::vector<std::string> ids(const std::list<List>& found) {
        std::vector<std::string> out;
        for (const List& list : found) {
            out.push_back(list.GetID());
        }
        return out;
    }
    // Counts from now on the updates of a list's place or stamp (the stamps are first set
    // back, so that any stamped write shows).
    void countUpdates() {
        QZInternal::DataStore::DataStoreAutoTransaction store(false);
        // Runs before the trigger exists, so this bulk change of the stamps is not counted itself.
        ASSERT_FALSE(store->execute("UPDATE ListSyncV1 SET qz_modified = 0").failed());
        ASSERT_FALSE(store->execute("CREATE TABLE test_updates(uid TEXT)").failed());
        // IS NOT treats NULL as a value, where <> would give NULL and skip the row, so a place
        // going from unset to set counts too. One row is logged for each changed list.
        ASSERT_FALSE(store
                         ->execute("CREATE TRIGGER count_updates AFTER UPDATE ON ListSyncV1 "
                                   "WHEN OLD.position IS NOT NEW.position OR OLD.qz_modified IS "
                                   "NOT NEW.qz_modified BEGIN INSERT INTO test_updates VALUES "
                                   "(NEW.qz_uid); END")
                         .failed());
    }
    // Counts rows of the file only, so pending writes must be flushed before this is asked.
    int updates() { return rowCount("test_updates"); }

    Lists lists;
};

TEST_F(ListsTest, CreatePlacesAtTheEndOfItsCategory) {
    for (const char* id : {"L1", "L2", "L3"}) {
        makeList(id);
    }
    // Made after three shelf lists and still placed at 1, not 4: each category is numbered on its
    // own.
    makeList("W1", QZClient::LIST_CATEGORY_WISHLIST);
    EXPECT_EQ(position("L1"), "1");
    EXPECT_EQ(position("L2"), "2");
    EXPECT_EQ(position("L3"), "3");
    EXPECT_EQ(position("W1"), "1");
    EXPECT_EQ(stored("ListSyncV1", "W1", "category"), "0");

    // A list that already has a place is refused and keeps it.
    List placed("P");
    placed["category"] = "1";
    placed["position"] = 3;
    ReturnCode rc = lists.CreateList(placed);
    EXPECT_EQ(rc, kReturnCode_IllegalArgumentException);
    EXPECT_EQ(rc.GetLine(), -1);
    EXPECT_EQ(placed.getPosition(), 3u);
    // An unset place reads as 0. Since real places start at 1, 0 can stand for "not placed".
    EXPECT_EQ(List("nowhere").getPosition(), 0u);
}

// A move shifts only the lists between the old and the new place. In "4 to 2", L4 takes 2 while L2
// and L3 go up by one to 3 and 4; in "2 to 4", L3 and L4 go down by one to 2 and 3. A removal
// closes the gap behind the list. Valid targets run from 1 to the number of lists, so with five
// lists both 0 and 6 are refused and nothing shifts.
TEST_F(ListsTest, MoveAndRemoveTable) {
    struct Case {
        const char* name;
        bool remove;
        int list;  // 1-based among L1..L5 (their places at the start)
        // Not read when remove is set, hence the 0 in those rows.
        int to;
        QZReturnCode result;
        // A removed list keeps its own number, so after "remove 2" both L2 (deleted) and L3 (live)
        // hold 2.
        std::vector<std::string> places;  // of L1..L5 afterwards
    };
    const Case cases[] = {
        {"4 to 2", false, 4, 2, kReturnCode_OK, {"1", "3", "4", "2", "5"}},
        {"2 to 4", false, 2, 4, kReturnCode_OK, {"1", "4", "2", "3", "5"}},
        {"5 to 1", false, 5, 1, kReturnCode_OK, {"2", "3", "4", "5", "1"}},
        {"to 0", false, 3, 0, kReturnCode_IllegalArgumentException, {"1", "2", "3", "4", "5"}},
        {"to count + 1",
         false,
         3,
         6,
         kReturnCode_IllegalArgumentException,
         {"1", "2", "3", "4", "5"}},
        {"remove 2", true, 2, 0, kReturnCode_OK, {"1", "2", "2", "3", "4"}},
        {"remove 5", true, 5, 0, kReturnCode_OK, {"1", "2", "3", "4", "5"}},
    };
    // Each case in a category of its own, five lists placed 1..5 with an entry on the one
    // that moves or goes.
    int category = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++category;
        std::vector<List> made;
        for (int i = 1; i <= 5; ++i) {
            // The category is part of the identifier, as in "11-L1", because all cases share one
            // database and an identifier used twice would reach the row of an earlier case.
            made.push_back(makeList(std::to_string(category) + "-L" + std::to_string(i), category));
        }
        const std::string entry = std::to_string(category) + "-E";
        made[c.list - 1].AddItem(ListItem(entry));
        // Commits the entry and empties the cache, so the call under test has to work from stored
        // rows.
        flush();
        ReturnCode rc =
            c.remove ? lists.RemoveList(made[c.list - 1]) : lists.MoveList(made[c.list - 1], c.to);
        EXPECT_EQ(rc, c.result);
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(position(made[i].GetID()), c.places[i]) << "L" << i + 1;
        }
        // Refused moves expect "0" as well: neither the list nor its entry may be marked by a call
        // that fails.
        std::string deleted = c.remove ? "1" : "0";
        EXPECT_EQ(stored("ListSyncV1", made[c.list - 1].GetID(), "qz_deleted"), deleted);
        EXPECT_EQ(stored("ListItemSyncV1", entry, "qz_deleted"), deleted);
        EXPECT_EQ(listpos(entry), "1");  // an entry removed with its list keeps its place
    }
}

// A move to the place a list already holds must succeed without touching a row, not even to renew
// a stamp.
TEST_F(ListsTest, MoveToItsOwnPlaceWritesNothing) {
    std::vector<List> made;
    for (const char* id : {"L1", "L2", "L3"}) {
        made.push_back(makeList(id));
    }
    flush();
    countUpdates();
    EXPECT_EQ(lists.MoveList(made[1], 2), kReturnCode_OK);
    flush();
    EXPECT_EQ(updates(), 0);
    EXPECT_EQ(lists.MoveList(made[1], 1), kReturnCode_OK);
    flush();
    // L2 goes from 2 to 1 and L1 from 1 to 2, which makes two updates; L3 lies outside the move
    // and is not written.
    EXPECT_EQ(updates(), 2);
}

// Removal shifts the lists behind the given place, so a place that is not that of a live list must
// be refused before anything shifts. The three refused kinds are no place, a place beyond the end,
// and the kept place of a deleted list.
TEST_F(ListsTest, RemoveRefusesUnplacedAndDeletedLists) {
    std::vector<List> made;
    for (const char* id : {"L1", "L2", "L3", "L4"}) {
        made.push_back(makeList(id));
    }
    List unplaced("U");
    unplaced["category"] = "1";
    EXPECT_EQ(lists.RemoveList(unplaced), kReturnCode_IllegalArgumentException);
    List beyond("B");
    beyond["category"] = "1";
    // 9 is more than the number of lists this test makes, so no list can rightly stand there.
    beyond["position"] = 9;
    EXPECT_EQ(lists.RemoveList(beyond), kReturnCode_IllegalArgumentException);
    flush();

    ASSERT_EQ(lists.RemoveList(made[1]), kReturnCode_OK);
    EXPECT_EQ(position("L3"), "2");
    EXPECT_EQ(position("L4"), "3");
    // Found by identifier still, but its kept place 2 would shift the live lists again.
    List again("x");
    ASSERT_EQ(lists.GetListById("L2", again), kReturnCode_OK);
    EXPECT_EQ(lists.RemoveList(again), kReturnCode_IllegalArgumentException);
    EXPECT_EQ(lists.MoveList(again, 1), kReturnCode_IllegalArgumentException);
    // Writes out whatever the two refused calls may have left pending, so a wrong shift would show
    // in the checks below.
    flush();
    EXPECT_EQ(position("L1"), "1");
    EXPECT_EQ(position("L2"), "2");
    EXPECT_EQ(position("L3"), "2");
    EXPECT_EQ(position("L4"), "3");
}

TEST_F(ListsTest, GetAllListsOrderAndLookups) {
    storetest::LogCapture log;
    EXPECT_TRUE(lists.GetAllLists(QZClient::LIST_CATEGORY_COURSE).empty());
    EXPECT_TRUE(log.contains("Can't find Lists."));

    // Places written by hand: ties come in identifier order, -1 merges the categories.
    const std::pair<const char*, std::pair<int, int>> rows[] = {
        {"b", {1, 2}}, {"a", {1, 2}}, {"c", {0, 1}}, {"d", {2, 3}}, {"e", {1, 1}}};
    for (const auto& row : rows) {
        // The view ends with each round, but the fields written through it stay pending in the
        // cache until the flush below.
        List list(row.first);
        list["category"] = std::to_string(row.second.first);
        list["position"] = row.second.second;
    }
    List deleted("f");
    deleted["category"] = "1";
    deleted["position"] = 1;
    flush();
    lib->markDeleted("ListSyncV1", "f", true);

    // Sorted by category, then place, then identifier: c (0,1), e (1,1), a and b (both 1,2), d
    // (2,3). The deleted f would stand beside e at (1,1) but is left out.
    EXPECT_EQ(ids(lists.GetAllLists(-1)), (std::vector<std::string>{"c", "e", "a", "b", "d"}));
    EXPECT_EQ(ids(lists.GetAllLists(1)), (std::vector<std::string>{"e", "a", "b"}));

    List found("unchanged");
    // Looking up by identifier finds deleted lists too, unlike the listing, and turns the passed
    // view to the found record.
    EXPECT_EQ(lists.GetListById("f", found), kReturnCode_OK);
    EXPECT_EQ(found.GetID(), "f");
    EXPECT_EQ(found.GetTableName(), "ListSyncV1");
    ReturnCode missing = lists.GetListById("nope", found);
    EXPECT_EQ(missing, kReturnCode_NotFoundException);
    // A failed lookup leaves the view on the record it had before.
    EXPECT_EQ(found.GetID(), "f");
}

// Unlike the view form, this form stores the place it is given, here 7 in an empty category, and
// leaves the commit to whoever commits next.
TEST_F(ListsTest, CreateByFieldsWaitsForTheNextCommit) {
    EXPECT_EQ(lists.CreateList("Holiday", "beach reads", QZClient::LIST_CATEGORY_USERLIST, 7),
              kReturnCode_OK);
    EXPECT_EQ(rowCount("ListSyncV1"), 0);
    flush();
    storetest::RawDb raw(path);
    EXPECT_EQ(raw.rows("SELECT name, description, category, position FROM ListSyncV1"),
              (std::vector<std::vector<std::string>>{{"Holiday", "beach reads", "2", "7"}}));
}

TEST_F(ListsTest, AddItemPlaces) {
    List list = makeList("L");
    ListItem first("E1");
    first["ean"] = "111";
    EXPECT_EQ(list.AddItem(first), kReturnCode_OK);
    EXPECT_EQ(listpos("E1"), "1");
    // The row holds a description even when none was written.
    EXPECT_EQ(stored("ListItemSyncV1", "E1", "description"), "");

    ListItem high("E2");
    list.AddItem(high);
    // Overwrites the 2 that AddItem gave, which opens a gap from 2 to 6. The next entry goes one
    // past the highest place, 7 + 1 = 8, and not to the count plus one, 3.
    high["listpos"] = 7;
    flush();
    ListItem third("E3");
    list.AddItem(third);
    EXPECT_EQ(listpos("E3"), "8");
    EXPECT_EQ(listpos("E1"), "1");  // the gap stays

    // Added again: one link, moved one past the highest of the others.
    EXPECT_EQ(list.AddItem(first), kReturnCode_OK);
    EXPECT_EQ(listpos("E1"), "9");
    EXPECT_EQ(linkCount("ListSyncV1", "L", "items", "ListItemSyncV1"), 3);
    EXPECT_EQ(stored("ListItemSyncV1", "E1", "ean"), "111");

    // The EAN form appends whatever number it is given.
    EXPECT_EQ(list.AddItem("222", 1, "from the shop"), kReturnCode_OK);
    // The EAN form hands back no identifier, so the row is looked up by its EAN. Its place is 9 +
    // 1 = 10, not the 1 passed in.
    storetest::RawDb raw(path);
    EXPECT_EQ(raw.rows("SELECT ean, listpos, description FROM ListItemSyncV1 WHERE ean = '222'"),
              (std::vector<std::vector<std::string>>{{"222", "10", "from the shop"}}));
    EXPECT_EQ(linkCount("ListSyncV1", "L", "items", "ListItemSyncV1"), 4);
}

TEST_F(ListsTest, RemoveItemRenumbersAndContentsSkipRemoved) {
    List list = makeList("L");
    std::vector<ListItem> entries;
    // Added out of identifier order on purpose. Merely closing the gap left by E3 would give E4 1,
    // E1 2, E2 3; numbering afresh by identifier gives E1 1, E2 2, E4 3.
    for (const char* id : {"E4", "E1", "E3", "E2"}) {
        entries.emplace_back(id);
        list.AddItem(entries.back());
    }
    EXPECT_EQ(listpos("E4"), "1");
    EXPECT_EQ(listpos("E2"), "4");
    // A fresh view with the same identifier is enough to remove the entry. Its row stays, marked
    // deleted and with the place -1.
    EXPECT_EQ(list.RemoveItem(ListItem("E3")), kReturnCode_OK);
    EXPECT_EQ(listpos("E3"), "-1");
    EXPECT_EQ(stored("ListItemSyncV1", "E3", "qz_deleted"), "1");
    // The others in identifier order, whatever their places were.
    EXPECT_EQ(listpos("E1"), "1");
    EXPECT_EQ(listpos("E2"), "2");
    EXPECT_EQ(listpos("E4"), "3");

    std::vector<std::string> contents;
    for (const ListItem& item : list.GetContents()) {
        contents.push_back(item.GetID());
        EXPECT_EQ(item.GetTableName(), "ListItemSyncV1");
    }
    EXPECT_EQ(contents, (std::vector<std::string>{"E1", "E2", "E4"}));
    // A list that was never stored has no contents, and asking for them is no error.
    EXPECT_TRUE(List("empty").GetContents().empty());
}

}  // namespace
