#include "SQLiteDatabase.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "File.h"
#include "QueryBuilder.h"
#include "SQLiteQuery.h"
#include "StoreTestSupport.h"
#include "TestSupport.h"

using QZInternal::SQLiteDatabase;
using QZInternal::SQLiteQuery;
using QZInternal::StoreVersion;

namespace {

class SQLiteDatabaseTest : public ::testing::Test {
  protected:
    void TearDown() override {
        if (db.getHandle()) {
            db.shutdownDB();
        }
    }

    std::unique_ptr<SQLiteQuery> query(const std::string& sql) {
        SQLiteQuery* made = nullptr;
        EXPECT_FALSE(db.createQuery(sql, &made).failed()) << sql;
        return std::unique_ptr<SQLiteQuery>(made);
    }

    std::string path = storetest::NewDatabasePath();
    SQLiteDatabase db;
};

// The factory adds the code's name to the information text; callers' texts come first.
bool infoStartsWith(const ReturnCode& rc, const std::string& text) {
    return rc.GetInfo().compare(0, text.size(), text) == 0;
}

mode_t modeOf(const std::string& path) {
    struct stat status;
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 0777;
}

TEST_F(SQLiteDatabaseTest, MissingFileIsCreatedOwnerOnly) {
    mode_t old = ::umask(022);  // even a permissive umask gives a private file
    ReturnCode rc = db.openDatabaseFile(path.c_str());
    ::umask(old);
    EXPECT_EQ(rc, kReturnCode_OK);
    EXPECT_FALSE(rc.failed());
    EXPECT_TRUE(infoStartsWith(rc, "successfully opened or created a database at " + path))
        << rc.GetInfo();
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(db.executeStatement("CREATE TABLE t (a TEXT)"), kReturnCode_OK);
}

TEST_F(SQLiteDatabaseTest, DamagedFileMovesAsideWithCompanions) {
    qztest::WriteFile(path, std::string(4096, 'x'));
    // A companion SQLite cannot clear away itself; left in place it would spoil the new file.
    // (SQLite removes journal and log files it cannot use by itself; one it cannot even open
    // is an I/O failure, which leaves the file in place: see below.)
    ASSERT_EQ(::mkdir((path + "-shm").c_str(), 0700), 0);
    qztest::WriteFile(path + "-shm/marker", "-shm");
    qztest::WriteFile(path + ".corrupted_1", "earlier");
    qztest::WriteFile(path + ".corrupted_2", "earlier");

    ReturnCode rc = db.openDatabaseFile(path.c_str());
    EXPECT_EQ(rc, kReturnCode_OK);
    EXPECT_EQ(qztest::ReadFile(path + ".corrupted_3"), std::string(4096, 'x'));
    EXPECT_EQ(qztest::ReadFile(path + ".corrupted_3-shm/marker"), "-shm");
    EXPECT_EQ(qztest::ReadFile(path + ".corrupted_1"), "earlier");
    // The fresh database is usable and empty.
    EXPECT_EQ(db.executeStatement("CREATE TABLE t (a TEXT)"), kReturnCode_OK);
    EXPECT_EQ(db.executeIntegrityCheck(), SQLITE_OK);
}

// A database whose index misses its rows: SQLite reads it, but its integrity check reports
// the damage as rows.
TEST_F(SQLiteDatabaseTest, FileWithIndexErrorsMovesAside) {
    ASSERT_EQ(db.openDatabaseFile(path.c_str()), kReturnCode_OK);
    ASSERT_EQ(db.executeStatement("CREATE TABLE t (a TEXT, b TEXT); CREATE INDEX i ON t (a); "
                                  "INSERT INTO t VALUES ('1', 'x'), ('2', 'y')"),
              kReturnCode_OK);
    ASSERT_EQ(db.shutdownDB(), kReturnCode_OK);
    {
        storetest::RawDb raw(path);
        ASSERT_EQ(raw.exec("PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = 'CREATE "
                           "INDEX i ON t (b)' WHERE name = 'i'"),
                  SQLITE_OK);
    }
    std::string damaged = qztest::ReadFile(path);

    storetest::LogCapture log;
    ASSERT_EQ(db.openDatabaseFile(path.c_str()), kReturnCode_OK);
    EXPECT_EQ(qztest::ReadFile(path + ".corrupted_1"), damaged);
    EXPECT_EQ(db.executeStatement("SELECT * FROM t"), kReturnCode_SQLiteException);
    EXPECT_TRUE(log.contains("integrity_check reports: row 1 missing from index i"));
}

// Failures that say nothing about the file: it stays where it is, and the open fails with the
// code that kept it from being checked.
TEST_F(SQLiteDatabaseTest, BusyOrUnreadableFileIsLeftInPlace) {
    ASSERT_EQ(db.openDatabaseFile(path.c_str()), kReturnCode_OK);
    ASSERT_EQ(db.executeStatement("CREATE TABLE t (a TEXT); INSERT INTO t VALUES ('kept')"),
              kReturnCode_OK);
    ASSERT_EQ(db.shutdownDB(), kReturnCode_OK);
    std::string good = qztest::ReadFile(path);
    {
        // Another program in the middle of a write transaction.
        storetest::RawDb other(path);
        ASSERT_EQ(other.exec("BEGIN EXCLUSIVE"), SQLITE_OK);
        auto started = std::chrono::steady_clock::now();
        ReturnCode busy = db.openDatabaseFile(path.c_str(), 200);
        EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
        EXPECT_TRUE(busy.failed());
        EXPECT_EQ(busy.GetExtendedCode(), static_cast<unsigned>(SQLITE_BUSY));
        EXPECT_TRUE(infoStartsWith(busy, "could not check the database at " + path))
            << busy.GetInfo();
        EXPECT_EQ(db.getHandle(), nullptr);
        ASSERT_EQ(other.exec("COMMIT"), SQLITE_OK);
    }
    // A journal SQLite cannot read: an I/O error.
    ASSERT_EQ(::mkdir((path + "-journal").c_str(), 0700), 0);
    ReturnCode unreadable = db.openDatabaseFile(path.c_str());
    EXPECT_TRUE(unreadable.failed());
    EXPECT_EQ(unreadable.GetExtendedCode() & 0xFF, static_cast<unsigned>(SQLITE_IOERR));
    ASSERT_EQ(::rmdir((path + "-journal").c_str()), 0);

    EXPECT_FALSE(QZUtil::File::exists((path + ".corrupted_1").c_str()));
    EXPECT_EQ(qztest::ReadFile(path), good);
    ASSERT_EQ(db.openDatabaseFile(path.c_str()), kReturnCode_OK);
    auto select = query("SELECT a FROM t");
    ASSERT_EQ(select->fetchRow().GetExtendedCode(), 100u);
    EXPECT_EQ(select->getString(0), "kept");
}

TEST_F(SQLiteDatabaseTest, LockReleasedWithinTheTimeOutIsWaitedFor) {
    ASSERT_EQ(db.openDatabaseFile(path.c_str()), kReturnCode_OK);
    ASSERT_EQ(db.executeStatement("CREATE TABLE t (a TEXT)"), kReturnCode_OK);
    ASSERT_EQ(db.shutdownDB(), kReturnCode_OK);
    storetest::RawDb other(path);
    ASSERT_EQ(other.exec("BEGIN EXCLUSIVE"), SQLITE_OK);
    std::thread release([&other] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        other.exec("COMMIT");
    });
    ReturnCode rc = db.openDatabaseFile(path.c_str());
    release.join();
    EXPECT_EQ(rc, kReturnCode_OK);
    EXPECT_EQ(db.executeStatement("INSERT INTO t VALUES ('after')"), kReturnCode_OK);
}

