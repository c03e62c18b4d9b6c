// The platform layer's diagnostics: system-log lines become stamped lines on standard error
// (programs redirect it into their log files), prints go to standard output.
#pragma once

#include <string>

// "YYYY-MM-DD HH:MM:SS.mmm <program>[<pid>] <text>" on standard error, or appended to the
// system-log file when one is set.
void VeskP_NSLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Sends the system-log lines to the file (0600; emptied first when it holds more than 1 MiB)
// instead of standard error: a program whose standard error is the user's terminal keeps it for
// what the user must see. An empty path, or a file that cannot be opened, restores standard
// error.
void VeskP_SetSystemLogFile(const std::string& path);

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
