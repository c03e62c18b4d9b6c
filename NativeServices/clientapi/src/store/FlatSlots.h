// The probing shared by the flat open-addressed tables (RowIndex, the product cache's): a
// power-of-two array of slots, each with its hash in `hash`, and beside it a byte per slot,
// 0 when free, else the top bit and seven bits of the hash other than those that place it.
// Linear probing, never more than three quarters taken, so that every run ends at a free
// slot; an erasure moves entries back instead of leaving a marker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace QZInternal {
namespace FlatSlots {

inline uint8_t tagOf(uint64_t hash) {
    return static_cast<uint8_t>(0x80 | (hash >> 57));
}

// Whether one more entry needs a larger array.
inline bool full(size_t size, size_t capacity) {
    return size + 1 > capacity / 4 * 3;
}

// The capacity that holds that many entries, at least the current one.
inline size_t capacityFor(size_t entries, size_t capacity) {
    size_t wanted = capacity ? capacity : 16;
    while (wanted / 4 * 3 < entries) {
        wanted *= 2;
    }
    return wanted;
}

// Puts the slot (its hash set) in the first free slot from its home on; answers where.
template <typename Slot>
size_t place(uint8_t* tags, Slot* slots, size_t capacity, const Slot& slot) {
    const size_t mask = capacity - 1;
    size_t i = slot.hash & mask;
    while (tags[i] != 0) {
        i = (i + 1) & mask;
    }
    slots[i] = slot;
    tags[i] = tagOf(slot.hash);
    return i;
}

// Moves every taken slot into new arrays of that capacity. Slots are copied as they are: what a
// slot points to goes with it.
template <typename Slot>
void grow(std::unique_ptr<uint8_t[]>& tags, std::unique_ptr<Slot[]>& slots, size_t& capacity,
          size_t wanted) {
    std::unique_ptr<uint8_t[]> oldTags(std::move(tags));
    std::unique_ptr<Slot[]> oldSlots(std::move(slots));
    const size_t old = capacity;
    tags.reset(new uint8_t[wanted]());
    slots.reset(new Slot[wanted]);
    capacity = wanted;
    for (size_t i = 0; i < old; ++i) {
        if (oldTags[i] != 0) {
            place(tags.get(), slots.get(), capacity, oldSlots[i]);
        }
    }
}

// Frees the slot at hole (what it points to already released): the entries after it in its
// run that may sit earlier move back, so that every run still ends at a free slot.
template <typename Slot>
void vacate(uint8_t* tags, Slot* slots, size_t capacity, size_t hole) {
    const size_t mask = capacity - 1;
    for (size_t i = (hole + 1) & mask; tags[i] != 0; i = (i + 1) & mask) {
        size_t home = slots[i].hash & mask;
        if (((i - home) & mask) >= ((i - hole) & mask)) {
            slots[hole] = slots[i];
            tags[hole] = tags[i];
            hole = i;
        }
    }
    tags[hole] = 0;
}

}  // namespace FlatSlots
}  // namespace QZInternal
