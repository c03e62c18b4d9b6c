#include "SQLiteDatabase.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>

#include "File.h"
#include "Logger.h"
#include "SQLiteQuery.h"
#include "StatementCache.h"

namespace QZInternal {

namespace {

const char* const kCompanions[] = {"-journal", "-wal", "-shm"};

// Makes a missing database file with owner-only access before SQLite creates it; SQLite gives
// its journal files the mode of the database file.
void createPrivateFile(const char* path) {
    int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        ::close(fd);
    }
}

// Moves a damaged database and its companions to the first free "<path>.corrupted_N".
bool moveAside(const std::string& path) {
    std::string target;
    for (unsigned n = 1;; ++n) {
        target = path + ".corrupted_" + std::to_string(n);
        if (!QZUtil::File::exists(target.c_str())) {
            break;
        }
    }
    if (!QZUtil::File::moveFile(path.c_str(), target.c_str())) {
        return false;
    }
    for (const char* suffix : kCompanions) {
        std::string companion = path + suffix;
        if (QZUtil::File::exists(companion.c_str())) {
            QZUtil::File::moveFile(companion.c_str(), (target + suffix).c_str());
        }
    }
    return true;
}

}  // namespace

SQLiteDatabase::SQLiteDatabase()
    : m_db(nullptr),
      m_cache(std::make_shared<StatementCache>(kStatementCacheSize)),
      m_guard(nullptr),
      m_depth(0),
      m_heldRead(false),
      m_epoch(0),
      m_writes(0),
      m_wroteInTransaction(false),
      m_publishedWrites(nullptr),
      m_counterEpoch(0),
      m_heldCounter(0) {
    newEpoch();
    wrote();
}

SQLiteDatabase::~SQLiteDatabase() {
    // Queries still out finalize their statements themselves.
    m_cache->close();
}

void SQLiteDatabase::checkUse(const char* what) const {
    m_cache->checkUse(what);
}

void SQLiteDatabase::setGuard(const QZUtil::CriticalSection* guard) {
    m_guard = guard;
}

void SQLiteDatabase::publishWrites(std::atomic<unsigned long long>* to) {
    m_publishedWrites = to;
    if (to) {
        to->store(m_writes, std::memory_order_release);
    }
}

ReturnCode SQLiteDatabase::openDatabaseFile(const char* path, int busyTimeoutMs) {
    checkUse("open");
    std::string file = path ? path : "";
    // One lock of the owner in front of every use makes SQLite's own locking of each call
    // (several mutex calls per step, bind and column) redundant.
    const int threading = m_guard ? SQLITE_OPEN_NOMUTEX : SQLITE_OPEN_FULLMUTEX;
    // Nothing compiled for an earlier connection is handed out for this one, and nothing read
    // through it is taken for what this one reads.
    m_cache->open();
    m_cache->setGuard(m_guard);
    wrote();
    int code = sqlite3_open_v2(file.c_str(), &m_db, SQLITE_OPEN_READWRITE | threading, nullptr);
    if (code == SQLITE_OK) {
        // Another program holding the file makes the first statements wait, not fail at once.
        sqlite3_busy_timeout(m_db, busyTimeoutMs);
        code = executeIntegrityCheck();
        if (code == SQLITE_OK) {
            return opened(file);
        }
        if (!isDamage(code)) {
            // Busy, locked, an I/O error, no memory: the file may be perfectly good, so it
            // stays where it is and the open fails.
            ReturnCode rc = ReturnCode::GetReturnCodeFromSQLite(
                code,
                QZUtil::format("could not check the database at %s: %s", file.c_str(),
                               sqlite3_errmsg(m_db)),
                __FILE__, __LINE__);
            rc.Log("Librarian", QZUtil::kLogLevel_Error);
            close();
            return rc;
        }
        QZ_LOG("Librarian", QZUtil::kLogLevel_Error,
               "SQLiteDatabase::openDatabaseFile - integrity_check failed with: SQLite error %d",
               code);
        close();
        if (!moveAside(file)) {
            // Opening the damaged file again would hand it out as a database.
            return openFailure(code, file);
        }
    } else {
        // SQLite leaves a handle behind even on failure.
        close();
        if (QZUtil::File::exists(file.c_str())) {
            // There but not to be opened (a folder, no access): nothing is put in its place.
            return openFailure(code, file);
        }
    }
    createPrivateFile(file.c_str());
    code = sqlite3_open_v2(file.c_str(), &m_db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | threading, nullptr);
    if (code != SQLITE_OK) {
        close();
        return openFailure(code, file);
    }
    sqlite3_busy_timeout(m_db, busyTimeoutMs);
    return opened(file);
}

