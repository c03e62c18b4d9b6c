/*
 * Keeps a small record beside an index file that ties one version of it, told by its key, to its
 * CRC, its chunk headers, the CRCs of its postings cut in pieces, and points from which its
 * compressed sections can be inflated part way in. Records start from the bytes being written
 * (WrittenVersionRecord, then KeepWrittenVersionRecord) or from a caller's own, and reach the disk
 * through EncodeVersionRecord and a rename. Reading goes the other way: DecodeVersionRecord proves
 * only that the bytes are whole, so CheckVersionRecord must then weigh the record against the
 * file's key and headers before its points are used. The point builders keep the order and ranges
 * that this check asks for.
 */
#include "VersionRecord.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>

#include "Crc32.h"
#include "IndexReader.h"
#include "InflatePoint.h"
#include "Kit.h"
#include "Logger.h"

namespace QzIndexer {

namespace {

constexpr char kMagic[4] = {'Q', 'Z', 'X', 'R'};
// 2: postings points also inside blocks, with their block header's bits. 3: CRCs of the
// postings' pieces.
constexpr uint32_t kRecordFormat = 3;
// Bit 0 of the flags word. The file CRC means something only when it is set: the encoder writes 0
// for the CRC otherwise.
constexpr uint32_t kPassedFlag = 1;
// Fixed parts: magic, format, flags, reserved, key (5 x 8), file CRC, chunk count; the checksum.
constexpr size_t kFixedBytes = 16 + 40 + 8;
// The last four bytes of a record, a CRC of all the bytes before them.
constexpr size_t kChecksumBytes = 4;
// The 20 bytes are five 32-bit numbers after the header: the postings CRC, the three point counts
// and the piece count. It is also the least a chunk can take, which bounds the chunk count when
// decoding.
constexpr size_t kChunkFixedBytes = kHeaderSize + 20;
// The 12 bytes are inByte (4), bits, partial and two zero bytes (4), and outByte (4). This must
// match both point() functions, or the decoder's size sums go wrong.
constexpr size_t kPointBytes = 12 + kRecordPointHistory;
// The 36 bytes are inList with three zero bytes (4), word (4), left, values and headerFrom (8
// each), and headerBits (4).
constexpr size_t kPostingPointBytes = kPointBytes + 36;

// Numbers go out lowest byte first, byte by byte, so the record's layout does not depend on the
// machine's byte order.
struct Writer {
    std::string out;
    void u8(uint8_t v) { out.push_back(static_cast<char>(v)); }
    void u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) u8(static_cast<uint8_t>(v >> (8 * i)));
    }
    void u64(uint64_t v) {
        for (int i = 0; i < 8; ++i) u8(static_cast<uint8_t>(v >> (8 * i)));
    }
    void bytes(const void* data, size_t length) {
        out.append(static_cast<const char*>(data), length);
    }
    void point(const RecordPoint& p) {
        u32(p.inByte);
        u8(p.bits);
        u8(p.partial);
        u8(0);
        u8(0);
        u32(p.outByte);
        bytes(p.history, kRecordPointHistory);
    }
};

// The mirror of Writer. It checks no bounds, so a caller must weigh the bytes left before each
// group of reads.
struct Reader {
    const std::string& in;
    size_t at = 0;
    uint8_t u8() { return static_cast<uint8_t>(in[at++]); }
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= uint32_t(u8()) << (8 * i);
        return v;
    }
    uint64_t u64() {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v |= uint64_t(u8()) << (8 * i);
        return v;
    }
    void bytes(void* data, size_t length) {
        std::memcpy(data, in.data() + at, length);
        at += length;
    }
    void point(RecordPoint& p) {
        p.inByte = u32();
        p.bits = u8();
        p.partial = u8();
        // Passes over the two filler bytes without looking at them.
        at += 2;
        p.outByte = u32();
        bytes(p.history, kRecordPointHistory);
    }
};

// A caller that does not want the reason passes null.
void fail(std::string* failure, const std::string& why) {
    if (failure)
        *failure = why;
}

// The points of one stored zlib section of storedSize bytes inflating to size bytes: each
// inside it, after the history it carries, both offsets strictly rising.
template <class Point>
bool pointsInside(const std::vector<Point>& points, uint64_t storedSize, uint64_t size,
                  const char* name, std::string* failure) {
    for (size_t i = 0; i < points.size(); ++i) {
        // inByte counts from after the section's two-byte zlib header, hence storedSize - 2, with
        // sizes under 2 ruled out first because the subtraction would wrap. bits is tested before
        // it is used as a shift, and partial must fit in that many bits: with bits 3 it is at most
        // 7, with bits 0 it must be 0.
        const Point& p = points[i];
        if (storedSize < 2 || p.inByte > storedSize - 2 || p.bits > 7 ||
            (p.partial >> p.bits) != 0 || p.outByte < kRecordPointHistory || p.outByte > size) {
            fail(failure,
                 "point " + std::to_string(i) + " of section " + name + " lies outside it");
            return false;
        }
        // The output offset must rise from point to point, while the input offset may repeat but
        // not fall.
        if (i > 0 && (p.outByte <= points[i - 1].outByte || p.inByte < points[i - 1].inByte)) {
            fail(failure, std::string("the points of section ") + name + " are out of order");
            return false;
        }
    }
    return true;
}

