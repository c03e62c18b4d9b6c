// Object links, common parents, search criteria rendered as SQL, and search and count.
#include <gtest/gtest.h>

#include <memory>

#include "Librarian.h"
#include "SQLText.h"
#include "SQLiteDatabase.h"
#include "SearchCriteria.h"
#include "StoreTestSupport.h"

using namespace QZInternal;
using QZClient::SearchCriteria;
using QZClient::SortCriteria;
using Strings = std::list<std::string>;
using Rows = std::vector<std::vector<std::string>>;

namespace {

using LinksTest = storetest::LibrarianFixture;

// Each link is checked twice: as a row read through a separate raw connection, and through the
// lookups of lib in both directions. The second check alone would not notice a duplicate row,
// because findChildren returns a map keyed by child uid.
TEST_F(LinksTest, LinksAreAddedOnceAndFound) {
    link("AnnotationV1", "a1", "LinkV1", "l1", "link");
    // The same four values again with another field: no second row.
    EXPECT_EQ(lib->addLink("AnnotationV1", "a1", "LinkV1", "l1", "other"), kReturnCode_OK);
    // Called without a field name, the link is stored with NULL in p_fieldname. The raw read shows
    // that as <NULL>, while getParentFieldname gives an empty string.
    link("AnnotationV1", "a1", "AnnotationPostitionV1", "p1");
    storetest::RawDb raw(path);
    // Ordering by id gives the rows in the order they were added. l1 still has "link", so the
    // repeated addLink, though it returned OK, neither added a row nor replaced the field name.
    EXPECT_EQ(raw.rows("SELECT c_id, p_fieldname FROM qz_internal_link_table ORDER BY id"),
              (Rows{{"l1", "link"}, {"p1", "<NULL>"}}));

    // An empty field name means no filter, so p1 is found although its field is NULL. Naming
    // "link" narrows the result to l1.
    EXPECT_EQ(
        lib->findChildren("AnnotationV1", "a1", ""),
        (std::map<std::string, std::string>{{"l1", "LinkV1"}, {"p1", "AnnotationPostitionV1"}}));
    EXPECT_EQ(lib->findChildren("AnnotationV1", "a1", "link"),
              (std::map<std::string, std::string>{{"l1", "LinkV1"}}));
    EXPECT_TRUE(lib->findChildren("AnnotationV1", "none", "").empty());
    EXPECT_EQ(lib->getParentFieldname("AnnotationV1", "a1", "LinkV1", "l1"), "link");
    EXPECT_EQ(lib->getParentFieldname("AnnotationV1", "a1", "AnnotationPostitionV1", "p1"), "");

    // With two parents, the smaller uid is the parent.
    link("ImagePairV1", "b", "ImageV1", "i");
    // "b" was linked first, so getting "a" below shows that the order of uids decides and not the
    // order of insertion.
    link("ImagePairV1", "a", "ImageV1", "i");
    EXPECT_EQ(lib->findParent("ImageV1", "i"), ObjectRef("a", "ImagePairV1"));
    // An object without a parent gives a default ObjectRef, not an error.
    EXPECT_EQ(lib->findParent("ImageV1", "orphan"), ObjectRef());

    // Quotes in uids are values, not statement text.
    link("ListSyncV1", "it's", "ListItemSyncV1", "x\"y");
    EXPECT_EQ(lib->findParent("ListItemSyncV1", "x\"y"), ObjectRef("it's", "ListSyncV1"));
}

// The walk goes from child to parent along stored links: img to pair to prod. It flags what it
// reaches, but not the object it started from.
TEST_F(LinksTest, AncestorsOfAChangedObjectAreFlagged) {
    link("LibraryProductV2", "prod", "ImagePairV1", "pair", "image");
    link("ImagePairV1", "pair", "ImageV1", "img", "smallImage");
    lib->notifyAncestors("ImageV1", "img", 0);
    EXPECT_TRUE((*lib)["ImagePairV1"]["pair"].getIsModified());
    EXPECT_TRUE((*lib)["LibraryProductV2"]["prod"].getIsModified());
    EXPECT_FALSE((*lib)["ImageV1"]["img"].getIsModified());
    lib->notifyAncestors("LibraryProductV2", "prod", 0);  // no parent: nothing more

    // A cycle of links ends the walk instead of running forever.
    link("ImageV1", "img", "LibraryProductV2", "prod");
    // prod now has img as its parent, so the walk goes img, pair, prod and back to img. Nothing is
    // asserted afterwards: returning at all is the result.
    lib->notifyAncestors("ImageV1", "img", 0);
}

// The search works on type names, not on single objects: the stored links tell which type lies
// below which. Each path starts at the type asked for and ends with the common parent itself.
TEST_F(LinksTest, CommonParentOfTypes) {
    link("ImagePairV1", "pair", "ImageV1", "img");
    link("LibraryProductV2", "prod", "ImagePairV1", "pair");
    link("LibraryProductV2", "prod", "ExtrasInfoV1", "ext");
    // Filled beforehand to show that a successful search replaces the contents of both lists and
    // does not append to them.
    Strings path1{"old"};
    Strings path2{"old"};
    EXPECT_EQ(lib->findCommonParent("ImageV1", "ExtrasInfoV1", path1, path2), "LibraryProductV2");
    EXPECT_EQ(path1, (Strings{"ImageV1", "ImagePairV1", "LibraryProductV2"}));
    EXPECT_EQ(path2, (Strings{"ExtrasInfoV1", "LibraryProductV2"}));
    // A type counts as its own common parent, so both paths shrink to that one name.
    EXPECT_EQ(lib->findCommonParent("ImageV1", "ImageV1", path1, path2), "ImageV1");
    EXPECT_EQ(path1, (Strings{"ImageV1"}));
    EXPECT_EQ(path2, (Strings{"ImageV1"}));

    storetest::LogCapture log;
    // BookMarkV1 has no link here. A failed search returns an empty name and must leave the
    // caller's lists as they were.
    Strings keep1{"kept"};
    Strings keep2{"kept"};
    EXPECT_EQ(lib->findCommonParent("ImageV1", "BookMarkV1", keep1, keep2), "");
    EXPECT_EQ(keep1, Strings{"kept"});
    EXPECT_EQ(keep2, Strings{"kept"});
    EXPECT_TRUE(log.contains("[Librarian::findCommonParent]  Found no common parents!"));
}

TEST_F(LinksTest, CombinedCriteriaRenderWithJoinAndOrder) {
    // This link makes AnnotationV1 the parent type of LinkV1. The combined criterion therefore
    // selects from AnnotationV1, even though the LinkV1 criterion stands first.
    link("AnnotationV1", "a1", "LinkV1", "l1", "link");
    // IS NULL takes no operand, so the text "ignored" appears nowhere in the SQL below.
    SearchCriteria noName("LinkV1", "name", QZClient::SEARCH_IS_NULL, "ignored");
    SearchCriteria notThis("AnnotationV1", "qz_uid", QZClient::SEARCH_NOT_EQUAL, "it's");
    SearchCriteria both = noName & notThis;
    EXPECT_EQ(both.m_from, "AnnotationV1");
    EXPECT_EQ(both.m_tables, (std::set<std::string>{"AnnotationV1", "LinkV1"}));
    // An empty sort table stands for the from-table, so "ean" becomes a column of AnnotationV1.
    // The quote in the value it's is doubled to stay inside its literal.
    EXPECT_EQ(both.GetSql(SortCriteria("", "ean", QZClient::SORT_ASC)),
              "SELECT \"AnnotationV1\".\"qz_uid\" FROM \"AnnotationV1\"  JOIN \"LinkV1\" ON "
              "\"LinkV1\".\"qz_uid\" IN (SELECT c_id FROM qz_internal_link_table WHERE "
              "p_name='AnnotationV1' AND c_name='LinkV1' AND "
              "p_id=\"AnnotationV1\".\"qz_uid\") WHERE (\"LinkV1\".\"name\" IS NULL) AND "
              "(\"AnnotationV1\".\"qz_uid\" <> 'it''s') ORDER BY \"AnnotationV1\".\"ean\" ASC");

    SearchCriteria one("LinkV1", "url", QZClient::SEARCH_LIKE, "http%");
    // With an empty sort column there is no ORDER BY, whatever the direction says.
    EXPECT_EQ(one.GetSql(SortCriteria("", "", QZClient::SORT_DESC)),
              "SELECT \"LinkV1\".\"qz_uid\" FROM \"LinkV1\"  WHERE \"LinkV1\".\"url\" LIKE "
              "'http%' ");
    EXPECT_EQ(one.GetSql(SortCriteria("", "title", QZClient::SORT_DESC)),
              "SELECT \"LinkV1\".\"qz_uid\" FROM \"LinkV1\"  WHERE \"LinkV1\".\"url\" LIKE "
              "'http%' ORDER BY \"LinkV1\".\"title\" DESC");
    // Both criteria are on one table, so no join is needed. Each side gets its own parentheses,
    // which keeps its meaning when it is combined further.
    SearchCriteria same = one | SearchCriteria("LinkV1", "url", QZClient::SEARCH_EQUAL, "x");
    EXPECT_EQ(same.m_from, "LinkV1");
    EXPECT_EQ(same.m_where, "(\"LinkV1\".\"url\" LIKE 'http%') OR (\"LinkV1\".\"url\" = 'x')");

    // Two levels below the from-table nest one subquery in the next; joins come in name order.
    link("LibraryProductV2", "p", "ImagePairV1", "pair");
    link("ImagePairV1", "pair", "ImageV1", "img");
    // Neither criterion names ImagePairV1. It is joined because it is the step between the product
    // and the image, and here also the sort table.
    SearchCriteria deep = SearchCriteria("ImageV1", "url", QZClient::SEARCH_EQUAL, "u") &
                          SearchCriteria("LibraryProductV2", "ean", QZClient::SEARCH_EQUAL, "e");
    // For product p, the inner subquery of the ImageV1 join yields pair, and the outer one then
    // yields img, the child of that pair.
    EXPECT_EQ(deep.GetSql(SortCriteria("ImagePairV1", "qz_uid", QZClient::SORT_ASC)),
              "SELECT \"LibraryProductV2\".\"qz_uid\" FROM \"LibraryProductV2\"  JOIN "
              "\"ImagePairV1\" ON \"ImagePairV1\".\"qz_uid\" IN (SELECT c_id FROM "
              "qz_internal_link_table WHERE p_name='LibraryProductV2' AND c_name='ImagePairV1' "
              "AND p_id=\"LibraryProductV2\".\"qz_uid\") JOIN \"ImageV1\" ON "
              "\"ImageV1\".\"qz_uid\" IN (SELECT c_id FROM qz_internal_link_table WHERE "
              "p_name='ImagePairV1' AND c_name='ImageV1' AND p_id IN (SELECT c_id FROM "
              "qz_internal_link_table WHERE p_name='LibraryProductV2' AND c_name='ImagePairV1' "
              "AND p_id=\"LibraryProductV2\".\"qz_uid\")) WHERE (\"ImageV1\".\"url\" = 'u') AND "
              "(\"LibraryProductV2\".\"ean\" = 'e') ORDER BY \"ImagePairV1\".\"qz_uid\" ASC");
}

// Refusal shows as an empty SQL text, so a caller has to treat "" as a criterion that cannot run.
TEST_F(LinksTest, CriteriaRefuseNamesAndUnrelatedTables) {
    storetest::LogCapture log;
    SearchCriteria bad("LinkV1", "name = name OR 1", QZClient::SEARCH_EQUAL, "x");
    EXPECT_EQ(bad.GetSql(SortCriteria("", "", QZClient::SORT_ASC)), "");
    // Valid on its own, so each empty text below comes from the part that is added to it.
    SearchCriteria good("LinkV1", "name", QZClient::SEARCH_EQUAL, "x");
    EXPECT_EQ(good.GetSql(SortCriteria("", "name; DROP TABLE LinkV1", QZClient::SORT_ASC)), "");
    // A refused criterion spoils any combination it enters; its condition is not silently dropped,
    // which would widen the search.
    EXPECT_EQ((good & bad).GetSql(SortCriteria("", "", QZClient::SORT_ASC)), "");
    // The joining operator is passed as text too, and only a plain operator may reach the
    // statement.
    EXPECT_EQ(SearchCriteria::Combine(good, "AND 1=1 OR", good)
                  .GetSql(SortCriteria("", "", QZClient::SORT_ASC)),
              "");
    // A sort table that is not below the from-table.
    EXPECT_EQ(good.GetSql(SortCriteria("BookMarkV1", "ean", QZClient::SORT_ASC)), "");
    EXPECT_TRUE(log.contains("m_from LinkV1 not common parent of child table BookMarkV1"));
    EXPECT_EQ(SearchCriteria().GetSql(SortCriteria("", "", QZClient::SORT_ASC)), "");
}

// Runs against the real database.
TEST_F(LinksTest, SearchAndCountFollowTheSortOrder) {
    storetest::RawDb raw(path);
    // The ean values run against the uid order, so the sorted results below cannot come from
    // insertion or uid order.
    raw.exec(
        "INSERT INTO AnnotationV1 (qz_uid, ean, note) VALUES ('a1', '3', 'n'), ('a2', '1', "
        "'n'), ('a3', '2', 'n'), ('a4', '0', 'other;x')");
    raw.exec(
        "INSERT INTO LinkV1 (qz_uid, name) VALUES ('l1', NULL), ('l2', 'named'), ('l3', "
        "NULL)");
    link("AnnotationV1", "a1", "LinkV1", "l1");
    link("AnnotationV1", "a2", "LinkV1", "l2");
    link("AnnotationV1", "a3", "LinkV1", "l3");

    // a1 and a3 match: each has note 'n' and a link without a name. a2 drops out because l2 is
    // named, a4 because of its note and its lack of a link.
    SearchCriteria unnamed = SearchCriteria("LinkV1", "name", QZClient::SEARCH_IS_NULL, "") &
                             SearchCriteria("AnnotationV1", "note", QZClient::SEARCH_EQUAL, "n");
    // a3 has ean '2' and a1 has '3', so ascending order puts a3 first.
    auto found = lib->search(unnamed, SortCriteria("", "ean", QZClient::SORT_ASC));
    EXPECT_EQ(found.first, "AnnotationV1");
    EXPECT_EQ(found.second, (Strings{"a3", "a1"}));
    found = lib->search(unnamed, SortCriteria("", "ean", QZClient::SORT_DESC));
    EXPECT_EQ(found.second, (Strings{"a1", "a3"}));
    EXPECT_EQ(lib->getCount(unnamed), 2);

    // The semicolon belongs to the value and must not end the statement: a4 is found.
    SearchCriteria semicolon("AnnotationV1", "note", QZClient::SEARCH_EQUAL, "other;x");
    EXPECT_EQ(lib->getCount(semicolon), 1);
    EXPECT_EQ(lib->getCount(
                  SearchCriteria("AnnotationV1", "note", QZClient::SEARCH_EQUAL, "it' OR '1'='1")),
              0);

    storetest::LogCapture log;
    // An empty criterion renders to empty SQL. The returned list looks just like a search without
    // hits; only the log tells them apart.
    found = lib->search(SearchCriteria(), SortCriteria("", "", QZClient::SORT_ASC));
    EXPECT_TRUE(found.second.empty());
    EXPECT_TRUE(log.contains("[Librarian::search]  error attempting to execute DataStore::read()"));
    EXPECT_TRUE(log.contains("[Librarian::search]  ...sql: []"));
}

// A second program stored link rows whose type names are statement text; the store neither
// follows them nor lets them into a statement.
TEST_F(LinksTest, HostileStoredLinkTypeFindsNothingAndChangesNothing) {
    storetest::RawDb raw(path);
    raw.exec("INSERT INTO AnnotationV1 (qz_uid, note) VALUES ('a1', 'n')");
    raw.exec(
        "INSERT INTO LinkV1 (qz_uid, name, qz_deleted) VALUES ('l1', NULL, 0), ('l2', 'x', 0)");
    // Its first double quote would close a quoted identifier if the name were pasted into a
    // statement. Here literal() turns it into plain data for the insert.
    const std::string hostile = SQLText::literal("X\" OR 1=1 OR \"");
    // The two rows form the chain a1 to h to l1, so AnnotationV1 and LinkV1 are related only
    // through the odd type name.
    ASSERT_EQ(raw.exec("INSERT INTO qz_internal_link_table (p_name, p_id, c_name, c_id) VALUES "
                       "('AnnotationV1', 'a1', " +
                       hostile + ", 'h'), (" + hostile + ", 'h', 'LinkV1', 'l1')"),
              SQLITE_OK);
    // Joins every column of every row in the three tables into one text, so that any change to
    // them shows in a single comparison.
    auto everything = [&raw] {
        std::string text;
        for (const char* table : {"AnnotationV1", "LinkV1", "qz_internal_link_table"}) {
            for (const auto& row : raw.rows(std::string("SELECT * FROM ") + table)) {
                for (const std::string& column : row) {
                    text += column + "|";
                }
            }
        }
        return text;
    };
    std::string before = everything();

    storetest::LogCapture log;
    DataStore::DataStoreAutoTransaction ds(false);
    // Attached to the store's own connection, since raw is a separate one whose statements would
    // not show what the store runs.
    storetest::StatementTrace trace(ds->getDatabase()->getHandle());
    // a1 and l1 satisfy these two conditions, so an empty result can only come from refusing the
    // link between them.
    SearchCriteria unnamed = SearchCriteria("LinkV1", "name", QZClient::SEARCH_IS_NULL, "") &
                             SearchCriteria("AnnotationV1", "note", QZClient::SEARCH_EQUAL, "n");
    EXPECT_TRUE(lib->search(unnamed, SortCriteria("", "", QZClient::SORT_ASC)).second.empty());
    EXPECT_EQ(lib->getCount(unnamed), 0);
    EXPECT_TRUE(lib->findChildren("AnnotationV1", "a1", "").empty());
    EXPECT_EQ(lib->findParent("LinkV1", "l1"), ObjectRef());
    EXPECT_TRUE(lib->findAllParents("LinkV1", "l1").empty());
    std::unique_ptr<KVTree> tree(lib->kvtreeFromRow("AnnotationV1", "a1"));
    EXPECT_TRUE(tree->m_children->empty());
    lib->clear();  // the rows read for the tree are not written back
    // Deleting l2 is a real change, and the update after it sets qz_deleted back to 0 so that the
    // snapshots can be equal.
    EXPECT_EQ(lib->markDeleted("LinkV1", "l2", false), kReturnCode_OK);
    raw.exec("UPDATE LinkV1 SET qz_deleted = 0 WHERE qz_uid = 'l2'");
    // The text 1=1 occurs only in the stored type name, so finding it in a traced statement would
    // mean the name had been used as SQL.
    for (const std::string& statement : trace.statements) {
        EXPECT_EQ(statement.find("1=1"), std::string::npos) << statement;
    }
    EXPECT_TRUE(log.contains("refused stored link type name [X\" OR 1=1 OR \"]"));

    EXPECT_EQ(everything(), before);
    // Nor can the store be made to write such a link.
    EXPECT_EQ(lib->addLink("AnnotationV1", "a1", "X\" OR 1=1 OR \"", "h2", ""),
              kReturnCode_DataStoreException);
    // Both type names are valid here; the field name with its space is enough for a refusal.
    EXPECT_EQ(lib->addLink("AnnotationV1", "a1", "LinkV1", "l2", "a field"),
              kReturnCode_DataStoreException);
}

}  // namespace
