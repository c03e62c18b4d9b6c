// The cached rows of one table by uid, in one flat open-addressed array: each slot is one line
// of memory holding the uid's hash, the row and the uid's text (a longer uid is kept apart), and
// a byte per slot beside the array says which slots are taken and a few bits of their hashes.
// A lookup reads the bytes (few, and close together), then the one slot whose bits match:
// not a bucket, a node and the key's text in three places, which in a table of many rows are
// three misses of the cache before the row itself.
//
// Slots move when the array grows and when an entry is erased: a reference to an entry or an
// iterator is good only until the next insertion or erasure. The rows themselves never move.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace QZInternal {

class DBRow;

class RowIndex {
  public:
    // An entry as the iterators give it: the uid and its row (null while a row is being made).
    struct Entry {
        std::string_view first;
        DBRow* second = nullptr;
    };

    class const_iterator {
      public:
        const Entry& operator*() const { return m_entry; }
        const Entry* operator->() const { return &m_entry; }
        const_iterator& operator++() {
            m_at = m_index->next(m_at + 1);
            fill();
            return *this;
        }
        bool operator==(const const_iterator& o) const { return m_at == o.m_at; }
        bool operator!=(const const_iterator& o) const { return m_at != o.m_at; }

      private:
        friend class RowIndex;
        const_iterator(const RowIndex* index, size_t at) : m_index(index), m_at(at) { fill(); }
        void fill();

        const RowIndex* m_index;
        size_t m_at;
        Entry m_entry;
    };

    RowIndex() = default;
    ~RowIndex();
    RowIndex(const RowIndex&) = delete;
    RowIndex& operator=(const RowIndex&) = delete;

    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    // In no order.
    const_iterator begin() const { return const_iterator(this, next(0)); }
    const_iterator end() const { return const_iterator(this, m_capacity); }
    const_iterator find(std::string_view uid) const;
    size_t count(std::string_view uid) const { return locate(uid, hashOf(uid)) != kNone ? 1 : 0; }
    // The row of the uid; null when the uid has no entry or the entry no row.
    DBRow* rowOf(std::string_view uid) const;

    // The uid's row, the entry made (without a row) when missing; *made says whether it was.
    // The reference is good until the next insertion or erasure.
    DBRow*& emplace(std::string_view uid, bool* made = nullptr);
    // The entry's row, or null when there was no entry; the entry is gone.
    DBRow* erase(std::string_view uid);
    // Room for that many entries without growing again.
    void reserve(size_t entries);

  private:
    // 64 bytes: hash, row, size and the text, or the pointer to a text too long for the slot
    // (a uid of the generator's 26 characters, or a 36 of a server's, is held in the slot).
    static constexpr size_t kInline = 40;
    struct alignas(64) Slot {
        uint64_t hash;
        DBRow* row;
        size_t size;
        union {
            char text[kInline];
            char* apart;
        };
    };
    static_assert(sizeof(Slot) == 64, "one slot, one line");
    static constexpr size_t kNone = ~size_t(0);
    static uint64_t hashOf(std::string_view uid);
    static const char* textOf(const Slot& slot) {
        return slot.size <= kInline ? slot.text : slot.apart;
    }
    // The slot of the uid, or kNone.
    size_t locate(std::string_view uid, uint64_t hash) const;
    // The first taken slot at or after at; m_capacity when none is.
    size_t next(size_t at) const;

    std::unique_ptr<uint8_t[]> m_tags;
    std::unique_ptr<Slot[]> m_slots;
    size_t m_capacity = 0;  // a power of two, or 0
    size_t m_size = 0;
};

}  // namespace QZInternal
