// What the synchronisation needs of the store: the rows changed since an anchor, the stamping
// of merged rows, and row counts for diagnosis.
#include "Librarian.h"
#include "QueryBuilder.h"
#include "SQLText.h"

namespace QZInternal {

// Returns false both for a refused table name and when no row matches. A null changes list makes
// this a pure existence test; otherwise trees are appended to it, and the caller must free them.
bool Librarian::getChanges(const std::string& table, long long anchor, std::list<KVTree*>* changes,
                           bool includeSideloaded, bool knownToServiceOnly) {
    if (QZ_CHECK_IDENTIFIER(table, "table").failed()) {
        return false;
    }
    // The comparison is strict: with anchor 100, a row stamped 100 is left out and one stamped 101
    // is reported. In the clauses below, a deleted row is still reported if it has a guid, unless
    // knownToServiceOnly is set.
    std::string where = "qz_modified > " + std::to_string(static_cast<unsigned long long>(anchor)) +
                        " AND (qz_temp IS NULL OR qz_temp = 0)";
    if (!includeSideloaded) {
        where += " AND (qz_sideloaded IS NULL OR qz_sideloaded = 0)";
    }
    where += knownToServiceOnly ? " AND qz_deleted <> 1 AND guid IS NOT NULL"
                                : " AND (guid IS NOT NULL OR qz_deleted <> 1)";
    QueryBuilder query;
    query.Select()
        .All()
        .From()
        .Expression(SQLText::quoteIdentifier(table))
        .Where()
        .Expression(where);
    RowsMap rows;
    {
        // The inner block ends the transaction before kvtreeFromRow takes the librarian lock,
        // which must come before the data-store lock.
        DataStore::DataStoreAutoTransaction ds(false);
        ds->readAllEx(query.toString(), rows, "qz_uid");
    }
    if (changes) {
        for (const auto& row : rows) {
            changes->push_back(kvtreeFromRow(table, row.first));
        }
    }
    return !rows.empty();
}

ReturnCode Librarian::getChanges(const std::string&, int, ObjectEntry&) {
    return ReturnCode(kReturnCode_OK, std::string(), -1);
}

// Stamps only rows still held in the sync cache, so it has no effect once that cache is cleared.
void Librarian::setModifiedForSyncMap(const std::string& table, int time) {
    auto found = m_syncTables.find(table);
    if (found != m_syncTables.end() && found->second) {
        found->second->setModifiedOnAllRows(time);
    }
}

// Counts include deleted and temporary rows, and lines are appended to out.
ReturnCode Librarian::getSyncItemCounts(std::string& out) {
    DataStore::DataStoreAutoTransaction ds(false);
    for (const std::string& name : userTableNames()) {
        if (name.find("qz_") != std::string::npos) {
            continue;
        }
        std::list<std::string> counted;
        if (ds->read("select count(*) from " + SQLText::quoteIdentifier(name), counted).failed() ||
            counted.empty()) {
            continue;  // no line for a table that cannot be counted
        }
        out += name + ": " + counted.front() + "\n";
    }
    return ReturnCode(kReturnCode_OK, std::string(), -1);
}

}  // namespace QZInternal
