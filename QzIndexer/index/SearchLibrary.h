// What a product search asks of the library: whether it holds a book, its books in stored
// order, where a book's index file lies, and a book's notes with their ranges and styles.
// The process sets one library; without one no book is found.
#pragma once

#include <string>
#include <vector>

#include "Kit.h"

namespace QzIndexer {

struct SearchNote {
    dpdoc::PagePosition start;  // p -1.0 when the note's position text does not parse
    dpdoc::PagePosition end;
    std::string style;
};

class SearchLibrary {
  public:
    virtual ~SearchLibrary() = default;
    virtual bool HasProduct(const std::string& ean) = 0;
    // Every product's EAN, in the library's stored order.
    virtual std::vector<std::string> ProductEans() = 0;
    virtual std::string IndexFilePath(const std::string& ean) = 0;
    // The book's notes in list order; false when they cannot be read.
    virtual bool GetNotes(const std::string& ean, std::vector<SearchNote>& notes) = 0;
};

// Not owned; set once, before searches start.
void SetSearchLibrary(SearchLibrary* library);
SearchLibrary* GetSearchLibrary();

}  // namespace QzIndexer
