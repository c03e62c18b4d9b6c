#include "HashIndex.h"

#include <algorithm>

namespace QZInternal {

void HashIndex::build(std::vector<Entry> entries) {
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.hash != b.hash ? a.hash < b.hash : a.position < b.position;
    });
    m_entries = std::move(entries);
    // About one entry per bucket.
    unsigned bits = 1;
    while (bits < 30 && (size_t(1) << bits) < m_entries.size()) {
        ++bits;
    }
    m_shift = static_cast<unsigned>(sizeof(size_t) * 8) - bits;
    size_t buckets = size_t(1) << bits;
    m_directory.assign(buckets + 1, 0);
    size_t next = 0;
    for (size_t bucket = 0; bucket <= buckets; ++bucket) {
        while (next < m_entries.size() && (m_entries[next].hash >> m_shift) < bucket) {
            ++next;
        }
        m_directory[bucket] = static_cast<uint32_t>(next);
    }
}

}  // namespace QZInternal
