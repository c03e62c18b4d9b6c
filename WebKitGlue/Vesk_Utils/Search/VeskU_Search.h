// The host's full-text search: one book or a set of library books searched through their index
// files, and one book's results scored once and put in the order the user asks for.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "IndexReader.h"
#include "SearchLibrary.h"
#include "SearchRecords.h"
#include "VeskU_SortedResults.h"

// Implemented by the host: told when a search starts (it may keep the search to abort it
// until the end) and when it ends.
class VeskUI_ISearchEventSync {
  public:
    virtual ~VeskUI_ISearchEventSync() = default;
    virtual void OnSearchStarted(QzIndexer::QzIndexSearch* search) = 0;
    virtual void OnSearchEnded() = 0;
};

// Searches the index files of the given books that the library holds (one EAN: that book; more:
// the library's books among them, in the library's order). False, without calling the sink,
// when no book is left or cancel was set before the start; otherwise the search's answer
// (false when aborted). out gets one SortedResults per book with hits; the caller frees them.
bool VeskU_SearchProducts(const std::vector<std::string>& terms,
                          const std::vector<std::string>& eans, bool phrase,
                          const std::atomic<bool>* cancel, VeskUI_ISearchEventSync* sink,
                          std::map<std::string, QzIndexer::SortedResults*>& out);

// The same search with each book's hits left as windows (QzIndexer::BookHits), for a caller
// that makes Results of only the hits it shows; out gets the books with hits.
bool VeskU_SearchProductsHits(const std::vector<std::string>& terms,
                              const std::vector<std::string>& eans, bool phrase,
                              const std::atomic<bool>* cancel, VeskUI_ISearchEventSync* sink,
                              std::map<std::string, std::unique_ptr<QzIndexer::BookHits>>& out);

// The user's notes of a book, as scoring asks the library for them (none when it cannot give
// them). To be asked on one thread.
std::vector<QzIndexer::SearchNote> VeskU_BookNotes(const std::string& ean);
// The scores that VeskU_SortSearchResults gives the book's Results (in the order the search
// gives them) when the book has no notes.
void VeskU_ScoreHits(const QzIndexer::BookHits& hits, std::vector<double>& scores);
// The order by relevance that VeskU_SortSearchResults gives Results of these scores: the
// places of the scores, best first.
std::vector<uint32_t> VeskU_RelevanceOrder(const std::vector<double>& scores);

// Scores one book's results on the first call (terms, their nearness and order, the user's
// notes over them) and orders them. An order outside 1 to 4 leaves them as they are.
void VeskU_SortSearchResults(VeskU_RefCounted<QzIndexer::SortedResults>& results,
                             QzIndexer::SearchResultsSortOrder order);
// The same for many books' results, side by side on the index reader's threads (the library
// is asked for their notes on the calling thread); the sets are distinct, null ones left out.
void VeskU_SortSearchResultsOf(std::vector<VeskU_RefCounted<QzIndexer::SortedResults>>& sets,
                               QzIndexer::SearchResultsSortOrder order);

// -1, 0 or 1: page positions by p, then sp1, then sp2; a p that is not a number after all others.
int VeskU_ComparePagePositions(const dpdoc::PagePosition& a, const dpdoc::PagePosition& b);
