// Opening, emptying, dropping, shutting down and removing the database.
#include <cerrno>
#include <cstdio>
#include <set>

#include "DatabaseSchema.h"
#include "File.h"
#include "Librarian.h"
#include "Logger.h"
#include "SQLText.h"

namespace QZInternal {

namespace {
ReturnCode ok() {
    return ReturnCode(kReturnCode_OK, std::string(), -1);
}

ReturnCode stillReferenced(int refs, const char* file, int line) {
    QZ_LOG("Librarian", QZUtil::kLogLevel_Error,
           "Tried to deleteInstance with refs > 0; %d outstanding ref(s).  NOT deleting "
           "instance!!",
           refs);
    return ReturnCode(kReturnCode_DataStoreException, file, line);
}
}  // namespace

std::list<std::string> Librarian::userTableNames() {
    std::list<std::string> names;
    DataStore::DataStoreAutoTransaction ds(false);
    ds->getTableNames(names);
    std::list<std::string> result;
    std::set<std::string> seen;
    for (const std::string& name : names) {
        // SQLite's own tables cannot be emptied or dropped; a table appears once more for each
        // of its indexes.
        if (SQLText::isInternalSQLiteTable(name) || !seen.insert(name).second) {
            continue;
        }
        result.push_back(name);
    }
    return result;
}

ReturnCode Librarian::init(const std::string& path) {
    if (m_obsoleteTables.empty()) {
        m_obsoleteTables.push_back("LockerItem");
        m_obsoleteTables.push_back("LendingData");
    }
    _clear(m_tables);
    m_rowCount = 0;
    ReturnCode rc = setDatabase(path);
    if (rc != kReturnCode_OK) {
        return rc;
    }
    DataStore::DataStoreAutoTransaction ds(false);
    ds->execute("PRAGMA synchronous = OFF");
    ReturnCode schema = ds->execute(db_create_sql);
    rc = initValueTypesTable();
    ds->execute("PRAGMA synchronous = ON");
    if (schema.failed()) {
        // A database without its tables cannot serve the store.
        schema.m_info = "could not create the schema: " + schema.GetInfo();
        schema.Log("Librarian", QZUtil::kLogLevel_Error);
        return schema;
    }
    return rc;
}

ReturnCode Librarian::setDatabase(const std::string& path) {
    ScopedLock lock(this);
    m_databaseName = path;
    DataStore::DataStoreAutoTransaction ds(false);
    ReturnCode rc = ds->init(path);
    if (rc.failed()) {
        // No database is open: lookups give the empty table, as before any init.
        m_databaseName.clear();
    }
    return rc;
}

ReturnCode Librarian::shutdown(bool dropDatabase) {
    QZ_LOG("Librarian", QZUtil::kLogLevel_Info, "Shutting down...");
    ScopedLock lock(this);
    if (!m_databaseName.empty()) {
        // The sync cache holds server objects not yet merged; it is discarded, not written.
        save(m_tables, true);
        flushTemp();
        _clear(m_tables);
        _clear(m_syncTables);
        m_rowCount = 0;
    }
    if (dropDatabase) {
        QZ_LOG("Librarian", QZUtil::kLogLevel_Info, "Dropping database!!!");
        dropAllTables(true);
    }
    ReturnCode rc = DataStore::deleteInstance();
    if (rc.failed()) {
        QZ_LOG("Librarian", QZUtil::kLogLevel_Error, "DataStore::deleteInstance() failed");
        rc.Log("Librarian", QZUtil::kLogLevel_Error);
    }
    m_databaseName.clear();
    QZ_LOG("Librarian", QZUtil::kLogLevel_Succ, "Completed shutting down.");
    return rc;
}

ReturnCode Librarian::deleteInstance() {
    // The instance lock is innermost (every guard counts a reference while the librarian lock
    // may be held), so the shutdown, which takes the librarian lock, runs between two holds of
    // it; a second deletion at the same time is refused.
    Librarian* lib = nullptr;
    {
        QZUtil::AutoScopedCriticalSection guard(initCS);
        if (!instance || instance->m_deleting) {
            return ReturnCode(kReturnCode_DataStoreException, __FILE__, __LINE__);
        }
        if (instance->m_refCount > 0) {
            return stillReferenced(instance->m_refCount, __FILE__, __LINE__);
        }
        lib = instance;
        lib->m_deleting = true;
    }
    bool shut = lib->shutdown(false) == kReturnCode_OK;
    {
        QZUtil::AutoScopedCriticalSection guard(initCS);
        lib->m_deleting = false;
        if (!shut) {
            return ReturnCode(kReturnCode_DataStoreException, __FILE__, __LINE__);
        }
        if (lib->m_refCount > 0) {
            // Taken again while it shut down: it stays, without a database.
            return stillReferenced(lib->m_refCount, __FILE__, __LINE__);
        }
        instance = nullptr;
    }
    delete lib;
    return ok();
}

ReturnCode Librarian::removeDatabase() {
    ScopedLock lock(this);
    {
        // Only the connection is closed: the data store stays and answers 1042 until the next
        // init, so callers holding a guard (and with it a data-store reference) can remove.
        DataStore::DataStoreAutoTransaction ds(false);
        ReturnCode closed = ds->shutdown();
        if (closed.failed()) {
            closed.m_info = "could not close the database before removing it";
            closed.Log("Librarian", QZUtil::kLogLevel_Error);
            return closed;
        }
    }
    int removed = std::remove(m_databaseName.c_str());
    ReturnCode rc = ReturnCode::GetReturnCodeFromErrno(
        removed == 0 ? 0 : errno, kReturnCode_GenericStdCError, __FILE__, __LINE__);
    if (rc.failed()) {
        rc.m_info = QZUtil::format("could not remove the database file %s", m_databaseName.c_str());
        rc.Log("Librarian", QZUtil::kLogLevel_Error);
        return rc;
    }
    // A journal left behind would be replayed into the next database of that name.
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        std::remove((m_databaseName + suffix).c_str());
    }
    _clear(m_tables);
    _clear(m_syncTables);
    m_rowCount = 0;
    m_obsoleteTables.clear();
    m_databaseName.clear();
    return rc;
}

