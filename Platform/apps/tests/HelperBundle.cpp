/*
 * Builds throwaway application bundles around a prebuilt helper program, so that tests can launch
 * real processes under identifiers of their own. Tests hand the helper the paths of files to
 * write, wait for them with WaitForFile and take lists apart with SplitNul. The paths of the
 * helper and its bundle are fixed at build time by macros.
 */
#include "HelperBundle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "TestSupport.h"

namespace qztest {

std::string HelperProgram() {
    return QZ_HELPER_PATH;
}

std::string HelperBuildBundle() {
    return QZ_HELPER_BUNDLE;
}

std::string UniqueBundleId(const std::string& hint) {
    static std::atomic<int> counter{0};
    // Pid and counter together keep identifiers apart between and within test programs: with hint
    // "run", pid 4242 and the first call, the end is "runP4242N1".
    return std::string(QZ_BUNDLE_ID_PREFIX) + ".test." + hint + "P" + std::to_string(::getpid()) +
           "N" + std::to_string(++counter);
}

std::string MakeHelperBundle(const std::string& folder, const std::string& name,
                             const std::string& identifier, const std::string& extraEntries) {
    std::string bundle = folder + "/" + name + ".app";
    for (const std::string& sub :
         {bundle, bundle + "/Contents", bundle + "/Contents/bin", bundle + "/Contents/Resources"}) {
        ::mkdir(sub.c_str(), 0700);
    }
    WriteFile(bundle + "/Contents/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
              "<key>CFBundleIdentifier</key><string>" +
                  identifier + "</string>\n<key>CFBundleName</key><string>" + name +
                  "</string>\n<key>CFBundleExecutable</key><string>qzhelper</string>\n" +
                  extraEntries + "</dict>\n</plist>\n");
    std::string target = bundle + "/Contents/bin/qzhelper";
    {
        // The inner block closes the copy before the function returns, since Linux refuses to
        // execute a file that is still open for writing.
        std::ifstream in(HelperProgram(), std::ios::binary);
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out << in.rdbuf();
        if (!in || !out) {
            throw std::runtime_error("cannot copy the helper to " + target);
        }
    }
    ::chmod(target.c_str(), 0700);
    return bundle;
}

// A zero byte ends a part rather than separating two, so "a" followed by two zero bytes gives "a"
// and an empty string; text after the last zero byte is dropped.
std::vector<std::string> SplitNul(const std::string& text) {
    std::vector<std::string> parts;
    std::string current;
    for (char c : text) {
        if (c == '\0') {
            parts.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    return parts;
}

bool WaitForFile(const std::string& path, double seconds) {
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                     std::chrono::duration<double>(seconds));
    struct stat st;
    while (::stat(path.c_str(), &st) != 0) {
        // Checked after a look at the file, so even a limit of 0 looks once.
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace qztest
