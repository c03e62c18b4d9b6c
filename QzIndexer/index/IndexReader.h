// Reading index files for searches. A file is trusted in nothing: every header and section is
// checked before a search walks it, and a file that fails a check gives no results whose text
// can be read (one ERROR line names the file and the check, once per version of the file).
//
// What is read stays in memory between searches, shared read-only by every search that reads
// it, keyed by the file's path, inode, size and times, and dropped least recently used first
// beyond a byte limit; a file replaced by rename is therefore read afresh. A query reads
// little: a probe of the word sections passes over books without its words, and its hits come
// from the words and the asked words' postings, both kept per version of the file; the rest
// of a file is read for the Results whose text is asked for (only their spans once a whole
// load of that version passed, or in a process that answers one search, once the file passed
// the same checks streamed through).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <map>

#include "Kit.h"
#include "QzIndexFile.h"
#include "SearchRecords.h"

namespace QzIndexer {

class QueryTerms;

// The window around one kept hit of a chunk, before it is made a Result: its words [from, to]
// and its highlighted words, the source's matched[first, first + count).
struct HitWindow {
    uint32_t from, to, first, count;
};

// The hits of one chunk of a book, in text order, as DocumentSearch::Query makes its Results.
struct ChunkHits {
    std::shared_ptr<HitSource> source;
    std::vector<HitWindow> windows;
    // Per window, the positions of its first word and its first highlighted word, where the
    // whole chunk was read; else empty.
    std::vector<std::pair<dpdoc::PagePosition, dpdoc::PagePosition>> positions;

    // The Result of window w, the same as the search makes.
    Result result(size_t w) const;
};

// One book's hits: a search's Results without the cost of making one for every hit, for
// callers that show only some.
struct BookHits {
    unsigned long termCount = 0;
    std::vector<ChunkHits> chunks;

    size_t count() const;
    // Every Result, in the order the search gives them.
    void results(std::vector<Result>& out) const;
};

// A search over one or many books; another thread may set m_aborted while it runs, and every
// step of a search tests it.
class QzIndexSearch {
  public:
    QzIndexSearch() : m_aborted(false) {}

    // Searches each (EAN, index path) and stores one SortedResults (the caller's to free) per
    // book with hits, replacing entries of the same EAN (the caller keeps those). Each book's
    // file is read and its hits found on one of the reader's threads, books side by side. False
    // when aborted.
    bool Query(const std::vector<std::string>& terms,
               const std::vector<std::pair<std::string, std::string>>& books, bool phrase,
               std::map<std::string, SortedResults*>& out);

    // The same search, its hits left as windows (BookHits) rather than made Results: found[i]
    // for books[i], null for a book without hits. False when aborted.
    bool QueryHits(const std::vector<std::string>& terms,
                   const std::vector<std::pair<std::string, std::string>>& books, bool phrase,
                   std::vector<std::unique_ptr<BookHits>>& found);

    std::atomic<bool> m_aborted;
};

// One chunk of an index file, loaded and checked.
class DictionaryData {
  public:
    DataSet m_header;
    uint32_t wordCount() const { return m_header.get(DataSet::kWordCount); }
    uint32_t occurrenceCount() const { return m_header.get(DataSet::kOccurrenceCount); }

    std::vector<char> m_wordText;                            // section 1, unscrambled
    std::vector<uint32_t> m_postingData;                     // section 2
    std::vector<dpdoc::PagePosition> m_occurrencePositions;  // section 3
    std::vector<char> m_pageNameText;                        // section 4
    std::vector<char> m_chapterNameText;                     // section 5
    std::vector<uint32_t> m_occurrenceChapters;              // section 6

    // The word standing at each occurrence, as its place in the dictionary.
    std::vector<uint32_t> m_occurrenceWords;
    // The occurrence the per-occurrence arrays (words, positions, chapters) start at: 0 for a
    // whole chunk, the first of its span for a window (ReadWindows).
    uint32_t m_windowBase = 0;
    std::vector<const char*> m_wordList;  // each word's text, in dictionary order
    // The word list a query reads: the chunk's own, or the kept one of its file's version
    // (m_sharedWords) for a chunk read for its postings.
    const std::vector<const char*>& wordList() const {
        return m_sharedWords ? m_sharedWords->m_wordList : m_wordList;
    }
    std::shared_ptr<const DictionaryData> m_sharedWords;
    std::vector<const uint32_t*> m_postings;  // each word's count, its occurrences after it
    std::vector<const char*> m_pageNames;
    std::vector<const char*> m_chapterNames;
    // A chunk read for a word query alone holds its words and, in m_postingData, the postings
    // of the words asked for, by their place in the dictionary; m_postings and the sections
    // after the postings stay empty.
    std::vector<std::pair<uint32_t, const uint32_t*>> m_askedPostings;
    // What the asked postings point into: the lists a file's version keeps between queries.
    std::vector<std::shared_ptr<const std::vector<uint32_t>>> m_sharedPostings;
    // Of such a chunk: each word the query looked up in its dictionary to choose the postings,
    // with the places of its case forms (QueryTerms::askedWords), for the expansion to take
    // rather than look them up again.
    std::vector<std::pair<std::string, std::vector<uint32_t>>> m_caseForms;

