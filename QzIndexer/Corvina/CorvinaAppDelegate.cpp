/*
 * Starts the indexer, supervises it and ends the process when its work is over or its surroundings
 * are gone. After launch two detached threads run beside the main loop: one sends progress to the
 * session bus, the other starts a run, tests it each tick and decides when to quit. The watcher
 * reaches the indexer manager only through operations posted to the main loop, and their answers
 * come back in atomics. Normal termination stops the indexer and waits while still serving the
 * loop; immediate termination clears the indexing flag first, which skips that wait.
 */
#include "CorvinaAppDelegate.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "Applications.h"
#include "Bus.h"
#include "NotificationCenter.h"
#include "PlatformProvider.h"
#include "QzIndexer.h"
#include "QzRedirect.h"
#include "VeskP_IndexerManager.h"

namespace Corvina {

using QzRedirect::AppLog;

const char* const kAppShouldReIndexNotification = "APP_SHOULD_RE_INDEX_NOTIFICATION";
const char* const kIndexerProgressNotification = "INDEXER_PROGRESS_NOTIFICATION";
const char* const kTrashMessage = "Attempting to launch Corvina from the trash.  Quitting now!";

namespace {

constexpr double kFirstWait = 10.0;
constexpr double kTick = 1.0;
constexpr double kPauseAfterRun = 10.0;
constexpr unsigned kParentMissesTolerated = 10;  // the request comes on the 12th miss
constexpr int kTerminationPolls = 30;
constexpr double kHangLimit = 1800.0;
constexpr int kTerminateNow = 1;

// The application object, as the sender of its local notifications.
const int g_application = 0;

}  // namespace

// The whole text must parse and lie above 0 and at most 1000, otherwise the scale is 1: "0.01"
// turns a 1-second tick into 10 ms, while "5x", "0" and "1001" all give 1.
double TimeScaleFromEnvironment() {
    const char* text = std::getenv("QZ_TIME_SCALE");
    if (!text || !*text) {
        return 1.0;
    }
    char* end = nullptr;
    double scale = std::strtod(text, &end);
    return (end && *end == '\0' && scale > 0 && scale <= 1000) ? scale : 1.0;
}

// Without a book or a task the result is empty, which the progress thread takes as nothing to
// post. Counts are rounded and negative ones become 0, so 12.6 is sent as "13" and -1 as "0".
QZPlatform::UserInfo ProgressInfo(const QzIndexer::WorkProgress& work) {
    QZPlatform::UserInfo info;
    if (work.ean.empty() || work.task.empty()) {
        return info;
    }
    char done[32], of[32];
    std::snprintf(done, sizeof done, "%.0f", work.done > 0 ? work.done : 0.0);
    std::snprintf(of, sizeof of, "%.0f", work.of > 0 ? work.of : 0.0);
    info["ean"] = work.ean;
    info["task"] = work.task;
    info["done"] = done;
    info["of"] = of;
    return info;
}

void doReIndex() {
    QZPlatform::NotificationCenter::defaultCenter().post(kAppShouldReIndexNotification,
                                                         &g_application);
}

CorvinaAppDelegate::CorvinaAppDelegate(QZPlatform::MainLoop& loop, AppSettings settings)
    : m_loop(loop), m_settings(std::move(settings)) {}

void CorvinaAppDelegate::awakeFromNib() {
    _isTerminating.store(false);
}

void CorvinaAppDelegate::applicationWillFinishLaunching() {
    if (_appWasLaunchedFromTrash()) {
        AppLog("%s", kTrashMessage);
        _terminateNow();
    }
}

void CorvinaAppDelegate::applicationDidFinishLaunching() {
    if (_appWasLaunchedFromTrash()) {
        AppLog("%s", kTrashMessage);
        _terminateNow();
        return;
    }
    QZPlatform::NotificationCenter::defaultCenter().addObserver(
        kAppShouldReIndexNotification, nullptr,
        [this](const QZPlatform::Notification&) { handleAppShouldReIndexNotification(); });
    // Set before the watcher exists, so a terminate request that comes first still takes the path
    // that stops the indexer.
    _isIndexing.store(true);
    startIndexerWatcherThread();
    startProgressThread();
}

void CorvinaAppDelegate::startProgressThread() {
    // Where the run is within a book, every tick while a book is under way, for a reader that
    // shows it (the watcher's heartbeat starts only after its first wait).
    const double tick = kTick * m_settings.timeScale;
    // Captures the tick by value and not the delegate, so this endless thread doesn't depend on
    // the delegate's lifetime.
    std::thread([tick] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::duration<double>(tick));
            QZPlatform::UserInfo info = ProgressInfo(QzIndexer::CurrentWork());
            if (!info.empty()) {
                QZPlatform::Bus::session().postNotification(kIndexerProgressNotification, info);
            }
        }
    }).detach();
}

void CorvinaAppDelegate::handleAppShouldReIndexNotification() {
    _shouldReIndex.store(true);
}

bool CorvinaAppDelegate::_appWasLaunchedFromTrash() const {
    return QZPlatform::IsInTrash(m_settings.bundlePath);
}

