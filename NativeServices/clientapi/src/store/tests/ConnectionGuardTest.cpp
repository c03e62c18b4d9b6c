// The store's connection runs without SQLite's own locking, because every use of it runs under
// the store lock: the lock is checked at each use in a checked build, and the store driven from
// several threads at once (reads, commits, batches, statement caches emptied) keeps every row.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CriticalSection.h"
#include "DataStore.h"
#include "Librarian.h"
#include "SQLiteDatabase.h"
#include "SQLiteQuery.h"
#include "StatementCache.h"
#include "StoreTestSupport.h"

using namespace QZInternal;

namespace {

// A connection with a guard opens without SQLite's per-call mutex; one without keeps it.
TEST(ConnectionGuard, OnlyAGuardedConnectionOpensWithoutSQLitesLocking) {
    for (bool guarded : {false, true}) {
        QZUtil::CriticalSection lock;
        SQLiteDatabase db;
        if (guarded) {
            db.setGuard(&lock);
        }
        QZUtil::AutoScopedCriticalSection held(lock);
        ASSERT_FALSE(db.openDatabaseFile(storetest::NewDatabasePath().c_str()).failed());
        EXPECT_EQ(db.isGuarded(), guarded);
        EXPECT_EQ(sqlite3_db_mutex(db.getHandle()) == nullptr, guarded) << guarded;
        EXPECT_FALSE(db.shutdownDB().failed());
    }
}

#ifndef NDEBUG
std::unique_ptr<SQLiteQuery> prepared(SQLiteDatabase& db, const std::string& sql) {
    SQLiteQuery* made = nullptr;
    EXPECT_FALSE(db.createQuery(sql, &made).failed()) << sql;
    return std::unique_ptr<SQLiteQuery>(made);
}

// Each kind of use of a guarded connection without its lock stops a checked build.
TEST(ConnectionGuardDeathTest, AUseWithoutTheLockStopsACheckedBuild) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string path = storetest::NewDatabasePath();
    typedef std::unique_ptr<SQLiteQuery> Query;
    const std::vector<std::pair<const char*, std::function<void(SQLiteDatabase&, Query&)>>> uses = {
        {"step", [](SQLiteDatabase&, Query& q) { q->fetchRowCode(); }},
        {"bind", [](SQLiteDatabase&, Query& q) { q->bindStatic(std::string("x"), 1); }},
        {"column read", [](SQLiteDatabase&, Query& q) { q->getString(0); }},
        {"statement handed out", [](SQLiteDatabase&, Query& q) { q->getStatement(); }},
        {"reset", [](SQLiteDatabase&, Query& q) { q->resetStatement(); }},
        {"a statement given back", [](SQLiteDatabase&, Query& q) { q.reset(); }},
        {"statement prepared", [](SQLiteDatabase& db, Query&) { prepared(db, "SELECT 2"); }},
        {"begin", [](SQLiteDatabase& db, Query&) { db.begin(); }},
        {"script", [](SQLiteDatabase& db, Query&) { db.executeStatement("SELECT 3"); }},
    };
    for (const auto& use : uses) {
        EXPECT_DEATH(
            {
                QZUtil::CriticalSection lock;
                SQLiteDatabase db;
                db.setGuard(&lock);
                lock.enter();
                db.openDatabaseFile(path.c_str());
                Query query = prepared(db, "SELECT ?");
                lock.exit();
                use.second(db, query);
            },
            std::string("store connection used without the store lock held: ") + use.first)
            << use.first;
    }
}
#endif

using ConnectionGuardStoreTest = storetest::LibrarianFixture;

TEST_F(ConnectionGuardStoreTest, TheStoresConnectionIsGuardedByTheStoreLock) {
    DataStore* ds = DataStore::peekInstance();
    ASSERT_NE(ds, nullptr);
    DataStore::Hold hold(*ds);
    EXPECT_TRUE(ds->getDatabase()->isGuarded());
    EXPECT_EQ(sqlite3_db_mutex(ds->getDatabase()->getHandle()), nullptr);
}

