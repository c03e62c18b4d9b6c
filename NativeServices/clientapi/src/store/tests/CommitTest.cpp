// A librarian commit as one transaction: what a failure takes back and leaves pending, which
// rows are looked up, what is stored, and the reads held while the librarian lock is held.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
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

}  // namespace