int SQLiteDatabase::executeIntegrityCheck() {
    checkUse("integrity check");
    // The check reports damage as rows; the one row "ok" is the only healthy answer.
    sqlite3_stmt* statement = nullptr;
    int code = sqlite3_prepare_v2(m_db, "PRAGMA integrity_check", -1, &statement, nullptr);
    std::string first;
    int rows = 0;
    while (code == SQLITE_OK || code == SQLITE_ROW) {
        code = sqlite3_step(statement);
        if (code != SQLITE_ROW) {
            break;
        }
        const unsigned char* text = sqlite3_column_text(statement, 0);
        if (++rows == 1) {
            first = text ? reinterpret_cast<const char*>(text) : "";
        }
        if (rows > 1 || first != "ok") {
            break;  // damaged; the rest of the report changes nothing
        }
    }
    if (code == SQLITE_DONE || code == SQLITE_ROW) {
        code = rows == 1 && first == "ok" ? SQLITE_OK : SQLITE_CORRUPT;
        if (code != SQLITE_OK) {
            QZ_LOG("Librarian", QZUtil::kLogLevel_Error,
                   "executeIntegrityCheck ERROR: %d -- integrity_check reports: %s", code,
                   first.c_str());
        }
    } else {
        QZ_LOG("Librarian", QZUtil::kLogLevel_Error, "executeIntegrityCheck ERROR: %d -- %s", code,
               sqlite3_errmsg(m_db));
    }
    sqlite3_finalize(statement);
    return code;
}

bool SQLiteDatabase::isDamage(int code) {
    int primary = code & 0xFF;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

ReturnCode SQLiteDatabase::opened(const std::string& file) {
    ReturnCode rc = ReturnCode::GetReturnCodeFromSQLite(
        SQLITE_OK, QZUtil::format("successfully opened or created a database at %s", file.c_str()),
        __FILE__, __LINE__);
    rc.Log("Librarian", QZUtil::kLogLevel_Info);
    return rc;
}

ReturnCode SQLiteDatabase::openFailure(int code, const std::string& file) {
    ReturnCode rc = ReturnCode::GetReturnCodeFromSQLite(
        code, QZUtil::format("failed to open or create DB at %s", file.c_str()), __FILE__,
        __LINE__);
    rc.Log("Librarian", QZUtil::kLogLevel_Error);
    return rc;
}

void SQLiteDatabase::close() {
    sqlite3_close(m_db);
    m_db = nullptr;
}

ReturnCode SQLiteDatabase::executeStatement(const std::string& sql) {
    checkUse("script");
    endHeldRead();  // a script may write
    newEpoch();
    wrote();
    ReturnCode rc = run(sql);
    if (StatementCache::mayRemoveSchema(sql)) {
        // Even a failed script may have changed the schema before its failing statement.
        m_cache->clear();
    }
    return rc;
}

ReturnCode SQLiteDatabase::run(const std::string& sql) {
    char* error = nullptr;
    int code = sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &error);
    ReturnCode rc = ReturnCode::GetReturnCodeFromSQLite(code, "", __FILE__, __LINE__);
    if (code != SQLITE_OK && error) {
        rc.m_info = error;
        rc.Log("Librarian", QZUtil::kLogLevel_Error);
    }
    if (error) {
        sqlite3_free(error);
    }
    if (code == SQLITE_OK) {
        QZ_LOG("Librarian", QZUtil::kLogLevel_Trace, "%s", sql.c_str());
    }
    return rc;
}

void SQLiteDatabase::newEpoch() {
    // Numbers from one process-wide count: a row read through an earlier connection can never
    // meet its epoch again.
    static std::atomic<unsigned long long> last{0};
    m_epoch = ++last;
}

void SQLiteDatabase::wrote() {
    static std::atomic<unsigned long long> last{0};
    m_writes = ++last;
    m_wroteInTransaction = m_depth > 0;
    if (m_publishedWrites) {
        m_publishedWrites->store(m_writes, std::memory_order_release);
    }
}

void SQLiteDatabase::aboutToRun(sqlite3_stmt* statement) {
    checkUse("statement run");
    if (statement && !sqlite3_stmt_readonly(statement)) {
        if (m_heldRead) {
            endHeldRead();  // writes never run inside a held read
        }
        newEpoch();  // what a read found may no longer hold
        wrote();
    }
}

