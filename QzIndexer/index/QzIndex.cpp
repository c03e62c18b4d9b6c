#include "QzIndex.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <new>
#include <string_view>

#include "ChapterLookup.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "sections are stored as the memory of a little-endian machine holds them");

namespace QzIndexer {
namespace {

constexpr size_t kPositionSize = sizeof(dpdoc::PagePosition);
static_assert(kPositionSize == 24, "a stored position is 24 bytes");
constexpr size_t kPiecePositions = kDeflatePieceBytes / kPositionSize;
static_assert(kDeflatePieceBytes % kPositionSize == 0, "whole positions a piece");
// Positions that inflate on their own, to place the start of a chapter among them.
constexpr size_t kGroupPositions = 64;
static_assert(kPiecePositions % kGroupPositions == 0, "whole groups a piece");
// A book with up to this many bytes of positions keeps them raw beside the deflated ones when
// its chapters are found after the walk: they are then read, not inflated again.
constexpr size_t kRawPositionsBudget = size_t(2) << 20;

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The names, each up to a NUL it may hold (the section's names end at NULs), deflated.
bool deflateNames(const std::vector<std::string>& names, StoredBytes& out) {
    std::vector<uint8_t> raw;
    size_t total = 0;
    for (const std::string& name : names) total += std::strlen(name.c_str()) + 1;
    raw.reserve(total);
    for (const std::string& name : names) {
        const char* text = name.c_str();
        raw.insert(raw.end(), text, text + std::strlen(text) + 1);
    }
    out.parts.assign(1, std::vector<uint8_t>());
    return DeflateText(raw.data(), raw.size(), out.parts[0]);
}

// Word numbers per occurrence in blocks that never move: growing copies nothing and holds no
// room beyond one block.
class OccurrenceWords {
  public:
    // Where the next words go, room of them one after another (at least one).
    uint32_t* space(size_t& room) {
        if (m_inLast == kBlock) {
            m_blocks.emplace_back(new uint32_t[kBlock]);
            m_last = m_blocks.back().get();
            m_inLast = 0;
        }
        room = kBlock - m_inLast;
        return m_last + m_inLast;
    }
    // The words written at space, no more than its room.
    void added(size_t n) { m_inLast += n; }
    // f(words, n) for the words of each block in turn, of count in all; false as soon as f is.
    template <typename F>
    bool forEachBlock(uint64_t count, F f) const {
        for (size_t b = 0; b < m_blocks.size() && count > 0; ++b) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(count, kBlock));
            if (!f(m_blocks[b].get(), n))
                return false;
            count -= n;
        }
        return true;
    }
    void clear() {
        std::vector<std::unique_ptr<uint32_t[]>>().swap(m_blocks);
        m_last = nullptr;
        m_inLast = kBlock;
    }

  private:
    static constexpr size_t kShift = 16;
    static constexpr size_t kBlock = size_t(1) << kShift;
    std::vector<std::unique_ptr<uint32_t[]>> m_blocks;
    uint32_t* m_last = nullptr;  // the last block
    size_t m_inLast = kBlock;
};

inline uint64_t loadWord(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

inline uint32_t loadHalf(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The first n bytes (up to eight) as the low bytes of a word, the rest zero. Fixed-size loads
// that overlap: a copy of a variable length is a library call.
inline uint64_t loadShort(const char* p, size_t n) {
    if (n >= 8)
        return loadWord(p);
    if (n >= 4) {
        return loadHalf(p) | static_cast<uint64_t>(loadHalf(p + n - 4)) << (8 * (n - 4));
    }
    if (n == 0)
        return 0;
    const auto byte = [p](size_t k) { return static_cast<uint64_t>(static_cast<uint8_t>(p[k])); };
    return byte(0) | byte(n / 2) << (8 * (n / 2)) | byte(n - 1) << (8 * (n - 1));
}

// The last 1..7 bytes of a text as the low bytes of a word, the rest of it all ones.
inline uint64_t loadTail(const char* p, size_t n) {
    return loadShort(p, n) | ~uint64_t(0) << (8 * n);
}

// The high bit of each zero byte of v set, and maybe of bytes above the lowest zero: the lowest
// bit set marks the first zero byte exactly.
inline uint64_t zeroBytes(uint64_t v) {
    return (v - 0x0101010101010101ull) & ~v & 0x8080808080808080ull;
}

inline bool hasZeroByte(uint64_t v) {
    return zeroBytes(v) != 0;
}

// The length up to the first NUL byte.
inline size_t lengthBeforeNul(const char* text, size_t length) {
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        if (hasZeroByte(loadWord(text + i)))
            break;
    }
    if (i < length &&
        hasZeroByte(i + 8 <= length ? loadWord(text + i) : loadTail(text + i, length - i))) {
        const void* nul = std::memchr(text + i, 0, length - i);
        if (nul)
            return static_cast<size_t>(static_cast<const char*>(nul) - text);
    }
    return length;
}

inline uint64_t mix(uint64_t x) {
    x ^= x >> 32;
    x *= 0xD6E8FEB86659FD93ull;
    x ^= x >> 32;
    return x;
}

// A word at a time; texts of any length, the length mixed in.
inline uint64_t hashText(const char* text, size_t length) {
    uint64_t h = 0x9E3779B97F4A7C15ull * (length + 1);
    size_t i = 0;
    for (; i + 8 <= length; i += 8) h = mix(h ^ loadWord(text + i)) + i;
    if (i < length)
        h = mix(h ^ loadTail(text + i, length - i));
    return h;
}

inline bool sameText(const char* a, const char* b, size_t length) {
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        if (loadWord(a + i) != loadWord(b + i))
            return false;
    }
    return i == length || loadTail(a + i, length - i) == loadTail(b + i, length - i);
}

}  // namespace

