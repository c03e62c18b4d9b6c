/*
 * Drives the store's cached tables, rows and values through a Librarian and checks what reaches
 * SQLite by reading the same file over a separate raw connection, which sees only committed data.
 * A typical case assigns through table, uid and column, which changes the cache, calls commit to
 * write it, and then either queries the file or calls clear so that the next access must read the
 * stored row again. The fixture supplies lib, path, handle, reopen and link. The Librarian is one
 * shared instance, so a case that shuts it down opens it again at path before it ends. The last
 * case needs no database and checks which names may go into SQL text.
 */
#include "Librarian.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <set>
#include <thread>

#include "File.h"
#include "SQLText.h"
#include "SQLiteDatabase.h"
#include "SearchCriteria.h"
#include "StoreTestSupport.h"
#include "TestSupport.h"

using namespace QZInternal;
using QZClient::QZValueType;
using Rows = std::vector<std::vector<std::string>>;

namespace {

using LibrarianTest = storetest::LibrarianFixture;

// Column prefix shared by the content tables. The order matters: qz_uid is the fourth column, so
// SQLite reports it as column number 3 in the index check further down. It is a plain char
// pointer, so a text can be appended only after wrapping it in std::string.
const char* const kStandard =
    "id INTEGER,qz_created INTEGER,qz_modified INTEGER,qz_uid TEXT,qz_temp INTEGER,"
    "qz_sideloaded INTEGER,qz_deleted INTEGER";

// Every table of the schema with its columns and declared types, in column order.
const std::vector<std::pair<std::string, std::string>> kSchema = {
    {"qz_internal_link_table",
     "id INTEGER,c_id TEXT,c_name TEXT,p_id TEXT,p_name TEXT,p_fieldname TEXT"},
    {"qz_internal_key_value_table", "id INTEGER,key TEXT,value TEXT"},
    {"qz_internal_remove_table", "id INTEGER,name TEXT,qz_uid TEXT"},
    {"qz_analytics_value_table", "id INTEGER,value TEXT,qz_uid TEXT"},
    {"qz_internal", std::string(kStandard) + ",value FLOAT"},
    {"ReadPositionV1", std::string(kStandard) +
                           ",qz_id_field TEXT,qz_server_modtime TEXT,chapter TEXT,ean TEXT,guid "
                           "TEXT,lastUpdated TEXT,offset TEXT,offsetRmsdk TEXT,pageNum TEXT"},
    {"AnnotationPostitionV1", std::string(kStandard) + ",endAbsOffset TEXT,startAbsOffset TEXT"},
    {"AnnotationV1",
     std::string(kStandard) +
         ",author TEXT,qz_id_field TEXT,qz_server_modtime TEXT,color TEXT,created TEXT,ean "
         "TEXT,guid TEXT,qz_highlightedText TEXT,highlightedText TEXT,highlightedTextAvailable "
         "TEXT,modified TEXT,note TEXT,noteAvailable TEXT,pageNumber TEXT,style TEXT,tags "
         "TEXT,url TEXT"},
    {"ContributorV1",
     std::string(kStandard) + ",qz_id_field TEXT,firstName TEXT,lastName TEXT,role TEXT"},
    {"ImageV1", std::string(kStandard) + ",height TEXT,imageType TEXT,url TEXT,width TEXT"},
    {"ImagePairV1", kStandard},
    {"qzr_titles", std::string(kStandard) + ",titles TEXT"},
    {"LibraryProductV2",
     std::string(kStandard) +
         ",avgRating TEXT,dateOfCurrentIssue TEXT,deliveryFrequency TEXT,ean TEXT,fileSize "
         "TEXT,formatCode TEXT,isMatureFlag TEXT,pageCount TEXT,productCode "
         "TEXT,productSubTypeCode TEXT,productType TEXT,publishedDate TEXT,publisher "
         "TEXT,ratingCount TEXT,sampleEan TEXT,shortSynopsis TEXT,soldBy TEXT,subscriptionTitle "
         "TEXT,category TEXT,isbn TEXT,seriesTitle TEXT"},
    {"LibraryItemV2",
     std::string(kStandard) +
         ",qz_ean TEXT,dateAdded TEXT,deliveryId TEXT,guid TEXT,isSampleEan TEXT,isSubscription "
         "TEXT,productEan TEXT,purchaseStatus TEXT,subscriptionEAN TEXT,subscriptionId TEXT"},
    {"LibraryItemStateV2",
     std::string(kStandard) +
         ",qz_server_modtime TEXT,qz_ean TEXT,deliveryId TEXT,downloadRestrictionCause TEXT,ean "
         "TEXT,guid TEXT,isDownloadable TEXT,lastReadPositionModTime TEXT,qz_archivingState "
         "TEXT,lendable TEXT,lendStatus TEXT,purchaseStatus TEXT,status TEXT,versionCode TEXT"},
    {"LendPartyInfo",
     std::string(kStandard) +
         ",expires TEXT,lendId TEXT,message TEXT,started TEXT,type TEXT,user TEXT"},
    {"BookMarkV1", std::string(kStandard) +
                       ",qz_id_field TEXT,qz_server_modtime TEXT,color TEXT,created TEXT,ean "
                       "TEXT,guid TEXT,modified TEXT,pageNumber TEXT,snippet TEXT,startAbs "
                       "TEXT,startAbsRmsdk TEXT,style TEXT"},
    {"LinkV1",
     std::string(kStandard) + ",description TEXT,imageURL TEXT,name TEXT,title TEXT,url TEXT"},
    {"RentalExtensionInfoV1", std::string(kStandard) + ",digitalBuy TEXT,digitalRent TEXT"},
    {"ListSyncV1", std::string(kStandard) +
                       ",qz_id_field TEXT,qz_server_modtime TEXT,category TEXT,description "
                       "TEXT,guid TEXT,modified_time TEXT,name TEXT,position TEXT"},
    {"ListItemSyncV1", std::string(kStandard) +
                           ",qz_id_field TEXT,qz_server_modtime TEXT,ean TEXT,description "
                           "TEXT,listpos TEXT,modified_time TEXT,sideLoaded TEXT"},
    {"SupportContactInfoV1", std::string(kStandard) + ",email TEXT,phone TEXT,url TEXT"},
    {"qzr_supportedDeviceVersions", std::string(kStandard) + ",supportedDeviceVersions TEXT"},
    {"ExtrasInfoV1", std::string(kStandard) +
                         ",footprint TEXT,requiresConnectivity TEXT,versionCode TEXT,versionDate "
                         "TEXT,versionName TEXT"},
    {"qz_value_types_table", "id INTEGER,class TEXT,field TEXT,value TEXT"},
};

std::string columnsOf(storetest::RawDb& raw, const std::string& table) {
    std::string out;
    for (const auto& column : raw.rows("PRAGMA table_info(\"" + table + "\")")) {
        out += (out.empty() ? "" : ",") + column[1] + " " + column[2];
    }
    return out;
}

// Holds nest: the lock is another thread's only once the outermost hold of its holder ends,
// and a held read of the file ends with it, not with an inner hold.
TEST_F(LibrarianTest, NestedHoldsReleaseTheLockWithTheOutermost) {
    (*lib)["LinkV1"]["r1"]["name"] = "one";
    ASSERT_EQ(lib->commit(true), kReturnCode_OK);
    // Emptying the cache forces the read below to go to the file. Served from memory, it would
    // open no read transaction and the transaction checks would prove nothing.
    lib->clear();
    // Atomic because the other thread writes it while this one reads it before the join.
    std::atomic<bool> taken{false};
    lib->lock();
    lib->lock();
    lib->lock();
    // A read under the holds holds the file until the outermost ends.
    EXPECT_EQ((*lib)["LinkV1"]["r1"]["name"].getString(), "one");
    // From here to the join only EXPECT checks are used: an ASSERT that returned early would
    // destroy a joinable std::thread, which ends the whole process.
    std::thread other([this, &taken] {
        lib->lock();
        taken = true;
        lib->unlock();
    });
    // Two of the three holds end here, so one is left and the other thread must still be waiting.
    lib->unlock();
    lib->unlock();
    // Gives the other thread time to take the lock wrongly. A thread that starts late can only
    // hide a mistake; it cannot make a correct lock fail here.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(taken);
    // The read transaction opened by the lookup is still there although two inner holds have
    // ended. It is gone once the third ends, as the last check shows.
    EXPECT_EQ(sqlite3_txn_state(handle(), "main"), SQLITE_TXN_READ);
    lib->unlock();
    // The join comes before the last checks, so the other thread has certainly taken and released
    // the lock by then.
    other.join();
    EXPECT_TRUE(taken);
    EXPECT_EQ(sqlite3_txn_state(handle(), "main"), SQLITE_TXN_NONE);
}

TEST_F(LibrarianTest, NewFileGetsTheWholeSchema) {
    storetest::RawDb raw(path);
    // The rowid order of sqlite_master follows the order of creation, so the comparison fixes the
    // order in which the tables are made as well as their names. The counter table is expected
    // last because qz_value_types_table, which causes it, is the last of the schema.
    Rows tables = raw.rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid");
    std::vector<std::string> names;
    for (const auto& row : tables) {
        names.push_back(row[0]);
    }
    std::vector<std::string> expected;
    for (const auto& table : kSchema) {
        expected.push_back(table.first);
    }
    // SQLite makes its own counter table beside the one that counts with AUTOINCREMENT.
    expected.push_back("sqlite_sequence");
    EXPECT_EQ(names, expected);
    for (const auto& table : kSchema) {
        EXPECT_EQ(columnsOf(raw, table.first), table.second) << table.first;
    }
    // The column list cannot show AUTOINCREMENT, so the stored CREATE statement itself is
    // compared, character by character.
    EXPECT_EQ(raw.value("SELECT sql FROM sqlite_master WHERE name = 'qz_value_types_table'"),
              "CREATE TABLE qz_value_types_table (id INTEGER PRIMARY KEY AUTOINCREMENT, class "
              "TEXT, field TEXT, value TEXT)");

    Rows indexes = raw.rows(
        "SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' "
        "ORDER BY rowid");
    // One index on the link table's p_id plus 19 on qz_uid. Twenty tables of kSchema begin with
    // kStandard, and 19 are left once qz_internal is taken out. The check is an ASSERT because the
    // next lines index into the list.
    ASSERT_EQ(indexes.size(), 20u);
    EXPECT_EQ(indexes[0], (std::vector<std::string>{"qz_internal_link_table__index_p_id",
                                                    "qz_internal_link_table"}));
    std::set<std::string> indexed;
    // Starts at 1 because entry 0 is the link table's p_id index, which follows another naming
    // pattern.
    for (size_t i = 1; i < indexes.size(); ++i) {
        EXPECT_EQ(indexes[i][0], indexes[i][1] + "__index_qz_uid");
        indexed.insert(indexes[i][1]);
        EXPECT_EQ(raw.value("PRAGMA index_info(\"" + indexes[i][0] + "\")"), "0");
        EXPECT_EQ(raw.rows("PRAGMA index_info(\"" + indexes[i][0] + "\")")[0][2], "qz_uid");
    }
    EXPECT_EQ(indexed.size(), 19u);
    EXPECT_EQ(indexed.count("qz_internal"), 0u);
}

TEST_F(LibrarianTest, InitAgainKeepsTablesAndRows) {
    (*lib)["LinkV1"]["a"]["name"] = "kept";
    ASSERT_EQ(lib->commit(true), kReturnCode_OK);
    // Type, name and SQL of every schema entry are joined into one text before and after. A table
    // or index that was added, dropped, altered or made again in another order would make the two
    // differ.
    std::string before;
    {
        storetest::RawDb raw(path);
        for (const auto& row : raw.rows("SELECT type, name, sql FROM sqlite_master")) {
            before += row[0] + row[1] + row[2] + "\n";
        }
    }
    reopen();
    // The library is already open at this path after reopen, so this is an init on top of an open
    // store. It must succeed and leave both schema and rows alone.
    ASSERT_EQ(lib->init(path), kReturnCode_OK);
    storetest::RawDb raw(path);
    std::string after;
    for (const auto& row : raw.rows("SELECT type, name, sql FROM sqlite_master")) {
        after += row[0] + row[1] + row[2] + "\n";
    }
    EXPECT_EQ(after, before);
    EXPECT_EQ(raw.value("SELECT name FROM LinkV1 WHERE qz_uid = 'a'"), "kept");
    // These are names of tables that the present schema does not have. They are what
    // dropAllTables(false) removes, as the case for it shows with LockerItem.
    EXPECT_EQ(lib->getObsoleteTables(), (std::list<std::string>{"LockerItem", "LendingData"}));
}

TEST_F(LibrarianTest, FileThatIsNoDatabaseIsReplaced) {
    reopen();
    lib->clear();
    ASSERT_EQ(lib->shutdown(false), kReturnCode_OK);
    // The text is longer than the 100-byte header of a SQLite file, so SQLite finds a wrong header
    // there. An empty file would not do, because SQLite takes one for a new database.
    qztest::WriteFile(path, "this is not a database, only some text" + std::string(2000, '.'));
    ASSERT_EQ(lib->init(path), kReturnCode_OK);
    // The replaced file is kept beside the new one under a numbered suffix, with its content
    // unchanged. The first 11 characters are enough to recognise it.
    EXPECT_EQ(qztest::ReadFile(path + ".corrupted_1").substr(0, 11), "this is not");
    storetest::RawDb raw(path);
    // The 25 tables of kSchema plus sqlite_sequence make 26, so the new file has the full schema.
    EXPECT_EQ(raw.value("SELECT count(*) FROM sqlite_master WHERE type = 'table'"), "26");
}

// A second program in the middle of a write: the library is not mistaken for a damaged file.
TEST_F(LibrarianTest, LibraryHeldByAnotherProgramIsNeitherMovedNorEmptied) {
    (*lib)["LinkV1"]["a"]["name"] = "the user's library";
    ASSERT_EQ(lib->commit(true), kReturnCode_OK);
    lib->clear();
    ASSERT_EQ(lib->shutdown(false), kReturnCode_OK);
    // The raw bytes are kept for comparison, so that even a rewrite with equal rows would be
    // noticed after the failed init.
    std::string before = qztest::ReadFile(path);
    {
        storetest::RawDb other(path);
        ASSERT_EQ(other.exec("BEGIN EXCLUSIVE"), SQLITE_OK);
        DataStore::DataStoreAutoTransaction ds(false);
        EXPECT_EQ(ds->getBusyTimeout(), 5000);
        // Has to be set before init, since the wait happens while init opens the file. With 100 ms
        // the refusal comes quickly instead of after the usual 5000 ms.
        ds->setBusyTimeout(100);
        ReturnCode rc = lib->init(path);
        EXPECT_TRUE(rc.failed());
        // The extended code carries SQLite's own result. It lets a caller tell a busy file, which
        // can be tried again later, from one that has to be replaced.
        EXPECT_EQ(rc.GetExtendedCode(), static_cast<unsigned>(SQLITE_BUSY));
        EXPECT_EQ(ds->getDatabase(), nullptr);  // the failed connection is not kept
        EXPECT_TRUE(lib->getDatabaseName().empty());
        // The timeout is put back because the data store object outlives this block and the later
        // init uses it too.
        ds->setBusyTimeout(5000);
        // The other connection changed nothing, so its COMMIT only gives up the lock and the byte
        // comparison below still holds.
        ASSERT_EQ(other.exec("COMMIT"), SQLITE_OK);
    }
    EXPECT_EQ(qztest::ReadFile(path), before);
    EXPECT_FALSE(QZUtil::File::exists((path + ".corrupted_1").c_str()));
    // A failed init followed by a shutdown leaves nothing behind (the leak check sees it).
    EXPECT_EQ(lib->shutdown(false), kReturnCode_OK);
    ASSERT_EQ(lib->init(path), kReturnCode_OK);
    EXPECT_EQ((*lib)["LinkV1"]["a"]["name"].getText(), "the user's library");
}

TEST_F(LibrarianTest, RowsAreCreatedReadUpdatedAndRemoved) {
    // The stamps are taken inside commit, so the test can only bracket them between two clock
    // readings. Both are in seconds while the stored columns are in milliseconds, hence the
    // divisions by 1000 below.
    time_t before = std::time(nullptr);
    {
        Librarian::LibrarianAutoLockAndTransaction guard(true, false);
        DBRow& row = guard.getLib()["LibraryProductV2"]["p1"];
        // The id of a row is its uid, the key it was asked for by, and not the integer in the id
        // column.
        EXPECT_EQ(row.getId(), "p1");
        row["ean"] = "9781234567897";
        row["pageCount"] = 320;
        row["avgRating"] = 4.5f;
        ASSERT_EQ(guard->commit(true), kReturnCode_OK);
    }
    time_t after = std::time(nullptr);
    storetest::RawDb raw(path);
    Rows stored = raw.rows(
        "SELECT qz_uid, ean, pageCount, avgRating, qz_created, qz_modified, qz_deleted, "
        "qz_temp FROM LibraryProductV2");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0][0], "p1");
    EXPECT_EQ(stored[0][1], "9781234567897");
    EXPECT_EQ(stored[0][2], "320");
    // 4.5 has an exact binary form, so the float reaches the text column without stray digits. A
    // value such as 4.1 could not be compared this simply.
    EXPECT_EQ(stored[0][3], "4.5");
    long long created = std::stoll(stored[0][4]);
    // Stamps are whole seconds multiplied by 1000: a clock reading of 1300000000 is stored as
    // 1300000000000.
    EXPECT_EQ(created % 1000, 0);
    EXPECT_GE(created / 1000, before);
    EXPECT_LE(created / 1000, after);
    // A first insert gives both columns the same stamp. Of the two flags below, qz_deleted is
    // written as 0, while qz_temp was not set and stays NULL, so a query on qz_temp has to reckon
    // with NULL.
    EXPECT_EQ(stored[0][5], stored[0][4]);
    EXPECT_EQ(stored[0][6], "0");
    EXPECT_EQ(stored[0][7], "<NULL>");

    // Read back after the cache is gone: columns as text, stamps from the row.
    lib->clear();
    DBRow& back = (*lib)["LibraryProductV2"]["p1"];
    EXPECT_EQ(back["ean"].getString(), "9781234567897");
    EXPECT_EQ(back["pageCount"].getInt(), 320);
    // Two kinds of type are kept apart: the column is declared TEXT and the value comes back as
    // text, while the value type still says that the field means an integer.
    EXPECT_EQ(back["pageCount"].getType(), SQL_TEXT);
    EXPECT_EQ(back["pageCount"].getValueType(), QZClient::VALUE_INT);
    EXPECT_EQ(back.getCreated(), created / 1000);

    // An internal change is written without a new modified stamp; a user change moves it.
    raw.exec("UPDATE LibraryProductV2 SET qz_modified = 1000000 WHERE qz_uid = 'p1'");
    // The cached row still holds the old stamp. Without this clear the raw update would not be
    // seen, and the unchanged stamp expected below could not be told from a stale one.
    lib->clear();
    (*lib)["LibraryProductV2"]["p1"]["publisher"].set("internal", false);
    ASSERT_EQ(lib->commit(true), kReturnCode_OK);
    EXPECT_EQ(raw.rows("SELECT publisher, qz_modified FROM LibraryProductV2"),
              (Rows{{"internal", "1000000"}}));
    (*lib)["LibraryProductV2"]["p1"]["publisher"] = "user";
    ASSERT_EQ(lib->commit(false), kReturnCode_OK);  // not stamped when the caller says so
    EXPECT_EQ(raw.value("SELECT qz_modified FROM LibraryProductV2"), "1000000");
    (*lib)["LibraryProductV2"]["p1"]["publisher"] = "user again";
    ASSERT_EQ(lib->commit(true), kReturnCode_OK);
    long long modified = std::stoll(raw.value("SELECT qz_modified FROM LibraryProductV2"));
    // The planted stamp of 1000000 is only 1000 seconds after the epoch, so a value at or after
    // the start of the test must be a new one.
    EXPECT_GE(modified / 1000, before);
    EXPECT_EQ(raw.value("SELECT count(*) FROM LibraryProductV2"), "1");  // updated in place

    // An untouched new row writes nothing; an empty value becomes NULL.
    (*lib)["LibraryProductV2"]["untouched"];
    (*lib)["LibraryProductV2"]["p1"]["publisher"] = "";
    ASSERT_EQ(lib->commit(true), kReturnCode_OK);
    // The one row left also shows that looking up "untouched" inserted nothing, although the
    // lookup put a row in the cache.
    EXPECT_EQ(raw.rows("SELECT qz_uid, publisher FROM LibraryProductV2"), (Rows{{"p1", "<NULL>"}}));

    // Removal from the cache only: the next access reads the stored row again.
    (*lib)["LibraryProductV2"]["p1"]["ean"] = "unsaved";
    (*lib)["LibraryProductV2"].remove("p1");
    // The unsaved ean went away with the cached row, and the stored value returns. Removing a row
    // from a DBTable is therefore a way to drop its pending changes, not to delete it from the
    // file.
    EXPECT_EQ((*lib)["LibraryProductV2"]["p1"]["ean"].getString(), "9781234567897");
    DataStore::DataStoreAutoTransaction ds(false);
    EXPECT_EQ(ds->remove("LibraryProductV2", "p1"), kReturnCode_OK);
    EXPECT_FALSE((*lib)["LibraryProductV2"].hasRow("gone"));
}

