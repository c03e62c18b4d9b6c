/*
 * Works out the program's folders and offers the path helpers the rest is built on. Locations come
 * from environment variables, the password database, the main bundle or the session folder, and
 * pass mostly through joinPath and normalizeSlashes, so they come out without doubled slashes. The
 * launch path and the disk image answer are computed on first use and cached under s_cacheMutex.
 * That mutex is not recursive, so code holding it must not call the functions that lock it.
 * Several entries turn an exception into an empty answer through Guarded.
 */
#include "VeskP_Paths.h"

#include <errno.h>
#include <ftw.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <vector>

#include "Bundle.h"
#include "VeskP_Log.h"
#include "VeskU_Folders.h"

#ifndef QZ_BUNDLE_ID_PREFIX
#error "QZ_BUNDLE_ID_PREFIX must be defined by the build"
#endif

using VeskP_Internal::Guarded;

namespace {

// One lock for the caches of this file.
std::mutex s_cacheMutex;
// Stays empty until a bundle path has been found; an empty value means "try again", not "none".
std::string g_strLaunchPath;
std::string g_strDmgPath;
// Separate from the result, so that a finished check with a negative answer is not repeated.
bool g_bCheckedForDmg = false;
bool g_bRunningFromDmg = false;

std::string getenvString(const char* name) {
    const char* value = ::getenv(name);
    return value ? value : "";
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Collapses runs of slashes and drops a trailing one ("/" stays).
std::string normalizeSlashes(const std::string& path) {
    // "//a///b/" becomes "/a/b". The text alone is edited: "." and ".." stay and links are not
    // resolved.
    std::string out;
    out.reserve(path.size());
    for (char c : path) {
        if (c == '/' && !out.empty() && out.back() == '/') {
            continue;
        }
        out += c;
    }
    if (out.size() > 1 && out.back() == '/') {
        out.pop_back();
    }
    return out;
}

// An absolute component is appended, not substituted: "/a/" and "/b" give "/a/b". Any trailing
// slash is dropped, and with one side empty the other is returned normalized.
std::string joinPath(const std::string& base, const std::string& component) {
    if (base.empty()) {
        return normalizeSlashes(component);
    }
    if (component.empty()) {
        return normalizeSlashes(base);
    }
    return normalizeSlashes(base + "/" + component);
}

std::string trimSlashes(const std::string& path) {
    size_t first = path.find_first_not_of('/');
    if (first == std::string::npos) {
        return std::string();
    }
    size_t last = path.find_last_not_of('/');
    return path.substr(first, last - first + 1);
}

// Compares the texts without their outer slashes, then requires the first path to exist and to be
// of the wanted kind. Two different spellings of one file, for example through a link, therefore
// count as different.
bool arePathsEqual(const std::string& a, const std::string& b, bool isDirectory) {
    if (trimSlashes(a) != trimSlashes(b)) {
        return false;
    }
    struct stat st;
    if (::stat(a.c_str(), &st) != 0) {
        return false;
    }
    return S_ISDIR(st.st_mode) == isDirectory;
}

int removeEntry(const char* path, const struct stat*, int type, struct FTW*) {
    // A non-zero return stops the nftw walk, so the first entry that cannot be removed ends the
    // deletion.
    int r = (type == FTW_DP || type == FTW_D) ? ::rmdir(path) : ::unlink(path);
    return r == 0 ? 0 : -1;
}

// The last component's start and the position of its extension dot (npos: none).
void splitLast(const std::string& path, size_t& nameStart, size_t& nameEnd, size_t& dot) {
    // For "/a/b.txt/" the trailing slash is excluded: nameEnd is 8, nameStart 3 and dot 4. The
    // offsets refer to the path as passed in, so callers can cut it directly.
    nameEnd = path.size();
    while (nameEnd > 1 && path[nameEnd - 1] == '/') {
        --nameEnd;
    }
    size_t slash = path.rfind('/', nameEnd == 0 ? 0 : nameEnd - 1);
    nameStart = (slash == std::string::npos) ? 0 : slash + 1;
    // Reached for a path of slashes alone, where the name would start past its end; the slash
    // itself is then taken as the name.
    if (nameStart >= nameEnd) {
        nameStart = 0;
    }
    dot = path.rfind('.', nameEnd == 0 ? 0 : nameEnd - 1);
    // A dot that starts the name (".profile") or lies before it is no extension.
    if (dot == std::string::npos || dot <= nameStart || dot + 1 >= nameEnd) {
        dot = std::string::npos;
    }
}

// The loop device's backing file of a block device, or empty.
std::string backingFile(dev_t device) {
    // The kernel lists block devices by "major:minor", so device 7:0 leads to
    // /sys/dev/block/7:0/loop/backing_file. The file exists for loop devices; for others the open
    // fails and the result is empty.
    std::string path = VeskP_Internal::SysRoot() + "/sys/dev/block/" +
                       std::to_string(major(device)) + ":" + std::to_string(minor(device)) +
                       "/loop/backing_file";
    std::ifstream in(path);
    std::string line;
    if (!std::getline(in, line)) {
        return std::string();
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) {
        line.pop_back();
    }
    return line;
}

void checkForDmg() {
    // Held through the whole check, so that concurrent first callers wait for one result instead
    // of probing twice.
    std::lock_guard<std::mutex> lock(s_cacheMutex);
    if (g_bCheckedForDmg) {
        return;
    }
    VeskP_Internal::GuardedVoid([] {
        // Uses GetBundlePath and not the cached VeskP_GetAppLaunchPath, which would lock
        // s_cacheMutex again and deadlock.
        std::string folder = VeskP_PathOnlyFromFullPath(GetBundlePath());
        std::string home = normalizeSlashes(VeskP_HomeFolder());
        if (startsWith(folder, "/Applications")) {
            VeskP_NSLog("    running from /Applications/");
            return;
        }
        // The added slash keeps "/home/u2" from matching a home of "/home/u".
        if (!home.empty() && (folder == home || startsWith(folder, home + "/"))) {
            VeskP_NSLog("    running from user home");
            return;
        }
        struct stat st;
        if (::stat(folder.c_str(), &st) != 0) {
            VeskP_NSLog("    stat() failed");
            return;
        }
        // st_dev is the device of the filesystem that holds the folder, so a folder inside a
        // mounted image leads to the image file.
        std::string image = backingFile(st.st_dev);
        if (image.empty()) {
            VeskP_NSLog("    unable to get matching service");
            return;
        }
        g_bRunningFromDmg = true;
        g_strDmgPath = image;
    });
    // Set outside the guarded body, so early returns and exceptions also count as checked and the
    // answer stays fixed for the process.
    g_bCheckedForDmg = true;
}

}  // namespace

std::string VeskP_HomeFolder() {
    std::string home = getenvString("HOME");
    if (!home.empty()) {
        return home;
    }
    struct passwd entry;
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // getpwuid_r returns 0 with a null result when the user has no entry, so both must be tested.
    // The strings live in buffer and are copied by the return.
    if (getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir) {
        return found->pw_dir;
    }
    return std::string();
}

// Handles "~" and "~/..." but leaves "~name/..." alone. With a home of "/home/u", "~" gives
// "/home/u", "~/" gives "/home/u/" and "~/x" gives "/home/u/x". Without a known home the path
// comes back unchanged.
std::string ExpandUserPath(const std::string& path) {
    if (path.empty() || path[0] != '~' || (path.size() > 1 && path[1] != '/')) {
        return path;
    }
    std::string home = VeskP_HomeFolder();
    if (home.empty()) {
        return path;
    }
    return path.size() <= 2 ? (path.size() == 2 ? home + "/" : home)
                            : joinPath(home, path.substr(2));
}

std::string VeskP_GetBaseAppDataPath() {
    return Guarded(std::string(), [] {
        std::string data = getenvString("XDG_DATA_HOME");
        // The XDG base directory rules have relative values ignored, so these fall through to the
        // default.
        if (!data.empty() && data[0] == '/') {
            return normalizeSlashes(data);
        }
        return ExpandUserPath("~/.local/share");
    });
}

std::string VeskP_GetBaseDocumentsPath() {
    return Guarded(std::string(), [] {
        std::string home = VeskP_HomeFolder();
        std::string config = getenvString("XDG_CONFIG_HOME");
        if (config.empty() || config[0] != '/') {
            config = joinPath(home, ".config");
        }
        std::ifstream in(config + "/user-dirs.dirs");
        std::string line;
        // A short file of KEY="value" lines; read no more than a few kilobytes of it.
        for (int lines = 0; lines < 256 && std::getline(in, line); ++lines) {
            static const std::string kKey = "XDG_DOCUMENTS_DIR=";
            if (!startsWith(line, kKey)) {
                continue;
            }
            std::string value = line.substr(kKey.size());
            // Removes the surrounding quotes; the length test keeps a lone quote character from
            // being taken as both ends.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                value = value.substr(1, value.size() - 2);
            }
            // "$HOME" is five characters long, so "$HOME/Docs" keeps "/Docs" and becomes the home
            // folder plus that.
            if (startsWith(value, "$HOME")) {
                value = home + value.substr(5);
            }
            // In user-dirs.dirs an entry that points at the home folder itself means the folder is
            // disabled. Such a value and a relative one are skipped, and without a later match
            // "Documents" is used.
            if (!value.empty() && value[0] == '/' &&
                normalizeSlashes(value) != normalizeSlashes(home)) {
                return normalizeSlashes(value);
            }
        }
        return joinPath(home, "Documents");
    });
}

