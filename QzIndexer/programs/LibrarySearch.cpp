#include "LibrarySearch.h"

#include <algorithm>
#include <set>

#include "IndexReader.h"
#include "TextModel.h"

namespace QzIndexer {

bool LibrarySearch::run(const std::vector<std::string>& terms, bool phrase, size_t best,
                        VeskUI_ISearchEventSync* sink, const std::atomic<bool>* cancel) {
    m_sets.clear();
    m_best.clear();
    m_hits = 0;
    m_eans = m_library.ProductEans();
    std::map<std::string, SortedResults*> found;
    const bool answered = VeskU_SearchProducts(terms, m_eans, phrase, cancel, sink, found);
    struct Candidate {
        const Result* result;
        size_t book;
        size_t rank;
    };
    std::vector<size_t> bookOf;
    for (size_t b = 0; b < m_eans.size(); ++b) {
        auto it = found.find(m_eans[b]);
        if (it == found.end())
            continue;
        m_sets.emplace_back(it->second);
        bookOf.push_back(b);
        found.erase(it);
    }
    for (auto& left : found) delete left.second;
    // Each book's hits scored and ordered, the books side by side.
    VeskU_SortSearchResultsOf(m_sets, kSearchResultsSortOrder_Relevance);
    // A book's hits are in score order now, so the best of all are among the first of each
    // book, also once whole books are left out below.
    std::vector<Candidate> candidates;
    for (size_t s = 0; s < m_sets.size(); ++s) {
        const std::vector<Result>& results = m_sets[s]->m_results;
        m_hits += results.size();
        for (size_t r = 0; r < results.size() && r < best; ++r)
            candidates.push_back({&results[r], bookOf[s], r});
    }
    // A search reads a book's words and postings; the best hits' text comes from the whole
    // file, which can still be refused (damaged past its postings, or replaced meanwhile): such
    // a book's hits go, and the next best take their place.
    size_t kept = 0;
    for (;;) {
        kept = std::min(best, candidates.size());
        std::partial_sort(candidates.begin(), candidates.begin() + static_cast<long>(kept),
                          candidates.end(), [](const Candidate& a, const Candidate& b) {
                              if (a.result->score() != b.result->score())
                                  return a.result->score() > b.result->score();
                              return a.book != b.book ? a.book < b.book : a.rank < b.rank;
                          });
        // Their excerpts and names, made side by side from their files.
        std::vector<const Result*> shown;
        for (size_t i = 0; i < kept; ++i) shown.push_back(candidates[i].result);
        const std::vector<bool> made = MakeResultParts(shown);
        std::set<size_t> unreadable;
        for (size_t i = 0; i < kept; ++i) {
            if (!made[i])
                unreadable.insert(candidates[i].book);
        }
        if (unreadable.empty())
            break;
        for (size_t s = 0; s < m_sets.size(); ++s) {
            if (unreadable.count(bookOf[s]))
                m_hits -= m_sets[s]->m_results.size();
        }
        candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                        [&unreadable](const Candidate& c) {
                                            return unreadable.count(c.book) > 0;
                                        }),
                         candidates.end());
    }
    for (size_t i = 0; i < kept; ++i)
        m_best.push_back(Ranked{candidates[i].result, candidates[i].book});
    return answered;
}

const char kMarkOpen[] = "\u27E6";
const char kMarkClose[] = "\u27E7";

std::string MarkSpans(const std::string& text, std::vector<std::pair<size_t, size_t>> spans) {
    const std::u32string wide = qzkit::fromUtf8(text);
    std::sort(spans.begin(), spans.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : a.second > b.second;
    });
    std::string out;
    size_t next = 0, open = 0;
    bool inside = false;
    for (size_t i = 0; i <= wide.size(); ++i) {
        if (inside && i == open) {
            out += kMarkClose;
            inside = false;
        }
        while (!inside && next < spans.size() && spans[next].first <= i) {
            if (spans[next].first == i && spans[next].second > i) {
                out += kMarkOpen;
                inside = true;
                open = std::min(spans[next].second, wide.size());
            }
            ++next;
        }
        if (i < wide.size())
            qzkit::appendUtf8(out, wide[i]);
    }
    if (inside)
        out += kMarkClose;
    return out;
}

std::string MarkedExcerpt(const Result& result) {
    std::vector<std::pair<size_t, size_t>> spans;
    for (const HighlightStartStopPair& pair : result.highlights())
        spans.emplace_back(pair.start, pair.end);
    std::u32string excerpt(result.excerpt().begin(), result.excerpt().end());
    return MarkSpans(qzkit::toUtf8(excerpt), spans);
}

}  // namespace QzIndexer
