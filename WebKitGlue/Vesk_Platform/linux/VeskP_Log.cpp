#include "VeskP_Log.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

extern char* program_invocation_short_name;

void VeskP_NSLog(const char* format, ...) {
    char text[4096];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm local;
    localtime_r(&now.tv_sec, &local);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    fprintf(stderr, "%s.%03ld %s[%ld] %s\n", stamp, now.tv_nsec / 1000000,
            program_invocation_short_name, static_cast<long>(::getpid()), text);
}

namespace VeskP_Internal {

namespace {
std::mutex s_rootMutex;
std::string s_root;
}  // namespace

std::string SysRoot() {
    std::lock_guard<std::mutex> lock(s_rootMutex);
    return s_root;
}

void SetSysRootForTesting(const std::string& root) {
    std::lock_guard<std::mutex> lock(s_rootMutex);
    s_root = root;
}

}  // namespace VeskP_Internal