// Together with the process id it gives each write its own temporary name, also when threads write
// records of the same index at once.
std::atomic<uint64_t> g_temporaryCount{0};

// The CRC of bytes whose CRC is sum followed by a piece of that length and CRC (a whole piece
// through the operator made once).
uLong addPiece(uLong sum, uint32_t crc, uint32_t length) {
    // Making the operator is the costly part of combining, and it depends only on the length. As
    // all pieces but a section's last have the same length, one operator made on first use serves
    // them.
    static const uLong wholePiece = crc32_combine_gen(kRecordPieceBytes);
    return length == kRecordPieceBytes ? crc32_combine_op(sum, crc, wholePiece)
                                       : crc32_combine(sum, crc, static_cast<z_off_t>(length));
}

}  // namespace

std::string VersionRecordPath(const std::string& indexPath) {
    return indexPath + ".qzr";
}

// The order of the fields here is the format: DecodeVersionRecord reads them back in the same
// order and refuses any format number but kRecordFormat.
std::string EncodeVersionRecord(const VersionRecord& record) {
    Writer w;
    w.bytes(kMagic, 4);
    w.u32(kRecordFormat);
    w.u32(record.passed ? kPassedFlag : 0);
    w.u32(0);
    w.u64(static_cast<uint64_t>(record.key.device));
    w.u64(static_cast<uint64_t>(record.key.inode));
    w.u64(static_cast<uint64_t>(record.key.size));
    w.u64(static_cast<uint64_t>(record.key.changeNanoseconds));
    w.u64(static_cast<uint64_t>(record.key.modifyNanoseconds));
    w.u32(record.passed ? record.fileCrc : 0);
    w.u32(static_cast<uint32_t>(record.chunks.size()));
    for (const VersionRecord::Chunk& chunk : record.chunks) {
        w.bytes(chunk.header.bytes, kHeaderSize);
        w.u32(chunk.postingsCrc);
        // The counts go ahead of the arrays, so the decoder can work out the size of the whole
        // chunk before it makes room for it.
        w.u32(static_cast<uint32_t>(chunk.postings.size()));
        w.u32(static_cast<uint32_t>(chunk.positions.size()));
        w.u32(static_cast<uint32_t>(chunk.chapters.size()));
        w.u32(static_cast<uint32_t>(chunk.postingsPieces.size()));
        for (uint32_t crc : chunk.postingsPieces) w.u32(crc);
        for (const RecordPostingPoint& p : chunk.postings) {
            w.point(p);
            w.u8(p.inList ? 1 : 0);
            w.u8(0);
            w.u8(0);
            w.u8(0);
            w.u32(p.word);
            w.u64(p.left);
            w.u64(p.values);
            w.u64(p.headerFrom);
            w.u32(p.headerBits);
        }
        for (const RecordPoint& p : chunk.positions) w.point(p);
        for (const RecordPoint& p : chunk.chapters) w.point(p);
    }
    // The checksum is worked out over everything written so far, before its own bytes are
    // appended.
    w.u32(Crc32Checksum(w.out.data(), w.out.size()));
    return w.out;
}

