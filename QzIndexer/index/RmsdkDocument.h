// Builds one book's index file.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "IndexSource.h"
#include "IndexerStatus.h"
#include "QzIndex.h"

namespace QzIndexer {

class WorkerPool;

class RmsdkDocument {
  public:
    // The book of an EAN, or null when it cannot be loaded.
    using SourceOpener = std::function<std::unique_ptr<IndexSource>(const std::string& ean)>;
    // The same, with the reason in words in *why (never null) when it cannot.
    using BookOpener =
        std::function<std::unique_ptr<IndexSource>(const std::string& ean, std::string* why)>;
    using StatusCallback = std::function<void(IndexerStatus status, const std::string& param)>;

    RmsdkDocument();
    ~RmsdkDocument();
    RmsdkDocument(const RmsdkDocument&) = delete;
    RmsdkDocument& operator=(const RmsdkDocument&) = delete;

    void setSourceOpener(SourceOpener opener);
    void setBookOpener(BookOpener opener) { m_opener = std::move(opener); }
    void setStatusCallback(StatusCallback callback) { m_status = std::move(callback); }
    // Threads that number and deflate beside the walk: 0 none (everything on the calling
    // thread), kDefaultWorkerThreads (the default) the available cores less one, at most 2.
    static constexpr unsigned kDefaultWorkerThreads = ~0u;
    void setWorkerThreads(unsigned threads);
    // Deflates on a pool shared with other writers instead (not owned; null: its own again).
    void setWorkerPool(WorkerPool* pool) { m_sharedPool = pool; }

    // Makes a build in progress give up at its next test; returns at once. Any thread.
    void shutdown() { m_cancel.store(true, std::memory_order_relaxed); }

    // Builds the index of the book at path, whose folder must exist. True only when every byte
    // reached the file, which was flushed, synced and closed at the size its header gives, and
    // no shutdown came. A failed build leaves what it wrote at path: callers install the file
    // (rename it into place) only after true.
    bool createIndex(const std::string& path, const std::string& ean);
    // Why the last createIndex gave false, in words ("the book needs a password", "the index
    // could not be written: No space left on device"); empty after a success or a shutdown.
    const std::string& failure() const { return m_failure; }
    // How far the build under way has walked: the page position reached and the book's page
    // count (0 when unknown). Any thread.
    void progress(double& page, double& pages) const {
        page = m_walkPage.load(std::memory_order_relaxed);
        pages = m_walkPages.load(std::memory_order_relaxed);
    }
    // Writes the book's extras cache (status 9 once the book is open).
    void createExtrasCache(const std::string& ean);

    // Seconds of the last build's phases, for the benchmark.
    struct Report {
        double open = 0, walk = 0, names = 0, write = 0, release = 0, sync = 0;
        QzIndex::Split finish;
        uint64_t occurrences = 0;
        bool chaptersAhead = false;  // each unit's chapter found as the walk gave it
        uint32_t words = 0;
        uint64_t sectionBytes[6] = {};
    };
    const Report& lastReport() const { return m_report; }
    // After a createIndex that succeeded: the record of the file written, for the caller to keep
    // beside it once it is in place (KeepWrittenVersionRecord).
    const VersionRecord& writtenRecord() const { return m_written; }

  private:
    // Builds and writes the file; true with the file left open (m_pendingFd) for completeFile.
    bool build(const std::string& path, const std::string& ean, IndexSource& source, int fd);
    // After the written file's sync (syncError: its errno, 0 when it succeeded), checks its
    // size and closes it.
    bool completeFile(const std::string& path, int fd, uint64_t size, int syncError);

    // The written file's sync on a thread of its own, started once its bytes are written.
    struct FileSync;
    std::unique_ptr<FileSync> m_sync;
    BookOpener m_opener;
    std::string m_failure;
    std::atomic<double> m_walkPage{0.0};
    std::atomic<double> m_walkPages{0.0};
    StatusCallback m_status;
    std::unique_ptr<IndexSource> m_document;
    std::atomic<bool> m_cancel{false};
    unsigned m_threads = kDefaultWorkerThreads;
    std::unique_ptr<WorkerPool> m_pool;
    WorkerPool* m_sharedPool = nullptr;
    Report m_report;
    int m_pendingFd = -1;
    uint64_t m_pendingSize = 0;
    VersionRecord m_written;
};

}  // namespace QzIndexer
