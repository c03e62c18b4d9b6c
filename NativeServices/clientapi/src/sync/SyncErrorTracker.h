// What went wrong in the sync rounds: the errors the service reports per category and per item,
// classified by their code, escalated when a category keeps failing, and the item errors to
// send back with the next request.
#pragma once

#include <list>
#include <map>
#include <mutex>
#include <string>

#include "CriticalSection.h"
#include "ReturnCode.h"
#include "SyncService.h"

namespace QZInternal {

// A higher number is a stronger recovery.
enum SyncRecoveryType {
    SYNC_RECOVERY_NONE = 0,
    SYNC_RECOVERY_SYNCAGAIN = 1,
    SYNC_RECOVERY_RETRY = 2,
    SYNC_RECOVERY_DROPITEM = 3,
    SYNC_RECOVERY_RESETCAT = 4,
    SYNC_RECOVERY_RESETALL = 5,
};

// An item the client could not apply, returned to the service with the next request.
struct SyncItemErrorAck {
    std::string guid;
    std::string luid;
    QZClient::DatastoreName category;
    unsigned int action;
};

class SyncErrorTracker {
  public:
    struct TrackedError {
        unsigned int count = 0;
        SyncRecoveryType recoveryType = SYNC_RECOVERY_NONE;
    };

    // The service whose anchors, tables and participation the tracker reads and sets.
    explicit SyncErrorTracker(SyncService& service);

    static void InitSharedResources();
    static SyncRecoveryType GetRecoveryTypeForError(const std::string& code);

    ReturnCode AddCategoryError(QZClient::DatastoreName category, const std::string& code);
    ReturnCode AddSyncItemError(QZClient::DatastoreName category, const std::string& code);
    ReturnCode AddErrorAck(const std::string& guid, const std::string& luid,
                           QZClient::DatastoreName category, unsigned int action);
    std::list<SyncItemErrorAck> GetAndClearErrorAcks();
    unsigned int GetCategoriesToForceSync();
    void ResetAnchors();
    ReturnCode PerformCategoryTableRecovery(QZClient::DatastoreName category);
    ReturnCode Finalize();

    void SetRetryForCategory(QZClient::DatastoreName category) { m_retryMask |= category; }
    void SetAnotherSyncForCategory(QZClient::DatastoreName category) {
        m_syncAgainMask |= category;
    }
    void SetResetForCategory(QZClient::DatastoreName category) { m_resetMask |= category; }
    void SetResetForAll() { m_resetAll = true; }
    void ClearAll();
    void ClearCategory(QZClient::DatastoreName category) { m_trackedErrors.erase(category); }
    SyncRecoveryType GetRecoveryTypeForCategory(QZClient::DatastoreName category) const;
    // The category's record asks for a reset: it starts over from anchor 0.
    bool IsResetting(QZClient::DatastoreName category) const;

    const std::map<QZClient::DatastoreName, TrackedError>& TrackedErrors() const {
        return m_trackedErrors;
    }
    bool ResetAllPending() const { return m_resetAll; }

    static std::map<std::string, SyncRecoveryType> m_syncRecoveryTypesMap;
    static QZUtil::CriticalSection m_recoveryMapCS;

  private:
    SyncService& m_service;
    unsigned int m_retryMask = 0;
    unsigned int m_syncAgainMask = 0;
    unsigned int m_resetMask = 0;
    // Item errors may be added by a lending call on another thread while a round reads them.
    mutable std::mutex m_ackLock;
    std::list<SyncItemErrorAck> m_errorAcks;
    bool m_resetAll = false;
    std::map<QZClient::DatastoreName, TrackedError> m_trackedErrors;
};

}  // namespace QZInternal
