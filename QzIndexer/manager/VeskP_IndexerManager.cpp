/*
 * Runs the indexing driver on a detached thread and, on the listening side, turns bus
 * notifications into a record of the book under work. startIndexer raises the atomic flag that
 * isIndexing polls, and indexerThread lowers it once the driver returns. Nothing arrives from the
 * bus until registerForIndexerStatusNotifications has run; from then on
 * handleIndexerStatusNotification checks each status and stores the book and start time that
 * hangTime and the argument-free writeCyanidePill rely on. A mutex guards that record, while the
 * flag and the allocation size are atomics read without it.
 */
#include "VeskP_IndexerManager.h"

#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstdlib>
#include <memory>

#include "Bundle.h"
#include "Bus.h"
#include "Logger.h"
#include "QzIndexer.h"
#include "VeskP_IndexerControl.h"
#include "VeskP_Log.h"
#include "VeskP_Paths.h"
#include "VeskU_Files.h"
#include "VeskU_GlueGlobals.h"
#include "VeskU_IndexerControl.h"

namespace {

constexpr uint32_t kIndexerMallocSize = 1048576;
const char kStatusNotification[] = "INDEXER_STATUS_NOTIFICATION";
const char kHeartbeatNotification[] = "INDEXER_HEARTBEAT_NOTIFICATION";

}  // namespace

VeskP_IndexerManager& VeskP_IndexerManager::sharedQZIndexerManager() {
    // Never freed because the detached thread and the bus observer both keep a reference to it.
    static VeskP_IndexerManager* shared = new VeskP_IndexerManager();
    return *shared;
}

bool VeskP_IndexerManager::startIndexer() {
    VeskP_IndexerManager& manager = sharedQZIndexerManager();
    // The lock makes the test and the setting of the flag one step, so two callers at once cannot
    // both start a run.
    std::lock_guard<std::mutex> lock(manager.m_mutex);
    if (manager.m_isIndexing.load()) {
        QZ_LOG("INDEXER", QZUtil::kLogLevel_Error, "startIndexer: a run is under way");
        return false;
    }
    // Set here rather than on the thread, so that a poll right after the start sees the run.
    manager.m_isIndexing.store(true);
    // Detached: a run still going when the process ends dies with it. The thread touches
    // nothing once it has cleared the flag.
    std::thread([&manager] { manager.indexerThread(); }).detach();
    return true;
}

void VeskP_IndexerManager::indexerThread() {
    m_maxMallocSize.store(kIndexerMallocSize);
    m_isIndexing.store(true);
    QzIndexer::IndexLockerContent();
    m_isIndexing.store(false);
}

void VeskP_IndexerManager::stopIndexer() {
    // The flag stays up until IndexLockerContent returns, so startIndexer may still refuse for a
    // while after this call.
    QzIndexer::ShutdownIndexing();
}

bool VeskP_IndexerManager::isIndexing() {
    return sharedQZIndexerManager().m_isIndexing.load();
}

bool VeskP_IndexerManager::testMemoryUse() {
    uint32_t size = sharedQZIndexerManager().m_maxMallocSize.load();
    void* block = std::malloc(size);
    // The size is 0 until a run has set it, and malloc(0) may return null without having failed.
    if (!block && size > 0) {
        return false;
    }
    std::free(block);
    return true;
}

double VeskP_IndexerManager::hangTime() {
    VeskP_IndexerManager& manager = sharedQZIndexerManager();
    std::lock_guard<std::mutex> lock(manager.m_mutex);
    if (!manager.m_lastStartTime) {
        return 0.0;
    }
    // The steady clock keeps the result right when the wall clock is changed.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                         *manager.m_lastStartTime)
        .count();
}

void VeskP_IndexerManager::writeCyanidePill() {
    std::optional<std::string> ean = sharedQZIndexerManager().currentEan();
    // No safety check is needed here: the handler stores only an EAN that passed VeskU_IsSafeEan.
    if (ean && !ean->empty()) {
        VeskU_WriteIndexingCyanidePill(*ean);
    }
}

void VeskP_IndexerManager::writeCyanidePill(const std::string& ean) {
    if (!ean.empty() && VeskU_IsSafeEan(ean, "indexer hang")) {
        VeskU_WriteIndexingCyanidePill(ean);
    }
}

std::optional<std::string> VeskP_IndexerManager::currentEan() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_currentEan;
}

void VeskP_IndexerManager::registerForIndexerStatusNotifications() {
    VeskP_IndexerManager& manager = sharedQZIndexerManager();
    {
        // The lock is let go before the observers are added, as the status handler takes this same
        // non-recursive mutex.
        std::lock_guard<std::mutex> lock(manager.m_mutex);
        if (manager.m_registered) {
            return;
        }
        manager.m_registered = true;
    }
    QZPlatform::Bus& bus = QZPlatform::Bus::session();
    bus.addNotificationObserver(kHeartbeatNotification, [](const QZPlatform::Notification&) {});
    bus.addNotificationObserver(kStatusNotification,
                                [&manager](const QZPlatform::Notification& notification) {
                                    manager.handleIndexerStatusNotification(notification);
                                });
}

// Any program of the user may post on the session bus, and the EAN names pill files: only the
// indexer of this reader's library is heard (another library's indexer posts the same
// notifications).
bool VeskP_IndexerManager::fromOurIndexer(const QZPlatform::Notification& notification) {
    // Zero and negative pids are refused before the library check.
    return notification.senderPid > 0 &&
           VeskP_IsLibraryIndexer(static_cast<pid_t>(notification.senderPid));
}

void VeskP_IndexerManager::handleIndexerStatusNotification(
    const QZPlatform::Notification& notification) {
    if (!fromOurIndexer(notification)) {
        return;
    }
    auto statusText = notification.userInfo.find("status");
    if (statusText == notification.userInfo.end()) {
        return;
    }
    int status = 0;
    const std::string& text = statusText->second;
    auto parsed = std::from_chars(text.data(), text.data() + text.size(), status);
    // The whole text must be a number: "3" passes, while "3x", " 3" and an empty text are dropped.
    if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size()) {
        return;
    }
    std::optional<std::string> param;
    auto paramText = notification.userInfo.find("param");
    // An unsafe EAN is left out but the status itself still goes through, just as if it had come
    // without a param.
    if (paramText != notification.userInfo.end() &&
        VeskU_IsSafeEan(paramText->second, "indexer status")) {
        param = paramText->second;
    }
    if (status == kIndexerStatus_IndexingEan) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // A status without a usable EAN clears the book yet restarts the clock, so
            // writeCyanidePill() then writes nothing.
            m_currentEan = param;
            m_lastStartTime = std::chrono::steady_clock::now();
        }
        VeskP_NSLog("indexing ean:%s", param ? param->c_str() : "(null)");
    }
    // Called with the mutex released, so code reached from here may use hangTime or currentEan
    // without a deadlock.
    VeskU_ProcessIndexerStatus(static_cast<IndexerStatus>(status),
                               param ? param->c_str() : nullptr);
}
