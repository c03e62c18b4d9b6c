/*
 * Cuts a section's raw bytes into pieces, deflates them on a thread pool and joins the results
 * into one zlib stream. Each piece passes through queue, which copies the bytes it needs from its
 * predecessor and counts it as pending; wait brings that count to zero, and finish then puts
 * header, pieces and combined checksum in order. Pieces may therefore be deflated in any order.
 * The stream's mutex guards the pending count alone, so adding, waiting and finishing belong to
 * one thread at a time. DeflateText stands apart and makes a whole stream on the calling thread.
 */
#include "SliceDeflate.h"

#include <immintrin.h>
#include <sched.h>
#include <zlib.h>

#include <algorithm>
#include <limits>

namespace QzIndexer {

WorkerPool::WorkerPool(unsigned threads) {
    if (threads == 0)
        threads = std::min(8u, availableCores());
    for (unsigned i = 0; i < std::max(1u, threads); ++i) m_threads.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the lock, so that a worker between testing its condition and going to sleep
        // cannot miss the wake-up.
        m_stopping = true;
    }
    m_wake.notify_all();
    for (std::thread& thread : m_threads) thread.join();
}

// Counts the cores in the calling thread's affinity mask, so a process pinned to 2 cores of 16
// gets 2. The fallback may report 0 when the count is unknown, hence the floor of 1.
unsigned WorkerPool::availableCores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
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
    // Run outside the lock, so that other threads can take or submit tasks meanwhile.
    task();
    return true;
}

void WorkerPool::run() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
            // Woken with an empty queue means stopping. Tasks still queued when the pool stops are
            // run first, so whoever counts on them is not left waiting.
            if (m_tasks.empty())
                return;
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        task();
    }
}

uint64_t StoredBytes::size() const {
    uint64_t total = 0;
    for (const auto& part : parts) total += part.size();
    return total;
}

std::vector<uint8_t> StoredBytes::joined() const {
    std::vector<uint8_t> out;
    out.reserve(static_cast<size_t>(size()));
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// One cut of the stream. The adding thread fills the inputs, the deflating thread the results,
// which may be read once the pending count has dropped under the mutex.
struct RecordStream::Piece {
    std::vector<uint8_t> owned;             // the raw bytes when the stream owns them
    std::unique_ptr<uint8_t[]> ownedArray;  // or in an array
    // Points into owned, ownedArray or the caller's buffer, and is null once the piece is
    // deflated; length stays, as the checksum and the piece starts need it.
    const uint8_t* data = nullptr;
    size_t length = 0;
    // The raw bytes just before the piece, at most one record, which the deflater is given as
    // history.
    std::vector<uint8_t> history;
    std::vector<uint8_t> before;  // the last kPieceStartHistory bytes before it
    bool last = false;
    std::vector<uint8_t> out;
    std::vector<GroupMark> marks;
    std::unique_ptr<DeflateMap> map;
    uLong adler = 1;
    bool ok = false;
};

namespace {

constexpr uint32_t kAdlerBase = 65521;
// Blocks of 32 bytes whose sums stay within 32 bits before the modulo.
constexpr size_t kAdlerBlocks = 5552 / 32;

// Adler-32 over 32 bytes at a time: s1 gains the bytes' sum, s2 the sum of the bytes weighted
// 32 down to 1 and 32 times s1 as it stood before each block.
__attribute__((target("avx2"))) uLong adlerWide(uLong adler, const uint8_t* data, size_t length) {
    uint32_t s1 = static_cast<uint32_t>(adler & 0xFFFF);
    uint32_t s2 = static_cast<uint32_t>(adler >> 16);
    const __m256i weights =
        _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14,
                         13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    const __m256i ones = _mm256_set1_epi16(1);
    const __m256i zero = _mm256_setzero_si256();
    while (length >= 32) {
        // At most 173 blocks (5536 bytes) between two modulos.
        const size_t blocks = std::min(length / 32, kAdlerBlocks);
        __m256i sums = zero, before = zero, weighted = zero;
        for (size_t b = 0; b < blocks; ++b) {
            const __m256i bytes =
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + b * 32));
            // Added before sums takes in this block: each block's bytes count 32 times more in s2
            // for every later block of the run.
            before = _mm256_add_epi64(before, sums);
            sums = _mm256_add_epi64(sums, _mm256_sad_epu8(bytes, zero));
            // Neighbouring products are added in 16 signed bits without saturating: at most 255 *
            // 32 + 255 * 31 = 16065.
            weighted = _mm256_add_epi32(
                weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(bytes, weights), ones));
        }
        alignas(32) uint64_t s[4], p[4];
        alignas(32) uint32_t w[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(s), sums);
        _mm256_store_si256(reinterpret_cast<__m256i*>(p), before);
        _mm256_store_si256(reinterpret_cast<__m256i*>(w), weighted);
        const uint64_t sum = s[0] + s[1] + s[2] + s[3];
        const uint64_t prior = p[0] + p[1] + p[2] + p[3];
        uint64_t weight = 0;
        for (uint32_t v : w) weight += v;
        // Over n blocks the old s1 is added to s2 once per byte, 32 * n times. The sum is taken in
        // 64 bits and reduced afterwards.
        const uint64_t next2 = s2 + uint64_t(s1) * 32 * blocks + 32 * prior + weight;
        s1 = static_cast<uint32_t>((s1 + sum) % kAdlerBase);
        s2 = static_cast<uint32_t>(next2 % kAdlerBase);
        data += blocks * 32;
        length -= blocks * 32;
    }
    // Fewer than 32 bytes are left here, which zlib adds to the two sums packed back into one
    // value.
    return adler32(static_cast<uLong>(s2) << 16 | s1, data, static_cast<uInt>(length));
}

