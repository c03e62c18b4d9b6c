// Corvina's application: launch, the watcher thread that supervises the indexer, re-index
// requests and termination. Everything that changes the application's state runs on the main
// loop; the watcher only sleeps, tests, posts the heartbeat and sends requests there.
//
// Every wait is multiplied by the time scale (QZ_TIME_SCALE, default 1), so tests can run the
// watcher's 10-second pauses and 1-second ticks faster.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "MainLoop.h"
#include "NotificationCenter.h"
#include "QzIndexer.h"

namespace Corvina {

extern const char* const kAppShouldReIndexNotification;  // "APP_SHOULD_RE_INDEX_NOTIFICATION"
// Where the run is within a book ("ean", "task", "done", "of"), each tick while a book is under
// way.
extern const char* const kIndexerProgressNotification;  // "INDEXER_PROGRESS_NOTIFICATION"
extern const char* const kTrashMessage;

struct AppSettings {
    std::string bundlePath;        // read once, at start
    std::string parentIdentifier;  // Info.plist "Parent Bundle Identifier"
    double timeScale = 1.0;
    // Ends the process with the code; does not return.
    std::function<void(int)> exitProcess;
};

// QZ_TIME_SCALE when it is a positive number, else 1.
double TimeScaleFromEnvironment();

class CorvinaAppDelegate {
  public:
    CorvinaAppDelegate(QZPlatform::MainLoop& loop, AppSettings settings);
    CorvinaAppDelegate(const CorvinaAppDelegate&) = delete;
    CorvinaAppDelegate& operator=(const CorvinaAppDelegate&) = delete;

    // Launch, in the order the application calls them, on the main loop.
    void awakeFromNib();
    void applicationWillFinishLaunching();
    void applicationDidFinishLaunching();

    void handleAppShouldReIndexNotification();
    // The shared application's terminate: asks applicationShouldTerminate, then ends the
    // process. Main loop only.
    void terminate();
    // Stops a running indexer and waits up to 30 polls for it; always "terminate now" (1).
    int applicationShouldTerminate();
    // Serves the main loop for `seconds` (scaled); may nest.
    void wait(double seconds);

    bool _appWasLaunchedFromTrash() const;
    void _terminateNormally();
    void _terminateNow();

    // The watcher, and the progress ticker.
    void startIndexerWatcherThread();
    void startProgressThread();
    void runIndexerWatcherThread();
    // Forwarding requests: hand the main-loop operation over and return at once.
    void startIndexer();
    void testIndexer();
    void terminateNormally();
    void terminateNow();
    void _startIndexer();
    void _testIndexer();
    void sleep(double seconds) const;
    bool _isParentRunning() const;
    bool _appWasMovedFromLaunchPath() const;

  private:
    void post(void (CorvinaAppDelegate::*operation)());

    QZPlatform::MainLoop& m_loop;
    AppSettings m_settings;
    std::atomic<bool> _isIndexing{false};
    std::atomic<bool> _shouldReIndex{false};
    std::atomic<bool> _isTerminating{false};
    std::atomic<double> _hangTime{0.0};
    bool m_inTerminate = false;        // main loop only
    unsigned m_missedParentTicks = 0;  // watcher only
};

// The handler of the bus command "reIndex": posts the re-index notification in this process.
void doReIndex();

// The progress notification's user information: where the run is ("ean", "task", "done" and
// "of", pages in whole numbers); empty between books.
QZPlatform::UserInfo ProgressInfo(const QzIndexer::WorkProgress& work);

// Installs the process's indexing stack before the first run (each program links its own).
void InstallIndexingStack();
// When the arguments ask for a book worker ("--book-worker IN OUT"), runs it and answers its exit
// code; -1 otherwise.
int RunIfBookWorker(int argc, char** argv);

}  // namespace Corvina
