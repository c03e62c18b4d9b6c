/*
 * Wraps a recursive pthread mutex and keeps a record of the holding thread and its depth beside
 * it. Taking the lock updates that record after locking and exit does so before unlocking, so it
 * changes only under the mutex. The scope guard holds at most one level of its own and gives it
 * back when destroyed.
 */
#include "CriticalSection.h"

#include <cstdlib>

namespace QZUtil {

CriticalSection::CriticalSection() : m_owner(std::thread::id()), m_depth(0) {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    if (pthread_mutex_init(&m_mutex, &attributes) != 0) {
        std::abort();  // Nothing can run safely without its locks.
    }
    pthread_mutexattr_destroy(&attributes);
}

CriticalSection::~CriticalSection() {
    pthread_mutex_destroy(&m_mutex);
}

void CriticalSection::enter(const std::string&, const std::string&) {
    pthread_mutex_lock(&m_mutex);
    entered();
}

void CriticalSection::exit(const std::string&, const std::string&) {
    leaving();
    pthread_mutex_unlock(&m_mutex);
}

bool CriticalSection::tryEnter() {
    if (pthread_mutex_trylock(&m_mutex) != 0) {
        return false;
    }
    entered();
    return true;
}

void CriticalSection::entered() {
    // Nested enters raise the depth to 2 but store the owner once; the first leaving keeps it, the
    // second clears it.
    if (m_depth++ == 0) {
        m_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
}

void CriticalSection::leaving() {
    if (m_depth > 0 && --m_depth == 0) {
        m_owner.store(std::thread::id(), std::memory_order_relaxed);
    }
}

AutoScopedCriticalSection::AutoScopedCriticalSection(CriticalSection& lock, bool tryOnly)
    : m_lock(&lock), m_held(false) {
    if (tryOnly) {
        // May leave m_held false, so callers must test it before using what the lock guards.
        m_held = m_lock->tryEnter();
    } else {
        Enter();
    }
}

AutoScopedCriticalSection::~AutoScopedCriticalSection() {
    Leave();
}

void AutoScopedCriticalSection::Enter() {
    if (!m_held) {
        m_lock->enter();
        m_held = true;
    }
}

void AutoScopedCriticalSection::Leave() {
    if (m_held) {
        m_lock->exit();
        m_held = false;
    }
}

}  // namespace QZUtil