// The record is emptied first and filled as reading goes, so after a failure it may be partly
// filled and only the return value tells whether it can be used.
bool DecodeVersionRecord(const std::string& bytes, VersionRecord& record, std::string* failure) {
    record = VersionRecord();
    // The lower bound also covers the unchecked reads of the fixed fields below, up to the chunk
    // count.
    if (bytes.size() < kFixedBytes + kChecksumBytes || bytes.size() > kMostRecordBytes) {
        fail(failure, "a record of " + std::to_string(bytes.size()) + " bytes");
        return false;
    }
    if (std::memcmp(bytes.data(), kMagic, 4) != 0) {
        fail(failure, "not a record");
        return false;
    }
    const size_t body = bytes.size() - kChecksumBytes;
    // The checksum is compared before any field is read, so a damaged record is refused for its
    // checksum and not for whatever its fields seem to say.
    Reader tail{bytes, body};
    if (tail.u32() != Crc32Checksum(bytes.data(), body)) {
        fail(failure, "the record fails its checksum");
        return false;
    }
    Reader r{bytes, 4};
    const uint32_t format = r.u32();
    if (format != kRecordFormat) {
        fail(failure, "record format " + std::to_string(format));
        return false;
    }
    const uint32_t flags = r.u32();
    r.u32();
    record.passed = (flags & kPassedFlag) != 0;
    record.key.device = static_cast<dev_t>(r.u64());
    record.key.inode = static_cast<ino_t>(r.u64());
    record.key.size = static_cast<off_t>(r.u64());
    record.key.changeNanoseconds = static_cast<int64_t>(r.u64());
    record.key.modifyNanoseconds = static_cast<int64_t>(r.u64());
    record.fileCrc = r.u32();
    const uint32_t chunks = r.u32();
    // Every count is weighed against the bytes left before anything is made for it.
    if (chunks > (body - r.at) / kChunkFixedBytes) {
        fail(failure, "the record claims " + std::to_string(chunks) + " chunks");
        return false;
    }
    record.chunks.resize(chunks);
    for (VersionRecord::Chunk& chunk : record.chunks) {
        // The test of the chunk count allowed only for the fixed part of each chunk. The points of
        // earlier chunks may have used up those bytes, so it is asked again for each one.
        if (body - r.at < kChunkFixedBytes) {
            fail(failure, "the record is cut short");
            return false;
        }
        r.bytes(chunk.header.bytes, kHeaderSize);
        chunk.postingsCrc = r.u32();
        // Declarators are evaluated from left to right, so the counts are read in the order in
        // which they were written. They are held in 64 bits so that the products in need do not
        // wrap at 32.
        const uint64_t postings = r.u32(), positions = r.u32(), chapters = r.u32();
        const uint64_t pieces = r.u32();
        const uint64_t need =
            pieces * 4 + postings * kPostingPointBytes + (positions + chapters) * kPointBytes;
        if (need > body - r.at) {
            fail(failure, "the record's points run past its end");
            return false;
        }
        chunk.postingsPieces.resize(static_cast<size_t>(pieces));
        for (uint32_t& crc : chunk.postingsPieces) crc = r.u32();
        chunk.postings.resize(static_cast<size_t>(postings));
        for (RecordPostingPoint& p : chunk.postings) {
            r.point(p);
            p.inList = r.u8() == 1;
            r.at += 3;
            p.word = r.u32();
            p.left = r.u64();
            p.values = r.u64();
            p.headerFrom = r.u64();
            p.headerBits = r.u32();
        }
        chunk.positions.resize(static_cast<size_t>(positions));
        for (RecordPoint& p : chunk.positions) r.point(p);
        chunk.chapters.resize(static_cast<size_t>(chapters));
        for (RecordPoint& p : chunk.chapters) r.point(p);
    }
    // The chunks must use up the body exactly; bytes left over mean that the counts do not
    // describe this record.
    if (r.at != body) {
        fail(failure, std::to_string(body - r.at) + " bytes follow the record");
        return false;
    }
    return true;
}

bool ReadVersionRecord(const std::string& indexPath, VersionRecord& record, std::string* failure) {
    const std::string path = VersionRecordPath(indexPath);
    // O_NOFOLLOW makes the open fail when the record's name is a symbolic link, which is then
    // reported like a record that is not there.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        fail(failure, "no record");
        return false;
    }
    struct stat status;
    std::string bytes;
    // The size limit is applied before the buffer is made, so a huge file costs no memory. An
    // empty file passes here and is refused by the decoder for its length.
    bool ok = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
              static_cast<uint64_t>(status.st_size) <= kMostRecordBytes;
    if (ok) {
        bytes.resize(static_cast<size_t>(status.st_size));
        size_t got = 0;
        while (ok && got < bytes.size()) {
            const ssize_t n = ::pread(fd, &bytes[got], bytes.size() - got, static_cast<off_t>(got));
            if (n < 0 && errno == EINTR)
                continue;
            // A read of 0 bytes means that the file became shorter after fstat, and counts as a
            // failure just as an error does.
            ok = n > 0;
            got += n > 0 ? static_cast<size_t>(n) : 0;
        }
    }
    ::close(fd);
    if (!ok) {
        fail(failure, "the record cannot be read");
        return false;
    }
    return DecodeVersionRecord(bytes, record, failure);
}

