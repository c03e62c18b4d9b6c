// The index file's helpers: zlib streams, the record streams made in pieces on several threads,
// CRC-32, the scrambler and the header layout.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <random>

#include "Crc32.h"
#include "IndexTestSupport.h"
#include "QzIndexFile.h"
#include "RecordDeflate.h"
#include "SliceDeflate.h"
#include "TestSupport.h"
#include "VersionRecord.h"

using namespace QzIndexer;
using indextest::Hex;

namespace {

// Compress hands over an array that the caller has to release with delete[], so the bytes are
// copied into a string first.
std::string compressed(const std::string& raw) {
    size_t size = 0;
    uint8_t* bytes = Compress(&size, reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
    std::string out(reinterpret_cast<char*>(bytes), bytes ? size : 0);
    delete[] bytes;
    return out;
}

std::string inflated(const std::string& stored) {
    // Deflate cannot expand by more than about 1032 to 1, so 1100 times the stored size holds any
    // valid stream. The 64 extra bytes leave room for very short ones.
    std::vector<uint8_t> out(stored.size() * 1100 + 64);
    uLongf size = out.size();
    EXPECT_EQ(Z_OK, uncompress(out.data(), &size, reinterpret_cast<const Bytef*>(stored.data()),
                               stored.size()));
    return std::string(reinterpret_cast<char*>(out.data()), size);
}

// Text that compresses about as well as a book's positions and postings do.
std::string sample(size_t length, unsigned seed) {
    // Each four-byte value exceeds the last by 0 to 6, so the upper bytes hardly change. The final
    // resize trims the up to three bytes by which the last value may overshoot the length.
    std::mt19937 random(seed);
    std::string out;
    out.reserve(length);
    uint32_t value = 0;
    while (out.size() < length) {
        value += random() % 7;
        out.append(reinterpret_cast<const char*>(&value), 4);
    }
    out.resize(length);
    return out;
}

// The bytes are the zlib header 78 9C, an empty final block 03 00, and the Adler-32 of no data,
// which is 1, stored high byte first.
TEST(Codec, EmptyStreamIsTheFixedEightBytes) {
    EXPECT_EQ("78 9C 03 00 00 00 00 01", Hex(compressed("")));
}

// Compares bytes and not just the round trip, so a change of level or of stream layout for small
// input shows up here.
TEST(Codec, SmallInputIsPlainZlibAtTheDefaultLevel) {
    const std::string raw = "Hello, Hello, Hello, world";
    std::vector<uint8_t> plain(compressBound(raw.size()));
    uLongf size = plain.size();
    ASSERT_EQ(Z_OK, compress2(plain.data(), &size, reinterpret_cast<const Bytef*>(raw.data()),
                              raw.size(), Z_DEFAULT_COMPRESSION));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(plain.data()), size), compressed(raw));
}

