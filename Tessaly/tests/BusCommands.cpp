/*
 * Copies a built reader bundle under a new identifier, puts together the shell command that runs a
 * program on a private session bus with its own data folder, and runs that command with its output
 * caught in a file. CommandOn only builds a string and Run hands it to the shell, so a test can
 * change or extend the command between the two. Paths and arguments stand in single quotes, which
 * keep spaces and & in them from the shell.
 */
#include "BusCommands.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "TestSupport.h"

namespace tessalytest {

std::string CommandOn(const PrivateBus& bus, const std::string& data, const std::string& program,
                      const std::vector<std::string>& args, const std::string& extra) {
    // The assignments come before the program, so they hold for this one command and leave the
    // test's own environment alone. `extra` is put in unquoted because it may be several
    // NAME=value words.
    std::string command = "DBUS_SESSION_BUS_ADDRESS='" + bus.address() + "' XDG_DATA_HOME='" +
                          data + "' " + extra + " '" + program + "'";
    for (const std::string& a : args) command += " '" + a + "'";
    return command;
}

int Run(const std::string& command, const std::string& outFile, std::string& output) {
    // Standard output is redirected first and standard error then joined to it, so both land in
    // outFile in the order written. The result is -1 when the shell itself did not exit normally.
    const int status = std::system((command + " > '" + outFile + "' 2>&1").c_str());
    output = qztest::ReadFile(outFile);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string CopyBuiltReader(const std::string& built, const std::string& builtIdentifier,
                            const std::string& folder, const std::string& name,
                            const std::map<std::string, std::string>& strings) {
    const std::string reader = folder + "/Tessaly.app";
    // Hard links where it can: a copy of the whole bundle for each test fills a shared disk.
    if (std::system(("mkdir -p '" + folder + "' && (cp -al '" + built + "' '" + reader +
                     "' 2>/dev/null || cp -a '" + built + "' '" + reader + "')")
                        .c_str()) != 0)
        return std::string();
    std::string identifier = builtIdentifier;
    // The 7 is the length of "Tessaly". With name TessalyT1, org.example.Tessaly-Mac becomes
    // org.example.TessalyT1-Mac. The built identifier must contain the word: without it rfind
    // gives npos and replace throws.
    identifier.replace(identifier.rfind("Tessaly"), 7, name);
    for (const std::string& plist :
         {reader + "/Contents/Info.plist",
          reader + "/Contents/Resources/Corvina.app/Contents/Info.plist"}) {
        std::string text = qztest::ReadFile(plist);
        // Matching the whole string element keeps a longer identifier that merely begins with the
        // built one from being changed.
        const std::string old = "<string>" + builtIdentifier + "</string>";
        const size_t at = text.find(old);
        if (at == std::string::npos)
            return std::string();
        text.replace(at, old.size(), "<string>" + identifier + "</string>");
        if (plist == reader + "/Contents/Info.plist") {
            for (const auto& [key, value] : strings) {
                const size_t named = text.find("<key>" + key + "</key>");
                // Each search starts where the one before ended and is skipped once one has
                // failed, so a missing key ends in npos and an empty result.
                const size_t from =
                    named == std::string::npos ? named : text.find("<string>", named);
                const size_t to = from == std::string::npos ? from : text.find("</string>", from);
                if (to == std::string::npos)
                    return std::string();
                // The 8 is the length of the opening string tag, so only the text between the tags
                // is replaced. The value goes in as it is and must already be valid XML text.
                text.replace(from + 8, to - from - 8, value);
            }
        }
        ::unlink(plist.c_str());  // maybe a link to the built file: the copy gets its own
        qztest::WriteFile(plist, text);
    }
    return reader;
}

}  // namespace tessalytest