std::string VeskP_GetTempPath() {
    return Guarded(std::string(), [] {
        std::string path = joinPath(VeskU_GetApplicationDataFolderPath(true), "tmp");
        // The folder is made on each call if missing, but failure is not reported: the path is
        // returned either way.
        VeskP_CreateDirectory(path);
        return path;
    });
}

// Used both to build the indexer's identifier and to recognise it in GetBundlePath, so the two
// stay in step.
std::string GetIndexerBundleIdPrefix() {
    return std::string(QZ_BUNDLE_ID_PREFIX) + ".Corvina-";
}

std::string GetBundlePath() {
    const QZPlatform::Bundle* bundle = QZPlatform::Bundle::main();
    if (!bundle) {
        return std::string();
    }
    if (startsWith(bundle->identifier(), GetIndexerBundleIdPrefix())) {
        // <Reader>.app/Contents/Resources/<Corvina>.app
        std::string path = bundle->path();
        // Three steps up from "/x/R.app/Contents/Resources/C.app" pass Resources and Contents and
        // end at "/x/R.app", so the indexer finds the same resources as the reader that contains
        // it.
        for (int i = 0; i < 3; ++i) {
            path = VeskP_PathOnlyFromFullPath(path);
        }
        return path;
    }
    return bundle->path();
}

