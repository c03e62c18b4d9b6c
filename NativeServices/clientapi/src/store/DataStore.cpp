/*
 * Owns the one SQLite connection of the process and runs statements on it under a store lock.
 * Reads prepare a statement and hand its rows to a callback, writes prepare and step once, and
 * both report a missing connection as not initialized until init has opened a file. A transaction
 * keeps the store lock from begin to commit or rollback, and methods called meanwhile take it
 * again on the same thread, so it must be re-entrant. A separate instance lock guards the shared
 * pointer and its reference count, which deleteInstance requires to be zero.
 */
#include "DataStore.h"

#include <functional>
#include <memory>

#include "Logger.h"
#include "SQLText.h"
#include "SQLiteDatabase.h"
#include "SQLiteQuery.h"

namespace QZInternal {

// Read and written under initCS.
DataStore* DataStore::ds_instance = nullptr;
QZUtil::CriticalSection DataStore::initCS;

namespace {

// How many holds of reads the calling thread has taken (holdReads), and whether a statement
// ran under them (so that a held read may be open to end).
thread_local int t_readHolds = 0;
thread_local bool t_readUnderHold = false;

// Made once: a result formats its texts when made, and this one is given per row.
ReturnCode ok() {
    static const ReturnCode rc(kReturnCode_OK, std::string(), -1);
    return rc;
}

ReturnCode notInitialized(const char* file, int line) {
    ReturnCode rc(kReturnCode_NotInitialized, file, line);
    rc.m_info = "no database is open";
    return rc;
}

// Prepares a statement and binds the texts in order. The caller holds the store lock. Texts
// that outlive the query (it is stepped and given back before they go) are bound in place.
ReturnCode prepare(SQLiteDatabase& db, const std::string& sql, const std::list<std::string>& binds,
                   std::unique_ptr<SQLiteQuery>& query, bool bindsOutlive = false) {
    SQLiteQuery* made = nullptr;
    ReturnCode rc = db.createQuery(sql, &made);
    // The pointer is taken over before the result is looked at, so a query handed out by a failing
    // call is freed too.
    query.reset(made);
    if (rc.failed()) {
        return rc;
    }
    // SQLite accepts a text that is empty or just a comment and gives no statement for it. That is
    // turned into a failure here, before something tries to bind or step it.
    if (!query || !query->getStatement()) {
        ReturnCode empty = ReturnCode::GetReturnCodeFromSQLite(
            SQLITE_MISUSE, "statement text holds no statement", __FILE__, __LINE__);
        return empty;
    }
    ReturnCode bound = query->bindTexts(binds, !bindsOutlive);
    return bound.failed() ? bound : rc;
}

// Fetches every row; a fetch that ends in an error is the result, not a silent end of rows.
ReturnCode fetchAll(SQLiteQuery& query, const std::function<void(SQLiteQuery&)>& onRow) {
    for (;;) {
        int code = query.fetchRowCode();
        if (code == SQLITE_ROW) {
            // Rows are handed on as they come, so when a later fetch fails the caller has already
            // received the earlier ones.
            onRow(query);
            continue;
        }
        ReturnCode fetched = SQLiteQuery::result(code);
        if (fetched.failed()) {
            fetched.m_info = "could not read all rows";
            fetched.Log("Librarian", QZUtil::kLogLevel_Error);
            return fetched;
        }
        return ok();
    }
}

// The table and every column name of a row are plain identifiers.
// The refusal (and its log line) is made only for a name that fails.
ReturnCode checkNames(const std::string& table, const RowMap& values) {
    // Names cannot be bound as parameters and end up in the statement text, so they are checked
    // before a statement is built from them.
    if (!SQLText::isIdentifier(table)) {
        return QZ_CHECK_IDENTIFIER(table, "table");
    }
    for (const auto& value : values) {
        if (!SQLText::isIdentifier(value.first)) {
            return QZ_CHECK_IDENTIFIER(value.first, "column");
        }
    }
    return ok();
}

// Keeps the message of the failure but replaces its code, so callers see
// kReturnCode_DataStoreException and not the code SQLite's error was given.
ReturnCode cannotPrepare(const ReturnCode& failure, const char* file, int line) {
    ReturnCode rc(kReturnCode_DataStoreException, file, line);
    rc.m_info = failure.GetInfo();
    return rc;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Life cycle

DataStore::DataStore()
    : m_refCount(1),
      m_deleting(false),
      m_database(nullptr),
      m_writeCount(0),
      m_busyTimeoutMs(SQLiteDatabase::kDefaultBusyTimeoutMs) {}

DataStore::~DataStore() {
    // deleteInstance shuts an open connection down first; what is left is a closed object.
    delete m_database;
}

// Each call counts one reference and has to be paired with one release.
DataStore* DataStore::getDataStore() {
    QZUtil::AutoScopedCriticalSection guard(initCS);
    if (!ds_instance) {
        // A new store starts with a count of 1, which is the reference of this first caller; that
        // is why just the other branch counts up.
        ds_instance = new DataStore();
    } else {
        ++ds_instance->m_refCount;
    }
    return ds_instance;
}

// Counts no reference, so the pointer is good only as long as something else keeps the store from
// being deleted.
DataStore* DataStore::peekInstance() {
    QZUtil::AutoScopedCriticalSection guard(initCS);
    return ds_instance;
}

// Reaching zero deletes nothing; the store and its connection stay until deleteInstance is called.
// A count below zero is noticed there, by checkUnreferenced.
void DataStore::release() {
    QZUtil::AutoScopedCriticalSection guard(initCS);
    --m_refCount;
}

ReturnCode DataStore::deleteInstance() {
    // The instance lock is innermost: the store lock is never taken under it, since every
    // operation of the store (holding the store lock) may count a reference. So the connection
    // is shut down between two holds of the instance lock, and a second deletion running at the
    // same time is refused instead of waiting.
    DataStore* ds = nullptr;
    {
        QZUtil::AutoScopedCriticalSection guard(initCS);
        if (!ds_instance) {
            return ok();
        }
        // Two getDataStore calls and one release leave a count of 1, and the deletion is refused
        // with the connection still open.
        ReturnCode refused = ds_instance->checkUnreferenced();
        if (refused.failed()) {
            return refused;
        }
        ds = ds_instance;
        ds->m_deleting = true;
    }
    // A store whose database was already closed (removeDatabase) has nothing left to shut.
    if (ds->isOpen()) {
        ReturnCode rc = ds->shutdown();
        if (rc.failed()) {
            QZUtil::AutoScopedCriticalSection guard(initCS);
            // Without this a failed shutdown would block later attempts, as checkUnreferenced
            // refuses while the flag is set.
            ds->m_deleting = false;
            rc.m_info = "failed to shutdown DataStore instance";
            rc.Log("Librarian", QZUtil::kLogLevel_Error);
            return rc;
        }
    }
    {
        QZUtil::AutoScopedCriticalSection guard(initCS);
        // Has to be cleared before the second check, which would otherwise refuse because of this
        // deletion's own flag.
        ds->m_deleting = false;
        // Someone took a reference while the connection closed: the store stays, closed.
        ReturnCode refused = ds->checkUnreferenced();
        if (refused.failed()) {
            return refused;
        }
        // Cleared under the same hold of the lock as the check, so no caller can count a reference
        // to the old store between the check and the delete.
        ds_instance = nullptr;
    }
    delete ds;
    return ok();
}

// The caller holds the instance lock. Just a count of exactly zero with no deletion under way
// passes.
ReturnCode DataStore::checkUnreferenced() const {
    const char* problem = nullptr;
    if (m_deleting) {
        problem = "failed to shutdown DataStore - already being deleted";
    } else if (m_refCount < 0) {
        problem = "negative reference counter -- too many releases";
    } else if (m_refCount > 0) {
        problem = "failed to shutdown DataStore - references > 0";
    }
    if (!problem) {
        return ok();
    }
    ReturnCode rc(kReturnCode_DataStoreException, __FILE__, __LINE__);
    rc.m_info = problem;
    rc.Log("Librarian", QZUtil::kLogLevel_Error);
    return rc;
}

ReturnCode DataStore::init(const std::string& path) {
    QZUtil::AutoScopedCriticalSection guard(m_cs);
    if (m_database) {
        ReturnCode closed = m_database->shutdownDB();
        // A failed close matters only while the handle is still there. If the handle is gone, the
        // object can be dropped and the new file opened.
        if (closed.failed() && m_database->getHandle()) {
            // Statements still out keep it open; dropping the object would leak the handle.
            closed.m_info = "could not close the open database before opening " + path;
            closed.Log("Librarian", QZUtil::kLogLevel_Error);
            return closed;
        }
        closeDatabase();
    }
    m_database = new SQLiteDatabase();
    // Every use of the connection runs under the store lock (each entry point below takes it,
    // and a transaction keeps it from begin to commit), so SQLite need not lock each call.
    m_database->setGuard(&m_cs);
    // The counter is a member of the store and not of the connection, so writeCount can read it
    // without the store lock while connections come and go.
    m_database->publishWrites(&m_writeCount);
    ReturnCode rc = m_database->openDatabaseFile(path.c_str(), m_busyTimeoutMs);
    if (rc.failed()) {
        // Nothing is open: the store answers 1042 as before any init.
        closeDatabase();
        QZ_LOG("Librarian", QZUtil::kLogLevel_Error, "could not open database at %s", path.c_str());
    } else {
        QZ_LOG("Librarian", QZUtil::kLogLevel_Info, "initialized database at %s", path.c_str());
    }
    return rc;
}

void DataStore::setBusyTimeout(int milliseconds) {
    QZUtil::AutoScopedCriticalSection guard(m_cs);
    // Remembered for the next init, and set on the connection below if one is open.
    m_busyTimeoutMs = milliseconds;
    if (m_database && m_database->getHandle()) {
        sqlite3_busy_timeout(m_database->getHandle(), milliseconds);
    }
}

int DataStore::getBusyTimeout() {
    QZUtil::AutoScopedCriticalSection guard(m_cs);
    return m_busyTimeoutMs;
}

// Opens nothing yet. The held read begins with the first read that runs under the hold, so a hold
// without reads costs no transaction.
void DataStore::holdReads() {
    ++t_readHolds;
}

void DataStore::releaseReads() {
    // The order of the tests matters: a release without a hold stops at the first one and the
    // count stays at 0. With two holds the first release goes from 2 to 1 and ends nothing; the
    // second reaches 0 and ends the held read, if a read ran.
    if (t_readHolds > 0 && --t_readHolds == 0 && t_readUnderHold) {
        t_readUnderHold = false;
        // The caller keeps the store alive while it holds reads (the librarian holds its lock).
        DataStore* ds = peekInstance();
        if (ds) {
            QZUtil::AutoScopedCriticalSection guard(ds->m_cs);
            if (ds->m_database) {
                ds->m_database->endHeldRead();
            }
        }
    }
}

// The caller holds the store lock. The mark is per thread, so that releaseReads takes the store
// lock only on a thread that did read under a hold.
void DataStore::holdReadIfAsked() {
    if (t_readHolds > 0 && m_database) {
        t_readUnderHold = true;
        m_database->beginHeldRead();
    }
}

ReturnCode DataStore::shutdown() {
    QZUtil::AutoScopedCriticalSection guard(m_cs);
    if (!m_database) {
        return ReturnCode(kReturnCode_DataStoreException, __FILE__, __LINE__);
    }
    ReturnCode rc = m_database->shutdownDB();
    // After a failed close the connection object is kept, so that the shutdown can be tried again.
    if (!rc.failed()) {
        QZ_LOG("Librarian", QZUtil::kLogLevel_Info, "shutdownDB success");
        closeDatabase();
    }
    return rc;
}

bool DataStore::isOpen() {
    QZUtil::AutoScopedCriticalSection guard(m_cs);
    return m_database && m_database->getHandle();
}

// ---------------------------------------------------------------------------------------------
// Transactions

ReturnCode DataStore::begin(bool continueHeldRead, bool* continued) {
    // Taken by hand and still held on return, also when no database is open or the begin fails.
    // One commit or rollback must therefore follow each call, on the same thread, whatever the
    // result.
    m_cs.enter();
    if (continued) {
        *continued = false;
    }
    if (!m_database) {
        return notInitialized(__FILE__, __LINE__);
    }
    return m_database->begin(continueHeldRead, continued);
}

unsigned long long DataStore::readEpoch() {
    QZUtil::AutoScopedCriticalSection guard(m_cs);
    return m_database ? m_database->readEpoch() : 0;
}

StoreVersion DataStore::version() {
    QZUtil::AutoScopedCriticalSection guard(m_cs);
    return m_database ? m_database->version() : StoreVersion();
}

bool DataStore::isWritingTransaction() {
    QZUtil::AutoScopedCriticalSection guard(m_cs);
    return m_database && m_database->isWritingTransaction();
}

unsigned long long DataStore::writeCount() {
    // Read without the store lock; the acquire order pairs with the release order of the store in
    // closeDatabase.
    return m_writeCount.load(std::memory_order_acquire);
}

// The caller holds the store lock. The count goes to zero before the connection is deleted, so
// that readers without the lock do not go on seeing the count of a connection that is gone.
void DataStore::closeDatabase() {
    m_writeCount.store(0, std::memory_order_release);
    delete m_database;
    // The other methods test this pointer to learn whether there is a connection, so it must not
    // keep the deleted address.
    m_database = nullptr;
}

// The row id belongs to the connection's latest insert. Unless a transaction keeps the store lock
// across the insert and this call, another thread's insert may come in between.
long long DataStore::lastInsertRowid() {
    QZUtil::AutoScopedCriticalSection guard(m_cs);
    return m_database ? m_database->getLastRowId() : 0;
}

bool DataStore::stillHolds(const StoreVersion& taken) {
    QZUtil::AutoScopedCriticalSection guard(m_cs);
    return m_database && m_database->stillHolds(taken);
}

ReturnCode DataStore::commit() {
    ReturnCode rc = m_database ? m_database->commit() : notInitialized(__FILE__, __LINE__);
    // Gives back the lock that begin took, whether or not the commit worked. Calling rollback
    // after a failed commit would leave the lock a second time.
    m_cs.exit();
    return rc;
}

ReturnCode DataStore::rollback() {
    ReturnCode rc = m_database ? m_database->rollback() : notInitialized(__FILE__, __LINE__);
    m_cs.exit();
    return rc;
}

// ---------------------------------------------------------------------------------------------
// Statement builders

ReturnCode DataStore::getSQLiteType(sqlite_type type, std::string& out) {
    switch (type) {
        case SQL_INTEGER:
            out = "INTEGER";
            break;
        case SQL_DATE:
            out = "DATE";
            break;
        case SQL_TEXT:
        // An untyped value gets a TEXT column, so a column can be made for a value that has no
        // type yet.
        case SQL_NONE:
            out = "TEXT";
            break;
        case SQL_FLOAT:
            out = "FLOAT";
            break;
        default:
            return ReturnCode(kReturnCode_DataStoreException, __FILE__, __LINE__);
    }
    return ok();
}

ReturnCode DataStore::createColumnStatement(const std::string& table, const std::string& column,
                                            sqlite_type type, std::string& out) {
    if (table.empty() || column.empty()) {
        return ReturnCode(kReturnCode_DataStoreException, __FILE__, __LINE__);
    }
    ReturnCode rc = QZ_CHECK_TABLE_AND_COLUMN(table, column);
    if (rc.failed()) {
        return rc;
    }
    std::string typeText;
    rc = getSQLiteType(type, typeText);
    if (rc.failed()) {
        return rc;
    }
    // For table files, column size and SQL_INTEGER this gives ALTER TABLE files ADD COLUMN size
    // INTEGER, with both names quoted.
    out = "ALTER TABLE " + SQLText::quoteIdentifier(table) + " ADD COLUMN " +
          SQLText::quoteIdentifier(column) + " " + typeText;
    return ok();
}

ReturnCode DataStore::createTableStatement(const std::string& table,
                                           std::map<std::string, sqlite_type>& columns,
                                           std::string& out) {
    ReturnCode rc = QZ_CHECK_IDENTIFIER(table, "table");
    // On failure the output is emptied, so that a text left from an earlier call cannot be run by
    // mistake.
    if (rc.failed()) {
        out.clear();
        return rc;
    }
    // The id column is put in here, so the map must not name one too; SQLite refuses a duplicate
    // column.
    std::string sql =
        "CREATE TABLE " + SQLText::quoteIdentifier(table) + " (id INTEGER PRIMARY KEY";
    // The columns follow in the map's order, by name. With name as SQL_TEXT and size as
    // SQL_INTEGER the list becomes id INTEGER PRIMARY KEY, name TEXT, size INTEGER.
    for (const auto& column : columns) {
        std::string typeText;
        rc = getSQLiteType(column.second, typeText);
        if (rc.failed()) {
            out.clear();
            return rc;
        }
        rc = QZ_CHECK_IDENTIFIER(column.first, "column");
        if (rc.failed()) {
            out.clear();
            return rc;
        }
        sql += ", " + SQLText::quoteIdentifier(column.first) + " " + typeText;
    }
    sql += ")";
    out = sql;
    return ok();
}

// ---------------------------------------------------------------------------------------------
// Schema operations

ReturnCode DataStore::createTable(const std::string& table,
                                  std::map<std::string, sqlite_type>& columns) {
    QZUtil::AutoScopedCriticalSection guard(m_cs);
    std::string sql;
    // The statement has no IF NOT EXISTS, so creating a table that is already there fails in
    // execute.
    ReturnCode rc = createTableStatement(table, columns, sql);
    if (rc.failed() || sql.empty()) {
        return rc;
    }
    return execute(sql);
}

ReturnCode DataStore::createColumn(const std::string& table, const std::string& column,
                                   sqlite_type type) {
    QZUtil::AutoScopedCriticalSection guard(m_cs);
    std::string sql;
    ReturnCode rc = createColumnStatement(table, column, type, sql);
    if (rc.failed() || sql.empty()) {
        return rc;
    }
    return execute(sql);
}

// False also stands for a closed store or a statement that could not be prepared, so it does not
// prove that the table is missing.
bool DataStore::checkTable(const std::string& table) {
    QZUtil::AutoScopedCriticalSection guard(m_cs);
    if (!m_database) {
        return false;
    }
    holdReadIfAsked();
    // The bind list below is a temporary that ends with the prepare call, before the row is
    // fetched, so prepare is left to copy the texts.
    std::unique_ptr<SQLiteQuery> query;
    // Both as parameters, so that the statement is compiled once.
    ReturnCode rc =
        prepare(*m_database, "SELECT tbl_name FROM sqlite_master WHERE type = ? AND tbl_name = ?",
                {"table", table}, query);
    if (rc.failed()) {
        return false;
    }
    return query->fetchRow().GetExtendedCode() == SQLITE_ROW;
}

// The schema table has a row for each index, view and trigger as well, with the name of the table
// it belongs to, so a table with two indexes is listed three times.
ReturnCode DataStore::getTableNames(std::list<std::string>& out) {
    return readRows(
        "SELECT tbl_name from sqlite_master", {},
        [&out](SQLiteQuery& q) { out.push_back(q.getString(0)); }, kPrepareFailure);
}

ReturnCode DataStore::getColumnNames(const std::string& table, std::list<std::string>& out) {
    return readAllEx("pragma table_info(" + SQLText::quoteIdentifier(table) + ")", out, "name");
}

ReturnCode DataStore::getBasicColumnInfo(const std::string& table,
                                         std::list<std::pair<std::string, std::string>>& out) {
    RowsMap rows;
    ReturnCode rc =
        readAllEx("pragma table_info(" + SQLText::quoteIdentifier(table) + ")", rows, "name");
    // Runs after a failed read too, so out may hold the columns read before the failure. They come
    // in the order of RowsMap, which need not be the table's order.
    for (auto& row : rows) {
        out.emplace_back(row.first, row.second["type"]);
    }
    return rc;
}

// ---------------------------------------------------------------------------------------------
// Reading

ReturnCode DataStore::readOne(const std::string& sql, const std::list<std::string>& binds,
                              RowMap& row) {
    bool found = false;
    ReturnCode rc = readRows(
        sql, binds,
        [&row, &found](SQLiteQuery& q) {
            // Later rows are stepped over and ignored, so the first row wins, and an error after
            // it still fails the read.
            if (!found) {
                q.toMap(row);
                found = true;
            }
        },
        kStoreFailure);
    // Finding no row is a failure with the same code as a statement that could not be prepared;
    // callers cannot tell the two apart by code.
    if (rc.failed() || found) {
        return rc;
    }
    // Made once: every new row of a table is looked for first.
    static const ReturnCode notFound(kReturnCode_DataStoreException, __FILE__, __LINE__);
    return notFound;
}

ReturnCode DataStore::read(const std::string& sql, RowMap& row) {
    return readOne(sql, {}, row);
}

ReturnCode DataStore::read(const std::string& table, const std::string& uid, RowMap& row) {
    ReturnCode rc = QZ_CHECK_IDENTIFIER(table, "table");
    if (rc.failed()) {
        return rc;
    }
    // The uid is bound and not written into the text, so it may hold quotes or other special
    // characters.
    return readOne("SELECT * FROM " + SQLText::quoteIdentifier(table) + " WHERE qz_uid = ?", {uid},
                   row);
}

ReturnCode DataStore::read(const std::string& sql, std::list<std::string>& out) {
    return read(sql, {}, out);
}

ReturnCode DataStore::read(const std::string& sql, const std::list<std::string>& binds,
                           std::list<std::string>& out) {
    return readRows(
        sql, binds, [&out](SQLiteQuery& q) { q.toList(out); }, kStoreFailure);
}

// Gives the plain SQLite code: SQLITE_DONE is success, also when no row matched, so the caller
// learns of a match through onRow. The callback runs under the store lock.
int DataStore::readRow(const std::string& sql, const std::string& uid,
                       const std::function<void(SQLiteQuery&)>& onRow, unsigned long long* epoch) {
    QZUtil::AutoScopedCriticalSection guard(m_cs);
    if (epoch) {
        *epoch = 0;
    }
    if (!m_database) {
        return SQLITE_MISUSE;
    }
    holdReadIfAsked();
    // Asked for once per row read: the kept statement is taken without a result made.
    std::unique_ptr<SQLiteQuery> query(m_database->keptQuery(sql));
    // Without a kept statement for this text one is compiled here.
    if (!query && prepare(*m_database, sql, {}, query).failed()) {
        return SQLITE_ERROR;
    }
    // Bound in place, without a copy; uid is the caller's and lives until the query is given back
    // at the end of this method.
    int code = query->bindStatic(uid, 1);
    // A single matching row takes the code from SQLITE_OK to SQLITE_ROW, where onRow runs, and
    // then to SQLITE_DONE, which ends the loop. A failed bind skips the loop and is reported
    // below.
    while (code == SQLITE_OK || code == SQLITE_ROW) {
        code = query->fetchRowCode();
        if (code == SQLITE_ROW) {
            onRow(*query);
        }
    }
    // The epoch is filled in just after a complete read; after a failure the caller keeps the 0
    // set at the start.
    if (code != SQLITE_DONE) {
        ReturnCode rc = SQLiteQuery::result(code);
        rc.m_info = "could not read all rows";
        rc.Log("Librarian", QZUtil::kLogLevel_Error);
    } else if (epoch) {
        *epoch = m_database->readEpoch();
    }
    return code;
}

ReturnCode DataStore::readEach(const std::string& sql, const std::list<std::string>& binds,
                               const std::function<void(SQLiteQuery&)>& onRow) {
    return readRows(sql, binds, onRow, kStoreFailure);
}

// Tells whether SQLite compares the column byte for byte by default. An unknown table or column,
// or a closed store, gives false, so callers get a yes only when it was confirmed.
bool DataStore::hasBinaryCollation(const std::string& table, const std::string& column) {
    QZUtil::AutoScopedCriticalSection guard(m_cs);
    if (!m_database || !m_database->getHandle()) {
        return false;
    }
    const char* collation = nullptr;
    if (sqlite3_table_column_metadata(m_database->getHandle(), "main", table.c_str(),
                                      column.c_str(), nullptr, &collation, nullptr, nullptr,
                                      nullptr) != SQLITE_OK) {
        return false;
    }
    return collation && sqlite3_stricmp(collation, "BINARY") == 0;
}

ReturnCode DataStore::readAll(const std::string& table, RowsMap& rows) {
    ReturnCode rc = QZ_CHECK_IDENTIFIER(table, "table");
    if (rc.failed()) {
        return rc;
    }
    // Rows are keyed by their uid, so the table needs a qz_uid column for them to be told apart.
    return readAllEx("SELECT * FROM " + SQLText::quoteIdentifier(table), rows, "qz_uid");
}

ReturnCode DataStore::readAllEx(const std::string& sql, RowsMap& rows,
                                const std::string& keyColumn) {
    return readRows(
        sql, {},
        [&rows, &keyColumn](SQLiteQuery& q) {
            RowMap row;
            q.toMap(row);
            auto key = row.find(keyColumn);
            // The key text is copied out first, as the row it sits in is moved on the next line.
            std::string keyText = key == row.end() ? std::string() : key->second;
            // A later row with the same key replaces the earlier one, and rows without the key
            // column share the empty key, so the map may end up smaller than the result.
            rows[keyText] = std::move(row);
        },
        kLoggedStoreFailure);
}

ReturnCode DataStore::readAllEx(const std::string& sql, std::list<std::string>& out,
                                const std::string& column) {
    return readRows(
        sql, {},
        [&out, &column](SQLiteQuery& q) {
            RowMap row;
            q.toMap(row);
            auto found = row.find(column);
            // A row without the column adds an empty text, so the list keeps one entry per row.
            out.push_back(found == row.end() ? std::string() : found->second);
        },
        kStoreFailure);
}

// The common path of the callback reads. onRow runs with the store lock held, so a slow callback
// keeps other threads out of the store; the failure argument chooses how a statement that cannot
// be prepared is reported and changes nothing about errors while fetching.
ReturnCode DataStore::readRows(const std::string& sql, const std::list<std::string>& binds,
                               const std::function<void(SQLiteQuery&)>& onRow,
                               PrepareFailure failure) {
    QZUtil::AutoScopedCriticalSection guard(m_cs);
    if (!m_database) {
        return notInitialized(__FILE__, __LINE__);
    }
    holdReadIfAsked();
    std::unique_ptr<SQLiteQuery> query;
    // The binds belong to the caller and outlive the local query, so they are bound in place.
    ReturnCode rc = prepare(*m_database, sql, binds, query, true);
    if (rc.failed()) {
        if (failure == kPrepareFailure) {
            return rc;
        }
        if (failure == kLoggedStoreFailure) {
            QZ_LOG("Librarian", QZUtil::kLogLevel_Error, "Failed to create query - %s",
                   rc.GetInfo().c_str());
        }
        // The code is replaced for both store failure kinds, while kPrepareFailure has passed the
        // original result on above.
        return cannotPrepare(rc, __FILE__, __LINE__);
    }
    return fetchAll(*query, onRow);
}

// ---------------------------------------------------------------------------------------------
// Writing

ReturnCode DataStore::runWrite(const std::string& sql, const std::list<std::string>& binds,
                               const char* failureText) {
    QZUtil::AutoScopedCriticalSection guard(m_cs);
    if (!m_database) {
        return notInitialized(__FILE__, __LINE__);
    }
    std::unique_ptr<SQLiteQuery> query;
    ReturnCode rc = prepare(*m_database, sql, binds, query, true);
    if (rc.failed()) {
        QZ_LOG("Librarian", QZUtil::kLogLevel_Error, "Failed to create query - %s",
               rc.GetInfo().c_str());
        return cannotPrepare(rc, __FILE__, __LINE__);
    }
    // One step carries a write out in full; rows that a statement might return are not read.
    ReturnCode stepped = query->step();
    if (stepped.failed()) {
        // A write that did not happen is reported, not passed off as done.
        QZ_LOG("Librarian", QZUtil::kLogLevel_Error, "%s: [%s]", failureText, sql.c_str());
        return stepped;
    }
    return ok();
}

// Compiles without binding. The caller binds the parameters and runs the query with stepKept, as
// often as needed, and has to give it back before the connection is closed, since a statement
// still out keeps the database open.
ReturnCode DataStore::prepareKept(const std::string& sql, std::unique_ptr<SQLiteQuery>& query) {
    QZUtil::AutoScopedCriticalSection guard(m_cs);
    if (!m_database) {
        return notInitialized(__FILE__, __LINE__);
    }
    ReturnCode rc = prepare(*m_database, sql, {}, query);
    if (rc.failed()) {
        QZ_LOG("Librarian", QZUtil::kLogLevel_Error, "Failed to create query - %s",
               rc.GetInfo().c_str());
        query.reset();
        return cannotPrepare(rc, __FILE__, __LINE__);
    }
    return rc;
}

int DataStore::stepKept(SQLiteQuery& query, int* changes) {
    QZUtil::AutoScopedCriticalSection guard(m_cs);
    if (!m_database || !m_database->getHandle()) {
        return SQLITE_MISUSE;
    }
    // The connection is told before the step, while the statement has not yet run.
    m_database->aboutToRun(query.getStatement());
    int code = query.fetchRowCode();
    // Taken right after the step and under the same lock, before another statement can replace the
    // count. For a statement that changes no rows by itself, SQLite still gives the count of the
    // write before it.
    if (changes) {
        *changes = sqlite3_changes(m_database->getHandle());
    }
    // Makes the statement ready for its next run and ends its hold on the database. The code was
    // saved before, so a failure is still reported.
    query.resetStatement();
    if (code != SQLITE_DONE && code != SQLITE_ROW) {
        const char* text = sqlite3_sql(query.getStatement());
        QZ_LOG("Librarian", QZUtil::kLogLevel_Error, "can't execute sql statement: [%s]",
               text ? text : "");
    }
    return code;
}

ReturnCode DataStore::create(const std::string& table, RowMap& values) {
    // Taken out of the caller's map as well. SQLite assigns the id itself, since the column is the
    // table's INTEGER PRIMARY KEY.
    values.erase("id");
    ReturnCode rc = checkNames(table, values);
    if (rc.failed()) {
        return rc;
    }
    std::string names;
    std::string marks;
    std::list<std::string> binds;
    // Names, marks and binds grow together, so the nth mark belongs to the nth name. The values
    // a=1 and b=2 give (a,b) values (?,?) with the binds 1 and 2. At least one column besides id
    // is needed for a valid statement.
    for (const auto& value : values) {
        if (!names.empty()) {
            names += ",";
            marks += ",";
        }
        names += SQLText::quoteIdentifier(value.first);
        marks += "?";
        // An empty text is inserted as an empty text, while update writes NULL for it.
        binds.push_back(value.second);
    }
    return runWrite("insert into " + SQLText::quoteIdentifier(table) + " (" + names + ") values (" +
                        marks + ")",
                    binds, "can't execute sql statement");
}

ReturnCode DataStore::insert(const std::string& sql, const std::list<std::string>& binds) {
    return runWrite(sql, binds, "can't execute sql statement");
}

ReturnCode DataStore::update(const std::string& table, const std::string& uid, RowMap& values) {
    ReturnCode rc = checkNames(table, values);
    if (rc.failed()) {
        return rc;
    }
    std::string sets;
    std::list<std::string> binds;
    for (const auto& value : values) {
        if (!sets.empty()) {
            sets += ", ";
        }
        sets += SQLText::quoteIdentifier(value.first);
        // NULL is written into the statement and takes no bind; adding one would shift the later
        // values by a place. The values name=x and note empty give SET name = ?, note = NULL, with
        // x and the uid as binds.
        if (value.second.empty()) {
            sets += " = NULL";
        } else {
            sets += " = ?";
            binds.push_back(value.second);
        }
    }
    // Has to come last, as the mark in the WHERE clause follows those of the SET list.
    binds.push_back(uid);
    std::string sql =
        "UPDATE " + SQLText::quoteIdentifier(table) + " SET " + sets + " WHERE qz_uid = ?";
    QZ_LOG("Librarian", QZUtil::kLogLevel_Trace, "update row in %s:", table.c_str());
    QZ_LOG("Librarian", QZUtil::kLogLevel_Trace, "%s", sql.c_str());
    // A uid that matches no row is still a success, since the number of changed rows is not looked
    // at.
    return runWrite(sql, binds, "failed to execute SQL query");
}

// Deletes each row whose column equals the value, and succeeds when there is none.
ReturnCode DataStore::remove(const std::string& table, const std::string& column,
                             const std::string& value) {
    ReturnCode rc = QZ_CHECK_TABLE_AND_COLUMN(table, column);
    if (rc.failed()) {
        return rc;
    }
    QZ_LOG("Librarian", QZUtil::kLogLevel_Debug, "delete row in %s", table.c_str());
    QZ_LOG("Librarian", QZUtil::kLogLevel_Debug, "  uid: %s", value.c_str());
    return runWrite("DELETE FROM " + SQLText::quoteIdentifier(table) + " WHERE " +
                        SQLText::quoteIdentifier(column) + " = ?",
                    {value}, "failed to execute SQL query");
}

ReturnCode DataStore::remove(const std::string& table, const std::string& uid) {
    return remove(table, "qz_uid", uid);
}

ReturnCode DataStore::execute(const std::string& sql, const std::list<std::string>& binds) {
    return runWrite(sql, binds, "failed to execute SQL query");
}

ReturnCode DataStore::execute(const std::string& sql) {
    QZUtil::AutoScopedCriticalSection guard(m_cs);
    if (!m_database) {
        return notInitialized(__FILE__, __LINE__);
    }
    // The connection's result is passed on as it is, while the overload with binds turns a failed
    // prepare into a store exception.
    return m_database->executeStatement(sql);
}

// ---------------------------------------------------------------------------------------------
// DataStoreAutoTransaction

DataStore::DataStoreAutoTransaction::DataStoreAutoTransaction(bool transaction)
    : m_ds(DataStore::getDataStore()), m_active(transaction) {
    // The reference was counted before this, so the store cannot be deleted while the lock is
    // waited for.
    if (m_active) {
        m_ds->begin();
    }
}

DataStore::DataStoreAutoTransaction::~DataStoreAutoTransaction() {
    // A scope left without commitTransaction commits and does not roll back. The commit comes
    // before the release because the store must still be referenced while it runs.
    if (m_active) {
        m_ds->commit();
    }
    m_ds->release();
}

ReturnCode DataStore::DataStoreAutoTransaction::startTransaction() {
    if (m_active) {
        return ok();
    }
    // Set whatever begin returns, because begin keeps the store lock even when it fails and the
    // matching commit has to give it back.
    m_active = true;
    return m_ds->begin();
}

ReturnCode DataStore::DataStoreAutoTransaction::commitTransaction() {
    if (!m_active) {
        return ok();
    }
    // Cleared first, so that the destructor does not commit again and leave the lock twice. After
    // this startTransaction may begin a new transaction on the same object.
    m_active = false;
    return m_ds->commit();
}

}  // namespace QZInternal
