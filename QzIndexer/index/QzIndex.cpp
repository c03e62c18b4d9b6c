#include "QzIndex.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <string_view>

#include "ChapterLookup.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "sections are stored as the memory of a little-endian machine holds them");

namespace QzIndexer {
namespace {

constexpr size_t kBlockPositions = kDeflatePieceBytes / sizeof(dpdoc::PagePosition);
static_assert(kDeflatePieceBytes % sizeof(dpdoc::PagePosition) == 0, "whole positions a piece");
constexpr size_t kBatchUnits = 16384;
constexpr size_t kCancelStride = 65536;

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void appendNames(std::vector<uint8_t>& raw, const std::vector<std::string>& names) {
    size_t total = 0;
    for (const std::string& name : names) total += std::strlen(name.c_str()) + 1;
    raw.reserve(total);
    for (const std::string& name : names) {
        // A name is written up to a NUL it may hold: the section's names end at NULs.
        const char* text = name.c_str();
        raw.insert(raw.end(), text, text + std::strlen(text) + 1);
    }
}

}  // namespace

// The distinct units, numbered in order of first occurrence, in an open-addressing table.
class QzIndex::Dictionary {
  public:
    Dictionary() : m_slots(1 << 12, 0), m_mask((1 << 12) - 1) {}

    uint32_t add(const char* text, size_t length) {
        uint64_t hash = 1469598103934665603ull;
        for (size_t i = 0; i < length; ++i) {
            hash ^= static_cast<unsigned char>(text[i]);
            hash *= 1099511628211ull;
        }
        size_t slot = static_cast<size_t>(hash) & m_mask;
        for (;;) {
            uint32_t entry = m_slots[slot];
            if (entry == 0)
                break;
            uint32_t id = entry - 1;
            if (m_hashes[id] == hash && length == m_offsets[id + 1] - m_offsets[id] &&
                std::memcmp(m_arena.data() + m_offsets[id], text, length) == 0) {
                ++counts[id];
                return id;
            }
            slot = (slot + 1) & m_mask;
        }
        uint32_t id = static_cast<uint32_t>(m_hashes.size());
        m_arena.insert(m_arena.end(), text, text + length);
        m_offsets.push_back(m_arena.size());
        m_hashes.push_back(hash);
        counts.push_back(1);
        m_slots[slot] = id + 1;
        if (m_hashes.size() * 2 > m_slots.size())
            grow();
        return id;
    }

    size_t size() const { return m_hashes.size(); }
    std::string_view word(uint32_t id) const {
        return std::string_view(m_arena.data() + m_offsets[id], m_offsets[id + 1] - m_offsets[id]);
    }
    size_t bytes() const { return m_arena.size(); }

    std::vector<uint32_t> occurrenceWords;
    std::vector<uint32_t> counts;

  private:
    void grow() {
        std::vector<uint32_t> slots(m_slots.size() * 2, 0);
        size_t mask = slots.size() - 1;
        for (uint32_t id = 0; id < m_hashes.size(); ++id) {
            size_t slot = static_cast<size_t>(m_hashes[id]) & mask;
            while (slots[slot] != 0) slot = (slot + 1) & mask;
            slots[slot] = id + 1;
        }
        m_slots.swap(slots);
        m_mask = mask;
    }

    std::vector<char> m_arena;
    std::vector<size_t> m_offsets{0};
    std::vector<uint64_t> m_hashes;
    std::vector<uint32_t> m_slots;
    size_t m_mask;
};

QzIndex::QzIndex(WorkerPool* pool, const std::atomic<bool>* cancel)
    : m_pool(pool),
      m_cancel(cancel),
      m_positions(pool),
      m_postings(pool),
      m_batch(new Batch),
      m_dictionary(new Dictionary) {
    if (m_pool)
        m_worker = std::thread([this] { dictionaryThread(); });
}

QzIndex::~QzIndex() {
    if (m_worker.joinable()) {
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            m_closing = true;
        }
        m_queueChanged.notify_all();
        m_worker.join();
    }
    m_positions.wait();
    m_postings.wait();
}

void QzIndex::addUnit(const char* text, size_t length, const dpdoc::PagePosition& before) {
    const void* nul = std::memchr(text, 0, length);
    if (nul)
        length = static_cast<size_t>(static_cast<const char*>(nul) - text);
    if (m_inBlock == 0)
        m_blocks.emplace_back(new dpdoc::PagePosition[kBlockPositions]);
    m_blocks.back()[m_inBlock] = before;
    if (++m_inBlock == kBlockPositions) {
        m_positions.add(reinterpret_cast<const uint8_t*>(m_blocks.back().get()), kDeflatePieceBytes,
                        false);
        m_inBlock = 0;
    }
    ++m_occurrences;
    m_batch->bytes.insert(m_batch->bytes.end(), text, text + length);
    m_batch->ends.push_back(static_cast<uint32_t>(m_batch->bytes.size()));
    if (m_batch->ends.size() == kBatchUnits)
        sendBatch();
}

