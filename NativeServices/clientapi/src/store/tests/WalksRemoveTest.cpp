// Walks over ancestors and descendants, and soft and hard removal of object families.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <ctime>
#include <memory>

#include "Librarian.h"
#include "StoreTestSupport.h"

using namespace QZInternal;
using Strings = std::list<std::string>;
using Refs = std::list<ObjectRef>;
using Rows = std::vector<std::vector<std::string>>;

namespace {

// Adds a small family of three levels to the fixture: prod has the child pair, and pair has the
// children small and large.
class WalksTest : public storetest::LibrarianFixture {
  protected:
    // A product with an image pair of two images, and a list with two items.
    void family() {
        // The rows are written past the librarian, while the links go through it. The stamp 5000
        // is five seconds after the epoch in milliseconds, so any stamp set during a test is
        // clearly later.
        storetest::RawDb raw(path);
        raw.exec("INSERT INTO LibraryProductV2 (qz_uid, qz_modified) VALUES ('prod', 5000)");
        raw.exec("INSERT INTO ImagePairV1 (qz_uid, qz_modified) VALUES ('pair', 5000)");
        raw.exec(
            "INSERT INTO ImageV1 (qz_uid, qz_modified) VALUES ('small', 5000), ('large', "
            "5000)");
        link("LibraryProductV2", "prod", "ImagePairV1", "pair", "image");
        link("ImagePairV1", "pair", "ImageV1", "small", "smallImage");
        link("ImagePairV1", "pair", "ImageV1", "large", "largeImage");
    }
};

TEST_F(WalksTest, AncestorsAndDescendants) {
    family();
    // The nearest ancestor comes first: the pair, then the product above it.
    EXPECT_EQ(lib->findAllParents("ImageV1", "small"),
              (Refs{{"pair", "ImagePairV1"}, {"prod", "LibraryProductV2"}}));
    // Given a type, the walk passes through the pair but lists only images, in uid order, although
    // small was linked before large.
    EXPECT_EQ(lib->findAllChildren("LibraryProductV2", "prod", "ImageV1"),
              (Strings{"large", "small"}));
    auto all = lib->findAllChildren("LibraryProductV2", "prod");
    EXPECT_EQ(all.size(), 3u);
    EXPECT_EQ(all.count("pair"), 1u);
    EXPECT_TRUE(lib->findAllParents(Refs{}).empty());
    EXPECT_TRUE(lib->findAllChildren("ImageV1", "small").empty());

    // Common parents only; a child listed twice needs two links to count.
    link("ImagePairV1", "other", "ImageV1", "large");
    EXPECT_EQ(lib->findAllParents(Refs{{"small", "ImageV1"}, {"large", "ImageV1"}}),
              (Refs{{"pair", "ImagePairV1"}}));
    // The same child twice asks for a parent with two links to it. The pair links to small once,
    // so nothing qualifies.
    EXPECT_TRUE(lib->findAllParents(Refs{{"small", "ImageV1"}, {"small", "ImageV1"}}).empty());
    // The image large now has two parents, pair and other, and the first in uid order is returned.
    EXPECT_EQ(lib->findParent(Refs{{"large", "ImageV1"}}), ObjectRef("other", "ImagePairV1"));

    // Reached along two paths: listed twice.
    link("LibraryProductV2", "prod", "ImagePairV1", "other");
    // The two paths to large run through pair and through other, while small is reached through
    // pair alone.
    EXPECT_EQ(lib->findAllChildren("LibraryProductV2", "prod", "ImageV1"),
              (Strings{"large", "large", "small"}));

    // findEx: the target-table parents shared by the rows the criteria find.
    storetest::RawDb raw(path);
    raw.exec("UPDATE ImageV1 SET url = 'u-' || qz_uid");
    FindCriteria criteria;
    criteria.add("ImageV1", "url", "u-small");
    EXPECT_EQ(lib->findEx("ImagePairV1", criteria), Strings{"pair"});
    EXPECT_EQ(lib->findFirstEx("ImagePairV1", criteria), "pair");
    // No row matches the second criterion, so no parent can be shared by both, and the empty
    // result has to win over the match of the first.
    criteria.add("ImageV1", "url", "u-none");
    EXPECT_TRUE(lib->findEx("ImagePairV1", criteria).empty());
    EXPECT_EQ(lib->findFirstEx("ImagePairV1", criteria), "");

    // A cycle of links ends the walks.
    link("ImageV1", "small", "LibraryProductV2", "prod");
    // The new link closes the ring small, prod, pair, small. What matters is that both calls
    // return at all, so the check is no stricter than a result that is not empty.
    EXPECT_FALSE(lib->findAllParents("ImageV1", "small").empty());
    EXPECT_FALSE(lib->findAllChildren("LibraryProductV2", "prod").empty());
}

TEST_F(WalksTest, SoftDeletionMarksTheFamily) {
    family();
    (*lib)["LinkV1"]["unrelated"]["name"] = "saved first";
    // Taken in whole seconds before the call, hence the division by 1000 below: the new stamps are
    // milliseconds but always whole seconds, as the remainder check shows.
    time_t before = std::time(nullptr);
    EXPECT_EQ(lib->markDeleted("LibraryProductV2", "prod", true), kReturnCode_OK);
    EXPECT_TRUE(lib->getTables().empty());  // every cached row saved and dropped
    storetest::RawDb raw(path);
    EXPECT_EQ(raw.value("SELECT name FROM LinkV1"), "saved first");
    for (const char* table : {"LibraryProductV2", "ImagePairV1", "ImageV1"}) {
        for (const auto& row :
             raw.rows(std::string("SELECT qz_deleted, qz_modified FROM ") + table)) {
            EXPECT_EQ(row[0], "1") << table;
            EXPECT_GE(std::stoll(row[1]) / 1000, before) << table;
            EXPECT_EQ(std::stoll(row[1]) % 1000, 0) << table;
        }
    }
    // Only the images are unmarked, so the next call has to reach them again from the pair. This
    // time the last argument is false, and the descendants are marked all the same.
    raw.exec("UPDATE ImageV1 SET qz_deleted = 0");
    EXPECT_EQ(lib->markDeleted("ImagePairV1", "pair", false), kReturnCode_OK);
    EXPECT_EQ(raw.rows("SELECT qz_deleted FROM ImageV1"), (Rows{{"1"}, {"1"}}));
}

TEST_F(WalksTest, RemovingAFamilyKeepsSharedChildren) {
    family();
    // The product prod2 has no row either; its link is enough to count as a second parent.
    link("LibraryProductV2", "prod2", "ImagePairV1", "pair");
    storetest::RawDb raw(path);
    // The pair still has parents: its images and their links go, its own row stays.
    EXPECT_EQ(lib->removeFamily("ImagePairV1", "pair"), kReturnCode_OK);
    EXPECT_EQ(raw.value("SELECT count(*) FROM ImageV1"), "0");
    EXPECT_EQ(raw.value("SELECT count(*) FROM ImagePairV1"), "1");
    // Both links to the pair from above remain, while the two from the pair to its images are
    // gone.
    EXPECT_EQ(raw.rows("SELECT p_id FROM qz_internal_link_table ORDER BY p_id"),
              (Rows{{"prod"}, {"prod2"}}));

    // remove: the row goes although it had parents, and no link names it any more.
    EXPECT_EQ(lib->remove("ImagePairV1", "pair"), kReturnCode_OK);
    EXPECT_EQ(raw.value("SELECT count(*) FROM ImagePairV1"), "0");
    EXPECT_EQ(raw.value("SELECT count(*) FROM qz_internal_link_table"), "0");

    storetest::LogCapture log;
    // An empty uid is refused before anything is removed, and the log names the table and the
    // empty uid.
    EXPECT_EQ(lib->remove("ImagePairV1", ""), kReturnCode_IllegalArgumentException);
    EXPECT_TRUE(log.contains("invalid (empty) parameter, table:[ImagePairV1] uid:[]"));
}

// A remove whose links as a parent cannot be deleted says so and leaves the row and what hangs
// below it as they were.
TEST_F(WalksTest, ARemoveWhoseLinksCannotGoKeepsTheRowAndSaysSo) {
    family();
    storetest::RawDb raw(path);
    // The trigger stops the deletion of links in which the pair is the parent. The link from prod
    // names it as the child and is not covered.
    ASSERT_EQ(raw.exec("CREATE TRIGGER keep_links BEFORE DELETE ON qz_internal_link_table WHEN "
                       "old.p_id = 'pair' BEGIN SELECT RAISE(ABORT, 'kept'); END"),
              SQLITE_OK);
    storetest::LogCapture log;
    EXPECT_TRUE(lib->remove("ImagePairV1", "pair").failed());
    EXPECT_TRUE(log.contains("remove table:[ImagePairV1] uid:[pair]"));
    EXPECT_EQ(raw.value("SELECT count(*) FROM ImagePairV1"), "1");
    EXPECT_EQ(raw.value("SELECT count(*) FROM ImageV1"), "2");
    // All three links are still there, including the one from prod that the trigger would have let
    // go, so the failed removal left no half-finished state.
    EXPECT_EQ(raw.value("SELECT count(*) FROM qz_internal_link_table"), "3");
}

TEST_F(WalksTest, RemoveFamilyOfARootAndRemoveRow) {
    family();
    storetest::RawDb raw(path);
    // A second pair with two parents, prod and list, next to the first pair, which belongs to prod
    // alone.
    raw.exec("INSERT INTO ImagePairV1 (qz_uid) VALUES ('shared')");
    link("LibraryProductV2", "prod", "ImagePairV1", "shared");
    link("ListSyncV1", "list", "ImagePairV1", "shared");
    (*lib)["LibraryProductV2"]["prod"]["ean"] = "unsaved, dropped with the row";
    EXPECT_EQ(lib->removeFamily("LibraryProductV2", "prod"), kReturnCode_OK);
    EXPECT_EQ(raw.value("SELECT count(*) FROM LibraryProductV2"), "0");
    // The first pair went with its images because prod was its only parent. The shared pair keeps
    // its row and its link from list.
    EXPECT_EQ(raw.rows("SELECT qz_uid FROM ImagePairV1"), (Rows{{"shared"}}));
    EXPECT_EQ(raw.rows("SELECT p_id, c_id FROM qz_internal_link_table"),
              (Rows{{"list", "shared"}}));
    // The cached row must be gone as well as the stored one, since it holds a change that has not
    // been saved.
    EXPECT_EQ((*lib)["LibraryProductV2"].getRows().count("prod"), 0u);

    // removeRow deletes a child that another object links to, with that link.
    raw.exec("INSERT INTO ListSyncV1 (qz_uid) VALUES ('list2')");
    link("ListSyncV1", "list2", "ImagePairV1", "shared");
    // There is no ListSyncV1 row named list, just its link, and the call still succeeds and
    // removes the child. Unlike removeFamily, it does not spare a child that list2 links to as
    // well.
    EXPECT_EQ(lib->removeRow("ListSyncV1", "list"), kReturnCode_OK);
    EXPECT_EQ(raw.value("SELECT count(*) FROM ImagePairV1"), "0");
    EXPECT_EQ(raw.value("SELECT count(*) FROM qz_internal_link_table"), "0");
}

TEST_F(WalksTest, RemovingATableCountsUnsetSideloadingAsNotSideloaded) {
    storetest::RawDb raw(path);
    raw.exec(
        "INSERT INTO LibraryItemV2 (qz_uid, qz_sideloaded) VALUES ('side', 1), ('zero', 0), "
        "('unset', NULL)");
    // With false the sideloaded row is kept. A plain comparison with 0 would miss the NULL row,
    // because NULL compares as neither equal nor unequal in SQL.
    EXPECT_EQ(lib->removeTable("LibraryItemV2", false), kReturnCode_OK);
    EXPECT_EQ(raw.rows("SELECT qz_uid FROM LibraryItemV2"), (Rows{{"side"}}));
    EXPECT_EQ(lib->removeTable("LibraryItemV2", true), kReturnCode_OK);
    EXPECT_EQ(raw.value("SELECT count(*) FROM LibraryItemV2"), "0");

    storetest::LogCapture log;
    // The table exists but was emptied above, and having no rows to remove is reported as not
    // found.
    ReturnCode empty = lib->removeTable("LibraryItemV2", true);
    EXPECT_EQ(empty, kReturnCode_NotFoundException);
    EXPECT_EQ(empty.GetInfo(), "search returned empty list");
    EXPECT_TRUE(log.contains("Can't find tablename [LibraryItemV2]"));
    EXPECT_EQ(lib->removeTable("", true), kReturnCode_IllegalArgumentException);
}

TEST_F(WalksTest, TemporaryProductsAreFlushed) {
    (*lib)["ProductV2"]["t"]["qz_temp"] = "1";
    (*lib)["ProductV2"]["k"]["qz_temp"] = "0";
    // The rows are committed first, so that the flush finds them in the database: t is marked
    // temporary and goes, k stays.
    ASSERT_EQ(lib->commit(true), kReturnCode_OK);
    EXPECT_EQ(lib->flushTempProducts(), kReturnCode_OK);
    storetest::RawDb raw(path);
    EXPECT_EQ(raw.rows("SELECT qz_uid FROM ProductV2"), (Rows{{"k"}}));
}

// Two objects that name each other as children: every recursion over the family returns.
TEST_F(WalksTest, RecursionsEndAtACycleOfLinks) {
    // The two links form the shortest ring between two rows: list has the child item, and item has
    // the child list. Each call below must end by itself and still treat both rows.
    storetest::RawDb raw(path);
    raw.exec("INSERT INTO ListSyncV1 (qz_uid, name) VALUES ('list', 'shelf')");
    raw.exec("INSERT INTO ListItemSyncV1 (qz_uid, ean) VALUES ('item', '978')");
    link("ListSyncV1", "list", "ListItemSyncV1", "item", "items");
    link("ListItemSyncV1", "item", "ListSyncV1", "list", "owner");

    std::unique_ptr<KVTree> tree(lib->kvtreeFromRow("ListSyncV1", "list"));
    ASSERT_EQ(tree->m_children->count("items"), 1u);
    KVTree* item = tree->m_children->find("items")->second;
    EXPECT_EQ((*item->m_attributes)["ean"], "978");
    EXPECT_TRUE(item->m_children->empty());  // the link back is not followed

    ObjectEntry entry = lib->nodeFromRow("ListSyncV1", "list");
    ASSERT_EQ(entry.m_children["item"].size(), 1u);
    // The entry form also stops at the link back: item is present under its uid, but list does not
    // appear again below it.
    EXPECT_EQ(entry.m_children["item"].front().GetObjectCount("list"), 0u);

    EXPECT_EQ(lib->markDeleted("ListSyncV1", "list", false), kReturnCode_OK);
    EXPECT_EQ(raw.value("SELECT qz_deleted FROM ListSyncV1"), "1");
    EXPECT_EQ(raw.value("SELECT qz_deleted FROM ListItemSyncV1"), "1");

    // Removal starts at list and reaches item through the ring. Both rows and both links have to
    // be gone, including the link that leads back to the starting row.
    EXPECT_EQ(lib->removeRow("ListSyncV1", "list"), kReturnCode_OK);
    EXPECT_EQ(raw.value("SELECT count(*) FROM ListSyncV1"), "0");
    EXPECT_EQ(raw.value("SELECT count(*) FROM ListItemSyncV1"), "0");
    EXPECT_EQ(raw.value("SELECT count(*) FROM qz_internal_link_table"), "0");
}

}  // namespace
