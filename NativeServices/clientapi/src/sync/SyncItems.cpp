// The objects the service sends down, and the refusal of those that cannot be applied.
#include "Logger.h"
#include "SyncErrorTracker.h"
#include "SyncService.h"
#include "sync/sync.pb.h"

namespace QZInternal {

ReturnCode SyncService::HandleSyncItems(const qzsync::SyncItem* const* items, int count) {
    (void)items;
    QZ_LOG("Sync", QZUtil::kLogLevel_Debug, "%d Sync Items detected", count < 0 ? 0 : count);
    return ReturnCode(kReturnCode_OK, std::string(), -1);
}

ReturnCode SyncService::AddErrorAckForSyncItem(const qzsync::SyncItem& item) {
    std::string guid = item.has_guid() ? item.guid() : std::string();
    std::string luid = item.has_luid() ? item.luid() : std::string();
    QZClient::DatastoreName category = SyncCategoryToDatastore(item.categorytype());
    if (!m_errorTracker) {
        return ReturnCode(kReturnCode_PendingOperationException, __FILE__, __LINE__);
    }
    return m_errorTracker->AddErrorAck(guid, luid, category,
                                       static_cast<unsigned int>(item.action()));
}

}  // namespace QZInternal
