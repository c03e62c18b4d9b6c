#include "StoredRecord.h"

#include <sqlite3.h>

#include <cstring>

#include "SQLiteQuery.h"

namespace QZInternal {

std::shared_ptr<const StoredRecord> StoredRecord::fromQuery(
    const SQLiteQuery& query, const std::shared_ptr<const ReadLayout>& layout) {
    std::shared_ptr<StoredRecord> record(new StoredRecord());
    record->m_layout = layout;
    sqlite3_stmt* statement = query.getStatement();
    int count = query.getColumnCount();
    record->m_cells.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        int type = sqlite3_column_type(statement, i);
        Storage storage = type == SQLITE_INTEGER ? kInteger
                          : type == SQLITE_FLOAT ? kReal
                          : type == SQLITE_TEXT  ? kText
                          : type == SQLITE_BLOB  ? kBlob
                                                 : kNull;
        if (storage != kNull) {
            const unsigned char* text = sqlite3_column_text(statement, i);
            if (text) {
                record->m_texts.append(reinterpret_cast<const char*>(text),
                                       static_cast<size_t>(sqlite3_column_bytes(statement, i)));
            }
        }
        if (record->m_texts.size() > kEndMask) {
            return nullptr;  // more than the block addresses; the caller reads it value by value
        }
        record->m_cells.push_back(static_cast<uint32_t>(record->m_texts.size()) |
                                  (static_cast<uint32_t>(storage) << kStorageShift));
    }
    return record;
}

std::string StoredRecord::text(size_t column) const {
    return m_texts.substr(begin(column), end(column) - begin(column));
}

size_t StoredRecord::textSize(size_t column) const {
    return end(column) - begin(column);
}

const char* StoredRecord::textData(size_t column) const {
    return m_texts.data() + begin(column);
}

bool StoredRecord::textEquals(size_t column, const std::string& value) const {
    size_t size = textSize(column);
    return size == value.size() && std::memcmp(textData(column), value.data(), size) == 0;
}

std::string StoredRecord::uid() const {
    return m_layout->uid >= 0 ? text(static_cast<size_t>(m_layout->uid)) : std::string();
}

}  // namespace QZInternal
