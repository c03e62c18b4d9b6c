// The reader's platform provider without a window: deferred calls run on the main loop's
// thread, in time; a finished operation never runs again; dialogs answer their default.
#include <gtest/gtest.h>

#include <thread>

#include "HeadlessProvider.h"
#include "MainLoop.h"

namespace {

struct Calls {
    int count = 0;
    std::thread::id thread;
};

void count(void* argument) {
    auto* calls = static_cast<Calls*>(argument);
    ++calls->count;
    calls->thread = std::this_thread::get_id();
}

TEST(TessalyProvider, DeferredCallsRunOnTheMainLoopUntilFinished) {
    QZPlatform::MainLoop& loop = QZPlatform::MainLoop::main();
    Tessaly::HeadlessProvider provider;
    Calls once, repeated, delayed, finishedEarly;
    // Scheduled from another thread, as the stack's workers do.
    void* repeating = nullptr;
    std::thread([&] {
        EXPECT_NE(nullptr, provider.ScheduleOperation(10, count, &once, false));
        repeating = provider.ScheduleOperation(20, count, &repeated, true);
        provider.CallFunctionWithDelay(0, count, &delayed);
        provider.FinishOperation(provider.ScheduleOperation(10, count, &finishedEarly, false));
    }).join();
    ASSERT_NE(nullptr, repeating);
    EXPECT_EQ(nullptr, provider.ScheduleOperation(10, nullptr, nullptr, false));
    // At least a quarter of a second, and on until the repeating call has come three times:
    // a loaded machine may hold the loop up for longer than that.
    loop.runFor(0.25);
    for (int slice = 0;
         slice < 600 && (repeated.count < 3 || once.count == 0 || delayed.count == 0); ++slice)
        loop.runFor(0.05);
    EXPECT_EQ(1, once.count);
    EXPECT_EQ(1, delayed.count);
    EXPECT_EQ(0, finishedEarly.count);
    EXPECT_GE(repeated.count, 3);
    EXPECT_EQ(std::this_thread::get_id(), once.thread);
    EXPECT_EQ(std::this_thread::get_id(), repeated.thread);
    provider.FinishOperation(repeating);
    const int before = repeated.count;
    loop.runFor(0.1);
    EXPECT_EQ(before, repeated.count);
    provider.FinishOperation(nullptr);
}

TEST(TessalyProvider, DialogsAnswerTheirDefault) {
    Tessaly::HeadlessProvider provider;
    EXPECT_TRUE(provider.DisplayConfirm("Continue?", false, true, true));
    EXPECT_FALSE(provider.DisplayConfirm("Remove?", true, false, false));
    EXPECT_EQ(1, provider.GetOrientation());
    EXPECT_FALSE(provider.IsFullScreen());
}

}  // namespace
