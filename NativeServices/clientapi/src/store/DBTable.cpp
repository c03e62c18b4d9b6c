#include "DBTable.h"

#include <algorithm>
#include <cstring>

#include "DatabaseSchema.h"
#include "Librarian.h"
#include "RowWriter.h"
#include "SQLText.h"
#include "SQLiteQuery.h"

namespace QZInternal {

DBRow DBTable::emptyRow("", nullptr);

namespace {
const char* const kFixedColumns =
    "id INTEGER PRIMARY KEY, qz_created INTEGER, qz_modified INTEGER, qz_uid TEXT, qz_temp "
    "INTEGER, qz_sideloaded INTEGER, qz_deleted INTEGER";

// The text as a JSON string: quotes, backslashes and control characters escaped, other bytes as
// they are (SQLite's JSON reader keeps them).
void appendJsonString(std::string& out, const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    out += '"';
    for (char c : text) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            out += "\\u00";
            out += digits[byte >> 4];
            out += digits[byte & 0x0F];
        } else {
            out += c;
        }
    }
    out += '"';
}

// The schema script makes the table, and with it the indexes the table has.
bool isScriptTable(const std::string& name) {
    std::string statement = "CREATE TABLE IF NOT EXISTS " + name + " (";
    return std::strstr(db_create_sql, statement.c_str()) != nullptr;
}
}  // namespace

