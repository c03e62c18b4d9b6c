// One search of a library as the programs run it: every book searched through the host search
// API, each book's hits ordered by relevance, the best of all books ranked.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "SearchLibrary.h"
#include "VeskU_Search.h"

namespace QzIndexer {

class LibrarySearch {
  public:
    struct Ranked {
        const Result* result;
        size_t book;  // in the library's order (ProductEans)
    };

    explicit LibrarySearch(SearchLibrary& library) : m_library(library) {}

    // Searches every book of the library and keeps the best of all (score, then library
    // order, then the book's own order). False when there was nothing to search or the search
    // was stopped. The sink hears its start and end; cancel set stops it before it starts.
    bool run(const std::vector<std::string>& terms, bool phrase, size_t best,
             VeskUI_ISearchEventSync* sink = nullptr, const std::atomic<bool>* cancel = nullptr);

    const std::vector<Ranked>& best() const { return m_best; }
    // The books of the last run, in the library's order.
    const std::vector<std::string>& eans() const { return m_eans; }
    size_t hitCount() const { return m_hits; }

  private:
    SearchLibrary& m_library;
    std::vector<std::string> m_eans;
    std::vector<VeskU_RefCounted<SortedResults>> m_sets;
    std::vector<Ranked> m_best;
    size_t m_hits = 0;
};

// The marks around matched words: white square brackets, which books hardly use, so that a
// book's own brackets stay told apart from them.
extern const char kMarkOpen[];   // U+27E6
extern const char kMarkClose[];  // U+27E7

// The text (UTF-8) with the spans (wide-character offsets, end exclusive) marked. Of spans that
// start together the longest is marked; one that starts inside a marked span is dropped.
std::string MarkSpans(const std::string& text, std::vector<std::pair<size_t, size_t>> spans);
// The excerpt in UTF-8 with its highlighted words marked.
std::string MarkedExcerpt(const Result& result);

}  // namespace QzIndexer