// The distinct units, numbered in order of first occurrence, in an open-addressing table whose
// slots hold each unit's first eight bytes and length: a lookup of a short unit reads one slot.
// How often each unit stands is counted once the walk is over.
class QzIndex::Dictionary {
  public:
    Dictionary() : m_slots(1 << 12), m_mask((1 << 12) - 1) {}

    // The hash a unit's search starts from, given its first eight bytes (zero past its end).
    static uint64_t hashOf(const char* text, size_t length, uint64_t prefix) {
        // A unit of up to eight bytes is its prefix and length.
        return length <= 8 ? mix(prefix ^ 0x9E3779B97F4A7C15ull * (length + 1))
                           : hashText(text, length);
    }
    // Brings in the slot of a hash a few units ahead: in a batch the table is the only thing
    // read at random, and waiting for it was the numbering's largest cost.
    void prefetch(uint64_t hash) const {
        __builtin_prefetch(&m_slots[static_cast<size_t>(hash) & m_mask]);
    }

    uint32_t add(const char* text, size_t length, uint64_t prefix, uint64_t hash) {
        return lookUp(text, length, prefix, hash);
    }
    // Units of one byte (punctuation, digits, single letters) are many, about half of a book's:
    // a table of their own, and no hash but for the first of each.
    uint32_t addSingle(const char* text) {
        uint32_t& single = m_single[static_cast<uint8_t>(text[0])];
        if (single == 0) {
            const uint64_t prefix = static_cast<uint8_t>(text[0]);
            single = lookUp(text, 1, prefix, hashOf(text, 1, prefix)) + 1;
        }
        return single - 1;
    }

    size_t size() const { return m_hashes.size(); }
    std::string_view word(uint32_t id) const {
        return std::string_view(m_arena.data() + m_offsets[id], m_offsets[id + 1] - m_offsets[id]);
    }
    size_t bytes() const { return m_arena.size(); }
    // The occurrences of each unit, counted as they are numbered.
    std::vector<uint32_t>& counts() { return m_counts; }
    // The numbers of the units in the byte order of their texts: first by their first eight
    // bytes as one number (no unit holds a NUL, so a shorter unit that begins another comes
    // first), then by the rest.
    std::vector<uint32_t> byteOrder() const {
        struct Keyed {
            uint64_t key;
            uint32_t id;
        };
        std::vector<Keyed> keyed(size());
        for (uint32_t id = 0; id < keyed.size(); ++id) {
            const std::string_view text = word(id);
            keyed[id] = Keyed{__builtin_bswap64(loadShort(text.data(), text.size())), id};
        }
        std::sort(keyed.begin(), keyed.end(), [this](const Keyed& a, const Keyed& b) {
            if (a.key != b.key)
                return a.key < b.key;
            const std::string_view x = word(a.id), y = word(b.id);
            return x.substr(std::min<size_t>(8, x.size())) <
                   y.substr(std::min<size_t>(8, y.size()));
        });
        std::vector<uint32_t> order(keyed.size());
        for (size_t k = 0; k < keyed.size(); ++k) order[k] = keyed[k].id;
        return order;
    }

