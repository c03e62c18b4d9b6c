/*
 * Exercises event handles and the lock they rely on, from one thread and from several. The event
 * tests create handles through a small owning helper, signal or reset them, and compare the wait
 * result with the expected index or with kWaitTimeout. Threads borrow the helper's handles, so
 * they are joined before it goes out of scope. The remaining tests check the lock and its scope
 * guard: ownership by thread, recursion, and trying without blocking.
 */
#include "Events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "CriticalSection.h"

namespace {

using Clock = std::chrono::steady_clock;

// The cast drops fractions, so 99.9 ms elapsed counts as 99 and a check for at least 100 stays
// strict.
long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Owns its handles and closes them on destruction. The array has four slots, so n must not exceed
// 4.
struct Events {
    explicit Events(int n) {
        for (int i = 0; i < n; ++i) {
            h[i] = CreateEvent(nullptr, true, false, nullptr);
        }
        count = n;
    }
    ~Events() {
        for (int i = 0; i < count; ++i) {
            CloseHandle(h[i]);
        }
    }
    t_HANDLE* h[4] = {};
    int count;
};

}  // namespace

TEST(Events, NoObjectsFailsAtOnce) {
    // The -1 asks for an unlimited wait, yet with no objects the call has to return instead of
    // blocking.
    EXPECT_EQ(WaitForMultipleObjects(0, nullptr, false, -1), 96u);
}

TEST(Events, SignalIsNotConsumedUntilReset) {
    Events e(1);
    SetEvent(e.h[0]);
    EXPECT_EQ(WaitForSingleObject(e.h[0], 0), 0u);
    EXPECT_EQ(WaitForSingleObject(e.h[0], 0), 0u);
    // If the earlier waits had consumed the signal, this unlimited wait would hang.
    EXPECT_EQ(WaitForSingleObject(e.h[0], -1), 0u);
    ResetEvent(e.h[0]);
    EXPECT_EQ(WaitForSingleObject(e.h[0], 0), kWaitTimeout);
}

TEST(Events, CreatedSignalledEndsWaitAtOnce) {
    t_HANDLE* h = CreateEvent(nullptr, true, true, nullptr);
    EXPECT_EQ(WaitForSingleObject(h, -1), 0u);
    CloseHandle(h);
    EXPECT_EQ(CloseHandle(nullptr), 1);
}

TEST(Events, HighestSignalledIndexWins) {
    struct Case {
        bool signalled[3];
        unsigned expected;
    } cases[] = {
        {{true, false, false}, 0}, {{false, true, false}, 1}, {{true, true, false}, 1},
        {{true, false, true}, 2},  {{true, true, true}, 2},   {{false, false, false}, kWaitTimeout},
    };
    // With the first two signalled, the caller's order gives 1. Reversed, those events sit at
    // positions 2 and 1, so the answer becomes 2.
    for (const Case& c : cases) {
        Events e(3);
        for (int i = 0; i < 3; ++i) {
            if (c.signalled[i]) {
                SetEvent(e.h[i]);
            }
        }
        EXPECT_EQ(WaitForMultipleObjects(3, e.h, false, 0), c.expected);
        // The answer refers to the caller's order, whatever order the locks are taken in.
        t_HANDLE* reversed[3] = {e.h[2], e.h[1], e.h[0]};
        unsigned expectedReversed = kWaitTimeout;
        for (int i = 0; i < 3; ++i) {
            if (c.signalled[2 - i]) {
                // Later hits overwrite earlier ones, which leaves the highest signalled position.
                expectedReversed = static_cast<unsigned>(i);
            }
        }
        EXPECT_EQ(WaitForMultipleObjects(3, reversed, false, 0), expectedReversed);
    }
}

TEST(Events, TimeoutLastsAtLeastTheTimeAsked) {
    Events e(2);
    auto start = Clock::now();
    EXPECT_EQ(WaitForMultipleObjects(2, e.h, false, 100), kWaitTimeout);
    EXPECT_GE(msSince(start), 100);
}

TEST(Events, SetFromAnotherThreadEndsTimedWaitWithItsIndex) {
    Events e(3);
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        SetEvent(e.h[1]);
    });
    // The 60-second limit is only a backstop: a missed wake-up ends in a failed comparison instead
    // of a hang.
    EXPECT_EQ(WaitForMultipleObjects(3, e.h, false, 60000), 1u);
    setter.join();
}

TEST(Events, SetAtAnyMomentEndsUnlimitedWait) {
    // Races the setter against every phase of the waiter's registration and sleep.
    for (int round = 0; round < 300; ++round) {
        Events e(1);
        std::atomic<bool> go{false};
        std::thread setter([&] {
            while (!go.load()) {
            }
            // The delay grows from 0 to 2990 steps over the rounds, moving the set across the
            // waiter's progress. The fence gives the otherwise empty loop a body that constrains
            // the compiler.
            for (int spin = 0; spin < round * 10; ++spin) {
                std::atomic_signal_fence(std::memory_order_seq_cst);
            }
            SetEvent(e.h[0]);
        });
        go = true;
        EXPECT_EQ(WaitForSingleObject(e.h[0], -1), 0u);
        setter.join();
    }
}

