#include "BookWorkers.h"

#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

extern char** environ;

#include "Bundle.h"
#include "IndexingStack.h"
#include "Logger.h"
#include "PlatformProvider.h"
#include "QzIndexer.h"
#include "RmsdkDocument.h"
#include "VeskU_Folders.h"
#include "VeskU_GlueGlobals.h"

namespace QzIndexer {
extern RmsdkDocument g_rmsdkDocument;
}

namespace Corvina {

const char kBookWorkerMarker[] = "QZ_BOOK_WORKER";

namespace {

const char kLog[] = "INDEXER";
constexpr size_t kMaxLine = 4096;
// Statuses of a book held back for its order: a book has six; a worker that says more is not
// believed beyond these.
constexpr size_t kMaxHeldStatuses = 32;

void hold(std::vector<IndexerStatus>& held, IndexerStatus status) {
    if (held.size() < kMaxHeldStatuses)
        held.push_back(status);
}
// What books side by side may hold together whatever the largest book took.
constexpr uint64_t kMemoryFloor = uint64_t(128) << 20;

// A positive whole number, or 0.
uint64_t positive(const std::string& text) {
    if (text.empty() || text.size() > 18 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    return std::strtoull(text.c_str(), nullptr, 10);
}

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// A process's memory from /proc/PID/status, in bytes; zeros when it cannot be read.
struct Memory {
    uint64_t resident = 0;  // VmRSS
    uint64_t highest = 0;   // VmHWM
    uint64_t files = 0;     // RssFile: the program's and its libraries' pages, shared
    // What is the process's own: its heap and stacks (RssAnon, RssShmem). The pages of files
    // are the same pages in every worker and in the indexer, so workers side by side add only
    // this.
    uint64_t own = 0;
};

Memory memoryOf(pid_t pid) {
    Memory memory;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const uint64_t bytes = std::strtoull(line.c_str() + colon + 1, nullptr, 10) * 1024;
        const std::string field = line.substr(0, colon);
        if (field == "VmRSS")
            memory.resident = bytes;
        else if (field == "VmHWM")
            memory.highest = bytes;
        else if (field == "RssFile")
            memory.files = bytes;
        else if (field == "RssAnon" || field == "RssShmem")
            memory.own += bytes;
    }
    return memory;
}

bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        done += static_cast<size_t>(put);
    }
    return true;
}

// Whether the book's page images were all made (their completion file).
bool pageImagesDone(const std::string& ean) {
    const std::string done = VeskU_GenerateThumbFilePath(ean, -1);
    struct stat status;
    return !done.empty() && ::lstat(done.c_str(), &status) == 0;
}

std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < line.size()) {
        const size_t space = line.find(' ', at);
        out.push_back(line.substr(at, space == std::string::npos ? std::string::npos : space - at));
        if (space == std::string::npos)
            break;
        at = space + 1;
    }
    return out;
}

}  // namespace

WorkerSettings WorkerSettingsForRun() {
    WorkerSettings settings;
    const QZPlatform::Bundle* bundle = QZPlatform::Bundle::main();
    settings.books = QzIndexer::BooksAtOnce(bundle ? bundle->infoString("Books At Once") : "");
    uint64_t mib = positive(environment("QZ_INDEXER_MEMORY_MIB"));
    if (mib == 0 && bundle)
        mib = positive(bundle->infoString("Indexing Memory MiB"));
    if (mib > 0) {
        settings.memoryBudget = std::min<uint64_t>(mib, uint64_t(1) << 30) << 20;
    } else {
        const long pages = ::sysconf(_SC_PHYS_PAGES);
        const long page = ::sysconf(_SC_PAGESIZE);
        settings.memoryBudget = pages > 0 && page > 0
                                    ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) / 4
                                    : uint64_t(1) << 30;
    }
    const std::string floor = environment("QZ_INDEXER_FLOOR_MIB");
    settings.memoryFloor = floor == "0" ? 0
                           : positive(floor) > 0
                               ? std::min<uint64_t>(positive(floor), uint64_t(1) << 30) << 20
                               : kMemoryFloor;
    // Off unless asked for: the lone book then holds both parts' memory at once, and its index
    // statuses wait for its page images, so its index time reads as none.
    settings.pageImagesBeside = environment("QZ_INDEXER_IMAGES_BESIDE") == "1";
    return settings;
}

