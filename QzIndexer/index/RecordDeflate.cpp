#include "RecordDeflate.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>

namespace QzIndexer {
namespace {

constexpr int kLitLenCodes = 286;
constexpr int kDistanceCodes = 30;
constexpr int kLengthCodes = 19;
constexpr int kMaxBits = 15;
constexpr int kMaxLengthBits = 7;
constexpr size_t kMinMatch = 3;
constexpr size_t kMaxMatch = 258;
constexpr int kEndOfBlock = 256;
// Symbols of one block: enough for its codes to pay for their table, and for the work of making
// the codes to cost little by the byte (a piece of positions fits in one block).
constexpr size_t kBlockSymbols = 1 << 16;
// A block also takes the data's rest when no more bytes than this are left (a symbol codes one
// byte at least), rather than a block of its own being made for them: tables cost their set-up
// and their bits.
constexpr size_t kBlockRest = 8192;
constexpr size_t kLongestBlock = kBlockSymbols + kBlockRest;
// The largest groups: two of them fill a block.
constexpr size_t kLargestGroup = kBlockSymbols / 2;
constexpr size_t kMaxStored = 65535;

constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                      15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                      67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistanceBase[30] = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                        6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr uint8_t kLengthOrder[kLengthCodes] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                11, 4,  12, 3, 13, 2, 14, 1, 15};

// A symbol of a block: a literal as its byte, a match as 256 + its length - 3.
constexpr uint16_t kMatchBase = 256;

struct LengthTable {
    uint8_t code[kMaxMatch + 1];  // by length: the length code less 257
    LengthTable() {
        for (int c = 0; c < 29; ++c) {
            const int last = c == 28 ? 258 : kLengthBase[c] + (1 << kLengthExtra[c]) - 1;
            for (int length = kLengthBase[c]; length <= last && length <= 258; ++length)
                code[length] = static_cast<uint8_t>(c);
        }
        code[258] = 28;  // 258 has a code of its own, not 284's last value
    }
};
const LengthTable kLengths;

int distanceCode(size_t distance) {
    int code = 0;
    while (code + 1 < kDistanceCodes && kDistanceBase[code + 1] <= distance) ++code;
    return code;
}

// The low bits of value (at most 16) in reverse order: codes go into the stream first bit first.
inline uint32_t reverseBits(uint32_t value, int bits) {
    value = ((value & 0x5555u) << 1) | ((value >> 1) & 0x5555u);
    value = ((value & 0x3333u) << 2) | ((value >> 2) & 0x3333u);
    value = ((value & 0x0F0Fu) << 4) | ((value >> 4) & 0x0F0Fu);
    value = ((value & 0x00FFu) << 8) | ((value >> 8) & 0x00FFu);
    return value >> (16 - bits);
}

// The symbols with a weight into order, lightest first and equal weights in symbol order; gives
// their count. A block's counts fit in 16 bits: two stable passes of a byte each sort them
// without a comparison sort's unforeseeable branches (this runs for each of a block's three
// codes); a few symbols go by insertion.
int sortByWeight(const uint32_t* weight, int count, int* order) {
    int leaves = 0;
    uint32_t heaviest = 0;
    for (int s = 0; s < count; ++s) {
        if (weight[s] != 0) {
            order[leaves++] = s;
            heaviest = std::max(heaviest, weight[s]);
        }
    }
    if (leaves <= 32) {
        for (int i = 1; i < leaves; ++i) {
            const int s = order[i];
            int j = i;
            for (; j > 0 && weight[order[j - 1]] > weight[s]; --j) order[j] = order[j - 1];
            order[j] = s;
        }
        return leaves;
    }
    if (heaviest > 0xFFFF) {
        std::stable_sort(order, order + leaves,
                         [&](int a, int b) { return weight[a] < weight[b]; });
        return leaves;
    }
    int low[kLitLenCodes];
    const auto pass = [&](const int* from, int* to, int shift) {
        int start[257] = {};
        for (int i = 0; i < leaves; ++i) ++start[((weight[from[i]] >> shift) & 255) + 1];
        for (int b = 0; b < 256; ++b) start[b + 1] += start[b];
        for (int i = 0; i < leaves; ++i) to[start[(weight[from[i]] >> shift) & 255]++] = from[i];
    };
    if (heaviest <= 0xFF) {
        std::copy(order, order + leaves, low);
        pass(low, order, 0);
    } else {
        pass(order, low, 0);
        pass(low, order, 8);
    }
    return leaves;
}

// Code lengths of at most limit bits for the symbols with a frequency, complete (Kraft sum
// one); symbols of frequency 0 get length 0. At least two symbols get a code, as decoders of
// the format expect.
void buildLengths(const uint32_t* frequency, int count, int limit, uint8_t* lengths) {
    uint32_t weight[kLitLenCodes];
    std::copy(frequency, frequency + count, weight);
    int used = 0;
    for (int s = 0; s < count; ++s) used += weight[s] != 0;
    for (int s = 0; s < count && used < 2; ++s) {
        if (weight[s] == 0) {
            weight[s] = 1;
            ++used;
        }
    }
    // The symbols in rising weight, equal weights in symbol order.
    int order[kLitLenCodes];
    const int leaves = sortByWeight(weight, count, order);

    // Huffman's merge over the leaves in rising weight, internal nodes queued as they come.
    uint64_t nodeWeight[2 * kLitLenCodes];
    int parent[2 * kLitLenCodes];
    for (int i = 0; i < leaves; ++i) nodeWeight[i] = weight[order[i]];
    int nextLeaf = 0, nextInner = leaves;
    auto take = [&](int made) {
        if (nextLeaf < leaves &&
            (nextInner >= made || nodeWeight[nextLeaf] <= nodeWeight[nextInner]))
            return nextLeaf++;
        return nextInner++;
    };
    for (int made = leaves; made < 2 * leaves - 1; ++made) {
        const int a = take(made);
        const int b = take(made);
        nodeWeight[made] = nodeWeight[a] + nodeWeight[b];
        parent[a] = parent[b] = made;
    }
    int depth[2 * kLitLenCodes];
    const int root = 2 * leaves - 2;
    depth[root] = 0;
    for (int node = root - 1; node >= 0; --node) depth[node] = depth[parent[node]] + 1;

    // Too long codes are cut to the limit; each step then splits a shorter code in two and drops
    // one at the limit, taking the Kraft sum back down to one.
    int perLength[kMaxBits + 2] = {};
    for (int i = 0; i < leaves; ++i) ++perLength[std::min(depth[i], limit)];
    uint64_t kraft = 0;
    for (int bits = 1; bits <= limit; ++bits)
        kraft += static_cast<uint64_t>(perLength[bits]) << (limit - bits);
    while (kraft > (uint64_t(1) << limit)) {
        int bits = limit - 1;
        while (perLength[bits] == 0) --bits;
        --perLength[bits];
        perLength[bits + 1] += 2;
        --perLength[limit];
        --kraft;
    }
    // The longest codes go to the rarest symbols.
    std::fill(lengths, lengths + count, 0);
    int leaf = 0;
    for (int bits = limit; bits >= 1; --bits) {
        for (int k = 0; k < perLength[bits]; ++k)
            lengths[order[leaf++]] = static_cast<uint8_t>(bits);
    }
}

// Canonical codes, bit-reversed for the format's least-significant-bit-first order.
void buildCodes(const uint8_t* lengths, int count, uint16_t* codes) {
    int perLength[kMaxBits + 1] = {};
    for (int s = 0; s < count; ++s) ++perLength[lengths[s]];
    perLength[0] = 0;
    uint16_t next[kMaxBits + 2];
    uint32_t code = 0;
    for (int bits = 1; bits <= kMaxBits; ++bits) {
        code = (code + static_cast<uint32_t>(perLength[bits - 1])) << 1;
        next[bits] = static_cast<uint16_t>(code);
    }
    for (int s = 0; s < count; ++s) {
        const int bits = lengths[s];
        if (bits == 0) {
            codes[s] = 0;
            continue;
        }
        codes[s] = static_cast<uint16_t>(reverseBits(next[bits]++, bits));
    }
}

// The loops that shift by counts in registers are also made for processors with shifts that
// need not go through CL (most of the code writer's work is such shifts), chosen at load time.
// Not under ThreadSanitizer: the choosing runs before its runtime is set up.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#define QZ_SHIFTS_CLONES , target_clones("bmi2", "default")
#define QZ_SHIFTS_ATTRIBUTES __attribute__((target_clones("bmi2", "default")))
#else
#define QZ_SHIFTS_CLONES
#define QZ_SHIFTS_ATTRIBUTES
#endif

// Writes whole bytes as soon as it holds them, so any field of up to 56 bits fits; the buffer it
// writes into has 8 bytes of room beyond what it is asked to hold.
class BitWriter {
  public:
    explicit BitWriter(uint8_t* out) : m_start(out), m_out(out) {}
    void put(uint64_t value, int bits) {
        m_buffer |= value << m_count;
        m_count += bits;
        std::memcpy(m_out, &m_buffer, 8);
        m_out += m_count >> 3;
        m_buffer >>= m_count & 56;
        m_count &= 7;
    }
    // Pads to a byte boundary.
    void align() {
        if (m_count > 0)
            put(0, 8 - m_count);
    }
    void bytes(const uint8_t* data, size_t length) {
        std::memcpy(m_out, data, length);
        m_out += length;
    }
    // Moves the whole bytes written so far to out; the bits of a partial byte stay.
    void drain(std::vector<uint8_t>& out) {
        out.insert(out.end(), m_start, m_out);
        m_drained += static_cast<uint64_t>(m_out - m_start);
        m_out = m_start;
    }
    // Bits written since the writer was made.
    uint64_t position() const {
        return (m_drained + static_cast<uint64_t>(m_out - m_start)) * 8 +
               static_cast<uint64_t>(m_count);
    }