    OccurrenceWords occurrenceWords;

  private:
    struct Slot {
        uint64_t prefix = 0;  // the first eight bytes, zero beyond the unit's end
        uint32_t id = 0;      // the unit's number plus one; 0 for an empty slot
        uint32_t length = 0;  // a unit over 4 GiB is refused before it gets here
    };

    // Inline where it is asked for: the units seen before, most of them, take a few loads and
    // compares; a new one is added out of line.
    __attribute__((always_inline)) uint32_t lookUp(const char* text, size_t length, uint64_t prefix,
                                                   uint64_t hash) {
        size_t slot = static_cast<size_t>(hash) & m_mask;
        for (;;) {
            const Slot& entry = m_slots[slot];
            if (entry.id == 0)
                break;
            if (entry.prefix == prefix && entry.length == length &&
                (length <= 8 ||
                 sameText(m_arena.data() + m_offsets[entry.id - 1] + 8, text + 8, length - 8))) {
                return entry.id - 1;
            }
            slot = (slot + 1) & m_mask;
        }
        return insert(text, length, prefix, hash, slot);
    }

    __attribute__((noinline)) uint32_t insert(const char* text, size_t length, uint64_t prefix,
                                              uint64_t hash, size_t slot) {
        const uint32_t id = static_cast<uint32_t>(m_hashes.size());
        m_arena.insert(m_arena.end(), text, text + length);
        m_offsets.push_back(m_arena.size());
        m_hashes.push_back(hash);
        m_counts.push_back(0);
        m_slots[slot] = Slot{prefix, id + 1, static_cast<uint32_t>(length)};
        if (m_hashes.size() * 2 > m_slots.size())
            grow();
        return id;
    }

    void grow() {
        std::vector<Slot> slots(m_slots.size() * 2);
        const size_t mask = slots.size() - 1;
        for (const Slot& entry : m_slots) {
            if (entry.id == 0)
                continue;
            size_t slot = static_cast<size_t>(m_hashes[entry.id - 1]) & mask;
            while (slots[slot].id != 0) slot = (slot + 1) & mask;
            slots[slot] = entry;
        }
        m_slots.swap(slots);
        m_mask = mask;
    }

    std::vector<char> m_arena;
    std::vector<size_t> m_offsets{0};
    std::vector<uint64_t> m_hashes;
    std::vector<uint32_t> m_counts;
    std::vector<Slot> m_slots;
    size_t m_mask;
    uint32_t m_single[256] = {};  // the number plus one of each unit of one byte, 0 before it
};

// Section 6 in pieces of the usual size, each handed on when full: a piece is sized once and
// filled through a cursor, cheap for the runs of one chapter and for single values alike.
class QzIndex::ChapterPieces {
  public:
    explicit ChapterPieces(RecordStream& stream) : m_stream(stream) { start(); }

    static uint32_t code(int chapter) {
        return chapter < 0 ? kNoChapter : static_cast<uint32_t>(chapter);
    }
    void put(uint32_t value) {
        m_values[m_filled++] = value;
        if (m_filled == kValues)
            handOn();
    }
    void put(uint32_t value, size_t count) {
        while (count > 0) {
            const size_t n = std::min(count, kValues - m_filled);
            std::fill_n(m_values + m_filled, n, value);
            m_filled += n;
            count -= n;
            if (m_filled == kValues)
                handOn();
        }
    }
    void end() { m_stream.add(std::move(m_raw), m_filled * 4, true); }

  private:
    static constexpr size_t kValues = kDeflatePieceBytes / 4;

    void start() {
        m_raw.reset(new uint8_t[kDeflatePieceBytes]);  // not cleared: filled a value at a time
        m_values = reinterpret_cast<uint32_t*>(m_raw.get());
        m_filled = 0;
    }
    void handOn() {
        m_stream.add(std::move(m_raw), kDeflatePieceBytes, false);
        start();
    }

    RecordStream& m_stream;
    std::unique_ptr<uint8_t[]> m_raw;
    uint32_t* m_values = nullptr;
    size_t m_filled = 0;
};

QzIndex::QzIndex(WorkerPool* pool, const std::atomic<bool>* cancel)
    : m_pool(pool),
      m_cancel(cancel),
      m_piece(new uint8_t[kDeflatePieceBytes]),
      m_positions(pool, kPositionSize, kGroupPositions),
      m_postings(pool, 4, 0, true),
      m_dictionary(new Dictionary) {
    if (m_pool)
        m_worker = std::thread([this] { dictionaryThread(); });
}