TEST_F(SQLiteDatabaseTest, DamagedFileThatCannotMoveIsAFailure) {
    // The aside name is longer than a file name may be, so the rename fails (also for root).
    std::string dir = qztest::MakeTempDir("long");
    std::string longPath = dir + "/" + std::string(250, 'd');
    qztest::WriteFile(longPath, std::string(4096, 'x'));

    ReturnCode rc = db.openDatabaseFile(longPath.c_str());
    EXPECT_TRUE(rc.failed());
    EXPECT_EQ(rc, kReturnCode_SQLiteException);
    EXPECT_TRUE(infoStartsWith(rc, "failed to open or create DB at " + longPath)) << rc.GetInfo();
    EXPECT_EQ(db.getHandle(), nullptr);
    EXPECT_EQ(qztest::ReadFile(longPath), std::string(4096, 'x'));
}

TEST_F(SQLiteDatabaseTest, NestedTransactionsAreOneAndSeenOnlyAfterOuterCommit) {
    ASSERT_EQ(db.openDatabaseFile(path.c_str()), kReturnCode_OK);
    ASSERT_EQ(db.executeStatement("CREATE TABLE t (a TEXT)"), kReturnCode_OK);
    storetest::RawDb other(path);
    storetest::StatementTrace trace(db.getHandle());

    EXPECT_EQ(db.begin(), kReturnCode_OK);
    EXPECT_EQ(db.begin(), kReturnCode_OK);
    EXPECT_EQ(db.executeStatement("INSERT INTO t VALUES ('one')"), kReturnCode_OK);
    EXPECT_EQ(db.commit(), kReturnCode_OK);
    EXPECT_EQ(other.value("SELECT count(*) FROM t"), "0");
    EXPECT_EQ(db.commit(), kReturnCode_OK);
    EXPECT_EQ(other.value("SELECT count(*) FROM t"), "1");
    EXPECT_EQ(trace.count("BEGIN DEFERRED TRANSACTION"), 1);
    EXPECT_EQ(trace.count("COMMIT TRANSACTION"), 1);

    // A rollback at any depth ends the whole transaction; later commits run nothing.
    db.begin();
    db.begin();
    db.executeStatement("INSERT INTO t VALUES ('two')");
    EXPECT_EQ(db.rollback(), kReturnCode_OK);
    EXPECT_EQ(db.getTransactionDepth(), 0);
    EXPECT_EQ(db.commit(), kReturnCode_OK);
    EXPECT_EQ(trace.count("ROLLBACK TRANSACTION"), 1);
    EXPECT_EQ(trace.count("COMMIT TRANSACTION"), 1);
    EXPECT_EQ(other.value("SELECT count(*) FROM t"), "1");
}

