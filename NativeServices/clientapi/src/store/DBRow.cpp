/*
 * Holds one stored object in two layers: the record as it was read, and the columns made into
 * values on demand, which shadow the record's. Lookups try the values first and then the record;
 * once all columns are values, the record is let go. Changes reach the row through notify, which
 * flags it and tells its table. save writes a row that is both flagged and pending, and clears the
 * flags after the write succeeds. Rows of a table share its column names, while a row without a
 * table keeps its own.
 */
#include "DBRow.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <new>

#include "DBTable.h"
#include "Librarian.h"
#include "RowWriter.h"
#include "SQLText.h"
#include "SQLiteQuery.h"
#include "StringUtils.h"

namespace QZInternal {

// One value stands in for the missing columns of all rows. A reference to it must not be kept as
// if it were a column, because the next miss on any row resets it.
DBValue DBRow::noValue(nullptr);

namespace {

// Columns the row writes from its own fields, or that are not the object's own data.
bool isHiddenKey(const std::string& name) {
    static const std::set<std::string, SQLText::NameLess> hidden = {
        "id",      "qz_created", "qz_modified",       "qz_uid",
        "qz_temp", "qz_deleted", "qz_server_modtime", "guid"};
    return hidden.count(name) != 0;
}

// The fixed columns of every table statement, besides "id".
bool isFixedColumn(const std::string& name) {
    static const std::set<std::string, SQLText::NameLess> fixed = {
        "id", "qz_created", "qz_modified", "qz_uid", "qz_temp", "qz_sideloaded", "qz_deleted"};
    return fixed.count(name) != 0;
}

// The identifier and the deleted flag: columns of every row, even of a table without them.
const std::string (&ownColumns())[2] {
    static const std::string names[2] = {"qz_uid", "qz_deleted"};
    return names;
}

DBValue& missingValue() {
    // Whatever an earlier caller wrote into the shared value must not read as a stored column.
    DBRow::noValue.reset();
    return DBRow::noValue;
}

}  // namespace

DBRow::DBRow(const std::string& tableName, DBTable* table)
    : m_table(table),
      m_tableName(nullptr),
      m_blocks(nullptr),
      m_created(0),
      m_modified(0),
      m_deleted(false),
      m_isModified(false),
      m_isQzModified(false),
      m_stored(false),
      m_dirty(false),
      m_absentEpoch(0) {
    // A row of a table names it through the table's own name: one copy for all its rows.
    if (table && table->getName() == tableName) {
        // This points into the table, so the table must outlive its rows.
        m_tableName = &table->getName();
    } else {
        // A row with a table but another table name also lands here; its column names still come
        // from the table, as intern asks the table first.
        m_own.reset(new Own{tableName, {}});
        m_tableName = &m_own->tableName;
    }
}

// The columns were constructed in raw memory, so each used slot is destroyed by hand before its
// block is freed. Slots past used hold no object and are not touched.
DBRow::~DBRow() {
    while (m_blocks) {
        Block* block = m_blocks;
        m_blocks = block->next;
        for (size_t i = 0; i < block->used; ++i) {
            block->at(i)->~Column();
        }
        ::operator delete(block);
    }
}

// Columns keep pointers to these strings. An unordered_set leaves its elements in place when it
// grows, so earlier pointers stay good. m_own exists whenever m_table is null, as the constructor
// needs a table to skip making it.
const std::string* DBRow::intern(const std::string& name) const {
    if (m_table) {
        return m_table->internName(name);
    }
    return &*m_own->names.insert(name).first;  // made with the row
}

// Gives the next free slot without counting it as used. The expected number matters only when a
// new block is made: one free slot in the front block is enough to return at once. Columns added
// one by one to an empty row get blocks of 2, 2, 4 and 8, since a new block is as large as the
// number of columns held.
void* DBRow::reserveColumn(size_t expected) const {
    if (!m_blocks || m_blocks->used == m_blocks->capacity) {
        // Most rows read have one or two of their columns asked for.
        size_t capacity = std::max<size_t>({expected, m_columns.size(), 2});
        Block* block =
            static_cast<Block*>(::operator new(sizeof(Block) + capacity * sizeof(Column)));
        block->next = m_blocks;
        block->used = 0;
        block->capacity = capacity;
        m_blocks = block;
    }
    return m_blocks->at(m_blocks->used);
}

// The place must come from a lookup made since the last insertion, because inserting shifts the
// vector and may reallocate it. Only the pointers move then; the columns stay in their blocks.
template <typename... Args>
DBRow::Column* DBRow::addColumn(Columns::iterator at, const std::string& name,
                                Args&&... args) const {
    const std::string* interned = intern(name);
    void* slot = reserveColumn(1);
    Column* column = new (slot) Column(interned, std::forward<Args>(args)...);
    // Counted after the constructor has finished, so that the destructor does not destroy a slot
    // whose construction threw.
    ++m_blocks->used;
    m_columns.insert(at, column);
    return column;
}

DBRow::Columns::iterator DBRow::lowerBound(const std::string& name) const {
    SQLText::NameLess less;
    return std::lower_bound(m_columns.begin(), m_columns.end(), name,
                            [&less](const Column* column, const std::string& key) {
                                return less(column->name(), key);
                            });
}

// The lower bound is a column not before the name; if the name is not before that column either,
// the two match. On a miss the result is the place where addColumn must insert to keep the order.
DBRow::Columns::iterator DBRow::locate(const std::string& name, bool* present) const {
    auto found = lowerBound(name);
    *present = found != m_columns.end() && !SQLText::NameLess()(name, (*found)->name());
    return found;
}

// The shortest of the four names, qz_uid, has six letters and all four begin with q, so the quick
// test turns away none of them. A name added to the set must meet both conditions too.
bool DBRow::isOwnField(const std::string& name) {
    // Asked for every column of every row written: most names fail the first test.
    if (name.size() < 6 || (name[0] != 'q' && name[0] != 'Q')) {
        return false;
    }
    static const std::set<std::string, SQLText::NameLess> own = {"qz_created", "qz_modified",
                                                                 "qz_uid", "qz_deleted"};
    return own.count(name) != 0;
}

void DBRow::markSaved(long created, long modified) {
    m_created = created;
    m_modified = modified;
    m_isModified = false;
    m_isQzModified = false;
    m_stored = true;
    m_dirty = false;
}

Librarian* DBRow::owner() const {
    return m_table ? m_table->getOwner() : nullptr;
}

// Also flags the row as changed for the user. The loading methods assign m_modified directly and
// so avoid that.
void DBRow::setModified(long t) {
    m_modified = t;
    setIsModified(true);
}

// Clearing the flag leaves m_dirty as it is: the row may still count as pending, but save skips it
// when the other flag is clear too.
void DBRow::setIsModified(bool modified) {
    m_isModified = modified;
    if (modified) {
        markDirty();
    }
}

void DBRow::setIsQzModified(bool modified) {
    m_isQzModified = modified;
    if (modified) {
        markDirty();
    }
}

// The table is given the identifier held at this moment, so m_id should be set before the row is
// flagged.
void DBRow::markDirty() {
    m_dirty = true;
    if (m_table) {
        m_table->notePending(m_id);
    }
}

// Raises one of the two flags, not both. The difference matters in save, which passes on the wish
// for a new modified stamp only when the user flag is set.
void DBRow::notify(DBValue* value, bool userChange) {
    // A read reports its new columns without a value; a set column makes the row differ.
    if (value) {
        m_dirty = true;
    }
    if (userChange) {
        m_isModified = true;
    } else {
        m_isQzModified = true;
    }
    if (m_table) {
        m_table->notify(this);
    }
}

// The column stays in the record as well, so callers must look among the values first, or the same
// column would be made twice. The const_cast gives the value a row it can report later changes to.
DBValue* DBRow::build(int column, Columns::iterator at) const {
    const ReadLayout& layout = m_record->layout();
    size_t i = static_cast<size_t>(column);
    return &addColumn(at, layout.names[i], m_record->text(i), const_cast<DBRow*>(this), SQL_TEXT,
                      layout.types[i])
                ->value;
}

// Room for the record's columns is asked for up front, which saves making several small blocks on
// the way.
void DBRow::buildAll() const {
    if (!m_record) {
        return;
    }
    const ReadLayout& layout = m_record->layout();
    reserveColumn(layout.order.size());
    m_columns.reserve(m_columns.size() + layout.order.size());
    for (int column : layout.order) {
        bool present = false;
        auto found = locate(layout.names[static_cast<size_t>(column)], &present);
        // A column that is already a value may have been changed since the read, so the record's
        // older text must not replace it.
        if (!present) {
            build(column, found);
        }
    }
    // Done last because layout refers into the record. The columns made above carry interned names
    // and do not need it.
    m_record.reset();
}

const DBRow::Columns& DBRow::getColumns() const {
    Librarian::ScopedLock lock(owner());
    buildAll();
    return m_columns;
}

const std::string* DBRow::spelling(const std::string& name) const {
    Librarian::ScopedLock lock(owner());
    bool present = false;
    auto found = locate(name, &present);
    if (present) {
        return &(*found)->name();
    }
    // A column still only read is answered from the record's layout without making a value. That
    // pointer should not be kept past the record, which buildAll lets go.
    int column = m_record ? m_record->layout().find(name) : -1;
    return column >= 0 ? &m_record->layout().names[static_cast<size_t>(column)] : nullptr;
}

DBValue& DBRow::operator[](const std::string& name) {
    Librarian::ScopedLock lock(owner());
    bool present = false;
    auto found = locate(name, &present);
    if (present) {
        return (*found)->value;
    }
    if (m_record) {
        int column = m_record->layout().find(name);
        if (column >= 0) {
            return *build(column, found);
        }
    }
    // No column is made for a row without a table or with an empty table name, so what is written
    // to the result does not become part of the row.
    if (!m_table || m_tableName->empty()) {
        return missingValue();
    }
    // Nothing was inserted since locate, so found still marks the right place in the order.
    return addColumn(found, name, this)->value;
}

// Unlike the other form, an unknown name adds no column here: the values made come from the
// record, and the row's set of columns stays the same.
const DBValue& DBRow::operator[](const std::string& name) const {
    Librarian::ScopedLock lock(owner());
    bool present = false;
    auto found = locate(name, &present);
    if (present) {
        return (*found)->value;
    }
    if (m_record) {
        int column = m_record->layout().find(name);
        if (column >= 0) {
            return *build(column, found);
        }
    }
    return missingValue();
}

bool DBRow::hasColumn(const std::string& name) const {
    Librarian::ScopedLock lock(owner());
    bool present = false;
    locate(name, &present);
    return present || (m_record && m_record->layout().find(name) >= 0);
}

// Texts still in the record are compared there, without making values. No conditions at all match
// every row, while a condition on a column the row lacks fails even when the wanted text is empty.
bool DBRow::find(const std::map<std::string, std::string>& conditions) const {
    Librarian::ScopedLock lock(owner());
    for (const auto& condition : conditions) {
        bool present = false;
        auto found = locate(condition.first, &present);
        if (present) {
            if ((*found)->value.getText() != condition.second) {
                return false;
            }
            continue;
        }
        int column = m_record ? m_record->layout().find(condition.first) : -1;
        if (column < 0 || !m_record->textEquals(static_cast<size_t>(column), condition.second)) {
            return false;
        }
    }
    return true;
}

std::set<std::string> DBRow::getKeys() const {
    std::set<std::string> keys;
    for (const Column* column : m_columns) {
        if (!isHiddenKey(column->name())) {
            keys.insert(column->name());
        }
    }
    // The value and the record may spell one column differently, such as "Name" and "name". The
    // result set tells these apart, so locate is asked to keep the column from being listed twice.
    if (m_record) {
        const ReadLayout& layout = m_record->layout();
        for (int column : layout.order) {
            const std::string& name = layout.names[static_cast<size_t>(column)];
            bool present = false;
            locate(name, &present);
            if (!isHiddenKey(name) && !present) {
                keys.insert(name);
            }
        }
    }
    return keys;
}

// Appends to the text already in out, with a comma before each column, so the caller must have put
// another column first. The fixed columns are left out here because the table statement has them
// already.
void DBRow::getColumnString(std::string& out) const {
    for (const Column* column : getColumns()) {
        const std::string& name = column->name();
        // A name that is no plain identifier cannot enter the statement; addColumn refuses it.
        if (isFixedColumn(name) || !SQLText::isIdentifier(name)) {
            continue;
        }
        std::string typeText;
        // A type without an SQLite type name still yields a column, declared as TEXT.
        if (DataStore::getSQLiteType(column->value.getType(), typeText).failed()) {
            typeText = "TEXT";
        }
        out += "," + SQLText::quoteIdentifier(name) + " " + typeText;
    }
}

// Makes every column a value and so lets the record go, although the row is const. Entries already
// in out under other names are left there.
void DBRow::toMap(RowMap& out) const {
    Librarian* lib = owner();
    Librarian::ScopedLock lock(lib);
    for (const Column* column : getColumns()) {
        const std::string& name = column->name();
        // The first row to bring a type for a column teaches it to the Librarian; a known type is
        // not overwritten. assign looks these types up when it loads a map.
        if (lib && lib->getValueType(*m_tableName, name) == QZClient::VALUE_NONE) {
            lib->setValueType(*m_tableName, name, column->value.getValueType());
        }
        if (!isOwnField(name)) {
            // The own fields are written below, in one spelling.
            out[name] = column->value.getText();
        }
    }
    out["qz_created"] = QZUtil::time_to_str_ms(m_created);
    out["qz_modified"] = QZUtil::time_to_str_ms(m_modified);
    out["qz_uid"] = m_id;
    out["qz_deleted"] = QZUtil::bool_to_string(m_deleted);
}

void DBRow::setFromMap(RowMap& values) {
    assign(values, false);
}

void DBRow::takeFromMap(RowMap& values) {
    assign(values, true);
    values.clear();
}

void DBRow::assign(RowMap& values, bool take) {
    if (values.empty()) {
        return;
    }
    // Indexing adds an empty entry when the name is missing. Both names therefore become columns
    // below even if the caller gave neither, and a map without qz_uid leaves the row with an empty
    // identifier.
    m_id = values["qz_uid"];
    m_deleted = values["qz_deleted"] == "1";
    // The stamps before the texts may be taken; set after the columns, as they always were.
    auto modified = values.find("qz_modified");
    // A map without this stamp keeps the one the row has; the same holds for the created stamp.
    long modifiedAt = modified == values.end()
                          ? m_modified
                          : static_cast<long>(QZUtil::str_to_time_ms(modified->second.c_str()));
    auto created = values.find("qz_created");
    long createdAt = created == values.end()
                         ? m_created
                         : static_cast<long>(QZUtil::str_to_time_ms(created->second.c_str()));
    Librarian* lib = owner();
    {
        Librarian::ScopedLock lock(lib);
        const std::map<std::string, QZClient::QZValueType>* types =
            lib ? lib->findValueTypes(*m_tableName) : nullptr;
        // The given columns are made values; those the row holds only as read stay in its
        // record, where the values made shadow them. Made silently, reported once below: a
        // value with a text is an internal change of the row, as each setter would report.
        DBValue* changed = nullptr;
        // Both maps are in the same order: the types are walked beside the values.
        auto type =
            types ? types->begin() : std::map<std::string, QZClient::QZValueType>::const_iterator();
        SQLText::NameLess less;
        reserveColumn(values.size());
        m_columns.reserve(m_columns.size() + values.size());
        for (auto& entry : values) {
            // Only this exact spelling is skipped; "id" and "ID" are taken as columns.
            if (entry.first.size() == 2 && entry.first == "Id") {
                continue;
            }
            // A column after every one the row holds (a fresh row, or one still only read,
            // in name order) needs no search.
            auto found = m_columns.end();
            bool present = false;
            // The map sorts capitals before small letters, the columns ignore case. After "Z" the
            // map gives "a", which belongs before "Z" among the columns, so it is searched for;
            // appending it would break the order that lowerBound relies on.
            if (!m_columns.empty() && !less(m_columns.back()->name(), entry.first)) {
                found = locate(entry.first, &present);
            }
            QZClient::QZValueType valueType = QZClient::VALUE_NONE;
            if (types) {
                // The type position only moves forward. With types a, b, c and values b, c, the
                // entry a is passed over at b, and c is met on the next round. Names must agree
                // letter for letter here, otherwise the value type stays VALUE_NONE.
                while (type != types->end() && type->first < entry.first) {
                    ++type;
                }
                if (type != types->end() && type->first == entry.first) {
                    valueType = type->second;
                }
            }
            // Asked before the text may be moved out below, after which it could read as empty.
            bool text = !entry.second.empty();
            DBValue* value;
            if (present) {
                // The given spelling replaces the one held, as does the value.
                (*found)->rename(intern(entry.first));
                value = &(*found)->value;
                value->load(take ? std::move(entry.second) : std::string(entry.second), SQL_TEXT,
                            valueType);
            } else {
                value = &addColumn(found, entry.first,
                                   take ? std::move(entry.second) : std::string(entry.second), this,
                                   SQL_TEXT, valueType)
                             ->value;
            }
            if (text) {
                changed = value;
            }
        }
        // One report stands for all the columns; a map with nothing but empty texts reports
        // nothing.
        if (changed) {
            changed->notify(false);
        }
    }
    m_modified = modifiedAt;
    m_created = createdAt;
}

bool DBRow::read(const std::string& uid) {
    if (!m_table) {
        DataStore::DataStoreAutoTransaction ds(false);
        RowMap row;
        if (ds->read(*m_tableName, uid, row).failed()) {
            return false;
        }
        setFromMap(row);
        // setFromMap takes the identifier from the map and leaves it empty when the map has none,
        // so the one asked for is put in afterwards.
        m_id = uid;
        markRead();
        return true;
    }
    unsigned long long absent = 0;
    if (!m_table->readInto(*this, uid, &absent)) {
        m_absentEpoch = absent;
        return false;
    }
    m_id = uid;
    // Must follow the filling, which can mark the row dirty; a row just read is not pending.
    markRead();
    return true;
}

// Shares the record instead of copying its texts, and fills the row's own fields straight from it.
// Values the row already holds would hide the record's columns, so this is meant for a fresh row.
void DBRow::adopt(const std::shared_ptr<const StoredRecord>& record) {
    m_record = record;
    const ReadLayout& layout = record->layout();
    bool changed = false;
    for (int column : layout.order) {
        if (record->textSize(static_cast<size_t>(column)) > 0) {
            changed = true;
            break;
        }
    }
    // As setFromMap: the identifier and the deleted flag are columns even when the table has
    // none of that name.
    const bool found[2] = {layout.findsUid, layout.findsDeleted};
    for (size_t k = 0; k < 2; ++k) {
        if (found[k]) {
            continue;
        }
        const std::string& name = ownColumns()[k];
        bool present = false;
        auto at = locate(name, &present);
        if (!present) {
            addColumn(at, name, std::string(), this, SQL_TEXT, QZClient::VALUE_NONE);
        }
    }
    m_id = record->uid();
    // A negative index means that the result had no such column. The deleted flag then becomes
    // false, whereas the stamps below keep what the row has.
    m_deleted = layout.deleted >= 0 && record->textEquals(static_cast<size_t>(layout.deleted), "1");
    if (layout.modified >= 0) {
        m_modified = static_cast<long>(
            QZUtil::str_to_time_ms(record->text(static_cast<size_t>(layout.modified)).c_str()));
    }
    if (layout.created >= 0) {
        m_created = static_cast<long>(
            QZUtil::str_to_time_ms(record->text(static_cast<size_t>(layout.created)).c_str()));
    }
    if (changed) {
        // As setFromMap: a value with a text reports an internal change.
        notify(nullptr, false);
    }
}

void DBRow::loadFromRecord(const std::shared_ptr<const StoredRecord>& record) {
    Librarian::ScopedLock lock(owner());
    adopt(record);
}

void DBRow::loadFromQuery(const SQLiteQuery& query,
                          const std::shared_ptr<const ReadLayout>& layoutPointer) {
    Librarian::ScopedLock lock(owner());
    if (m_columns.empty() && !m_record) {
        // A fresh row keeps the columns as read; each becomes a value when asked for.
        std::shared_ptr<const StoredRecord> record = StoredRecord::fromQuery(query, layoutPointer);
        if (record) {
            adopt(record);
            return;
        }
    }
    // Reached when the row already holds something or no record could be made. From here on every
    // column is a value: an old column that the new result lacks stays, and one found in both
    // takes the new spelling and text.
    buildAll();
    const ReadLayout& layout = *layoutPointer;
    bool changed = false;
    for (int i : layout.order) {
        std::string text = query.getString(i);
        // Must come before the text is moved into the column.
        changed = changed || !text.empty();
        const std::string& name = layout.names[static_cast<size_t>(i)];
        bool present = false;
        auto found = locate(name, &present);
        if (present) {
            // The read spelling replaces the one held, as does the value.
            (*found)->rename(intern(name));
            (*found)->value.load(std::move(text), SQL_TEXT, layout.types[static_cast<size_t>(i)]);
        } else {
            addColumn(found, name, std::move(text), this, SQL_TEXT,
                      layout.types[static_cast<size_t>(i)]);
        }
    }
    for (const std::string& name : ownColumns()) {
        bool present = false;
        auto found = locate(name, &present);
        if (!present) {
            addColumn(found, name, std::string(), this, SQL_TEXT, QZClient::VALUE_NONE);
        }
    }
    // Without a qz_uid column the identifier becomes empty, even if the row had one before.
    m_id = layout.uid >= 0 ? query.getString(layout.uid) : std::string();
    m_deleted = layout.deleted >= 0 && query.getString(layout.deleted) == "1";
    if (layout.modified >= 0) {
        m_modified = static_cast<long>(
            QZUtil::str_to_time_ms(reinterpret_cast<const char*>(query.getstr(layout.modified))));
    }
    if (layout.created >= 0) {
        m_created = static_cast<long>(
            QZUtil::str_to_time_ms(reinterpret_cast<const char*>(query.getstr(layout.created))));
    }
    if (changed) {
        notify(nullptr, false);
    }
}

// The stamps are set before toMap, which copies them from the members into the map. Neither this
// method nor update clears the flags or marks the row as stored; save does that through markSaved.
ReturnCode DBRow::create(bool stamp) {
    m_created = static_cast<long>(std::time(nullptr));
    if (stamp) {
        m_modified = m_created;
    }
    RowMap values;
    toMap(values);
    DataStore::DataStoreAutoTransaction ds(false);
    return ds->create(*m_tableName, values);
}

ReturnCode DBRow::update(bool stamp) {
    if (stamp) {
        m_modified = static_cast<long>(std::time(nullptr));
    }
    RowMap values;
    toMap(values);
    DataStore::DataStoreAutoTransaction ds(false);
    return ds->update(*m_tableName, m_id, values);
}

ReturnCode DBRow::save(bool stamp) {
    Librarian* lib = owner();
    Librarian::ScopedLock lock(lib);
    if (m_table) {
        // This runs before the test for changes, so even a row with nothing to write brings its
        // missing columns into the table.
        for (const Column* column : getColumns()) {
            if (!m_table->checkColumn(column->name())) {
                m_table->addColumn(column->name(), column->value.getType());
            }
        }
    }
    // Both conditions are needed. A row just read with some text is flagged as internally changed
    // but is not pending, so saving it returns success without a write.
    if ((!m_isModified && !m_isQzModified) || !isPending()) {
        return ReturnCode(kReturnCode_OK, std::string(), -1);
    }
    // A row read from the database or saved before is known to be stored; only a row made in
    // memory is looked up. The cached rows are not consulted: another cached row holding this
    // uid in its qz_uid column would turn the insert into an update of nothing.
    bool stored = m_stored;
    // Without a Librarian there is no lookup, and a row made in memory is handed to the writer as
    // not stored.
    if (!stored && lib) {
        std::list<std::string> found;
        lib->_find(*m_tableName, {{"qz_uid", m_id}}, found, "qz_uid");
        stored = !found.empty();
    }
    DataStore::DataStoreAutoTransaction ds(false);
    RowWriter writer(*ds.getDataStore(), lib, *m_tableName);
    writer.learnValueTypes(*this);
    RowWriter::Written written{};
    // Asked before the write and handed to rowWritten afterwards, so that it tells the state in
    // which the write began.
    bool held = lib && lib->batchHolds();
    if (!writer.write(*this, stored, static_cast<long>(std::time(nullptr)), m_isModified && stamp,
                      &written)) {
        return writer.failure();
    }
    if (lib) {
        lib->rowWritten(held, *m_tableName, m_id);
    }
    // The stamps come from the writer, so the row ends up with those reported for the write and
    // not the ones it held before.
    markSaved(written.created, written.modified);
    return ReturnCode(kReturnCode_OK, std::string(), -1);
}

}  // namespace QZInternal
