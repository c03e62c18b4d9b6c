/*
 * Compresses a buffer in pieces on a small thread pool and joins the results into one zlib stream.
 * PieceStream::add turns each piece into a task that deflates it raw and takes its own Adler-32;
 * finish waits for the tasks, then joins the outputs in the order of the add calls, whatever order
 * they ended in. The pool's queue has its own mutex, while the stream's mutex guards just the
 * count of pending pieces, so add and finish belong on one thread. A pool must outlive the streams
 * that use it.
 */
#include "PieceDeflate.h"

#include <sched.h>
#include <zlib.h>

#include <algorithm>

namespace QzIndexer {

WorkerPool::WorkerPool(unsigned threads) {
    if (threads == 0)
        threads = std::min(8u, availableCores());
    for (unsigned i = 0; i < std::max(1u, threads); ++i) m_threads.emplace_back([this] { run(); });
}

// Tasks still queued are run before the threads end, because run returns only once the queue is
// empty; none is dropped.
WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    for (std::thread& thread : m_threads) thread.join();
}

unsigned WorkerPool::availableCores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    // hardware_concurrency may answer 0 when it cannot tell, hence the floor of one.
    return std::max(1u, std::thread::hardware_concurrency());
}

void WorkerPool::submit(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_tasks.push_back(std::move(task));
    }
    m_wake.notify_one();
}

bool WorkerPool::runOne() {
    std::function<void()> task;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_tasks.empty())
            return false;
        task = std::move(m_tasks.front());
        m_tasks.pop_front();
    }
    // Run with the lock released, so that other threads can take or submit tasks meanwhile.
    task();
    return true;
}

void WorkerPool::run() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
            if (m_tasks.empty())
                return;
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        task();
    }
}

// The input and dictionary are pointers into the caller's memory. One task writes out, adler and
// ok; finish reads them only after wait has seen the pending count at zero under the mutex.
struct PieceStream::Piece {
    const uint8_t* data = nullptr;
    size_t length = 0;
    const uint8_t* dictionary = nullptr;
    size_t dictionaryLength = 0;
    bool last = false;
    std::vector<uint8_t> out;
    uLong adler = 1;
    bool ok = false;
};

