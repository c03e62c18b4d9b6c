// The chapter of a page position: the last contents entry, in list order, at or before it, the
// walk stopping at the first entry after it; an entry within the first hundredth of its page
// counts from the start of that page. One lookup per text unit, so the entries are kept as
// running maxima (the first entry after a position is the first maximum after it) and a cursor
// follows positions that rise, as they do in reading order.
#pragma once

#include <cstddef>
#include <vector>

#include "Kit.h"

namespace QzIndexer {

// Positions ordered by p, then sp1, then sp2 (inline: the writer asks it of every unit).
inline bool PositionLess(const dpdoc::PagePosition& a, const dpdoc::PagePosition& b) {
    if (a.p < b.p)
        return true;
    if (a.p > b.p)
        return false;
    if (a.sp1 != b.sp1)
        return a.sp1 < b.sp1;
    return a.sp2 < b.sp2;
}
// The entry's position, or the start of its page when it lies within its first 0.0099.
dpdoc::PagePosition SnapToPageStart(const dpdoc::PagePosition& entry);

class ChapterLookup {
  public:
    explicit ChapterLookup(const std::vector<dpdoc::PagePosition>& entries);
    // The entry's index in the list, -1 before the first entry.
    int chapterOf(const dpdoc::PagePosition& position);

  private:
    std::vector<dpdoc::PagePosition> m_maxima;
    size_t m_next = 0;  // the first maximum after the last position asked for
};

}  // namespace QzIndexer