std::string GetIndexerAppBundleId() {
    const QZPlatform::Bundle* bundle = QZPlatform::Bundle::main();
    return GetIndexerBundleIdPrefix() + (bundle ? bundle->name() : std::string());
}

std::string GetBundleSubDirPath(const std::string& sub) {
    std::string bundle = VeskP_GetAppLaunchPath();
    // Without a bundle the answer must be empty, as joinPath would otherwise return the bare sub
    // path, which would then be taken relative to the current folder.
    return bundle.empty() ? std::string() : joinPath(bundle, sub);
}

std::string VeskP_GetAppLaunchPath() {
    return Guarded(std::string(), [] {
        std::lock_guard<std::mutex> lock(s_cacheMutex);
        // An empty result is not kept, so a call made before the bundle is available does not
        // spoil later ones.
        if (g_strLaunchPath.empty()) {
            g_strLaunchPath = GetBundlePath();
        }
        return g_strLaunchPath;
    });
}

std::string VeskP_GetDictionariesPath() {
    // joinPath removes the final slash, so the returned path ends in "Dictionaries"; the same
    // holds for the three folders below.
    return GetBundleSubDirPath("Contents/Resources/Dictionaries/");
}
std::string VeskP_GetRmsdkFontsPath() {
    return GetBundleSubDirPath("Contents/Resources/Fonts/RMSDK/");
}
std::string VeskP_GetFontsPath() {
    return GetBundleSubDirPath("Contents/Resources/Fonts/");
}
std::string VeskP_GetHtmlPath() {
    return GetBundleSubDirPath("Contents/Resources/ostrand/");
}

std::string VeskP_GetDmgPath() {
    // Must run before the lock is taken here, because it locks the same mutex itself.
    checkForDmg();
    std::lock_guard<std::mutex> lock(s_cacheMutex);
    return g_strDmgPath;
}

bool VeskP_IsRunningFromDmg() {
    checkForDmg();
    std::lock_guard<std::mutex> lock(s_cacheMutex);
    return g_bRunningFromDmg;
}

extern "C" const char* QzGetDownloadPathForRMSDK() {
    // The session folder is fixed once made, so the text lives as long as the process.
    static std::mutex once;
    // A heap string that is not freed keeps the returned pointer valid even while static objects
    // are destroyed at exit.
    static std::string* path = nullptr;
    std::lock_guard<std::mutex> lock(once);
    if (!path) {
        std::string folder =
            Guarded(std::string(), [] { return VeskU_GetSessionTempFolderPath(); });
        // A failure is not remembered: this call returns null and the next one tries again.
        if (folder.empty()) {
            return nullptr;
        }
        path = new std::string(folder);
    }
    return path->c_str();
}

