// The sync thread: it sleeps until a request is queued or the service shuts down, and serves
// every request waiting at that moment with one sync round.
#pragma once

#include <list>

#include "CallbackBase.h"
#include "Thread.h"

namespace QZInternal {

class SyncThread {
  public:
    // Stands for every request that one round serves.
    class AsyncCallback : public QZClient::CallbackBase {
      public:
        // Asks the callers in queue order; the first that asks to stop ends the asking.
        bool DownloadingProgress(int total, int done) const override;

        std::list<const QZClient::CallbackBase*> m_callbacks;
    };

    void operator()();
};

// The running sync thread; null when none.
extern QZUtil::Thread<SyncThread>* m_syncThread;

}  // namespace QZInternal
