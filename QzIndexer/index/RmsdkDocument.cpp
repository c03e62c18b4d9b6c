#include "RmsdkDocument.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>

#include "Logger.h"
#include "SliceDeflate.h"

namespace QzIndexer {
namespace {

const char kLog[] = "INDEXER";

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool isDirectory(const std::string& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Writes every byte of the pieces; false with errno set otherwise.
bool writeAll(int fd, std::vector<iovec> pieces) {
    size_t first = 0;
    while (first < pieces.size()) {
        if (pieces[first].iov_len == 0) {
            ++first;
            continue;
        }
        const size_t count = std::min<size_t>(pieces.size() - first, IOV_MAX);
        ssize_t written = ::writev(fd, pieces.data() + first, static_cast<int>(count));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (written == 0) {
            errno = EIO;
            return false;
        }
        auto left = static_cast<size_t>(written);
        while (first < pieces.size() && left >= pieces[first].iov_len) {
            left -= pieces[first].iov_len;
            ++first;
        }
        if (left > 0) {
            pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + left;
            pieces[first].iov_len -= left;
        }
    }
    return true;
}

}  // namespace

// A written file's sync, waited for on a thread of its own. The thread allocates nothing: a
// thread's first malloc or free makes it a malloc arena of its own (64 MiB of address space
// mapped and trimmed, and pages touched), and std::thread's state is freed on the new thread.
struct RmsdkDocument::FileSync {
    int fd = -1;
    int error = 0;
    pthread_t thread{};
    bool running = false;

    static void* run(void* self) {
        auto* sync = static_cast<FileSync*>(self);
        sync->error = ::fsync(sync->fd) == 0 ? 0 : errno;
        return nullptr;
    }
    // False when no thread could be made: wait() then syncs on the calling thread.
    bool start(int file) {
        fd = file;
        error = 0;
        pthread_attr_t attributes;
        if (pthread_attr_init(&attributes) != 0)
            return false;
        // A system call's depth, with room for the sanitizers' runtimes.
        pthread_attr_setstacksize(&attributes, size_t(256) << 10);
        running = pthread_create(&thread, &attributes, run, this) == 0;
        pthread_attr_destroy(&attributes);
        return running;
    }
    // The sync's errno, 0 when it succeeded or none is under way.
    int wait() {
        if (fd < 0)
            return 0;
        if (running) {
            pthread_join(thread, nullptr);
            running = false;
        } else {
            run(this);
        }
        fd = -1;
        return error;
    }
};

RmsdkDocument::RmsdkDocument() : m_sync(new FileSync) {}

RmsdkDocument::~RmsdkDocument() {
    m_sync->wait();
}

void RmsdkDocument::setWorkerThreads(unsigned threads) {
    if (threads != m_threads)
        m_pool.reset();
    m_threads = threads;
}

void RmsdkDocument::setSourceOpener(SourceOpener opener) {
    if (!opener) {
        m_opener = nullptr;
        return;
    }
    m_opener = [opener](const std::string& ean, std::string*) { return opener(ean); };
}

bool RmsdkDocument::createIndex(const std::string& path, const std::string& ean) {
    m_cancel.store(false, std::memory_order_relaxed);
    m_report = Report();
    m_written = VersionRecord();
    m_failure.clear();
    m_walkPage.store(0.0, std::memory_order_relaxed);
    m_walkPages.store(0.0, std::memory_order_relaxed);
    QZ_LOG(kLog, QZUtil::kLogLevel_Succ, "Indexing EAN %s", ean.c_str());
    const double start = now();
    if (path.empty()) {
        m_failure = "the index has no file name";
        return false;
    }

    bool written = false;
    std::string why;
    m_document = m_opener ? m_opener(ean, &why) : nullptr;
    m_report.open = now() - start;
    const size_t separator = path.rfind('/');
    if (!m_document) {
        m_failure = why.empty() ? "the book could not be opened" : "the book " + why;
    } else if (separator == std::string::npos ||
               !isDirectory(separator == 0 ? "/" : path.substr(0, separator))) {
        m_failure = "the index could not be written: its folder is missing";
    } else {
        if (m_status)
            m_status(kIndexerStatus_IndexingEan, ean);
        m_walkPages.store(m_document->GetPageCount(), std::memory_order_relaxed);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) {
            m_failure = std::string("the index could not be written: ") + std::strerror(errno);
            QZ_LOG(kLog, QZUtil::kLogLevel_Error, "Error creating index file %s - Error: %s\n",
                   path.c_str(), std::strerror(errno));
        } else {
            written = build(path, ean, *m_document, fd);
        }
    }
    // The book is let go while the file's bytes go to the disk (build started their sync).
    const double released = now();
    m_document.reset();
    m_report.release = now() - released;
    if (written) {
        const double syncWait = now();
        const int syncError = m_sync->wait();
        m_report.sync = now() - syncWait;
        written = completeFile(path, m_pendingFd, m_pendingSize, syncError);
    }

