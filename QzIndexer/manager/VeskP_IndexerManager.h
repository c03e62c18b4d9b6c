// The process's indexer manager. In Corvina it owns the indexer thread (one run of the indexing
// driver at a time) and tells whether a run is under way; in the reader it follows Corvina's
// status notifications on the bus, remembers the book under work and since when, and hands
// every status to the application services.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "IndexerStatus.h"
#include "NotificationCenter.h"

class VeskP_IndexerManager {
  public:
    // The shared manager, made on first use and never freed.
    static VeskP_IndexerManager& sharedQZIndexerManager();

    // Starts the indexer thread, which runs QzIndexer::IndexLockerContent to its end. Refused
    // (false, an ERROR line) while a run is under way.
    static bool startIndexer();
    // Asks the running indexer to stop (QzIndexer::ShutdownIndexing); returns at once.
    static void stopIndexer();
    static bool isIndexing();
    // Whether the bytes the indexer may need can be allocated.
    static bool testMemoryUse();
    // Seconds since the last "indexing a book" status this manager saw; 0 before the first.
    static double hangTime();
    // Writes the pill that keeps the indexer from the book last reported under work.
    static void writeCyanidePill();
    // The pill of that book (books may be under way side by side).
    static void writeCyanidePill(const std::string& ean);
    // Host side: follows the indexer's heartbeat and status notifications from now on. Only
    // those sent by the indexer of this reader's library count (VeskP_IsLibraryIndexer).
    static void registerForIndexerStatusNotifications();

    // The status notification as it arrives from the bus (exposed for tests).
    void handleIndexerStatusNotification(const QZPlatform::Notification& notification);
    // The EAN of the last status 3; empty when none or it carried none.
    std::optional<std::string> currentEan();
    uint32_t maxMallocSize() const { return m_maxMallocSize.load(); }

  private:
    VeskP_IndexerManager() = default;
    VeskP_IndexerManager(const VeskP_IndexerManager&) = delete;
    VeskP_IndexerManager& operator=(const VeskP_IndexerManager&) = delete;

    void indexerThread();
    bool fromOurIndexer(const QZPlatform::Notification& notification);

    std::atomic<bool> m_isIndexing{false};
    std::atomic<uint32_t> m_maxMallocSize{0};
    std::mutex m_mutex;  // guards what follows
    std::optional<std::chrono::steady_clock::time_point> m_lastStartTime;
    std::optional<std::string> m_currentEan;
    bool m_registered = false;
};