    // Writes the codes of symbols[from, to) (each symbol's bits in code, their count in
    // lengths, none above longest), with the writer's state in locals: stores through the output
    // could otherwise be its own fields. Whole bytes go out after every four symbols when four
    // fields fit beside the 7 bits a write leaves, after every three or two when those do. The
    // buffer is kept below 64 bits: a write of all 64 would leave them in it (the shift that
    // drops the written bytes takes the count modulo 64).
    QZ_SHIFTS_ATTRIBUTES void putSymbols(const uint64_t* code, const uint8_t* lengths, int longest,
                                         const uint16_t* symbols, size_t from, size_t to) {
        uint64_t buffer = m_buffer;
        uint64_t count = static_cast<uint64_t>(m_count);
        uint8_t* out = m_out;
        size_t i = from;
        if (4 * longest + 7 < 64)
            i = putRuns<4>(code, lengths, symbols, i, to, buffer, count, out);
        else if (3 * longest + 7 < 64)
            i = putRuns<3>(code, lengths, symbols, i, to, buffer, count, out);
        else if (2 * longest + 7 < 64)
            i = putRuns<2>(code, lengths, symbols, i, to, buffer, count, out);
        putRuns<1>(code, lengths, symbols, i, to, buffer, count, out);
        m_buffer = buffer;
        m_count = static_cast<int>(count);
        m_out = out;
    }

  private:
    // Writes symbols from i in runs of n, whole bytes after each run; gives where it stopped
    // (fewer than n before to).
    template <int n>
    __attribute__((always_inline)) static size_t putRuns(const uint64_t* code,
                                                         const uint8_t* lengths,
                                                         const uint16_t* symbols, size_t i,
                                                         size_t to, uint64_t& buffer,
                                                         uint64_t& count, uint8_t*& out) {
        if (i + n > to)
            return i;
        // A pointer that runs to the last run's start: one add and compare a run.
        const uint16_t* s = symbols + i;
        const uint16_t* const lastRun = symbols + (to - n);
        for (; s <= lastRun; s += n) {
#pragma GCC unroll 4
            for (int k = 0; k < n; ++k) {
                const unsigned symbol = s[k];
                buffer |= code[symbol] << count;
                count += lengths[symbol];
            }
            std::memcpy(out, &buffer, 8);
            out += count >> 3;
            buffer >>= count & 56;
            count &= 7;
        }
        return static_cast<size_t>(s - symbols);
    }

    uint8_t* m_start;
    uint8_t* m_out;
    uint64_t m_buffer = 0;
    int m_count = 0;
    uint64_t m_drained = 0;
};

// Records of 16 to 64 bytes are parsed one whole record at a time, shorter ones a unit of as many
// whole records as make 16 bytes or more: which of its bytes equal those a record before (its
// shape) fixes its symbols, matches never reaching into the next unit but by lengthening the last.
// The few shapes a section has are worked out once: where its runs of literals go among its
// symbols, and its matches. A unit then costs a compare, a lookup and a widening copy of each run
// of literals (eight at a time); the symbols are counted when the block is done.
constexpr size_t kShortestShaped = 16;
constexpr size_t kLongestShaped = 64;
// Runs of literals are copied eight at a time: room for them beyond the symbols.
constexpr size_t kShapeSlack = 8;
// A window of 64 bytes with no match in it goes to the symbols whole: room for it beyond them.
constexpr size_t kWindowSlack = 64;
static_assert(kWindowSlack >= kShapeSlack, "one room serves both");

// A unit of 16 bytes has at most this many runs and matches (a match takes three bytes and a
// byte that differs ends it): each such unit writes them all, stand-ins past its symbols, with
// no branch on its shape.
constexpr int kFixedParts = 4;

// What a unit reads (its first runs and matches) lies in its first cache line, a copy of what
// the arrays hold, with stand-ins that write past the unit's symbols.
struct alignas(64) RecordShape {
    uint64_t equal;    // bit k: byte k equals the byte a record before
    uint8_t lead;      // first bytes that go on with the unit before's last match
    uint8_t trailing;  // the length of the last match when it reaches the unit's end
    uint8_t symbols;
    uint8_t runs;     // of up to eight literals; two at least, the others past the symbols
    uint8_t matches;  // two at least, the others past the symbols
    bool more;        // more than two runs or matches (most shapes have no more)
    bool fixed;       // no more than kFixedParts runs and matches
    // For a shape of no lead: the shape of the same bytes going on with the match before
    // (index + 1, 0 while not known).
    uint16_t withLead;
    uint8_t firstRunByte[kFixedParts], firstRunSlot[kFixedParts], firstMatchSlot[kFixedParts];
    uint16_t firstMatchSymbol[kFixedParts];
    uint8_t runByte[kLongestShaped / 2];  // a run's first byte in the record
    uint8_t runSlot[kLongestShaped / 2];  // and its first place among the symbols
    uint8_t matchSlot[kLongestShaped / kMinMatch];
    uint16_t matchSymbol[kLongestShaped / kMinMatch];
};

class RecordShapes {
  public:
    // Forgets the shapes: at the start of each call, so that its bytes never depend on what the
    // thread deflated before, and between blocks when there are too many.
    // Units of unit bytes (16 to 64), matched against the bytes distance before them: a record,
    // or for records shorter than 16 bytes as many whole records as make 16 bytes or more.
    void reset(size_t unit, size_t distance) {
        m_unit = unit;
        m_distance = distance;
        m_whole = unit == 64 ? ~uint64_t(0) : (uint64_t(1) << unit) - 1;
        m_shapes.clear();
        // Shapes stay where they are until the next reset: parse keeps pointers to two.
        m_shapes.reserve(kMaxShapes);
        std::fill(std::begin(m_slots), std::end(m_slots), uint16_t(0));
    }
    void start() {
        if (m_shapes.size() >= kMaxShapes)
            reset(m_unit, m_distance);
    }