QzIndex::~QzIndex() {
    if (m_worker.joinable()) {
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            m_closing = true;
        }
        m_queueChanged.notify_all();
        m_worker.join();
    }
    m_positions.wait();
    m_postings.wait();
}

void QzIndex::placeChaptersAhead(const std::vector<double>& pages,
                                 std::function<bool(size_t, dpdoc::PagePosition&)> placer) {
    if (m_occurrences != 0)
        return;
    m_ahead.reset(new ChaptersAhead(pages, std::move(placer)));
    m_aheadStream.reset(new RecordStream(m_pool, 4));
    m_aheadPieces.reset(new ChapterPieces(*m_aheadStream));
}

QzIndex::Batch::Batch()
    : bytes(new char[kUnits * 8 + 16]), room(kUnits * 8 + 16), ends(new uint32_t[kUnits]) {}

// A short unit (most are) goes in as one word, the batch's room past its units kept for it; the
// rest out of line.
template <bool shortLoad>
inline void QzIndex::Batch::append(const char* text, size_t length) {
    if (__builtin_expect(length > 8, 0)) {
        appendLong(text, length);
        return;
    }
    // The bytes past the unit, all ones (two shifts: one of 64 bits would be none).
    const uint64_t past = (~uint64_t(0) << (4 * length)) << (4 * length);
    // What a source's bytes past the unit hold goes into the batch's room past it, where the
    // next unit's bytes go and whence the numbering takes the unit's own alone.
    uint64_t word = shortLoad ? loadWord(text) : loadShort(text, length);
    // A NUL ends the unit (the word section cannot hold one): found in the word loaded.
    const uint64_t zeros = zeroBytes(word | past);
    if (zeros != 0) {
        length = static_cast<size_t>(__builtin_ctzll(zeros)) / 8;  // below 8
        word &= (uint64_t(1) << (8 * length)) - 1;
    }
    std::memcpy(bytes.get() + filled, &word, 8);
    filled += length;
    ends[count++] = static_cast<uint32_t>(filled);
}

inline dpdoc::PagePosition& QzIndex::nextSlot() {
    return reinterpret_cast<dpdoc::PagePosition*>(m_piece.get())[m_inPiece];
}

template <bool shortLoad>
inline void QzIndex::placed(const char* text, size_t length) {
    const auto* slots = reinterpret_cast<const dpdoc::PagePosition*>(m_piece.get());
    const size_t inPiece = m_inPiece;
    const dpdoc::PagePosition& before = slots[inPiece];
    // Than the unit before (never for the first: m_lastPosition starts below every position,
    // then holds the last of the piece before).
    const bool below = PositionLess(before, inPiece == 0 ? m_lastPosition : slots[inPiece - 1]);
    m_rising = m_rising & !below;
    if (m_ahead)
        m_aheadPieces->put(ChapterPieces::code(m_ahead->chapterOf(before, below)));
    ++m_occurrences;
    m_inPiece = inPiece + 1;
    // A piece holds whole groups, so a group ends where the piece's count is a multiple.
    if (__builtin_expect((inPiece + 1) % kGroupPositions == 0, 0))
        endGroup();
    // Units are numbered a batch at a time, beside the walk or, without a pool, here once a
    // batch is full: looked up one by one between the kit's work, the table left the cache.
    // (Once the numbering has failed, batches are still filled, then dropped unnumbered: each
    // stays within its bounds, so no check is needed here.)
    // The batch cuts the unit at a NUL, as it copies it.
    Batch& batch = m_batch;
    batch.append<shortLoad>(text, std::min(length, kMaxUnitBytes));
    if (__builtin_expect(batch.full(), 0))
        endBatch();
}

void QzIndex::addUnit(const char* text, size_t length, const dpdoc::PagePosition& before) {
    if (m_unitsEnded)
        return;
    nextSlot() = before;
    placed<false>(text, length);
}

