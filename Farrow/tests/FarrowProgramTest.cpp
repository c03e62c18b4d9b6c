// The farrow program itself, in the updater's bundle inside a running stand-in: its log, the
// choice on standard input, the restart mode.
#include <sys/stat.h>

#include "Applications.h"
#include "FarrowFixture.h"
#include "TestSupport.h"

namespace farrowtest {

// Adds to the fixture the path of the program inside the updater's bundle and the log that the
// tests read to follow it.
class FarrowProgramTest : public FarrowFixture {
  protected:
    void SetUp() override {
        FarrowFixture::SetUp();
        // The parent's identifier does not end with "Mac-eVantor".
        std::string logs = qztest::ProcessRoot() + "/data/Tavrin & Mossel/QZTessaly/logs";
        // Listed from the outside in, since mkdir makes only the last component of a path. Its
        // result is not looked at, so a folder that already exists does no harm.
        for (const std::string& folder :
             {qztest::ProcessRoot() + "/data/Tavrin & Mossel",
              qztest::ProcessRoot() + "/data/Tavrin & Mossel/QZTessaly", logs}) {
            ::mkdir(folder.c_str(), 0700);
        }
        m_log = logs + "/Farrow_NSLog.txt";
    }
    std::string program() const { return farrowBundle() + "/Contents/bin/farrow"; }
    // Reads the log afresh on each call, so it can serve as the condition of a WaitFor while the
    // program is still writing.
    bool logHas(const std::string& text) const {
        return qztest::ReadFile(m_log).find(text) != std::string::npos;
    }
    std::string m_log;
};

// Runs the whole path: the old copy is running, the program shows its window, "ok" accepts the
// update, the old copy ends and the new version answers on the bus.
TEST_F(FarrowProgramTest, OkOnStandardInputUpdatesTheParent) {
    makeParent();
    serveList({UpdateEntry("3.3")});
    servePackage(package(newParentTree("3.3")));
    pid_t old = helperstest::LaunchStandIn(m_parent, m_record);
    ASSERT_GT(old, 0);

    helperstest::Child farrow(program(), {});
    // The answer is sent only once the window is logged as visible, so the log shows that the
    // choice was offered first.
    ASSERT_TRUE(helperstest::WaitFor([&] { return logHas("window visible: YES"); }, 60));
    farrow.writeLine("ok");
    EXPECT_EQ(farrow.wait(120), 0);
    std::string log = qztest::ReadFile(m_log);
    // "] logging" has 9 characters, so the match must begin 9 before the first line break, which
    // means that the first line ends with it. If the text is absent, npos differs from the right
    // side and the check fails.
    EXPECT_EQ(log.find("] logging\n"), log.find('\n') - 9) << "the first line";
    for (const char* line :
         {"] needsUpdate:YES\n", "] forcedUpdate:NO\n", "] launchedFromMenu:NO\n",
          "] plistURL:", "] Percent complete - 100\n", "] window downloadTitle: Update Complete\n",
          "] finishDownloadWithPath: moving app to "}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    EXPECT_TRUE(helperstest::RecordHas(m_record, "term " + std::to_string(old)));
    std::string version;
    // The new copy may need time to come up after the program has exited, so the bus is polled.
    ASSERT_TRUE(helperstest::WaitFor(
        [&] { return helperstest::AnswersOnBus(m_identifier, nullptr, &version); }, 60));
    EXPECT_EQ(version, "3.3");
}

// The update is marked as forced, yet the end of input still closes the window, with exit status 0
// and no request for the package.
TEST_F(FarrowProgramTest, TheEndOfTheInputClosesTheWindowAndNothingInstalls) {
    makeParent();
    serveList({UpdateEntry("3.3", "<key>IsForced</key><true/>")});
    pid_t running = helperstest::LaunchStandIn(m_parent, m_record);
    ASSERT_GT(running, 0);
    helperstest::Child farrow(program(), {});
    farrow.closeInput();
    EXPECT_EQ(farrow.wait(60), 0);
    EXPECT_TRUE(logHas("] window visible: YES\n"));
    EXPECT_TRUE(logHas("] window visible: NO\n"));
    EXPECT_TRUE(m_site.requestsTo("/updates/U1/mac/Update.zip").empty());
    EXPECT_TRUE(QZPlatform::IsProcessRunning(running)) << "closing stops nothing";
}

TEST_F(FarrowProgramTest, RestartStopsTheParentAndStartsItAgain) {
    makeParent();
    pid_t old = helperstest::LaunchStandIn(m_parent, m_record);
    ASSERT_GT(old, 0);
    // The option and its value are passed as one single argument.
    helperstest::Child farrow(program(), {"-restart YES"});
    EXPECT_EQ(farrow.wait(60), 0);
    EXPECT_TRUE(helperstest::RecordHas(m_record, "term " + std::to_string(old)));
    pid_t now = -1;
    // AnswersOnBus writes the pid only on success, so after this assertion it is that of a copy
    // that answered.
    ASSERT_TRUE(
        helperstest::WaitFor([&] { return helperstest::AnswersOnBus(m_identifier, &now); }, 60));
    EXPECT_NE(now, old);
    EXPECT_TRUE(m_site.requests().empty()) << "restart mode checks nothing";
}

TEST_F(FarrowProgramTest, WithNothingNewItQuitsWithoutAWindow) {
    makeParent();
    serveList({UpdateEntry("3.1.5")});
    // Standard input stays open and nothing is written to it, so the program has to end by itself.
    helperstest::Child farrow(program(), {});
    EXPECT_EQ(farrow.wait(60), 0);
    EXPECT_TRUE(logHas("] needsUpdate:NO\n"));
    EXPECT_FALSE(logHas("window visible"));
}

}  // namespace farrowtest
