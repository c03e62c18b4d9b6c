// Every row of one table as one read found it, for the table's cache to answer, without a
// statement, what the database would answer while the file still holds what was read: whether
// a uid is stored and which row it is, and which rows' columns equal given texts as SQLite
// compares them. A DBTable reads one once its lookups have cost more statements than reading
// the whole table (DBTable::load); its records are those of the cached rows made from it.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "HashIndex.h"
#include "SQLText.h"
#include "StoreVersion.h"
#include "StoredRecord.h"

namespace QZInternal {

class DataStore;

class TableSnapshot {
  public:
    // How SQLite compares a column with a text (its affinity, from the declared type), and
    // whether its collation is the binary one.
    struct Column {
        enum Affinity { kText, kNumeric, kNone } affinity = kNone;
        bool binary = false;
    };

    // records: every row in rowid order; columns: the declared type of each column by name.
    TableSnapshot(std::vector<std::shared_ptr<const StoredRecord>> records,
                  std::map<std::string, Column, SQLText::NameLess> columns,
                  const StoreVersion& version);
    TableSnapshot(const TableSnapshot&) = delete;
    TableSnapshot& operator=(const TableSnapshot&) = delete;

    // The affinity SQLite gives a column of that declared type.
    static Column::Affinity affinityOf(const std::string& declaredType);

    // Whether the file still holds what was read.
    bool holds(DataStore& ds) const;
    size_t size() const { return m_records.size(); }
    // The row a read of the uid finds (of two with one uid the first); null when none is.
    const std::shared_ptr<const StoredRecord>* find(const std::string& uid) const;
    // Appends the uid of every row whose columns equal the texts, as "WHERE a = ? AND b = ?"
    // with the texts bound would select them; false (nothing appended) when that is not
    // certain here (a column unknown or with another collation, a number not in its plain
    // form), and the caller asks the database.
    bool select(const std::map<std::string, std::string>& conditions,
                std::list<std::string>& out) const;

  private:
    // One comparison rule per condition column: its place in the records and its affinity.
    struct Rule {
        int column;
        Column::Affinity affinity;
    };
    // The rows by the hash of their key under one set of columns (the conditions' names): one
    // flat array, not a node and a list per distinct key, so that a lookup in a large table
    // touches a line or two and making the index allocates nothing per row. A hash names
    // candidates only; each is checked against the conditions' texts cell by cell. The rules
    // of the columns are kept with it: they depend on the names alone.
    struct Index {
        HashIndex rows;
        std::vector<Rule> rules;
    };

    // The text a record's cell stands for in comparisons under the rule (for a real, its
    // integer's plain form, made in scratch); false when no text bound to the comparison can
    // equal it.
    static bool cellText(const StoredRecord& record, const Rule& rule, std::string& scratch,
                         std::string_view& text);
    // Whether the condition's text can be answered here under the rule.
    static bool usableValue(const std::string& value, const Rule& rule);
    // Whether the record's cell equals the condition's text (already found usable).
    static bool cellEquals(const StoredRecord& record, const Rule& rule, const std::string& value);
    // The hash of a key of texts, one part after the other.
    static size_t addToKey(size_t key, std::string_view part);
    static void appendPart(std::string& key, const char* data, size_t size);

    std::vector<std::shared_ptr<const StoredRecord>> m_records;
    // The records whose uid is a stored text, by the hash of the uid.
    HashIndex m_byUid;
    std::map<std::string, Column, SQLText::NameLess> m_columns;
    StoreVersion m_version;
    // Built on first use, keyed by the condition columns' names joined.
    mutable std::map<std::string, Index> m_indexes;
};

}  // namespace QZInternal