BookWorkers::BookWorkers(WorkerSettings settings, Report report, InProcess inProcess)
    : m_settings(std::move(settings)),
      m_report(std::move(report)),
      m_inProcess(std::move(inProcess)),
      m_budget(m_settings.books, m_settings.memoryBudget, m_settings.memoryFloor) {
    if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0)
        m_wake[0] = m_wake[1] = -1;
    m_reader = std::thread([this] { readReplies(); });
}

BookWorkers::~BookWorkers() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closing = true;
        // Workers still under way end with the run.
        for (const Worker& worker : m_workers) ::kill(worker.pid, SIGKILL);
    }
    wake();
    m_reader.join();
    if (m_peak > 0)
        QZ_LOG(kLog, QZUtil::kLogLevel_Succ,
               "Book workers held at most %.1f MiB of their own together; one book at most %.1f "
               "MiB",
               m_peak / 1048576.0, std::max(m_bookPeak, m_budget.Scale()) / 1048576.0);
    for (int fd : m_wake) {
        if (fd >= 0)
            ::close(fd);
    }
}

void BookWorkers::wake() {
    if (m_wake[1] >= 0) {
        const char byte = 0;
        while (::write(m_wake[1], &byte, 1) < 0 && errno == EINTR) {
        }
    }
}

uint64_t BookWorkers::sampleWorkers() {
    uint64_t total = 0;
    for (Worker& worker : m_workers) {
        const uint64_t own = memoryOf(worker.pid).own;
        worker.highest = std::max(worker.highest, own);
        total += own;
    }
    m_peak = std::max(m_peak, total);
    return total;
}

bool BookWorkers::admits(uint64_t expected) const {
    if (m_workers.empty())
        return true;
    std::vector<BookMemoryBudget::Running> running;
    for (const Worker& worker : m_workers) {
        BookMemoryBudget::Running now;
        now.busy = !worker.ean.empty();
        now.expected = worker.expected;
        now.resident = memoryOf(worker.pid).own;
        running.push_back(now);
    }
    return m_budget.Admits(running, expected);
}

uint64_t BookWorkers::peakMemory() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_peak;
}

BookWorkers::Worker* BookWorkers::partnerOf(const Worker& worker) {
    if (worker.part == 'B')
        return nullptr;
    for (Worker& other : m_workers) {
        if (other.book == worker.book && other.pid != worker.pid && !other.ean.empty())
            return &other;
    }
    return nullptr;
}

// A book's order: its extras, its page images, its index. The page images' statuses wait for
// the extras to be done; the index's for the page images.
void BookWorkers::relay(Worker& worker, IndexerStatus status) {
    Worker* other = partnerOf(worker);
    if (worker.part == 'T' && other && !other->extrasPassed) {
        hold(other->imageStatuses, status);
        return;
    }
    const bool extras =
        status == kIndexerStatus_ExtrasStarted || status == kIndexerStatus_ExtrasDone;
    if (worker.part == 'X' && !extras) {
        passExtras(worker);
        if (!worker.imagesDone && other) {
            hold(worker.later, status);
            return;
        }
    }
    m_report(status, worker.ean);
    if (worker.part == 'X' && status == kIndexerStatus_ExtrasDone)
        passExtras(worker);
}

void BookWorkers::passExtras(Worker& extras) {
    if (extras.extrasPassed)
        return;
    extras.extrasPassed = true;
    for (IndexerStatus status : extras.imageStatuses) m_report(status, extras.ean);
    extras.imageStatuses.clear();
}

