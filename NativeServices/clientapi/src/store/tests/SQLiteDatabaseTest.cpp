#include "SQLiteDatabase.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <list>
#include <map>
#include <memory>
#include <string>

#include "QueryBuilder.h"
#include "SQLiteQuery.h"
#include "StoreTestSupport.h"
#include "TestSupport.h"

using QZInternal::SQLiteDatabase;
using QZInternal::SQLiteQuery;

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
    // Companions SQLite cannot clear away itself; left in place they would spoil the new file.
    for (const char* suffix : {"-journal", "-wal"}) {
        ASSERT_EQ(::mkdir((path + suffix).c_str(), 0700), 0);
        qztest::WriteFile(path + suffix + "/marker", suffix);
    }
    qztest::WriteFile(path + ".corrupted_1", "earlier");
    qztest::WriteFile(path + ".corrupted_2", "earlier");

    ReturnCode rc = db.openDatabaseFile(path.c_str());
    EXPECT_EQ(rc, kReturnCode_OK);
    EXPECT_EQ(qztest::ReadFile(path + ".corrupted_3"), std::string(4096, 'x'));
    EXPECT_EQ(qztest::ReadFile(path + ".corrupted_3-journal/marker"), "-journal");
    EXPECT_EQ(qztest::ReadFile(path + ".corrupted_3-wal/marker"), "-wal");
    EXPECT_EQ(qztest::ReadFile(path + ".corrupted_1"), "earlier");
    // The fresh database is usable and empty.
    EXPECT_EQ(db.executeStatement("CREATE TABLE t (a TEXT)"), kReturnCode_OK);
    EXPECT_EQ(db.executeIntegrityCheck(), SQLITE_OK);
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
