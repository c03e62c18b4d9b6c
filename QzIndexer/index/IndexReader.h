// Reading index files for searches. A file is trusted in nothing: every header and section is
// checked before a search walks it, and a file that fails a check gives no results whose text
// can be read (one ERROR line names the file and the check, once per version of the file).
//
// Loaded chunks stay in memory between searches, shared read-only by every search that reads
// them, keyed by the file's path, inode, size and change time, and dropped least recently used
// first beyond a byte limit. A file replaced by rename is therefore loaded afresh. A query reads
// less: a probe of the word sections (kept per version) passes over books without its words,
// and its hits come from the words and the asked words' postings; the rest of a file is read
// for the Results whose text is asked for.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <map>

#include "Kit.h"
#include "QzIndexFile.h"
#include "SearchRecords.h"

namespace QzIndexer {

class QueryTerms;

// A search over one or many books; another thread may set m_aborted while it runs, and every
// step of a search tests it.
class QzIndexSearch {
  public:
    QzIndexSearch() : m_aborted(false) {}

    // Searches each (EAN, index path) in turn and stores one SortedResults (the caller's to
    // free) per book with hits, replacing entries of the same EAN (the caller keeps those).
    // False when aborted.
    bool Query(const std::vector<std::string>& terms,
               const std::vector<std::pair<std::string, std::string>>& books, bool phrase,
               std::map<std::string, SortedResults*>& out);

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
    std::vector<const char*> m_wordList;      // each word's text, in dictionary order
    std::vector<const uint32_t*> m_postings;  // each word's count, its occurrences after it
    std::vector<const char*> m_pageNames;
    std::vector<const char*> m_chapterNames;
    // A chunk read for a word query alone holds its words and, in m_postingData, the postings
    // of the words asked for, by their place in the dictionary; m_postings and the sections
    // after the postings stay empty.
    std::vector<std::pair<uint32_t, const uint32_t*>> m_askedPostings;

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

    // The file's loaded chunks, from the cache or read now; null when the file is missing,
    // unreadable or refused (why in *failure), or the search was aborted.
    std::shared_ptr<const LoadedIndex> Load(std::string* failure = nullptr,
                                            IndexFileKey* version = nullptr);
    // False when the file's word sections show that no chunk holds a word the query needs;
    // read without the other sections and kept per version of the file. True whenever that
    // cannot be told (the load then decides).
    bool MayHold(const QueryTerms& terms);
    // The file's chunks as a query needs them to find its hits: each chunk's words and the
    // postings of the words the terms ask for, read without inflating more than the postings
    // up to the last of them. False when the file does not read so (a load then says why) or
    // on an abort.
    bool LoadPostings(const QueryTerms& terms,
                      std::vector<std::shared_ptr<const DictionaryData>>& chunks,
                      IndexFileKey& version);

    // The hits of a query, appended to results, one per kept hit that highlights a word;
    // termCount gets the effective number of terms (left as it is without a readable file).
    // False only when the search was aborted.
    bool Query(const std::vector<std::string>& terms, bool phrase, std::vector<Result>& results,
               unsigned long& termCount);
    bool Query(QueryTerms& terms, std::vector<Result>& results, unsigned long& termCount);
    // The same search up to its kept hits, without Results: their number.
    size_t CountHits(QueryTerms& terms);
    // The pages (0-based) holding a match: of every term in word mode (stop words left out as
    // matching leaves them out), of a phrase start in phrase mode. Sorted, each once. A word's
    // page is that of the place after it.
    std::vector<uint32_t> MatchingPages(QueryTerms& terms);

    std::string m_ean;
    std::string m_indexPath;
    QzIndexSearch* m_owner;
};

// The loaded chunks of that version of the file, from the cache or read again; null when the
// file is another by now or refused.
std::shared_ptr<const LoadedIndex> LoadVersion(const std::string& path,
                                               const IndexFileKey& version);

// Why the file as it is now is refused, as far as that is known without reading its sections:
// the refusal of a load of this version, else the checks of its headers; empty when neither
// finds fault (a missing file included).
std::string IndexRefusal(const std::string& path);

// With true, queries read whole files rather than words and postings (the two reads give the
// same Results; this is how that is checked).
void SetQueriesReadWholeFiles(bool whole);
bool QueriesReadWholeFiles();

// Bytes of loaded chunks the cache keeps (default 256 MiB).
void SetIndexCacheLimit(size_t bytes);
size_t IndexCacheLimit();
// Forgets every loaded file.
void ClearIndexCache();
struct IndexCacheStats {
    uint64_t loads = 0;  // files read and checked
    uint64_t hits = 0;   // searches answered from memory
    size_t bytes = 0;    // held now
    size_t files = 0;
    uint64_t probes = 0;    // word sections read for the words a file may hold
    uint64_t postings = 0;  // files read for a word query's words and postings alone
    size_t probeBytes = 0;  // what is kept of them
};
IndexCacheStats GetIndexCacheStats();

}  // namespace QzIndexer
