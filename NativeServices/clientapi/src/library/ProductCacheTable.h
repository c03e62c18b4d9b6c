// The product cache's table: EAN to the identifiers of the product's records, in one flat
// open-addressed array whose slots hold the EAN's hash, the EAN and the six identifiers inline
// (a text longer than a slot's field is kept apart), with a byte per slot beside the array for
// which slots are taken and a few bits of their hashes. A lookup reads the bytes, then the one
// slot whose bits match: not a bucket, a node, the key's text and the value's text on the heap,
// which in a large library are four misses of the cache for every field read.
//
// Not synchronised: the product's cache lock guards it. Slots move when the array grows and
// when an entry is erased, so nothing hands out a reference into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ProductCacheEntry.h"

namespace QZClient {

class ProductCacheTable {
  public:
    // The entry's six identifiers, in the order of ProductCacheEntry's members.
    enum Field { kItem, kState, kInfo, kReadPosition, kSmallImage, kLargeImage, kFields };

    ProductCacheTable() = default;
    ~ProductCacheTable();
    ProductCacheTable(const ProductCacheTable&) = delete;
    ProductCacheTable& operator=(const ProductCacheTable&) = delete;

    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    bool contains(std::string_view ean) const { return locate(ean, hashOf(ean)) != kNone; }
    // The field of the EAN's entry; empty when there is no entry or the field is unset.
    std::string get(std::string_view ean, Field field) const;
    // The whole entry; all fields empty when there is none.
    ProductCacheEntry entry(std::string_view ean) const;
    // Sets the field, the entry made (all else empty) when missing.
    void set(std::string_view ean, Field field, std::string_view uid);
    // Whether there was an entry; it is gone.
    bool erase(std::string_view ean);
    void clear();
    // Room for that many entries without growing again.
    void reserve(size_t entries);

  private:
    // A text inline up to kInline bytes (a generator's uid of 26 characters, a server's of 36,
    // an EAN, a digest's hex of 32), else the pointer to its own copy in the bytes' first eight:
    // 40 bytes, not the 48 a union with the pointer's alignment would take.
    static constexpr size_t kInline = 36;
    struct Text {
        uint32_t size;
        char bytes[kInline];
        const char* data() const;
        std::string_view view() const { return std::string_view(data(), size); }
        void assign(std::string_view from);  // frees what it held first
        void release();
    };
    static_assert(sizeof(Text) == 40, "a text in 40 bytes");
    struct Slot {
        uint64_t hash;
        Text ean;
        Text fields[kFields];
    };
    static constexpr size_t kNone = ~size_t(0);
    static uint64_t hashOf(std::string_view ean);
    size_t locate(std::string_view ean, uint64_t hash) const;
    void releaseAll();

    std::unique_ptr<uint8_t[]> m_tags;
    std::unique_ptr<Slot[]> m_slots;
    size_t m_capacity = 0;  // a power of two, or 0
    size_t m_size = 0;
};

}  // namespace QZClient
