// `tessaly index`: the books added to the library where they lie, the open tabs written, the
// library's indexer handed the library once, a line per book as its statuses arrive, and the
// reader kept up as the indexer's parent until the run has finished.

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <vector>

#include "Applications.h"
#include "Bundle.h"
#include "Bus.h"
#include "HangWatchdog.h"
#include "IndexProgress.h"
#include "IndexerStatus.h"
#include "IndexingStack.h"
#include "LibraryBooks.h"
#include "MainLoop.h"
#include "ReaderLibrary.h"
#include "RezaVadiz.h"
#include "TessalyApp.h"
#include "TessalyIndex.h"
#include "VeskP_IndexerControl.h"
#include "VeskP_IndexerManager.h"
#include "VeskP_Paths.h"
#include "VeskU_Folders.h"
#include "VeskU_GlueGlobals.h"
#include "VeskU_IndexerControl.h"

namespace Tessaly {

namespace {

IndexProgress* g_progress = nullptr;  // the run's, on the main loop's thread

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool parseNumber(const std::string& text, double& value) {
    auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
    return parsed.ec == std::errc() && parsed.ptr == text.data() + text.size();
}

std::string field(const QZPlatform::UserInfo& info, const char* name) {
    auto found = info.find(name);
    return found == info.end() ? std::string() : found->second;
}

// The hang guard hears the statuses itself: it needs the sender's pid, which the bus gives. The
// progress notification says where the indexer is within a book. Both only from the library's
// indexer.
void observeIndexer(QZPlatform::MainLoop& loop, HangWatchdog& watchdog) {
    QZPlatform::Bus& bus = QZPlatform::Bus::session();
    bus.addNotificationObserver(
        "INDEXER_STATUS_NOTIFICATION",
        [&watchdog](const QZPlatform::Notification& notification) {
            int value = 0;
            const std::string text = field(notification.userInfo, "status");
            auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
            if (text.empty() || parsed.ec != std::errc() || parsed.ptr != text.data() + text.size())
                return;
            const std::string param = field(notification.userInfo, "param");
            const bool safe = !param.empty() && VeskU_IsSafeEan(param, "indexer status");
            watchdog.onStatus(value, safe ? param : std::string(),
                              static_cast<pid_t>(notification.senderPid));
        },
        &loop);
    bus.addNotificationObserver(
        "INDEXER_PROGRESS_NOTIFICATION",
        [](const QZPlatform::Notification& notification) {
            const std::string ean = field(notification.userInfo, "ean");
            double done = 0, of = 0;
            if (!g_progress || ean.empty() || !VeskU_IsSafeEan(ean, "indexer progress") ||
                !parseNumber(field(notification.userInfo, "done"), done) ||
                !parseNumber(field(notification.userInfo, "of"), of) ||
                !VeskP_IsLibraryIndexer(static_cast<pid_t>(notification.senderPid)))
                return;
            g_progress->onWork(ean, field(notification.userInfo, "task"), done, of, now());
        },
        &loop);
}

// A setting of this reader's indexer (its Info.plist), empty when there is none.
std::string indexerSetting(const QZPlatform::Bundle& reader, const char* key) {
    QZPlatform::Bundle corvina;
    if (QZPlatform::Bundle::open(reader.resourcesPath() + "/Corvina.app", corvina).failed())
        return std::string();
    return corvina.infoString(key);
}

// A field of /proc/PID/status in KiB ("VmRSS:", "VmHWM:"); 0 once the process is gone.
uint64_t statusKiB(pid_t pid, const char* field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    const size_t length = std::strlen(field);
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, length, field) == 0)
            return std::strtoull(line.c_str() + length, nullptr, 10);
    }
    return 0;
}

// The proportional memory of a process (its own pages, and its share of those it shares), in
// KiB; 0 once it is gone.
uint64_t proportionalKiBOf(pid_t pid) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);) {
        if (line.compare(0, 4, "Pss:") == 0)
            return std::strtoull(line.c_str() + 4, nullptr, 10);
    }
    return 0;
}

