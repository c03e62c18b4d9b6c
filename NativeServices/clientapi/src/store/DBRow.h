// The cached form of one stored object: its columns as values, its identifier ("qz_uid"), its
// time stamps and deleted flag, whether it was changed for the user or only internally, and
// whether it is known to be stored (read from the database or saved), so that saving it needs
// no query to decide between insert and update.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "DBValue.h"
#include "DataStore.h"
#include "ReadLayout.h"
#include "ReturnCode.h"
#include "SQLText.h"
#include "StoredRecord.h"

namespace QZInternal {

class DBTable;
class Librarian;
class SQLiteQuery;

class DBRow {
  public:
    // One column made a value: its name (the row's spelling, held once per table) and value.
    // A column keeps its place in memory while the row lives, so a value asked for stays valid
    // when other columns are added.
    class Column {
      public:
        template <typename... Args>
        Column(const std::string* name, Args&&... args)
            : m_name(name), value(std::forward<Args>(args)...) {}
        const std::string& name() const { return *m_name; }
        void rename(const std::string* name) { m_name = name; }

      private:
        const std::string* m_name;

      public:
        DBValue value;
    };
    // The columns made as values, in name order; names match without regard to case, as in
    // SQLite.
    typedef std::vector<Column*> Columns;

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
    const std::string& getTableName() const { return *m_tableName; }
    DBTable* getTable() const { return m_table; }
    void setModified(long t);
    void setIsModified(bool modified);
    void setIsQzModified(bool modified);
    // Whether the cached row may hold what the database does not: made in memory, or a column
    // set or the row flagged since it was read or saved. (A read row is flagged as internally
    // changed, so the flags alone do not tell.) Only such rows are written by a commit.
    bool isPending() const { return !m_stored || m_dirty; }
    void setDeleted(bool deleted) { m_deleted = deleted; }
    void setId(const std::string& id) { m_id = id; }
    void setCreated(long t) { m_created = t; }

    void notify(DBValue* value, bool userChange);

    // The column's value, made empty when the row lacks it (the shared missing value for a row
    // without a table). "NAME" and "name" are the same column; the first spelling is kept.
    // A row read from the database holds its columns as the read found them (a StoredRecord)
    // and makes the value of a column only when it is first asked for.
    DBValue& operator[](const std::string& name);
    const DBValue& operator[](const std::string& name) const;
    bool hasColumn(const std::string& name) const;
    // Every column as a value (each made now when still only read).
    const Columns& getColumns() const;
    // The spelling the row holds the column under; null when it has no such column.
    const std::string* spelling(const std::string& name) const;
    // Every column in name order, without making values of those still only read:
    // visit(name, text, SQL type, value type).
    template <typename Visit>
    void forEachColumn(Visit visit) const {
        SQLText::NameLess less;
        const ReadLayout* layout = m_record ? &m_record->layout() : nullptr;
        size_t n = layout ? layout->order.size() : 0;
        size_t k = 0;
        auto built = m_columns.begin();
        while (built != m_columns.end() || k < n) {
            if (k < n) {
                size_t column = static_cast<size_t>(layout->order[k]);
                const std::string& name = layout->names[column];
                if (built == m_columns.end() || less(name, (*built)->name())) {
                    visit(name,
                          std::string_view(m_record->textData(column), m_record->textSize(column)),
                          SQL_TEXT, layout->types[column]);
                    ++k;
                    continue;
                }
                if (!less((*built)->name(), name)) {
                    ++k;  // made a value: the value is the column
                }
            }
            const DBValue& value = (*built)->value;
            visit((*built)->name(), std::string_view(value.getText()), value.getType(),
                  value.getValueType());
            ++built;
        }
    }
    // The columns made as values so far, and the record that holds the others (null when
    // every column is a value); together they are the row's columns.
    const Columns& getBuiltColumns() const { return m_columns; }
    const StoredRecord* getRecord() const { return m_record.get(); }