// A row handed out stays where it is, and every cached row stays found under its own uid, while
// the cache grows by thousands of rows and loses some: a commit then writes exactly the rows
// still cached, those with uids longer than most included.
TEST_F(LibrarianTest, CachedRowsKeepTheirPlaceAsTheCacheGrowsAndShrinks) {
    DBTable& table = (*lib)["LibraryProductV2"];
    std::vector<std::string> uids;
    // Every tenth uid, from 3 on, is a long one: 3, 13, 23 and so forth. The loops below drop the
    // indexes 1, 4, 7 and so forth, so both kinds occur among the dropped and the kept rows: 13 is
    // long and dropped, 3 is long and kept.
    for (int i = 0; i < 3000; ++i) {
        uids.push_back(i % 10 == 3 ? "a uid longer than a slot holds, number " + std::to_string(i)
                                   : "p" + std::to_string(i));
    }
    // The plain addresses are kept while the table goes on growing. They stay usable only because
    // the table does not move its rows.
    std::vector<DBRow*> rows;
    for (const std::string& uid : uids) {
        DBRow& row = table[uid];
        row["ean"] = "ean of " + uid;
        rows.push_back(&row);
    }
    Rows kept;
    for (size_t i = 0; i < uids.size(); ++i) {
        if (i % 3 == 1) {
            ASSERT_EQ(table.remove(uids[i]), kReturnCode_OK);
            continue;
        }
        kept.push_back({uids[i], "ean of " + uids[i]});
    }
    // Dropping a third of 3000 rows leaves 2000 in the cache.
    EXPECT_EQ(table.getRows().size(), kept.size());
    for (size_t i = 0; i < uids.size(); ++i) {
        if (i % 3 == 1) {
            // Looked up with count and not with the index operator, because that operator makes a
            // missing row and so would bring the removed one back into the cache.
            EXPECT_EQ(table.getRows().count(uids[i]), 0u) << uids[i];
            continue;
        }
        // Comparing addresses catches both a row that moved and one that was lost, since the index
        // operator would answer a lost uid with a fresh row at another place.
        ASSERT_EQ(&table[uids[i]], rows[i]) << uids[i];
        EXPECT_EQ(rows[i]->getId(), uids[i]);
        EXPECT_EQ((*rows[i])["ean"].getString(), "ean of " + uids[i]);
    }
    ASSERT_EQ(lib->commit(true), kReturnCode_OK);
    // SQLite orders text by bytes, as std::string does, so the sorted vector matches ORDER BY
    // qz_uid. The uids are unique, so the second field does not decide the order.
    std::sort(kept.begin(), kept.end());
    storetest::RawDb raw(path);
    EXPECT_EQ(raw.rows("SELECT qz_uid, ean FROM LibraryProductV2 ORDER BY qz_uid"), kept);
}