void QzIndex::sendBatch() {
    if (m_batch->ends.empty())
        return;
    if (!m_pool) {
        numberBatch(*m_batch);
        m_batch->bytes.clear();
        m_batch->ends.clear();
        return;
    }
    std::unique_ptr<Batch> next;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_queue.push_back(std::move(m_batch));
    }
    m_queueChanged.notify_one();
    next.reset(new Batch);
    next->bytes.reserve(kBatchUnits * 8);
    next->ends.reserve(kBatchUnits);
    m_batch = std::move(next);
}

void QzIndex::dictionaryThread() {
    for (;;) {
        std::unique_ptr<Batch> batch;
        {
            std::unique_lock<std::mutex> lock(m_queueMutex);
            m_queueChanged.wait(lock, [this] { return m_closing || !m_queue.empty(); });
            if (m_queue.empty())
                return;
            batch = std::move(m_queue.front());
            m_queue.pop_front();
        }
        numberBatch(*batch);
    }
}

void QzIndex::numberBatch(const Batch& batch) {
    if (m_dictionaryFailed)
        return;
    try {
        uint32_t start = 0;
        for (uint32_t end : batch.ends) {
            m_dictionary->occurrenceWords.push_back(
                m_dictionary->add(batch.bytes.data() + start, end - start));
            start = end;
        }
    } catch (const std::bad_alloc&) {
        m_dictionaryFailed = true;
    }
}

uint64_t QzIndex::fileSize() const {
    uint64_t total = kHeaderSize;
    for (const auto& section : m_sections) total += section.size();
    return total;
}

QzIndex::Outcome QzIndex::endUnits() {
    if (m_unitsEnded)
        return m_unitsOutcome;
    m_unitsEnded = true;
    m_unitsOutcome = numberAndPost();
    return m_unitsOutcome;
}

QzIndex::Outcome QzIndex::numberAndPost() {
    double start = now();
    sendBatch();
    if (m_worker.joinable()) {
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            m_closing = true;
        }
        m_queueChanged.notify_all();
        m_worker.join();
    }
    double numbered = now();
    m_split.dictionary = numbered - start;
    if (cancelled())
        return Outcome::Cancelled;
    if (m_dictionaryFailed)
        return Outcome::OutOfMemory;

    try {
        m_positions.add(
            m_inBlock ? reinterpret_cast<const uint8_t*>(m_blocks.back().get()) : nullptr,
            m_inBlock * sizeof(dpdoc::PagePosition), true);

        const Dictionary& dictionary = *m_dictionary;
        const uint32_t words = static_cast<uint32_t>(dictionary.size());
        if (m_occurrences >= 0xFFFFFFFFull || dictionary.bytes() + words > 0xFFFFFFFFull)
            return Outcome::TooLarge;
        const uint32_t occurrences = static_cast<uint32_t>(m_occurrences);

        // Section 1: the units in byte order.
        std::vector<uint32_t> order(words);
        for (uint32_t id = 0; id < words; ++id) order[id] = id;
        std::sort(order.begin(), order.end(), [&dictionary](uint32_t a, uint32_t b) {
            return dictionary.word(a) < dictionary.word(b);
        });
        if (cancelled())
            return Outcome::Cancelled;
        std::vector<uint8_t>& words1 = m_sections[0];
        words1.reserve(dictionary.bytes() + words);
        for (uint32_t id : order) {
            std::string_view word = dictionary.word(id);
            words1.insert(words1.end(), word.begin(), word.end());
            words1.push_back(0);
        }
        m_wordsSize = static_cast<uint32_t>(words1.size());
        XorEncryptDecrypt(words1.data(), words1.size(), kScramblingKey);

        // Section 2: per unit in that order its count and occurrences, which come out
        // ascending from one pass in reading order.
        std::vector<uint32_t> next(words);
        std::vector<uint8_t>& raw2 = m_raw[1];
        raw2.resize((static_cast<size_t>(words) + occurrences) * 4);
        auto* postings = reinterpret_cast<uint32_t*>(raw2.data());
        size_t at = 0;
        for (uint32_t id : order) {
            postings[at] = dictionary.counts[id];
            next[id] = static_cast<uint32_t>(at + 1);
            at += 1 + dictionary.counts[id];
        }
        for (uint32_t k = 0; k < occurrences; ++k) {
            if (k % kCancelStride == 0 && cancelled())
                return Outcome::Cancelled;
            postings[next[dictionary.occurrenceWords[k]]++] = k;
        }
        m_postings.addAll(raw2.data(), raw2.size());
        m_split.sections = now() - numbered;
        return Outcome::Done;
    } catch (const std::bad_alloc&) {
        return Outcome::OutOfMemory;
    }
}

