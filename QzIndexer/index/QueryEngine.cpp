// The query over one book's index file and over many: per loaded chunk, the terms' matches in
// word order (the position map), the hits thinned to one per stretch of text, and a Result per
// kept hit with its window around it.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cwchar>
#include <mutex>
#include <queue>
#include <set>

#include "IndexReader.h"
#include "QueryTerms.h"
#include "SliceDeflate.h"

namespace QzIndexer {
namespace {

constexpr uint32_t kWindowWords = 15;
constexpr uint32_t kThinning = 15;
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr size_t kWholeReadsAtOnce = 3;
constexpr size_t kWindowReadsAtOnce = 8;

// One entry of the position map: the record that matched at a word index.
struct Match {
    uint32_t word;
    const TermStat* record;
};

// The word indexes of the records in the order they are assigned (term map in key order, each
// term before its derivatives), merged by word index; where several stand at one index, the
// last assigned wins.
std::vector<Match> positionMap(const QueryTerms& terms) {
    struct List {
        const uint32_t* at;
        const uint32_t* end;
        const TermStat* record;
    };
    std::vector<List> lists;
    std::vector<std::vector<uint32_t>> phraseStarts;
    const bool drop = terms.dropsStopWords();
    auto add = [&](const TermStat& record) {
        if (record.m_isPhrase) {
            std::vector<uint32_t> starts = record.m_phraseStarts;
            std::sort(starts.begin(), starts.end());
            starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
            phraseStarts.push_back(std::move(starts));
            lists.push_back(List{phraseStarts.back().data(),
                                 phraseStarts.back().data() + phraseStarts.back().size(), &record});
        } else if (!(drop && record.m_isStopWord) && record.m_count > 0) {
            lists.push_back(
                List{record.m_occurrences, record.m_occurrences + record.m_count, &record});
        }
    };
    phraseStarts.reserve(terms.termMap().size());
    for (const auto& entry : terms.termMap()) {
        add(entry.second);
        for (const TermStat& derived : entry.second.m_derivatives) add(derived);
    }
    std::vector<Match> map;
    if (lists.size() == 1) {
        for (const uint32_t* at = lists[0].at; at != lists[0].end; ++at)
            map.push_back(Match{*at, lists[0].record});
        return map;
    }
    size_t total = 0;
    for (const List& list : lists) total += static_cast<size_t>(list.end - list.at);
    map.reserve(total);
    // Heads ordered by word index, and at one index the last assigned list first.
    auto later = [&lists](size_t a, size_t b) {
        uint32_t wa = *lists[a].at, wb = *lists[b].at;
        return wa != wb ? wa > wb : a < b;
    };
    std::priority_queue<size_t, std::vector<size_t>, decltype(later)> heads(later);
    for (size_t i = 0; i < lists.size(); ++i) {
        if (lists[i].at != lists[i].end)
            heads.push(i);
    }
    while (!heads.empty()) {
        size_t first = heads.top();
        const uint32_t word = *lists[first].at;
        map.push_back(Match{word, lists[first].record});
        while (!heads.empty() && *lists[heads.top()].at == word) {
            size_t list = heads.top();
            heads.pop();
            if (++lists[list].at != lists[list].end)
                heads.push(list);
        }
    }
    return map;
}

struct Hit {
    uint32_t start;
    uint32_t end;
};

// The hits in word order, thinned: a hit starting within 15 words of the centre of the last
// kept one goes. False when the search was aborted meanwhile (hits not yet looked at stay).
bool keptHits(const std::vector<Match>& map, const DocumentSearch& search, std::vector<Hit>& kept) {
    bool haveKept = false;
    uint64_t before = 0;  // a hit starting before this is thinned away
    for (const Match& match : map) {
        if (search.IsAborted())
            return false;
        // A phrase's hit ends one past its last unit.
        Hit hit{match.word,
                match.record->m_isPhrase
                    ? static_cast<uint32_t>(std::min<uint64_t>(
                          uint64_t(match.word) + match.record->m_phraseLength, UINT32_MAX))
                    : match.word};
        if (haveKept && hit.start < before)
            continue;
        kept.push_back(hit);
        haveKept = true;
        before = uint64_t(hit.start) + (hit.end - hit.start) / 2 + kThinning;
    }
    return true;
}

size_t wideLength(const DictionaryData& chunk, uint32_t k) {
    const uint32_t word = chunk.m_occurrenceWords[k - chunk.m_windowBase];
    return chunk.m_wideStarts[word + 1] - chunk.m_wideStarts[word];
}

// Makes the windows of one chunk's kept hits.
class WindowMaker {
  public:
    WindowMaker(ChunkHits& out, const DictionaryData& chunk, const std::vector<Match>& map,
                const std::vector<Hit>& kept)
        : m_out(out), m_source(*out.source), m_chunk(chunk), m_map(map), m_kept(kept) {}