void BookWorkers::imagesEnded(Worker& images, bool made) {
    if (Worker* extras = partnerOf(images)) {
        // Its index may go in place now; when they were not made it may not.
        if (extras->requests >= 0) {
            if (made)
                writeAll(extras->requests, "G\n");
            ::close(extras->requests);
            extras->requests = -1;
        }
        extras->imagesDone = true;
        if (extras->extrasPassed) {
            for (IndexerStatus status : extras->later) m_report(status, extras->ean);
            extras->later.clear();
        }
    } else {
        for (IndexerStatus status : images.after) m_report(status, images.ean);
        images.after.clear();
    }
}

void BookWorkers::extrasEnded(Worker& extras) {
    // Done (or gone): it hears nothing more, and a worker that is done ends at the end of its
    // requests.
    if (extras.requests >= 0) {
        ::close(extras.requests);
        extras.requests = -1;
    }
    passExtras(extras);
    Worker* images = partnerOf(extras);
    if (images) {
        for (IndexerStatus status : extras.later) hold(images->after, status);
    } else {
        for (IndexerStatus status : extras.later) m_report(status, extras.ean);
    }
    extras.later.clear();
}

bool BookWorkers::spawn(Worker& worker) {
    if (m_settings.command.empty())
        return false;
    if (std::getenv(kBookWorkerMarker)) {
        QZ_LOG(kLog, QZUtil::kLogLevel_Error, "A book worker starts no book workers");
        return false;
    }
    int requests[2], replies[2];
    if (::pipe2(requests, O_CLOEXEC) != 0)
        return false;
    if (::pipe2(replies, O_CLOEXEC) != 0) {
        ::close(requests[0]);
        ::close(requests[1]);
        return false;
    }
    std::vector<std::string> args = m_settings.command;
    args.push_back("--book-worker");
    args.push_back(std::to_string(requests[0]));
    args.push_back(std::to_string(replies[1]));
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    // This environment and the marker; made before the fork, as nothing may allocate after it.
    std::string marker = std::string(kBookWorkerMarker) + "=1";
    std::vector<char*> envp;
    for (char** entry = environ; entry && *entry; ++entry) {
        if (std::strncmp(*entry, marker.c_str(), std::strlen(kBookWorkerMarker) + 1) != 0)
            envp.push_back(*entry);
    }
    envp.push_back(&marker[0]);
    envp.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only what is safe between fork and exec: the worker dies with this process, keeps its
        // two pipe ends, and takes stop signals again.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127);
        ::fcntl(requests[0], F_SETFD, 0);
        ::fcntl(replies[1], F_SETFD, 0);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(requests[0]);
    ::close(replies[1]);
    if (pid < 0) {
        ::close(requests[1]);
        ::close(replies[0]);
        return false;
    }
    worker.pid = pid;
    worker.requests = requests[1];
    worker.replies = replies[0];
    return true;
}