void QzIndex::addUnitsFrom(IndexSource& source, const std::atomic<bool>& cancel,
                           std::atomic<double>& walkPage) {
    if (m_unitsEnded)
        return;
    const char* unit = nullptr;
    size_t length = 0;
    while (!cancel.load(std::memory_order_relaxed)) {
        // The source puts the position straight into its slot of the piece: it is not copied.
        dpdoc::PagePosition& before = nextSlot();
        if (!source.NextUnitBytes(unit, length, before))
            break;
        walkPage.store(before.p, std::memory_order_relaxed);
        // A source's short unit may be read a word at a time (IndexSource::kShortUnitLoad).
        placed<true>(unit, length);
    }
}

void QzIndex::endGroup() {
    groupEnds();
    m_rising = true;
    if (m_inPiece == kPiecePositions) {
        endPositionPiece(false);
        m_piece.reset(new uint8_t[kDeflatePieceBytes]);
    }
}

void QzIndex::groupEnds() {
    const auto* slots = reinterpret_cast<const dpdoc::PagePosition*>(m_piece.get());
    // The first group lies in the first piece.
    if (m_groupLast.empty())
        m_firstPosition = slots[0];
    m_lastPosition = slots[m_inPiece - 1];
    m_groupLast.push_back(m_lastPosition);
    m_groupRising.push_back(m_rising);
}

void QzIndex::Batch::appendLong(const char* text, size_t length) {
    // The unit, then the room kept past the units for those still to come (count is below
    // kUnits: a full batch is ended at once).
    const size_t needed = filled + length + 8 * (kUnits - count - 1) + 16;
    if (room < needed) {
        const size_t grown = std::max(room * 2, needed);
        std::unique_ptr<char[]> larger(new char[grown]);
        if (filled > 0)
            std::memcpy(larger.get(), bytes.get(), filled);
        bytes = std::move(larger);
        room = grown;
    }
    if (length <= 8) {
        append<false>(text, length);
        return;
    }
    char* to = bytes.get() + filled;
    // The long way scans for a NUL first, but for a unit of up to 16 bytes: both its words
    // are loaded anyway.
    if (const uint64_t first = loadWord(text), last = loadWord(text + length - 8);
        length <= 16 && zeroBytes(first) == 0 && zeroBytes(last) == 0) {
        std::memcpy(to, &first, 8);
        std::memcpy(to + length - 8, &last, 8);
    } else {
        const size_t before = lengthBeforeNul(text, length);
        if (before <= 16) {
            appendLong(text, before);  // no NUL left in it: a short way
            return;
        }
        length = before;
        std::memcpy(to, text, length);
    }
    filled += length;
    ends[count++] = static_cast<uint32_t>(filled);
}

void QzIndex::endBatch() {
    if (m_pool) {
        sendBatch();
        return;
    }
    numberBatch(m_batch);
    m_batch.filled = 0;
    m_batch.count = 0;
}

void QzIndex::endPositionPiece(bool last) {
    if (last && m_occurrences % kGroupPositions != 0)
        groupEnds();  // the last group, not full
    const size_t length = m_inPiece * kPositionSize;
    m_inPiece = 0;
    if (m_keepRawPositions && !m_ahead) {
        bool kept = false;
        if (m_rawPositionBytes + length <= kRawPositionsBudget) {
            try {
                m_rawPositions.emplace_back();
                kept = true;
            } catch (const std::bad_alloc&) {
                // only a shortcut: inflated again instead
            }
        }
        if (kept) {
            // The stream deflates the piece where it lies, which stays until the chapters are
            // found.
            RawPiece& raw = m_rawPositions.back();
            raw.bytes = std::move(m_piece);
            raw.length = length;
            m_rawPositionBytes += length;
            m_positions.addView(raw.bytes.get(), length, last);
            return;
        }
        dropRawPositions();
    }
    m_positions.add(std::move(m_piece), length, last);
}

void QzIndex::dropRawPositions() {
    m_keepRawPositions = false;
    if (m_rawPositions.empty())
        return;
    // Once, when a book outgrows the budget: the pieces the stream may still be deflating.
    m_positions.wait();
    std::vector<RawPiece>().swap(m_rawPositions);
}

void QzIndex::sendBatch() {
    if (m_batch.count == 0)
        return;
    std::unique_ptr<Batch> sent(new Batch);
    std::swap(*sent, m_batch);
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_queue.push_back(std::move(sent));
    }
    m_queueChanged.notify_one();
}

void QzIndex::dictionaryThread() {
    for (;;) {
        std::unique_ptr<Batch> batch;
        {
            std::unique_lock<std::mutex> lock(m_queueMutex);
            m_queueChanged.wait(lock, [this] { return m_closing || !m_queue.empty(); });
            if (m_queue.empty())
                return;
            batch = std::move(m_queue.front());
            m_queue.pop_front();
        }
        numberBatch(*batch);
    }
}

