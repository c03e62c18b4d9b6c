#include "HashIndex.h"

#include <algorithm>

namespace QZInternal {

void HashIndex::build(std::vector<Entry> entries) {
    // About one entry per bucket.
    unsigned bits = 1;
    while (bits < 30 && (size_t(1) << bits) < entries.size()) {
        ++bits;
    }
    m_shift = static_cast<unsigned>(sizeof(size_t) * 8) - bits;
    size_t buckets = size_t(1) << bits;
    // Placed bucket by bucket in one counting pass, not sorted whole: a sort of every entry
    // grew faster than the table (n log n) and was most of the cost of making a large index.
    m_directory.assign(buckets + 1, 0);
    for (const Entry& entry : entries) {
        ++m_directory[(entry.hash >> m_shift) + 1];
    }
    for (size_t bucket = 1; bucket <= buckets; ++bucket) {
        m_directory[bucket] += m_directory[bucket - 1];
    }
    m_entries.resize(entries.size());
    // Each bucket's start serves as its cursor, and so ends at the start of the next one.
    for (const Entry& entry : entries) {
        m_entries[m_directory[entry.hash >> m_shift]++] = entry;
    }
    for (size_t bucket = buckets; bucket > 0; --bucket) {
        m_directory[bucket] = m_directory[bucket - 1];
    }
    m_directory[0] = 0;
    // Within a bucket by hash and then position; the callers give the entries in position
    // order, so a bucket of one key (a parent's many links) is in order already.
    auto less = [](const Entry& a, const Entry& b) {
        return a.hash != b.hash ? a.hash < b.hash : a.position < b.position;
    };
    for (size_t bucket = 0; bucket < buckets; ++bucket) {
        auto begin = m_entries.begin() + m_directory[bucket];
        auto end = m_entries.begin() + m_directory[bucket + 1];
        if (end - begin > 1 && !std::is_sorted(begin, end, less)) {
            std::sort(begin, end, less);
        }
    }
}

}  // namespace QZInternal
