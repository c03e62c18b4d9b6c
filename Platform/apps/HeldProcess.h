// A running copy of an application held by a process descriptor (pidfd) from the moment it is
// listed, and checked by its start time, so that no signal or wait ever reaches another process
// that reused its pid.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace QZPlatform {

class HeldProcess {
  public:
    HeldProcess() = default;
    ~HeldProcess();
    HeldProcess(HeldProcess&& other) noexcept;
    HeldProcess& operator=(HeldProcess&& other) noexcept;
    HeldProcess(const HeldProcess&) = delete;
    HeldProcess& operator=(const HeldProcess&) = delete;

    // Holds the process when it still is the one that started at `startTime` (clock ticks
    // since boot, as /proc/<pid>/stat gives it); false otherwise.
    bool hold(pid_t pid, std::uint64_t startTime);

    pid_t pid() const { return m_pid; }
    // True until the process has ended.
    bool running() const;
    // Asks it to quit (SIGTERM); false when the request could not be delivered.
    bool askToQuit() const;
    // Delivers the signal to the held process only; false when it could not be delivered.
    bool sendSignal(int signal) const;
    // Lets go of the process.
    void release();
    // Waits at most `seconds` for the end; true when it ended.
    bool waitForEnd(double seconds) const;

  private:
    pid_t m_pid = -1;
    int m_fd = -1;
};

// The start time of the process, or 0 when it has none (gone, unreadable).
std::uint64_t ProcessStartTime(pid_t pid);

// Holds the process that has the pid now when its program is the executable (a path as
// /proc/<pid>/exe gives it): the start time, the program and the descriptor all speak of one
// process. An empty hold otherwise.
HeldProcess HoldProcessRunning(pid_t pid, const std::string& executable);

// The running copies of the application with that bundle identifier, in pid order, each held.
std::vector<HeldProcess> HoldRunningCopies(const std::string& bundleIdentifier);

}  // namespace QZPlatform