// A table is created in the file as soon as it is asked for, while its extra columns wait for the
// commit that needs them. The column type follows the C++ type assigned: int gives INTEGER, text
// TEXT, double FLOAT, long long DATE and bool INTEGER.
TEST_F(LibrarianTest, TablesAndColumnsAreMadeOnFirstUse) {
    DBTable& table = (*lib)["NewKindV1"];
    storetest::RawDb raw(path);
    EXPECT_EQ(columnsOf(raw, "NewKindV1"), kStandard);
    // The second lookup has to return the same table object, since references such as the one
    // above are kept by callers.
    EXPECT_EQ(&(*lib)["NewKindV1"], &table);

    DBRow& row = table["n1"];
    row["count"] = 3;
    row["label"] = "x";
    row["price"] = 2.5;
    row["stamp"] = 1300000000ll;
    row["plain"];  // made without a type
    row["plain"].set(std::string(), true);
    ASSERT_EQ(lib->commit(true), kReturnCode_OK);
    // The new columns appear in name order, not in the order of assignment: plain was touched last
    // but stands before price. The column first made without a type becomes TEXT through the empty
    // string set on it.
    EXPECT_EQ(
        columnsOf(raw, "NewKindV1"),
        std::string(kStandard) + ",count INTEGER,label TEXT,plain TEXT,price FLOAT,stamp DATE");
    EXPECT_TRUE(table.checkColumn("price"));
    EXPECT_EQ(raw.rows("SELECT count, label, price, stamp FROM NewKindV1"),
              (Rows{{"3", "x", "2.5", "1300000000"}}));

    // A later row with one more column adds it.
    table["n2"]["extra"] = true;
    ASSERT_EQ(lib->commit(true), kReturnCode_OK);
    EXPECT_NE(columnsOf(raw, "NewKindV1").find("extra INTEGER"), std::string::npos);
}

