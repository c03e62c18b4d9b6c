// Corvina's platform provider and hooks, and the indexer manager on both sides: the indexer
// thread in Corvina, the status observer in the reader with its sender check.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "Bundle.h"
#include "Bus.h"
#include "CorvinaTestSupport.h"
#include "MainLoop.h"
#include "PlatformProvider.h"
#include "QzIndexer.h"
#include "TestSupport.h"
#include "VeskP_IndexerManager.h"

using namespace corvinatest;

// The indexer run the manager starts here: it lasts until the test lets it end.
namespace {
// Polled by the indexer run. Nothing clears it again after the first run has ended, so the second
// run below returns at once.
std::atomic<bool> g_runMayEnd{false};
std::atomic<int> g_runs{0};
// Counts stop requests. A request does not end a run here; g_runMayEnd does that.
std::atomic<int> g_shutdowns{0};

// One recorded callback. A null parameter is kept as nullopt, so it stays distinct from an empty
// string.
struct StatusCall {
    int status;
    std::optional<std::string> param;
};
// Guards g_calls; calls() hands out a copy so that a test can walk the list without holding the
// lock.
std::mutex g_callsMutex;
std::vector<StatusCall> g_calls;

std::vector<StatusCall> calls() {
    std::lock_guard<std::mutex> lock(g_callsMutex);
    return g_calls;
}
}  // namespace