    if (!written)
        m_written = VersionRecord();
    if (m_cancel.load(std::memory_order_relaxed) && m_failure.empty())
        return false;  // stopped: no failure of the book
    if (!written) {
        if (m_failure.empty())
            m_failure = "the index could not be built";
        return false;
    }
    const long long seconds = static_cast<long long>(now() - start);
    const uint64_t count = m_report.occurrences;
    const uint64_t rate = seconds > 0 ? count / static_cast<uint64_t>(seconds) : 0;
    QZ_LOG(kLog, QZUtil::kLogLevel_Succ,
           "Indexing for EAN %s (%d words) took %d seconds - %d words per sec", ean.c_str(),
           static_cast<int>(std::min<uint64_t>(count, INT_MAX)),
           static_cast<int>(std::min<long long>(seconds, INT_MAX)),
           static_cast<int>(std::min<uint64_t>(rate, INT_MAX)));
    return true;
}

void RmsdkDocument::createExtrasCache(const std::string& ean) {
    QZ_LOG(kLog, QZUtil::kLogLevel_Succ, "Creating extras cache for EAN %s", ean.c_str());
    std::string why;  // the index build that follows says it
    m_document = m_opener ? m_opener(ean, &why) : nullptr;
    if (m_document) {
        if (m_status)
            m_status(kIndexerStatus_ExtrasStarted, ean);
        m_document->WriteExtrasCache();
    }
    m_document.reset();
}

bool RmsdkDocument::build(const std::string& path, const std::string& ean, IndexSource& source,
                          int fd) {
    auto writeFailed = [&](const char* why) {
        QZ_LOG(kLog, QZUtil::kLogLevel_Error, "Error writting index file %s - Error: %s\n",
               path.c_str(), why);
        m_failure = std::string("the index could not be written: ") + why;
        ::close(fd);
        m_cancel.store(true, std::memory_order_relaxed);
        return false;
    };
    auto outOfMemory = [&] {
        QZ_LOG(kLog, QZUtil::kLogLevel_Error, "Memory allocation failed");
        m_failure = "the index did not fit in memory";
        m_sync->wait();  // a sync under way still holds the file
        ::close(fd);
        m_cancel.store(true, std::memory_order_relaxed);
        return false;
    };
    try {
        unsigned threads = m_threads;
        // What goes beside the walk is a few percent of it: two threads take it, more would
        // only compete with the walk on a busy machine.
        if (threads == kDefaultWorkerThreads)
            threads = std::min(2u, WorkerPool::availableCores() - 1);
        if (!m_sharedPool && !m_pool && threads > 0)
            m_pool.reset(new WorkerPool(threads));
        QzIndex index(m_sharedPool ? m_sharedPool : m_pool.get(), &m_cancel);
        double walkStart = now();
        // Where the book knows its entries' pages before the walk, each unit's chapter is
        // found as it comes, instead of from the positions again after the walk.
        std::vector<double> aheadPages;
        if (source.ListChapterPagesAhead(aheadPages)) {
            index.placeChaptersAhead(aheadPages, [&source](size_t i, dpdoc::PagePosition& at) {
                return source.PlaceChapterAhead(i, at);
            });
        }
        index.addUnitsFrom(source, m_cancel, m_walkPage);
        double walked = now();
        m_report.walk = walked - walkStart;
        if (m_cancel.load(std::memory_order_relaxed)) {
            ::close(fd);
            return false;
        }

        QzIndex::Outcome outcome = index.endUnits();
        if (outcome == QzIndex::Outcome::Cancelled) {
            ::close(fd);
            return false;
        }
        if (outcome != QzIndex::Outcome::Done)
            return outOfMemory();
        const double unitsEnded = now();

        // Names and contents after the walk: their targets then come from text already read.
        BookFacts facts;
        facts.ean = ean;
        facts.reflowable = source.IsReflowable();
        source.GetChapterAndPageNames(facts.chapterNames, facts.pageNames);
        source.GetChapterPositions(facts.chapterPositions);
        // One position per name: a name without one never starts a chapter.
        facts.chapterPositions.resize(facts.chapterNames.size(),
                                      dpdoc::PagePosition{HUGE_VAL, UINT64_MAX, UINT64_MAX});
        m_report.names = now() - unitsEnded;
        if (ean.size() + 1 > kEanFieldSize) {
            QZ_LOG(kLog, QZUtil::kLogLevel_Error,
                   "Unique Identifier [%s] is too large. Unable to set identifier.", ean.c_str());
        }

        outcome = index.finish(facts);
        m_report.finish = index.split();
        if (outcome == QzIndex::Outcome::Cancelled) {
            ::close(fd);
            return false;
        }
        if (outcome != QzIndex::Outcome::Done)
            return outOfMemory();

        double writeStart = now();
        std::vector<iovec> pieces;
        pieces.push_back(iovec{const_cast<uint8_t*>(index.header().bytes), kHeaderSize});
        for (int i = 1; i <= 6; ++i) {
            const StoredBytes& section = index.section(i);
            for (const std::vector<uint8_t>& part : section.parts)
                pieces.push_back(iovec{const_cast<uint8_t*>(part.data()), part.size()});
            m_report.sectionBytes[i - 1] = section.size();
        }
        if (!writeAll(fd, pieces))
            return writeFailed(std::strerror(errno));
        // The sync waits on the disk, not the processor: from here on it runs on a thread of
        // its own beside what is left (the file's record, the index's memory and the book let
        // go), and createIndex waits for it before it calls the file complete.
        ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        m_sync->start(fd);
        std::vector<std::pair<const uint8_t*, size_t>> bytes;
        for (const iovec& piece : pieces)
            bytes.emplace_back(static_cast<const uint8_t*>(piece.iov_base), piece.iov_len);
        m_written = WrittenVersionRecord(bytes, index.sectionPoints());
        m_pendingFd = fd;
        m_pendingSize = index.fileSize();
        m_report.write = now() - writeStart;
        m_report.occurrences = index.occurrenceCount();
        m_report.words = index.wordCount();
        m_report.chaptersAhead = index.chaptersCameAhead();
        return true;
    } catch (const std::bad_alloc&) {
        return outOfMemory();
    }
}

bool RmsdkDocument::completeFile(const std::string& path, int fd, uint64_t size, int syncError) {
    auto failed = [&](const std::string& why) {
        QZ_LOG(kLog, QZUtil::kLogLevel_Error, "Error writting index file %s - Error: %s\n",
               path.c_str(), why.c_str());
        m_failure = "the index could not be written: " + why;
        ::close(fd);
        m_cancel.store(true, std::memory_order_relaxed);
        return false;
    };
    if (syncError != 0)
        return failed(std::strerror(syncError));
    struct stat status;
    if (::fstat(fd, &status) != 0)
        return failed(std::strerror(errno));
    if (static_cast<uint64_t>(status.st_size) != size) {
        return failed("the file holds " + std::to_string(status.st_size) + " bytes instead of " +
                      std::to_string(size));
    }
    if (::close(fd) != 0) {
        m_failure = std::string("the index could not be written: ") + std::strerror(errno);
        QZ_LOG(kLog, QZUtil::kLogLevel_Error, "Error writting index file %s - Error: %s\n",
               path.c_str(), m_failure.c_str());
        m_cancel.store(true, std::memory_order_relaxed);
        return false;
    }
    return true;
}

}  // namespace QzIndexer
