#include "VeskP_IndexerControl.h"

#include <sched.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "Applications.h"
#include "Bundle.h"
#include "Bus.h"
#include "VeskP_Log.h"
#include "VeskP_Paths.h"

using VeskP_Internal::Guarded;

namespace {
constexpr int kLaunchChecks = 10;

std::string realPath(const std::string& path) {
    char* resolved = path.empty() ? nullptr : ::realpath(path.c_str(), nullptr);
    std::string out = resolved ? resolved : "";
    ::free(resolved);
    return out;
}

// The running copies of this reader's own indexer: a program of the indexer's identifier
// elsewhere is neither counted nor signalled.
std::vector<QZPlatform::RunningApplication> ourIndexers() {
    std::vector<QZPlatform::RunningApplication> ours;
    const std::string bundle = realPath(VeskP_Helpers::urlForHelperApp("Corvina"));
    if (bundle.empty()) {
        return ours;
    }
    for (const auto& app : QZPlatform::RunningApplications(GetIndexerAppBundleId())) {
        if (app.pid != -1 && realPath(app.bundlePath) == bundle) {
            ours.push_back(app);
        }
    }
    return ours;
}
}  // namespace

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
        if (!VeskP_DeleteDirectoryRecursive(path)) {
            return std::string();  // a Trash that cannot be emptied: never launch from it
        }
    }
}

bool VeskP_IsIndexerAppRunning() {
    return Guarded(false, [] { return !ourIndexers().empty(); });
}

bool VeskP_LaunchIndexerApp() {
    return Guarded(false, [] {
        if (VeskP_IsIndexerAppRunning()) {
            // The running copy's answer does not matter: it indexes again or it is ending.
            QZPlatform::Bus::session().sendCommand(GetIndexerAppBundleId(), "reIndex", {});
            return true;
        }
        std::string helper = VeskP_Helpers::urlForHelperApp("Corvina");
        if (helper.empty()) {
            return false;
        }
        QZPlatform::LaunchApplication(helper, {});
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
        for (const auto& app : ourIndexers()) {
            if (!QZPlatform::TerminateApplication(app.pid)) {
                QZPlatform::ForceTerminateApplication(app.pid);
                printf("    indexer has been forced to terminate\n");
            } else {
                printf("    indexer has been terminated amicably\n");
            }
        }
        fflush(stdout);
    });
}
