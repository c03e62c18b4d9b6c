// Running the reader's program on a session bus of the test's own (one reader to a session, as
// on a desktop) with its data folder.
#pragma once

#include <map>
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

// A copy of the built reader bundle as <folder>/Tessaly.app (hard links where the file system
// allows, the Info.plist files its own) under an identifier of its own: the
// last "Tessaly" of the built identifier becomes `name` in the reader's Info.plist and in its
// indexer's (the indexer takes any running program of its parent's identifier for its reader,
// and other tests run readers of the built one). The reader's Info.plist strings named in
// `strings` get their values. Empty on failure.
std::string CopyBuiltReader(const std::string& built, const std::string& builtIdentifier,
                            const std::string& folder, const std::string& name,
                            const std::map<std::string, std::string>& strings = {});

}  // namespace tessalytest