// The Adler-32 of one piece from the starting value 1. The wide version holds AVX2 instructions,
// so it is entered only after the processor was found to have them.
uLong adlerOf(const uint8_t* data, size_t length) {
    static const bool wide = __builtin_cpu_supports("avx2");
    uLong adler = adler32(0, nullptr, 0);
    if (wide)
        return adlerWide(adler, data, length);
    while (length > 0) {
        const uInt chunk = static_cast<uInt>(std::min<size_t>(length, 1u << 30));
        adler = adler32(adler, data, chunk);
        data += chunk;
        length -= chunk;
    }
    return adler;
}

}  // namespace

// A record size of 0 is taken as 1, and groups win over maps: with groupRecords set, mapped is
// ignored.
RecordStream::RecordStream(WorkerPool* pool, size_t recordSize, size_t groupRecords, bool mapped)
    : m_pool(pool),
      m_recordSize(std::max<size_t>(1, recordSize)),
      m_groupRecords(groupRecords),
      m_mapped(mapped && groupRecords == 0) {}

// Queued tasks hold a pointer to this stream, so it must outlive them even when finish was not
// called.
RecordStream::~RecordStream() {
    wait();
}

void RecordStream::add(std::vector<uint8_t> bytes, bool last) {
    auto piece = std::make_shared<Piece>();
    piece->owned = std::move(bytes);
    piece->data = piece->owned.data();
    piece->length = piece->owned.size();
    piece->last = last;
    queue(piece);
}

void RecordStream::add(std::unique_ptr<uint8_t[]> bytes, size_t length, bool last) {
    auto piece = std::make_shared<Piece>();
    piece->ownedArray = std::move(bytes);
    piece->data = piece->ownedArray.get();
    piece->length = length;
    piece->last = last;
    queue(piece);
}

void RecordStream::addView(const uint8_t* data, size_t length, bool last) {
    auto piece = std::make_shared<Piece>();
    piece->data = data;
    piece->length = length;
    piece->last = last;
    queue(piece);
}

