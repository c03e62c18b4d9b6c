// Stand-ins for the account and the synchronisation service in the cloud client's tests, behind
// the real headers (Account.h, SyncService.h), and the knobs and records the tests use. The
// account keeps the local user in the store's key/value rows and re-registers through the
// envelope; the sync service queues requests and completes them on its own thread with a
// scripted result.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "QZReturnCode.h"
#include "SyncService.h"

namespace standin {

// Calls of the account stand-in so far.
struct AccountCalls {
    int getLocalUserInfo = 0;
    int setLocalUserInfo = 0;
    int registerDeviceAccount = 0;
};
AccountCalls GetAccountCalls();

// Back to a result of 1000 for queueing and for every synchronisation, no delay, no records.
void ResetSync();
// What AsyncSync answers (a failure queues nothing).
void SetQueueResult(QZReturnCode result);
// What every synchronisation reports.
void SetSyncResult(QZReturnCode result);
// How long the sync thread takes over one synchronisation.
void SetSyncDelayMs(int ms);

// Masks as queued, as merged into one run of the sync thread, and as passed to Synchronize.
std::vector<unsigned int> QueuedMasks();
std::vector<unsigned int> RunMasks();
std::vector<unsigned int> SynchronizeMasks();
std::vector<std::pair<std::string, bool>> ScheduleCalls();
int AdvanceCalls();
std::vector<QZClient::SyncState> States();
int Shutdowns();
// Waits until the sync thread has taken requests for a run; false on time-out.
bool WaitForStart(int timeoutMs);
// Waits until the sync thread has finished that many runs; false on time-out.
bool WaitForRuns(size_t count, int timeoutMs);

}  // namespace standin
