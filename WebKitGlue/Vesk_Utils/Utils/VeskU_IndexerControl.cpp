/*
 * Starts and stops the indexer process and gives it its own copy of the library database. A
 * restart runs in a fixed order: end the running indexer, flush the object cache, copy the
 * database, launch. Deleting a book's file goes through the same stop and restart when the indexer
 * is busy with that book, which is known from the EAN kept here under a mutex and set from the
 * indexer's status reports.
 */
#include "VeskU_IndexerControl.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "Client.h"
#include "File.h"
#include "Librarian.h"
#include "Logger.h"
#include "Product.h"
#include "VeskP_IndexerControl.h"
#include "VeskP_Paths.h"
#include "VeskP_Settings.h"
#include "VeskU_Files.h"
#include "VeskU_Folders.h"

namespace {

constexpr int kKillWaitSeconds = 30;
std::atomic<long long> g_checkIntervalMs{1000};

std::mutex g_workingOnLock;
std::string g_strEanIndexerIsWorkingOn;  // under g_workingOnLock

// The database copied beside the target and renamed over it once complete, so that a running
// indexer never reads a half-written file and a failure leaves the old copy.
bool copyDatabase(const std::string& source, const std::string& target) {
    // The temporary lies in the target's own folder, hence on the same file system, which rename
    // needs to replace the target in one step.
    std::string temporary = target + ".XXXXXX";
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    bool ok = false;
    {
        // Held over both copy and rename, so the store cannot change the source halfway through;
        // released before the clean-up below.
        QZInternal::Librarian::LibrarianAutoLockAndTransaction store(true, false);
        ok = QZUtil::File::copyFile(source.c_str(), temporary.c_str(), false) &&
             ::rename(temporary.c_str(), target.c_str()) == 0;
    }
    if (!ok) {
        ::unlink(temporary.c_str());
    }
    return ok;
}

}  // namespace

void VeskU_SetIndexerCheckInterval(std::chrono::milliseconds interval) {
    g_checkIntervalMs.store(interval.count());
}

bool VeskU_TerminateIndexerAppSynchronously() {
    if (!VeskP_IsIndexerAppRunning()) {
        return true;
    }
    VeskP_TerminateIndexerApp();
    // At least 1 ms, so that an interval of zero or less cannot turn the wait into a busy loop.
    const auto interval = std::chrono::milliseconds(std::max<long long>(g_checkIntervalMs, 1));
    const auto grace = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(VeskP_GetSettings().indexerStopGraceSeconds));
    const auto killAt = std::chrono::steady_clock::now() + grace;
    while (VeskP_IsIndexerAppRunning()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= killAt) {
            break;
        }
        // Never sleeps past the deadline: with a grace of 2.5 s and an interval of 1 s the sleeps
        // are about 1, 1 and 0.5 s.
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(interval, killAt - now));
    }
    // Asked once more, since the loop also ends at the deadline and the process may have gone just
    // then.
    if (!VeskP_IsIndexerAppRunning()) {
        return true;
    }
    QZ_LOG("GLUE", QZUtil::kLogLevel_Error, "The indexer did not end within %.1f s: killed",
           VeskP_GetSettings().indexerStopGraceSeconds);
    VeskP_ForceTerminateIndexerApp();
    // A killed process ends at once unless it is stuck in the kernel.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kKillWaitSeconds);
    while (VeskP_IsIndexerAppRunning() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return !VeskP_IsIndexerAppRunning();
}

void VeskU_CopyDbAndLaunchIndexerApp() {
    VeskU_TerminateIndexerAppSynchronously();
    std::string folder = VeskU_GetApplicationDataFolderPath(true);
    std::string source = VeskP_PathAppendComponent(folder, g_strDatabaseName, true);
    std::string target = VeskP_PathAppendComponent(folder, g_strDatabaseNameForIndexing, true);
    // Must come before the copy, which would otherwise lack changes still held only in the cache.
    QZClient::Client::GetClient().CommitCache();
    if (!copyDatabase(source, target)) {
        QZ_LOG("GLUE", QZUtil::kLogLevel_Error,
               "Copying the library database for the indexer failed; the indexer is not started");
        return;
    }
    // The indexer logs into the index folder and makes no folder for its log: a fresh library
    // would leave its first run without one.
    VeskU_GetIndexFolderPath();
    VeskP_LaunchIndexerApp();
}

bool VeskU_DeleteDownloadedFile(const std::string& ean, const std::string& path,
                                bool keepIndexerFiles) {
    bool stopped = false;
    // The remembered EAN is empty while the indexer reports no book, so an empty argument would
    // match it and cause a needless restart.
    if (!ean.empty() && ean == VeskU_EanIndexerIsWorkingOn()) {
        VeskU_TerminateIndexerAppSynchronously();
        stopped = true;
    }
    bool gone = true;
    struct stat status;
    // lstat looks at a link itself, not at its target. A missing file or a directory is left alone
    // and counts as gone.
    if (!path.empty() && ::lstat(path.c_str(), &status) == 0 && !S_ISDIR(status.st_mode) &&
        ::unlink(path.c_str()) != 0) {
        // A file that cannot be unlinked is noted under "dead"; the rest of the clean-up still
        // runs.
        VeskU_AddToStringValueArray(g_strDeadFiles, path, false);
        gone = false;
    }
    if (!keepIndexerFiles) {
        VeskU_DeleteStuffIndexerCreated(ean);
    }
    // Last, so that the new run starts after the file and the index data have been dealt with.
    if (stopped) {
        VeskU_CopyDbAndLaunchIndexerApp();
    }
    return gone;
}

bool VeskU_DeleteDownloadedFile(QZClient::Product& product) {
    QZClient::QZValue asset = product["AssetPath"];
    // The path is taken out before the field is emptied, as the deletion still needs it.
    const std::string path = asset;
    asset = std::string();
    return VeskU_DeleteDownloadedFile(product.getEan(), path, false);
}

std::string VeskU_EanIndexerIsWorkingOn() {
    // Returns a copy made under the lock, because a status report may replace the string at any
    // time.
    std::lock_guard<std::mutex> hold(g_workingOnLock);
    return g_strEanIndexerIsWorkingOn;
}

namespace VeskU_Internal {

void SetEanIndexerIsWorkingOn(const std::string& ean) {
    std::lock_guard<std::mutex> hold(g_workingOnLock);
    g_strEanIndexerIsWorkingOn = ean;
}

}  // namespace VeskU_Internal
