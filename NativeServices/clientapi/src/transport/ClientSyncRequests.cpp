// The client's synchronisation requests: what each asks the sync service for, and how a
// synchronous request waits for its outcome.
#include <memory>

#include "Client.h"
#include "Librarian.h"
#include "Logger.h"

namespace QZClient {

bool Client::SynchronousCallback::DownloadingProgress(int total, int done) const {
    std::lock_guard<std::mutex> hold(m_lock);
    return !m_abandoned && m_callback.DownloadingProgress(total, done);
}

bool Client::SynchronousCallback::DownloadingComplete(const ReturnCode& result) const {
    // Held throughout, so that Abandon waits for a report under way and none follows it.
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_abandoned) {
        m_completed = true;  // nobody waits for it any more: done with
        return true;
    }
    Client& client = GetClient();
    {
        QZUtil::AutoScopedCriticalSection guard(client.m_cs);
        client.m_syncResult = result;
    }
    m_callback.DownloadingComplete(result);
    SetEvent(client.m_syncCompleteEvent);
    m_completed = true;
    return true;
}

void Client::SynchronousCallback::Abandon() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_abandoned = true;
}

bool Client::SynchronousCallback::Completed() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_completed;
}

namespace {

// A request the sync service could not queue is a failed sync, told to its caller at once.
ReturnCode Queued(QZInternal::SyncService* service, ReturnCode queued,
                  const CallbackBase& callback) {
    if (queued.failed()) {
        service->SetState(SYNCSTATE_SYNCFAILED);
        callback.DownloadingComplete(queued);
    }
    return queued;
}

}  // namespace

ReturnCode Client::AsyncSynchronize(const CallbackBase& callback, unsigned int mask) {
    QZInternal::SyncService* service = QZInternal::SyncService::GetInstance();
    return Queued(service, service->AsyncSync(callback, mask), callback);
}

ReturnCode Client::SyncAll(const CallbackBase& callback) {
    QZ_LOG("Client", QZUtil::kLogLevel_Info, "Queueing all categories for Sync");
    m_pendingCategories = 0;
    return AsyncSynchronize(callback, DS_ALL);
}

ReturnCode Client::SyncScheduled(const CallbackBase& callback) {
    QZ_LOG("Client", QZUtil::kLogLevel_Info, "Performing scheduled sync");
    QZInternal::SyncService::GetInstance()->AdvanceNextScheduledSync();
    return SyncAll(callback);
}

ReturnCode Client::SyncPendingCategories(const CallbackBase& callback) {
    unsigned int mask = GetAndClearPendingCategoriesToSync();
    if (mask == 0) {
        ReturnCode nothing(kReturnCode_OK, std::string(), -1);
        callback.DownloadingComplete(nothing);
        return nothing;
    }
    return AsyncSynchronize(callback, mask);
}

ReturnCode Client::SyncMetadata(const CallbackBase& callback) {
    QZ_LOG("Client", QZUtil::kLogLevel_Info,
           "Queueing ReadPosition, Bookmark, and Annotation categories for Sync");
    return AsyncSynchronize(callback, DS_READPOSITION | DS_BOOKMARK | DS_ANNOTATION);
}

ReturnCode Client::SyncLibrary(const CallbackBase& callback) {
    QZ_LOG("Client", QZUtil::kLogLevel_Info, "Queueing LibraryObject category for Sync");
    return AsyncSynchronize(callback, DS_LIBRARYOBJECT);
}

ReturnCode Client::SyncLite(const CallbackBase&) {
    QZ_LOG("Client", QZUtil::kLogLevel_Info,
           "NOT YET IMPLEMENTED:  Pinging the server for notifications, to see what we need to "
           "sync");
    return ReturnCode(kReturnCode_OK, std::string(), -1);
}

