// The objects the service sends down, and the refusal of those that cannot be applied.
#include "IDGen.h"
#include "KVTree.h"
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

// Stand-in until the merge of server items lands with the full identifier rules: a store
// product by its EAN, a contributor by its names and role, anything else a fresh identifier; a
// set identifier is kept. Stored children are not replaced.
ReturnCode SyncService::AddUids(KVTree& node, const std::string& parentUid) {
    (void)parentUid;
    if (!node.m_attributes) {
        node.m_attributes = new std::map<std::string, std::string>();
    }
    std::map<std::string, std::string>& attributes = *node.m_attributes;
    std::string& uid = attributes["qz_uid"];
    if (uid.empty()) {
        if (node.m_name == "ProductV2") {
            uid = attributes["ean"];
        } else if (node.m_name == "ContributorV1") {
            uid = attributes["lastName"] + "@" + attributes["firstName"] + "@" +
                  attributes["middleName"] + "@" + attributes["role"];
        } else {
            uid = idGen.GetID();
        }
    }
    if (uid.empty()) {
        ReturnCode refused(kReturnCode_IllegalArgumentException, __FILE__, __LINE__);
        refused.m_info = "can't find uidField:[ean] on item:[ProductV2]";
        refused.Log("Sync", QZUtil::kLogLevel_Error);
        return refused;
    }
    if (node.m_children) {
        for (auto& child : *node.m_children) {
            if (child.second) {
                AddUids(*child.second, uid);
            }
        }
    }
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