    // Appends to symbols[count...] the symbols of the records from data + i that start no
    // later than lastStart while the block holds no more than limit symbols (full when the
    // next record does not fit); gives where it stopped: past lastStart, at a record that does
    // not fit, or at one of a new shape when no more are kept.
    size_t parse(const uint8_t* data, size_t i, size_t lastStart, uint16_t* symbols, size_t limit,
                 size_t& count, bool& full);

  private:
    static constexpr size_t kMaxShapes = 1024;
    static constexpr int kSlotBits = 11;

    __attribute__((always_inline)) RecordShape* find(uint64_t equal, size_t lead) {
        const size_t slot =
            static_cast<size_t>(((equal + lead) * 0x9E3779B97F4A7C15ull) >> (64 - kSlotBits));
        const uint16_t held = m_slots[slot];
        if (__builtin_expect(
                held != 0 && m_shapes[held - 1u].equal == equal && m_shapes[held - 1u].lead == lead,
                1))
            return &m_shapes[held - 1u];
        return add(equal, lead, slot);
    }
    // The index of base's shape with a lead (base has none), found once.
    __attribute__((noinline)) bool linkLead(RecordShape* base, uint64_t equal, size_t lead) {
        const RecordShape* shape = find(equal, lead);
        if (shape == nullptr)
            return false;
        base->withLead = static_cast<uint16_t>(shape - m_shapes.data() + 1);
        return true;
    }
    __attribute__((noinline)) RecordShape* add(uint64_t equal, size_t lead, size_t slot) {
        if (m_shapes.size() >= kMaxShapes)
            return nullptr;
        m_shapes.push_back(make(equal, lead, m_unit));
        m_slots[slot] = static_cast<uint16_t>(m_shapes.size());
        return &m_shapes.back();
    }
    static RecordShape make(uint64_t equal, size_t lead, size_t stride);

    size_t m_unit = 0;
    size_t m_distance = 0;
    uint64_t m_whole = 0;
    std::vector<RecordShape> m_shapes;
    uint16_t m_slots[size_t(1) << kSlotBits] = {};  // a shape's index + 1, 0 for none
};

RecordShape RecordShapes::make(uint64_t equal, size_t lead, size_t stride) {
    RecordShape shape{};
    shape.equal = equal;
    shape.lead = static_cast<uint8_t>(lead);
    size_t k = lead;
    size_t run = 0;  // literals in the run being made
    while (k < stride) {
        // Three equal bytes in a row start a match; beyond the record no byte counts as equal.
        if (((equal >> k) & 7) == 7) {
            const uint64_t differ = ~(equal >> k);
            const size_t length =
                std::min(stride - k, static_cast<size_t>(differ ? __builtin_ctzll(differ) : 64));
            if (k + length == stride)
                shape.trailing = static_cast<uint8_t>(length);
            shape.matchSlot[shape.matches] = shape.symbols;
            shape.matchSymbol[shape.matches++] =
                static_cast<uint16_t>(kMatchBase + length - kMinMatch);
            ++shape.symbols;
            k += length;
            run = 0;
            continue;
        }
        if (run == 0 || run == 8) {
            shape.runByte[shape.runs] = static_cast<uint8_t>(k);
            shape.runSlot[shape.runs++] = shape.symbols;
            run = 0;
        }
        ++run;
        ++shape.symbols;
        ++k;
    }
    // The stand-ins write past the record's symbols, where the next record's go.
    for (; shape.runs < 2; ++shape.runs) shape.runSlot[shape.runs] = shape.symbols;
    for (; shape.matches < 2; ++shape.matches) shape.matchSlot[shape.matches] = shape.symbols;
    shape.more = shape.runs > 2 || shape.matches > 2;
    shape.fixed = shape.runs <= kFixedParts && shape.matches <= kFixedParts;
    for (int f = 0; f < kFixedParts; ++f) {
        const bool isRun = f < shape.runs, isMatch = f < shape.matches;
        shape.firstRunByte[f] = isRun ? shape.runByte[f] : 0;
        shape.firstRunSlot[f] = isRun ? shape.runSlot[f] : shape.symbols;
        shape.firstMatchSlot[f] = isMatch ? shape.matchSlot[f] : shape.symbols;
        shape.firstMatchSymbol[f] = isMatch ? shape.matchSymbol[f] : 0;
    }
    return shape;
}

// Buffers written before they are read: left uninitialised, so that a small book touches (and
// the system maps) only the pages it writes.
struct Scratch {
    std::unique_ptr<uint16_t[]> symbols;
    std::unique_ptr<uint8_t[]> bytes;
    std::vector<uint32_t> groupStarts;
    RecordShapes shapes;
};

// Bit k set when p[k] equals p[k - stride], for k below 32 (the bits above are zero).
inline uint64_t equalMask32(const uint8_t* p, size_t stride) {
    const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p - stride));
    const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 - stride));
    const uint32_t low = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a0, b0)));
    const uint32_t high = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a1, b1)));
    return low | static_cast<uint64_t>(high) << 16;
}

// Bit k set when p[k] equals p[k - stride], for k below 64.
inline uint64_t equalMask64(const uint8_t* p, size_t stride) {
    uint64_t mask = 0;
    for (int part = 0; part < 4; ++part) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * part));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * part - stride));
        mask |=
            static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b))))
            << (16 * part);
    }
    return mask;
}