// Tests whether a decoded record fits the file as it now stands, the cheap comparisons first. It
// does not look at passed or fileCrc, so a true result says nothing about whether the file's CRC
// was ever checked.
bool CheckVersionRecord(const VersionRecord& record, const IndexFileKey& version,
                        const std::vector<QzIndexHeader>& headers, std::string* failure) {
    if (!(record.key == version)) {
        fail(failure, "the record is of another version of the file");
        return false;
    }
    if (record.chunks.size() != headers.size()) {
        fail(failure, "the record holds " + std::to_string(record.chunks.size()) +
                          " chunks, the file " + std::to_string(headers.size()));
        return false;
    }
    for (size_t c = 0; c < headers.size(); ++c) {
        const VersionRecord::Chunk& chunk = record.chunks[c];
        const QzIndexHeader& header = headers[c];
        if (std::memcmp(chunk.header.bytes, header.bytes, kHeaderSize) != 0) {
            fail(failure, "chunk " + std::to_string(c) + " of the record has another header");
            return false;
        }
        // Widened to 64 bits, as the raw sizes made from them below could pass 32.
        const uint64_t words = header.get(DataSet::kWordCount);
        const uint64_t occurrences = header.get(DataSet::kOccurrenceCount);
        // The pieces' CRCs, one a piece, make the whole CRC (a record is one whole).
        const uint32_t stored = header.get(DataSet::kPostingsSize);
        // Rounded up: one byte more than a whole piece makes two pieces. Empty postings have no
        // pieces, and then the recorded CRC must be 0.
        const uint64_t pieces = (uint64_t(stored) + kRecordPieceBytes - 1) / kRecordPieceBytes;
        uLong whole = 0;
        for (size_t i = 0; i < chunk.postingsPieces.size() && i < pieces; ++i) {
            // Each piece is whole but the last, which takes what is left. The loop also stops at
            // the expected number of pieces, so this subtraction does not wrap when the record has
            // too many.
            const uint32_t length =
                i + 1 < pieces ? kRecordPieceBytes : stored - uint32_t(i) * kRecordPieceBytes;
            whole = addPiece(whole, chunk.postingsPieces[i], length);
        }
        if (chunk.postingsPieces.size() != pieces || whole != chunk.postingsCrc) {
            fail(failure,
                 "the postings pieces of chunk " + std::to_string(c) + " are not those of its CRC");
            return false;
        }
        // The raw postings hold one 4-byte count for each word and one 4-byte value for each
        // occurrence: 3 words with 10 occurrences inflate to (3 + 10) * 4 = 52 bytes. The other
        // two sections hold one entry for each occurrence.
        if (!pointsInside(chunk.postings, header.get(DataSet::kPostingsSize),
                          (words + occurrences) * 4, "2 (postings)", failure) ||
            !pointsInside(chunk.positions, header.get(DataSet::kPositionsSize),
                          occurrences * sizeof(dpdoc::PagePosition), "3 (positions)", failure) ||
            !pointsInside(chunk.chapters, header.get(DataSet::kChaptersSize), occurrences * 4,
                          "6 (chapters)", failure))
            return false;
        // The walk's state at a point is that of every value before it.
        uint32_t lastWord = 0;
        for (size_t i = 0; i < chunk.postings.size(); ++i) {
            const RecordPostingPoint& p = chunk.postings[i];
            // values counts whole values only, so a point at output byte 4098 has 1024 of them.
            // Inside a list at least one value must be left; between lists none is, and word may
            // then equal the word count, which is the state after the last list.
            const bool walk = p.values == p.outByte / 4 && p.word >= lastWord &&
                              (p.inList ? p.word < words && p.left >= 1 && p.left <= occurrences
                                        : p.word <= words && p.left == 0);
            if (!walk) {
                fail(failure, "posting point " + std::to_string(i) + " does not stand in a walk");
                return false;
            }
            // Inside a block: its header ends at or before the point's code.
            const uint64_t code = uint64_t(p.inByte) * 8 - p.bits;
            // headerBits 0 marks a point that needs no block header. The first test keeps code
            // from having wrapped below zero. With inByte 100 and bits 3 the code starts at bit
            // 797: a header from bit 700 may be up to 97 bits long, as long as that is within
            // kMostBlockHeaderBits.
            if (p.headerBits != 0 &&
                (uint64_t(p.inByte) * 8 < p.bits || p.headerBits > kMostBlockHeaderBits ||
                 p.headerFrom > code || code - p.headerFrom < p.headerBits)) {
                fail(failure,
                     "posting point " + std::to_string(i) + " has no block header before it");
                return false;
            }
            lastWord = p.word;
        }
    }
    return true;
}

