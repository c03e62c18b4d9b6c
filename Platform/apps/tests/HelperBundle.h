// Test bundles made around the tree's helper program.
#pragma once

#include <string>
#include <vector>

namespace qztest {

// The helper program the build made, and the bundle the build laid out around it.
std::string HelperProgram();
std::string HelperBuildBundle();
// A bundle identifier no other test process uses ("<prefix>.test.<hint>P<pid>N<n>").
std::string UniqueBundleId(const std::string& hint);
// Makes "<folder>/<name>.app" with Contents/Info.plist (CFBundleIdentifier, CFBundleName,
// CFBundleExecutable "qzhelper", and the extra XML dictionary entries given) and a copy of the
// helper in Contents/bin. Returns the bundle path.
std::string MakeHelperBundle(const std::string& folder, const std::string& name,
                             const std::string& identifier, const std::string& extraEntries = "");
// The NUL-terminated texts the helper records its arguments as.
std::vector<std::string> SplitNul(const std::string& text);
// Waits up to `seconds` for the file to exist (the default leaves a sanitized program on a
// loaded machine time to start).
bool WaitForFile(const std::string& path, double seconds = 60);

}  // namespace qztest
