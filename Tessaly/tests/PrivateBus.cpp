/*
 * Starts a dbus-daemon through the shell, keeps its address and pid in files of the given folder,
 * and ends it by that pid when the object goes. CommandOn builds a shell line tied to this bus and
 * a data folder, and Run executes such a line and hands back its output and status.
 */
#include "PrivateBus.h"

#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>

#include "TestSupport.h"

namespace tessalytest {

PrivateBus::PrivateBus(const std::string& folder) : m_folder(folder) {
    const std::string address = folder + "/bus";
    if (std::system(("dbus-daemon --session --fork --print-address=3 --print-pid=4 3>'" + address +
                     "' 4>'" + folder + "/bus.pid'")
                        .c_str()) != 0)
        return;
    m_address = qztest::ReadFile(address);
    while (!m_address.empty() && m_address.back() == '\n') m_address.pop_back();
}

PrivateBus::~PrivateBus() {
    // A missing number reads as 0, which must not reach kill, where it means the caller's own
    // process group.
    const int pid = std::atoi(qztest::ReadFile(m_folder + "/bus.pid").c_str());
    if (pid > 0)
        ::kill(pid, SIGTERM);
}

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