TEST(Events, SetThenResetBeforeWakeKeepsWaiting) {
    Events e(2);
    // The first sleep gives the main thread time to start waiting. If it starts late the result is
    // the same, because event 0 is already reset and event 1 stays signalled. An answer of 0 would
    // mean the brief set leaked out.
    std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        {
            // Set and reset under the event's own lock, so the waiter only ever sees it reset.
            QZUtil::AutoScopedCriticalSection guard(e.h[0]->m_cs);
            SetEvent(e.h[0]);
            ResetEvent(e.h[0]);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        SetEvent(e.h[1]);
    });
    EXPECT_EQ(WaitForMultipleObjects(2, e.h, false, 60000), 1u);
    other.join();
}

TEST(Events, OneSetWakesEveryWaiter) {
    Events e(1);
    std::atomic<int> woken{0};
    std::thread waiters[4];
    for (auto& t : waiters) {
        t = std::thread([&] {
            if (WaitForSingleObject(e.h[0], 60000) == 0) {
                ++woken;
            }
        });
    }
    // Gives the waiters time to block. One that arrives after the set still succeeds, since the
    // signal stays until reset.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    SetEvent(e.h[0]);
    for (auto& t : waiters) {
        t.join();
    }
    EXPECT_EQ(woken.load(), 4);
    // Each finished wait must have removed its registration. With the waiters joined, nothing else
    // touches the list.
    EXPECT_TRUE(e.h[0]->m_waiters.empty());
}

TEST(CriticalSection, TryGuardOnForeignLockHoldsNothing) {
    QZUtil::CriticalSection lock;
    std::atomic<bool> held{false}, release{false};
    std::thread owner([&] {
        QZUtil::AutoScopedCriticalSection guard(lock);
        held = true;
        while (!release.load()) {
            std::this_thread::yield();
        }
    });
    // Without this handshake the try below could run before the owner has the lock, and succeed.
    while (!held.load()) {
        std::this_thread::yield();
    }
    {
        QZUtil::AutoScopedCriticalSection guard(lock, true);
        EXPECT_FALSE(guard.m_held);
        guard.Leave();  // must not release the other thread's lock
    }
    release = true;
    owner.join();
    QZUtil::AutoScopedCriticalSection guard(lock, true);
    EXPECT_TRUE(guard.m_held);
}

TEST(CriticalSection, RecursiveAndGuardEntersOnce) {
    QZUtil::CriticalSection lock;
    QZUtil::AutoScopedCriticalSection outer(lock);
    {
        QZUtil::AutoScopedCriticalSection inner(lock, true);  // same thread: recursive
        EXPECT_TRUE(inner.m_held);
        inner.Enter();  // no second level
    }
    // The inner scope has already given back its single level, so this releases the last one. The
    // second Leave must do nothing.
    outer.Leave();
    outer.Leave();
    // Fully released: another thread can take it now.
    bool taken = false;
    // The attempt has to come from another thread, because recursion would let this one in even if
    // a level were still held.
    std::thread other([&] {
        taken = lock.tryEnter();
        if (taken) {
            lock.exit();
        }
    });
    other.join();
    EXPECT_TRUE(taken);
    outer.Enter();
    EXPECT_TRUE(outer.m_held);
}

TEST(CriticalSection, KnowsWhetherThisThreadHoldsIt) {
    QZUtil::CriticalSection lock;
    EXPECT_FALSE(lock.heldByThisThread());
    lock.enter();
    lock.enter();
    EXPECT_TRUE(lock.heldByThisThread());
    // Starts as true so that the check passes only if the thread really stored false.
    bool seenByOther = true;
    std::thread other([&] { seenByOther = lock.heldByThisThread(); });
    other.join();
    EXPECT_FALSE(seenByOther);  // held, but not by that thread
    lock.exit();
    EXPECT_TRUE(lock.heldByThisThread());  // one level still held
    lock.exit();
    EXPECT_FALSE(lock.heldByThisThread());
    ASSERT_TRUE(lock.tryEnter());
    EXPECT_TRUE(lock.heldByThisThread());
    bool otherHeld = true;
    std::thread taker([&] {
        // Waits for the release below, then holds it alone.
        QZUtil::AutoScopedCriticalSection guard(lock);
        otherHeld = lock.heldByThisThread();
    });
    // Has to come before the join: the taker blocks on the lock until this level is released.
    lock.exit();
    taker.join();
    EXPECT_TRUE(otherHeld);
    EXPECT_FALSE(lock.heldByThisThread());
}