size_t RecordShapes::parse(const uint8_t* data, size_t i, size_t lastStart, uint16_t* symbols,
                           size_t limit, size_t& symbolCount, bool& full) {
    // In a local: stores through symbols could otherwise be the count.
    size_t count = symbolCount;
    const size_t unit = m_unit, distance = m_distance;
    const uint64_t whole = m_whole;
    const __m128i zero = _mm_setzero_si128();
    // The length of the match that ends the symbols when it reaches the end of the record
    // before: the next record's first equal bytes, or the whole record, lengthen it.
    size_t open = 0;
    const auto lengthen = [&](size_t length) {
        symbols[count - 1] = static_cast<uint16_t>(kMatchBase + length - kMinMatch);
    };
    // The last unit's shape, and the one before it: records often take turns between two.
    const RecordShape* shape = nullptr;
    const RecordShape* other = nullptr;
    for (; i <= lastStart; i += unit) {
        const uint8_t* from = data + i;
        const uint64_t equal =
            (unit <= 32 ? equalMask32(from, distance) : equalMask64(from, distance)) & whole;
        if (equal == whole) {
            // A unit that repeats whole lengthens an open match; one that starts a run (or
            // would take the open match past the longest) is left to the byte compares, which
            // make matches of the longest length whatever the records' size.
            if (open != 0 && open + unit <= kMaxMatch) {
                lengthen(open + unit);
                open += unit;
                continue;
            }
            break;
        }
        if (unit == kShortestShaped) {
            // Units of 16 bytes (the postings') take many shapes, and whether one goes on with
            // the match before depends on the unit before: the lookup waits on neither, the
            // choice of its shape with a lead and the lengthening take no branch.
            RecordShape* base = find(equal, 0);
            if (base == nullptr)
                break;
            const size_t leading = static_cast<size_t>(__builtin_ctzll(~equal));
            const bool goesOn = open != 0 && (equal & 1) != 0 && open + leading <= kMaxMatch;
            if (goesOn && base->withLead == 0 && !linkLead(base, equal, leading))
                break;
            const size_t index =
                goesOn ? size_t(base->withLead) - 1 : size_t(base - m_shapes.data());
            const RecordShape* unitShape = &m_shapes[index];
            if (!unitShape->fixed)
                break;  // left to the byte compares (no unit of 16 bytes has such a shape)
            const size_t n = unitShape->symbols;
            if (count + n > limit) {
                full = true;
                break;
            }
            // An open match has its symbol before these (none at the block's start).
            if (count != 0) {
                const uint16_t lengthened =
                    static_cast<uint16_t>(kMatchBase + open + leading - kMinMatch);
                symbols[count - 1] = goesOn ? lengthened : symbols[count - 1];
            }
            uint16_t* to = symbols + count;
#pragma GCC unroll 4
            for (int f = 0; f < kFixedParts; ++f) {
                const __m128i bytes = _mm_loadl_epi64(
                    reinterpret_cast<const __m128i*>(from + unitShape->firstRunByte[f]));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(to + unitShape->firstRunSlot[f]),
                                 _mm_unpacklo_epi8(bytes, zero));
            }
#pragma GCC unroll 4
            for (int f = 0; f < kFixedParts; ++f)
                to[unitShape->firstMatchSlot[f]] = unitShape->firstMatchSymbol[f];
            count += n;
            open = unitShape->trailing;
            continue;
        }
        size_t lead = 0;
        if (open != 0 && (equal & 1) != 0) {
            lead = static_cast<size_t>(__builtin_ctzll(~equal));
            if (open + lead > kMaxMatch)
                lead = 0;  // the open match stays as it is
        }
        // Most units have the shape of the unit before.
        if (shape == nullptr || equal != shape->equal || lead != shape->lead) {
            if (other != nullptr && equal == other->equal && lead == other->lead) {
                std::swap(shape, other);
            } else {
                const RecordShape* found = find(equal, lead);
                if (found == nullptr)
                    break;
                other = shape;
                shape = found;
            }
        }
        const size_t n = shape->symbols;
        if (count + n > limit) {
            full = true;
            break;
        }
        if (lead != 0)
            lengthen(open + lead);
        uint16_t* to = symbols + count;
        // The runs in order, each over what the one before wrote past its end; then the
        // matches, over what the runs wrote in their places.
        const auto putRunAt = [&](size_t byte, size_t slot) {
            const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(from + byte));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to + slot), _mm_unpacklo_epi8(bytes, zero));
        };
        const auto putRun = [&](int r) { putRunAt(shape->runByte[r], shape->runSlot[r]); };
        putRunAt(shape->firstRunByte[0], shape->firstRunSlot[0]);
        putRunAt(shape->firstRunByte[1], shape->firstRunSlot[1]);
        if (!shape->more) {
            to[shape->firstMatchSlot[0]] = shape->firstMatchSymbol[0];
            to[shape->firstMatchSlot[1]] = shape->firstMatchSymbol[1];
        } else {
            for (int r = 2; r < shape->runs; ++r) putRun(r);
            for (int m = 0; m < shape->matches; ++m)
                to[shape->matchSlot[m]] = shape->matchSymbol[m];
        }
        count += n;
        open = shape->trailing;
    }
    symbolCount = count;
    return i;
}

// The counts of a block's symbols: its literals and length codes, and its matches (all at one
// distance). Four tables in turn, so that a symbol that comes back soon (a record's zero byte)
// does not wait on its own count.
void countSymbols(const uint16_t* symbols, size_t count, uint32_t* litFrequency,
                  uint32_t& matches) {
    constexpr size_t kSymbols = kMatchBase + kMaxMatch - kMinMatch + 1;
    uint32_t table[4][kSymbols] = {};
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
#pragma GCC unroll 8
        for (size_t k = 0; k < 8; ++k) ++table[k & 3][symbols[i + k]];
    }
    for (; i < count; ++i) ++table[0][symbols[i]];
    const auto total = [&](size_t s) {
        return table[0][s] + table[1][s] + table[2][s] + table[3][s];
    };
    for (size_t s = 0; s < kMatchBase; ++s) litFrequency[s] = total(s);
    for (size_t length = kMinMatch; length <= kMaxMatch; ++length) {
        const uint32_t n = total(kMatchBase + length - kMinMatch);
        litFrequency[257 + kLengths.code[length]] += n;
        matches += n;
    }
}

// The stored form of data[0, length) in blocks of at most 65535 bytes; with map, each block's
// place, the data's first byte at outStart.
void putStored(BitWriter& bits, const uint8_t* data, size_t length, bool last,
               DeflateMap* map = nullptr, uint64_t outStart = 0) {
    do {
        const size_t part = std::min(length, kMaxStored);
        length -= part;
        const uint64_t headerBit = bits.position();
        bits.put(last && length == 0 ? 1 : 0, 1);
        bits.put(0, 2);
        bits.align();
        const uint8_t header[4] = {static_cast<uint8_t>(part), static_cast<uint8_t>(part >> 8),
                                   static_cast<uint8_t>(~part), static_cast<uint8_t>(~part >> 8)};
        bits.bytes(header, 4);
        if (map) {
            DeflateMap::Block block;
            block.headerBit = headerBit;
            block.headerBits = static_cast<uint32_t>(bits.position() - headerBit);
            block.endBit = bits.position() + 8 * static_cast<uint64_t>(part);
            block.outStart = outStart;
            block.outEnd = outStart + part;
            block.stored = true;
            block.last = last && length == 0;
            map->blocks.push_back(block);
        }
        bits.bytes(data, part);
        data += part;
        outStart += part;
    } while (length > 0);
}

// The bytes of data symbols put out: one a literal, a match its length.
inline uint64_t symbolsOut(const uint16_t* symbols, size_t count) {
    // A match's symbol less this is its length less one; the lanes of 16 bits hold the sums of
    // the few symbols a call is given.
    const __m128i literal = _mm_set1_epi16(static_cast<short>(kMatchBase - 1));
    const __m128i base = _mm_set1_epi16(static_cast<short>(kMatchBase - kMinMatch + 1));
    __m128i sum = _mm_setzero_si128();
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(symbols + i));
        sum =
            _mm_add_epi16(sum, _mm_and_si128(_mm_cmpgt_epi16(s, literal), _mm_sub_epi16(s, base)));
    }
    alignas(16) uint32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), _mm_madd_epi16(sum, _mm_set1_epi16(1)));
    uint64_t total = count + uint64_t(lanes[0]) + lanes[1] + lanes[2] + lanes[3];
    for (; i < count; ++i) {
        if (symbols[i] >= kMatchBase)
            total += symbols[i] - (kMatchBase - kMinMatch + 1);
    }
    return total;
}