namespace {

constexpr size_t kWindow = 32 * 1024;

// One raw deflate stream per thread, reset for each piece: setting one up costs more than a
// small piece's work.
class ThreadDeflater {
  public:
    ThreadDeflater() {
        m_ready = deflateInit2(&m_stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8,
                               Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~ThreadDeflater() {
        if (m_ready)
            deflateEnd(&m_stream);
    }

    // Deflates one piece, ending with the final block or, for the others, an empty stored
    // block that leaves the output on a byte boundary.
    bool run(const uint8_t* data, size_t length, const uint8_t* dictionary, size_t dictionaryLength,
             bool last, std::vector<uint8_t>& out) {
        if (!m_ready || deflateReset(&m_stream) != Z_OK)
            return false;
        // The dictionary has to follow the reset, which forgets the last piece's window, and come
        // before the first deflate call.
        if (dictionaryLength > 0 &&
            deflateSetDictionary(&m_stream, dictionary, static_cast<uInt>(dictionaryLength)) !=
                Z_OK) {
            return false;
        }
        m_scratch.resize(deflateBound(&m_stream, static_cast<uLong>(length)) + 64);
        m_stream.next_in = const_cast<Bytef*>(data);
        m_stream.avail_in = static_cast<uInt>(length);
        const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
        for (;;) {
            m_stream.next_out = m_scratch.data() + m_stream.total_out;
            m_stream.avail_out = static_cast<uInt>(m_scratch.size() - m_stream.total_out);
            int status = deflate(&m_stream, flush);
            if (last && status == Z_STREAM_END)
                break;
            // A sync flush is complete only when output room is left over. With avail_out at 0
            // more bytes may be pending, so the buffer doubles and deflate goes on at total_out:
            // 100 bytes filled become 200, written from 100 on.
            if (!last && status == Z_OK && m_stream.avail_in == 0 && m_stream.avail_out > 0)
                break;
            if (status != Z_OK && status != Z_BUF_ERROR)
                return false;
            m_scratch.resize(m_scratch.size() * 2);
        }
        out.assign(m_scratch.begin(), m_scratch.begin() + m_stream.total_out);
        return true;
    }

  private:
    z_stream m_stream{};
    bool m_ready = false;
    std::vector<uint8_t> m_scratch;
};

}  // namespace

PieceStream::PieceStream(WorkerPool* pool) : m_pool(pool) {}

PieceStream::~PieceStream() {
    wait();
}

void PieceStream::add(const uint8_t* data, size_t length, bool last) {
    auto piece = std::make_shared<Piece>();
    piece->data = data;
    piece->length = length;
    piece->last = last;
    if (m_previous) {
        // A 96 KiB predecessor lends its last 32 KiB, from offset 64 KiB; a 16 KiB one lends all
        // of itself, as the reach never goes back two pieces.
        size_t keep = std::min(kWindow, m_previousLength);
        piece->dictionary = m_previous + m_previousLength - keep;
        piece->dictionaryLength = keep;
    }
    m_previous = data;
    m_previousLength = length;
    m_ended = last;
    m_pieces.push_back(piece);
    auto work = [this, piece] {
        try {
            thread_local ThreadDeflater deflater;
            piece->ok = deflater.run(piece->data, piece->length, piece->dictionary,
                                     piece->dictionaryLength, piece->last, piece->out);
            piece->adler =
                adler32(adler32(0, nullptr, 0), piece->data, static_cast<uInt>(piece->length));
        } catch (...) {
            piece->ok = false;
        }
    };
    if (!m_pool) {
        work();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Counted before the submit, since a worker could otherwise finish the piece and lower the
        // count first.
        ++m_pending;
    }
    m_pool->submit([this, work] {
        work();
        // Notifying under the lock keeps wait from returning, and the stream from being destroyed,
        // while m_done is still in use.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (--m_pending == 0)
            m_done.notify_all();
    });
}

// Up to 512 KiB this gives 16 KiB, at 1 MiB 32 KiB, and from 3 MiB on 96 KiB. Changing it moves
// the cuts and so the compressed bytes.
size_t PieceStream::pieceSizeFor(size_t length) {
    return std::min(kDeflatePieceBytes, std::max(kSmallestPieceBytes, length / 32));
}

void PieceStream::addAll(const uint8_t* data, size_t length) {
    const size_t piece = pieceSizeFor(length);
    size_t offset = 0;
    // An exact multiple leaves an empty last piece: 64 KiB makes four of 16 KiB and one of 0,
    // which still writes the final block.
    while (length - offset >= piece) {
        add(data + offset, piece, false);
        offset += piece;
    }
    add(data + offset, length - offset, true);
}

void PieceStream::wait() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_pending == 0)
                return;
        }
        // Whatever is queued (this stream's pieces or another's) is work the pool would do.
        if (!m_pool || !m_pool->runOne())
            break;
    }
    // Nothing is queued now, but pieces may still be running on other threads.
    std::unique_lock<std::mutex> lock(m_mutex);
    m_done.wait(lock, [this] { return m_pending == 0; });
}

bool PieceStream::finish(std::vector<uint8_t>& out) {
    wait();
    out.clear();
    if (!m_ended)
        return false;
    // Two header bytes and four of Adler-32.
    size_t total = 6;
    for (const auto& piece : m_pieces) {
        if (!piece->ok)
            return false;
        total += piece->out.size();
    }
    out.reserve(total);
    // The header of a stream at the default level with a 32 KiB window.
    out.push_back(0x78);
    out.push_back(0x9C);
    uLong adler = adler32(0, nullptr, 0);
    for (const auto& piece : m_pieces) {
        out.insert(out.end(), piece->out.begin(), piece->out.end());
        // Combining needs the piece's raw length, not its deflated one, and the pieces in stream
        // order.
        adler = adler32_combine(adler, piece->adler, static_cast<z_off_t>(piece->length));
    }
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(adler >> shift));
    return true;
}

}  // namespace QzIndexer