TEST_F(LibrarianTest, TableMadeOnFirstUseIsIndexedOnItsIdentifier) {
    (*lib)["NewKindV1"]["n1"]["label"] = "x";
    // The script's own tables keep exactly the indexes the script gives them.
    (*lib)["qz_internal"]["anchor"]["value"] = 1.5;
    ASSERT_EQ(lib->commit(true), kReturnCode_OK);
    storetest::RawDb raw(path);
    // The query asks about both tables but only one index comes back, so storing a row in
    // qz_internal did not give that table an index.
    EXPECT_EQ(raw.rows("SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' AND "
                       "tbl_name IN ('NewKindV1', 'qz_internal')"),
              (Rows{{"NewKindV1__index_qz_uid", "NewKindV1"}}));
    // The index has one column: rank 0, column number 3, named qz_uid. The number follows from the
    // order in kStandard.
    EXPECT_EQ(raw.rows("PRAGMA index_info(\"NewKindV1__index_qz_uid\")"),
              (Rows{{"0", "3", "qz_uid"}}));
    // The 20 indexes of the schema plus the one for NewKindV1.
    EXPECT_EQ(raw.value("SELECT count(*) FROM sqlite_master WHERE type = 'index'"), "21");

    // Opening again changes nothing, and the row is found through the index.
    reopen();
    EXPECT_EQ(raw.value("SELECT count(*) FROM sqlite_master WHERE type = 'index'"), "21");
    EXPECT_EQ((*lib)["NewKindV1"]["n1"]["label"].getString(), "x");
    // The last field of each plan row describes the access path. It names the index when SQLite
    // uses it and would speak of a plain scan of the table otherwise.
    Rows plan = raw.rows("EXPLAIN QUERY PLAN SELECT * FROM NewKindV1 WHERE qz_uid = 'n1'");
    ASSERT_FALSE(plan.empty());
    EXPECT_NE(plan[0].back().find("NewKindV1__index_qz_uid"), std::string::npos);
}

// Names are placed in the statement text, where values can be bound but names cannot, so a bad
// name must stop the operation. How it stops depends on the call: a table lookup gives the shared
// empty table, commit and _find return an error code, and getAll returns an empty list.
TEST_F(LibrarianTest, NamesThatAreNoIdentifiersReachNoStatement) {
    storetest::LogCapture log;
    DBTable& bad = (*lib)["x; DROP TABLE LinkV1"];
    EXPECT_EQ(&bad, &Librarian::emptyTable);
    (*lib)["LinkV1"]["l"]["name) VALUES (1); --"] = "v";
    // The bad column name fails the commit as a whole and is not skipped quietly, so the caller
    // learns that the value was not stored.
    ReturnCode rc = lib->commit(true);
    EXPECT_EQ(rc, kReturnCode_DataStoreException);
    std::list<std::string> found;
    EXPECT_EQ(lib->_find("LinkV1", {{"1=1 OR name", "x"}}, found, "qz_uid"),
              kReturnCode_DataStoreException);
    EXPECT_TRUE(lib->getAll("LinkV1", "name FROM LinkV1; --").empty());
    storetest::RawDb raw(path);
    EXPECT_EQ(raw.value("SELECT count(*) FROM sqlite_master WHERE name = 'LinkV1'"), "1");
    EXPECT_TRUE(log.contains("refused table name [x; DROP TABLE LinkV1]"));
}

// The cloud schema names fields after SQL keywords; such names are ordinary columns.
TEST_F(LibrarianTest, NamesThatAreSQLKeywordsAreStoredAndReadBack) {
    {
        DBRow& row = (*lib)["in"]["k1"];
        row["limit"] = "10";
        row["default"] = "yes";
        row["order"] = 3;
    }
    ASSERT_EQ(lib->commit(true), kReturnCode_OK);
    storetest::RawDb raw(path);
    // The raw queries have to quote these names just as the store does; unquoted, SQLite would
    // read them as syntax.
    EXPECT_EQ(raw.rows("SELECT \"limit\", \"default\", \"order\" FROM \"in\""),
              (Rows{{"10", "yes", "3"}}));
    EXPECT_EQ(raw.value("SELECT count(*) FROM pragma_table_info('in') WHERE name IN ('limit', "
                        "'default', 'order')"),
              "3");

    lib->clear();
    DBRow& back = (*lib)["in"]["k1"];
    EXPECT_EQ(back["limit"].getText(), "10");
    EXPECT_EQ(back["order"].getInt(), 3);
    back["default"] = "no";
    ASSERT_EQ(lib->commit(true), kReturnCode_OK);
    EXPECT_EQ(raw.value("SELECT \"default\" FROM \"in\""), "no");

    lib->clear();
    // With the cache emptied, find, getAll, search and markDeleted must each go to the file. All
    // four are tried because every one of them needs the names quoted.
    EXPECT_EQ(lib->find(FindCriteria("in", "limit", "10")), std::list<std::string>{"k1"});
    EXPECT_EQ(lib->getAll("in", "order"), std::list<std::string>{"3"});
    auto found =
        lib->search(QZClient::SearchCriteria("in", "default", QZClient::SEARCH_EQUAL, "no"),
                    QZClient::SortCriteria("", "limit", QZClient::SORT_ASC));
    EXPECT_EQ(found.second, std::list<std::string>{"k1"});
    EXPECT_EQ(lib->markDeleted("in", "k1", false), kReturnCode_OK);
    // The row is still in the table with its flag set to 1: markDeleted does not delete it.
    EXPECT_EQ(raw.value("SELECT qz_deleted FROM \"in\""), "1");
}

// SQLite matches column names without regard to case; so does the store.
TEST_F(LibrarianTest, ColumnNamesMatchWithoutRegardToCase) {
    (*lib)["LinkV1"]["a"]["name"] = "first";
    (*lib)["LinkV1"]["a"]["NAME"] = "second";  // the same value of the cached row
    // Both spellings lead to one value, so the later assignment wins. Kept as two values, they
    // would name the same SQL column twice on commit.
    EXPECT_EQ((*lib)["LinkV1"]["a"]["name"].getText(), "second");
    ASSERT_EQ(lib->commit(true), kReturnCode_OK);

    lib->clear();
    (*lib)["LinkV1"]["a"]["Name"] = "third";  // a row read back, in another spelling
    (*lib)["LinkV1"]["b"]["NAME"] = "new";    // a new row on a table that has the column
    ASSERT_EQ(lib->commit(true), kReturnCode_OK);
    storetest::RawDb raw(path);
    EXPECT_EQ(raw.rows("SELECT qz_uid, name FROM LinkV1 ORDER BY qz_uid"),
              (Rows{{"a", "third"}, {"b", "new"}}));
    // LIKE ignores the case of ASCII letters, so a column added under any other spelling would be
    // counted here too.
    EXPECT_EQ(raw.value("SELECT count(*) FROM pragma_table_info('LinkV1') WHERE name LIKE "
                        "'name'"),
              "1");

    lib->clear();
    DBRow& row = (*lib)["LinkV1"]["b"];
    EXPECT_EQ(row["NAME"].getText(), "new");
    ASSERT_FALSE(row.getColumns().empty());
    // spelling returns a pointer that is null when the row has no such column, so it is checked
    // before it is followed.
    ASSERT_NE(row.spelling("nAmE"), nullptr);
    EXPECT_EQ(*row.spelling("nAmE"), "name");  // the stored spelling
    EXPECT_TRUE(row.find({{"NAME", "new"}}));
}

