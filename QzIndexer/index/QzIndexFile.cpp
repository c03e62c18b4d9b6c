/*
 * Turns chunk headers, zlib streams and the XOR pass over bytes into the primitives of the index
 * format. Both zlib directions share one loop, runStream, which writes to the caller's array and,
 * when that is full, goes on only to count. The pointer forms of ezcompress and ezuncompress own
 * the z_stream around that loop, and the ezbuffer forms use the counted size to try once more.
 * Uncompress is built on the ezbuffer form, while Compress gets its bytes from DeflateText
 * instead.
 */
#include "QzIndexFile.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <new>
#include <vector>

#include "Crc32.h"
#include "SliceDeflate.h"

namespace QzIndexer {

const char* const kIndexFileExtension = ".qzx";
const char kScramblingKey[65] = "Vq7LmR2xTb9KfWc4NhZs8JdPy3GeUa6XoQk1BiMn5RtYw0HjLz2CvFp7SgDx9Ae4";
static_assert(sizeof kScramblingKey == 65, "the key has 64 characters");

std::string IndexFileName(const std::string& ean) {
    if (ean.empty())
        return std::string();
    return ean + "-" + std::to_string(kFormatVersion) + kIndexFileExtension;
}

DataSet::DataSet() {
    // The checksum covers all 512 bytes, so the bytes no field uses need a fixed value too.
    std::memset(bytes, 0, sizeof bytes);
    std::memcpy(bytes + kMagic, "QZX", 3);
    set(kVersion, kFormatVersion);
}

bool DataSet::setEan(const std::string& ean) {
    // Cleared first, so that a shorter EAN leaves no tail of a longer one and a refused EAN leaves
    // the field empty.
    std::memset(bytes + kEan, 0, kEanFieldSize);
    // The one more is for the NUL: 255 characters fit, 256 do not.
    if (ean.size() + 1 > kEanFieldSize)
        return false;
    std::memcpy(bytes + kEan, ean.data(), ean.size());
    return true;
}

// Bounded by the field as well as by the NUL: 256 non-zero bytes from a file would otherwise run
// on into the word count at 0x124.
std::string DataSet::ean() const {
    const char* text = reinterpret_cast<const char*>(bytes + kEan);
    size_t length = 0;
    while (length < kEanFieldSize && text[length]) ++length;
    return std::string(text, length);
}

uint32_t DataSet::computeChecksum() const {
    // Works on a copy, so the answer is the same before and after the two excluded fields are
    // filled in.
    DataSet copy = *this;
    copy.set(kChecksum, 0);
    copy.set(kSectionTotal, 0);
    return Crc32Checksum(copy.bytes, sizeof copy.bytes);
}

ezbuffer::~ezbuffer() {
    delete[] data;
}

uint8_t* ezbuffer::Alloc(size_t size) {
    if (size > capacity || !data) {
        // Freed before the new array is requested, so the old contents are gone even when that
        // request fails.
        delete[] data;
        // Size 0 still gets one byte, which keeps null for failure alone.
        data = new (std::nothrow) uint8_t[size ? size : 1];
        capacity = data ? size : 0;
        if (!data) {
            length = 0;
            return nullptr;
        }
    }
    length = size;
    return data;
}

namespace {

// Runs a zlib stream over the whole input into dest and, once dest is full, into scratch
// space that only counts. For inflate, an input that ends before the stream does is a data
// error.
template <class Step>
int runStream(z_stream& stream, uint8_t* dest, size_t* destLength, const uint8_t* source,
              size_t sourceLength, Step step, bool inflating) {
    // On entry *destLength is the room. It is overwritten only once the stream has ended, so other
    // errors leave it as it was.
    const size_t capacity = *destLength;
    uint8_t scratch[8192];
    size_t produced = 0;
    // Set once: zlib moves next_in itself, and each round only renews avail_in, whose uInt may be
    // too narrow for the whole input.
    stream.next_in = const_cast<Bytef*>(source);
    size_t inputLeft = sourceLength;
    int status = Z_OK;
    for (;;) {
        const uInt inChunk =
            static_cast<uInt>(std::min<size_t>(inputLeft, std::numeric_limits<uInt>::max()));
        stream.avail_in = inChunk;
        bool toDest = produced < capacity;
        uInt outChunk = toDest ? static_cast<uInt>(std::min<size_t>(
                                     capacity - produced, std::numeric_limits<uInt>::max()))
                               : static_cast<uInt>(sizeof scratch);
        stream.next_out = toDest ? dest + produced : scratch;
        stream.avail_out = outChunk;
        // Once the chunk covers all remaining input it does so in every later round, so deflate
        // keeps getting Z_FINISH until the stream ends, as zlib requires.
        status = step(&stream, inputLeft == inChunk);
        // With room for 100 bytes and an output of 250, dest takes 100, scratch 150, and produced
        // ends at 250.
        produced += outChunk - stream.avail_out;
        inputLeft -= inChunk - stream.avail_in;
        if (status == Z_STREAM_END)
            break;
        if (status == Z_NEED_DICT)
            return Z_DATA_ERROR;
        // No progress with room to write: the input ran out before the end of the stream.
        if (status == Z_BUF_ERROR)
            return inflating && inputLeft == 0 ? Z_DATA_ERROR : Z_STREAM_ERROR;
        if (status != Z_OK)
            return status;
        // Output room left over means inflate has nothing more to give. With none left, bytes may
        // still be pending, so another round follows.
        if (inflating && inputLeft == 0 && stream.avail_out > 0)
            return Z_DATA_ERROR;
    }
    *destLength = produced;
    return produced > capacity ? Z_BUF_ERROR : Z_OK;
}

template <class Fn>
int withBuffer(ezbuffer& dest, const uint8_t* source, size_t sourceLength, Fn fn) {
    // The first try offers the length, not the capacity: a buffer last holding 100 bytes fails for
    // 5000, then Alloc(5000) reuses its memory if the capacity allows.
    if (dest.length == 0 && !dest.Alloc(8192))
        return Z_MEM_ERROR;
    size_t size = dest.length;
    int status = fn(dest.data, &size, source, sourceLength);
    if (status == Z_BUF_ERROR) {
        if (!dest.Alloc(size))
            return Z_MEM_ERROR;
        // Starts again from the first source byte, as the first try's output past its room was
        // only counted.
        status = fn(dest.data, &size, source, sourceLength);
    }
    if (status == Z_OK)
        dest.length = size;
    return status;
}

}  // namespace

int ezcompress(uint8_t* dest, size_t* destLength, const uint8_t* source, size_t sourceLength) {
    // The zeroed fields make zlib use its own allocator, and must be so before the init call.
    z_stream stream{};
    int status = deflateInit(&stream, Z_DEFAULT_COMPRESSION);
    if (status != Z_OK)
        return status;
    status = runStream(
        stream, dest, destLength, source, sourceLength,
        [](z_stream* s, bool lastInput) { return deflate(s, lastInput ? Z_FINISH : Z_NO_FLUSH); },
        false);
    deflateEnd(&stream);
    return status;
}

int ezuncompress(uint8_t* dest, size_t* destLength, const uint8_t* source, size_t sourceLength) {
    z_stream stream{};
    int status = inflateInit(&stream);
    if (status != Z_OK)
        return status;
    status = runStream(
        stream, dest, destLength, source, sourceLength,
        [](z_stream* s, bool) { return inflate(s, Z_NO_FLUSH); }, true);
    inflateEnd(&stream);
    return status;
}

int ezcompress(ezbuffer& dest, const uint8_t* source, size_t sourceLength) {
    return withBuffer(dest, source, sourceLength,
                      [](uint8_t* d, size_t* dl, const uint8_t* s, size_t sl) {
                          // A lambda, because the bare overloaded name would not let Fn be
                          // deduced.
                          return ezcompress(d, dl, s, sl);
                      });
}

int ezuncompress(ezbuffer& dest, const uint8_t* source, size_t sourceLength) {
    return withBuffer(dest, source, sourceLength,
                      [](uint8_t* d, size_t* dl, const uint8_t* s, size_t sl) {
                          return ezuncompress(d, dl, s, sl);
                      });
}

uint8_t* Compress(size_t* size, const uint8_t* data, size_t length) {
    try {
        std::vector<uint8_t> out;
        if (!DeflateText(data, length, out))
            return nullptr;
        // The vector cannot give up its memory, so the caller gets a copy to delete[].
        auto* copy = new (std::nothrow) uint8_t[out.size()];
        if (!copy)
            return nullptr;
        std::memcpy(copy, out.data(), out.size());
        *size = out.size();
        return copy;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

uint8_t* Uncompress(size_t* size, const uint8_t* data, size_t length) {
    ezbuffer buffer;
    if (ezuncompress(buffer, data, length) != Z_OK)
        return nullptr;
    // A stream of no bytes gives a non-null array and size 0, distinct from failure.
    auto* copy = new (std::nothrow) uint8_t[buffer.length ? buffer.length : 1];
    if (!copy)
        return nullptr;
    std::memcpy(copy, buffer.data, buffer.length);
    *size = buffer.length;
    return copy;
}

uint32_t Crc32Checksum(const void* data, size_t length) {
    return Crc32Update(0, data, length);
}

// Page and chapter names are not asked for, so a chunk without them can still hold text.
bool HoldsText(const QzIndexHeader& header) {
    return header.get(DataSet::kWordsSize) != 0 && header.get(DataSet::kPostingsSize) != 0 &&
           header.get(DataSet::kOccurrenceCount) != 0 && header.get(DataSet::kWordCount) != 0 &&
           header.get(DataSet::kPositionsSize) != 0;
}

}  // namespace QzIndexer

// The same call scrambles and restores, since XOR with a byte twice cancels out. The key starts at
// data[0], so a section handled in pieces must be split at multiples of the key length.
void XorEncryptDecrypt(uint8_t* data, size_t length, const char* key) {
    const size_t keyLength = key ? std::strlen(key) : 0;
    if (keyLength == 0)
        return;
    // A key's length of bytes at a time, eight of them at once: the key starts again at each
    // run, so a word of the data meets the word of the key at the same offset.
    for (size_t start = 0; start < length; start += keyLength) {
        uint8_t* run = data + start;
        // With a 64-character key, 100 bytes make runs of 64 and 36, the latter four words and
        // four single bytes.
        const size_t n = std::min(keyLength, length - start);
        size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            uint64_t word, mask;
            // memcpy allows any alignment, and byte order does not matter because data and key are
            // loaded alike.
            std::memcpy(&word, run + i, 8);
            std::memcpy(&mask, key + i, 8);
            word ^= mask;
            std::memcpy(run + i, &word, 8);
        }
        for (; i < n; ++i) run[i] ^= static_cast<uint8_t>(key[i]);
    }
}
