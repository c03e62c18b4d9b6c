#include "IndexReader.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cinttypes>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
#include <thread>
#include <tuple>
#include <type_traits>
#include <unordered_map>

#include "InflatePoint.h"
#include "Logger.h"
#include "QueryTerms.h"
#include "TextModel.h"
#include "VersionRecord.h"

namespace QzIndexer {

// A block boundary of a stored section where inflating can start again: the bits there and the
// last output bytes before it. A stream whose matches look further back than those bytes fails
// there (zlib tells) and is read from its start.
constexpr size_t kPointHistory = 32;
struct SectionPoint {
    uint32_t inByte = 0;   // of the deflate data after the stream's two header bytes
    uint8_t bits = 0;      // bits of the byte before it still to be read
    uint8_t partial = 0;   // those bits
    uint32_t outByte = 0;  // inflated bytes before the point
    uint8_t history[kPointHistory];
};

struct SectionPoints {
    std::vector<SectionPoint> positions, chapters;  // each by output offset
};

namespace {

// Points of the positions and chapters: a window inflates at most this much before its span.
constexpr uint64_t kSectionPointSpacing = 32768;

// The last N bytes of a stream inflated in pieces.
template <size_t N>
struct RecentBytes {
    uint8_t bytes[N] = {};
    size_t length = 0;

