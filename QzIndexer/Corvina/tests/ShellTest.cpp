// Corvina's launch, log, single instance, re-index and termination, run as a real program in
// bundles the tests make, on the test command's session bus.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "Applications.h"
#include "Bus.h"
#include "CorvinaTestSupport.h"
#include "TestSupport.h"

using namespace corvinatest;

namespace {

const char kBye[] = "        INDEXER DONE TERMINATING - BYE!!";
const char kTrash[] = "Attempting to launch Corvina from the trash.  Quitting now!";

bool endsWith(const std::string& text, const std::string& ending) {
    return text.size() >= ending.size() &&
           text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool waitForLine(const std::string& path, const std::string& ending, double seconds) {
    auto start = std::chrono::steady_clock::now();
    while (secondsSince(start) < seconds) {
        if (CountLinesEnding(path, ending) > 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace

TEST(CorvinaShell, RefusesToRunFromTheTrash) {
    ReaderLayout layout = MakeReader(CORVINA_SCRIPTED_PROGRAM, "Mac-eVantor", ".Trash/files");
    Process corvina(CorvinaProgramIn(layout), {}, CorvinaEnvironment(layout, 0.05));
    EXPECT_EQ(corvina.wait(60), 1);
    std::vector<std::string> lines = Lines(layout.logPath);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(endsWith(lines[0], "] logging"));
    EXPECT_TRUE(endsWith(lines[1], kTrash));
}

TEST(CorvinaShell, EmptiesItsLogInTheReadersFolderAtEachStart) {
    struct Case {
        const char* suffix;
        const char* folder;
    };
    for (const Case& c : {Case{"Mac-eVantor", "/Tessaly/"}, Case{"Mac-Other", "/QZTessaly/"}}) {
        SCOPED_TRACE(c.suffix);
        ReaderLayout layout = MakeReader(CORVINA_SCRIPTED_PROGRAM, c.suffix);
        EXPECT_NE(layout.logPath.find(std::string("Tavrin & Mossel") + c.folder + "indices/"),
                  std::string::npos);
        qztest::WriteFile(layout.logPath, "a line of the last run\n");
        for (int start = 0; start < 2; ++start) {
            // Scale 0.1: the main loop has eleven ticks (1.1 s) to report the run's end before
            // the absent reader would end the process the normal way.
            Process corvina(CorvinaProgramIn(layout), {},
                            CorvinaEnvironment(layout, 0.1, {{"CORVINA_TEST_RUN", "1"}}));
            EXPECT_EQ(corvina.wait(60), 0);
            std::vector<std::string> lines = Lines(layout.logPath);
            ASSERT_FALSE(lines.empty());
            EXPECT_TRUE(endsWith(lines[0], "] logging")) << lines[0];
            EXPECT_EQ(CountLinesEnding(layout.logPath, "] _startIndexer"), 1);
            EXPECT_EQ(CountLinesEnding(layout.logPath, "a line of the last run"), 0);
            EXPECT_EQ(CountLinesEnding(layout.logPath, kBye), 0);  // ended by its own watcher
        }
    }
}

TEST(CorvinaShell, WithoutItsLogFolderWritesTheFailureToTheInheritedStream) {
    ReaderLayout layout = MakeReader(CORVINA_SCRIPTED_PROGRAM, "Mac-eVantor", "", false);
    std::string output = layout.root + "/inherited.txt";
    Process corvina(CorvinaProgramIn(layout), {},
                    CorvinaEnvironment(layout, 0.02, {{"CORVINA_TEST_RUN", "1"}}), output);
    EXPECT_EQ(corvina.wait(60), 0);
    EXPECT_EQ(CountLinesEnding(output, "] Opening log at " + layout.logPath + " failed"), 1);
    EXPECT_EQ(CountLinesEnding(output, "] _startIndexer"), 1);  // it ran on regardless
}

TEST(CorvinaShell, QuitsAtOnceWhenIdle) {
    ReaderLayout layout = MakeReader(CORVINA_SCRIPTED_PROGRAM);
    NotificationLog heartbeats("INDEXER_HEARTBEAT_NOTIFICATION");
    // Scale 0.5: a run of 0.25 s, then the first wait and a tick (one heartbeat), then a
    // 5-s pause, in which the indexer is idle.
    Process corvina(CorvinaProgramIn(layout), {},
                    CorvinaEnvironment(layout, 0.5, {{"CORVINA_TEST_RUN", "0.5"}}));
    ASSERT_TRUE(heartbeats.runUntil([&] { return heartbeats.countFrom(corvina.pid()) >= 1; }, 30));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // in the pause now
    auto asked = std::chrono::steady_clock::now();
    corvina.signal(SIGTERM);
    EXPECT_EQ(corvina.wait(10), 0);
    EXPECT_LT(secondsSince(asked), 2.5);  // long before the pause would have ended
    EXPECT_EQ(CountLinesEnding(layout.logPath, kBye), 0);
}

TEST(CorvinaShell, TerminationWaitsForTheIndexerToStop) {
    struct Case {
        const char* stop;  // seconds the run takes to stop, or never
        double least;      // seconds from SIGTERM to the exit, at the scale 0.1
        double most;
    };
    // Stops after 3 s: three or four one-second waits; never: exactly thirty. The first bound
    // leaves a loaded machine room and stays clear of the thirty waits.
    for (const Case& c : {Case{"3", 0.29, 2.5}, Case{"never", 2.95, 8.0}}) {
        SCOPED_TRACE(c.stop);
        ReaderLayout layout = MakeReader(CORVINA_SCRIPTED_PROGRAM);
        auto parent = StartParent(layout);
        Process corvina(
            CorvinaProgramIn(layout), {},
            CorvinaEnvironment(layout, 0.1,
                               {{"CORVINA_TEST_RUN", "1000"}, {"CORVINA_TEST_STOP", c.stop}}));
        ASSERT_TRUE(waitForLine(layout.logPath, "] _startIndexer", 60));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        auto asked = std::chrono::steady_clock::now();
        corvina.signal(SIGTERM);
        EXPECT_EQ(corvina.wait(60), 0);
        double took = secondsSince(asked);
        EXPECT_GE(took, c.least);
        EXPECT_LE(took, c.most);
        std::vector<std::string> lines = Lines(layout.logPath);
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(endsWith(lines.back(), kBye)) << lines.back();
    }
}

TEST(CorvinaShell, TwoReIndexCommandsDuringARunMakeOneMoreRun) {
    ReaderLayout layout = MakeReader(CORVINA_SCRIPTED_PROGRAM);
    auto parent = StartParent(layout);
    // Scale 0.1: the commands have the 4-s run and the 1-s pause after it to arrive in.
    Process corvina(CorvinaProgramIn(layout), {},
                    CorvinaEnvironment(layout, 0.1, {{"CORVINA_TEST_RUN", "40"}}));
    ASSERT_TRUE(waitForLine(layout.logPath, "] _startIndexer", 60));
    // Its library's name: the identifier alone reaches no copy.
    const std::string name =
        QZPlatform::InstanceBusName(layout.corvinaId, layout.readerFolder + "/Corvina.lock");
    QZPlatform::UserInfo unused;
    EXPECT_TRUE(QZPlatform::Bus::session()
                    .sendCommand(layout.corvinaId, "reIndex", {}, &unused, 2000)
                    .failed());
    for (int i = 0; i < 2; ++i) {
        QZPlatform::UserInfo reply;
        ReturnCode rc = QZPlatform::Bus::session().sendCommand(name, "reIndex", {}, &reply, 60000);
        EXPECT_EQ(rc, kReturnCode_OK) << rc.GetDescriptiveError();
    }
    EXPECT_EQ(corvina.wait(60), 0);
    EXPECT_EQ(CountLinesEnding(layout.logPath, "] _startIndexer"), 2)
        << qztest::ReadFile(layout.logPath);
}

TEST(CorvinaShell, ASecondCopyLeavesTheFirstOnesLogAlone) {
    ReaderLayout layout = MakeReader(CORVINA_SCRIPTED_PROGRAM);
    auto parent = StartParent(layout);
    auto environment = CorvinaEnvironment(layout, 0.05, {{"CORVINA_TEST_RUN", "1000"}});
    Process first(CorvinaProgramIn(layout), {}, environment);
    ASSERT_TRUE(waitForLine(layout.logPath, "] _startIndexer", 60));
    Process second(CorvinaProgramIn(layout), {}, environment);
    EXPECT_EQ(second.wait(60), 0);
    std::vector<std::string> lines = Lines(layout.logPath);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines[0].find("[" + std::to_string(first.pid()) + ":"), std::string::npos);
    EXPECT_TRUE(endsWith(lines[0], "] logging"));
    EXPECT_EQ(CountLinesEnding(layout.logPath, "] logging"), 1);
    EXPECT_TRUE(first.running());
}
