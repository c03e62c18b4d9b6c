// The one SQLite connection of the process: opening with an integrity check and recovery,
// one-step statements, prepared queries, and begin/commit pairs that nest into one transaction.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <memory>
#include <string>

#include "CriticalSection.h"
#include "ReturnCode.h"
#include "StoreVersion.h"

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
    // The owner's lock, under which every use of the connection and of its statements runs,
    // set before the open: the connection then opens without SQLite's own per-call locking,
    // and a build with checks stops at any use without the lock held (StatementCache::checkUse).
    // Without a guard the connection keeps SQLite's locking and may be used from any thread.
    void setGuard(const QZUtil::CriticalSection* guard);
    // Where writeCount is also published as it changes (the owner's copy, read without its
    // lock); null for none.
    void publishWrites(std::atomic<unsigned long long>* to);
    bool isGuarded() const { return m_guard != nullptr; }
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
    // The query of a kept statement of the text, without a result to copy; null when none
    // is kept (createQuery then prepares one).
    SQLiteQuery* keptQuery(const std::string& sql);
    // A begin at depth 0 first ends a held read, unless asked to continue it as the
    // transaction (*continued then says it did). A COMMIT that fails is followed by a ROLLBACK,
    // so the connection is never left inside a transaction that nobody will end.
    ReturnCode begin(bool continueHeldRead = false, bool* continued = nullptr);
    ReturnCode commit();
    ReturnCode rollback();
    // A held read: a deferred transaction for reads only, begun at depth 0 so that a run of
    // reads takes SQLite's file lock once instead of once per statement. Ended (committed)
    // before any write or begin, and by endHeldRead; writes never run inside it.
    void beginHeldRead();
    void endHeldRead();
    bool inHeldRead() const { return m_heldRead; }
    // Names a stretch of one transaction (held read or explicit) in which the connection wrote
    // nothing: a read that found no row inside the stretch still holds while the epoch is
    // the same. 0 outside a transaction.
    unsigned long long readEpoch() const { return m_depth > 0 || m_heldRead ? m_epoch : 0; }
    ReturnCode shutdownDB();
    long long getLastRowId() const;
    const char* getErrorString();

    int getTransactionDepth() const { return m_depth; }
    // The count of this connection's writes (wrote), for a reader to tell whether anything was
    // written since it looked.
    unsigned long long writeCount() const { return m_writes; }
    // Inside a transaction that has written: a whole read now would not outlive its next write.
    bool isWritingTransaction() const { return m_depth > 0 && m_wroteInTransaction; }
    sqlite3* getHandle() const { return m_db; }
    StatementCache& getStatementCache() { return *m_cache; }

    // Idle prepared statements kept at most.
    static constexpr size_t kStatementCacheSize = 128;
    // How long a statement waits for another connection's lock by default.
    static constexpr int kDefaultBusyTimeoutMs = 5000;

    // Called before a statement runs (and when one is handed out): one that may write ends a
    // held read and the epoch.
    void aboutToRun(sqlite3_stmt* statement);

    // What the file held when a whole table was read, for the reader to know later, without a
    // statement, whether it still holds it: the writes this connection has run (any statement
    // that may write, a script, a rollback) and the change counter that SQLite keeps in the
    // file's header and raises with every commit, of this program or another. Taken in a
    // transaction (a held read), so that nobody commits between the reading and the taking.
    // Not usable outside a transaction, for a file in write-ahead-log mode (whose counter does
    // not follow the commits) or when the header cannot be read.
    StoreVersion version();
    // Whether nothing was written to the file since the version was taken: no write of this
    // connection and no commit of anyone. Costs one read of a few bytes of the file, but once
    // per stretch of a transaction that holds the file's shared lock: while it is held nobody
    // can commit, so the counter read first in the stretch still stands.
    bool stillHolds(const StoreVersion& taken);

  private:
    void newEpoch();
    // A write of this connection: what a whole-table read found may no longer hold.
    void wrote();
    // The change counter of the file's header; false when it cannot be used (see version).
    bool fileCounter(unsigned long long* counter);
    // Inside an explicit transaction or a held read whose read of the file has begun (SQLite
    // holds the shared lock), so that no other connection can commit until it ends.
    bool holdsSharedLock() const;
    static ReturnCode opened(const std::string& file);
    static ReturnCode openFailure(int code, const std::string& file);
    // Closes the handle of a failed or damaged open.
    void close();
    // Checks that the calling thread may use the connection (see setGuard).
    void checkUse(const char* what) const;
    // Runs the text without touching the statement cache.
    ReturnCode run(const std::string& sql);

    sqlite3* m_db;
    std::shared_ptr<StatementCache> m_cache;
    const QZUtil::CriticalSection* m_guard;
    QZUtil::CriticalSection m_lock;
    int m_depth;
    bool m_heldRead;
    unsigned long long m_epoch;
    // Raised by every write of the connection (wrote); numbers from one process-wide count.
    unsigned long long m_writes;
    bool m_wroteInTransaction;
    std::atomic<unsigned long long>* m_publishedWrites;
    // The file's change counter as read in the read epoch m_counterEpoch under the shared
    // lock of the transaction of that epoch (0: none read).
    unsigned long long m_counterEpoch;
    unsigned long long m_heldCounter;
};

}  // namespace QZInternal
