// What a search hands back: one Result per hit (a window of about thirty words around it, its
// highlighted words, their positions, the page and chapter names) and one SortedResults per
// book.
//
// A Result keeps its values, but makes the parts that cost text (the excerpt and everything
// laid out with it) only when first read: a common word has thousands of hits, of which a
// caller shows a few.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Kit.h"

namespace QzIndexer {

// Words longer than this (in wide characters) are left out of excerpts.
constexpr size_t kLongestExcerptWord = 75;

struct LoadedIndex;
class DictionaryData;

struct HighlightStartStopPair {
    uint16_t start;  // offset in wide characters into the excerpt
    uint16_t end;    // exclusive
    int32_t termIndex;
};
static_assert(sizeof(HighlightStartStopPair) == 8, "8 bytes");

struct NoteStartStopPair {
    uint16_t start;
    uint16_t end;
    std::string style;
};

// One query term within one Result.
struct TermInfo {
    double m_weight = 0;  // 1.0 exact, 0.9 stem: of the term's last matched word
    std::vector<uint32_t> m_wordIndexes;
    std::vector<dpdoc::PagePosition> m_positions;  // raw
};

// A highlighted word of a window, in text order.
struct MatchedWord {
    uint32_t wordIndex;
    uint32_t termIndex;
    double weight;
    bool continues;  // the next word of a phrase: marked together with the words before it
    bool glued;      // typed right after the word before it: written without a space between
};

// Identifies one version of a file.
struct IndexFileKey {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    int64_t changeNanoseconds = 0;
    int64_t modifyNanoseconds = 0;
    bool operator==(const IndexFileKey& other) const;
};

// What the Results of one chunk's query share. They name the version of the file they come
// from rather than hold its loaded chunks, which stay the reader's cache's to keep or drop
// within its budget: the parts that need them are made from the cache, or from the file read
// again while it is unchanged.
struct HitSource {
    std::string path;
    IndexFileKey version;
    size_t chunkIndex = 0;
    uint32_t occurrences = 0;  // of the chunk
    // The loaded chunk, or null when the file has changed or is refused since. A chunk got
    // before is found again while anyone holds it, whatever the cache dropped.
    std::shared_ptr<const DictionaryData> chunk() const;
    std::string ean;
    std::vector<MatchedWord> matched;

  private:
    mutable std::mutex m_seenMutex;
    mutable std::weak_ptr<const DictionaryData> m_seen;
};

class Result {
  public:
    Result();
    Result(std::shared_ptr<const HitSource> source, uint32_t from, uint32_t to,
           uint32_t firstMatched, uint32_t matchedCount, uint32_t hitIndex);
    // The positions of the window's first word and of its first highlighted word, kept when
    // the search read them (orders by position compare them often); else read when asked.
    void setPositions(const dpdoc::PagePosition& windowStart, const dpdoc::PagePosition& firstHit);

    const std::string& ean() const;
    const std::wstring& excerpt() const { return detail().excerpt; }
    const std::wstring& lastWord() const { return detail().lastWord; }
    const std::vector<HighlightStartStopPair>& highlights() const { return detail().highlights; }
    const std::vector<NoteStartStopPair>& noteSpans() const { return m_noteSpans; }
    std::vector<NoteStartStopPair>& noteSpans() { return m_noteSpans; }
    uint32_t firstWordIndex() const { return m_from; }
    uint32_t lastWordIndex() const { return m_to; }
    uint32_t firstHitWordIndex() const;  // 0xFFFFFFFF without a highlighted word
    double score() const { return m_score; }
    void setScore(double score) { m_score = score; }
    dpdoc::PagePosition windowStartPosition() const;
    dpdoc::PagePosition firstHitPosition() const;
    const std::string& hitPageName() const { return detail().pageName; }
    const std::string& hitChapterName() const { return detail().chapterName; }
    uint32_t hitIndex() const { return m_hitIndex; }
    const std::map<int, TermInfo>& terms() const { return detail().terms; }
    const std::vector<dpdoc::PagePosition>& wordPositions() const { return detail().wordPositions; }
    const std::vector<int16_t>& wordOffsets() const { return detail().wordOffsets; }

