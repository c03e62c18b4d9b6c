// The one SQLite connection of the process: opening with an integrity check and recovery,
// one-step statements, prepared queries, and begin/commit pairs that nest into one transaction.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>

#include "CriticalSection.h"
#include "ReturnCode.h"

namespace QZInternal {

class SQLiteQuery;
class StatementCache;

class SQLiteDatabase {
  public:
    SQLiteDatabase();
    // Closes nothing: the owner calls shutdownDB first.
    ~SQLiteDatabase();
    SQLiteDatabase(const SQLiteDatabase&) = delete;
    SQLiteDatabase& operator=(const SQLiteDatabase&) = delete;

    // Opens the file, creating it (mode 0600) when missing; statements wait up to the busy
    // time-out for another connection's lock. A file that SQLite finds is no database or
    // damaged (the integrity check answers anything but the one row "ok") is moved aside as
    // "<path>.corrupted_N" with its -journal, -wal and -shm companions and a fresh database
    // takes its place; when it cannot be moved the open fails. Any other failure (busy,
    // locked, I/O, memory, a file that cannot be opened) fails the open and leaves the file.
    ReturnCode openDatabaseFile(const char* path, int busyTimeoutMs = kDefaultBusyTimeoutMs);
    // SQLITE_OK for a healthy file, SQLITE_CORRUPT when the check reports problems, otherwise
    // the code that kept it from running.
    int executeIntegrityCheck();
    // Whether the code says the file is no database or damaged.
    static bool isDamage(int code);
    ReturnCode executeStatement(const std::string& sql);
    // On success *query holds a new query the caller deletes (its statement is null when the
    // text held no statement). Statements of reusable texts come from the connection's cache
    // and go back to it when the query is deleted.
    ReturnCode createQuery(const std::string& sql, SQLiteQuery** query);
    ReturnCode begin();
    ReturnCode commit();
    ReturnCode rollback();
    ReturnCode shutdownDB();
    long long getLastRowId() const;
    const char* getErrorString();

    int getTransactionDepth() const { return m_depth; }
    sqlite3* getHandle() const { return m_db; }
    StatementCache& getStatementCache() { return *m_cache; }

    // Idle prepared statements kept at most.
    static constexpr size_t kStatementCacheSize = 128;
    // How long a statement waits for another connection's lock by default.
    static constexpr int kDefaultBusyTimeoutMs = 5000;

  private:
    static ReturnCode opened(const std::string& file);
    static ReturnCode openFailure(int code, const std::string& file);
    // Closes the handle of a failed or damaged open.
    void close();
    // Runs the text without touching the statement cache.
    ReturnCode run(const std::string& sql);

    sqlite3* m_db;
    std::shared_ptr<StatementCache> m_cache;
    QZUtil::CriticalSection m_lock;
    int m_depth;
};

}  // namespace QZInternal
