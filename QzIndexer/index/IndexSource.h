// What the index writer asks of a book: its kind, its chapter and page names, where its
// contents entries stand, and its text units in reading order with the page position before
// each; and to write its extras cache. The document glue's book and the kit book source both
// answer it.
#pragma once

#include <string>
#include <vector>

#include "Kit.h"

namespace QzIndexer {

class IndexSource {
  public:
    // A unit of up to this many bytes may be read as the kShortUnitLoad bytes from its first
    // (those past it of no account), so that the writer takes it in one load. A unit held in a
    // std::string keeps this for free: a string's storage is never smaller than 16 bytes.
    static constexpr size_t kShortUnitLoad = 8;

    virtual ~IndexSource() = default;

    virtual bool IsReflowable() = 0;
    // All contents entry titles in list order, then all page names in page order.
    virtual void GetChapterAndPageNames(std::vector<std::string>& chapters,
                                        std::vector<std::string>& pages) = 0;
    // The page position of each contents entry, in the order of the chapter names.
    virtual void GetChapterPositions(std::vector<dpdoc::PagePosition>& positions) = 0;
    // Contents entries placed while the walk reads their pages, for a writer that then knows
    // each unit's chapter as it comes: before the walk, for each entry that will have a
    // position, a whole page it lies on or after (its own page where it is known), in the order
    // of GetChapterPositions; false when the source cannot tell them before the walk.
    // PlaceChapterAhead(i) gives entry i's position, asked once the walk has given a unit on or
    // past that page (or at the end); what GetChapterPositions gives afterwards
    // decides, and the writer checks that it agrees.
    virtual bool ListChapterPagesAhead(std::vector<double>& pages) {
        (void)pages;
        return false;
    }
    virtual bool PlaceChapterAhead(size_t index, dpdoc::PagePosition& position) {
        (void)index;
        (void)position;
        return false;
    }
    // The next text unit (UTF-8, not empty) and the page position before it; false at the end.
    virtual bool NextUnit(std::string& unit, dpdoc::PagePosition& before) = 0;
    // NextUnit as bytes that stay valid until the next call, for a caller that needs no copy of
    // them; by default through NextUnit. A short unit's bytes lie in room of kShortUnitLoad
    // bytes at least (a source that gives bytes of its own keeps that room).
    virtual bool NextUnitBytes(const char*& text, size_t& length, dpdoc::PagePosition& before) {
        if (!NextUnit(m_unit, before))
            return false;
        text = m_unit.data();
        length = m_unit.size();
        return true;
    }
    // The page count, for progress through the walk; 0 when unknown.
    virtual double GetPageCount() { return 0.0; }
    // Writes the book's extras cache (contents and page list) when it has one; a book known by
    // its path alone has none.
    virtual void WriteExtrasCache() {}

  private:
    std::string m_unit;  // the last unit of the default NextUnitBytes
};

}  // namespace QzIndexer