    // Every word as wide characters (one per code point, as excerpts hold them), made once.
    std::vector<wchar_t> m_wideText;
    std::vector<uint32_t> m_wideStarts;  // word i is [m_wideStarts[i], m_wideStarts[i + 1])
    // The occurrences of words longer than kLongestExcerptWord, ascending (usually none).
    std::vector<uint32_t> m_longOccurrences;

    size_t memoryBytes() const;
};

// What the cache holds for one version of a file: its chunks, or why it was refused.
struct LoadedIndex {
    std::vector<std::shared_ptr<const DictionaryData>> chunks;
    std::string failure;  // empty: the file passed every check
    size_t bytes = 0;
};

// What one book's file gives a query before its hits are found: the chunks (each chunk's words
// and the asked words' postings, or whole chunks) and the version of the file they come from.
struct QueryChunks {
    std::vector<std::shared_ptr<const DictionaryData>> chunks;
    IndexFileKey version;
    bool passedOver = false;  // the probe showed that the file cannot hold the query's words
};

// The block boundaries of a chunk's positions and chapters that a checked read passed.
struct SectionPoints;

// One book's index file, read for one search.
class DocumentSearch {
  public:
    DocumentSearch(const std::string& ean, const std::string& indexPath, QzIndexSearch* owner);

    bool IsAborted() const { return m_owner && m_owner->m_aborted.load(std::memory_order_relaxed); }

    // The open file's chunk headers, each checked with its place in the chain. An empty
    // failure means success.
    bool LoadChunkHeaders(int fd, std::vector<QzIndexHeader>& headers, std::string& failure);
    // Loads and checks one chunk. False with an empty failure for a chunk without text (it is
    // skipped) or an abort; false with the failed check otherwise.
    bool LoadDictionaryData(int fd, const QzIndexHeader& header, DictionaryData& data,
                            std::string& failure);
    // The same, with the block boundaries the positions and chapters pass kept in made.
    bool LoadDictionaryData(int fd, const QzIndexHeader& header, DictionaryData& data,
                            std::string& failure, SectionPoints* made);

    // The file's loaded chunks, from the cache or read now; null when the file is missing,
    // unreadable or refused (why in *failure), or the search was aborted.
    std::shared_ptr<const LoadedIndex> Load(std::string* failure = nullptr,
                                            IndexFileKey* version = nullptr);
    // False when the file's word sections show that no chunk holds a word the query needs;
    // read without the other sections and kept per version of the file. True whenever that
    // cannot be told (the load then decides), and in a process that answers one search
    // (SetOneSearchProcess).
    bool MayHold(const QueryTerms& terms);
    // The file's chunks as a query needs them to find its hits: each chunk's words and the
    // postings of the words the terms ask for, read without inflating more than the postings
    // up to the last of them. False when the file does not read so (a load then says why) or
    // on an abort.
    bool LoadPostings(const QueryTerms& terms,
                      std::vector<std::shared_ptr<const DictionaryData>>& chunks,
                      IndexFileKey& version);

    // LoadPostings on the open file of that version; read tells whether the file was read
    // (rather than everything asked being kept). With fd -1 only what is kept of a settled
    // version answers (nothing is read); false then with read true when the file is needed.
    bool readPostings(int fd, const QueryTerms& terms, const IndexFileKey& version,
                      std::vector<std::shared_ptr<const DictionaryData>>& chunks, bool& read);

    // The hits of a query, appended to results, one per kept hit that highlights a word;
    // termCount gets the effective number of terms (left as it is without a readable file).
    // False only when the search was aborted.
    bool Query(const std::vector<std::string>& terms, bool phrase, std::vector<Result>& results,
               unsigned long& termCount);
    bool Query(QueryTerms& terms, std::vector<Result>& results, unsigned long& termCount);
    // The two halves of that query: what the file gives it (any thread; the terms are only
    // read), then its hits from that (the terms are expanded). False only on an abort.
    bool Read(const QueryTerms& terms, QueryChunks& read);
    bool Query(QueryTerms& terms, const QueryChunks& read, std::vector<Result>& results,
               unsigned long& termCount);
    // The same as windows: on an abort, the chunks and windows looked at so far.
    bool Hits(QueryTerms& terms, const QueryChunks& read, BookHits& hits);
    // The same search up to its kept hits, without Results: their number.
    size_t CountHits(QueryTerms& terms);
    // The pages (0-based) holding a match: of every term in word mode (stop words left out as
    // matching leaves them out), of a phrase start in phrase mode. Sorted, each once. A word's
    // page is that of the place after it.
    std::vector<uint32_t> MatchingPages(QueryTerms& terms);

