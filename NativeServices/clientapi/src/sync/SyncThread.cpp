/*
 * Runs the background loop that turns queued sync requests into rounds. Each wake-up drains the
 * service's queue, merges the requests into one category mask and one combined callback, and makes
 * a single Synchronize call. Progress fans out through that callback; the round's result then goes
 * to every drained request.
 */
#include "SyncThread.h"

#include "Logger.h"
#include "SyncService.h"

namespace QZInternal {

bool SyncThread::AsyncCallback::DownloadingProgress(int total, int done) const {
    for (const QZClient::CallbackBase* callback : m_callbacks) {
        if (callback->DownloadingProgress(total, done)) {
            return true;
        }
    }
    return false;
}

void SyncThread::operator()() {
    QZ_LOG("Sync", QZUtil::kLogLevel_Succ, "Starting sync thread");
    // Waits until the service that started this thread is complete.
    SyncService* service = SyncService::GetInstance();
    // Index 1 wins when both are set: a pending request is served before the exit.
    t_HANDLE* events[2] = {service->m_threadExitEvent, service->m_syncRequestEvent};
    for (;;) {
        // By the Win32 rule the lowest signalled index is returned, so with both events set this
        // gives 0 and the exit is taken.
        unsigned int which = WaitForMultipleObjects(2, events, false, kWaitInfinite);
        if (which == 0) {
            QZ_LOG("Sync", QZUtil::kLogLevel_Succ,
                   "ThreadExitEvent detected, so terminating sync-thread");
            return;
        }
        if (which == 1) {
            QZ_LOG("Sync", QZUtil::kLogLevel_Info, "sync-request signalled");
        } else {
            QZ_LOG("Sync", QZUtil::kLogLevel_Info, "timer event detected");
        }
        // Reset before draining: a signal that arrives after the drain then survives to start
        // another round.
        if (!ResetEvent(events[1])) {
            ReturnCode failed(kReturnCode_GenericStdCError, __FILE__, __LINE__);
            failed.m_info = "attempting to reset syncSvc->m_syncRequestEvent";
            failed.Log("Sync", QZUtil::kLogLevel_Error);
        }
        std::list<SyncRequest> requests = service->DrainQueue();
        AsyncCallback all;
        unsigned int categories = 0;
        for (const SyncRequest& request : requests) {
            // Masks combine bitwise: 1 and 4 give 5, and a category asked for twice counts once.
            categories |= request.categories;
            all.m_callbacks.push_back(request.callback);
        }
        ReturnCode result = service->Synchronize(all, categories, 0);
        for (const SyncRequest& request : requests) {
            request.callback->DownloadingComplete(result);
        }
    }
}

}  // namespace QZInternal