// One block of symbols coded with tables of its own: the tables, and what the block costs.
class DynamicBlock {
  public:
    // litFrequency counts the literals and length codes of the symbols (the end of block is
    // added here), matches the matches.
    DynamicBlock(const uint16_t* symbols, size_t count, int distance, uint32_t* litFrequency,
                 uint32_t matches)
        : m_symbols(symbols), m_count(count), m_distance(distance) {
        uint32_t distanceFrequency[kDistanceCodes] = {};
        m_distanceSymbol = distanceCode(static_cast<size_t>(distance));
        litFrequency[kEndOfBlock] = 1;
        distanceFrequency[m_distanceSymbol] = matches;
        buildLengths(litFrequency, kLitLenCodes, kMaxBits, m_litLengths);
        buildLengths(distanceFrequency, kDistanceCodes, kMaxBits, m_distanceLengths);
        m_hlit = kLitLenCodes;
        while (m_hlit > 257 && m_litLengths[m_hlit - 1] == 0) --m_hlit;
        m_hdist = kDistanceCodes;
        while (m_hdist > 1 && m_distanceLengths[m_hdist - 1] == 0) --m_hdist;

        // The code lengths as one sequence, runs coded with 16 (repeat), 17 and 18 (zeros).
        uint8_t all[kLitLenCodes + kDistanceCodes];
        std::memcpy(all, m_litLengths, static_cast<size_t>(m_hlit));
        std::memcpy(all + m_hlit, m_distanceLengths, static_cast<size_t>(m_hdist));
        const int total = m_hlit + m_hdist;
        for (int i = 0; i < total;) {
            const uint8_t value = all[i];
            int run = 1;
            while (i + run < total && all[i + run] == value) ++run;
            int left = run;
            if (value == 0) {
                while (left >= 11) {
                    const int n = std::min(left, 138);
                    addRun(18, n - 11);
                    left -= n;
                }
                if (left >= 3) {
                    addRun(17, left - 3);
                    left = 0;
                }
            } else {
                addRun(value, 0);
                --left;
                while (left >= 3) {
                    const int n = std::min(left, 6);
                    addRun(16, n - 3);
                    left -= n;
                }
            }
            for (; left > 0; --left) addRun(value, 0);
            i += run;
        }
        uint32_t lengthFrequency[kLengthCodes] = {};
        for (int r = 0; r < m_runs; ++r) ++lengthFrequency[m_runSymbol[r]];
        buildLengths(lengthFrequency, kLengthCodes, kMaxLengthBits, m_lengthLengths);
        m_hclen = kLengthCodes;
        while (m_hclen > 4 && m_lengthLengths[kLengthOrder[m_hclen - 1]] == 0) --m_hclen;
        buildCodes(m_litLengths, kLitLenCodes, m_litCodes);
        buildCodes(m_distanceLengths, kDistanceCodes, m_distanceCodes);
        buildCodes(m_lengthLengths, kLengthCodes, m_lengthCodes);

        m_bits = 3 + 14 + 3 * static_cast<uint64_t>(m_hclen);
        for (int r = 0; r < m_runs; ++r) {
            const int s = m_runSymbol[r];
            m_bits += m_lengthLengths[s] + (s == 16 ? 2 : s == 17 ? 3 : s == 18 ? 7 : 0);
        }
        for (int s = 0; s < kLitLenCodes; ++s) {
            m_bits += static_cast<uint64_t>(litFrequency[s]) *
                      (m_litLengths[s] + (s > 256 ? kLengthExtra[s - 257] : 0));
        }
        m_bits += static_cast<uint64_t>(matches) *
                  (m_distanceLengths[m_distanceSymbol] + kDistanceExtra[m_distanceSymbol]);
    }

    uint64_t bits() const { return m_bits; }

    // Writes the block; groups starting at the symbols groupStarts[0, groups) get their marks.
    // With map (and no groups), the block's place and the start of every kMapSymbols-th symbol
    // go into it (block holds where the block's data lies).
    void put(BitWriter& bits, bool last, const uint32_t* groupStarts = nullptr, size_t groups = 0,
             GroupMark* marks = nullptr, DeflateMap* map = nullptr,
             DeflateMap::Block* block = nullptr) const {
        const uint64_t firstBit = bits.position();
        const uint32_t blockBit = static_cast<uint32_t>(firstBit);
        bits.put(last ? 1 : 0, 1);
        bits.put(2, 2);
        bits.put(static_cast<uint64_t>(m_hlit - 257), 5);
        bits.put(static_cast<uint64_t>(m_hdist - 1), 5);
        bits.put(static_cast<uint64_t>(m_hclen - 4), 4);
        for (int i = 0; i < m_hclen; ++i) bits.put(m_lengthLengths[kLengthOrder[i]], 3);
        for (int r = 0; r < m_runs; ++r) {
            const int s = m_runSymbol[r];
            bits.put(m_lengthCodes[s], m_lengthLengths[s]);
            if (s >= 16)
                bits.put(m_runExtra[r], s == 16 ? 2 : s == 17 ? 3 : 7);
        }
        // Each symbol's bits in one field: a literal's code, or a length's code and extra bits
        // followed by the distance's (the same for every match).
        const int d = m_distanceSymbol;
        const uint64_t distanceField =
            m_distanceCodes[d] |
            (static_cast<uint64_t>(m_distance - kDistanceBase[d]) << m_distanceLengths[d]);
        const int distanceBits = m_distanceLengths[d] + kDistanceExtra[d];
        uint64_t code[512];
        uint8_t lengths[512];
        for (int b = 0; b < 256; ++b) {
            code[b] = m_litCodes[b];
            lengths[b] = m_litLengths[b];
        }
        for (size_t length = kMinMatch; length <= kMaxMatch; ++length) {
            const int c = kLengths.code[length];
            const int symbol = 257 + c;
            const int lengthBits = m_litLengths[symbol] + kLengthExtra[c];
            code[kMatchBase + length - kMinMatch] =
                m_litCodes[symbol] |
                (static_cast<uint64_t>(length - kLengthBase[c]) << m_litLengths[symbol]) |
                (distanceField << lengthBits);
            lengths[kMatchBase + length - kMinMatch] =
                static_cast<uint8_t>(lengthBits + distanceBits);
        }
        const int longest = *std::max_element(lengths, lengths + 512);
        if (map) {
            block->headerBit = firstBit;
            block->headerBits = static_cast<uint32_t>(bits.position() - firstBit);
            block->firstMark = static_cast<uint32_t>(map->marks.size());
            uint64_t out = 0;
            for (size_t i = 0; i < m_count; i += kMapSymbols) {
                const size_t n = std::min(kMapSymbols, m_count - i);
                map->marks.push_back(DeflateMap::Mark{
                    static_cast<uint32_t>(out), static_cast<uint32_t>(bits.position() - firstBit)});
                bits.putSymbols(code, lengths, longest, m_symbols, i, i + n);
                out += symbolsOut(m_symbols + i, n);
            }
            block->markCount = static_cast<uint32_t>(map->marks.size() - block->firstMark);
            bits.put(m_litCodes[kEndOfBlock], m_litLengths[kEndOfBlock]);
            block->endBit = bits.position();
            return;
        }
        size_t i = 0;
        for (size_t g = 0; g < groups; ++g) {
            bits.putSymbols(code, lengths, longest, m_symbols, i, groupStarts[g]);
            i = groupStarts[g];
            marks[g] = GroupMark{blockBit, static_cast<uint32_t>(bits.position())};
        }
        bits.putSymbols(code, lengths, longest, m_symbols, i, m_count);
        bits.put(m_litCodes[kEndOfBlock], m_litLengths[kEndOfBlock]);
    }

  private:
    void addRun(int symbol, int extra) {
        m_runSymbol[m_runs] = static_cast<uint8_t>(symbol);
        m_runExtra[m_runs++] = static_cast<uint8_t>(extra);
    }

    const uint16_t* m_symbols;
    size_t m_count;
    int m_distance;
    int m_distanceSymbol = 0;
    uint8_t m_litLengths[kLitLenCodes];
    uint8_t m_distanceLengths[kDistanceCodes];
    uint8_t m_lengthLengths[kLengthCodes];
    uint16_t m_litCodes[kLitLenCodes];
    uint16_t m_distanceCodes[kDistanceCodes];
    uint16_t m_lengthCodes[kLengthCodes];
    int m_hlit = 0, m_hdist = 0, m_hclen = 0;
    uint8_t m_runSymbol[kLitLenCodes + kDistanceCodes];
    uint8_t m_runExtra[kLitLenCodes + kDistanceCodes];
    int m_runs = 0;
    uint64_t m_bits = 0;
};