// The children of every thread of a process: the indexer's book workers.
std::vector<pid_t> childrenOf(pid_t pid) {
    std::vector<pid_t> children;
    DIR* tasks = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (!tasks)
        return children;
    while (dirent* task = ::readdir(tasks)) {
        if (task->d_name[0] == '.')
            continue;
        std::ifstream list("/proc/" + std::to_string(pid) + "/task/" + task->d_name + "/children");
        for (long child = 0; list >> child;) children.push_back(static_cast<pid_t>(child));
    }
    ::closedir(tasks);
    return children;
}

// The most the indexer and its book workers held at once, sampled while the run goes on: the
// workers hold the books, and they are gone by the time the run's totals are printed.
struct MemoryPeak {
    uint64_t togetherKiB = 0;
    // The same with the pages they share (the program's and its libraries') counted once: the
    // proportional memory (Pss) of each.
    uint64_t proportionalKiB = 0;
    bool workersSeen = false;

    void sample() {
        for (pid_t pid : VeskP_LibraryIndexerPids()) {
            uint64_t together = statusKiB(pid, "VmRSS:");
            uint64_t proportional = proportionalKiBOf(pid);
            for (pid_t worker : childrenOf(pid)) {
                together += statusKiB(worker, "VmRSS:");
                proportional += proportionalKiBOf(worker);
                workersSeen = true;
            }
            togetherKiB = std::max(togetherKiB, together);
            proportionalKiB = std::max(proportionalKiB, proportional);
        }
    }
};

// The indexer's peak resident memory, while it still runs, with its book workers' when it had
// any.
void printPeakMemory(const MemoryPeak& peak) {
    for (pid_t pid : VeskP_LibraryIndexerPids()) {
        const uint64_t own = statusKiB(pid, "VmHWM:");
        if (own == 0)
            continue;
        std::printf("indexer peak memory: %.1f MiB (pid %ld)", own / 1024.0,
                    static_cast<long>(pid));
        if (peak.workersSeen)
            std::printf(
                "; with its book workers, %.1f MiB at most at once (sampled; %.1f MiB with the "
                "pages they share counted once)",
                std::max(own, peak.togetherKiB) / 1024.0, peak.proportionalKiB / 1024.0);
        std::printf("\n");
    }
}

}  // namespace

bool TakeLibraryLock(QZPlatform::SingleInstanceLock& lock, FILE* out) {
    const std::string path =
        VeskP_PathAppendComponent(VeskU_GetApplicationDataFolderPath(true), "Library.lock", true);
    const ReturnCode rc = lock.acquireWaiting(path, [out](pid_t holder) {
        std::fprintf(out, "waiting for the other command on this library (pid %ld) to end\n",
                     static_cast<long>(holder));
        std::fflush(out);
    });
    if (rc.failed()) {
        std::fprintf(stderr, "tessaly: %s\n", rc.GetDescriptiveError().c_str());
        return false;
    }
    return true;
}

void OnIndexerStatus(int status, const char* param) {
    if (g_progress)
        g_progress->onStatus(status, param ? param : "", now());
}

