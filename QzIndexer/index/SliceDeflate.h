// Deflating a section of fixed-size records on several cores into one zlib stream whose bytes do
// not depend on the number of threads: the raw bytes are cut at offsets that depend on the data
// only, each piece is deflated on its own (matches reach back into the piece before it, whose
// last record the piece keeps) and ends on a byte boundary; the pieces are joined under one zlib
// header and one Adler-32. A piece's raw bytes are freed once deflated, so a section being built
// is held mostly in its deflated form.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "RecordDeflate.h"

namespace QzIndexer {

// Where the pieces of a stream that grows during a walk are cut: a multiple of the 24-byte
// position, small enough that what is left when the walk ends is quickly done.
constexpr size_t kDeflatePieceBytes = 96 * 1024;
// A buffer known whole is cut into about 32 pieces of this size at least, at most the above, so
// that the pool shares it out.
constexpr size_t kSmallestPieceBytes = 16 * 1024;

// Threads that run queued tasks in order of submission.
class WorkerPool {
  public:
    // threads 0: the cores this process may run on, at most 8.
    explicit WorkerPool(unsigned threads = 0);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void submit(std::function<void()> task);
    // Runs one queued task on the calling thread; false when none was queued.
    bool runOne();
    unsigned size() const { return static_cast<unsigned>(m_threads.size()); }

    static unsigned availableCores();

  private:
    void run();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_tasks;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

// Where a piece of a stream starts: its raw offset, the offset of its deflate bytes (after the
// stream's two header bytes) and the last raw bytes before it (up to kPieceStartHistory).
constexpr size_t kPieceStartHistory = 32;
struct PieceStart {
    uint64_t raw = 0, deflated = 0;
    std::vector<uint8_t> before;
};

// Bytes kept as the parts they were made in, written one after another.
struct StoredBytes {
    std::vector<std::vector<uint8_t>> parts;
    uint64_t size() const;
    std::vector<uint8_t> joined() const;
};

// One zlib stream of records of one size, built from pieces. Every piece but the last may have
// any length (the cut points only need to depend on the data); the last (possibly empty) ends the
// stream.
class RecordStream {
  public:
    // Without a pool the pieces are deflated on the calling thread, inside add. With
    // groupRecords, each piece is deflated in groups of that many records from its start, each of
    // which can be inflated alone (InflateGroup, with the piece's marks). Without groups, mapped
    // keeps each piece's DeflateMap until finish.
    RecordStream(WorkerPool* pool, size_t recordSize, size_t groupRecords = 0, bool mapped = false);
    ~RecordStream();
    RecordStream(const RecordStream&) = delete;
    RecordStream& operator=(const RecordStream&) = delete;

    // A piece the stream owns: its bytes are freed once deflated.
    void add(std::vector<uint8_t> piece, bool last);
    // The same for length bytes in an array (a piece filled in place need not be cleared first).
    void add(std::unique_ptr<uint8_t[]> piece, size_t length, bool last);
    // A piece the caller keeps unchanged until finish or wait returns.
    void addView(const uint8_t* data, size_t length, bool last);
    // Cuts a whole buffer (kept by the caller) into pieces, the last of which ends the stream;
    // where depends on the length only.
    void addAll(const uint8_t* data, size_t length);
    static size_t pieceSizeFor(size_t length);

    // Waits for queued pieces, deflating queued work on this thread meanwhile.
    void wait();
    // After wait: the pieces, each with its raw length and deflated bytes; false for a piece
    // that failed.
    size_t pieceCount() const { return m_pieces.size(); }
    bool pieceOk(size_t i) const;
    size_t pieceLength(size_t i) const;
    const std::vector<uint8_t>& pieceBytes(size_t i) const;
    const std::vector<GroupMark>& pieceMarks(size_t i) const;
    // Null when the stream keeps no maps.
    const DeflateMap* pieceMap(size_t i) const;
    // After wait: where each piece but the first starts, up to the first that failed. Each
    // starts a block on a byte, and its matches reach back no further than its last record.
    std::vector<PieceStart> pieceStarts() const;

    // Waits for the pieces and moves the stream into out; false when a piece failed or the stream
    // was not ended.
    bool finish(StoredBytes& out);

  private:
    struct Piece;
    void queue(const std::shared_ptr<Piece>& piece);

    WorkerPool* m_pool;
    size_t m_recordSize;
    size_t m_groupRecords;
    bool m_mapped;
    std::vector<std::shared_ptr<Piece>> m_pieces;
    std::vector<uint8_t> m_tail;    // the last bytes added, history of the next piece
    std::vector<uint8_t> m_recent;  // the last kPieceStartHistory bytes added
    bool m_ended = false;
    std::mutex m_mutex;
    std::condition_variable m_done;
    size_t m_pending = 0;
};

// One zlib stream of the bytes at zlib's default level, for sections with no record shape (the
// names); false when zlib fails.
bool DeflateText(const uint8_t* data, size_t length, std::vector<uint8_t>& out);

}  // namespace QzIndexer
