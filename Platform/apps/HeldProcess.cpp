/*
 * Ties a pid to one particular process by pairing a pidfd with the start time from /proc, so that
 * later signals and waits do not land on a successor with the same number. The free functions at
 * the end read the start time, compare the executable link and then call hold, which opens the
 * descriptor and reads the start time again. From then on signals and waits go through m_fd, while
 * m_pid is kept for reporting. Each descriptor has one owner: a move empties the source, and the
 * destructor closes what is left.
 */
#include "HeldProcess.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "Applications.h"

namespace QZPlatform {

namespace {

int pidfdOpen(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int pidfdSignal(int fd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0));
}

std::string executableOf(pid_t pid) {
    char buffer[PATH_MAX];
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
    // readlink adds no terminating zero, so the string is built from the returned length; a
    // process that is gone or unreadable gives an empty string.
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

}  // namespace

std::uint64_t ProcessStartTime(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) {
        return 0;
    }
    size_t close = line.rfind(')');  // the command name may hold blanks and parentheses
    if (close == std::string::npos) {
        return 0;
    }
    // After the name: state (field 3) ... starttime (field 22).
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    // Twenty reads, for fields 3 to 22, leave the start time in `field`; a shorter line counts as
    // no start time.
    for (int index = 3; index <= 22; ++index) {
        if (!(fields >> field)) {
            return 0;
        }
    }
    return std::strtoull(field.c_str(), nullptr, 10);
}

HeldProcess::~HeldProcess() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

HeldProcess::HeldProcess(HeldProcess&& other) noexcept : m_pid(other.m_pid), m_fd(other.m_fd) {
    other.m_pid = -1;
    other.m_fd = -1;
}

HeldProcess& HeldProcess::operator=(HeldProcess&& other) noexcept {
    if (this != &other) {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_pid = other.m_pid;
        m_fd = other.m_fd;
        other.m_pid = -1;
        other.m_fd = -1;
    }
    return *this;
}

bool HeldProcess::hold(pid_t pid, std::uint64_t startTime) {
    if (pid <= 0 || startTime == 0) {
        return false;
    }
    int fd = pidfdOpen(pid);
    if (fd < 0) {
        return false;
    }
    // The descriptor names whatever process had the pid when it was opened: the start time read
    // now tells whether that is still the one listed.
    if (ProcessStartTime(pid) != startTime) {
        ::close(fd);
        return false;
    }
    // An earlier hold is given up only now, after both checks have passed, so a failed call leaves
    // it in place.
    if (m_fd >= 0) {
        ::close(m_fd);
    }
    m_pid = pid;
    m_fd = fd;
    return true;
}

bool HeldProcess::running() const {
    if (m_fd < 0) {
        return false;
    }
    struct pollfd ended = {m_fd, POLLIN, 0};
    return ::poll(&ended, 1, 0) == 0;  // readable once the process has ended
}

bool HeldProcess::askToQuit() const {
    return sendSignal(SIGTERM);
}

bool HeldProcess::sendSignal(int signal) const {
    return m_fd >= 0 && pidfdSignal(m_fd, signal) == 0;
}

void HeldProcess::release() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
    m_fd = -1;
    m_pid = -1;
}

bool HeldProcess::waitForEnd(double seconds) const {
    // Nothing held counts as ended, in line with running() returning false.
    if (m_fd < 0) {
        return true;
    }
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                     std::chrono::duration<double>(seconds));
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        struct pollfd ended = {m_fd, POLLIN, 0};
        // The rest is counted from a fixed deadline, so a poll interrupted by a signal does not
        // lengthen the wait: interrupted after 100 ms of 0.25 s, it goes on for about 150 ms. A
        // negative rest becomes 0, because poll takes a negative timeout as endless.
        int n = ::poll(&ended, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (n > 0) {
            return true;
        }
        if ((n < 0 && errno != EINTR) || left.count() <= 0) {
            return false;
        }
    }
}

HeldProcess HoldProcessRunning(pid_t pid, const std::string& executable) {
    HeldProcess process;
    if (pid <= 0 || executable.empty()) {
        return process;
    }
    // Read before the executable is compared: if the pid passes to another process in between,
    // hold finds a different start time and refuses.
    std::uint64_t startTime = ProcessStartTime(pid);
    if (executableOf(pid) == executable) {
        process.hold(pid, startTime);
    }
    return process;
}

std::vector<HeldProcess> HoldRunningCopies(const std::string& bundleIdentifier) {
    std::vector<HeldProcess> held;
    for (const RunningApplication& app : RunningApplications(bundleIdentifier)) {
        // Start time first, then the identity again, then the descriptor checked against that
        // start time: all three then speak of one process.
        std::uint64_t startTime = ProcessStartTime(app.pid);
        if (executableOf(app.pid) != app.executablePath) {
            continue;
        }
        HeldProcess process;
        if (process.hold(app.pid, startTime)) {
            held.push_back(std::move(process));
        }
    }
    return held;
}

}  // namespace QZPlatform
