/*
 * Opens ZIP books within set limits, inflates their entries and builds changed copies without
 * inflating or holding again what stays the same. ZipArchive::open reads the central directory
 * from a ByteSource, a file or memory, and reads then go by entry index. BookFiles gathers
 * replacements, removals, renames and additions, which its write() hands to an ArchiveBuilder. The
 * builder lists pieces in output order: fresh bytes it holds itself, and ranges of the original
 * for entries copied as they stand. Its finish() must come last, as it appends the directory and
 * turns the fresh pieces' offsets into pointers. RebuiltSource then serves the result as a
 * ByteSource again.
 */
#include "EpubArchive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qzkit {
namespace {

constexpr uint32_t kLocalHeader = 0x04034b50;
constexpr uint32_t kCentralHeader = 0x02014b50;
constexpr uint32_t kEndOfDirectory = 0x06054b50;
constexpr uint32_t kZip64EndOfDirectory = 0x06064b50;
constexpr uint32_t kZip64Locator = 0x07064b50;
constexpr uint16_t kZip64Extra = 0x0001;
constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagDataDescriptor = 0x0008;
constexpr size_t kChunk = 1 << 16;
// The ratio bound leaves small entries alone: a short file of blanks compresses a hundredfold
// and is harmless.
constexpr uint64_t kRatioFloor = uint64_t(1) << 20;

// ZIP numbers are little-endian. Putting them together byte by byte works on a processor of either
// byte order and at odd addresses, which a cast to a wider pointer would not.
uint16_t le16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t le32(const unsigned char* p) {
    // Each byte is widened to unsigned before its shift: as a plain int, a top byte of 0x80 or
    // more shifted by 24 would reach the sign bit.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t le64(const unsigned char* p) {
    return static_cast<uint64_t>(le32(p)) | (static_cast<uint64_t>(le32(p + 4)) << 32);
}
void put16(std::string& out, uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
// Low half first, so the number comes out little-endian: 0x04034b50 is written as the bytes 50 4B
// 03 04, which le32 reads back to the same value.
void put32(std::string& out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// The key for lookups that ignore case. Only ASCII letters are raised: bytes of 0x80 and above,
// such as those of accented letters in UTF-8, stay as they are, so names differing in the case of
// such letters remain different. The m_byFolded keys and the names looked up in it must both pass
// through here.
std::string folded(const std::string& name) {
    std::string out = name;
    for (char& c : out) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::string damaged(const std::string& what) {
    return "F_BAD_DOCUMENT damaged archive: " + what;
}

// The limit's own name comes right after the code, so the message tells which field of BookLimits
// was passed.
std::string overLimit(const char* limit, const std::string& what) {
    return std::string("F_BOOK_LIMIT ") + limit + " " + what;
}

// Exactly length bytes of the file at offset.
bool readAt(int fd, uint64_t offset, void* out, size_t length) {
    auto* to = static_cast<unsigned char*>(out);
    while (length > 0) {
        // pread takes its own offset and leaves the descriptor's position alone, so reads through
        // one descriptor do not disturb each other. It may return fewer bytes than asked, hence
        // the loop.
        ssize_t got = ::pread(fd, to, length, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        // Zero means the file ended early, as when it was cut shorter after its size was taken;
        // that counts as a failure, since callers rely on getting the full length.
        if (got <= 0)
            return false;
        to += got;
        offset += static_cast<uint64_t>(got);
        length -= static_cast<size_t>(got);
    }
    return true;
}

// Owns the descriptor from construction on and closes it when the last holder lets go. The size is
// the one found at opening and is not looked up again.
class FileSource : public ByteSource {
  public:
    FileSource(int fd, uint64_t size) : m_fd(fd), m_size(size) {}
    ~FileSource() override { ::close(m_fd); }
    uint64_t size() const override { return m_size; }
    bool read(uint64_t offset, void* out, size_t length) const override {
        // Compared by subtraction, because offset + length could wrap around for values taken from
        // a damaged archive. The first test keeps the subtraction from going below zero.
        if (offset > m_size || length > m_size - offset)
            return false;
        return readAt(m_fd, offset, out, length);
    }
    int descriptor() const override { return m_fd; }

  private:
    int m_fd;
    uint64_t m_size;
};

// Holds the whole archive. The bytes do not change after construction, so the pointer memory()
// gives out holds for as long as the source lives; ArchiveBuilder::copy relies on that for its
// pieces.
class MemorySource : public ByteSource {
  public:
    explicit MemorySource(std::string bytes) : m_bytes(std::move(bytes)) {}
    uint64_t size() const override { return m_bytes.size(); }
    bool read(uint64_t offset, void* out, size_t length) const override {
        if (offset > m_bytes.size() || length > m_bytes.size() - offset)
            return false;
        if (length)
            memcpy(out, m_bytes.data() + offset, length);
        return true;
    }
    const unsigned char* memory() const override {
        return reinterpret_cast<const unsigned char*>(m_bytes.data());
    }

  private:
    std::string m_bytes;
};

// Where the central directory stands and how many records it lists, 64 bits wide so that zip64
// values fit.
struct Directory {
    uint64_t count = 0;
    uint64_t size = 0;
    uint64_t offset = 0;
};

// Finds the end record, takes the directory's place from it or from the zip64 record before it,
// and checks that the directory lies ahead of those records. Only then may open() allocate and
// read by these numbers.
bool findDirectory(const ByteSource& source, Directory* out, std::string* error) {
    const uint64_t total = source.size();
    if (total < 22) {
        *error = damaged("no end of central directory");
        return false;
    }
    // The end record is 22 bytes plus a comment of at most 65535, so it must begin within the last
    // 65557 bytes; a smaller file is read whole.
    const size_t tail = static_cast<size_t>(std::min<uint64_t>(total, 22 + 0xFFFF));
    std::string buffer(tail, '\0');
    if (!source.read(total - tail, &buffer[0], tail)) {
        *error = "E_STREAM_ERROR cannot read the book file";
        return false;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
    // One past the last possible start, since the loop condition lowers it before use: with a tail
    // of 100 bytes the first place tried is 78.
    size_t at = tail - 22 + 1;
    bool found = false;
    while (at-- > 0) {
        // The signature may also turn up by chance inside the comment or the data, so the comment
        // length it would imply must fit in what follows. Searching backwards takes the last
        // fitting record.
        if (le32(bytes + at) == kEndOfDirectory && at + 22 + le16(bytes + at + 20) <= tail) {
            found = true;
            break;
        }
    }
    if (!found) {
        *error = damaged("no end of central directory");
        return false;
    }
    const uint64_t endAt = total - tail + at;
    const unsigned char* end = bytes + at;
    out->count = le16(end + 10);
    out->size = le32(end + 12);
    out->offset = le32(end + 16);
    // The directory must end by this point. It moves down to the zip64 record when there is one,
    // as that stands between the directory and the end record.
    uint64_t limitAt = endAt;
    const bool saturated = out->size == 0xFFFFFFFF || out->offset == 0xFFFFFFFF;
    if (saturated || out->count == 0xFFFF) {
        unsigned char locator[20];
        unsigned char record[56];
        // The locator is 20 bytes long and stands directly before the end record, so its place
        // needs no search.
        const bool located = endAt >= 20 && source.read(endAt - 20, locator, sizeof locator) &&
                             le32(locator) == kZip64Locator;
        if (located) {
            const uint64_t recordAt = le64(locator + 8);
            // The record's 56 bytes must fit before the end record. The first comparison keeps the
            // subtraction from wrapping when the locator points past it.
            if (recordAt > endAt || endAt - recordAt < sizeof record ||
                !source.read(recordAt, record, sizeof record) ||
                le32(record) != kZip64EndOfDirectory) {
                *error = damaged("bad zip64 end of central directory");
                return false;
            }
            out->count = le64(record + 32);
            out->size = le64(record + 40);
            out->offset = le64(record + 48);
            limitAt = recordAt;
        } else if (saturated) {
            *error = damaged("no zip64 end of central directory");
            return false;
        }
        // Otherwise a plain archive that happens to list 65535 entries.
    }
    // Again by subtraction, so that 64-bit values cannot wrap. With the limit at 1000, an offset
    // of 900 allows a size of 100 but not 101.
    if (out->offset > limitAt || out->size > limitAt - out->offset) {
        *error = damaged("central directory outside the file");
        return false;
    }
    return true;
}

// Takes the zip64 sizes and offset of an entry from its extra field where the directory says
// 0xFFFFFFFF.
bool applyZip64(const unsigned char* extra, size_t length, ZipEntry* entry) {
    size_t at = 0;
    // Walks the fields of the extra data, each an id and a size of two bytes each followed by that
    // many bytes. Fewer than four bytes at the end hold no field and are passed over.
    while (at + 4 <= length) {
        uint16_t id = le16(extra + at);
        uint16_t size = le16(extra + at + 2);
        if (at + 4 + size > length)
            return false;
        if (id == kZip64Extra) {
            const unsigned char* field = extra + at + 4;
            size_t used = 0;
            // The field holds only the values that the directory record marks with 0xFFFFFFFF,
            // packed without gaps. An unmarked value must therefore use up nothing: if only the
            // offset is marked, it is the first eight bytes, not the third group of eight.
            auto take = [&](uint64_t* value) {
                if (*value != 0xFFFFFFFF)
                    return true;
                if (used + 8 > size)
                    return false;
                *value = le64(field + used);
                used += 8;
                return true;
            };
            // The order is fixed by the format: full size, stored size, header offset. && runs the
            // calls from left to right and stops at the first value the field is too short for.
            return take(&entry->size) && take(&entry->storedSize) && take(&entry->headerOffset);
        }
        at += 4 + size;
    }
    // No zip64 field was found, so a value still at the marker has no real number behind it and
    // the entry is refused.
    return entry->size != 0xFFFFFFFF && entry->storedSize != 0xFFFFFFFF &&
           entry->headerOffset != 0xFFFFFFFF;
}

}  // namespace

bool ByteSource::openFile(const std::string& path, std::shared_ptr<const ByteSource>* out,
                          std::string* error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = strerror(errno);
        return false;
    }
    // Asked of the open descriptor and not of the path, so the answer is about the very file that
    // will be read, even if the path is pointed elsewhere meanwhile.
    struct stat st {};
    // Kept apart from errno, which later calls such as close may change. It also carries the
    // reasons that no system call gave: a directory or something else that is not a regular file.
    int reason = 0;
    if (::fstat(fd, &st) != 0)
        reason = errno;
    else if (!S_ISREG(st.st_mode))
        reason = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    if (reason) {
        *error = strerror(reason);
        ::close(fd);
        return false;
    }
    *out = std::make_shared<FileSource>(fd, static_cast<uint64_t>(st.st_size));
    return true;
}

namespace {

// The rebuilt archive's bytes, read from its pieces: memory, or ranges of the original file.
class RebuiltSource : public ByteSource {
  public:
    explicit RebuiltSource(std::shared_ptr<const RebuiltArchive> archive)
        : m_archive(std::move(archive)) {}
    uint64_t size() const override { return m_archive->size(); }
    bool read(uint64_t offset, void* out, size_t length) const override {
        const uint64_t total = m_archive->size();
        if (offset > total || length > total - offset)
            return false;
        auto* to = static_cast<unsigned char*>(out);
        // The pieces stand in ascending order without gaps, so one pass is enough: offset moves to
        // the end of each piece used, which is the start of the next. Reading 50 bytes at 80 from
        // pieces covering 0 to 100 and 100 to 300 takes 20 bytes from the first and 30 from the
        // second.
        for (const qzmu_piece& piece : m_archive->pieces()) {
            if (length == 0)
                break;
            if (offset < piece.start || offset >= piece.start + piece.length)
                continue;
            const uint64_t inside = offset - piece.start;
            const size_t part =
                static_cast<size_t>(std::min<uint64_t>(length, piece.length - inside));
            if (piece.memory) {
                memcpy(to, piece.memory + inside, part);
            } else if (!readAt(m_archive->descriptor(), piece.file_offset + inside, to, part)) {
                return false;
            }
            to += part;
            offset += part;
            length -= part;
        }
        return length == 0;
    }

  private:
    std::shared_ptr<const RebuiltArchive> m_archive;
};

}  // namespace

std::shared_ptr<const ByteSource> rebuiltArchiveBytes(
    std::shared_ptr<const RebuiltArchive> archive) {
    return std::make_shared<RebuiltSource>(std::move(archive));
}

std::shared_ptr<const ByteSource> ByteSource::fromBytes(std::string bytes) {
    return std::make_shared<MemorySource>(std::move(bytes));
}

// Reads the whole central directory and refuses the archive when a limit is passed, before
// anything is inflated. On failure the entries read so far stay in place, so only an archive that
// opened may be used.
bool ZipArchive::open(std::shared_ptr<const ByteSource> source, const dp::BookLimits& limits,
                      std::string* error) {
    m_source = std::move(source);
    m_warnings.clear();
    m_entries.clear();
    m_byName.clear();
    m_byFolded.clear();
    Directory directory;
    if (!findDirectory(*m_source, &directory, error))
        return false;
    // Tested before the count is used further: it bounds the product in the next test, the reserve
    // and the loop.
    if (directory.count > limits.maxArchiveEntries) {
        *error = overLimit("maxArchiveEntries", std::to_string(directory.count) +
                                                    " entries, more than " +
                                                    std::to_string(limits.maxArchiveEntries));
        return false;
    }
    // A record is 46 bytes and its name, extra field and comment; real ones stay far below a
    // kibibyte each.
    if (directory.size > std::min<uint64_t>(directory.count * (46 + 3 * 0xFFFFull),
                                            limits.maxArchiveEntries * 1024 + (1 << 20))) {
        *error = overLimit("maxArchiveEntries", "a central directory of " +
                                                    std::to_string(directory.size) + " bytes for " +
                                                    std::to_string(directory.count) + " entries");
        return false;
    }
    // The size has passed both the limits and the bounds of the file by now, so a false number in
    // the end record cannot ask for a huge allocation.
    std::string listing(static_cast<size_t>(directory.size), '\0');
    if (!m_source->read(directory.offset, &listing[0], listing.size())) {
        *error = "E_STREAM_ERROR cannot read the book file";
        return false;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(listing.data());
    const size_t length = listing.size();
    size_t at = 0;
    uint64_t total = 0;
    m_entries.reserve(static_cast<size_t>(directory.count));
    for (uint64_t i = 0; i < directory.count; ++i) {
        // Each record is checked twice: its fixed 46 bytes before the lengths in them are read,
        // then the whole record with its name, extra field and comment.
        if (at + 46 > length || le32(bytes + at) != kCentralHeader) {
            *error = damaged("central directory cut short");
            return false;
        }
        const unsigned char* record = bytes + at;
        const size_t nameLength = le16(record + 28);
        const size_t extraLength = le16(record + 30);
        const size_t commentLength = le16(record + 32);
        if (at + 46 + nameLength + extraLength + commentLength > length) {
            *error = damaged("central directory cut short");
            return false;
        }
        ZipEntry entry;
        entry.flags = le16(record + 8);
        entry.method = le16(record + 10);
        entry.time = le16(record + 12);
        entry.date = le16(record + 14);
        entry.crc = le32(record + 16);
        entry.storedSize = le32(record + 20);
        entry.size = le32(record + 24);
        entry.headerOffset = le32(record + 42);
        // Taken by length, as names in a ZIP have no closing zero.
        entry.name.assign(reinterpret_cast<const char*>(record + 46), nameLength);
        if (!applyZip64(record + 46 + nameLength, extraLength, &entry)) {
            *error = damaged("bad zip64 sizes of " + entry.name);
            return false;
        }
        at += 46 + nameLength + extraLength + commentLength;

        // An entry outside the file is left out, as a lookup that does not find it would.
        if (entry.headerOffset >= m_source->size() ||
            entry.storedSize > m_source->size() - entry.headerOffset) {
            m_warnings.push_back("W_PKG_ENTRY_DAMAGED " + entry.name);
            continue;
        }
        if (entry.size > limits.maxEntryBytes) {
            *error = overLimit("maxEntryBytes",
                               entry.name + " inflates to " + std::to_string(entry.size) +
                                   " bytes, more than " + std::to_string(limits.maxEntryBytes));
            return false;
        }
        // The division rounds down, so a limit of 100 still passes 100.9. An entry said to store
        // nothing is divided by 1 and not by zero, so its ratio is its full size.
        if (entry.size > kRatioFloor &&
            entry.size / std::max<uint64_t>(entry.storedSize, 1) > limits.maxCompressionRatio) {
            *error =
                overLimit("maxCompressionRatio",
                          entry.name + " inflates " +
                              std::to_string(entry.size / std::max<uint64_t>(entry.storedSize, 1)) +
                              "-fold, limit " + std::to_string(limits.maxCompressionRatio));
            return false;
        }
        // Adds the sizes the directory lists. read() refuses an entry that inflates past its
        // listed size, so these sums also bound what reading each entry once can produce.
        total += entry.size;
        if (total > limits.maxTotalBytes) {
            *error =
                overLimit("maxTotalBytes", "the entries inflate to more than " +
                                               std::to_string(limits.maxTotalBytes) + " bytes");
            return false;
        }
        // The index is the place the entry is about to take in m_entries. It is not its place in
        // the directory, as entries left out above shift those after them.
        m_byName.emplace(entry.name, m_entries.size());
        m_byFolded.emplace(folded(entry.name), m_entries.size());
        m_entries.push_back(std::move(entry));
    }
    return true;
}

// Ignores ASCII case; -1 when nothing matches. BookFiles::locate tries findExact first.
int ZipArchive::find(const std::string& path) const {
    auto it = m_byFolded.find(folded(path));
    return it == m_byFolded.end() ? -1 : static_cast<int>(it->second);
}

int ZipArchive::findExact(const std::string& name) const {
    auto it = m_byName.find(name);
    return it == m_byName.end() ? -1 : static_cast<int>(it->second);
}

// Gives the place of the entry's stored bytes. The directory holds only the offset of the local
// header, whose length varies, so that header has to be read.
bool ZipArchive::dataOffset(size_t index, uint64_t* offset, std::string* error) const {
    const ZipEntry& entry = m_entries[index];
    unsigned char header[30];
    if (!m_source->read(entry.headerOffset, header, sizeof header) ||
        le32(header) != kLocalHeader) {
        *error = damaged("no local header for " + entry.name);
        return false;
    }
    // The name and extra lengths come from the local header, since its extra field may differ in
    // length from the directory's. Fixed part 30, name 8 and extra 4 put the data 42 bytes after
    // the header's start.
    const uint64_t start = entry.headerOffset + 30 + le16(header + 26) + le16(header + 28);
    if (start > m_source->size() || entry.storedSize > m_source->size() - start) {
        *error = damaged(entry.name + " lies outside the file");
        return false;
    }
    *offset = start;
    return true;
}

// False means nothing usable could be read. Content that is short or fails its checksum still
// returns true, with what was got and a warning, so a damaged chapter can be shown in part. bytes
// is left alone on failure.
bool ZipArchive::read(size_t index, std::string* bytes, std::vector<std::string>* warnings,
                      std::string* error) const {
    const ZipEntry& entry = m_entries[index];
    if (entry.flags & kFlagEncrypted) {
        *error = "F_BAD_DOCUMENT " + entry.name + " is encrypted";
        return false;
    }
    if (entry.method != 0 && entry.method != 8) {
        *error = "F_BAD_DOCUMENT " + entry.name + " uses compression method " +
                 std::to_string(entry.method);
        return false;
    }
    uint64_t offset = 0;
    if (!dataOffset(index, &offset, error))
        return false;
    // Sized once from the directory, which open() has held to maxEntryBytes, so inflating writes
    // straight into the result.
    std::string out(static_cast<size_t>(entry.size), '\0');
    size_t produced = 0;
    bool complete = true;
    if (entry.method == 0) {
        // If the two sizes of an uncompressed entry disagree, the smaller is read. Fewer bytes
        // than listed count as incomplete below.
        produced = static_cast<size_t>(std::min(entry.size, entry.storedSize));
        if (produced && !m_source->read(offset, &out[0], produced)) {
            *error = "E_STREAM_ERROR cannot read the book file";
            return false;
        }
        complete = produced == entry.size;
    } else {
        z_stream z{};
        // The negative window size asks for raw deflate: ZIP entries carry no zlib header or
        // checksum, and inflate would otherwise reject them.
        if (inflateInit2(&z, -MAX_WBITS) != Z_OK) {
            *error = "F_BAD_DOCUMENT cannot inflate " + entry.name;
            return false;
        }
        // Left uncleared, and no larger than the stored bytes: a small entry clears nothing.
        const size_t chunkSize = static_cast<size_t>(
            std::min<uint64_t>(kChunk, std::max<uint64_t>(entry.storedSize, 1)));
        std::unique_ptr<unsigned char[]> chunk(new unsigned char[chunkSize]);
        uint64_t left = entry.storedSize;
        int status = Z_OK;
        for (;;) {
            // Refilled only once inflate has used up the chunk, because next_in points into it and
            // unread input would be overwritten.
            if (z.avail_in == 0 && left > 0) {
                size_t take = static_cast<size_t>(std::min<uint64_t>(left, chunkSize));
                if (!m_source->read(offset, chunk.get(), take)) {
                    inflateEnd(&z);
                    *error = "E_STREAM_ERROR cannot read the book file";
                    return false;
                }
                offset += take;
                left -= take;
                z.next_in = chunk.get();
                z.avail_in = static_cast<uInt>(take);
            }
            // Once the listed size is reached, one more byte would show that the entry goes on.
            unsigned char probe;
            // For a listed size of 10, the eleventh byte has no room in out and goes to probe,
            // where made becomes 1 and the entry is refused. A stream that does end at 10 makes
            // nothing here and reports its end. An entry of size 0 is full from the first round.
            const bool full = produced == out.size();
            z.next_out = full ? &probe : reinterpret_cast<Bytef*>(&out[produced]);
            // avail_out is a 32-bit count, so larger entries get their room in steps of at most 1
            // GiB.
            z.avail_out =
                full ? 1 : static_cast<uInt>(std::min<size_t>(out.size() - produced, 1u << 30));
            const uInt room = z.avail_out;
            status = inflate(&z, Z_NO_FLUSH);
            const size_t made = room - z.avail_out;
            if (full && made > 0) {
                inflateEnd(&z);
                *error = damaged(entry.name + " inflates past its listed size");
                return false;
            }
            produced += made;
            if (status == Z_STREAM_END)
                break;
            // Z_BUF_ERROR only says that this call could not go on, usually for want of input; the
            // next round refills the chunk, or the test below ends the loop.
            if (status != Z_OK && status != Z_BUF_ERROR) {
                inflateEnd(&z);
                *error = damaged(entry.name + " does not inflate");
                return false;
            }
            // The stored bytes ran out before the stream ended.
            if (made == 0 && z.avail_in == 0 && left == 0)
                break;
        }
        inflateEnd(&z);
        complete = status == Z_STREAM_END && produced == entry.size;
    }
    // Cuts off the zeros that were never written over, so the checksum and the caller see only
    // real bytes.
    out.resize(produced);
    if (!complete || crc32(0, reinterpret_cast<const Bytef*>(out.data()),
                           static_cast<uInt>(out.size())) != entry.crc) {
        if (warnings)
            warnings->push_back("W_PKG_ENTRY_DAMAGED " + entry.name);
    }
    bytes->swap(out);
    return true;
}

// The last piece ends the archive, as pieces are added in order and without gaps.
uint64_t RebuiltArchive::size() const {
    return m_pieces.empty() ? 0 : m_pieces.back().start + m_pieces.back().length;
}

// Puts the whole archive into one string. It is empty when a range of the original cannot be read,
// never partly filled.
std::string RebuiltArchive::bytes() const {
    std::string out(static_cast<size_t>(size()), '\0');
    for (const qzmu_piece& piece : m_pieces) {
        char* to = &out[static_cast<size_t>(piece.start)];
        if (piece.memory) {
            memcpy(to, piece.memory, static_cast<size_t>(piece.length));
        } else if (!m_source->read(piece.file_offset, to, static_cast<size_t>(piece.length))) {
            return std::string();
        }
    }
    return out;
}

ArchiveBuilder::ArchiveBuilder(const ZipArchive& original)
    : m_original(original), m_out(std::make_shared<RebuiltArchive>()) {
    // Copied pieces point into the source's memory or name ranges of its file, so the archive
    // carries the source along with them.
    m_out->m_source = original.source();
}

// Appends bytes at the current end of the output. Copying one entry, adding a second and copying a
// third gives five pieces: header, stored data, then the second entry joined with the third's
// header, stored data, and the directory.
void ArchiveBuilder::addFresh(const std::string& bytes) {
    if (bytes.empty())
        return;
    // Fresh bytes are recorded by their place in m_fresh until finish() points at them; a run
    // of fresh bytes is one piece.
    if (!m_freshPieces.empty() && m_freshPieces.back() == m_out->m_pieces.size() - 1) {
        m_out->m_pieces.back().length += bytes.size();
    } else {
        qzmu_piece piece{};
        piece.start = m_offset;
        piece.length = bytes.size();
        // An offset and not a pointer, since m_fresh may move in memory whenever it grows.
        piece.file_offset = m_out->m_fresh.size();
        m_freshPieces.push_back(m_out->m_pieces.size());
        m_out->m_pieces.push_back(piece);
    }
    m_out->m_fresh += bytes;
    m_offset += bytes.size();
}

namespace {

std::string localHeader(const std::string& name, uint16_t flags, uint16_t method, uint16_t time,
                        uint16_t date, uint32_t crc, uint64_t storedSize, uint64_t size) {
    std::string out;
    put32(out, kLocalHeader);
    put16(out, 20);
    put16(out, flags);
    put16(out, method);
    put16(out, time);
    put16(out, date);
    put32(out, crc);
    // Cuts larger sizes to 32 bits. finish() refuses entries that big, so a header cut this way
    // does not reach a finished archive.
    put32(out, static_cast<uint32_t>(storedSize));
    put32(out, static_cast<uint32_t>(size));
    put16(out, static_cast<uint32_t>(name.size()));
    // No extra field is written, so zip64 or other extra data of the original is not carried over.
    put16(out, 0);
    out += name;
    return out;
}

}  // namespace

// Takes the entry over in its stored form, without inflating it or checking its checksum. Only the
// local header is written anew, under the given name, which may differ from the original.
bool ArchiveBuilder::copy(size_t index, const std::string& name, std::string* error) {
    const ZipEntry& entry = m_original.entries()[index];
    uint64_t offset = 0;
    // Checked before anything is recorded, so after a failure the builder is unchanged and
    // BookFiles::write can go on with the next entry.
    if (!m_original.dataOffset(index, &offset, error))
        return false;
    // The sizes now stand in the local header: no data descriptor follows.
    const uint16_t flags = entry.flags & static_cast<uint16_t>(~kFlagDataDescriptor);
    // m_offset is noted here as the header's place and must be read before addFresh moves it on.
    m_written.push_back(Written{name, flags, entry.method, entry.time, entry.date, entry.crc,
                                entry.storedSize, entry.size, m_offset});
    addFresh(localHeader(name, flags, entry.method, entry.time, entry.date, entry.crc,
                         entry.storedSize, entry.size));
    if (entry.storedSize > 0) {
        const unsigned char* memory = m_original.source()->memory();
        qzmu_piece piece{};
        piece.start = m_offset;
        piece.length = entry.storedSize;
        // A source in memory is pointed at directly; for a file the pointer stays null, which
        // tells readers to use file_offset.
        piece.memory = memory ? memory + offset : nullptr;
        piece.file_offset = offset;
        m_out->m_pieces.push_back(piece);
        m_offset += entry.storedSize;
    }
    return true;
}

// Deflates when asked and when it pays, else keeps the bytes as they are with method 0. The
// checksum and size are those of the plain bytes in both cases, as the archive's headers need
// them.
PackedBytes PackedBytes::pack(const std::string& bytes, bool compress) {
    PackedBytes out;
    out.size = bytes.size();
    out.crc =
        crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
    if (compress && bytes.size() > 64) {
        z_stream z{};
        // The fastest level: books are rebuilt on every open.
        if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK) {
            // deflateBound gives room for the worst case, so a single call with Z_FINISH can
            // complete the stream.
            std::string packed(deflateBound(&z, static_cast<uLong>(bytes.size())), '\0');
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
            z.avail_in = static_cast<uInt>(bytes.size());
            z.next_out = reinterpret_cast<Bytef*>(&packed[0]);
            z.avail_out = static_cast<uInt>(packed.size());
            // A result no smaller than the input is dropped, and the entry is stored plain.
            if (deflate(&z, Z_FINISH) == Z_STREAM_END && z.total_out < bytes.size()) {
                packed.resize(z.total_out);
                out.stored.swap(packed);
                out.method = 8;
            }
            deflateEnd(&z);
        }
    }
    if (out.method == 0)
        out.stored = bytes;
    return out;
}

void ArchiveBuilder::add(const std::string& name, const PackedBytes& bytes, const ZipEntry* like) {
    // 1 January 2000 for files the book did not have.
    const uint16_t time = like ? like->time : 0;
    // The date packs years since 1980 from bit 9 up, the month from bit 5 and the day below: 20 *
    // 512 + 32 + 1 = 10273. Month and day count from 1, so a plain zero would not be a date.
    const uint16_t date = like ? like->date : static_cast<uint16_t>((20 << 9) | (1 << 5) | 1);
    const uint16_t flags = like ? (like->flags & 0x0800) : 0;  // names in UTF-8
    m_written.push_back(Written{name, flags, bytes.method, time, date, bytes.crc,
                                bytes.stored.size(), bytes.size, m_offset});
    addFresh(localHeader(name, flags, bytes.method, time, date, bytes.crc, bytes.stored.size(),
                         bytes.size) +
             bytes.stored);
}

// Writes the directory and end record and makes the fresh pieces readable. Nothing may be added
// afterwards, as growing m_fresh could move the bytes that the pieces then point to.
bool ArchiveBuilder::finish(std::shared_ptr<const RebuiltArchive>* out, std::string* error) {
    const uint64_t directoryAt = m_offset;
    std::string directory;
    for (const Written& entry : m_written) {
        // The bound is one below 0xFFFFFFFF, because that value marks a number kept in a zip64
        // field, which this builder does not write. The count of 65535 is kept out below for the
        // same reason.
        if (entry.storedSize > 0xFFFFFFFE || entry.size > 0xFFFFFFFE ||
            entry.headerOffset > 0xFFFFFFFE) {
            *error = "F_BOOK_LIMIT maxTotalBytes the rebuilt book would pass 4 GiB";
            return false;
        }
        put32(directory, kCentralHeader);
        put16(directory, 20);
        put16(directory, 20);
        put16(directory, entry.flags);
        put16(directory, entry.method);
        put16(directory, entry.time);
        put16(directory, entry.date);
        put32(directory, entry.crc);
        put32(directory, static_cast<uint32_t>(entry.storedSize));
        put32(directory, static_cast<uint32_t>(entry.size));
        put16(directory, static_cast<uint32_t>(entry.name.size()));
        put16(directory, 0);
        put16(directory, 0);
        put16(directory, 0);
        put16(directory, 0);
        put32(directory, 0);
        put32(directory, static_cast<uint32_t>(entry.headerOffset));
        directory += entry.name;
    }
    if (m_written.size() > 0xFFFE || directoryAt > 0xFFFFFFFE ||
        directory.size() > 0xFFFFFFFE - directoryAt) {
        *error = "F_BOOK_LIMIT maxArchiveEntries the rebuilt book needs more than a plain archive";
        return false;
    }
    // Taken before the end record joins the same string: its size field covers the directory
    // records only.
    const uint32_t records = static_cast<uint32_t>(directory.size());
    put32(directory, kEndOfDirectory);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, static_cast<uint32_t>(m_written.size()));
    put16(directory, static_cast<uint32_t>(m_written.size()));
    put32(directory, records);
    put32(directory, static_cast<uint32_t>(directoryAt));
    put16(directory, 0);
    addFresh(directory);
    // The fresh bytes stay where they are from here on.
    const auto* base = reinterpret_cast<const unsigned char*>(m_out->m_fresh.data());
    for (size_t index : m_freshPieces) {
        qzmu_piece& piece = m_out->m_pieces[index];
        piece.memory = base + piece.file_offset;
        piece.file_offset = 0;
    }
    *out = m_out;
    return true;
}

// An exact match wins over one that ignores case, so in a book with both a.css and A.css each can
// be reached by its own spelling.
int BookFiles::locate(const std::string& path) const {
    int exact = m_archive.findExact(path);
    return exact >= 0 ? exact : m_archive.find(path);
}

// True when a lookup that ignores case gives another entry for this one's name, so that the entry
// cannot be reached that way.
bool BookFiles::hidden(size_t index) const {
    return m_archive.find(entry(index).name) != static_cast<int>(index);
}

// Gives the content as the book now has it: a replaced entry comes from its packed form, so a
// second change builds on the first. Damage in original entries is noted in warnings.
bool BookFiles::read(size_t index, std::string* bytes, std::string* error) {
    auto replaced = m_replaced.find(index);
    if (replaced == m_replaced.end())
        return m_archive.read(index, bytes, &warnings, error);
    const PackedBytes& packed = replaced->second;
    if (packed.method == 0) {
        *bytes = packed.stored;
        return true;
    }
    std::string out(static_cast<size_t>(packed.size), '\0');
    uLongf length = static_cast<uLongf>(out.size());
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK)
        return false;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.stored.data()));
    z.avail_in = static_cast<uInt>(packed.stored.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = static_cast<uInt>(length);
    // One call is enough, as out has exactly the size pack() recorded. Anything but the end of the
    // stream means the packed bytes do not match it.
    const bool ok = inflate(&z, Z_FINISH) == Z_STREAM_END;
    inflateEnd(&z);
    if (!ok) {
        *error = "F_BAD_DOCUMENT cannot read back " + entry(index).name;
        return false;
    }
    bytes->swap(out);
    return true;
}

void BookFiles::replace(size_t index, const std::string& bytes) {
    m_replaced[index] = PackedBytes::pack(bytes, true);
}

void BookFiles::remove(size_t index) {
    // Grown at the first removal only; write() takes an index beyond its end as not removed.
    if (m_removed.size() < count())
        m_removed.resize(count(), false);
    m_removed[index] = true;
}

// Compares without regard to ASCII case against the original names, the new names and the added
// files. The old name of a renamed or removed entry still counts as taken.
bool BookFiles::nameTaken(const std::string& name) const {
    if (m_archive.find(name) >= 0)
        return true;
    const std::string key = folded(name);
    for (const auto& renamed : m_renamed) {
        if (folded(renamed.second) == key)
            return true;
    }
    for (const auto& added : m_added) {
        if (folded(added.first) == key)
            return true;
    }
    return false;
}

// Gives the entry a free name in the same folder, so relative links inside it keep their base:
// fonts/a.ttf becomes fonts/qzkit1-a.ttf, or fonts/qzkit2-a.ttf if that is taken. The new name is
// built from the original one, even after an earlier rename.
std::string BookFiles::renameApart(size_t index) {
    const std::string& name = entry(index).name;
    const size_t slash = name.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : name.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    std::string fresh;
    for (unsigned n = 1;; ++n) {
        fresh = folder + "qzkit" + std::to_string(n) + "-" + base;
        if (!nameTaken(fresh))
            break;
    }
    m_renamed[index] = fresh;
    return fresh;
}

void BookFiles::add(const std::string& name, const std::string& bytes) {
    // Fonts and the like: stored, as they hardly shrink.
    m_added.emplace_back(name, PackedBytes::pack(bytes, false));
}

// Carries out the gathered changes in one pass over the original's entries, then appends the added
// files. The changes themselves stay recorded.
bool BookFiles::write(std::shared_ptr<const RebuiltArchive>* out, std::string* error) {
    ArchiveBuilder builder(m_archive);
    std::vector<size_t> order;
    order.reserve(count());
    for (size_t i = 0; i < count(); ++i) {
        const ZipEntry& e = entry(i);
        // Folders are left out, as the paths of the files imply them. Of entries with the very
        // same name only the one findExact gives is kept; names differing in case are all written.
        if (e.isFolder() || (i < m_removed.size() && m_removed[i]) ||
            m_archive.findExact(e.name) != static_cast<int>(i)) {
            continue;
        }
        order.push_back(i);
    }
    // The mimetype entry goes first, as readers expect.
    std::stable_partition(order.begin(), order.end(),
                          [this](size_t i) { return entry(i).name == "mimetype"; });
    for (size_t i : order) {
        auto renamed = m_renamed.find(i);
        const std::string& name = renamed == m_renamed.end() ? entry(i).name : renamed->second;
        auto replaced = m_replaced.find(i);
        std::string ignored;
        if (replaced != m_replaced.end()) {
            // The original entry is passed along so that the new content keeps its date, time and
            // UTF-8 flag.
            builder.add(name, replaced->second, &entry(i));
        } else if (!builder.copy(i, name, &ignored)) {
            // Nothing the kit read: left out, as MuPDF could not read it either.
            warnings.push_back("W_PKG_ENTRY_DAMAGED " + entry(i).name);
        }
    }
    for (const auto& added : m_added) builder.add(added.first, added.second);
    return builder.finish(out, error);
}

// Reads the entries into name and content pairs in directory order, folders included, under the
// default limits. When an entry fails, out holds those read before it.
bool readWholeArchive(const std::string& bytes,
                      std::vector<std::pair<std::string, std::string>>* out, std::string* error) {
    ZipArchive archive;
    if (!archive.open(ByteSource::fromBytes(bytes), dp::BookLimits(), error))
        return false;
    out->clear();
    for (size_t i = 0; i < archive.entries().size(); ++i) {
        std::string content;
        // No warnings are collected, so an entry that is short or fails its checksum is returned
        // as far as it was read, without notice.
        if (!archive.read(i, &content, nullptr, error))
            return false;
        out->emplace_back(archive.entries()[i].name, std::move(content));
    }
    return true;
}

}  // namespace qzkit
