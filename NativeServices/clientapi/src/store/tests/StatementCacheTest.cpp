/*
 * Checks how a SQLite connection keeps compiled statements between queries: which texts are kept,
 * when a kept statement is handed out again and when it is thrown away. Two table-driven tests put
 * texts straight to the static classifiers. The fixture tests work on a real database file, where
 * createQuery takes a statement out and destroying the SQLiteQuery offers it back, so scopes and
 * reset() calls decide what cache().size() reports. The last tests drive schema changes through
 * the librarian and compare what it reads with the rows in the file.
 */
#include "StatementCache.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "DataStore.h"
#include "Librarian.h"
#include "SQLiteDatabase.h"
#include "SQLiteQuery.h"
#include "StoreTestSupport.h"

using QZInternal::SQLiteDatabase;
using QZInternal::SQLiteQuery;
using QZInternal::StatementCache;
using Rows = std::vector<std::vector<std::string>>;

namespace {

class StatementCacheTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(db.openDatabaseFile(path.c_str()), kReturnCode_OK);
        // UNIQUE on a lets a test provoke a constraint failure by inserting 'x' a second time. The
        // rows get the ids 1, 2 and 3 in the order x, y, z.
        ASSERT_EQ(db.executeStatement("CREATE TABLE t (id INTEGER PRIMARY KEY, a TEXT UNIQUE)"),
                  kReturnCode_OK);
        ASSERT_EQ(db.executeStatement("INSERT INTO t (a) VALUES ('x'), ('y'), ('z')"),
                  kReturnCode_OK);
    }
    void TearDown() override {
        // GoogleTest runs TearDown even after a failed ASSERT in SetUp, so there may be no open
        // handle to shut down.
        if (db.getHandle()) {
            EXPECT_FALSE(db.shutdownDB().failed());
        }
    }

    // The caller owns the query, and its destruction is what gives the statement back. A failed
    // prepare is recorded as a test failure and yields null, which has to be checked before use.
    std::unique_ptr<SQLiteQuery> query(const std::string& sql) {
        SQLiteQuery* made = nullptr;
        EXPECT_FALSE(db.createQuery(sql, &made).failed()) << sql;
        return std::unique_ptr<SQLiteQuery>(made);
    }

    // Every row of the query's remaining result, each column as text.
    static Rows rest(SQLiteQuery& q) {
        Rows rows;
        // Any code other than SQLITE_ROW ends the loop, an error as well as SQLITE_DONE, so an
        // empty result alone does not prove that the query succeeded.
        while (q.fetchRow().GetExtendedCode() == SQLITE_ROW) {
            std::list<std::string> columns;
            q.toList(columns);
            rows.emplace_back(columns.begin(), columns.end());
        }
        return rows;
    }

    // The rows are copied out as strings before the query is destroyed on return, so a caller can
    // check cache().size() right after and find the statement back. Binds go to the parameters in
    // list order.
    Rows run(const std::string& sql, const std::list<std::string>& binds = {}) {
        auto q = query(sql);
        if (!q) {
            return {};
        }
        EXPECT_FALSE(q->bindTexts(binds).failed());
        return rest(*q);
    }

    StatementCache& cache() { return db.getStatementCache(); }

    std::string path = storetest::NewDatabasePath();
    SQLiteDatabase db;
};

// Digits inside a name or a parameter (T1, b2, ?1, :v2) do not count as literals, nor does the
// word NULL, while a quoted text, a blob or a bare number does. Case and leading spaces make no
// difference, but the keyword must be a whole word: SELECTED is refused.
TEST(StatementCacheTexts, OnlyParameterisedRowStatementsAreKept) {
    struct Case {
        const char* sql;
        bool cacheable;
    } cases[] = {
        {"SELECT * FROM LibraryProductV2 WHERE qz_uid = ?", true},
        {"  select qz_uid FROM T1 WHERE a = ? AND b2 = ?;", true},
        {"insert into T (a,b) values (?,?)", true},
        {"UPDATE T SET a = ?, b = NULL WHERE qz_uid = ?", true},
        {"DELETE FROM \"T\" WHERE qz_uid = ?", true},
        {"SELECT ?1, :v2, @v3, $v4", true},
        {"SELECT a FROM T WHERE a = 'x'", false},  // quoted literal
        {"SELECT a FROM T WHERE b = CAST(X'00' AS TEXT)", false},
        {"SELECT a FROM T WHERE qz_modified > 1300000000", false},  // numeric literal
        {"SELECT a FROM T LIMIT 5", false},
        {"CREATE TABLE T (a TEXT)", false},
        {"ALTER TABLE T ADD b TEXT", false},
        {"PRAGMA table_info(\"T\")", false},
        {"BEGIN DEFERRED TRANSACTION", false},
        {"SELECTED", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StatementCache::isCacheable(c.sql), c.cacheable) << c.sql;
    }
    // This text has a parameter and no literal, so only its length, over 5000 characters, can be
    // the reason for the refusal.
    EXPECT_FALSE(
        StatementCache::isCacheable("SELECT a FROM T WHERE b = ?" + std::string(5000, ' ')));
}

