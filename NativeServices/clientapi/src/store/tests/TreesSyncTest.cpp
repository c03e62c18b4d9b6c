// Trees built from rows, trees from outside stored as rows with their links, the object-entry
// forms, and the change sets handed to the synchronisation.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>

#include "Librarian.h"
#include "StoreTestSupport.h"

using namespace QZInternal;
using Rows = std::vector<std::vector<std::string>>;

namespace {

using TreesTest = storetest::LibrarianFixture;

// No test frees the attribute map or a child added to a tree; both are left to the tree they are
// handed to, and a test deletes the root alone.
KVTree* node(const std::string& name, std::map<std::string, std::string> attributes) {
    return new KVTree(name, new std::map<std::string, std::string>(std::move(attributes)));
}

// A product as the service would send it: an image pair under "image", two titles under their
// own type name, and a contributor without a uid.
std::unique_ptr<KVTree> receivedProduct() {
    // The attribute "id" comes back from the column qz_id_field, apart from qz_uid, which
    // identifies the row and its links.
    std::unique_ptr<KVTree> product(
        node("LibraryProductV2", {{"qz_uid", "p1"}, {"ean", "978"}, {"id", "own-id"}}));
    KVTree* pair = node("ImagePairV1", {{"qz_uid", "pair1"}});
    pair->addChild("smallImage", node("ImageV1", {{"qz_uid", "img1"}, {"url", "http://x"}}));
    product->addChild("image", pair);
    // The field name equals the type name here. The tests below expect such a link to be stored
    // with a NULL field name, unlike "image" and "smallImage".
    product->addChild("qzr_titles", node("qzr_titles", {{"qz_uid", "t1"}, {"titles", "One"}}));
    product->addChild("qzr_titles", node("qzr_titles", {{"qz_uid", "t2"}, {"titles", "Two"}}));
    product->addChild("contributors", node("ContributorV1", {{"firstName", "no uid"}}));
    // The tree's own text is expected in the column qz_data once the row is stored.
    product->m_text = new std::string("abc");
    return product;
}

TEST_F(TreesTest, TreesFromOutsideAreStoredWithLinksAndFlags) {
    storetest::LogCapture log;
    std::unique_ptr<KVTree> product = receivedProduct();
    // The flag marks the rows as temporary, which shows as qz_temp 1 after the commit. The
    // contributor without a uid is logged and left out, while its siblings are still stored.
    EXPECT_TRUE(lib->loadFromNode(*product, true).empty());
    EXPECT_TRUE(log.contains("[Librarian] [addRowFromNode]  ERROR: object has no UID!"));
    storetest::RawDb raw(path);
    // Links are written at once, rows when the sync cache is committed.
    EXPECT_EQ(raw.rows("SELECT p_name, p_id, c_name, c_id, p_fieldname FROM "
                       "qz_internal_link_table ORDER BY id"),
              (Rows{{"LibraryProductV2", "p1", "ImagePairV1", "pair1", "image"},
                    {"ImagePairV1", "pair1", "ImageV1", "img1", "smallImage"},
                    {"LibraryProductV2", "p1", "qzr_titles", "t1", "<NULL>"},
                    {"LibraryProductV2", "p1", "qzr_titles", "t2", "<NULL>"}}));
    // The links above are already visible to this second connection while the product row is not,
    // so a reader between the two steps can meet links whose rows are not there yet.
    EXPECT_EQ(raw.value("SELECT count(*) FROM LibraryProductV2"), "0");
    ASSERT_EQ(lib->commitSync(), kReturnCode_OK);
    EXPECT_EQ(raw.rows("SELECT ean, qz_id_field, qz_data, qz_temp FROM LibraryProductV2"),
              (Rows{{"978", "own-id", "abc", "1"}}));
    EXPECT_EQ(raw.rows("SELECT url, qz_temp FROM ImageV1"), (Rows{{"http://x", "1"}}));
    EXPECT_EQ(raw.value("SELECT count(*) FROM ContributorV1"), "0");

    // The same tree again, not temporary: no new links, rows updated in place.
    std::unique_ptr<KVTree> again = receivedProduct();
    (*again->m_attributes)["ean"] = "979";
    // The same uids with another flag: qz_temp has to fall from 1 to 0 and ean to change from 978
    // to 979, while the counts of links and titles stay at 4 and 2.
    lib->loadFromNode(*again, false);
    ASSERT_EQ(lib->commitSync(), kReturnCode_OK);
    EXPECT_EQ(raw.value("SELECT count(*) FROM qz_internal_link_table"), "4");
    EXPECT_EQ(raw.rows("SELECT ean, qz_temp FROM LibraryProductV2"), (Rows{{"979", "0"}}));
    EXPECT_EQ(raw.value("SELECT count(*) FROM qzr_titles"), "2");
}

// A tree from outside whose names are no plain identifiers: the names are refused, what is
// sound is stored.
TEST_F(TreesTest, TreeNamesThatAreNoIdentifiersAreRefused) {
    storetest::LogCapture log;
    std::unique_ptr<KVTree> bad(node("Image\"V1", {{"qz_uid", "b1"}}));
    // The result is empty for a refused root just as it was for the stored product above, so it
    // does not tell the two apart. The tables and the log lines checked below do.
    EXPECT_TRUE(lib->loadFromNode(*bad, false).empty());

    // A bad attribute name costs that one attribute: the product row is still expected with its
    // uid and ean.
    std::unique_ptr<KVTree> product(
        node("LibraryProductV2", {{"qz_uid", "p1"}, {"ean", "978"}, {"x) VALUES (1); --", "v"}}));
    // The child's type and uid are sound, but its field name is refused, and that drops the whole
    // child: neither a link nor an ImagePairV1 row is expected. The title added next shows that
    // the siblings go on.
    product->addChild("image; DROP TABLE ImageV1", node("ImagePairV1", {{"qz_uid", "pair1"}}));
    product->addChild("qzr_titles", node("qzr_titles", {{"qz_uid", "t1"}, {"titles", "One"}}));
    lib->loadFromNode(*product, false);
    ASSERT_EQ(lib->commitSync(), kReturnCode_OK);

    storetest::RawDb raw(path);
    EXPECT_EQ(raw.rows("SELECT p_name, c_name, c_id FROM qz_internal_link_table"),
              (Rows{{"LibraryProductV2", "qzr_titles", "t1"}}));
    EXPECT_EQ(raw.rows("SELECT qz_uid, ean FROM LibraryProductV2"), (Rows{{"p1", "978"}}));
    EXPECT_EQ(raw.value("SELECT count(*) FROM ImagePairV1"), "0");
    // The pattern finds any table whose name starts with Image and ends with V1, so the two
    // genuine tables are excluded by name. Whatever remained would have been created from the
    // refused type name.
    EXPECT_EQ(raw.value("SELECT count(*) FROM sqlite_master WHERE name LIKE 'Image%V1' AND "
                        "name <> 'ImageV1' AND name <> 'ImagePairV1' AND type = 'table'"),
              "0");
    EXPECT_TRUE(log.contains("refused tree type name [Image\"V1]"));
    EXPECT_TRUE(log.contains("refused tree field name [image; DROP TABLE ImageV1]"));
    EXPECT_TRUE(log.contains("refused tree attribute name [x) VALUES (1); --]"));
}

// Every table of the file with its rows in uid order, each row as "column=text" in column
// order, without the stamps (a row made now is stamped with the time of its commit).
Rows storedRows(const std::string& path) {
    storetest::RawDb raw(path);
    Rows out;
    for (const auto& table :
         raw.rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
        std::string columns;
        // Sorting the columns by name makes two files comparable even when their columns were
        // added in a different order.
        Rows names =
            raw.rows("SELECT name FROM pragma_table_info('" + table[0] + "') ORDER BY name");
        // Tables without a qz_uid column, such as the link table, fall back to the order in which
        // their rows were inserted.
        std::string order = "rowid";
        for (const auto& name : names) {
            if (name[0] == "qz_created" || name[0] == "qz_modified") {
                continue;
            }
            // Builds one SQL expression for the whole row. For the columns ean and name it reads
            // 'ean=' || quote("ean") || '|name=' || quote("name"). quote() turns NULL into a word,
            // so that one NULL does not make the whole text NULL, and it keeps the number 1 apart
            // from the text '1'.
            columns +=
                (columns.empty() ? "'" : " || '|") + name[0] + "=' || quote(\"" + name[0] + "\")";
            if (name[0] == "qz_uid") {
                order = "qz_uid";
            }
        }
        // The select has a single result column, so row[0] is the complete text of the row.
        for (const auto& row :
             raw.rows("SELECT " + columns + " FROM \"" + table[0] + "\" ORDER BY " + order)) {
            out.push_back({table[0], row[0]});
        }
    }
    return out;
}

// Trees whose texts are moved into the rows end as the same rows as trees copied into them:
// renamed and refused attributes, names differing only in case, texts, stamps, deletion
// marks, long texts, and rows already stored that the tree updates.
TEST_F(TreesTest, ATakenTreeStoresTheRowsOfACopiedOne) {
    // Runs each case twice, once with loadFromNode and once with takeFromNode, each on its own
    // file and librarian, and compares two views: the cached rows before the commit and the table
    // contents after it.
    struct Case {
        const char* what;
        std::function<std::unique_ptr<KVTree>()> before;  // stored first, by copy, or null
        std::function<std::unique_ptr<KVTree>()> tree;
    };
    // At 300 characters the text lies well beyond the small buffer inside a std::string, so moving
    // it hands over heap storage instead of copying a few bytes.
    const std::string longText(300, 'n');
    const Case cases[] = {
        {"a received product", nullptr, receivedProduct},
        {"renamed, refused and case-twin attributes, stamps, a deletion mark", nullptr,
         [] {
             // The map tells Name from name, but SQLite column names ignore case, so both aim at
             // one column. In the same way id and qz_id_field aim at one column. The map is
             // ordered by bytes, so Name is met before name and id before qz_id_field; both ways
             // must settle these clashes alike.
             std::unique_ptr<KVTree> tree(node("ListSyncV1", {{"qz_uid", "l1"},
                                                              {"id", "renamed"},
                                                              {"qz_id_field", "own"},
                                                              {"Name", "upper"},
                                                              {"name", "lower"},
                                                              {"bad name", "refused"},
                                                              {"Id", "skipped"},
                                                              {"qz_deleted", "1"},
                                                              {"qz_created", "1700000000000"},
                                                              {"qz_modified", "1700000001000"}}));
             tree->addChild("items", node("ListItemSyncV1", {{"qz_uid", "i1"}, {"id", "x"}}));
             return tree;
         }},
        {"a note with long texts and a position", nullptr,
         [&longText] {
             // Long texts sit in attributes, in a child's attribute and in the tree's own text, so
             // each of these places is covered for both the moving and the copying way.
             std::unique_ptr<KVTree> note(node("AnnotationV1", {{"qz_uid", "n1"},
                                                                {"note", longText},
                                                                {"highlightedText", longText},
                                                                {"ean", "978"}}));
             note->addChild("position",
                            node("PositionV1", {{"qz_uid", "pos1"}, {"start", longText}}));
             note->m_text = new std::string(longText);
             return note;
         }},
        {"an update of stored rows",
         [] {
             // The state stored beforehand: a list l1 with the name "old" and one item i1 whose a
             // is 1.
             std::unique_ptr<KVTree> tree(
                 node("ListSyncV1", {{"qz_uid", "l1"}, {"name", "old"}, {"kept", "k"}}));
             tree->addChild("items", node("ListItemSyncV1", {{"qz_uid", "i1"}, {"a", "1"}}));
             return tree;
         },
         [] {
             // Against the stored rows this changes name through another spelling, adds an
             // attribute, empties kept, moves i1 from 1 to 2 and brings i2 as a new row.
             std::unique_ptr<KVTree> tree(node(
                 "ListSyncV1", {{"qz_uid", "l1"}, {"NAME", "new"}, {"added", "a"}, {"kept", ""}}));
             tree->addChild("items", node("ListItemSyncV1", {{"qz_uid", "i1"}, {"a", "2"}}));
             tree->addChild("items", node("ListItemSyncV1", {{"qz_uid", "i2"}, {"a", "3"}}));
             return tree;
         }},
    };
    for (const Case& c : cases) {
        // The rows stored before are stored once and copied for both ways, so that both read
        // the same stamps back whatever second each way runs in.
        std::string seed;
        if (c.before) {
            seed = storetest::NewDatabasePath();
            // The reference held in lib must be given back before the reset deletes the singleton.
            // lib is fetched anew afterwards, since the old pointer no longer counts.
            lib->release();
            storetest::ResetLibrarian();
            lib = Librarian::getInstance();
            ASSERT_EQ(lib->init(seed), kReturnCode_OK);
            lib->loadFromNode(*c.before(), false);
            ASSERT_EQ(lib->commitSync(), kReturnCode_OK);
            lib->clear();
        }
        Rows stored[2];
        // The flag doubles as the index into stored: 0 is the copied tree and 1 the taken one.
        for (bool take : {false, true}) {
            std::string file = storetest::NewDatabasePath();
            // A librarian of its own: what one learnt of value types stays out of the other.
            lib->release();
            storetest::ResetLibrarian();
            // The copy is made after the reset, when the librarian that wrote the seed has been
            // shut down. copy_file throws if the target exists, so it relies on NewDatabasePath
            // naming a file without creating it.
            if (!seed.empty()) {
                std::filesystem::copy_file(seed, file);
            }
            // Assigning the fixture's lib lets TearDown release the last instance. The fixture's
            // own path is not used for comparison here.
            lib = Librarian::getInstance();
            ASSERT_EQ(lib->init(file), kReturnCode_OK);
            // A new tree is built for each pass, because a taken tree has given up its texts and
            // could not be used for a second one.
            std::unique_ptr<KVTree> tree = c.tree();
            if (take) {
                lib->takeFromNode(*tree, false);
            } else {
                lib->loadFromNode(*tree, false);
            }
            // The rows' own fields as the cache holds them before the commit stamps them.
            for (const auto& table : lib->getSyncTables()) {
                for (const auto& row : table.second->getRows()) {
                    // A cached table can hold a uid without a row object, and such entries are
                    // skipped.
                    if (row.second) {
                        stored[take].push_back({table.first, std::string(row.first),
                                                std::to_string(row.second->getCreated()),
                                                std::to_string(row.second->getModified()),
                                                row.second->getDeleted() ? "deleted" : "live",
                                                row.second->isPending() ? "pending" : "stored"});
                    }
                }
            }
            // The cache keeps its rows in no order.
            std::sort(stored[take].begin(), stored[take].end());
            ASSERT_EQ(lib->commitSync(), kReturnCode_OK) << c.what;
            Rows rows = storedRows(file);
            stored[take].insert(stored[take].end(), rows.begin(), rows.end());
        }
        // Two empty results would be equal as well, so this makes sure that something was stored
        // at all.
        EXPECT_FALSE(stored[0].empty()) << c.what;
        EXPECT_EQ(stored[1], stored[0]) << c.what;
    }
}

TEST_F(TreesTest, TreeFromRowsHangsChildrenUnderTheirFields) {
    std::unique_ptr<KVTree> product = receivedProduct();
    lib->loadFromNode(*product, false);
    ASSERT_EQ(lib->commitSync(), kReturnCode_OK);
    // The rows are committed and the caches cleared, so the tree below has to be built from the
    // database.
    lib->clear();

    std::unique_ptr<KVTree> tree(lib->kvtreeFromRow("LibraryProductV2", "p1"));
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->m_name, "LibraryProductV2");
    auto& attributes = *tree->m_attributes;
    EXPECT_EQ(attributes["id"], "own-id");  // from qz_id_field
    // Checked with count, because operator[] would insert the missing key and so create what is
    // being tested for.
    EXPECT_EQ(attributes.count("qz_id_field"), 0u);
    EXPECT_EQ(attributes["qz_uid"], "p1");
    EXPECT_EQ(attributes["qz_data"], "abc");
    EXPECT_EQ(attributes["qz_deleted"], "0");
    EXPECT_NE(attributes.count("qz_created"), 0u);
    // The text does not make the round trip as text: "abc" went in as m_text and comes back as the
    // attribute qz_data.
    EXPECT_EQ(tree->m_text, nullptr);
    ASSERT_NE(tree->m_children, nullptr);
    EXPECT_EQ(tree->m_children->count("image"), 1u);
    // These links were stored with a NULL field name, so the children are hung under their type
    // name instead.
    EXPECT_EQ(tree->m_children->count("qzr_titles"), 2u);
    KVTree* pair = tree->m_children->find("image")->second;
    EXPECT_EQ(pair->m_name, "ImagePairV1");
    ASSERT_EQ(pair->m_children->count("smallImage"), 1u);
    EXPECT_EQ((*pair->m_children->find("smallImage")->second->m_attributes)["url"], "http://x");

