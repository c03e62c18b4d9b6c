// One prepared statement: binds, steps and reads columns as text or integers.
#pragma once

#include <sqlite3.h>

#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "ReturnCode.h"
#include "StatementCache.h"

namespace QZInternal {

class SQLiteQuery {
  public:
    explicit SQLiteQuery(sqlite3_stmt* statement);
    // A statement of the cache, given back to it when the query is done; sql is the text it
    // is kept under, empty for a text not worth keeping.
    SQLiteQuery(sqlite3_stmt* statement, std::shared_ptr<StatementCache> cache, std::string sql,
                bool cacheable, unsigned long long generation, unsigned long long serial);
    ~SQLiteQuery();
    SQLiteQuery(const SQLiteQuery&) = delete;
    SQLiteQuery& operator=(const SQLiteQuery&) = delete;

    // Texts are bound with their byte length (a NUL byte inside stays) and copied.
    ReturnCode bindText(const std::string& text, int index);
    ReturnCode bindText(const std::string& text);
    ReturnCode bindText(const std::string& text, const std::string& name);
    // Binds the text without a copy: it must stay unchanged until the statement has been
    // stepped and reset. The SQLite code is the result (made for loops over many rows).
    int bindStatic(const std::string& text, int index);
    int bindStatic(std::string_view text, int index);
    // bindText of each text in order; the first failure is the result. Unless copied, the
    // texts must stay as they are until the statement is stepped and given back.
    ReturnCode bindTexts(const std::list<std::string>& texts, bool copied = true);
    ReturnCode bindInt64(long long value, int index);
    ReturnCode bindInt64(long long value);
    ReturnCode bindInt64(long long value, const std::string& name);

    ReturnCode step();
    // Extended code 100: a row is ready; 101: done.
    ReturnCode fetchRow();
    // The step code alone, for loops over many rows; result(code) is what fetchRow gives.
    int fetchRowCode();
    static ReturnCode result(int code);
    ReturnCode reset();
    int resetStatement();
    // Finalizes the statement now; it does not go back to the cache.
    int freeStatement();

    // Null for a null statement, a column out of range or SQL NULL. Valid until the next step.
    const unsigned char* getstr(int column) const;
    long long getint64(int column) const;
    const unsigned char* getstr();
    long long getint64();
    const unsigned char* getstr(std::string name) const;
    long long getint64(std::string name) const;
    // The column's whole text, NUL bytes included; "" for SQL NULL or a column out of range.
    std::string getString(int column) const;

    void toList(std::list<std::string>& out) const;
    void toMap(std::map<std::string, std::string>& row) const;
    void loadColumnMap() const;
    int getColumnCount() const;

    // For reading columns directly: only while the connection's guard is held (checked).
    sqlite3_stmt* getStatement() const {
        checkUse("statement handed out");
        return m_statement;
    }
    // The statement's number (StatementCache::newSerial): the same number, the same compiled
    // statement, whichever query holds it; 0 for a statement not from a connection.
    unsigned long long getSerial() const { return m_serial; }

  private:
    bool validColumn(int column) const;
    // Every use of a statement of a guarded connection is checked (StatementCache::checkUse).
    void checkUse(const char* what) const {
        if (m_cache) {
            m_cache->checkUse(what);
        }
    }

    sqlite3_stmt* m_statement;
    std::shared_ptr<StatementCache> m_cache;
    std::string m_sql;
    bool m_cacheable;
    unsigned long long m_generation;
    unsigned long long m_serial;
    short m_readCursor;
    short m_bindCounter;
    // Built on the first access by name and kept across rows.
    mutable std::map<std::string, int> m_columnMap;
};

}  // namespace QZInternal
