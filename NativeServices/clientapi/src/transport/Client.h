// The cloud client: starts and stops the cloud stack, carries every request to the service
// through the envelope, and collects the synchronisation categories that the service's
// notifications ask for. One per process, never destroyed: threads may outlive main, so
// Shutdown comes first.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "Account.h"
#include "CallbackBase.h"
#include "CriticalSection.h"
#include "DataStorage.h"
#include "Events.h"
#include "Lists.h"
#include "Products.h"
#include "Proxy.h"
#include "ProxyFactory.h"
#include "QZInitParams.h"
#include "ReturnCode.h"
#include "SyncService.h"

namespace notification {
class notificationListV1;
}

namespace QZInternal {
// Signalled while the client shuts down; reset by Initialize.
extern t_HANDLE* g_exitEvent;
// Signalled while network use must stop.
extern t_HANDLE* g_networkStopEvent;
// Signalled while network use is allowed.
extern t_HANDLE* g_networkStartEvent;
}  // namespace QZInternal

namespace QZClient {

extern const char* const QZLogName;
extern const char* const DatabaseName;
// Guards the creation of the client.
extern QZUtil::CriticalSection g_csClient;

class Client {
  public:
    static Client& GetClient();
    // So that GetClient()->X() reads as well as GetClient().X().
    Client* operator->() { return this; }

    ReturnCode Initialize(const QZInitParams& params);
    ReturnCode Shutdown(bool dropDatabase);
    Account& account() { return m_account; }

    bool HasPendingCategoriesToSync() const;
    unsigned int GetAndClearPendingCategoriesToSync();
    void AddPendingCategoryToSync(DatastoreName category);

    void CommitCache();
    ReturnCode ResetContent(bool keepSideloaded);
    ReturnCode DeleteDatabase();

    Proxy* GetDefaultProxy();
    bool IsNetworkActive();
    void StartNetworkActivity();
    void StopNetworkActivity();
    SyncStatusInfo GetSyncStatus();

    // Wraps the serialised request of a command in the envelope with the local credentials,
    // posts it to the configured service and hands back the reply's payload. Service errors
    // become results; an expired account token is renewed once and the request sent again.
    ReturnCode SendToCloud(const std::string& command, int version, const std::string& payload,
                           std::string& response, bool quiet, bool noReauth,
                           const CallbackBase& callback);

    ReturnCode GetUTCTime(unsigned long long& time, std::string& text);
    ReturnCode CreateQZTinyURL(const std::string& link, std::string& tinyUrl);
    // Sends a gathered log to the upload endpoint: a knock, then the text.
    ReturnCode LogToCloud(const std::string& text);
    // Writes the community portal's data page of a product to ProductInfoResponseXML in the
    // current directory.
    ReturnCode DownloadProductInfo(const std::string& ean);
    static const char* const ProductInfoResponseXML;

    // Synchronisation requests. Every one but SyncLite reports its outcome to the callback
    // through exactly one DownloadingComplete; the asynchronous ones return once queued.
    ReturnCode AsyncSynchronize(const CallbackBase& callback, unsigned int mask);
    ReturnCode SyncAll(const CallbackBase& callback);
    ReturnCode SyncScheduled(const CallbackBase& callback);
    ReturnCode SyncPendingCategories(const CallbackBase& callback);
    ReturnCode SyncMetadata(const CallbackBase& callback);
    ReturnCode SyncLibrary(const CallbackBase& callback);
    // Waits for the sync thread's outcome, or for the client's shutdown (1011). One at a time.
    ReturnCode Synchronize(const CallbackBase& callback, unsigned int mask);
    // Empties the store, then synchronises everything (or the library objects) on this thread.
    ReturnCode ResetAndSynchronize(const CallbackBase& callback, bool all);
    ReturnCode SyncLite(const CallbackBase& callback);

    // The callback a synchronous request queues in place of the caller's: it keeps the outcome
    // for the waiting caller and passes the reports on while the caller still waits.
    class SynchronousCallback final : public CallbackBase {
      public:
        explicit SynchronousCallback(const CallbackBase& callback) : m_callback(callback) {}
        bool DownloadingProgress(int total, int done) const override;
        bool DownloadingComplete(const ReturnCode& result) const override;
        // The caller has stopped waiting: later reports reach neither it nor the client.
        void Abandon();
        bool Completed() const;

      private:
        const CallbackBase& m_callback;
        mutable std::mutex m_lock;
        bool m_abandoned = false;
        mutable bool m_completed = false;
    };

    // Wrappers of synchronous requests still held, for diagnosis.
    size_t HeldSyncWrappers();

    const QZInitParams& initParams() const { return m_initParams; }
    const std::string& sourceId() const { return m_sourceId; }
    const std::string& dataFolder() const { return m_dataFolder; }
    const std::string& logFolder() const { return m_logFolder; }

    // The service URL of an environment: its base URL and "/qzcloud/serviceD?version=1";
    // empty outside 0 to 7.
    static std::string ServiceUrl(int environment);

    Products m_products;
    DataStorage m_dataStorage;
    Lists m_lists;

  private:
    Client();
    ~Client() = delete;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // After the sync service's shutdown: the wrappers of abandoned requests go.
    void DropSyncWrappers();
    // The reply envelope's notifications: categories marked pending, the schedule set.
    void handleNotifications(const notification::notificationListV1& notifications);

    Account m_account;
    QZInitParams m_initParams;
    ProxyFactory* m_proxyFactory = nullptr;
    std::string m_sourceId;
    std::string m_dataFolder;
    std::string m_logFolder;
    // Added to by any thread that sends, read and cleared by the host's.
    std::atomic<uint32_t> m_pendingCategories{0};
    t_HANDLE* m_syncCompleteEvent = nullptr;
    QZUtil::CriticalSection m_cs;
    ReturnCode m_syncResult;
    // Serialises Synchronize.
    std::mutex m_synchronizeLock;
    // Guards m_syncWrappers.
    std::mutex m_wrappersLock;
    // Queued wrappers of synchronous requests. One whose caller stopped waiting stays here, so
    // that the sync thread can still report to it safely; finished ones are dropped, and the
    // rest once the sync service has shut down.
    std::list<std::shared_ptr<SynchronousCallback>> m_syncWrappers;
};

}  // namespace QZClient
