// Inflating from places inside deflate blocks, of streams stock zlib wrote: dynamic blocks with
// matches up to its whole window back, fixed blocks and stored blocks in one stream.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "InflatePoint.h"

using namespace QzIndexer;

namespace {

// Text that repeats itself from near and far (up to the window), then bytes that do not.
std::vector<uint8_t> mixedData() {
    // The fixed seed makes the data the same on every run, so a failing point number can be looked
    // at again.
    std::mt19937 random(7);
    const char* words[] = {"reader ", "chapter ", "index ", "the ", "of ", "page ", "word "};
    std::string text;
    while (text.size() < 150000) {
        // The longest step back is 1000 + 29999 = 30999 bytes. That is below the 40000 already
        // written, so the subtraction can't wrap, and below deflate's 32768-byte window, so the
        // match can be found. The shortest step, 1000, is more than the longest copy of 599, so
        // each copy has its full length.
        if (text.size() > 40000 && random() % 9 == 0) {
            const size_t back = 1000 + random() % 30000;
            text += text.substr(text.size() - back, 200 + random() % 400);
        } else {
            text += words[random() % 7];
        }
    }
    std::vector<uint8_t> data(text.begin(), text.end());
    for (int i = 0; i < 60000; ++i) data.push_back(static_cast<uint8_t>(random()));
    // The start of the text comes again more than 150000 bytes after its first copy, far outside
    // the window, so it has to be compressed afresh after the random bytes.
    data.insert(data.end(), text.begin(), text.begin() + 50000);
    return data;
}

// A raw deflate stream of data, written with the parameters switched at each third.
std::vector<uint8_t> deflated(const std::vector<uint8_t>& data, const std::vector<int>& strategies,
                              const std::vector<int>& levels) {
    // Negative window bits give raw deflate with no zlib header or trailer, so bit 0 of the stream
    // is the first block's header. The data is cut in as many parts as there are levels, and
    // strategies needs an entry for each of them.
    z_stream s{};
    EXPECT_EQ(Z_OK, deflateInit2(&s, levels[0], Z_DEFLATED, -MAX_WBITS, 8, strategies[0]));
    std::vector<uint8_t> out(compressBound(data.size()) + 1024);
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    // Rounding up makes the parts cover all of data: 10 bytes at 4 levels give a part of 3, and so
    // 3, 3, 3 and 1 bytes.
    const size_t part = data.size() / levels.size() + 1;
    for (size_t i = 0; i < levels.size(); ++i) {
        if (i > 0) {
            // Called between parts, when the earlier input has been taken in: zlib compresses that
            // input with the old settings before the new ones apply. The first part already has
            // its settings from deflateInit2.
            EXPECT_EQ(Z_OK, deflateParams(&s, levels[i], strategies[i]));
        }
        const size_t from = i * part, to = std::min(data.size(), from + part);
        s.next_in = const_cast<Bytef*>(data.data() + from);
        s.avail_in = static_cast<uInt>(to - from);
        const int flush = i + 1 == levels.size() ? Z_FINISH : Z_NO_FLUSH;
        EXPECT_EQ(flush == Z_FINISH ? Z_STREAM_END : Z_OK, deflate(&s, flush));
    }
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

// What a fresh inflate needs to go on in the middle of a block: the header that sets up the codes,
// the history that ends at out, and the stream bit where the next code starts.
struct Point {
    uint64_t bit = 0;
    uint64_t out = 0;  // bytes inflated before it
    BlockHeader header;
};

// Every place inside a block where an inflate whose output is cut every few hundred bytes stops.
std::vector<Point> pointsOf(const std::vector<uint8_t>& stream, size_t expected) {
    z_stream s{};
    EXPECT_EQ(Z_OK, inflateInit2(&s, -MAX_WBITS));
    // The spare byte keeps room in the buffer after the last expected byte, so a stream that
    // inflates to more than expected shows in total_out.
    std::vector<uint8_t> out(expected + 1);
    s.next_in = const_cast<Bytef*>(stream.data());
    s.avail_in = static_cast<uInt>(stream.size());
    BlockHeader header;
    std::vector<Point> points;
    int status = Z_OK;
    while (status == Z_OK || status == Z_BUF_ERROR) {
        s.next_out = out.data() + s.total_out;
        // The 700-byte cap is what makes inflate stop inside blocks; it can also cut a match in
        // two.
        s.avail_out = static_cast<uInt>(std::min<size_t>(700, out.size() - s.total_out));
        const uLong before = s.total_out, in = s.avail_in;
        // Z_TREES makes inflate return after each block header too, so that header.after sees the
        // stream at that stop.
        status = inflate(&s, Z_TREES);
        header.after(s, stream.data());
        Point p;
        uint32_t emitted = 0;
        if (status == Z_OK && header.bits != 0 && CodeStart(s, stream.data(), p.bit, emitted)) {
            // When the cut falls inside a match, the point is moved back to the start of its code:
            // with 1400 bytes out, 5 of them from the unfinished match, out is 1395.
            p.out = s.total_out - emitted;
            p.header = header;
            points.push_back(p);
        }
        // Neither input nor output moved, and bit 128 of data_type, set right after a block's end,
        // is clear: another call would do the same, so a stream that breaks off ends the loop here
        // and fails the status check below.
        if (status == Z_BUF_ERROR && s.total_out == before && s.avail_in == in &&
            !(s.data_type & 128))
            break;
    }
    EXPECT_EQ(Z_STREAM_END, status);
    EXPECT_EQ(expected, s.total_out);
    inflateEnd(&s);
    return points;
}

// Inflates the stream from p with the history bytes before it; what came out before it stopped.
std::string inflateFrom(const std::vector<uint8_t>& stream, const std::vector<uint8_t>& data,
                        const Point& p, size_t history, int& status) {
    z_stream s{};
    EXPECT_EQ(Z_OK, inflateInit2(&s, -MAX_WBITS));
    // Near the start there is less history than asked for: at out 100, a request for 32768 keeps
    // 100.
    const size_t keep = std::min<size_t>(history, p.out);
    // inflate doesn't return Z_ERRNO, so a caller that finds it knows that one of the set-up steps
    // failed before any inflating.
    status = Z_ERRNO;
    std::string out(data.size() - p.out + 1, '\0');
    // The steps run in this order and stop at the first failure: the history that ends right
    // before p.out, then the block's header so that its codes are known, then the input from the
    // point's bit.
    if ((keep &&
         inflateSetDictionary(&s, data.data() + p.out - keep, static_cast<uInt>(keep)) != Z_OK) ||
        !StartInsideBlock(s, stream.data(), stream.size(), p.header.from, p.header.bits) ||
        !FeedFromBit(s, stream.data(), stream.size(), p.bit)) {
        inflateEnd(&s);
        return std::string();
    }
    s.next_out = reinterpret_cast<Bytef*>(&out[0]);
    s.avail_out = static_cast<uInt>(out.size());
    status = inflate(&s, Z_FINISH);
    // Cut to what was really written, so that the output of a stopped inflate can be compared as a
    // prefix.
    out.resize(s.total_out);
    inflateEnd(&s);
    return out;
}

}  // namespace

TEST(InflatePoint, StockStreamsGoOnFromInsideTheirBlocks) {
    const std::vector<uint8_t> data = mixedData();
    const std::string whole(data.begin(), data.end());
    struct Kind {
        const char* name;
        std::vector<int> strategies, levels;
    };
    const std::vector<Kind> kinds = {
        {"dynamic, long matches", {Z_DEFAULT_STRATEGY}, {9}},
        {"fixed", {Z_FIXED}, {6}},
        {"stored, fixed and dynamic",
         {Z_DEFAULT_STRATEGY, Z_FIXED, Z_DEFAULT_STRATEGY, Z_HUFFMAN_ONLY},
         {0, 6, 9, 1}},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        const std::vector<uint8_t> stream = deflated(data, kind.strategies, kind.levels);
        const std::vector<Point> points = pointsOf(stream, data.size());
        // Guards the loop below against passing with hardly any points to try.
        ASSERT_GT(points.size(), 50u);
        size_t fixed = 0, failedShort = 0, wholeShort = 0;
        for (size_t i = 0; i < points.size(); i += 3) {
            const Point& p = points[i];
            // A fixed block's header is just 3 bits, the last-block flag and the two-bit type; a
            // dynamic one goes on with its code tables.
            fixed += p.header.bits == 3;
            int status = 0;
            // With the whole window before it, the rest of the stream comes out.
            EXPECT_EQ(whole.substr(p.out), inflateFrom(stream, data, p, 32768, status)) << i;
            EXPECT_EQ(Z_STREAM_END, status) << i;
            // With only the last 32 bytes, a match further back stops it: what came out before
            // is the stream's own, never other bytes.
            const std::string cut = inflateFrom(stream, data, p, 32, status);
            EXPECT_EQ(whole.substr(p.out, cut.size()), cut) << i;
            // Both ends are allowed with the short history: if no later match reaches back before
            // it, the whole rest must come out; otherwise inflate has to report a distance too far
            // back as a data error.
            if (status == Z_STREAM_END) {
                EXPECT_EQ(data.size() - p.out, cut.size()) << i;
            } else {
                EXPECT_EQ(Z_DATA_ERROR, status) << i;
            }
            (status == Z_STREAM_END ? wholeShort : failedShort) += 1;
        }
        if (std::string(kind.name) != "dynamic, long matches") {
            EXPECT_GT(fixed, 0u);
        }
        EXPECT_GT(failedShort, 0u);  // long matches are there
    }
}

TEST(InflatePoint, HeadersThatAreNotThereAreRefused) {
    const std::vector<uint8_t> data = mixedData();
    const std::vector<uint8_t> stream = deflated(data, {Z_DEFAULT_STRATEGY}, {9});
    const std::vector<Point> points = pointsOf(stream, data.size());
    ASSERT_FALSE(points.empty());
    const Point& p = points[points.size() / 2];
    // More than 3 bits means the header carries code tables, which the cases with one bit less or
    // more need.
    ASSERT_GT(p.header.bits, 3u);
    // size is how much of the stream the call is told about, and starts is the answer it must
    // give.
    struct Case {
        const char* name;
        uint64_t from;
        uint32_t bits;
        size_t size;
        bool starts;
    };
    // In the last case from + bits wraps round: 2^64 - 9 + 20 comes to 11, which would look like a
    // place well inside the data if only the sum were checked.
    const Case cases[] = {
        {"the header", p.header.from, p.header.bits, stream.size(), true},
        {"a bit short", p.header.from, p.header.bits - 1, stream.size(), false},
        {"a bit long", p.header.from, p.header.bits + 1, stream.size(), false},
        {"a bit later", p.header.from + 1, p.header.bits, stream.size(), false},
        {"no bits", p.header.from, 0, stream.size(), false},
        {"longer than any", p.header.from, kMostBlockHeaderBits + 1, stream.size(), false},
        {"cut by the data's end", p.header.from, p.header.bits,
         static_cast<size_t>((p.header.from + p.header.bits) / 8), false},
        {"past the data", uint64_t(stream.size()) * 8, 20, stream.size(), false},
        {"from the last bit", ~uint64_t(0) - 8, 20, stream.size(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh inflate, so nothing left by one try can change the next.
        z_stream s{};
        ASSERT_EQ(Z_OK, inflateInit2(&s, -MAX_WBITS));
        EXPECT_EQ(c.starts, StartInsideBlock(s, stream.data(), c.size, c.from, c.bits));
        inflateEnd(&s);
    }
    // A code bit past the data is not fed.
    z_stream s{};
    ASSERT_EQ(Z_OK, inflateInit2(&s, -MAX_WBITS));
    // The limit is exact: for a stream of 100 bytes, bit 803 is refused while bit 800, right at
    // the end with nothing left to feed, is accepted.
    EXPECT_FALSE(FeedFromBit(s, stream.data(), stream.size(), uint64_t(stream.size()) * 8 + 3));
    EXPECT_TRUE(FeedFromBit(s, stream.data(), stream.size(), uint64_t(stream.size()) * 8));
    inflateEnd(&s);
}