namespace QzIndexer {
void IndexLockerContent() {
    // Counted on entry, so a run shows up here even while it is still blocked in the loop below.
    ++g_runs;
    while (!g_runMayEnd.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}
void ShutdownIndexing() {
    ++g_shutdowns;
}
}  // namespace QzIndexer

// What the application services hand every status to.
void VeskUI_OnIndexerStatus(IndexerStatus status, const char* param) {
    std::lock_guard<std::mutex> lock(g_callsMutex);
    // The text is copied into the record, which therefore does not depend on the pointer after the
    // callback returns.
    g_calls.push_back({status, param ? std::optional<std::string>(param) : std::nullopt});
}

// Calls the stub through the interface and gathers the results in one table, so a wrong answer is
// reported under its slot name and the remaining slots are still checked.
TEST(CorvinaProvider, TheStubGivesItsFixedAnswers) {
    Corvina::PlatformProviderStub stub;
    VeskP_IPlatformProvider& p = stub;
    // The output arguments start with recognisable content: a stub that cleared or filled them
    // would fail the "untouched" checks in the table.
    std::string folder = "untouched";
    std::list<std::string> files{"untouched"};
    std::list<VeskU_Printer> printers{VeskU_Printer{"untouched", false}};
    bool called = false;
    // Static because the lambda given to CloseApp has no captures and could not name an ordinary
    // local. The delayed calls reach their flag through the context pointer instead.
    static bool s_called = false;
    struct Answer {
        const char* slot;
        bool ok;
    };
    p.InitThreadUnhandledExceptionHandler();
    p.UninitThreadUnhandledExceptionHandler();
    p.GetInstalledPrinters(printers);
    p.RestartApp();
    p.CloseApp(0, [] { s_called = true; });
    p.CheckForUpdates();
    p.SetFullScreen(true);
    p.SetOsFullScreen(true);
    p.SetNotificationsCount(3);
    p.EnableTabToLinks(true);
    p.DisplayAlert("text", true);
    p.OnEditFocus(1, 2, 3, 4);
    p.OnEditBlur(1, 2, 3, 4);
    p.CallFunctionWithDelay(
        0, [](void* c) { *static_cast<bool*>(c) = true; }, &called);
    // The handle is expected to be null, as the table checks, so FinishOperation is exercised with
    // a null operation.
    void* operation = p.ScheduleOperation(
        0, [](void* c) { *static_cast<bool*>(c) = true; }, &called, true);
    p.FinishOperation(operation);
    p.ReportIndexerStatus(kIndexerStatus_IndexingStarted, "");
    // Built after the calls above, so the flags, the printer list and the handle already hold
    // their final values. The entries are evaluated from top to bottom.
    const Answer answers[] = {
        {"BrowseDirectory", !p.BrowseDirectory("t", "s", "ok", folder) && folder == "untouched"},
        {"BrowseFiles",
         !p.BrowseFiles(kBrowseFileDialogType_Open, "a", "b", "c", "d", "e", files) &&
             files.size() == 1 && files.front() == "untouched"},
        {"GetInstalledPrinters", printers.size() == 1 && printers.front().name == "untouched"},
        {"DisplayPrinterSetupDialog", p.DisplayPrinterSetupDialog("x").empty()},
        {"IsTouchSystem", !p.IsTouchSystem()},
        {"GetOrientation", p.GetOrientation() == 1},
        {"SetCaptionText", !p.SetCaptionText("x")},
        {"SetFrameColors", !p.SetFrameColors({{"a", 1}}, {{"b", 2}})},
        {"CloseApp", !s_called},
        {"IsFullScreen", !p.IsFullScreen()},
        {"IsOsFullScreen", !p.IsOsFullScreen()},
        {"IsTabToLinksEnabled", !p.IsTabToLinksEnabled()},
        {"DisplayConfirm", !p.DisplayConfirm("x", true, true, true)},
        {"CallFunctionWithDelay", !called},
        {"ScheduleOperation", operation == nullptr},
        {"IsScrollingContinuous", !p.IsScrollingContinuous()},
    };
    for (const Answer& answer : answers) {
        EXPECT_TRUE(answer.ok) << answer.slot;
    }
}

// Posts seven statuses and reads them back from the bus. The status number must always arrive; the
// parameter goes along only when it is non-empty, valid UTF-8 without a NUL byte.
TEST(CorvinaProvider, StatusPayloadsOnTheBus) {
    NotificationLog statuses("INDEXER_STATUS_NOTIFICATION");
    Corvina::PlatformProvider provider;
    struct Case {
        IndexerStatus status;
        std::string param;
        std::optional<std::string> sent;
    };
    // How the refused texts break the rule: C3 announces a two-byte character but "(" is no
    // continuation byte; ED A0 80 would decode to U+D800; C0 AF spells "/" in two bytes where one
    // suffices. The last case passes its length of 3 because a plain C string would stop at the
    // NUL after "a".
    const Case cases[] = {
        {kIndexerStatus_IndexingStarted, "", std::nullopt},
        {kIndexerStatus_IndexingEan, "9780000000017", std::string("9780000000017")},
        {kIndexerStatus_ExtrasDone, "caf\xc3\xa9", std::string("caf\xc3\xa9")},
        {kIndexerStatus_ThumbnailsDone, "bad\xc3(", std::nullopt},         // truncated
        {kIndexerStatus_ThumbnailsStarted, "\xed\xa0\x80", std::nullopt},  // a surrogate
        {kIndexerStatus_ExtrasStarted, "\xc0\xaf", std::nullopt},          // overlong
        {kIndexerStatus_IndexingEanDone, std::string("a\0b", 3), std::nullopt},
    };
    for (const Case& c : cases) {
        provider.ReportIndexerStatus(c.status, c.param);
    }
    // Selecting by sender pid keeps statuses from other processes on the bus out of the
    // comparison.
    long self = static_cast<long>(::getpid());
    ASSERT_TRUE(statuses.runUntil([&] { return statuses.countFrom(self) >= 7; }, 60));
    auto got = statuses.from(self);
    // The wait accepts seven or more, so this catches duplicates, and it keeps the index into
    // cases within range below. Entry i is compared with case i, so the posting order has to
    // survive too.
    ASSERT_EQ(got.size(), 7u);
    for (size_t i = 0; i < got.size(); ++i) {
        const QZPlatform::UserInfo& info = got[i].notification.userInfo;
        EXPECT_EQ(info.at("status"), std::to_string(cases[i].status)) << i;
        auto param = info.find("param");
        if (cases[i].sent) {
            ASSERT_NE(param, info.end()) << i;
            EXPECT_EQ(param->second, *cases[i].sent);
        } else {
            // A refused parameter removes the key altogether instead of sending an empty value,
            // which leaves "status" as the sole entry.
            EXPECT_EQ(param, info.end()) << i;
            EXPECT_EQ(info.size(), 1u);
        }
    }
}

// Follows the indexing flag through a stop without a run, a full run and a second run. The
// expected counts are absolute, so they hold only if nothing earlier in the process has started or
// stopped the indexer.
TEST(CorvinaManager, IndexerThreadAndItsFlag) {
    EXPECT_FALSE(VeskP_IndexerManager::isIndexing());
    EXPECT_EQ(VeskP_IndexerManager::hangTime(), 0.0);
    EXPECT_EQ(VeskP_IndexerManager::sharedQZIndexerManager().maxMallocSize(), 0u);
    EXPECT_TRUE(VeskP_IndexerManager::testMemoryUse());
    VeskP_IndexerManager::stopIndexer();  // no run: only the stop flags
    EXPECT_EQ(g_shutdowns.load(), 1);

    // Must be false before the start, or the run could finish before the checks that need it to be
    // active.
    g_runMayEnd = false;
    ASSERT_TRUE(VeskP_IndexerManager::startIndexer());
    // The flag has to be up as soon as startIndexer returns, without waiting for the new thread to
    // get going.
    EXPECT_TRUE(VeskP_IndexerManager::isIndexing());
    EXPECT_FALSE(VeskP_IndexerManager::startIndexer());  // refused during a run
    VeskP_IndexerManager::stopIndexer();
    EXPECT_EQ(g_shutdowns.load(), 2);
    EXPECT_TRUE(VeskP_IndexerManager::isIndexing());  // the run decides when it ends
    g_runMayEnd = true;
    auto start = std::chrono::steady_clock::now();
    // The flag drops some time after the run is released, so it is polled, with ten seconds as the
    // limit.
    while (VeskP_IndexerManager::isIndexing() &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(VeskP_IndexerManager::isIndexing());
    // Still one: the refused second start must not have queued another run.
    EXPECT_EQ(g_runs.load(), 1);
    // Zero before the first run, 1048576 (1024 * 1024) after it.
    EXPECT_EQ(VeskP_IndexerManager::sharedQZIndexerManager().maxMallocSize(), 1048576u);
    EXPECT_TRUE(VeskP_IndexerManager::testMemoryUse());

    // Another run after the first one ended.
    ASSERT_TRUE(VeskP_IndexerManager::startIndexer());
    // isIndexing() is not expected to be true here, since this run may already be over.
    while (VeskP_IndexerManager::isIndexing()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(g_runs.load(), 2);
}

// The reader's side, with the indexers of this reader's library and of another library posting
// on the bus.
TEST(CorvinaManager, TheReaderHearsOnlyItsLibrarysIndexer) {
    ReaderLayout ours = MakeReader(CORVINA_SCRIPTED_PROGRAM);
    ReaderLayout other = MakeReader(CORVINA_SCRIPTED_PROGRAM);
    ::setenv("QZ_MAIN_BUNDLE", ours.reader.c_str(), 1);
    // Reloaded after the variable changes, so that the main bundle is the reader in our layout.
    QZPlatform::Bundle::reloadMain();
    // This process reads the library ours indexes.
    struct DataHome {
        // The initialiser runs before the constructor body, so it captures the value from before
        // the change. A variable that was unset comes back as an empty string, which the XDG rules
        // treat like unset.
        std::string old = ::getenv("XDG_DATA_HOME") ? ::getenv("XDG_DATA_HOME") : "";
        explicit DataHome(const std::string& now) { ::setenv("XDG_DATA_HOME", now.c_str(), 1); }
        ~DataHome() { ::setenv("XDG_DATA_HOME", old.c_str(), 1); }
    } dataHome(ours.dataHome);
    VeskP_IndexerManager::registerForIndexerStatusNotifications();
    VeskP_IndexerManager& manager = VeskP_IndexerManager::sharedQZIndexerManager();
    QZPlatform::MainLoop& loop = QZPlatform::MainLoop::main();
    // Turns the main loop in 10 ms slices while waiting, because the status handlers run on that
    // loop; a plain sleep would never deliver anything.
    auto runUntil = [&loop](const std::function<bool()>& condition, int seconds) {
        auto start = std::chrono::steady_clock::now();
        while (!condition() &&
               std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds)) {
            loop.runFor(0.01);
        }
        return condition();
    };
    EXPECT_EQ(VeskP_IndexerManager::hangTime(), 0.0);

    // This test process and the other reader's Corvina are not this reader's indexer. Both
    // Corvinas run (their readers with them) until the test is done with them: a sender that
    // is gone by the time its status is handled is not heard for that reason alone.
    auto ourReader = StartParent(ours);
    auto otherReader = StartParent(other);
    // A second listener on the same bus. It proves that the foreign status reached this process,
    // so an empty calls() means refused, not undelivered.
    NotificationLog statuses("INDEXER_STATUS_NOTIFICATION");
    Corvina::PlatformProvider foreign;
    foreign.ReportIndexerStatus(kIndexerStatus_IndexingEan, "9780000000001");
    std::map<std::string, std::string> script{{"CORVINA_TEST_RUN", "6000"},
                                              {"CORVINA_TEST_STATUSES", "3:9780000000002"}};
    {
        Process corvina(CorvinaProgramIn(other), {}, CorvinaEnvironment(other, 0.01, script));
        // The manager's handler is queued on the main loop with the log's.
        EXPECT_TRUE(statuses.runUntil([&] { return statuses.countFrom(corvina.pid()) >= 1; }, 60));
        // Gives the manager time to handle the status while its sender is still alive; the SIGTERM
        // comes afterwards.
        loop.runFor(0.5);
        corvina.signal(SIGTERM);
        EXPECT_EQ(corvina.wait(60), 0);
    }
    loop.runFor(0.5);
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(VeskP_IndexerManager::hangTime(), 0.0);

    // Ours: statuses in order; a bad parameter counts as missing, no status is ignored, a
    // status 3 without parameter forgets the EAN.
    std::string stderrCopy = ours.root + "/stderr.txt";
    // Descriptor 2 is pointed at a file while our indexer's statuses are handled, so the lines the
    // manager logs can be counted later.
    int saved = ::dup(2);
    FILE* capture = std::fopen(stderrCopy.c_str(), "w");
    ::dup2(::fileno(capture), 2);
    // Entries are separated by semicolons, each a status with an optional parameter after a colon.
    // So "1" must arrive as status 1 without a parameter, and "8:../../etc" as status 8 with its
    // parameter dropped.
    script["CORVINA_TEST_STATUSES"] =
        "1;3:9780000000003;7:9780000000003;8:../../etc;4:9780000000003;3";
    Process corvina(CorvinaProgramIn(ours), {}, CorvinaEnvironment(ours, 0.01, script));
    // Kept in a variable because a failing ASSERT leaves the function at once, and stderr has to
    // be restored first.
    bool heard = runUntil([] { return calls().size() >= 6; }, 60);
    ::dup2(saved, 2);
    ::close(saved);
    std::fclose(capture);
    ASSERT_TRUE(heard);
    std::vector<StatusCall> got = calls();
    ASSERT_EQ(got.size(), 6u);
    const StatusCall expected[] = {{1, std::nullopt}, {3, "9780000000003"}, {7, "9780000000003"},
                                   {8, std::nullopt}, {4, "9780000000003"}, {3, std::nullopt}};
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].status, expected[i].status) << i;
        EXPECT_EQ(got[i].param, expected[i].param) << i;
    }
    // The final bare 3 cleared the EAN that the earlier statuses had set.
    EXPECT_EQ(manager.currentEan(), std::nullopt);
    double hang = VeskP_IndexerManager::hangTime();
    EXPECT_GT(hang, 0.0);
    EXPECT_LT(hang, 20.0);
    // Two of the six statuses are a 3, one with the EAN and one without. Statuses 7 and 4 carry
    // the same EAN but must not add such a line.
    EXPECT_EQ(CountLinesEnding(stderrCopy, "] indexing ean:9780000000003"), 1);
    EXPECT_EQ(CountLinesEnding(stderrCopy, "] indexing ean:(null)"), 1);

    // Statuses without a "status" or with a malformed one, from ours too, are ignored.
    QZPlatform::Notification bare;
    // The pid is that of our running indexer, so the sender check cannot be what refuses these
    // two; the status field must be. Calling the handler directly makes the result visible without
    // turning the loop.
    bare.senderPid = corvina.pid();
    bare.userInfo = {{"param", "9780000000004"}};
    manager.handleIndexerStatusNotification(bare);
    // Starts with a valid number: a lenient parse would read 3 and make 9780000000004 the current
    // EAN.
    bare.userInfo = {{"status", "3x"}, {"param", "9780000000004"}};
    manager.handleIndexerStatusNotification(bare);
    EXPECT_EQ(calls().size(), 6u);
    EXPECT_EQ(manager.currentEan(), std::nullopt);
    corvina.signal(SIGTERM);
    EXPECT_EQ(corvina.wait(60), 0);
}