TEST_F(SQLiteDatabaseTest, QueriesBindStepAndRead) {
    ASSERT_EQ(db.openDatabaseFile(path.c_str()), kReturnCode_OK);
    ASSERT_EQ(db.executeStatement("CREATE TABLE t (a TEXT, b TEXT)"), kReturnCode_OK);

    // Sequential binds go to parameters 1 and 2; a NUL byte inside a text survives.
    std::string withNul("a\0b", 3);
    auto insert = query("INSERT INTO t (a, b) VALUES (?, ?)");
    EXPECT_EQ(insert->bindText(withNul), kReturnCode_OK);
    EXPECT_EQ(insert->bindText("second"), kReturnCode_OK);
    EXPECT_FALSE(insert->step().failed());
    auto nullFirst = query("INSERT INTO t (a, b) VALUES (NULL, 'x')");
    EXPECT_FALSE(nullFirst->step().failed());

    auto select = query("SELECT a, b, b AS a FROM t ORDER BY rowid");
    ReturnCode row = select->fetchRow();
    EXPECT_EQ(row.GetExtendedCode(), 100u);
    EXPECT_FALSE(row.failed());
    EXPECT_EQ(select->getString(0), withNul);
    std::map<std::string, std::string> map{{"kept", "k"}};
    select->toMap(map);
    EXPECT_EQ(map["kept"], "k");
    EXPECT_EQ(map["b"], "second");
    // Of two columns with one name, the later one is read by name.
    EXPECT_STREQ(reinterpret_cast<const char*>(select->getstr(std::string("a"))), "second");
    ASSERT_EQ(select->fetchRow().GetExtendedCode(), 100u);
    std::list<std::string> list;
    select->toList(list);
    EXPECT_EQ(list, (std::list<std::string>{"", "x", "x"}));
    EXPECT_EQ(select->getstr(0), nullptr);
    EXPECT_EQ(select->getstr(3), nullptr);
    ReturnCode done = select->fetchRow();
    EXPECT_EQ(done.GetExtendedCode(), 101u);
    EXPECT_EQ(done, kReturnCode_SQLiteException);
    EXPECT_FALSE(done.failed());
}

