/*
 * Helpers for texts, paths and folders, among them the staging folders of an installation. The
 * text and path functions look only at their strings, never at the disk. MakeStagingFolderBeside()
 * creates a folder and keeps a lock on it; RemoveStaleStagingFolders() tries the same lock on
 * folders with a fitting name and removes those it obtains. The two agree on names through
 * stagingPrefix(), so the name pattern must change for both together.
 */
#include "FarrowSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace Farrow {

using QZPlatform::PlistValue;

// There is one piece more than there are spaces, so an empty text gives one empty piece, not none.
std::vector<std::string> SplitAtSingleSpaces(const std::string& text) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        size_t space = text.find(' ', start);
        pieces.push_back(text.substr(start, space == std::string::npos ? space : space - start));
        if (space == std::string::npos) {
            return pieces;
        }
        start = space + 1;
    }
}

std::string AppendPathComponent(const std::string& base, const std::string& component) {
    if (component.empty()) {
        return base;
    }
    if (base.empty()) {
        return component;
    }
    std::string left = base;
    size_t scheme = left.find("://");
    size_t keep = scheme == std::string::npos ? 1 : scheme + 3;
    while (left.size() > keep && left.back() == '/') {
        left.pop_back();
    }
    size_t first = component.find_first_not_of('/');
    std::string right = first == std::string::npos ? std::string() : component.substr(first);
    if (!left.empty() && left.back() == '/') {
        return left + right;
    }
    return left + "/" + right;
}