    std::string m_ean;
    std::string m_indexPath;
    QzIndexSearch* m_owner;
    // The version MayHold's probe found, taken by the LoadPostings right after it: a book whose
    // asked postings are all kept of a settled version is answered on that one look at it.
    IndexFileKey m_seen;
    bool m_seenKnown = false;
};

// The loaded chunks of that version of the file, from the cache or read again; null when the
// file is another by now or refused.
std::shared_ptr<const LoadedIndex> LoadVersion(const std::string& path,
                                               const IndexFileKey& version);

// Why the file as it is now is refused, as far as that is known without reading its sections:
// the refusal of a load of this version, else the checks of its headers; empty when neither
// finds fault (a missing file included).
std::string IndexRefusal(const std::string& path);

// Makes the parts of the Results that need their chunks (Result::makeParts), side by side on
// the reader's threads, each file's chunk loaded once and let go after: per Result, whether
// its chunk could be had (false when its file changed or is refused).
std::vector<bool> MakeResultParts(const std::vector<const Result*>& results);

// Calls task(i) for every i below count, side by side on the reader's threads and the calling
// one (which calls some itself); returns when every call has. Not to be called from a task.
void ForEachOnReaders(size_t count, const std::function<void(size_t)>& task);

// The occurrence spans [first, last] of chunk chunkIndex (of those holding text) of that
// version of the file, each as a chunk of its own: words, positions and chapters of the span
// (from m_windowBase), the words standing there (m_occurrenceWords as places in its own
// m_wideStarts) and the names sections. Read without keeping the file's whole sections: the
// postings walked once, positions and chapters inflated only up to the last span, from the
// last block boundary before each span that a checked read of this version kept (kept with
// the postings, under their limit; only the stored bytes from there are read). The walk of a
// version that passed keeps the word at each occurrence of the chunk (under the same limit;
// not in a one-search process): the chunk's later windows read no postings. Only a version
// that passed a whole load in this process is read so (the rest of its checks stand), or, with
// SetOneSearchProcess, one that passes the same checks now: every chunk's sections streamed
// through them without being kept, the version then counting as passed. False otherwise, when
// the file is another by now or a section does not read (a whole load then says why).
bool ReadWindows(const std::string& path, const IndexFileKey& version, size_t chunkIndex,
                 const std::vector<std::pair<uint32_t, uint32_t>>& spans,
                 std::vector<std::shared_ptr<const DictionaryData>>& out);
// ReadWindows that checks a version not yet passed (as SetOneSearchProcess has it) in either
// mode; in the default mode what the checks and the walk find is kept as for a passed one.
bool ReadWindowsChecked(const std::string& path, const IndexFileKey& version, size_t chunkIndex,
                        const std::vector<std::pair<uint32_t, uint32_t>>& spans,
                        std::vector<std::shared_ptr<const DictionaryData>>& out);
// ReadWindows without asking whether the version passed a whole load: only the checks of
// what is read (headers, words, every posting list, the inflation of the spans, chapter
// numbers). At most 64 spans.
bool ReadWindowsAlone(const std::string& path, const IndexFileKey& version, size_t chunkIndex,
                      const std::vector<std::pair<uint32_t, uint32_t>>& spans,
                      std::vector<std::shared_ptr<const DictionaryData>>& out);
// Keeps the word at each occurrence of a whole loaded chunk (chunk chunkIndex of that version),
// as a window's walk keeps it, for the chunk's windows once the cache dropped it; nothing in a
// one-search process, when kept already, or when the file is another by now.
void KeepLoadedWords(const std::string& path, const IndexFileKey& version, size_t chunkIndex,
                     const DictionaryData& chunk);
// The version of the file as it is now, as the reader keys what it reads of it; false when
// the file cannot be examined.
bool CurrentVersion(const std::string& path, IndexFileKey& version);
// That version's loaded chunks when the cache holds them, without reading anything.
std::shared_ptr<const LoadedIndex> CachedVersion(const std::string& path,
                                                 const IndexFileKey& version);

// With true, queries read whole files rather than words and postings (the two reads give the
// same Results; this is how that is checked).
void SetQueriesReadWholeFiles(bool whole);
bool QueriesReadWholeFiles();
// With true, for a process that answers one search, nothing is read for searches after it:
// no probes of the word sections are made (MayHold says true; a book's words are read for its
// postings anyway), and the Results' parts of a file version not read before come from their
// windows (ReadWindows), the file checked but nothing of it kept. With false (the default, for
// a process that keeps its caches for the searches after) the parts come from such checked
// windows too (MakeResultParts: ReadWindowsChecked), and what the checks and the walk find is
// kept for the next searches; ReadWindows itself reads only passed versions. Not for
// processes that count hits or pages (CountHits, MatchingPages): those load every file the
// probe does not pass over.
void SetOneSearchProcess(bool once);

// Bytes of whole loaded chunks the cache keeps (default 128 MiB); a chunk still held elsewhere
// lives on with its holder, and the Results made from it find it while it is held.
void SetIndexCacheLimit(size_t bytes);
size_t IndexCacheLimit();
// Bytes of words and asked postings kept between queries, per version of a file (default
// 128 MiB: the words of some 1,500 books of 4,000 words and the postings asked of them), with
// the block boundaries of the postings that reads passed, and of the positions and chapters
// that checked reads passed (whole loads, checked windows), from which later reads start.
void SetPostingsCacheLimit(size_t bytes);
size_t PostingsCacheLimit();
// The first window read of a chunk walks all its postings (to find the words at the window's
// occurrences); a walk of a version whose postings points are kept (from reads, or a record) is
// split at them into parts of at least this many inflated bytes (default 256 KiB, at most 8
// parts), walked side by side, each part's end checked against the next part's point.
void SetWalkPartBytes(uint64_t bytes);
// Forgets every loaded file, probe and kept postings (and which records were read or written).
void ClearIndexCache();
// With false, the records beside index files are neither read nor written (default true): a
// version passed in a process writes what it learnt of the file beside it, and a process that
// finds it, the file's CRC-32 its own, starts from there (VersionRecord.h).
void SetVersionRecords(bool use);
bool VersionRecordsOn();
// Records are written on a thread of the reader's own, the searches that learnt them not
// waiting: this waits until every one asked for so far is written (as exit, ClearIndexCache
// and GetIndexCacheStats do).
void FlushVersionRecords();
struct IndexCacheStats {
    uint64_t loads = 0;  // files read and checked
    uint64_t hits = 0;   // searches answered from memory
    size_t bytes = 0;    // held now
    size_t files = 0;
    uint64_t probes = 0;    // word sections read for the words a file may hold
    uint64_t postings = 0;  // files read for a word query's words and postings alone
    size_t probeBytes = 0;  // what is kept of them
    uint64_t keptHits = 0;  // files whose words and asked postings were all kept
    uint64_t unopened = 0;  // of those, files answered on the probe's look, not opened
    // Files whose query words' case forms were kept too: their asked places and lists were
    // taken in one look at what is kept, nothing looked up.
    uint64_t keptLookups = 0;
    size_t keptBytes = 0;  // words and postings kept between queries
    size_t keptFiles = 0;
    size_t keptPoints = 0;  // places in postings kept, to start reads from
    uint64_t resumed = 0;   // postings inflated from a kept point, not the start
    // Of those, reads started inside a deflate block (its header read again first).
    uint64_t resumedInsideBlocks = 0;
    uint64_t postingsInflated = 0;  // bytes those reads inflated
    uint64_t walkedOn = 0;  // reads of a file read before that walked its postings to their end
    // Postings reads that read only the stored bytes between the points around the lists.
    uint64_t rangedPostings = 0;
    // Stored postings bytes those reads read (whole sections, ranges, pieces checked).
    uint64_t postingsBytesRead = 0;
    uint64_t windows = 0;  // files read for the spans of Results' parts alone
    // Of those, reads whose words came from the kept words at a chunk's occurrences (made by
    // an earlier window's walk of its postings), the postings neither read nor walked.
    uint64_t mappedWindows = 0;
    // Walks of window reads split into parts walked side by side (SetWalkPartBytes).
    uint64_t splitWalks = 0;
    // Positions or chapters of windows inflated from a kept block boundary, not the start.
    uint64_t resumedSpans = 0;
    // Versions taken as passed from the records beside their files (the file's CRC-32 the
    // record's), and records written (VersionRecord.h). Postings started at a record's points
    // count in resumed.
    uint64_t recordsUsed = 0;
    uint64_t recordsWritten = 0;
};
IndexCacheStats GetIndexCacheStats();

}  // namespace QzIndexer
