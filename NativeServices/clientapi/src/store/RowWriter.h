// Writes cached rows of one table: the values of each row are bound straight into a kept
// INSERT or UPDATE for its set of columns, so a run of rows with the same columns compiles one
// statement and builds no map per row. The statements are the data store's own: a commit runs
// them inside its transaction; a lone row write holds the store lock for each statement.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ReturnCode.h"
#include "SQLText.h"

namespace QZInternal {

class DataStore;
class DBRow;
class Librarian;
class SQLiteQuery;
class StoredRecord;
struct ReadLayout;

class RowWriter {
  public:
    RowWriter(DataStore& ds, Librarian* lib, const std::string& table);
    ~RowWriter();
    RowWriter(const RowWriter&) = delete;
    RowWriter& operator=(const RowWriter&) = delete;

    // What a write stored: the stamps (seconds) and whether the row was inserted.
    struct Written {
        long created;
        long modified;
        bool inserted;
        // Only with keepHeldRows: the UPDATE changed no row, so the file either holds the row
        // with every value already or lacks it; nothing was inserted.
        bool unconfirmed;
    };

    // Writes the row: an UPDATE by its uid when it is stored, an INSERT when it is not or when
    // no stored row had its uid. An inserted row is created now; the modification time is now
    // when stamp is set and the row's own otherwise. The row itself is not changed. False on a
    // failure, which failure() then holds. held, when given, is the record the file is known
    // to hold for the row now: a stored row that the UPDATE would leave as the record has it
    // is not written at all (no statement runs).
    bool write(const DBRow& row, bool stored, long now, bool stamp, Written* written,
               const StoredRecord* held = nullptr);
    const ReturnCode& failure() const { return m_failure; }
    // From now on an UPDATE leaves alone a stored row that holds every value it would set (as
    // SQLite compares them), and write reports a row the UPDATE did not change as unconfirmed
    // instead of inserting it: the caller tells the rows the file holds from those it lacks,
    // for many rows at once, and writes those again as rows never stored.
    void keepHeldRows() { m_keepHeld = true; }
    // Records the value types of the row's fields as the librarian learns them when a row is
    // written (before the write: what is learnt stays when the write is taken back).
    void learnValueTypes(const DBRow& row);
    // The table's columns and their declared types (DBTable::getColumns), which tell which
    // stored integers an UPDATE's text compares equal to; without them no stored integer
    // does.
    void knowColumns(const std::map<std::string, std::string, SQLText::NameLess>* declared) {
        m_declared = declared;
    }

  private:
    // One kept statement and the columns it was made for, in bind order; for an UPDATE also
    // which of them are set to NULL (empty values).
    struct Kept {
        std::vector<std::string> names;
        std::vector<bool> nulls;
        bool keepHeld = false;
        std::unique_ptr<SQLiteQuery> query;
    };

    // The texts of the own fields for these stamps, in the order of kOwnFields.
    void ownFields(const DBRow& row, long created, long modified);
    bool insert(const DBRow& row);
    bool update(const DBRow& row, bool* found);
    // Whether the UPDATE of the row (own fields already made) would find every value it sets
    // already in the stored row the record is, as SQLite compares them. Only for the row's
    // own record.
    bool holds(const DBRow& row, const StoredRecord& record);
    // Whether the stored cell is what binding the text would store there.
    bool cellHolds(const StoredRecord& record, size_t column, std::string_view text);
    // 1 when the record's column has numeric affinity, 0 when not, -1 when not known.
    int affinity(const StoredRecord& record, size_t column);
    // Binds the values in order, those marked NULL left out, then extra when given; steps.
    bool bindAndStep(SQLiteQuery& query, const std::string* extra, int* changes);
    bool fail(const ReturnCode& failure);
    // The kept statement for these columns, made anew when they differ from the last ones.
    bool prepare(Kept& kept, bool forUpdate);

    DataStore& m_ds;
    Librarian* m_lib;
    std::string m_table;
    // The columns and values of the row being written, in bind order.
    std::vector<const std::string*> m_names;
    std::vector<std::string_view> m_values;
    std::vector<bool> m_nulls;
    std::string m_own[4];
    // The last stamps turned into text, which most rows of a commit share.
    long m_createdSeconds;
    long m_modifiedSeconds;
    Kept m_insert;
    Kept m_update;
    // Fields whose value type is known, so need not be learnt again.
    std::unordered_set<std::string> m_typed;
    // Fields recorded with no type: only a value of a type teaches them one.
    std::unordered_set<std::string> m_untyped;
    // The fields of the row walked last, and which of them were left with no type.
    std::vector<std::string> m_walked;
    std::vector<bool> m_walkedUntyped;
    bool m_keepHeld = false;
    const std::map<std::string, std::string, SQLText::NameLess>* m_declared = nullptr;
    // Per column of the layout last compared: what affinity() answers, -2 not asked yet.
    const ReadLayout* m_affinityLayout = nullptr;
    std::vector<signed char> m_numeric;
    ReturnCode m_failure;
};

}  // namespace QZInternal
