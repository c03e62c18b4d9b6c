// Running the reader's program on a session bus of the test's own (one reader to a session, as
// on a desktop) with its data folder.
#pragma once

#include <string>
#include <vector>

#include "PrivateBus.h"

namespace tessalytest {

using PrivateBus = qztest::PrivateBus;

// A shell command's prefix that runs program on the bus with XDG_DATA_HOME at data, and
// extra environment (NAME=value words, quoted by the caller).
std::string CommandOn(const PrivateBus& bus, const std::string& data, const std::string& program,
                      const std::vector<std::string>& args, const std::string& extra = "");

// Runs the command with its output (both streams) into outFile; its output and exit status.
int Run(const std::string& command, const std::string& outFile, std::string& output);

}  // namespace tessalytest
