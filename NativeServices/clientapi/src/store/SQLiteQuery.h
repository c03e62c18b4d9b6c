// One prepared statement: binds, steps and reads columns as text or integers.
#pragma once

#include <sqlite3.h>

#include <list>
#include <map>
#include <string>

#include "ReturnCode.h"

namespace QZInternal {

class SQLiteQuery {
  public:
    explicit SQLiteQuery(sqlite3_stmt* statement);
    ~SQLiteQuery();
    SQLiteQuery(const SQLiteQuery&) = delete;
    SQLiteQuery& operator=(const SQLiteQuery&) = delete;

    // Texts are bound with their byte length (a NUL byte inside stays) and copied.
    ReturnCode bindText(const std::string& text, int index);
    ReturnCode bindText(const std::string& text);
    ReturnCode bindText(const std::string& text, const std::string& name);
    ReturnCode bindInt64(long long value, int index);
    ReturnCode bindInt64(long long value);
    ReturnCode bindInt64(long long value, const std::string& name);

    ReturnCode step();
    // Extended code 100: a row is ready; 101: done.
    ReturnCode fetchRow();
    ReturnCode reset();
    int resetStatement();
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

    sqlite3_stmt* getStatement() const { return m_statement; }

  private:
    bool validColumn(int column) const;

    sqlite3_stmt* m_statement;
    short m_readCursor;
    short m_bindCounter;
    // Built on the first access by name and kept across rows.
    mutable std::map<std::string, int> m_columnMap;
};

}  // namespace QZInternal
