// The synchronisation stand-in: a queue and a thread that merges the waiting masks, waits
// a scripted time and completes every merged request with a scripted result.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "Client.h"
#include "Librarian.h"
#include "Logger.h"
#include "StandIns.h"
#include "SyncErrorTracker.h"
#include "SyncService.h"

namespace {

// One waiting AsyncSync call. The callback is not owned: the caller must keep it alive until
// DownloadingComplete has returned or Shutdown has dropped the request.
struct Request {
    const QZClient::CallbackBase* callback;
    unsigned int mask;
};

// Everything the service, its worker and the test controls share, guarded by one lock. The
// condition variable is signalled when a request is queued, a run starts, a run is recorded or the
// worker is to stop, so each waiter tests its own predicate.
struct StandInState {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<Request> queue;
    std::thread worker;
    bool stopping = false;
    QZReturnCode queueResult = kReturnCode_OK;
    QZReturnCode syncResult = kReturnCode_OK;
    int delayMs = 0;
    // One mask for each accepted AsyncSync call, whereas runs holds one merged mask for each
    // finished run. Masks given to Synchronize go to the separate list synchronized.
    std::vector<unsigned int> queued;
    std::vector<unsigned int> runs;
    int started = 0;
    std::vector<unsigned int> synchronized;
    std::vector<std::pair<std::string, bool>> schedules;
    int advances = 0;
    std::vector<QZClient::SyncState> states;
    QZClient::SyncState current = QZClient::SYNCSTATE_READY;
    int shutdowns = 0;
    int resets = 0;
};

// The state is never deleted, so a worker still running at process exit does not touch a destroyed
// mutex.
StandInState& sync() {
    static StandInState* state = new StandInState();
    return *state;
}

const char* stateName(QZClient::SyncState state) {
    static const char* const names[] = {"SYNCSTATE_UNINITIALIZED", "SYNCSTATE_READY",
                                        "SYNCSTATE_SYNCING",       "SYNCSTATE_SYNCFAILED",
                                        "SYNCSTATE_ABORTING",      "SYNCSTATE_SHUTTINGDOWN"};
    // The table follows the numeric order of the enum, so a new state needs a name here and a
    // wider bound.
    return state >= 0 && state <= 5 ? names[state] : "?";
}

// Serves all waiting requests with one run: masks 1 and 4 waiting together give a single run with
// mask 5 and two callbacks. The lock is held except during the delay and the callbacks.
void runWorker() {
    StandInState& s = sync();
    std::unique_lock<std::mutex> hold(s.lock);
    for (;;) {
        s.changed.wait(hold, [&] { return s.stopping || !s.queue.empty(); });
        if (s.stopping) {
            return;  // queued requests are dropped, as a stopped service would
        }
        std::deque<Request> merged;
        merged.swap(s.queue);
        ++s.started;
        s.changed.notify_all();
        unsigned int mask = 0;
        for (const Request& request : merged) {
            mask |= request.mask;
        }
        // Delay and result are fixed when the run starts; a setter called during the sleep affects
        // the next run only.
        int delay = s.delayMs;
        QZReturnCode result = s.syncResult;
        // Requests can be queued while this run sleeps; they land in the emptied queue and form
        // the next run.
        hold.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        // Recorded before the callers hear of it, so a caller that wakes finds its run listed.
        hold.lock();
        s.runs.push_back(mask);
        s.changed.notify_all();
        // The callbacks run without the lock, because one that queues another sync or reads the
        // records would otherwise block on a mutex its own thread holds.
        hold.unlock();
        ReturnCode outcome(result, __FILE__, __LINE__);
        for (const Request& request : merged) {
            request.callback->DownloadingComplete(outcome);
        }
        hold.lock();
    }
}

}  // namespace

namespace standin {

// Restores the scripted results and empties the records. The waiting queue, the worker, the
// current state and the shutdown count carry over, so a test should compare Shutdowns() with a
// value taken earlier.
void ResetSync() {
    StandInState& s = sync();
    std::lock_guard<std::mutex> hold(s.lock);
    s.queueResult = kReturnCode_OK;
    s.syncResult = kReturnCode_OK;
    s.delayMs = 0;
    s.queued.clear();
    s.runs.clear();
    s.synchronized.clear();
    s.schedules.clear();
    s.advances = 0;
    s.started = 0;
    s.states.clear();
    s.resets = 0;
}

void SetQueueResult(QZReturnCode result) {
    std::lock_guard<std::mutex> hold(sync().lock);
    sync().queueResult = result;
}

void SetSyncResult(QZReturnCode result) {
    std::lock_guard<std::mutex> hold(sync().lock);
    sync().syncResult = result;
}

void SetSyncDelayMs(int ms) {
    std::lock_guard<std::mutex> hold(sync().lock);
    sync().delayMs = ms;
}

std::vector<unsigned int> QueuedMasks() {
    std::lock_guard<std::mutex> hold(sync().lock);
    return sync().queued;
}

std::vector<unsigned int> RunMasks() {
    std::lock_guard<std::mutex> hold(sync().lock);
    return sync().runs;
}

std::vector<unsigned int> SynchronizeMasks() {
    std::lock_guard<std::mutex> hold(sync().lock);
    return sync().synchronized;
}

std::vector<std::pair<std::string, bool>> ScheduleCalls() {
    std::lock_guard<std::mutex> hold(sync().lock);
    return sync().schedules;
}

int AdvanceCalls() {
    std::lock_guard<std::mutex> hold(sync().lock);
    return sync().advances;
}

std::vector<QZClient::SyncState> States() {
    std::lock_guard<std::mutex> hold(sync().lock);
    return sync().states;
}

int StoreResets() {
    std::lock_guard<std::mutex> hold(sync().lock);
    return sync().resets;
}

int Shutdowns() {
    std::lock_guard<std::mutex> hold(sync().lock);
    return sync().shutdowns;
}

// Returns once a run has begun since the last reset, at once if one already has. With a delay
// scripted, the test can then act while that run is still going.
bool WaitForStart(int timeoutMs) {
    StandInState& s = sync();
    std::unique_lock<std::mutex> hold(s.lock);
    return s.changed.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                              [&] { return s.started > 0; });
}

