// A stand-in for the synchronisation service in the cloud client's tests, behind the real
// header (SyncService.h), and the knobs and records the tests use. It queues requests and
// completes them on its own thread with a scripted result.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "QZReturnCode.h"
#include "SyncService.h"

namespace standin {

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
// How often the store was emptied through ResetStore.
int StoreResets();
// Waits until the sync thread has taken requests for a run; false on time-out.
bool WaitForStart(int timeoutMs);
// Waits until the sync thread has finished that many runs; false on time-out.
bool WaitForRuns(size_t count, int timeoutMs);

}  // namespace standin
