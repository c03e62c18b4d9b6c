/*
 * Writes diagnostic lines to one process-wide target, either the descriptor opened by
 * VeskP_SetSystemLogFile or standard error. A line is formatted into stack buffers first;
 * s_logMutex is then held while the target is chosen and written, so a change of file cannot close
 * the descriptor under a writer. The root for /sys paths is also kept here, under a mutex of its
 * own.
 */
#include "VeskP_Log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

extern char* program_invocation_short_name;

namespace {
constexpr off_t kMaxSystemLogBytes = 1 << 20;
std::mutex s_logMutex;
int s_logFd = -1;  // under s_logMutex; -1: standard error
}  // namespace

void VeskP_SetSystemLogFile(const std::string& path) {
    int fd = -1;
    if (!path.empty()) {
        // O_APPEND puts each write at the file's current end, also after the truncation below.
        // O_NOFOLLOW makes the open fail when the last component is a link, which leaves standard
        // error as the target.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
        struct stat st;
        if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_size > kMaxSystemLogBytes) {
            // One that cannot be emptied still takes new lines at its end.
            const int emptied = ::ftruncate(fd, 0);
            (void)emptied;
        }
    }
    std::lock_guard<std::mutex> lock(s_logMutex);
    if (s_logFd >= 0) {
        ::close(s_logFd);
    }
    s_logFd = fd;
}

void VeskP_NSLog(const char* format, ...) {
    // Text beyond 4095 characters is cut, as vsnprintf keeps one byte for the terminator.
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
    std::lock_guard<std::mutex> lock(s_logMutex);
    if (s_logFd >= 0) {
        dprintf(s_logFd, "%s.%03ld %s[%ld] %s\n", stamp, now.tv_nsec / 1000000,
                program_invocation_short_name, static_cast<long>(::getpid()), text);
        return;
    }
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
