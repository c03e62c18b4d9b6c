// The calls on the running cloud client: its object cache, synchronisation state, time,
// transport and local user.
#include "Client.h"
#include "RezaVadiz.h"
#include "TimeService.h"
#include "VeskU_Strings.h"

namespace VeskCC_Internal {

// Lower-cases the two addresses in place and leaves the other values as they are. Repeating it
// changes nothing, and callers also run it after a failed read.
void FixQzAccountValues(QZClient::AccountInfo& info) {
    for (const std::string* key :
         {&QZClient::AccountInfoParams::email, &QZClient::AccountInfoParams::adobeEmail}) {
        std::string& value = info.m_values[*key];
        value = VeskU_ToLower(value);
    }
}

}  // namespace VeskCC_Internal

void VeskCC_CommitCache() {
    QZClient::Client::GetClient().CommitCache();
}

QZClient::SyncStatusInfo VeskU_GetSyncStatus() {
    return QZClient::Client::GetClient().GetSyncStatus();
}

long long VeskCC_GetCurrentTime() {
    return QZClient::TimeService::GetInstance()->GetTime();
}

void VeskCC_AddPendingCategoryToSync(QZClient::DatastoreName category) {
    QZClient::Client::GetClient().AddPendingCategoryToSync(category);
}

bool VeskCC_HasPendingCategoriesToSynchronize() {
    return QZClient::Client::GetClient().HasPendingCategoriesToSync();
}

QZClient::Proxy* VeskCC_GetDefaultProxy() {
    return QZClient::Client::GetClient().GetDefaultProxy();
}

ReturnCode VeskCC_GetLocalUserInfo(QZClient::AccountInfo& info) {
    // Starts as a failure, so an exception that prevents the assignment below still yields an
    // error code instead of leaving this function. Unlike the account's own GetLocalUserInfo, this
    // one lower-cases the addresses, and does so after a failure or an exception too.
    ReturnCode rc(kReturnCode_GenericErrorException, __FILE__, __LINE__);
    try {
        rc = QZClient::Client::GetClient().account().GetLocalUserInfo(info);
    } catch (...) {
        rc.m_info = "reading the local user failed";
    }
    VeskCC_Internal::FixQzAccountValues(info);
    return rc;
}