bool SQLiteDatabase::fileCounter(unsigned long long* counter) {
    sqlite3_file* file = nullptr;
    if (!m_db ||
        sqlite3_file_control(m_db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
        !file || !file->pMethods) {
        return false;
    }
    // Bytes 18 and 19 of the header are the file format's write and read versions, 2 in
    // write-ahead-log mode; bytes 24 to 27 the change counter.
    unsigned char header[10] = {};
    int code = file->pMethods->xRead(file, header, sizeof header, 18);
    if (code == SQLITE_IOERR_SHORT_READ) {
        *counter = 0;  // a file without a header yet: its first commit writes one
        return true;
    }
    if (code != SQLITE_OK || header[0] == 2 || header[1] == 2) {
        return false;
    }
    *counter = (static_cast<unsigned long long>(header[6]) << 24) |
               (static_cast<unsigned long long>(header[7]) << 16) |
               (static_cast<unsigned long long>(header[8]) << 8) | header[9];
    return true;
}

StoreVersion SQLiteDatabase::version() {
    checkUse("version");
    QZUtil::AutoScopedCriticalSection guard(m_lock);
    StoreVersion taken;
    taken.writes = m_writes;
    // Outside a transaction another program may commit between a read and this.
    taken.usable = m_db && (m_heldRead || m_depth > 0) && !sqlite3_get_autocommit(m_db) &&
                   fileCounter(&taken.counter);
    return taken;
}

bool SQLiteDatabase::holdsSharedLock() const {
    return m_db && (m_heldRead || m_depth > 0) && !sqlite3_get_autocommit(m_db) &&
           sqlite3_txn_state(m_db, "main") >= SQLITE_TXN_READ;
}

bool SQLiteDatabase::stillHolds(const StoreVersion& taken) {
    checkUse("version");
    QZUtil::AutoScopedCriticalSection guard(m_lock);
    if (!taken.usable || taken.writes != m_writes) {
        return false;
    }
    // Every begin, end and write of a transaction starts a new epoch, and a transaction that
    // SQLite rolled back itself leaves autocommit on: the same epoch with the lock still held
    // is the same unbroken read of the file.
    const bool locked = holdsSharedLock();
    if (locked && m_counterEpoch == m_epoch) {
        return m_heldCounter == taken.counter;
    }
    unsigned long long counter = 0;
    if (!fileCounter(&counter)) {
        return false;
    }
    if (locked) {
        m_counterEpoch = m_epoch;
        m_heldCounter = counter;
    }
    return counter == taken.counter;
}

SQLiteQuery* SQLiteDatabase::keptQuery(const std::string& sql) {
    checkUse("statement taken");
    if (!m_db || sql.size() > StatementCache::kLongestCachedText) {
        return nullptr;
    }
    unsigned long long generation = 0;
    unsigned long long serial = 0;
    std::string kept;
    sqlite3_stmt* statement = m_cache->take(sql, &generation, &kept, &serial);
    if (!statement) {
        return nullptr;
    }
    aboutToRun(statement);
    return new SQLiteQuery(statement, m_cache, std::move(kept), true, generation, serial);
}

ReturnCode SQLiteDatabase::createQuery(const std::string& sql, SQLiteQuery** query) {
    checkUse("statement prepared");
    if (*query) {
        QZ_LOG("Librarian", QZUtil::kLogLevel_Warn, "query pointer not initialized to 0");
    }
    if (!m_db) {
        ReturnCode rc = ReturnCode::GetReturnCodeFromSQLite(
            SQLITE_ERROR, "tried to create query for null database", __FILE__, __LINE__);
        rc.Log("Librarian", QZUtil::kLogLevel_Error);
        return rc;
    }
    // The generation is read before preparing, so that a clear in between retires the new
    // statement too. A text found in the cache was found worth keeping when it was given back.
    unsigned long long generation = 0;
    unsigned long long serial = 0;
    std::string kept;
    sqlite3_stmt* statement = sql.size() <= StatementCache::kLongestCachedText
                                  ? m_cache->take(sql, &generation, &kept, &serial)
                                  : nullptr;
    if (statement) {
        aboutToRun(statement);
        QZ_LOG("Librarian", QZUtil::kLogLevel_Trace, "%s ... ok", sql.c_str());
        *query = new SQLiteQuery(statement, m_cache, std::move(kept), true, generation, serial);
        // Made once, as it is asked for once per row.
        static const ReturnCode prepared =
            ReturnCode::GetReturnCodeFromSQLite(SQLITE_OK, "", "", -1);
        return prepared;
    }
    bool cacheable = StatementCache::isCacheable(sql);
    generation = m_cache->generation();
    const char* tail = nullptr;
    int code = sqlite3_prepare_v3(m_db, sql.data(), static_cast<int>(sql.size()),
                                  cacheable ? SQLITE_PREPARE_PERSISTENT : 0, &statement, &tail);
    ReturnCode rc = ReturnCode::GetReturnCodeFromSQLite(code, "", __FILE__, __LINE__);
    if (code != SQLITE_OK) {
        std::string rest = tail ? std::string(tail, sql.data() + sql.size()) : std::string();
        if (!rest.empty()) {
            rc.m_info += QZUtil::format(" - sqlite3_prepare_v2 uncompiled statements, zTail: [%s]",
                                        rest.c_str());
        }
        if (!sql.empty()) {
            rc.m_info += QZUtil::format(" - sql: [%s]", sql.c_str());
        }
        rc.Log("Librarian", QZUtil::kLogLevel_Error);
        return rc;
    }
    aboutToRun(statement);
    QZ_LOG("Librarian", QZUtil::kLogLevel_Trace, "%s ... ok", sql.c_str());
    *query = new SQLiteQuery(statement, m_cache, cacheable ? sql : std::string(), cacheable,
                             generation, StatementCache::newSerial());
    return rc;
}

ReturnCode SQLiteDatabase::begin(bool continueHeldRead, bool* continued) {
    checkUse("begin");
    QZUtil::AutoScopedCriticalSection guard(m_lock);
    ReturnCode rc(kReturnCode_OK, std::string(), -1);
    if (continued) {
        *continued = false;
    }
    if (m_depth == 0 && m_heldRead && continueHeldRead) {
        // The reads and the writes to come are one transaction.
        m_heldRead = false;
        if (continued) {
            *continued = true;
        }
    } else if (m_depth == 0) {
        // Otherwise a new transaction starts from no lock: turning the held read's shared lock
        // into a write lock could meet another writer waiting for it, which SQLite answers with
        // busy at once instead of waiting.
        endHeldRead();
        newEpoch();
        rc = run("BEGIN DEFERRED TRANSACTION");
    }
    if (m_depth == 0) {
        m_wroteInTransaction = false;
    }
    // Raised also after a failed BEGIN, so that every begin stays paired with one commit.
    ++m_depth;
    return rc;
}

ReturnCode SQLiteDatabase::commit() {
    checkUse("commit");
    QZUtil::AutoScopedCriticalSection guard(m_lock);
    if (m_depth > 0) {
        --m_depth;
        if (m_depth == 0) {
            newEpoch();
            m_wroteInTransaction = false;
            ReturnCode rc = run("COMMIT TRANSACTION");
            if (rc.failed() && m_db && !sqlite3_get_autocommit(m_db)) {
                // A busy COMMIT leaves the transaction open; nothing would ever end it.
                executeStatement("ROLLBACK TRANSACTION");
            }
            return rc;
        }
    }
    return ReturnCode(kReturnCode_OK, std::string(), -1);
}

void SQLiteDatabase::beginHeldRead() {
    checkUse("held read");
    QZUtil::AutoScopedCriticalSection guard(m_lock);
    if (m_db && m_depth == 0 && !m_heldRead && sqlite3_get_autocommit(m_db)) {
        m_heldRead = !run("BEGIN DEFERRED TRANSACTION").failed();
        newEpoch();
    }
}

void SQLiteDatabase::endHeldRead() {
    checkUse("held read");
    QZUtil::AutoScopedCriticalSection guard(m_lock);
    if (m_heldRead) {
        m_heldRead = false;
        newEpoch();
        // It read only: should the COMMIT fail, a ROLLBACK loses nothing.
        if (m_db && !sqlite3_get_autocommit(m_db) && run("COMMIT TRANSACTION").failed() &&
            !sqlite3_get_autocommit(m_db)) {
            run("ROLLBACK TRANSACTION");
        }
    }
}

ReturnCode SQLiteDatabase::rollback() {
    checkUse("rollback");
    QZUtil::AutoScopedCriticalSection guard(m_lock);
    if (m_depth > 0) {
        m_depth = 0;
        newEpoch();
        wrote();  // what was read inside the transaction may have been taken back
        // Through the clearing path: a table made in the transaction is gone again.
        return executeStatement("ROLLBACK TRANSACTION");
    }
    return ReturnCode(kReturnCode_OK, std::string(), -1);
}

ReturnCode SQLiteDatabase::shutdownDB() {
    checkUse("close");
    if (!m_db) {
        ReturnCode rc = ReturnCode::GetReturnCodeFromSQLite(
            SQLITE_ERROR, "attempted to shut down null database", __FILE__, __LINE__);
        rc.Log("Librarian", QZUtil::kLogLevel_Warn);
        return rc;
    }
    endHeldRead();
    // Idle statements would keep the connection from closing.
    m_cache->clear();
    int code = sqlite3_close(m_db);
    ReturnCode rc = ReturnCode::GetReturnCodeFromSQLite(code, "", __FILE__, __LINE__);
    if (code == SQLITE_OK) {
        m_cache->close();
        m_db = nullptr;
        m_depth = 0;
        m_heldRead = false;
        QZ_LOG("Librarian", QZUtil::kLogLevel_Info, "closed database connection");
    }
    return rc;
}

long long SQLiteDatabase::getLastRowId() const {
    checkUse("last rowid");
    return m_db ? sqlite3_last_insert_rowid(m_db) : 0;
}

const char* SQLiteDatabase::getErrorString() {
    checkUse("error text");
    return sqlite3_errmsg(m_db);
}

}  // namespace QZInternal
