#include "VeskU_Search.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "ChapterLookup.h"
#include "SearchLibrary.h"

using QzIndexer::MatchedWord;
using QzIndexer::Result;
using QzIndexer::SearchResultsSortOrder;

namespace {

// One term's words within a window.
struct TermAggregate {
    uint32_t term;
    uint32_t count;
    double weight;  // of its last word
    uint32_t first, last;
};

// Terms count by their words, pairs of terms by how near and in which order they stand, and a
// window holding every term gains 1. Made for every hit of a search, so without allocating.
double scoreOf(const MatchedWord* begin, const MatchedWord* end, unsigned long termCount) {
    thread_local std::vector<TermAggregate> terms;
    terms.clear();
    for (const MatchedWord* m = begin; m != end; ++m) {
        auto it = std::find_if(terms.begin(), terms.end(),
                               [m](const TermAggregate& t) { return t.term == m->termIndex; });
        if (it == terms.end()) {
            terms.push_back(TermAggregate{m->termIndex, 0, 0, m->wordIndex, m->wordIndex});
            it = terms.end() - 1;
        }
        ++it->count;
        it->weight = m->weight;
        it->last = m->wordIndex;  // words come in text order
    }
    std::sort(terms.begin(), terms.end(),
              [](const TermAggregate& a, const TermAggregate& b) { return a.term < b.term; });
    double score = 0;
    for (size_t a = 0; a < terms.size(); ++a) {
        score += 0.1 * static_cast<double>(terms[a].count) * terms[a].weight;
        for (size_t b = a + 1; b < terms.size(); ++b) {
            uint64_t nearest = 1000000;
            for (const MatchedWord* x = begin; x != end; ++x) {
                if (x->termIndex != terms[a].term)
                    continue;
                for (const MatchedWord* y = begin; y != end; ++y) {
                    if (y->termIndex == terms[b].term) {
                        const uint32_t i = x->wordIndex, j = y->wordIndex;
                        nearest = std::min<uint64_t>(nearest, i > j ? i - j : j - i);
                    }
                }
            }
            if (nearest > 0)
                score += (terms[a].weight + terms[b].weight) / static_cast<double>(nearest);
            if (terms[a].first < terms[b].last)
                score += 0.25;
        }
    }
    if (terms.size() == termCount)
        score += 1.0;
    return score;
}

// How many of the query's terms the window holds.
size_t termsHeld(const MatchedWord* begin, const MatchedWord* end) {
    thread_local std::vector<uint32_t> seen;
    seen.clear();
    for (const MatchedWord* m = begin; m != end; ++m) {
        if (std::find(seen.begin(), seen.end(), m->termIndex) == seen.end())
            seen.push_back(m->termIndex);
    }
    return seen.size();
}

// A window holding every term scores above 1 (its 1.0 and its words); one that misses a term
// could still outscore it by the sheer number of its one word or by notes. Its score s becomes
// s / (1 + s): below 1, in the same order among such windows.
double heldScore(double score, const MatchedWord* begin, const MatchedWord* end,
                 unsigned long termCount) {
    return termsHeld(begin, end) < termCount ? score / (1.0 + score) : score;
}

bool within(const dpdoc::PagePosition& at, const QzIndexer::SearchNote& note) {
    return !QzIndexer::PositionLess(at, note.start) && !QzIndexer::PositionLess(note.end, at);
}

// The parts of the excerpt whose words lie in the note's range.
void addNoteSpans(Result& result, const QzIndexer::SearchNote& note) {
    const std::wstring& excerpt = result.excerpt();
    const std::vector<dpdoc::PagePosition>& positions = result.wordPositions();
    const std::vector<int16_t>& offsets = result.wordOffsets();
    bool open = false;
    uint16_t start = 0;
    for (size_t k = 0; k < positions.size(); ++k) {
        const bool inside = within(positions[k], note);
        const auto offset = static_cast<uint16_t>(offsets[k]);
        if (inside && !open) {
            open = true;
            start = offset;
        } else if (!inside && open) {
            uint16_t end = offset;
            if (end > 0 && end <= excerpt.size() && excerpt[end - 1] == L' ')
                --end;
            result.noteSpans().push_back(QzIndexer::NoteStartStopPair{start, end, note.style});
            open = false;
        }
    }
    if (open) {
        result.noteSpans().push_back(
            QzIndexer::NoteStartStopPair{start, static_cast<uint16_t>(excerpt.size()), note.style});
    }
}

// The user's notes of the book of the set's results (none when the library cannot give them).
std::vector<QzIndexer::SearchNote> notesOf(const QzIndexer::SortedResults& set) {
    return VeskU_BookNotes(set.m_results.front().ean());
}

void scoreNotes(QzIndexer::SortedResults& set, const std::vector<QzIndexer::SearchNote>& notes) {
    const double termCount = static_cast<double>(set.m_termCount);
    for (const QzIndexer::SearchNote& note : notes) {
        for (Result& result : set.m_results) {
            // The terms with a word inside the note.
            std::set<uint32_t> inside;
            for (const MatchedWord* m = result.matchedBegin(); m != result.matchedEnd(); ++m) {
                if (within(result.positionOf(m->wordIndex), note))
                    inside.insert(m->termIndex);
            }
            const size_t covered = inside.size();
            if (covered > 0)
                addNoteSpans(result, note);
            if (covered == set.m_termCount) {
                result.setScore(result.score() + 15.0);
            } else if (termCount > 0) {
                result.setScore(result.score() + 10.0 * static_cast<double>(covered) / termCount);
            }
        }
    }
}

// The comparison of one order, given to the sort itself so that sorts may run side by side.
struct CompareResults {
    SearchResultsSortOrder order;
    bool operator()(const Result& a, const Result& b) const {
        auto position = [&a, &b] {
            return VeskU_ComparePagePositions(a.firstHitPosition(), b.firstHitPosition());
        };
        switch (order) {
            case QzIndexer::kSearchResultsSortOrder_Relevance:
                return a.score() > b.score();
            case QzIndexer::kSearchResultsSortOrder_Position:
                return position() < 0;
            case QzIndexer::kSearchResultsSortOrder_RelevanceThenPosition:
                return a.score() != b.score() ? a.score() > b.score() : position() < 0;
            case QzIndexer::kSearchResultsSortOrder_PositionThenRelevance: {
                const int side = position();
                return side != 0 ? side < 0 : a.score() > b.score();
            }
            default:
                return false;
        }
    }
};

}  // namespace

