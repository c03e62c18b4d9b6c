#include "StatementCache.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace QZInternal {

namespace {

bool isWordChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Moves past the next word (or, for a name in quotes or brackets, the quoted name) and tells
// whether it is the keyword; a null keyword matches any word.
bool nextWordIs(const char*& sql, const char* keyword) {
    while (std::isspace(static_cast<unsigned char>(*sql))) {
        ++sql;
    }
    const char* start = sql;
    if (*sql == '"' || *sql == '`' || *sql == '[') {
        char close = *sql == '[' ? ']' : *sql;
        const char* end = std::strchr(sql + 1, close);
        sql = end ? end + 1 : sql + std::strlen(sql);
        return !keyword;
    }
    while (isWordChar(*sql)) {
        ++sql;
    }
    size_t length = static_cast<size_t>(sql - start);
    if (!keyword) {
        return length > 0;
    }
    return std::strlen(keyword) == length && strncasecmp(start, keyword, length) == 0;
}

// A query or a statement that changes rows only, never the schema.
bool isRowStatement(const char* sql) {
    for (const char* keyword : {"SELECT", "INSERT", "UPDATE", "DELETE", "REPLACE"}) {
        const char* p = sql;
        if (nextWordIs(p, keyword)) {
            return true;
        }
    }
    return false;
}

// A statement that leaves every table and column there is: a row statement, a CREATE, an
// ALTER TABLE ... ADD, or the start or release of a savepoint (a rollback to one may take back
// a table). SQLite compiles the statements kept here again after such a change.
bool onlyAdds(const char* sql) {
    if (isRowStatement(sql)) {
        return true;
    }
    const char* p = sql;
    if (nextWordIs(p, "CREATE")) {
        return true;
    }
    for (const char* keyword : {"SAVEPOINT", "RELEASE"}) {
        p = sql;
        if (nextWordIs(p, keyword)) {
            return true;
        }
    }
    p = sql;
    return nextWordIs(p, "ALTER") && nextWordIs(p, "TABLE") && nextWordIs(p, nullptr) &&
           nextWordIs(p, "ADD");
}

// A string or blob literal, or a number that is not part of a name or a parameter ("?1").
bool holdsLiteral(const std::string& sql) {
    char previous = ' ';
    for (char c : sql) {
        if (c == '\'') {
            return true;
        }
        bool digit = c >= '0' && c <= '9';
        if (digit && !isWordChar(previous) && previous != '?' && previous != '$' &&
            previous != ':' && previous != '@') {
            return true;
        }
        previous = c;
    }
    return false;
}

}  // namespace

StatementCache::StatementCache(size_t capacity)
    : m_guard(nullptr), m_capacity(capacity), m_closed(false), m_generation(0) {}

StatementCache::~StatementCache() {
    close();
}

bool StatementCache::isCacheable(const std::string& sql) {
    return sql.size() <= kLongestCachedText && isRowStatement(sql.c_str()) && !holdsLiteral(sql);
}

bool StatementCache::mayRemoveSchema(const std::string& sql) {
    if (!onlyAdds(sql.c_str())) {
        return true;
    }
    // A second statement after the first; a semicolon inside a literal only costs a clear.
    size_t semicolon = sql.find(';');
    return semicolon != std::string::npos &&
           sql.find_first_not_of(" \t\r\n;", semicolon) != std::string::npos;
}

unsigned long long StatementCache::newSerial() {
    static std::atomic<unsigned long long> last{0};
    return ++last;
}

sqlite3_stmt* StatementCache::take(const std::string& sql, unsigned long long* generation,
                                   std::string* kept, unsigned long long* serial) {
    std::lock_guard<std::mutex> guard(m_mutex);
    *generation = m_generation;
    auto found = m_index.find(std::string_view(sql));
    if (found == m_index.end()) {
        return nullptr;
    }
    Entries::iterator entry = found->second;
    m_index.erase(found);
    sqlite3_stmt* statement = entry->statement;
    *serial = entry->serial;
    *kept = std::move(entry->sql);
    m_entries.erase(entry);
    return statement;
}

unsigned long long StatementCache::generation() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_generation;
}

int StatementCache::give(std::string sql, bool cacheable, sqlite3_stmt* statement,
                         unsigned long long generation, unsigned long long serial) {
    if (!statement) {
        return SQLITE_OK;
    }
    checkUse("a statement given back");
    std::lock_guard<std::mutex> guard(m_mutex);
    const char* text = sqlite3_sql(statement);
    if (!cacheable && !sqlite3_stmt_readonly(statement) && !onlyAdds(text ? text : "")) {
        // What was compiled before a table or column went may no longer compile, and that
        // must show when a statement is asked for, as it did uncached.
        int code = sqlite3_finalize(statement);
        clearLocked();
        return code;
    }
    if (m_closed || generation != m_generation || m_capacity == 0 || !cacheable ||
        m_index.count(std::string_view(sql))) {
        return sqlite3_finalize(statement);
    }
    // A statement whose last step failed reports that failure on reset, as finalize would.
    int code = sqlite3_reset(statement);
    if (code != SQLITE_OK) {
        sqlite3_finalize(statement);
        return code;
    }
    sqlite3_clear_bindings(statement);
    m_entries.push_front(Entry{std::move(sql), statement, serial});
    m_index[std::string_view(m_entries.front().sql)] = m_entries.begin();
    while (m_entries.size() > m_capacity) {
        Entry& oldest = m_entries.back();
        sqlite3_finalize(oldest.statement);
        m_index.erase(std::string_view(oldest.sql));
        m_entries.pop_back();
    }
    return SQLITE_OK;
}

void StatementCache::clear() {
    std::lock_guard<std::mutex> guard(m_mutex);
    clearLocked();
}

void StatementCache::close() {
    std::lock_guard<std::mutex> guard(m_mutex);
    clearLocked();
    m_closed = true;
    // A closed connection has no statements left to guard; the guard's owner may go.
    m_guard.store(nullptr);
}

void StatementCache::open() {
    std::lock_guard<std::mutex> guard(m_mutex);
    clearLocked();
    m_closed = false;
}

size_t StatementCache::size() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_entries.size();
}

void StatementCache::clearLocked() {
    if (!m_entries.empty()) {
        checkUse("idle statements finalized");
    }
    for (Entry& entry : m_entries) {
        sqlite3_finalize(entry.statement);
    }
    m_entries.clear();
    m_index.clear();
    ++m_generation;
}

void StatementCache::unguardedUse(const char* what) {
    // Two threads in a connection opened without SQLite's locking corrupt it silently; a
    // checked build stops at the first use that could.
    std::fprintf(stderr, "store connection used without the store lock held: %s\n", what);
    std::abort();
}

}  // namespace QZInternal