void BookWorkers::Run(const std::string& ean, bool force, uint64_t bytes, const std::string& kind) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Admission is looked at again as workers end and memory changes; what the book is expected
    // to take too, as books that end teach more.
    while (!m_stopping && !admits(m_budget.Expected(bytes, kind)))
        m_changed.wait_for(lock, std::chrono::milliseconds(200));
    if (m_stopping)
        return;
    Worker worker;
    worker.ean = ean;
    worker.force = force;
    worker.bytes = bytes;
    worker.kind = kind;
    worker.expected = m_budget.Expected(bytes, kind);
    worker.book = ++m_booksStarted;
    const size_t beside = static_cast<size_t>(std::count_if(
        m_workers.begin(), m_workers.end(), [](const Worker& w) { return !w.ean.empty(); }));
    // A book of no expectation has the memory, and so the cores, to itself: its page images go
    // beside its other tasks, unless they are done already.
    const bool split = m_settings.pageImagesBeside && beside == 0 && worker.expected == 0 &&
                       !force && m_settings.books > 1 && m_failedStarts == 0 &&
                       !pageImagesDone(ean);
    // One book a worker: the end of its requests follows the one request.
    auto send = [](Worker& to, const std::string& request) {
        const bool sent = writeAll(to.requests, request);
        // A book's part without its page images hears again when they are made.
        if (!sent || to.part != 'X') {
            ::close(to.requests);
            to.requests = -1;
        }
        return sent;
    };
    auto discard = [](Worker& gone) {
        ::kill(gone.pid, SIGKILL);
        ::close(gone.replies);
        while (::waitpid(gone.pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    };
    const bool started = m_failedStarts < 2 && spawn(worker);
    if (started) {
        Worker images;
        bool halves = false;
        if (split) {
            images.ean = ean;
            images.bytes = bytes;
            images.kind = kind;
            images.expected = worker.expected;
            images.book = worker.book;
            images.part = 'T';
            halves = spawn(images);
            if (halves && !send(images, "T " + ean + "\n")) {
                discard(images);
                halves = false;
            }
        }
        worker.part = halves ? 'X' : 'B';
        const bool sent = send(worker, std::string(halves  ? "X "
                                                   : force ? "F "
                                                           : "B ") +
                                           ean + "\n");
        if (sent) {
            QZ_LOG(kLog, QZUtil::kLogLevel_Succ,
                   "EAN %s to a book worker beside %zu others (%.1f MiB expected)", ean.c_str(),
                   beside, worker.expected / 1048576.0);
            m_workers.push_back(std::move(worker));
            if (halves) {
                QZ_LOG(kLog, QZUtil::kLogLevel_Succ,
                       "The page images of EAN %s to a book worker of their own", ean.c_str());
                m_workers.push_back(std::move(images));
            }
            lock.unlock();
            wake();
            return;
        }
        if (halves)
            discard(images);
        if (worker.requests >= 0)
            ::close(worker.requests);
        discard(worker);
    }
    // No worker: the book is done here, alone.
    QZ_LOG(kLog, QZUtil::kLogLevel_Error, "No book worker could be started: EAN %s indexed here",
           ean.c_str());
    m_failedStarts = std::max(m_failedStarts, 2u);
    m_changed.wait(lock, [this] { return m_workers.empty(); });
    lock.unlock();
    Outcome outcome;
    outcome.ean = ean;
    outcome.installed = m_inProcess && m_inProcess(ean, force, &outcome.skipped);
    lock.lock();
    m_outcomes.push_back(std::move(outcome));
}

std::vector<QzIndexer::BookRunner::Outcome> BookWorkers::Finish() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] { return m_workers.empty(); });
    while (!m_unstarted.empty() && !m_stopping) {
        const std::pair<std::string, bool> book = m_unstarted.front();
        m_unstarted.erase(m_unstarted.begin());
        lock.unlock();
        Outcome outcome;
        outcome.ean = book.first;
        outcome.installed = m_inProcess && m_inProcess(book.first, book.second, &outcome.skipped);
        lock.lock();
        m_outcomes.push_back(std::move(outcome));
    }
    m_unstarted.clear();
    std::vector<Outcome> outcomes;
    outcomes.swap(m_outcomes);
    return outcomes;
}

void BookWorkers::Stop() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopping = true;
    for (Worker& worker : m_workers) {
        ::kill(worker.pid, SIGTERM);
        // A part waiting to put its index in place hears that the run stops.
        if (worker.requests >= 0) {
            writeAll(worker.requests, "S\n");
            ::close(worker.requests);
            worker.requests = -1;
        }
    }
    m_changed.notify_all();
}

bool BookWorkers::Work(QzIndexer::WorkProgress* work) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const Worker& worker : m_workers) {
        if (!worker.ean.empty() && worker.work.ean == worker.ean) {
            *work = worker.work;
            return true;
        }
    }
    return false;
}

