// An event loop in place of the desktop's run loop: work posted from any thread, one-shot and
// repeating timers, run()/stop(), runUntil(deadline), and a deterministic runPending() for tests.
// Everything a loop runs, it runs on the thread that is running it, one item at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace QZPlatform {

class MainLoop {
  public:
    using Clock = std::chrono::steady_clock;
    using Task = std::function<void()>;
    using TimerId = std::uint64_t;  // 0 is never a timer

    MainLoop() = default;
    ~MainLoop() = default;
    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;

    // The process's main loop: the one that bus messages, speech events and the indexer's
    // main-thread requests are delivered to. It runs on whichever thread runs it.
    static MainLoop& main();

    // Queues work; posted work runs in the order posted. Safe from any thread and from inside
    // work the loop is running.
    void post(Task task);

    // A timer first due after `seconds` (negative counts as 0); a repeating one is then due
    // every `seconds` after its previous due time. Timers with one due time fire in the order
    // they were made.
    TimerId addTimer(double seconds, Task task, bool repeating = false);
    TimerId oneShot(double seconds, Task task) { return addTimer(seconds, std::move(task), false); }
    TimerId repeating(double seconds, Task task) {
        return addTimer(seconds, std::move(task), true);
    }
    // True when the timer was still pending. Once this returns, the timer never fires again,
    // also when it is cancelled from its own callback or from another thread (a callback that
    // already began on the loop's thread finishes).
    bool cancelTimer(TimerId id);

    // Serves posted work and timers until stop() is called (from any thread, or from inside).
    void run();
    // Ends run() or runUntil() after the item that is running; a stop() while the loop is not
    // running makes the next run() return at once.
    void stop();
    // Serves what becomes due until the deadline or stop(); false when stopped.
    bool runUntil(Clock::time_point deadline);
    bool runFor(double seconds);
    // Runs, without sleeping, the work posted before the call and the timers due at the call;
    // work those items post or make due waits for the next call. Returns how many items ran.
    std::size_t runPending();

    // True on the thread that is running this loop, or last ran it.
    bool isLoopThread() const;
    // Number of pending timers (tests).
    std::size_t timerCount() const;

  private:
    struct Timer {
        Task task;
        Clock::duration interval;
        bool repeating;
    };
    using DueKey = std::pair<Clock::time_point, TimerId>;

    // Takes one item that is due (posted work first, in order) and runs it. Lock held on entry,
    // released while the item runs. False when nothing was due.
    bool runOne(std::unique_lock<std::mutex>& lock, Clock::time_point now);
    void runPosted(std::unique_lock<std::mutex>& lock);
    void fireTimer(std::unique_lock<std::mutex>& lock, std::map<DueKey, TimerId>::iterator due);
    void enter();

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Task> m_posted;
    std::map<DueKey, TimerId> m_due;                       // due time, id -> id
    std::map<TimerId, std::pair<Timer, DueKey>> m_timers;  // pending timers
    TimerId m_running = 0;  // timer whose callback runs now (0: none)
    bool m_runningCancelled = false;
    TimerId m_nextId = 1;
    bool m_stop = false;
    std::thread::id m_thread;
};

}  // namespace QZPlatform