TEST_F(SQLiteDatabaseTest, Failures) {
    SQLiteQuery* none = nullptr;
    ReturnCode noDb = db.createQuery("SELECT 1", &none);
    EXPECT_TRUE(noDb.failed());
    EXPECT_TRUE(infoStartsWith(noDb, "tried to create query for null database")) << noDb.GetInfo();
    EXPECT_TRUE(infoStartsWith(db.shutdownDB(), "attempted to shut down null database"));

    ASSERT_EQ(db.openDatabaseFile(path.c_str()), kReturnCode_OK);
    // An empty text prepares to no statement; fetching from it fails.
    auto empty = query("");
    ASSERT_NE(empty, nullptr);
    ReturnCode fetched = empty->fetchRow();
    EXPECT_TRUE(fetched.failed());
    EXPECT_TRUE(infoStartsWith(fetched, "attempted to fetch(step) in a null statement"))
        << fetched.GetInfo();
    EXPECT_TRUE(infoStartsWith(empty->bindText("x"), "attempted to bind to a null statement"));

    SQLiteQuery* bad = nullptr;
    ReturnCode prepared = db.createQuery("SELEKT 1", &bad);
    EXPECT_TRUE(prepared.failed());
    EXPECT_EQ(bad, nullptr);
    EXPECT_NE(prepared.GetInfo().find(" - sql: [SELEKT 1]"), std::string::npos);

    ReturnCode refused = db.executeStatement("INSERT INTO missing VALUES (1)");
    EXPECT_TRUE(refused.failed());
    EXPECT_TRUE(infoStartsWith(refused, "no such table: missing")) << refused.GetInfo();

    // A close with a statement still open keeps the connection.
    auto open = query("SELECT 1");
    open->fetchRow();
    EXPECT_TRUE(db.shutdownDB().failed());
    EXPECT_NE(db.getHandle(), nullptr);
    open.reset();
    EXPECT_FALSE(db.shutdownDB().failed());
    EXPECT_EQ(db.getHandle(), nullptr);
}

// Inside one read of the file (its shared lock held) nobody can commit, so the file's counter
// is read once there; a commit of another program between two reads, or a write of this
// connection, is still seen.
TEST_F(SQLiteDatabaseTest, AVersionHeldUnderTheSharedLockIsTrustedOnlyUntilTheReadEnds) {
    ASSERT_FALSE(db.openDatabaseFile(path.c_str()).failed());
    ASSERT_FALSE(
        db.executeStatement("CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('a')").failed());
    auto readAll = [this] {
        std::unique_ptr<SQLiteQuery> read = query("SELECT v FROM t");
        while (read->fetchRowCode() == SQLITE_ROW) {
        }
    };
    storetest::RawDb other(path);
    sqlite3_busy_timeout(other.handle(), 0);

    db.beginHeldRead();
    readAll();
    StoreVersion taken = db.version();
    ASSERT_TRUE(taken.usable);
    EXPECT_TRUE(db.stillHolds(taken));
    EXPECT_NE(other.exec("INSERT INTO t VALUES ('b')"), SQLITE_OK);  // the lock keeps it out
    EXPECT_TRUE(db.stillHolds(taken));
    db.endHeldRead();
    ASSERT_EQ(other.exec("INSERT INTO t VALUES ('b')"), SQLITE_OK);
    db.beginHeldRead();
    readAll();
    EXPECT_FALSE(db.stillHolds(taken));  // a new read: the counter is read again
    StoreVersion again = db.version();
    EXPECT_TRUE(db.stillHolds(again));
    db.endHeldRead();

    ASSERT_FALSE(db.begin().failed());
    readAll();
    StoreVersion inside = db.version();
    EXPECT_TRUE(db.stillHolds(inside));
    ASSERT_FALSE(db.executeStatement("INSERT INTO t VALUES ('c')").failed());
    EXPECT_FALSE(db.stillHolds(inside));  // its own write
    ASSERT_FALSE(db.commit().failed());
    // Outside a transaction nothing holds the file: every question reads it.
    EXPECT_FALSE(db.version().usable);
}

TEST(QueryBuilder, PiecesChain) {
    QueryBuilder builder;
    EXPECT_EQ(builder.Select()
                  .Expression("value")
                  .From()
                  .Expression("kv")
                  .Where()
                  .Expression("k = 'a'")
                  .toString(),
              "SELECT  value  FROM  kv  WHERE  k = 'a' ;");
    builder.ClearQuery();
    EXPECT_EQ(builder.Create().Table().IfNotExists().toString(),
              "CREATE  TABLE  IF  NOT  EXISTS ;");
    EXPECT_EQ(builder.toString(), "CREATE  TABLE  IF  NOT  EXISTS ;;");
}

}  // namespace
