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
      m_typesGeneration(0),
      m_wholeReads(false),
      m_lookups(0),
      m_wholeReadAt(kWholeReadAfter) {}

DBTable::~DBTable() {
    for (const auto& row : m_rows) {
        delete row.second;
    }
}

DBRow& DBTable::operator[](const std::string& uid) {
    Librarian::ScopedLock lock(m_owner);
    if (m_name.empty() && !m_owner) {
        return emptyRow;
    }
    DBRow*& cached = entry(uid);
    if (cached) {
        return *cached;
    }
    // The row goes in before it is read, and the entry is not touched again: what the read
    // adds to the cache may move the entries, never the rows.
    DBRow* row = new DBRow(m_name, this);
    cached = row;
    if (m_owner) {
        m_owner->incRowCount(1);
    }
    BatchView::Row known = m_owner ? m_owner->batchRow(m_name, uid) : BatchView::Row();
    const TableSnapshot* snapshot = known.state == BatchView::kUnknown ? lookupSnapshot() : nullptr;
    if (known.state == BatchView::kStored && known.record) {
        row->markRead();
        row->loadFromRecord(known.record);
        row->setId(uid);
    } else if (known.state == BatchView::kAbsent) {
        row->setId(uid);  // a batch knows the file holds no such row
    } else if (snapshot) {
        const std::shared_ptr<const StoredRecord>* record = snapshot->find(uid);
        if (record) {
            // Known to be stored before it is filled: a row merely read is not pending.
            row->markRead();
            row->loadFromRecord(*record);
        }
        row->setId(uid);
    } else if (!row->read(uid)) {
        row->setId(uid);
    }
    if (row->isPending()) {
        m_pending.insert(uid);
    }
    return *row;
}

const DBRow& DBTable::operator[](const std::string& uid) const {
    Librarian::ScopedLock lock(m_owner);
    const DBRow* row = m_rows.rowOf(uid);
    return row ? *row : emptyRow;
}

bool DBTable::hasRow(const std::string& uid) {
    Librarian::ScopedLock lock(m_owner);
    if (m_rows.count(uid)) {
        return true;
    }
    BatchView::Row known = m_owner ? m_owner->batchRow(m_name, uid) : BatchView::Row();
    if (known.state != BatchView::kUnknown) {
        return known.state == BatchView::kStored;
    }
    const TableSnapshot* snapshot = lookupSnapshot();
    if (snapshot) {
        return snapshot->find(uid) != nullptr;
    }
    DBRow probe(m_name, this);
    return probe.read(uid);
}

const TableSnapshot* DBTable::currentSnapshot() {
    if (!m_snapshot) {
        return nullptr;
    }
    DataStore::DataStoreAutoTransaction ds(false);
    if (!m_snapshot->holds(*ds.getDataStore())) {
        dropSnapshot();
        return nullptr;
    }
    return m_snapshot.get();
}

const TableSnapshot* DBTable::lookupSnapshot() {
    const TableSnapshot* snapshot = currentSnapshot();
    if (snapshot || !m_wholeReads || !m_owner) {
        return snapshot;
    }
    if (++m_lookups < m_wholeReadAt || writing() || !readWhole()) {
        return nullptr;
    }
    return m_snapshot.get();
}

void DBTable::expectLookups(size_t count) {
    Librarian::ScopedLock lock(m_owner);
    if (!m_wholeReads || !m_owner || currentSnapshot() || m_lookups + count < m_wholeReadAt ||
        writing()) {
        return;
    }
    readWhole();
}

bool DBTable::writing() {
    // A write transaction (a merge, say) goes on writing: what a whole read would read would
    // not outlive its next write, and the cache would hold the table for nothing.
    DataStore::DataStoreAutoTransaction ds(false);
    return ds->isWritingTransaction();
}

void DBTable::dropSnapshot() {
    if (m_snapshot) {
        // Reading the table again pays once lookups have cost an eighth of its rows.
        m_wholeReadAt = std::max<unsigned long>(kWholeReadAfter, m_snapshot->size() / 8);
        m_snapshot.reset();
    }
    m_lookups = 0;
}

