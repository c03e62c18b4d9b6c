// The cache of one database table: the rows touched since the cache was last cleared, keyed by
// object identifier, and the columns the database table is known to have.
#pragma once

#include <ctime>
#include <list>
#include <map>
#include <string>

#include "DBRow.h"
#include "DataStore.h"
#include "ReturnCode.h"
#include "SQLText.h"

namespace QZInternal {

class Librarian;

class DBTable {
  public:
    DBTable(std::string name, Librarian* owner);
    ~DBTable();
    DBTable(const DBTable&) = delete;
    DBTable& operator=(const DBTable&) = delete;

    // The cached row, else the stored one read into the cache, else a new empty row.
    DBRow& operator[](const std::string& uid);
    // The cached row or the shared empty row; never reads the database.
    const DBRow& operator[](const std::string& uid) const;
    bool hasRow(const std::string& uid);
    void find(const std::map<std::string, std::string>& conditions,
              std::list<std::string>& out) const;
    bool checkColumn(const std::string& name) const;
    ReturnCode addColumn(const std::string& name, sqlite_type type);
    // Makes the database table when missing and refreshes the known columns.
    ReturnCode create();
    // Writes every changed row; the first failure is the result.
    ReturnCode save(bool stamp);
    void read();
    void setFromMap(RowsMap& rows);
    ReturnCode remove(const std::string& uid);
    void setModifiedOnAllRows(long t);
    void notify(DBRow* row);

    const std::string& getName() const { return m_name; }
    Librarian* getOwner() const { return m_owner; }
    const std::map<std::string, DBRow*>& getRows() const { return m_rows; }
    // Column name to declared type; names match without regard to case, as in SQLite.
    const std::map<std::string, std::string, SQLText::NameLess>& getColumns() const {
        return m_columns;
    }
    time_t getChangeTime() const { return m_changeTime; }

    static DBRow emptyRow;

  private:
    Librarian* m_owner;
    std::string m_name;
    std::map<std::string, DBRow*> m_rows;
    time_t m_changeTime;
    std::map<std::string, std::string, SQLText::NameLess> m_columns;
};

}  // namespace QZInternal
