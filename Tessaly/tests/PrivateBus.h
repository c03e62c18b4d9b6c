// A session bus of the test's own (one reader to a session, as on a desktop), and running the
// reader's program on it with its data folder.
#pragma once

#include <map>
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

// A copy of the built reader bundle as <folder>/Tessaly.app under an identifier of its own: the
// last "Tessaly" of the built identifier becomes `name` in the reader's Info.plist and in its
// indexer's (the indexer takes any running program of its parent's identifier for its reader,
// and other tests run readers of the built one). The reader's Info.plist strings named in
// `strings` get their values. Empty on failure.
std::string CopyBuiltReader(const std::string& built, const std::string& builtIdentifier,
                            const std::string& folder, const std::string& name,
                            const std::map<std::string, std::string>& strings = {});

}  // namespace tessalytest
