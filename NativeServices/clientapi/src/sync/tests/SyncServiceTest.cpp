// The service: its queue and thread, progress fan-out, shutdown, the change probe, the schedule
// and the anchors it keeps in the file.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <future>
#include <mutex>
#include <thread>

#include "Client.h"
#include "Librarian.h"
#include "SyncErrorTracker.h"
#include "SyncTestSupport.h"
#include "SyncThread.h"

namespace {

using synctest::SyncFixture;
using transporttest::RecordingCallback;

// Holds the model's next request until released.
class Gate {
  public:
    void Hold(const qzsync::SyncRequestV1&) {
        std::unique_lock<std::mutex> hold(m_lock);
        m_arrived = true;
        m_changed.notify_all();
        m_changed.wait(hold, [this] { return m_open; });
    }
    bool WaitArrived() {
        std::unique_lock<std::mutex> hold(m_lock);
        return m_changed.wait_for(hold, std::chrono::seconds(60), [this] { return m_arrived; });
    }
    void Open() {
        std::lock_guard<std::mutex> hold(m_lock);
        m_open = true;
        m_changed.notify_all();
    }

  private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_arrived = false;
    bool m_open = false;
};

// Notes the order in which callbacks complete.
class OrderedCallback : public QZClient::CallbackBase {
  public:
    OrderedCallback(std::vector<int>& order, std::mutex& lock, int id)
        : m_order(order), m_lock(lock), m_id(id) {}
    bool DownloadingComplete(const ReturnCode& result) const override {
        std::lock_guard<std::mutex> hold(m_lock);
        m_order.push_back(result == kReturnCode_OK ? m_id : -m_id);
        return true;
    }

  private:
    std::vector<int>& m_order;
    std::mutex& m_lock;
    int m_id;
};

// Up to a deadline that only a hang reaches, however loaded the machine.
bool WaitFor(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

class SyncServiceTest : public SyncFixture {};

TEST_F(SyncServiceTest, RequestsWaitingTogetherAreServedByOneRound) {
    Gate gate;
    model.onRequest = [&](const qzsync::SyncRequestV1& request) {
        if (model.RequestCount() == 1) {
            gate.Hold(request);
        }
    };
    std::vector<int> order;
    std::mutex lock;
    OrderedCallback first(order, lock, 1), second(order, lock, 2), third(order, lock, 3);
    ASSERT_EQ(service().AsyncSync(first, QZClient::DS_BOOKMARK), kReturnCode_OK);
    ASSERT_TRUE(gate.WaitArrived());
    // Queued while the thread is busy with the first round: one round serves both.
    ASSERT_EQ(service().AsyncSync(second, QZClient::DS_ANNOTATION), kReturnCode_OK);
    ASSERT_EQ(service().AsyncSync(third, QZClient::DS_READPOSITION), kReturnCode_OK);
    gate.Open();
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> hold(lock);
        return order.size() == 3;
    }));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    auto requests = model.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(synctest::CategoriesOf(requests[0]), (std::vector<int>{qzsync::BOOKMARK}));
    EXPECT_EQ(synctest::CategoriesOf(requests[1]),
              (std::vector<int>{qzsync::ANNOTATION, qzsync::READPOSITION}));
}

TEST(SyncThreadCallback, ProgressStopsAtTheFirstCallerThatAsksToStop) {
    RecordingCallback first, second, third;
    second.stopAtReport = 1;
    QZInternal::SyncThread::AsyncCallback all;
    all.m_callbacks = {&first, &second, &third};
    EXPECT_TRUE(all.DownloadingProgress(100, 10));
    EXPECT_EQ(first.progress().size(), 1u);
    EXPECT_EQ(second.progress().size(), 1u);
    EXPECT_TRUE(third.progress().empty());
    QZInternal::SyncThread::AsyncCallback none;
    EXPECT_FALSE(none.DownloadingProgress(1, 1));
}