ReturnCode Librarian::dropAllTables(bool all) {
    save(m_tables, true);
    _clear(m_tables);
    m_rowCount = 0;
    DataStore::DataStoreAutoTransaction ds(true);
    std::list<std::string> names;
    ReturnCode rc = ds->read("select tbl_name from sqlite_master;", names);
    if (rc.failed()) {
        rc.m_info = "[Librarian::dropAllTables]  attempting to read table-names";
        rc.Log("Librarian", QZUtil::kLogLevel_Error);
        return rc;
    }
    std::set<std::string> dropped;
    for (const std::string& name : names) {
        if (SQLText::isInternalSQLiteTable(name) || dropped.count(name)) {
            continue;
        }
        bool obsolete = false;
        for (const std::string& old : m_obsoleteTables) {
            obsolete = obsolete || old == name;
        }
        if (!all && !obsolete) {
            continue;
        }
        QZ_LOG("Librarian", QZUtil::kLogLevel_Info,
               "[Librarian::dropAllTables]  dropping tablename: [%s]", name.c_str());
        rc = ds->execute("drop table if exists " + SQLText::quoteIdentifier(name) + ";");
        if (rc.failed()) {
            rc.m_info = QZUtil::format(
                "[Librarian::dropAllTables]  attempting to drop table-name:[%s]", name.c_str());
            rc.Log("Librarian", QZUtil::kLogLevel_Error);
            return rc;
        }
        dropped.insert(name);
    }
    return ok();
}

ReturnCode Librarian::flushAll(bool includeSideloaded, bool includeKeyValueTable) {
    return flushAllExcept(includeSideloaded, includeKeyValueTable, std::set<ObjectRef>());
}

ReturnCode Librarian::flushAllExcept(bool includeSideloaded, bool includeKeyValueTable,
                                     const std::set<ObjectRef>& keep) {
    ScopedLock lock(this);
    // Rows waiting in the cache are stored first; when they cannot be, nothing is emptied and
    // they stay pending (dropping the cache would lose them).
    ReturnCode saved = save(m_tables, true);
    if (saved.failed()) {
        saved.m_info = "flushAll: pending rows not written, nothing emptied";
        saved.Log("Librarian", QZUtil::kLogLevel_Error);
        return saved;
    }
    _clear(m_tables);
    m_rowCount = 0;
    std::set<ObjectRef> kept = keep;
    for (const ObjectRef& ref : keep) {
        walkDescendants(ref.second, ref.first,
                        [&kept](const ObjectRef& descendant) { kept.insert(descendant); });
    }
    // All tables in one transaction: a failure leaves the store as it was.
    ReturnCode result = writeAtomically("qz_flush", [&](DataStore& ds) {
        return emptyTables(ds, includeSideloaded, includeKeyValueTable, kept);
    });
    if (result.failed()) {
        result.m_info = "flushAll: nothing emptied";
        result.Log("Librarian", QZUtil::kLogLevel_Error);
        return ReturnCode(kReturnCode_DataStoreException, __FILE__, __LINE__);
    }
    return ok();
}