void QzIndex::numberBatch(const Batch& batch) {
    if (m_dictionaryFailed)
        return;
    try {
        Dictionary& dictionary = *m_dictionary;
        const char* bytes = batch.bytes.get();
        const uint32_t* ends = batch.ends.get();
        const size_t count = batch.count;
        if (count == 0)
            return;
        // A few dozen units at a time: all hashed and their slots fetched, then looked up, so
        // that each lookup finds its slot in the cache and each loop holds little.
        constexpr size_t kRun = 64;
        uint64_t prefixes[kRun], hashes[kRun];  // (not set for units of one byte)
        // The numbers go straight into the occurrences' blocks, counted as they go.
        size_t room = 0;
        uint32_t* to = dictionary.occurrenceWords.space(room);
        size_t written = 0;
        uint32_t start = 0;
        for (size_t first = 0; first < count; first += kRun) {
            const size_t n = std::min(kRun, count - first);
            for (size_t j = 0, at = start; j < n; ++j) {
                const uint32_t end = ends[first + j], length = end - static_cast<uint32_t>(at);
                // The batch holds eight bytes of room past every unit: one load and a mask.
                const uint64_t word = loadWord(bytes + at);
                const char* text = bytes + at;
                at = end;
                if (length == 1)
                    continue;  // numbered by its byte
                const uint64_t prefix =
                    length >= 8 ? word : word & ((uint64_t(1) << (8 * length)) - 1);
                prefixes[j] = prefix;
                hashes[j] = Dictionary::hashOf(text, length, prefix);
                dictionary.prefetch(hashes[j]);
            }
            // The run's numbers, in the block's room when they fit (mostly), else a block at a
            // time.
            uint32_t* out = to + written;
            uint32_t spill[kRun];
            const bool fits = room - written >= n;
            if (!fits)
                out = spill;
            for (size_t j = 0; j < n; ++j) {
                const uint32_t end = ends[first + j], length = end - start;
                const char* text = bytes + start;
                start = end;
                const uint32_t id = length == 1
                                        ? dictionary.addSingle(text)
                                        : dictionary.add(text, length, prefixes[j], hashes[j]);
                ++dictionary.counts()[id];
                out[j] = id;
            }
            if (fits) {
                written += n;
            } else {
                for (size_t j = 0; j < n; ++j) {
                    if (written == room) {
                        dictionary.occurrenceWords.added(written);
                        to = dictionary.occurrenceWords.space(room);
                        written = 0;
                    }
                    to[written++] = spill[j];
                }
            }
        }
        dictionary.occurrenceWords.added(written);
    } catch (const std::bad_alloc&) {
        m_dictionaryFailed = true;
    }
}

uint64_t QzIndex::fileSize() const {
    uint64_t total = kHeaderSize;
    for (const auto& section : m_sections) total += section.size();
    return total;
}

QzIndex::Outcome QzIndex::endUnits() {
    if (m_unitsEnded)
        return m_unitsOutcome;
    m_unitsEnded = true;
    m_unitsOutcome = numberAndPost();
    return m_unitsOutcome;
}

