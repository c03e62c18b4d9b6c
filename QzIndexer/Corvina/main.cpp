// Corvina, the library indexer: indexes the reader's library in the background, reports its
// progress on the bus and ends when the work is done or its reader is gone.
#include <locale.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "Applications.h"
#include "Bundle.h"
#include "Bus.h"
#include "CorvinaAppDelegate.h"
#include "Logger.h"
#include "MainLoop.h"
#include "QzRedirect.h"

namespace {

std::string parentFolder(const std::string& path) {
    std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

[[noreturn]] void exitProcess(int code) {
    // An indexer thread still running after the termination waits dies with the process; no
    // static object is destroyed under it.
    QZUtil::Logger::flush();
    fflush(stdout);
    fflush(stderr);
    ::_exit(code);
}

}  // namespace

int main(int argc, char** argv) {
    ::umask(077);
    ::setlocale(LC_CTYPE, "C.UTF-8");
    // A pipe to a book worker that ended answers an error, not the end of this process.
    ::signal(SIGPIPE, SIG_IGN);
    // A book worker of a running copy: its log and lock are that copy's.
    const int worker = Corvina::RunIfBookWorker(argc, argv);
    if (worker >= 0) {
        exitProcess(worker);
    }

    const std::string bundlePath = QzRedirect::OwnBundlePath();
    // One copy at a time, decided before the log is emptied, so that a second copy leaves the
    // first one's log alone. The lock lies in the reader folder of the log.
    const std::string logPath = QzRedirect::LogPath(QzRedirect::Program::Indexer, bundlePath);
    const std::string lockFolder = parentFolder(parentFolder(logPath));
    const std::string lockPath = lockFolder.empty() ? std::string() : lockFolder + "/Corvina.lock";
    QZPlatform::SingleInstanceLock instance;
    if (!lockPath.empty() && instance.acquire(lockPath) == kReturnCode_PendingOperationException) {
        return 0;
    }

    QzIndexer::redirectErrOut(argc, argv);

    if (QZPlatform::IsInTrash(bundlePath)) {
        QzRedirect::AppLog("%s", Corvina::kTrashMessage);
        return 1;
    }

    // SIGTERM and SIGINT become a request to terminate on the main loop; every thread made from
    // here on inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    QZPlatform::MainLoop& loop = QZPlatform::MainLoop::main();
    Corvina::AppSettings settings;
    settings.bundlePath = bundlePath;
    settings.timeScale = Corvina::TimeScaleFromEnvironment();
    settings.exitProcess = exitProcess;
    std::string identifier;
    if (const QZPlatform::Bundle* bundle = QZPlatform::Bundle::main()) {
        settings.parentIdentifier = bundle->infoString("Parent Bundle Identifier");
        identifier = bundle->identifier();
    }
    Corvina::InstallIndexingStack();
    // Never destroyed: the process ends with _exit.
    auto* delegate = new Corvina::CorvinaAppDelegate(loop, settings);

    std::thread([&loop, delegate, stopSignals] {
        for (;;) {
            siginfo_t info;
            if (sigwaitinfo(&stopSignals, &info) > 0) {
                // Who asked is logged: a stop nobody expected is otherwise hard to place.
                QzRedirect::AppLog("Signal %d from pid %d: terminating", info.si_signo,
                                   static_cast<int>(info.si_pid));
                loop.post([delegate] { delegate->terminate(); });
            }
        }
    }).detach();

    // The library's own name: a copy for another library answers under another one.
    const std::string busName =
        lockPath.empty() ? std::string() : QZPlatform::InstanceBusName(identifier, lockPath);
    if (QZPlatform::Bus::isValidBusName(identifier) && QZPlatform::Bus::isValidBusName(busName)) {
        QZPlatform::Bus::session().serveCommands(
            busName, [](const std::string& command, const QZPlatform::UserInfo&) {
                if (command == "reIndex") {
                    Corvina::doReIndex();
                }
                return QZPlatform::UserInfo();
            });
    }

    delegate->awakeFromNib();
    loop.post([delegate] { delegate->applicationWillFinishLaunching(); });
    loop.post([delegate] { delegate->applicationDidFinishLaunching(); });
    loop.run();
    exitProcess(0);
}
