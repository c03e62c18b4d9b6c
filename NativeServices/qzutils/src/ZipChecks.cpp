/*
 * Judges a zip entry by the name and sizes its directory declares, before any data is unpacked.
 * Each check returns the reason for refusal as text, and an empty string means the entry passed.
 * The name check keeps no state, while the budget carries its entry count and byte total from call
 * to call, so one budget serves one archive.
 */
#include "ZipChecks.h"

#include <algorithm>

namespace QZUtil {

std::string ZipNameFault(const std::string& name, const ZipLimits& limits) {
    if (name.empty()) {
        return "an empty name";
    }
    if (name.size() > limits.maxNameBytes) {
        return "a name longer than " + std::to_string(limits.maxNameBytes) + " bytes";
    }
    size_t component = 0;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f) {
            return c == 0 ? "a name holding NUL" : "a name holding a control character";
        }
        // Either slash restarts the count, so "ab/c" runs 1, 2, 0, 1. Bytes are counted, not
        // characters.
        component = c == '/' || c == '\\' ? 0 : component + 1;
        if (component > 255) {
            return "a name component longer than 255 bytes";
        }
    }
    return std::string();
}

std::string ZipBudget::admit(std::uint64_t storedBytes, std::uint64_t inflatedBytes) {
    if (++m_entries > m_limits.maxEntries) {
        return "more than " + std::to_string(m_limits.maxEntries) + " entries";
    }
    if (inflatedBytes > m_limits.maxEntryBytes) {
        return "an entry of " + std::to_string(inflatedBytes) + " bytes, more than " +
               std::to_string(m_limits.maxEntryBytes);
    }
    // The division drops the remainder: with the default limits, 10000 stored bytes may declare
    // 1999999 (199) but not 2000000 (200). The max keeps a stored size of 0 from dividing by zero.
    if (inflatedBytes > m_limits.ratioFloorBytes &&
        inflatedBytes / std::max<std::uint64_t>(storedBytes, 1) >= m_limits.maxRatio) {
        return "an entry that inflates " + std::to_string(inflatedBytes) + " bytes from " +
               std::to_string(storedBytes);
    }
    // Comparing with the room left, instead of adding first, cannot overflow however large the
    // declared size is.
    if (inflatedBytes > m_limits.maxTotalBytes - std::min(m_total, m_limits.maxTotalBytes)) {
        return "more than " + std::to_string(m_limits.maxTotalBytes) + " bytes unpacked";
    }
    m_total += inflatedBytes;
    return std::string();
}

}  // namespace QZUtil
