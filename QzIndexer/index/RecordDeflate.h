// A deflate encoder (RFC 1951) for arrays of fixed-size records, the shape of the index's big
// sections: page positions (24 bytes), postings and chapters (4 bytes). A record mostly repeats
// bytes of the record before it, so the only match tried is at the record size, found by a
// compare rather than a hash search; each block gets its own Huffman codes. It makes streams about
// as small as zlib's default level on such data, several times faster.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace QzIndexer {

// Appends to out the deflate blocks of data[0, length): the last of the stream when last is set,
// otherwise blocks that end on a byte boundary (an empty stored block after them), so that the
// next piece's blocks can follow byte for byte. history holds the historyLength bytes the decoder
// has produced just before data (none at the start of a stream); only the last stride of them
// are looked at. stride is between 1 and 32768.
void DeflateRecords(const uint8_t* data, size_t length, const uint8_t* history,
                    size_t historyLength, size_t stride, bool last, std::vector<uint8_t>& out);

}  // namespace QzIndexer