    // A uid that does not exist gives the attributes of a new empty row and no children.
    std::unique_ptr<KVTree> none(lib->kvtreeFromRow("LinkV1", "missing"));
    EXPECT_EQ((*none->m_attributes)["qz_uid"], "missing");
    EXPECT_TRUE(none->m_children->empty());
}

TEST_F(TreesTest, ObjectEntryForms) {
    std::unique_ptr<KVTree> product = receivedProduct();
    lib->loadFromNode(*product, false);
    ASSERT_EQ(lib->commitSync(), kReturnCode_OK);
    ObjectEntry entry = lib->nodeFromRow("LibraryProductV2", "p1");
    EXPECT_EQ(entry.m_name, "LibraryProductV2");
    ASSERT_EQ(entry.GetObjectCount("ean"), 1u);
    EXPECT_EQ(entry.GetFirstObject("ean").m_type, OBJECT_VALUE);
    std::string ean;
    entry.GetFirstObject("ean").m_value.Get(ean);
    EXPECT_EQ(ean, "978");
    // In this form a linked object is keyed by its uid, not by the link's field, so the pair is
    // found under "pair1" while attributes are found under their names.
    EXPECT_EQ(entry.GetObjectCount("pair1"), 1u);
    EXPECT_EQ(entry.GetFirstObject("pair1").m_name, "ImagePairV1");

    // Deleting what an entry describes: a parentless object goes only with force.
    ObjectEntry root("root", OBJECT_NODE, std::string());
    ObjectEntry described("LibraryProductV2", OBJECT_NODE, std::string());
    described.m_children["ean"].push_back(ObjectEntry("ean", OBJECT_VALUE, "978"));
    root.m_children["LibraryProductV2"].push_back(described);
    storetest::RawDb raw(path);
    // Leaving a parentless object in place is no error: the code is OK although the row stays, so
    // the count has to be checked too.
    EXPECT_EQ(lib->deleteFromXML(root, false), kReturnCode_OK);
    EXPECT_EQ(raw.value("SELECT count(*) FROM LibraryProductV2"), "1");
    EXPECT_EQ(lib->deleteFromXML(root, true), kReturnCode_OK);
    EXPECT_EQ(raw.value("SELECT count(*) FROM LibraryProductV2"), "0");
    // With force the whole family goes, down to the image two levels below the product, and all
    // links with it.
    EXPECT_EQ(raw.value("SELECT count(*) FROM ImageV1"), "0");
    EXPECT_EQ(raw.value("SELECT count(*) FROM qz_internal_link_table"), "0");

    ObjectEntry hostile("root", OBJECT_NODE, std::string());
    ObjectEntry byQuote("LinkV1", OBJECT_NODE, std::string());
    // If this name and value were pasted into the condition as they are, it would hold for every
    // row. The row 'kept' is inserted first so that there is something to lose, and it has to
    // survive.
    byQuote.m_children["name\" OR 1=1 OR \"x"].push_back(
        ObjectEntry("name", OBJECT_VALUE, "' OR '1'='1"));
    hostile.m_children["LinkV1"].push_back(byQuote);
    raw.exec("INSERT INTO LinkV1 (qz_uid) VALUES ('kept')");
    EXPECT_EQ(lib->deleteFromXML(hostile, true), kReturnCode_OK);
    EXPECT_EQ(raw.value("SELECT count(*) FROM LinkV1"), "1");
}

