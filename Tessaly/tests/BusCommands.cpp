#include "BusCommands.h"

#include <sys/wait.h>
#include <unistd.h>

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

std::string ReaderCopy(const std::string& folder, const std::string& name,
                       const std::string& builtBundle, const std::string& builtIdentifier) {
    const std::string bundle = folder + "/" + name + ".app";
    if (std::system(("cp -al '" + builtBundle + "' '" + bundle + "' 2>/dev/null || cp -a '" +
                     builtBundle + "' '" + bundle + "'")
                        .c_str()) != 0)
        return std::string();
    std::string identifier = builtIdentifier;
    const size_t tessaly = identifier.rfind("Tessaly");
    if (tessaly == std::string::npos)
        return std::string();
    identifier.replace(tessaly, 7, name + std::to_string(::getpid()));
    for (const std::string& plist :
         {bundle + "/Contents/Info.plist",
          bundle + "/Contents/Resources/Corvina.app/Contents/Info.plist"}) {
        std::string text = qztest::ReadFile(plist);
        const std::string old = "<string>" + builtIdentifier + "</string>";
        const size_t at = text.find(old);
        if (at == std::string::npos)
            return std::string();
        text.replace(at, old.size(), "<string>" + identifier + "</string>");
        ::unlink(plist.c_str());  // maybe a link to the built file: the copy gets its own
        qztest::WriteFile(plist, text);
    }
    return bundle;
}

}  // namespace tessalytest