// The bytes go to a temporary file in the same directory, which is then renamed over the record,
// so a reader finds the old record or the whole new one but not a half-written one. A failure
// costs only the record and is logged at debug level.
bool WriteVersionRecord(const std::string& indexPath, const VersionRecord& record) {
    const std::string path = VersionRecordPath(indexPath);
    const std::string temporary = path + "." + std::to_string(::getpid()) + "-" +
                                  std::to_string(g_temporaryCount.fetch_add(1)) + ".tmp";
    const std::string bytes = EncodeVersionRecord(record);
    // O_EXCL makes the open fail if the temporary name is already taken, rather than write into
    // another writer's file.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        QZ_LOG("INDEXER", QZUtil::kLogLevel_Debug, "No record of %s is kept: %s", indexPath.c_str(),
               std::strerror(errno));
        return false;
    }
    size_t done = 0;
    int saved = 0;
    while (done < bytes.size()) {
        const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            // A write that returns 0 sets no errno, so a full disk is given as the reason.
            saved = put < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<size_t>(put);
    }
    // close can report a write error that came late, so it counts too, but an earlier error is
    // kept as the reason.
    if (::close(fd) != 0 && saved == 0)
        saved = errno;
    // Not synced: a record lost in a crash is only made again.
    if (saved == 0 && ::rename(temporary.c_str(), path.c_str()) != 0)
        saved = errno;
    if (saved != 0) {
        ::unlink(temporary.c_str());
        QZ_LOG("INDEXER", QZUtil::kLogLevel_Debug, "No record of %s is kept: %s", indexPath.c_str(),
               std::strerror(saved));
        return false;
    }
    return true;
}

// The result of unlink is not looked at, so a record that does not exist is no failure.
void RemoveVersionRecord(const std::string& indexPath) {
    ::unlink(VersionRecordPath(indexPath).c_str());
}

// The CRC of the whole is put together from the pieces' CRCs, so the bytes are read once. whole
// may be null; for empty data the list is empty and whole is 0.
std::vector<uint32_t> PieceCrcs(const uint8_t* data, uint32_t size, uint32_t* whole) {
    std::vector<uint32_t> crcs;
    crcs.reserve((uint64_t(size) + kRecordPieceBytes - 1) / kRecordPieceBytes);
    uLong sum = 0;
    // The offset has 64 bits: in 32 bits, adding a piece to an offset near the top of the range
    // would wrap and the loop would not end.
    for (uint64_t at = 0; at < size; at += kRecordPieceBytes) {
        const uint32_t length =
            static_cast<uint32_t>(std::min<uint64_t>(kRecordPieceBytes, size - at));
        crcs.push_back(Crc32Update(0, data + at, length));
        if (whole)
            sum = addPiece(sum, crcs.back(), length);
    }
    if (whole)
        *whole = static_cast<uint32_t>(sum);
    return crcs;
}

bool FilePieceCrcs(int fd, uint64_t offset, uint32_t size, std::vector<uint32_t>& pieces,
                   uint32_t& whole) {
    // A thread's buffer of whole pieces, kept: no memory to fault in at every record.
    thread_local std::vector<uint8_t> buffer;
    // The buffer is a whole number of pieces long, so no piece lies across two fills of it.
    buffer.resize(size_t(256) * kRecordPieceBytes);
    pieces.clear();
    pieces.reserve((uint64_t(size) + kRecordPieceBytes - 1) / kRecordPieceBytes);
    uLong sum = 0;
    for (uint64_t at = 0; at < size;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size - at));
        size_t got = 0;
        // A short read must be filled up before the bytes are cut, or a piece would end in the
        // wrong place. The end of the file before size is a failure, which leaves pieces partly
        // filled and whole untouched.
        while (got < want) {
            const ssize_t n =
                ::pread(fd, buffer.data() + got, want - got, static_cast<off_t>(offset + at + got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            got += static_cast<size_t>(n);
        }
        for (size_t from = 0; from < want; from += kRecordPieceBytes) {
            const uint32_t length =
                static_cast<uint32_t>(std::min<size_t>(kRecordPieceBytes, want - from));
            pieces.push_back(Crc32Update(0, buffer.data() + from, length));
            sum = addPiece(sum, pieces.back(), length);
        }
        at += want;
    }
    whole = static_cast<uint32_t>(sum);
    return true;
}

bool FileCrc32(int fd, uint64_t size, uint32_t& crc) {
    thread_local std::vector<uint8_t> buffer;
    buffer.resize(size_t(1) << 20);
    uint32_t sum = 0;
    uint64_t at = 0;
    while (at < size) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size - at));
        const ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        // No pieces are cut here, so the bytes of a short read go straight into the running sum.
        // crc itself is set only on success.
        sum = Crc32Update(sum, buffer.data(), static_cast<size_t>(got));
        at += static_cast<uint64_t>(got);
    }
    // Bytes past the size: the file grew, and is another version.
    uint8_t more;
    // Only a read of 0 bytes, the end of the file, is accepted; an error here fails as well.
    if (::pread(fd, &more, 1, static_cast<off_t>(size)) != 0)
        return false;
    crc = static_cast<uint32_t>(sum);
    return true;
}

