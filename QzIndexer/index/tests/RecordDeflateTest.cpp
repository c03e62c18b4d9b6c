// The record deflater: whatever it is given, zlib's inflate gives the bytes back, pieces join
// into one stream, and on the shapes of the index's sections it is not far from zlib's default
// level.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "RecordDeflate.h"

using namespace QzIndexer;

namespace {

using Bytes = std::vector<uint8_t>;

// Inflates a raw deflate stream, the dictionary first; false unless it ends exactly there.
bool inflateRaw(const Bytes& stream, const Bytes& dictionary, Bytes& out, size_t expected) {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK)
        return false;
    if (!dictionary.empty())
        inflateSetDictionary(&z, dictionary.data(), static_cast<uInt>(dictionary.size()));
    out.assign(expected + 64, 0);
    z.next_in = const_cast<Bytef*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int status = inflate(&z, Z_FINISH);
    out.resize(z.total_out);
    const bool ended = status == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    return ended;
}

Bytes deflated(const Bytes& data, size_t stride) {
    Bytes out;
    DeflateRecords(data.data(), data.size(), nullptr, 0, stride, true, out);
    return out;
}

// Records like the index's positions: a double that rises a little, a count, a chapter, zeros.
Bytes positions(size_t count, unsigned seed) {
    std::mt19937 random(seed);
    Bytes out;
    double p = 3.0;
    uint64_t n = 0;
    for (size_t i = 0; i < count; ++i) {
        p += 0.0001 * (1 + random() % 9);
        n += 1 + random() % 8;
        const uint64_t sp1 = (uint64_t(4 + i / 5000) << 32) | n;
        const uint64_t sp2 = 0;
        uint8_t record[24];
        std::memcpy(record, &p, 8);
        std::memcpy(record + 8, &sp1, 8);
        std::memcpy(record + 16, &sp2, 8);
        out.insert(out.end(), record, record + 24);
    }
    return out;
}

// Ascending u32 values with small steps, as a frequent word's postings.
Bytes postings(size_t count, unsigned seed) {
    std::mt19937 random(seed);
    Bytes out;
    uint32_t value = 0;
    for (size_t i = 0; i < count; ++i) {
        value += 1 + random() % 40;
        out.insert(out.end(), reinterpret_cast<uint8_t*>(&value),
                   reinterpret_cast<uint8_t*>(&value) + 4);
    }
    return out;
}

Bytes randomBytes(size_t count, unsigned seed) {
    std::mt19937 random(seed);
    Bytes out(count);
    for (uint8_t& b : out) b = static_cast<uint8_t>(random());
    return out;
}

// Runs of bytes equal to the byte a record before, of every length up to 140, with one to
// three other bytes after each: runs start and end at every offset of the encoder's windows,
// cross them and reach past the longest match.
Bytes runsOfEveryLength(size_t stride) {
    std::mt19937 random(static_cast<unsigned>(stride));
    Bytes out = randomBytes(stride, 20);
    for (size_t run = 1; run <= 140; ++run) {
        for (size_t gap = 1; gap <= 3; ++gap) {
            for (size_t k = 0; k < run; ++k) out.push_back(out[out.size() - stride]);
            for (size_t k = 0; k < gap; ++k)
                out.push_back(static_cast<uint8_t>(out[out.size() - stride] + 1 + random() % 250));
        }
    }
    for (size_t k = 0; k < 600; ++k) out.push_back(out[out.size() - stride]);
    return out;
}

// Bytes of a few very frequent values and many rare ones: the rare get codes of up to 15 bits,
// so that fewer codes fit between two writes of whole bytes.
Bytes skewed(size_t count, unsigned seed) {
    std::mt19937 random(seed);
    Bytes out(count);
    for (uint8_t& b : out) {
        const uint32_t r = random();
        b = r % 1000 < 990 ? static_cast<uint8_t>(r % 3) : static_cast<uint8_t>(r >> 24);
    }
    return out;
}