QzIndex::Outcome QzIndex::numberAndPost() {
    double start = now();
    try {
        endPositionPiece(true);
        endBatch();
    } catch (const std::bad_alloc&) {
        return Outcome::OutOfMemory;
    }
    if (m_worker.joinable()) {
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            m_closing = true;
        }
        m_queueChanged.notify_all();
        m_worker.join();
    }
    double numbered = now();
    m_split.dictionary = numbered - start;
    if (cancelled())
        return Outcome::Cancelled;
    if (m_dictionaryFailed)
        return Outcome::OutOfMemory;

    try {
        Dictionary& dictionary = *m_dictionary;
        const uint32_t words = static_cast<uint32_t>(dictionary.size());
        if (m_occurrences >= 0xFFFFFFFFull || dictionary.bytes() + words > 0xFFFFFFFFull)
            return Outcome::TooLarge;
        const uint32_t occurrences = static_cast<uint32_t>(m_occurrences);

        // Section 1: the units in byte order.
        const std::vector<uint32_t> order = dictionary.byteOrder();
        if (cancelled())
            return Outcome::Cancelled;
        m_sections[0].parts.assign(1, std::vector<uint8_t>());
        std::vector<uint8_t>& words1 = m_sections[0].parts[0];
        words1.resize(dictionary.bytes() + words);
        uint8_t* word1 = words1.data();
        for (uint32_t id : order) {
            const std::string_view word = dictionary.word(id);
            std::memcpy(word1, word.data(), word.size());
            word1[word.size()] = 0;
            word1 += word.size() + 1;
        }
        m_wordsSize = static_cast<uint32_t>(words1.size());
        XorEncryptDecrypt(words1.data(), words1.size(), kScramblingKey);

        // Section 2: per unit in that order its count and occurrences, which come out
        // ascending from one pass in reading order.
        const std::vector<uint32_t>& counts = dictionary.counts();
        std::vector<uint32_t> next(words);
        // Not cleared: every value is written below, a count per unit and then its occurrences.
        m_rawPostingsSize = (static_cast<size_t>(words) + occurrences) * 4;
        m_rawPostings.reset(new uint8_t[m_rawPostingsSize]);
        auto* postings = reinterpret_cast<uint32_t*>(m_rawPostings.get());
        size_t at = 0;
        for (uint32_t id : order) {
            postings[at] = counts[id];
            next[id] = static_cast<uint32_t>(at + 1);
            at += 1 + counts[id];
        }
        uint32_t k = 0;
        const bool placed = dictionary.occurrenceWords.forEachBlock(
            occurrences, [&](const uint32_t* ids, size_t n) {
                if (cancelled())
                    return false;
                for (size_t i = 0; i < n; ++i) postings[next[ids[i]]++] = k++;
                return true;
            });
        if (!placed)
            return Outcome::Cancelled;
        // The numbering is done with: what it held goes before the postings are deflated.
        dictionary.occurrenceWords.clear();
        std::vector<uint32_t>().swap(next);
        m_postings.addAll(m_rawPostings.get(), m_rawPostingsSize);
        m_split.sections = now() - numbered;
        return Outcome::Done;
    } catch (const std::bad_alloc&) {
        return Outcome::OutOfMemory;
    }
}

QzIndex::Outcome QzIndex::buildChapters(const BookFacts& book, RecordStream& stream) {
    ChapterLookup chapters(book.chapterPositions);
    auto code = ChapterPieces::code;
    ChapterPieces pieces(stream);

    m_positions.wait();
    const bool keptRaw = m_keepRawPositions && m_rawPositions.size() == m_positions.pieceCount();
    std::vector<uint8_t> decoded(kGroupPositions * kPositionSize);
    GroupInflater inflater;
    const size_t groupsPerPiece = kPiecePositions / kGroupPositions;
    for (size_t g = 0; g < m_groupLast.size(); ++g) {
        if (g % 1024 == 0 && cancelled())
            return Outcome::Cancelled;
        const size_t count =
            std::min<uint64_t>(kGroupPositions, m_occurrences - g * kGroupPositions);
        const dpdoc::PagePosition& low = g == 0 ? m_firstPosition : m_groupLast[g - 1];
        if (m_groupRising[g]) {
            // Rising positions between two of the same chapter are all in that chapter.
            const int first = chapters.chapterOf(low);
            if (chapters.chapterOf(m_groupLast[g]) == first) {
                pieces.put(code(first), count);
                continue;
            }
        }
        const size_t piece = g / groupsPerPiece;
        const size_t inPiece = g % groupsPerPiece;
        const uint8_t* group = decoded.data();
        const std::vector<uint8_t>& bytes = m_positions.pieceBytes(piece);
        const std::vector<GroupMark>& marks = m_positions.pieceMarks(piece);
        if (keptRaw) {
            const RawPiece& kept = m_rawPositions[piece];
            const size_t at = inPiece * kGroupPositions * kPositionSize;
            if (at + count * kPositionSize > kept.length)
                return Outcome::OutOfMemory;
            group = kept.bytes.get() + at;
        } else if (!m_positions.pieceOk(piece) || inPiece >= marks.size() ||
                   !inflater.inflate(bytes.data(), bytes.size(), marks[inPiece],
                                     g == 0 ? nullptr : reinterpret_cast<const uint8_t*>(&low),
                                     kPositionSize, decoded.data(), count * kPositionSize)) {
            return Outcome::OutOfMemory;
        }
        for (size_t i = 0; i < count; ++i) {
            dpdoc::PagePosition position;
            std::memcpy(&position, group + i * kPositionSize, kPositionSize);
            pieces.put(code(chapters.chapterOf(position)));
        }
    }
    pieces.end();
    std::vector<RawPiece>().swap(m_rawPositions);
    return Outcome::Done;
}