bool DBTable::readRecords(const std::set<std::string>& uids,
                          std::map<std::string, std::shared_ptr<const StoredRecord>>& out) {
    if (!SQLText::isIdentifier(m_name)) {
        return false;
    }
    DataStore::DataStoreAutoTransaction ds(false);
    std::list<std::pair<std::string, std::string>> info;
    if (ds->getBasicColumnInfo(m_name, info).failed()) {
        return false;
    }
    bool textUid = false;
    for (const auto& column : info) {
        if (column.first == "qz_uid") {
            textUid = TableSnapshot::affinityOf(column.second) != TableSnapshot::Column::kNumeric &&
                      ds->hasBinaryCollation(m_name, column.first);
        }
    }
    std::string array;
    if (!textUid || !SQLText::jsonArray(uids, array)) {
        return false;  // a uid with a NUL byte has no JSON form
    }
    std::shared_ptr<const ReadLayout> layout;
    bool complete = true;
    // No ORDER BY, which sorted whole rows: whether the uid index or a scan answers, the rows of
    // one uid come in row order, so the first of a uid is still the one kept.
    ReturnCode rc = ds->readEach(
        "SELECT * FROM " + SQLText::quoteIdentifier(m_name) +
            " WHERE qz_uid IN (SELECT value FROM json_each(?))",
        {array}, [this, &layout, &out, &complete](SQLiteQuery& query) {
            if (!layout) {
                layout = layoutOf(query);
            }
            if (layout->uid < 0 ||
                sqlite3_column_type(query.getStatement(), layout->uid) != SQLITE_TEXT) {
                return;
            }
            std::shared_ptr<const StoredRecord> record = StoredRecord::fromQuery(query, layout);
            if (record) {
                out.emplace(record->uid(), std::move(record));  // the first of a uid stays
            } else {
                complete = false;
            }
        });
    return !rc.failed() && complete;
}

bool DBTable::readWhole() {
    m_lookups = 0;
    if (!SQLText::isIdentifier(m_name)) {
        m_wholeReadAt = ~0UL;
        return false;
    }
    DataStore::DataStoreAutoTransaction ds(false);
    std::list<std::pair<std::string, std::string>> info;
    std::map<std::string, TableSnapshot::Column, SQLText::NameLess> columns;
    if (ds->getBasicColumnInfo(m_name, info).failed()) {
        return false;
    }
    for (const auto& column : info) {
        TableSnapshot::Column traits;
        traits.affinity = TableSnapshot::affinityOf(column.second);
        traits.binary = ds->hasBinaryCollation(m_name, column.first);
        columns.emplace(column.first, traits);
    }
    auto uid = columns.find("qz_uid");
    if (uid == columns.end() || uid->second.affinity == TableSnapshot::Column::kNumeric ||
        !uid->second.binary) {
        // A uid that compares as a number is found by texts the snapshot would not match.
        m_wholeReadAt = ~0UL;
        return false;
    }
    std::vector<std::shared_ptr<const StoredRecord>> records;
    std::shared_ptr<const ReadLayout> layout;
    bool complete = true;
    ReturnCode rc = ds->readEach(
        "SELECT * FROM " + SQLText::quoteIdentifier(m_name) + " ORDER BY rowid", {},
        [this, &records, &layout, &complete](SQLiteQuery& query) {
            if (!layout) {
                layout = layoutOf(query);
            }
            std::shared_ptr<const StoredRecord> record = StoredRecord::fromQuery(query, layout);
            if (record) {
                records.push_back(std::move(record));
            } else {
                complete = false;
            }
        });
    // Taken while the read's lock on the file is still held.
    StoreVersion version = ds->version();
    if (rc.failed() || !complete || !version.usable) {
        // Tried again only after as many lookups again as the table had rows, at least.
        m_wholeReadAt = std::max<unsigned long>(kWholeReadAfter, records.size());
        return false;
    }
    m_snapshot.reset(new TableSnapshot(std::move(records), std::move(columns), version));
    // A table read whole is one whose rows are being looked up by the hundred: room for all of
    // them at once, not rehashed again and again as they come.
    m_rows.reserve(m_snapshot->size());
    return true;
}

