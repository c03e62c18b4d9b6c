// A librarian commit as one transaction: what a failure takes back and leaves pending, which
// rows are looked up, what is stored, and the reads held while the librarian lock is held.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <list>
#include <thread>

#include "DataStore.h"
#include "Librarian.h"
#include "SQLiteDatabase.h"
#include "StorePeer.h"
#include "StoreTestSupport.h"

using namespace QZInternal;
using Rows = std::vector<std::vector<std::string>>;

namespace {

using CommitTest = storetest::LibrarianFixture;

// Every column of every row of the table but the key and the stamps, in uid order.
Rows contentOf(storetest::RawDb& raw, const std::string& table) {
    Rows rows = raw.rows("SELECT * FROM \"" + table + "\" ORDER BY qz_uid");
    Rows names = raw.rows("SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid");
    for (auto& row : rows) {
        Rows::value_type kept;
        for (size_t i = 0; i < row.size(); ++i) {
            const std::string& name = names[i][0];
            if (name != "id" && name != "qz_created" && name != "qz_modified") {
                kept.push_back(name + "=" + row[i]);
            }
        }
        row = kept;
    }
    return rows;
}

// A row the trigger refuses fails the commit: nothing of it is stored, every row stays
// flagged, and once the cause is gone the next commit writes them all. (Before, the rows
// written ahead of the failing one were committed and the failing row's flags were cleared,
// so its change was silently dropped from what was pending.)
TEST_F(CommitTest, FailedCommitTakesAllBackAndKeepsTheRowsPending) {
    (*lib)["LinkV1"]["stored"]["name"] = "old";
    ASSERT_EQ(lib->commit(true), kReturnCode_OK);
    storetest::RawDb raw(path);
    ASSERT_EQ(raw.exec("CREATE TRIGGER refuse BEFORE INSERT ON LinkV1 WHEN NEW.name = 'bad' "
                       "BEGIN SELECT RAISE(ABORT, 'refused'); END"),
              SQLITE_OK);

    (*lib)["ImageV1"]["image"]["url"] = "http://x";
    (*lib)["LinkV1"]["a"]["name"] = "fine";
    (*lib)["LinkV1"]["b"]["name"] = "bad";
    (*lib)["LinkV1"]["c"]["name"] = "fine too";
    (*lib)["LinkV1"]["c"]["extraColumn"] = "new";  // a column the table gains ahead of the writes
    (*lib)["LinkV1"]["stored"]["name"] = "new";
    ReturnCode failed = lib->commit(true);
    EXPECT_TRUE(failed.failed());
    EXPECT_EQ(failed, kReturnCode_SQLiteException);
    EXPECT_EQ(raw.value("SELECT count(*) FROM ImageV1"), "0");
    EXPECT_EQ(raw.rows("SELECT qz_uid, name FROM LinkV1"), (Rows{{"stored", "old"}}));
    // As before, a column added for the commit stays (empty) when its writes are taken back.
    EXPECT_EQ(raw.value("SELECT count(*) FROM pragma_table_info('LinkV1') WHERE name = "
                        "'extraColumn'"),
              "1");
    for (const char* uid : {"a", "b", "c", "stored"}) {
        EXPECT_TRUE((*lib)["LinkV1"][uid].getIsModified()) << uid;
    }
    EXPECT_TRUE((*lib)["ImageV1"]["image"].getIsModified());

    ASSERT_EQ(raw.exec("DROP TRIGGER refuse"), SQLITE_OK);
    ASSERT_EQ(lib->commit(true), kReturnCode_OK);
    EXPECT_EQ(raw.rows("SELECT qz_uid, name, extraColumn FROM LinkV1 ORDER BY qz_uid"),
              (Rows{{"a", "fine", "<NULL>"},
                    {"b", "bad", "<NULL>"},
                    {"c", "fine too", "new"},
                    {"stored", "new", "<NULL>"}}));
    EXPECT_EQ(raw.value("SELECT url FROM ImageV1"), "http://x");
    EXPECT_FALSE((*lib)["LinkV1"]["b"].getIsModified());
    // Once written, nothing more is pending: a third commit writes nothing.
    storetest::StatementTrace trace(DataStore::peekInstance()->getDatabase()->getHandle());
    ASSERT_EQ(lib->commit(true), kReturnCode_OK);
    EXPECT_EQ(trace.count("insert into"), 0);
    EXPECT_EQ(trace.count("UPDATE"), 0);
}

// The cache keeps its rows in no order, yet a commit inserts them in uid order (their row ids
// follow their uids, as a table's columns added for them follow the first uid that has them)
// and a find lists the cached rows it selects in uid order.
TEST_F(CommitTest, RowsAreWrittenAndFoundInUidOrderWhateverOrderTheyCameIn) {
    std::vector<std::string> uids;
    for (int i = 0; i < 300; ++i) {
        uids.push_back("u" + std::to_string((i * 7919) % 1000));
    }
    std::vector<std::string> sorted = uids;
    std::sort(sorted.begin(), sorted.end());
    for (const std::string& uid : uids) {
        (*lib)["LinkV1"][uid]["name"] = "x";
    }
    // Given first to the last uid, the later column still comes after the earlier one.
    (*lib)["LinkV1"][sorted.back()]["laterColumn"] = "1";
    (*lib)["LinkV1"][sorted.front()]["earlierColumn"] = "1";
    std::list<std::string> found;
    (*lib)["LinkV1"].find({{"name", "x"}}, found);
    EXPECT_EQ(std::vector<std::string>(found.begin(), found.end()), sorted);

    ASSERT_EQ(lib->commit(true), kReturnCode_OK);
    storetest::RawDb raw(path);
    Rows stored = raw.rows("SELECT qz_uid FROM LinkV1 ORDER BY id");
    std::vector<std::string> byRowid;
    for (const auto& row : stored) {
        byRowid.push_back(row[0]);
    }
    EXPECT_EQ(byRowid, sorted);
    Rows columns = raw.rows(
        "SELECT name FROM pragma_table_info('LinkV1') WHERE name IN "
        "('earlierColumn', 'laterColumn') ORDER BY cid");
    EXPECT_EQ(columns, (Rows{{"earlierColumn"}, {"laterColumn"}}));
}

// Among many rows only read, the few a commit writes still go in uid order, as do the columns
// they bring; the read rows are neither written nor looked up.
TEST_F(CommitTest, AmongReadRowsTheChangedOnesAreWrittenInUidOrder) {
    for (int i = 0; i < 200; ++i) {
        (*lib)["LinkV1"]["r" + std::to_string(1000 + i)]["name"] = "read";
    }
    ASSERT_EQ(lib->commit(true), kReturnCode_OK);
    lib->clear();
    for (int i = 199; i >= 0; --i) {
        ASSERT_EQ((*lib)["LinkV1"]["r" + std::to_string(1000 + i)]["name"].getString(), "read");
    }
    // Made out of uid order, between the read rows; the later uid brings its column first.
    (*lib)["LinkV1"]["r1150x"]["laterColumn"] = "1";
    (*lib)["LinkV1"]["r1050x"]["earlierColumn"] = "1";
    (*lib)["LinkV1"]["r1100"]["name"] = "changed";
    storetest::StatementTrace trace(DataStore::peekInstance()->getDatabase()->getHandle());
    ASSERT_EQ(lib->commit(true), kReturnCode_OK);
    EXPECT_EQ(trace.count("insert into \"LinkV1\""), 2);
    EXPECT_EQ(trace.count("UPDATE \"LinkV1\""), 1);
    storetest::RawDb raw(path);
    EXPECT_EQ(raw.rows("SELECT qz_uid FROM LinkV1 WHERE qz_uid LIKE '%x' ORDER BY id"),
              (Rows{{"r1050x"}, {"r1150x"}}));
    EXPECT_EQ(raw.rows("SELECT name FROM pragma_table_info('LinkV1') WHERE name IN "
                       "('earlierColumn', 'laterColumn') ORDER BY cid"),
              (Rows{{"earlierColumn"}, {"laterColumn"}}));
    EXPECT_EQ(raw.value("SELECT count(*) FROM LinkV1 WHERE name = 'read'"), "199");
}

// Soft deletion writes the cache first. When that write fails the cache is kept and nothing is
// marked (before, the failure was dropped with the cache: the pending rows were lost and the
// deletion reported done).
TEST_F(CommitTest, MarkDeletedKeepsPendingRowsWhenTheirWriteFails) {
    (*lib)["LinkV1"]["doomed"]["name"] = "x";
    ASSERT_EQ(lib->commit(true), kReturnCode_OK);
    storetest::RawDb raw(path);
    ASSERT_EQ(raw.exec("CREATE TRIGGER refuse BEFORE INSERT ON LinkV1 WHEN NEW.name = 'bad' "
                       "BEGIN SELECT RAISE(ABORT, 'refused'); END"),
              SQLITE_OK);
    (*lib)["LinkV1"]["pending"]["name"] = "bad";
    EXPECT_EQ(lib->markDeleted("LinkV1", "doomed", true), kReturnCode_SQLiteException);
    EXPECT_TRUE((*lib)["LinkV1"]["pending"].getIsModified());
    EXPECT_EQ(raw.value("SELECT qz_deleted FROM LinkV1 WHERE qz_uid = 'doomed'"), "0");

    ASSERT_EQ(raw.exec("DROP TRIGGER refuse"), SQLITE_OK);
    ASSERT_EQ(lib->markDeleted("LinkV1", "doomed", true), kReturnCode_OK);
    EXPECT_EQ(raw.rows("SELECT qz_uid, name, qz_deleted FROM LinkV1 ORDER BY qz_uid"),
              (Rows{{"doomed", "x", "1"}, {"pending", "bad", "0"}}));
}

// Inside a caller's transaction the commit is part of it: visible to others at the caller's
// end only, and a failed commit takes back its own writes, not the caller's.
TEST_F(CommitTest, CommitJoinsAnOuterTransaction) {
    storetest::RawDb other(path);
    ASSERT_EQ(other.exec("CREATE TRIGGER refuse BEFORE INSERT ON LinkV1 WHEN NEW.name = 'bad' "
                         "BEGIN SELECT RAISE(ABORT, 'refused'); END"),
              SQLITE_OK);
    {
        Librarian::LibrarianAutoLockAndTransaction guard(true, true);
        ASSERT_EQ(guard->addLink("AnnotationV1", "n1", "LinkV1", "l1", "link"), kReturnCode_OK);
        (*lib)["LinkV1"]["l1"]["name"] = "bad";
        EXPECT_TRUE(guard->commit(true).failed());
        (*lib)["LinkV1"]["l1"]["name"] = "good";
        ASSERT_EQ(guard->commit(true), kReturnCode_OK);
        EXPECT_EQ(other.value("SELECT count(*) FROM qz_internal_link_table"), "0");
    }
    EXPECT_EQ(other.value("SELECT count(*) FROM qz_internal_link_table"), "1");
    EXPECT_EQ(other.rows("SELECT qz_uid, name FROM LinkV1"), (Rows{{"l1", "good"}}));
}

// Rows read from the database or saved before are known to be stored, rows found missing in
// the commit's own transaction are known not to be: neither is looked up. Rows made in memory
// otherwise are looked up in one statement per table.
TEST_F(CommitTest, OnlyRowsMadeInMemoryAreLookedUpOncePerTable) {
    storetest::RawDb raw(path);
    raw.exec("INSERT INTO LinkV1 (qz_uid, name) VALUES ('old1', 'a'), ('old2', 'b')");
    SQLiteDatabase* db = DataStore::peekInstance()->getDatabase();
    {
        Librarian::LibrarianAutoLockAndTransaction guard(true, false);
        (*lib)["LinkV1"]["old1"]["name"] = "a2";     // read, then changed
        (*lib)["LinkV1"]["new1"]["name"] = "fresh";  // found missing under this lock
        storetest::StatementTrace trace(db->getHandle());
        ASSERT_EQ(guard->commit(true), kReturnCode_OK);
        EXPECT_EQ(trace.count("SELECT qz_uid FROM"), 0);
        EXPECT_EQ(trace.count("insert into \"LinkV1\""), 1);
        EXPECT_EQ(trace.count("UPDATE \"LinkV1\""), 1);
    }
    // Rows handed in from outside: one lookup for all of them, of the uids with odd bytes too.
    std::map<std::string, RowsMap> given;
    for (const std::string& uid : {std::string("old2"), std::string("q\"u'o\\te"),
                                   std::string("n\0l", 3), std::string("\x01\xff")}) {
        given["LinkV1"][uid] = {{"qz_uid", uid}, {"name", "given"}};
    }
    lib->setFromMap(given);
    storetest::StatementTrace trace(db->getHandle());
    ASSERT_EQ(lib->commit(false), kReturnCode_OK);
    EXPECT_EQ(trace.count("SELECT qz_uid FROM \"LinkV1\" WHERE qz_uid IN"), 1);
    EXPECT_EQ(trace.count("SELECT qz_uid FROM \"LinkV1\" WHERE qz_uid = "), 1);  // the NUL one
    EXPECT_EQ(raw.value("SELECT count(*) FROM LinkV1 WHERE qz_uid = 'old2'"), "1");
    EXPECT_EQ(raw.value("SELECT count(*) FROM LinkV1 WHERE name = 'given'"), "4");
    EXPECT_EQ(raw.value("SELECT count(*) FROM LinkV1"), "6");
}

// A row deleted behind the cache's back is written again when it changes.
TEST_F(CommitTest, StoredRowDeletedElsewhereIsWrittenAgain) {
    (*lib)["LinkV1"]["r"]["name"] = "one";
    ASSERT_EQ(lib->commit(true), kReturnCode_OK);
    storetest::RawDb raw(path);
    raw.exec("DELETE FROM LinkV1");
    (*lib)["LinkV1"]["r"]["name"] = "two";
    ASSERT_EQ(lib->commit(true), kReturnCode_OK);
    EXPECT_EQ(raw.rows("SELECT qz_uid, name FROM LinkV1"), (Rows{{"r", "two"}}));
}

// What the commit stores is what the row's own insert and update store, column by column.
TEST_F(CommitTest, StoredBytesAreThoseOfTheRowsOwnWrites) {
    auto fill = [](DBRow& row, int variant) {
        row["text"] = variant ? "changed 'it'" : "plain";
        row["empty"] = "";
        row["withNul"] = std::string("a\0b", 3);
        row["count"] = 42 + variant;
        row["rate"] = 0.1 + variant;
        row["flag"] = variant == 0;
        row["big"] = 18446744073709551615ull;
        row.setDeleted(variant == 1);
    };
    // Written by the commit, then changed and written again.
    fill((*lib)["FreshKindV1"]["u"], 0);
    ASSERT_EQ(lib->commit(true), kReturnCode_OK);
    fill((*lib)["FreshKindV1"]["u"], 1);
    (*lib)["FreshKindV1"]["u"]["empty"] = "";
    ASSERT_EQ(lib->commit(true), kReturnCode_OK);
    // The same through the row's own insert and update of the data store.
    DBTable* table = lib->getTableFromMap("OtherKindV1", lib->getTables());
    fill((*table)["u"], 0);
    for (const DBRow::Column* column : (*table)["u"].getColumns()) {
        table->addColumn(column->name(), column->value.getType());
    }
    ASSERT_EQ((*table)["u"].create(true), kReturnCode_OK);
    fill((*table)["u"], 1);
    ASSERT_EQ((*table)["u"].update(true), kReturnCode_OK);
    lib->clear();
    storetest::RawDb raw(path);
    Rows byCommit = contentOf(raw, "FreshKindV1");
    ASSERT_EQ(byCommit.size(), 1u);
    EXPECT_EQ(byCommit, contentOf(raw, "OtherKindV1"));
    EXPECT_EQ(raw.value("SELECT typeof(empty) FROM FreshKindV1"), "null");  // updated empty
    EXPECT_EQ(raw.value("SELECT hex(withNul) FROM FreshKindV1"), "610062");
}

// Reads made while the librarian lock is held share one held read: another program cannot
// commit until the lock is left or the store writes.
TEST_F(CommitTest, ReadsUnderTheLockHoldTheFileUntilTheLockIsLeft) {
    (*lib)["LinkV1"]["r"]["name"] = "one";
    ASSERT_EQ(lib->commit(true), kReturnCode_OK);
    lib->clear();
    storetest::RawDb other(path);
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(handle, 50);
    {
        Librarian::LibrarianAutoLockAndTransaction guard(true, false);
        EXPECT_EQ((*lib)["LinkV1"]["r"]["name"].getText(), "one");
        EXPECT_EQ(sqlite3_exec(handle, "INSERT INTO LinkV1 (qz_uid) VALUES ('x')", nullptr, nullptr,
                               nullptr),
                  SQLITE_BUSY);
        // A write of the store ends the held read.
        ASSERT_EQ(guard->setKVP("k", "v"), kReturnCode_OK);
        EXPECT_EQ(sqlite3_exec(handle, "INSERT INTO LinkV1 (qz_uid) VALUES ('y')", nullptr, nullptr,
                               nullptr),
                  SQLITE_OK);
        EXPECT_TRUE((*lib)["LinkV1"].hasRow("y"));
        EXPECT_EQ(sqlite3_exec(handle, "INSERT INTO LinkV1 (qz_uid) VALUES ('z')", nullptr, nullptr,
                               nullptr),
                  SQLITE_BUSY);
    }
    EXPECT_EQ(
        sqlite3_exec(handle, "INSERT INTO LinkV1 (qz_uid) VALUES ('z')", nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(handle);
}

// Another program waits to commit while the librarian holds a read: the commit cannot turn that
// read into a write, so it lets the other program finish and writes in a transaction of its
// own.
TEST_F(CommitTest, CommitMeetingAWaitingWriterTriesAgainFromNoLock) {
    (*lib)["LinkV1"]["r"]["name"] = "one";
    ASSERT_EQ(lib->commit(true), kReturnCode_OK);
    lib->clear();
    storetest::RawDb other(path);
    Librarian::LibrarianAutoLockAndTransaction guard(true, false);
    (*lib)["LinkV1"]["r"]["name"] = "two";  // read under the lock: the file is held
    ASSERT_EQ(other.exec("BEGIN IMMEDIATE"), SQLITE_OK);
    ASSERT_EQ(other.exec("INSERT INTO LinkV1 (qz_uid, name) VALUES ('o', 'other')"), SQLITE_OK);
    // The other program's busy handler says when its commit is waiting for the read, so the
    // store commits only then, however late the thread gets to run.
    std::atomic<bool> waiting{false};
    sqlite3_busy_handler(
        other.handle(),
        [](void* flag, int tries) {
            static_cast<std::atomic<bool>*>(flag)->store(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return tries < 60000 ? 1 : 0;
        },
        &waiting);
    std::thread committer([&other] { EXPECT_EQ(other.exec("COMMIT"), SQLITE_OK); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!waiting.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(waiting.load()) << "the other program's commit never waited for the read";
    EXPECT_EQ(guard->commit(true), kReturnCode_OK);
    committer.join();
    EXPECT_EQ(other.rows("SELECT qz_uid, name FROM LinkV1 ORDER BY qz_uid"),
              (Rows{{"o", "other"}, {"r", "two"}}));
}

}  // namespace

namespace {

// Two programs on one library file, each with its own cache: a row one program only read is
// not written back by its commit, so the other's edit of that row stays. (Before, every cached
// row read from the file was flagged changed and rewritten with the values read.)
TEST_F(CommitTest, TwoProgramsEditingDifferentRowsKeepBothEdits) {
    (*lib)["AnnotationV1"]["mine"]["note"] = "first";
    (*lib)["AnnotationV1"]["theirs"]["note"] = "first";
    ASSERT_EQ(lib->commit(true), kReturnCode_OK);
    storetest::StorePeer other(path);
    ASSERT_TRUE(other.Ready());
    storetest::RawDb raw(path);
    // Either program may commit first.
    for (bool hereFirst : {true, false}) {
        SCOPED_TRACE(hereFirst ? "this program first" : "the other program first");
        lib->clear();
        ASSERT_TRUE(other.Clear());
        // Each reads the other's row into its cache, then edits its own.
        EXPECT_FALSE((*lib)["AnnotationV1"]["theirs"]["note"].getText().empty());
        EXPECT_FALSE(other.Read("AnnotationV1", "mine", "note").empty());
        std::string mine = hereFirst ? "edited here" : "again here";
        std::string theirs = hereFirst ? "edited there" : "again there";
        (*lib)["AnnotationV1"]["mine"]["note"] = mine;
        ASSERT_TRUE(other.Set("AnnotationV1", "theirs", "note", theirs));
        if (hereFirst) {
            ASSERT_EQ(lib->commit(true), kReturnCode_OK);
            ASSERT_EQ(other.Commit(), kReturnCode_OK);
        } else {
            ASSERT_EQ(other.Commit(), kReturnCode_OK);
            ASSERT_EQ(lib->commit(true), kReturnCode_OK);
        }
        EXPECT_EQ(raw.rows("SELECT qz_uid, note FROM AnnotationV1 ORDER BY qz_uid"),
                  (Rows{{"mine", mine}, {"theirs", theirs}}));
    }
}

// Both change one row: the later commit stores its whole row, as its program held it; nothing
// of the earlier one is merged in.
TEST_F(CommitTest, TheLaterCommitOfOneRowWinsAsAWholeRow) {
    (*lib)["AnnotationV1"]["both"]["note"] = "first";
    (*lib)["AnnotationV1"]["both"]["colour"] = "red";
    ASSERT_EQ(lib->commit(true), kReturnCode_OK);
    lib->clear();
    storetest::StorePeer other(path);
    ASSERT_TRUE(other.Ready());
    EXPECT_EQ(other.Read("AnnotationV1", "both", "note"), "first");
    (*lib)["AnnotationV1"]["both"]["note"] = "mine";
    ASSERT_EQ(lib->commit(true), kReturnCode_OK);
    ASSERT_TRUE(other.Set("AnnotationV1", "both", "colour", "blue"));
    ASSERT_EQ(other.Commit(), kReturnCode_OK);
    storetest::RawDb raw(path);
    EXPECT_EQ(raw.rows("SELECT note, colour FROM AnnotationV1"), (Rows{{"first", "blue"}}));
}

// A deletion mark that cannot be written (a trigger refuses it, another program holds the
// file) is a failure returned to the caller, and no row of the family is marked.
TEST_F(CommitTest, ARefusedDeletionMarkIsReportedAndMarksNothing) {
    (*lib)["ListSyncV1"]["list"]["name"] = "shelf";
    (*lib)["ListItemSyncV1"]["entry"]["ean"] = "1";
    ASSERT_EQ(lib->commit(true), kReturnCode_OK);
    link("ListSyncV1", "list", "ListItemSyncV1", "entry", "items");
    storetest::RawDb raw(path);
    struct Case {
        const char* name;
        const char* hold;     // run on the other connection before the mark
        const char* release;  // and after it
    } cases[] = {
        {"a trigger refuses the child's mark",
         "CREATE TRIGGER refuse BEFORE UPDATE ON ListItemSyncV1 WHEN NEW.qz_deleted = 1 BEGIN "
         "SELECT RAISE(ABORT, 'refused'); END",
         "DROP TRIGGER refuse"},
        {"another program holds the file", "BEGIN EXCLUSIVE", "COMMIT"},
    };
    DataStore* store = DataStore::getDataStore();  // one reference, given back at once
    store->setBusyTimeout(100);
    store->release();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(raw.exec(c.hold), SQLITE_OK);
        ReturnCode marked = lib->markDeleted("ListSyncV1", "list", true);
        EXPECT_TRUE(marked.failed());
        EXPECT_EQ(marked, kReturnCode_SQLiteException);
        ASSERT_EQ(raw.exec(c.release), SQLITE_OK);
        EXPECT_EQ(raw.rows("SELECT qz_uid, qz_deleted FROM ListSyncV1 UNION ALL SELECT qz_uid, "
                           "qz_deleted FROM ListItemSyncV1 ORDER BY 1"),
                  (Rows{{"entry", "0"}, {"list", "0"}}));
    }
    ASSERT_EQ(lib->markDeleted("ListSyncV1", "list", true), kReturnCode_OK);
    EXPECT_EQ(raw.rows("SELECT qz_deleted FROM ListSyncV1 UNION ALL SELECT qz_deleted FROM "
                       "ListItemSyncV1"),
              (Rows{{"1"}, {"1"}}));
}

// A stored row flagged for the commit that already holds every value it would write is left
// as it is: no UPDATE touches it, yet it ends saved with its stamps, as a written row does. A
// row that differs in one column is written whole. Whether a value differs is what SQLite
// would store: a number text in a numeric column is that number, not so in a column of no
// type; an empty value over an empty text becomes NULL, as the write makes it.
TEST_F(CommitTest, RowsThatHoldEveryValueAreLeftAlone) {
    (*lib)["FreshKindV1"]["seed"]["text"] = "seed";
    ASSERT_EQ(lib->commit(true), kReturnCode_OK);
    lib->clear();
    storetest::RawDb raw(path);
    for (const char* column : {"num INTEGER", "rate REAL", "loose"}) {
        ASSERT_EQ(raw.exec(std::string("ALTER TABLE FreshKindV1 ADD ") + column), SQLITE_OK);
    }
    struct Case {
        const char* uid;
        const char* column;
        const char* stored;  // SQL literal
        const char* given;
        bool rewritten;
        const char* after;  // typeof(column) || ':' || column, as SQLite answers
    } cases[] = {
        {"same text", "text", "'abc'", "abc", false, "text:abc"},
        {"other text", "text", "'abc'", "abd", true, "text:abd"},
        {"other case", "text", "'abc'", "ABC", true, "text:ABC"},
        {"empty over NULL", "text", "NULL", "", false, "null:"},
        {"empty over empty", "text", "''", "", true, "null:"},
        {"number in INTEGER", "num", "5", "5", false, "integer:5"},
        {"other number", "num", "5", "6", true, "integer:6"},
        {"number in REAL", "rate", "0.5", "0.5", false, "real:0.5"},
        {"number in no type", "loose", "5", "5", true, "text:5"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(raw.exec(std::string("INSERT INTO FreshKindV1 (qz_uid, qz_created, qz_modified, "
                                       "qz_deleted, text, num, rate, loose) VALUES ('") +
                           c.uid + "', 1700000000000, 1700000000000, 0, 'abc', 5, 0.5, '5')"),
                  SQLITE_OK);
        ASSERT_EQ(raw.exec(std::string("UPDATE FreshKindV1 SET ") + c.column + " = " + c.stored +
                           " WHERE qz_uid = '" + c.uid + "'"),
                  SQLITE_OK);
    }
    ASSERT_EQ(raw.exec("CREATE TABLE rewritten (uid TEXT); CREATE TRIGGER seen AFTER UPDATE ON "
                       "FreshKindV1 BEGIN INSERT INTO rewritten VALUES (NEW.qz_uid); END"),
              SQLITE_OK);
    for (const Case& c : cases) {
        DBRow& row = (*lib)["FreshKindV1"][c.uid];
        row.setIsQzModified(true);  // flagged, as a merge flags every row it is given
        row[c.column] = c.given;
    }
    ASSERT_EQ(lib->commit(false), kReturnCode_OK);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uid);
        EXPECT_EQ(
            raw.value(std::string("SELECT count(*) FROM rewritten WHERE uid = '") + c.uid + "'"),
            c.rewritten ? "1" : "0");
        EXPECT_EQ(raw.value(std::string("SELECT typeof(") + c.column + ") || ':' || ifnull(" +
                            c.column + ", '') FROM FreshKindV1 WHERE qz_uid = '" + c.uid + "'"),
                  c.after);
        EXPECT_EQ(raw.value(std::string("SELECT qz_modified FROM FreshKindV1 WHERE qz_uid = '") +
                            c.uid + "'"),
                  "1700000000000");
        const DBRow& row = (*lib)["FreshKindV1"][c.uid];
        EXPECT_FALSE(row.isPending());
        EXPECT_FALSE(row.getIsModified());
        EXPECT_FALSE(row.getIsQzModified());
        EXPECT_EQ(row.getModified(), 1700000000L);
        EXPECT_EQ(row.getCreated(), 1700000000L);
    }
    // Stamped by a commit that stamps: a row holding every value but the time is written.
    (*lib)["FreshKindV1"]["same text"]["text"] = "abc";  // the same text: no change
    (*lib)["FreshKindV1"]["same text"].setModified(1800000000);
    ASSERT_EQ(lib->commit(false), kReturnCode_OK);
    EXPECT_EQ(raw.value("SELECT count(*) FROM rewritten WHERE uid = 'same text'"), "1");
    EXPECT_EQ(raw.value("SELECT qz_modified FROM FreshKindV1 WHERE qz_uid = 'same text'"),
              "1800000000000");
}

// Rows that no UPDATE changed and that were removed behind the cache's back are stored again;
// one statement per table tells them from the rows the file holds.
TEST_F(CommitTest, HeldRowsRemovedElsewhereAreWrittenAgainAfterOneLookup) {
    for (const char* uid : {"kept", "gone", "gone too"}) {
        (*lib)["LinkV1"][uid]["name"] = std::string("name of ") + uid;
    }
    ASSERT_EQ(lib->commit(true), kReturnCode_OK);
    lib->clear();
    storetest::RawDb raw(path);
    for (const char* uid : {"kept", "gone", "gone too"}) {
        (*lib)["LinkV1"][uid].setIsQzModified(true);
    }
    ASSERT_EQ(raw.exec("DELETE FROM LinkV1 WHERE qz_uid LIKE 'gone%'"), SQLITE_OK);
    SQLiteDatabase* db = DataStore::peekInstance()->getDatabase();
    storetest::StatementTrace trace(db->getHandle());
    ASSERT_EQ(lib->commit(false), kReturnCode_OK);
    EXPECT_EQ(trace.count("SELECT qz_uid FROM \"LinkV1\" WHERE qz_uid IN"), 1);
    EXPECT_EQ(trace.count("insert into \"LinkV1\""), 2);
    EXPECT_EQ(
        raw.rows("SELECT qz_uid, name FROM LinkV1 ORDER BY qz_uid"),
        (Rows{
            {"gone", "name of gone"}, {"gone too", "name of gone too"}, {"kept", "name of kept"}}));
    for (const char* uid : {"kept", "gone", "gone too"}) {
        EXPECT_FALSE((*lib)["LinkV1"][uid].isPending()) << uid;
    }
}

// A commit that fails after rows were left alone or found removed takes everything back: the
// file as it was, every flagged row still pending, and the next commit stores them all.
TEST_F(CommitTest, AFailedCommitKeepsHeldRowsPending) {
    for (const char* uid : {"same", "changed", "gone"}) {
        (*lib)["LinkV1"][uid]["name"] = "old";
    }
    ASSERT_EQ(lib->commit(true), kReturnCode_OK);
    lib->clear();
    storetest::RawDb raw(path);
    for (const char* uid : {"same", "changed", "gone"}) {
        (*lib)["LinkV1"][uid].setIsQzModified(true);
    }
    (*lib)["LinkV1"]["changed"]["name"] = "new";
    ASSERT_EQ(raw.exec("DELETE FROM LinkV1 WHERE qz_uid = 'gone'"), SQLITE_OK);
    ASSERT_EQ(raw.exec("CREATE TRIGGER refuse BEFORE INSERT ON LinkV1 WHEN NEW.qz_uid = 'gone' "
                       "BEGIN SELECT RAISE(ABORT, 'refused'); END"),
              SQLITE_OK);
    const Rows before = raw.rows("SELECT * FROM LinkV1 ORDER BY qz_uid");
    ReturnCode failed = lib->commit(false);
    EXPECT_TRUE(failed.failed());
    EXPECT_EQ(raw.rows("SELECT * FROM LinkV1 ORDER BY qz_uid"), before);
    for (const char* uid : {"same", "changed", "gone"}) {
        EXPECT_TRUE((*lib)["LinkV1"][uid].isPending()) << uid;
    }
    ASSERT_EQ(raw.exec("DROP TRIGGER refuse"), SQLITE_OK);
    ASSERT_EQ(lib->commit(false), kReturnCode_OK);
    EXPECT_EQ(raw.rows("SELECT qz_uid, name FROM LinkV1 ORDER BY qz_uid"),
              (Rows{{"changed", "new"}, {"gone", "old"}, {"same", "old"}}));
}

// Rows of the same fields teach a field's type from the first that has one, even after rows
// whose value had none.
TEST_F(CommitTest, AFieldLearnsItsTypeFromTheFirstRowThatHasOne) {
    std::map<std::string, RowsMap> given;
    for (const char* uid : {"a", "b", "c", "d"}) {
        given["LinkV1"][uid] = {{"qz_uid", uid}, {"remark", "untyped"}};
    }
    lib->setFromMap(given);
    // The same fields, the value now set as a text.
    (*lib)["LinkV1"]["c"]["remark"] = "a text";
    ASSERT_EQ(lib->commit(true), kReturnCode_OK);
    EXPECT_EQ(lib->getValueType("LinkV1", "remark"), QZClient::VALUE_STRING);
    reopen();
    EXPECT_EQ(lib->getValueType("LinkV1", "remark"), QZClient::VALUE_STRING);
}

}  // namespace
