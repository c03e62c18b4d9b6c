// The book index file: its name, the 512-byte chunk header and the helpers writer and reader
// share (zlib streams, CRC-32, the word-section scrambler).
//
// A file is a chain of chunks, each a header followed by six sections: 1 the distinct text
// units in byte order, each NUL-terminated and scrambled; 2 the postings (per word a count and
// its ascending occurrence indices); 3 a 24-byte page position per occurrence; 4 the page names;
// 5 the chapter names; 6 a chapter index per occurrence (0xFFFFFFFF for none). Sections 2 to 6
// are zlib streams (the level is the writer's choice). Integers are little-endian u32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace QzIndexer {

constexpr uint32_t kFormatVersion = 11;
constexpr size_t kHeaderSize = 512;
constexpr size_t kEanFieldSize = 256;
constexpr uint32_t kNoChapter = 0xFFFFFFFFu;
constexpr uint32_t kDocumentTypeReflowable = 2;
constexpr uint32_t kDocumentTypeFixed = 1;
extern const char* const kIndexFileExtension;  // ".qzx"

// The 64-character key of the word section. It is part of the format: files scrambled with one
// key are read only with the same key.
extern const char kScramblingKey[65];

// "<ean>-11.qzx"; empty for an empty EAN.
std::string IndexFileName(const std::string& ean);

// One chunk header as it lies in the file. Fields are read and written through the accessors
// at their fixed offsets.
struct DataSet {
    enum Offset : size_t {
        kMagic = 0,
        kVersion = 4,
        kChecksum = 8,
        kFirstSectionOffset = 12,
        kSectionTotal = 16,
        kFirstOccurrence = 20,
        kLastOccurrence = 24,
        kLastChunk = 28,
        kDocumentType = 32,
        kEan = 36,
        kWordCount = 0x124,
        kWordsSize = 0x128,
        kOccurrenceCount = 0x12C,
        kPostingsSize = 0x130,
        kPositionsSize = 0x134,
        kPageNameCount = 0x138,
        kPageNamesSize = 0x13C,
        kChapterNameCount = 0x140,
        kChapterNamesSize = 0x144,
        kChaptersSize = 0x148,
    };

    // "QZX", version 11, everything else zero.
    DataSet();

    uint32_t get(size_t offset) const {
        return static_cast<uint32_t>(bytes[offset]) |
               static_cast<uint32_t>(bytes[offset + 1]) << 8 |
               static_cast<uint32_t>(bytes[offset + 2]) << 16 |
               static_cast<uint32_t>(bytes[offset + 3]) << 24;
    }
    void set(size_t offset, uint32_t value) {
        for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    }
    bool isLastChunk() const { return bytes[kLastChunk] == 1; }
    void setLastChunk(bool last) { bytes[kLastChunk] = last ? 1 : 0; }
    // The EAN when it fits with its NUL; false (field all zero) otherwise.
    bool setEan(const std::string& ean);
    std::string ean() const;

    // CRC-32 of the header with the checksum and section-total fields taken as zero.
    uint32_t computeChecksum() const;

    uint8_t bytes[kHeaderSize];
};
static_assert(sizeof(DataSet) == kHeaderSize, "a header is 512 bytes");

// The reader's name for a header read from a file.
using QzIndexHeader = DataSet;

// A growable byte buffer.
struct ezbuffer {
    ezbuffer() = default;
    ~ezbuffer();
    ezbuffer(const ezbuffer&) = delete;
    ezbuffer& operator=(const ezbuffer&) = delete;

    // Capacity at least size (old contents dropped when it grows), length size; the data, or
    // null when the memory is not there.
    uint8_t* Alloc(size_t size);

    uint8_t* data = nullptr;
    size_t length = 0;
    size_t capacity = 0;
};

// One-shot deflate (default level) and inflate into dest, which holds *destLength bytes. When
// the output does not fit, it is counted to the end, *destLength set to its full size and -5
// (Z_BUF_ERROR) answered; otherwise *destLength is the output size and 0 answered. Inflating a
// stream that needs a dictionary or is cut short answers -3 (Z_DATA_ERROR); other zlib errors
// pass through.
int ezcompress(uint8_t* dest, size_t* destLength, const uint8_t* source, size_t sourceLength);
int ezuncompress(uint8_t* dest, size_t* destLength, const uint8_t* source, size_t sourceLength);
// The same into a buffer: 8192 bytes when empty, grown once to the reported size on -5.
int ezcompress(ezbuffer& dest, const uint8_t* source, size_t sourceLength);
int ezuncompress(ezbuffer& dest, const uint8_t* source, size_t sourceLength);

// A new array (delete[]) with the zlib stream of the bytes at zlib's default level, or null on
// failure.
uint8_t* Compress(size_t* size, const uint8_t* data, size_t length);
// A new array (delete[]) with the inflated bytes, or null on failure.
uint8_t* Uncompress(size_t* size, const uint8_t* data, size_t length);

uint32_t Crc32Checksum(const void* data, size_t length);

// Whether a chunk of that header holds text: words, their postings, occurrences and positions.
bool HoldsText(const QzIndexHeader& header);

}  // namespace QzIndexer

// XORs the bytes in place with the NUL-terminated key, repeated.
void XorEncryptDecrypt(uint8_t* data, size_t length, const char* key);