ReturnCode Client::Synchronize(const CallbackBase& callback, unsigned int mask) {
    std::lock_guard<std::mutex> oneAtATime(m_synchronizeLock);
    {
        std::lock_guard<std::mutex> held(m_wrappersLock);
        m_syncWrappers.remove_if([](const std::shared_ptr<SynchronousCallback>& wrapper) {
            return wrapper->Completed();
        });
    }
    if (!m_syncCompleteEvent) {
        ReturnCode notStarted(kReturnCode_NotInitialized, __FILE__, __LINE__);
        notStarted.m_info = "the client has not been started";
        return notStarted;
    }
    ResetEvent(m_syncCompleteEvent);
    {
        QZUtil::AutoScopedCriticalSection hold(m_cs);
        m_syncResult = ReturnCode(kReturnCode_OK, std::string(), -1);
    }
    if (mask == DS_ALL) {
        m_pendingCategories = 0;
    }
    auto wrapper = std::make_shared<SynchronousCallback>(callback);
    {
        std::lock_guard<std::mutex> held(m_wrappersLock);
        m_syncWrappers.push_back(wrapper);
    }
    // The queue shares the wrapper, so it outlives a return at shutdown until it is completed.
    QZInternal::SyncService* service = QZInternal::SyncService::GetInstance();
    Queued(service, service->AsyncSync(std::shared_ptr<const CallbackBase>(wrapper), mask),
           *wrapper);

    t_HANDLE* events[2] = {QZInternal::g_exitEvent, m_syncCompleteEvent};
    unsigned int which;
    do {
        which = WaitForMultipleObjects(2, events, false, 1000);
    } while (which == kWaitTimeout);
    if (which == 1) {
        QZUtil::AutoScopedCriticalSection hold(m_cs);
        return m_syncResult;
    }
    wrapper->Abandon();
    if (which == 0) {
        QZ_LOG("Client", QZUtil::kLogLevel_Warn,
               "Client shutting down while synchronous sync in-progress");
        ReturnCode ending(kReturnCode_PendingOperationException, __FILE__, __LINE__);
        ending.m_info = "Client shutting down...";
        return ending;
    }
    QZ_LOG("Client", QZUtil::kLogLevel_Error,
           "Unknown value (%d) returned from WaitForMultipleObjects() during synchronous Sync",
           static_cast<int>(which));
    ReturnCode failed(kReturnCode_GenericErrorException, __FILE__, __LINE__);
    failed.m_info = QZUtil::format("Unknown value (%d) returned from WaitForMultipleObjects()",
                                   static_cast<int>(which));
    return failed;
}

size_t Client::HeldSyncWrappers() {
    std::lock_guard<std::mutex> held(m_wrappersLock);
    return m_syncWrappers.size();
}

void Client::DropSyncWrappers() {
    // The sync service has ended: no request refers to a wrapper any more, and a caller still
    // waiting holds its own.
    std::lock_guard<std::mutex> held(m_wrappersLock);
    m_syncWrappers.clear();
}

ReturnCode Client::ResetAndSynchronize(const CallbackBase& callback, bool all) {
    QZ_LOG("Sync", QZUtil::kLogLevel_Warn, "Client requested FULL SYNC");
    QZInternal::SyncService* service = QZInternal::SyncService::GetInstance();
    // The store is emptied but for the user's unsent changes, and every category starts over,
    // so that the round below sends those changes and gets everything else again. (Emptying
    // alone lost both: the changes were gone and the old anchors asked for nothing older.)
    ReturnCode result = service->ResetStore(false);
    if (!result.failed()) {
        result = service->Synchronize(callback, all ? DS_ALL : DS_LIBRARYOBJECT, 0);
    }
    if (result.failed()) {
        result.m_info = "attempting to perform Full Sync";
        result.Log("Sync", QZUtil::kLogLevel_Error);
        service->SetState(SYNCSTATE_SYNCFAILED);
    } else {
        QZ_LOG("Sync", QZUtil::kLogLevel_Succ, "Successfully processed Full Sync");
        result = ReturnCode(kReturnCode_OK, std::string(), -1);
    }
    // The round on this thread reports to nobody: its caller hears the outcome here.
    callback.DownloadingComplete(result);
    return result;
}

}  // namespace QZClient