// A wrong "true" merely costs compiling again, while a wrong "false" would keep statements for
// tables that are gone, so doubtful texts count as removing. ROLLBACK TO is among them because it
// can undo a CREATE TABLE made after the savepoint. One closing semicolon does not make a script;
// a second statement does.
TEST(StatementCacheTexts, TextsThatMayRemoveWhatKeptStatementsUse) {
    struct Case {
        const char* sql;
        bool removes;
    } cases[] = {
        {"INSERT INTO T (a) VALUES ('x');", false},
        {"CREATE TABLE IF NOT EXISTS T (id INTEGER PRIMARY KEY)", false},
        {"CREATE INDEX IF NOT EXISTS T__index_qz_uid ON T (qz_uid ASC)", false},
        {"ALTER TABLE T ADD extra INTEGER", false},
        {"alter table \"T\" add column extra TEXT;", false},
        {"DROP TABLE T", true},
        {"drop table if exists \"T\";", true},
        {"ALTER TABLE T RENAME TO U", true},
        {"ALTER TABLE T DROP COLUMN a", true},
        {"ROLLBACK TRANSACTION", true},
        {"SAVEPOINT qz_commit", false},
        {"RELEASE qz_commit", false},
        {"ROLLBACK TO qz_commit", true},
        {"VACUUM", true},
        {"INSERT INTO T (a) VALUES (1); DROP TABLE T", true},
        {"CREATE TABLE A (x); CREATE TABLE B (y);", true},  // a script is not looked into
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StatementCache::mayRemoveSchema(c.sql), c.removes) << c.sql;
    }
}

TEST_F(StatementCacheTest, StatementIsReusedWithItsBindingsCleared) {
    const std::string sql = "SELECT a, ? FROM t WHERE a = ?";
    sqlite3_stmt* first = nullptr;
    {
        auto q = query(sql);
        // The pointer is kept for comparing identity: the same address later means the statement
        // was reused and not compiled again.
        first = q->getStatement();
        ASSERT_FALSE(q->bindTexts({"p", "y"}).failed());
        // The first parameter is an output column and the second the filter, so binding "p", "y"
        // gives the row y, p. Had these bindings survived, the unbound run below would return that
        // row again; with NULL, a = NULL matches nothing.
        EXPECT_EQ(rest(*q), (Rows{{"y", "p"}}));
    }
    EXPECT_EQ(cache().size(), 1u);
    {
        auto q = query(sql);
        EXPECT_EQ(q->getStatement(), first);
        EXPECT_EQ(cache().size(), 0u);  // handed out, not shared
        // Nothing bound: the parameters are NULL again, not the last query's texts.
        EXPECT_TRUE(rest(*q).empty());
    }
    EXPECT_EQ(run(sql, {"q", "z"}), (Rows{{"z", "q"}}));
}

