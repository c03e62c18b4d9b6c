#include "Events.h"

#include <errno.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <vector>

// The wake-up record of one waiting call, shared with the waiter lists of its events.
struct WaitItem {
    WaitItem() {
        pthread_mutex_init(&mutex, nullptr);
        pthread_condattr_t attributes;
        pthread_condattr_init(&attributes);
        // Deadlines on the monotonic clock, so a change of the wall clock neither shortens
        // nor stretches a wait.
        pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
        pthread_cond_init(&condition, &attributes);
        pthread_condattr_destroy(&attributes);
    }
    ~WaitItem() {
        pthread_cond_destroy(&condition);
        pthread_mutex_destroy(&mutex);
    }
    WaitItem(const WaitItem&) = delete;
    WaitItem& operator=(const WaitItem&) = delete;

    void Signal() {
        pthread_mutex_lock(&mutex);
        fired = true;
        pthread_cond_broadcast(&condition);
        pthread_mutex_unlock(&mutex);
    }

    pthread_mutex_t mutex;
    pthread_cond_t condition;
    bool fired = false;
};

t_HANDLE::t_HANDLE(bool initialState) : m_signalled(initialState) {}

void t_HANDLE::Set() {
    QZUtil::AutoScopedCriticalSection guard(m_cs);
    m_signalled = true;
    for (const auto& waiter : m_waiters) {
        waiter->Signal();
    }
}

void t_HANDLE::Reset() {
    QZUtil::AutoScopedCriticalSection guard(m_cs);
    m_signalled = false;
}

void t_HANDLE::AddWaiter(const std::shared_ptr<WaitItem>& item) {
    QZUtil::AutoScopedCriticalSection guard(m_cs);
    m_waiters.push_back(item);
}

void t_HANDLE::RemoveWaiter(const std::shared_ptr<WaitItem>& item) {
    QZUtil::AutoScopedCriticalSection guard(m_cs);
    m_waiters.remove(item);
}

t_HANDLE* CreateEvent(void*, bool, bool initialState, const void*) {
    return new t_HANDLE(initialState);
}

int SetEvent(t_HANDLE* handle) {
    handle->Set();
    return 1;
}

int ResetEvent(t_HANDLE* handle) {
    handle->Reset();
    return 1;
}

int CloseHandle(t_HANDLE* handle) {
    delete handle;
    return 1;
}

unsigned int WaitForSingleObject(t_HANDLE* handle, int timeoutMs) {
    return WaitForMultipleObjects(1, &handle, false, timeoutMs);
}

namespace {

bool anySignalled(unsigned int count, t_HANDLE** handles) {
    for (unsigned int i = 0; i < count; ++i) {
        if (handles[i]->m_signalled) {
            return true;
        }
    }
    return false;
}

bool deadlinePassed(const timespec& deadline) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > deadline.tv_sec ||
           (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

}  // namespace

unsigned int WaitForMultipleObjects(unsigned int count, t_HANDLE** handles, bool, int timeoutMs) {
    if (count == 0) {
        return kWaitFailed;
    }
    auto item = std::make_shared<WaitItem>();

    // One global order (ascending address) for the handles' locks, so that two threads waiting
    // on overlapping sets cannot block each other.
    std::vector<t_HANDLE*> order(handles, handles + count);
    std::sort(order.begin(), order.end());
    auto lockAll = [&order] {
        for (t_HANDLE* h : order) {
            h->m_cs.enter();
        }
    };
    auto unlockAll = [&order] {
        for (auto it = order.rbegin(); it != order.rend(); ++it) {
            (*it)->m_cs.exit();
        }
    };

    lockAll();
    for (unsigned int i = 0; i < count; ++i) {
        handles[i]->AddWaiter(item);
    }

    unsigned int result = kWaitFailed;
    if (!anySignalled(count, handles)) {
        timespec deadline{};
        bool limited = timeoutMs != kWaitInfinite;
        if (limited) {
            clock_gettime(CLOCK_MONOTONIC, &deadline);
            long long ns = deadline.tv_nsec + static_cast<long long>(timeoutMs % 1000) * 1000000;
            deadline.tv_sec += timeoutMs / 1000 + ns / 1000000000;
            deadline.tv_nsec = static_cast<long>(ns % 1000000000);
        }
        for (;;) {
            bool timedOut = false;
            bool broken = false;
            // The item's lock is taken before the handles' locks are released, so a Signal
            // cannot fall between the release and the sleep.
            pthread_mutex_lock(&item->mutex);
            unlockAll();
            while (!item->fired && !timedOut && !broken) {
                int rc = limited ? pthread_cond_timedwait(&item->condition, &item->mutex, &deadline)
                                 : pthread_cond_wait(&item->condition, &item->mutex);
                if (rc == ETIMEDOUT) {
                    timedOut = true;
                } else if (rc != 0) {
                    broken = true;
                }
            }
            pthread_mutex_unlock(&item->mutex);
            lockAll();
            if (timedOut) {
                result = kWaitTimeout;
                break;
            }
            if (broken) {
                result = kWaitFailed;
                break;
            }
            if (anySignalled(count, handles)) {
                break;
            }
            // Fired, but reset again before we looked: sleep on with the same deadline.
            pthread_mutex_lock(&item->mutex);
            item->fired = false;
            pthread_mutex_unlock(&item->mutex);
            if (limited && deadlinePassed(deadline)) {
                result = kWaitTimeout;
                break;
            }
        }
    }

    // The highest signalled index wins, also over a time-out that raced with a signal.
    for (unsigned int i = 0; i < count; ++i) {
        handles[i]->RemoveWaiter(item);
        if (handles[i]->m_signalled) {
            result = i;
        }
    }
    unlockAll();
    return result;
}
