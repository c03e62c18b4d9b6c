#include "RowWriter.h"

#include "DBRow.h"
#include "DataStore.h"
#include "Librarian.h"
#include "Logger.h"
#include "SQLText.h"
#include "SQLiteQuery.h"
#include "StoredRecord.h"
#include "StringUtils.h"
#include "TableSnapshot.h"

namespace QZInternal {

namespace {

// The fields every row writes from its own members, after its columns, in this order.
const std::string kOwnFields[] = {"qz_created", "qz_modified", "qz_uid", "qz_deleted"};

bool sameNames(const std::vector<std::string>& kept, const std::vector<const std::string*>& now) {
    if (kept.size() != now.size()) {
        return false;
    }
    for (size_t i = 0; i < kept.size(); ++i) {
        if (kept[i] != *now[i]) {
            return false;
        }
    }
    return true;
}

// The integer of a text of decimal digits with an optional minus sign, as long as it fits.
bool decimal(std::string_view text, long long& out) {
    size_t i = !text.empty() && text[0] == '-' ? 1 : 0;
    if (i == text.size() || text.size() - i > 18) {
        return false;
    }
    long long value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        value = value * 10 + (text[i] - '0');
    }
    out = text[0] == '-' ? -value : value;
    return true;
}

}  // namespace

RowWriter::RowWriter(DataStore& ds, Librarian* lib, const std::string& table)
    : m_ds(ds),
      m_lib(lib),
      m_table(table),
      m_createdSeconds(-1),
      m_modifiedSeconds(-1),
      m_failure(kReturnCode_OK, std::string(), -1) {}

RowWriter::~RowWriter() {
    // The kept statements go back to the connection's cache under its lock.
    DataStore::Hold hold(m_ds);
    m_insert.query.reset();
    m_update.query.reset();
}

bool RowWriter::write(const DBRow& row, bool stored, long now, bool stamp, Written* written,
                      const StoredRecord* held) {
    written->modified = stamp ? now : row.getModified();
    written->inserted = false;
    written->unconfirmed = false;
    if (stored) {
        written->created = row.getCreated();
        ownFields(row, written->created, written->modified);
        // A merge sets every row it brings, and most hold what the file holds already (an
        // object sent again, a contributor shared by many books): those cost no statement.
        if (held && held == row.getRecord() && holds(row, *held)) {
            return true;
        }
        bool found = false;
        if (!update(row, &found)) {
            return false;
        }
        if (found) {
            return true;
        }
        if (m_keepHeld) {
            written->unconfirmed = true;
            return true;
        }
        // Removed behind the cache's back: written again, as a row that was never stored.
    }
    written->created = now;
    written->inserted = true;
    ownFields(row, written->created, written->modified);
    return insert(row);
}

void RowWriter::ownFields(const DBRow& row, long created, long modified) {
    if (created != m_createdSeconds) {
        m_own[0] = QZUtil::time_to_str_ms(created);
        m_createdSeconds = created;
    }
    if (modified != m_modifiedSeconds) {
        m_own[1] = QZUtil::time_to_str_ms(modified);
        m_modifiedSeconds = modified;
    }
    m_own[2] = row.getId();
    m_own[3] = QZUtil::bool_to_string(row.getDeleted());
}

void RowWriter::learnValueTypes(const DBRow& row) {
    if (!m_lib) {
        return;
    }
    // The rows of a table mostly have the same fields. Those of the row walked last are each
    // typed or recorded with no type: only a value with a type for one of the latter teaches
    // anything.
    bool same = true;
    bool teaches = false;
    size_t i = 0;
    row.forEachColumn([this, &same, &teaches, &i](const std::string& name, std::string_view,
                                                  sqlite_type, QZClient::QZValueType type) {
        same = same && i < m_walked.size() && name == m_walked[i];
        teaches = teaches || (same && m_walkedUntyped[i] && type != QZClient::VALUE_NONE);
        ++i;
    });
    if (same && i == m_walked.size() && !teaches) {
        return;
    }
    m_walked.clear();
    m_walkedUntyped.clear();
    row.forEachColumn(
        [this](const std::string& name, std::string_view, sqlite_type, QZClient::QZValueType type) {
            m_walked.push_back(name);
            bool untyped = false;
            if (m_typed.count(name) == 0) {
                // Recorded as none, and a value with no type teaches nothing either.
                untyped = type == QZClient::VALUE_NONE && m_untyped.count(name) != 0;
                if (!untyped) {
                    if (m_lib->getValueType(m_table, name) == QZClient::VALUE_NONE) {
                        m_lib->setValueType(m_table, name, type);
                    }
                    untyped = m_lib->findValueType(m_table, name) == QZClient::VALUE_NONE;
                    // A type known is not asked for again.
                    (untyped ? m_untyped : m_typed).insert(name);
                }
            }
            m_walkedUntyped.push_back(untyped);
        });
}

