/*
 * Turns the error codes of a sync round into a recovery per category and makes it stronger when a
 * category keeps failing. During a round the Add calls classify a code and set bits in the retry,
 * sync-again and reset masks, while acknowledgements for single items collect in a list of their
 * own under a lock. Finalize then folds the masks into m_trackedErrors, the records that last from
 * round to round, and clears the masks. ResetAnchors, PerformCategoryTableRecovery, IsResetting
 * and the force-sync mask read those records, so an error marked in this round reaches them
 * through Finalize.
 */
#include "SyncErrorTracker.h"

#include "Librarian.h"
#include "Logger.h"

#include <set>
#include <vector>

namespace QZInternal {

std::map<std::string, SyncRecoveryType> SyncErrorTracker::m_syncRecoveryTypesMap;
QZUtil::CriticalSection SyncErrorTracker::m_recoveryMapCS;

namespace {

// The categories Finalize walks, in this order. Each value is also a bit of the masks, which is
// why a category can be tested with & and added with |.
const QZClient::DatastoreName kAllDatastores[] = {
    QZClient::DS_ANNOTATION,          QZClient::DS_BOOKMARK,
    QZClient::DS_READPOSITION,        QZClient::DS_ADDRESSBOOK,
    QZClient::DS_RECOMMENDFROMFRIEND, QZClient::DS_DISPLAYTABLES,
    QZClient::DS_USERPROFILES,        QZClient::DS_LIBRARYOBJECT,
    QZClient::DS_LENDREQUEST,         QZClient::DS_LIST};

bool isReset(SyncRecoveryType type) {
    return type == SYNC_RECOVERY_RESETCAT || type == SYNC_RECOVERY_RESETALL;
}

}  // namespace

SyncErrorTracker::SyncErrorTracker(SyncService& service) : m_service(service) {
    InitSharedResources();
}

void SyncErrorTracker::InitSharedResources() {
    // GetRecoveryTypeForError may call in here with this section already held, so the same thread
    // must be able to enter it twice.
    QZUtil::AutoScopedCriticalSection hold(m_recoveryMapCS);
    // A filled table is left as it is, so constructing further trackers costs one check.
    if (!m_syncRecoveryTypesMap.empty()) {
        return;
    }
    const std::pair<SyncRecoveryType, std::vector<const char*>> table[] = {
        {SYNC_RECOVERY_NONE,
         {"SI0001", "SI0002", "SI0004", "SI0006", "SI0007", "SI0008", "SI0009", "SI0016", "SI0017",
          "SI0020", "SI0028", "SI0031"}},
        {SYNC_RECOVERY_DROPITEM,
         {"SI0005", "SI0011", "SI0012", "SI0013", "SI0014", "SI0015", "SI0021", "SI0022",
          "SI0027"}},
        {SYNC_RECOVERY_RETRY, {"SI0010", "SI0023", "SI0024", "SI0025", "SI0026", "SI0030"}},
        {SYNC_RECOVERY_RESETCAT, {"SI0029"}},
        {SYNC_RECOVERY_RESETALL, {"AD1007"}},
    };
    for (const auto& row : table) {
        for (const char* code : row.second) {
            m_syncRecoveryTypesMap[code] = row.first;
        }
    }
}

SyncRecoveryType SyncErrorTracker::GetRecoveryTypeForError(const std::string& code) {
    QZUtil::AutoScopedCriticalSection hold(m_recoveryMapCS);
    if (m_syncRecoveryTypesMap.empty()) {
        InitSharedResources();
    }
    auto found = m_syncRecoveryTypesMap.find(code);
    // A code missing from the table gets the same answer as one listed under NONE.
    // AddCategoryError retries both, so an unknown code still leads to a recovery.
    return found == m_syncRecoveryTypesMap.end() ? SYNC_RECOVERY_NONE : found->second;
}

ReturnCode SyncErrorTracker::AddCategoryError(QZClient::DatastoreName category,
                                              const std::string& code) {
    SyncRecoveryType type = GetRecoveryTypeForError(code);
    int value = static_cast<int>(category);
    switch (type) {
        case SYNC_RECOVERY_NONE:
        case SYNC_RECOVERY_RETRY:
            QZ_LOG("Sync", QZUtil::kLogLevel_Warn,
                   "Processing SYNC_RECOVERY_RETRY type error (%s) for category %d", code.c_str(),
                   value);
            SetRetryForCategory(category);
            break;
        case SYNC_RECOVERY_SYNCAGAIN:
            QZ_LOG("Sync", QZUtil::kLogLevel_Warn,
                   "Processing SYNC_RECOVERY_SYNCAGAIN type error (%s) for category %d",
                   code.c_str(), value);
            SetAnotherSyncForCategory(category);
            break;
        // Dropping an item marks its category for retry, so DROPITEM itself never reaches a mask
        // or a record. The item is named to the service separately, through AddErrorAck.
        case SYNC_RECOVERY_DROPITEM:
            QZ_LOG("Sync", QZUtil::kLogLevel_Warn,
                   "Processing SYNC_RECOVERY_DROPITEM type error (%s) for category %d",
                   code.c_str(), value);
            SetRetryForCategory(category);
            break;
        case SYNC_RECOVERY_RESETCAT:
            QZ_LOG("Sync", QZUtil::kLogLevel_Warn,
                   "Processing SYNC_RECOVERY_RESETCAT type error (%s) for category %d",
                   code.c_str(), value);
            SetResetForCategory(category);
            break;
        case SYNC_RECOVERY_RESETALL:
            QZ_LOG("Sync", QZUtil::kLogLevel_Warn,
                   "Processing SYNC_RECOVERY_RESETALL type error (%s) for category %d",
                   code.c_str(), value);
            SetResetForAll();
            break;
        default:
            QZ_LOG("Sync", QZUtil::kLogLevel_Error,
                   "Unknown recoveryType (%d) for error %s, category %d", static_cast<int>(type),
                   code.c_str(), value);
            break;
    }
    return ReturnCode(kReturnCode_OK, std::string(), -1);
}

ReturnCode SyncErrorTracker::AddSyncItemError(QZClient::DatastoreName category,
                                              const std::string& code) {
    return AddCategoryError(category, code);
}

ReturnCode SyncErrorTracker::AddErrorAck(const std::string& guid, const std::string& luid,
                                         QZClient::DatastoreName category, unsigned int action) {
    // One identifier is enough; with neither, the service could not tell which item is meant.
    if (guid.empty() && luid.empty()) {
        ReturnCode refused(kReturnCode_IllegalArgumentException, __FILE__, __LINE__);
        refused.m_message = "Neither GUID nor LUID specified.";
        return refused;
    }
    std::lock_guard<std::mutex> hold(m_ackLock);
    m_errorAcks.push_back(SyncItemErrorAck{guid, luid, category, action});
    return ReturnCode(kReturnCode_OK, std::string(), -1);
}

std::list<SyncItemErrorAck> SyncErrorTracker::GetAndClearErrorAcks() {
    std::lock_guard<std::mutex> hold(m_ackLock);
    std::list<SyncItemErrorAck> taken;
    // Swapping under the lock hands each acknowledgement out once: one added meanwhile by another
    // thread lands either in this list or in the next.
    taken.swap(m_errorAcks);
    return taken;
}

unsigned int SyncErrorTracker::GetCategoriesToForceSync() {
    if (m_resetAll) {
        return QZClient::DS_ALL;
    }
    unsigned int mask = 0;
    for (const auto& tracked : m_trackedErrors) {
        // A record outlives its round, so a category that failed stays in the mask until Finalize
        // or ClearCategory erases the record.
        if (tracked.second.recoveryType != SYNC_RECOVERY_NONE) {
            mask |= tracked.first;
        }
    }
    std::lock_guard<std::mutex> hold(m_ackLock);
    // A waiting acknowledgement brings its category in even when that category has no record.
    for (const SyncItemErrorAck& ack : m_errorAcks) {
        mask |= ack.category;
    }
    return mask;
}

void SyncErrorTracker::ResetAnchors() {
    for (const auto& tracked : m_trackedErrors) {
        if (isReset(tracked.second.recoveryType)) {
            // The category starts over: its anchor and the second its changes count from.
            m_service.WorkingAnchors()[tracked.first] = SyncAnchor();
        }
    }
}

ReturnCode SyncErrorTracker::PerformCategoryTableRecovery(QZClient::DatastoreName category) {
    auto tracked = m_trackedErrors.find(category);
    // Rows are removed only for a recorded reset; a category without a record, or with a lighter
    // one, returns OK untouched.
    if (tracked == m_trackedErrors.end() || !isReset(tracked->second.recoveryType)) {
        return ReturnCode(kReturnCode_OK, std::string(), -1);
    }
    std::list<std::string> tables{m_service.TableName(category)};
    if (category == QZClient::DS_LIBRARYOBJECT) {
        tables.push_back("LibraryItemV2");
    }
    Librarian::LibrarianAutoLockAndTransaction store(false, false);
    // What the user changed since this round built its request did not go up with it: those
    // rows stay (a library state with its item), to go up next round.
    std::set<std::string> keep;
    int64_t second = m_service.RoundSecond();
    if (second > 0) {
        for (const std::string& uid :
             store.getLib().changedAfter(tables.front(), second * 1000 - 1)) {
            keep.insert(uid);
        }
    }
    for (const std::string& table : tables) {
        store.getLib().removeTable(table, false, keep);
    }
    // The rows are gone with this reply's transaction, so the category starts over from then
    // on: a round that fails or dies after this reply would otherwise go on from the old anchor
    // and never get the removed objects back.
    m_service.CommittedAnchors()[category] = SyncAnchor();
    DBTable& internal = store.getLib()["qz_internal"];
    const std::string& table = m_service.TableName(category);
    internal[SyncService::kAnchorRowPrefix + table]["value"] = std::string("0");
    internal[SyncService::kChangesFromRowPrefix + table]["value"] = std::string("0");
    return ReturnCode(kReturnCode_OK, std::string(), -1);
}

ReturnCode SyncErrorTracker::Finalize() {
    for (QZClient::DatastoreName category : kAllDatastores) {
        SyncRecoveryType type = GetRecoveryTypeForCategory(category);
        if (type == SYNC_RECOVERY_NONE) {
            // A category without errors loses its record only if it took part in the round; one
            // that sat out has proved nothing and keeps its count.
            if (m_service.ParticipationMask() & category) {
                m_trackedErrors.erase(category);
            }
            continue;
        }
        auto found = m_trackedErrors.find(category);
        // Copied before operator[] below inserts an empty record, so the comparisons see what
        // earlier rounds left.
        TrackedError recorded = found == m_trackedErrors.end() ? TrackedError() : found->second;
        TrackedError& record = m_trackedErrors[category];
        int value = static_cast<int>(category);
        // A stronger error starts a new count; an equal or weaker one counts against the recorded
        // type and never lowers it. With a RETRY error in seven rounds running, the record goes
        // {1, RETRY}, {2, RETRY}, {1, RESETCAT}, {2, RESETCAT}, {1, RESETALL}, {2, RESETALL}, {3,
        // RESETALL}.
        if (type > recorded.recoveryType) {
            record = TrackedError{1, type};
        } else if (recorded.count + 1 <= 2) {
            record = TrackedError{recorded.count + 1, recorded.recoveryType};
        } else if (recorded.recoveryType == SYNC_RECOVERY_RESETCAT) {
            QZ_LOG("Sync", QZUtil::kLogLevel_Error,
                   "Escalating error-recovery to SYNC_RECOVERY_RESETALL for category: %d", value);
            // From here on GetRecoveryTypeForCategory answers RESETALL for the categories still to
            // come in this loop.
            m_resetAll = true;
            record = TrackedError{1, SYNC_RECOVERY_RESETALL};
        } else if (recorded.recoveryType == SYNC_RECOVERY_RESETALL) {
            QZ_LOG("Sync", QZUtil::kLogLevel_Error,
                   "No further error-recovery escalation available, staying at "
                   "SYNC_RECOVERY_RESETALL for category: %d",
                   value);
            m_resetAll = true;
            record = TrackedError{recorded.count + 1, SYNC_RECOVERY_RESETALL};
        } else {
            QZ_LOG("Sync", QZUtil::kLogLevel_Error,
                   "Escalating error-recovery to SYNC_RECOVERY_RESETCAT for category: %d", value);
            record = TrackedError{1, SYNC_RECOVERY_RESETCAT};
        }
    }
    for (const auto& tracked : m_trackedErrors) {
        // Reset records are left to ResetAnchors, and SYNCAGAIN ones keep their working anchor.
        if (tracked.second.recoveryType == SYNC_RECOVERY_RETRY) {
            // Asked again next round from where this one started.
            m_service.WorkingAnchors()[tracked.first] = m_service.CommittedAnchors()[tracked.first];
        }
    }
    // Must come after the loops, which read the masks. The records and the waiting
    // acknowledgements survive it.
    ClearAll();
    return ReturnCode(kReturnCode_OK, std::string(), -1);
}

void SyncErrorTracker::ClearAll() {
    m_retryMask = 0;
    m_syncAgainMask = 0;
    m_resetMask = 0;
    m_resetAll = false;
}

SyncRecoveryType SyncErrorTracker::GetRecoveryTypeForCategory(
    QZClient::DatastoreName category) const {
    // Tested from strongest to weakest, so a category with several marks reports the strongest:
    // retry and sync-again together give RETRY. The reset-all flag answers for any category,
    // marked or not.
    if (m_resetAll) {
        return SYNC_RECOVERY_RESETALL;
    }
    if (m_resetMask & category) {
        return SYNC_RECOVERY_RESETCAT;
    }
    if (m_retryMask & category) {
        return SYNC_RECOVERY_RETRY;
    }
    if (m_syncAgainMask & category) {
        return SYNC_RECOVERY_SYNCAGAIN;
    }
    return SYNC_RECOVERY_NONE;
}

bool SyncErrorTracker::IsResetting(QZClient::DatastoreName category) const {
    auto found = m_trackedErrors.find(category);
    // Looks at the record and not at m_resetMask, so a reset marked in the current round does not
    // count before Finalize.
    return found != m_trackedErrors.end() && isReset(found->second.recoveryType);
}

}  // namespace QZInternal
