// The search over what the user wrote: note texts, tags, and the address, title and
// description of the links attached to notes. Works on the library's note records (no index
// file), scores each note by its new matches and answers, per book, the matching notes with the
// place of every match, in one of the product search's orders.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "SearchRecords.h"
#include "VeskU_AnnotationItem.h"

// Matches per searched field ("annotationText", "linkUrl", "linkTitle", "linkDescription",
// "tag"); a field without a match has no entry. In a text field a pair holds wide-character
// offsets (end exclusive); in "tag" the tag's 0-based index and 0xFFFF.
using VeskU_UgcMatches = std::map<std::string, std::vector<QzIndexer::HighlightStartStopPair>>;

struct VeskU_SearchUgcMatchDetails {
    VeskU_SearchUgcMatchDetails(VeskU_UgcMatches matches, VeskU_AnnotationItem annotation,
                                double score)
        : m_matches(std::move(matches)), m_annotation(std::move(annotation)), m_score(score) {}

    VeskU_UgcMatches m_matches;
    VeskU_AnnotationItem m_annotation;
    double m_score;
};

// The order of the last sort that began; kept for callers that read it. The sort itself takes
// its order as an argument, so searches on several threads may sort at once.
extern std::atomic<QzIndexer::SearchResultsSortOrder> g_ugcSearchSortOrder;

// Searches every note of the library (of the given books when eans is not empty; of the given
// styles when styleFilters is not empty) for the terms, or for them joined as one phrase.
// Appends to out per EAN and then sorts every vector of out, older entries included; an order
// outside 1 to 4 sorts nothing. With useOpenDocuments a note comes as the open book holds it.
void VeskU_SearchUGC(const std::vector<std::string>& terms, const std::vector<std::string>& eans,
                     const std::vector<std::string>& styleFilters,
                     QzIndexer::SearchResultsSortOrder order, bool useOpenDocuments, bool phrase,
                     std::map<std::string, std::vector<VeskU_SearchUgcMatchDetails>>& out);

// Finds the term in the text, letters of either case alike, occurrences not overlapping. Each
// occurrence that fits 16-bit offsets is appended to out (when given) as (start, end,
// termIndex). True when the term occurs at all.
bool FindTermInString(const std::string& term, const std::string& text,
                      std::vector<QzIndexer::HighlightStartStopPair>* out, int32_t termIndex);

// Appends each source pair whose start no destination pair has yet; answers how many.
size_t AddStartStopPairs(std::vector<QzIndexer::HighlightStartStopPair>& destination,
                         const std::vector<QzIndexer::HighlightStartStopPair>& source);

// Adds the term's new matches in the note's text fields (by key) and tags to matches, and
// weight for each of them to score.
void SearchUGCForOneTerm(const std::string& term, int32_t termIndex,
                         const std::map<std::string, std::string>& fields,
                         const std::vector<std::string>& tags, double& score,
                         VeskU_UgcMatches& matches, double weight);

// a before b in the order: 1 higher score, 2 earlier start, 3 score then start, 4 start then
// score. False for any other order.
bool CompareUgcSearchResults(const VeskU_SearchUgcMatchDetails& a,
                             const VeskU_SearchUgcMatchDetails& b,
                             QzIndexer::SearchResultsSortOrder order);