TEST_F(SyncServiceTest, ShutdownServesAPendingRequestFirstThenAnswers1011) {
    Gate gate;
    model.onRequest = [&](const qzsync::SyncRequestV1& request) { gate.Hold(request); };
    std::vector<int> order;
    std::mutex lock;
    OrderedCallback running(order, lock, 1), pending(order, lock, 2);
    ASSERT_EQ(service().AsyncSync(running, QZClient::DS_BOOKMARK), kReturnCode_OK);
    ASSERT_TRUE(gate.WaitArrived());
    ASSERT_EQ(service().AsyncSync(pending, QZClient::DS_ANNOTATION), kReturnCode_OK);
    auto stopping = std::async(std::launch::async, [&] { return service().Shutdown(); });
    // The round is let go only once the exit has been signalled (it is, under the same lock).
    EXPECT_TRUE(WaitFor([&] { return !service().IsRunning(); }));
    gate.Open();
    EXPECT_EQ(stopping.get(), kReturnCode_OK);
    // The running round completed; the pending request was taken before the exit and heard
    // that the service had shut down.
    EXPECT_EQ(order, (std::vector<int>{1, -2}));
    std::string log = ClientLog();
    size_t served = log.rfind("sync-request signalled");
    size_t exited = log.find("ThreadExitEvent detected, so terminating sync-thread");
    ASSERT_NE(served, std::string::npos);
    ASSERT_NE(exited, std::string::npos);
    EXPECT_LT(served, exited);

    // Later calls answer 1011 and touch nothing.
    RecordingCallback late;
    EXPECT_EQ(service().AsyncSync(late, 1), kReturnCode_PendingOperationException);
    EXPECT_EQ(service().Synchronize(late, 1, 0), kReturnCode_PendingOperationException);
    EXPECT_EQ(service().Shutdown(), kReturnCode_PendingOperationException);
    EXPECT_EQ(service().GetSyncStatus().state, QZClient::SYNCSTATE_UNINITIALIZED);
    EXPECT_TRUE(late.completions().empty());
    EXPECT_EQ(model.RequestCount(), 1u);
}

TEST_F(SyncServiceTest, TheQueueKeepsASharedCallbackAliveUntilItIsCompleted) {
    Gate gate;
    model.onRequest = [&](const qzsync::SyncRequestV1& request) { gate.Hold(request); };
    RecordingCallback running;
    ASSERT_EQ(service().AsyncSync(running, QZClient::DS_BOOKMARK), kReturnCode_OK);
    ASSERT_TRUE(gate.WaitArrived());
    auto shared = std::make_shared<RecordingCallback>();
    std::weak_ptr<RecordingCallback> watch = shared;
    ASSERT_EQ(service().AsyncSync(shared, QZClient::DS_LIST), kReturnCode_OK);
    shared.reset();
    EXPECT_FALSE(watch.expired());
    gate.Open();
    EXPECT_TRUE(WaitFor([&] { return watch.expired(); }));
}

TEST_F(SyncServiceTest, TheChangeProbeLooksFromTheLastCompletedRound) {
    EXPECT_FALSE(service().GetSyncStatus().hasLocalChanges);
    Edit("AnnotationV1", "n1", {{"ean", "9780000000001"}});
    QZClient::SyncStatusInfo status = service().GetSyncStatus();
    EXPECT_TRUE(status.hasLocalChanges);
    EXPECT_EQ(status.state, QZClient::SYNCSTATE_READY);
    // An edit in the second a round builds its request counts as changed after the round.
    StartOfSecond();
    ASSERT_EQ(Round(QZClient::DS_ALL), kReturnCode_OK);
    EXPECT_FALSE(service().GetSyncStatus().hasLocalChanges);
    // Read positions count only once the service knows them.
    Edit("ReadPositionV1", "r1", {{"ean", "9780000000001"}, {"id", "5"}});
    EXPECT_FALSE(service().GetSyncStatus().hasLocalChanges);
}

TEST_F(SyncServiceTest, AnchorsAndTheirSecondsAreInTheFileAfterARoundAndAfterShutdown) {
    Edit("BookMarkV1", "b1", {{"ean", "9780000000001"}});
    time_t before = std::time(nullptr);
    ASSERT_EQ(Round(QZClient::DS_BOOKMARK | QZClient::DS_LIST), kReturnCode_OK);
    std::string anchor = Internal("SyncService_lastSync_BookMarkV1");
    // BOOKMARK is answered just before LIST, each with the model's next tick.
    EXPECT_EQ(anchor, std::to_string(model.Clock() - 1));
    EXPECT_GE(std::stoll(Internal("SyncService_changesFrom_BookMarkV1")),
              static_cast<long long>(before));
    EXPECT_EQ(Internal("SyncService_lastSync_AnnotationV1"), "0");
    Stop();
    // Ten anchor rows, zero for those that never synchronised.
    EXPECT_EQ(Query("SELECT count(*) FROM qz_internal WHERE qz_uid LIKE 'SyncService_lastSync_%'")
                  .front(),
              "10");
    EXPECT_EQ(Internal("SyncService_lastSync_BookMarkV1"), anchor);
    EXPECT_EQ(Internal("SyncService_lastSync_LendRequest"), "0");
    // A new start reads them back: the first request announces them.
    Start();
    ASSERT_EQ(Round(QZClient::DS_BOOKMARK), kReturnCode_OK);
    const qzsync::SyncCategory announced = model.Requests().back().category(0);
    EXPECT_EQ(std::to_string(announced.lastanchor()), anchor);
    EXPECT_FALSE(announced.initialsync());
}

