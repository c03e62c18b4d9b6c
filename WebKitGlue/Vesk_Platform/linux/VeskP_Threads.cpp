/*
 * Starts host functions on detached threads and tracks each through a record shared by its thread
 * and a process-wide list. begin registers the record, then launches the thread, which clears
 * running when the function ends; the timer thread calls tick to clear out finished records. One
 * mutex guards the list, the serial counter and the timer flag. running is atomic because the
 * worker clears it without that mutex.
 */
#include "VeskP_Threads.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

namespace {

struct Handler {
    unsigned int handle;
    VeskP_ThreadFunction function;
    void* first;
    void* second;
    std::atomic<bool> running{false};
    std::atomic<bool> marked{false};
};

class ThreadManager {
  public:
    static ThreadManager& shared() {
        static ThreadManager* manager = new ThreadManager();  // lives as long as the process
        return *manager;
    }

    unsigned int begin(VeskP_ThreadFunction function, void* first, void* second) {
        auto handler = std::make_shared<Handler>();
        handler->function = function;
        handler->first = first;
        handler->second = second;
        // Running before the thread exists, so that a tick never marks a thread still starting.
        handler->running = true;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            handler->handle = m_next++;
            // After the largest unsigned value the counter wraps to 0, which callers read as
            // failure, so numbering resumes at 1.
            if (m_next == 0) {
                m_next = 1;
            }
            m_handlers.push_back(handler);
            startTimer();
        }
        try {
            // The lambda holds its own shared_ptr, so the record stays valid for the thread even
            // after the list has dropped it.
            std::thread([handler] {
                try {
                    handler->function(handler->first, handler->second);
                } catch (...) {
                    // A host function must not take the process down with it.
                }
                // Reached after an exception too; otherwise the record would stay in the list for
                // good.
                handler->running = false;
            }).detach();
        } catch (...) {
            // No thread will clear running here, so it is cleared by hand and later ticks remove
            // the record already listed.
            std::lock_guard<std::mutex> lock(m_mutex);
            handler->running = false;
            return 0;
        }
        return handler->handle;
    }

    // Drops before it marks, so a record survives one full interval after being found finished:
    // with ticks at 2 s and 4 s, a function ending at 1 s is marked at 2 s and dropped at 4 s.
    void tick() {
        std::vector<std::shared_ptr<Handler>> dropped;  // released outside the lock
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::shared_ptr<Handler>> kept;
        for (auto& handler : m_handlers) {
            (handler->marked ? dropped : kept).push_back(handler);
        }
        m_handlers.swap(kept);
        for (auto& handler : m_handlers) {
            if (!handler->running) {
                handler->marked = true;
            }
        }
    }

    std::vector<unsigned int> handles() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<unsigned int> out;
        for (auto& handler : m_handlers) {
            out.push_back(handler->handle);
        }
        return out;
    }

    bool flag(unsigned int handle, bool marked) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& handler : m_handlers) {
            if (handler->handle == handle) {
                return marked ? handler->marked.load() : handler->running.load();
            }
        }
        return false;
    }

  private:
    // The manager's own timer thread, made with its list and never stopped.
    void startTimer() {
        // The caller holds m_mutex, which makes this test and the set below one step, so two first
        // calls can't start two timers.
        if (m_timerStarted) {
            return;
        }
        m_timerStarted = true;
        // The raw this stays valid because shared() never deletes the manager.
        std::thread([this] {
            for (;;) {
                std::this_thread::sleep_for(std::chrono::seconds(2));
                tick();
            }
        }).detach();
    }

    std::mutex m_mutex;
    std::vector<std::shared_ptr<Handler>> m_handlers;
    unsigned int m_next = 1;
    bool m_timerStarted = false;
};

}  // namespace

unsigned int VeskP_BeginThread(VeskP_ThreadFunction function, void* first, void* second) {
    if (!function) {
        return 0;
    }
    return ThreadManager::shared().begin(function, first, second);
}

void VeskP_EndThread(unsigned int) {}

namespace VeskP_Internal {

void ThreadManagerTick() {
    ThreadManager::shared().tick();
}

std::vector<unsigned int> ThreadManagerHandles() {
    return ThreadManager::shared().handles();
}

bool ThreadManagerIsMarked(unsigned int handle) {
    return ThreadManager::shared().flag(handle, true);
}

bool ThreadManagerIsRunning(unsigned int handle) {
    return ThreadManager::shared().flag(handle, false);
}

}  // namespace VeskP_Internal
