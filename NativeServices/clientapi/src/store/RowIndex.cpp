/*
 * Maps uids to row pointers by linear probing over two parallel arrays, one of tags and one of
 * slots. Lookup, insertion and erasure all start in locate, which compares tags before it touches
 * a slot. Insertion grows the arrays when they are full and only then places the new slot. Uid
 * texts too long for a slot belong to the index; the rows do not, so erase hands the row back and
 * the destructor deletes none.
 */
#include "RowIndex.h"

#include <cstring>
#include <functional>

#include "FlatSlots.h"

namespace QZInternal {

RowIndex::~RowIndex() {
    for (size_t i = 0; i < m_capacity; ++i) {
        if (m_tags[i] && m_slots[i].size > kInline) {
            delete[] m_slots[i].apart;
        }
    }
}

void RowIndex::const_iterator::fill() {
    if (m_at < m_index->m_capacity) {
        const Slot& slot = m_index->m_slots[m_at];
        m_entry.first = std::string_view(textOf(slot), slot.size);
        m_entry.second = slot.row;
    } else {
        m_entry = Entry();
    }
}

uint64_t RowIndex::hashOf(std::string_view uid) {
    return std::hash<std::string_view>()(uid);
}

size_t RowIndex::locate(std::string_view uid, uint64_t hash) const {
    if (m_capacity == 0) {
        return kNone;
    }
    // The mask stands in for a modulo because the capacity is a power of two: with 16 slots, hash
    // 30 starts at slot 14 and goes on to 15, 0 and 1.
    const size_t mask = m_capacity - 1;
    const uint8_t tag = FlatSlots::tagOf(hash);
    // Never more than three quarters taken: every run ends at a free slot.
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        uint8_t taken = m_tags[i];
        if (taken == 0) {
            return kNone;
        }
        if (taken == tag) {
            const Slot& slot = m_slots[i];
            // Different hashes can share a tag, so the whole hash and the size are compared first;
            // equal sizes also keep memcmp within both texts.
            if (slot.hash == hash && slot.size == uid.size() &&
                std::memcmp(textOf(slot), uid.data(), uid.size()) == 0) {
                return i;
            }
        }
    }
}

size_t RowIndex::next(size_t at) const {
    while (at < m_capacity && m_tags[at] == 0) {
        ++at;
    }
    return at;
}

RowIndex::const_iterator RowIndex::find(std::string_view uid) const {
    size_t at = locate(uid, hashOf(uid));
    // A miss becomes m_capacity, the position end() has, also while there is no array and both are
    // 0.
    return const_iterator(this, at == kNone ? m_capacity : at);
}

DBRow* RowIndex::rowOf(std::string_view uid) const {
    size_t at = locate(uid, hashOf(uid));
    return at == kNone ? nullptr : m_slots[at].row;
}

void RowIndex::reserve(size_t entries) {
    size_t capacity = FlatSlots::capacityFor(entries, m_capacity);
    if (capacity > m_capacity) {
        FlatSlots::grow(m_tags, m_slots, m_capacity, capacity);
    }
}

DBRow*& RowIndex::emplace(std::string_view uid, bool* made) {
    const uint64_t hash = hashOf(uid);
    size_t at = locate(uid, hash);
    if (made) {
        *made = at == kNone;
    }
    if (at != kNone) {
        return m_slots[at].row;
    }
    // Growing moves slots, so it has to come before place picks a position; the first insertion
    // makes 16 slots, later growth doubles them.
    if (FlatSlots::full(m_size, m_capacity)) {
        FlatSlots::grow(m_tags, m_slots, m_capacity, m_capacity ? m_capacity * 2 : 16);
    }
    Slot slot;
    slot.hash = hash;
    slot.row = nullptr;
    slot.size = uid.size();
    if (uid.size() <= kInline) {
        std::memcpy(slot.text, uid.data(), uid.size());
    } else {
        slot.apart = new char[uid.size()];
        std::memcpy(slot.apart, uid.data(), uid.size());
    }
    ++m_size;
    return m_slots[FlatSlots::place(m_tags.get(), m_slots.get(), m_capacity, slot)].row;
}

DBRow* RowIndex::erase(std::string_view uid) {
    size_t hole = locate(uid, hashOf(uid));
    if (hole == kNone) {
        return nullptr;
    }
    // The row and the apart text are taken from the slot before vacate, which may move another
    // entry into it.
    DBRow* row = m_slots[hole].row;
    if (m_slots[hole].size > kInline) {
        delete[] m_slots[hole].apart;
    }
    FlatSlots::vacate(m_tags.get(), m_slots.get(), m_capacity, hole);
    --m_size;
    return row;
}

}  // namespace QZInternal
