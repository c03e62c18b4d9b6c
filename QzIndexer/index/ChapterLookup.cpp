/*
 * Finds a position's chapter by moving a cursor over running maxima of the snapped entries.
 */
#include "ChapterLookup.h"

#include <algorithm>
#include <cmath>

namespace QzIndexer {

dpdoc::PagePosition SnapToPageStart(const dpdoc::PagePosition& entry) {
    const double whole = std::trunc(entry.p);
    // With sp1 and sp2 zero, p 5.004 has the fraction 0.004 and becomes 5, while 5.5 is returned
    // as given.
    const double fraction = (entry.p - whole) + static_cast<double>(entry.sp1) / 1e20 +
                            static_cast<double>(entry.sp2) / 1e37;
    if (fraction < 0.0099)
        return dpdoc::PagePosition{whole, 0, 0};
    return entry;
}

ChapterLookup::ChapterLookup(const std::vector<dpdoc::PagePosition>& entries) {
    m_maxima.reserve(entries.size());
    for (const dpdoc::PagePosition& entry : entries) {
        dpdoc::PagePosition snapped = SnapToPageStart(entry);
        // Entries at 3, 7, 5 are kept as 3, 7, 7: the list must not fall, or the binary search
        // would fail.
        if (!m_maxima.empty() && !PositionLess(m_maxima.back(), snapped))
            snapped = m_maxima.back();
        m_maxima.push_back(snapped);
    }
}

int ChapterLookup::chapterOf(const dpdoc::PagePosition& position) {
    if (m_next > 0 && PositionLess(position, m_maxima[m_next - 1])) {
        // Back before the last answer: search from the start.
        m_next = static_cast<size_t>(
            std::upper_bound(m_maxima.begin(), m_maxima.end(), position, PositionLess) -
            m_maxima.begin());
    } else {
        while (m_next < m_maxima.size() && !PositionLess(position, m_maxima[m_next])) ++m_next;
    }
    // With maxima 3, 7, 7, position 7.5 gives 2, position 5 gives 0 and position 1 gives -1.
    return static_cast<int>(m_next) - 1;
}

}  // namespace QzIndexer
