// A deflate encoder (RFC 1951) for arrays of fixed-size records, the shape of the index's big
// sections: page positions (24 bytes), postings and chapters (4 bytes). A record mostly repeats
// bytes of the record before it, so the only match tried is at the record size, found by a
// compare rather than a hash search; records of up to 64 bytes are coded a whole record at a time
// (shorter than 16 bytes, as many records as make 16) from which of their bytes repeat. Each
// block gets its own Huffman codes. It makes streams about as small as zlib's default level on
// such data, several times faster.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace QzIndexer {

// Appends to out the deflate blocks of data[0, length): the last of the stream when last is set,
// otherwise blocks that end on a byte boundary (an empty stored block after them), so that the
// next piece's blocks can follow byte for byte. history holds the historyLength bytes the decoder
// has produced just before data (none at the start of a stream); only the last stride of them
// are looked at. stride is between 1 and 32768. Records are counted from data: a piece that
// starts on one codes best.
void DeflateRecords(const uint8_t* data, size_t length, const uint8_t* history,
                    size_t historyLength, size_t stride, bool last, std::vector<uint8_t>& out);

// Where the blocks DeflateRecords made lie, so that the symbol putting out any byte of the data
// is found without inflating what comes before it: each block's bits (counted from the first
// byte the call appended) and the data it puts out, and in a block of codes the start of every
// kMapSymbols-th symbol.
constexpr size_t kMapSymbols = 64;
struct DeflateMap {
    struct Block {
        uint64_t headerBit = 0;   // the block's first bit
        uint32_t headerBits = 0;  // up to its first code (a stored block: its first byte)
        uint64_t endBit = 0;      // past its end-of-block code (a stored block: its last byte)
        uint64_t outStart = 0, outEnd = 0;  // of the data
        bool stored = false, last = false;
        uint32_t firstMark = 0, markCount = 0;  // of marks, for a block of codes
    };
    // A symbol's start: the block's data before it and its first bit, from the block's first.
    struct Mark {
        uint32_t out, bit;
    };
    std::vector<Block> blocks;
    std::vector<Mark> marks;
};

// DeflateRecords, the blocks it writes described in map (cleared first); the same bytes.
void DeflateRecords(const uint8_t* data, size_t length, const uint8_t* history,
                    size_t historyLength, size_t stride, bool last, std::vector<uint8_t>& out,
                    DeflateMap& map);

// The code tables of the last block of codes read, known by the bytes' address and size and the
// block's bit: the bytes must stay as they are while they are in use.
class BlockCodes {
  public:
    struct Tables;
    BlockCodes();
    ~BlockCodes();
    BlockCodes(const BlockCodes&) = delete;
    BlockCodes& operator=(const BlockCodes&) = delete;
    // Those of the block of codes at blockBit of bytes[0, size), read unless they are the last
    // read; null when the bits there are no block of codes.
    const Tables* at(const uint8_t* bytes, size_t size, uint64_t blockBit);

  private:
    std::unique_ptr<Tables> m_tables;
    const uint8_t* m_bytes = nullptr;
    size_t m_size = 0;
    uint64_t m_blockBit = 0;
};

// Finds symbols in the bytes a mapped DeflateRecords call appended. A block's code tables are
// read once for the lookups in it that follow each other: the bytes must stay as they are while
// the finder is in use.
class MappedSymbols {
  public:
    // The symbol of block b (of codes) that puts out the data's byte at (which the block puts
    // out): the data before it and its first bit. False when the bytes do not read as the map
    // says.
    bool find(const uint8_t* bytes, size_t size, const DeflateMap& map, size_t b, uint64_t at,
              uint64_t& start, uint64_t& bit);

  private:
    BlockCodes m_codes;
};

// Where a group of records starts in deflated bytes, counted in bits from the first byte the
// call appended: the start of the block holding it (its code tables) and its first symbol.
struct GroupMark {
    uint32_t blockBit;
    uint32_t symbolBit;
};

// DeflateRecords for data in groups of groupBytes (at most 16384) from its start: no match
// crosses into a group and every block starts with one, so each group inflates alone
// (InflateGroup). The marks of the groups are appended to marks.
void DeflateRecordGroups(const uint8_t* data, size_t length, const uint8_t* history,
                         size_t historyLength, size_t stride, bool last, std::vector<uint8_t>& out,
                         size_t groupBytes, std::vector<GroupMark>& marks);

// Inflates the length bytes of the group at mark out of the bytes DeflateRecordGroups made,
// given the stride bytes that come before the group (history, null when it starts the data).
// False when the bytes there do not inflate to length bytes.
bool InflateGroup(const uint8_t* stream, size_t size, const GroupMark& mark, const uint8_t* history,
                  size_t stride, uint8_t* out, size_t length);

// InflateGroup for groups one after another: a block's code tables are read once for the groups
// in it that follow each other. The tables are known by the stream's address, size and the
// block's bit, so the bytes must stay as they are while the inflater is in use.
class GroupInflater {
  public:
    bool inflate(const uint8_t* stream, size_t size, const GroupMark& mark, const uint8_t* history,
                 size_t stride, uint8_t* out, size_t length);

  private:
    BlockCodes m_codes;
};

}  // namespace QzIndexer