    void add(const uint8_t* data, size_t count) {
        if (count >= N) {
            std::memcpy(bytes, data + count - N, N);
            length = N;
            return;
        }
        const size_t keep = std::min(length, N - count);
        std::memmove(bytes, bytes + length - keep, keep);
        std::memcpy(bytes + keep, data, count);
        length = keep + count;
    }
};
using LastBytes = RecentBytes<kPointHistory>;

// After inflate(Z_BLOCK) returned at a block boundary (not after the last block), out bytes
// inflated and the last kPointHistory of them at tail: a point there, when far enough past the
// last one.
void markPoint(const z_stream& stream, const uint8_t* deflated, uint64_t out, const uint8_t* tail,
               uint64_t& last, std::vector<SectionPoint>& made) {
    if (!(stream.data_type & 128) || (stream.data_type & 64) || out < kPointHistory ||
        out - last < kSectionPointSpacing || out > UINT32_MAX || stream.next_in < deflated)
        return;
    SectionPoint point;
    point.inByte = static_cast<uint32_t>(stream.next_in - deflated);
    point.bits = static_cast<uint8_t>(stream.data_type & 7);
    point.partial = point.bits ? static_cast<uint8_t>(stream.next_in[-1] >> (8 - point.bits)) : 0;
    point.outByte = static_cast<uint32_t>(out);
    std::memcpy(point.history, tail, kPointHistory);
    made.push_back(point);
    last = out;
}

// Deflate expands no stream beyond this ratio; an inflated size claimed beyond it is a lie.
constexpr uint64_t kMaxInflateRatio = 1032;
constexpr uint64_t kStreamSlack = 64;

std::string describe(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string describe(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = QZUtil::format_arg_list(format, args);
    va_end(args);
    return text;
}

bool readAt(int fd, void* buffer, size_t length, uint64_t offset) {
    auto* bytes = static_cast<char*>(buffer);
    while (length > 0) {
        ssize_t got = ::pread(fd, bytes, length, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        bytes += got;
        length -= static_cast<size_t>(got);
        offset += static_cast<uint64_t>(got);
    }
    return true;
}

enum class Inflated { Ok, Short, Long, Bad };

// Inflates a whole stream into dest, growing it (when grow) up to limit bytes; stops as soon as
// the output would pass the limit. Without grow, dest must come out exactly limit bytes long.
// With made, the block boundaries it passes are added to it as points.
Inflated inflateBounded(const uint8_t* data, size_t length, uint8_t* dest, uint64_t limit,
                        std::vector<uint8_t>* grow, std::vector<SectionPoint>* made = nullptr) {
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK)
        return Inflated::Bad;
    uint64_t room = limit;
    if (grow) {
        grow->resize(static_cast<size_t>(std::min<uint64_t>(limit, 1 << 16)));
        dest = grow->data();
        room = grow->size();
    }
    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = static_cast<uInt>(length);
    uint8_t probe = 0;
    uint64_t lastPoint = 0;
    Inflated result = Inflated::Bad;
    for (;;) {
        bool full = stream.total_out >= room;
        if (full && grow && room < limit) {
            grow->resize(static_cast<size_t>(std::min<uint64_t>(limit, room * 2)));
            dest = grow->data();
            room = grow->size();
            continue;
        }
        // At the limit, one byte more says the stream is longer than it may be.
        stream.next_out = full ? &probe : dest + stream.total_out;
        stream.avail_out =
            full ? 1 : static_cast<uInt>(std::min<uint64_t>(room - stream.total_out, UINT32_MAX));
        const uLong before = stream.total_out;
        int status = inflate(&stream, made ? Z_BLOCK : Z_NO_FLUSH);
        if (full && stream.total_out > before) {
            result = Inflated::Long;
            break;
        }
        if (status == Z_STREAM_END) {
            // Bytes after the end of the stream belong to no section.
            result = stream.avail_in != 0                 ? Inflated::Bad
                     : !grow && stream.total_out != limit ? Inflated::Short
                                                          : Inflated::Ok;
            break;
        }
        if (status == Z_BUF_ERROR) {
            result = Inflated::Short;  // the input ran out first
            break;
        }
        if (status != Z_OK)
            break;
        if (made && stream.total_out >= kPointHistory)
            markPoint(stream, data + 2, stream.total_out, dest + stream.total_out - kPointHistory,
                      lastPoint, *made);
    }
    if (grow)
        grow->resize(result == Inflated::Ok ? stream.total_out : 0);
    inflateEnd(&stream);
    return result;
}

const char* inflatedText(Inflated outcome) {
    switch (outcome) {
        case Inflated::Short:
            return "ends early";
        case Inflated::Long:
            return "inflates beyond its size";
        default:
            return "is not a zlib stream";
    }
}

// A stored section of an exact inflated size, as typed values.
template <class T>
bool inflateSection(const char* name, const uint8_t* stored, uint32_t storedSize, uint64_t count,
                    std::vector<T>& out, std::string& failure,
                    std::vector<SectionPoint>* made = nullptr) {
    const uint64_t expected = count * sizeof(T);
    if (expected > storedSize * kMaxInflateRatio + kStreamSlack) {
        failure = describe("section %s claims %" PRIu64 " bytes from %u stored", name, expected,
                           storedSize);
        return false;
    }
    out.resize(static_cast<size_t>(count));
    Inflated outcome = inflateBounded(stored, storedSize, reinterpret_cast<uint8_t*>(out.data()),
                                      expected, nullptr, made);
    if (outcome != Inflated::Ok) {
        failure = describe("section %s %s", name, inflatedText(outcome));
        return false;
    }
    return true;
}

// Names: at most the deflate ratio, exactly count NUL-terminated strings.
bool inflateNames(const char* name, const uint8_t* stored, uint32_t storedSize, uint32_t count,
                  std::vector<char>& text, std::vector<const char*>& names, std::string& failure) {
    std::vector<uint8_t> bytes;
    Inflated outcome =
        inflateBounded(stored, storedSize, nullptr, storedSize * kMaxInflateRatio, &bytes);
    if (outcome != Inflated::Ok) {
        failure = describe("section %s %s", name, inflatedText(outcome));
        return false;
    }
    size_t nuls = 0;
    for (uint8_t byte : bytes) nuls += byte == 0;
    if (!bytes.empty() && bytes.back() != 0) {
        failure = describe("section %s does not end its last name", name);
        return false;
    }
    if (nuls != count) {
        failure = describe("section %s holds %zu names instead of %u", name, nuls, count);
        return false;
    }
    text.assign(bytes.begin(), bytes.end());
    names.reserve(count);
    for (size_t at = 0; at < text.size(); at += std::strlen(text.data() + at) + 1)
        names.push_back(text.data() + at);
    return true;
}

// A chunk without text has nothing to search: its load is skipped.
bool holdsText(const QzIndexHeader& header) {
    return HoldsText(header);
}

// Section 1 unscrambled into the chunk's words: each ended, strictly ascending, as many as the
// header says.
bool parseWordSection(const uint8_t* stored, uint32_t size, uint32_t words, DictionaryData& data,
                      std::string& failure) {
    data.m_wordText.assign(stored, stored + size);
    XorEncryptDecrypt(reinterpret_cast<uint8_t*>(data.m_wordText.data()), data.m_wordText.size(),
                      kScramblingKey);
    if (data.m_wordText.back() != 0) {
        failure = "the word section does not end a word";
        return false;
    }
    // Every word takes at least its NUL: a count past the section's bytes is a lie, and
    // nothing is allocated by it.
    if (words > data.m_wordText.size()) {
        failure = describe("the word count %u is more than the %zu bytes of the word section",
                           words, data.m_wordText.size());
        return false;
    }
    data.m_wordList.reserve(words);
    for (size_t at = 0; at < data.m_wordText.size(); at += std::strlen(&data.m_wordText[at]) + 1) {
        const char* word = &data.m_wordText[at];
        if (!data.m_wordList.empty() && std::strcmp(data.m_wordList.back(), word) >= 0) {
            failure = describe("word %zu is not after the word before it", data.m_wordList.size());
            return false;
        }
        if (data.m_wordList.size() == words) {
            failure = describe("the word section holds more than %u words", words);
            return false;
        }
        data.m_wordList.push_back(word);
    }
    if (data.m_wordList.size() != words) {
        failure = describe("the word section holds %zu words instead of %u", data.m_wordList.size(),
                           words);
        return false;
    }
    return true;
}

// Entries by file path (each with its bytes and its place in the recency list), dropped least
// recently used first beyond a limit.
template <class Entry>
struct ByRecency {
    // Hashed: every query looks up each book's path, and a library's paths share long prefixes.
    std::unordered_map<std::string, Entry> entries;
    std::list<std::string> recency;  // most recent first
    size_t bytes = 0;

    void erase(typename std::unordered_map<std::string, Entry>::iterator it) {
        bytes -= it->second.bytes;
        recency.erase(it->second.recency);
        entries.erase(it);
    }
    // Down to limit bytes, the entry of keep (when it is the oldest) left alone.
    void trim(size_t limit, const std::string& keep = std::string()) {
        while (bytes > limit && !recency.empty() && recency.back() != keep)
            erase(entries.find(recency.back()));
    }
    // The entry of path, made the most recent; a new one (any old one of the path gone) when
    // fresh.
    Entry& put(const std::string& path) {
        auto it = entries.find(path);
        if (it != entries.end())
            erase(it);
        recency.push_front(path);
        Entry& entry = entries[path];
        entry.recency = recency.begin();
        return entry;
    }
    void touch(Entry& entry) { recency.splice(recency.begin(), recency, entry.recency); }
    void clear() {
        entries.clear();
        recency.clear();
        bytes = 0;
    }
};

std::mutex g_cacheMutex;
// Enough for the loaded indexes of a few dozen books (3-4 times their files), so that searches
// of a small library read nothing again; a large one's words and postings are kept apart.
size_t g_cacheLimit = size_t(128) << 20;

struct CacheEntry {
    IndexFileKey key;
    std::shared_ptr<const LoadedIndex> index;
    size_t bytes = 0;
    std::list<std::string>::iterator recency;
};

struct Cache : ByRecency<CacheEntry> {
    uint64_t loads = 0;
    uint64_t hits = 0;
    std::set<std::tuple<std::string, dev_t, ino_t, off_t, int64_t, int64_t>> reported;
};

Cache& cache() {
    static Cache* const instance = new Cache;
    return *instance;
}

IndexFileKey keyOf(const struct stat& status) {
    IndexFileKey key;
    key.device = status.st_dev;
    key.inode = status.st_ino;
    key.size = status.st_size;
    key.changeNanoseconds =
        static_cast<int64_t>(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec;
    key.modifyNanoseconds =
        static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
    return key;
}

// Which words a file's dictionaries may hold, from its word sections alone: a Bloom filter
// (10 bits and 7 probes a word, about 1% false "may"), never a false "absent".
struct WordProbe {
    std::vector<uint64_t> bits;
    // False when the word sections could not be read as words: the file is then loaded whole,
    // which says why it is refused.
    bool known = false;
    size_t bytes() const { return bits.capacity() * 8 + sizeof(*this); }
};

constexpr int kProbeHashes = 7;

uint64_t wordHash(const char* word, size_t length) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a, then a final mix
    for (size_t i = 0; i < length; ++i)
        h = (h ^ static_cast<unsigned char>(word[i])) * 1099511628211ull;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return h;
}

template <class Visit>
void probeBits(const WordProbe& probe, const char* word, size_t length, Visit visit) {
    const uint64_t h = wordHash(word, length);
    const uint64_t size = probe.bits.size() * 64;
    const uint64_t a = h & 0xffffffffu, b = (h >> 32) | 1;
    for (int i = 0; i < kProbeHashes; ++i) visit((a + uint64_t(i) * b) % size);
}

bool probeMayHold(const WordProbe& probe, const std::string& word) {
    if (!probe.known)
        return true;
    if (probe.bits.empty())
        return false;
    bool all = true;
    probeBits(probe, word.data(), word.size(),
              [&](uint64_t bit) { all = all && (probe.bits[bit / 64] >> (bit % 64) & 1); });
    return all;
}

std::mutex g_probeMutex;
std::atomic<uint64_t> g_postingReads{0};
std::atomic<uint64_t> g_resumedReads{0};
std::atomic<uint64_t> g_resumedInside{0};
std::atomic<uint64_t> g_postingsInflated{0};
std::atomic<uint64_t> g_walkedOn{0};
std::atomic<uint64_t> g_rangedPostings{0};
std::atomic<uint64_t> g_postingsBytesRead{0};
std::atomic<uint64_t> g_windowReads{0};
std::atomic<uint64_t> g_mappedWindows{0};
std::atomic<uint64_t> g_splitWalks{0};
std::atomic<uint64_t> g_keptLookups{0};
// One version per path, for as many paths as a library may hold; beyond that it starts over,
// which costs checks again, never a wrong answer. Its holder's mutex guards it.
class VersionsByPath {
  public:
    bool holds(const std::string& path, const IndexFileKey& version) const {
        auto it = m_versions.find(path);
        return it != m_versions.end() && it->second == version;
    }
    void set(const std::string& path, const IndexFileKey& version) {
        if (m_versions.size() >= kMost)
            m_versions.clear();
        m_versions[path] = version;
    }
    void erase(const std::string& path) { m_versions.erase(path); }
    void clear() { m_versions.clear(); }

  private:
    static constexpr size_t kMost = size_t(1) << 17;
    std::map<std::string, IndexFileKey> m_versions;
};

// The version of each path whose whole load passed every check (under g_cacheMutex): windows
// are read only of such a version.
VersionsByPath g_passed;
// Each occurrence of the postings is matched against every span: more spans read whole.
constexpr size_t kMostWindows = 64;
// Stored positions from which a whole check inflates them on a thread of their own.
constexpr uint32_t kPositionsBeside = uint32_t(1) << 20;
std::atomic<bool> g_wholeFiles{false};
std::atomic<bool> g_oneSearch{false};
size_t g_probeLimit = size_t(64) << 20;

struct ProbeEntry {
    IndexFileKey key;
    std::shared_ptr<const WordProbe> probe;
    size_t bytes = 0;
    std::list<std::string>::iterator recency;
};

struct ProbeCache : ByRecency<ProbeEntry> {
    uint64_t made = 0;
};

ProbeCache& probes() {
    static ProbeCache* const instance = new ProbeCache;
    return *instance;
}

// What queries keep of one version of a file between them: each chunk's words and the postings
// of the words asked of it so far (each list its count, then its occurrences). Made only from
// bytes that passed the checks, and used only while the file is that version.
using PostingList = std::shared_ptr<const std::vector<uint32_t>>;
using FoundLists = std::vector<std::pair<uint32_t, PostingList>>;
// Per chunk, words looked up case-blind with the places of their case forms.
using Forms = std::vector<std::vector<std::pair<std::string, std::vector<uint32_t>>>>;

size_t listBytes(const PostingList& list) {
    return list->capacity() * 4 + 96;
}

std::mutex g_keptMutex;
size_t g_keptLimit = size_t(128) << 20;

// A place in a stored postings section where inflating can start again: a deflate block
// boundary or a code inside a block (InflatePoint.h), with the last output bytes before it
// (streams that look further back are read from their start) and the walk of the lists there.
constexpr uint64_t kPointSpacing = kPostingPointSpacing;
struct PostingPoint {
    // Widest first: points are many once walks went to the ends of long sections.
    uint64_t headerFrom = 0;  // inside a block: the bit of the data where its header starts
    uint64_t left = 0;        // values of that list still to come
    uint64_t values = 0;      // values walked
    uint32_t inByte = 0;      // of the deflate data: the first byte not yet taken
    uint32_t outByte = 0;     // inflated bytes before the point
    uint32_t word = 0;
    uint32_t headerBits = 0;  // that header's length in bits (0 at a block boundary)
    uint8_t bits = 0;         // bits of the byte before inByte still to be read
    uint8_t partial = 0;      // those bits
    bool inList = false;      // the walk is inside the list of word
    uint8_t history[kPointHistory];
};

// A chunk's points of its positions and chapters, with the file's first header and the
// chunk's own as they were when a checked read made them: used only while both still stand.
struct KeptSpans {
    QzIndexHeader first, own;
    SectionPoints points;
    size_t bytes() const {
        return sizeof(*this) +
               (points.positions.capacity() + points.chapters.capacity()) * sizeof(SectionPoint);
    }
};

// The word standing at every occurrence of a chunk (its place in the dictionary), made by the
// walk of a window read, which passes every posting list anyway: the chunk's later windows then
// neither read nor walk its postings. Two bytes an occurrence where the dictionary allows. Made
// of a version that passed every check, with the file's first header and the chunk's own, and
// used only while both still stand.
struct OccurrenceWords {
    static constexpr uint32_t kUnset = 0xFFFFFFFFu;
    static constexpr uint16_t kNarrowUnset = 0xFFFF;
    QzIndexHeader first, own;
    std::vector<uint16_t> narrow;  // when every word's place is below kNarrowUnset
    std::vector<uint32_t> wide;    // otherwise

    void reset(uint32_t occurrences, uint32_t words) {
        narrow.clear();
        wide.clear();
        if (words < kNarrowUnset)
            narrow.assign(occurrences, kNarrowUnset);
        else
            wide.assign(occurrences, kUnset);
    }
    // With shared, other threads set other occurrences meanwhile: the store is atomic.
    void set(uint32_t occurrence, uint32_t word, bool shared = false) {
        if (!narrow.empty()) {
            const uint16_t value = static_cast<uint16_t>(word);
            if (shared)
                __atomic_store_n(&narrow[occurrence], value, __ATOMIC_RELAXED);
            else
                narrow[occurrence] = value;
        } else if (shared) {
            __atomic_store_n(&wide[occurrence], word, __ATOMIC_RELAXED);
        } else {
            wide[occurrence] = word;
        }
    }
    // kUnset for an occurrence no list named, or one past the end.
    uint32_t at(uint32_t occurrence) const {
        if (!narrow.empty()) {
            return occurrence < narrow.size() && narrow[occurrence] != kNarrowUnset
                       ? narrow[occurrence]
                       : kUnset;
        }
        return occurrence < wide.size() ? wide[occurrence] : kUnset;
    }
    size_t bytes() const {
        return sizeof(*this) + narrow.capacity() * sizeof(uint16_t) + wide.capacity() * 4;
    }
};

struct KeptEntry {
    IndexFileKey key;
    std::vector<std::shared_ptr<const DictionaryData>> words;  // per chunk holding text
    std::vector<std::map<uint32_t, PostingList>> lists;        // per chunk, by dictionary place
    // Per chunk, each word queries looked up case-blind in its words, with the places of its
    // case forms: a query asked again finds its lists without looking them up.
    std::vector<std::map<std::string, std::vector<uint32_t>>> forms;
    std::vector<std::vector<PostingPoint>> points;             // per chunk, by output offset
    std::map<size_t, std::shared_ptr<const KeptSpans>> spans;  // by chunk
    std::map<size_t, std::shared_ptr<const OccurrenceWords>> wordsAt;  // by chunk
    // The words were read, or their first header matched, by a read begun when the version's
    // change time was long past: any later write gives the file another change time, so a
    // look at the version alone tells the file is still what the words came from.
    bool settled = false;
    size_t bytes = 0;
    std::list<std::string>::iterator recency;
};

// Files whose words and asked postings were all kept (counted without the lock); of those,
// files answered on the probe's look at them, not opened.
std::atomic<uint64_t> g_keptHits{0};
std::atomic<uint64_t> g_unopened{0};

// How long after a version's last change a read of it is taken to have come after every write
// of the same change time: more than the coarsest file system clock (two seconds) and the lag
// of the kernel's coarse clock.
constexpr int64_t kSettledNanoseconds = int64_t(3) * 1000000000;

// Whether a read begun now comes late enough after that version's last change (see above).
bool versionSettled(const IndexFileKey& version) {
    struct timespec now;
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0)
        return false;
    const int64_t at = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    return version.changeNanoseconds < at - kSettledNanoseconds;
}

struct KeptCache : ByRecency<KeptEntry> {
    KeptEntry* find(const std::string& path, const IndexFileKey& key) {
        auto it = entries.find(path);
        if (it == entries.end() || !(it->second.key == key))
            return nullptr;
        touch(it->second);
        return &it->second;
    }
    // The kept lists of the asked words of chunk c of those words (null where none is kept)
    // and, when one is not kept, the chunk's known points (a read needs them; they are many
    // once a walk went to the end, and copied under the lock every thread takes).
    void lists(const std::string& path, const IndexFileKey& key,
               const std::vector<std::shared_ptr<const DictionaryData>>& words, size_t c,
               const std::vector<uint32_t>& asked, std::vector<PostingList>& out,
               std::vector<PostingPoint>& points) {
        out.assign(asked.size(), nullptr);
        KeptEntry* entry = find(path, key);
        if (!entry || entry->words != words || c >= entry->lists.size())
            return;
        bool missing = false;
        for (size_t i = 0; i < asked.size(); ++i) {
            auto it = entry->lists[c].find(asked[i]);
            if (it != entry->lists[c].end())
                out[i] = it->second;
            else
                missing = true;
        }
        if (missing)
            points = entry->points[c];
    }
    // Of the words kept of that version, the case forms kept of each of texts, per chunk, into
    // forms (each chunk's in the order of texts, those not kept left out). True when every
    // text's were kept for every chunk.
    bool formsOf(KeptEntry& entry, const std::vector<std::string>& texts, Forms& forms) {
        forms.assign(entry.words.size(), {});
        bool all = entry.forms.size() == entry.words.size();
        for (size_t c = 0; all && c < entry.forms.size(); ++c) {
            for (const std::string& text : texts) {
                auto it = entry.forms[c].find(text);
                if (it == entry.forms[c].end())
                    all = false;
                else
                    forms[c].emplace_back(text, it->second);
            }
        }
        return all;
    }
    // Keeps the case forms looked up in chunk c of those words, while they are the version's.
    void keepForms(const std::string& path, const IndexFileKey& key,
                   const std::vector<std::shared_ptr<const DictionaryData>>& words, size_t c,
                   const std::vector<std::pair<std::string, std::vector<uint32_t>>>& looked) {
        KeptEntry* entry = find(path, key);
        if (!entry || entry->words != words || c >= entry->forms.size())
            return;
        for (const auto& one : looked) {
            if (entry->forms[c].emplace(one.first, one.second).second) {
                const size_t more = one.first.capacity() + one.second.capacity() * 4 + 96;
                entry->bytes += more;
                bytes += more;
            }
        }
    }
    // Keeps what a query read of that version beside what others kept of it (settled: the
    // words were read or matched as KeptEntry::settled says).
    void keep(const std::string& path, const IndexFileKey& key,
              const std::vector<std::shared_ptr<const DictionaryData>>& words,
              const std::vector<FoundLists>& found,
              const std::vector<std::vector<PostingPoint>>& points, bool settled) {
        KeptEntry* entry = find(path, key);
        if (entry && entry->words == words && !words.empty()) {
            entry->settled = entry->settled || settled;
        } else if (entry && entry->words.empty()) {
            entry->settled = settled;
            // Kept so far: the points of a checked read alone.
            entry->words = words;
            entry->lists.resize(words.size());
            entry->points.resize(words.size());
            entry->forms.assign(words.size(), {});
            for (const auto& chunk : words) {
                entry->bytes += chunk->memoryBytes() + 64;
                bytes += chunk->memoryBytes() + 64;
            }
        } else if (!entry || entry->words != words) {
            entry = &put(path);
            entry->key = key;
            entry->words = words;
            entry->settled = settled;
            entry->lists.resize(words.size());
            entry->points.resize(words.size());
            entry->forms.assign(words.size(), {});
            for (const auto& chunk : words) entry->bytes += chunk->memoryBytes() + 64;
            bytes += entry->bytes;
        }
        for (size_t c = 0; c < found.size() && c < entry->lists.size(); ++c) {
            for (const auto& list : found[c]) {
                if (entry->lists[c].emplace(list.first, list.second).second) {
                    entry->bytes += listBytes(list.second);
                    bytes += listBytes(list.second);
                }
            }
        }
        for (size_t c = 0; c < points.size() && c < entry->points.size(); ++c) {
            std::vector<PostingPoint>& known = entry->points[c];
            const size_t before = known.size();
            for (const PostingPoint& point : points[c]) {
                auto at = std::lower_bound(
                    known.begin(), known.end(), point.outByte,
                    [](const PostingPoint& p, uint32_t out) { return p.outByte < out; });
                if (at == known.end() || at->outByte != point.outByte)
                    known.insert(at, point);
            }
            entry->bytes += (known.size() - before) * sizeof(PostingPoint);
            bytes += (known.size() - before) * sizeof(PostingPoint);
        }
        trim(g_keptLimit);
    }
    // Keeps what was made of chunk c of that version in its slot of slots.
    template <class Kept>
    void keepOfChunk(const std::string& path, const IndexFileKey& key, size_t c,
                     std::map<size_t, std::shared_ptr<const Kept>> KeptEntry::*slots,
                     std::shared_ptr<const Kept> made) {
        KeptEntry* entry = find(path, key);
        if (!entry) {
            entry = &put(path);
            entry->key = key;
        }
        std::shared_ptr<const Kept>& slot = (entry->*slots)[c];
        const size_t before = slot ? slot->bytes() : 0;
        slot = std::move(made);
        entry->bytes = entry->bytes - before + slot->bytes();
        bytes = bytes - before + slot->bytes();
        trim(g_keptLimit);
    }
    template <class Kept>
    std::shared_ptr<const Kept> ofChunk(
        const std::string& path, const IndexFileKey& key, size_t c,
        std::map<size_t, std::shared_ptr<const Kept>> KeptEntry::*slots) {
        KeptEntry* entry = find(path, key);
        if (!entry)
            return nullptr;
        auto it = (entry->*slots).find(c);
        return it == (entry->*slots).end() ? nullptr : it->second;
    }
    // Keeps the points a checked read of that version made of chunk c.
    void keepSpans(const std::string& path, const IndexFileKey& key, size_t c,
                   std::shared_ptr<const KeptSpans> made) {
        keepOfChunk(path, key, c, &KeptEntry::spans, std::move(made));
    }
    // Keeps the words at the occurrences of chunk c of that version.
    void keepWordsAt(const std::string& path, const IndexFileKey& key, size_t c,
                     std::shared_ptr<const OccurrenceWords> made) {
        // A huge chunk's words would push out the postings of many books.
        if (made->bytes() <= g_keptLimit / 8)
            keepOfChunk(path, key, c, &KeptEntry::wordsAt, std::move(made));
    }
    std::shared_ptr<const OccurrenceWords> wordsAtOf(const std::string& path,
                                                     const IndexFileKey& key, size_t c) {
        return ofChunk(path, key, c, &KeptEntry::wordsAt);
    }
    std::shared_ptr<const KeptSpans> spansOf(const std::string& path, const IndexFileKey& key,
                                             size_t c) {
        return ofChunk(path, key, c, &KeptEntry::spans);
    }
};

KeptCache& kept() {
    static KeptCache* const instance = new KeptCache;
    return *instance;
}

// Keeps the points a checked read of every chunk of that version made (of chunks with any).
void keepSpans(const std::string& path, const IndexFileKey& key,
               std::vector<std::shared_ptr<KeptSpans>>& spans) {
    std::lock_guard<std::mutex> lock(g_keptMutex);
    for (size_t c = 0; c < spans.size(); ++c) {
        SectionPoints& points = spans[c]->points;
        if (points.positions.empty() && points.chapters.empty())
            continue;
        points.positions.shrink_to_fit();
        points.chapters.shrink_to_fit();
        kept().keepSpans(path, key, c, std::move(spans[c]));
    }
}

// Records beside the index files (VersionRecord.h): what a process before this one learnt of a
// version, used once the file's bytes are those the record speaks for, and written when this
// process has learnt more.
std::atomic<bool> g_records{true};
std::atomic<uint64_t> g_recordsUsed{0};
std::atomic<uint64_t> g_recordsWritten{0};

std::mutex g_recordMutex;
// Per path, the version whose record this process wrote or took up, whether it said passed
// with the file's CRC-32 this process found, and how many points it held; and the version
// whose record was found wanting.
struct RecordState {
    IndexFileKey key;
    bool passed = false;
    uint32_t fileCrc = 0;  // when passed
    size_t points = 0;
};
std::map<std::string, RecordState> g_recordStates;
VersionsByPath g_recordRefused;
constexpr size_t kMostRecordStates = size_t(1) << 17;

// A point as a record holds it, and back: the same fields, and for postings the walk's state.
template <class From, class To>
To samePoint(const From& from) {
    To to;
    to.inByte = from.inByte;
    to.bits = from.bits;
    to.partial = from.partial;
    to.outByte = from.outByte;
    std::memcpy(to.history, from.history, kPointHistory);
    return to;
}

template <class From, class To>
To sameWalk(const From& from) {
    To to = samePoint<From, To>(from);
    to.headerBits = from.headerBits;
    to.headerFrom = from.headerFrom;
    to.inList = from.inList;
    to.word = from.word;
    to.left = from.left;
    to.values = from.values;
    return to;
}

RecordPoint recordOf(const SectionPoint& p) {
    return samePoint<SectionPoint, RecordPoint>(p);
}
SectionPoint sectionPointOf(const RecordPoint& r) {
    return samePoint<RecordPoint, SectionPoint>(r);
}
RecordPostingPoint recordOf(const PostingPoint& p) {
    return sameWalk<PostingPoint, RecordPostingPoint>(p);
}
PostingPoint postingPointOf(const RecordPostingPoint& r) {
    return sameWalk<RecordPostingPoint, PostingPoint>(r);
}

size_t pointsOf(const VersionRecord& record) {
    size_t count = 0;
    for (const VersionRecord::Chunk& chunk : record.chunks)
        count += chunk.postings.size() + chunk.positions.size() + chunk.chapters.size();
    return count;
}

// The record standing for that version now; crcChecked: its CRC of the file is one this
// process computed (else its saying passed is not taken for known).
void noteRecord(const std::string& path, const VersionRecord& record, bool crcChecked) {
    std::lock_guard<std::mutex> lock(g_recordMutex);
    if (g_recordStates.size() >= kMostRecordStates)
        g_recordStates.clear();
    g_recordStates[path] =
        RecordState{record.key, record.passed && crcChecked, record.fileCrc, pointsOf(record)};
}

// The open file of that version: its first header and those of its chunks holding text, checked.
bool versionHeaders(int fd, const IndexFileKey& version, QzIndexHeader& first,
                    std::vector<QzIndexHeader>& withText) {
    struct stat status;
    std::vector<QzIndexHeader> headers;
    std::string failure;
    if (::fstat(fd, &status) != 0 || !(keyOf(status) == version) ||
        !DocumentSearch(std::string(), std::string(), nullptr)
             .LoadChunkHeaders(fd, headers, failure))
        return false;
    first = headers.front();
    for (const QzIndexHeader& header : headers) {
        if (holdsText(header))
            withText.push_back(header);
    }
    return true;
}

void refuseRecord(const std::string& path, const IndexFileKey& version) {
    std::lock_guard<std::mutex> lock(g_recordMutex);
    g_recordRefused.set(path, version);
}

bool recordRefused(const std::string& path, const IndexFileKey& version) {
    std::lock_guard<std::mutex> lock(g_recordMutex);
    return g_recordRefused.holds(path, version);
}

// The postings points a record of this version holds for each chunk (of those read for their
// words), each to be used only while the chunk's stored postings have the record's CRC.
struct RecordedPostings {
    bool known = false;
    uint32_t crc = 0;
    std::vector<uint32_t> pieces;  // the CRC of each kRecordPieceBytes of them
    std::vector<PostingPoint> points;
};

std::vector<RecordedPostings> recordedPostings(
    const std::string& path, const IndexFileKey& version,
    const std::vector<std::shared_ptr<const DictionaryData>>& words) {
    std::vector<RecordedPostings> out;
    if (!g_records.load(std::memory_order_relaxed) || recordRefused(path, version))
        return out;
    std::vector<QzIndexHeader> headers;
    for (const auto& chunk : words) headers.push_back(chunk->m_header);
    VersionRecord record;
    if (!ReadVersionRecord(path, record) || !CheckVersionRecord(record, version, headers, nullptr))
        return out;
    out.resize(record.chunks.size());
    for (size_t c = 0; c < out.size(); ++c) {
        out[c].known = !record.chunks[c].postings.empty();
        out[c].crc = record.chunks[c].postingsCrc;
        out[c].pieces = record.chunks[c].postingsPieces;
        for (const RecordPostingPoint& p : record.chunks[c].postings)
            out[c].points.push_back(postingPointOf(p));
    }
    return out;
}

// Merges points into those a read starts from, by their inflated byte, each once.
void mergePoints(std::vector<PostingPoint>& points, const std::vector<PostingPoint>& more) {
    auto before = [](const PostingPoint& a, const PostingPoint& b) {
        return a.outByte < b.outByte;
    };
    std::vector<PostingPoint> merged;
    std::merge(points.begin(), points.end(), more.begin(), more.end(), std::back_inserter(merged),
               before);
    merged.erase(std::unique(merged.begin(), merged.end(),
                             [](const PostingPoint& a, const PostingPoint& b) {
                                 return a.outByte == b.outByte;
                             }),
                 merged.end());
    points.swap(merged);
}

// The record's points of a chunk taken: read from and kept as this process's own.
void takeRecordedPoints(RecordedPostings& record, std::vector<PostingPoint>& points,
                        std::vector<PostingPoint>& made) {
    mergePoints(points, record.points);
    made.insert(made.end(), record.points.begin(), record.points.end());
    record.known = false;
}

// Adds a record's points of chunk c to those a read starts from and keeps, when the stored
// postings read are those the record speaks for. A record that is wrong of them is wrong: it
// is passed over whole, and written again once the version passes a check.
void useRecordedPostings(const std::string& path, const IndexFileKey& version,
                         std::vector<RecordedPostings>& recorded, size_t c, const uint8_t* stored,
                         uint32_t size, std::vector<PostingPoint>& points,
                         std::vector<PostingPoint>& made) {
    if (c >= recorded.size() || !recorded[c].known)
        return;
    if (Crc32Checksum(stored, size) != recorded[c].crc) {
        recorded.clear();
        refuseRecord(path, version);
        return;
    }
    takeRecordedPoints(recorded[c], points, made);
}

bool isPassed(const std::string& path, const IndexFileKey& version) {
    std::lock_guard<std::mutex> lock(g_cacheMutex);
    return g_passed.holds(path, version);
}

void markPassed(const std::string& path, const IndexFileKey& version) {
    std::lock_guard<std::mutex> lock(g_cacheMutex);
    g_passed.set(path, version);
}

// Whether the record of that version lets this process take the version as passed: written once
// every check of it passed, of these headers, and the CRC-32 of the file now its own. Its points
// of the positions and chapters are then kept as a checked read would keep them.
bool adoptRecord(const std::string& path, const IndexFileKey& version) {
    if (!g_records.load(std::memory_order_relaxed))
        return false;
    if (recordRefused(path, version))
        return false;
    VersionRecord record;
    bool ok = ReadVersionRecord(path, record) && record.passed && record.key == version;
    std::vector<std::shared_ptr<KeptSpans>> spans;
    if (ok) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        QzIndexHeader first;
        std::vector<QzIndexHeader> headers;
        uint32_t crc = 0;
        ok = fd >= 0 && versionHeaders(fd, version, first, headers) &&
             CheckVersionRecord(record, version, headers, nullptr) &&
             FileCrc32(fd, static_cast<uint64_t>(version.size), crc) && crc == record.fileCrc;
        if (fd >= 0)
            ::close(fd);
        for (size_t c = 0; ok && c < headers.size(); ++c) {
            auto made = std::make_shared<KeptSpans>();
            made->first = first;
            made->own = headers[c];
            for (const RecordPoint& p : record.chunks[c].positions)
                made->points.positions.push_back(sectionPointOf(p));
            for (const RecordPoint& p : record.chunks[c].chapters)
                made->points.chapters.push_back(sectionPointOf(p));
            spans.push_back(std::move(made));
        }
    }
    if (!ok) {
        refuseRecord(path, version);
        return false;
    }
    keepSpans(path, version, spans);
    markPassed(path, version);
    noteRecord(path, record, true);
    g_recordsUsed.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// Writes the record of what this process knows of that version (passed: every check of it
// passed here, or its record said so and the file's CRC agreed), unless the one standing
// beside it, or the last this process wrote, says as much.
void writeRecord(const std::string& path, const IndexFileKey& version, bool passed) {
    if (!g_records.load(std::memory_order_relaxed))
        return;
    std::vector<std::vector<PostingPoint>> postings;
    std::map<size_t, std::shared_ptr<const KeptSpans>> spans;
    {
        std::lock_guard<std::mutex> lock(g_keptMutex);
        if (KeptEntry* entry = kept().find(path, version)) {
            postings = entry->points;
            spans = entry->spans;
        }
    }
    size_t known = 0;
    for (const auto& chunk : postings) known += chunk.size();
    for (const auto& chunk : spans)
        known += chunk.second->points.positions.size() + chunk.second->points.chapters.size();
    auto saysAsMuch = [&](bool saidPassed, size_t points) {
        return (saidPassed || !passed) && points >= known;
    };
    // The file's CRC, when this process has it of the version already.
    bool crcKnown = false;
    uint32_t knownCrc = 0;
    {
        std::lock_guard<std::mutex> lock(g_recordMutex);
        auto it = g_recordStates.find(path);
        if (it != g_recordStates.end() && it->second.key == version) {
            if (saysAsMuch(it->second.passed, it->second.points))
                return;
            crcKnown = it->second.passed;
            knownCrc = it->second.fileCrc;
        }
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    VersionRecord record;
    record.key = version;
    record.passed = passed;
    QzIndexHeader first;
    std::vector<QzIndexHeader> headers;
    record.fileCrc = knownCrc;
    bool ok =
        versionHeaders(fd, version, first, headers) &&
        (!passed || crcKnown || FileCrc32(fd, static_cast<uint64_t>(version.size), record.fileCrc));
    for (size_t c = 0; ok && c < headers.size(); ++c) {
        VersionRecord::Chunk chunk;
        chunk.header = headers[c];
        ok = ok && FilePieceCrcs(fd,
                                 uint64_t(headers[c].get(DataSet::kFirstSectionOffset)) +
                                     headers[c].get(DataSet::kWordsSize),
                                 headers[c].get(DataSet::kPostingsSize), chunk.postingsPieces,
                                 chunk.postingsCrc);
        if (c < postings.size()) {
            for (const PostingPoint& p : postings[c]) chunk.postings.push_back(recordOf(p));
        }
        auto own = spans.find(c);
        if (own != spans.end() &&
            std::memcmp(own->second->first.bytes, first.bytes, kHeaderSize) == 0 &&
            std::memcmp(own->second->own.bytes, headers[c].bytes, kHeaderSize) == 0) {
            for (const SectionPoint& p : own->second->points.positions)
                chunk.positions.push_back(recordOf(p));
            for (const SectionPoint& p : own->second->points.chapters)
                chunk.chapters.push_back(recordOf(p));
        }
        record.chunks.push_back(std::move(chunk));
    }
    ::close(fd);
    if (!ok)
        return;
    // A record standing that says as much of the same bytes stays; one that said passed keeps
    // saying it (its CRC is checked against the file by whoever takes it up), with its points
    // of sections 3 and 6 where this process has none. One this process found wanting goes.
    const bool wanting = recordRefused(path, version);
    VersionRecord standing;
    if (!wanting && ReadVersionRecord(path, standing) &&
        CheckVersionRecord(standing, version, headers, nullptr)) {
        bool same = !passed || !standing.passed || standing.fileCrc == record.fileCrc;
        for (size_t c = 0; c < record.chunks.size(); ++c)
            same = same && standing.chunks[c].postingsCrc == record.chunks[c].postingsCrc;
        if (!same) {
            // Of other bytes: this process's record replaces it whole.
        } else if (saysAsMuch(standing.passed, pointsOf(standing))) {
            noteRecord(path, standing, passed);
            return;
        }
        if (same && standing.passed && !passed) {
            record.passed = true;
            record.fileCrc = standing.fileCrc;
            for (size_t c = 0; c < record.chunks.size(); ++c) {
                if (record.chunks[c].positions.empty() && record.chunks[c].chapters.empty()) {
                    record.chunks[c].positions = standing.chunks[c].positions;
                    record.chunks[c].chapters = standing.chunks[c].chapters;
                }
            }
        }
    }
    if (WriteVersionRecord(path, record)) {
        g_recordsWritten.fetch_add(1, std::memory_order_relaxed);
        // A CRC taken over from the standing record is not one this process computed.
        noteRecord(path, record, passed);
        std::lock_guard<std::mutex> lock(g_recordMutex);
        g_recordRefused.erase(path);
    }
}

// Records are written on a thread of their own: a query does not wait for a file's CRC, its
// postings' pieces or a rename. Requests wait in order, one per path (a later one for the same
// version adds its passed), at most kMostPendingRecords (more are dropped: a record is only a
// head start). Every one waiting is written before the process exits, the cache is cleared or
// its stats are taken; a child forked meanwhile starts with none (the parent writes them).
constexpr size_t kMostPendingRecords = 4096;

class RecordWriter {
  public:
    static RecordWriter& instance() {
        // Left to the end of the process: exit joins its thread first.
        static RecordWriter* const writer = new RecordWriter;
        return *writer;
    }

    void save(const std::string& path, const IndexFileKey& version, bool passed) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_stopped) {
            lock.unlock();
            writeRecord(path, version, passed);
            return;
        }
        auto it = m_pending.find(path);
        if (it != m_pending.end() && it->second.version == version) {
            it->second.passed = it->second.passed || passed;
            return;
        }
        if (it != m_pending.end()) {
            it->second = Pending{version, passed};
            return;
        }
        if (m_pending.size() >= kMostPendingRecords)
            return;
        if (!start(lock)) {
            lock.unlock();
            writeRecord(path, version, passed);
            return;
        }
        m_pending.emplace(path, Pending{version, passed});
        m_order.push_back(path);
        m_wake.notify_one();
    }