TEST_F(StatementCacheTest, StatementStillSteppedIsNotHandedOutAgain) {
    const std::string sql = "SELECT a FROM t WHERE a > ? ORDER BY a";
    // The outer query stands on x with y and z still to come. Sharing its statement would let the
    // inner query rebind and restart it, and the outer one would lose its place.
    auto outer = query(sql);
    ASSERT_FALSE(outer->bindText("a").failed());
    ASSERT_EQ(outer->fetchRow().GetExtendedCode(), static_cast<unsigned long long>(SQLITE_ROW));
    EXPECT_EQ(outer->getString(0), "x");

    auto inner = query(sql);
    EXPECT_NE(inner->getStatement(), outer->getStatement());
    ASSERT_FALSE(inner->bindText("x").failed());
    EXPECT_EQ(rest(*inner), (Rows{{"y"}, {"z"}}));
    // The inner statement becomes the idle one for this text. When the outer one comes back later,
    // it finds that place taken and the count stays at 1.
    inner.reset();
    EXPECT_EQ(cache().size(), 1u);

    // The outer query goes on where it was.
    EXPECT_EQ(rest(*outer), (Rows{{"y"}, {"z"}}));
    outer.reset();
    EXPECT_EQ(cache().size(), 1u);  // one idle statement per text
}

TEST_F(StatementCacheTest, StatementThatFailedIsNotReusedAndTheFailureStillLogs) {
    const std::string sql = "INSERT INTO t (a) VALUES (?)";
    // Declared outside the block so that it also captures what is logged while the query is being
    // destroyed.
    storetest::LogCapture log;
    {
        auto q = query(sql);
        ASSERT_FALSE(q->bindText("x").failed());
        ReturnCode stepped = q->step();
        EXPECT_TRUE(stepped.failed());
        EXPECT_EQ(stepped.GetExtendedCode(), static_cast<unsigned long long>(SQLITE_CONSTRAINT));
    }
    EXPECT_EQ(cache().size(), 0u);
    // sqlite3_finalize returns the error of the last failed step again, here 19,
    // SQLITE_CONSTRAINT. A failed statement is therefore finalized at once, and its message is not
    // lost to the cache.
    EXPECT_TRUE(log.contains("Could not finalize statement: 19"));

    auto again = query(sql);
    ASSERT_NE(again, nullptr);
    ASSERT_FALSE(again->bindText("w").failed());
    EXPECT_EQ(again->step().GetExtendedCode(), static_cast<unsigned long long>(SQLITE_DONE));
    again.reset();
    EXPECT_EQ(run("SELECT count(*) FROM t WHERE a = ?", {"w"}), (Rows{{"1"}}));
}

TEST_F(StatementCacheTest, AddedColumnIsSeenByTheKeptStatement) {
    const std::string sql = "SELECT * FROM t WHERE a = ?";
    EXPECT_EQ(run(sql, {"x"}), (Rows{{"1", "x"}}));
    ASSERT_EQ(db.executeStatement("ALTER TABLE t ADD COLUMN b TEXT"), kReturnCode_OK);
    EXPECT_EQ(cache().size(), 1u);  // an added column keeps what was compiled
    // The literals keep this text out of the cache, so the SELECT remains the statement under
    // test.
    ASSERT_EQ(db.executeStatement("UPDATE t SET b = 'new' WHERE a = 'x'"), kReturnCode_OK);
    auto q = query(sql);
    ASSERT_FALSE(q->bindText("x").failed());
    // The step has to come before the column count is read: SQLite recompiles a statement for a
    // changed schema when it is stepped, and only then does SELECT * go from two columns to three.
    ASSERT_EQ(q->fetchRow().GetExtendedCode(), static_cast<unsigned long long>(SQLITE_ROW));
    EXPECT_EQ(q->getColumnCount(), 3);
    std::map<std::string, std::string> row;
    q->toMap(row);
    EXPECT_EQ(row["b"], "new");
}

TEST_F(StatementCacheTest, DroppedTableFailsWhenTheStatementIsAskedFor) {
    const std::string sql = "SELECT a FROM t WHERE a = ?";
    EXPECT_EQ(run(sql, {"x"}), (Rows{{"x"}}));
    auto held = query("SELECT id FROM t WHERE id = ?");  // out while the table goes
    held.reset();
    // Dropping the table empties the cache, so the next createQuery must compile the text and
    // fails there, not later at the first step.
    ASSERT_EQ(db.executeStatement("DROP TABLE t"), kReturnCode_OK);
    EXPECT_EQ(cache().size(), 0u);

    // As without a cache: the prepare fails and says which text it was.
    SQLiteQuery* made = nullptr;
    ReturnCode rc = db.createQuery(sql, &made);
    EXPECT_TRUE(rc.failed());
    EXPECT_EQ(made, nullptr);
    EXPECT_NE(rc.GetInfo().find(" - sql: [" + sql + "]"), std::string::npos) << rc.GetInfo();
}