    // The highlighted words, in text order (what terms() groups by term).
    const MatchedWord* matchedBegin() const;
    const MatchedWord* matchedEnd() const;
    // False when the chunk the Result comes from cannot be had any more (its file changed or
    // is refused): its text parts are then empty.
    bool readable() const;
    // That chunk (null when it cannot be had).
    std::shared_ptr<const DictionaryData> chunk() const;
    const std::shared_ptr<const HitSource>& source() const { return m_source; }
    // Makes the parts that need the chunk (excerpt, names, positions) now, when they are not
    // made yet; false when the chunk cannot be had.
    bool makeParts() const;
    // Makes them from a window of the chunk (ReadWindows) instead; false, making nothing, when
    // the window does not hold what they read.
    bool makePartsFrom(const DictionaryData& window) const;
    // The raw position of a word of the book.
    dpdoc::PagePosition positionOf(uint32_t wordIndex) const;

  private:
    struct Detail {
        std::wstring excerpt;
        std::wstring lastWord;
        std::vector<HighlightStartStopPair> highlights;
        std::vector<dpdoc::PagePosition> wordPositions;
        std::vector<int16_t> wordOffsets;
        std::string pageName;
        std::string chapterName;
        std::map<int, TermInfo> terms;
        // The positions of the window's first word and its first highlighted word.
        dpdoc::PagePosition windowStart{0.0, 0, 0};
        dpdoc::PagePosition firstHit{0.0, 0, 0};
        bool positionsKnown = false;
    };
    const Detail& detail() const;
    std::shared_ptr<const Detail> build() const;
    std::shared_ptr<const Detail> buildFrom(const DictionaryData& chunk) const;

    std::shared_ptr<const HitSource> m_source;
    uint32_t m_from = 0;
    uint32_t m_to = 0;
    uint32_t m_firstMatched = 0;
    uint32_t m_matchedCount = 0;
    uint32_t m_hitIndex = 0;
    dpdoc::PagePosition m_windowStart{0.0, 0, 0};
    dpdoc::PagePosition m_firstHit{0.0, 0, 0};
    bool m_positionsKnown = false;
    double m_score = 0;
    std::vector<NoteStartStopPair> m_noteSpans;

    // The made parts: published and copied atomically, as a first read may race with another
    // reader; a move (a sort's, a vector's) hands them over as they are, its mover being the
    // only user meanwhile.
    class SharedDetail {
      public:
        SharedDetail() = default;
        SharedDetail(const SharedDetail& other) : m_made(std::atomic_load(&other.m_made)) {}
        SharedDetail& operator=(const SharedDetail& other) {
            std::atomic_store(&m_made, std::atomic_load(&other.m_made));
            return *this;
        }
        SharedDetail(SharedDetail&&) noexcept = default;
        SharedDetail& operator=(SharedDetail&&) noexcept = default;
        std::shared_ptr<const Detail> load() const { return std::atomic_load(&m_made); }
        void store(std::shared_ptr<const Detail> made) { std::atomic_store(&m_made, made); }

      private:
        std::shared_ptr<const Detail> m_made;
    };
    mutable SharedDetail m_detail;
};

enum SearchResultsSortOrder : int32_t {
    kSearchResultsSortOrder_None = 0,
    kSearchResultsSortOrder_Relevance = 1,
    kSearchResultsSortOrder_Position = 2,
    kSearchResultsSortOrder_RelevanceThenPosition = 3,
    kSearchResultsSortOrder_PositionThenRelevance = 4,
};

// The Results of one book. The host holds it in a VeskU_RefCounted<SortedResults>.
struct SortedResults {
    SortedResults() = default;
    SortedResults(const SortedResults& other);
    SortedResults& operator=(const SortedResults& other);

    unsigned long m_termCount = 0;
    std::vector<Result> m_results;
    SearchResultsSortOrder m_sortOrder = kSearchResultsSortOrder_None;
    bool m_allScoresEqual = false;
    bool m_scored = false;

    // Holders of the record (VeskU_RefCounted); copies start with none.
    mutable std::atomic<int> m_holders{0};
};

}  // namespace QzIndexer