TEST_F(TreesTest, ChangeSetsSinceAnAnchor) {
    storetest::RawDb raw(path);
    // uid, modified, temp, sideloaded, deleted, guid
    raw.exec(
        "INSERT INTO BookMarkV1 (qz_uid, qz_modified, qz_temp, qz_sideloaded, qz_deleted, "
        "guid) VALUES "
        "('plain', 2000000, NULL, NULL, 0, 'g1'),"
        "('atAnchor', 1000000, 0, 0, 0, 'g2'),"
        "('temp', 3000000, 1, 0, 0, 'g3'),"
        "('side', 3000000, 0, 1, 0, 'g4'),"
        "('goneUnknown', 3000000, 0, 0, 1, NULL),"
        "('goneKnown', 3000000, 0, 0, 1, 'g5'),"
        "('newLocal', 3000000, 0, 0, 0, NULL)");
    link("BookMarkV1", "plain", "LinkV1", "l1", "link");
    // The caller owns the trees that getChanges adds. This reads their uids, deletes them and
    // empties the list, so the same list can serve the next call.
    auto uidsOf = [](std::list<KVTree*>& trees) {
        std::list<std::string> uids;
        for (KVTree* tree : trees) {
            uids.push_back((*tree->m_attributes)["qz_uid"]);
            delete tree;
        }
        trees.clear();
        return uids;
    };
    std::list<KVTree*> trees;
    // The anchor itself is excluded: atAnchor with 1000000 is not newer than 1000000. Temporary
    // and sideloaded rows are left out, and so is a deleted row without a guid, while a deleted
    // row with one is reported. The result is in uid order, not in the order of insertion.
    EXPECT_TRUE(lib->getChanges("BookMarkV1", 1000000, &trees, false, false));
    EXPECT_EQ(uidsOf(trees), (std::list<std::string>{"goneKnown", "newLocal", "plain"}));
    // An anchor one lower lets atAnchor in, and the first flag adds the sideloaded row. The
    // temporary row stays out even so.
    EXPECT_TRUE(lib->getChanges("BookMarkV1", 999999, &trees, true, false));
    EXPECT_EQ(uidsOf(trees),
              (std::list<std::string>{"atAnchor", "goneKnown", "newLocal", "plain", "side"}));
    // With the last flag set, the deleted row and the row without a guid drop out too, which
    // leaves plain.
    EXPECT_TRUE(lib->getChanges("BookMarkV1", 1000000, &trees, false, true));
    EXPECT_EQ(uidsOf(trees), (std::list<std::string>{"plain"}));
    // Without a list the call just answers whether there are changes.
    EXPECT_TRUE(lib->getChanges("BookMarkV1", 1000000, nullptr, false, true));
    // No stamp is later than 5000000, so the answer is false.
    EXPECT_FALSE(lib->getChanges("BookMarkV1", 5000000, &trees, true, false));
    EXPECT_FALSE(lib->getChanges("LinkV1", 0, &trees, true, false));  // no guid column

    // The changed row comes with its linked parts.
    lib->getChanges("BookMarkV1", 1999999, &trees, false, true);
    ASSERT_EQ(trees.size(), 1u);
    EXPECT_EQ(trees.front()->m_children->count("link"), 1u);
    // Called for its clean-up: the returned uids are ignored and the trees deleted.
    uidsOf(trees);

    ObjectEntry entry;
    EXPECT_EQ(lib->getChanges("BookMarkV1", 0, entry), kReturnCode_OK);
}

