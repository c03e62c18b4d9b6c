#include "VeskP_IndexerControl.h"

#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "Applications.h"
#include "Bundle.h"
#include "Bus.h"
#include "HeldProcess.h"
#include "VeskP_Log.h"
#include "VeskP_Paths.h"
#include "VeskU_Folders.h"

using VeskP_Internal::Guarded;

namespace {
constexpr int kLaunchChecks = 10;
const char kLockName[] = "Corvina.lock";

std::mutex g_launchedMutex;
// The copies this process launched, held from their launch until they are seen ended.
std::vector<QZPlatform::HeldProcess> g_launched;  // under g_launchedMutex

std::string realPath(const std::string& path) {
    char* resolved = path.empty() ? nullptr : ::realpath(path.c_str(), nullptr);
    std::string out = resolved ? resolved : "";
    ::free(resolved);
    return out;
}

// Runs `act` once on each process of the library's indexer, each held by descriptor so that no
// signal reaches a process that took over a pid.
template <typename Act>
void forEachIndexer(Act act) {
    const std::string lock = VeskP_IndexerLockPath();
    const pid_t holder = QZPlatform::LockHolder(lock);
    if (holder > 0 && holder != ::getpid()) {
        QZPlatform::HeldProcess held;
        // Held first, then checked: the descriptor speaks of the process that holds the lock.
        if (held.hold(holder, QZPlatform::ProcessStartTime(holder)) &&
            QZPlatform::LockHolder(lock) == holder && held.running()) {
            act(held);
        }
    }
    std::lock_guard<std::mutex> guard(g_launchedMutex);
    g_launched.erase(std::remove_if(g_launched.begin(), g_launched.end(),
                                    [](const QZPlatform::HeldProcess& p) { return !p.running(); }),
                     g_launched.end());
    for (QZPlatform::HeldProcess& launched : g_launched) {
        if (launched.pid() != holder) {
            act(launched);
        }
    }
}

// Whether a program runs from inside the bundle.
bool programRunsFrom(const std::string& bundle) {
    const std::string real = realPath(bundle);
    if (real.empty()) {
        return false;
    }
    for (const QZPlatform::RunningApplication& app : QZPlatform::RunningApplications("")) {
        if (realPath(app.bundlePath) == real) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string VeskP_IndexerLockPath() {
    return VeskP_PathAppendComponent(VeskU_GetApplicationDataFolderPath(true), kLockName, true);
}

std::vector<pid_t> VeskP_LibraryIndexerPids() {
    std::vector<pid_t> pids;
    forEachIndexer([&pids](const QZPlatform::HeldProcess& p) { pids.push_back(p.pid()); });
    std::sort(pids.begin(), pids.end());
    return pids;
}

bool VeskP_IsLibraryIndexer(pid_t pid) {
    if (pid <= 0) {
        return false;
    }
    const std::vector<pid_t> pids = VeskP_LibraryIndexerPids();
    return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

std::string VeskP_Helpers::urlForHelperApp(const std::string& name) {
    const QZPlatform::Bundle* bundle = QZPlatform::Bundle::main();
    if (!bundle) {
        return std::string();
    }
    for (;;) {
        std::string path = bundle->pathForResource(name, "app");
        if (path.empty() || !QZPlatform::IsInTrash(path)) {
            return path;
        }
        VeskP_NSLog("BAD Helper URL path:%s", path.c_str());
        // A program still running from it keeps its bundle; it is not launched either.
        if (programRunsFrom(path) || !VeskP_DeleteDirectoryRecursive(path)) {
            return std::string();  // a Trash that cannot be emptied: never launch from it
        }
    }
}

bool VeskP_IsIndexerAppRunning() {
    return Guarded(false, [] { return !VeskP_LibraryIndexerPids().empty(); });
}

bool VeskP_LaunchIndexerApp() {
    return Guarded(false, [] {
        if (VeskP_IsIndexerAppRunning()) {
            // The running copy's answer does not matter: it indexes again or it is ending.
            QZPlatform::Bus::session().sendCommand(
                QZPlatform::InstanceBusName(GetIndexerAppBundleId(), VeskP_IndexerLockPath()),
                "reIndex", {});
            return true;
        }
        std::string helper = VeskP_Helpers::urlForHelperApp("Corvina");
        if (helper.empty()) {
            return false;
        }
        pid_t pid = -1;
        if (!QZPlatform::LaunchApplication(helper, {}, &pid).failed() && pid > 0) {
            QZPlatform::HeldProcess held;
            if (held.hold(pid, QZPlatform::ProcessStartTime(pid))) {
                std::lock_guard<std::mutex> guard(g_launchedMutex);
                g_launched.push_back(std::move(held));
            }
        }
        for (int i = 0; i < kLaunchChecks; ++i) {
            if (VeskP_IsIndexerAppRunning()) {
                break;
            }
            sched_yield();
        }
        return VeskP_IsIndexerAppRunning();
    });
}

void VeskP_TerminateIndexerApp() {
    VeskP_Internal::GuardedVoid([] {
        forEachIndexer([](const QZPlatform::HeldProcess& indexer) {
            if (!indexer.askToQuit()) {
                indexer.sendSignal(SIGKILL);
                printf("    indexer has been forced to terminate\n");
            } else {
                printf("    indexer has been terminated amicably\n");
            }
        });
        fflush(stdout);
    });
}

int VeskP_ForceTerminateIndexerApp() {
    return Guarded(0, [] {
        int killed = 0;
        forEachIndexer([&killed](const QZPlatform::HeldProcess& indexer) {
            if (indexer.sendSignal(SIGKILL)) {
                printf("    indexer has been forced to terminate\n");
                ++killed;
            }
        });
        fflush(stdout);
        return killed;
    });
}
