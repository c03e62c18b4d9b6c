// A session bus of the test's own: a dbus-daemon that this process starts and that ends with it
// (also when the process is killed), so tests never share a bus or need one from the desktop.
#pragma once

#include <sys/types.h>

#include <string>

namespace qztest {

class PrivateBus {
  public:
    // Starts the daemon; when folder is given, its messages go to folder/bus.log. address() is
    // empty when it could not start (the reason is on stderr).
    explicit PrivateBus(const std::string& folder = std::string());
    ~PrivateBus();  // stops the daemon and waits for it
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return m_address; }
    pid_t pid() const { return m_pid; }
    // Stops the daemon now (a test of what its clients do when the bus goes).
    void stop();

  private:
    pid_t m_pid = -1;
    std::string m_address;
};

}  // namespace qztest
