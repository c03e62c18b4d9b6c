/*
 * Runs the DataStore singleton against a real SQLite file: building statements, reading and
 * writing rows, refusing bad names, counting writes, nesting transactions and counting references.
 * The fixture takes one reference, opens a new database and creates the table t that the tests
 * share as a starting point. Where the stored result matters, a test reads the file by its path or
 * traces the statements on the connection, rather than relying on the store's own answers. Two
 * tests add a second thread to check what it sees while the first one writes.
 */
#include "DataStore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "SQLiteDatabase.h"
#include "StoreTestSupport.h"

using QZInternal::DataStore;
using QZInternal::RowMap;
using QZInternal::RowsMap;

namespace {

// Holds one reference to the store for the length of a test. A test that gives this reference up
// must take a new one into ds before it ends, because TearDown releases it.
class DataStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ds = DataStore::getDataStore();
        ASSERT_EQ(ds->init(path), kReturnCode_OK);
        ASSERT_EQ(ds->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, qz_uid TEXT, a TEXT, b "
                              "TEXT)"),
                  kReturnCode_OK);
    }
    void TearDown() override {
        // The release has to come first: deleteInstance refuses while a reference is left.
        ds->release();
        EXPECT_EQ(DataStore::deleteInstance(), kReturnCode_OK);
    }

    std::string path = storetest::NewDatabasePath();
    DataStore* ds = nullptr;
};

TEST(DataStoreStatements, TableAndColumnStatements) {
    std::map<std::string, QZInternal::sqlite_type> none;
    std::string out;
    EXPECT_EQ(DataStore::createTableStatement("T", none, out), kReturnCode_OK);
    EXPECT_EQ(out, "CREATE TABLE \"T\" (id INTEGER PRIMARY KEY)");
    // Columns follow the order of the map's keys, so b, a, c come out as a, b, c. A column of type
    // SQL_NONE is declared TEXT.
    std::map<std::string, QZInternal::sqlite_type> two{
        {"b", QZInternal::SQL_INTEGER}, {"a", QZInternal::SQL_TEXT}, {"c", QZInternal::SQL_NONE}};
    EXPECT_EQ(DataStore::createTableStatement("T", two, out), kReturnCode_OK);
    EXPECT_EQ(out,
              "CREATE TABLE \"T\" (id INTEGER PRIMARY KEY, \"a\" TEXT, \"b\" INTEGER, \"c\" TEXT)");

    // An empty table or column name is an error and leaves the output string as it was.
    out = "unchanged";
    EXPECT_EQ(DataStore::createColumnStatement("", "c", QZInternal::SQL_TEXT, out),
              kReturnCode_DataStoreException);
    EXPECT_EQ(DataStore::createColumnStatement("T", "", QZInternal::SQL_TEXT, out),
              kReturnCode_DataStoreException);
    EXPECT_EQ(out, "unchanged");
    EXPECT_EQ(DataStore::createColumnStatement("T", "c", QZInternal::SQL_FLOAT, out),
              kReturnCode_OK);
    EXPECT_EQ(out, "ALTER TABLE \"T\" ADD COLUMN \"c\" FLOAT");
}

