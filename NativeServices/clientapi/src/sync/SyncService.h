// The synchronisation service as the cloud client sees it: the request queue of the sync
// thread, synchronous runs, the schedule, the state and the status.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "CallbackBase.h"
#include "ReturnCode.h"

namespace QZClient {

// Synchronisation categories, as bits of a mask.
enum DatastoreName : unsigned int {
    DS_ANNOTATION = 1,
    DS_BOOKMARK = 2,
    DS_READPOSITION = 4,
    DS_ADDRESSBOOK = 8,
    DS_RECOMMENDFROMFRIEND = 16,
    DS_DISPLAYTABLES = 32,
    DS_USERPROFILES = 64,
    DS_LIBRARYOBJECT = 128,
    DS_LENDREQUEST = 256,
    DS_LIST = 512,
};
const unsigned int DS_ALL = 1023;

enum SyncState {
    SYNCSTATE_UNINITIALIZED = 0,
    SYNCSTATE_READY = 1,
    SYNCSTATE_SYNCING = 2,
    SYNCSTATE_SYNCFAILED = 3,
    SYNCSTATE_ABORTING = 4,
    SYNCSTATE_SHUTTINGDOWN = 5,
};

struct SyncStatusInfo {
    int64_t time = 0;
    bool hasLocalChanges = false;
    std::map<std::string, std::set<std::string>> tables;
};

}  // namespace QZClient

namespace QZInternal {

class SyncService {
  public:
    // Created and initialised on the first call, which starts the sync thread.
    static SyncService* GetInstance();

    // Queues (callback, mask) for the sync thread, which later calls the callback's
    // DownloadingComplete with the outcome; the callback must stay valid until then.
    ReturnCode AsyncSync(const QZClient::CallbackBase& callback, unsigned int mask);
    // One synchronisation on the calling thread; 1021 while network use is stopped.
    ReturnCode Synchronize(const QZClient::CallbackBase& callback, unsigned int mask, long value);
    void SetState(QZClient::SyncState state);
    ReturnCode Shutdown();
    void AdvanceNextScheduledSync();
    void SetScheduledSyncTime(const std::string& timeText, bool advance);
    QZClient::SyncStatusInfo GetSyncStatus();

  private:
    SyncService();
    ~SyncService();
};

}  // namespace QZInternal