// Works byte by byte: a blank becomes "%20" and an "é" in UTF-8 "%C3%A9". "%" itself is escaped,
// so a URL must pass here only once: "%20" would become "%2520".
std::string AddPercentEscapes(const std::string& url) {
    static const char kHex[] = "0123456789ABCDEF";
    static const char kIllegal[] = " \"%<>\\^`{|}";
    std::string out;
    for (unsigned char c : url) {
        if (c < 0x21 || c >= 0x7f || std::strchr(kIllegal, c)) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// "/A/X" gives "/A", "/X" gives "/" and "X" gives ".". A slash at the end counts as a separator:
// "/A/X/" gives "/A/X", and LastComponent() then gives an empty text.
std::string ParentFolder(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string LastComponent(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string PathWithoutExtension(const std::string& path) {
    size_t slash = path.find_last_of('/');
    size_t dot = path.find_last_of('.');
    // Not an extension: a dot in a folder's name, as in "/A.b/X", or one that begins the last
    // component, as in "/A/.x".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
        dot == (slash == std::string::npos ? 0 : slash + 1)) {
        return path;
    }
    return path.substr(0, dot);
}

namespace {

// The limit is tested only on entry, so it stops large values from being walked in full but does
// not bound the text exactly; DescribePropertyList() makes the final cut.
void describe(const PlistValue& value, std::string& out, size_t maxBytes) {
    if (out.size() > maxBytes) {
        return;
    }
    switch (value.kind()) {
        case PlistValue::Kind::None:
            out += "(null)";
            break;
        case PlistValue::Kind::String:
            out += "\"" + value.asString() + "\"";
            break;
        case PlistValue::Kind::Integer:
            out += std::to_string(value.asInteger());
            break;
        case PlistValue::Kind::Real:
            out += std::to_string(value.asReal());
            break;
        case PlistValue::Kind::Boolean:
            out += value.asBoolean() ? "YES" : "NO";
            break;
        case PlistValue::Kind::Date:
            out += "<date " + std::to_string(value.asDate()) + ">";
            break;
        case PlistValue::Kind::Data:
            out += "<" + std::to_string(value.asData().size()) + " bytes>";
            break;
        case PlistValue::Kind::Array: {
            out += "(";
            bool first = true;
            for (const PlistValue& item : value.asArray()) {
                out += first ? "" : ", ";
                first = false;
                describe(item, out, maxBytes);
            }
            out += ")";
            break;
        }
        case PlistValue::Kind::Dict:
            out += "{";
            for (const auto& [key, item] : value.asDict()) {
                out += key + " = ";
                describe(item, out, maxBytes);
                out += "; ";
            }
            out += "}";
            break;
    }
}

// Called by nftw() for each entry. With FTW_DEPTH a folder comes as FTW_DP after its contents, so
// rmdir() finds it empty. A failure returns non-zero, which ends the walk.
int removeEntry(const char* path, const struct stat*, int type, struct FTW*) {
    return type == FTW_DP ? ::rmdir(path) : ::unlink(path);
}

bool makeFolderFrom(std::string pattern, std::string& folder) {
    pattern += "XXXXXX";
    // mkdtemp() writes the chosen name over the six X's, so it needs a writable buffer with its
    // own terminating zero.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!::mkdtemp(name.data())) {
        return false;
    }
    folder = name.data();
    return true;
}

}  // namespace

std::string DescribePropertyList(const PlistValue& value, size_t maxBytes) {
    std::string out;
    describe(value, out, maxBytes);
    for (char& c : out) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    return out.size() > maxBytes ? out.substr(0, maxBytes) + "..." : out;
}

bool MakeTemporaryFolder(std::string& folder) {
    // A relative TMPDIR is ignored, since the folder would then depend on the current directory.
    const char* base = ::getenv("TMPDIR");
    return makeFolderFrom(std::string(base && base[0] == '/' ? base : "/tmp") + "/Farrow.", folder);
}

namespace {

// For "/A/X.app" this is ".X.app.update-"; makeFolderFrom() adds six characters to it.
std::string stagingPrefix(const std::string& path) {
    return "." + LastComponent(path) + ".update-";
}

// The folder open and locked, or -1.
int lockFolder(const std::string& folder, bool wait) {
    // O_NOFOLLOW refuses a link in the folder's place. O_CLOEXEC keeps the lock out of programs
    // started later, which would otherwise inherit the descriptor and hold the folder after the
    // updater has ended.
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 && ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
        ::close(fd);
        fd = -1;
    }
    return fd;
}

}  // namespace

bool MakeStagingFolderBeside(const std::string& path, std::string& folder) {
    if (!makeFolderFrom(ParentFolder(path) + "/" + stagingPrefix(path), folder)) {
        return false;
    }
    // Held until the process ends: the descriptor is never closed.
    if (lockFolder(folder, true) < 0) {
        // Kept across rmdir(), which may change errno, because the caller reports it.
        int error = errno;
        ::rmdir(folder.c_str());
        errno = error;
        return false;
    }
    return true;
}

std::vector<std::string> RemoveStaleStagingFolders(const std::string& path) {
    std::vector<std::string> removed;
    if (path.empty()) {
        return removed;
    }
    const std::string prefix = stagingPrefix(path);
    const std::string parent = ParentFolder(path);
    DIR* dir = ::opendir(parent.c_str());
    if (!dir) {
        return removed;
    }
    // The names are gathered first and the folders removed after closedir(), so the directory does
    // not change while it is being read.
    std::vector<std::string> candidates;
    while (struct dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        // The prefix and exactly six more characters: for "X.app" that is 14 + 6 = 20.
        if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0) {
            candidates.push_back(parent + "/" + name);
        }
    }
    ::closedir(dir);
    for (const std::string& candidate : candidates) {
        struct stat st;
        if (::lstat(candidate.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            continue;  // a link or a file of that name is not ours
        }
        // Without waiting: a lock held elsewhere means the folder is in use. The lock obtained
        // here is kept until the tree is gone.
        int fd = lockFolder(candidate, false);
        if (fd < 0) {
            continue;  // an installation in progress
        }
        RemoveFolderTree(candidate);
        ::close(fd);
        removed.push_back(candidate);
    }
    return removed;
}

// Does nothing for an empty path, which callers without a staging folder rely on. FTW_PHYS makes
// the walk unlink links rather than enter them. Failures are not reported.
void RemoveFolderTree(const std::string& path) {
    if (!path.empty()) {
        ::nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
}

}  // namespace Farrow