    // False when the search was aborted: the half-made window is dropped.
    bool make(const DocumentSearch& search) {
        const uint32_t occurrences = m_chunk.occurrenceCount();
        std::vector<HitWindow>& windows = m_out.windows;
        windows.reserve(m_kept.size());
        m_source.matched.reserve(m_kept.size() + m_kept.size() / 4);
        for (const Hit& hit : m_kept) {
            const uint32_t centre = hit.start + (hit.end - hit.start) / 2;
            const uint32_t from = centre > 14 ? centre - kWindowWords : 0;
            const uint32_t to = uint64_t(centre) + kWindowWords < occurrences
                                    ? centre + kWindowWords
                                    : occurrences - 1;
            const uint32_t first = static_cast<uint32_t>(m_source.matched.size());
            if (search.IsAborted()) {
                placeWindows();
                return false;
            }
            highlight(from, to);
            const uint32_t count = static_cast<uint32_t>(m_source.matched.size()) - first;
            // A window without a highlighted word (a word too long to show, a phrase longer
            // than the window) has no first hit to place: it makes no Result.
            if (count > 0)
                windows.push_back(HitWindow{from, to, first, count});
        }
        placeWindows();
        return true;
    }

  private:
    bool isLong(uint32_t w) const {
        return std::binary_search(m_chunk.m_longOccurrences.begin(),
                                  m_chunk.m_longOccurrences.end(), w);
    }

    // The window's highlighted words, ascending: each word match, and each phrase that stands
    // whole inside the window, word by word (its words after the first continue its mark). A word
    // already marked as part of a phrase is not marked again.
    void highlight(uint32_t from, uint32_t to) {
        // Windows come in word order, so the first match of this one lies at or after the
        // first of the one before: found by walking on from there.
        auto entry = m_map.begin() + static_cast<long>(m_firstOfLast);
        if (entry != m_map.begin() && (entry - 1)->word >= from)
            entry = m_map.begin();
        while (entry != m_map.end() && entry->word < from) ++entry;
        m_firstOfLast = static_cast<size_t>(entry - m_map.begin());
        uint64_t next = from;
        for (; entry != m_map.end() && entry->word <= to; ++entry) {
            const TermStat& record = *entry->record;
            const uint64_t w = entry->word;
            if (!record.m_isPhrase) {
                if (w >= next && !isLong(entry->word)) {
                    m_source.matched.push_back(MatchedWord{
                        entry->word, record.m_termIndex,
                        record.m_derivativeType == kDerivativeStem ? 0.9 : 1.0, false, false});
                    next = w + 1;
                }
                continue;
            }
            const uint64_t end = w + record.m_phraseLength;  // one past its last unit
            if (record.m_phraseLength == 0 || end - 1 > to)
                continue;
            bool first = true;
            uint64_t previous = 0;
            for (uint64_t k = std::max(w, next); k < end; ++k) {
                if (isLong(static_cast<uint32_t>(k)))
                    continue;
                const size_t unit = static_cast<size_t>(k - w);
                const bool glued = !first && previous + 1 == k &&
                                   unit < record.m_phraseGlued.size() && record.m_phraseGlued[unit];
                m_source.matched.push_back(
                    MatchedWord{static_cast<uint32_t>(k), record.m_termIndex, 1.0, !first, glued});
                first = false;
                previous = k;
            }
            next = std::max(next, end);
        }
    }