bool BookWorkers::handleLine(Worker& worker, const std::string& line) {
    worker.heard = true;
    const std::vector<std::string> parts = words(line);
    if (parts.size() == 2 && parts[0] == "R") {
        worker.baseline = std::min<uint64_t>(positive(parts[1]), uint64_t(1) << 32) * 1024;
        m_budget.WorkerStarted(worker.baseline);
        return true;
    }
    if (parts.size() == 5 && parts[0] == "P") {
        // Only the worker's own book, a task the driver names, whole numbers of pages.
        if (parts[1] == worker.ean &&
            (parts[2] == "extras" || parts[2] == "thumbnails" || parts[2] == "index") &&
            (parts[3] == "0" || positive(parts[3]) > 0) &&
            (parts[4] == "0" || positive(parts[4]) > 0)) {
            worker.work.ean = worker.ean;
            worker.work.task = parts[2];
            worker.work.done = static_cast<double>(positive(parts[3]));
            worker.work.of = static_cast<double>(positive(parts[4]));
        }
        return true;
    }
    if (parts.size() == 3 && parts[0] == "S" && parts[2] == worker.ean) {
        const uint64_t status = positive(parts[1]);
        if (status > 0 && status < 100)
            relay(worker, static_cast<IndexerStatus>(status));
        return true;
    }
    if (parts.size() == 4 && parts[0] == "D" && parts[1] == worker.ean) {
        // The page images' part has no outcome of its own: the book's is its index's.
        if (worker.part != 'T') {
            Outcome outcome;
            outcome.ean = worker.ean;
            outcome.installed = parts[2] == "1";
            if (parts[3] == "1")
                outcome.skipped.push_back(worker.ean);
            m_outcomes.push_back(std::move(outcome));
        }
        // Its own memory at its highest: sampled, or the highest resident memory less the
        // files' pages, whichever is more.
        const Memory memory = memoryOf(worker.pid);
        const uint64_t peak = std::max(
            worker.highest, memory.highest > memory.files ? memory.highest - memory.files : 0);
        // A book in two parts: learnt when the second one ends, as what the larger part took,
        // which is about what the book takes in one worker (its index, at its heaviest, holds
        // about what its page images leave). What the two held together beyond that is the
        // price of the lone book's time, not a scale for the books after it.
        if (Worker* other = partnerOf(worker)) {
            other->partnerPeak = peak;
        } else {
            m_budget.BookDone(worker.bytes, worker.kind, std::max(peak, worker.partnerPeak));
            m_bookPeak = std::max(m_bookPeak, peak + worker.partnerPeak);
        }
        QZ_LOG(kLog, QZUtil::kLogLevel_Succ,
               "Book worker on EAN %s (%llu bytes%s): %.1f MiB of its own before the book, %.1f "
               "MiB at most (%.1f MiB expected; %.1f MiB resident at most)",
               worker.ean.c_str(), static_cast<unsigned long long>(worker.bytes),
               worker.part == 'T'   ? ", its page images"
               : worker.part == 'X' ? ", all but its page images"
                                    : "",
               worker.baseline / 1048576.0, peak / 1048576.0, worker.expected / 1048576.0,
               memory.highest / 1048576.0);
        if (worker.part == 'T')
            imagesEnded(worker, true);
        else if (worker.part == 'X')
            extrasEnded(worker);
        worker.ean.clear();  // done: what follows is its end
        m_changed.notify_all();
        return true;
    }
    QZ_LOG(kLog, QZUtil::kLogLevel_Error, "A book worker wrote an unknown line");
    return false;
}

