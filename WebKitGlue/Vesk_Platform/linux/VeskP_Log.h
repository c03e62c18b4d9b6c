// The platform layer's diagnostics: system-log lines become stamped lines on standard error
// (programs redirect it into their log files), prints go to standard output.
#pragma once

#include <string>

// "YYYY-MM-DD HH:MM:SS.mmm <program>[<pid>] <text>" on standard error.
void VeskP_NSLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

namespace VeskP_Internal {

// Runs an entry's body; any exception leaves it with the entry's default answer, as the layer's
// entries never throw into their callers.
template <typename T, typename Body>
T Guarded(T fallback, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return fallback;
    }
}

template <typename Body>
void GuardedVoid(Body&& body) noexcept {
    try {
        body();
    } catch (...) {
    }
}

// The root that /sys paths are read under ("" on a real system; tests point it at fixtures).
std::string SysRoot();
void SetSysRootForTesting(const std::string& root);

}  // namespace VeskP_Internal
