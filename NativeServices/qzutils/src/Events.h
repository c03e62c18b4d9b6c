// Win32-style manual-reset events over POSIX threads. An event stays signalled, for every
// waiter, until it is reset; a wait on several events ends when any one is signalled.
#pragma once

#include <list>
#include <memory>

#include "CriticalSection.h"

// Results of the waits besides the index of the handle that ended them.
enum : unsigned int {
    kWaitTimeout = 64,
    kWaitFailed = 96,
};
// Time-out meaning "no limit".
constexpr int kWaitInfinite = -1;

struct WaitItem;

struct t_HANDLE {
    explicit t_HANDLE(bool initialState);
    t_HANDLE(const t_HANDLE&) = delete;
    t_HANDLE& operator=(const t_HANDLE&) = delete;

    void Set();
    void Reset();
    void AddWaiter(const std::shared_ptr<WaitItem>& item);
    void RemoveWaiter(const std::shared_ptr<WaitItem>& item);

    std::list<std::shared_ptr<WaitItem>> m_waiters;
    QZUtil::CriticalSection m_cs;
    bool m_signalled;
};

// attributes, manualReset and name are accepted for the callers' sake and have no effect.
t_HANDLE* CreateEvent(void* attributes, bool manualReset, bool initialState, const void* name);
int SetEvent(t_HANDLE* handle);
int ResetEvent(t_HANDLE* handle);
// Accepts null. Only closed when no thread waits on the event.
int CloseHandle(t_HANDLE* handle);

// 0 when signalled, kWaitTimeout, or kWaitFailed.
unsigned int WaitForSingleObject(t_HANDLE* handle, int timeoutMs);
// The highest index among the handles signalled when the wait ends, kWaitTimeout, or kWaitFailed
// (also for count 0). waitAll has no effect: any one handle ends the wait. A time-out of 0 tests.
unsigned int WaitForMultipleObjects(unsigned int count, t_HANDLE** handles, bool waitAll,
                                    int timeoutMs);