bool RowWriter::insert(const DBRow& row) {
    m_names.clear();
    m_values.clear();
    row.forEachColumn(
        [this](const std::string& name, std::string_view text, sqlite_type, QZClient::QZValueType) {
            // The key is SQLite's; the own fields come from the row's members.
            if (name == "id" || DBRow::isOwnField(name)) {
                return;
            }
            m_names.push_back(&name);
            m_values.push_back(text);
        });
    for (size_t i = 0; i < 4; ++i) {
        m_names.push_back(&kOwnFields[i]);
        m_values.push_back(m_own[i]);
    }
    // Every value, the empty one included, is bound as text.
    m_nulls.assign(m_names.size(), false);
    return prepare(m_insert, false) && bindAndStep(*m_insert.query, nullptr, nullptr);
}

bool RowWriter::update(const DBRow& row, bool* found) {
    m_names.clear();
    m_values.clear();
    m_nulls.clear();
    row.forEachColumn(
        [this](const std::string& name, std::string_view text, sqlite_type, QZClient::QZValueType) {
            if (DBRow::isOwnField(name)) {
                return;
            }
            m_names.push_back(&name);
            m_values.push_back(text);
            // An empty value is stored as NULL.
            m_nulls.push_back(text.empty());
        });
    for (size_t i = 0; i < 4; ++i) {
        // The uid found by the WHERE stays as it is: setting it again would only rewrite its
        // index entry.
        if (i == 2 && !m_own[i].empty()) {
            continue;
        }
        m_names.push_back(&kOwnFields[i]);
        m_values.push_back(m_own[i]);
        m_nulls.push_back(m_own[i].empty());
    }
    int changed = 0;
    if (!prepare(m_update, true) || !bindAndStep(*m_update.query, &row.getId(), &changed)) {
        return false;
    }
    *found = changed > 0;
    return true;
}

int RowWriter::affinity(const StoredRecord& record, size_t column) {
    const ReadLayout& layout = record.layout();
    if (m_affinityLayout != &layout) {
        m_affinityLayout = &layout;
        m_numeric.assign(layout.names.size(), -2);
    }
    if (!m_declared || column >= m_numeric.size()) {
        return -1;
    }
    if (m_numeric[column] == -2) {
        auto declared = m_declared->find(layout.names[column]);
        m_numeric[column] =
            declared == m_declared->end()
                ? -1
                : TableSnapshot::affinityOf(declared->second) == TableSnapshot::Column::kNumeric;
    }
    return m_numeric[column];
}

bool RowWriter::cellHolds(const StoredRecord& record, size_t column, std::string_view text) {
    std::string_view stored(record.textData(column), record.textSize(column));
    switch (record.storage(column)) {
        case StoredRecord::kNull:
            return text.empty();  // an empty value is set as NULL
        case StoredRecord::kText:
            // Where the column may make a number of the bound text, a text with digits is left
            // to the UPDATE.
            return !text.empty() && text == stored &&
                   (affinity(record, column) == 0 ||
                    text.find_first_of("0123456789") == std::string_view::npos);
        case StoredRecord::kInteger: {
            // The bound text becomes an integer only in a column of numeric affinity, and then
            // the same one when it is that integer in decimal ("0000" is 0; other forms are
            // not looked at).
            long long bound = 0;
            long long held = 0;
            return decimal(text, bound) && decimal(stored, held) && bound == held &&
                   affinity(record, column) == 1;
        }
        default:
            // A real's text need not give back the same real, and a blob is no text.
            return false;
    }
}

bool RowWriter::holds(const DBRow& row, const StoredRecord& record) {
    const ReadLayout& layout = record.layout();
    // The uid is the WHERE's; an empty one would be set.
    if (m_own[2].empty() || layout.uid < 0 || layout.created < 0 || layout.modified < 0 ||
        layout.deleted < 0 || !cellHolds(record, static_cast<size_t>(layout.uid), m_own[2]) ||
        !cellHolds(record, static_cast<size_t>(layout.created), m_own[0]) ||
        !cellHolds(record, static_cast<size_t>(layout.modified), m_own[1]) ||
        !cellHolds(record, static_cast<size_t>(layout.deleted), m_own[3])) {
        return false;
    }
    // The row's columns as the UPDATE takes them (DBRow::forEachColumn): the record's in
    // name order, those made values in their place; each set value against its stored cell.
    // The own fields were compared above.
    auto own = [&layout](size_t column) {
        const int at = static_cast<int>(column);
        return at == layout.uid || at == layout.created || at == layout.modified ||
               at == layout.deleted;
    };
    SQLText::NameLess less;
    const DBRow::Columns& built = row.getBuiltColumns();
    const size_t n = layout.order.size();
    size_t k = 0;
    auto value = built.begin();
    while (value != built.end() || k < n) {
        if (k < n) {
            size_t column = static_cast<size_t>(layout.order[k]);
            const std::string& name = layout.names[column];
            if (value == built.end() || less(name, (*value)->name())) {
                // Only as read: the record's own text, set again.
                if (!own(column) && !cellHolds(record, column,
                                               std::string_view(record.textData(column),
                                                                record.textSize(column)))) {
                    return false;
                }
                ++k;
                continue;
            }
            if (!less((*value)->name(), name)) {
                // Made a value: the value is set where the record's column is.
                ++k;
                if (!own(column) &&
                    !cellHolds(record, column, std::string_view((*value)->value.getText()))) {
                    return false;
                }
                ++value;
                continue;
            }
        }
        // A column the record lacks was made after the row was read: it holds NULL.
        if (!(*value)->value.getText().empty() && !DBRow::isOwnField((*value)->name())) {
            return false;
        }
        ++value;
    }
    return true;
}