void RecordStream::queue(const std::shared_ptr<Piece>& piece) {
    // The piece before may be gone by the time this one is deflated: its last bytes are copied.
    piece->history = m_tail;
    piece->before = m_recent;
    m_recent.insert(m_recent.end(),
                    piece->data + piece->length - std::min(piece->length, kPieceStartHistory),
                    piece->data + piece->length);
    if (m_recent.size() > kPieceStartHistory)
        m_recent.erase(m_recent.begin(),
                       m_recent.end() - static_cast<ptrdiff_t>(kPieceStartHistory));
    // A piece of at least one record replaces the tail. A shorter one is appended and the front
    // trimmed: with 24-byte records, a full tail and a 10-byte piece, the oldest 10 bytes go.
    if (piece->length >= m_recordSize) {
        m_tail.assign(piece->data + piece->length - m_recordSize, piece->data + piece->length);
    } else {
        m_tail.insert(m_tail.end(), piece->data, piece->data + piece->length);
        if (m_tail.size() > m_recordSize)
            m_tail.erase(m_tail.begin(), m_tail.end() - static_cast<ptrdiff_t>(m_recordSize));
    }
    m_ended = piece->last;
    m_pieces.push_back(piece);
    const size_t recordSize = m_recordSize;
    const size_t groupBytes = m_groupRecords * m_recordSize;
    if (m_mapped)
        piece->map.reset(new DeflateMap);
    auto work = [piece, recordSize, groupBytes] {
        try {
            // Deflated into the thread's buffer (its pages already mapped), then copied once:
            // what is kept holds no spare room.
            thread_local std::vector<uint8_t> made;
            // Clearing keeps the capacity, which the next piece on this thread reuses.
            made.clear();
            if (groupBytes) {
                DeflateRecordGroups(piece->data, piece->length, piece->history.data(),
                                    piece->history.size(), recordSize, piece->last, made,
                                    groupBytes, piece->marks);
                piece->marks.shrink_to_fit();
            } else if (piece->map) {
                DeflateRecords(piece->data, piece->length, piece->history.data(),
                               piece->history.size(), recordSize, piece->last, made, *piece->map);
            } else {
                DeflateRecords(piece->data, piece->length, piece->history.data(),
                               piece->history.size(), recordSize, piece->last, made);
            }
            piece->out.assign(made.begin(), made.end());
            // A buffer grown by a piece far larger than the usual ones is given back.
            if (made.capacity() > 4 * kDeflatePieceBytes)
                std::vector<uint8_t>().swap(made);
            // Must come before the raw bytes are released below. Each piece has a checksum of its
            // own, which finish combines.
            piece->adler = adlerOf(piece->data, piece->length);
            piece->ok = true;
        } catch (...) {
            piece->ok = false;
        }
        // The raw bytes go whether or not deflating worked; for a view, just the pointer is
        // dropped and the caller's buffer is left alone.
        std::vector<uint8_t>().swap(piece->owned);
        piece->ownedArray.reset();
        piece->data = nullptr;
    };
    if (!m_pool) {
        work();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Counted before the task is submitted: a quick worker could otherwise decrement the count
        // first and wrap it below zero.
        ++m_pending;
    }
    m_pool->submit([this, work] {
        work();
        std::lock_guard<std::mutex> lock(m_mutex);
        // Notified under the lock, so that a waiter cannot see zero and let the stream be
        // destroyed before the notification is done.
        if (--m_pending == 0)
            m_done.notify_all();
    });
}

size_t RecordStream::pieceSizeFor(size_t length) {
    // A whole number of 64 bytes, so that every piece starts on a record (of any size dividing
    // 64) as the deflater counts them from the piece's start.
    return std::min(kDeflatePieceBytes, std::max(kSmallestPieceBytes, length / 32 / 64 * 64));
}

// 1,000,000 bytes give pieces of 31232 (1,000,000 / 32 = 31250, rounded down to a multiple of 64):
// 32 full pieces and a last one of 576. When the length divides evenly, the last piece is empty
// and merely ends the stream.
void RecordStream::addAll(const uint8_t* data, size_t length) {
    const size_t piece = pieceSizeFor(length);
    size_t offset = 0;
    while (length - offset >= piece) {
        addView(data + offset, piece, false);
        offset += piece;
    }
    addView(data + offset, length - offset, true);
}

// Helps with queued tasks until the count is zero or the queue is empty, then sleeps while other
// threads finish the pieces they took. Without a pool nothing is ever pending and it returns at
// once.
void RecordStream::wait() {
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
    std::unique_lock<std::mutex> lock(m_mutex);
    m_done.wait(lock, [this] { return m_pending == 0; });
}