// Codes of the longest length one after another, and no match.
Bytes rareBursts(size_t count, unsigned seed) {
    std::mt19937 random(seed);
    Bytes out;
    while (out.size() < count) {
        if (random() % 8000 == 0) {
            // Four bytes that come about once a block each: codes of 15 bits.
            for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(200 + random() % 50));
            continue;
        }
        // Byte b about 2^-(b+1) of the time, never three equal in a row (no match at a stride
        // of 1).
        uint8_t b = static_cast<uint8_t>(__builtin_ctz(random() | (1u << 12)));
        const size_t n = out.size();
        if (n >= 2 && out[n - 1] == b && out[n - 2] == b)
            b = 13;
        out.push_back(b);
    }
    return out;
}

// Records that change a few bytes, then repeat whole from none to fourteen times: runs of whole
// records shorter and longer than the longest match.
Bytes wholeRepeats(size_t stride, size_t count, unsigned seed) {
    std::mt19937 random(seed);
    Bytes out = randomBytes(stride, seed);
    for (size_t k = 0; out.size() < count * stride; ++k) {
        Bytes record(out.end() - static_cast<ptrdiff_t>(stride), out.end());
        for (int change = 0; change < 3; ++change) record[random() % stride] ^= 1 + random() % 255;
        for (size_t repeat = 0; repeat <= k % 15; ++repeat)
            out.insert(out.end(), record.begin(), record.end());
    }
    return out;
}

// Records whose first bytes, any number of them, equal those a record before, and whose last
// bytes often do: a match that ends a record may go on into the next.
Bytes continuedRecords(size_t stride, size_t count, unsigned seed) {
    std::mt19937 random(seed);
    Bytes out = randomBytes(stride, seed);
    while (out.size() < count * stride) {
        Bytes record(out.end() - static_cast<ptrdiff_t>(stride), out.end());
        const size_t lead = random() % stride;
        record[lead] ^= 1 + random() % 255;
        for (size_t k = lead + 1; k < stride; ++k) {
            if (random() % 4 == 0)
                record[k] = static_cast<uint8_t>(random());
        }
        out.insert(out.end(), record.begin(), record.end());
    }
    return out;
}

// A record repeated once, then another twice, and so on up to count times: runs of whole
// records ending at every place in the longest match.
Bytes recordRuns(size_t stride, size_t count, unsigned seed) {
    Bytes out;
    for (size_t n = 1; n <= count; ++n) {
        const Bytes record = randomBytes(stride, seed + static_cast<unsigned>(n));
        for (size_t k = 0; k < n; ++k) out.insert(out.end(), record.begin(), record.end());
    }
    return out;
}

// Each byte the byte a record before or not, as a coin falls: more shapes of records than the
// encoder keeps.
Bytes coinRecords(size_t stride, size_t count, unsigned seed) {
    std::mt19937 random(seed);
    Bytes out = randomBytes(stride, seed);
    while (out.size() < count * stride) {
        const uint8_t before = out[out.size() - stride];
        out.push_back(random() % 2 ? before : static_cast<uint8_t>(before + 1 + random() % 255));
    }
    return out;
}

// Bytes none of which equals the byte a record before (no match anywhere), but for runs of
// three or more that do, at the offsets given: literals in whole windows, and matches just
// inside or past a window's edge.
Bytes literalsWithRuns(size_t count, size_t stride, const std::vector<size_t>& runs,
                       unsigned seed) {
    std::mt19937 random(seed);
    Bytes out;
    size_t next = 0;
    while (out.size() < count) {
        const size_t at = out.size();
        if (next < runs.size() && at == runs[next] && at >= stride) {
            for (size_t k = 0; k < 3 + next % 4 && out.size() < count; ++k)
                out.push_back(out[out.size() - stride]);
            ++next;
            continue;
        }
        // Few values, mostly small: coded, not stored.
        uint8_t b = static_cast<uint8_t>(__builtin_ctz(random() | (1u << 12)));
        if (at >= stride && b == out[at - stride])
            b = static_cast<uint8_t>(b + 1);
        out.push_back(b);
    }
    return out;
}