bool RowWriter::bindAndStep(SQLiteQuery& query, const std::string* extra, int* changes) {
    DataStore::Hold hold(m_ds);  // the binds touch the connection too
    int index = 0;
    int bound = SQLITE_OK;
    for (size_t i = 0; bound == SQLITE_OK && i < m_values.size(); ++i) {
        if (!m_nulls[i]) {
            bound = query.bindStatic(m_values[i], ++index);
        }
    }
    if (bound == SQLITE_OK && extra) {
        bound = query.bindStatic(*extra, ++index);
    }
    if (bound != SQLITE_OK) {
        ReturnCode rc = SQLiteQuery::result(bound);
        rc.m_info = "could not bind text";
        rc.Log("Librarian", QZUtil::kLogLevel_Error);
        return fail(rc);
    }
    int code = m_ds.stepKept(query, changes);
    if (code != SQLITE_DONE && code != SQLITE_ROW) {
        ReturnCode rc = SQLiteQuery::result(code);
        rc.m_info = "could not step(execute) statement";
        rc.Log("Librarian", QZUtil::kLogLevel_Error);
        return fail(rc);
    }
    return true;
}

bool RowWriter::fail(const ReturnCode& failure) {
    m_failure = failure;
    return false;
}

bool RowWriter::prepare(Kept& kept, bool forUpdate) {
    if (kept.query && sameNames(kept.names, m_names) &&
        (!forUpdate || (kept.nulls == m_nulls && kept.keepHeld == m_keepHeld))) {
        return true;
    }
    // Names reach the text only as checked, quoted identifiers.
    if (!SQLText::isIdentifier(m_table)) {
        return fail(QZ_CHECK_IDENTIFIER(m_table, "table"));
    }
    for (const std::string* name : m_names) {
        if (!SQLText::isIdentifier(*name)) {
            return fail(QZ_CHECK_IDENTIFIER(*name, "column"));
        }
    }
    std::string sql;
    if (forUpdate && m_keepHeld) {
        // The values are bound once, numbered in bind order, and set only where a column
        // differs from one: as bytes for texts (whatever the column's collation), as numbers
        // where the column's affinity makes the text one. A row that differs nowhere is left
        // alone, and its pages are neither written nor journalled.
        std::string sets;
        std::string differs;
        int bound = 0;
        for (size_t i = 0; i < m_names.size(); ++i) {
            std::string name = SQLText::quoteIdentifier(*m_names[i]);
            std::string value = m_nulls[i] ? "NULL" : "?" + std::to_string(++bound);
            sets += (i ? ", " : "") + name + " = " + value;
            differs += (i ? " OR " : "") + name + " IS NOT " + value +
                       (m_nulls[i] ? "" : " COLLATE BINARY");
        }
        sql = "UPDATE " + SQLText::quoteIdentifier(m_table) + " SET " + sets + " WHERE qz_uid = ?" +
              std::to_string(bound + 1) + " AND (" + differs + ")";
    } else if (forUpdate) {
        sql = "UPDATE " + SQLText::quoteIdentifier(m_table) + " SET ";
        for (size_t i = 0; i < m_names.size(); ++i) {
            sql += (i ? ", " : "") + SQLText::quoteIdentifier(*m_names[i]) +
                   (m_nulls[i] ? " = NULL" : " = ?");
        }
        sql += " WHERE qz_uid = ?";
    } else {
        std::string marks;
        sql = "insert into " + SQLText::quoteIdentifier(m_table) + " (";
        for (size_t i = 0; i < m_names.size(); ++i) {
            sql += (i ? "," : "") + SQLText::quoteIdentifier(*m_names[i]);
            marks += i ? ",?" : "?";
        }
        sql += ") values (" + marks + ")";
    }
    {
        DataStore::Hold hold(m_ds);
        kept.query.reset();  // back to the cache before another is asked for
    }
    kept.names.clear();
    ReturnCode rc = m_ds.prepareKept(sql, kept.query);
    if (rc.failed()) {
        return fail(rc);
    }
    for (const std::string* name : m_names) {
        kept.names.push_back(*name);
    }
    kept.nulls = m_nulls;
    kept.keepHeld = m_keepHeld;
    return true;
}

}  // namespace QZInternal