void DBTable::find(const std::map<std::string, std::string>& conditions,
                   std::list<std::string>& out) const {
    std::vector<const std::string*> found;
    for (auto uid = m_pending.begin(); uid != m_pending.end();) {
        const DBRow* row = m_rows.rowOf(*uid);
        if (!row || !row->isPending()) {
            uid = m_pending.erase(uid);
            continue;
        }
        if (row->find(conditions)) {
            found.push_back(&*uid);  // erasing other elements leaves this one where it is
        }
        ++uid;
    }
    // In uid order, as the rows were always listed.
    std::sort(found.begin(), found.end(),
              [](const std::string* a, const std::string* b) { return *a < *b; });
    for (const std::string* uid : found) {
        out.push_back(*uid);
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
    bool held = m_owner && m_owner->batchHolds();
    rc = ds->execute("ALTER TABLE " + SQLText::quoteIdentifier(m_name) + " ADD " +
                     SQLText::quoteIdentifier(name) + " " + typeText);
    if (m_owner) {
        m_owner->followedWrite(held);  // a new column changes no row of a batch's view
    }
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
    DataStore::DataStoreAutoTransaction ds(false);
    bool made = !ds->checkTable(m_name);
    // Only a table still to be made takes its columns from a row; that makes every column of
    // the row a value, and the row's record would be gone for nothing.
    std::string columns;
    if (made && !m_rows.empty()) {
        // The row of the lowest uid, as ever.
        auto first = m_rows.begin();
        for (auto entry = m_rows.begin(); entry != m_rows.end(); ++entry) {
            if (entry->first < first->first) {
                first = entry;
            }
        }
        if (first->second) {
            first->second->getColumnString(columns);
        }
    }
    const std::string table = SQLText::quoteIdentifier(m_name);
    bool held = m_owner && m_owner->batchHolds();
    rc = ds->execute("CREATE TABLE IF NOT EXISTS " + table + " (" + kFixedColumns + columns + ")");
    if (m_owner) {
        m_owner->followedWrite(held);  // nor does a table made or there already
    }
    if (rc.failed()) {
        return rc;
    }
    if (made && !isScriptTable(m_name)) {
        // Every row read and every save looks a row up by qz_uid; without an index each lookup
        // reads the whole table. Named and made like the indexes of the script's tables.
        held = m_owner && m_owner->batchHolds();
        ds->execute("CREATE INDEX IF NOT EXISTS " +
                    SQLText::quoteIdentifier(m_name + "__index_qz_uid") + " ON " + table +
                    " (qz_uid ASC)");
        if (m_owner) {
            m_owner->followedWrite(held);
        }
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

bool DBTable::isFlagged(const DBRow& row) {
    return (row.getIsModified() || row.getIsQzModified()) && row.isPending();
}

bool DBTable::lacksColumn(const DBRow& row, std::set<const ReadLayout*>& complete,
                          std::vector<const std::string*>& known) const {
    const StoredRecord* record = row.getRecord();
    if (record && !complete.count(&record->layout())) {
        const ReadLayout& layout = record->layout();
        for (int column : layout.order) {
            if (!checkColumn(layout.names[static_cast<size_t>(column)])) {
                return true;
            }
        }
        complete.insert(&layout);
    }
    // The names are the table's own copies: the same name is the same pointer.
    const DBRow::Columns& columns = row.getBuiltColumns();
    bool same = columns.size() == known.size();
    for (size_t i = 0; same && i < columns.size(); ++i) {
        same = &columns[i]->name() == known[i];
    }
    if (same) {
        return false;
    }
    for (const DBRow::Column* column : columns) {
        if (!checkColumn(column->name())) {
            return true;
        }
    }
    known.clear();
    for (const DBRow::Column* column : columns) {
        known.push_back(&column->name());
    }
    return false;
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
    // The columns of the row checked last: the next row mostly has the same. Columns a row
    // still holds only as read are checked once per layout they were read with.
    std::vector<const std::string*> checked;
    const ReadLayout* checkedLayout = nullptr;
    // In uid order: the columns a commit adds and the rows it inserts come in that order. Only
    // the rows to write and those lacking a column of the table matter, and those are sorted:
    // a cache holding the many rows a reader looked at commits the few it changed without
    // sorting them all.
    std::vector<std::pair<std::string_view, DBRow*>> rows;
    {
        // Checked once per layout and per set of columns, as below: rows mostly share both.
        std::set<const ReadLayout*> complete;
        std::vector<const std::string*> known;
        for (const auto& entry : m_rows) {
            DBRow* row = entry.second;
            if (row && (isFlagged(*row) || lacksColumn(*row, complete, known))) {
                rows.emplace_back(entry.first, row);
            }
        }
    }
    // Only the sort reads the uids, while no entry is made or removed.
    std::sort(rows.begin(), rows.end(),
              [](const std::pair<std::string_view, DBRow*>& a,
                 const std::pair<std::string_view, DBRow*>& b) { return a.first < b.first; });
    for (const auto& entry : rows) {
        DBRow* row = entry.second;
        // Also for rows that are not flagged, as a lone row's save does.
        const StoredRecord* record = row->getRecord();
        if (record && &record->layout() != checkedLayout) {
            const ReadLayout& layout = record->layout();
            for (int column : layout.order) {
                const std::string& name = layout.names[static_cast<size_t>(column)];
                if (!checkColumn(name)) {
                    addColumn(name, SQL_TEXT);
                }
            }
            checkedLayout = &layout;
        }
        // The names are the table's own copies: the same name is the same pointer.
        const DBRow::Columns& columns = row->getBuiltColumns();
        bool same = columns.size() == checked.size();
        for (size_t i = 0; same && i < columns.size(); ++i) {
            same = &columns[i]->name() == checked[i];
        }
        if (!same) {
            checked.clear();
            for (const DBRow::Column* column : columns) {
                if (!checkColumn(column->name())) {
                    addColumn(column->name(), column->value.getType());
                }
                checked.push_back(&column->name());
            }
        }
        // A row read and not changed since holds what the file held when it was read: writing
        // it back would undo what another program stored in the row meanwhile.
        if (isFlagged(*row)) {
            plan.flagged.push_back(row);
            // Asked before the commit writes anything (its writes are not followed), and only
            // for the commit's first table of the name: another spelling writes the same rows.
            const StoredRecord* held = knownEpoch != 0 && record && row->isStored() && m_owner
                                           ? m_owner->heldRecord(m_name, row->getId())
                                           : nullptr;
            plan.held.push_back(held == record ? held : nullptr);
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
    // A stored row already holding every value is not rewritten (a reply merged again changes
    // few rows); which of the rows no UPDATE changed the file lacks, one statement tells.
    plan.writer->keepHeldRows();
    plan.writer->knowColumns(&m_columns);
    std::vector<std::pair<DBRow*, RowWriter::Written>> unconfirmed;
    for (size_t i = 0; i < plan.flagged.size(); ++i) {
        DBRow* row = plan.flagged[i];
        RowWriter::Written written{};
        bool isStored = row->isStored() || plan.stored.count(row->getId()) != 0;
        // Only a change for the user is stamped, and only when the caller asks for it.
        if (!plan.writer->write(*row, isStored, now, row->getIsModified() && stamp, &written,
                                i < plan.held.size() ? plan.held[i] : nullptr)) {
            return plan.writer->failure();
        }
        if (written.unconfirmed) {
            unconfirmed.emplace_back(row, written);
            continue;
        }
        saved.push_back(Saved{row, written.created, written.modified});
    }
    if (!unconfirmed.empty()) {
        std::vector<const std::string*> uids;
        for (const auto& entry : unconfirmed) {
            uids.push_back(&entry.first->getId());
        }
        std::unordered_set<std::string> held;
        ReturnCode found = findStored(uids, held);
        if (found.failed()) {
            return found;
        }
        for (auto& entry : unconfirmed) {
            DBRow* row = entry.first;
            RowWriter::Written& written = entry.second;
            // Removed behind the cache's back: written again, as a row that was never stored.
            if (!held.count(row->getId()) &&
                !plan.writer->write(*row, false, now, row->getIsModified() && stamp, &written)) {
                return plan.writer->failure();
            }
            saved.push_back(Saved{row, written.created, written.modified});
        }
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
        SQLText::appendJsonString(array, *uid);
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
            // Known to be stored before it is filled: a row merely read is not pending.
            row.markRead();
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
        reprepares == m_layoutReprepares && generation == m_typesGeneration && m_readLayout &&
        m_readLayout->names.size() == static_cast<size_t>(count)) {
        return;  // the same compiled statement: the same columns
    }
    m_readLayout = layoutOf(query);
    m_layoutSerial = query.getSerial();
    m_layoutReprepares = reprepares;
    m_typesGeneration = generation;
}

std::shared_ptr<const ReadLayout> DBTable::layoutOf(const SQLiteQuery& query) const {
    sqlite3_stmt* statement = query.getStatement();
    int count = query.getColumnCount();
    std::shared_ptr<ReadLayout> made = std::make_shared<ReadLayout>();
    ReadLayout& layout = *made;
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
    layout.findsUid = layout.find("qz_uid") >= 0;
    layout.findsDeleted = layout.find("qz_deleted") >= 0;
    return made;
}

void DBTable::read() {
    RowsMap rows;
    {
        DataStore::DataStoreAutoTransaction ds(false);
        ds->readAll(m_name, rows);
    }
    setFromMap(rows);
    Librarian::ScopedLock lock(m_owner);
    for (const auto& stored : rows) {
        entry(stored.first)->markRead();
    }
}

void DBTable::setFromMap(RowsMap& rows) {
    Librarian::ScopedLock lock(m_owner);
    dropSnapshot();  // the rows no longer say what the file holds
    for (auto& given : rows) {
        DBRow* row = new DBRow(m_name, this);
        row->setFromMap(given.second);
        // Swapped in before the old row goes, whose going touches no entry.
        DBRow* old = row;
        std::swap(old, entry(given.first));
        delete old;
        m_pending.insert(given.first);
    }
}

ReturnCode DBTable::remove(const std::string& uid) {
    Librarian::ScopedLock lock(m_owner);
    dropSnapshot();
    delete m_rows.erase(uid);
    return ReturnCode(kReturnCode_OK, std::string(), -1);
}

void DBTable::setModifiedOnAllRows(long t) {
    for (const auto& row : m_rows) {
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