inline uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// The length of the match at data[i] against stride bytes before it, 0 below three bytes.
// Only the first stride positions reach into history.
size_t matchInto(const uint8_t* data, size_t length, size_t i, const uint8_t* history,
                 size_t historyLength, size_t stride) {
    const size_t limit = std::min(kMaxMatch, length - i);
    if (limit < kMinMatch)
        return 0;
    if (i >= stride) {
        const uint8_t* a = data + i;
        const uint8_t* b = a - stride;
        size_t n = 0;
        if (limit >= 4 && ((load32(a) ^ load32(b)) & 0xFFFFFFu) != 0)
            return 0;
        while (n + 8 <= limit) {
            const uint64_t diff = load64(a + n) ^ load64(b + n);
            if (diff != 0) {
                n += static_cast<size_t>(__builtin_ctzll(diff) / 8);
                return n >= kMinMatch ? n : 0;
            }
            n += 8;
        }
        while (n < limit && a[n] == b[n]) ++n;
        return n >= kMinMatch ? n : 0;
    }
    if (historyLength + i < stride)
        return 0;  // the byte a record size back was never produced
    size_t n = 0;
    while (n < limit) {
        const size_t from = i + n;  // compared with the byte stride before it
        const uint8_t before =
            from >= stride ? data[from - stride] : history[historyLength - (stride - from)];
        if (before != data[from])
            break;
        ++n;
    }
    return n >= kMinMatch ? n : 0;
}

// The 64 bytes at from as literal symbols (those past the ones wanted are room past the
// symbols).
inline void putLiteralWindow(const uint8_t* from, uint16_t* to) {
    const __m128i zero = _mm_setzero_si128();
    for (int part = 0; part < 4; ++part) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 16 * part));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 16 * part),
                         _mm_unpacklo_epi8(bytes, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 16 * part + 8),
                         _mm_unpackhi_epi8(bytes, zero));
    }
}

}  // namespace

namespace {

// Short loops over literals: vectorised by GCC, their set-up costs more than they do. Clang
// has no per-function switch for it.
#if defined(__GNUC__) && !defined(__clang__)
#define QZ_DEFLATE_ATTRIBUTES __attribute__((optimize("no-tree-vectorize") QZ_SHIFTS_CLONES))
#else
#define QZ_DEFLATE_ATTRIBUTES
#endif
QZ_DEFLATE_ATTRIBUTES void deflate(const uint8_t* data, size_t length, const uint8_t* history,
                                   size_t historyLength, size_t stride, bool last,
                                   std::vector<uint8_t>& out, size_t groupBytes,
                                   std::vector<GroupMark>* marks, DeflateMap* map) {
    thread_local Scratch scratch;
    std::unique_ptr<uint16_t[]>& symbols = scratch.symbols;
    std::unique_ptr<uint8_t[]>& bytes = scratch.bytes;
    // A block's worst case: every symbol at its longest, or stored when that is smaller, and
    // its tables.
    // Whole records' symbols, and windows of literals, are copied a vector at a time: room for
    // them beyond the block.
    if (!symbols) {
        symbols.reset(new uint16_t[kLongestBlock + kWindowSlack]);
        bytes.reset(new uint8_t[kLongestBlock * 6 + 4096]);
    }
    stride = std::max<size_t>(1, std::min<size_t>(stride, 32768));
    const bool grouped = groupBytes > 0;
    if (!grouped)
        groupBytes = length + 1;
    BitWriter bits(bytes.get());
    if (map) {
        // A mark for each kMapSymbols symbols of a block, a symbol for a byte at most.
        map->blocks.clear();
        map->marks.clear();
        map->marks.reserve(length / kMapSymbols + length / kBlockSymbols + 2);
    }
    if (length == 0 && last) {
        // The final block of a stream that ends here: fixed codes, the end-of-block code alone.
        bits.put(1, 1);
        bits.put(1, 2);
        bits.put(0, 7);
        if (map) {
            DeflateMap::Block block;
            block.headerBits = 3;
            block.endBit = 10;
            block.last = true;
            map->blocks.push_back(block);
        }
        bits.align();
        bits.drain(out);
        return;
    }
    std::vector<uint32_t>& groupStarts = scratch.groupStarts;
    RecordShapes& shapes = scratch.shapes;
    // Records of 16 to 64 bytes are parsed one at a time, shorter ones (the postings' and
    // chapters' 4 bytes) as many whole records as make 16 bytes or more.
    const size_t unit = stride > kLongestShaped ? 0
                        : stride >= kShortestShaped
                            ? stride
                            : (kShortestShaped + stride - 1) / stride * stride;
    const bool byRecord = unit != 0;

    if (byRecord)
        shapes.reset(unit, stride);
    size_t i = 0;
    size_t nextGroup = 0;
    // The first unit start at or after i (units counted from the data's start).
    size_t nextRecord = 0;
    while (i < length) {
        const size_t blockStart = i;
        size_t count = 0;
        groupStarts.clear();
        if (byRecord)
            shapes.start();
        size_t blockLimit = kBlockSymbols;
        const auto takeRest = [&] {
            if (length - i > kBlockRest)
                return false;
            blockLimit = kLongestBlock;
            return true;
        };
        while (i < length) {
            if (i == nextGroup) {
                // A block ends only where a group starts, with room for a whole group in it.
                if (count > 0 && count + groupBytes > blockLimit && !takeRest())
                    break;
                if (grouped)
                    groupStarts.push_back(static_cast<uint32_t>(count));
                nextGroup += groupBytes;
            }
            if (count == blockLimit && !takeRest())
                break;
            // No match reaches past the end of the data or of its group.
            const size_t regionEnd = std::min(length, nextGroup);
            if (byRecord) {
                // A long match may have gone past several units: one division for it.
                if (nextRecord < i) {
                    nextRecord += unit;
                    if (nextRecord < i)
                        nextRecord = (i + unit - 1) / unit * unit;
                }
                // Whole units while they lie in the region and their compares in the data.
                if (i == nextRecord && i >= unit && regionEnd >= unit && length >= 64) {
                    const size_t lastStart = std::min(regionEnd - unit, length - 64);
                    bool full = false;
                    const size_t from = i;
                    i = shapes.parse(data, i, lastStart, symbols.get(), blockLimit, count, full);
                    nextRecord = i;
                    if (full && !takeRest())
                        break;
                    if (i != from)
                        continue;
                }
            }
            if (i >= stride && i + 64 <= length) {
                // Which of the next 64 bytes equal the byte a record before (none past the
                // region), where three such bytes in a row start a match; the symbols of the
                // window follow from those bits, up to the last start they tell.
                uint64_t equal = equalMask64(data + i, stride);
                if (regionEnd - i < 64)
                    equal &= (uint64_t(1) << (regionEnd - i)) - 1;
                const uint64_t starts = equal & (equal >> 1) & (equal >> 2);
                size_t known = std::min<size_t>(62, regionEnd - i);
                // Stops at the next record's start, where the records' way takes over.
                if (byRecord)
                    known = std::min(known, (i == nextRecord ? i + unit : nextRecord) - i);
                if ((starts & ((uint64_t(1) << known) - 1)) == 0 && count + known <= blockLimit) {
                    // Literals only (the postings' usual window): widened and counted without
                    // the run loop.
                    putLiteralWindow(data + i, symbols.get() + count);
                    count += known;
                    i += known;
                    continue;
                }
                size_t at = 0;
                while (at < known && count < blockLimit) {
                    const uint64_t ahead = starts >> at;
                    if (ahead & 1) {
                        const size_t limit = std::min(kMaxMatch, regionEnd - i - at);
                        // All 64 bytes from the window's start may repeat: no zero to count to.
                        const uint64_t differ = ~(equal >> at);
                        size_t match =
                            differ ? static_cast<size_t>(__builtin_ctzll(differ)) : size_t(64);
                        if (match >= 64 - at) {
                            // The run goes on past the bytes compared: eight at a time.
                            const uint8_t* x = data + i + at;
                            const uint8_t* y = x - stride;
                            while (match + 8 <= limit) {
                                const uint64_t diff = load64(x + match) ^ load64(y + match);
                                if (diff != 0) {
                                    match += static_cast<size_t>(__builtin_ctzll(diff) / 8);
                                    break;
                                }
                                match += 8;
                            }
                            while (match < limit && x[match] == y[match]) ++match;
                        }
                        match = std::min(match, limit);
                        symbols[count++] = static_cast<uint16_t>(kMatchBase + match - kMinMatch);
                        at += match;
                        continue;
                    }
                    const size_t literals =
                        std::min({blockLimit - count, known - at,
                                  ahead ? static_cast<size_t>(__builtin_ctzll(ahead)) : known});
                    const uint8_t* from = data + i + at;
                    uint16_t* to = symbols.get() + count;
#pragma GCC unroll 4
                    for (size_t k = 0; k < literals; ++k) to[k] = from[k];
                    count += literals;
                    at += literals;
                }
                i += at;
                continue;
            }
            const size_t limit = std::min(kMaxMatch, regionEnd - i);
            const size_t match = matchInto(data, i + limit, i, history, historyLength, stride);
            if (match >= kMinMatch) {
                symbols[count++] = static_cast<uint16_t>(kMatchBase + match - kMinMatch);
                i += match;
            } else {
                symbols[count++] = data[i++];
            }
        }
        uint32_t litFrequency[kLitLenCodes] = {};
        uint32_t matches = 0;
        countSymbols(symbols.get(), count, litFrequency, matches);
        const bool final = last && i == length;
        const size_t raw = i - blockStart;
        const DynamicBlock block(symbols.get(), count, static_cast<int>(stride), litFrequency,
                                 matches);
        // Data that would code no smaller than itself goes as it is (not in groups: a group
        // starts inside a block of codes).
        const uint64_t storedBlocks = (raw + kMaxStored - 1) / kMaxStored;
        const uint64_t storedBits = storedBlocks * 42 + 8 * static_cast<uint64_t>(raw);
        if (!grouped && block.bits() > storedBits) {
            putStored(bits, data + blockStart, raw, final, map, blockStart);
        } else if (grouped) {
            const size_t first = marks->size();
            marks->resize(first + groupStarts.size());
            block.put(bits, final, groupStarts.data(), groupStarts.size(), marks->data() + first);
        } else if (map) {
            DeflateMap::Block placed;
            placed.outStart = blockStart;
            placed.outEnd = i;
            placed.last = final;
            block.put(bits, final, nullptr, 0, nullptr, map, &placed);
            map->blocks.push_back(placed);
        } else {
            block.put(bits, final);
        }
        bits.drain(out);
    }
    if (!last) {
        // An empty stored block ends the piece on a byte boundary.
        const uint64_t headerBit = bits.position();
        bits.put(0, 3);
        bits.align();
        const uint8_t empty[4] = {0, 0, 0xFF, 0xFF};
        bits.bytes(empty, 4);
        if (map) {
            DeflateMap::Block block;
            block.headerBit = headerBit;
            block.headerBits = static_cast<uint32_t>(bits.position() - headerBit);
            block.endBit = bits.position();
            block.outStart = block.outEnd = length;
            block.stored = true;
            map->blocks.push_back(block);
        }
    } else {
        bits.align();
    }
    bits.drain(out);
}

}  // namespace

