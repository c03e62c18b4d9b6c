// Helpers shared by the test programs.
#pragma once

#include <string>

namespace qztest {

// The private temporary folder of this test process (HOME, XDG_DATA_HOME, XDG_CONFIG_HOME and
// TMPDIR all point below it). Ends with no slash.
const std::string& ProcessRoot();

// A new empty folder below the process root, unique per call.
std::string MakeTempDir(const std::string& hint = "t");

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& contents);

// Removes a folder tree without following symbolic links.
void RemoveTree(const std::string& path);

// A port on 127.0.0.1 where nothing listens (the kernel does not hand it out again at once),
// for SOCK_STREAM or SOCK_DGRAM.
int UnusedLoopbackPort(int socketType);
int RefusedTcpPort();

}  // namespace qztest