TEST_F(DataStoreTest, CreateReadUpdateRemove) {
    // The given id 77 is dropped before the insert, so SQLite numbers the row itself and the first
    // row gets 1.
    RowMap values{{"id", "77"}, {"qz_uid", "u1"}, {"a", "it's"}, {"b", ""}};
    EXPECT_EQ(ds->create("t", values), kReturnCode_OK);
    EXPECT_EQ(values.count("id"), 0u);  // the caller's map loses its id
    storetest::RawDb raw(path);
    EXPECT_EQ(raw.rows("SELECT id, a, b FROM t"),
              (std::vector<std::vector<std::string>>{{"1", "it's", ""}}));

    // An empty string is written as NULL by update, whereas create above stored it as an empty
    // string. Reading through the store hides the difference, since both come back as "".
    RowMap changes{{"a", "new"}, {"b", ""}};
    EXPECT_EQ(ds->update("t", "u1", changes), kReturnCode_OK);
    EXPECT_EQ(raw.rows("SELECT a, b FROM t"),
              (std::vector<std::vector<std::string>>{{"new", "<NULL>"}}));
    // Reading merges the columns into the caller's map: keys the row does not have stay as they
    // were.
    RowMap row{{"extra", "stays"}};
    EXPECT_EQ(ds->read("t", "u1", row), kReturnCode_OK);
    EXPECT_EQ(row["a"], "new");
    EXPECT_EQ(row["b"], "");
    EXPECT_EQ(row["extra"], "stays");

    // A row that is not found is an error, not an empty result, and the map is left untouched.
    RowMap missing{{"x", "y"}};
    EXPECT_EQ(ds->read("t", "nope", missing), kReturnCode_DataStoreException);
    EXPECT_EQ(missing, (RowMap{{"x", "y"}}));

    // An update without a single column to set is refused.
    RowMap empty;
    EXPECT_EQ(ds->update("t", "u1", empty), kReturnCode_DataStoreException);

    EXPECT_EQ(ds->remove("t", "u1"), kReturnCode_OK);
    EXPECT_EQ(raw.value("SELECT count(*) FROM t"), "0");
}

TEST_F(DataStoreTest, FailedWriteIsReported) {
    ASSERT_EQ(ds->execute("CREATE TABLE strict (id INTEGER PRIMARY KEY, qz_uid TEXT NOT NULL, "
                          "a TEXT UNIQUE)"),
              kReturnCode_OK);
    RowMap first{{"qz_uid", "x"}, {"a", "same"}};
    EXPECT_EQ(ds->create("strict", first), kReturnCode_OK);
    // The second row breaks the UNIQUE rule on a. The return code carries SQLite's own result code
    // as its extended code, so a caller can tell a constraint from another failure.
    RowMap second{{"qz_uid", "y"}, {"a", "same"}};
    ReturnCode rc = ds->create("strict", second);
    EXPECT_TRUE(rc.failed());
    EXPECT_EQ(rc.GetExtendedCode(), static_cast<unsigned long long>(SQLITE_CONSTRAINT));
}

TEST_F(DataStoreTest, ReadsKeyedAndListed) {
    ASSERT_EQ(ds->execute("INSERT INTO t (qz_uid, a) VALUES ('k', 'first'), ('k', 'second'), "
                          "('j', NULL)"),
              kReturnCode_OK);
    // Rows are keyed by qz_uid and added to what the map already holds. Three rows with the keys
    // k, k and j make two entries, and "other" makes the third.
    RowsMap rows{{"other", {{"a", "kept"}}}};
    EXPECT_EQ(ds->readAll("t", rows), kReturnCode_OK);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows["k"]["a"], "second");  // the row fetched last wins
    EXPECT_EQ(rows["j"]["a"], "");
    EXPECT_EQ(rows["other"]["a"], "kept");

    // The list form is flat: the values follow one another row by row, with "" for NULL, so the
    // caller must know the number of columns to split it.
    std::list<std::string> list;
    EXPECT_EQ(ds->read("SELECT qz_uid, a FROM t ORDER BY id", list), kReturnCode_OK);
    EXPECT_EQ(list, (std::list<std::string>{"k", "first", "k", "second", "j", ""}));

    // An index is listed under the name of its table, so t appears twice once it has one.
    EXPECT_EQ(ds->execute("CREATE INDEX t_a ON t (a)"), kReturnCode_OK);
    std::list<std::string> names;
    EXPECT_EQ(ds->getTableNames(names), kReturnCode_OK);
    EXPECT_EQ(names, (std::list<std::string>{"t", "t"}));

    std::list<std::string> columns;
    EXPECT_EQ(ds->getColumnNames("t", columns), kReturnCode_OK);
    EXPECT_EQ(columns.size(), 4u);
    // The pairs of name and type do not come in table order: a is first and qz_uid last, though
    // the table declares id first and b last.
    std::list<std::pair<std::string, std::string>> info;
    EXPECT_EQ(ds->getBasicColumnInfo("t", info), kReturnCode_OK);
    EXPECT_EQ(info.front(), (std::pair<std::string, std::string>{"a", "TEXT"}));
    EXPECT_EQ(info.back(), (std::pair<std::string, std::string>{"qz_uid", "TEXT"}));
    EXPECT_TRUE(ds->checkTable("t"));
    // The name of an index does not count as a table. The quotes in the next name are taken as
    // part of the name; read as SQL, its condition would hold for any row.
    EXPECT_FALSE(ds->checkTable("t_a"));
    EXPECT_FALSE(ds->checkTable("x' OR '1'='1"));

    RowsMap bad;
    EXPECT_EQ(ds->readAllEx("SELECT nothing FROM t", bad, "qz_uid"),
              kReturnCode_DataStoreException);
}