TEST_F(StatementCacheTest, StatementOutDuringASchemaChangeIsNotKept) {
    const std::string sql = "SELECT a FROM t WHERE a = ?";
    auto out = query(sql);
    // The cache cannot finalize a statement that is handed out, so it has to turn this one away
    // when it comes back after the rename. Otherwise the count below would be 1.
    ASSERT_EQ(db.executeStatement("ALTER TABLE t RENAME TO u"), kReturnCode_OK);
    out.reset();
    EXPECT_EQ(cache().size(), 0u);
    SQLiteQuery* made = nullptr;
    EXPECT_TRUE(db.createQuery(sql, &made).failed());
    EXPECT_EQ(made, nullptr);
}

TEST_F(StatementCacheTest, RolledBackTableIsGoneForKeptStatements) {
    ASSERT_EQ(db.begin(), kReturnCode_OK);
    ASSERT_EQ(db.executeStatement("CREATE TABLE v (a TEXT)"), kReturnCode_OK);
    // No rows come back because v is new and empty; the run is there to leave a statement that
    // depends on a table the rollback will undo.
    EXPECT_TRUE(run("SELECT a FROM v WHERE a = ?", {"x"}).empty());
    EXPECT_EQ(cache().size(), 1u);
    ASSERT_EQ(db.rollback(), kReturnCode_OK);
    EXPECT_EQ(cache().size(), 0u);
    SQLiteQuery* made = nullptr;
    EXPECT_TRUE(db.createQuery("SELECT a FROM v WHERE a = ?", &made).failed());
}

TEST_F(StatementCacheTest, TextsWithLiteralsAreNotKept) {
    EXPECT_EQ(run("SELECT a FROM t WHERE a = 'y'"), (Rows{{"y"}}));
    EXPECT_EQ(run("SELECT a FROM t ORDER BY a LIMIT 1"), (Rows{{"x"}}));
    // One row for each column of t, id and a.
    EXPECT_EQ(run("PRAGMA table_info(\"t\")").size(), 2u);
    EXPECT_EQ(cache().size(), 0u);
}

TEST_F(StatementCacheTest, CacheIsBoundedAndKeepsTheRecentlyUsed) {
    const size_t capacity = SQLiteDatabase::kStatementCacheSize;
    // The number is part of the alias, so each i gives a different text that still has no literal
    // and can be kept.
    auto text = [](size_t i) {
        return "SELECT a AS c" + std::to_string(i) + " FROM t WHERE a = ?";
    };
    // Ten texts more than fit, each returned before the next is asked for, so the ten least
    // recently used have to give way.
    for (size_t i = 0; i < capacity + 10; ++i) {
        EXPECT_EQ(run(text(i), {"z"}), (Rows{{"z"}}));
    }
    EXPECT_EQ(cache().size(), capacity);
    sqlite3_stmt* recent = nullptr;
    {
        auto q = query(text(capacity + 9));
        recent = q->getStatement();
    }
    auto q = query(text(capacity + 9));
    EXPECT_EQ(q->getStatement(), recent);
    EXPECT_EQ(cache().size(), capacity - 1);
    // Returning this one fills the cache again, so the run of text(0) below has to push another
    // statement out to stay within the limit.
    q.reset();
    // The oldest texts were finalized; asking for one prepares it anew.
    EXPECT_EQ(run(text(0), {"x"}), (Rows{{"x"}}));
    EXPECT_EQ(cache().size(), capacity);
}

TEST_F(StatementCacheTest, CloseFinalizesKeptStatementsAndOpenStartsEmpty) {
    EXPECT_EQ(run("SELECT a FROM t WHERE a = ?", {"x"}), (Rows{{"x"}}));
    EXPECT_EQ(cache().size(), 1u);
    // Kept statements do not hold the connection open.
    ASSERT_FALSE(db.shutdownDB().failed());
    EXPECT_EQ(db.getHandle(), nullptr);
    EXPECT_EQ(cache().size(), 0u);

    std::string other = storetest::NewDatabasePath("other.db");
    // The same table name but no rows: a statement left over from the first file could have found
    // its x.
    ASSERT_EQ(db.openDatabaseFile(other.c_str()), kReturnCode_OK);
    ASSERT_EQ(db.executeStatement("CREATE TABLE t (id INTEGER PRIMARY KEY, a TEXT)"),
              kReturnCode_OK);
    EXPECT_TRUE(run("SELECT a FROM t WHERE a = ?", {"x"}).empty());
}

