#include "TableSnapshot.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>

#include "DataStore.h"

namespace QZInternal {

namespace {

bool contains(const std::string& upper, const char* part) {
    return upper.find(part) != std::string::npos;
}

// Integers below this stay exact as SQLite's floating-point numbers and their texts.
const long long kExactLimit = 1000000000000000LL;

// An integer in its plain decimal form ("0", "-12", no sign for 0, no leading zero) of fewer
// than sixteen digits: SQLite turns such a text into that number under a numeric affinity, and
// a stored number equals it exactly when it has that value.
bool isPlainInteger(const char* data, size_t size) {
    size_t i = 0;
    if (size > 0 && data[0] == '-') {
        i = 1;
    }
    size_t digits = size - i;
    if (digits == 0 || digits > 15) {
        return false;
    }
    if (data[i] == '0') {
        return size == 1;  // "0" only; "-0" and "07" are other texts of numbers
    }
    for (; i < size; ++i) {
        if (data[i] < '0' || data[i] > '9') {
            return false;
        }
    }
    return true;
}

}  // namespace

TableSnapshot::TableSnapshot(std::vector<std::shared_ptr<const StoredRecord>> records,
                             std::map<std::string, Column, SQLText::NameLess> columns,
                             const StoreVersion& version)
    : m_records(std::move(records)), m_columns(std::move(columns)), m_version(version) {
    // Only a stored text is found by a uid bound to the comparison (the caller reads only
    // tables whose uid column compares as text); of two rows of one uid the first in rowid
    // order is the one a read finds.
    std::vector<HashIndex::Entry> entries;
    entries.reserve(m_records.size());
    std::hash<std::string_view> hash;
    for (unsigned i = 0; i < m_records.size(); ++i) {
        const StoredRecord& record = *m_records[i];
        int column = record.layout().uid;
        if (column >= 0 && record.storage(static_cast<size_t>(column)) == StoredRecord::kText) {
            size_t at = static_cast<size_t>(column);
            entries.push_back(HashIndex::Entry{
                hash(std::string_view(record.textData(at), record.textSize(at))), i});
        }
    }
    m_byUid.build(std::move(entries));
}

TableSnapshot::Column::Affinity TableSnapshot::affinityOf(const std::string& declaredType) {
    std::string upper = declaredType;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // SQLite's rules, in its order.
    if (contains(upper, "INT")) {
        return Column::kNumeric;
    }
    if (contains(upper, "CHAR") || contains(upper, "CLOB") || contains(upper, "TEXT")) {
        return Column::kText;
    }
    if (upper.empty() || contains(upper, "BLOB")) {
        return Column::kNone;
    }
    return Column::kNumeric;  // REAL, FLOA, DOUB and everything else are numeric
}

bool TableSnapshot::holds(DataStore& ds) const {
    return ds.stillHolds(m_version);
}

const std::shared_ptr<const StoredRecord>* TableSnapshot::find(const std::string& uid) const {
    const std::shared_ptr<const StoredRecord>* found = nullptr;
    m_byUid.forEach(std::hash<std::string_view>()(uid), [this, &uid, &found](uint32_t i) {
        const StoredRecord& record = *m_records[i];
        if (!record.textEquals(static_cast<size_t>(record.layout().uid), uid)) {
            return false;
        }
        found = &m_records[i];
        return true;
    });
    return found;
}

void TableSnapshot::appendPart(std::string& key, const char* data, size_t size) {
    // Length first, so that no two different sets of texts give one key.
    key += std::to_string(size);
    key += ':';
    key.append(data, size);
}

size_t TableSnapshot::addToKey(size_t key, std::string_view part) {
    // The size too, so that no two different runs of texts hash alike by construction.
    key ^= std::hash<std::string_view>()(part) + 0x9e3779b97f4a7c15ULL + (key << 6) + (key >> 2);
    return key * 0x100000001b3ULL + part.size();
}

bool TableSnapshot::cellText(const StoredRecord& record, const Rule& rule, std::string& scratch,
                             std::string_view& text) {
    size_t column = static_cast<size_t>(rule.column);
    StoredRecord::Storage storage = record.storage(column);
    if (rule.affinity != Column::kNumeric) {
        // A text bound to the comparison equals stored texts only, byte for byte.
        if (storage != StoredRecord::kText) {
            return false;
        }
        text = std::string_view(record.textData(column), record.textSize(column));
        return true;
    }
    if (storage == StoredRecord::kInteger) {
        if (!isPlainInteger(record.textData(column), record.textSize(column))) {
            return false;  // beyond what a plain integer condition reaches
        }
        text = std::string_view(record.textData(column), record.textSize(column));
        return true;
    }
    if (storage == StoredRecord::kReal) {
        double value = std::strtod(record.text(column).c_str(), nullptr);
        if (!(std::fabs(value) < static_cast<double>(kExactLimit)) || value != std::floor(value)) {
            return false;
        }
        scratch = std::to_string(static_cast<long long>(value));
        text = scratch;
        return true;
    }
    // Texts, blobs and NULL never equal a number.
    return false;
}

bool TableSnapshot::usableValue(const std::string& value, const Rule& rule) {
    return rule.affinity != Column::kNumeric || isPlainInteger(value.data(), value.size());
}

bool TableSnapshot::cellEquals(const StoredRecord& record, const Rule& rule,
                               const std::string& value) {
    size_t column = static_cast<size_t>(rule.column);
    StoredRecord::Storage storage = record.storage(column);
    // The usual cases without a copy: a text, or an integer against a plain integer's text
    // (equal bytes make the cell a plain integer too).
    if (storage == StoredRecord::kText && rule.affinity != Column::kNumeric) {
        return record.textEquals(column, value);
    }
    if (storage == StoredRecord::kInteger && rule.affinity == Column::kNumeric) {
        return record.textEquals(column, value);
    }
    std::string scratch;
    std::string_view text;
    return cellText(record, rule, scratch, text) && text == value;
}

bool TableSnapshot::select(const std::map<std::string, std::string>& conditions,
                           std::list<std::string>& out) const {
    if (conditions.empty() || m_records.empty()) {
        return !conditions.empty();
    }
    const ReadLayout& layout = m_records.front()->layout();
    std::string names;
    for (const auto& condition : conditions) {
        appendPart(names, condition.first.data(), condition.first.size());
    }
    auto index = m_indexes.find(names);
    std::vector<Rule> made;
    if (index == m_indexes.end()) {
        for (const auto& condition : conditions) {
            auto declared = m_columns.find(condition.first);
            int column = layout.find(condition.first);
            if (declared == m_columns.end() || !declared->second.binary || column < 0) {
                return false;
            }
            made.push_back(Rule{column, declared->second.affinity});
        }
    }
    const std::vector<Rule>& rules = index == m_indexes.end() ? made : index->second.rules;
    size_t wanted = 0;
    size_t k = 0;
    for (const auto& condition : conditions) {
        if (!usableValue(condition.second, rules[k++])) {
            return false;
        }
        wanted = addToKey(wanted, condition.second);
    }
    if (index == m_indexes.end()) {
        std::vector<HashIndex::Entry> entries;
        entries.reserve(m_records.size());
        std::string scratch;
        for (unsigned i = 0; i < m_records.size(); ++i) {
            const StoredRecord& record = *m_records[i];
            if (&record.layout() != &layout) {
                return false;  // read in two layouts: the columns may not be where they were
            }
            // The record's key under the rules; none when no bound text can select it.
            size_t key = 0;
            bool selectable = true;
            for (const Rule& rule : made) {
                std::string_view text;
                if (!cellText(record, rule, scratch, text)) {
                    selectable = false;
                    break;
                }
                key = addToKey(key, text);
            }
            if (selectable) {
                entries.push_back(HashIndex::Entry{key, i});
            }
        }
        Index built;
        built.rows.build(std::move(entries));
        built.rules = std::move(made);
        index = m_indexes.emplace(names, std::move(built)).first;
    }
    // In row order, as the index keeps the positions of one hash; each candidate checked cell
    // by cell against the texts, without making its key.
    const std::vector<Rule>& kept = index->second.rules;
    index->second.rows.forEach(wanted, [this, &kept, &conditions, &out](uint32_t i) {
        const StoredRecord& record = *m_records[i];
        size_t at = 0;
        for (const auto& condition : conditions) {
            if (!cellEquals(record, kept[at++], condition.second)) {
                return false;
            }
        }
        out.push_back(record.uid());
        return false;  // every row of the key
    });
    return true;
}

}  // namespace QZInternal