    // Waits until every request made so far is written.
    void flush() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_idle.wait(lock, [this] { return !m_thread || (m_order.empty() && !m_busy); });
    }

  private:
    struct Pending {
        IndexFileKey version;
        bool passed = false;
    };

    // A fork waits for the record being written (whose locks the child would find held), and
    // the child starts with a lock and conditions of its own, no thread and nothing waiting.
    RecordWriter() { ::pthread_atfork(beforeFork, afterForkInParent, afterForkInChild); }

    static void beforeFork() {
        RecordWriter& w = instance();
        w.m_mutex.lock();
        w.m_forking = true;
        while (w.m_busy) {
            std::unique_lock<std::mutex> lock(w.m_mutex, std::adopt_lock);
            w.m_idle.wait(lock);
            lock.release();
        }
    }
    static void afterForkInParent() {
        RecordWriter& w = instance();
        w.m_forking = false;
        w.m_wake.notify_all();
        w.m_mutex.unlock();
    }
    static void afterForkInChild() {
        RecordWriter& w = instance();
        // The parent's thread and its waits are not the child's: their state is let go as it
        // stands (never destroyed, nor joined) and made anew.
        new (&w.m_mutex) std::mutex;
        new (&w.m_wake) std::condition_variable;
        new (&w.m_idle) std::condition_variable;
        // Held, not freed: the object speaks for a thread this process does not have.
        s_parentsThread = w.m_thread.release();
        w.m_pending.clear();
        w.m_order.clear();
        w.m_busy = false;
        w.m_forking = false;
    }

    // The thread, started once (and at exit stopped and joined); false when it cannot be.
    bool start(std::unique_lock<std::mutex>&) {
        if (m_thread)
            return true;
        try {
            m_thread.reset(new std::thread([this] { run(); }));
        } catch (const std::system_error&) {
            return false;
        }
        if (!m_atExit) {
            m_atExit = true;
            std::atexit([] { instance().stop(); });
        }
        return true;
    }

    void stop() {
        std::unique_ptr<std::thread> thread;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_idle.wait(lock, [this] { return !m_thread || (m_order.empty() && !m_busy); });
            m_stopped = true;
            m_wake.notify_all();
            thread = std::move(m_thread);
        }
        if (thread && thread->joinable())
            thread->join();
    }

    void run() {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_stopped || (!m_order.empty() && !m_forking); });
            if (m_order.empty() || m_forking)
                return;
            const std::string path = std::move(m_order.front());
            m_order.pop_front();
            auto it = m_pending.find(path);
            const Pending request = it->second;
            m_pending.erase(it);
            m_busy = true;
            lock.unlock();
            writeRecord(path, request.version, request.passed);
            lock.lock();
            m_busy = false;
            m_idle.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake, m_idle;
    std::map<std::string, Pending> m_pending;
    std::deque<std::string> m_order;
    std::unique_ptr<std::thread> m_thread;
    bool m_busy = false, m_stopped = false, m_atExit = false, m_forking = false;
    inline static std::thread* s_parentsThread = nullptr;
};

void saveRecord(const std::string& path, const IndexFileKey& version, bool passed) {
    if (g_records.load(std::memory_order_relaxed))
        RecordWriter::instance().save(path, version, passed);
}

}  // namespace

void FlushVersionRecords() {
    RecordWriter::instance().flush();
}

bool IndexFileKey::operator==(const IndexFileKey& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           changeNanoseconds == other.changeNanoseconds &&
           modifyNanoseconds == other.modifyNanoseconds;
}

size_t DictionaryData::memoryBytes() const {
    return m_wordText.capacity() + m_postingData.capacity() * 4 +
           m_occurrencePositions.capacity() * sizeof(dpdoc::PagePosition) +
           m_pageNameText.capacity() + m_chapterNameText.capacity() +
           m_occurrenceChapters.capacity() * 4 + m_occurrenceWords.capacity() * 4 +
           (m_wordList.capacity() + m_postings.capacity() + m_pageNames.capacity() +
            m_chapterNames.capacity()) *
               sizeof(void*) +
           m_wideText.capacity() * sizeof(wchar_t) + m_wideStarts.capacity() * 4 +
           m_longOccurrences.capacity() * 4 + sizeof(*this);
}

DocumentSearch::DocumentSearch(const std::string& ean, const std::string& indexPath,
                               QzIndexSearch* owner)
    : m_ean(ean), m_indexPath(indexPath), m_owner(owner) {}

bool DocumentSearch::LoadChunkHeaders(int fd, std::vector<QzIndexHeader>& headers,
                                      std::string& failure) {
    struct stat status;
    if (::fstat(fd, &status) != 0) {
        failure = describe("cannot be examined: %s", std::strerror(errno));
        return false;
    }
    const uint64_t fileSize = static_cast<uint64_t>(status.st_size);
    uint64_t at = 0;
    for (;;) {
        if (IsAborted())
            return false;
        QzIndexHeader header;
        if (at + kHeaderSize > fileSize || !readAt(fd, header.bytes, kHeaderSize, at)) {
            failure = describe("the header at offset %" PRIu64 " is cut short", at);
            return false;
        }
        if (std::memcmp(header.bytes, "QZX", 3) != 0) {
            failure = describe("no index header at offset %" PRIu64, at);
            return false;
        }
        if (header.get(DataSet::kVersion) != kFormatVersion) {
            failure = describe("format version %u", header.get(DataSet::kVersion));
            return false;
        }
        if (header.get(DataSet::kChecksum) != header.computeChecksum()) {
            failure = describe("the header at offset %" PRIu64 " fails its checksum", at);
            return false;
        }
        if (header.get(DataSet::kFirstSectionOffset) != at + kHeaderSize) {
            failure = describe("the header at offset %" PRIu64 " puts its sections at %u", at,
                               header.get(DataSet::kFirstSectionOffset));
            return false;
        }
        const uint64_t total = header.get(DataSet::kSectionTotal);
        const uint64_t sum =
            uint64_t(header.get(DataSet::kWordsSize)) + header.get(DataSet::kPostingsSize) +
            header.get(DataSet::kPositionsSize) + header.get(DataSet::kPageNamesSize) +
            header.get(DataSet::kChapterNamesSize) + header.get(DataSet::kChaptersSize);
        if (sum != total) {
            failure = describe("section sizes add up to %" PRIu64 ", not %" PRIu64, sum, total);
            return false;
        }
        // 64-bit offsets only rise, so a chain cannot loop back.
        const uint64_t end = at + kHeaderSize + total;
        if (end > fileSize) {
            failure = describe("sections run to offset %" PRIu64 " in a file of %" PRIu64 " bytes",
                               end, fileSize);
            return false;
        }
        headers.push_back(header);
        if (header.isLastChunk()) {
            if (end != fileSize) {
                failure = describe("%" PRIu64 " bytes follow the last chunk", fileSize - end);
                return false;
            }
            return true;
        }
        at = end;
    }
}

bool DocumentSearch::LoadDictionaryData(int fd, const QzIndexHeader& header, DictionaryData& data,
                                        std::string& failure) {
    return LoadDictionaryData(fd, header, data, failure, nullptr);
}