// Table and column names become part of the SQL text and cannot be bound like values, so a name
// that is no identifier is refused before anything runs. The table t must still be there
// afterwards, and the refused name appears in the log.
TEST_F(DataStoreTest, NamesThatAreNoIdentifiersAreRefused) {
    storetest::LogCapture log;
    RowMap values{{"qz_uid", "u"}, {"a) VALUES ('x'); DROP TABLE t; --", "v"}};
    EXPECT_EQ(ds->create("t", values), kReturnCode_DataStoreException);
    RowMap row;
    EXPECT_EQ(ds->read("t; DROP TABLE t", "u", row), kReturnCode_DataStoreException);
    EXPECT_EQ(ds->remove("t", "qz_uid = qz_uid OR 1", "x"), kReturnCode_DataStoreException);
    EXPECT_TRUE(ds->checkTable("t"));
    EXPECT_TRUE(log.contains("refused column name [a) VALUES ('x'); DROP TABLE t; --]"));
}

// Once shut down, calls that return a code answer kReturnCode_NotInitialized, while checkTable can
// only say false. A second shutdown is a different error, kReturnCode_DataStoreException. The same
// instance can be opened again with init.
TEST_F(DataStoreTest, WithoutDatabaseEverythingAnswers1042) {
    ASSERT_EQ(ds->shutdown(), kReturnCode_OK);
    RowMap row;
    RowsMap rows;
    std::list<std::string> list;
    EXPECT_EQ(ds->read("t", "u", row), kReturnCode_NotInitialized);
    EXPECT_EQ(ds->readAll("t", rows), kReturnCode_NotInitialized);
    EXPECT_EQ(ds->read("SELECT 1", list), kReturnCode_NotInitialized);
    EXPECT_EQ(ds->create("t", row), kReturnCode_NotInitialized);
    EXPECT_EQ(ds->execute("SELECT 1"), kReturnCode_NotInitialized);
    EXPECT_EQ(ds->getTableNames(list), kReturnCode_NotInitialized);
    EXPECT_FALSE(ds->checkTable("t"));
    EXPECT_EQ(ds->shutdown(), kReturnCode_DataStoreException);
    EXPECT_EQ(ds->begin(), kReturnCode_NotInitialized);
    EXPECT_EQ(ds->commit(), kReturnCode_NotInitialized);
    EXPECT_EQ(ds->init(path), kReturnCode_OK);
}

