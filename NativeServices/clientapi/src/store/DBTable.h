// The cache of one database table: the rows touched since the cache was last cleared, keyed by
// object identifier, and the columns the database table is known to have.
#pragma once

#include <ctime>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "DBRow.h"
#include "DataStore.h"
#include "ReturnCode.h"
#include "RowIndex.h"
#include "SQLText.h"
#include "TableSnapshot.h"

namespace QZInternal {

class Librarian;
class RowWriter;
class SQLiteQuery;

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

    // A row written by a commit, with the stamps it was written with.
    struct Saved {
        DBRow* row;
        long created;
        long modified;
    };
    // A commit's work for this table, in two steps. planSave adds missing columns, learns the
    // value types of the flagged rows and looks up in one statement which of the flagged rows
    // made in memory are stored; a row found absent in the read epoch knownEpoch (the commit's
    // transaction, not written in since) is not looked up again. writeSave then writes every
    // flagged row, each through a kept statement, stamped with now, and stops at the first
    // failure, which is the result. The rows themselves are not changed: what was written is
    // appended to saved, for the caller to mark once the whole commit holds.
    struct SavePlan {
        std::vector<DBRow*> flagged;
        // Beside each flagged row, the record an open batch knows the file to hold for it
        // (when it is the one the row was read from, and knownEpoch is set), else null: such
        // a row equal to it needs no write.
        std::vector<const StoredRecord*> held;
        std::unordered_set<std::string> stored;
        std::unique_ptr<RowWriter> writer;
    };
    ReturnCode planSave(unsigned long long knownEpoch, SavePlan& plan);
    ReturnCode writeSave(SavePlan& plan, bool stamp, long now, std::vector<Saved>& saved);
    // The known columns are forgotten (a rolled-back commit may have added some); the next
    // create reads them again.
    void forgetColumns() { m_columns.clear(); }
    // Reads the stored row of that uid into a fresh row; false when there is none, and then
    // *absentEpoch the read epoch in which that was found (0 when the read failed or ran
    // outside a transaction).
    bool readInto(DBRow& row, const std::string& uid, unsigned long long* absentEpoch);
    void read();
    void setFromMap(RowsMap& rows);
    ReturnCode remove(const std::string& uid);

    // Whole reads. A table of the main cache whose lookups (rows asked for and not cached,
    // finds) have cost kWholeReadAfter statements reads every stored row in one statement
    // and answers further lookups from what it read while the file holds it unchanged (no
    // write of this program, no commit of another): the statements per table stay bounded
    // however many rows are looked up. After the file changed, the next whole read waits for
    // as many lookups as an eighth of the rows the last one read, so that reading the table
    // again never costs more than the lookups it saves. No table is read whole inside a
    // transaction that has written (a merge): its next write would end the snapshot, and the
    // cache would hold the table for nothing.
    static constexpr unsigned long kWholeReadAfter = 256;
    void setWholeReads(bool allowed) { m_wholeReads = allowed; }
    // For a lookup about to be made: the snapshot of the table while the file holds it, else
    // null, after counting the lookup (and, when one is due, reading the table whole).
    const TableSnapshot* lookupSnapshot();
    // The snapshot while the file holds it, without counting anything; null otherwise.
    const TableSnapshot* currentSnapshot();
    // A caller is about to look up about that many rows of the table that the cache lacks:
    // when as many lookups would have the table read whole, it is read now, before any of
    // them costs a statement.
    void expectLookups(size_t count);
    // Reads the stored rows of the uids in one statement, the first of each uid (as a read of
    // the uid finds it); false when that cannot tell a stored row from an absent one (the
    // table's uid column compares as a number, or the read failed).
    bool readRecords(const std::set<std::string>& uids,
                     std::map<std::string, std::shared_ptr<const StoredRecord>>& out);
    void setModifiedOnAllRows(long t);
    void notify(DBRow* row);
    // The row of that uid may differ from the stored one (see find).
    void notePending(const std::string& uid) { m_pending.insert(uid); }

    const std::string& getName() const { return m_name; }
    // The one copy of a column name, as spelt, that the table's rows point to.
    const std::string* internName(const std::string& name) {
        return &*m_columnNames.insert(name).first;
    }
    Librarian* getOwner() const { return m_owner; }
    // The cached rows by uid, in no order; an entry may be without a row.
    typedef RowIndex Rows;
    const Rows& getRows() const { return m_rows; }
    // Column name to declared type; names match without regard to case, as in SQLite.
    const std::map<std::string, std::string, SQLText::NameLess>& getColumns() const {
        return m_columns;
    }
    time_t getChangeTime() const { return m_changeTime; }

    static DBRow emptyRow;

  private:
    // A row that a commit writes: changed, and holding what the file may not.
    static bool isFlagged(const DBRow& row);
    // A column of the row that the table is not known to have. complete holds the layouts
    // found to lack none, known the last set of column names found to lack none.
    bool lacksColumn(const DBRow& row, std::set<const ReadLayout*>& complete,
                     std::vector<const std::string*>& known) const;
    // The uids of the list that the database holds.
    ReturnCode findStored(const std::vector<const std::string*>& uids,
                          std::unordered_set<std::string>& stored) const;
    void refreshReadLayout(const SQLiteQuery& query);
    // The cache's entry of the uid, made (without a row) when missing; good until the next
    // entry is made or removed.
    DBRow*& entry(const std::string& uid) { return m_rows.emplace(uid); }
    // What is known of the result columns of a SELECT * of this table, as a row reads them.
    std::shared_ptr<const ReadLayout> layoutOf(const SQLiteQuery& query) const;
    // Reads every row into a new snapshot; false (and the next try put off) when it cannot.
    bool readWhole();
    void dropSnapshot();
    // Inside a transaction that has written.
    static bool writing();

    Librarian* m_owner;
    std::string m_name;
    // The column names the rows point to; the rows go first (in the destructor's body).
    std::unordered_set<std::string> m_columnNames;
    // Hashed: a merge looks up and adds rows by the thousand, and only a commit needs them in
    // uid order (it writes them in that order), which it sorts for itself. Flat: opening a
    // large library looks up every row of several tables, each lookup a line or two of memory.
    Rows m_rows;
    // The uids of cached rows that may hold what the database does not (made in memory or
    // flagged since read). find looks only at these: every other cached row holds what the
    // database holds, which the caller's query finds, and scanning the whole cache for every
    // lookup made opening a large library quadratic. Entries that are clean again or no longer
    // cached are dropped when find meets them. Hashed: a merge adds one per new row; find sorts
    // what it finds.
    mutable std::unordered_set<std::string> m_pending;
    time_t m_changeTime;
    std::map<std::string, std::string, SQLText::NameLess> m_columns;
    // "SELECT * ... WHERE qz_uid = ?" of this table and what is known of its result columns:
    // valid for the statement it was read from as long as SQLite has not compiled that again
    // and the librarian's recorded types are of generation m_typesGeneration.
    std::string m_readSql;
    std::shared_ptr<const ReadLayout> m_readLayout;
    unsigned long long m_layoutSerial;
    int m_layoutReprepares;
    unsigned long long m_typesGeneration;
    bool m_wholeReads;
    std::unique_ptr<TableSnapshot> m_snapshot;
    // Lookups that cost a statement since the table was made or last read whole.
    unsigned long m_lookups;
    // The count of lookups at which a whole read pays.
    unsigned long m_wholeReadAt;
};

}  // namespace QZInternal
