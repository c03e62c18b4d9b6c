/*
 * Drives one prepared statement through its life: parameters are bound, the statement is stepped,
 * and the columns of the current row are read. Parameters go in by index, by name or by a running
 * counter, and columns come out by index, by name or by a read cursor; the two counters are
 * independent. Methods that return a ReturnCode wrap SQLite's code, while the bare int variants
 * leave checking and logging to the caller. When the query ends, the statement goes back to its
 * cache, or is finalized if it has none.
 */
#include "SQLiteQuery.h"

#include "Logger.h"
#include "StatementCache.h"

namespace QZInternal {

namespace {
ReturnCode sqliteResult(int code, const char* info, const char* file, int line) {
    return ReturnCode::GetReturnCodeFromSQLite(code, info, file, line);
}

// Results of the codes that mean success, made once: a result formats its texts when made, and
// these are asked for once per bound value and per row. Without a source place (as the
// results of the transactions that run nothing), so that a copy copies no long text.
const ReturnCode& okResult() {
    static const ReturnCode rc = sqliteResult(SQLITE_OK, "", "", -1);
    return rc;
}
const ReturnCode& rowResult() {
    static const ReturnCode rc = sqliteResult(SQLITE_ROW, "", "", -1);
    return rc;
}
const ReturnCode& doneResult() {
    static const ReturnCode rc = sqliteResult(SQLITE_DONE, "", "", -1);
    return rc;
}

// The place recorded is this helper's, whichever bind method failed, so the SQLite code is what
// tells failures apart.
ReturnCode bindFailure(int code) {
    ReturnCode rc = sqliteResult(code, "", __FILE__, __LINE__);
    rc.m_info = "could not bind text";
    rc.Log("Librarian", QZUtil::kLogLevel_Error);
    return rc;
}
}  // namespace

// The three success codes come from the shared results; another code gets a fresh one. No log line
// is written here, so a failed fetchRow is left to its caller to report, while step logs its own
// failures.
ReturnCode SQLiteQuery::result(int code) {
    switch (code) {
        case SQLITE_OK:
            return okResult();
        case SQLITE_ROW:
            return rowResult();
        case SQLITE_DONE:
            return doneResult();
        default:
            return sqliteResult(code, "", __FILE__, __LINE__);
    }
}

// Without a cache checkUse has nothing to check, and the destructor finalizes the statement
// itself.
SQLiteQuery::SQLiteQuery(sqlite3_stmt* statement)
    : m_statement(statement),
      m_cacheable(false),
      m_generation(0),
      m_serial(0),
      m_readCursor(0),
      m_bindCounter(0) {}

// Both counters start at 0 but are used differently: binding raises its counter first, as SQLite
// numbers parameters from 1, while reading uses the cursor and then raises it, as columns count
// from 0. The generation is kept to be handed back, so that the cache can finalize a statement
// from before a clear.
SQLiteQuery::SQLiteQuery(sqlite3_stmt* statement, std::shared_ptr<StatementCache> cache,
                         std::string sql, bool cacheable, unsigned long long generation,
                         unsigned long long serial)
    : m_statement(statement),
      m_cache(std::move(cache)),
      m_sql(std::move(sql)),
      m_cacheable(cacheable),
      m_generation(generation),
      m_serial(serial),
      m_readCursor(0),
      m_bindCounter(0) {}

SQLiteQuery::~SQLiteQuery() {
    if (m_statement) {
        checkUse("a statement given back");
        // Resetting and finalizing both repeat the error of a failed last step, so a code logged
        // below may be an old step failure and not a new one. The text is moved out, which is fine
        // as the query ends here.
        int code = m_cache ? m_cache->give(std::move(m_sql), m_cacheable, m_statement, m_generation,
                                           m_serial)
                           : sqlite3_finalize(m_statement);
        if (code != SQLITE_OK) {
            QZ_LOG("Librarian", QZUtil::kLogLevel_Error, "Could not finalize statement: %d", code);
        }
        m_statement = nullptr;
    }
}

ReturnCode SQLiteQuery::bindText(const std::string& text, int index) {
    checkUse("bind");
    if (!m_statement) {
        ReturnCode rc =
            sqliteResult(SQLITE_ERROR, "attempted to bind to a null statement", __FILE__, __LINE__);
        rc.Log("Librarian", QZUtil::kLogLevel_Error);
        return rc;
    }
    // SQLITE_TRANSIENT makes SQLite copy the text before the call returns, so a temporary may be
    // passed.
    int code = sqlite3_bind_text(m_statement, index, text.data(), static_cast<int>(text.size()),
                                 SQLITE_TRANSIENT);
    return code == SQLITE_OK ? okResult() : bindFailure(code);
}

int SQLiteQuery::bindStatic(const std::string& text, int index) {
    return bindStatic(std::string_view(text), index);
}

int SQLiteQuery::bindStatic(std::string_view text, int index) {
    checkUse("bind");
    // A NULL pointer would bind SQL NULL: an empty text binds the empty text.
    return m_statement ? sqlite3_bind_text(m_statement, index, text.data() ? text.data() : "",
                                           static_cast<int>(text.size()), SQLITE_STATIC)
                       : SQLITE_MISUSE;
}

ReturnCode SQLiteQuery::bindText(const std::string& text) {
    // Raised before the bind, so the first text gets index 1, and a failed bind still uses up its
    // index. Resetting the statement does not set the counter back; binding again after a reset
    // takes explicit indexes.
    ++m_bindCounter;
    return bindText(text, m_bindCounter);
}

ReturnCode SQLiteQuery::bindTexts(const std::list<std::string>& texts, bool copied) {
    checkUse("bind");
    // Lets bindText make and log the null statement error. An empty list binds nothing and
    // succeeds even without a statement.
    if (!m_statement && !texts.empty()) {
        return bindText(texts.front());
    }
    // Goes on from the shared counter: after one bindText, a list of three texts fills parameters
    // 2, 3 and 4. On a failure the texts before it stay bound.
    for (const std::string& text : texts) {
        int code = sqlite3_bind_text(m_statement, ++m_bindCounter, text.data(),
                                     static_cast<int>(text.size()),
                                     copied ? SQLITE_TRANSIENT : SQLITE_STATIC);
        if (code != SQLITE_OK) {
            return bindFailure(code);
        }
    }
    return okResult();
}

ReturnCode SQLiteQuery::bindText(const std::string& text, const std::string& name) {
    checkUse("bind");
    // The name includes its prefix, as in ":id". An unknown name gives 0, which is no valid index,
    // so the bind below fails with a range error instead of touching another parameter.
    int index = m_statement ? sqlite3_bind_parameter_index(m_statement, name.c_str()) : 0;
    return bindText(text, index);
}

ReturnCode SQLiteQuery::bindInt64(long long value, int index) {
    checkUse("bind");
    // SQLite answers a null statement with SQLITE_MISUSE, so that case ends in the logged failure
    // below.
    int code = sqlite3_bind_int64(m_statement, index, value);
    ReturnCode rc = sqliteResult(code, "", __FILE__, __LINE__);
    if (code != SQLITE_OK) {
        rc.m_info = "failed to bind";
        rc.Log("Librarian", QZUtil::kLogLevel_Error);
    }
    return rc;
}

ReturnCode SQLiteQuery::bindInt64(long long value) {
    ++m_bindCounter;
    return bindInt64(value, m_bindCounter);
}

ReturnCode SQLiteQuery::bindInt64(long long value, const std::string& name) {
    checkUse("bind");
    int index = m_statement ? sqlite3_bind_parameter_index(m_statement, name.c_str()) : 0;
    return bindInt64(value, index);
}

// Leaves the read cursor where it is, unlike fetchRow; loops that read columns with the getters
// without arguments need fetchRow or fetchRowCode.
ReturnCode SQLiteQuery::step() {
    checkUse("step");
    int code = sqlite3_step(m_statement);
    if (code == SQLITE_ROW || code == SQLITE_DONE) {
        return result(code);
    }
    ReturnCode rc = sqliteResult(code, "", __FILE__, __LINE__);
    rc.m_info = "could not step(execute) statement";
    rc.Log("Librarian", QZUtil::kLogLevel_Error);
    return rc;
}

ReturnCode SQLiteQuery::fetchRow() {
    checkUse("step");
    if (!m_statement) {
        ReturnCode rc = sqliteResult(SQLITE_ERROR, "attempted to fetch(step) in a null statement",
                                     __FILE__, __LINE__);
        rc.Log("Librarian", QZUtil::kLogLevel_Error);
        return rc;
    }
    // Each new row is read from its first column again.
    m_readCursor = 0;
    return result(sqlite3_step(m_statement));
}

int SQLiteQuery::fetchRowCode() {
    checkUse("step");
    m_readCursor = 0;
    return m_statement ? sqlite3_step(m_statement) : SQLITE_MISUSE;
}

ReturnCode SQLiteQuery::reset() {
    checkUse("reset");
    // Bindings survive a reset, so only changed parameters need binding before the next run. The
    // code is that of the last step if it failed, not a failure of the reset itself.
    int code = sqlite3_reset(m_statement);
    ReturnCode rc = sqliteResult(code, "", __FILE__, __LINE__);
    if (code != SQLITE_OK) {
        rc.m_info = "could not reset statement";
        rc.Log("Librarian", QZUtil::kLogLevel_Error);
    }
    return rc;
}

int SQLiteQuery::resetStatement() {
    checkUse("reset");
    return sqlite3_reset(m_statement);
}

int SQLiteQuery::freeStatement() {
    checkUse("finalize");
    int code = sqlite3_finalize(m_statement);
    // Keeps the destructor from finalizing the statement a second time or giving it to the cache.
    m_statement = nullptr;
    return code;
}

int SQLiteQuery::getColumnCount() const {
    checkUse("column read");
    return m_statement ? sqlite3_column_count(m_statement) : 0;
}

// SQLite leaves reading a column out of range undefined, so the getters by index ask here first.
// This does not tell whether a row is ready; that takes a step that returned SQLITE_ROW.
bool SQLiteQuery::validColumn(int column) const {
    checkUse("column read");
    return m_statement && column >= 0 && column < sqlite3_column_count(m_statement);
}

const unsigned char* SQLiteQuery::getstr(int column) const {
    if (!validColumn(column)) {
        return nullptr;
    }
    return sqlite3_column_text(m_statement, column);
}

long long SQLiteQuery::getint64(int column) const {
    if (!validColumn(column)) {
        // A stored 0 and SQL NULL also read as 0, so the value alone does not show that the column
        // was missing.
        return 0;
    }
    return sqlite3_column_int64(m_statement, column);
}

const unsigned char* SQLiteQuery::getstr() {
    // Both getters without arguments share this cursor: getstr, getint64, getstr read columns 0, 1
    // and 2. It moves on even when the column is NULL.
    return getstr(static_cast<int>(m_readCursor++));
}

long long SQLiteQuery::getint64() {
    return getint64(static_cast<int>(m_readCursor++));
}

const unsigned char* SQLiteQuery::getstr(std::string name) const {
    loadColumnMap();
    return getstr(m_columnMap[name]);
}

long long SQLiteQuery::getint64(std::string name) const {
    loadColumnMap();
    int index = m_columnMap[name];
    QZ_LOG("Librarian", QZUtil::kLogLevel_Debug, "getint64 column: %d %s", index, name.c_str());
    return getint64(index);
}

std::string SQLiteQuery::getString(int column) const {
    const unsigned char* text = getstr(column);
    if (!text) {
        return std::string();
    }
    // The byte count is asked for after the text was fetched, as fetching may convert the value
    // and change its length.
    return std::string(reinterpret_cast<const char*>(text),
                       static_cast<size_t>(sqlite3_column_bytes(m_statement, column)));
}

void SQLiteQuery::toList(std::list<std::string>& out) const {
    int count = getColumnCount();
    for (int i = 0; i < count; ++i) {
        // Appends to what the list already holds; SQL NULL becomes an empty text, so positions
        // still match the columns.
        out.push_back(getString(i));
    }
}

void SQLiteQuery::toMap(std::map<std::string, std::string>& row) const {
    checkUse("column read");
    int count = getColumnCount();
    for (int i = 0; i < count; ++i) {
        const char* name = sqlite3_column_name(m_statement, i);
        if (name) {
            // Overwrites entries of the same name and leaves other keys of the map alone, so a map
            // reused across rows takes on the new values.
            row[name] = getString(i);
        }
    }
}

void SQLiteQuery::loadColumnMap() const {
    checkUse("column read");
    if (!m_columnMap.empty()) {
        return;
    }
    int count = getColumnCount();
    for (int i = 0; i < count; ++i) {
        const char* name = sqlite3_column_name(m_statement, i);
        if (name) {
            // When columns share a name the last one wins: for columns a, b, a the map holds a=2
            // and b=1.
            m_columnMap[name] = i;
        }
    }
}

}  // namespace QZInternal
