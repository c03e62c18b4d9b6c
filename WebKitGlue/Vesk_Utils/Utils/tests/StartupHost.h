// The host of the start-up tests: a platform provider with a set answer to DisplayConfirm, and
// the database hooks, each call logged.
#pragma once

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
};
StartupHost& Host();

}  // namespace gluetest