ReturnCode Librarian::emptyTables(DataStore& ds, bool includeSideloaded, bool includeKeyValueTable,
                                  const std::set<ObjectRef>& kept) {
    std::set<std::string> keptTables;
    for (const ObjectRef& ref : kept) {
        keptTables.insert(ref.second);
    }
    ReturnCode result = ok();
    const std::string keptRows = "temp.qz_flush_keep";
    if (!kept.empty()) {
        result = ds.execute("CREATE TEMP TABLE IF NOT EXISTS qz_flush_keep (name TEXT, uid TEXT)");
        if (!result.failed()) {
            result = ds.execute("DELETE FROM " + keptRows);
        }
        for (auto ref = kept.begin(); !result.failed() && ref != kept.end(); ++ref) {
            result = ds.execute("INSERT INTO " + keptRows + " (name, uid) VALUES (?, ?)",
                                {ref->second, ref->first});
        }
    }
    std::list<std::string> names;
    if (!result.failed()) {
        names = userTableNames();
    }
    for (auto name = names.begin(); !result.failed() && name != names.end(); ++name) {
        if (*name == m_keyValueTableName && !includeKeyValueTable) {
            continue;
        }
        // The columns stay, and so do their types (kept rows are read by them).
        if (*name == m_valueTypesTableName) {
            continue;
        }
        std::list<std::string> conditions;
        std::list<std::string> binds;
        if (!includeSideloaded) {
            std::list<std::string> columns;
            ds.getColumnNames(*name, columns);
            for (const std::string& column : columns) {
                if (column == "qz_sideloaded") {
                    conditions.push_back("(qz_sideloaded IS NULL OR qz_sideloaded = 0)");
                    break;
                }
            }
        }
        if (*name == m_linkTableName && !kept.empty()) {
            // The links below a kept row stay with it.
            conditions.push_back("NOT EXISTS (SELECT 1 FROM " + keptRows +
                                 " k WHERE k.name = p_name AND k.uid = p_id)");
        } else if (keptTables.count(*name)) {
            conditions.push_back("qz_uid NOT IN (SELECT uid FROM " + keptRows + " WHERE name = ?)");
            binds.push_back(*name);
        }
        std::string sql = "delete from " + SQLText::quoteIdentifier(*name);
        for (auto condition = conditions.begin(); condition != conditions.end(); ++condition) {
            sql += (condition == conditions.begin() ? " WHERE " : " AND ") + *condition;
        }
        result = ds.execute(sql, binds);
    }
    if (!kept.empty() && !result.failed()) {
        result = ds.execute("DROP TABLE " + keptRows);
    }
    return result;
}

ReturnCode Librarian::writeAtomically(const char* savepoint,
                                      const std::function<ReturnCode(DataStore&)>& writes) {
    // Joins an outer transaction; the writes sit in a savepoint of their own, so a failure
    // takes back exactly them.
    DataStore::DataStoreAutoTransaction ds(false);
    ReturnCode result = ds->begin();
    std::string name = SQLText::quoteIdentifier(savepoint);
    if (!result.failed()) {
        result = ds->execute("SAVEPOINT " + name);
    }
    bool opened = !result.failed();
    if (opened) {
        result = writes(*ds.getDataStore());
    }
    if (result.failed() && opened) {
        ds->execute("ROLLBACK TO " + name);
    }
    if (opened) {
        ds->execute("RELEASE " + name);
    }
    ReturnCode committed = ds->commit();
    return result.failed() ? result : committed;
}

std::list<std::string> Librarian::changedAfter(const std::string& table, long long afterMs) {
    std::list<std::string> uids;
    if (QZ_CHECK_IDENTIFIER(table, "table").failed()) {
        return uids;
    }
    DataStore::DataStoreAutoTransaction ds(false);
    if (ds->checkTable(table)) {
        ds->read("SELECT qz_uid FROM " + SQLText::quoteIdentifier(table) + " WHERE qz_modified > ?",
                 {std::to_string(afterMs)}, uids);
    }
    return uids;
}

ReturnCode Librarian::flushTemp() {
    DataStore::DataStoreAutoTransaction ds(false);
    for (const std::string& name : userTableNames()) {
        // Tables without the column have no temporary rows; asking would only log an error.
        std::list<std::string> columns;
        ds->getColumnNames(name, columns);
        bool hasTemp = false;
        for (const std::string& column : columns) {
            hasTemp = hasTemp || column == "qz_temp";
        }
        if (hasTemp) {
            ds->execute("delete FROM " + SQLText::quoteIdentifier(name) +
                        " WHERE qz_temp IS NOT NULL AND qz_temp = 1");
        }
    }
    return ok();
}

}  // namespace QZInternal
