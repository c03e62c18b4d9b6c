#include "LibrarySearch.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <set>

#include "IndexReader.h"
#include "TextModel.h"

namespace QzIndexer {

namespace {

// One book with hits, in the library's order.
struct BookFound {
    size_t book;  // in the library's order (ProductEans)
    std::unique_ptr<BookHits> hits;
    size_t count = 0;
    // Scored without Results (a book without notes): per hit, in the search's order.
    std::vector<double> scores;
    bool whole = false;  // its notes take part: every Result made and scored
    // Its best scores, best first (as many as are shown at most).
    std::vector<double> top;
    // Its Results by relevance: all of them when whole, else its first ones, made once needed.
    VeskU_RefCounted<SortedResults> set;
    bool left = false;  // its file cannot be read for the parts: its hits go
};

// The books that can hold one of the best `best` hits of all not left out (ranked by score,
// then book, then the book's own order): those with a hit scoring above the best-th best score,
// and the first ones with hits of just that score, until enough of them are had.
std::vector<BookFound*> booksToRank(std::vector<BookFound>& books, size_t best) {
    std::vector<BookFound*> open;
    std::vector<double> tops;
    for (BookFound& found : books) {
        if (found.left)
            continue;
        open.push_back(&found);
        tops.insert(tops.end(), found.top.begin(), found.top.end());
    }
    if (tops.size() <= best || best == 0)
        return best == 0 ? std::vector<BookFound*>() : open;
    // The best-th best score of all: a book's top holds its share of the best `best` hits.
    std::nth_element(tops.begin(), tops.begin() + static_cast<long>(best - 1), tops.end(),
                     std::greater<double>());
    const double edge = tops[best - 1];
    size_t above = 0;
    for (double score : tops) above += score > edge;
    size_t atEdge = best - above;
    std::vector<BookFound*> needed;
    for (BookFound* found : open) {
        size_t over = 0, at = 0;
        for (double score : found->top) {
            over += score > edge;
            at += score == edge;
        }
        if (over > 0 || (at > 0 && atEdge > 0))
            needed.push_back(found);
        atEdge -= std::min(atEdge, at);
    }
    return needed;
}

}  // namespace

bool LibrarySearch::run(const std::vector<std::string>& terms, bool phrase, size_t best,
                        VeskUI_ISearchEventSync* sink, const std::atomic<bool>* cancel) {
    m_sets.clear();
    m_best.clear();
    m_hits = 0;
    m_eans = m_library.ProductEans();
    std::map<std::string, std::unique_ptr<BookHits>> found;
    const bool answered = VeskU_SearchProductsHits(terms, m_eans, phrase, cancel, sink, found);
    std::vector<BookFound> books;
    for (size_t b = 0; b < m_eans.size(); ++b) {
        auto it = found.find(m_eans[b]);
        if (it == found.end())
            continue;
        books.emplace_back();
        books.back().book = b;
        books.back().hits = std::move(it->second);
        books.back().count = books.back().hits->count();
        found.erase(it);
    }
    // Scores need no Result but where the user's notes over a hit add to it; such a book's
    // Results are all made and ordered as a single book's are (the library asked on this thread).
    std::vector<VeskU_RefCounted<SortedResults>> whole;
    for (BookFound& book : books) {
        m_hits += book.count;
        if (VeskU_BookNotes(m_eans[book.book]).empty())
            continue;
        auto* set = new SortedResults;
        set->m_termCount = book.hits->termCount;
        book.hits->results(set->m_results);
        book.set = set;
        book.whole = true;
        whole.push_back(book.set);
    }
    VeskU_SortSearchResultsOf(whole, kSearchResultsSortOrder_Relevance);
    ForEachOnReaders(books.size(), [&](size_t i) {
        BookFound& book = books[i];
        if (book.whole) {
            const std::vector<Result>& results = book.set->m_results;
            for (size_t r = 0; r < results.size() && r < best; ++r)
                book.top.push_back(results[r].score());
            return;
        }
        VeskU_ScoreHits(*book.hits, book.scores);
        book.top = book.scores;
        const size_t keep = std::min(best, book.top.size());
        std::partial_sort(book.top.begin(), book.top.begin() + static_cast<long>(keep),
                          book.top.end(), std::greater<double>());
        book.top.resize(keep);
    });
    struct Candidate {
        const Result* result;
        size_t book;
        size_t rank;
    };
    // A search reads a book's words and postings; the best hits' text comes from the whole
    // file, which can still be refused (damaged past its postings, or replaced meanwhile): such
    // a book's hits go, and the next best take their place.
    std::vector<Candidate> candidates;
    size_t kept = 0;
    for (;;) {
        // Of the books that can hold one of the best, each one's first hits by relevance: the
        // best of all are among them.
        std::vector<BookFound*> ranked = booksToRank(books, best);
        ForEachOnReaders(ranked.size(), [&](size_t i) {
            BookFound& book = *ranked[i];
            if (book.set)
                return;
            const std::vector<uint32_t> order = VeskU_RelevanceOrder(book.scores);
            // The book's Results in the search's order, to find each by its place.
            std::vector<std::pair<const ChunkHits*, size_t>> places;
            places.reserve(book.count);
            for (const ChunkHits& chunk : book.hits->chunks) {
                for (size_t w = 0; w < chunk.windows.size(); ++w) places.emplace_back(&chunk, w);
            }
            auto* set = new SortedResults;
            set->m_termCount = book.hits->termCount;
            for (size_t r = 0; r < order.size() && r < best; ++r) {
                const auto& place = places[order[r]];
                set->m_results.push_back(place.first->result(place.second));
                set->m_results.back().setScore(book.scores[order[r]]);
            }
            set->m_scored = true;
            set->m_sortOrder = kSearchResultsSortOrder_Relevance;
            book.set = set;
        });
        candidates.clear();
        for (BookFound* book : ranked) {
            const std::vector<Result>& results = book->set->m_results;
            for (size_t r = 0; r < results.size() && r < best; ++r)
                candidates.push_back({&results[r], book->book, r});
        }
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
        for (BookFound& book : books) {
            if (!book.left && unreadable.count(book.book)) {
                book.left = true;
                m_hits -= book.count;
            }
        }
    }
    for (BookFound& book : books) {
        if (book.set)
            m_sets.push_back(book.set);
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
