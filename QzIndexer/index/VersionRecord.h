// What the reader learnt of one version of an index file, kept beside it ("<file>.qzr") so that
// a later process starts where this one stopped: the version's key, the CRC-32 of the whole
// file once every check of it passed, and per chunk its header, the CRC-32 of its stored
// postings (whole and per piece) and the deflate restart points of its postings, positions and
// chapters.
//
// A record is derived data and never trusted over the file: it is used only when its own
// checksum holds, its key is the file's, its chunk headers are the file's, every point lies
// inside the sections it names and (before anything of it is used) the CRC of the bytes it
// speaks for matches the file's. Anything else, and it is ignored and written again after a
// real check. Whatever removes or replaces an index file removes its record
// (RemoveVersionRecord).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "QzIndexFile.h"
#include "SearchRecords.h"
#include "SliceDeflate.h"

namespace QzIndexer {

constexpr size_t kRecordPointHistory = 32;
constexpr uint32_t kRecordPieceBytes = 4096;

// The CRC-32 of each kRecordPieceBytes of data, the last piece shorter; with whole, the CRC-32 of
// all of them too.
std::vector<uint32_t> PieceCrcs(const uint8_t* data, uint32_t size, uint32_t* whole = nullptr);

// A deflate block boundary of a stored section: the deflate data's byte (after the stream's two
// header bytes) and the bits of the byte before it still to read, the inflated bytes before it
// and the last of them.
struct RecordPoint {
    uint32_t inByte = 0;
    uint8_t bits = 0;
    uint8_t partial = 0;
    uint32_t outByte = 0;
    uint8_t history[kRecordPointHistory] = {};
};

// A point of the postings, with the walk of the lists there. Inside a block it is the start of
// a code, and its block's header lies at headerFrom (a bit of the deflate data), headerBits
// long; at a block boundary headerBits is 0.
struct RecordPostingPoint : RecordPoint {
    uint64_t headerFrom = 0;
    uint32_t headerBits = 0;
    bool inList = false;
    uint32_t word = 0;
    uint64_t left = 0;
    uint64_t values = 0;
};

struct VersionRecord {
    IndexFileKey key;
    // The CRC-32 of the whole file, which passed every check of a whole load.
    bool passed = false;
    uint32_t fileCrc = 0;
    struct Chunk {
        QzIndexHeader header;  // each chunk holding text, in file order
        uint32_t postingsCrc = 0;
        // The CRC-32 of each kRecordPieceBytes of the stored postings (the last piece shorter):
        // a read of a few lists checks only the pieces it reads.
        std::vector<uint32_t> postingsPieces;
        std::vector<RecordPostingPoint> postings;
        std::vector<RecordPoint> positions, chapters;
    };
    std::vector<Chunk> chunks;
};

// The record of the index file at indexPath.
std::string VersionRecordPath(const std::string& indexPath);

// The record's bytes, and a record from bytes: false (why in *failure) when they are not one
// whole record with its checksum, or a count is more than its bytes hold. What it says of the
// file is checked against the file by CheckVersionRecord.
std::string EncodeVersionRecord(const VersionRecord& record);
bool DecodeVersionRecord(const std::string& bytes, VersionRecord& record, std::string* failure);

// Records larger than this are not read.
constexpr size_t kMostRecordBytes = size_t(16) << 20;

// The record beside indexPath, read and decoded; false when there is none or it does not decode.
bool ReadVersionRecord(const std::string& indexPath, VersionRecord& record,
                       std::string* failure = nullptr);

// Whether the record speaks of that version of the file with these chunk headers (those holding
// text, in order): the key and every header equal, every point inside its section (by the
// header's sizes and counts), each section's points ascending and at least a spacing apart, and
// one postings piece CRC for each piece of the section, together making its whole CRC. Neither
// CRC is checked against the file (the caller checks what it uses).
bool CheckVersionRecord(const VersionRecord& record, const IndexFileKey& version,
                        const std::vector<QzIndexHeader>& headers, std::string* failure);

// Writes the record beside indexPath: a file of a name of its own in the same folder, renamed
// over the record. False, with nothing left behind and one debug log line, when the folder
// cannot take it (read-only, full).
bool WriteVersionRecord(const std::string& indexPath, const VersionRecord& record);

// Removes the record of the index file at indexPath, if any.
void RemoveVersionRecord(const std::string& indexPath);

// The CRC-32 of the whole open file, of size bytes; false when it cannot be read so.
bool FileCrc32(int fd, uint64_t size, uint32_t& crc);
// PieceCrcs of the size bytes of the open file at offset, read a few pieces at a time.
bool FilePieceCrcs(int fd, uint64_t offset, uint32_t size, std::vector<uint32_t>& pieces,
                   uint32_t& whole);

// What the index writer knows of the file it wrote, as a record. The postings points where the
// pieces of its postings stream start (each a block boundary on a byte, whose matches reach back
// no further than the piece's history): raw the section's values, starts the raw offset and the
// offset in the deflate data of each piece but the first.
std::vector<RecordPostingPoint> PostingsPointsAtPieces(const uint8_t* raw, size_t rawSize,
                                                       const std::vector<PieceStart>& starts);
// The points a reader's walk of the whole stored postings section (storedSize bytes, of that
// many words and occurrences) makes, each where a later read may start: what the index writer
// records, so that no reader has to learn them (the reader's walk is in IndexReader.cpp). Empty
// when the section does not walk to its end as a stored one must.
std::vector<RecordPostingPoint> WalkedPostingsPoints(const uint8_t* stored, size_t storedSize,
                                                     uint32_t words, uint32_t occurrences);

// How a reader's walk of the postings places its points (IndexReader.cpp): each at least a
// spacing past the one before; its inflate's output is cut a margin past where the next is due,
// and then a step at a time until one is made.
constexpr uint64_t kPostingPointSpacing = 4096;
constexpr uint64_t kPostingPointMargin = 64;
constexpr uint64_t kPostingPointStep = 1024;

// The points WalkedPostingsPoints finds in the section that a stream of 4-byte records, mapped
// (RecordStream), makes of raw[0, rawSize) (a writer's own postings: every list whole), found
// from the stream's maps, after its wait and before its finish, where the walk's inflate would
// stop: nothing is inflated. Empty when a piece failed, has no map or does not read as its map
// says.
std::vector<RecordPostingPoint> MappedPostingsPoints(const uint8_t* raw, size_t rawSize,
                                                     const RecordStream& stream);
// The walk's points and those where the pieces start (each ascending) as one, a walk's point
// kept over a piece's at the same place.
std::vector<RecordPostingPoint> MergedPostingsPoints(const std::vector<RecordPostingPoint>& walked,
                                                     const std::vector<RecordPostingPoint>& pieces);

// The same of a section of other records (positions, chapters): its points where its pieces
// start.
std::vector<RecordPoint> PointsAtPieces(const std::vector<PieceStart>& starts);
// The record of a file written as these pieces (its one chunk's header first), passed with the
// file's CRC, with its postings' CRCs and the points of its sections (those of points); its key
// has only the file's size.
VersionRecord WrittenVersionRecord(const std::vector<std::pair<const uint8_t*, size_t>>& pieces,
                                   const VersionRecord::Chunk& points);
// Puts that record beside the index file now at indexPath (once renamed into place), under the
// file's key, when the file has the record's size; otherwise, or when it cannot be written,
// removes the record there. A reader takes it up as it takes its own: every check of the record,
// and the CRC of the whole file, before anything of it is used.
bool KeepWrittenVersionRecord(const std::string& indexPath, VersionRecord record);

}  // namespace QzIndexer