// The blocks of a raw deflate stream, as zlib reads them.
size_t blockCount(const Bytes& stream) {
    z_stream z{};
    EXPECT_EQ(Z_OK, inflateInit2(&z, -15));
    Bytes out(1 << 16);
    z.next_in = const_cast<Bytef*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    size_t ends = 0;
    int status = Z_OK;
    while (status == Z_OK) {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        status = inflate(&z, Z_BLOCK);
        // Returned just after an end-of-block code (not after a buffer filled up).
        if ((status == Z_OK || status == Z_STREAM_END) && (z.data_type & 128) != 0 &&
            z.total_out > 0)
            ++ends;
    }
    EXPECT_EQ(Z_STREAM_END, status);
    inflateEnd(&z);
    return ends;
}

size_t zlibSize(const Bytes& data) {
    Bytes out(compressBound(data.size()));
    uLongf size = out.size();
    EXPECT_EQ(Z_OK, compress2(out.data(), &size, data.data(), data.size(), Z_DEFAULT_COMPRESSION));
    return size;
}

TEST(RecordDeflate, InflatesBackWhateverTheBytes) {
    struct Case {
        const char* name;
        Bytes data;
        size_t stride;
    };
    std::vector<Case> cases = {
        {"empty", {}, 24},
        {"one byte", {7}, 4},
        {"shorter than a record", {1, 2, 3, 4, 5}, 24},
        {"run of 257", Bytes(257, 9), 4},
        {"run of 258 and a record", Bytes(262, 9), 4},
        {"run of 259", Bytes(259, 9), 1},
        {"long run", Bytes(1 << 20, 0), 4},
        {"random (kept as it is)", randomBytes(200000, 1), 24},
        {"positions", positions(50000, 2), 24},
        {"postings", postings(100000, 3), 4},
        {"odd stride", randomBytes(3000, 4), 31},
        {"largest stride", positions(3000, 5), 32768},
        {"runs of every length, stride 1", runsOfEveryLength(1), 1},
        {"runs of every length, stride 8", runsOfEveryLength(8), 8},
        {"runs of every length, stride 24", runsOfEveryLength(24), 24},
        {"runs of every length, stride 100", runsOfEveryLength(100), 100},
        {"all equal, stride 24", Bytes(100000, 0xAB), 24},
        {"longest codes one after another", rareBursts(30000, 17), 1},
        {"skewed literals (long codes)", skewed(300000, 12), 4096},
        {"skewed literals, matches at the largest distance", skewed(300000, 13), 32768},
        // Blocks of many bytes: every symbol the longest match.
        {"a block of 32768 longest matches", Bytes((size_t(1) << 15) * 258 + 1000, 5), 1},
        // Blocks end after a count of symbols, wherever in a record that falls.
        {"blocks ending inside records", positions(60000, 14), 23},
        // Records of 16 to 64 bytes are coded a whole record at a time.
        {"records that repeat whole, stride 24", wholeRepeats(24, 20000, 30), 24},
        {"records that repeat whole, stride 64", wholeRepeats(64, 8000, 31), 64},
        {"records going on with the match before, stride 24", continuedRecords(24, 20000, 32), 24},
        {"records going on with the match before, stride 16", continuedRecords(16, 20000, 33), 16},
        {"more shapes than are kept, stride 32", coinRecords(32, 20000, 34), 32},
        {"more shapes than are kept, stride 64", coinRecords(64, 10000, 35), 64},
        {"random records of the longest shaped stride", randomBytes(100000, 36), 64},
        {"a piece shorter than the records' compares", positions(2, 37), 24},
        {"32768 longest matches and a rest", Bytes((size_t(1) << 15) * 258 + 8192, 5), 1},
        // Blocks of 65536 symbols: every symbol the longest match, with and without the rest.
        {"a block of the most symbols", Bytes((size_t(1) << 16) * 258 + 1000, 6), 1},
        {"a block of the most symbols and its rest", Bytes((size_t(1) << 16) * 258 + 8192, 6), 1},
        // Literals and matches of every kind filling several blocks of the most symbols.
        {"blocks of the most symbols, random records", coinRecords(24, 30000, 38), 24},
        {"blocks of the most symbols, postings", postings(200000, 39), 4},
        // Records shorter than 16 bytes are coded as many whole records as make 16 or more.
        {"records that repeat whole, stride 4", wholeRepeats(4, 60000, 90), 4},
        {"records that repeat whole, stride 8", wholeRepeats(8, 30000, 91), 8},
        {"records that repeat whole, stride 3", wholeRepeats(3, 60000, 92), 3},
        {"records going on with the match before, stride 4", continuedRecords(4, 60000, 93), 4},
        {"more shapes than are kept, stride 4", coinRecords(4, 60000, 94), 4},
        {"runs of equal records of every length, stride 4", recordRuns(4, 300, 95), 4},
        {"runs of equal records of every length, stride 5", recordRuns(5, 300, 96), 5},
    };
    // Records of every stride from 1 to 64, each a small change of the record before.
    for (size_t stride = 1; stride <= 64; ++stride) {
        std::mt19937 random(static_cast<unsigned>(stride));
        Bytes records = randomBytes(stride, static_cast<unsigned>(stride));
        while (records.size() < 20000) {
            const uint8_t next = records[records.size() - stride];
            records.push_back(random() % 5 == 0 ? static_cast<uint8_t>(random()) : next);
        }
        cases.push_back({"records of every stride", records, stride});
    }
    // Blocks fill up inside a run of matches and inside literals.
    Bytes mixed;
    for (int i = 0; i < 5000; ++i) {
        Bytes part = randomBytes(7, static_cast<unsigned>(i));
        mixed.insert(mixed.end(), part.begin(), part.end());
        mixed.insert(mixed.end(), 300, static_cast<uint8_t>(i));
    }
    cases.push_back({"many blocks", mixed, 1});
    for (const Case& c : cases) {
        const Bytes stream = deflated(c.data, c.stride);
        Bytes back;
        ASSERT_TRUE(inflateRaw(stream, {}, back, c.data.size())) << c.name;
        EXPECT_TRUE(back == c.data) << c.name;
        // Never much larger than the data itself.
        EXPECT_LE(stream.size(), c.data.size() + c.data.size() / 1000 + 64) << c.name;
    }
}

