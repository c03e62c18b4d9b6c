/*
 * Copies the current row of a SQLite statement into one heap allocation that holds the owner
 * count, the record and the row's texts. fromQuery measures the columns first, has TailAllocator
 * ask for the exact extra room, then packs one word per column followed by the text bytes. The
 * accessors only do arithmetic on those words: a column's text begins where the previous column's
 * ends. Pointers from textData stay good while an owner holds the record.
 */
#include "StoredRecord.h"

#include <sqlite3.h>

#include <cstring>
#include <vector>

#include "SQLiteQuery.h"

namespace QZInternal {

namespace {

// Allocates what allocate_shared asks for (the record with its count of owners) and, after it,
// room for a record's block, whose place it reports through *tail before the record is made.
template <typename T>
struct TailAllocator {
    typedef T value_type;
    size_t tailWords;
    uint32_t** tail;

    // tail points at a local of fromQuery, so it is good only during allocate; the copy kept for
    // deallocation needs tailWords alone.
    TailAllocator(size_t words, uint32_t** at) : tailWords(words), tail(at) {}
    template <typename U>
    TailAllocator(const TailAllocator<U>& other)  // NOLINT: rebinding converts implicitly
        : tailWords(other.tailWords), tail(other.tail) {}

    // Rounds up so that the words after the head are aligned: 50 bytes become 52.
    static size_t headBytes(size_t n) {
        const size_t align = alignof(uint32_t);
        return (n * sizeof(T) + align - 1) / align * align;
    }
    T* allocate(size_t n) {
        char* memory =
            static_cast<char*>(::operator new(headBytes(n) + tailWords * sizeof(uint32_t)));
        *tail = reinterpret_cast<uint32_t*>(memory + headBytes(n));
        return reinterpret_cast<T*>(memory);
    }
    void deallocate(T* memory, size_t n) {
        ::operator delete(static_cast<void*>(memory), headBytes(n) + tailWords * sizeof(uint32_t));
    }
    template <typename U>
    bool operator==(const TailAllocator<U>& other) const {
        return tailWords == other.tailWords;
    }
    template <typename U>
    bool operator!=(const TailAllocator<U>& other) const {
        return !(*this == other);
    }
};

}  // namespace

std::shared_ptr<const StoredRecord> StoredRecord::fromQuery(
    const SQLiteQuery& query, const std::shared_ptr<const ReadLayout>& layout) {
    sqlite3_stmt* statement = query.getStatement();
    int count = query.getColumnCount();
    if (count < 0) {
        return nullptr;
    }
    // The texts first, to size the block: a column's text stays where SQLite put it until the
    // statement moves on, whatever other columns are read meanwhile.
    struct Cell {
        const char* text;
        uint32_t size;
        Storage storage;
    };
    thread_local std::vector<Cell> cells;
    cells.clear();
    size_t total = 0;
    for (int i = 0; i < count; ++i) {
        // Asked before the text is read: sqlite3_column_text may convert the value, after which
        // the type is undefined.
        int type = sqlite3_column_type(statement, i);
        Storage storage = type == SQLITE_INTEGER ? kInteger
                          : type == SQLITE_FLOAT ? kReal
                          : type == SQLITE_TEXT  ? kText
                          : type == SQLITE_BLOB  ? kBlob
                                                 : kNull;
        const char* text = nullptr;
        size_t size = 0;
        if (storage != kNull) {
            text = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
            size = text ? static_cast<size_t>(sqlite3_column_bytes(statement, i)) : 0;
        }
        total += size;
        if (total > kEndMask) {
            return nullptr;  // more than the block addresses; the caller reads it value by value
        }
        cells.push_back(Cell{text, static_cast<uint32_t>(size), storage});
    }
    // One word per column plus the texts in whole words: 2 columns with 7 bytes make 2 + 2 = 4.
    size_t words = static_cast<size_t>(count) + (total + sizeof(uint32_t) - 1) / sizeof(uint32_t);
    uint32_t* block = nullptr;
    // The address of block is passed because its value is set only inside allocate, before the
    // constructor reads it.
    std::shared_ptr<const StoredRecord> record =
        std::allocate_shared<const StoredRecord>(TailAllocator<StoredRecord>(words, &block), Made(),
                                                 layout, static_cast<uint32_t>(count), &block);
    char* texts = reinterpret_cast<char*>(block + count);
    uint32_t at = 0;
    for (size_t i = 0; i < cells.size(); ++i) {
        // A NULL column has a null text pointer, which memcpy must not get even for zero bytes.
        if (cells[i].size) {
            std::memcpy(texts + at, cells[i].text, cells[i].size);
        }
        at += cells[i].size;
        // For the text "ab" and then the integer 12345 the ends are 2 and 7, giving the words
        // 0x60000002 and 0x20000007.
        block[i] = at | (static_cast<uint32_t>(cells[i].storage) << kStorageShift);
    }
    return record;
}

std::string StoredRecord::text(size_t column) const {
    return std::string(textData(column), textSize(column));
}

size_t StoredRecord::textSize(size_t column) const {
    return end(column) - begin(column);
}

// Not NUL-terminated: the next column's text follows directly, so use it with textSize.
const char* StoredRecord::textData(size_t column) const {
    return texts() + begin(column);
}

bool StoredRecord::textEquals(size_t column, const std::string& value) const {
    size_t size = textSize(column);
    return size == value.size() && std::memcmp(textData(column), value.data(), size) == 0;
}

std::string StoredRecord::uid() const {
    return m_layout->uid >= 0 ? text(static_cast<size_t>(m_layout->uid)) : std::string();
}

}  // namespace QZInternal