QzIndex::Outcome QzIndex::finish(const BookFacts& book) {
    Outcome units = endUnits();
    if (units != Outcome::Done)
        return units;
    double start = now();
    try {
        const uint32_t words = static_cast<uint32_t>(m_dictionary->size());
        const uint32_t occurrences = static_cast<uint32_t>(m_occurrences);

        // Section 6: each occurrence's chapter.
        ChapterLookup chapters(book.chapterPositions);
        std::vector<uint8_t>& raw6 = m_raw[5];
        raw6.resize(static_cast<size_t>(occurrences) * 4);
        auto* chapterOf = reinterpret_cast<uint32_t*>(raw6.data());
        for (uint32_t k = 0; k < occurrences; ++k) {
            if (k % kCancelStride == 0 && cancelled())
                return Outcome::Cancelled;
            int chapter = chapters.chapterOf(m_blocks[k / kBlockPositions][k % kBlockPositions]);
            chapterOf[k] = chapter < 0 ? kNoChapter : static_cast<uint32_t>(chapter);
        }
        PieceStream stream6(m_pool);
        stream6.addAll(raw6.data(), raw6.size());

        appendNames(m_raw[3], book.pageNames);
        appendNames(m_raw[4], book.chapterNames);
        PieceStream stream4(m_pool);
        stream4.addAll(m_raw[3].data(), m_raw[3].size());
        PieceStream stream5(m_pool);
        stream5.addAll(m_raw[4].data(), m_raw[4].size());
        double built = now();
        m_split.sections += built - start;

        bool deflated = m_positions.finish(m_sections[2]) && m_postings.finish(m_sections[1]) &&
                        stream4.finish(m_sections[3]) && stream5.finish(m_sections[4]) &&
                        stream6.finish(m_sections[5]);
        m_split.deflate = now() - built;
        for (auto& raw : m_raw) std::vector<uint8_t>().swap(raw);
        if (!deflated)
            return Outcome::OutOfMemory;
        if (cancelled())
            return Outcome::Cancelled;
        if (fileSize() > 0xFFFFFFFFull)
            return Outcome::TooLarge;

        m_header = DataSet();
        m_header.set(DataSet::kFirstSectionOffset, static_cast<uint32_t>(kHeaderSize));
        m_header.set(DataSet::kFirstOccurrence, 0);
        m_header.set(DataSet::kLastOccurrence, occurrences - 1);
        m_header.setLastChunk(true);
        m_header.set(DataSet::kDocumentType,
                     book.reflowable ? kDocumentTypeReflowable : kDocumentTypeFixed);
        m_eanFits = m_header.setEan(book.ean);
        m_header.set(DataSet::kWordCount, words);
        m_header.set(DataSet::kWordsSize, m_wordsSize);
        m_header.set(DataSet::kOccurrenceCount, occurrences);
        m_header.set(DataSet::kPostingsSize, static_cast<uint32_t>(m_sections[1].size()));
        m_header.set(DataSet::kPositionsSize, static_cast<uint32_t>(m_sections[2].size()));
        m_header.set(DataSet::kPageNameCount, static_cast<uint32_t>(book.pageNames.size()));
        m_header.set(DataSet::kPageNamesSize, static_cast<uint32_t>(m_sections[3].size()));
        m_header.set(DataSet::kChapterNameCount, static_cast<uint32_t>(book.chapterNames.size()));
        m_header.set(DataSet::kChapterNamesSize, static_cast<uint32_t>(m_sections[4].size()));
        m_header.set(DataSet::kChaptersSize, static_cast<uint32_t>(m_sections[5].size()));
        m_header.set(DataSet::kChecksum, m_header.computeChecksum());
        m_header.set(DataSet::kSectionTotal, static_cast<uint32_t>(fileSize() - kHeaderSize));
        return Outcome::Done;
    } catch (const std::bad_alloc&) {
        return Outcome::OutOfMemory;
    }
}

}  // namespace QzIndexer