void BookWorkers::endWorker(size_t index, bool finished) {
    Worker worker = std::move(m_workers[index]);
    m_workers.erase(m_workers.begin() + static_cast<ptrdiff_t>(index));
    if (!finished)
        ::kill(worker.pid, SIGKILL);
    if (worker.requests >= 0)
        ::close(worker.requests);
    ::close(worker.replies);
    int status = 0;
    while (::waitpid(worker.pid, &status, 0) < 0 && errno == EINTR) {
    }
    Worker* other = worker.ean.empty() ? nullptr : partnerOf(worker);
    if (!worker.ean.empty() && !worker.heard && !worker.letGo && !m_stopping) {
        // It never got as far as the book (its stack did not start, say): the book is done here,
        // or, for its page images alone, in a later run.
        QZ_LOG(kLog, QZUtil::kLogLevel_Error,
               "The book worker for EAN %s ended before its book (status %d)", worker.ean.c_str(),
               status);
        ++m_failedStarts;
        if (worker.part != 'T') {
            m_unstarted.emplace_back(worker.ean, worker.force);
            if (other) {
                other->letGo = true;  // the book is done here, page images and all
                ::kill(other->pid, SIGKILL);
            }
        }
    } else if (!worker.ean.empty()) {
        // It ended before its book did: the book's marker stays, as after a crash, and the
        // book's other part goes with it.
        QZ_LOG(kLog, QZUtil::kLogLevel_Error, "The book worker on EAN %s ended (status %d)",
               worker.ean.c_str(), status);
        if (worker.part != 'T') {
            Outcome outcome;
            outcome.ean = worker.ean;
            m_outcomes.push_back(std::move(outcome));
        }
        if (other) {
            other->letGo = true;
            ::kill(other->pid, SIGKILL);
        }
    }
    // Page images that never started are made in a later run; the book's index need not wait.
    if (!worker.ean.empty() && worker.part == 'T')
        imagesEnded(worker, !worker.heard);
    else if (!worker.ean.empty() && worker.part == 'X')
        extrasEnded(worker);
    m_changed.notify_all();
}

void BookWorkers::readReplies() {
    std::vector<pollfd> fds;
    std::vector<pid_t> pids;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_closing) {
                while (!m_workers.empty()) endWorker(0, false);
                return;
            }
            fds.assign(1, pollfd{m_wake[0], POLLIN, 0});
            pids.clear();
            for (const Worker& worker : m_workers) {
                fds.push_back(pollfd{worker.replies, POLLIN, 0});
                pids.push_back(worker.pid);
            }
            sampleWorkers();
        }
        const int ready = ::poll(fds.data(), fds.size(), 100);
        if (ready < 0 && errno != EINTR)
            return;
        if (ready <= 0)
            continue;
        if (fds[0].revents) {
            char drain[64];
            while (::read(m_wake[0], drain, sizeof drain) > 0) {
            }
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!fds[i].revents)
                continue;
            auto found = std::find_if(m_workers.begin(), m_workers.end(),
                                      [&](const Worker& w) { return w.pid == pids[i - 1]; });
            if (found == m_workers.end())
                continue;
            char buffer[4096];
            const ssize_t got = ::read(found->replies, buffer, sizeof buffer);
            if (got < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            bool keep = got > 0;
            if (keep) {
                found->pending.append(buffer, static_cast<size_t>(got));
                size_t newline;
                while (keep && (newline = found->pending.find('\n')) != std::string::npos) {
                    const std::string line = found->pending.substr(0, newline);
                    found->pending.erase(0, newline + 1);
                    keep = handleLine(*found, line);
                }
                keep = keep && found->pending.size() <= kMaxLine;
            }
            if (!keep) {
                const bool finished = found->ean.empty() && got == 0;
                endWorker(static_cast<size_t>(found - m_workers.begin()), finished);
            }
        }
    }
}

namespace {

// A worker's statuses go to the process that runs the book, not to the bus.
class WorkerProvider : public PlatformProviderStub {
  public:
    explicit WorkerProvider(int out) : m_out(out) {}
    void ReportIndexerStatus(IndexerStatus status, const std::string& param) override {
        if (param.empty() || param.find_first_of(" \n") != std::string::npos)
            return;
        std::lock_guard<std::mutex> lock(m_mutex);
        writeAll(m_out, "S " + std::to_string(static_cast<int>(status)) + " " + param + "\n");
    }

