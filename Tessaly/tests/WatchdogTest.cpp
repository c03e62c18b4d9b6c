// The hang guard over real processes: the library's indexer (a helper program inside a reader
// bundle made by the test, holding the library's indexer lock) and a decoy of the same bundle
// identifier that holds none.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Applications.h"
#include "HangWatchdog.h"
#include "HelperBundle.h"
#include "IndexerStatus.h"
#include "TestSupport.h"
#include "VeskP_IndexerControl.h"

namespace {

bool alive(pid_t pid) {
    // Reaps an ended child so that it stops counting as a process.
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == 0;
}

class Watchdog : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string id = qztest::UniqueBundleId("Corvina");
        const std::string reader = qztest::MakeTempDir("reader") + "/Tessaly.app";
        for (const std::string& folder :
             {reader, reader + "/Contents", reader + "/Contents/Resources"})
            ::mkdir(folder.c_str(), 0700);
        m_ours = qztest::MakeHelperBundle(reader + "/Contents/Resources", "Corvina", id);
        m_decoy = qztest::MakeHelperBundle(qztest::MakeTempDir("decoy"), "Corvina", id);
        m_folder = qztest::MakeTempDir("watch");
    }
    void TearDown() override {
        for (pid_t pid : m_started) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // Ours holds the library's indexer lock.
    pid_t Start(const std::string& bundle, std::vector<std::string> args,
                const char* seconds = "120") {
        const std::string ready = m_folder + "/ready" + std::to_string(m_started.size());
        if (bundle == m_ours)
            args.insert(args.end(), {"--instance", VeskP_IndexerLockPath()});
        args.insert(args.end(), {"--ready", ready, "--run-seconds", seconds});
        pid_t pid = 0;
        EXPECT_FALSE(
            QZPlatform::LaunchProgram(bundle + "/Contents/bin/qzhelper", args, &pid).failed());
        m_started.push_back(pid);
        EXPECT_TRUE(qztest::WaitForFile(ready));
        return pid;
    }
    // Runs the loop until the guard has done `count` things or `seconds` pass.
    void RunUntilDone(size_t count, double seconds) {
        for (double waited = 0; m_done.size() < count && waited < seconds; waited += 0.05)
            m_loop.runFor(0.05);
    }
    std::unique_ptr<Tessaly::HangWatchdog> Guard(double limit, double grace = 0.5,
                                                 size_t booksAtOnce = 1) {
        Tessaly::WatchdogActions actions;
        actions.writePill = [this](const std::string& ean) { m_done.push_back("pill " + ean); };
        actions.reportHang = [this](const std::string& ean) { m_done.push_back("6 " + ean); };
        actions.relaunch = [this] { m_done.push_back("relaunch"); };
        return std::make_unique<Tessaly::HangWatchdog>(m_loop, limit, grace, actions, booksAtOnce);
    }

    QZPlatform::MainLoop m_loop;
    std::string m_ours, m_decoy, m_folder;
    std::vector<pid_t> m_started;
    std::vector<std::string> m_done;
};

TEST_F(Watchdog, AHungBookStopsTheSenderOnlyThenReportsAndRelaunches) {
    const pid_t decoy = Start(m_decoy, {});
    const pid_t ours = Start(m_ours, {"--ignore-term"});  // stays until killed
    // The limit leaves more than a second between the early look and the expiry, so that a
    // stalled loop does not pass it.
    auto guard = Guard(2.5);
    guard->onStatus(kIndexerStatus_IndexingEan, "9780000000011", ours);
    EXPECT_GT(guard->hangTime(), 0.0);
    m_loop.runFor(1.0);
    EXPECT_TRUE(m_done.empty());
    RunUntilDone(3, 60);
    EXPECT_EQ((std::vector<std::string>{"pill 9780000000011", "6 9780000000011", "relaunch"}),
              m_done);
    EXPECT_FALSE(alive(ours));
    EXPECT_TRUE(alive(decoy));
    EXPECT_EQ(1, guard->hangs());
    EXPECT_EQ(0.0, guard->hangTime());
}

