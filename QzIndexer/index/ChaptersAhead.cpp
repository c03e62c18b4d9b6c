/*
 * Tells chapters during a walk when only the entries' pages are known beforehand. Each entry first
 * stands at the start of its page; settle has the placer give its exact position once the walk
 * reaches that page, then looks up the first entry above the position in a tree of maxima. A
 * placing that fails sets m_failed, and agrees then rejects the whole run. Otherwise agrees
 * compares the placed positions with the final contents.
 */
#include "ChaptersAhead.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

namespace QzIndexer {
namespace {

const dpdoc::PagePosition kBelowAll{-HUGE_VAL, 0, 0};
const dpdoc::PagePosition kAboveAll{HUGE_VAL, UINT64_MAX, UINT64_MAX};

const dpdoc::PagePosition& higher(const dpdoc::PagePosition& a, const dpdoc::PagePosition& b) {
    return PositionLess(a, b) ? b : a;
}

}  // namespace

ChaptersAhead::ChaptersAhead(const std::vector<double>& pages, Placer placer)
    : m_placer(std::move(placer)),
      m_count(pages.size()),
      m_placed(pages.size()),
      m_isPlaced(pages.size(), false),
      m_byPage(pages.size()),
      m_low(kAboveAll),
      m_bound(kBelowAll) {
    m_lowest.reserve(m_count);
    for (double page : pages) m_lowest.push_back(dpdoc::PagePosition{std::trunc(page), 0, 0});
    m_value = m_lowest;
    std::iota(m_byPage.begin(), m_byPage.end(), size_t(0));
    std::stable_sort(m_byPage.begin(), m_byPage.end(),
                     [this](size_t a, size_t b) { return PositionLess(m_lowest[a], m_lowest[b]); });
    while (m_leaves < m_count) m_leaves *= 2;
    // Node 1 is the root and the entries are the leaves from m_leaves on. Spare leaves hold the
    // lowest position, so a search does not end in them.
    m_tree.assign(2 * m_leaves, kBelowAll);
    std::copy(m_value.begin(), m_value.end(), m_tree.begin() + static_cast<long>(m_leaves));
    // Children have higher numbers than their parent, so counting down fills them first.
    for (size_t node = m_leaves - 1; node >= 1; --node)
        m_tree[node] = higher(m_tree[2 * node], m_tree[2 * node + 1]);
}

void ChaptersAhead::settle(const dpdoc::PagePosition& position) {
    // Every entry whose page the walk has reached is placed before the unit is answered.
    while (m_nextToPlace < m_count && !PositionLess(position, m_lowest[m_byPage[m_nextToPlace]]))
        place(m_byPage[m_nextToPlace++]);
    m_answer = firstAbove(position);
    // The answer holds from m_low up to, but not including, m_bound. For pages 9, 4 and position 2
    // the answer is entry 0 and the bound 9; the unplaced entry on page 4 then lowers it to 4,
    // where it must be placed.
    m_low = position;
    m_bound = m_answer < m_count ? m_value[m_answer] : kAboveAll;
    if (m_nextToPlace < m_count && PositionLess(m_lowest[m_byPage[m_nextToPlace]], m_bound))
        m_bound = m_lowest[m_byPage[m_nextToPlace]];
}

void ChaptersAhead::place(size_t entry) {
    dpdoc::PagePosition position{};
    if (!m_placer || !m_placer(entry, position)) {
        m_failed = true;
        return;
    }
    const dpdoc::PagePosition snapped = SnapToPageStart(position);
    // Before its page, units already answered may have been placed wrongly.
    if (PositionLess(snapped, m_lowest[entry])) {
        m_failed = true;
        return;
    }
    // The unsnapped position is kept for agrees, which compares bytes; lookups use the snapped
    // one.
    m_placed[entry] = position;
    m_isPlaced[entry] = true;
    m_value[entry] = snapped;
    update(entry);
}

void ChaptersAhead::update(size_t entry) {
    size_t node = m_leaves + entry;
    m_tree[node] = m_value[entry];
    for (node /= 2; node >= 1; node /= 2)
        m_tree[node] = higher(m_tree[2 * node], m_tree[2 * node + 1]);
}

size_t ChaptersAhead::firstAbove(const dpdoc::PagePosition& position) const {
    if (m_count == 0 || !PositionLess(position, m_tree[1]))
        return m_count;
    size_t node = 1;
    // Going left whenever the left half holds a higher value finds the first entry in list order.
    // For values 2, 6, 4, 8 and position 5, the left half's 6 is above, then leaf 2 is not, so the
    // answer is 1.
    while (node < m_leaves)
        node = PositionLess(position, m_tree[2 * node]) ? 2 * node : 2 * node + 1;
    return node - m_leaves;
}

bool ChaptersAhead::agrees(const std::vector<dpdoc::PagePosition>& entries) const {
    if (m_failed || entries.size() != m_count)
        return false;
    for (size_t i = 0; i < m_count; ++i) {
        if (m_isPlaced[i]) {
            if (std::memcmp(&entries[i], &m_placed[i], sizeof entries[i]) != 0)
                return false;
        } else if (PositionLess(SnapToPageStart(entries[i]), m_lowest[i])) {
            // Never reached by the walk: every unit was below its page, so below it.
            return false;
        }
    }
    return true;
}

}  // namespace QzIndexer
