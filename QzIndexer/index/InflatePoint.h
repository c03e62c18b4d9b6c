// Restarting a raw deflate stream inside a block. zlib starts a stream only at a block's
// boundary, so a point inside a block keeps where the block's header lies (its bits, up to the
// end of its code tables): a fresh inflater fed those bits, then the stream's bits from the
// point's code on, decodes the same symbols as the whole stream does there. With the last
// bytes before the point as its window, references further back fail (zlib says "too far
// back") and never give other bytes.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>

namespace QzIndexer {

// The most bits a block's header can take: its three bits, the table counts and the code
// length code, and 316 code lengths of at most 7 + 7 bits each.
constexpr uint32_t kMostBlockHeaderBits = 3 + 14 + 19 * 3 + 316 * 14;

// The bit of the deflate data at start that inflate reads next, after a call to it: false when
// zlib holds more than the bits of one byte (then that cannot be told).
bool NextInputBit(const z_stream& stream, const uint8_t* start, uint64_t& bit);

// Follows, across calls to inflate(Z_TREES), the block the stream is in: where its header starts
// and, once passed, how many bits it takes. Told of every return of inflate.
struct BlockHeader {
    uint64_t from = 0;  // bit of the block's first header bit
    uint32_t bits = 0;  // its header's length, once known (0 before)

    void after(const z_stream& stream, const uint8_t* start);
};

// Where inflate stopped inside a block (after running out of output), as a place to start again:
// the bit where the code being decoded starts and the bytes of it already put out (a match cut
// by the end of the output). False outside a block's codes (a header, a stored block).
bool CodeStart(z_stream& stream, const uint8_t* start, uint64_t& bit, uint32_t& emitted);

// Readies a fresh raw inflater (inflateInit2 with -MAX_WBITS) to go on inside a block: feeds it
// the header's bits from data[0, size) and leaves it to be fed from the code's bit. False when
// the bits there do not make a block header that ends where the point says.
bool StartInsideBlock(z_stream& stream, const uint8_t* data, size_t size, uint64_t headerFrom,
                      uint32_t headerBits);

// Feeds the stream from bit on of data[0, size): next_in and the bits before it.
bool FeedFromBit(z_stream& stream, const uint8_t* data, size_t size, uint64_t bit);

}  // namespace QzIndexer
