#include "BusCommands.h"

#include <sys/wait.h>

#include <cstdlib>

#include "TestSupport.h"

namespace tessalytest {

std::string CommandOn(const PrivateBus& bus, const std::string& data, const std::string& program,
                      const std::vector<std::string>& args, const std::string& extra) {
    std::string command = "DBUS_SESSION_BUS_ADDRESS='" + bus.address() + "' XDG_DATA_HOME='" +
                          data + "' " + extra + " '" + program + "'";
    for (const std::string& a : args) command += " '" + a + "'";
    return command;
}

int Run(const std::string& command, const std::string& outFile, std::string& output) {
    const int status = std::system((command + " > '" + outFile + "' 2>&1").c_str());
    output = qztest::ReadFile(outFile);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tessalytest