bool DocumentSearch::LoadDictionaryData(int fd, const QzIndexHeader& header, DictionaryData& data,
                                        std::string& failure, SectionPoints* made) {
    const uint32_t words = header.get(DataSet::kWordCount);
    const uint32_t occurrences = header.get(DataSet::kOccurrenceCount);
    const uint32_t sizes[6] = {
        header.get(DataSet::kWordsSize),        header.get(DataSet::kPostingsSize),
        header.get(DataSet::kPositionsSize),    header.get(DataSet::kPageNamesSize),
        header.get(DataSet::kChapterNamesSize), header.get(DataSet::kChaptersSize)};
    if (!holdsText(header))
        return false;
    if (IsAborted())
        return false;
    data.m_header = header;

    std::vector<uint8_t> stored(header.get(DataSet::kSectionTotal));
    if (!readAt(fd, stored.data(), stored.size(), header.get(DataSet::kFirstSectionOffset))) {
        failure = "its sections cannot be read";
        return false;
    }
    const uint8_t* section[6];
    section[0] = stored.data();
    for (int i = 1; i < 6; ++i) section[i] = section[i - 1] + sizes[i - 1];

    if (IsAborted())
        return false;
    if (!parseWordSection(section[0], sizes[0], words, data, failure))
        return false;

    if (IsAborted() || !inflateSection("2 (postings)", section[1], sizes[1],
                                       uint64_t(words) + occurrences, data.m_postingData, failure))
        return false;
    if (IsAborted() ||
        !inflateSection("3 (positions)", section[2], sizes[2], occurrences,
                        data.m_occurrencePositions, failure, made ? &made->positions : nullptr))
        return false;
    if (IsAborted() ||
        !inflateNames("4 (page names)", section[3], sizes[3], header.get(DataSet::kPageNameCount),
                      data.m_pageNameText, data.m_pageNames, failure))
        return false;
    if (IsAborted() || !inflateNames("5 (chapter names)", section[4], sizes[4],
                                     header.get(DataSet::kChapterNameCount), data.m_chapterNameText,
                                     data.m_chapterNames, failure))
        return false;
    if (IsAborted() ||
        !inflateSection("6 (chapters)", section[5], sizes[5], occurrences,
                        data.m_occurrenceChapters, failure, made ? &made->chapters : nullptr))
        return false;

    // Postings: per word its count and ascending occurrences; every occurrence exactly once.
    const uint32_t kUnset = 0xFFFFFFFFu;
    data.m_occurrenceWords.assign(occurrences, kUnset);
    data.m_postings.reserve(words);
    const uint32_t* posting = data.m_postingData.data();
    const uint32_t* end = posting + data.m_postingData.size();
    for (uint32_t word = 0; word < words; ++word) {
        if (IsAborted())
            return false;
        if (posting == end || *posting > static_cast<uint64_t>(end - posting - 1)) {
            failure = describe("the postings of word %u run past their section", word);
            return false;
        }
        data.m_postings.push_back(posting);
        const uint32_t count = *posting++;
        for (uint32_t i = 0; i < count; ++i, ++posting) {
            const uint32_t k = *posting;
            if (k >= occurrences) {
                failure = describe("word %u stands at occurrence %u of %u", word, k, occurrences);
                return false;
            }
            if (i > 0 && k <= posting[-1]) {
                failure = describe("the postings of word %u are not ascending", word);
                return false;
            }
            if (data.m_occurrenceWords[k] != kUnset) {
                failure = describe("occurrence %u is listed twice", k);
                return false;
            }
            data.m_occurrenceWords[k] = word;
        }
    }
    if (posting != end) {
        failure = describe("%zu occurrences are not listed under any word",
                           static_cast<size_t>(end - posting));
        return false;
    }

    const uint32_t chapterNames = header.get(DataSet::kChapterNameCount);
    for (uint32_t k = 0; k < occurrences; ++k) {
        const uint32_t chapter = data.m_occurrenceChapters[k];
        if (chapter != kNoChapter && chapter >= chapterNames) {
            failure = describe("occurrence %u is in chapter %u of %u", k, chapter, chapterNames);
            return false;
        }
    }

    if (IsAborted())
        return false;
    data.m_wideStarts.reserve(size_t(words) + 1);
    data.m_wideText.reserve(data.m_wordText.size());
    for (const char* word : data.m_wordList) {
        data.m_wideStarts.push_back(static_cast<uint32_t>(data.m_wideText.size()));
        for (char32_t c : qzkit::fromUtf8(word)) data.m_wideText.push_back(static_cast<wchar_t>(c));
    }
    data.m_wideStarts.push_back(static_cast<uint32_t>(data.m_wideText.size()));
    for (uint32_t k = 0; k < occurrences; ++k) {
        const uint32_t word = data.m_occurrenceWords[k];
        if (data.m_wideStarts[word + 1] - data.m_wideStarts[word] > kLongestExcerptWord)
            data.m_longOccurrences.push_back(k);
    }
    return !IsAborted();
}

namespace {

// The probe of an open file; unknown when its headers or word sections do not read as such.
std::shared_ptr<WordProbe> makeProbe(int fd, DocumentSearch& search) {
    auto probe = std::make_shared<WordProbe>();
    std::vector<QzIndexHeader> headers;
    std::string failure;
    if (!search.LoadChunkHeaders(fd, headers, failure))
        return probe;
    std::vector<std::vector<char>> sections;
    size_t words = 0;
    for (const QzIndexHeader& header : headers) {
        if (!holdsText(header))
            continue;
        // The headers' checks keep every section inside the file.
        std::vector<char> text(header.get(DataSet::kWordsSize));
        if (!readAt(fd, text.data(), text.size(), header.get(DataSet::kFirstSectionOffset)))
            return probe;
        XorEncryptDecrypt(reinterpret_cast<uint8_t*>(text.data()), text.size(), kScramblingKey);
        if (text.back() != 0)
            return probe;
        words += static_cast<size_t>(std::count(text.begin(), text.end(), '\0'));
        sections.push_back(std::move(text));
    }
    if (words > 0)
        probe->bits.assign((words * 10 + 63) / 64, 0);
    // Queries find words in any letter case: the probe holds the key all case forms share.
    std::string key;
    for (const std::vector<char>& text : sections) {
        for (size_t at = 0; at < text.size();) {
            const size_t length = std::strlen(text.data() + at);
            CaseBlindWordKeyInto(text.data() + at, length, key);
            probeBits(*probe, key.data(), key.size(),
                      [&](uint64_t bit) { probe->bits[bit / 64] |= uint64_t(1) << (bit % 64); });
            at += length + 1;
        }
    }
    probe->known = true;
    return probe;
}

}  // namespace

namespace {

// What the file's probe says of the terms (made now when none of this version is kept).
bool probedMayHold(DocumentSearch& search, const QueryTerms& terms) {
    const std::string& path = search.m_indexPath;
    struct stat status;
    if (search.IsAborted() || ::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return true;  // the load says what becomes of it
    search.m_seen = keyOf(status);
    search.m_seenKnown = true;
    std::shared_ptr<const WordProbe> probe;
    ProbeCache& shared = probes();
    {
        std::lock_guard<std::mutex> lock(g_probeMutex);
        auto it = shared.entries.find(path);
        if (it != shared.entries.end() && it->second.key == keyOf(status)) {
            shared.touch(it->second);
            probe = it->second.probe;
        }
    }
    if (!probe) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return true;
        std::shared_ptr<WordProbe> made;
        IndexFileKey key;
        try {
            if (::fstat(fd, &status) == 0) {
                key = keyOf(status);
                made = makeProbe(fd, search);
            }
        } catch (const std::bad_alloc&) {
            made.reset();
        }
        ::close(fd);
        // A probe made now read the file, whose postings are then read too.
        search.m_seenKnown = false;
        if (!made || search.IsAborted())
            return true;
        probe = made;
        std::lock_guard<std::mutex> lock(g_probeMutex);
        ++shared.made;
        ProbeEntry& entry = shared.put(path);
        entry.key = key;
        entry.probe = made;
        entry.bytes = made->bytes();
        shared.bytes += entry.bytes;
        shared.trim(g_probeLimit);
    }
    return terms.mayMatch([&probe](const std::string& word) { return probeMayHold(*probe, word); });
}

}  // namespace

bool DocumentSearch::MayHold(const QueryTerms& terms) {
    // A probe pays for itself over the searches after the one it is made for; a process that
    // answers one search reads a book's words for its postings anyway, and no more of a book
    // that lacks the query's words (LoadPostings asks the probe only of a file it cannot read).
    if (g_oneSearch.load(std::memory_order_relaxed))
        return true;
    return probedMayHold(*this, terms);
}

namespace {

// Readies a fresh raw inflater to go on from a point of a stored postings section (whose deflate
// data, past the stream's two header bytes, is deflated[0, deflatedSize)): its window, the
// block's header when inside one, the bits of the byte before it, and its input. False when
// the point does not fit the data.
bool startAtPoint(z_stream& stream, const uint8_t* deflated, uint32_t deflatedSize,
                  const PostingPoint& from) {
    const uint64_t at = uint64_t(from.inByte) * 8 - from.bits;
    if (from.inByte > deflatedSize || from.inByte * uint64_t(8) < from.bits ||
        inflateSetDictionary(&stream, from.history, kPointHistory) != Z_OK ||
        (from.headerBits &&
         (from.headerFrom > at || at - from.headerFrom < from.headerBits ||
          !StartInsideBlock(stream, deflated, deflatedSize, from.headerFrom, from.headerBits))) ||
        (from.bits && inflatePrime(&stream, from.bits, from.partial) != Z_OK))
        return false;
    stream.next_in = const_cast<Bytef*>(deflated + from.inByte);
    stream.avail_in = deflatedSize - from.inByte;
    return true;
}

// The postings of the asked words (dictionary places, ascending) from a stored section 2,
// inflated only as far as the last of them (with ahead, on to the end of the section, for the
// points); each list checked as a whole load checks it. The inflate starts at the last of the
// known points before the first asked word, when one works, and every few KiB of output it
// passes (at a block boundary, or at a code inside a block) a point is added to made.
bool askedPostingsFrom(const uint8_t* stored, uint32_t storedSize, uint32_t words,
                       uint32_t occurrences, const std::vector<uint32_t>& asked,
                       const PostingPoint* from, bool ahead, DictionaryData& data,
                       std::vector<PostingPoint>& made, bool counted = true) {
    const uint8_t* deflated = stored + 2;
    const uint32_t deflatedSize = storedSize - 2;
    z_stream stream{};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
        return false;
    // Buffers of a reader thread are kept for its next file: searches read many files, and
    // freeing and growing them per file scatters the heap.
    thread_local std::vector<uint8_t> buffer;
    buffer.resize(size_t(1) << 16);
    size_t carried = 0;  // bytes of a value cut by the end of the last output
    uint32_t word = 0;
    uint64_t left = 0;  // values of the current list still to come
    bool inList = false, copying = false;
    size_t next = 0;  // of asked
    uint64_t values = 0;
    uint64_t base = 0;  // inflated bytes before the start
    // The last output bytes: a point inside a match cut by the end of the output lies up to a
    // match's length before it.
    RecentBytes<kPointHistory + 258> tail;
    BlockHeader block;  // of the block the inflate is in
    bool ok = true;
    if (from) {
        const uint64_t at = uint64_t(from->inByte) * 8 - from->bits;
        if (!startAtPoint(stream, deflated, deflatedSize, *from)) {
            inflateEnd(&stream);
            return false;
        }
        block.from = from->headerBits ? from->headerFrom : at;
        block.bits = from->headerBits;
        base = from->outByte;
        carried = from->outByte % 4;
        std::memcpy(buffer.data(), from->history + kPointHistory - carried, carried);
        tail.add(from->history, kPointHistory);
        word = from->word;
        left = from->left;
        inList = from->inList;
        values = from->values;
    } else {
        stream.next_in = const_cast<Bytef*>(deflated);
        stream.avail_in = deflatedSize;
    }
    uint64_t lastPoint = base;
    std::vector<std::pair<uint32_t, size_t>> starts;
    // Walks the values at buffer[at, end) (whole values).
    auto walk = [&](size_t at, size_t end) {
        for (; at < end && (next < asked.size() || ahead); at += 4) {
            if (inList && !copying && left > 1) {
                // The rest of a list not asked for is passed over but its last value.
                const uint64_t skip = std::min<uint64_t>(left - 1, (end - at) / 4);
                values += skip;
                left -= skip;
                at += skip * 4;
                if (values > uint64_t(words) + occurrences) {
                    ok = false;
                    return;
                }
                if (at == end)
                    return;
            }
            uint32_t v;
            std::memcpy(&v, buffer.data() + at, 4);
            if (++values > uint64_t(words) + occurrences) {
                ok = false;
                return;
            }
            if (!inList) {
                if (v > occurrences) {
                    ok = false;
                    return;
                }
                copying = next < asked.size() && word == asked[next];
                if (copying) {
                    starts.emplace_back(word, data.m_postingData.size());
                    data.m_postingData.push_back(v);
                }
                left = v;
                inList = true;
            } else {
                if (copying) {
                    const bool first = data.m_postingData.size() == starts.back().second + 1;
                    if (v >= occurrences || (!first && v <= data.m_postingData.back())) {
                        ok = false;
                        return;
                    }
                    data.m_postingData.push_back(v);
                }
                --left;
            }
            if (inList && left == 0) {
                inList = false;
                next += copying;
                copying = false;
                if (++word > words) {
                    ok = false;
                    return;
                }
            }
        }
    };
    // A point at output offset out, every value before it walked, the last bytes before it at
    // history.
    auto pointAt = [&](uint64_t out, const uint8_t* history) {
        PostingPoint p;
        p.outByte = static_cast<uint32_t>(out);
        p.word = word;
        p.left = left;
        p.inList = inList;
        p.values = values;
        std::memcpy(p.history, history, kPointHistory);
        return p;
    };
    bool stalled = false;
    while (ok && (next < asked.size() || ahead)) {
        stream.next_out = buffer.data() + carried;
        // The output is cut a little past where the next point is due, so that the inflate
        // stops inside the block there (a writer finds the same points where this walk
        // would stop: MappedPostingsPoints).
        uint64_t room = buffer.size() - carried;
        const uint64_t atNow = base + stream.total_out;
        if (atNow < lastPoint + kPointSpacing)
            room = std::min<uint64_t>(room,
                                      lastPoint + kPointSpacing - atNow + kPostingPointMargin);
        else
            room = std::min<uint64_t>(room, kPostingPointStep);
        stream.avail_out = static_cast<uInt>(room);
        int status = inflate(&stream, Z_TREES);
        // Past an empty stored block Z_TREES stops where no byte went in or out, which zlib
        // calls no progress: once in a row that is not a stall.
        if (status == Z_BUF_ERROR && stream.avail_in != 0 && stream.avail_out != 0 && !stalled) {
            status = Z_OK;
            stalled = true;
        } else {
            stalled = false;
        }
        if (status != Z_OK && status != Z_STREAM_END) {
            ok = false;
            break;
        }
        block.after(stream, deflated);
        const size_t have = carried + static_cast<size_t>(room - stream.avail_out);
        const uint64_t out = base + stream.total_out;
        // The tail follows the new output.
        tail.add(buffer.data() + carried, have - carried);
        const size_t whole = have / 4 * 4;
        // Stopped inside a block: a point at the code being decoded, the walk's state taken at
        // the last whole value before it.
        uint64_t codeBit = 0;
        uint32_t emitted = 0;
        size_t cut = whole;
        bool inside = status == Z_OK && block.bits != 0 &&
                      CodeStart(stream, deflated, codeBit, emitted) &&
                      codeBit >= block.from + block.bits && emitted <= out &&
                      out - emitted >= lastPoint + kPointSpacing && out - emitted <= UINT32_MAX &&
                      out - emitted >= kPointHistory && tail.length >= kPointHistory + emitted &&
                      (out - emitted) / 4 * 4 + have >= out;
        if (inside) {
            cut = static_cast<size_t>((out - emitted) / 4 * 4 + have - out);
            inside = cut <= whole;
        }
        walk(0, inside ? cut : whole);
        if (ok && inside && !copying && (next < asked.size() || ahead)) {
            PostingPoint p =
                pointAt(out - emitted, tail.bytes + tail.length - emitted - kPointHistory);
            p.inByte = static_cast<uint32_t>((codeBit + 7) / 8);
            p.bits = static_cast<uint8_t>(p.inByte * uint64_t(8) - codeBit);
            p.partial = p.bits ? static_cast<uint8_t>(deflated[p.inByte - 1] >> (8 - p.bits)) : 0;
            p.headerFrom = block.from;
            p.headerBits = block.bits;
            made.push_back(p);
            lastPoint = out - emitted;
        }
        if (inside && ok)
            walk(cut, whole);
        if (!ok || (next == asked.size() && !ahead))
            break;
        if (status == Z_STREAM_END || (stream.avail_in == 0 && have == carried)) {
            // The section ended: before the last asked word, or where a walk on ends it.
            ok = next == asked.size() && status == Z_STREAM_END && !inList && word == words &&
                 have == whole;
            break;
        }
        carried = have - whole;
        std::memmove(buffer.data(), buffer.data() + whole, carried);
        // At a block boundary (not after the last block) the walk can start again later: the
        // bits there, the output before them and the walk's state, every value up to it walked.
        if ((stream.data_type & 128) && !(stream.data_type & 64) && !copying &&
            tail.length >= kPointHistory && out - lastPoint >= kPointSpacing && out <= UINT32_MAX) {
            PostingPoint p = pointAt(out, tail.bytes + tail.length - kPointHistory);
            p.inByte = static_cast<uint32_t>(stream.next_in - deflated);
            p.bits = static_cast<uint8_t>(stream.data_type & 7);
            p.partial = p.bits ? static_cast<uint8_t>(stream.next_in[-1] >> (8 - p.bits)) : 0;
            made.push_back(p);
            lastPoint = out;
        }
    }
    if (counted)
        g_postingsInflated.fetch_add(stream.total_out, std::memory_order_relaxed);
    inflateEnd(&stream);
    // Past the asked words the walk only makes points: where it stops (the end, or bytes that
    // do not read) the asked lists stand, and so do the points before.
    if (next != asked.size() || (!ok && !ahead))
        return false;
    if (ahead && ok && counted)
        g_walkedOn.fetch_add(1, std::memory_order_relaxed);
    for (const auto& start : starts)
        data.m_askedPostings.emplace_back(start.first, data.m_postingData.data() + start.second);
    return true;
}

// The last point before a word's list (points stand in the order of the walk).
const PostingPoint* pointBefore(const std::vector<PostingPoint>& points, uint32_t word) {
    const PostingPoint* from = nullptr;
    for (const PostingPoint& point : points) {
        if (point.word > word || (point.word == word && point.inList))
            break;
        from = &point;
    }
    return from;
}

// The stored bytes [from, to) of a section of size bytes that a read of the asked lists (as
// askedPostings reads them) needs from the points: from the last point before the first list
// (the byte before it, whose bits the point holds, included) to the first point past the last
// list, or to the end when none is (a walk on then reads there too). False when the read
// starts at the section's start.
bool postingsRange(const std::vector<PostingPoint>& points, const std::vector<uint32_t>& asked,
                   uint32_t size, uint32_t& from, uint32_t& to) {
    const PostingPoint* first = asked.empty() ? nullptr : pointBefore(points, asked.front());
    if (!first || first->inByte > size - 2)
        return false;
    from = first->inByte + 1;  // the stream's two header bytes, less the byte of the bits
    // A point inside a block needs its block's header too (those of later points inside the
    // same block lie there as well, later blocks' past it).
    if (first->headerBits) {
        if (first->headerFrom / 8 > first->inByte)
            return false;
        from = static_cast<uint32_t>(first->headerFrom / 8 + 2);
    }
    to = size;
    for (const PostingPoint& point : points) {
        if (point.word > asked.back()) {
            to = std::min<uint64_t>(size, uint64_t(point.inByte) + 3);
            break;
        }
    }
    return from < to;
}

// The missing lists in runs as askedPostings inflates them (a run starts wherever a point lies
// past the list before), each with the stored bytes [from, to) postingsRange names for it:
// the case forms of a word lie far apart, and the bytes between their runs are not read. False
// when the first run starts at the section's start.
struct PostingSpan {
    std::vector<uint32_t> words;
    uint32_t from = 0, to = 0;
};

bool postingsSpans(const std::vector<PostingPoint>& points, const std::vector<uint32_t>& missing,
                   uint32_t size, std::vector<PostingSpan>& spans) {
    spans.clear();
    for (size_t i = 0; i < missing.size(); ++i) {
        const PostingPoint* from = pointBefore(points, missing[i]);
        if (i == 0 || (from && from->word > missing[i - 1]))
            spans.emplace_back();
        spans.back().words.push_back(missing[i]);
    }
    for (PostingSpan& span : spans) {
        if (!postingsRange(points, span.words, size, span.from, span.to))
            return false;
    }
    return !spans.empty();
}

// Reads the stored bytes [from, to) of a section of size bytes at offset at (the file's) into
// stored. With pieces (a record's CRCs of them), whole pieces are read, each checked against
// its CRC once (checked marks those that were): *wrong when one fails. False when a piece fails
// or the file cannot be read.
bool readStoredPart(int fd, uint64_t at, uint32_t size, uint32_t from, uint32_t to,
                    const std::vector<uint32_t>* pieces, std::vector<bool>& checked,
                    uint8_t* stored, bool& wrong) {
    wrong = false;
    if (!pieces) {
        g_postingsBytesRead.fetch_add(to - from, std::memory_order_relaxed);
        return readAt(fd, stored + from, to - from, at + from);
    }
    checked.resize(pieces->size());
    const uint64_t last = (uint64_t(to) - 1) / kRecordPieceBytes;
    for (uint64_t p = from / kRecordPieceBytes; p <= last; ++p) {
        if (checked[p])
            continue;
        const uint64_t begin = p * kRecordPieceBytes;
        const uint64_t length = std::min<uint64_t>(kRecordPieceBytes, size - begin);
        if (!readAt(fd, stored + begin, length, at + begin))
            return false;
        g_postingsBytesRead.fetch_add(length, std::memory_order_relaxed);
        if (Crc32Checksum(stored + begin, length) != (*pieces)[p]) {
            wrong = true;
            return false;
        }
        checked[p] = true;
    }
    return true;
}

// Drops the points of made from first on that lie within a spacing of a known one: a walk
// between points already known makes others a little off them, which start no read much
// nearer and are not worth keeping or recording.
void dropNearKnown(const std::vector<PostingPoint>& known, std::vector<PostingPoint>& made,
                   size_t first) {
    if (known.empty() || first >= made.size())
        return;
    auto near = [&known](const PostingPoint& p) {
        auto at =
            std::lower_bound(known.begin(), known.end(), p.outByte,
                             [](const PostingPoint& k, uint32_t out) { return k.outByte < out; });
        return (at != known.end() && at->outByte - p.outByte < kPointSpacing) ||
               (at != known.begin() && p.outByte - std::prev(at)->outByte < kPointSpacing);
    };
    made.erase(std::remove_if(made.begin() + static_cast<ptrdiff_t>(first), made.end(), near),
               made.end());
}

// With ahead, a read that goes past the last known point walks on to the end of the section:
// a file read again is likely to be read more, and every later word then starts from a point.
// Without fromStart, stored holds only the bytes postingsRange names (and the two header
// bytes): a read whose points do not work then fails instead of starting over.
bool askedPostings(const uint8_t* stored, uint32_t storedSize, uint32_t words, uint32_t occurrences,
                   const std::vector<uint32_t>& asked, const std::vector<PostingPoint>& points,
                   bool ahead, bool fromStart, DictionaryData& data,
                   std::vector<PostingPoint>& made) {
    if (asked.empty())
        return true;
    // The stream's two header bytes are checked here and its deflate data inflated raw: a read
    // that stops before the end never reaches the checksum, which would only cost its sums.
    if (storedSize < 2 || (stored[0] & 0x0F) != Z_DEFLATED || (stored[0] >> 4) > 7 ||
        ((stored[0] << 8) | stored[1]) % 31 != 0 || (stored[1] & 0x20) != 0)
        return false;
    // The asked words in runs, each inflated from the last point before its first word: a run
    // starts wherever a point lies past the list of the asked word before (the case forms of a
    // word stand far apart in a dictionary sorted by bytes, and the lists between them need no
    // inflating once a read has passed them).
    struct Run {
        const PostingPoint* from;
        std::vector<uint32_t> words;
    };
    std::vector<Run> runs;
    for (size_t i = 0; i < asked.size(); ++i) {
        const PostingPoint* from = pointBefore(points, asked[i]);
        if (i == 0 || (from && from->word > asked[i - 1]))
            runs.push_back(Run{from, {}});
        runs.back().words.push_back(asked[i]);
    }
    // The walk goes on only from past the last point (the part after it was never walked).
    const bool walkOn = ahead && (points.empty() || runs.back().from == &points.back());
    if (runs.front().from || runs.size() > 1) {
        std::vector<DictionaryData> inflated(runs.size());
        std::vector<PostingPoint> more;
        bool all = true;
        for (size_t r = 0; r < runs.size() && all; ++r) {
            all =
                askedPostingsFrom(stored, storedSize, words, occurrences, runs[r].words,
                                  runs[r].from, walkOn && r + 1 == runs.size(), inflated[r], more);
        }
        if (all) {
            // One section of lists, as a single read leaves it.
            std::vector<std::pair<uint32_t, size_t>> starts;
            for (const DictionaryData& run : inflated) {
                for (const auto& list : run.m_askedPostings) {
                    starts.emplace_back(list.first, data.m_postingData.size());
                    data.m_postingData.insert(data.m_postingData.end(), list.second,
                                              list.second + 1 + *list.second);
                }
            }
            for (const auto& start : starts)
                data.m_askedPostings.emplace_back(start.first,
                                                  data.m_postingData.data() + start.second);
            dropNearKnown(points, more, 0);
            made.insert(made.end(), more.begin(), more.end());
            for (const Run& run : runs) {
                if (run.from)
                    g_resumedReads.fetch_add(1, std::memory_order_relaxed);
                if (run.from && run.from->headerBits)
                    g_resumedInside.fetch_add(1, std::memory_order_relaxed);
            }
            return true;
        }
        // A stream that looks further back than a point keeps is read from its start (and, as
        // its points do not work, no further than asked).
    }
    if (!fromStart)
        return false;
    const size_t before = made.size();
    if (!askedPostingsFrom(stored, storedSize, words, occurrences, asked, nullptr,
                           walkOn && points.empty(), data, made))
        return false;
    dropNearKnown(points, made, before);
    return true;
}

}  // namespace