namespace {

// The walk of a raw postings section's lists up to a value, as a reader's walk of every value
// before it leaves it: a count opens a list, its last value closes it.
class ListWalk {
  public:
    // The section is a row of 4-byte values, where each list is a count followed by that many
    // values. Bytes after the last whole value are not counted.
    ListWalk(const uint8_t* raw, size_t rawSize) : m_raw(raw), m_values(rawSize / 4) {}
    uint64_t values() const { return m_values; }
    // The state at value at (at most values(), and no less than the one before).
    void stateAt(uint64_t at, RecordPostingPoint& p) {
        // Lists wholly before the value are passed over.
        while (m_list < at && m_list + 1 + uint64_t(countAt(m_list)) <= at) {
            // Take the values 2, 7, 9, 0, 1, 5, which are lists of 2, 0 and 1 values. At value 2
            // the walk stays in word 0 with 1 left; at 3 the first list is passed and word 1 is
            // about to open; at 4 the empty list is passed too and word is 2. The loop tests
            // m_list against at before it reads a count, which keeps that read inside the section.
            m_list += 1 + uint64_t(countAt(m_list));
            ++m_word;
        }
        p.values = at;
        p.word = m_word;
        p.inList = m_list < at;
        p.left = p.inList ? m_list + 1 + countAt(m_list) - at : 0;
    }

  private:
    uint32_t countAt(uint64_t at) const {
        uint32_t count;
        // Copied out, so the raw bytes need not be aligned for a 32-bit read.
        std::memcpy(&count, m_raw + at * 4, 4);
        return count;
    }
    const uint8_t* m_raw;
    uint64_t m_values;
    uint64_t m_list = 0;  // the value holding the count of the list of word
    uint32_t m_word = 0;
};

}  // namespace

// Makes a point at each start of a piece of the deflated postings, with the state of the walk
// taken from the raw bytes. The first start that cannot be a point ends the work, and the points
// made before it are returned.
std::vector<RecordPostingPoint> PostingsPointsAtPieces(const uint8_t* raw, size_t rawSize,
                                                       const std::vector<PieceStart>& starts) {
    std::vector<RecordPostingPoint> points;
    ListWalk lists(raw, rawSize);
    for (const PieceStart& start : starts) {
        const uint64_t at = start.raw / 4;
        // A start must fall on a whole value with a full history before it, which keeps the copy
        // below inside raw, and must lie past the point before, as ListWalk only goes forward.
        if (start.raw % 4 != 0 || start.raw < kRecordPointHistory || at >= lists.values() ||
            start.deflated > UINT32_MAX || start.raw > UINT32_MAX ||
            (!points.empty() && start.raw <= points.back().outByte))
            return points;
        RecordPostingPoint p;
        lists.stateAt(at, p);
        p.inByte = static_cast<uint32_t>(start.deflated);
        p.outByte = static_cast<uint32_t>(start.raw);
        std::memcpy(p.history, raw + start.raw - kRecordPointHistory, kRecordPointHistory);
        points.push_back(p);
    }
    return points;
}