// The cache seen through the librarian: removing the database and starting again, and a table
// that gains a column between two saves.
using StatementCacheLibrarianTest = storetest::LibrarianFixture;

TEST_F(StatementCacheLibrarianTest, RemoveDatabaseAndInitStartFresh) {
    using QZInternal::Librarian;
    (*lib)["LinkV1"]["a"]["name"] = "before";
    ASSERT_EQ(lib->commit(true), kReturnCode_OK);
    // Clearing the librarian's cached rows forces the next read to go to the file, and so through
    // a query.
    lib->clear();
    EXPECT_EQ((*lib)["LinkV1"]["a"]["name"].getString(), "before");
    lib->clear();
    {
        Librarian::LibrarianAutoLockAndTransaction guard(true, false);
        EXPECT_FALSE(guard->removeDatabase().failed());
    }
    ASSERT_EQ(lib->init(path), kReturnCode_OK);
    // The row saved before the removal must not show up, neither from the old file nor through a
    // statement compiled for it.
    EXPECT_FALSE((*lib)["LinkV1"].hasRow("a"));
    (*lib)["LinkV1"]["a"]["name"] = "after";
    ASSERT_EQ(lib->commit(true), kReturnCode_OK);
    lib->clear();
    EXPECT_EQ((*lib)["LinkV1"]["a"]["name"].getString(), "after");
    storetest::RawDb raw(path);
    EXPECT_EQ(raw.rows("SELECT qz_uid, name FROM LinkV1"), (Rows{{"a", "after"}}));
}

TEST_F(StatementCacheLibrarianTest, ColumnAddedBetweenSavesIsWrittenAndRead) {
    (*lib)["FreshKindV1"]["r1"]["one"] = "1st";
    ASSERT_EQ(lib->commit(true), kReturnCode_OK);
    lib->clear();
    // The same row read, then saved with a column the table does not have yet.
    QZInternal::DBRow& row = (*lib)["FreshKindV1"]["r1"];
    EXPECT_EQ(row["one"].getString(), "1st");
    row["two"] = "2nd";
    // The commit has to add the column two before it can write the row, although statements for
    // the narrower table have already been used.
    ASSERT_EQ(lib->commit(true), kReturnCode_OK);
    (*lib)["FreshKindV1"]["r2"]["two"] = "other";
    ASSERT_EQ(lib->commit(true), kReturnCode_OK);
    lib->clear();
    EXPECT_EQ((*lib)["FreshKindV1"]["r1"]["two"].getString(), "2nd");
    EXPECT_EQ((*lib)["FreshKindV1"]["r2"]["two"].getString(), "other");
    storetest::RawDb raw(path);
    // r2 was saved without a value for one, which RawDb shows as <NULL>.
    EXPECT_EQ(raw.rows("SELECT qz_uid, one, two FROM FreshKindV1 ORDER BY qz_uid"),
              (Rows{{"r1", "1st", "2nd"}, {"r2", "<NULL>", "other"}}));
}

TEST_F(StatementCacheLibrarianTest, TablesDroppedAndMadeAgainTakeNewRows) {
    (*lib)["FreshKindV1"]["r1"]["one"] = "1st";
    ASSERT_EQ(lib->commit(true), kReturnCode_OK);
    // The next commit has to create the table again and must not write through an INSERT compiled
    // for the dropped one. The single row "again" at the end shows that the old contents went too.
    ASSERT_EQ(lib->dropAllTables(true), kReturnCode_OK);
    (*lib)["FreshKindV1"]["r1"]["one"] = "again";
    ASSERT_EQ(lib->commit(true), kReturnCode_OK);
    storetest::RawDb raw(path);
    EXPECT_EQ(raw.rows("SELECT qz_uid, one FROM FreshKindV1"), (Rows{{"r1", "again"}}));
}

}  // namespace