std::vector<RecordPostingPoint> WalkedPostingsPoints(const uint8_t* stored, size_t storedSize,
                                                     uint32_t words, uint32_t occurrences) {
    std::vector<RecordPostingPoint> out;
    if (storedSize < 2 || storedSize > UINT32_MAX)
        return out;
    DictionaryData data;
    std::vector<PostingPoint> made;
    // A walk that does not end as the section should leaves no point: the file is not one a
    // reader takes, and its record is made without them.
    if (!askedPostingsFrom(stored, static_cast<uint32_t>(storedSize), words, occurrences, {},
                           nullptr, true, data, made, false))
        return out;
    out.reserve(made.size());
    for (const PostingPoint& p : made) out.push_back(recordOf(p));
    return out;
}

bool DocumentSearch::LoadPostings(const QueryTerms& terms,
                                  std::vector<std::shared_ptr<const DictionaryData>>& chunks,
                                  IndexFileKey& version) {
    if (m_seenKnown) {
        // The probe looked at the file just now: a settled version whose asked postings are
        // all kept needs nothing more of it.
        m_seenKnown = false;
        bool read = false;
        try {
            if (readPostings(-1, terms, m_seen, chunks, read)) {
                version = m_seen;
                return !IsAborted();
            }
        } catch (const std::bad_alloc&) {
        }
        chunks.clear();
    }
    int fd = ::open(m_indexPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = false, read = false;
    try {
        struct stat status;
        ok = ::fstat(fd, &status) == 0;
        if (ok) {
            version = keyOf(status);
            ok = readPostings(fd, terms, version, chunks, read);
        }
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    ::close(fd);
    if (ok && read)
        g_postingReads.fetch_add(1, std::memory_order_relaxed);
    if (!ok && !IsAborted() && g_oneSearch.load(std::memory_order_relaxed) &&
        !probedMayHold(*this, terms)) {
        // A file that does not read so, but that a probe would have passed over, is passed
        // over still (no load to refuse it), as where probes come first.
        chunks.clear();
        return true;
    }
    return ok && !IsAborted();
}

namespace {

// The calling thread's buffer for stored sections, at least size bytes.
std::vector<uint8_t>& readBuffer(size_t size) {
    thread_local std::vector<uint8_t> stored;
    if (stored.size() < size)
        stored.resize(size);
    return stored;
}

}  // namespace

bool DocumentSearch::readPostings(int fd, const QueryTerms& terms, const IndexFileKey& version,
                                  std::vector<std::shared_ptr<const DictionaryData>>& chunks,
                                  bool& read) {
    std::vector<std::shared_ptr<const DictionaryData>> words;
    std::vector<std::vector<uint32_t>> asked;
    std::vector<std::vector<PostingList>> lists;
    std::vector<std::vector<PostingPoint>> points;
    Forms forms;
    // One look at the kept entry: its words and, when the query's words were looked up in
    // them before, their case forms, so the asked places and their kept lists come with them.
    bool looked = false, settled = false;
    {
        std::lock_guard<std::mutex> lock(g_keptMutex);
        if (KeptEntry* entry = kept().find(m_indexPath, version)) {
            words = entry->words;
            settled = entry->settled;
            looked = !words.empty() && kept().formsOf(*entry, terms.lookedUpWords(), forms);
            if (looked) {
                asked.resize(words.size());
                lists.resize(words.size());
                points.resize(words.size());
                for (size_t c = 0; c < words.size(); ++c) {
                    terms.askedWords(*words[c], asked[c], &forms[c]);
                    kept().lists(m_indexPath, version, words, c, asked[c], lists[c], points[c]);
                }
            }
        }
    }
    if (fd < 0) {
        bool all = settled && looked;
        for (size_t c = 0; all && c < lists.size(); ++c) {
            for (const PostingList& list : lists[c]) all = all && list;
        }
        if (!all) {
            read = true;
            return false;
        }
    }
    // A read begun this long after the version's last change sees every later write as
    // another version (its change time then past this moment); closer to it, a write in the
    // same tick of the file system's clock may leave the version's times as they were.
    const bool settledNow = versionSettled(version);
    std::string failure;
    if (!words.empty() && fd >= 0) {
        // Kept words stand for the file only while its first header is still the one they
        // came with (a rewrite the version's times cannot tell is read afresh).
        QzIndexHeader first;
        if (!readAt(fd, first.bytes, kHeaderSize, 0) ||
            std::memcmp(first.bytes, words.front()->m_header.bytes, kHeaderSize) != 0)
            words.clear();
    }
    if (words.empty()) {
        looked = false;
        forms.clear();
    } else if (looked) {
        g_keptLookups.fetch_add(1, std::memory_order_relaxed);
    }
    // A version read before is read to the end of its postings when a read goes past them.
    const bool again = !words.empty();
    if (words.empty()) {
        // The words of each chunk, from the file as it is (its headers checked again).
        read = true;
        std::vector<QzIndexHeader> headers;
        if (!LoadChunkHeaders(fd, headers, failure))
            return false;
        for (const QzIndexHeader& header : headers) {
            if (!holdsText(header))
                continue;
            auto chunk = std::make_shared<DictionaryData>();
            chunk->m_header = header;
            const uint32_t size = header.get(DataSet::kWordsSize);
            std::vector<uint8_t>& stored = readBuffer(size);
            if (IsAborted() ||
                !readAt(fd, stored.data(), size, header.get(DataSet::kFirstSectionOffset)) ||
                !parseWordSection(stored.data(), size, header.get(DataSet::kWordCount), *chunk,
                                  failure))
                return false;
            words.push_back(std::move(chunk));
        }
    }
    // A version read afresh may have a record of the points a process before this one passed.
    std::vector<RecordedPostings> recorded;
    if (!again)
        recorded = recordedPostings(m_indexPath, version, words);
    std::vector<std::vector<PostingPoint>> made(words.size());
    bool learnt = false;
    if (!looked) {
        // Looked up now (but what kept forms a chunk has), the lists then taken where kept.
        asked.assign(words.size(), {});
        lists.assign(words.size(), {});
        points.assign(words.size(), {});
        forms.resize(words.size());
        for (size_t c = 0; c < words.size(); ++c) terms.askedWords(*words[c], asked[c], &forms[c]);
        std::lock_guard<std::mutex> lock(g_keptMutex);
        for (size_t c = 0; c < words.size(); ++c) {
            kept().lists(m_indexPath, version, words, c, asked[c], lists[c], points[c]);
            kept().keepForms(m_indexPath, version, words, c, forms[c]);
        }
    }
    std::vector<FoundLists> found(words.size());
    for (size_t c = 0; c < words.size(); ++c) {
        const QzIndexHeader& header = words[c]->m_header;
        std::vector<uint32_t> missing;
        for (size_t i = 0; i < asked[c].size(); ++i) {
            if (!lists[c][i])
                missing.push_back(asked[c][i]);
        }
        if (!missing.empty()) {
            read = true;
            const uint32_t size = header.get(DataSet::kPostingsSize);
            const uint64_t at = uint64_t(header.get(DataSet::kFirstSectionOffset)) +
                                header.get(DataSet::kWordsSize);
            std::vector<uint8_t>& stored = readBuffer(size);
            // Points already taken need only the bytes between them around the missing lists,
            // each run of lists its own: a long section is not read whole for a list of a few
            // KiB. A record's points are taken once the pieces of the stored bytes a read needs
            // have the record's CRCs. Where the points do not work the whole section is read
            // (and a record's whole CRC checked) as before.
            const uint64_t pieces = (uint64_t(size) + kRecordPieceBytes - 1) / kRecordPieceBytes;
            const bool recordToCheck = c < recorded.size() && recorded[c].known;
            const bool byPieces = recordToCheck && recorded[c].pieces.size() == pieces;
            std::vector<PostingPoint> around = points[c];
            if (byPieces)
                mergePoints(around, recorded[c].points);
            std::vector<PostingSpan> spans;
            std::vector<DictionaryData> inflated;
            bool done = false;
            if ((!recordToCheck || byPieces) && size >= 2 &&
                postingsSpans(around, missing, size, spans)) {
                const std::vector<uint32_t>* sums = byPieces ? &recorded[c].pieces : nullptr;
                std::vector<bool> checked;
                bool wrong = false,
                     all = !IsAborted() &&
                           readStoredPart(fd, at, size, 0, 2, sums, checked, stored.data(), wrong);
                for (size_t r = 0; all && r < spans.size(); ++r) {
                    all = readStoredPart(fd, at, size, spans[r].from, spans[r].to, sums, checked,
                                         stored.data(), wrong);
                }
                if (wrong) {
                    // A record wrong of the bytes is passed over whole (written again once the
                    // version passes a check); the section is read whole.
                    recorded.clear();
                    refuseRecord(m_indexPath, version);
                } else if (!all) {
                    return false;
                } else {
                    if (byPieces)
                        takeRecordedPoints(recorded[c], points[c], made[c]);
                    std::vector<PostingPoint> tried = made[c];
                    inflated.resize(spans.size());
                    // The inflater is given no byte past a run's range (the buffer holds older
                    // bytes there): a point inside a block lets it run on past the last point.
                    done = true;
                    for (size_t r = 0; done && r < spans.size(); ++r) {
                        done = askedPostings(stored.data(), spans[r].to,
                                             header.get(DataSet::kWordCount),
                                             header.get(DataSet::kOccurrenceCount), spans[r].words,
                                             points[c], again, false, inflated[r], tried);
                    }
                    if (done) {
                        learnt = learnt || tried.size() > made[c].size();
                        made[c].swap(tried);
                        g_rangedPostings.fetch_add(1, std::memory_order_relaxed);
                    } else {
                        inflated.clear();
                    }
                }
            }
            if (!done) {
                if (IsAborted() || !readAt(fd, stored.data(), size, at))
                    return false;
                g_postingsBytesRead.fetch_add(size, std::memory_order_relaxed);
                inflated.clear();
                useRecordedPostings(m_indexPath, version, recorded, c, stored.data(), size,
                                    points[c], made[c]);
                inflated.resize(1);
                const size_t taken = made[c].size();
                if (!askedPostings(stored.data(), size, header.get(DataSet::kWordCount),
                                   header.get(DataSet::kOccurrenceCount), missing, points[c], again,
                                   true, inflated[0], made[c]))
                    return false;
                learnt = learnt || made[c].size() > taken;
            }
            size_t next = 0;
            for (const DictionaryData& run : inflated) {
                for (const auto& entry : run.m_askedPostings) {
                    auto list = std::make_shared<const std::vector<uint32_t>>(
                        entry.second, entry.second + 1 + *entry.second);
                    while (next < asked[c].size() && asked[c][next] != entry.first) ++next;
                    if (next == asked[c].size())
                        return false;
                    lists[c][next] = list;
                    found[c].emplace_back(entry.first, std::move(list));
                }
            }
        }
        auto data = std::make_shared<DictionaryData>();
        data->m_header = header;
        data->m_sharedWords = words[c];
        data->m_caseForms = forms[c];
        for (size_t i = 0; i < asked[c].size(); ++i) {
            const PostingList& list = lists[c][i];
            if (!list)
                return false;
            data->m_askedPostings.emplace_back(asked[c][i], list->data());
            data->m_sharedPostings.push_back(list);
            // Occurrences of words too long for an excerpt are never highlighted.
            if (qzkit::fromUtf8(words[c]->m_wordList[asked[c][i]]).size() > kLongestExcerptWord)
                data->m_longOccurrences.insert(data->m_longOccurrences.end(), list->begin() + 1,
                                               list->end());
        }
        std::sort(data->m_longOccurrences.begin(), data->m_longOccurrences.end());
        chunks.push_back(std::move(data));
    }
    if (IsAborted())
        return false;
    if (read) {
        {
            std::lock_guard<std::mutex> lock(g_keptMutex);
            kept().keep(m_indexPath, version, words, found, made, settledNow);
            if (!looked) {
                for (size_t c = 0; c < words.size(); ++c)
                    kept().keepForms(m_indexPath, version, words, c, forms[c]);
            }
        }
        // Points a walk made (not those taken from the record) a record of this version can
        // give the next process.
        if (again && learnt)
            saveRecord(m_indexPath, version, isPassed(m_indexPath, version));
    } else {
        g_keptHits.fetch_add(1, std::memory_order_relaxed);
        if (fd < 0) {
            g_unopened.fetch_add(1, std::memory_order_relaxed);
        } else if (settledNow && !settled) {
            std::lock_guard<std::mutex> lock(g_keptMutex);
            KeptEntry* entry = kept().find(m_indexPath, version);
            if (entry && !words.empty() && entry->words == words)
                entry->settled = true;
        }
    }
    return true;
}

std::shared_ptr<const LoadedIndex> DocumentSearch::Load(std::string* failure,
                                                        IndexFileKey* version) {
    if (IsAborted())
        return nullptr;
    struct stat status;
    if (::stat(m_indexPath.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return nullptr;
    Cache& shared = cache();
    {
        std::lock_guard<std::mutex> lock(g_cacheMutex);
        auto it = shared.entries.find(m_indexPath);
        if (it != shared.entries.end() && it->second.key == keyOf(status)) {
            ++shared.hits;
            shared.touch(it->second);
            if (failure)
                *failure = it->second.index->failure;
            if (version)
                *version = it->second.key;
            return it->second.index->failure.empty() ? it->second.index : nullptr;
        }
    }

    int fd = ::open(m_indexPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    auto loaded = std::make_shared<LoadedIndex>();
    IndexFileKey key;
    std::vector<std::shared_ptr<KeptSpans>> spans;  // per chunk holding text
    try {
        std::vector<QzIndexHeader> headers;
        if (::fstat(fd, &status) != 0) {
            ::close(fd);
            return nullptr;
        }
        key = keyOf(status);
        if (LoadChunkHeaders(fd, headers, loaded->failure)) {
            for (const QzIndexHeader& header : headers) {
                auto data = std::make_shared<DictionaryData>();
                auto made = std::make_shared<KeptSpans>();
                if (LoadDictionaryData(fd, header, *data, loaded->failure, &made->points)) {
                    loaded->bytes += data->memoryBytes();
                    loaded->chunks.push_back(std::move(data));
                    made->first = headers.front();
                    made->own = header;
                    spans.push_back(std::move(made));
                } else if (!loaded->failure.empty()) {
                    break;
                }
            }
        }
    } catch (const std::bad_alloc&) {
        loaded->failure = "it does not fit in memory";
    }
    ::close(fd);
    if (IsAborted())
        return nullptr;
    if (!loaded->failure.empty()) {
        loaded->chunks.clear();
        loaded->bytes = 0;
        // Whatever a record beside it says, this version fails its checks.
        if (!IsAborted())
            RemoveVersionRecord(m_indexPath);
    } else {
        keepSpans(m_indexPath, key, spans);
        saveRecord(m_indexPath, key, true);
    }

    std::lock_guard<std::mutex> lock(g_cacheMutex);
    ++shared.loads;
    if (loaded->failure.empty()) {
        g_passed.set(m_indexPath, key);
    } else {
        g_passed.erase(m_indexPath);
    }
    if (!loaded->failure.empty()) {
        auto refused = std::make_tuple(m_indexPath, key.device, key.inode, key.size,
                                       key.changeNanoseconds, key.modifyNanoseconds);
        if (shared.reported.insert(refused).second) {
            QZ_LOG("INDEXER", QZUtil::kLogLevel_Error, "Index file %s is refused: %s",
                   m_indexPath.c_str(), loaded->failure.c_str());
        }
    }
    CacheEntry& entry = shared.put(m_indexPath);
    entry.key = key;
    entry.index = loaded;
    entry.bytes = loaded->bytes;
    shared.bytes += entry.bytes;
    shared.trim(g_cacheLimit, m_indexPath);
    if (failure)
        *failure = loaded->failure;
    if (version)
        *version = key;
    return loaded->failure.empty() ? loaded : nullptr;
}

std::shared_ptr<const LoadedIndex> LoadVersion(const std::string& path,
                                               const IndexFileKey& version) {
    {
        std::lock_guard<std::mutex> lock(g_cacheMutex);
        Cache& shared = cache();
        auto it = shared.entries.find(path);
        if (it != shared.entries.end() && it->second.key == version) {
            ++shared.hits;
            shared.touch(it->second);
            return it->second.index->failure.empty() ? it->second.index : nullptr;
        }
    }
    IndexFileKey loaded;
    auto file = DocumentSearch(std::string(), path, nullptr).Load(nullptr, &loaded);
    return file && loaded == version ? file : nullptr;
}

std::shared_ptr<const LoadedIndex> CachedVersion(const std::string& path,
                                                 const IndexFileKey& version) {
    std::lock_guard<std::mutex> lock(g_cacheMutex);
    Cache& shared = cache();
    auto it = shared.entries.find(path);
    if (it == shared.entries.end() || !(it->second.key == version) ||
        !it->second.index->failure.empty())
        return nullptr;
    ++shared.hits;
    shared.touch(it->second);
    return it->second.index;
}

namespace {

// Inflates a stored zlib section of exactly size bytes in pieces, handing each to take(bytes,
// count, offset), and stops once stop bytes are out (stop == size: the whole stream, its end
// and checksum checked). False when the bytes do not inflate so, or take says no. From a point,
// the inflate starts there (the end then checked for its size alone); with made, the block
// boundaries it passes are added to it.
// With skipped, data holds the stored section from that byte on (length bytes of it), and the
// inflate starts at a point past it.
template <class Take>
bool inflatePieces(const uint8_t* data, uint32_t length, uint64_t size, uint64_t stop, Take take,
                   const SectionPoint* from = nullptr, std::vector<SectionPoint>* made = nullptr,
                   uint32_t skipped = 0) {
    z_stream stream{};
    if (skipped)
        made = nullptr;  // its points would not be the section's
    uint64_t base = 0;   // inflated bytes before the start
    if (from) {
        const uint64_t at = uint64_t(from->inByte) + 2;  // of the stored section
        if (at < skipped || at - skipped > length || from->outByte > size ||
            inflateInit2(&stream, -MAX_WBITS) != Z_OK)
            return false;
        if ((from->bits && inflatePrime(&stream, from->bits, from->partial) != Z_OK) ||
            inflateSetDictionary(&stream, from->history, kPointHistory) != Z_OK) {
            inflateEnd(&stream);
            return false;
        }
        stream.next_in = const_cast<Bytef*>(data + (at - skipped));
        stream.avail_in = static_cast<uInt>(length - (at - skipped));
        base = from->outByte;
    } else {
        if (skipped != 0 || inflateInit(&stream) != Z_OK)
            return false;
        stream.next_in = const_cast<Bytef*>(data);
        stream.avail_in = length;
    }
    thread_local std::vector<uint8_t> buffer;
    buffer.resize(size_t(1) << 16);
    LastBytes tail;
    uint64_t lastPoint = base;
    bool ok = false;
    for (;;) {
        const uint64_t offset = base + stream.total_out;
        stream.next_out = buffer.data();
        stream.avail_out = static_cast<uInt>(buffer.size());
        const int status = inflate(&stream, made ? Z_BLOCK : Z_NO_FLUSH);
        const size_t have = buffer.size() - stream.avail_out;
        if (offset + have > size || (have && !take(buffer.data(), have, offset)))
            break;
        if (status == Z_STREAM_END) {
            ok = base + stream.total_out == size && (from || stream.avail_in == 0);
            break;
        }
        if (status != Z_OK)
            break;  // the input ran out, or the stream is damaged
        if (stop < size && base + stream.total_out >= stop) {
            ok = true;
            break;
        }
        if (made) {
            tail.add(buffer.data(), have);
            if (tail.length == kPointHistory)
                markPoint(stream, data + 2, base + stream.total_out, tail.bytes, lastPoint, *made);
        }
    }
    inflateEnd(&stream);
    return ok;
}

// The last of the points (by output offset) at or before offset at; null when none is.
const SectionPoint* pointBefore(const std::vector<SectionPoint>& points, uint64_t at) {
    auto it =
        std::upper_bound(points.begin(), points.end(), at,
                         [](uint64_t offset, const SectionPoint& p) { return offset < p.outByte; });
    return it == points.begin() ? nullptr : &*(it - 1);
}

std::atomic<uint64_t> g_resumedSpans{0};

// The ranges of a stream inflated from the last point before each (ranges whose points lie
// within what an earlier one inflates are read on by it); copy(bytes, count, offset) takes
// the pieces, started whether any began at a point. False when the stream does not read so from
// them.
template <class Copy>
bool inflateFromPoints(const uint8_t* stored, uint32_t storedSize, uint64_t size,
                       const std::vector<std::pair<uint64_t, uint64_t>>& ranges,
                       const std::vector<SectionPoint>& points, Copy copy, bool& started,
                       uint32_t skipped) {
    started = false;
    std::vector<size_t> order(ranges.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&ranges](size_t a, size_t b) { return ranges[a].first < ranges[b].first; });
    for (size_t i = 0; i < order.size();) {
        const SectionPoint* from = pointBefore(points, ranges[order[i]].first);
        uint64_t end = ranges[order[i]].second;
        size_t j = i + 1;
        for (; j < order.size(); ++j) {
            const SectionPoint* next = pointBefore(points, ranges[order[j]].first);
            if (next && next->outByte > end)
                break;
            end = std::max(end, ranges[order[j]].second);
        }
        uint64_t reached = 0;
        const bool ok = inflatePieces(
            stored, storedSize, size, end,
            [&](const uint8_t* bytes, size_t count, uint64_t at) {
                copy(bytes, count, at);
                reached = at + count;
                return true;
            },
            from, nullptr, skipped);
        if (!ok || reached < end)
            return false;
        started = started || from;
        i = j;
    }
    return true;
}

// Hands each 32-bit value of a stream given in pieces of any length to take(value).
template <class Take>
struct Values32 {
    Take take;
    uint8_t carried[4];
    size_t carriedLength = 0;

    bool operator()(const uint8_t* bytes, size_t count) {
        size_t at = 0;
        if (carriedLength) {
            while (carriedLength < 4 && at < count) carried[carriedLength++] = bytes[at++];
            if (carriedLength < 4)
                return true;
            uint32_t v;
            std::memcpy(&v, carried, 4);
            carriedLength = 0;
            if (!take(v))
                return false;
        }
        for (; at + 4 <= count; at += 4) {
            uint32_t v;
            std::memcpy(&v, bytes + at, 4);
            if (!take(v))
                return false;
        }
        while (at < count) carried[carriedLength++] = bytes[at++];
        return true;
    }
};

template <class Take>
Values32<Take> values32(Take take) {
    return Values32<Take>{take, {}, 0};
}

// The check of a section whose values are not looked at.
struct AnyValue {
    bool operator()(uint32_t) const { return true; }
};

// Whether a section claiming size inflated bytes from storedSize stored ones can hold them.
bool inflatable(uint64_t size, uint32_t storedSize) {
    return size <= storedSize * kMaxInflateRatio + kStreamSlack;
}

// The bytes [first, end) of an inflated section, per range, inflated only up to the last end
// (from the last of the kept points before each range, when they work);
// with whole, the stream is inflated to its end (its size and checksum checked), every
// 32-bit value of it handed to check(value), which may refuse it, and its block boundaries
// added to made. With skipped, stored holds the section from that byte on (storedSize bytes of
// it): then read from the points alone.
template <class Check>
bool inflateRanges(const uint8_t* stored, uint32_t storedSize, uint64_t size,
                   const std::vector<std::pair<uint64_t, uint64_t>>& ranges,
                   std::vector<std::vector<uint8_t>>& outs, bool whole, Check check,
                   const std::vector<SectionPoint>* points, std::vector<SectionPoint>* made,
                   uint32_t skipped = 0) {
    uint64_t stop = whole ? size : 0;
    outs.assign(ranges.size(), std::vector<uint8_t>());
    for (size_t i = 0; i < ranges.size(); ++i) {
        if (ranges[i].first >= ranges[i].second || ranges[i].second > size)
            return false;
        stop = std::max(stop, ranges[i].second);
        outs[i].resize(ranges[i].second - ranges[i].first);
    }
    if (stop == 0)
        return true;
    auto copy = [&](const uint8_t* bytes, size_t count, uint64_t at) {
        for (size_t i = 0; i < ranges.size(); ++i) {
            const uint64_t from = std::max(at, ranges[i].first);
            const uint64_t to = std::min(at + count, ranges[i].second);
            if (from < to)
                std::memcpy(outs[i].data() + (from - ranges[i].first), bytes + (from - at),
                            to - from);
        }
    };
    if (!whole && points && !points->empty()) {
        bool started = false;
        if (inflateFromPoints(stored, storedSize, size, ranges, *points, copy, started, skipped)) {
            if (started)
                g_resumedSpans.fetch_add(1, std::memory_order_relaxed);
            return true;
        }
        // A stream that looks further back than a point keeps is read from its start.
    }
    if (skipped != 0)
        return false;
    uint64_t reached = 0;
    auto values = values32(check);
    const bool ok = inflatePieces(
        stored, storedSize, size, stop,
        [&](const uint8_t* bytes, size_t count, uint64_t at) {
            copy(bytes, count, at);
            reached = at + count;
            return !whole || std::is_same<Check, AnyValue>::value || values(bytes, count);
        },
        nullptr, whole ? made : nullptr);
    return ok && reached >= stop;
}

// The walk of a stored section 2's posting lists that finds the words standing at the spans'
// occurrences (each list checked as a whole load checks it: count, range, ascending), from the
// section's start or from a point's state. With shared, other walks of the same section run
// beside it (parts of it): its stores are atomic, and the ascending check across its start is
// left to its caller (head, the first value it took inside the list it started in).
struct SpanWalk {
    static constexpr uint32_t kUnset = 0xFFFFFFFFu;
    const std::vector<std::pair<uint32_t, uint32_t>>& spans;
    std::vector<std::vector<uint32_t>>& found;
    OccurrenceWords* all;
    std::vector<uint64_t>* listed;  // with a whole check: every occurrence listed once
    uint32_t words, occurrences, low, high;
    bool shared = false;
    uint32_t word = 0, previous = 0;
    uint64_t left = 0;
    bool inList = false, first = false;
    bool awaitingHead = false;
    uint32_t head = 0;

    void store(uint32_t& at, uint32_t value) const {
        if (shared)
            __atomic_store_n(&at, value, __ATOMIC_RELAXED);
        else
            at = value;
    }
    bool operator()(uint32_t v) {
        if (!inList) {
            if (word >= words || v > occurrences)
                return false;
            left = v;
            inList = v > 0;
            first = true;
            if (!inList)
                ++word;
            return true;
        }
        if (awaitingHead) {
            head = v;
            awaitingHead = false;
        }
        if (v >= occurrences || (!first && v <= previous))
            return false;
        if (listed) {
            uint64_t& bits = (*listed)[v / 64];
            const uint64_t bit = uint64_t(1) << (v % 64);
            if (bits & bit)
                return false;
            bits |= bit;
        }
        first = false;
        previous = v;
        if (all)
            all->set(v, word, shared);
        if (v >= low && v <= high) {
            for (size_t i = 0; i < spans.size(); ++i) {
                if (v >= spans[i].first && v <= spans[i].second)
                    store(found[i][v - spans[i].first], word);
            }
        }
        if (--left == 0) {
            inList = false;
            ++word;
        }
        return true;
    }
};

// Inflates a stored postings section from a point (null: from its start) up to stop bytes of its
// output, handing the output in pieces to take(bytes, count): from a point, the bytes of the
// value it cuts first (from its history). With stop the section's size the stream must end
// there.
template <class Take>
bool inflatePostingsPart(const uint8_t* stored, uint32_t storedSize, uint64_t size,
                         const PostingPoint* from, uint64_t stop, Take take) {
    z_stream stream{};
    uint64_t out = 0;
    if (from) {
        if (storedSize < 2 || inflateInit2(&stream, -MAX_WBITS) != Z_OK)
            return false;
        if (!startAtPoint(stream, stored + 2, storedSize - 2, *from)) {
            inflateEnd(&stream);
            return false;
        }
        out = from->outByte;
        const size_t carried = out % 4;
        if (carried && !take(from->history + kPointHistory - carried, carried)) {
            inflateEnd(&stream);
            return false;
        }
    } else {
        if (inflateInit(&stream) != Z_OK)
            return false;
        stream.next_in = const_cast<Bytef*>(stored);
        stream.avail_in = storedSize;
    }
    thread_local std::vector<uint8_t> buffer;
    buffer.resize(size_t(1) << 16);
    bool ok = false;
    while (out <= stop) {
        if (out == stop && stop < size) {
            ok = true;
            break;
        }
        // Short of the stop no byte past it is made; at the end the stream must stop by itself.
        const uInt room = static_cast<uInt>(
            stop < size ? std::min<uint64_t>(buffer.size(), stop - out) : buffer.size());
        stream.next_out = buffer.data();
        stream.avail_out = room;
        const int status = inflate(&stream, Z_NO_FLUSH);
        const size_t have = room - stream.avail_out;
        out += have;
        if (out > stop || (have && !take(buffer.data(), have)))
            break;
        if (status == Z_STREAM_END) {
            ok = out == size && stop == size;
            break;
        }
        if (status != Z_OK)
            break;  // the input ran out, or the stream is damaged
    }
    inflateEnd(&stream);
    return ok;
}

// A window's walk of postings is split at kept points into parts of at least this many
// inflated bytes, walked side by side (SetWalkPartBytes).
std::atomic<uint64_t> g_walkPartBytes{uint64_t(1) << 18};
constexpr size_t kMostWalkParts = 8;

// The words standing at the occurrences of each span, walking every posting list of a stored
// section 2 without keeping it; each list is checked as a whole load checks it (count, range,
// ascending), and every occurrence of a span must be found.
// With whole, also that no occurrence is listed twice: with the lists' count, range and the
// section's exact size, each is then listed exactly once, as a whole load requires.
// With all, the word at every occurrence is set in it too.
// With starts (points of this section, ascending, not whole), the walk is split at them into
// parts walked side by side, each part's end state checked against the next one's point;
// parts that do not agree so are walked again in one from the start.
bool spanWords(const uint8_t* stored, uint32_t storedSize, uint32_t words, uint32_t occurrences,
               const std::vector<std::pair<uint32_t, uint32_t>>& spans, bool whole,
               std::vector<std::vector<uint32_t>>& found, OccurrenceWords* all,
               const std::vector<PostingPoint>* starts = nullptr) {
    const uint32_t kUnset = SpanWalk::kUnset;
    const uint64_t size = (uint64_t(words) + occurrences) * 4;
    if (!inflatable(size, storedSize))
        return false;
    std::vector<uint64_t> listed(whole ? (size_t(occurrences) + 63) / 64 : 0);
    uint32_t low = UINT32_MAX, high = 0;
    found.assign(spans.size(), std::vector<uint32_t>());
    for (size_t i = 0; i < spans.size(); ++i) {
        found[i].assign(size_t(spans[i].second - spans[i].first) + 1, kUnset);
        low = std::min(low, spans[i].first);
        high = std::max(high, spans[i].second);
    }
    if (all)
        all->reset(occurrences, words);
    auto covered = [&found, kUnset] {
        for (const auto& of : found) {
            for (uint32_t w : of) {
                if (w == kUnset)
                    return false;
            }
        }
        return true;
    };
    if (!whole && starts && !starts->empty()) {
        // Part p walks from its point (the first from the start) up to the next one's value.
        const std::vector<PostingPoint>& points = *starts;
        const size_t parts = points.size() + 1;
        std::vector<SpanWalk> walks;
        for (size_t p = 0; p < parts; ++p) {
            walks.push_back(SpanWalk{spans, found, all, nullptr, words, occurrences, low, high});
            SpanWalk& walk = walks.back();
            walk.shared = true;
            if (p > 0) {
                const PostingPoint& from = points[p - 1];
                walk.word = from.word;
                walk.left = from.left;
                walk.inList = from.inList;
                walk.first = from.inList;
                walk.awaitingHead = from.inList;
            }
        }
        std::vector<char> done(parts, 0);
        // Nothing thrown leaves a part (on a thread of its own it would end the process): a
        // part that fails is walked again with the rest.
        auto walkPart = [&](size_t p) {
            try {
                const PostingPoint* from = p > 0 ? &points[p - 1] : nullptr;
                const uint64_t stop = p + 1 < parts ? points[p].values * 4 : size;
                auto values = values32(std::ref(walks[p]));
                done[p] = inflatePostingsPart(stored, storedSize, size, from, stop,
                                              [&values](const uint8_t* bytes, size_t count) {
                                                  return values(bytes, count);
                                              }) &&
                          values.carriedLength == 0;
            } catch (...) {
                done[p] = false;
            }
        };
        std::vector<std::thread> beside;
        size_t started = 1;
        try {
            for (; started < parts; ++started) beside.emplace_back(walkPart, started);
        } catch (const std::system_error&) {
            // No more threads to be had: the rest on this one.
        }
        walkPart(0);
        for (size_t p = started; p < parts; ++p) walkPart(p);
        for (std::thread& thread : beside) thread.join();
        bool agree = true;
        for (size_t p = 0; agree && p < parts; ++p) {
            const SpanWalk& walk = walks[p];
            agree = done[p] && !walk.awaitingHead;
            if (agree && p + 1 < parts) {
                // It ends in the state the next part starts from, and a list it leaves goes
                // on ascending.
                const PostingPoint& next = points[p];
                agree = walk.word == next.word && walk.left == next.left &&
                        walk.inList == next.inList &&
                        (!next.inList || walk.first || walk.previous < walks[p + 1].head);
            } else if (agree) {
                agree = !walk.inList && walk.word == words;
            }
        }
        if (agree && covered()) {
            g_splitWalks.fetch_add(1, std::memory_order_relaxed);
            return true;
        }
        // Walked again in one: what the parts set is set anew.
        for (size_t i = 0; i < spans.size(); ++i)
            found[i].assign(size_t(spans[i].second - spans[i].first) + 1, kUnset);
        if (all)
            all->reset(occurrences, words);
    }
    SpanWalk walk{spans, found, all, whole ? &listed : nullptr, words, occurrences, low, high};
    auto values = values32(std::ref(walk));
    const bool ok = inflatePieces(
        stored, storedSize, size, size,
        [&values](const uint8_t* bytes, size_t count, uint64_t) { return values(bytes, count); });
    return ok && !walk.inList && walk.word == words && covered();
}

// Of a chunk's kept postings points (ascending), those a walk of its section splits at: parts of
// about the same length, each at least g_walkPartBytes, at most kMostWalkParts; only points
// whose state stands at a whole value's boundary count.
std::vector<PostingPoint> walkStarts(const std::vector<PostingPoint>& points, uint64_t size,
                                     uint32_t storedSize) {
    std::vector<PostingPoint> out;
    const uint64_t parts = std::min<uint64_t>(
        kMostWalkParts,
        size / std::max<uint64_t>(1, g_walkPartBytes.load(std::memory_order_relaxed)));
    if (parts < 2)
        return out;
    uint64_t last = 0;
    for (const PostingPoint& point : points) {
        const uint64_t due = size * (out.size() + 1) / parts;
        if (out.size() + 1 == parts)
            break;
        if (point.outByte < due || point.values * 4 <= last || point.outByte >= size ||
            point.values != point.outByte / 4 || storedSize < 2 || point.inByte > storedSize - 2 ||
            (point.inList && point.left == 0))
            continue;
        out.push_back(point);
        last = point.values * 4;
    }
    return out;
}

// The stored bytes [from, to) of a section that reading ranges from its points needs: from the
// last point before the first range to the first point at or past the end of the last (the
// section's end when none is), where the blocks holding the ranges end.
void neededBytes(const std::vector<SectionPoint>& points,
                 const std::vector<std::pair<uint64_t, uint64_t>>& ranges, uint32_t storedSize,
                 uint32_t& from, uint32_t& to) {
    // Past a point's byte: the bits zlib may take of the next block's start before it stops.
    constexpr uint32_t kLookAhead = 16;
    from = storedSize;
    to = 0;
    for (const auto& range : ranges) {
        const SectionPoint* before = pointBefore(points, range.first);
        const uint64_t start = before ? uint64_t(before->inByte) + 2 : 0;
        from = static_cast<uint32_t>(std::min<uint64_t>(from, start));
        auto after = std::lower_bound(
            points.begin(), points.end(), range.second,
            [](const SectionPoint& p, uint64_t offset) { return p.outByte < offset; });
        const uint64_t end =
            after == points.end() ? storedSize : uint64_t(after->inByte) + 2 + kLookAhead;
        to = std::max(to, static_cast<uint32_t>(std::min<uint64_t>(end, storedSize)));
    }
    from = std::min(from, to);
}

// One chunk's spans: the words standing there (found), their positions and chapters (as
// stored bytes) and the chunk's words and names (in whole). With checkAll every check a whole
// load makes of the chunk is made, its sections streamed through and not kept; else only those
// of what is read (the spans' sections inflated only up to the last span). Without spans the
// chunk is only checked. Positions and chapters start from the kept points (when not checkAll),
// only their stored bytes from there read, and with checkAll the block boundaries they pass are
// added to made. With known (not checkAll) the words at the spans come from it, the postings
// neither read nor walked; else, with making, the walk sets the word at every occurrence there,
// and with splitAt (points of the postings, not checkAll) it is split at them into parts
// walked side by side.
bool readChunkSpans(int fd, const QzIndexHeader& header,
                    const std::vector<std::pair<uint32_t, uint32_t>>& spans, bool checkAll,
                    const SectionPoints* points, SectionPoints& made, DictionaryData& whole,
                    std::vector<std::vector<uint32_t>>& found,
                    std::vector<std::vector<uint8_t>>& positions,
                    std::vector<std::vector<uint8_t>>& chapters,
                    const OccurrenceWords* known = nullptr, OccurrenceWords* making = nullptr,
                    const std::vector<PostingPoint>* splitAt = nullptr) {
    const uint32_t words = header.get(DataSet::kWordCount);
    const uint32_t occurrences = header.get(DataSet::kOccurrenceCount);
    for (const auto& span : spans) {
        if (span.first > span.second || span.second >= occurrences)
            return false;
    }
    const uint32_t sizes[6] = {
        header.get(DataSet::kWordsSize),        header.get(DataSet::kPostingsSize),
        header.get(DataSet::kPositionsSize),    header.get(DataSet::kPageNamesSize),
        header.get(DataSet::kChapterNamesSize), header.get(DataSet::kChaptersSize)};
    const uint64_t positionBytes = uint64_t(occurrences) * sizeof(dpdoc::PagePosition);
    if (!inflatable(positionBytes, sizes[2]) || !inflatable(uint64_t(occurrences) * 4, sizes[5]))
        return false;
    if (checkAll)
        known = nullptr;
    uint64_t offsets[6];
    offsets[0] = header.get(DataSet::kFirstSectionOffset);
    for (int i = 1; i < 6; ++i) offsets[i] = offsets[i - 1] + sizes[i - 1];
    // Read into memory that is not cleared first, and given back after: a thread's own buffer
    // would keep the largest chunk it ever read.
    // (Only this thread reads parts: the thread beside reads the whole sections already read.)
    std::vector<std::unique_ptr<uint8_t[]>> held;
    auto readPart = [&](uint64_t offset, uint64_t length) -> const uint8_t* {
        held.emplace_back(new uint8_t[std::max<uint64_t>(length, 1)]);
        return readAt(fd, held.back().get(), length, offset) ? held.back().get() : nullptr;
    };
    const uint8_t* section[6] = {};
    if (checkAll) {
        // Every section is streamed through.
        section[0] = readPart(offsets[0], header.get(DataSet::kSectionTotal));
        if (!section[0])
            return false;
        for (int i = 1; i < 6; ++i) section[i] = section[i - 1] + sizes[i - 1];
    } else {
        // The words (and the postings, to walk), then the names; the positions and chapters
        // as far as their spans need.
        section[0] = readPart(offsets[0], uint64_t(sizes[0]) + (known ? 0 : sizes[1]));
        section[3] = readPart(offsets[3], uint64_t(sizes[3]) + sizes[4]);
        if (!section[0] || !section[3])
            return false;
        section[1] = known ? nullptr : section[0] + sizes[0];
        section[4] = section[3] + sizes[3];
    }

    std::vector<std::pair<uint64_t, uint64_t>> positionRanges, chapterRanges;
    for (const auto& span : spans) {
        positionRanges.emplace_back(uint64_t(span.first) * sizeof(dpdoc::PagePosition),
                                    (uint64_t(span.second) + 1) * sizeof(dpdoc::PagePosition));
        chapterRanges.emplace_back(uint64_t(span.first) * 4, (uint64_t(span.second) + 1) * 4);
    }
    // Section i's ranges: checked whole, or from the kept points with the stored bytes they
    // need, else (the points do not work) from the whole stored section.
    auto spanned = [&](int i, uint64_t size,
                       const std::vector<std::pair<uint64_t, uint64_t>>& ranges,
                       std::vector<std::vector<uint8_t>>& outs, auto check,
                       const std::vector<SectionPoint>* kept, std::vector<SectionPoint>* into) {
        if (checkAll)
            return inflateRanges(section[i], sizes[i], size, ranges, outs, true, check, nullptr,
                                 into);
        if (kept && !kept->empty() && !ranges.empty()) {
            uint32_t from = 0, to = 0;
            neededBytes(*kept, ranges, sizes[i], from, to);
            const uint8_t* part = readPart(offsets[i] + from, to - from);
            if (part && inflateRanges(part, to - from, size, ranges, outs, false, check, kept,
                                      nullptr, from))
                return true;
        }
        const uint8_t* all = readPart(offsets[i], sizes[i]);
        return all && inflateRanges(all, sizes[i], size, ranges, outs, false, check, kept, nullptr);
    };
    auto readPositions = [&]() {
        try {
            return spanned(2, positionBytes, positionRanges, positions, AnyValue(),
                           points ? &points->positions : nullptr, &made.positions);
        } catch (const std::bad_alloc&) {
            return false;
        }
    };
    // The words at the spans from the kept ones.
    auto knownWords = [&]() {
        found.assign(spans.size(), std::vector<uint32_t>());
        for (size_t i = 0; i < spans.size(); ++i) {
            for (uint32_t k = spans[i].first; k <= spans[i].second; ++k) {
                const uint32_t word = known->at(k);
                if (word >= words)
                    return false;
                found[i].push_back(word);
            }
        }
        return true;
    };
    // Checked whole, the positions (the largest section, six times the postings) inflate on a
    // thread of their own beside the other sections: a large book's wait is the positions'.
    bool positionsRead = false;
    std::thread beside;
    if (checkAll && sizes[2] >= kPositionsBeside) {
        try {
            beside = std::thread([&] { positionsRead = readPositions(); });
        } catch (const std::system_error&) {
            // No thread to be had: read after the others.
        }
    }
    std::string failure;
    const uint32_t chapterNames = header.get(DataSet::kChapterNameCount);
    bool ok = false;
    try {
        ok = parseWordSection(section[0], sizes[0], words, whole, failure) &&
             (known ? knownWords()
                    : spanWords(section[1], sizes[1], words, occurrences, spans, checkAll, found,
                                making, splitAt)) &&
             inflateNames("4 (page names)", section[3], sizes[3],
                          header.get(DataSet::kPageNameCount), whole.m_pageNameText,
                          whole.m_pageNames, failure) &&
             inflateNames("5 (chapter names)", section[4], sizes[4], chapterNames,
                          whole.m_chapterNameText, whole.m_chapterNames, failure) &&
             spanned(
                 5, uint64_t(occurrences) * 4, chapterRanges, chapters,
                 [chapterNames](uint32_t chapter) {
                     return chapter == kNoChapter || chapter < chapterNames;
                 },
                 points ? &points->chapters : nullptr, &made.chapters);
    } catch (const std::bad_alloc&) {
        ok = false;  // the thread beside still reads the buffer
    } catch (...) {
        if (beside.joinable())
            beside.join();
        throw;
    }
    if (beside.joinable())
        beside.join();
    else
        positionsRead = ok && readPositions();
    return ok && positionsRead;
}

// With keepWords (of a version that passed, or passes the checks now), the words at the
// chunk's occurrences that its walk finds are kept for its later windows.
bool readWindows(int fd, const std::string& path, const IndexFileKey& version, size_t chunkIndex,
                 const std::vector<std::pair<uint32_t, uint32_t>>& spans, bool checkAll,
                 bool keepWords, std::vector<std::shared_ptr<const DictionaryData>>& out) {
    struct stat status;
    if (::fstat(fd, &status) != 0 || !(keyOf(status) == version))
        return false;
    std::vector<QzIndexHeader> headers;
    std::string failure;
    DocumentSearch reader(std::string(), std::string(), nullptr);
    if (!reader.LoadChunkHeaders(fd, headers, failure))
        return false;
    const QzIndexHeader* header = nullptr;
    size_t withText = 0;
    // What the checks make of each chunk, kept once every check passed.
    std::vector<std::shared_ptr<KeptSpans>> made;
    auto making = [&](const QzIndexHeader& each) {
        made.push_back(std::make_shared<KeptSpans>());
        made.back()->first = headers.front();
        made.back()->own = each;
        return &made.back()->points;
    };
    for (const QzIndexHeader& each : headers) {
        if (!holdsText(each))
            continue;
        if (withText++ == chunkIndex) {
            header = &each;
            if (checkAll)
                making(each);
        } else if (checkAll) {
            // A whole load refuses the file for any chunk's fault.
            DictionaryData unkept;
            std::vector<std::vector<uint32_t>> noWords;
            std::vector<std::vector<uint8_t>> noPositions, noChapters;
            if (!readChunkSpans(fd, each, {}, true, nullptr, *making(each), unkept, noWords,
                                noPositions, noChapters))
                return false;
        }
    }
    if (!header)
        return false;
    // Points of this version's chunk, while the file's headers are those they came with.
    std::shared_ptr<const KeptSpans> points;
    std::shared_ptr<const OccurrenceWords> known;
    // Where the walk of a long postings section splits, from the points reads of this version
    // kept, while the headers they were read with still stand.
    std::vector<PostingPoint> starts;
    if (!checkAll) {
        std::lock_guard<std::mutex> lock(g_keptMutex);
        points = kept().spansOf(path, version, chunkIndex);
        known = kept().wordsAtOf(path, version, chunkIndex);
        const KeptEntry* entry = known ? nullptr : kept().find(path, version);
        if (entry && chunkIndex < entry->words.size() && chunkIndex < entry->points.size() &&
            std::memcmp(entry->words.front()->m_header.bytes, headers.front().bytes, kHeaderSize) ==
                0 &&
            std::memcmp(entry->words[chunkIndex]->m_header.bytes, header->bytes, kHeaderSize) ==
                0) {
            const uint64_t size = (uint64_t(header->get(DataSet::kWordCount)) +
                                   header->get(DataSet::kOccurrenceCount)) *
                                  4;
            starts =
                walkStarts(entry->points[chunkIndex], size, header->get(DataSet::kPostingsSize));
        }
    }
    auto standing = [&](const QzIndexHeader& first, const QzIndexHeader& own) {
        return std::memcmp(first.bytes, headers.front().bytes, kHeaderSize) == 0 &&
               std::memcmp(own.bytes, header->bytes, kHeaderSize) == 0;
    };
    if (points && !standing(points->first, points->own))
        points.reset();
    if (known && !standing(known->first, known->own))
        known.reset();
    std::shared_ptr<OccurrenceWords> mapping;
    if (!known && keepWords) {
        mapping = std::make_shared<OccurrenceWords>();
        mapping->first = headers.front();
        mapping->own = *header;
    }
    DictionaryData whole;
    std::vector<std::vector<uint32_t>> found;
    std::vector<std::vector<uint8_t>> positions, chapters;
    SectionPoints unused;
    if (!readChunkSpans(fd, *header, spans, checkAll, points ? &points->points : nullptr,
                        checkAll ? made[chunkIndex]->points : unused, whole, found, positions,
                        chapters, known.get(), mapping.get(), starts.empty() ? nullptr : &starts))
        return false;
    if (known)
        g_mappedWindows.fetch_add(1, std::memory_order_relaxed);

    auto names = [](const std::vector<char>& text, const std::vector<const char*>& from,
                    std::vector<char>& copy, std::vector<const char*>& to) {
        copy = text;
        to.clear();
        for (const char* name : from) to.push_back(copy.data() + (name - text.data()));
    };
    const uint32_t chapterNames = header->get(DataSet::kChapterNameCount);
    out.clear();
    for (size_t i = 0; i < spans.size(); ++i) {
        auto window = std::make_shared<DictionaryData>();
        window->m_header = *header;
        window->m_windowBase = spans[i].first;
        const size_t length = found[i].size();
        window->m_occurrencePositions.resize(length);
        std::memcpy(window->m_occurrencePositions.data(), positions[i].data(),
                    length * sizeof(dpdoc::PagePosition));
        window->m_occurrenceChapters.resize(length);
        std::memcpy(window->m_occurrenceChapters.data(), chapters[i].data(), length * 4);
        for (uint32_t chapter : window->m_occurrenceChapters) {
            if (chapter != kNoChapter && chapter >= chapterNames)
                return false;
        }
        // The span's words, each once, as wide characters.
        std::map<uint32_t, uint32_t> local;
        for (uint32_t word : found[i]) {
            auto placed = local.emplace(word, static_cast<uint32_t>(local.size()));
            if (placed.second) {
                window->m_wideStarts.push_back(static_cast<uint32_t>(window->m_wideText.size()));
                for (char32_t c : qzkit::fromUtf8(whole.m_wordList[word]))
                    window->m_wideText.push_back(static_cast<wchar_t>(c));
            }
            window->m_occurrenceWords.push_back(placed.first->second);
        }
        window->m_wideStarts.push_back(static_cast<uint32_t>(window->m_wideText.size()));
        names(whole.m_pageNameText, whole.m_pageNames, window->m_pageNameText, window->m_pageNames);
        names(whole.m_chapterNameText, whole.m_chapterNames, window->m_chapterNameText,
              window->m_chapterNames);
        out.push_back(std::move(window));
    }
    if (checkAll)
        keepSpans(path, version, made);
    if (mapping) {
        std::lock_guard<std::mutex> lock(g_keptMutex);
        kept().keepWordsAt(path, version, chunkIndex, std::move(mapping));
    }
    return true;
}

}  // namespace

namespace {

bool readWindowsOf(const std::string& path, const IndexFileKey& version, size_t chunkIndex,
                   const std::vector<std::pair<uint32_t, uint32_t>>& spans, bool checkAll,
                   bool keepWords, std::vector<std::shared_ptr<const DictionaryData>>& out) {
    out.clear();
    if (spans.empty() || spans.size() > kMostWindows)
        return false;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = false;
    try {
        ok = readWindows(fd, path, version, chunkIndex, spans, checkAll, keepWords, out);
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    ::close(fd);
    if (!ok)
        out.clear();
    else
        g_windowReads.fetch_add(1, std::memory_order_relaxed);
    return ok;
}

}  // namespace

namespace {

// Windows of a version that passed; with checkNew, of one not yet passed too, checked now as a
// whole load checks it (it then counts as passed). A process that answers one search keeps
// nothing for the next.
bool readWindowsChecking(const std::string& path, const IndexFileKey& version, size_t chunkIndex,
                         const std::vector<std::pair<uint32_t, uint32_t>>& spans, bool checkNew,
                         std::vector<std::shared_ptr<const DictionaryData>>& out) {
    const bool keep = !g_oneSearch.load(std::memory_order_relaxed);
    // A version a process before this one checked counts as passed once the file's CRC is
    // that of its record.
    if (isPassed(path, version) || adoptRecord(path, version))
        return readWindowsOf(path, version, chunkIndex, spans, false, keep, out);
    // A version not yet read in this process is checked as a whole load checks it, the
    // sections streamed through: the windows of its later Results need that no more.
    if (!checkNew || !readWindowsOf(path, version, chunkIndex, spans, true, keep, out))
        return false;
    markPassed(path, version);
    saveRecord(path, version, true);
    return true;
}

}  // namespace

bool ReadWindows(const std::string& path, const IndexFileKey& version, size_t chunkIndex,
                 const std::vector<std::pair<uint32_t, uint32_t>>& spans,
                 std::vector<std::shared_ptr<const DictionaryData>>& out) {
    return readWindowsChecking(path, version, chunkIndex, spans,
                               g_oneSearch.load(std::memory_order_relaxed), out);
}

bool ReadWindowsChecked(const std::string& path, const IndexFileKey& version, size_t chunkIndex,
                        const std::vector<std::pair<uint32_t, uint32_t>>& spans,
                        std::vector<std::shared_ptr<const DictionaryData>>& out) {
    return readWindowsChecking(path, version, chunkIndex, spans, true, out);
}

bool ReadWindowsAlone(const std::string& path, const IndexFileKey& version, size_t chunkIndex,
                      const std::vector<std::pair<uint32_t, uint32_t>>& spans,
                      std::vector<std::shared_ptr<const DictionaryData>>& out) {
    return readWindowsOf(path, version, chunkIndex, spans, false, false, out);
}

void KeepLoadedWords(const std::string& path, const IndexFileKey& version, size_t chunkIndex,
                     const DictionaryData& chunk) {
    const uint32_t occurrences = chunk.occurrenceCount();
    const uint32_t words = chunk.wordCount();
    if (g_oneSearch.load(std::memory_order_relaxed) || chunk.m_windowBase != 0 ||
        chunk.m_occurrenceWords.size() != occurrences)
        return;
    {
        std::lock_guard<std::mutex> lock(g_keptMutex);
        if (kept().wordsAtOf(path, version, chunkIndex))
            return;
    }
    // The headers it is kept with, as the file has them now (the chunk's own must be those).
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat status;
    std::vector<QzIndexHeader> headers;
    std::string failure;
    DocumentSearch reader(std::string(), std::string(), nullptr);
    const bool read = ::fstat(fd, &status) == 0 && keyOf(status) == version &&
                      reader.LoadChunkHeaders(fd, headers, failure);
    ::close(fd);
    if (!read)
        return;
    const QzIndexHeader* own = nullptr;
    size_t withText = 0;
    for (const QzIndexHeader& each : headers) {
        if (holdsText(each) && withText++ == chunkIndex)
            own = &each;
    }
    if (!own || std::memcmp(own->bytes, chunk.m_header.bytes, kHeaderSize) != 0)
        return;
    auto made = std::make_shared<OccurrenceWords>();
    made->first = headers.front();
    made->own = *own;
    made->reset(occurrences, words);
    for (uint32_t k = 0; k < occurrences; ++k) {
        const uint32_t word = chunk.m_occurrenceWords[k];
        if (word >= words)
            return;
        made->set(k, word);
    }
    std::lock_guard<std::mutex> lock(g_keptMutex);
    kept().keepWordsAt(path, version, chunkIndex, std::move(made));
}

bool CurrentVersion(const std::string& path, IndexFileKey& version) {
    struct stat status;
    if (::stat(path.c_str(), &status) != 0)
        return false;
    version = keyOf(status);
    return true;
}

std::string IndexRefusal(const std::string& path) {
    struct stat status;
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::string();
    {
        std::lock_guard<std::mutex> lock(g_cacheMutex);
        auto it = cache().entries.find(path);
        if (it != cache().entries.end() && it->second.key == keyOf(status))
            return it->second.index->failure;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return describe("cannot be opened: %s", std::strerror(errno));
    std::vector<QzIndexHeader> headers;
    std::string failure;
    DocumentSearch(std::string(), path, nullptr).LoadChunkHeaders(fd, headers, failure);
    ::close(fd);
    return failure;
}

std::shared_ptr<const DictionaryData> HitSource::chunk() const {
    {
        std::lock_guard<std::mutex> lock(m_seenMutex);
        if (std::shared_ptr<const DictionaryData> held = m_seen.lock())
            return held;
    }
    std::shared_ptr<const LoadedIndex> file = LoadVersion(path, version);
    if (!file || chunkIndex >= file->chunks.size())
        return nullptr;
    std::lock_guard<std::mutex> lock(m_seenMutex);
    m_seen = file->chunks[chunkIndex];
    return file->chunks[chunkIndex];
}

void SetQueriesReadWholeFiles(bool whole) {
    g_wholeFiles.store(whole, std::memory_order_relaxed);
}

bool QueriesReadWholeFiles() {
    return g_wholeFiles.load(std::memory_order_relaxed);
}

void SetOneSearchProcess(bool once) {
    g_oneSearch.store(once, std::memory_order_relaxed);
}

void SetIndexCacheLimit(size_t bytes) {
    std::lock_guard<std::mutex> lock(g_cacheMutex);
    g_cacheLimit = bytes;
    cache().trim(g_cacheLimit);
}

size_t IndexCacheLimit() {
    std::lock_guard<std::mutex> lock(g_cacheMutex);
    return g_cacheLimit;
}

void SetPostingsCacheLimit(size_t bytes) {
    std::lock_guard<std::mutex> lock(g_keptMutex);
    g_keptLimit = bytes;
    kept().trim(g_keptLimit);
}

size_t PostingsCacheLimit() {
    std::lock_guard<std::mutex> lock(g_keptMutex);
    return g_keptLimit;
}

void SetWalkPartBytes(uint64_t bytes) {
    g_walkPartBytes.store(std::max<uint64_t>(1, bytes), std::memory_order_relaxed);
}

void ClearIndexCache() {
    FlushVersionRecords();
    {
        std::lock_guard<std::mutex> lock(g_keptMutex);
        kept().clear();
    }
    {
        std::lock_guard<std::mutex> lock(g_probeMutex);
        probes().clear();
    }
    {
        std::lock_guard<std::mutex> lock(g_recordMutex);
        g_recordStates.clear();
        g_recordRefused.clear();
    }
    std::lock_guard<std::mutex> lock(g_cacheMutex);
    cache().clear();
    g_passed.clear();
}

void SetVersionRecords(bool use) {
    g_records.store(use, std::memory_order_relaxed);
}

bool VersionRecordsOn() {
    return g_records.load(std::memory_order_relaxed);
}

IndexCacheStats GetIndexCacheStats() {
    FlushVersionRecords();
    std::lock_guard<std::mutex> lock(g_cacheMutex);
    IndexCacheStats stats;
    stats.loads = cache().loads;
    stats.hits = cache().hits;
    stats.bytes = cache().bytes;
    stats.files = cache().entries.size();
    std::lock_guard<std::mutex> probeLock(g_probeMutex);
    stats.probes = probes().made;
    stats.postings = g_postingReads.load(std::memory_order_relaxed);
    stats.probeBytes = probes().bytes;
    std::lock_guard<std::mutex> keptLock(g_keptMutex);
    stats.keptHits = g_keptHits.load(std::memory_order_relaxed);
    stats.unopened = g_unopened.load(std::memory_order_relaxed);
    stats.keptBytes = kept().bytes;
    stats.keptFiles = kept().entries.size();
    for (const auto& entry : kept().entries) {
        for (const auto& chunk : entry.second.points) stats.keptPoints += chunk.size();
    }
    stats.resumed = g_resumedReads.load(std::memory_order_relaxed);
    stats.resumedInsideBlocks = g_resumedInside.load(std::memory_order_relaxed);
    stats.postingsInflated = g_postingsInflated.load(std::memory_order_relaxed);
    stats.walkedOn = g_walkedOn.load(std::memory_order_relaxed);
    stats.rangedPostings = g_rangedPostings.load(std::memory_order_relaxed);
    stats.postingsBytesRead = g_postingsBytesRead.load(std::memory_order_relaxed);
    stats.windows = g_windowReads.load(std::memory_order_relaxed);
    stats.mappedWindows = g_mappedWindows.load(std::memory_order_relaxed);
    stats.splitWalks = g_splitWalks.load(std::memory_order_relaxed);
    stats.keptLookups = g_keptLookups.load(std::memory_order_relaxed);
    stats.resumedSpans = g_resumedSpans.load(std::memory_order_relaxed);
    stats.recordsUsed = g_recordsUsed.load(std::memory_order_relaxed);
    stats.recordsWritten = g_recordsWritten.load(std::memory_order_relaxed);
    return stats;
}

}  // namespace QzIndexer