void DeflateRecords(const uint8_t* data, size_t length, const uint8_t* history,
                    size_t historyLength, size_t stride, bool last, std::vector<uint8_t>& out) {
    deflate(data, length, history, historyLength, stride, last, out, 0, nullptr, nullptr);
}

void DeflateRecords(const uint8_t* data, size_t length, const uint8_t* history,
                    size_t historyLength, size_t stride, bool last, std::vector<uint8_t>& out,
                    DeflateMap& map) {
    deflate(data, length, history, historyLength, stride, last, out, 0, nullptr, &map);
}

void DeflateRecordGroups(const uint8_t* data, size_t length, const uint8_t* history,
                         size_t historyLength, size_t stride, bool last, std::vector<uint8_t>& out,
                         size_t groupBytes, std::vector<GroupMark>& marks) {
    deflate(data, length, history, historyLength, stride, last, out,
            std::max<size_t>(1, std::min(groupBytes, kLargestGroup)), &marks, nullptr);
}

namespace {

// Reads bits least significant first; past the end it reads zeros and says so.
class BitReader {
  public:
    BitReader(const uint8_t* data, size_t size, uint64_t bit) : m_data(data), m_size(size) {
        m_at = static_cast<size_t>(bit / 8);
        fill();
        drop(static_cast<int>(bit % 8));
    }
    uint32_t peek(int bits) {
        if (m_count < bits)
            fill();
        return static_cast<uint32_t>(m_buffer & ((uint64_t(1) << bits) - 1));
    }
    void drop(int bits) {
        m_buffer >>= bits;
        m_count -= bits;
    }
    uint32_t take(int bits) {
        const uint32_t value = peek(bits);
        drop(bits);
        return value;
    }
    // Bits taken from the data's start.
    uint64_t position() const {
        return static_cast<uint64_t>(m_at) * 8 - static_cast<uint64_t>(m_count);
    }
    // Whether more bits were taken than the data holds.
    bool overrun() const {
        return static_cast<uint64_t>(m_at) * 8 - static_cast<uint64_t>(m_count) >
               static_cast<uint64_t>(m_size) * 8;
    }

  private:
    void fill() {
        if (m_size - std::min(m_size, m_at) >= 8) {
            // Eight bytes at once; only the whole bytes that fit are counted as read.
            uint64_t word;
            std::memcpy(&word, m_data + m_at, 8);
            m_buffer |= word << m_count;
            const int bytes = (63 - m_count) >> 3;
            m_at += static_cast<size_t>(bytes);
            m_count += bytes * 8;
            return;
        }
        while (m_count <= 56) {
            const uint64_t byte = m_at < m_size ? m_data[m_at] : 0;
            ++m_at;
            m_buffer |= byte << m_count;
            m_count += 8;
        }
    }
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
    uint64_t m_buffer = 0;
    int m_count = 0;
};

// A canonical code read through a table of its first ten bits, longer codes one bit at a time.
class Decoder {
  public:
    static constexpr int kTableBits = 10;
    bool build(const uint8_t* lengths, int count) {
        std::fill(m_count, m_count + kMaxBits + 1, 0);
        for (int s = 0; s < count; ++s) ++m_count[lengths[s]];
        m_count[0] = 0;
        int left = 1;
        for (int bits = 1; bits <= kMaxBits; ++bits) {
            left = left * 2 - m_count[bits];
            if (left < 0)
                return false;  // more codes than the lengths allow
        }
        int offset[kMaxBits + 2] = {};
        for (int bits = 1; bits <= kMaxBits; ++bits)
            offset[bits + 1] = offset[bits] + m_count[bits];
        for (int s = 0; s < count; ++s) {
            if (lengths[s])
                m_symbol[offset[lengths[s]]++] = static_cast<uint16_t>(s);
        }
        // The table: for each ten-bit pattern the symbol and its length, or 0 for a longer code.
        std::fill(m_table, m_table + (1 << kTableBits), 0);
        uint32_t code = 0;
        int index = 0;
        for (int bits = 1; bits <= kTableBits; ++bits) {
            for (int k = 0; k < m_count[bits]; ++k, ++index, ++code) {
                const uint32_t reversed = reverseBits(code, bits);
                const uint16_t entry = static_cast<uint16_t>(m_symbol[index] << 4 | bits);
                for (uint32_t fill = reversed; fill < (1u << kTableBits); fill += 1u << bits)
                    m_table[fill] = entry;
            }
            code <<= 1;
        }
        return true;
    }
    // The next symbol, -1 for a pattern of no code.
    int decode(BitReader& bits) const {
        const uint16_t entry = m_table[bits.peek(kTableBits)];
        if (entry) {
            bits.drop(entry & 15);
            return entry >> 4;
        }
        int code = 0, first = 0, index = 0;
        for (int length = 1; length <= kMaxBits; ++length) {
            code |= static_cast<int>(bits.take(1));
            const int count = m_count[length];
            if (code - first < count)
                return m_symbol[index + code - first];
            index += count;
            first = (first + count) << 1;
            code <<= 1;
        }
        return -1;
    }