TEST_F(LibrarianTest, WideRowsKeepTheirValuesInPlaceAndStoreThem) {
    // Hundreds of columns given out of name order, in mixed spellings, on a row of a table and
    // on a row without one; a value asked for first must stay the same value to the end.
    const size_t kColumns = 300;
    std::vector<std::string> names;
    for (size_t i = 0; i < kColumns; ++i) {
        // 7919 has no common factor with 300, so the products modulo 300 visit each number from 0
        // to 299 once, out of order: c0, C119, c238, C57 and so on. With another count of columns
        // the names could repeat unless it too shares no factor with 7919.
        std::string name = "c" + std::to_string((i * 7919) % kColumns);
        name[0] = i % 2 ? 'C' : 'c';
        names.push_back(name);
    }
    const std::string longText(1 << 20, 'x');  // over any inline storage of a text
    // A row without a table has to manage its columns alone. It is filled from a map in one call,
    // the other row one assignment at a time, and both must then pass the same checks.
    DBRow loose("WideV1", nullptr);
    RowMap given;
    for (size_t i = 0; i < kColumns; ++i) {
        given[names[i]] = i == 5 ? longText : "v" + std::to_string(i);
    }
    given["qz_uid"] = "w";
    loose.setFromMap(given);

    DBRow& row = (*lib)["WideV1"]["w"];
    // The reference is taken before the other 299 columns exist and is used after all of them were
    // added. Storage that moved its values while growing would leave it dangling.
    DBValue& first = row[names[0]];
    first = "first";
    for (size_t i = 1; i < kColumns; ++i) {
        row[names[i]] = i == 5 ? longText : "v" + std::to_string(i);
    }
    for (DBRow* r : {&row, &loose}) {
        SCOPED_TRACE(r == &row ? "row of a table" : "row without a table");
        std::string previous;
        size_t made = 0;
        for (const DBRow::Column* column : r->getColumns()) {
            // The order must be strictly ascending under NameLess, so two spellings of one name
            // standing side by side would fail as well.
            EXPECT_TRUE(previous.empty() || SQLText::NameLess()(previous, column->name()))
                << previous << " before " << column->name();
            previous = column->name();
            ++made;
        }
        // At least, not exactly: a row also holds columns outside the generated names, such as the
        // qz_uid given above.
        EXPECT_GE(made, kColumns);
        for (size_t i = 0; i < kColumns; ++i) {
            std::string other = names[i];
            other[0] = other[0] == 'c' ? 'C' : 'c';
            ASSERT_NE(r->spelling(other), nullptr) << other;
            EXPECT_EQ(*r->spelling(other), names[i]);  // the first spelling stays
            // Equal addresses show that the other spelling found the existing value and did not
            // make a second column.
            EXPECT_EQ(&(*r)[other], &(*r)[names[i]]);
            // Column 0 is left out because the two rows differ there: one holds "first" and the
            // other "v0". Both are checked after the loop.
            if (i > 0) {
                EXPECT_EQ((*r)[other].getText(), i == 5 ? longText : "v" + std::to_string(i));
            }
        }
    }
    EXPECT_EQ(&row[names[0]], &first);
    EXPECT_EQ(first.getText(), "first");
    EXPECT_EQ(loose[names[0]].getText(), "v0");

    // Given again in another spelling: the value is replaced where it is, the spelling too.
    RowMap again{{"qz_uid", "w"}, {"C1X", "added"}};
    std::string respelt = names[0];
    respelt[0] = 'C';
    again[respelt] = "again";
    row.setFromMap(again);
    EXPECT_EQ(&row[names[0]], &first);
    EXPECT_EQ(first.getText(), "again");
    // setFromMap takes over the new spelling, here C0 in place of c0, while the index operator
    // keeps the first one. The value itself stays at its address in both cases.
    EXPECT_EQ(*row.spelling(names[0]), respelt);
    EXPECT_EQ(row["c1x"].getText(), "added");

    ASSERT_EQ(lib->commit(true), kReturnCode_OK);
    storetest::RawDb raw(path);
    // 300 generated columns plus C1X make 301. The standard columns start with id or qz_, so the
    // pattern does not count them.
    EXPECT_EQ(raw.value("SELECT count(*) FROM pragma_table_info('WideV1') WHERE name LIKE 'c%'"),
              std::to_string(kColumns + 1));
    // The comparison runs inside SQLite and gives 1 only if the whole text of 1048576 characters
    // was stored unchanged.
    EXPECT_EQ(raw.value("SELECT " + names[5] + " = '" + longText + "' FROM WideV1"), "1");
    // Column 7 still has its value, so setFromMap changed the columns it was given and left the
    // others alone.
    EXPECT_EQ(raw.value("SELECT " + names[0] + " || ',' || " + names[7] + " FROM WideV1"),
              "again,v7");
    lib->clear();
    EXPECT_EQ((*lib)["WideV1"]["w"][names[5]].getText(), longText);
}

TEST_F(LibrarianTest, ValueTypesBuiltInLearntAndKept) {
    storetest::RawDb raw(path);
    EXPECT_EQ(lib->getValueType("ImageV1", "height"), QZClient::VALUE_INT);
    EXPECT_EQ(lib->getValueType("ProductV2", "listPrice"), QZClient::VALUE_DOUBLE);
    // Types from the built-in list are answered without writing anything to the file.
    EXPECT_EQ(raw.value("SELECT count(*) FROM qz_value_types_table"), "0");

    EXPECT_EQ(lib->getValueType("LinkV1", "colour"), QZClient::VALUE_NONE);
    EXPECT_EQ(lib->getValueType("LinkV1", "colour"), QZClient::VALUE_NONE);
    // Asking for an unknown field records it with the value 0, and asking twice still leaves one
    // row. getValueType can therefore write to the file, unlike findValueType.
    EXPECT_EQ(raw.rows("SELECT class, field, value FROM qz_value_types_table"),
              (Rows{{"LinkV1", "colour", "0"}}));
    lib->setValueType("LinkV1", "colour", QZClient::VALUE_BOOL);
    lib->setValueType("LinkV1", "colour", QZClient::VALUE_INT);  // a known type stays
    // The row that held 0 now holds 7, the number of VALUE_BOOL. A type may replace VALUE_NONE,
    // but a known type is not replaced.
    EXPECT_EQ(raw.value("SELECT value FROM qz_value_types_table"), "7");
    lib->setValueType("qz_internal", "value", QZClient::VALUE_DOUBLE);
    // The quotes in both names would break a statement that pasted them in as they are; the lookup
    // after reopen shows that they were stored whole.
    lib->setValueType("Odd'Class", "it's", QZClient::VALUE_TIME);
    EXPECT_EQ(raw.value("SELECT count(*) FROM qz_value_types_table WHERE class = 'qz_internal'"),
              "0");

    // Saving a row teaches the types of its new fields.
    (*lib)["LinkV1"]["l1"]["weight"] = 2.5;
    ASSERT_EQ(lib->commit(true), kReturnCode_OK);

    // Stored rows win over the built-in list after the next init; a bad number is no type.
    raw.exec(
        "INSERT INTO qz_value_types_table (class, field, value) VALUES ('ImageV1', "
        "'height', '1'), ('ImageV1', 'width', 'wide')");
    // The rows inserted by hand are read when the library opens, so they take effect only from
    // here on.
    reopen();
    EXPECT_EQ(lib->getValueType("LinkV1", "colour"), QZClient::VALUE_BOOL);
    EXPECT_EQ(lib->getValueType("LinkV1", "weight"), QZClient::VALUE_DOUBLE);
    EXPECT_EQ(lib->getValueType("Odd'Class", "it's"), QZClient::VALUE_TIME);
    // The built-in answer for height was VALUE_INT; the stored 1 now makes it VALUE_STRING.
    EXPECT_EQ(lib->getValueType("ImageV1", "height"), QZClient::VALUE_STRING);
    EXPECT_EQ(lib->getValueType("ImageV1", "width"), QZClient::VALUE_NONE);
    EXPECT_EQ(lib->getValueTypesForTable("ListItemSyncV1").size(), 5u);
    EXPECT_TRUE(lib->getValueTypesForTable("Nothing").empty());
}