TEST_F(Watchdog, TimeCountsOnlyUntilTheNextStatus) {
    const pid_t ours = Start(m_ours, {});
    // Each wait stays well inside the limit (by more than a second, for a loaded machine);
    // together they pass it.
    auto guard = Guard(2.5);
    for (int status : {kIndexerStatus_IndexingEanDone, kIndexerStatus_IndexingFinished}) {
        guard->onStatus(kIndexerStatus_IndexingEan, "9780000000028", ours);
        m_loop.runFor(0.75);
        guard->onStatus(status, "9780000000028", ours);
        EXPECT_EQ(0.0, guard->hangTime());
        m_loop.runFor(3.0);
    }
    // A new book starts the count again.
    guard->onStatus(kIndexerStatus_IndexingEan, "9780000000035", ours);
    m_loop.runFor(1.5);
    guard->onStatus(kIndexerStatus_IndexingEan, "9780000000042", ours);
    m_loop.runFor(1.5);
    EXPECT_TRUE(m_done.empty());
    EXPECT_TRUE(alive(ours));
}

TEST_F(Watchdog, BooksSideBySideAreTimedEachOnTheirOwn) {
    const pid_t ours = Start(m_ours, {"--ignore-term"});
    auto guard = Guard(2.5, 0.5, 2);
    // Book 73 hangs while book 80, beside it, keeps reporting: its statuses do not end 73's
    // count, and the pill is 73's.
    guard->onStatus(kIndexerStatus_IndexingEan, "9780000000073", ours);
    for (int i = 0; i < 6; ++i) {
        guard->onStatus(i % 2 ? kIndexerStatus_ExtrasDone : kIndexerStatus_ExtrasStarted,
                        "9780000000080", ours);
        m_loop.runFor(0.2);
    }
    EXPECT_GT(guard->hangTime(), 1.0);
    EXPECT_TRUE(m_done.empty());
    RunUntilDone(3, 60);
    EXPECT_EQ((std::vector<std::string>{"pill 9780000000073", "6 9780000000073", "relaunch"}),
              m_done);
    EXPECT_FALSE(alive(ours));
    // A third book ends the count of the oldest once two are under way.
    m_done.clear();
    const pid_t again = Start(m_ours, {});
    guard->onStatus(kIndexerStatus_IndexingEan, "9780000000097", again);
    guard->onStatus(kIndexerStatus_IndexingEan, "9780000000103", again);
    m_loop.runFor(1.5);
    guard->onStatus(kIndexerStatus_ExtrasStarted, "9780000000110", again);
    guard->onStatus(kIndexerStatus_IndexingEanDone, "9780000000103", again);
    EXPECT_EQ(0.0, guard->hangTime());
    m_loop.runFor(1.5);
    EXPECT_TRUE(m_done.empty());
    EXPECT_TRUE(alive(again));
}

TEST_F(Watchdog, OnlyTheLibrarysIndexerIsHeld) {
    const pid_t decoy = Start(m_decoy, {});
    const pid_t gone = Start(m_ours, {}, "0");
    while (alive(gone)) ::usleep(10000);
    auto guard = Guard(0.2);
    for (pid_t sender : {decoy, gone, pid_t{0}, ::getpid()}) {
        guard->onStatus(kIndexerStatus_IndexingEan, "9780000000059", sender);
        EXPECT_EQ(0.0, guard->hangTime()) << sender;
        m_loop.runFor(0.3);
    }
    EXPECT_TRUE(m_done.empty());
    EXPECT_TRUE(alive(decoy));
}

TEST_F(Watchdog, ACopyThatQuitsOnTermIsNotKilled) {
    const std::string term = m_folder + "/term";
    const pid_t ours = Start(m_ours, {"--term-file", term});
    // A long grace: the guard gets on only once the copy has ended of itself.
    auto guard = Guard(0.2, 120);
    guard->onStatus(kIndexerStatus_IndexingEan, "9780000000066", ours);
    RunUntilDone(3, 60);
    EXPECT_EQ("TERM", qztest::ReadFile(term));
    EXPECT_EQ(3u, m_done.size());
}

}  // namespace
