// One row as a read of the database found it: the text and the storage class of each result
// column, in the order of the read's layout, kept in one block of just the size it needs, placed
// right after the record and its count of owners in their one allocation (a whole table's
// records are made at once, and a lookup then reads one run of memory). Never changed once made:
// the cached row built from it takes its values from here on first use, and a table's snapshot
// (TableSnapshot) answers for the database with it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ReadLayout.h"

namespace QZInternal {

class SQLiteQuery;

class StoredRecord {
  public:
    // The storage class SQLite held the value in.
    enum Storage : unsigned char { kNull, kInteger, kReal, kText, kBlob };

    // The current result row of the query, laid out as the layout says.
    static std::shared_ptr<const StoredRecord> fromQuery(
        const SQLiteQuery& query, const std::shared_ptr<const ReadLayout>& layout);

    const ReadLayout& layout() const { return *m_layout; }
    const std::shared_ptr<const ReadLayout>& layoutPointer() const { return m_layout; }
    size_t size() const { return m_count; }
    // The column's text as the store reads it: "" for SQL NULL.
    std::string text(size_t column) const;
    size_t textSize(size_t column) const;
    const char* textData(size_t column) const;
    bool textEquals(size_t column, const std::string& value) const;
    Storage storage(size_t column) const {
        return static_cast<Storage>(cell(column) >> kStorageShift);
    }
    // The row's qz_uid as read ("" when NULL or when the table has none).
    std::string uid() const;

  private:
    struct Made {
        explicit Made() = default;
    };

  public:
    // Made by fromQuery only (public for allocate_shared): block is the words the allocation
    // set aside after the record, filled by the caller.
    StoredRecord(Made, std::shared_ptr<const ReadLayout> layout, uint32_t count,
                 uint32_t* const* block)
        : m_layout(std::move(layout)), m_block(*block), m_count(count) {}
    StoredRecord(const StoredRecord&) = delete;
    StoredRecord& operator=(const StoredRecord&) = delete;

  private:
    static constexpr unsigned kStorageShift = 29;
    static constexpr uint32_t kEndMask = (1u << kStorageShift) - 1;
    uint32_t cell(size_t column) const { return m_block[column]; }
    size_t begin(size_t column) const { return column ? (cell(column - 1) & kEndMask) : 0; }
    size_t end(size_t column) const { return cell(column) & kEndMask; }
    const char* texts() const { return reinterpret_cast<const char*>(m_block + m_count); }

    std::shared_ptr<const ReadLayout> m_layout;
    // Per column where its text ends among the texts and its storage class in the top bits,
    // then the texts one after the other; owned by the record's allocation.
    uint32_t* m_block;
    uint32_t m_count;
};

}  // namespace QZInternal