// The types describe one file's columns: a second file opened in the same process learns its
// own and records them, and a flush, which keeps the columns, keeps their types.
TEST_F(LibrarianTest, ValueTypesBelongToTheirFile) {
    (*lib)["LinkV1"]["l1"]["weight"] = 2.5;
    lib->setValueType("LinkV1", "colour", QZClient::VALUE_BOOL);
    ASSERT_EQ(lib->commit(true), kReturnCode_OK);
    lib->clear();
    ASSERT_EQ(lib->shutdown(false), kReturnCode_OK);

    const std::string second = storetest::NewDatabasePath();
    ASSERT_EQ(lib->init(second), kReturnCode_OK);
    // Uses findValueType because getValueType would record the unknown field, and the check below
    // expects weight as the only row in the second file.
    EXPECT_EQ(lib->findValueType("LinkV1", "colour"), QZClient::VALUE_NONE);
    (*lib)["LinkV1"]["l2"]["weight"] = 4.5;
    ASSERT_EQ(lib->commit(true), kReturnCode_OK);
    {
        storetest::RawDb raw(second);
        EXPECT_EQ(raw.rows("SELECT class, field, value FROM qz_value_types_table"),
                  (Rows{{"LinkV1", "weight", std::to_string(QZClient::VALUE_DOUBLE)}}));
    }
    lib->clear();
    ASSERT_EQ(lib->shutdown(false), kReturnCode_OK);
    ASSERT_EQ(lib->init(path), kReturnCode_OK);

    EXPECT_EQ(lib->flushAll(true, true), kReturnCode_OK);
    storetest::RawDb raw(path);
    EXPECT_EQ(raw.value("SELECT count(*) FROM LinkV1"), "0");
    // Two rows remain, for weight and colour: even the fullest flush empties the data tables but
    // not the recorded types.
    EXPECT_EQ(raw.value("SELECT count(*) FROM qz_value_types_table"), "2");
    // Opening again discards what is in memory, so the types found afterwards must come from the
    // file.
    reopen();
    EXPECT_EQ(lib->getValueType("LinkV1", "weight"), QZClient::VALUE_DOUBLE);
    EXPECT_EQ(lib->getValueType("LinkV1", "colour"), QZClient::VALUE_BOOL);
}

TEST_F(LibrarianTest, RowCap) {
    // The caps 0 and 20 are accepted. Both 19 and 1 are refused, and a refused call leaves the
    // former cap of 20 in force.
    EXPECT_EQ(lib->setRowMax(0), kReturnCode_OK);
    EXPECT_EQ(lib->setRowMax(20), kReturnCode_OK);
    ReturnCode low = lib->setRowMax(19);
    EXPECT_EQ(low, kReturnCode_IllegalArgumentException);
    EXPECT_EQ(low.GetInfo(),
              "attempted to set rowMax unreasonably low. Use a value greater than 20");
    EXPECT_EQ(lib->setRowMax(1), kReturnCode_IllegalArgumentException);
    EXPECT_EQ(lib->getRowMax(), 20u);

    // 19 rows stay below the cap and checkRowCount does nothing. The twentieth reaches it: the
    // call then returns true, having saved the cache and dropped it. References to cached rows
    // must not be used after a call that returned true.
    for (int i = 0; i < 19; ++i) {
        (*lib)["LinkV1"]["row" + std::to_string(i)]["name"] = "n";
    }
    EXPECT_EQ(lib->getRowCount(), 19u);
    EXPECT_FALSE(lib->checkRowCount());
    (*lib)["LinkV1"]["row19"]["name"] = "n";
    EXPECT_TRUE(lib->checkRowCount());
    EXPECT_EQ(lib->getRowCount(), 0u);
    EXPECT_TRUE(lib->getTables().empty());
    storetest::RawDb raw(path);
    EXPECT_EQ(raw.value("SELECT count(*) FROM LinkV1"), "20");  // saved before the drop

    lib->setRowCount(3);
    // Taking 5 from 3 stops at 0 and does not wrap around to a huge count, which would look like a
    // full cache.
    lib->decRowCount(5);
    EXPECT_EQ(lib->getRowCount(), 0u);
}

TEST_F(LibrarianTest, ClearDiscardsAndCommitKeeps) {
    (*lib)["LinkV1"]["a"]["name"] = "lost";
    lib->clear();
    (*lib)["LinkV1"]["b"]["name"] = "kept";
    ASSERT_EQ(lib->commit(true), kReturnCode_OK);
    lib->clear();
    storetest::RawDb raw(path);
    EXPECT_EQ(raw.rows("SELECT qz_uid, name FROM LinkV1"), (Rows{{"b", "kept"}}));
}

TEST_F(LibrarianTest, SyncCacheIsWrittenWithoutStampsAndEmptied) {
    // The sync tables form a second cache beside the main one. The same table name gives a
    // different DBTable in each, so a row put here is not seen through the index operator of lib.
    DBTable* table = lib->getTableFromMap("LinkV1", lib->getSyncTables());
    (*table)["s1"]["name"] = "from the service";
    (*table)["s1"].setModified(1234);
    (*lib)["LinkV1"]["m1"]["name"] = "main, unsaved";
    ASSERT_EQ(lib->commitSync(), kReturnCode_OK);
    EXPECT_TRUE(lib->getSyncTables().empty());
    // The main cache still has its table with the unsaved row m1, and the query below shows that
    // commitSync did not write that row.
    EXPECT_EQ(lib->getTables().size(), 1u);
    storetest::RawDb raw(path);
    // The stamp set as 1234 seconds is stored as 1234000 milliseconds. Had commitSync stamped the
    // row like a user change, the present time would stand here.
    EXPECT_EQ(raw.rows("SELECT qz_uid, name, qz_modified FROM LinkV1"),
              (Rows{{"s1", "from the service", "1234000"}}));
}

TEST_F(LibrarianTest, FlushAllKeepsSideloadedAndSettingsUnlessAsked) {
    storetest::RawDb raw(path);
    // Three states of the flag: 1, NULL and 0. NULL must count as not sideloaded, which a plain
    // SQL comparison with 1 does not give, since comparing with NULL yields neither true nor
    // false.
    raw.exec("INSERT INTO LinkV1 (qz_uid, qz_sideloaded) VALUES ('s', 1), ('n', NULL), ('z', 0)");
    raw.exec("INSERT INTO qz_internal_link_table (c_id) VALUES ('x')");
    raw.exec("INSERT INTO qz_internal_key_value_table (key, value) VALUES ('k', 'v')");
    (*lib)["ImageV1"]["i"]["url"] = "cached";

    EXPECT_EQ(lib->flushAll(false, false), kReturnCode_OK);
    EXPECT_EQ(raw.rows("SELECT qz_uid FROM LinkV1"), (Rows{{"s"}}));
    // The cached image row was dropped with the cache and not saved on the way.
    EXPECT_EQ(raw.value("SELECT count(*) FROM ImageV1"), "0");
    EXPECT_EQ(raw.value("SELECT count(*) FROM qz_internal_link_table"), "0");
    EXPECT_EQ(raw.value("SELECT count(*) FROM qz_internal_key_value_table"), "1");
    EXPECT_TRUE(lib->getTables().empty());

    EXPECT_EQ(lib->flushAll(true, true), kReturnCode_OK);
    EXPECT_EQ(raw.value("SELECT count(*) FROM LinkV1"), "0");
    EXPECT_EQ(raw.value("SELECT count(*) FROM qz_internal_key_value_table"), "0");
}

// What is kept stays with its family: the rows below a kept row and the links to them. A
// flush that cannot finish empties nothing.
TEST_F(LibrarianTest, FlushAllExceptKeepsTheGivenRowsWithTheirDescendants) {
    storetest::RawDb raw(path);
    for (const char* uid : {"keep", "drop"}) {
        (*lib)["ListSyncV1"][uid]["name"] = uid;
        for (const char* n : {"1", "2"}) {
            std::string entry = std::string(uid) + n;
            (*lib)["ListItemSyncV1"][entry]["ean"] = entry;
        }
    }
    (*lib)["AnnotationV1"]["other"]["note"] = "x";
    ASSERT_EQ(lib->commit(true), kReturnCode_OK);
    // Links are made after the commit and give two lists with two entries each: four entries and
    // four links in all.
    for (const char* uid : {"keep", "drop"}) {
        for (const char* n : {"1", "2"}) {
            link("ListSyncV1", uid, "ListItemSyncV1", std::string(uid) + n, "items");
        }
    }
    (*lib)["ListSyncV1"]["keep"]["name"] = "changed, in the cache";

    // The trigger makes SQLite refuse a delete in the middle of the flush. It fires per row, so
    // the AnnotationV1 row stored above is needed for it to take effect.
    ASSERT_EQ(raw.exec("CREATE TRIGGER refuse BEFORE DELETE ON AnnotationV1 BEGIN "
                       "SELECT RAISE(ABORT, 'refused'); END"),
              SQLITE_OK);
    EXPECT_EQ(lib->flushAllExcept(false, false, {{"keep", "ListSyncV1"}}),
              kReturnCode_DataStoreException);
    // Still four entries and four links, so deletes made before the refusal were rolled back with
    // it.
    EXPECT_EQ(raw.value("SELECT count(*) FROM ListItemSyncV1"), "4");
    EXPECT_EQ(raw.value("SELECT count(*) FROM qz_internal_link_table"), "4");
    ASSERT_EQ(raw.exec("DROP TRIGGER refuse"), SQLITE_OK);

    ASSERT_EQ(lib->flushAllExcept(false, false, {{"keep", "ListSyncV1"}}), kReturnCode_OK);
    // The kept row has the text that was only in the cache before, so a flush with exceptions
    // saves pending changes of what it keeps.
    EXPECT_EQ(raw.rows("SELECT qz_uid, name FROM ListSyncV1"),
              (Rows{{"keep", "changed, in the cache"}}));
    EXPECT_EQ(raw.rows("SELECT qz_uid FROM ListItemSyncV1 ORDER BY qz_uid"),
              (Rows{{"keep1"}, {"keep2"}}));
    // Both links of the kept list survive, and those of the dropped list are gone along with its
    // entries.
    EXPECT_EQ(raw.rows("SELECT p_id, c_id FROM qz_internal_link_table ORDER BY c_id"),
              (Rows{{"keep", "keep1"}, {"keep", "keep2"}}));
    EXPECT_EQ(raw.value("SELECT count(*) FROM AnnotationV1"), "0");
    EXPECT_EQ(raw.value("SELECT count(*) FROM sqlite_temp_master"), "0");
}

