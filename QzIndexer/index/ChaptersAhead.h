// The chapter of each unit as the walk gives it, for a book whose contents entries' pages (or
// pages they lie on or after) are known before the walk: an entry's position is asked for only
// once the walk reaches that page, whose text the kit then holds, so nothing is read twice and
// no unit's position is kept. The
// answers are ChapterLookup's over the same entries; agrees() tells, after the walk, whether the
// entries the book then gives are those that were used.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "ChapterLookup.h"
#include "Kit.h"

namespace QzIndexer {

class ChaptersAhead {
  public:
    // Entry i's position, false when it has none.
    using Placer = std::function<bool(size_t, dpdoc::PagePosition&)>;
    // pages: per entry, in list order, a whole page its position lies on or after (its own page
    // where it is known).
    ChaptersAhead(const std::vector<double>& pages, Placer placer);

    // The entry's index in the list, -1 before the first entry. A caller that knows the position
    // is not below the one it asked for last says so (mayBeBelow false), sparing a comparison.
    int chapterOf(const dpdoc::PagePosition& position, bool mayBeBelow = true) {
        if ((mayBeBelow && PositionLess(position, m_low)) || !PositionLess(position, m_bound))
            settle(position);
        return static_cast<int>(m_answer) - 1;
    }
    // Whether every answer given is the one ChapterLookup gives over entries.
    bool agrees(const std::vector<dpdoc::PagePosition>& entries) const;

  private:
    void settle(const dpdoc::PagePosition& position);
    void place(size_t entry);
    void update(size_t entry);
    size_t firstAbove(const dpdoc::PagePosition& position) const;

    Placer m_placer;
    size_t m_count;
    std::vector<dpdoc::PagePosition> m_lowest;  // the start of each entry's page
    // What each entry is taken to be: its snapped position once placed, its page's start
    // before (then no unit given so far has reached it).
    std::vector<dpdoc::PagePosition> m_value;
    std::vector<dpdoc::PagePosition> m_placed;  // as the book gave it
    std::vector<bool> m_isPlaced;
    std::vector<size_t> m_byPage;  // entries in the order of their pages
    size_t m_nextToPlace = 0;      // in m_byPage
    size_t m_leaves = 1;
    std::vector<dpdoc::PagePosition> m_tree;  // maxima of m_value, leaves from m_leaves
    bool m_failed = false;
    // The last answer (the first entry above the position, m_count for none) holds for every
    // position from m_low up to below m_bound.
    size_t m_answer = 0;
    dpdoc::PagePosition m_low;
    dpdoc::PagePosition m_bound;
};

}  // namespace QzIndexer
