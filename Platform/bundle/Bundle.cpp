/*
 * Loads application bundles and finds the one the running process belongs to. Opening a bundle
 * parses its Info.plist, and the path methods then build on the stored folder and dictionary. The
 * main bundle is found from the executable's own path or from the environment, once, under a
 * mutex, and a failed search is remembered too. The pointer handed out for it stays valid until
 * reloadMain() destroys the object.
 */
#include "Bundle.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "Logger.h"

namespace QZPlatform {

namespace {

std::mutex s_mainMutex;
bool s_mainLoaded = false;
std::unique_ptr<Bundle> s_main;

std::string withoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

// readlink adds no terminating NUL, so the string is built from the returned length. On failure
// the result is empty, which leads main() to the environment variable.
std::string selfExecutable() {
    char buffer[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

}  // namespace

ReturnCode Bundle::open(const std::string& path, Bundle& out) {
    std::string clean = withoutTrailingSlash(path);
    PlistValue info;
    ReturnCode rc = ReadPropertyList(clean + "/Contents/Info.plist", info);
    if (rc.failed()) {
        return rc;
    }
    if (info.kind() != PlistValue::Kind::Dict) {
        ReturnCode bad(kReturnCode_XMLParserException, __FILE__, __LINE__);
        bad.m_info = "Info.plist of " + clean + " is not a dictionary";
        return bad;
    }
    // Assigned only after every check has passed, so a failed open leaves the caller's bundle as
    // it was.
    out.m_path = clean;
    out.m_info = std::move(info);
    return ReturnCode(kReturnCode_OK, std::string(), -1);
}

std::string Bundle::bundlePathOfExecutable(const std::string& executable) {
    static const std::string kMarker = ".app/Contents/bin/";
    // The last marker counts, so a bundle nested in another resolves to the inner one. In
    // "/a/X.app/Contents/bin/x" it is found at 4, and the first 4 + 4 characters give "/a/X.app".
    size_t at = executable.rfind(kMarker);
    if (at == std::string::npos || at == 0) {
        return std::string();
    }
    std::string rest = executable.substr(at + kMarker.size());
    if (rest.empty() || rest.find('/') != std::string::npos) {
        return std::string();
    }
    return executable.substr(0, at + 4);
}

const Bundle* Bundle::main() {
    std::lock_guard<std::mutex> lock(s_mainMutex);
    if (!s_mainLoaded) {
        // Set before the search, so that a process without a bundle does not repeat it on each
        // call.
        s_mainLoaded = true;
        auto bundle = std::make_unique<Bundle>();
        std::string own = bundlePathOfExecutable(selfExecutable());
        const char* named = ::getenv("QZ_MAIN_BUNDLE");
        // A program inside a bundle is that bundle's, even when its Info.plist is unreadable:
        // the variable is for programs outside any bundle and must not pass to children.
        if (!own.empty()) {
            if (!open(own, *bundle).failed()) {
                s_main = std::move(bundle);
            }
        } else if (named && *named && !open(named, *bundle).failed()) {
            s_main = std::move(bundle);
        }
    }
    return s_main.get();
}

void Bundle::reloadMain() {
    std::lock_guard<std::mutex> lock(s_mainMutex);
    s_mainLoaded = false;
    s_main.reset();
}

std::string Bundle::executablePath() const {
    std::string name = infoString("CFBundleExecutable");
    // The name must be a single path component, or the result could point outside Contents/bin.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        return std::string();
    }
    return m_path + "/Contents/bin/" + name;
}

std::string Bundle::pathForResource(const std::string& name, const std::string& extension) const {
    if (name.empty() || name.find('/') != std::string::npos || name == "..") {
        return std::string();
    }
    std::string path = resourcesPath() + "/" + name + (extension.empty() ? "" : "." + extension);
    // stat follows symbolic links and succeeds for folders too, so a resource may be either a file
    // or a folder.
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? path : std::string();
}

}  // namespace QZPlatform