int VeskU_ComparePagePositions(const dpdoc::PagePosition& a, const dpdoc::PagePosition& b) {
    const double pa = std::isnan(a.p) ? INFINITY : a.p;
    const double pb = std::isnan(b.p) ? INFINITY : b.p;
    if (pa != pb)
        return pa < pb ? -1 : 1;
    if (a.sp1 != b.sp1)
        return a.sp1 < b.sp1 ? -1 : 1;
    if (a.sp2 != b.sp2)
        return a.sp2 < b.sp2 ? -1 : 1;
    return 0;
}

std::vector<QzIndexer::SearchNote> VeskU_BookNotes(const std::string& ean) {
    QzIndexer::SearchLibrary* library = QzIndexer::GetSearchLibrary();
    std::vector<QzIndexer::SearchNote> notes;
    if (!library || !library->HasProduct(ean) || !library->GetNotes(ean, notes))
        notes.clear();
    return notes;
}

namespace {

// The (EAN, index path) of the given books the library holds, in the library's order (one EAN:
// that book); none when cancelled meanwhile.
std::vector<std::pair<std::string, std::string>> chosenBooks(const std::vector<std::string>& eans,
                                                             const std::atomic<bool>* cancel) {
    auto cancelled = [cancel] { return cancel && cancel->load(std::memory_order_relaxed); };
    QzIndexer::SearchLibrary* library = QzIndexer::GetSearchLibrary();
    std::vector<std::string> chosen;
    if (library && eans.size() == 1) {
        if (library->HasProduct(eans[0]))
            chosen.push_back(eans[0]);
    } else if (library) {
        // The library's order decides; EANs it does not hold are passed over. Asked for every
        // book, as a library search asks, they are the library's books as they stand.
        std::vector<std::string> products = library->ProductEans();
        if (products == eans) {
            chosen = std::move(products);
        } else {
            const std::set<std::string> wanted(eans.begin(), eans.end());
            for (const std::string& ean : products) {
                if (cancelled())
                    break;
                if (wanted.count(ean))
                    chosen.push_back(ean);
            }
        }
    }
    std::vector<std::pair<std::string, std::string>> books;
    for (const std::string& ean : chosen) {
        if (cancelled())
            break;
        books.emplace_back(ean, library->IndexFilePath(ean));
    }
    if (cancelled())
        books.clear();
    return books;
}

// Runs one search of the chosen books with the sink told of its start and end.
template <class Run>
bool searchChosen(const std::vector<std::pair<std::string, std::string>>& books,
                  VeskUI_ISearchEventSync* sink, Run run) {
    if (books.empty())
        return false;
    QzIndexer::QzIndexSearch search;
    if (sink)
        sink->OnSearchStarted(&search);
    const bool answered = run(search);
    if (sink)
        sink->OnSearchEnded();
    return answered;
}

}  // namespace

bool VeskU_SearchProducts(const std::vector<std::string>& terms,
                          const std::vector<std::string>& eans, bool phrase,
                          const std::atomic<bool>* cancel, VeskUI_ISearchEventSync* sink,
                          std::map<std::string, QzIndexer::SortedResults*>& out) {
    const auto books = chosenBooks(eans, cancel);
    return searchChosen(books, sink, [&](QzIndexer::QzIndexSearch& search) {
        return search.Query(terms, books, phrase, out);
    });
}

