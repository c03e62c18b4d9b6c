// The cached form of one stored object: its columns as values, its identifier ("qz_uid"), its
// time stamps and deleted flag, and whether it was changed for the user or only internally.
#pragma once

#include <map>
#include <set>
#include <string>

#include "DBValue.h"
#include "DataStore.h"
#include "ReturnCode.h"
#include "SQLText.h"

namespace QZInternal {

class DBTable;
class Librarian;

class DBRow {
  public:
    // Column name to value; names match without regard to case, as in SQLite.
    typedef std::map<std::string, DBValue*, SQLText::NameLess> ColumnMap;

    DBRow(const std::string& tableName, DBTable* table);
    ~DBRow();
    DBRow(const DBRow&) = delete;
    DBRow& operator=(const DBRow&) = delete;

    long getCreated() const { return m_created; }
    long getModified() const { return m_modified; }
    bool getDeleted() const { return m_deleted; }
    bool getIsModified() const { return m_isModified; }
    bool getIsQzModified() const { return m_isQzModified; }
    const std::string& getId() const { return m_id; }
    const std::string& getTableName() const { return m_tableName; }
    DBTable* getTable() const { return m_table; }
    void setModified(long t);
    void setIsModified(bool modified) { m_isModified = modified; }
    void setIsQzModified(bool modified) { m_isQzModified = modified; }
    void setDeleted(bool deleted) { m_deleted = deleted; }
    void setId(const std::string& id) { m_id = id; }
    void setCreated(long t) { m_created = t; }

    void notify(DBValue* value, bool userChange);

    // The column's value, made empty when the row lacks it (the shared missing value for a row
    // without a table). "NAME" and "name" are the same column; the first spelling is kept.
    DBValue& operator[](const std::string& name);
    const DBValue& operator[](const std::string& name) const;
    bool hasColumn(const std::string& name) const;
    const ColumnMap& getColumns() const { return m_columns; }

    bool find(const std::map<std::string, std::string>& conditions) const;
    std::set<std::string> getKeys() const;
    void getColumnString(std::string& out) const;
    void toMap(RowMap& out) const;
    void setFromMap(RowMap& values);

    bool read(const std::string& uid);
    ReturnCode create(bool stamp);
    ReturnCode update(bool stamp);
    ReturnCode save(bool stamp);

    static DBValue noValue;

  private:
    Librarian* owner() const;

    DBTable* m_table;
    std::string m_tableName;
    ColumnMap m_columns;
    long m_created;
    long m_modified;
    bool m_deleted;
    bool m_isModified;
    bool m_isQzModified;
    std::string m_id;
};

}  // namespace QZInternal
