#include "InflatePoint.h"

namespace QzIndexer {

namespace {

// inflate's data_type: the bits held, then flags (64 last block, 128 at a boundary, 256 after
// a header). More than 7 bits held show in the bits between.
constexpr int kHeldBits = 7;
constexpr int kMoreHeld = 8 | 16 | 32;
constexpr int kAtBoundary = 128;
constexpr int kAfterHeader = 256;

}  // namespace

bool NextInputBit(const z_stream& stream, const uint8_t* start, uint64_t& bit) {
    if ((stream.data_type & kMoreHeld) || stream.next_in < start)
        return false;
    const uint64_t taken = static_cast<uint64_t>(stream.next_in - start) * 8;
    const uint64_t held = static_cast<uint64_t>(stream.data_type & kHeldBits);
    if (held > taken)
        return false;
    bit = taken - held;
    return true;
}

void BlockHeader::after(const z_stream& stream, const uint8_t* start) {
    uint64_t bit = 0;
    if (stream.data_type & kAtBoundary) {
        if (NextInputBit(stream, start, bit))
            from = bit;
        bits = 0;
    } else if ((stream.data_type & kAfterHeader) && bits == 0) {
        bits = NextInputBit(stream, start, bit) && bit > from && bit - from <= kMostBlockHeaderBits
                   ? static_cast<uint32_t>(bit - from)
                   : 0;
    }
}

bool CodeStart(z_stream& stream, const uint8_t* start, uint64_t& bit, uint32_t& emitted) {
    // Upper bits: how far back the current code started (-1 outside one); lower: its bytes out.
    const long mark = inflateMark(&stream);
    if (mark < 0 || (stream.data_type & (kAtBoundary | kAfterHeader)))
        return false;
    const uint64_t back = static_cast<uint64_t>(mark) >> 16;
    uint64_t next = 0;
    if (!NextInputBit(stream, start, next) || back > next)
        return false;
    bit = next - back;
    emitted = static_cast<uint32_t>(mark & 0xFFFF);
    return true;
}

bool FeedFromBit(z_stream& stream, const uint8_t* data, size_t size, uint64_t bit) {
    uint64_t byte = bit / 8;
    const int skip = static_cast<int>(bit % 8);
    if (byte > size || (skip && byte >= size))
        return false;
    if (skip) {
        if (inflatePrime(&stream, 8 - skip, data[byte] >> skip) != Z_OK)
            return false;
        ++byte;
    }
    stream.next_in = const_cast<Bytef*>(data + byte);
    stream.avail_in = static_cast<uInt>(size - byte);
    return true;
}

bool StartInsideBlock(z_stream& stream, const uint8_t* data, size_t size, uint64_t headerFrom,
                      uint32_t headerBits) {
    if (headerBits == 0 || headerBits > kMostBlockHeaderBits || headerFrom / 8 >= size)
        return false;
    const uint64_t end = headerFrom + headerBits;
    const uint64_t endByte = (end + 7) / 8;
    if (endByte > size || !FeedFromBit(stream, data, static_cast<size_t>(endByte), headerFrom))
        return false;
    uint8_t none = 0;
    stream.next_out = &none;
    stream.avail_out = 1;
    // Z_TREES stops right after the code tables; with no input left zlib may call that no
    // progress, which it is not when the header was read from the bits it was primed with.
    const int status = inflate(&stream, Z_TREES);
    uint64_t at = 0;
    if ((status != Z_OK && status != Z_BUF_ERROR) || !(stream.data_type & kAfterHeader) ||
        stream.total_out != 0 || !NextInputBit(stream, data, at) || at != end)
        return false;
    // The bits of the header's last byte past its end are not the stream's next ones.
    return inflatePrime(&stream, -1, 0) == Z_OK;
}

}  // namespace QzIndexer