void CorvinaAppDelegate::terminate() {
    if (m_inTerminate) {
        // Asked again while the first request waits for the indexer: only a request that no
        // longer waits (the indexing flag cleared) ends the process now.
        if (!_isIndexing.load()) {
            m_settings.exitProcess(0);
        }
        return;
    }
    // Must be set before the next call, which serves the main loop while it waits and can so run
    // another terminate request inside this one.
    m_inTerminate = true;
    applicationShouldTerminate();
    m_settings.exitProcess(0);
}

int CorvinaAppDelegate::applicationShouldTerminate() {
    if (!_isIndexing.load()) {
        return kTerminateNow;
    }
    _isTerminating.store(true);
    VeskP_IndexerManager::stopIndexer();
    // The indexer is tested before each wait, so one that is already idle costs no wait. One that
    // doesn't stop is given up after 30 waits, 30 seconds at scale 1.
    for (int poll = 1; VeskP_IndexerManager::isIndexing(); ++poll) {
        wait(1.0);
        if (poll >= kTerminationPolls) {
            break;
        }
    }
    AppLog("        INDEXER DONE TERMINATING - BYE!!");
    return kTerminateNow;
}

void CorvinaAppDelegate::wait(double seconds) {
    double scaled = seconds * m_settings.timeScale;
    auto start = std::chrono::steady_clock::now();
    auto until = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(scaled));
    while (std::chrono::steady_clock::now() < until) {
        // The loop may come back before the deadline, hence the check of the clock around it.
        if (!m_loop.runUntil(until)) {
            break;  // the loop was asked to stop
        }
    }
}

void CorvinaAppDelegate::_terminateNormally() {
    terminate();
}

void CorvinaAppDelegate::_terminateNow() {
    _isIndexing.store(false);
    terminate();
}

// The detached thread uses this object until the process ends, so the delegate must live as long.
void CorvinaAppDelegate::startIndexerWatcherThread() {
    std::thread([this] { runIndexerWatcherThread(); }).detach();
}

void CorvinaAppDelegate::post(void (CorvinaAppDelegate::*operation)()) {
    m_loop.post([this, operation] { (this->*operation)(); });
}

void CorvinaAppDelegate::startIndexer() {
    post(&CorvinaAppDelegate::_startIndexer);
}

void CorvinaAppDelegate::testIndexer() {
    post(&CorvinaAppDelegate::_testIndexer);
}

void CorvinaAppDelegate::terminateNormally() {
    post(&CorvinaAppDelegate::_terminateNormally);
}

void CorvinaAppDelegate::terminateNow() {
    post(&CorvinaAppDelegate::_terminateNow);
}

void CorvinaAppDelegate::_startIndexer() {
    AppLog("_startIndexer");
    VeskP_IndexerManager::startIndexer();
}

void CorvinaAppDelegate::_testIndexer() {
    _isIndexing.store(VeskP_IndexerManager::isIndexing());
    _hangTime.store(VeskP_IndexerManager::hangTime());
}

// Blocks the calling thread without serving the main loop, unlike wait, so it belongs on the
// watcher thread.
void CorvinaAppDelegate::sleep(double seconds) const {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds * m_settings.timeScale));
}

// With no parent identifier set, every tick counts as a miss, and the watcher ends Corvina just as
// if the parent had gone.
bool CorvinaAppDelegate::_isParentRunning() const {
    if (m_settings.parentIdentifier.empty()) {
        return false;  // an empty identifier would list every bundled program
    }
    return !QZPlatform::RunningApplications(m_settings.parentIdentifier).empty();
}

bool CorvinaAppDelegate::_appWasMovedFromLaunchPath() const {
    return ::access(m_settings.bundlePath.c_str(), F_OK) != 0;
}

void CorvinaAppDelegate::runIndexerWatcherThread() {
    m_missedParentTicks = 0;
    for (;;) {
        // Cleared before the run starts, so requests made during the run or the pause after it,
        // however many, lead to one further run.
        _shouldReIndex.store(false);
        _isIndexing.store(true);
        startIndexer();
        sleep(kFirstWait);
        while (_isIndexing.load()) {
            if (_appWasMovedFromLaunchPath()) {
                AppLog("Indexer app was moved while indexer was running.  Quitting now");
                terminateNow();
            }
            // Once a normal termination is waiting for the indexer, _isTerminating keeps further
            // misses from being counted or asking again.
            if (!_isParentRunning() && !_isTerminating.load()) {
                // Tested before the increment: the first miss finds 0, the eleventh finds 10 and
                // passes, the twelfth finds 11 and asks.
                if (m_missedParentTicks > kParentMissesTolerated) {
                    AppLog("Parent app crashed.  Quitting");
                    terminateNormally();
                }
                ++m_missedParentTicks;
            }
            // This only queues the test, so the hang time read next, and the loop's condition, may
            // still be the answer of an earlier tick.
            testIndexer();
            // Inert unless something feeds the manager's status observer in this process.
            if (_hangTime.load() > kHangLimit) {
                // Posted ahead of terminateNow, because that operation ends the process and
                // nothing queued behind it would run.
                m_loop.post([] { VeskP_IndexerManager::writeCyanidePill(); });
                terminateNow();
            }
            QZPlatform::Bus::session().postNotification(kIndexerHeartbeatNotification);
            sleep(kTick);
        }
        sleep(kPauseAfterRun);
        if (!_shouldReIndex.load()) {
            break;
        }
    }
    _isIndexing.store(false);
    terminateNow();
}

}  // namespace Corvina
