#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "Applications.h"
#include "Bundle.h"
#include "HelperBundle.h"
#include "PlatformTestSupport.h"
#include "TestSupport.h"
#include "VeskP_IndexerControl.h"
#include "VeskP_Paths.h"

using namespace std::chrono_literals;

namespace {

// A reader bundle of a name no other test process uses, with its indexer inside. The indexer
// is the helper program; started without arguments it takes `arguments` from its Info.plist.
struct Reader {
    std::string name;
    std::string bundle;
    std::string corvina;
    std::string indexerId;
};

Reader makeReader(const std::string& dir, const std::string& hint,
                  const std::vector<std::string>& arguments) {
    Reader r;
    r.name = hint + std::to_string(::getpid());
    r.bundle = qztest::MakeHelperBundle(dir, r.name, qztest::UniqueBundleId("reader"));
    r.indexerId = GetIndexerBundleIdPrefix() + r.name;
    std::string list = "<key>QzTestArguments</key><array>";
    for (const std::string& a : arguments) {
        list += "<string>" + a + "</string>";
    }
    list += "</array>\n";
    r.corvina =
        qztest::MakeHelperBundle(r.bundle + "/Contents/Resources", "Corvina", r.indexerId, list);
    return r;
}

// Generous: programs start slowly under a sanitizer on a loaded machine.
bool waitFor(const std::function<bool()>& condition, double seconds = 60) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(int(seconds * 1000));
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

void endAll(const std::string& id) {
    for (const auto& app : QZPlatform::RunningApplications(id)) {
        QZPlatform::ForceTerminateApplication(app.pid);
    }
    waitFor([&] { return QZPlatform::RunningApplications(id).empty(); });
}

}  // namespace

TEST(IndexerControl, LaunchThenReIndexWithoutASecondCopy) {
    std::string dir = qztest::MakeTempDir("indexer");
    std::string log = dir + "/commands.log";
    std::string ready = dir + "/ready";
    Reader reader = makeReader(dir, "Reader", {"--serve", "--log", log, "--ready", ready});
    platformtest::UseMainBundle(reader.bundle);
    ASSERT_EQ(GetIndexerAppBundleId(), reader.indexerId);
    EXPECT_FALSE(VeskP_IsIndexerAppRunning());
    EXPECT_EQ(VeskP_Helpers::urlForHelperApp("Corvina"), reader.corvina);

    ASSERT_TRUE(VeskP_LaunchIndexerApp());  // seen within the ten quick checks
    EXPECT_TRUE(VeskP_IsIndexerAppRunning());
    ASSERT_TRUE(qztest::WaitForFile(ready, 60));  // serving its commands

    EXPECT_TRUE(VeskP_LaunchIndexerApp());
    ASSERT_TRUE(waitFor([&] { return qztest::ReadFile(log) == "reIndex\n"; }))
        << qztest::ReadFile(log);
    EXPECT_EQ(QZPlatform::RunningApplications(reader.indexerId).size(), 1u);
    endAll(reader.indexerId);
}

TEST(IndexerControl, AnotherReadersIndexerIsNotOurs) {
    std::string dir = qztest::MakeTempDir("indexer");
    Reader ours = makeReader(dir, "Reader", {});
    Reader other = makeReader(dir, "OtherReader", {});
    std::string ready = dir + "/other-ready";
    pid_t pid = -1;
    ASSERT_FALSE(QZPlatform::LaunchApplication(other.corvina,
                                               {"--ready", ready, "--run-seconds", "30"}, &pid)
                     .failed());
    platformtest::UseMainBundle(ours.bundle);
    EXPECT_TRUE(QZPlatform::IsProcessRunning(pid));
    EXPECT_FALSE(VeskP_IsIndexerAppRunning());
    testing::internal::CaptureStdout();
    VeskP_TerminateIndexerApp();  // reaches none of the other reader's
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(QZPlatform::IsProcessRunning(pid));
    endAll(other.indexerId);
}

TEST(IndexerControl, TerminateReachesEveryCopy) {
    std::string dir = qztest::MakeTempDir("indexer");
    Reader reader = makeReader(dir, "Reader", {});
    platformtest::UseMainBundle(reader.bundle);
    std::vector<pid_t> pids;
    for (int i = 0; i < 2; ++i) {
        std::string n = std::to_string(i);
        pid_t pid = -1;
        ASSERT_FALSE(QZPlatform::LaunchApplication(
                         reader.corvina,
                         {"--term-file", dir + "/term" + n, "--ready", dir + "/ready" + n}, &pid)
                         .failed());
        ASSERT_TRUE(qztest::WaitForFile(dir + "/ready" + n, 60));
        pids.push_back(pid);
    }
    EXPECT_TRUE(VeskP_IsIndexerAppRunning());
    testing::internal::CaptureStdout();
    VeskP_TerminateIndexerApp();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "    indexer has been terminated amicably\n"
              "    indexer has been terminated amicably\n");
    EXPECT_TRUE(qztest::WaitForFile(dir + "/term0", 60));
    EXPECT_TRUE(qztest::WaitForFile(dir + "/term1", 60));
    EXPECT_TRUE(waitFor([&] { return !VeskP_IsIndexerAppRunning(); }));
}

TEST(IndexerControl, AReaderInTheTrashLosesItsIndexer) {
    std::string trash = QZPlatform::TrashFolder() + "/files";
    VeskP_CreateDirectory(trash);
    Reader reader = makeReader(trash, "Reader", {"--run-seconds", "30"});
    platformtest::UseMainBundle(reader.bundle);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(VeskP_LaunchIndexerApp());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("BAD Helper URL path:" + reader.corvina), std::string::npos) << log;
    struct stat st;
    EXPECT_NE(::stat(reader.corvina.c_str(), &st), 0);  // removed
    EXPECT_FALSE(VeskP_IsIndexerAppRunning());
    EXPECT_TRUE(QZPlatform::RunningApplications(reader.indexerId).empty());
}
