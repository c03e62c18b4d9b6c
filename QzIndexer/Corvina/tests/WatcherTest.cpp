// Corvina's watcher, seen from outside: heartbeats on the bus, the end after a run, a moved
// bundle and a parent that goes away.
#include <gtest/gtest.h>
#include <stdio.h>

#include <chrono>
#include <thread>

#include "CorvinaTestSupport.h"
#include "TestSupport.h"

using namespace corvinatest;

namespace {

const char kParentGone[] = "] Parent app crashed.  Quitting";

double between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

}  // namespace

TEST(CorvinaWatcher, AShortRunGetsOneHeartbeatAndEndsAfterThePause) {
    ReaderLayout layout = MakeReader(CORVINA_SCRIPTED_PROGRAM);
    NotificationLog heartbeats("INDEXER_HEARTBEAT_NOTIFICATION");
    auto started = std::chrono::steady_clock::now();
    // Scale 0.3: a 5-s run is 1.5 s, the first wait and the pause 3 s, a tick 0.3 s. The
    // watcher hears that the run ended from the main loop, within the tick after its test;
    // a tick this long leaves a loaded machine time for that.
    Process corvina(CorvinaProgramIn(layout), {},
                    CorvinaEnvironment(layout, 0.3, {{"CORVINA_TEST_RUN", "5"}}));
    EXPECT_TRUE(heartbeats.runUntil([&] { return !corvina.running(); }, 60));
    auto ended = std::chrono::steady_clock::now();
    EXPECT_EQ(corvina.wait(0), 0);
    auto beats = heartbeats.from(corvina.pid());
    ASSERT_EQ(beats.size(), 1u);
    EXPECT_GE(between(started, beats[0].when), 2.95);  // none in the first wait
    // None in the pause: a beat there would come within a tick of the end. The times are
    // those of arrival, which a loaded bus can delay by a good fraction of a second.
    EXPECT_GE(between(beats[0].when, ended), 1.5);
}

TEST(CorvinaWatcher, OneHeartbeatPerTickWhileTheIndexerRuns) {
    ReaderLayout layout = MakeReader(CORVINA_SCRIPTED_PROGRAM);
    auto parent = StartParent(layout);
    NotificationLog heartbeats("INDEXER_HEARTBEAT_NOTIFICATION");
    auto started = std::chrono::steady_clock::now();
    // A 30-s run at 0.1: ticks from 1 s to 3 s.
    Process corvina(CorvinaProgramIn(layout), {},
                    CorvinaEnvironment(layout, 0.1, {{"CORVINA_TEST_RUN", "30"}}));
    EXPECT_TRUE(heartbeats.runUntil([&] { return !corvina.running(); }, 60));
    auto ended = std::chrono::steady_clock::now();
    auto beats = heartbeats.from(corvina.pid());
    // About 20 ticks; a tick lasts its second (scaled) plus its tests. The watcher hears of
    // the run's end from the main loop, which a loaded machine can delay by a tick or three;
    // two beats a tick would make some 40.
    ASSERT_GE(beats.size(), 8u);
    EXPECT_LE(beats.size(), 24u);
    EXPECT_GE(between(started, beats.front().when), 0.95);
    EXPECT_GE(between(beats.back().when, ended), 0.5);  // none in the pause (see above)
    // A tick apart on average: arrival times jitter (the first one waits for the bus to name
    // its sender), so two beats may arrive close together without being sent so.
    EXPECT_GE(between(beats.front().when, beats.back().when) / double(beats.size() - 1), 0.08);
}

TEST(CorvinaWatcher, AMovedBundleEndsTheProcessAtOnce) {
    ReaderLayout layout = MakeReader(CORVINA_SCRIPTED_PROGRAM);
    auto parent = StartParent(layout);
    NotificationLog heartbeats("INDEXER_HEARTBEAT_NOTIFICATION");
    // An indexer that never stops: a normal termination would take 30 waits (3 s).
    Process corvina(
        CorvinaProgramIn(layout), {},
        CorvinaEnvironment(layout, 0.1,
                           {{"CORVINA_TEST_RUN", "1000"}, {"CORVINA_TEST_STOP", "never"}}));
    ASSERT_TRUE(heartbeats.runUntil([&] { return heartbeats.countFrom(corvina.pid()) >= 1; }, 60));
    ASSERT_EQ(::rename(layout.reader.c_str(), (layout.root + "/Elsewhere.app").c_str()), 0);
    auto moved = std::chrono::steady_clock::now();
    EXPECT_EQ(corvina.wait(10), 0);
    EXPECT_LT(between(moved, std::chrono::steady_clock::now()), 2.5);
    EXPECT_GE(CountLinesEnding(layout.logPath,
                               "] Indexer app was moved while indexer was running.  Quitting now"),
              1);
    EXPECT_EQ(CountLinesEnding(layout.logPath, "]         INDEXER DONE TERMINATING - BYE!!"), 0);
}

// The parent is started and ended between ticks, right after the heartbeat of a given tick; the
// request to quit must come on the tick whose heartbeat is `expectedTick`, the 12th miss. The
// test must hear each heartbeat and start or end the parent before the next tick's test, so
// the ticks are long (half a second) for a loaded machine's bus and scheduler.
struct ParentScript {
    const char* name;
    bool presentAtStart;
    std::vector<size_t> toggleAfterTicks;
    size_t expectedTick;
};

class CorvinaParent : public ::testing::TestWithParam<ParentScript> {};

TEST_P(CorvinaParent, QuitsOnTheTwelfthMissedTick) {
    const ParentScript& script = GetParam();
    ReaderLayout layout = MakeReader(CORVINA_SCRIPTED_PROGRAM);
    NotificationLog heartbeats("INDEXER_HEARTBEAT_NOTIFICATION");
    std::unique_ptr<Process> parent;
    auto toggleParent = [&] {
        if (parent) {
            parent.reset();  // killed and reaped
        } else {
            parent = StartParent(layout);
        }
    };
    if (script.presentAtStart) {
        toggleParent();
    }
    Process corvina(CorvinaProgramIn(layout), {},
                    CorvinaEnvironment(layout, 0.5, {{"CORVINA_TEST_RUN", "10000"}}));
    size_t seen = 0;
    auto beatsSoFar = [&] { return heartbeats.countFrom(corvina.pid()); };
    for (size_t tick : script.toggleAfterTicks) {
        ASSERT_TRUE(heartbeats.runUntil([&] { return beatsSoFar() >= tick; }, 60));
        toggleParent();
    }
    ASSERT_TRUE(heartbeats.runUntil([&] { return beatsSoFar() >= script.expectedTick - 1; }, 60));
    seen = beatsSoFar();
    EXPECT_EQ(seen, script.expectedTick - 1);
    EXPECT_EQ(CountLinesEnding(layout.logPath, kParentGone), 0);
    ASSERT_TRUE(heartbeats.runUntil([&] { return beatsSoFar() >= script.expectedTick; }, 60));
    EXPECT_EQ(CountLinesEnding(layout.logPath, kParentGone), 1);
    EXPECT_EQ(corvina.wait(60), 0);  // a normal termination: the run is stopped and waited for
    EXPECT_EQ(CountLinesEnding(layout.logPath, "]         INDEXER DONE TERMINATING - BYE!!"), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, CorvinaParent,
    ::testing::Values(ParentScript{"KilledAfterTheSecondTick", true, {2}, 14},
                      ParentScript{"AbsentSixTicksBackThenAbsentAgain", false, {6, 9}, 15}),
    [](const ::testing::TestParamInfo<ParentScript>& param) { return param.param.name; });
