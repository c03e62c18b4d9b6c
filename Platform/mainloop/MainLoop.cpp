/*
 * Runs queued callables and timers one at a time on whichever thread is inside run, runUntil or
 * runPending. One mutex guards the posted queue, both timer maps and the stop flag, and it is
 * released around each callable so that the callable may itself post, add or cancel. m_timers
 * holds callbacks by id and m_due orders the ids by due time; the two change together, except that
 * a repeating timer has no m_due entry while its callback runs. Posted work goes ahead of due
 * timers.
 */
#include "MainLoop.h"

#include <vector>

namespace QZPlatform {

MainLoop& MainLoop::main() {
    static MainLoop* loop = new MainLoop();  // never destroyed: threads may post until exit
    return *loop;
}

void MainLoop::post(Task task) {
    if (!task) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_posted.push_back(std::move(task));
    }
    m_wake.notify_all();
}

MainLoop::TimerId MainLoop::addTimer(double seconds, Task task, bool repeating) {
    if (!task) {
        return 0;
    }
    // Written as a negation so that NaN becomes 0 too, as negative values do.
    if (!(seconds > 0)) {
        seconds = 0;
    }
    auto interval =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    TimerId id;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        id = m_nextId++;
        // The id keeps keys unique and breaks ties: of timers 4 and 5 due at the same instant, 4
        // sorts first.
        DueKey key{Clock::now() + interval, id};
        m_due.emplace(key, id);
        m_timers.emplace(id, std::make_pair(Timer{std::move(task), interval, repeating}, key));
    }
    m_wake.notify_all();
    return id;
}

bool MainLoop::cancelTimer(TimerId id) {
    Task doomed;  // destroyed outside the lock: its captures may post or cancel
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_timers.find(id);
    if (it == m_timers.end()) {
        return false;
    }
    // Finds nothing for a repeating timer whose callback is running, since fireTimer has already
    // taken its key out.
    m_due.erase(it->second.second);
    doomed = std::move(it->second.first.task);
    m_timers.erase(it);
    if (m_running == id) {
        m_runningCancelled = true;
    }
    return true;
}

bool MainLoop::runOne(std::unique_lock<std::mutex>& lock, Clock::time_point now) {
    if (!m_posted.empty()) {
        runPosted(lock);
        return true;
    }
    if (m_due.empty() || m_due.begin()->first.first > now) {
        return false;
    }
    fireTimer(lock, m_due.begin());
    return true;
}

void MainLoop::runPosted(std::unique_lock<std::mutex>& lock) {
    Task task = std::move(m_posted.front());
    m_posted.pop_front();
    lock.unlock();
    task();
    // Destroys the captures while still unlocked; a destructor that calls post would otherwise
    // deadlock on the non-recursive mutex.
    task = nullptr;
    lock.lock();
}

void MainLoop::fireTimer(std::unique_lock<std::mutex>& lock,
                         std::map<DueKey, TimerId>::iterator due) {
    TimerId id = due->second;
    DueKey key = due->first;
    m_due.erase(due);
    auto it = m_timers.find(id);
    // Moved out of the map, so a cancel during the call can erase the entry without destroying the
    // function that is running.
    Task task = std::move(it->second.first.task);
    bool repeating = it->second.first.repeating;
    Clock::duration interval = it->second.first.interval;
    // A one-shot is gone before its callback starts, so cancelling itself there returns false. A
    // repeating timer stays findable.
    if (!repeating) {
        m_timers.erase(it);
    }
    m_running = id;
    m_runningCancelled = false;
    lock.unlock();
    task();
    lock.lock();
    m_running = 0;
    if (repeating && !m_runningCancelled) {
        auto again = m_timers.find(id);
        if (again != m_timers.end()) {
            // Counted from the previous due time, so callback duration adds no drift. With a 10 ms
            // interval and a due time of 100, a callback ending at 105 gives 110; one ending at
            // 135 gives 135.
            Clock::time_point next = key.first + interval;
            Clock::time_point current = Clock::now();
            if (next < current) {
                next = current;  // fell behind: no burst of catch-up calls
            }
            DueKey nextKey{next, id};
            again->second.first.task = std::move(task);
            again->second.second = nextKey;
            m_due.emplace(nextKey, id);
        }
    }
    // Still set for a one-shot or a cancelled timer, whose captures must also be destroyed
    // unlocked.
    if (task) {
        lock.unlock();
        task = nullptr;
        lock.lock();
    }
}

// Call with the lock held, as isLoopThread reads m_thread under it.
void MainLoop::enter() {
    m_thread = std::this_thread::get_id();
}

void MainLoop::run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    enter();
    while (!m_stop) {
        if (runOne(lock, Clock::now())) {
            continue;
        }
        if (m_due.empty()) {
            m_wake.wait(lock, [this] { return m_stop || !m_posted.empty() || !m_due.empty(); });
        } else {
            // No predicate: after any wake the loop looks again at the stop flag, the queue and
            // the earliest timer.
            m_wake.wait_until(lock, m_due.begin()->first.first);
        }
    }
    // Uses up the stop, so that the next run can serve work again.
    m_stop = false;
}

bool MainLoop::runUntil(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(m_mutex);
    enter();
    while (!m_stop) {
        Clock::time_point now = Clock::now();
        // Tested before an item is taken, so runFor(0) on a loop not stopped returns true without
        // running anything.
        if (now >= deadline) {
            return true;
        }
        if (runOne(lock, now)) {
            continue;
        }
        Clock::time_point until = deadline;
        if (!m_due.empty() && m_due.begin()->first.first < until) {
            until = m_due.begin()->first.first;
        }
        m_wake.wait_until(lock, until, [this] { return m_stop || !m_posted.empty(); });
    }
    m_stop = false;
    return false;
}

bool MainLoop::runFor(double seconds) {
    return runUntil(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(seconds > 0 ? seconds : 0)));
}

std::size_t MainLoop::runPending() {
    std::unique_lock<std::mutex> lock(m_mutex);
    enter();
    Clock::time_point now = Clock::now();
    std::size_t posted = m_posted.size();
    // Keys rather than iterators, because callbacks may erase entries of m_due while the lock is
    // released.
    std::vector<DueKey> due;
    for (auto it = m_due.begin(); it != m_due.end() && it->first.first <= now; ++it) {
        due.push_back(it->first);
    }
    std::size_t ran = 0;
    // Work posted meanwhile queues behind the counted items, so the first `posted` are ours.
    for (; posted > 0 && !m_posted.empty(); --posted) {
        runPosted(lock);
        ++ran;
    }
    for (const DueKey& key : due) {
        // Gone when cancelled meanwhile; a repeating timer that ran is due again later.
        auto it = m_due.find(key);
        if (it != m_due.end()) {
            fireTimer(lock, it);
            ++ran;
        }
    }
    return ran;
}

void MainLoop::stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
}

bool MainLoop::isLoopThread() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_thread == std::this_thread::get_id();
}

std::size_t MainLoop::timerCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_timers.size();
}

}  // namespace QZPlatform