bool VeskU_SearchProductsHits(const std::vector<std::string>& terms,
                              const std::vector<std::string>& eans, bool phrase,
                              const std::atomic<bool>* cancel, VeskUI_ISearchEventSync* sink,
                              std::map<std::string, std::unique_ptr<QzIndexer::BookHits>>& out) {
    const auto books = chosenBooks(eans, cancel);
    return searchChosen(books, sink, [&](QzIndexer::QzIndexSearch& search) {
        std::vector<std::unique_ptr<QzIndexer::BookHits>> found;
        const bool answered = search.QueryHits(terms, books, phrase, found);
        for (size_t i = 0; i < books.size(); ++i) {
            if (found[i])
                out[books[i].first] = std::move(found[i]);
        }
        return answered;
    });
}

void VeskU_ScoreHits(const QzIndexer::BookHits& hits, std::vector<double>& scores) {
    scores.clear();
    scores.reserve(hits.count());
    for (const QzIndexer::ChunkHits& chunk : hits.chunks) {
        const MatchedWord* matched = chunk.source->matched.data();
        for (const QzIndexer::HitWindow& window : chunk.windows) {
            const MatchedWord* begin = matched + window.first;
            const MatchedWord* end = begin + window.count;
            scores.push_back(
                heldScore(scoreOf(begin, end, hits.termCount), begin, end, hits.termCount));
        }
    }
}

std::vector<uint32_t> VeskU_RelevanceOrder(const std::vector<double>& scores) {
    // Sorted as the Results themselves are (the same comparisons on the same sequence give the
    // same arrangement, ties included), at the cost of small records.
    struct Scored {
        double score;
        uint32_t index;
    };
    std::vector<Scored> scored(scores.size());
    for (size_t i = 0; i < scores.size(); ++i)
        scored[i] = Scored{scores[i], static_cast<uint32_t>(i)};
    std::sort(scored.begin(), scored.end(),
              [](const Scored& a, const Scored& b) { return a.score > b.score; });
    std::vector<uint32_t> order(scored.size());
    for (size_t i = 0; i < scored.size(); ++i) order[i] = scored[i].index;
    return order;
}

namespace {

bool needsScores(const QzIndexer::SortedResults& set) {
    return !set.m_scored && !set.m_results.empty();
}

// Scores the set (with the notes of its book) when not yet scored, then orders it.
void scoreAndSort(QzIndexer::SortedResults& set, SearchResultsSortOrder order,
                  const std::vector<QzIndexer::SearchNote>& notes) {
    if (needsScores(set)) {
        for (Result& result : set.m_results)
            result.setScore(scoreOf(result.matchedBegin(), result.matchedEnd(), set.m_termCount));
        scoreNotes(set, notes);
        for (Result& result : set.m_results) {
            result.setScore(heldScore(result.score(), result.matchedBegin(), result.matchedEnd(),
                                      set.m_termCount));
        }
    }
    set.m_allScoresEqual = std::all_of(
        set.m_results.begin(), set.m_results.end(),
        [&set](const Result& result) { return result.score() == set.m_results[0].score(); });
    set.m_scored = true;
    if (set.m_sortOrder == order || order < QzIndexer::kSearchResultsSortOrder_Relevance ||
        order > QzIndexer::kSearchResultsSortOrder_PositionThenRelevance)
        return;
    std::sort(set.m_results.begin(), set.m_results.end(), CompareResults{order});
    set.m_sortOrder = order;
}

}  // namespace

void VeskU_SortSearchResults(VeskU_RefCounted<QzIndexer::SortedResults>& holder,
                             SearchResultsSortOrder order) {
    QzIndexer::SortedResults* set = holder.get();
    if (!set)
        return;
    scoreAndSort(*set, order,
                 needsScores(*set) ? notesOf(*set) : std::vector<QzIndexer::SearchNote>());
}

void VeskU_SortSearchResultsOf(std::vector<VeskU_RefCounted<QzIndexer::SortedResults>>& sets,
                               SearchResultsSortOrder order) {
    // The library is asked for notes on this thread only; the books are then scored and
    // ordered side by side, each on one thread.
    std::vector<std::vector<QzIndexer::SearchNote>> notes(sets.size());
    for (size_t i = 0; i < sets.size(); ++i) {
        if (sets[i].get() && needsScores(*sets[i].get()))
            notes[i] = notesOf(*sets[i].get());
    }
    QzIndexer::ForEachOnReaders(sets.size(), [&](size_t i) {
        if (QzIndexer::SortedResults* set = sets[i].get())
            scoreAndSort(*set, order, notes[i]);
    });
}
