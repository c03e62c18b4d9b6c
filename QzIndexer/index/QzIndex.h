// The in-memory index of one chunk while a book is walked, and the chunk's stored form.
//
// The walk thread only appends units and positions. Positions are deflated in fixed pieces as
// they fill (on the worker pool when there is one) and kept deflated, in groups of 64 that
// inflate alone, with the last position of each group. The chapter of each unit comes as the walk
// goes when the contents entries' pages are known before it (ChaptersAhead); otherwise it is found
// from those groups, only a group that holds the start of a chapter inflated again (or, in a book
// with at most 2 MiB of positions, read from the raw pieces kept beside the deflated ones). Units
// are numbered in batches by an open-addressing dictionary, on a thread of its own when there is
// a pool. The rest is built when the walk ends. The bytes never depend on the thread count.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ChaptersAhead.h"
#include "IndexSource.h"
#include "Kit.h"
#include "QzIndexFile.h"
#include "SliceDeflate.h"
#include "VersionRecord.h"

namespace QzIndexer {

// What the chunk holds besides the units.
struct BookFacts {
    std::string ean;
    bool reflowable = false;
    std::vector<std::string> chapterNames;
    std::vector<std::string> pageNames;
    // Where the chapters start, in the order of their names.
    std::vector<dpdoc::PagePosition> chapterPositions;
};

class QzIndex {
  public:
    // Without a pool everything runs on the calling thread. cancel, when given, is tested in
    // every loop of finish().
    QzIndex(WorkerPool* pool, const std::atomic<bool>* cancel);
    ~QzIndex();
    QzIndex(const QzIndex&) = delete;
    QzIndex& operator=(const QzIndex&) = delete;

    // Before the first unit: the chapter of each unit is then found as it comes, from entries
    // placed once the walk reaches their pages (ChaptersAhead), and kept unless the book's
    // entries at finish differ from those, when they are found again from the positions.
    void placeChaptersAhead(const std::vector<double>& pages,
                            std::function<bool(size_t, dpdoc::PagePosition&)> placer);
    // A unit in reading order (cut at a NUL byte, which the word section cannot hold, and at
    // kMaxUnitBytes: a book's text is outside input, and lengths are kept in 32 bits).
    static constexpr size_t kMaxUnitBytes = size_t(16) << 20;
    void addUnit(const char* text, size_t length, const dpdoc::PagePosition& before);
    // addUnit for each unit the source gives until it has no more or cancel is set, each
    // unit's page then stored in walkPage (for progress). One loop here, rather than a call per
    // unit: a unit's own work is a few dozen instructions.
    void addUnitsFrom(IndexSource& source, const std::atomic<bool>& cancel,
                      std::atomic<double>& walkPage);
    uint64_t occurrenceCount() const { return m_occurrences; }

    enum class Outcome { Done, Cancelled, OutOfMemory, TooLarge };
    // After the last unit: numbers the units and starts deflating what depends only on them,
    // so that it runs while the caller gathers the book's names. finish calls it when the
    // caller did not.
    Outcome endUnits();
    // Builds the header and the six stored sections. An EAN too long for the header leaves
    // the field zero (eanFits() false).
    Outcome finish(const BookFacts& book);

    const DataSet& header() const { return m_header; }
    // Stored section 1..6.
    const StoredBytes& section(int number) const { return m_sections[number - 1]; }
    uint64_t fileSize() const;
    bool eanFits() const { return m_eanFits; }
    // After finish: whether each unit's chapter was kept as the walk found it (placed ahead).
    bool chaptersCameAhead() const { return m_chaptersCameAhead; }
    uint32_t wordCount() const { return m_header.get(DataSet::kWordCount); }
    // After finish: the places a reader can start the postings, positions and chapters at, where
    // their pieces start (the points of a record's chunk).
    const VersionRecord::Chunk& sectionPoints() const { return m_points; }

    // Seconds spent in finish: waiting for the dictionary, building the raw sections,
    // waiting for deflate.
    struct Split {
        double dictionary = 0, sections = 0, deflate = 0;
    };
    const Split& split() const { return m_split; }