QzIndex::Outcome QzIndex::finish(const BookFacts& book) {
    Outcome units = endUnits();
    if (units != Outcome::Done)
        return units;
    double start = now();
    try {
        const uint32_t words = static_cast<uint32_t>(m_dictionary->size());
        const uint32_t occurrences = static_cast<uint32_t>(m_occurrences);

        // Section 6: each occurrence's chapter, as it came when the entries placed then are the
        // book's.
        RecordStream chapters(m_pool, 4);
        const bool ahead = m_ahead && m_ahead->agrees(book.chapterPositions);
        if (ahead) {
            m_aheadPieces->end();
            m_chaptersCameAhead = true;
        } else {
            Outcome outcome = buildChapters(book, chapters);
            if (outcome != Outcome::Done)
                return outcome;
        }
        if (!deflateNames(book.pageNames, m_sections[3]) ||
            !deflateNames(book.chapterNames, m_sections[4])) {
            return Outcome::OutOfMemory;
        }
        double built = now();
        m_split.sections += built - start;

        RecordStream& chapterStream = ahead ? *m_aheadStream : chapters;
        m_postings.wait();
        m_positions.wait();
        chapterStream.wait();
        m_points.postings = PostingsPointsAtPieces(m_rawPostings.get(), m_rawPostingsSize,
                                                   m_postings.pieceStarts());
        // The points a reader's walk of the postings would make, found where the deflater put
        // the codes: no reader has to learn them, and nothing is inflated here.
        const std::vector<RecordPostingPoint> walked =
            MappedPostingsPoints(m_rawPostings.get(), m_rawPostingsSize, m_postings);
        m_points.positions = PointsAtPieces(m_positions.pieceStarts());
        m_points.chapters = PointsAtPieces(chapterStream.pieceStarts());
        bool deflated = m_positions.finish(m_sections[2]) && m_postings.finish(m_sections[1]) &&
                        chapterStream.finish(m_sections[5]);
        m_split.deflate = now() - built;
        m_rawPostings.reset();
        m_rawPostingsSize = 0;
        if (deflated)
            m_points.postings = MergedPostingsPoints(walked, m_points.postings);
        if (!deflated)
            return Outcome::OutOfMemory;
        if (cancelled())
            return Outcome::Cancelled;
        if (fileSize() > 0xFFFFFFFFull)
            return Outcome::TooLarge;

        m_header = DataSet();
        m_header.set(DataSet::kFirstSectionOffset, static_cast<uint32_t>(kHeaderSize));
        m_header.set(DataSet::kFirstOccurrence, 0);
        m_header.set(DataSet::kLastOccurrence, occurrences - 1);
        m_header.setLastChunk(true);
        m_header.set(DataSet::kDocumentType,
                     book.reflowable ? kDocumentTypeReflowable : kDocumentTypeFixed);
        m_eanFits = m_header.setEan(book.ean);
        m_header.set(DataSet::kWordCount, words);
        m_header.set(DataSet::kWordsSize, m_wordsSize);
        m_header.set(DataSet::kOccurrenceCount, occurrences);
        m_header.set(DataSet::kPostingsSize, static_cast<uint32_t>(m_sections[1].size()));
        m_header.set(DataSet::kPositionsSize, static_cast<uint32_t>(m_sections[2].size()));
        m_header.set(DataSet::kPageNameCount, static_cast<uint32_t>(book.pageNames.size()));
        m_header.set(DataSet::kPageNamesSize, static_cast<uint32_t>(m_sections[3].size()));
        m_header.set(DataSet::kChapterNameCount, static_cast<uint32_t>(book.chapterNames.size()));
        m_header.set(DataSet::kChapterNamesSize, static_cast<uint32_t>(m_sections[4].size()));
        m_header.set(DataSet::kChaptersSize, static_cast<uint32_t>(m_sections[5].size()));
        m_header.set(DataSet::kChecksum, m_header.computeChecksum());
        m_header.set(DataSet::kSectionTotal, static_cast<uint32_t>(fileSize() - kHeaderSize));
        return Outcome::Done;
    } catch (const std::bad_alloc&) {
        return Outcome::OutOfMemory;
    }
}

}  // namespace QzIndexer