TEST(RecordDeflate, PiecesFollowEachOtherWithTheRecordBefore) {
    const Bytes data = positions(20000, 6);
    for (size_t piece : {size_t(24 * 1000), size_t(24 * 1000 + 7), size_t(5)}) {
        Bytes stream;
        size_t at = 0;
        while (at < data.size()) {
            const size_t n = std::min(piece, data.size() - at);
            DeflateRecords(data.data() + at, n, data.data(), at, 24, at + n == data.size(), stream);
            at += n;
        }
        Bytes back;
        ASSERT_TRUE(inflateRaw(stream, {}, back, data.size())) << piece;
        EXPECT_TRUE(back == data) << piece;
    }
    // A piece not last ends on a byte boundary with an empty stored block, and inflates alone
    // given the record before it.
    Bytes middle;
    DeflateRecords(data.data() + 2400, 2400, data.data(), 2400, 24, false, middle);
    ASSERT_GE(middle.size(), 4u);
    EXPECT_EQ(0x00, middle[middle.size() - 4]);
    EXPECT_EQ(0xFF, middle[middle.size() - 1]);
    z_stream z{};
    ASSERT_EQ(Z_OK, inflateInit2(&z, -15));
    ASSERT_EQ(Z_OK, inflateSetDictionary(&z, data.data() + 2400 - 24, 24));
    Bytes back(2400);
    z.next_in = middle.data();
    z.avail_in = static_cast<uInt>(middle.size());
    z.next_out = back.data();
    z.avail_out = static_cast<uInt>(back.size());
    const int status = inflate(&z, Z_SYNC_FLUSH);
    EXPECT_TRUE(status == Z_OK || status == Z_BUF_ERROR);
    EXPECT_EQ(0u, z.avail_in);
    EXPECT_EQ(0u, z.avail_out);
    inflateEnd(&z);
    EXPECT_TRUE(Bytes(data.begin() + 2400, data.begin() + 4800) == back);
    // An empty piece that is not the last is the empty stored block alone.
    Bytes empty;
    DeflateRecords(nullptr, 0, nullptr, 0, 24, false, empty);
    EXPECT_EQ((Bytes{0x00, 0x00, 0x00, 0xFF, 0xFF}), empty);
}