int RunIndex(const QZPlatform::Bundle& bundle, const Command& command,
             const IndexSettings& settings, const std::function<bool()>& startStack) {
    QZPlatform::MainLoop& loop = QZPlatform::MainLoop::main();
    // Progress comes through the manager, which hears only the library's indexer.
    VeskP_IndexerManager::registerForIndexerStatusNotifications();
    const double limit = std::atof(bundle.infoString("Hang Limit").c_str());
    WatchdogActions actions;
    actions.writePill = [](const std::string& ean) { VeskP_IndexerManager::writeCyanidePill(ean); };
    actions.reportHang = [](const std::string& ean) {
        VeskU_ProcessIndexerStatus(kIndexerStatus_KilledForHang, ean.c_str());
    };
    actions.relaunch = [] { VeskU_CopyDbAndLaunchIndexerApp(); };
    const unsigned booksAtOnce = QzIndexer::BooksAtOnce(indexerSetting(bundle, "Books At Once"));
    HangWatchdog watchdog(loop, limit > 0 ? limit : 1800, settings.graceSeconds, actions,
                          booksAtOnce);
    observeIndexer(loop, watchdog);
    if (!startStack())
        return 1;
    // One command changes the library at a time; a second one waits for the first to end.
    QZPlatform::SingleInstanceLock libraryLock;
    if (!TakeLibraryLock(libraryLock, stdout))
        return 1;

    size_t refused = 0;
    const std::vector<std::string> files = BookFilesOf(command.books, stdout, &refused);
    int status = refused > 0 ? 2 : 0;
    std::set<std::string> named;
    {
        LibraryFiles library;
        for (const std::string& file : files) {
            const AddResult added = library.Add(file);
            if (!added.message.empty())
                std::printf("%s\n", added.message.c_str());
            if (added.kind == AddResult::kRefused)
                status = 2;
            else
                named.insert(added.ean);
        }
    }
    ReaderLibrary library;
    // Only books of the library become tabs: a mistyped identifier stays out of the record.
    std::vector<std::string> tabs;
    for (const std::string& ean : command.open) {
        if (VeskU_IsSafeEan(ean, "open tabs") && library.HasProduct(ean)) {
            tabs.push_back(ean);
            named.insert(ean);
        } else {
            std::printf("--open %s: no book of the library has this identifier\n",
                        OneLine(ean).c_str());
            status = 2;
        }
    }
    VeskCC_SetValueForKey(g_strJSRegistrySubpath, OpenTabsRecord(tabs), false);
    std::fflush(stdout);

    IndexProgress::Books books;
    books.name = BookName;
    books.words = [](const std::string& ean) {
        return IndexFileWords(VeskU_GenerateIndexFilePath(ean));
    };
    books.state = StateOf;
    IndexProgress progress(stdout, library.ProductEans(), named, books, ::isatty(STDOUT_FILENO),
                           booksAtOnce);
    g_progress = &progress;
    // The indexer gets the library as it is now, once: a copy already running (left by a reader
    // gone before its run ended) is stopped first.
    VeskU_CopyDbAndLaunchIndexerApp();
    const double launched = now();

    // The run ends with status 2; the indexer gone before it ends the run with the reason.
    std::string failure;
    if (!VeskP_IsIndexerAppRunning() && VeskP_Helpers::urlForHelperApp("Corvina").empty())
        failure =
            "the indexer did not start: the reader's bundle holds no Corvina.app it may "
            "start (one in the Trash never is)";
    bool seenRunning = false;
    MemoryPeak memory;
    auto check = loop.repeating(settings.checkSeconds, [&] {
        memory.sample();
        if (!failure.empty()) {
            loop.stop();
            return;
        }
        if (progress.finished()) {
            loop.stop();
            return;
        }
        const bool running = VeskP_IsIndexerAppRunning();
        seenRunning = seenRunning || running || progress.heard();
        if (!running && (seenRunning || now() - launched > settings.startSeconds)) {
            failure = seenRunning ? "the indexer ended before its run finished"
                                  : "the indexer did not start";
            loop.stop();
        }
    });
    loop.run();
    loop.cancelTimer(check);
    g_progress = nullptr;
    if (progress.printTotals(now()) != 0)
        status = 2;
    printPeakMemory(memory);
    if (!failure.empty()) {
        std::printf("tessaly: %s\n", failure.c_str());
        status = 3;
    }
    VeskU_TerminateIndexerAppSynchronously();
    std::fflush(stdout);
    return status;
}

}  // namespace Tessaly