TEST_F(TreesTest, SyncStampsAndCounts) {
    // Puts a row into the sync cache directly, without a tree, so that there is something to stamp
    // before the commit.
    DBTable* table = lib->getTableFromMap("BookMarkV1", lib->getSyncTables());
    (*table)["s1"]["ean"].set("1", false);
    // The stamp is given in seconds and stored in milliseconds: 1300000000 becomes 1300000000000.
    lib->setModifiedForSyncMap("BookMarkV1", 1300000000);
    // Stamping a type that has no rows in the sync cache must not create an empty table there.
    lib->setModifiedForSyncMap("LinkV1", 1300000000);
    EXPECT_EQ(lib->getSyncTables().count("LinkV1"), 0u);
    ASSERT_EQ(lib->commitSync(), kReturnCode_OK);
    storetest::RawDb raw(path);
    EXPECT_EQ(raw.value("SELECT qz_modified FROM BookMarkV1"), "1300000000000");

    raw.exec("INSERT INTO LinkV1 (qz_uid) VALUES ('a'), ('b')");
    std::string counts = "before\n";
    // The counts are appended, so text already in the string stays in front of them.
    EXPECT_EQ(lib->getSyncItemCounts(counts), kReturnCode_OK);
    EXPECT_EQ(counts.compare(0, 7, "before\n"), 0);
    // The line breaks on both sides pin the whole line, so a count of 20 or a longer type name
    // ending in LinkV1 would not pass.
    EXPECT_NE(counts.find("\nLinkV1: 2\n"), std::string::npos);
    EXPECT_NE(counts.find("\nBookMarkV1: 1\n"), std::string::npos);
    // Neither the link table nor SQLite's own tables may be listed. The prefix has its underscore,
    // so a type such as qzr_titles is not ruled out by this check.
    EXPECT_EQ(counts.find("qz_"), std::string::npos);
    EXPECT_EQ(counts.find("sqlite_"), std::string::npos);
}

}  // namespace
