// A session bus of the test's own (one reader to a session, as on a desktop), and running the
// reader's program on it with its data folder.
#pragma once

#include <string>
#include <vector>

namespace tessalytest {

class PrivateBus {
  public:
    // Starts a dbus-daemon whose files go into folder; address() is empty when it failed.
    explicit PrivateBus(const std::string& folder);
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    const std::string& address() const { return m_address; }

  private:
    std::string m_folder, m_address;
};

// A shell command's prefix that runs program on the bus with XDG_DATA_HOME at data, and
// extra environment (NAME=value words, quoted by the caller).
std::string CommandOn(const PrivateBus& bus, const std::string& data, const std::string& program,
                      const std::vector<std::string>& args, const std::string& extra = "");

// Runs the command with its output (both streams) into outFile; its output and exit status.
int Run(const std::string& command, const std::string& outFile, std::string& output);

}  // namespace tessalytest