// The rows a category reset keeps are those the user changed while its request was out.
TEST_F(LibrarianTest, RemoveTableLeavesTheKeptRows) {
    for (const char* uid : {"a", "b", "c"}) {
        (*lib)["BookMarkV1"][uid]["pageNumber"] = uid;
    }
    ASSERT_EQ(lib->commit(true), kReturnCode_OK);
    storetest::RawDb raw(path);
    // Only b gets an old stamp; a and c keep the present time from the commit, which is far above
    // 5000.
    raw.exec("UPDATE BookMarkV1 SET qz_modified = 5000 WHERE qz_uid = 'b'");
    // The bound itself is excluded: with 4999 the stamp 5000 counts as later and all three rows
    // are found, with 5000 it does not and b drops out.
    std::list<std::string> changed = lib->changedAfter("BookMarkV1", 4999);
    EXPECT_EQ(changed.size(), 3u);
    changed = lib->changedAfter("BookMarkV1", 5000);
    std::set<std::string> keep(changed.begin(), changed.end());
    EXPECT_EQ(keep, (std::set<std::string>{"a", "c"}));
    EXPECT_TRUE(lib->changedAfter("NoSuchTableV1", 0).empty());
    // With a keep set the table itself stays and only the rows outside the set go, here b.
    EXPECT_EQ(lib->removeTable("BookMarkV1", false, keep), kReturnCode_OK);
    EXPECT_EQ(raw.rows("SELECT qz_uid FROM BookMarkV1 ORDER BY qz_uid"), (Rows{{"a"}, {"c"}}));
}

TEST_F(LibrarianTest, FlushTempDeletesTemporaryRowsOnly) {
    storetest::RawDb raw(path);
    raw.exec("INSERT INTO LinkV1 (qz_uid, qz_temp) VALUES ('t', 1), ('n', NULL), ('z', 0)");
    EXPECT_EQ(lib->flushTemp(), kReturnCode_OK);
    // Rows whose flag is NULL or 0 both stay; only the value 1 marks a row as temporary.
    EXPECT_EQ(raw.rows("SELECT qz_uid FROM LinkV1 ORDER BY qz_uid"), (Rows{{"n"}, {"z"}}));
}

TEST_F(LibrarianTest, DropAllTables) {
    storetest::RawDb raw(path);
    // The present schema has no such table, so it is made by hand to stand for one left over in a
    // file.
    raw.exec("CREATE TABLE LockerItem (id INTEGER PRIMARY KEY)");
    EXPECT_EQ(lib->dropAllTables(false), kReturnCode_OK);
    EXPECT_EQ(raw.value("SELECT count(*) FROM sqlite_master WHERE name = 'LockerItem'"), "0");
    EXPECT_EQ(raw.value("SELECT count(*) FROM sqlite_master WHERE name = 'LinkV1'"), "1");
    // Nothing obsolete is left by now, and dropping tables that do not exist still counts as
    // success.
    EXPECT_EQ(lib->dropAllTables(false), kReturnCode_OK);

    // SQLite's own table cannot be dropped and does not stop the others from going.
    EXPECT_EQ(lib->dropAllTables(true), kReturnCode_OK);
    // The query has no filter on type, so it also shows that the indexes went with their tables.
    EXPECT_EQ(raw.rows("SELECT name FROM sqlite_master"), (Rows{{"sqlite_sequence"}}));
}

TEST_F(LibrarianTest, RemoveDatabaseLeavesTheStoreClosedUntilInit) {
    (*lib)["LinkV1"]["a"]["name"] = "x";
    {
        // The usual caller holds a locking guard, and with it a data-store reference.
        Librarian::LibrarianAutoLockAndTransaction guard(true, false);
        ReturnCode rc = guard->removeDatabase();
        // The removal succeeded although the code equals kReturnCode_GenericStdCError. The case of
        // a missing file gets the same code with failed() true, so callers must ask failed() and
        // not compare the code.
        EXPECT_FALSE(rc.failed());
        EXPECT_EQ(rc, kReturnCode_GenericStdCError);
    }
    EXPECT_FALSE(qztest::ReadFile(path).size());
    EXPECT_TRUE(lib->getDatabaseName().empty());
    EXPECT_TRUE(lib->getTables().empty());
    EXPECT_TRUE(lib->getObsoleteTables().empty());
    EXPECT_EQ(&(*lib)["LinkV1"], &Librarian::emptyTable);
    {
        DataStore::DataStoreAutoTransaction ds(false);
        std::list<std::string> names;
        // The data store object can still be used after the removal, but it has no connection and
        // says so with a return code.
        EXPECT_EQ(ds->getTableNames(names), kReturnCode_NotInitialized);
    }
    ReturnCode again = lib->removeDatabase();
    EXPECT_TRUE(again.failed());

    ASSERT_EQ(lib->init(path), kReturnCode_OK);
    storetest::RawDb raw(path);
    // The file is made anew with the schema only; the unsaved row from before the removal does not
    // come back.
    EXPECT_EQ(raw.value("SELECT count(*) FROM LinkV1"), "0");
}

TEST_F(LibrarianTest, RemovingAMissingFileFails) {
    lib->clear();
    // Takes the file away behind the store's back while it is still open, which POSIX systems
    // allow.
    ASSERT_EQ(std::remove(path.c_str()), 0);
    ReturnCode rc = lib->removeDatabase();
    EXPECT_TRUE(rc.failed());
    EXPECT_EQ(rc, kReturnCode_GenericStdCError);
    // The extended code is the errno of the failed removal, and the database name below is kept,
    // so after a failure the library is not treated as closed.
    EXPECT_EQ(rc.GetExtendedCode(), static_cast<unsigned long long>(ENOENT));
    EXPECT_EQ(lib->getDatabaseName(), path);
}

TEST_F(LibrarianTest, ObjectSurvivesCommitAndReopen) {
    (*lib)["BookMarkV1"]["bm"]["snippet"] = "Call me 'Ishmael'";
    (*lib)["BookMarkV1"]["bm"]["created"] = 1300000000ll;
    ASSERT_EQ(lib->commit(true), kReturnCode_OK);
    reopen();
    DBRow& row = (*lib)["BookMarkV1"]["bm"];
    EXPECT_EQ(row["snippet"].getString(), "Call me 'Ishmael'");
    // The created column is declared TEXT, so the number of seconds comes back through the text
    // form, and VALUE_TIME comes from the field's value type and not from the column.
    EXPECT_EQ(row["created"].getTime(), 1300000000);
    EXPECT_EQ(row["created"].getValueType(), QZClient::VALUE_TIME);
}

TEST_F(LibrarianTest, ShutdownSavesTheMainCacheAndDropsOnRequest) {
    (*lib)["LinkV1"]["main"]["name"] = "saved";
    (*lib->getTableFromMap("LinkV1", lib->getSyncTables()))["sync"]["name"] = "discarded";
    storetest::LogCapture log;
    // No commit was made before this call, so the stored row shows that shutdown saves the main
    // cache itself. The sync cache is thrown away.
    ASSERT_EQ(lib->shutdown(false), kReturnCode_OK);
    {
        storetest::RawDb raw(path);
        EXPECT_EQ(raw.rows("SELECT qz_uid FROM LinkV1"), (Rows{{"main"}}));
    }
    EXPECT_TRUE(log.contains("Completed shutting down."));
    ASSERT_EQ(lib->init(path), kReturnCode_OK);
    ASSERT_EQ(lib->shutdown(true), kReturnCode_OK);
    EXPECT_TRUE(log.contains("Dropping database!!!"));
    storetest::RawDb raw(path);
    // Dropping on shutdown removes the tables but leaves a valid database file, which the next
    // init fills with the schema again.
    EXPECT_EQ(raw.rows("SELECT name FROM sqlite_master"), (Rows{{"sqlite_sequence"}}));
    ASSERT_EQ(lib->init(path), kReturnCode_OK);
}

