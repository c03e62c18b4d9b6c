#include "PrivateBus.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace qztest {
namespace {

// The daemon's program, looked up before fork: the child may call only what is safe there.
std::string daemonPath() {
    const char* path = ::getenv("PATH");
    std::string dirs = path && *path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        const std::string candidate = dirs.substr(start, end - start) + "/dbus-daemon";
        if (end > start && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return std::string();
}

}  // namespace

PrivateBus::PrivateBus(const std::string& folder) {
    const std::string program = daemonPath();
    if (program.empty()) {
        fprintf(stderr, "private bus: dbus-daemon is not installed\n");
        return;
    }
    const std::string log = folder.empty() ? std::string("/dev/null") : folder + "/bus.log";
    // The socket goes in the given folder, else in this process's TMPDIR (the test main's own
    // folder), which is removed with the process's files: the daemon leaves its socket file
    // behind when it is stopped, and the session default would put it in /tmp.
    const char* tmpdir = ::getenv("TMPDIR");
    const std::string socketDir = !folder.empty() ? folder : tmpdir && *tmpdir ? tmpdir : "";
    const std::string address =
        socketDir.empty() ? std::string() : "--address=unix:dir=" + socketDir;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        fprintf(stderr, "private bus: pipe: %s\n", strerror(errno));
        return;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        fprintf(stderr, "private bus: fork: %s\n", strerror(errno));
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return;
    }
    if (pid == 0) {
        // The daemon goes when this process goes, however it ends.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127);
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (out < 0 || in < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0 ||
            ::dup2(pipeFds[1], 3) < 0)
            ::_exit(127);
        const char* const argv[] = {
            program.c_str(), "--session",         "--nofork",
            "--nopidfile",   "--print-address=3", address.empty() ? nullptr : address.c_str(),
            nullptr};
        ::execv(program.c_str(), const_cast<char* const*>(argv));
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    m_pid = pid;
    // A loaded machine may take a while to start it; a minute is far beyond any start seen.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string line;
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd waitFor{pipeFds[0], POLLIN, 0};
        const int ready = ::poll(&waitFor, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        char buffer[512];
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        line.append(buffer, static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
    const size_t end = line.find('\n');
    if (end == std::string::npos || end == 0) {
        fprintf(stderr, "private bus: dbus-daemon gave no address\n");
        stop();
        return;
    }
    m_address = line.substr(0, end);
}

PrivateBus::~PrivateBus() {
    stop();
}

void PrivateBus::stop() {
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_pid = -1;
}

}  // namespace qztest
