#include "LibrarySearch.h"

#include <algorithm>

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
    std::vector<Candidate> candidates;
    for (size_t b = 0; b < m_eans.size(); ++b) {
        auto it = found.find(m_eans[b]);
        if (it == found.end())
            continue;
        m_sets.emplace_back(it->second);
        found.erase(it);
        VeskU_SortSearchResults(m_sets.back(), kSearchResultsSortOrder_Relevance);
        const std::vector<Result>& results = m_sets.back()->m_results;
        m_hits += results.size();
        for (size_t r = 0; r < results.size(); ++r) candidates.push_back({&results[r], b, r});
    }
    for (auto& left : found) delete left.second;
    const size_t kept = std::min(best, candidates.size());
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<long>(kept),
                      candidates.end(), [](const Candidate& a, const Candidate& b) {
                          if (a.result->score() != b.result->score())
                              return a.result->score() > b.result->score();
                          return a.book != b.book ? a.book < b.book : a.rank < b.rank;
                      });
    for (size_t i = 0; i < kept; ++i)
        m_best.push_back(Ranked{candidates[i].result, candidates[i].book});
    return answered;
}

std::string MarkedExcerpt(const Result& result) {
    const std::wstring& excerpt = result.excerpt();
    std::vector<HighlightStartStopPair> pairs = result.highlights();
    std::sort(pairs.begin(), pairs.end(),
              [](const HighlightStartStopPair& a, const HighlightStartStopPair& b) {
                  return a.start < b.start;
              });
    std::string out;
    size_t pair = 0;
    for (size_t i = 0; i <= excerpt.size(); ++i) {
        for (const auto& p : pairs) {
            if (p.end == i && p.end > p.start)
                out += ']';
        }
        while (pair < pairs.size() && pairs[pair].start == i) {
            if (pairs[pair].end > pairs[pair].start)
                out += '[';
            ++pair;
        }
        if (i < excerpt.size())
            qzkit::appendUtf8(out, static_cast<char32_t>(excerpt[i]));
    }
    return out;
}

}  // namespace QzIndexer
