#include "DBTable.h"

#include <cstring>

#include "DatabaseSchema.h"
#include "Librarian.h"
#include "SQLText.h"

namespace QZInternal {

DBRow DBTable::emptyRow("", nullptr);

namespace {
const char* const kFixedColumns =
    "id INTEGER PRIMARY KEY, qz_created INTEGER, qz_modified INTEGER, qz_uid TEXT, qz_temp "
    "INTEGER, qz_sideloaded INTEGER, qz_deleted INTEGER";

// The schema script makes the table, and with it the indexes the table has.
bool isScriptTable(const std::string& name) {
    std::string statement = "CREATE TABLE IF NOT EXISTS " + name + " (";
    return std::strstr(db_create_sql, statement.c_str()) != nullptr;
}
}  // namespace

DBTable::DBTable(std::string name, Librarian* owner)
    : m_owner(owner), m_name(std::move(name)), m_changeTime(0) {}

DBTable::~DBTable() {
    for (auto& row : m_rows) {
        delete row.second;
    }
}

DBRow& DBTable::operator[](const std::string& uid) {
    Librarian::ScopedLock lock(m_owner);
    if (m_name.empty() && !m_owner) {
        return emptyRow;
    }
    auto found = m_rows.find(uid);
    if (found != m_rows.end() && found->second) {
        return *found->second;
    }
    DBRow* row = new DBRow(m_name, this);
    delete m_rows[uid];
    m_rows[uid] = row;
    if (m_owner) {
        m_owner->incRowCount(1);
    }
    if (!row->read(uid)) {
        row->setId(uid);
    }
    return *row;
}

const DBRow& DBTable::operator[](const std::string& uid) const {
    Librarian::ScopedLock lock(m_owner);
    auto found = m_rows.find(uid);
    if (found != m_rows.end() && found->second) {
        return *found->second;
    }
    return emptyRow;
}

bool DBTable::hasRow(const std::string& uid) {
    Librarian::ScopedLock lock(m_owner);
    if (m_rows.count(uid)) {
        return true;
    }
    DBRow probe(m_name, this);
    return probe.read(uid);
}

void DBTable::find(const std::map<std::string, std::string>& conditions,
                   std::list<std::string>& out) const {
    for (const auto& row : m_rows) {
        if (row.second && row.second->find(conditions)) {
            out.push_back(row.first);
        }
    }
}

bool DBTable::checkColumn(const std::string& name) const {
    return m_columns.count(name) != 0;
}

ReturnCode DBTable::addColumn(const std::string& name, sqlite_type type) {
    ReturnCode rc = QZ_CHECK_TABLE_AND_COLUMN(m_name, name);
    if (rc.failed()) {
        return rc;
    }
    std::string typeText;
    DataStore::getSQLiteType(type, typeText);
    DataStore::DataStoreAutoTransaction ds(false);
    rc = ds->execute("ALTER TABLE " + SQLText::quoteIdentifier(m_name) + " ADD " +
                     SQLText::quoteIdentifier(name) + " " + typeText);
    if (!rc.failed()) {
        m_columns[name] = typeText;
    }
    return rc;
}

ReturnCode DBTable::create() {
    ReturnCode rc = QZ_CHECK_IDENTIFIER(m_name, "table");
    if (rc.failed()) {
        return rc;
    }
    std::string columns;
    if (!m_rows.empty() && m_rows.begin()->second) {
        m_rows.begin()->second->getColumnString(columns);
    }
    DataStore::DataStoreAutoTransaction ds(false);
    bool made = !ds->checkTable(m_name);
    const std::string table = SQLText::quoteIdentifier(m_name);
    rc = ds->execute("CREATE TABLE IF NOT EXISTS " + table + " (" + kFixedColumns + columns + ")");
    if (rc.failed()) {
        return rc;
    }
    if (made && !isScriptTable(m_name)) {
        // Every row read and every save looks a row up by qz_uid; without an index each lookup
        // reads the whole table. Named and made like the indexes of the script's tables.
        ds->execute("CREATE INDEX IF NOT EXISTS " +
                    SQLText::quoteIdentifier(m_name + "__index_qz_uid") + " ON " + table +
                    " (qz_uid ASC)");
    }
    std::list<std::pair<std::string, std::string>> info;
    ds->getBasicColumnInfo(m_name, info);
    for (const auto& column : info) {
        m_columns.emplace(column.first, column.second);
    }
    return rc;
}

ReturnCode DBTable::save(bool stamp) {
    Librarian::ScopedLock lock(m_owner);
    ReturnCode result = create();
    for (auto& row : m_rows) {
        if (!row.second) {
            continue;
        }
        ReturnCode rc = row.second->save(stamp);
        if (rc.failed() && !result.failed()) {
            result = rc;
        }
    }
    return result;
}

void DBTable::read() {
    RowsMap rows;
    {
        DataStore::DataStoreAutoTransaction ds(false);
        ds->readAll(m_name, rows);
    }
    setFromMap(rows);
}

void DBTable::setFromMap(RowsMap& rows) {
    Librarian::ScopedLock lock(m_owner);
    for (auto& entry : rows) {
        DBRow* row = new DBRow(m_name, this);
        row->setFromMap(entry.second);
        delete m_rows[entry.first];
        m_rows[entry.first] = row;
    }
}

ReturnCode DBTable::remove(const std::string& uid) {
    Librarian::ScopedLock lock(m_owner);
    auto found = m_rows.find(uid);
    if (found != m_rows.end()) {
        delete found->second;
        m_rows.erase(found);
    }
    return ReturnCode(kReturnCode_OK, std::string(), -1);
}

void DBTable::setModifiedOnAllRows(long t) {
    for (auto& row : m_rows) {
        if (row.second) {
            row.second->setModified(t);
        }
    }
}

void DBTable::notify(DBRow*) {
    m_changeTime = std::time(nullptr);
}

}  // namespace QZInternal