DBTable::DBTable(std::string name, Librarian* owner)
    : m_owner(owner),
      m_name(std::move(name)),
      m_changeTime(0),
      m_layoutSerial(0),
      m_layoutReprepares(-1),
      m_typesGeneration(0) {}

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
    auto found = m_rows.lower_bound(uid);
    if (found != m_rows.end() && found->first == uid && found->second) {
        return *found->second;
    }
    DBRow* row = new DBRow(m_name, this);
    if (found != m_rows.end() && found->first == uid) {
        found->second = row;  // an entry without a row
    } else {
        m_rows.emplace_hint(found, uid, row);
    }
    if (m_owner) {
        m_owner->incRowCount(1);
    }
    if (!row->read(uid)) {
        row->setId(uid);
    }
    if (row->isPending()) {
        m_pending.insert(uid);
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
    for (auto uid = m_pending.begin(); uid != m_pending.end();) {
        auto row = m_rows.find(*uid);
        if (row == m_rows.end() || !row->second || !row->second->isPending()) {
            uid = m_pending.erase(uid);
            continue;
        }
        if (row->second->find(conditions)) {
            out.push_back(row->first);
        }
        ++uid;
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
    SavePlan plan;
    std::vector<Saved> saved;
    ReturnCode rc = planSave(0, plan);
    if (!rc.failed()) {
        rc = writeSave(plan, stamp, static_cast<long>(std::time(nullptr)), saved);
    }
    if (!rc.failed()) {
        for (const Saved& done : saved) {
            done.row->markSaved(done.created, done.modified);
        }
    }
    return rc;
}

ReturnCode DBTable::planSave(unsigned long long knownEpoch, SavePlan& plan) {
    Librarian::ScopedLock lock(m_owner);
    ReturnCode result = create();
    if (result.failed()) {
        return result;
    }
    DataStore::DataStoreAutoTransaction ds(false);
    plan.writer.reset(new RowWriter(*ds.getDataStore(), m_owner, m_name));
    std::vector<const std::string*> fresh;
    // The columns of the row checked last: the next row mostly has the same.
    std::vector<std::string> checked;
    for (auto& entry : m_rows) {
        DBRow* row = entry.second;
        if (!row) {
            continue;
        }
        // Also for rows that are not flagged, as a lone row's save does.
        const DBRow::ColumnMap& columns = row->getColumns();
        bool same = columns.size() == checked.size();
        size_t i = 0;
        for (auto column = columns.begin(); same && column != columns.end(); ++column, ++i) {
            same = column->first == checked[i];
        }
        if (!same) {
            checked.clear();
            for (const auto& column : columns) {
                if (!checkColumn(column.first)) {
                    addColumn(column.first, column.second->getType());
                }
                checked.push_back(column.first);
            }
        }
        // A row read and not changed since holds what the file held when it was read: writing
        // it back would undo what another program stored in the row meanwhile.
        if ((row->getIsModified() || row->getIsQzModified()) && row->isPending()) {
            plan.flagged.push_back(row);
            plan.writer->learnValueTypes(*row);
            if (!row->isStored() && (knownEpoch == 0 || row->getAbsentEpoch() != knownEpoch)) {
                fresh.push_back(&row->getId());
            }
        }
    }
    return findStored(fresh, plan.stored);
}

ReturnCode DBTable::writeSave(SavePlan& plan, bool stamp, long now, std::vector<Saved>& saved) {
    Librarian::ScopedLock lock(m_owner);
    for (DBRow* row : plan.flagged) {
        RowWriter::Written written{};
        bool isStored = row->isStored() || plan.stored.count(row->getId()) != 0;
        // Only a change for the user is stamped, and only when the caller asks for it.
        if (!plan.writer->write(*row, isStored, now, row->getIsModified() && stamp, &written)) {
            return plan.writer->failure();
        }
        saved.push_back(Saved{row, written.created, written.modified});
    }
    plan.writer.reset();  // its statements go back to the cache
    return ReturnCode(kReturnCode_OK, std::string(), -1);
}

ReturnCode DBTable::findStored(const std::vector<const std::string*>& uids,
                               std::unordered_set<std::string>& stored) const {
    if (uids.empty()) {
        return ReturnCode(kReturnCode_OK, std::string(), -1);
    }
    // All of them in one statement: the uids travel as one JSON array. A uid holding a NUL
    // byte has no JSON form that SQLite keeps, so it is looked up alone.
    std::string array = "[";
    std::list<std::string> alone;
    for (const std::string* uid : uids) {
        if (uid->find('\0') != std::string::npos) {
            alone.push_back(*uid);
            continue;
        }
        if (array.size() > 1) {
            array += ',';
        }
        appendJsonString(array, *uid);
    }
    array += ']';
    DataStore::DataStoreAutoTransaction ds(false);
    std::list<std::string> found;
    ReturnCode rc = ds->read("SELECT qz_uid FROM " + SQLText::quoteIdentifier(m_name) +
                                 " WHERE qz_uid IN (SELECT value FROM json_each(?))",
                             {array}, found);
    if (rc.failed()) {
        // A SQLite without its JSON functions: one lookup each.
        alone.clear();
        for (const std::string* uid : uids) {
            alone.push_back(*uid);
        }
        found.clear();
    }
    for (const std::string& uid : alone) {
        rc =
            ds->read("SELECT qz_uid FROM " + SQLText::quoteIdentifier(m_name) + " WHERE qz_uid = ?",
                     {uid}, found);
        if (rc.failed()) {
            return rc;
        }
    }
    stored.insert(found.begin(), found.end());
    return ReturnCode(kReturnCode_OK, std::string(), -1);
}

bool DBTable::readInto(DBRow& row, const std::string& uid, unsigned long long* absentEpoch) {
    *absentEpoch = 0;
    if (m_readSql.empty()) {
        if (!SQLText::isIdentifier(m_name)) {
            return false;
        }
        m_readSql = "SELECT * FROM " + SQLText::quoteIdentifier(m_name) + " WHERE qz_uid = ?";
    }
    bool found = false;
    DataStore::DataStoreAutoTransaction ds(false);
    ds->readRow(
        m_readSql, uid,
        [this, &row, &found](SQLiteQuery& query) {
            if (found) {
                return;  // of two rows with one uid, the first is the one read
            }
            found = true;
            refreshReadLayout(query);
            row.loadFromQuery(query, m_readLayout);
        },
        absentEpoch);
    if (found) {
        *absentEpoch = 0;
    }
    return found;
}

void DBTable::refreshReadLayout(const SQLiteQuery& query) {
    sqlite3_stmt* statement = query.getStatement();
    int reprepares = sqlite3_stmt_status(statement, SQLITE_STMTSTATUS_REPREPARE, 0);
    unsigned long long generation = m_owner ? m_owner->getValueTypesGeneration() : 0;
    int count = query.getColumnCount();
    if (query.getSerial() != 0 && query.getSerial() == m_layoutSerial &&
        reprepares == m_layoutReprepares && generation == m_typesGeneration &&
        m_readLayout.names.size() == static_cast<size_t>(count)) {
        return;  // the same compiled statement: the same columns
    }
    DBRow::ReadLayout layout;
    for (int i = 0; i < count; ++i) {
        const char* name = sqlite3_column_name(statement, i);
        layout.names.push_back(name ? name : "");
        const std::string& text = layout.names.back();
        layout.types.push_back(m_owner ? m_owner->findValueType(m_name, text)
                                       : QZClient::VALUE_NONE);
        int* own = text == "qz_uid"        ? &layout.uid
                   : text == "qz_deleted"  ? &layout.deleted
                   : text == "qz_modified" ? &layout.modified
                   : text == "qz_created"  ? &layout.created
                                           : nullptr;
        if (own) {
            *own = i;
        }
        if (name && text != "Id") {
            layout.order.push_back(i);
        }
    }
    SQLText::NameLess less;
    std::stable_sort(layout.order.begin(), layout.order.end(), [&layout, &less](int a, int b) {
        return less(layout.names[static_cast<size_t>(a)], layout.names[static_cast<size_t>(b)]);
    });
    m_readLayout = std::move(layout);
    m_layoutSerial = query.getSerial();
    m_layoutReprepares = reprepares;
    m_typesGeneration = generation;
}

void DBTable::read() {
    RowsMap rows;
    {
        DataStore::DataStoreAutoTransaction ds(false);
        ds->readAll(m_name, rows);
    }
    setFromMap(rows);
    Librarian::ScopedLock lock(m_owner);
    for (const auto& entry : rows) {
        m_rows[entry.first]->markRead();
    }
}

void DBTable::setFromMap(RowsMap& rows) {
    Librarian::ScopedLock lock(m_owner);
    for (auto& entry : rows) {
        DBRow* row = new DBRow(m_name, this);
        row->setFromMap(entry.second);
        delete m_rows[entry.first];
        m_rows[entry.first] = row;
        m_pending.insert(entry.first);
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

void DBTable::notify(DBRow* row) {
    m_changeTime = std::time(nullptr);
    if (row && row->isPending()) {
        m_pending.insert(row->getId());
    }
}

}  // namespace QZInternal
