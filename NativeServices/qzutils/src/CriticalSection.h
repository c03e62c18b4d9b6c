// A recursive lock and its scope guard.
#pragma once

#include <pthread.h>

#include <atomic>
#include <string>
#include <thread>

namespace QZUtil {

class CriticalSection {
  public:
    CriticalSection();
    ~CriticalSection();
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    // The texts name the caller for diagnosis only.
    void enter(const std::string& caller = std::string(),
               const std::string& context = std::string());
    void exit(const std::string& caller = std::string(),
              const std::string& context = std::string());
    bool tryEnter();
    // Whether the calling thread holds the lock (at any depth). Made for checks: what guards
    // a resource asks it before every use.
    bool heldByThisThread() const {
        return m_owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }

  private:
    void entered();
    void leaving();

    pthread_mutex_t m_mutex;
    // The holder and its depth, written only by the holder: a thread sees its own id here
    // exactly while it holds the lock.
    std::atomic<std::thread::id> m_owner;
    int m_depth;
};

class AutoScopedCriticalSection {
  public:
    explicit AutoScopedCriticalSection(CriticalSection& lock, bool tryOnly = false);
    ~AutoScopedCriticalSection();
    AutoScopedCriticalSection(const AutoScopedCriticalSection&) = delete;
    AutoScopedCriticalSection& operator=(const AutoScopedCriticalSection&) = delete;

    // Takes the lock unless this guard holds it already (never a second level).
    void Enter();
    // Releases the lock when this guard holds it.
    void Leave();

    CriticalSection* m_lock;
    bool m_held;
};

}  // namespace QZUtil