TEST_F(SyncServiceTest, TheScheduleComesRoundOncePerDay) {
    auto todayAt = [](int hour, int minute, int second) {
        time_t now = std::time(nullptr);
        std::tm day{};
        localtime_r(&now, &day);
        day.tm_hour = hour;
        day.tm_min = minute;
        day.tm_sec = second;
        day.tm_isdst = -1;
        return static_cast<int64_t>(std::mktime(&day));
    };
    EXPECT_EQ(service().GetScheduledSyncTime(), 0);
    service().SetScheduledSyncTime("23:59:59", false);
    int64_t first = service().GetScheduledSyncTime();
    EXPECT_EQ(first, todayAt(23, 59, 59));
    EXPECT_EQ(Internal("nextScheduledSyncTime"), std::to_string(first) + "000");
    EXPECT_EQ(Internal("syncTime"), "23:59:59");
    // The same text again changes nothing; advancing twice moves one day only.
    service().SetScheduledSyncTime("23:59:59", false);
    EXPECT_EQ(service().GetScheduledSyncTime(), first);
    service().AdvanceNextScheduledSync();
    service().AdvanceNextScheduledSync();
    EXPECT_EQ(service().GetScheduledSyncTime(), first + 86400);
    // An earlier time of day than the next one goes to the day after; a text without its
    // separators reads its missing parts as 0.
    service().SetScheduledSyncTime("00:00:01", false);
    EXPECT_EQ(service().GetScheduledSyncTime(), todayAt(0, 0, 1) + 86400);
    service().SetScheduledSyncTime("7:15", false);
    EXPECT_EQ(service().GetScheduledSyncTime(), todayAt(7, 15, 0) + 86400);
    Stop();
    Start();
    EXPECT_EQ(service().GetScheduledSyncTime(), todayAt(7, 15, 0) + 86400);
    EXPECT_EQ(service().GetSyncTimeText(), "7:15");
}

// A scheduled time past 2038 is read back whole, not wrapped to a date before 1970.
TEST_F(SyncServiceTest, AScheduledTimePast2038KeepsItsValue) {
    Edit("qz_internal", "nextScheduledSyncTime", {{"value", "2147483748000"}});
    Stop();
    Start();
    EXPECT_EQ(service().GetScheduledSyncTime(), int64_t(2147483748));
}

TEST_F(SyncServiceTest, TheCategoryMappingFallsBackToLibraryObjects) {
    using QZInternal::SyncService;
    EXPECT_EQ(SyncService::DatastoreToSyncCategory(QZClient::DS_LIST), qzsync::LIST);
    EXPECT_EQ(SyncService::DatastoreToSyncCategory(QZClient::DS_BOOKMARK), qzsync::BOOKMARK);
    EXPECT_EQ(SyncService::DatastoreToSyncCategory(static_cast<QZClient::DatastoreName>(0)),
              qzsync::LIBRARYOBJECT);
    EXPECT_EQ(SyncService::DatastoreToSyncCategory(static_cast<QZClient::DatastoreName>(3)),
              qzsync::LIBRARYOBJECT);
    EXPECT_EQ(SyncService::SyncCategoryToDatastore(qzsync::ABC), QZClient::DS_ADDRESSBOOK);
    EXPECT_EQ(SyncService::SyncCategoryToDatastore(qzsync::LIBRARY), QZClient::DS_LIBRARYOBJECT);
    EXPECT_EQ(service().GetDatastoreId("LibraryItemStateV2"), QZClient::DS_LIBRARYOBJECT);
    EXPECT_EQ(service().GetDatastoreId("LibraryItemV2"), 0u);
    std::string log = ClientLog();
    EXPECT_NE(log.find("unknown datastore 3, returning qzsync::LIBRARYOBJECT"), std::string::npos);
    EXPECT_NE(log.find("unknown sync category 3, returning QZClient::DS_LIBRARYOBJECT"),
              std::string::npos);
}

// A full sync asked for on another thread while a round runs on the sync thread: the round
// needs the librarian to apply its reply, the full sync waits for the round; neither may hold
// what the other waits for.
TEST_F(SyncServiceTest, AFullSyncBesideARunningRoundEnds) {
    Gate gate;
    model.onRequest = [&](const qzsync::SyncRequestV1& request) {
        if (model.RequestCount() == 1) {
            gate.Hold(request);
        }
    };
    RecordingCallback first;
    ASSERT_EQ(service().AsyncSync(first, QZClient::DS_BOOKMARK), kReturnCode_OK);
    ASSERT_TRUE(gate.WaitArrived());
    RecordingCallback full;
    auto reset = std::async(std::launch::async, [&] {
        return QZClient::Client::GetClient().ResetAndSynchronize(full, false);
    });
    // Give the full sync time to reach the service while the round is held.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    gate.Open();
    ASSERT_EQ(reset.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the full sync and the sync thread's round wait for each other";
    EXPECT_EQ(reset.get(), kReturnCode_OK);
    // The held round's caller hears its end on the sync thread, maybe after the full sync.
    EXPECT_TRUE(WaitFor([&] { return first.completions().size() == 1; }));
}

}  // namespace