void VeskP_CreateDirectory(const std::string& path) {
    VeskP_Internal::GuardedVoid([&] {
        if (path.empty()) {
            return;
        }
        std::string clean = normalizeSlashes(path);
        // Creates each parent in turn, for "/a/b/c" first "/a", then "/a/b". The search starts at
        // 1 to skip the root slash. Results are ignored because existing folders make mkdir fail
        // as a matter of course, so callers that need the folder must check for it.
        for (size_t at = clean.find('/', 1); at != std::string::npos;
             at = clean.find('/', at + 1)) {
            ::mkdir(clean.substr(0, at).c_str(), 0777);
        }
        ::mkdir(clean.c_str(), 0777);
    });
}

std::string VeskP_PathAppendComponent(const std::string& base, const std::string& component,
                                      bool isFile) {
    std::string joined = joinPath(base, component);
    // joinPath has dropped any trailing slash, so a folder gets exactly one back while a file path
    // stays without.
    if (!isFile && (joined.empty() || joined.back() != '/')) {
        joined += '/';
    }
    return joined;
}

bool VeskP_PathIsDirectory(const std::string& path) {
    struct stat st;
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool VeskP_PathIsRelative(const std::string& path) {
    // "~" counts as absolute because ExpandUserPath turns it into a full path; an empty path
    // counts as relative.
    return path.empty() || (path[0] != '/' && path[0] != '~');
}

bool VeskP_IsSamePath(const std::string& a, const std::string& b) {
    return arePathsEqual(a, b, true);
}

bool VeskP_IsSameFilePath(const std::string& a, const std::string& b) {
    return arePathsEqual(a, b, false);
}

bool VeskP_DeleteDirectoryRecursive(const std::string& path) {
    struct stat st;
    // lstat looks at the entry itself, so a dangling link still counts as present and can be
    // removed.
    if (path.empty() || ::lstat(path.c_str(), &st) != 0) {
        return false;
    }
    // FTW_DEPTH visits the contents before their folder, as rmdir needs it empty. FTW_PHYS does
    // not follow links, so a link is unlinked and its target is left alone. At most 32 descriptors
    // are used at a time. After a failure false is returned, with part of the tree possibly gone.
    return ::nftw(path.c_str(), removeEntry, 32, FTW_DEPTH | FTW_PHYS) == 0;
}

std::string VeskP_FileNameFromPath(const std::string& path) {
    if (normalizeSlashes(path) == "/") {
        return "/";
    }
    size_t start, end, dot;
    splitLast(path, start, end, dot);
    return path.substr(start, end - start);
}

// "/a/b/" gives "/a", "/a" gives "/" and a bare "a" gives an empty string.
std::string VeskP_PathOnlyFromFullPath(const std::string& path) {
    std::string clean = normalizeSlashes(path);
    if (clean == "/") {
        return "/";
    }
    size_t slash = clean.rfind('/');
    if (slash == std::string::npos) {
        return std::string();
    }
    return slash == 0 ? "/" : clean.substr(0, slash);
}

std::string VeskP_FileGetExtension(const std::string& path) {
    size_t start, end, dot;
    splitLast(path, start, end, dot);
    // The dot is included and the last one counts: "x.tar.gz" gives ".gz". Trailing slashes are
    // left out, so "/a/R.app/" gives ".app".
    return dot == std::string::npos ? std::string() : path.substr(dot, end - dot);
}

void VeskP_FileRemoveExtension(std::string& path) {
    size_t start, end, dot;
    splitLast(path, start, end, dot);
    if (dot != std::string::npos) {
        // Cuts everything from the dot on, including trailing slashes: "/a/R.app/" becomes "/a/R".
        // A path without an extension is not touched.
        path = path.substr(0, dot);
    }
}

bool VeskP_FileRenameExtension(std::string& path, const std::string& extension) {
    // Dots around the new extension are stripped, so "txt" and ".txt" have the same effect. An
    // empty one or one of dots alone just removes the old extension.
    size_t first = extension.find_first_not_of('.');
    size_t last = extension.find_last_not_of('.');
    std::string bare =
        first == std::string::npos ? std::string() : extension.substr(first, last - first + 1);
    VeskP_FileRemoveExtension(path);
    // Slashes remain here when there was no extension to remove; without this step "/a/b/" would
    // become "/a/b/.txt" instead of "/a/b.txt".
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    if (!bare.empty()) {
        path += "." + bare;
    }
    return true;
}

char VeskP_GetPathSeparator() {
    return '/';
}

std::string VeskP_GetLineTerminator() {
    return "\n";
}