  private:
    int m_count[kMaxBits + 1];
    uint16_t m_symbol[kLitLenCodes];
    uint16_t m_table[1 << kTableBits];
};

// The code tables of a block of codes.
struct CodeTables {
    Decoder lit, dist;
    // Reads the code tables of the block of codes at bit blockBit.
    bool read(const uint8_t* stream, size_t size, uint64_t blockBit);
};

bool CodeTables::read(const uint8_t* stream, size_t size, uint64_t blockBit) {
    BitReader header(stream, size, blockBit);
    header.take(1);
    if (header.take(2) != 2)
        return false;
    const int hlit = static_cast<int>(header.take(5)) + 257;
    const int hdist = static_cast<int>(header.take(5)) + 1;
    const int hclen = static_cast<int>(header.take(4)) + 4;
    if (hlit > kLitLenCodes || hdist > kDistanceCodes)
        return false;
    uint8_t lengthLengths[kLengthCodes] = {};
    for (int i = 0; i < hclen; ++i)
        lengthLengths[kLengthOrder[i]] = static_cast<uint8_t>(header.take(3));
    Decoder lengthCode;
    if (!lengthCode.build(lengthLengths, kLengthCodes))
        return false;
    uint8_t all[kLitLenCodes + kDistanceCodes] = {};
    for (int i = 0; i < hlit + hdist;) {
        const int symbol = lengthCode.decode(header);
        if (symbol < 0 || header.overrun())
            return false;
        if (symbol < 16) {
            all[i++] = static_cast<uint8_t>(symbol);
            continue;
        }
        int repeat = 0;
        uint8_t value = 0;
        if (symbol == 16) {
            if (i == 0)
                return false;
            value = all[i - 1];
            repeat = 3 + static_cast<int>(header.take(2));
        } else {
            repeat = symbol == 17 ? 3 + static_cast<int>(header.take(3))
                                  : 11 + static_cast<int>(header.take(7));
        }
        if (i + repeat > hlit + hdist)
            return false;
        while (repeat-- > 0) all[i++] = value;
    }
    uint8_t litLengths[kLitLenCodes] = {};
    uint8_t distanceLengths[kDistanceCodes] = {};
    std::memcpy(litLengths, all, static_cast<size_t>(hlit));
    std::memcpy(distanceLengths, all + hlit, static_cast<size_t>(hdist));
    return lit.build(litLengths, kLitLenCodes) && dist.build(distanceLengths, kDistanceCodes);
}

}  // namespace

struct BlockCodes::Tables : CodeTables {};

BlockCodes::BlockCodes() : m_tables(new Tables) {}
BlockCodes::~BlockCodes() = default;

const BlockCodes::Tables* BlockCodes::at(const uint8_t* bytes, size_t size, uint64_t blockBit) {
    if (blockBit / 8 >= size)
        return nullptr;
    if (bytes != m_bytes || size != m_size || blockBit != m_blockBit) {
        m_bytes = nullptr;
        if (!m_tables->read(bytes, size, blockBit))
            return nullptr;
        m_bytes = bytes;
        m_size = size;
        m_blockBit = blockBit;
    }
    return m_tables.get();
}

bool GroupInflater::inflate(const uint8_t* stream, size_t size, const GroupMark& mark,
                            const uint8_t* history, size_t stride, uint8_t* out, size_t length) {
    if (mark.symbolBit < mark.blockBit || mark.symbolBit / 8 >= size)
        return false;
    const BlockCodes::Tables* tables = m_codes.at(stream, size, mark.blockBit);
    if (!tables)
        return false;
    const Decoder& lit = tables->lit;
    const Decoder& dist = tables->dist;

    // The group's symbols.
    BitReader bits(stream, size, mark.symbolBit);
    size_t produced = 0;
    while (produced < length) {
        const int symbol = lit.decode(bits);
        if (symbol < 0 || symbol == kEndOfBlock || bits.overrun())
            return false;
        if (symbol < 256) {
            out[produced++] = static_cast<uint8_t>(symbol);
            continue;
        }
        const int c = symbol - 257;
        if (c >= 29)
            return false;
        const size_t run = kLengthBase[c] + bits.take(kLengthExtra[c]);
        const int d = dist.decode(bits);
        if (d < 0 || d >= kDistanceCodes)
            return false;
        const size_t distance = kDistanceBase[d] + bits.take(kDistanceExtra[d]);
        if (run > length - produced || distance > produced + (history ? stride : 0))
            return false;
        for (size_t k = 0; k < run; ++k, ++produced) {
            out[produced] = produced >= distance ? out[produced - distance]
                                                 : history[stride - (distance - produced)];
        }
    }
    return !bits.overrun();
}

bool InflateGroup(const uint8_t* stream, size_t size, const GroupMark& mark, const uint8_t* history,
                  size_t stride, uint8_t* out, size_t length) {
    GroupInflater inflater;
    return inflater.inflate(stream, size, mark, history, stride, out, length);
}

bool MappedSymbols::find(const uint8_t* bytes, size_t size, const DeflateMap& map, size_t b,
                         uint64_t at, uint64_t& start, uint64_t& bit) {
    if (b >= map.blocks.size())
        return false;
    const DeflateMap::Block& block = map.blocks[b];
    if (block.stored || at < block.outStart || at >= block.outEnd || block.markCount == 0 ||
        uint64_t(block.firstMark) + block.markCount > map.marks.size())
        return false;
    const BlockCodes::Tables* tables = m_codes.at(bytes, size, block.headerBit);
    if (!tables)
        return false;
    // The last mark at or before the byte, then its symbols up to the one putting the byte out
    // (no more than lie between two marks).
    const DeflateMap::Mark* first = map.marks.data() + block.firstMark;
    const DeflateMap::Mark* end = first + block.markCount;
    const uint64_t inBlock = at - block.outStart;
    const DeflateMap::Mark* mark = std::upper_bound(
        first, end, inBlock, [](uint64_t out, const DeflateMap::Mark& m) { return out < m.out; });
    if (mark == first)
        return false;
    --mark;
    BitReader reader(bytes, size, block.headerBit + mark->bit);
    const Decoder& lit = tables->lit;
    const Decoder& dist = tables->dist;
    uint64_t out = mark->out;
    for (size_t n = 0; n < kMapSymbols; ++n) {
        const uint64_t symbolBit = reader.position();
        const int symbol = lit.decode(reader);
        if (symbol < 0 || symbol == kEndOfBlock || reader.overrun())
            return false;
        uint64_t length = 1;
        if (symbol > kEndOfBlock) {
            const int c = symbol - 257;
            if (c >= 29)
                return false;
            length = kLengthBase[c] + reader.take(kLengthExtra[c]);
            const int d = dist.decode(reader);
            if (d < 0 || d >= kDistanceCodes)
                return false;
            reader.take(kDistanceExtra[d]);
            if (reader.overrun())
                return false;
        }
        if (out + length > inBlock) {
            start = block.outStart + out;
            bit = symbolBit;
            return true;
        }
        out += length;
    }
    return false;
}

}  // namespace QzIndexer
