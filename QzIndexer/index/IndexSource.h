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
    virtual ~IndexSource() = default;

    virtual bool IsReflowable() = 0;
    // All contents entry titles in list order, then all page names in page order.
    virtual void GetChapterAndPageNames(std::vector<std::string>& chapters,
                                        std::vector<std::string>& pages) = 0;
    // The page position of each contents entry, in the order of the chapter names.
    virtual void GetChapterPositions(std::vector<dpdoc::PagePosition>& positions) = 0;
    // The next text unit (UTF-8, not empty) and the page position before it; false at the end.
    virtual bool NextUnit(std::string& unit, dpdoc::PagePosition& before) = 0;
    // The page count, for progress through the walk; 0 when unknown.
    virtual double GetPageCount() { return 0.0; }
    // Writes the book's extras cache (contents and page list) when it has one; a book known by
    // its path alone has none.
    virtual void WriteExtrasCache() {}
};

}  // namespace QzIndexer