TEST_F(LibrarianTest, GuardsCountAndGiveBackReferences) {
    int before = lib->getRefCount();
    for (int i = 0; i < 1000; ++i) {
        Librarian::LibrarianAutoLockAndTransaction guard(true, true);
    }
    // After a thousand rounds, a guard that kept even one reference would show as a higher count.
    EXPECT_EQ(lib->getRefCount(), before);
    Librarian* again = Librarian::getInstance();
    Librarian::getInstance();
    Librarian::getInstance();
    EXPECT_EQ(again, lib);
    // Each getInstance call adds a reference, even when its result is ignored, and so needs its
    // own release. Without the three releases below, the count in the log message would be higher.
    EXPECT_EQ(lib->getRefCount(), before + 3);
    lib->release();
    lib->release();
    lib->release();

    // deleteInstance refuses while references are counted.
    storetest::LogCapture log;
    EXPECT_EQ(Librarian::deleteInstance(), kReturnCode_DataStoreException);
    // The one reference still counted was there before this case began.
    EXPECT_TRUE(log.contains("1 outstanding ref(s).  NOT deleting instance!!"));
}

TEST_F(LibrarianTest, NestedGuardsWriteInOneTransaction) {
    storetest::RawDb other(path);
    {
        Librarian::LibrarianAutoLockAndTransaction outer(true, true);
        {
            Librarian::LibrarianAutoLockAndTransaction inner(true, true);
            outer->getTableFromMap("LinkV1", outer->getTables());
            (*lib)["LinkV1"]["t"]["name"] = "x";
            // The inner commit writes, and the inner guard then ends, but the transaction belongs
            // to the outermost guard. Another connection therefore sees the row only after the
            // outer block closes.
            inner->commit(true);
        }
        EXPECT_EQ(other.value("SELECT count(*) FROM LinkV1"), "0");
    }
    EXPECT_EQ(other.value("SELECT count(*) FROM LinkV1"), "1");
}

TEST_F(LibrarianTest, NoDatabaseMeansTheEmptyTable) {
    lib->clear();
    ASSERT_EQ(lib->shutdown(false), kReturnCode_OK);
    DBTable& table = (*lib)["LinkV1"];
    EXPECT_EQ(&table, &Librarian::emptyTable);
    // The empty table accepts lookups and assignments like any other, so callers need not test for
    // a closed library. Nothing assigned to it is kept in the library's own tables.
    DBValue& value = table["x"]["name"];
    value = "goes nowhere";
    EXPECT_EQ(Librarian::emptyTable["y"]["other"].getString(), "");
    EXPECT_TRUE(lib->getTables().empty());
    const Librarian& constLib = *lib;
    EXPECT_EQ(&constLib["LinkV1"], &Librarian::emptyTable);

    // The parent directories do not exist and init does not create them, so opening fails and the
    // library stays closed until an init succeeds.
    std::string badDir = qztest::MakeTempDir("nodir") + "/missing/sub/store.db";
    ReturnCode rc = lib->init(badDir);
    EXPECT_TRUE(rc.failed());
    EXPECT_EQ(&(*lib)["LinkV1"], &Librarian::emptyTable);
    ASSERT_EQ(lib->init(path), kReturnCode_OK);
}

TEST_F(LibrarianTest, FindersLookInCacheAndDatabase) {
    storetest::RawDb raw(path);
    raw.exec(
        "INSERT INTO LinkV1 (qz_uid, name, title) VALUES ('9', 'n', 'a'), ('10', 'n', 'b'), "
        "('q', 'it''s \"quoted\"', 'c')");
    (*lib)["LinkV1"]["cached"]["name"] = "n";    // unsaved, found in the cache
    (*lib)["LinkV1"]["9"];                       // cached and stored: listed once
    (*lib)["LinkV1"]["10"]["name"] = "changed";  // the stored copy still matches

    FindCriteria criteria("LinkV1", "name", "n");
    // Cache and file are searched together and each uid is listed once, in text order, which puts
    // 10 before 9. Row 10 still matches through its stored name although its cached name has
    // changed.
    EXPECT_EQ(lib->find(criteria), (std::list<std::string>{"10", "9", "cached"}));
    EXPECT_EQ(lib->findFirst(criteria), "10");
    // Adding the same table and column again replaces the wanted value. If both values had to
    // match, no row could be found.
    criteria.add("LinkV1", "name", "it's \"quoted\"");
    EXPECT_EQ(lib->find(criteria), (std::list<std::string>{"q"}));
    criteria.add("ZZZ", "name", "n");  // only the first table is searched
    EXPECT_EQ(lib->find(criteria), (std::list<std::string>{"q"}));
    EXPECT_TRUE(lib->find(FindCriteria()).empty());
    EXPECT_EQ(lib->findFirst(FindCriteria()), "");

    std::list<std::string> all = lib->getAll("LinkV1", "title");
    // The order of the values is not relied on, so they are sorted before the comparison.
    all.sort();
    EXPECT_EQ(all, (std::list<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(lib->getAll("", "title").empty());
    EXPECT_TRUE(lib->getAll("LinkV1", "").empty());

    raw.exec(
        "INSERT INTO qz_internal_link_table (p_name, p_id, c_name, c_id, p_fieldname) VALUES "
        "('AnnotationV1', 'a1', 'LinkV1', 'q', 'link'), ('AnnotationV1', 'a1', "
        "'AnnotationPostitionV1', 'p''1', NULL)");
    // The arguments are the columns to fetch, the conditions, and the column whose value becomes
    // the key of the result. The uid p'1 shows that quotes in stored values come back intact.
    RowsMap links =
        lib->lookup({"c_name", "c_id"}, {{"p_name", "AnnotationV1"}, {"p_id", "a1"}}, "c_id");
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links["p'1"]["c_name"], "AnnotationPostitionV1");
    EXPECT_EQ(links["q"]["c_name"], "LinkV1");
    // The quote and the OR are compared as part of the value, and since no row has such a p_id the
    // result is empty.
    EXPECT_TRUE(lib->lookup({"c_id"}, {{"p_id", "a1' OR '1'='1"}}, "c_id").empty());

    // Saved rows are found in the database; a saved row changed again is found by its new
    // value before the next commit.
    ASSERT_EQ(lib->commit(true), kReturnCode_OK);
    // Row 10 has dropped out, because the commit replaced its stored name and neither copy matches
    // any more.
    EXPECT_EQ(lib->find(FindCriteria("LinkV1", "name", "n")),
              (std::list<std::string>{"9", "cached"}));
    (*lib)["LinkV1"]["9"]["name"] = "m";
    EXPECT_EQ(lib->find(FindCriteria("LinkV1", "name", "m")), (std::list<std::string>{"9"}));
}

}  // namespace

// Only plain names go into statements: a letter or underscore, then letters, digits and
// underscores; every other byte (quotes, spaces, dots, bytes past ASCII, NUL) is refused.
TEST(SQLTextNames, PlainIdentifiersOnly) {
    // The name is a std::string so that it can hold a NUL. The case with one gives its length of 3
    // explicitly; without that the text would end at the NUL and become the plain name "a".
    struct Case {
        std::string name;
        bool plain;
    } cases[] = {
        {"LibraryItemV2", true},
        {"qz_uid", true},
        {"_x9", true},
        {"Z", true},
        {"", false},
        {"9lives", false},
        {"a b", false},
        {"a-b", false},
        {"a.b", false},
        {"a\"b", false},
        {"a'b", false},
        {"a;DROP", false},
        {std::string("a\0b", 3), false},
        {"caf\xc3\xa9", false},
        {"\xff", false},
        {"a`", false},
        {"a[0]", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SQLText::isIdentifier(c.name), c.plain);
    }
    // Every single byte, as a whole name and after a letter.
    for (int b = 0; b < 256; ++b) {
        // Where char is signed, values from 128 on become negative here, so the loop also covers
        // bytes that would fall outside a table indexed by plain char.
        char c = static_cast<char>(b);
        bool letter = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '_';
        bool digit = b >= '0' && b <= '9';
        EXPECT_EQ(SQLText::isIdentifier(std::string(1, c)), letter) << b;
        // Digits are the only bytes for which the two checks differ: "9" alone is refused, while
        // "a9" is accepted.
        EXPECT_EQ(SQLText::isIdentifier(std::string("a") + c), letter || digit) << b;
    }
}
