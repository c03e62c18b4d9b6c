/*
 * Maps an EAN to six record identifiers by open addressing with linear probing. Lookups hash the
 * EAN and let locate() walk the tag bytes to its slot; only set() adds an entry, growing the
 * arrays first when they are full. A Text owns its heap copy through a raw pointer and has no
 * destructor, so whoever drops an entry must release its texts.
 */
#include "ProductCacheTable.h"

#include <cstring>
#include <functional>

#include "FlatSlots.h"

namespace QZClient {

// The pointer is copied out because bytes starts at offset 4, which is not aligned for an
// eight-byte pointer. A text of 36 bytes is inline, one of 37 is on the heap.
const char* ProductCacheTable::Text::data() const {
    if (size <= kInline) {
        return bytes;
    }
    const char* apart;
    std::memcpy(&apart, bytes, sizeof apart);
    return apart;
}

// The view must not point into this text, which is released before the copy is made.
void ProductCacheTable::Text::assign(std::string_view from) {
    release();
    if (from.size() <= kInline) {
        std::memcpy(bytes, from.data(), from.size());
    } else {
        char* apart = new char[from.size()];
        std::memcpy(apart, from.data(), from.size());
        std::memcpy(bytes, &apart, sizeof apart);
    }
    size = static_cast<uint32_t>(from.size());
}

void ProductCacheTable::Text::release() {
    if (size > kInline) {
        delete[] data();
    }
    size = 0;
}

ProductCacheTable::~ProductCacheTable() {
    releaseAll();
}

void ProductCacheTable::releaseAll() {
    for (size_t i = 0; i < m_capacity; ++i) {
        if (m_tags[i] != 0) {
            m_slots[i].ean.release();
            for (Text& field : m_slots[i].fields) {
                field.release();
            }
        }
    }
}

uint64_t ProductCacheTable::hashOf(std::string_view ean) {
    return std::hash<std::string_view>()(ean);
}

size_t ProductCacheTable::locate(std::string_view ean, uint64_t hash) const {
    if (m_capacity == 0) {
        return kNone;
    }
    // The mask wraps the probe: with 16 slots it is 15, and after slot 15 comes (15 + 1) & 15 = 0.
    const size_t mask = m_capacity - 1;
    const uint8_t tag = QZInternal::FlatSlots::tagOf(hash);
    // Never more than three quarters taken: every run ends at a free slot.
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        uint8_t taken = m_tags[i];
        if (taken == 0) {
            return kNone;
        }
        // Cheapest test first; the EAN itself decides, since different EANs can share a hash.
        if (taken == tag && m_slots[i].hash == hash && m_slots[i].ean.view() == ean) {
            return i;
        }
    }
}

std::string ProductCacheTable::get(std::string_view ean, Field field) const {
    size_t at = locate(ean, hashOf(ean));
    return at == kNone ? std::string() : std::string(m_slots[at].fields[field].view());
}

ProductCacheEntry ProductCacheTable::entry(std::string_view ean) const {
    ProductCacheEntry out;
    size_t at = locate(ean, hashOf(ean));
    if (at != kNone) {
        const Text* fields = m_slots[at].fields;
        out.itemUid = fields[kItem].view();
        out.stateUid = fields[kState].view();
        out.infoUid = fields[kInfo].view();
        out.readPositionUid = fields[kReadPosition].view();
        out.smallImageUid = fields[kSmallImage].view();
        out.largeImageUid = fields[kLargeImage].view();
    }
    return out;
}

void ProductCacheTable::reserve(size_t entries) {
    size_t capacity = QZInternal::FlatSlots::capacityFor(entries, m_capacity);
    if (capacity > m_capacity) {
        QZInternal::FlatSlots::grow(m_tags, m_slots, m_capacity, capacity);
    }
}

void ProductCacheTable::set(std::string_view ean, Field field, std::string_view uid) {
    const uint64_t hash = hashOf(ean);
    size_t at = locate(ean, hash);
    if (at == kNone) {
        // Checked only after a miss, so overwriting a field never moves slots. An empty table
        // grows to 16, then 32.
        if (QZInternal::FlatSlots::full(m_size, m_capacity)) {
            QZInternal::FlatSlots::grow(m_tags, m_slots, m_capacity,
                                        m_capacity ? m_capacity * 2 : 16);
        }
        Slot slot;
        slot.hash = hash;
        // The new Slot is uninitialised and assign() releases first: without a size of 0 it could
        // free a stray pointer.
        slot.ean.size = 0;
        slot.ean.assign(ean);
        for (Text& each : slot.fields) {
            each.size = 0;
        }
        at = QZInternal::FlatSlots::place(m_tags.get(), m_slots.get(), m_capacity, slot);
        ++m_size;
    }
    m_slots[at].fields[field].assign(uid);
}

bool ProductCacheTable::erase(std::string_view ean) {
    size_t hole = locate(ean, hashOf(ean));
    if (hole == kNone) {
        return false;
    }
    // Must come before vacate(), which may move another entry into the hole; that entry's texts
    // would be freed instead.
    m_slots[hole].ean.release();
    for (Text& each : m_slots[hole].fields) {
        each.release();
    }
    QZInternal::FlatSlots::vacate(m_tags.get(), m_slots.get(), m_capacity, hole);
    --m_size;
    return true;
}

void ProductCacheTable::clear() {
    // Needs the tags and the capacity, so it runs before they are reset.
    releaseAll();
    m_tags.reset();
    m_slots.reset();
    m_capacity = 0;
    m_size = 0;
}

}  // namespace QZClient