// Five threads use the store at once: commits of cached rows and lone saves, batches that link and
// unlink with kept statements, reads through the librarian, reads and writes straight through the
// store without the librarian's lock, and scripts that empty the statement cache while statements
// are out. Each succeeds and every row and link is stored. In a checked build any use of the
// connection off the store lock stops here; under the thread checker so does any race.
TEST_F(ConnectionGuardStoreTest, ManyThreadsAtOnceLoseNothing) {
    constexpr int kRounds = 60;
    storeLinkRows(20, true);
    {
        DataStore::DataStoreAutoTransaction ds(false);
        ASSERT_FALSE(ds->execute("CREATE TABLE Direct (v TEXT)").failed());
    }
    std::atomic<int> failures{0};
    auto check = [&failures](bool ok, const char* what, int round) {
        if (!ok) {
            ++failures;
            ADD_FAILURE() << what << " failed in round " << round;
        }
    };
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            Librarian::LibrarianAutoLockAndTransaction guard(true, false);
            (*lib)["LinkV1"]["c" + std::to_string(i)]["name"] = "committed " + std::to_string(i);
            check(!guard->commit(true).failed(), "commit", i);
            // A lone save outside any transaction: its kept statements are bound and given
            // back between statements of the other threads.
            DBRow& lone = (*lib)["LinkV1"]["s" + std::to_string(i)];
            lone["name"] = "saved " + std::to_string(i);
            check(!lone.save(true).failed(), "save", i);
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            Librarian::LibrarianAutoLockAndTransaction guard(true, true);
            Librarian::Batch batch(*lib);
            const std::string parent = "b" + std::to_string(i);
            lib->pinFamilies({ObjectRef(parent, "LinkV1")});
            check(!lib->addLink("LinkV1", parent, "LinkV1", parent + "x", "kid").failed(), "link",
                  i);
            check(!lib->addLink("LinkV1", parent, "LinkV1", parent + "y", "kid").failed(), "link",
                  i);
            check(!lib->removeLink("LinkV1", parent, "LinkV1", parent + "y").failed(), "unlink", i);
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            Librarian::LibrarianAutoLockAndTransaction guard(true, false);
            check(lib->find(FindCriteria("LinkV1", "name", "name 3")).size() == 2, "find", i);
            check(lib->findChildren("LinkV1", "r4", "").size() == 1, "children", i);
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            DataStore::DataStoreAutoTransaction ds(false);
            RowMap row;
            check(!ds->read("LinkV1", "r" + std::to_string(i % 20), row).failed(), "read", i);
            int rows = 0;
            check(!ds->readEach("SELECT qz_uid FROM LinkV1 WHERE qz_uid LIKE 'r%'", {},
                                [&rows](SQLiteQuery&) { ++rows; })
                       .failed(),
                  "read each", i);
            check(rows == 20, "all rows", i);
            check(!ds->insert("INSERT INTO Direct (v) VALUES (?)", {std::to_string(i)}).failed(),
                  "insert", i);
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            DataStore::DataStoreAutoTransaction ds(false);
            // A table dropped may take away what kept statements refer to: the cache empties.
            check(!ds->execute("CREATE TABLE Scratch (v TEXT)").failed(), "create", i);
            check(!ds->execute("DROP TABLE Scratch").failed(), "drop", i);
        }
    });
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    storetest::RawDb raw(path);
    EXPECT_EQ(raw.value("SELECT count(*) FROM LinkV1 WHERE qz_uid LIKE 'c%'"),
              std::to_string(kRounds));
    EXPECT_EQ(raw.value("SELECT count(*) FROM LinkV1 WHERE name LIKE 'committed %'"),
              std::to_string(kRounds));
    EXPECT_EQ(raw.value("SELECT count(*) FROM qz_internal_link_table WHERE p_fieldname = 'kid'"),
              std::to_string(kRounds));
    EXPECT_EQ(raw.value("SELECT count(*) FROM qz_internal_link_table WHERE c_id LIKE 'b%y'"), "0");
    EXPECT_EQ(raw.value("SELECT count(*) FROM LinkV1 WHERE name LIKE 'saved %'"),
              std::to_string(kRounds));
    EXPECT_EQ(raw.value("SELECT count(*) FROM Direct"), std::to_string(kRounds));
    EXPECT_EQ(raw.value("SELECT count(*) FROM sqlite_master WHERE name = 'Scratch'"), "0");
}

}  // namespace