TEST(RecordDeflate, GroupsInflateAloneFromTheirMarks) {
    struct Case {
        const char* name;
        Bytes data;
        size_t stride, groupBytes;
    };
    Bytes mixed;
    for (int i = 0; i < 3000; ++i) {
        Bytes part = randomBytes(5, static_cast<unsigned>(i));
        mixed.insert(mixed.end(), part.begin(), part.end());
        mixed.insert(mixed.end(), 40, static_cast<uint8_t>(i % 7));
    }
    const std::vector<Case> cases = {
        {"positions", positions(30000, 9), 24, 64 * 24},
        {"positions, a short last group", positions(30011, 10), 24, 64 * 24},
        {"runs across groups", Bytes(200000, 3), 4, 256},
        {"random", randomBytes(100000, 11), 24, 24 * 10},
        {"matches and literals, many blocks", mixed, 1, 1000},
        {"runs of every length, groups ending inside windows", runsOfEveryLength(24), 24, 100},
        {"runs of every length, groups of one record", runsOfEveryLength(8), 8, 8},
        {"skewed literals (long codes)", skewed(100000, 15), 4096, 4096},
        {"the largest groups", positions(3000, 16), 24, 16384},
        {"records that repeat whole, in groups", wholeRepeats(24, 20000, 40), 24, 64 * 24},
        {"records going on with the match before, in groups", continuedRecords(24, 20000, 41), 24,
         64 * 24},
        {"more shapes than are kept, in groups", coinRecords(32, 10000, 42), 32, 32 * 64},
        // A group's symbols as many as its bytes, two groups filling a block exactly.
        {"records of literals in the largest groups", randomBytes(300000, 43), 16, 16384},
        {"postings in groups", postings(60000, 44), 4, 100},
        {"runs of equal records, in groups", recordRuns(4, 200, 45), 4, 4 * 64},
    };
    for (const Case& c : cases) {
        // In two pieces, the second after the first's last stride bytes.
        const size_t cut = c.data.size() / c.groupBytes / 2 * c.groupBytes;
        for (int half = 0; half < 2; ++half) {
            const size_t from = half ? cut : 0;
            const size_t to = half ? c.data.size() : cut;
            Bytes stream;
            std::vector<GroupMark> marks;
            DeflateRecordGroups(c.data.data() + from, to - from, c.data.data(), from, c.stride,
                                half == 1, stream, c.groupBytes, marks);
            ASSERT_EQ((to - from + c.groupBytes - 1) / c.groupBytes, marks.size()) << c.name;
            // The piece inflates whole, as any deflate stream.
            if (half == 1) {
                Bytes back;
                ASSERT_TRUE(
                    inflateRaw(stream,
                               Bytes(c.data.begin() + static_cast<ptrdiff_t>(from - c.stride),
                                     c.data.begin() + static_cast<ptrdiff_t>(from)),
                               back, to - from))
                    << c.name;
                EXPECT_TRUE(Bytes(c.data.begin() + static_cast<ptrdiff_t>(from), c.data.end()) ==
                            back)
                    << c.name;
            }
            // Each group alone, and all of them through one inflater: in order, then every
            // third from the end (tables read again where the block changes).
            GroupInflater inflater;
            std::vector<size_t> order;
            for (size_t g = 0; g < marks.size(); ++g) order.push_back(g);
            for (size_t g = marks.size(); g-- > 0;) {
                if (g % 3 == 0)
                    order.push_back(g);
            }
            for (size_t k = 0; k < order.size(); ++k) {
                const size_t g = order[k];
                const size_t at = from + g * c.groupBytes;
                const size_t n = std::min(c.groupBytes, to - at);
                Bytes out(n), again(n);
                const uint8_t* history = at >= c.stride ? c.data.data() + at - c.stride : nullptr;
                ASSERT_TRUE(InflateGroup(stream.data(), stream.size(), marks[g], history, c.stride,
                                         out.data(), n))
                    << c.name << " group " << g;
                ASSERT_TRUE(
                    std::equal(out.begin(), out.end(), c.data.begin() + static_cast<ptrdiff_t>(at)))
                    << c.name << " group " << g;
                ASSERT_TRUE(inflater.inflate(stream.data(), stream.size(), marks[g], history,
                                             c.stride, again.data(), n))
                    << c.name << " group " << g;
                ASSERT_TRUE(out == again) << c.name << " group " << g;
            }
        }
    }
    // Damaged bytes or marks never read past the data.
    const Bytes data = positions(5000, 12);
    Bytes stream;
    std::vector<GroupMark> marks;
    DeflateRecordGroups(data.data(), data.size(), nullptr, 0, 24, true, stream, 64 * 24, marks);
    Bytes out(64 * 24);
    EXPECT_FALSE(InflateGroup(stream.data(), stream.size() / 3, marks.back(), data.data(), 24,
                              out.data(), out.size()));
    EXPECT_FALSE(InflateGroup(stream.data(), stream.size(), GroupMark{marks[1].symbolBit, 0},
                              data.data(), 24, out.data(), out.size()));
    std::mt19937 random(13);
    for (int trial = 0; trial < 200; ++trial) {
        Bytes damaged = stream;
        for (int k = 0; k < 5; ++k)
            damaged[random() % damaged.size()] ^= static_cast<uint8_t>(1 + random() % 255);
        InflateGroup(damaged.data(), damaged.size(), marks[random() % marks.size()], data.data(),
                     24, out.data(), out.size());
    }
}

