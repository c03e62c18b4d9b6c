/*
 * Starts threads through VeskP_BeginThread and follows their handles through the manager's list. A
 * handle is listed as soon as the start returns; once its thread has finished, one tick marks it
 * and the next drops it. The tests call the tick themselves instead of waiting for the manager's
 * own timer, which may still tick in between. Counters and flags live on each test's stack, so a
 * test has to outwait its threads before it returns.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "VeskP_Threads.h"

using namespace std::chrono_literals;

namespace {

bool registered(unsigned int handle) {
    auto handles = VeskP_Internal::ThreadManagerHandles();
    return std::find(handles.begin(), handles.end(), handle) != handles.end();
}

unsigned int quick(void* counter, void*) {
    static_cast<std::atomic<int>*>(counter)->fetch_add(1);
    return 7;
}

// Reports that it has begun, then polls the flag each millisecond, so the test decides how long
// the thread stays running.
unsigned int untilReleased(void* flag, void* started) {
    static_cast<std::atomic<bool>*>(started)->store(true);
    while (!static_cast<std::atomic<bool>*>(flag)->load()) {
        std::this_thread::sleep_for(1ms);
    }
    return 0;
}

}  // namespace

TEST(Threads, ListedAfterTheStartAndDroppedWithinTwoTicksOfReturning) {
    std::atomic<int> ran{0};
    unsigned int handle = VeskP_BeginThread(quick, &ran, nullptr);
    ASSERT_NE(handle, 0u);
    EXPECT_TRUE(registered(handle));
    // The counter is raised before quick returns, so once the thread no longer runs the count must
    // be 1.
    while (VeskP_Internal::ThreadManagerIsRunning(handle)) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(ran.load(), 1);
    VeskP_Internal::ThreadManagerTick();
    VeskP_Internal::ThreadManagerTick();
    EXPECT_FALSE(registered(handle));
}

TEST(Threads, ARunningThreadIsNeverMarked) {
    std::atomic<bool> release{false};
    std::atomic<bool> started{false};
    unsigned int handle = VeskP_BeginThread(untilReleased, &release, &started);
    // Ticks before and while it runs: still listed, never marked.
    for (int i = 0; i < 5; ++i) {
        VeskP_Internal::ThreadManagerTick();
        EXPECT_FALSE(VeskP_Internal::ThreadManagerIsMarked(handle));
        EXPECT_TRUE(registered(handle));
    }
    while (!started) {
        std::this_thread::sleep_for(1ms);
    }
    VeskP_EndThread(handle);  // inert: neither waits nor stops
    VeskP_EndThread(0xFFFFFFFFu);
    EXPECT_TRUE(registered(handle));
    // The flag is still false here, so the thread is still looping and VeskP_EndThread came back
    // without waiting for it.
    EXPECT_FALSE(release);
    release = true;
    while (VeskP_Internal::ThreadManagerIsRunning(handle)) {
        std::this_thread::sleep_for(1ms);
    }
    VeskP_Internal::ThreadManagerTick();
    // Marked now, unless the manager's own timer ticked in between and dropped it already.
    EXPECT_TRUE(VeskP_Internal::ThreadManagerIsMarked(handle) || !registered(handle));
    VeskP_Internal::ThreadManagerTick();
    EXPECT_FALSE(registered(handle));
}

TEST(Threads, StartsFromManyThreads) {
    std::atomic<int> ran{0};
    std::vector<std::thread> starters;
    // The outer vector gets its full size up front and each starter appends only to its own inner
    // list, so the lists need no lock.
    std::vector<std::vector<unsigned int>> handles(8);
    for (int t = 0; t < 8; ++t) {
        starters.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                handles[t].push_back(VeskP_BeginThread(quick, &ran, nullptr));
                // Ticks at i = 0, 10, 20, 30 and 40, so the list is being cleaned while other
                // starters are adding to it.
                if (i % 10 == 0) {
                    VeskP_Internal::ThreadManagerTick();
                }
            }
        });
    }
    for (auto& s : starters) {
        s.join();
    }
    std::set<unsigned int> unique;
    for (auto& list : handles) {
        for (unsigned int h : list) {
            EXPECT_NE(h, 0u);
            unique.insert(h);
        }
    }
    // The set swallows duplicates, so 8 * 50 = 400 entries prove that no handle was given out
    // twice, even after earlier ones were dropped.
    EXPECT_EQ(unique.size(), 400u);
    // The deadline turns a thread that did not run into a failed count instead of an endless wait.
    auto until = std::chrono::steady_clock::now() + 60s;
    while (ran.load() < 400 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(ran.load(), 400);
    for (auto& list : handles) {
        for (unsigned int h : list) {
            while (VeskP_Internal::ThreadManagerIsRunning(h)) {
                std::this_thread::sleep_for(1ms);
            }
        }
    }
    VeskP_Internal::ThreadManagerTick();
    VeskP_Internal::ThreadManagerTick();
    EXPECT_TRUE(VeskP_Internal::ThreadManagerHandles().empty());
}