  private:
    struct Batch {
        static constexpr size_t kUnits = 16384;
        // A batch ends sooner when its bytes reach this: a book of very long units holds no
        // more.
        static constexpr size_t kBytes = size_t(1) << 20;
        Batch();
        // The units' bytes up to filled, then room (not initialised: only what is written is
        // read). The room past filled is always eight bytes for each unit still to come and
        // sixteen more, so that a short unit goes in as one store with no check of the room,
        // and the numbering loads a whole word from any unit's start.
        std::unique_ptr<char[]> bytes;
        size_t room = 0;
        size_t filled = 0;
        // Where each of the count units ends in bytes.
        std::unique_ptr<uint32_t[]> ends;
        size_t count = 0;
        bool full() const { return count == kUnits || filled >= kBytes; }
        // shortLoad: the eight bytes from text may be read (as an IndexSource's unit of up to
        // eight bytes may), so that such a unit is one load.
        template <bool shortLoad>
        void append(const char* text, size_t length);
        void appendLong(const char* text, size_t length);
    };
    class Dictionary;
    class ChapterPieces;

    // Where the next unit's position goes: its slot in the piece being filled (there is always
    // one until the units end: a piece is made as the one before is handed on).
    dpdoc::PagePosition& nextSlot();
    // The unit whose position stands in nextSlot().
    template <bool shortLoad>
    void placed(const char* text, size_t length);
    void endGroup();
    // The last position of a group kept, the group's first too for the first.
    void groupEnds();
    void endPositionPiece(bool last);
    // Stops keeping the raw positions: those kept go once the stream no longer reads them.
    void dropRawPositions();
    // Numbers the batch here without a pool, else sends it to the dictionary thread.
    void endBatch();
    void sendBatch();
    void dictionaryThread();
    void numberBatch(const Batch& batch);
    Outcome numberAndPost();
    Outcome buildChapters(const BookFacts& book, RecordStream& stream);
    bool cancelled() const { return m_cancel && m_cancel->load(std::memory_order_relaxed); }

    WorkerPool* m_pool;
    const std::atomic<bool>* m_cancel;
    uint64_t m_occurrences = 0;

    // The positions piece being filled. Positions are deflated in groups that inflate alone;
    // of each group the last position is kept, and whether no position of it is below the
    // one before it.
    // Not cleared: filled a position at a time, each where the source puts it.
    std::unique_ptr<uint8_t[]> m_piece;
    size_t m_inPiece = 0;
    dpdoc::PagePosition m_firstPosition{};
    // Below no position (the first unit is below none), then the last unit's.
    dpdoc::PagePosition m_lastPosition{-std::numeric_limits<double>::infinity(), 0, 0};
    bool m_rising = true;
    std::vector<dpdoc::PagePosition> m_groupLast;
    std::vector<bool> m_groupRising;
    RecordStream m_positions;
    // A small book's position pieces, deflated where they lie (all or none of them): the raw
    // positions are held once, not beside a copy.
    struct RawPiece {
        std::unique_ptr<uint8_t[]> bytes;
        size_t length = 0;
    };
    std::vector<RawPiece> m_rawPositions;
    size_t m_rawPositionBytes = 0;
    bool m_keepRawPositions = true;
    RecordStream m_postings;
    // Section 2 raw, until the postings stream is finished (not cleared: every value is written).
    std::unique_ptr<uint8_t[]> m_rawPostings;
    size_t m_rawPostingsSize = 0;
    VersionRecord::Chunk m_points;
    bool m_unitsEnded = false;
    Outcome m_unitsOutcome = Outcome::Done;

    // The chapter of each unit as it came, when the entries were placed ahead.
    std::unique_ptr<ChaptersAhead> m_ahead;
    std::unique_ptr<RecordStream> m_aheadStream;
    std::unique_ptr<ChapterPieces> m_aheadPieces;

    Batch m_batch;  // the one being filled (a member: the walk reaches it without a load)
    std::unique_ptr<Dictionary> m_dictionary;
    std::mutex m_queueMutex;
    std::condition_variable m_queueChanged;
    std::deque<std::unique_ptr<Batch>> m_queue;
    bool m_closing = false;
    bool m_dictionaryFailed = false;  // written by the dictionary thread before it ends
    std::thread m_worker;

    DataSet m_header;
    bool m_eanFits = true;
    bool m_chaptersCameAhead = false;
    uint32_t m_wordsSize = 0;
    StoredBytes m_sections[6];
    Split m_split;
};

}  // namespace QzIndexer