// The count of writes that tells a reader whether anything was written since it looked: the
// open connection's (rising with each write, a read leaving it), 0 once it is closed, and the
// new connection's after the next open; another thread reads it while one writes.
TEST_F(DataStoreTest, WriteCountFollowsTheOpenConnection) {
    unsigned long long opened = ds->writeCount();
    EXPECT_NE(opened, 0u);
    EXPECT_EQ(opened, ds->getDatabase()->writeCount());
    ASSERT_EQ(ds->execute("INSERT INTO t (qz_uid) VALUES ('a')"), kReturnCode_OK);
    unsigned long long written = ds->writeCount();
    EXPECT_GT(written, opened);
    EXPECT_EQ(written, ds->getDatabase()->writeCount());
    RowMap row;
    ASSERT_EQ(ds->read("t", "a", row), kReturnCode_OK);
    EXPECT_EQ(ds->writeCount(), written);

    ASSERT_EQ(ds->shutdown(), kReturnCode_OK);
    EXPECT_EQ(ds->writeCount(), 0u);
    ASSERT_EQ(ds->init(path), kReturnCode_OK);
    EXPECT_NE(ds->writeCount(), 0u);
    EXPECT_NE(ds->writeCount(), written);
    EXPECT_EQ(ds->writeCount(), ds->getDatabase()->writeCount());
    // The directory in this path does not exist, so the open fails, and the connection that was
    // open before is gone as well.
    EXPECT_TRUE(ds->init(path + ".missing/none.db").failed());
    EXPECT_EQ(ds->writeCount(), 0u);  // the failed open left nothing open
    ASSERT_EQ(ds->init(path), kReturnCode_OK);

    std::atomic<bool> done{false};
    std::thread reader([&] {
        unsigned long long seen = ds->writeCount();
        while (!done.load()) {
            unsigned long long now = ds->writeCount();
            EXPECT_GE(now, seen);  // one connection: its count only rises
            seen = now;
        }
    });
    for (int i = 0; i < 20; ++i) {
        ds->execute("INSERT INTO t (qz_uid) VALUES ('w" + std::to_string(i) + "')");
    }
    // Set before the join, since the reader loops until it sees the flag.
    done = true;
    reader.join();
    EXPECT_EQ(ds->writeCount(), ds->getDatabase()->writeCount());
}

// Only the outermost guard begins and commits. The end of the inner one leaves the transaction
// open, which is why COMMIT is counted once while the outer guard is alive and again after it.
TEST_F(DataStoreTest, GuardsNestIntoOneTransaction) {
    storetest::StatementTrace trace(ds->getDatabase()->getHandle());
    {
        DataStore::DataStoreAutoTransaction outer(true);
        {
            DataStore::DataStoreAutoTransaction inner(true);
            ds->execute("INSERT INTO t (qz_uid) VALUES ('a')");
        }
        EXPECT_EQ(trace.count("COMMIT"), 0);
    }
    EXPECT_EQ(trace.count("BEGIN DEFERRED TRANSACTION"), 1);
    EXPECT_EQ(trace.count("COMMIT TRANSACTION"), 1);
}

TEST_F(DataStoreTest, AnotherThreadWaitsForTheTransaction) {
    std::atomic<bool> committed{false};
    std::atomic<bool> readerSawCommit{false};
    // From begin to commit this thread keeps the store, so the reader cannot get its row until the
    // commit.
    ds->begin();
    ds->execute("INSERT INTO t (qz_uid) VALUES ('x')");
    std::thread reader([&] {
        RowMap row;
        DataStore::DataStoreAutoTransaction holder(false);
        holder->read("t", "x", row);
        readerSawCommit = committed.load();
    });
    // Gives the reader time to arrive and wait. If it comes later it finds the flag set anyway, so
    // a slow machine cannot make the test fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Set before the commit, because the reader may go on as soon as the commit lets it in.
    committed = true;
    ds->commit();
    reader.join();
    EXPECT_TRUE(readerSawCommit);
}

TEST_F(DataStoreTest, InstanceIsDeletedOnlyWithoutReferences) {
    {
        DataStore::DataStoreAutoTransaction holder(false);
        // The holder counts as a reference of its own, so one is still left after this release and
        // the delete is refused.
        ds->release();  // the fixture's own reference
        ReturnCode refused = DataStore::deleteInstance();
        EXPECT_EQ(refused, kReturnCode_DataStoreException);
        EXPECT_EQ(refused.GetInfo(), "failed to shutdown DataStore - references > 0");
        // Takes back the reference given up above before the holder's ends, so the instance lives
        // on past this block.
        ds = DataStore::getDataStore();
    }
    ds->release();
    EXPECT_EQ(DataStore::deleteInstance(), kReturnCode_OK);
    EXPECT_EQ(DataStore::peekInstance(), nullptr);
    // Deleting when there is no instance succeeds.
    EXPECT_EQ(DataStore::deleteInstance(), kReturnCode_OK);
    ds = DataStore::getDataStore();  // for TearDown
}

}  // namespace