// Counts runs, not requests: three merged calls make one run. A run is listed before its callbacks
// are called, so true does not mean that the callbacks have finished.
bool WaitForRuns(size_t count, int timeoutMs) {
    StandInState& s = sync();
    std::unique_lock<std::mutex> hold(s.lock);
    return s.changed.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                              [&] { return s.runs.size() >= count; });
}

}  // namespace standin

namespace QZInternal {

SyncService::SyncService() = default;

SyncService::~SyncService() = default;

SyncService* SyncService::GetInstance() {
    static SyncService* instance = new SyncService();
    StandInState& s = sync();
    std::lock_guard<std::mutex> hold(s.lock);
    // Shutdown moves the thread out of the state, so the next call here starts a new worker.
    // Testing and starting under the lock keeps two callers from starting one each.
    if (!s.worker.joinable()) {
        s.stopping = false;
        s.worker = std::thread(runWorker);
    }
    return instance;
}

SyncService* SyncService::Start() {
    return GetInstance();
}

ReturnCode SyncService::AsyncSync(std::shared_ptr<const QZClient::CallbackBase> callback,
                                  unsigned int mask) {
    // The stand-in's callers keep their callbacks alive themselves.
    return AsyncSync(*callback, mask);
}

ReturnCode SyncService::AsyncSync(const QZClient::CallbackBase& callback, unsigned int mask) {
    StandInState& s = sync();
    std::lock_guard<std::mutex> hold(s.lock);
    // A scripted refusal queues and records nothing, and the callback is not called; the caller
    // learns of it from the return value alone.
    if (s.queueResult != kReturnCode_OK) {
        return ReturnCode(s.queueResult, __FILE__, __LINE__);
    }
    s.queue.push_back(Request{&callback, mask});
    s.queued.push_back(mask);
    s.changed.notify_all();
    return ReturnCode(kReturnCode_OK, std::string(), -1);
}

ReturnCode SyncService::Synchronize(const QZClient::CallbackBase& callback, unsigned int mask,
                                    long) {
    // With the network inactive the call is cancelled before its mask is recorded. Otherwise it
    // answers with the scripted result directly, without the worker or the scripted delay, and
    // does not appear among the runs.
    if (!QZClient::Client::GetClient().IsNetworkActive()) {
        return ReturnCode(kReturnCode_DownloadCanceled, __FILE__, __LINE__);
    }
    QZReturnCode result;
    {
        std::lock_guard<std::mutex> hold(sync().lock);
        sync().synchronized.push_back(mask);
        result = sync().syncResult;
    }
    // As the real round: the caller reports the outcome.
    (void)callback;
    return ReturnCode(result, __FILE__, __LINE__);
}

ReturnCode SyncService::ResetStore(bool includeSideloaded) {
    {
        // The inner block gives up the state lock before the store is opened, so the two are not
        // held together. The reset is counted even if flushing fails.
        std::lock_guard<std::mutex> hold(sync().lock);
        ++sync().resets;
    }
    Librarian::LibrarianAutoLockAndTransaction store(true, false);
    return store.getLib().flushAll(includeSideloaded, false);
}

void SyncService::SetState(QZClient::SyncState state) {
    std::lock_guard<std::mutex> hold(sync().lock);
    QZ_LOG("Sync", QZUtil::kLogLevel_Info, "state changing from %s to %s",
           stateName(sync().current), stateName(state));
    sync().current = state;
    // Each call is recorded, even one that sets the state already current.
    sync().states.push_back(state);
}

// Stops the worker and waits for it. A run in progress still finishes its delay and callbacks
// first, so this can take as long as the scripted delay, and it must not be called from a
// callback, where the worker would join itself.
ReturnCode SyncService::Shutdown() {
    QZ_LOG("Sync", QZUtil::kLogLevel_Info, "Shutting down...");
    StandInState& s = sync();
    std::thread worker;
    {
        std::lock_guard<std::mutex> hold(s.lock);
        s.stopping = true;
        ++s.shutdowns;
        // The thread is taken out under the lock but joined after its release, since the worker
        // needs the lock to see the stop flag. A second call finds no thread to join and only adds
        // to the count.
        worker.swap(s.worker);
        s.queue.clear();
    }
    s.changed.notify_all();
    if (worker.joinable()) {
        worker.join();
    }
    QZ_LOG("Sync", QZUtil::kLogLevel_Info, "Completed shutting down.");
    return ReturnCode(kReturnCode_OK, std::string(), -1);
}

void SyncService::AdvanceNextScheduledSync() {
    std::lock_guard<std::mutex> hold(sync().lock);
    ++sync().advances;
}

void SyncService::SetScheduledSyncTime(const std::string& timeText, bool advance) {
    std::lock_guard<std::mutex> hold(sync().lock);
    sync().schedules.emplace_back(timeText, advance);
}

QZClient::SyncStatusInfo SyncService::GetSyncStatus() {
    // A default status, independent of what SetState has recorded.
    return QZClient::SyncStatusInfo();
}

}  // namespace QZInternal
