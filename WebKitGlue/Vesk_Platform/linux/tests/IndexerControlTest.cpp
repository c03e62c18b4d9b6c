#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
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
    for (std::string a : arguments) {
        for (size_t at = a.find('&'); at != std::string::npos; at = a.find('&', at + 1)) {
            a.replace(at, 1, "&amp;");  // the data folder is "Tavrin & Mossel"
        }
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
    // The library's lock: the launched copy takes it and answers under the library's name.
    Reader reader = makeReader(
        dir, "Reader",
        {"--serve", "--instance", VeskP_IndexerLockPath(), "--log", log, "--ready", ready});
    platformtest::UseMainBundle(reader.bundle);
    ASSERT_EQ(GetIndexerAppBundleId(), reader.indexerId);
    EXPECT_FALSE(VeskP_IsIndexerAppRunning());
    EXPECT_EQ(VeskP_Helpers::urlForHelperApp("Corvina"), reader.corvina);

    ASSERT_TRUE(VeskP_LaunchIndexerApp());  // counted from its launch
    EXPECT_TRUE(VeskP_IsIndexerAppRunning());
    ASSERT_TRUE(qztest::WaitForFile(ready, 60));  // serving its commands, holding the lock
    const pid_t pid = std::atoi(qztest::ReadFile(ready).c_str());
    EXPECT_EQ(VeskP_LibraryIndexerPids(), std::vector<pid_t>{pid});
    EXPECT_EQ(QZPlatform::LockHolder(VeskP_IndexerLockPath()), pid);

    EXPECT_TRUE(VeskP_LaunchIndexerApp());
    ASSERT_TRUE(waitFor([&] { return qztest::ReadFile(log) == "reIndex\n"; }))
        << qztest::ReadFile(log);
    EXPECT_EQ(QZPlatform::RunningApplications(reader.indexerId).size(), 1u);
    endAll(reader.indexerId);
}

// One reader, two libraries: the indexer of the other data folder has this reader's identifier
// and bundle, and still is none of this library's.
TEST(IndexerControl, AnotherLibrarysIndexerIsNotOurs) {
    std::string dir = qztest::MakeTempDir("indexer");
    Reader reader = makeReader(dir, "Reader", {});
    platformtest::UseMainBundle(reader.bundle);
    const std::string otherLock = qztest::MakeTempDir("otherLibrary") + "/Corvina.lock";
    const std::string ready = dir + "/other-ready", term = dir + "/other-term";
    pid_t other = -1, loose = -1;
    ASSERT_FALSE(QZPlatform::LaunchApplication(reader.corvina,
                                               {"--instance", otherLock, "--ready", ready,
                                                "--term-file", term, "--run-seconds", "60"},
                                               &other)
                     .failed());
    // And a copy that holds no library's lock.
    ASSERT_FALSE(
        QZPlatform::LaunchApplication(reader.corvina, {"--run-seconds", "60"}, &loose).failed());
    ASSERT_TRUE(qztest::WaitForFile(ready, 60));
    EXPECT_EQ(QZPlatform::LockHolder(otherLock), other);
    EXPECT_FALSE(VeskP_IsIndexerAppRunning());
    EXPECT_TRUE(VeskP_LibraryIndexerPids().empty());
    EXPECT_FALSE(VeskP_IsLibraryIndexer(other));
    EXPECT_FALSE(VeskP_IsLibraryIndexer(loose));
    testing::internal::CaptureStdout();
    VeskP_TerminateIndexerApp();  // reaches neither
    EXPECT_EQ(VeskP_ForceTerminateIndexerApp(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(QZPlatform::IsProcessRunning(other));
    EXPECT_TRUE(QZPlatform::IsProcessRunning(loose));
    endAll(reader.indexerId);
}

TEST(IndexerControl, TerminateReachesEveryCopy) {
    std::string dir = qztest::MakeTempDir("indexer");
    // The copy this process launches does not get the lock in time; the other one holds it.
    Reader reader =
        makeReader(dir, "Reader", {"--term-file", dir + "/term0", "--ready", dir + "/ready0"});
    platformtest::UseMainBundle(reader.bundle);
    ASSERT_TRUE(VeskP_LaunchIndexerApp());
    ASSERT_TRUE(qztest::WaitForFile(dir + "/ready0", 60));
    pid_t holder = -1;
    ASSERT_FALSE(
        QZPlatform::LaunchApplication(reader.corvina,
                                      {"--instance", VeskP_IndexerLockPath(), "--term-file",
                                       dir + "/term1", "--ready", dir + "/ready1"},
                                      &holder)
            .failed());
    ASSERT_TRUE(qztest::WaitForFile(dir + "/ready1", 60));
    EXPECT_EQ(VeskP_LibraryIndexerPids().size(), 2u);
    EXPECT_TRUE(VeskP_IsLibraryIndexer(holder));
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

// The reader moved to the Trash while its indexer runs from inside it: the indexer is still the
// library's, its bundle stays while it runs, and it is stopped where it lies.
TEST(IndexerControl, AReaderInTheTrashStillStopsItsRunningIndexer) {
    std::string trash = QZPlatform::TrashFolder() + "/files";
    VeskP_CreateDirectory(trash);
    std::string dir = qztest::MakeTempDir("indexer");
    Reader reader = makeReader(trash, "Trashed", {});
    platformtest::UseMainBundle(reader.bundle);
    pid_t pid = -1;
    ASSERT_FALSE(
        QZPlatform::LaunchApplication(reader.corvina,
                                      {"--instance", VeskP_IndexerLockPath(), "--term-file",
                                       dir + "/term", "--ready", dir + "/ready"},
                                      &pid)
            .failed());
    ASSERT_TRUE(qztest::WaitForFile(dir + "/ready", 60));
    EXPECT_TRUE(VeskP_IsIndexerAppRunning());
    testing::internal::CaptureStderr();
    EXPECT_EQ(VeskP_Helpers::urlForHelperApp("Corvina"), "");  // never handed out
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("BAD Helper URL path:" + reader.corvina), std::string::npos) << log;
    struct stat st;
    EXPECT_EQ(::stat(reader.corvina.c_str(), &st), 0);  // kept: its program runs
    testing::internal::CaptureStdout();
    VeskP_TerminateIndexerApp();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "    indexer has been terminated amicably\n");
    EXPECT_TRUE(qztest::WaitForFile(dir + "/term", 60));
    EXPECT_TRUE(waitFor([&] { return !VeskP_IsIndexerAppRunning(); }));
    // Gone: the next lookup removes the bundle.
    testing::internal::CaptureStderr();
    EXPECT_EQ(VeskP_Helpers::urlForHelperApp("Corvina"), "");
    testing::internal::GetCapturedStderr();
    EXPECT_NE(::stat(reader.corvina.c_str(), &st), 0);
}
