// Positions of a snapshot's entries by a hash of their key: the pairs sorted by hash and then
// position, with a directory by the hash's top bits, so that a lookup touches a line or two of
// memory instead of walking a search tree or a sorted array.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace QZInternal {

class HashIndex {
  public:
    struct Entry {
        size_t hash;
        uint32_t position;
    };

    void build(std::vector<Entry> entries);
    size_t size() const { return m_entries.size(); }

    // Calls visit(position) for every entry of the hash, in position order, until it answers
    // true; answers whether one did.
    template <typename Visit>
    bool forEach(size_t hash, Visit visit) const {
        if (m_entries.empty()) {
            return false;
        }
        size_t bucket = hash >> m_shift;
        for (uint32_t i = m_directory[bucket]; i < m_directory[bucket + 1]; ++i) {
            if (m_entries[i].hash == hash && visit(m_entries[i].position)) {
                return true;
            }
        }
        return false;
    }

  private:
    std::vector<Entry> m_entries;
    // Where the entries of each bucket of top bits begin; one more at the end.
    std::vector<uint32_t> m_directory;
    unsigned m_shift = 63;
};

}  // namespace QZInternal