  private:
    int m_out;
    std::mutex m_mutex;
};

}  // namespace

int RunBookWorker(int in, int out, QzIndexer::IndexingStack& stack) {
    // However it was started, nothing this process starts does books again.
    ::setenv(kBookWorkerMarker, "1", 1);
    // SIGTERM stops the book under way; the process then ends with the end of its requests.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    std::thread([stop] {
        int signal = 0;
        while (sigwait(&stop, &signal) == 0) QzIndexer::ShutdownIndexing();
    }).detach();

    g_pPlatformProvider = new WorkerProvider(out);
    if (stack.Start() != kReturnCode_OK)
        return 1;
    // Where the book is, for the progress the main process posts. Lines of a pipe below its
    // atomic size are never mixed with the other lines.
    std::thread([out] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            const QzIndexer::WorkProgress work = QzIndexer::CurrentWork();
            if (work.ean.empty() || work.task.empty() ||
                work.ean.find_first_of(" \n") != std::string::npos)
                continue;
            char numbers[64];
            std::snprintf(numbers, sizeof numbers, " %.0f %.0f\n", work.done > 0 ? work.done : 0.0,
                          work.of > 0 ? work.of : 0.0);
            writeAll(out, "P " + work.ean + " " + work.task + numbers);
        }
    }).detach();
    QzIndexer::PrepareBookTasks(stack);
    // Books side by side fill the cores: each writer deflates on its own thread.
    QzIndexer::g_rmsdkDocument.setWorkerThreads(0);
    // What the start-up freed goes back, and the runner learns what a worker takes before its
    // book.
    ::malloc_trim(0);
    writeAll(out, "R " + std::to_string(memoryOf(::getpid()).own / 1024) + "\n");
    std::string pending;
    // The next line of IN; false at its end.
    auto nextLine = [&pending, in](std::string* line) {
        char buffer[512];
        for (;;) {
            const size_t newline = pending.find('\n');
            if (newline != std::string::npos) {
                *line = pending.substr(0, newline);
                pending.erase(0, newline + 1);
                return true;
            }
            if (pending.size() > kMaxLine)
                return false;
            const ssize_t got = ::read(in, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            pending.append(buffer, static_cast<size_t>(got));
        }
    };
    for (std::string line; nextLine(&line);) {
        const std::vector<std::string> parts = words(line);
        const std::string what = parts.empty() ? std::string() : parts[0];
        if (parts.size() != 2 || (what != "B" && what != "F" && what != "T" && what != "X") ||
            !VeskU_IsSafeEan(parts[1], "book worker")) {
            continue;
        }
        std::vector<std::string> skipped;
        bool installed = false;
        if (what == "T") {
            installed = QzIndexer::RunSomeBookTasks(parts[1], QzIndexer::BookTasks::PageImagesOnly,
                                                    &skipped);
        } else if (what == "X") {
            // Its index goes in place once the book's page images are made: the line "G" says
            // so; "S", that the run stops; the end of IN, that they were not made.
            QzIndexer::SetIndexInstallGate([&nextLine](const std::string&) {
                std::string go;
                const bool heard = nextLine(&go);
                if (heard && go == "S")
                    QzIndexer::ShutdownIndexing();
                return heard && go == "G";
            });
            installed = QzIndexer::RunSomeBookTasks(
                parts[1], QzIndexer::BookTasks::AllButPageImages, &skipped);
            QzIndexer::SetIndexInstallGate(nullptr);
        } else {
            installed = QzIndexer::RunBookTasks(parts[1], what == "F", &skipped);
        }
        writeAll(out, "D " + parts[1] + (installed ? " 1 " : " 0 ") +
                          (skipped.empty() ? "0" : "1") + "\n");
    }
    stack.Shutdown();
    return 0;
}

}  // namespace Corvina
