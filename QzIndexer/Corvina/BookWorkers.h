// Corvina's books side by side: worker processes (Corvina started again as a book worker), each
// with its own native stack and document kit, doing one book's tasks at a time while the run
// goes on in the main process, which relays their statuses as its own. A worker is started for a
// book and ends after it, so a book's memory goes with its worker; books start only while what
// the workers are expected to hold together stays within what the largest book takes alone
// (BookMemoryBudget.h) and under the memory setting. A worker that ends before its book is done
// (a crash) costs that book only: its in-progress marker stays, as after a crash of a single
// indexer. When workers cannot be started at all, the books are done in this process. A book
// of no expectation, which has the memory and so the cores to itself (the first, of which
// nothing is known yet), goes to two workers side by side: one draws its page images, the other
// writes its extras cache and index as a whole book's worker does and puts the index in place
// once the page images are made; the book's statuses are still relayed in a book's order, a
// crash of either part costs the book, and the budget learns what the larger part took. The kit
// has one lock in a process, which the page images hold for their whole task, so the two parts
// of a book can only go side by side in two processes.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BookMemoryBudget.h"
#include "IndexerStatus.h"
#include "IndexingStack.h"

namespace Corvina {

// In the environment of every book worker, which therefore never starts workers of its own:
// whatever its command turns out to be, a worker can never fan out into more workers.
extern const char kBookWorkerMarker[];

struct WorkerSettings {
    unsigned books = 1;                // at once; 1 keeps every book in the indexer's own thread
    uint64_t memoryBudget = 0;         // the most bytes the workers may hold together
    uint64_t memoryFloor = 0;          // what they may hold together whatever the largest book took
    std::vector<std::string> command;  // the worker program and its first arguments
    // A book of no expectation (it runs alone) goes to two workers: its page images, the rest.
    bool pageImagesBeside = false;
};

// The settings of a run: the books at once (QzIndexer::BooksAtOnce with Corvina's Info.plist
// "Books At Once") and "Indexing Memory MiB" (0 or missing: a quarter of the machine's memory),
// overridden by QZ_INDEXER_MEMORY_MIB when it holds a positive number; the floor 128 MiB, or
// QZ_INDEXER_FLOOR_MIB when it holds a whole number; page images beside when
// QZ_INDEXER_IMAGES_BESIDE is "1" (no command).
WorkerSettings WorkerSettingsForRun();

class BookWorkers : public QzIndexer::BookRunner {
  public:
    using Report = std::function<void(IndexerStatus, const std::string&)>;
    // inProcess does a book here when no worker can be had (the driver's own tasks).
    using InProcess =
        std::function<bool(const std::string& ean, bool force, std::vector<std::string>* skipped)>;
    BookWorkers(WorkerSettings settings, Report report, InProcess inProcess);
    ~BookWorkers() override;
    BookWorkers(const BookWorkers&) = delete;
    BookWorkers& operator=(const BookWorkers&) = delete;

    void Run(const std::string& ean, bool force, uint64_t bytes, const std::string& kind) override;
    std::vector<Outcome> Finish() override;
    void Stop() override;
    bool Work(QzIndexer::WorkProgress* work) const override;

    // The most memory of their own (not the shared pages of files) the workers held together,
    // as sampled, in bytes.
    uint64_t peakMemory() const;

  private:
    struct Worker {
        pid_t pid = -1;
        int requests = -1;  // to the worker; open after its book's request for part 'X' only
        int replies = -1;   // from it
        std::string pending;
        std::string ean;  // of the book under way; empty once done
        bool force = false;
        uint64_t bytes = 0;            // of the book's file
        std::string kind;              // its MIME type
        uint64_t expected = 0;         // the memory it was expected to take
        uint64_t baseline = 0;         // its own memory before the book, as it said
        uint64_t highest = 0;          // the most of its own memory seen
        bool heard = false;            // it wrote a line
        bool letGo = false;            // killed as its book's other part ended early
        QzIndexer::WorkProgress work;  // where it last said it was
        // A book in two workers: both have the book's number; part 'X' does all its tasks but
        // the page images, part 'T' those ('B': the whole book in one worker).
        uint64_t book = 0;
        char part = 'B';
        uint64_t partnerPeak = 0;  // what the other part took at most, when it ended first
        // Part 'X': its extras statuses are relayed (the other part's wait for that); the other
        // part is done (its own statuses after the extras wait for that), and the statuses held.
        bool extrasPassed = false;
        bool imagesDone = false;
        std::vector<IndexerStatus> imageStatuses;
        std::vector<IndexerStatus> later;
        std::vector<IndexerStatus> after;  // part 'T': those of part 'X', once that is gone
    };

    bool spawn(Worker& worker);
    void readReplies();
    // Under m_mutex: a line from a worker; false when the worker is to be let go.
    bool handleLine(Worker& worker, const std::string& line);
    void endWorker(size_t index, bool finished);
    // Under m_mutex: the workers' own memory together now, kept as each one's highest and the
    // run's.
    uint64_t sampleWorkers();
    bool admits(uint64_t expected) const;  // under m_mutex
    void wake();
    // Under m_mutex: the other part of the worker's book, while on it; null when none.
    Worker* partnerOf(const Worker& worker);
    // Under m_mutex: a worker's status, relayed in its book's order.
    void relay(Worker& worker, IndexerStatus status);
    void passExtras(Worker& extras);
    // made: the page images were made (or never began), so the book's index may go in place.
    void imagesEnded(Worker& images, bool made);
    void extrasEnded(Worker& extras);

    WorkerSettings m_settings;
    Report m_report;
    InProcess m_inProcess;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Worker> m_workers;  // each busy with one book
    std::vector<Outcome> m_outcomes;
    // Books whose worker ended without a word: done in this process when the run is finished.
    std::vector<std::pair<std::string, bool>> m_unstarted;
    BookMemoryBudget m_budget;  // under m_mutex
    bool m_stopping = false;
    bool m_closing = false;
    unsigned m_failedStarts = 0;
    uint64_t m_peak = 0;
    uint64_t m_bookPeak = 0;  // the most one book's workers took, its two parts together
    uint64_t m_booksStarted = 0;
    int m_wake[2] = {-1, -1};
    std::thread m_reader;
};

// The body of "corvina --book-worker IN OUT": the stack started, then one book per request line
// read from IN ("B <ean>", "F <ean>" for the forced retry, "T <ean>" for its page images only,
// "X <ean>" for all its tasks but those, which then waits before it puts the index in place
// for "G" (the page images are made) or "S" (the run stops), and leaves it out at the end of
// IN), its statuses and its end written to
// OUT (first "R <KiB>", its resident memory once started, before any book; then "S <status>
// <ean>", "D <ean> <installed 0|1> <skipped 0|1>", and while a task is under way "P <ean> <task>
// <done> <of>" a few times a second). Ends at the end of IN; SIGTERM stops the book under way.
int RunBookWorker(int in, int out, QzIndexer::IndexingStack& stack);

}  // namespace Corvina
