// Deflating a long buffer on several cores into one zlib stream whose bytes do not depend on
// the number of threads: the raw bytes are cut at fixed offsets, each piece is deflated on its
// own (primed with the 32 KiB before it, as one stream would see them) and ends on a byte
// boundary; the pieces are joined under one zlib header and one Adler-32.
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

namespace QzIndexer {

// Where the pieces of a stream that grows during a walk are cut: a multiple of the 24-byte
// position, small enough that what is left when the walk ends is quickly done.
constexpr size_t kDeflatePieceBytes = 96 * 1024;
// A buffer known whole is cut into about 32 pieces of this size at least, at most the above:
// some sections deflate at only ~10 MB/s, and they are what a build waits for at its end.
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

// One zlib stream built from pieces. Every piece but the last is of one size; the last
// (possibly empty) ends the stream. The caller keeps each piece's bytes, and those of
// the piece before it, unchanged until finish returns.
class PieceStream {
  public:
    // Without a pool the pieces are deflated on the calling thread, inside add.
    explicit PieceStream(WorkerPool* pool);

    static size_t pieceSizeFor(size_t length);
    ~PieceStream();
    PieceStream(const PieceStream&) = delete;
    PieceStream& operator=(const PieceStream&) = delete;

    void add(const uint8_t* data, size_t length, bool last);
    // Cuts a whole buffer into pieces, the last of which ends the stream; where depends on the
    // length only.
    void addAll(const uint8_t* data, size_t length);
    // Waits for the pieces and joins them; false when one failed or the stream was not ended.
    bool finish(std::vector<uint8_t>& out);
    // Waits for queued pieces without joining them (before the bytes they read go away),
    // deflating queued pieces on this thread meanwhile.
    void wait();

  private:
    struct Piece;
    WorkerPool* m_pool;
    std::vector<std::shared_ptr<Piece>> m_pieces;
    const uint8_t* m_previous = nullptr;
    size_t m_previousLength = 0;
    bool m_ended = false;
    std::mutex m_mutex;
    std::condition_variable m_done;
    size_t m_pending = 0;
};

}  // namespace QzIndexer