    bool find(const std::map<std::string, std::string>& conditions) const;
    std::set<std::string> getKeys() const;
    void getColumnString(std::string& out) const;
    void toMap(RowMap& out) const;
    void setFromMap(RowMap& values);
    // The same, moving the texts into the row; values is left empty.
    void takeFromMap(RowMap& values);

    bool read(const std::string& uid);
    ReturnCode create(bool stamp);
    ReturnCode update(bool stamp);
    // Writes the row when it is flagged; the flags are cleared only when the write succeeded,
    // so a failed row stays pending.
    ReturnCode save(bool stamp);

    bool isStored() const { return m_stored; }
    void setStored(bool stored) { m_stored = stored; }
    // The row was just read from the database: stored, and holding what it holds.
    void markRead() {
        m_stored = true;
        m_dirty = false;
    }
    // The read epoch (SQLiteDatabase::readEpoch) in which the database was found not to hold
    // the row; 0 when that is not known.
    unsigned long long getAbsentEpoch() const { return m_absentEpoch; }
    void setAbsentEpoch(unsigned long long epoch) { m_absentEpoch = epoch; }
    // A write of the row succeeded with these stamps: it is stored and no longer flagged.
    void markSaved(long created, long modified);
    // Fills the row from the current result row, as setFromMap does from a map.
    void loadFromQuery(const SQLiteQuery& query, const std::shared_ptr<const ReadLayout>& layout);
    // Fills a fresh row from a record of its table read before (a TableSnapshot's), as
    // loadFromQuery would from the same result row.
    void loadFromRecord(const std::shared_ptr<const StoredRecord>& record);

    // The fields the row writes from its own members: qz_created, qz_modified, qz_uid,
    // qz_deleted (in any case of letters).
    static bool isOwnField(const std::string& name);

    static DBValue noValue;

  private:
    Librarian* owner() const;
    void assign(RowMap& values, bool take);
    void markDirty();
    // Takes the record's columns and the own fields it holds.
    void adopt(const std::shared_ptr<const StoredRecord>& record);
    // The value of the record's column, made and kept (under the column's stored spelling)
    // at that place of the columns.
    DBValue* build(int column, Columns::iterator at) const;
    // Every column the record still holds made a value; the record is let go.
    void buildAll() const;
    // The first column not before the name, and whether it is that column.
    Columns::iterator lowerBound(const std::string& name) const;
    Columns::iterator locate(const std::string& name, bool* present) const;
    // A new column, placed in the name order at that place; its value is made of the arguments.
    template <typename... Args>
    Column* addColumn(Columns::iterator at, const std::string& name, Args&&... args) const;
    // Room for one more column that keeps its place; about as much again as the row holds is
    // set aside at once, at least expected.
    void* reserveColumn(size_t expected) const;
    const std::string* intern(const std::string& name) const;

    // Column storage: blocks of columns, each made for as many as were then expected; a column
    // is never moved or removed before the row goes.
    struct Block {
        Block* next;
        size_t used;
        size_t capacity;
        Column* at(size_t i) { return reinterpret_cast<Column*>(this + 1) + i; }
    };

    DBTable* m_table;
    // The table's name, or the row's own copy (m_own) for a row without a table.
    const std::string* m_tableName;
    // Built lazily from m_record, hence mutable: reading a column of a const row builds it.
    mutable Columns m_columns;
    mutable Block* m_blocks;
    // What a row without a table holds itself: the table's name and the column names (a table
    // holds those of its rows). Apart, so that the many rows of tables do not carry them.
    struct Own {
        std::string tableName;
        std::unordered_set<std::string> names;
    };
    mutable std::unique_ptr<Own> m_own;
    mutable std::shared_ptr<const StoredRecord> m_record;
    long m_created;
    long m_modified;
    bool m_deleted;
    bool m_isModified;
    bool m_isQzModified;
    bool m_stored;
    bool m_dirty;
    unsigned long long m_absentEpoch;
    std::string m_id;
};

}  // namespace QZInternal