// The writer deflates pieces on several threads: a piece's bytes must not depend on what the
// thread deflated before it.
TEST(RecordDeflate, BytesDependOnTheDataOnly) {
    struct Case {
        const char* name;
        Bytes data;
        size_t stride;
    };
    const std::vector<Case> cases = {
        {"positions", positions(20000, 50), 24},
        {"more shapes than are kept", coinRecords(32, 10000, 51), 32},
        {"records going on with the match before", continuedRecords(24, 10000, 52), 24},
    };
    std::vector<Bytes> fresh;
    for (const Case& c : cases) {
        Bytes stream;
        std::thread([&] { stream = deflated(c.data, c.stride); }).join();
        fresh.push_back(stream);
    }
    // This thread first deflates other records, of as many shapes as are kept and more.
    deflated(coinRecords(32, 20000, 53), 32);
    deflated(coinRecords(40, 5000, 54), 40);
    for (size_t k = 0; k < cases.size(); ++k) {
        EXPECT_TRUE(deflated(cases[k].data, cases[k].stride) == fresh[k]) << cases[k].name;
        deflated(coinRecords(32, 3000, static_cast<unsigned>(55 + k)), 32);
    }
}

// A block of 65536 symbols takes the rest of the data when no more than 8192 bytes are left,
// rather than a block with tables of its own being made for them.
TEST(RecordDeflate, ShortRestsJoinTheBlockBefore) {
    for (size_t blocks = 1; blocks <= 2; ++blocks) {
        // Literals alone: a symbol a byte.
        Bytes taken = rareBursts(blocks * 65536 + 8192, 70);
        taken.resize(blocks * 65536 + 8192);
        Bytes alone = taken;
        alone.push_back(1);
        for (const Bytes* data : {&taken, &alone}) {
            const Bytes stream = deflated(*data, 1);
            Bytes back;
            ASSERT_TRUE(inflateRaw(stream, {}, back, data->size()));
            EXPECT_TRUE(back == *data);
        }
        EXPECT_EQ(blocks, blockCount(deflated(taken, 1)));
        EXPECT_EQ(blocks + 1, blockCount(deflated(alone, 1)));
    }
}