// Sends raw through a RecordStream in one call and returns the finished stream as one string. A
// null pool is the case without worker threads, which the tests use as their reference.
std::string streamOf(const std::string& raw, WorkerPool* pool, size_t recordSize) {
    RecordStream stream(pool, recordSize);
    stream.addAll(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
    StoredBytes out;
    EXPECT_TRUE(stream.finish(out));
    const std::vector<uint8_t> joined = out.joined();
    return std::string(joined.begin(), joined.end());
}

// The serial stream is checked against the input first and then serves as the reference, so
// equality with it proves both that the threaded streams are right and that their bytes do not
// depend on the number of threads.
TEST(Codec, PiecesMakeOneStreamWhateverTheThreads) {
    const std::string raw = sample(kDeflatePieceBytes * 3 + 12345, 1);
    const std::string serial = streamOf(raw, nullptr, 4);
    EXPECT_EQ(raw, inflated(serial));
    for (unsigned threads : {1u, 3u, 8u}) {
        WorkerPool pool(threads);
        EXPECT_EQ(serial, streamOf(raw, &pool, 4)) << threads << " threads";
    }
    // A whole number of pieces still ends with a (then empty) last piece.
    ASSERT_EQ(kSmallestPieceBytes, RecordStream::pieceSizeFor(kSmallestPieceBytes * 20));
    // Exactly 20 pieces, as the assertion above confirms, so no shorter remainder is left to carry
    // the end of the stream.
    const std::string exact = raw.substr(0, kSmallestPieceBytes * 20);
    EXPECT_EQ(exact, inflated(streamOf(exact, nullptr, 4)));
    // Pieces handed over one by one, the stream owning them, give the same bytes.
    RecordStream owned(nullptr, 4);
    // The cuts have to fall where addAll puts them, because other cuts would give other bytes even
    // though the content inflates the same.
    const size_t piece = RecordStream::pieceSizeFor(raw.size());
    for (size_t at = 0;; at += piece) {
        // Clipped to what is left, so at + n reaches the size only on the last piece, which both
        // sets the end flag and leaves the loop.
        const size_t n = std::min(piece, raw.size() - at);
        owned.add(std::vector<uint8_t>(raw.begin() + static_cast<ptrdiff_t>(at),
                                       raw.begin() + static_cast<ptrdiff_t>(at + n)),
                  at + n == raw.size());
        if (at + n == raw.size())
            break;
    }
    StoredBytes out;
    ASSERT_TRUE(owned.finish(out));
    const std::vector<uint8_t> joined = out.joined();
    EXPECT_EQ(serial, std::string(joined.begin(), joined.end()));
}

// Pieces start on a record whatever the length cut, so that cutting costs only the pieces'
// own tables: postings cut in pieces stay within a fraction of a percent of one whole stream.
TEST(Codec, PiecesStartOnARecord) {
    for (size_t length : {size_t(0), size_t(1000), kSmallestPieceBytes * 32 + 1,
                          kSmallestPieceBytes * 40 + 4 * 777 + 1, size_t(674872), size_t(2000003),
                          kDeflatePieceBytes * 32 + 63, kDeflatePieceBytes * 100}) {
        // The size has to be a multiple of 64, and so of the four-byte records used here, and stay
        // within both limits even for an empty input or one of a hundred full pieces.
        const size_t piece = RecordStream::pieceSizeFor(length);
        EXPECT_EQ(0u, piece % 64) << length;
        EXPECT_GE(piece, kSmallestPieceBytes) << length;
        EXPECT_LE(piece, kDeflatePieceBytes) << length;
    }
    // Rising four-byte numbers with gaps of 1 to 40 stand for postings. The target length is a
    // multiple of four, so the data ends on a whole record.
    std::mt19937 random(7);
    std::string raw;
    uint32_t value = 0;
    while (raw.size() < 674872) {
        value += 1 + random() % 40;
        raw.append(reinterpret_cast<const char*>(&value), 4);
    }
    const std::string pieces = streamOf(raw, nullptr, 4);
    EXPECT_EQ(raw, inflated(pieces));
    std::vector<uint8_t> whole;
    DeflateRecords(reinterpret_cast<const uint8_t*>(raw.data()), raw.size(), nullptr, 0, 4, true,
                   whole);
    // The allowance is half a percent: if the whole stream took 200000 bytes, the one in pieces
    // would have to stay below 201000.
    EXPECT_LT(pieces.size(), whole.size() + whole.size() / 200);
}

// A thread deflates its pieces one after another into one buffer of its own: a piece far
// larger than the usual, then small and empty ones, each keeps only its own bytes.
TEST(Codec, PiecesOfEverySizeOnOneThread) {
    std::mt19937 random(11);
    std::string raw;
    for (size_t n : {size_t(0), size_t(1), size_t(5), kDeflatePieceBytes * 5 + 20, size_t(4),
                     size_t(0), kDeflatePieceBytes, size_t(3000), size_t(1)}) {
        std::string piece = sample(n, static_cast<unsigned>(random()));
        // Some pieces incompressible (kept as they are: the large one grows the thread's buffer
        // past what it keeps), some all one byte.
        if (n % 2 == 1 || n > kDeflatePieceBytes * 4)
            for (char& c : piece) c = static_cast<char>(random());
        // Comes after the random fill so that this piece ends up as one repeated byte. Its length
        // is even, so the fill did not touch it anyway.
        if (n == 3000)
            piece.assign(n, 'q');
        raw += piece;
    }
    // Pieces of 1 and 5 bytes are no whole number of records at either size, so the content has to
    // survive records that are cut short.
    for (size_t recordSize : {size_t(4), size_t(24)}) {
        RecordStream stream(nullptr, recordSize);
        size_t at = 0;
        // The same sizes in the same order as above, so that the stream's pieces are the ones
        // generated: random, repeated and empty content each stay in a piece of their own.
        for (size_t n : {size_t(0), size_t(1), size_t(5), kDeflatePieceBytes * 5 + 20, size_t(4),
                         size_t(0), kDeflatePieceBytes, size_t(3000), size_t(1)}) {
            // The end flag comes from the position, which works because the last piece has a byte
            // in it. Were it empty, the piece before it would already be flagged as the last.
            stream.add(std::vector<uint8_t>(raw.begin() + static_cast<ptrdiff_t>(at),
                                            raw.begin() + static_cast<ptrdiff_t>(at + n)),
                       at + n == raw.size());
            at += n;
        }
        StoredBytes out;
        ASSERT_TRUE(stream.finish(out)) << recordSize;
        const std::vector<uint8_t> joined = out.joined();
        EXPECT_EQ(raw, inflated(std::string(joined.begin(), joined.end()))) << recordSize;
    }
}

// A full piece has been accepted, but none was marked as the last, so finish has to report failure
// instead of giving out a stream without its end.
TEST(Codec, StreamNotEndedFails) {
    RecordStream stream(nullptr, 4);
    const std::string raw(kDeflatePieceBytes, 'x');
    stream.addView(reinterpret_cast<const uint8_t*>(raw.data()), raw.size(), false);
    StoredBytes out;
    EXPECT_FALSE(stream.finish(out));
}

TEST(Codec, OneShotHelpersReportTheFullSizeAndCutStreams) {
    const std::string raw = sample(20000, 2);
    const std::string stored = compressed(raw);
    const auto* in = reinterpret_cast<const uint8_t*>(stored.data());

    // Output larger than the destination: counted to the end, -5.
    std::vector<uint8_t> small(100);
    // The size goes in as the room available and comes out as the full length, here 100 and then
    // 20000, so a caller can allocate that much and try again. The part that fits is still
    // written.
    size_t size = small.size();
    EXPECT_EQ(Z_BUF_ERROR, ezuncompress(small.data(), &size, in, stored.size()));
    EXPECT_EQ(raw.size(), size);
    EXPECT_EQ(0, std::memcmp(small.data(), raw.data(), small.size()));
    // Has to be set anew before each call, since the one before left the full length in it.
    size = 10;
    EXPECT_EQ(Z_BUF_ERROR, ezcompress(small.data(), &size,
                                      reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
    std::vector<uint8_t> plain(compressBound(raw.size()));
    uLongf plainSize = plain.size();
    ASSERT_EQ(Z_OK, compress2(plain.data(), &plainSize, reinterpret_cast<const Bytef*>(raw.data()),
                              raw.size(), Z_DEFAULT_COMPRESSION));
    // Even with room for only 10 bytes the size reported is that of the complete stream, the same
    // as zlib makes at its default level.
    EXPECT_EQ(plainSize, size);

    // A cut stream, and one that needs a dictionary: -3.
    std::vector<uint8_t> big(raw.size());
    size = big.size();
    // The output has room for everything here, so the error can only come from the missing input.
    // It differs from Z_BUF_ERROR, which lets a caller tell a damaged stream from a destination
    // that is too small.
    EXPECT_EQ(Z_DATA_ERROR, ezuncompress(big.data(), &size, in, stored.size() / 2));
    z_stream stream{};
    ASSERT_EQ(Z_OK, deflateInit(&stream, Z_DEFAULT_COMPRESSION));
    // Setting a dictionary before the first deflate call marks the stream's header as needing it.
    // Plain inflating then stops with Z_NEED_DICT, which the helper has to turn into a data error.
    ASSERT_EQ(Z_OK, deflateSetDictionary(&stream, reinterpret_cast<const Bytef*>("dict"), 4));
    std::vector<uint8_t> withDictionary(256);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>("dictionary words"));
    stream.avail_in = 16;
    stream.next_out = withDictionary.data();
    stream.avail_out = static_cast<uInt>(withDictionary.size());
    ASSERT_EQ(Z_STREAM_END, deflate(&stream, Z_FINISH));
    size_t needsDictionary = stream.total_out;
    deflateEnd(&stream);
    size = big.size();
    EXPECT_EQ(Z_DATA_ERROR,
              ezuncompress(big.data(), &size, withDictionary.data(), needsDictionary));
    // One byte less cuts only the Adler-32 at the end: the data itself is all there, yet the
    // result must still be null. The same holds for no input at all.
    EXPECT_EQ(nullptr, Uncompress(&size, in, stored.size() - 1));
    EXPECT_EQ(nullptr, Uncompress(&size, in, 0));
}

// The 100000 bytes are about twelve times 8192, so a buffer that merely doubled once would still
// be too small.
TEST(Codec, UncompressGrowsPast8192BytesInOneRetry) {
    const std::string raw = sample(100000, 3);
    const std::string stored = compressed(raw);
    size_t size = 0;
    uint8_t* out =
        Uncompress(&size, reinterpret_cast<const uint8_t*>(stored.data()), stored.size());
    ASSERT_NE(nullptr, out);
    EXPECT_EQ(raw, std::string(reinterpret_cast<char*>(out), size));
    delete[] out;

    // The overload with a buffer grows it by itself. Only length is the exact size of the data;
    // capacity may be larger, so readers have to go by length.
    ezbuffer buffer;
    EXPECT_EQ(Z_OK,
              ezuncompress(buffer, reinterpret_cast<const uint8_t*>(stored.data()), stored.size()));
    EXPECT_EQ(raw.size(), buffer.length);
    EXPECT_GE(buffer.capacity, raw.size());
}

TEST(Codec, Crc32IsZlibs) {
    // This is the published check value of CRC-32 for the nine digits. A null pointer is allowed
    // when the length is 0, and the result is then 0.
    EXPECT_EQ(0xCBF43926u, Crc32Checksum("123456789", 9));
    EXPECT_EQ(0u, Crc32Checksum(nullptr, 0));
}

// The folded CRC against zlib's on random bytes: every length up to a few blocks past the
// 64-byte step, then random lengths, at every alignment, from random running CRCs, and given in
// random parts.
TEST(Codec, FoldedCrc32IsZlibsAtAnyLengthAlignmentAndSplit) {
    // The folded function is called directly below, so on a processor without the instructions the
    // test must leave before reaching it.
    if (!Crc32FoldingSupported())
        GTEST_SKIP() << "no carry-less multiplication on this processor";
    std::mt19937 random(51);
    std::vector<uint8_t> bytes((1 << 20) + 64);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    auto zlibs = [&](uint32_t crc, size_t at, size_t length) {
        return static_cast<uint32_t>(crc32(crc, bytes.data() + at, static_cast<uInt>(length)));
    };
    // Lengths up to 320 cover five steps of 64 bytes with each possible remainder, and 16 offsets
    // cover each position within a 16-byte block. Lengths divisible by three start from a CRC of
    // 0, the others from a random running one.
    for (size_t length = 0; length <= 320; ++length) {
        for (size_t at = 0; at < 16; ++at) {
            const uint32_t from = length % 3 == 0 ? 0 : static_cast<uint32_t>(random());
            ASSERT_EQ(zlibs(from, at, length), Crc32UpdateFolded(from, bytes.data() + at, length))
                << length << " bytes at " << at;
        }
    }
    for (int i = 0; i < 400; ++i) {
        const size_t at = random() % 64;
        // Taken from what is left after the offset, so the range ends inside the buffer.
        const size_t length = random() % (bytes.size() - at);
        const uint32_t from = static_cast<uint32_t>(random());
        ASSERT_EQ(zlibs(from, at, length), Crc32UpdateFolded(from, bytes.data() + at, length))
            << length << " bytes at " << at;
        // The general entry point has to agree with the folded one, whichever way it takes for
        // this length.
        ASSERT_EQ(zlibs(from, at, length), Crc32Update(from, bytes.data() + at, length));
        // In parts, cut anywhere (parts under 64 bytes go through the table).
        uint32_t sum = 0;
        size_t done = 0;
        while (done < length) {
            // About a third of the parts are under 70 bytes, so short and long ones follow each
            // other within one sum. A part may be empty, which leaves the sum as it is and only
            // draws again.
            const size_t part = std::min<size_t>(
                length - done, random() % 3 == 0 ? random() % 70 : random() % 100000);
            sum = Crc32Update(sum, bytes.data() + at + done, part);
            done += part;
        }
        ASSERT_EQ(zlibs(0, at, length), sum) << length << " bytes at " << at;
    }
    // Runs of equal bytes, where a folding with a wrong constant cancels out least by chance.
    for (uint8_t fill : {0x00, 0xFF, 0x80, 0x01}) {
        std::vector<uint8_t> same(100003, fill);
        // The lengths lie on and next to the 64-byte steps, and the longest is odd, so a tail is
        // left after the folding.
        for (size_t length : {64u, 65u, 127u, 128u, 1000u, 100003u}) {
            ASSERT_EQ(static_cast<uint32_t>(crc32(0, same.data(), static_cast<uInt>(length))),
                      Crc32UpdateFolded(0, same.data(), length))
                << length << " bytes of " << int(fill);
        }
    }
    // Ties the table version to the usual entry point over the whole buffer, which the comparisons
    // above do not do for the table by itself.
    EXPECT_EQ(Crc32UpdateTable(0, bytes.data(), bytes.size()),
              Crc32Checksum(bytes.data(), bytes.size()));
}

// The pieces' CRCs and their whole, made in one pass, against the CRCs taken apart.
TEST(Codec, PieceCrcsMakeTheWholeCrc) {
    std::mt19937 random(7);
    std::vector<uint8_t> bytes(3 * kRecordPieceBytes + 5);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    for (uint32_t size : {0u, 1u, 63u, kRecordPieceBytes - 1, kRecordPieceBytes,
                          kRecordPieceBytes + 1, 2 * kRecordPieceBytes, uint32_t(bytes.size())}) {
        // Starts at a wrong value to show that it is overwritten even for size 0, where the CRC
        // has to be 0.
        uint32_t whole = 1;
        const std::vector<uint32_t> pieces = PieceCrcs(bytes.data(), size, &whole);
        EXPECT_EQ(Crc32Checksum(bytes.data(), size), whole) << size;
        // Rounded up: 0 bytes make no pieces, 1 byte makes one, and one byte more than a piece
        // makes two.
        ASSERT_EQ((size + kRecordPieceBytes - 1) / kRecordPieceBytes, pieces.size()) << size;
        for (size_t i = 0; i < pieces.size(); ++i) {
            const size_t at = i * kRecordPieceBytes;
            // The last piece may be short, so its length is what remains. Each piece's CRC starts
            // afresh and does not continue from the one before.
            EXPECT_EQ(
                Crc32Checksum(bytes.data() + at, std::min<size_t>(kRecordPieceBytes, size - at)),
                pieces[i])
                << size << " piece " << i;
        }
        // Without the third argument only the pieces are returned, and they must not differ.
        EXPECT_EQ(pieces, PieceCrcs(bytes.data(), size));
    }
}

// The same pieces read from a file, at any offset, across the reader's buffer of 1 MiB.
TEST(Codec, FilePieceCrcsAreThoseOfTheBytes) {
    std::mt19937 random(9);
    // The room past 2 MiB has to hold the largest offset and the three extra pieces of the largest
    // size together, or the ranges below would run past the data.
    std::string bytes((size_t(1) << 21) + 100000, '\0');
    for (char& b : bytes) b = static_cast<char>(random());
    const std::string path = qztest::MakeTempDir("pieces") + "/file";
    qztest::WriteFile(path, bytes);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    for (uint64_t offset : {0ull, 1ull, 4095ull, 70001ull}) {
        for (uint32_t size : {0u, 1u, kRecordPieceBytes, (1u << 20) - 1, 1u << 20, (1u << 20) + 1,
                              (1u << 21) + 3 * kRecordPieceBytes}) {
            // Both outputs start with stale values. The call has to replace them, not append to
            // them, and for size 0 has to leave an empty list.
            std::vector<uint32_t> pieces{7};
            uint32_t whole = 1;
            ASSERT_TRUE(FilePieceCrcs(fd, offset, size, pieces, whole)) << offset << " " << size;
            uint32_t expected = 0;
            EXPECT_EQ(PieceCrcs(data + offset, size, &expected), pieces) << offset << " " << size;
            EXPECT_EQ(expected, whole) << offset << " " << size;
        }
    }
    // Past the end of the file: no CRCs.
    std::vector<uint32_t> pieces;
    uint32_t whole = 0;
    // Only 10 of the 20 bytes exist. A short read has to fail as a whole instead of giving CRCs of
    // the part that was there.
    EXPECT_FALSE(FilePieceCrcs(fd, bytes.size() - 10, 20, pieces, whole));
    ::close(fd);
}

TEST(Codec, ScramblingKeyIsFrozen) {
    // The word section of the words a and b: 61 00 62 00 before scrambling.
    std::string words("a\0b\0", 4);
    ASSERT_EQ(64u, std::strlen(kScramblingKey));
    for (char c : std::string(kScramblingKey)) EXPECT_TRUE(isalnum(static_cast<unsigned char>(c)));
    // Works in place and pins the key's first four bytes: another key would give other bytes for
    // the same words, and data scrambled with this one could no longer be read with it.
    XorEncryptDecrypt(reinterpret_cast<uint8_t*>(&words[0]), words.size(), kScramblingKey);
    EXPECT_EQ("37 71 55 4C", Hex(words));
    std::string longer(130, '\0');
    XorEncryptDecrypt(reinterpret_cast<uint8_t*>(&longer[0]), longer.size(), kScramblingKey);
    // Scrambling zeros yields the key itself, so 130 bytes show it twice and then its first two
    // characters, which proves that it starts over after 64.
    EXPECT_EQ(std::string(kScramblingKey) + kScramblingKey + std::string(kScramblingKey, 2),
              longer);
    // XOR undoes itself, so the same call with the same key also restores the data.
    XorEncryptDecrypt(reinterpret_cast<uint8_t*>(&longer[0]), longer.size(), kScramblingKey);
    EXPECT_EQ(std::string(130, '\0'), longer);
}

TEST(Codec, ScramblingMatchesTheKeyByteByByte) {
    // Keys shorter than a word, of a word, odd and longer, over data ending at every offset.
    const std::string keys[] = {"k",
                                "abc",
                                "1234567",
                                "12345678",
                                "123456789",
                                std::string(kScramblingKey),
                                std::string(kScramblingKey) + "Z"};
    for (const std::string& key : keys) {
        // Runs through the key more than three times and ends at each offset within an eight-byte
        // word, so both the wrap of the key and the leftover bytes are covered.
        for (size_t length = 0; length <= 3 * key.size() + 9; ++length) {
            std::string data(length, '\0');
            for (size_t i = 0; i < length; ++i) data[i] = static_cast<char>(i * 37 + 11);
            std::string expected = data;
            // The plain definition, one byte at a time: with the key "abc", byte 4 is combined
            // with key[1].
            for (size_t i = 0; i < length; ++i) expected[i] ^= key[i % key.size()];
            XorEncryptDecrypt(reinterpret_cast<uint8_t*>(&data[0]), data.size(), key.c_str());
            ASSERT_EQ(expected, data) << "key " << key.size() << " bytes, data " << length;
        }
    }
    // No key leaves the bytes alone.
    std::string data("abc");
    XorEncryptDecrypt(reinterpret_cast<uint8_t*>(&data[0]), data.size(), "");
    XorEncryptDecrypt(reinterpret_cast<uint8_t*>(&data[0]), data.size(), nullptr);
    EXPECT_EQ("abc", data);
}

TEST(Codec, HeaderLayout) {
    DataSet header;
    // A new header already holds the letters QZX with a zero byte, then the number 11 with its low
    // byte first. The same 11 appears in the file name checked below.
    EXPECT_EQ("51 5A 58 00 0B 00 00 00",
              Hex(std::string(reinterpret_cast<char*>(header.bytes), 8)));
    header.set(DataSet::kWordCount, 0x01020304);
    // Numbers are stored low byte first, and the word count's place in the header is fixed at
    // 0x124.
    EXPECT_EQ("04 03 02 01", Hex(std::string(reinterpret_cast<char*>(header.bytes) + 0x124, 4)));
    EXPECT_TRUE(header.setEan(std::string(255, '9')));
    EXPECT_EQ(std::string(255, '9'), header.ean());
    // 255 characters are the most that fit. A longer value is refused and also clears the one set
    // before, so after a failure the header holds no EAN instead of an old or shortened one.
    EXPECT_FALSE(header.setEan(std::string(256, '9')));
    EXPECT_EQ("", header.ean());
    // The checksum leaves out its own field and the section total.
    uint32_t before = header.computeChecksum();
    // Both fields change after the checksum was taken and must not move it, so they can be filled
    // in afterwards. The field set after them has to change it.
    header.set(DataSet::kChecksum, 77);
    header.set(DataSet::kSectionTotal, 99);
    EXPECT_EQ(before, header.computeChecksum());
    header.set(DataSet::kLastOccurrence, 1);
    EXPECT_NE(before, header.computeChecksum());
    EXPECT_EQ("9780000000001-11.qzx", IndexFileName("9780000000001"));
    // Without an EAN there is no file name at all, not one made of the suffix alone.
    EXPECT_EQ("", IndexFileName(""));
}

}  // namespace
