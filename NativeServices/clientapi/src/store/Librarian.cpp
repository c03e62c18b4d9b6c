// The librarian itself: singleton, guard, table caches, writing back and the row cap.
#include "Librarian.h"

#include <sqlite3.h>

#include <ctime>
#include <set>
#include <vector>

#include "Logger.h"
#include "RowWriter.h"
#include "SQLText.h"

namespace QZInternal {

Librarian* Librarian::instance = nullptr;
QZUtil::CriticalSection Librarian::initCS;
DBTable Librarian::emptyTable("", nullptr);
const std::string Librarian::dataElementName = "qz_data";

namespace {
const unsigned int kMinimumRowMax = 20;
}

Librarian::Librarian()
    : m_linkTableName("qz_internal_link_table"),
      m_keyValueTableName("qz_internal_key_value_table"),
      m_analyticsTableName("qz_analytics_value_table"),
      m_removeTableName("qz_internal_remove_table"),
      m_valueTypesTableName("qz_value_types_table"),
      m_refCount(1),
      m_deleting(false),
      m_valueTypesGeneration(0),
      m_rowMax(0),
      m_rowCount(0),
      m_lockDepth(0),
      m_linkLookups(0),
      m_linkWholeReadAt(DBTable::kWholeReadAfter),
      m_batchWrites(0) {}

Librarian::~Librarian() {
    _clear(m_tables);
    _clear(m_syncTables);
}

Librarian* Librarian::getInstance() {
    QZUtil::AutoScopedCriticalSection guard(initCS);
    if (!instance) {
        instance = new Librarian();
    } else {
        ++instance->m_refCount;
    }
    return instance;
}

void Librarian::release() {
    QZUtil::AutoScopedCriticalSection guard(initCS);
    --m_refCount;
}

void Librarian::lock() {
    // A hold nested in one of this thread's own only counts: a field read nests four layers
    // of holds, and each turn of the mutex cost more than the read. Only lock takes m_cs.
    if (m_cs.heldByThisThread()) {
        ++m_lockDepth;
        return;
    }
    m_cs.enter();
    if (m_lockDepth++ == 0) {
        DataStore::holdReads();
    }
}

void Librarian::unlock() {
    if (m_lockDepth > 1) {
        --m_lockDepth;
        return;
    }
    m_lockDepth = 0;
    // Still under the lock: the data store cannot be shut down meanwhile.
    DataStore::releaseReads();
    m_cs.exit();
}

// ---------------------------------------------------------------------------------------------
// Tables

DBTable& Librarian::operator[](const std::string& tableName) {
    return *getTableFromMap(tableName, m_tables);
}

const DBTable& Librarian::operator[](const std::string& tableName) const {
    auto found = m_tables.find(tableName);
    if (found != m_tables.end() && found->second) {
        return *found->second;
    }
    return emptyTable;
}

DBTable* Librarian::getTableFromMap(const std::string& tableName, TableMap& cache) {
    ScopedLock lock(this);
    if (m_databaseName.empty()) {
        return &emptyTable;
    }
    auto found = cache.find(tableName);
    if (found != cache.end() && found->second) {
        return found->second;
    }
    if (QZ_CHECK_IDENTIFIER(tableName, "table").failed()) {
        return &emptyTable;
    }
    DBTable* table = new DBTable(tableName, this);
    // Only the main cache reads tables whole: the sync cache holds what a merge brings.
    table->setWholeReads(&cache == &m_tables);
    cache[tableName] = table;
    DataStore::DataStoreAutoTransaction ds(false);
    if (!ds->checkTable(tableName)) {
        table->create();
    }
    return table;
}

void Librarian::setFromMap(std::map<std::string, RowsMap>& data) {
    ScopedLock lock(this);
    for (auto& entry : data) {
        DBTable* table = new DBTable(entry.first, this);
        // Callers may still hold the table it replaces, so that one is freed only with the
        // librarian; its unsaved changes are not written.
        auto found = m_tables.find(entry.first);
        if (found != m_tables.end() && found->second) {
            m_replacedTables.push_back(found->second);
        }
        m_tables[entry.first] = table;
        table->setFromMap(entry.second);
    }
}

// ---------------------------------------------------------------------------------------------
// Writing back and clearing

ReturnCode Librarian::save(TableMap& cache, bool stamp) {
    ScopedLock lock(this);
    bool retry = false;
    ReturnCode result = saveOnce(cache, stamp, true, &retry);
    if (retry) {
        // Another program began to write while this one read: a transaction of its own.
        result = saveOnce(cache, stamp, false, &retry);
    }
    return result;
}

ReturnCode Librarian::saveOnce(TableMap& cache, bool stamp, bool continueRead, bool* retry) {
    // One transaction from the first lookup to the last write: the reads held under this lock
    // go on as the commit's transaction, and an outer transaction guard is joined. The commit's
    // own writes sit in a savepoint, so a failure takes back exactly them and the rows stay
    // flagged for the next commit.
    *retry = false;
    DataStore::DataStoreAutoTransaction ds(false);
    bool continued = false;
    ReturnCode result = ds->begin(continueRead, &continued);
    // The rows looked up in this transaction, with nothing written since, need no lookup.
    unsigned long long epoch = result.failed() ? 0 : ds->readEpoch();
    // First what every table needs (columns, value types, which rows are stored), then the
    // rows' writes, in a savepoint of their own.
    std::vector<std::pair<DBTable*, DBTable::SavePlan>> plans;
    // A second table of the same name in another spelling writes to the same rows.
    std::set<std::string, SQLText::NameLess> names;
    for (auto entry = cache.begin(); !result.failed() && entry != cache.end(); ++entry) {
        if (entry->second) {
            bool first = names.insert(entry->first).second;
            plans.emplace_back(entry->second, DBTable::SavePlan());
            result = entry->second->planSave(first ? epoch : 0, plans.back().second);
        }
    }
    if (!result.failed()) {
        result = ds->execute("SAVEPOINT qz_commit");
    }
    bool savepoint = !result.failed();
    std::vector<DBTable::Saved> saved;
    long now = static_cast<long>(std::time(nullptr));
    for (auto plan = plans.begin(); savepoint && !result.failed() && plan != plans.end(); ++plan) {
        result = plan->first->writeSave(plan->second, stamp, now, saved);
    }
    plans.clear();
    if (result.failed() && savepoint) {
        ds->execute("ROLLBACK TO qz_commit");
    }
    if (savepoint) {
        ds->execute("RELEASE qz_commit");
    }
    ReturnCode committed = ds->commit();
    if (!result.failed()) {
        result = committed;
    }
    if (result.failed()) {
        // Columns added inside the commit are gone again.
        for (auto& entry : cache) {
            if (entry.second) {
                entry.second->forgetColumns();
            }
        }
        // A read lock cannot always become a write lock: SQLite refuses at once when another
        // program waits to commit. Then the commit is tried once more from no lock.
        *retry = continued && (result.GetExtendedCode() & 0xFF) == SQLITE_BUSY;
        if (!*retry) {
            result.Log("Librarian", QZUtil::kLogLevel_Error);
        }
        return result;
    }
    for (const DBTable::Saved& done : saved) {
        done.row->markSaved(done.created, done.modified);
    }
    return result;
}

ReturnCode Librarian::commit(bool stamp) {
    return save(m_tables, stamp);
}

ReturnCode Librarian::commitSync() {
    ScopedLock lock(this);
    ReturnCode rc = save(m_syncTables, false);
    _clear(m_syncTables);
    return rc;
}

void Librarian::_clear(TableMap& cache) {
    ScopedLock lock(this);
    for (auto& entry : cache) {
        delete entry.second;
    }
    cache.clear();
    if (&cache == &m_tables) {
        dropLinkSnapshot();
        m_linkWholeReadAt = DBTable::kWholeReadAfter;
        for (DBTable* table : m_replacedTables) {
            delete table;
        }
        m_replacedTables.clear();
    }
}

void Librarian::clear() {
    _clear(m_tables);
    m_rowCount = 0;
}

// ---------------------------------------------------------------------------------------------
// Row cap

ReturnCode Librarian::setRowMax(unsigned int rows) {
    if (rows != 0 && rows < kMinimumRowMax) {
        ReturnCode rc(kReturnCode_IllegalArgumentException, __FILE__, __LINE__);
        rc.m_info =
            QZUtil::format("attempted to set rowMax unreasonably low. Use a value greater than %u",
                           kMinimumRowMax);
        rc.Log("Librarian", QZUtil::kLogLevel_Error);
        return rc;
    }
    m_rowMax = rows;
    QZ_LOG("Librarian", QZUtil::kLogLevel_Debug, "setting librarian row max to %u", rows);
    return ReturnCode(kReturnCode_OK, std::string(), -1);
}

bool Librarian::checkRowCount() {
    if (m_rowMax == 0 || m_rowCount < m_rowMax) {
        return false;
    }
    ScopedLock lock(this);
    // A cache that could not be written is kept: dropping it would lose its pending rows.
    if (save(m_tables, true).failed()) {
        return false;
    }
    _clear(m_tables);
    m_rowCount = 0;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Guard

Librarian::LibrarianAutoLockAndTransaction::LibrarianAutoLockAndTransaction(bool lock,
                                                                            bool transaction)
    : m_lib(Librarian::getInstance()),
      m_dsTransaction(false),
      m_inTransaction(transaction),
      m_locked(lock) {
    if (m_locked) {
        m_lib->lock();
    }
    if (m_inTransaction) {
        m_dsTransaction.startTransaction();
    }
}

Librarian::LibrarianAutoLockAndTransaction::~LibrarianAutoLockAndTransaction() {
    if (m_inTransaction) {
        m_dsTransaction.commitTransaction();
    }
    if (m_locked) {
        m_lib->unlock();
    }
    m_lib->release();
}

void Librarian::LibrarianAutoLockAndTransaction::lock() {
    if (!m_locked) {
        m_lib->lock();
        m_locked = true;
    }
}

void Librarian::LibrarianAutoLockAndTransaction::unlock() {
    if (m_locked) {
        m_lib->unlock();
    }
    m_locked = false;
}

ReturnCode Librarian::LibrarianAutoLockAndTransaction::startTransaction() {
    if (m_inTransaction) {
        return ReturnCode(kReturnCode_OK, std::string(), -1);
    }
    m_inTransaction = true;
    return m_dsTransaction.startTransaction();
}

ReturnCode Librarian::LibrarianAutoLockAndTransaction::commitTransaction() {
    if (!m_inTransaction) {
        return ReturnCode(kReturnCode_OK, std::string(), -1);
    }
    m_inTransaction = false;
    return m_dsTransaction.commitTransaction();
}

}  // namespace QZInternal
