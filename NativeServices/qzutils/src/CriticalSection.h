// A recursive lock and its scope guard.
#pragma once

#include <pthread.h>

#include <string>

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

  private:
    pthread_mutex_t m_mutex;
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