// Windows of literals only are taken whole: up to the symbols a block holds, with a match
// starting just inside or just past a window, and in groups.
TEST(RecordDeflate, WindowsOfLiteralsEndWhereBlocksAndGroupsDo) {
    struct Case {
        const char* name;
        size_t count, stride;
        std::vector<size_t> runs;
        size_t blocks;  // 0: not counted
    };
    const std::vector<Case> cases = {
        {"a block less one", 65535, 4, {}, 1},
        {"a block", 65536, 4, {}, 1},
        {"a block and a rest it takes", 65536 + 8192, 4, {}, 1},
        {"a block and a rest of its own", 65536 + 8193, 4, {}, 2},
        {"blocks", 3 * 65536 + 8193 + 100, 4, {}, 4},
        {"matches at a window's edges",
         20000,
         4,
         {61, 62, 63, 64, 65, 125, 126, 127, 190, 4000},
         0},
        {"a match after a block of literals", 80000, 4, {65534, 65536, 65537, 65598}, 0},
        {"a stride of one", 20000, 1, {62, 63, 300}, 0},
        {"between whole records", 30000, 24, {100, 1000, 1001, 5000}, 0},
    };
    for (const Case& c : cases) {
        const Bytes data = literalsWithRuns(c.count, c.stride, c.runs, 80);
        const Bytes stream = deflated(data, c.stride);
        Bytes back;
        ASSERT_TRUE(inflateRaw(stream, {}, back, data.size())) << c.name;
        EXPECT_TRUE(back == data) << c.name;
        if (c.blocks != 0) {
            EXPECT_EQ(c.blocks, blockCount(stream)) << c.name;
        }
        for (size_t groupBytes : {size_t(100), size_t(16384)}) {
            Bytes grouped;
            std::vector<GroupMark> marks;
            DeflateRecordGroups(data.data(), data.size(), nullptr, 0, c.stride, true, grouped,
                                groupBytes, marks);
            ASSERT_TRUE(inflateRaw(grouped, {}, back, data.size())) << c.name;
            EXPECT_TRUE(back == data) << c.name;
            GroupInflater inflater;
            for (size_t g = 0; g < marks.size(); ++g) {
                const size_t at = g * groupBytes, n = std::min(groupBytes, data.size() - at);
                Bytes out(n);
                const uint8_t* history = at >= c.stride ? data.data() + at - c.stride : nullptr;
                ASSERT_TRUE(inflater.inflate(grouped.data(), grouped.size(), marks[g], history,
                                             c.stride, out.data(), n))
                    << c.name << " group " << g;
                ASSERT_TRUE(
                    std::equal(out.begin(), out.end(), data.begin() + static_cast<ptrdiff_t>(at)))
                    << c.name << " group " << g;
            }
        }
    }
}

// Records that repeat whole make matches as long as the format allows, not one per record.
TEST(RecordDeflate, RepeatedRecordsMakeLongMatches) {
    for (size_t stride : {size_t(4), size_t(16), size_t(24), size_t(64)}) {
        Bytes data = randomBytes(stride, 60);
        while (data.size() < 200000) data.push_back(data[data.size() - stride]);
        const Bytes stream = deflated(data, stride);
        Bytes back;
        ASSERT_TRUE(inflateRaw(stream, {}, back, data.size())) << stride;
        EXPECT_TRUE(back == data) << stride;
        // About eleven bits a match of some 240 bytes (a kilobyte here); a match a record would
        // be five times that at least.
        EXPECT_LT(stream.size(), data.size() / 100) << stride;
    }
}

// Runs of longest-length matches at a far distance, among literals that never repeat: each
// match's field (its code, the distance's code and 12 extra bits) is the block's longest, and
// how often they come sets its code's length, so that some block's codes are written three to a
// flush with three such fields filling the bit buffer to its last bit.
TEST(RecordDeflate, LongFieldsFillingTheBitBufferWhole) {
    constexpr size_t kStride = 8193;
    for (size_t literalsBetween : {60, 100, 150, 200, 300, 400, 600, 800, 1200}) {
        std::mt19937 random(static_cast<unsigned>(literalsBetween));
        Bytes data = randomBytes(kStride, static_cast<unsigned>(literalsBetween) + 1);
        while (data.size() < 400000) {
            for (size_t k = 0; k < literalsBetween; ++k)
                data.push_back(
                    static_cast<uint8_t>(data[data.size() - kStride] + 1 + random() % 255));
            const size_t repeat = 258 * (3 + random() % 7);
            for (size_t k = 0; k < repeat; ++k) data.push_back(data[data.size() - kStride]);
        }
        const Bytes stream = deflated(data, kStride);
        Bytes back;
        ASSERT_TRUE(inflateRaw(stream, {}, back, data.size())) << literalsBetween;
        EXPECT_TRUE(back == data) << literalsBetween;
    }
}