// Works out from the maps of the deflated pieces where a reader that inflates the postings would
// set its points, without inflating anything. Any map that does not fit the raw bytes gives an
// empty list, not the points found so far.
std::vector<RecordPostingPoint> MappedPostingsPoints(const uint8_t* raw, size_t rawSize,
                                                     const RecordStream& stream) {
    std::vector<RecordPostingPoint> points;
    ListWalk lists(raw, rawSize);
    MappedSymbols symbols;
    // As the walk goes: its last point, and the output its inflate stopped at last.
    uint64_t lastPoint = 0, atNow = 0;
    // Where the piece starts, in the data and in the deflate data (after the stream's header).
    uint64_t rawAt = 0, deflatedAt = 0;
    // Lets pointAt report a failure, since it cannot return from the function around it.
    bool ok = true;
    // A point at output out, the code (or block) there starting at bit of the deflate data, in
    // the piece of bytes; the walk's state that of the whole values before it.
    const auto pointAt = [&](uint64_t out, uint64_t bit, const std::vector<uint8_t>& bytes) {
        RecordPostingPoint p;
        p.outByte = static_cast<uint32_t>(out);
        // The input offset is rounded up to a whole byte, and the bits still unread in the byte
        // before go into partial. For bit 797, inByte is 100 and bits is 3; deflate fills bytes
        // from the lowest bit, so the unread ones are the top 3 of byte 99, which is shifted right
        // by 5.
        p.inByte = static_cast<uint32_t>((bit + 7) / 8);
        p.bits = static_cast<uint8_t>(uint64_t(p.inByte) * 8 - bit);
        if (p.bits) {
            const uint64_t byte = p.inByte - 1 - deflatedAt;
            if (p.inByte - 1 < deflatedAt || byte >= bytes.size()) {
                ok = false;
                return p;
            }
            p.partial = static_cast<uint8_t>(bytes[byte] >> (8 - p.bits));
        }
        std::memcpy(p.history, raw + out - kRecordPointHistory, kRecordPointHistory);
        lists.stateAt(out / 4, p);
        return p;
    };
    for (size_t i = 0; i < stream.pieceCount() && ok; ++i) {
        const DeflateMap* map = stream.pieceMap(i);
        if (!stream.pieceOk(i) || !map)
            return {};
        const std::vector<uint8_t>& bytes = stream.pieceBytes(i);
        // Tested before any point is made in the piece, because pointAt copies the history from
        // raw.
        if (rawAt + stream.pieceLength(i) > rawSize)
            return {};
        for (size_t b = 0; b < map->blocks.size() && ok; ++b) {
            const DeflateMap::Block& block = map->blocks[b];
            const uint64_t end = rawAt + block.outEnd;
            if (block.outEnd > stream.pieceLength(i) || block.outStart > block.outEnd)
                return {};
            // The walk's inflate stops where its output is cut, until it reaches the block's end:
            // inside a block of codes, a point at the code that was being decoded when it lies
            // far enough on and its whole values are in the walk's buffer (its first, the one
            // at the stop before).
            for (;;) {
                // Soon after a point, the next stop is a spacing and a margin past it, so that a
                // code starting a little before the stop is still a full spacing on. If a stop
                // gave no point, the next one is a step later.
                const uint64_t target = atNow < lastPoint + kPostingPointSpacing
                                            ? lastPoint + kPostingPointSpacing + kPostingPointMargin
                                            : atNow + kPostingPointStep;
                if (target >= end)
                    break;
                // A stored block has no codes to resume at, so it gets no point inside, but its
                // stops still move atNow.
                if (!block.stored) {
                    uint64_t start = 0, bit = 0;
                    if (!symbols.find(bytes.data(), bytes.size(), *map, b, target - rawAt, start,
                                      bit))
                        return {};
                    // The map counts output and bits from the start of its own piece, so both are
                    // moved to the section's own offsets.
                    start += rawAt;
                    if (start >= lastPoint + kPostingPointSpacing && start >= kRecordPointHistory &&
                        start <= UINT32_MAX && start / 4 >= atNow / 4) {
                        RecordPostingPoint p = pointAt(start, deflatedAt * 8 + bit, bytes);
                        // Codes inside a block can be read only with the code lengths its header
                        // gives, so the point keeps where that header lies, in bits from the start
                        // of the deflate data.
                        p.headerFrom = deflatedAt * 8 + block.headerBit;
                        p.headerBits = block.headerBits;
                        points.push_back(p);
                        lastPoint = start;
                    }
                }
                atNow = target;
            }
            // At the block's end (not the last one's), a point when far enough on.
            atNow = end;
            // Between two blocks no header is needed, as the next block brings its own. After the
            // last block there is nothing left to inflate.
            if (!block.last && end - lastPoint >= kPostingPointSpacing &&
                end >= kRecordPointHistory && end <= UINT32_MAX) {
                points.push_back(pointAt(end, deflatedAt * 8 + block.endBit, bytes));
                lastPoint = end;
            }
        }
        rawAt += stream.pieceLength(i);
        deflatedAt += bytes.size();
    }
    // The pieces must make up exactly the raw section, or the maps belong to other bytes.
    if (!ok || rawAt != rawSize)
        return {};
    return points;
}

std::vector<RecordPostingPoint> MergedPostingsPoints(
    const std::vector<RecordPostingPoint>& walked, const std::vector<RecordPostingPoint>& pieces) {
    if (walked.empty())
        return pieces;
    std::vector<RecordPostingPoint> points;
    points.reserve(walked.size() + pieces.size());
    auto before = [](const RecordPostingPoint& a, const RecordPostingPoint& b) {
        return a.outByte < b.outByte;
    };
    // For equal output offsets std::merge puts the walked point first, and std::unique keeps the
    // first of a group, so the walked point wins. A point whose input offset falls behind the kept
    // one is dropped too, as pointsInside would refuse the whole section for it.
    std::merge(walked.begin(), walked.end(), pieces.begin(), pieces.end(),
               std::back_inserter(points), before);
    points.erase(std::unique(points.begin(), points.end(),
                             [](const RecordPostingPoint& a, const RecordPostingPoint& b) {
                                 return a.outByte == b.outByte || b.inByte < a.inByte;
                             }),
                 points.end());
    return points;
}

