// The host of the start-up tests: a platform provider with a set answer to DisplayConfirm, the
// database hooks, each call logged, the sideloading hook, silent callbacks and no reading views.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "ReturnCode.h"

namespace gluetest {

struct StartupHost {
    // Calls in order: "create provider", "delete provider", "confirm: <text>",
    // "EnsureNoUnsynced", "InitDbFromClient10Db".
    std::vector<std::string> calls;
    bool confirmAnswer = false;
    bool provideNothing = false;  // VeskP_CreatePlatformProvider answers null
    ReturnCode ensureAnswer = ReturnCode(kReturnCode_OK, std::string(), -1);
    std::string sideloadedEan;  // VeskUH_GetSideloadedEan's answer, under HostLock()
};
StartupHost& Host();
std::mutex& HostLock();

}  // namespace gluetest