bool RecordStream::pieceOk(size_t i) const {
    return m_pieces[i]->ok;
}

size_t RecordStream::pieceLength(size_t i) const {
    return m_pieces[i]->length;
}

const std::vector<uint8_t>& RecordStream::pieceBytes(size_t i) const {
    return m_pieces[i]->out;
}

const std::vector<GroupMark>& RecordStream::pieceMarks(size_t i) const {
    return m_pieces[i]->marks;
}

const DeflateMap* RecordStream::pieceMap(size_t i) const {
    return m_pieces[i]->map.get();
}

// Sums the lengths of the pieces before each start: pieces deflated to 100 and 80 bytes put the
// second start at 100 and the third at 180. Must be called before finish, which empties the piece
// list.
std::vector<PieceStart> RecordStream::pieceStarts() const {
    std::vector<PieceStart> starts;
    uint64_t raw = 0, deflated = 0;
    for (size_t i = 0; i + 1 < m_pieces.size() && m_pieces[i]->ok; ++i) {
        raw += m_pieces[i]->length;
        deflated += m_pieces[i]->out.size();
        starts.push_back(PieceStart{raw, deflated, m_pieces[i + 1]->before});
    }
    return starts;
}

bool RecordStream::finish(StoredBytes& out) {
    wait();
    out.parts.clear();
    if (!m_ended)
        return false;
    // Checked for all pieces before any is moved, so a failure leaves the pieces in place and out
    // empty.
    for (const auto& piece : m_pieces) {
        if (!piece->ok)
            return false;
    }
    // The header of a stream with a 32 KiB window, and the default level's flag (the level
    // field is advisory).
    out.parts.push_back({0x78, 0x9C});
    uLong adler = adler32(0, nullptr, 0);
    for (const auto& piece : m_pieces) {
        // Combining needs the raw length of the piece appended, and the pieces in stream order.
        adler = adler32_combine(adler, piece->adler, static_cast<z_off_t>(piece->length));
        out.parts.push_back(std::move(piece->out));
    }
    m_pieces.clear();
    std::vector<uint8_t> trailer;
    // Highest byte first, as zlib's trailer requires: 0x11223344 is written 11 22 33 44.
    for (int shift = 24; shift >= 0; shift -= 8)
        trailer.push_back(static_cast<uint8_t>(adler >> shift));
    out.parts.push_back(std::move(trailer));
    return true;
}

bool DeflateText(const uint8_t* data, size_t length, std::vector<uint8_t>& out) {
    z_stream stream{};
    if (deflateInit(&stream, Z_DEFAULT_COMPRESSION) != Z_OK)
        return false;
    // Room for the bound on the deflated size and a little more, so that growing in the loop is
    // the exception.
    out.resize(deflateBound(&stream, static_cast<uLong>(length)) + 16);
    stream.next_in = const_cast<Bytef*>(data);
    size_t left = length;
    int status = Z_OK;
    while (status == Z_OK) {
        // zlib counts input and output in uInt, so larger buffers are passed in steps; next_in is
        // set once, as deflate advances it itself.
        const uInt chunk =
            static_cast<uInt>(std::min<size_t>(left, std::numeric_limits<uInt>::max()));
        stream.avail_in = chunk;
        if (stream.total_out >= out.size())
            out.resize(out.size() * 2);
        stream.next_out = out.data() + stream.total_out;
        stream.avail_out = static_cast<uInt>(
            std::min<size_t>(out.size() - stream.total_out, std::numeric_limits<uInt>::max()));
        // Z_FINISH is given only with the last of the input. Empty input takes this path at once
        // and still yields a valid stream.
        status = deflate(&stream, chunk == left ? Z_FINISH : Z_NO_FLUSH);
        left -= chunk - stream.avail_in;
        // This status means that no progress was possible, not that the stream is broken; the loop
        // goes on with fresh room.
        if (status == Z_BUF_ERROR)
            status = Z_OK;
    }
    const bool ok = status == Z_STREAM_END;
    out.resize(ok ? stream.total_out : 0);
    deflateEnd(&stream);
    return ok;
}

}  // namespace QzIndexer