    // Positions are known here only when the whole chunk was read.
    void placeWindows() {
        if (m_chunk.m_occurrencePositions.empty())
            return;
        m_out.positions.reserve(m_out.windows.size());
        for (const HitWindow& window : m_out.windows) {
            const uint32_t firstHit = m_source.matched[window.first].wordIndex;
            m_out.positions.emplace_back(m_chunk.m_occurrencePositions[window.from],
                                         m_chunk.m_occurrencePositions[firstHit]);
        }
    }

    size_t m_firstOfLast = 0;  // in m_map: the first match of the last window
    ChunkHits& m_out;
    HitSource& m_source;
    const DictionaryData& m_chunk;
    const std::vector<Match>& m_map;
    const std::vector<Hit>& m_kept;
};

// Characters of scripts written without spaces between words (each is a unit of its own): CJK
// ideographs, kana, bopomofo, their symbols, punctuation and full-width forms; Thai, Lao,
// Myanmar and Khmer.
bool writtenWithoutSpaces(wchar_t c) {
    const auto u = static_cast<uint32_t>(c);
    return (u >= 0x2E80 && u <= 0x2FDF) || (u >= 0x2FF0 && u <= 0x30FF) ||
           (u >= 0x3100 && u <= 0x312F) || (u >= 0x31A0 && u <= 0x4DBF) ||
           (u >= 0x4E00 && u <= 0x9FFF) || (u >= 0xF900 && u <= 0xFAFF) ||
           (u >= 0xFE30 && u <= 0xFE4F) || (u >= 0xFF00 && u <= 0xFFEF) ||
           (u >= 0x20000 && u <= 0x3FFFF) || (u >= 0x0E00 && u <= 0x0EFF) ||
           (u >= 0x1000 && u <= 0x109F) || (u >= 0x1780 && u <= 0x17FF);
}

// No space before a word when the word or the end of the excerpt says so.
bool needsSpace(const std::wstring& excerpt, const wchar_t* word, size_t length) {
    const wchar_t first = word[0];
    // Text without spaces is written as it stands; the table below holds for everything else.
    if (!excerpt.empty() && writtenWithoutSpaces(excerpt.back()) && writtenWithoutSpaces(first))
        return false;
    if (first == L'.' || first == L',' || first == L'\'' || first == L'!' || first == L'?' ||
        first == L':' || first == L';' || first == L' ' || first == L'\n' || first == L'\t' ||
        first == L'\r')
        return false;
    if (excerpt.empty())
        return false;
    auto is = [word, length](const wchar_t* text) {
        return std::wcslen(text) == length && std::wmemcmp(word, text, length) == 0;
    };
    if (is(L"\u2019") || is(L"'"))
        return false;
    const wchar_t last = excerpt.back();
    if (last == L'\u2019' || last == L'\'') {
        for (const wchar_t* tail : {L"s", L"t", L"nt", L"m", L"ll", L"d", L"ve", L"re"}) {
            if (is(tail))
                return false;
        }
        return true;
    }
    if (is(L"s") || last == L'(' || last == L'[' || is(L")") || is(L"]") || is(L"\u201D") ||
        last == L'\u201D' || last == L'-' || is(L"-") || last == L'\u2014' || is(L"\u2014") ||
        is(L"\\") || last == L'\\' || is(L"/") || last == L'/')
        return false;
    return true;
}

dpdoc::PagePosition blend(const dpdoc::PagePosition& p, const dpdoc::PagePosition& q) {
    auto part = [](double factor, uint64_t value) {
        double scaled = factor * static_cast<double>(value);
        return scaled >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(scaled);
    };
    dpdoc::PagePosition out;
    out.p = 0.75 * p.p + 0.25 * q.p;
    out.sp1 = part(0.25, q.sp1) + part(0.75, p.sp1);
    out.sp2 = part(0.25, q.sp2) + part(0.75, p.sp2);
    return out;
}

}  // namespace

Result::Result() = default;

Result::Result(std::shared_ptr<const HitSource> source, uint32_t from, uint32_t to,
               uint32_t firstMatched, uint32_t matchedCount, uint32_t hitIndex)
    : m_source(std::move(source)),
      m_from(from),
      m_to(to),
      m_firstMatched(firstMatched),
      m_matchedCount(matchedCount),
      m_hitIndex(hitIndex) {}

void Result::setPositions(const dpdoc::PagePosition& windowStart,
                          const dpdoc::PagePosition& firstHit) {
    m_windowStart = windowStart;
    m_firstHit = firstHit;
    m_positionsKnown = true;
}

dpdoc::PagePosition Result::windowStartPosition() const {
    if (m_positionsKnown)
        return m_windowStart;
    const std::shared_ptr<const Detail> made = m_detail.load();
    if (made && made->positionsKnown)
        return made->windowStart;
    return m_source ? positionOf(m_from) : dpdoc::PagePosition{0.0, 0, 0};
}

dpdoc::PagePosition Result::firstHitPosition() const {
    if (m_positionsKnown)
        return m_firstHit;
    const std::shared_ptr<const Detail> made = m_detail.load();
    if (made && made->positionsKnown)
        return made->firstHit;
    return m_matchedCount ? positionOf(firstHitWordIndex()) : dpdoc::PagePosition{0.0, 0, 0};
}

bool Result::makeParts() const {
    return detail().positionsKnown;
}

const std::string& Result::ean() const {
    static const std::string kNoEan;
    return m_source ? m_source->ean : kNoEan;
}

const MatchedWord* Result::matchedBegin() const {
    return m_source ? m_source->matched.data() + m_firstMatched : nullptr;
}

const MatchedWord* Result::matchedEnd() const {
    return m_source ? m_source->matched.data() + m_firstMatched + m_matchedCount : nullptr;
}

uint32_t Result::firstHitWordIndex() const {
    return m_matchedCount ? matchedBegin()->wordIndex : kNone;
}

bool Result::readable() const {
    return m_source && m_source->chunk() != nullptr;
}

std::shared_ptr<const DictionaryData> Result::chunk() const {
    return m_source ? m_source->chunk() : nullptr;
}

dpdoc::PagePosition Result::positionOf(uint32_t wordIndex) const {
    std::shared_ptr<const DictionaryData> chunk = m_source ? m_source->chunk() : nullptr;
    if (!chunk || wordIndex >= chunk->occurrenceCount())
        return dpdoc::PagePosition{0.0, 0, 0};
    return chunk->m_occurrencePositions[wordIndex];
}

const Result::Detail& Result::detail() const {
    std::shared_ptr<const Detail> made = m_detail.load();
    if (!made) {
        made = build();
        m_detail.store(made);
    }
    // Copies share the same detail, which lives as long as any of them.
    return *made;
}

std::shared_ptr<const Result::Detail> Result::build() const {
    auto made = std::make_shared<Detail>();
    // Without its chunk (the file changed or was refused since the search) a Result has no
    // text to show.
    std::shared_ptr<const DictionaryData> loaded = m_source ? m_source->chunk() : nullptr;
    if (!loaded)
        return made;
    return buildFrom(*loaded);
}

bool Result::makePartsFrom(const DictionaryData& window) const {
    const std::shared_ptr<const Detail> have = m_detail.load();
    if (have && have->positionsKnown)
        return true;
    // The window must hold every occurrence the parts read: the span and the word after it.
    const uint64_t end = std::min<uint64_t>(uint64_t(m_to) + 2, window.occurrenceCount());
    if (!m_source || m_from < window.m_windowBase || m_from > m_to ||
        window.m_occurrenceWords.size() < end - window.m_windowBase ||
        window.m_occurrencePositions.size() < end - window.m_windowBase ||
        window.m_occurrenceChapters.size() < end - window.m_windowBase ||
        (m_matchedCount && (firstHitWordIndex() < m_from || firstHitWordIndex() > m_to)))
        return false;
    m_detail.store(buildFrom(window));
    return true;
}

std::shared_ptr<const Result::Detail> Result::buildFrom(const DictionaryData& chunk) const {
    auto made = std::make_shared<Detail>();
    const uint32_t occurrences = chunk.occurrenceCount();
    const uint32_t base = chunk.m_windowBase;
    auto wordText = [&chunk, base](uint32_t k) {
        const uint32_t word = chunk.m_occurrenceWords[k - base];
        return chunk.m_wideText.data() + chunk.m_wideStarts[word];
    };
    auto positionAt = [&chunk, base](uint32_t k) -> const dpdoc::PagePosition& {
        return chunk.m_occurrencePositions[k - base];
    };
    const MatchedWord* matched = matchedBegin();
    const MatchedWord* matchedEnd = this->matchedEnd();
    for (uint32_t w = m_from; w <= m_to; ++w) {
        const size_t length = wideLength(chunk, w);
        if (length > kLongestExcerptWord)
            continue;
        const wchar_t* text = wordText(w);
        const bool isMatched = matched != matchedEnd && matched->wordIndex == w;
        // A word typed as one ("read.table", "C++") is written as typed.
        if (w != m_from && !(isMatched && matched->glued) &&
            needsSpace(made->excerpt, text, length))
            made->excerpt.push_back(L' ');
        const dpdoc::PagePosition& raw = positionAt(w);
        if (isMatched) {
            const uint16_t start = static_cast<uint16_t>(made->excerpt.size());
            if (matched->continues && !made->highlights.empty()) {
                // One mark over a phrase, the spaces between its words included.
                made->highlights.back().end = static_cast<uint16_t>(start + length);
            } else {
                made->highlights.push_back(
                    HighlightStartStopPair{start, static_cast<uint16_t>(start + length),
                                           static_cast<int32_t>(matched->termIndex)});
            }
            TermInfo& term = made->terms[static_cast<int>(matched->termIndex)];
            term.m_weight = matched->weight;
            term.m_wordIndexes.push_back(w);
            term.m_positions.push_back(raw);
            ++matched;
        }
        made->wordPositions.push_back(w + 1 < occurrences ? blend(raw, positionAt(w + 1)) : raw);
        made->wordOffsets.push_back(static_cast<int16_t>(made->excerpt.size()));
        made->excerpt.append(text, length);
    }
    made->lastWord.assign(wordText(m_to), wideLength(chunk, m_to));

    const dpdoc::PagePosition first =
        m_matchedCount ? positionAt(firstHitWordIndex()) : dpdoc::PagePosition{};
    made->windowStart = positionAt(m_from);
    made->firstHit = m_matchedCount ? first : dpdoc::PagePosition{0.0, 0, 0};
    made->positionsKnown = true;
    const double p = std::isnan(first.p) ? 0.0 : std::min(std::max(first.p, 0.0), 4294967295.0);
    const auto page = static_cast<uint32_t>(p);
    const char* name = page < chunk.m_pageNames.size() ? chunk.m_pageNames[page] : "";
    made->pageName = *name ? std::string(name) : std::to_string(uint64_t(page) + 1);
    const uint32_t chapter =
        m_matchedCount ? chunk.m_occurrenceChapters[firstHitWordIndex() - base] : kNoChapter;
    if (chapter != kNoChapter && chapter < chunk.m_chapterNames.size())
        made->chapterName = chunk.m_chapterNames[chapter];
    return made;
}

SortedResults::SortedResults(const SortedResults& other)
    : m_termCount(other.m_termCount),
      m_results(other.m_results),
      m_sortOrder(other.m_sortOrder),
      m_allScoresEqual(other.m_allScoresEqual),
      m_scored(other.m_scored) {}

SortedResults& SortedResults::operator=(const SortedResults& other) {
    m_termCount = other.m_termCount;
    m_results = other.m_results;
    m_sortOrder = other.m_sortOrder;
    m_allScoresEqual = other.m_allScoresEqual;
    m_scored = other.m_scored;
    return *this;
}

bool DocumentSearch::Query(const std::vector<std::string>& terms, bool phrase,
                           std::vector<Result>& results, unsigned long& termCount) {
    if (IsAborted())
        return false;
    QueryTerms prepared(terms, phrase);
    return Query(prepared, results, termCount);
}

bool DocumentSearch::Query(QueryTerms& terms, std::vector<Result>& results,
                           unsigned long& termCount) {
    QueryChunks read;
    return Read(terms, read) && Query(terms, read, results, termCount);
}

bool DocumentSearch::Read(const QueryTerms& terms, QueryChunks& read) {
    if (IsAborted())
        return false;
    m_seenKnown = false;  // only the probe's look of this read stands for the file
    if (!MayHold(terms)) {
        read.passedOver = true;
        return !IsAborted();
    }
    // Finding the hits needs only the words and the postings the terms ask for; a file that
    // does not read so is loaded whole (the load says why it is refused).
    if (QueriesReadWholeFiles() || !LoadPostings(terms, read.chunks, read.version)) {
        if (IsAborted())
            return false;
        read.chunks.clear();
        std::shared_ptr<const LoadedIndex> file = Load(nullptr, &read.version);
        if (!file)
            return !IsAborted();
        read.chunks = file->chunks;
    }
    return !IsAborted();
}

bool DocumentSearch::Query(QueryTerms& terms, const QueryChunks& read, std::vector<Result>& results,
                           unsigned long& termCount) {
    BookHits hits;
    hits.termCount = termCount;
    const bool answered = Hits(terms, read, hits);
    termCount = hits.termCount;
    hits.results(results);
    return answered;
}

bool DocumentSearch::Hits(QueryTerms& terms, const QueryChunks& read, BookHits& hits) {
    if (IsAborted())
        return false;
    if (read.passedOver) {
        hits.termCount = terms.queryTermCount();
        return true;
    }
    const std::vector<std::shared_ptr<const DictionaryData>>& chunks = read.chunks;
    const IndexFileKey& version = read.version;
    for (size_t c = 0; c < chunks.size(); ++c) {
        const std::shared_ptr<const DictionaryData>& chunk = chunks[c];
        terms.expand(*chunk);
        hits.termCount = terms.effectiveTermCount();
        std::vector<Match> map = positionMap(terms);
        std::vector<Hit> kept;
        if (!keptHits(map, *this, kept))
            return false;
        if (kept.empty())
            continue;
        auto source = std::make_shared<HitSource>();
        source->path = m_indexPath;
        source->version = version;
        source->chunkIndex = c;
        source->occurrences = chunk->occurrenceCount();
        source->ean = m_ean;
        hits.chunks.emplace_back();
        hits.chunks.back().source = std::move(source);
        WindowMaker maker(hits.chunks.back(), *chunk, map, kept);
        if (!maker.make(*this))
            return false;
    }
    return !IsAborted();
}

Result ChunkHits::result(size_t w) const {
    const HitWindow& window = windows[w];
    Result made(source, window.from, window.to, window.first, window.count,
                static_cast<uint32_t>(w));
    if (!positions.empty())
        made.setPositions(positions[w].first, positions[w].second);
    return made;
}

size_t BookHits::count() const {
    size_t total = 0;
    for (const ChunkHits& chunk : chunks) total += chunk.windows.size();
    return total;
}

void BookHits::results(std::vector<Result>& out) const {
    out.reserve(out.size() + count());
    for (const ChunkHits& chunk : chunks) {
        for (size_t w = 0; w < chunk.windows.size(); ++w) out.push_back(chunk.result(w));
    }
}

namespace {

const std::vector<std::shared_ptr<const DictionaryData>>& chunksOf(
    const std::shared_ptr<const LoadedIndex>& file) {
    static const std::vector<std::shared_ptr<const DictionaryData>> kNoChunks;
    return file ? file->chunks : kNoChunks;
}

// The threads that read books' files for searches, made on first use and kept.
WorkerPool& readers() {
    static WorkerPool* const pool = [] {
#ifdef __GLIBC__
        // Whole reads on these threads allocate and free section buffers of MiBs. With the
        // allocator's moving threshold such buffers come to live in per-thread heaps, which
        // keep their pages after the buffers go (hundreds of MiB over a few dozen searches); a
        // fixed threshold maps each from the system and gives it back when freed.
        mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
        return new WorkerPool();
    }();
    return *pool;
}

// Calls task(i) for every i below count, on at most threads of the reader threads and the
// calling one; returns when every call has.
template <class Task>
void forEach(size_t count, Task task, size_t threads = SIZE_MAX) {
    std::atomic<size_t> next{0};
    auto work = [&next, count, &task] {
        for (size_t i; (i = next.fetch_add(1)) < count;) task(i);
    };
    std::mutex mutex;
    std::condition_variable finished;
    size_t helping = std::min<size_t>(
        {size_t(readers().size()), threads > 0 ? threads - 1 : 0, count > 0 ? count - 1 : 0});
    for (size_t h = helping; h > 0; --h) {
        readers().submit([&] {
            work();
            std::lock_guard<std::mutex> lock(mutex);
            if (--helping == 0)
                finished.notify_all();
        });
    }
    work();
    std::unique_lock<std::mutex> lock(mutex);
    finished.wait(lock, [&helping] { return helping == 0; });
}

// Makes the parts of the Results of one file (of one search: the same path) from the spans they
// read, where the file's version reads so and its whole chunks are not in memory anyway; the
// others are added to whole.
void windowParts(const std::vector<const Result*>& results, const std::vector<size_t>& ofFile,
                 std::vector<char>& made, std::vector<size_t>& whole) {
    const std::shared_ptr<const HitSource>& first = results[ofFile.front()]->source();
    if (QueriesReadWholeFiles() || !first || CachedVersion(first->path, first->version)) {
        whole = ofFile;
        return;
    }
    std::map<size_t, std::vector<size_t>> byChunk;
    for (size_t i : ofFile) {
        const std::shared_ptr<const HitSource>& source = results[i]->source();
        if (source && source->version == first->version)
            byChunk[source->chunkIndex].push_back(i);
        else
            whole.push_back(i);
    }
    for (const auto& chunk : byChunk) {
        std::vector<std::pair<uint32_t, uint32_t>> spans;
        for (size_t i : chunk.second) {
            const Result& result = *results[i];
            // The span reaches the word after the last (its position blends in).
            const uint64_t last = std::min<uint64_t>(uint64_t(result.lastWordIndex()) + 1,
                                                     result.source()->occurrences - 1ull);
            spans.emplace_back(result.firstWordIndex(), static_cast<uint32_t>(last));
        }
        std::vector<std::shared_ptr<const DictionaryData>> windows;
        const bool read =
            ReadWindowsChecked(first->path, first->version, chunk.first, spans, windows);
        for (size_t j = 0; j < chunk.second.size(); ++j) {
            const size_t i = chunk.second[j];
            if (read && results[i]->makePartsFrom(*windows[j]))
                made[i] = true;
            else
                whole.push_back(i);
        }
    }
    std::sort(whole.begin(), whole.end());
}

}  // namespace

void ForEachOnReaders(size_t count, const std::function<void(size_t)>& task) {
    forEach(count, task);
}

std::vector<bool> MakeResultParts(const std::vector<const Result*>& results) {
    std::map<std::string, std::vector<size_t>> byFile;
    for (size_t i = 0; i < results.size(); ++i) {
        const std::shared_ptr<const HitSource>& source = results[i]->source();
        byFile[source ? source->path : std::string()].push_back(i);
    }
    std::vector<const std::vector<size_t>*> files;
    for (const auto& entry : byFile) files.push_back(&entry.second);
    std::vector<char> made(results.size());
    // The windows first, side by side (a file's window read keeps little of it); then the
    // Results whose windows do not read, a few files at a time: a file is then read whole, and
    // a large book's chunk takes tens of MiB.
    std::vector<std::vector<size_t>> wholes(files.size());
    forEach(
        files.size(), [&](size_t f) { windowParts(results, *files[f], made, wholes[f]); },
        kWindowReadsAtOnce);
    forEach(
        files.size(),
        [&](size_t f) {
            const std::vector<size_t>& whole = wholes[f];
            if (whole.empty())
                return;
            // Held while the file's Results are made: each finds it, whatever the cache drops.
            std::shared_ptr<const DictionaryData> held = results[whole.front()]->chunk();
            for (size_t i : whole) made[i] = held && results[i]->makeParts();
            // Its later windows, once the cache let it go, need not walk its postings.
            const std::shared_ptr<const HitSource>& source = results[whole.front()]->source();
            if (held && source && made[whole.front()])
                KeepLoadedWords(source->path, source->version, source->chunkIndex, *held);
        },
        kWholeReadsAtOnce);
    return std::vector<bool>(made.begin(), made.end());
}

size_t DocumentSearch::CountHits(QueryTerms& terms) {
    std::shared_ptr<const LoadedIndex> file = MayHold(terms) ? Load() : nullptr;
    size_t hits = 0;
    for (const auto& chunk : chunksOf(file)) {
        terms.expand(*chunk);
        std::vector<Hit> kept;
        keptHits(positionMap(terms), *this, kept);
        hits += kept.size();
    }
    return hits;
}

std::vector<uint32_t> DocumentSearch::MatchingPages(QueryTerms& terms) {
    std::shared_ptr<const LoadedIndex> file = MayHold(terms) ? Load() : nullptr;
    // Per term index the pages of its matches; a page counts when every term that takes part
    // in matching is on it.
    std::map<uint32_t, std::set<uint32_t>> pagesOf;
    std::set<uint32_t> taking;
    for (const auto& chunk : chunksOf(file)) {
        terms.expand(*chunk);
        for (const TermStat* term : terms.termOrder()) {
            if (!(terms.dropsStopWords() && term->m_isStopWord))
                taking.insert(term->m_termIndex);
        }
        // A word's recorded position is the place before it, which for the first word of a
        // page is the end of the page before: its page is where the place after it lies.
        const uint32_t last = chunk->occurrenceCount() - 1;
        for (const Match& match : positionMap(terms)) {
            double p = chunk->m_occurrencePositions[std::min(match.word + 1, last)].p;
            pagesOf[match.record->m_termIndex].insert(
                std::isnan(p) || p < 0 ? 0u : static_cast<uint32_t>(std::min(p, 4294967295.0)));
        }
    }
    std::vector<uint32_t> pages;
    bool first = true;
    for (uint32_t term : taking) {
        const std::set<uint32_t>& of = pagesOf[term];
        if (first) {
            pages.assign(of.begin(), of.end());
            first = false;
        } else {
            std::vector<uint32_t> both;
            std::set_intersection(pages.begin(), pages.end(), of.begin(), of.end(),
                                  std::back_inserter(both));
            pages.swap(both);
        }
    }
    return pages;
}

namespace {

// Each book on one thread, books side by side: its probe (which passes over a book without the
// words), its file's words and postings, its hits, the chunks let go right after; keep(i, hits)
// then takes book i's hits (on that thread) when it has any.
template <class Keep>
bool searchBooks(QzIndexSearch& owner, const std::vector<std::string>& terms,
                 const std::vector<std::pair<std::string, std::string>>& books, bool phrase,
                 Keep keep) {
    if (owner.m_aborted.load(std::memory_order_relaxed))
        return false;
    QueryTerms prepared(terms, phrase);
    forEach(books.size(), [&](size_t i) {
        if (owner.m_aborted.load(std::memory_order_relaxed))
            return;
        DocumentSearch search(books[i].first, books[i].second, &owner);
        QueryChunks read;
        if (!search.Read(prepared, read) || read.passedOver)
            return;
        QueryTerms expanded(prepared);
        std::unique_ptr<BookHits> hits(new BookHits);
        if (search.Hits(expanded, read, *hits) && hits->count() > 0)
            keep(i, std::move(hits));
    });
    return !owner.m_aborted.load(std::memory_order_relaxed);
}

}  // namespace

bool QzIndexSearch::Query(const std::vector<std::string>& terms,
                          const std::vector<std::pair<std::string, std::string>>& books,
                          bool phrase, std::map<std::string, SortedResults*>& out) {
    // The books' results handed out in the books' order.
    std::vector<std::unique_ptr<SortedResults>> found(books.size());
    const bool answered =
        searchBooks(*this, terms, books, phrase, [&](size_t i, std::unique_ptr<BookHits> hits) {
            std::unique_ptr<SortedResults> results(new SortedResults);
            results->m_termCount = hits->termCount;
            hits->results(results->m_results);
            found[i] = std::move(results);
        });
    for (size_t i = 0; i < books.size(); ++i) {
        // An entry of the same EAN is replaced; the caller keeps the record it put there.
        if (found[i])
            out[books[i].first] = found[i].release();
    }
    return answered;
}

bool QzIndexSearch::QueryHits(const std::vector<std::string>& terms,
                              const std::vector<std::pair<std::string, std::string>>& books,
                              bool phrase, std::vector<std::unique_ptr<BookHits>>& found) {
    found.clear();
    found.resize(books.size());
    return searchBooks(
        *this, terms, books, phrase,
        [&found](size_t i, std::unique_ptr<BookHits> hits) { found[i] = std::move(hits); });
}

}  // namespace QzIndexer
