// Synchronisation requests of the host.
#include "Client.h"
#include "RezaVadiz.h"

ReturnCode VeskCC_SynchronizePendingCategories(const QZClient::CallbackBase& callback) {
    return QZClient::Client::GetClient().SyncPendingCategories(callback);
}

// Passes DS_ALL, so the host cannot narrow the round; the call above uses the client's pending set
// instead.
ReturnCode VeskCC_Synchronize(const QZClient::CallbackBase& callback) {
    return QZClient::Client::GetClient().Synchronize(callback, QZClient::DS_ALL);
}