// For sections without lists: there is no walk state, and the history comes from the piece start
// itself, since the raw bytes are not at hand. The first start without a full history or out of
// order ends the list.
std::vector<RecordPoint> PointsAtPieces(const std::vector<PieceStart>& starts) {
    static_assert(kPieceStartHistory == kRecordPointHistory, "a point's history is a piece's");
    std::vector<RecordPoint> points;
    for (const PieceStart& start : starts) {
        if (start.before.size() != kRecordPointHistory || start.deflated > UINT32_MAX ||
            start.raw > UINT32_MAX || (!points.empty() && start.raw <= points.back().outByte))
            break;
        RecordPoint p;
        p.inByte = static_cast<uint32_t>(start.deflated);
        p.outByte = static_cast<uint32_t>(start.raw);
        std::memcpy(p.history, start.before.data(), kRecordPointHistory);
        points.push_back(p);
    }
    return points;
}

// Makes the record of a one-chunk file from its bytes, given in file order with the header alone
// as the first part. The points are taken over from the caller unchecked.
VersionRecord WrittenVersionRecord(const std::vector<std::pair<const uint8_t*, size_t>>& pieces,
                                   const VersionRecord::Chunk& points) {
    VersionRecord record;
    if (pieces.empty() || pieces.front().second != kHeaderSize)
        return record;
    VersionRecord::Chunk chunk;
    std::memcpy(chunk.header.bytes, pieces.front().first, kHeaderSize);
    // The postings lie right after the words, so the header alone tells their range in the file.
    const uint64_t from = uint64_t(chunk.header.get(DataSet::kFirstSectionOffset)) +
                          chunk.header.get(DataSet::kWordsSize);
    const uint64_t to = from + chunk.header.get(DataSet::kPostingsSize);
    // The file's CRC and its postings' pieces in one pass over the bytes.
    uint32_t file = 0, piece = 0;
    uint64_t at = 0, inPiece = 0;
    uLong whole = 0;
    for (const auto& part : pieces) {
        file = Crc32Update(file, part.first, part.second);
        // The part of the postings that lies in these bytes; it is empty when begin is not below
        // end. With postings from 1200 to 3000 and a part from 1000 to 1500, bytes 1200 to 1500
        // are taken, starting 200 into the part.
        const uint64_t begin = std::max(at, from), end = std::min(at + part.second, to);
        for (uint64_t b = begin; b < end;) {
            // A piece may run over several parts, so piece and inPiece carry over from one part to
            // the next and each step stops at whichever ends first.
            const uint64_t take = std::min<uint64_t>(end - b, kRecordPieceBytes - inPiece);
            piece = Crc32Update(piece, part.first + (b - at), static_cast<size_t>(take));
            b += take;
            inPiece += take;
            if (inPiece == kRecordPieceBytes) {
                chunk.postingsPieces.push_back(piece);
                whole = addPiece(whole, piece, kRecordPieceBytes);
                piece = 0;
                inPiece = 0;
            }
        }
        at += part.second;
    }
    // The last piece may be short. It is closed here, so the cuts are those of PieceCrcs and those
    // CheckVersionRecord expects.
    if (inPiece != 0) {
        chunk.postingsPieces.push_back(piece);
        whole = addPiece(whole, piece, static_cast<uint32_t>(inPiece));
    }
    // The header gives postings that end past the bytes handed in, so an empty record is returned.
    if (to > at)
        return VersionRecord();
    chunk.postingsCrc = static_cast<uint32_t>(whole);
    chunk.postings = points.postings;
    chunk.positions = points.positions;
    chunk.chapters = points.chapters;
    // Only the size is known before the file is in place; KeepWrittenVersionRecord compares it and
    // then fills in the whole key.
    record.key.size = static_cast<off_t>(at);
    record.passed = true;
    record.fileCrc = file;
    // A file without text has no chunk in a record.
    if (HoldsText(chunk.header))
        record.chunks.push_back(std::move(chunk));
    return record;
}

bool KeepWrittenVersionRecord(const std::string& indexPath, VersionRecord record) {
    IndexFileKey now;
    // The tests run in this order because now holds a version only after CurrentVersion succeeds.
    // A file of another size is not the one whose bytes were summed.
    bool kept = VersionRecordsOn() && record.passed && CurrentVersion(indexPath, now) &&
                now.size == record.key.size;
    if (kept) {
        record.key = now;
        kept = WriteVersionRecord(indexPath, record);
    }
    // Also reached when the write fails: a record left by an earlier version of the file is
    // removed rather than kept beside the new one.
    if (!kept)
        RemoveVersionRecord(indexPath);
    return kept;
}

}  // namespace QzIndexer
