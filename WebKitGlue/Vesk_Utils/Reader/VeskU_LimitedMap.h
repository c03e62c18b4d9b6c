// A map of at most a given number of entries that forgets the one used longest ago. The view
// keeps the page images of its last screens in one.
#pragma once

#include <map>

template <class Key, class Value, class Less>
class VeskU_LimitedMap {
  public:
    explicit VeskU_LimitedMap(unsigned long maxSize) : m_maxSize(maxSize) {}

    // The entry's value (an empty one when absent); a hit counts as a use.
    Value Get(const Key& key) {
        auto found = m_map.find(key);
        if (found == m_map.end())
            return Value();
        m_accessMap[key] = m_lastAccessIndex++;
        return found->second;
    }

    void Set(const Key& key, const Value& value) {
        if (m_map.find(key) == m_map.end() && m_map.size() >= m_maxSize && !m_map.empty()) {
            // The first entry in key order among those with the oldest use goes.
            auto oldest = m_map.begin();
            unsigned long oldestIndex = m_accessMap[oldest->first];
            for (auto it = m_map.begin(); it != m_map.end(); ++it) {
                const unsigned long index = m_accessMap[it->first];
                if (index < oldestIndex) {
                    oldest = it;
                    oldestIndex = index;
                }
            }
            m_accessMap.erase(oldest->first);
            m_map.erase(oldest);
        }
        m_map[key] = value;
        m_accessMap[key] = m_lastAccessIndex++;
    }

    void Clear() {
        m_map.clear();
        m_accessMap.clear();
    }

    unsigned long Size() const { return static_cast<unsigned long>(m_map.size()); }

  private:
    std::map<Key, Value, Less> m_map;
    std::map<Key, unsigned long, Less> m_accessMap;
    unsigned long m_maxSize;
    unsigned long m_lastAccessIndex = 0;
};
