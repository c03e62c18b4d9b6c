// The zip archive of an EPUB book, read and rebuilt without trusting it.
//
// Reading goes through the central directory once: every entry is known by its position, so a
// name the archive holds twice, in two cases or in a form no lookup finds never hides another
// entry's bytes. The directory is checked against the book limits before anything is inflated,
// and an entry inflates to no more than the directory says.
//
// The rebuilt archive is a list of pieces laid end to end: new headers and the entries the kit
// changed (deflated) in memory, every other entry as a range of the original file, so an entry the
// kit does not change is neither inflated nor copied.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "Kit.h"
#include "MuBridge.h"

namespace qzkit {

// Where archive bytes come from: an open file, read at offsets, or memory.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    virtual uint64_t size() const = 0;
    // Exactly length bytes at offset; false when they cannot be read.
    virtual bool read(uint64_t offset, void* out, size_t length) const = 0;
    // The memory the bytes live in, or null for a file.
    virtual const unsigned char* memory() const { return nullptr; }
    // The file descriptor, or -1 for memory.
    virtual int descriptor() const { return -1; }

    // Opens the file; false with the strerror text.
    static bool openFile(const std::string& path, std::shared_ptr<const ByteSource>* out,
                         std::string* error);
    static std::shared_ptr<const ByteSource> fromBytes(std::string bytes);
};

struct ZipEntry {
    std::string name;
    uint16_t flags = 0;
    uint16_t method = 0;
    uint16_t time = 0;
    uint16_t date = 0;
    uint32_t crc = 0;
    uint64_t storedSize = 0;  // as the directory says
    uint64_t size = 0;        // inflated, as the directory says
    uint64_t headerOffset = 0;
    bool isFolder() const { return !name.empty() && name.back() == '/'; }
};

class ZipArchive {
  public:
    // Lists the entries and checks them against the limits; false with an "F_..." string.
    bool open(std::shared_ptr<const ByteSource> source, const dp::BookLimits& limits,
              std::string* error);

    const std::vector<ZipEntry>& entries() const { return m_entries; }
    // "W_PKG_ENTRY_DAMAGED" strings of entries the directory places outside the file, which are
    // left out.
    const std::vector<std::string>& warnings() const { return m_warnings; }
    const std::shared_ptr<const ByteSource>& source() const { return m_source; }

    // The entry MuPDF reads for a path: the first whose name equals it ignoring ASCII case (its
    // own lookup). -1 when there is none.
    int find(const std::string& path) const;
    // The entry of exactly this name, the first of several; -1 when there is none.
    int findExact(const std::string& name) const;

    // Inflates an entry, never past its listed size. The bytes are kept when they end early or
    // fail their checksum, with a "W_PKG_ENTRY_DAMAGED" string in *warnings. False with an
    // "F_..." string when the entry cannot be read.
    bool read(size_t index, std::string* bytes, std::vector<std::string>* warnings,
              std::string* error) const;
    // Where the entry's stored bytes begin in the source; false with an "F_..." string.
    bool dataOffset(size_t index, uint64_t* offset, std::string* error) const;

  private:
    std::shared_ptr<const ByteSource> m_source;
    std::vector<ZipEntry> m_entries;
    std::vector<std::string> m_warnings;
    std::unordered_map<std::string, size_t> m_byName;    // first of each exact name
    std::unordered_map<std::string, size_t> m_byFolded;  // first of each ASCII-folded name
};

// The rebuilt archive as MuPDF reads it (qzmu_open_pieces). Renderers share it with the document.
class RebuiltArchive {
  public:
    uint64_t size() const;
    const std::vector<qzmu_piece>& pieces() const { return m_pieces; }
    int descriptor() const { return m_source ? m_source->descriptor() : -1; }
    // All bytes, for tests and tools.
    std::string bytes() const;

  private:
    friend class ArchiveBuilder;
    std::shared_ptr<const ByteSource> m_source;
    std::string m_fresh;  // headers and changed entries
    std::vector<qzmu_piece> m_pieces;
};

// The rebuilt archive read as a whole again (to read one of its entries back).
std::shared_ptr<const ByteSource> rebuiltArchiveBytes(
    std::shared_ptr<const RebuiltArchive> archive);

// Bytes ready to be stored in an archive: deflated when asked and when that makes them smaller.
struct PackedBytes {
    uint16_t method = 0;
    uint32_t crc = 0;
    uint64_t size = 0;
    std::string stored;
    static PackedBytes pack(const std::string& bytes, bool compress);
};

// Writes a rebuilt archive: entries copied as they are stored in the original, or new ones.
class ArchiveBuilder {
  public:
    explicit ArchiveBuilder(const ZipArchive& original);

    // Entry `index` of the original under `name`, its stored bytes untouched.
    bool copy(size_t index, const std::string& name, std::string* error);
    // A new entry; date, time and name encoding from `like` when given.
    void add(const std::string& name, const PackedBytes& bytes, const ZipEntry* like = nullptr);
    // False with an "F_..." string when the result cannot be a plain zip archive.
    bool finish(std::shared_ptr<const RebuiltArchive>* out, std::string* error);

  private:
    struct Written {
        std::string name;
        uint16_t flags, method, time, date;
        uint32_t crc;
        uint64_t storedSize, size, headerOffset;
    };
    void addFresh(const std::string& bytes);

    const ZipArchive& m_original;
    std::shared_ptr<RebuiltArchive> m_out;
    std::vector<Written> m_written;
    std::vector<size_t> m_freshPieces;  // pieces whose bytes are in m_fresh
    uint64_t m_offset = 0;
};

// The files of a book while it is rebuilt: found as MuPDF finds them, read within the limits,
// then changed, dropped, renamed or added before the archive is written again.
class BookFiles {
  public:
    explicit BookFiles(const ZipArchive& archive)
        : warnings(archive.warnings()), m_archive(archive) {}

    // The entry for a path: of exactly that name, else the one MuPDF's lookup (ignoring ASCII
    // case) reads. -1 when there is none.
    int locate(const std::string& path) const;
    const ZipEntry& entry(size_t index) const { return m_archive.entries()[index]; }
    size_t count() const { return m_archive.entries().size(); }
    // Whether MuPDF, looking the entry's name up, would read another entry.
    bool hidden(size_t index) const;

    // The entry's bytes as they stand (inflated, or as replaced).
    bool read(size_t index, std::string* bytes, std::string* error);
    void replace(size_t index, const std::string& bytes);
    void remove(size_t index);
    // Gives the entry a name in its folder that no other entry has, ignoring case; answers it.
    std::string renameApart(size_t index);
    void add(const std::string& name, const std::string& bytes);

    // Every remaining entry in the original order (the "mimetype" entry first), then the added
    // ones. Of entries sharing an exact name the first is kept; folder entries are left out.
    bool write(std::shared_ptr<const RebuiltArchive>* out, std::string* error);

    // "W_..." strings about damaged entries read so far.
    std::vector<std::string> warnings;

  private:
    bool nameTaken(const std::string& name) const;

    const ZipArchive& m_archive;
    std::unordered_map<size_t, PackedBytes> m_replaced;
    std::unordered_map<size_t, std::string> m_renamed;
    std::vector<bool> m_removed;
    std::vector<std::pair<std::string, PackedBytes>> m_added;
};

// Reads any archive that ZipArchive reads, for tests and tools: (name, inflated bytes) in order.
bool readWholeArchive(const std::string& bytes,
                      std::vector<std::pair<std::string, std::string>>* out, std::string* error);

}  // namespace qzkit
