#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MainLoop.h"

using QZPlatform::MainLoop;
using namespace std::chrono_literals;

namespace {

struct Recorder {
    std::mutex mutex;
    std::vector<std::string> events;
    void add(const std::string& e) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(e);
    }
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
};

}  // namespace

TEST(MainLoop, PostedWorkRunsInOrderOnTheLoopThread) {
    MainLoop loop;
    Recorder r;
    std::thread::id loopThread;
    std::atomic<bool> wrongThread{false};
    // Posted from another thread, and from inside a handler.
    std::thread poster([&] {
        for (int i = 0; i < 100; ++i) {
            loop.post([&, i] {
                if (std::this_thread::get_id() != loopThread) {
                    wrongThread = true;
                }
                r.add(std::to_string(i));
                if (i == 99) {
                    loop.post([&] {
                        r.add("inner");
                        loop.stop();
                    });
                }
            });
        }
    });
    std::thread runner([&] {
        loopThread = std::this_thread::get_id();
        loop.run();
    });
    poster.join();
    runner.join();
    auto events = r.get();
    ASSERT_EQ(events.size(), 101u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(events[i], std::to_string(i));
    }
    EXPECT_EQ(events.back(), "inner");
    EXPECT_FALSE(wrongThread);
}

TEST(MainLoop, TimersFireInDueOrderAndRepeat) {
    MainLoop loop;
    Recorder r;
    loop.oneShot(0.06, [&] { r.add("late"); });
    loop.oneShot(0.02, [&] { r.add("early"); });
    loop.oneShot(0.02, [&] { r.add("early2"); });  // same due time: order of making
    int ticks = 0;
    // The run ends once everything has fired: a loop that starts late, or a thread held up
    // for a while, finds them all due at once and still fires them in due order.
    auto stopWhenDone = [&] {
        if (ticks >= 3 && r.get().size() >= 3) {
            loop.stop();
        }
    };
    MainLoop::TimerId repeat = 0;
    repeat = loop.repeating(0.01, [&] {
        if (++ticks == 3) {
            loop.cancelTimer(repeat);  // cancelled from its own callback
        }
        stopWhenDone();
    });
    loop.oneShot(0.07, stopWhenDone);
    MainLoop::TimerId backstop = loop.oneShot(60, [&] { loop.stop(); });
    loop.run();
    // Time for a cancelled timer to misfire.
    loop.runFor(0.05);
    EXPECT_TRUE(loop.cancelTimer(backstop));
    auto events = r.get();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], "early");
    EXPECT_EQ(events[1], "early2");
    EXPECT_EQ(events[2], "late");
    EXPECT_EQ(ticks, 3);
    EXPECT_EQ(loop.timerCount(), 0u);
}

TEST(MainLoop, CancelledTimersStaySilent) {
    MainLoop loop;
    std::atomic<int> fired{0};
    auto a = loop.oneShot(0.01, [&] { ++fired; });
    auto b = loop.repeating(0.01, [&] { ++fired; });
    EXPECT_TRUE(loop.cancelTimer(a));
    std::thread([&] { EXPECT_TRUE(loop.cancelTimer(b)); }).join();  // from another thread
    EXPECT_FALSE(loop.cancelTimer(a));
    EXPECT_FALSE(loop.cancelTimer(12345));
    // One timer cancels another that is due at the same moment.
    MainLoop::TimerId victim = 0;
    loop.oneShot(0.02, [&] { loop.cancelTimer(victim); });
    victim = loop.oneShot(0.02, [&] { ++fired; });
    loop.runFor(0.08);
    EXPECT_EQ(fired, 0);
}

TEST(MainLoop, StopFromAnotherThreadEndsRun) {
    MainLoop loop;
    auto start = std::chrono::steady_clock::now();
    std::thread stopper([&] {
        std::this_thread::sleep_for(50ms);
        loop.stop();
    });
    loop.run();  // nothing to do: sleeps until the stop
    stopper.join();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
    // A stop before run makes run return at once.
    loop.stop();
    loop.run();
}

TEST(MainLoop, RunUntilServesWhatIsDueUntilTheDeadline) {
    MainLoop loop;
    Recorder r;
    loop.oneShot(0.02, [&] { r.add("in"); });
    // Far out, so that a loop held up on a loaded machine still returns long before it.
    loop.oneShot(10, [&] { r.add("out"); });
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(loop.runFor(0.1));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 100ms);
    EXPECT_LT(took, 3s);
    EXPECT_EQ(r.get(), std::vector<std::string>{"in"});
    EXPECT_EQ(loop.timerCount(), 1u);
    loop.post([&] { loop.stop(); });
    EXPECT_FALSE(loop.runFor(1.0));  // stopped, not timed out
}

TEST(MainLoop, RunPendingRunsExactlyTheDueWork) {
    MainLoop loop;
    Recorder r;
    loop.post([&] {
        r.add("a");
        loop.post([&] { r.add("posted by a"); });
    });
    loop.post([&] { r.add("b"); });
    loop.oneShot(0, [&] { r.add("due"); });
    loop.oneShot(10, [&] { r.add("later"); });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(loop.runPending(), 3u);
    // No wait: microseconds, here with room for a loaded machine, well short of "later".
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(r.get(), (std::vector<std::string>{"a", "b", "due"}));
    EXPECT_EQ(loop.runPending(), 1u);
    EXPECT_EQ(r.get().back(), "posted by a");
    EXPECT_EQ(loop.runPending(), 0u);
    EXPECT_TRUE(loop.isLoopThread());
}
