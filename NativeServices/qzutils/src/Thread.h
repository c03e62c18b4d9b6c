// Runs a functor's call operator on its own POSIX thread.
#pragma once

#include <pthread.h>

#include <cstdlib>

namespace QZUtil {

template <typename T>
class Thread {
  public:
    // Takes ownership of the functor and starts the thread at once.
    explicit Thread(T* functor) : m_functor(functor), m_thread(), m_joinable(false) {
        if (pthread_create(&m_thread, nullptr, &Thread::ThreadProc, this) == 0) {
            m_joinable = true;
        }
    }
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    // The owner tells the body to end first; this only joins.
    ~Thread() {
        join();
        delete m_functor;
    }

    bool started() const { return m_joinable; }
    void join() {
        if (m_joinable) {
            pthread_join(m_thread, nullptr);
            m_joinable = false;
        }
    }
    T* functor() const { return m_functor; }
    pthread_t handle() const { return m_thread; }

    static void* ThreadProc(void* thread) {
        Thread* self = static_cast<Thread*>(thread);
        (*self->m_functor)();
        return nullptr;
    }

    T* m_functor;
    pthread_t m_thread;

  private:
    bool m_joinable;
};

}  // namespace QZUtil