TEST(RecordDeflate, NearZlibOnTheSectionsShapes) {
    const Bytes p = positions(100000, 7);
    const Bytes q = postings(200000, 8);
    Bytes chapters;
    for (uint32_t chapter = 0; chapter < 40; ++chapter) {
        for (int i = 0; i < 5000; ++i) {
            chapters.insert(chapters.end(), reinterpret_cast<uint8_t*>(&chapter),
                            reinterpret_cast<uint8_t*>(&chapter) + 4);
        }
    }
    // On the packaged books' sections it is within 3 % of zlib; these shapes are harder.
    EXPECT_LE(deflated(p, 24).size(), zlibSize(p) * 120 / 100);
    EXPECT_LE(deflated(q, 4).size(), zlibSize(q) * 110 / 100);
    EXPECT_LE(deflated(chapters, 4).size(), zlibSize(chapters) * 3);
}

}  // namespace

// The streams of the sections' shapes and of the encoder's harder cases, alone and in groups,
// keep the bytes they had when each path counted its symbols as it made them: how the symbols
// are counted changes no code. (The values pin today's streams; a change of the parse that makes
// other, valid streams must give new values, with the reason.)
TEST(RecordDeflate, StreamsKeepTheirBytes) {
    struct Case {
        const char* name;
        Bytes data;
        size_t stride;
        size_t groupRecords;  // 0: not in groups
        uint32_t crc;
    };
    const std::vector<Case> cases = {
        {"positions", positions(30000, 60), 24, 0, 3502437564u},
        {"positions in groups", positions(30000, 60), 24, 64, 1595849958u},
        {"postings", postings(60000, 61), 4, 0, 572057110u},
        {"chapters", recordRuns(4, 300, 62), 4, 0, 2088850284u},
        {"random bytes", randomBytes(70000, 63), 1, 0, 1397753282u},
        {"runs of every length", runsOfEveryLength(24), 24, 0, 934559101u},
        {"runs of every length in groups", runsOfEveryLength(24), 24, 16, 4286357461u},
        {"skewed", skewed(50000, 64), 2, 0, 3729028570u},
        {"rare bursts", rareBursts(80000, 65), 1, 0, 268747459u},
        {"whole repeats", wholeRepeats(16, 8000, 66), 16, 0, 929594503u},
        {"continued records", continuedRecords(24, 8000, 67), 24, 0, 672722428u},
        {"continued records in groups", continuedRecords(24, 8000, 67), 24, 64, 2744969853u},
        {"more shapes than are kept", coinRecords(32, 8000, 68), 32, 0, 1674592028u},
        {"literals with runs", literalsWithRuns(40000, 4, {64, 130, 191, 256, 4000}, 69), 4, 0,
         2954590866u},
    };
    for (const Case& c : cases) {
        Bytes stream;
        if (c.groupRecords == 0) {
            stream = deflated(c.data, c.stride);
        } else {
            std::vector<GroupMark> marks;
            DeflateRecordGroups(c.data.data(), c.data.size(), nullptr, 0, c.stride, true, stream,
                                c.groupRecords * c.stride, marks);
        }
        Bytes back;
        ASSERT_TRUE(inflateRaw(stream, {}, back, c.data.size())) << c.name;
        ASSERT_TRUE(back == c.data) << c.name;
        const uint32_t crc =
            static_cast<uint32_t>(crc32(0, stream.data(), static_cast<uInt>(stream.size())));
        EXPECT_EQ(c.crc, crc) << c.name << ": " << stream.size() << " bytes";
    }
}
