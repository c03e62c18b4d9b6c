/*
 * Lists files or folders below a folder, normalises link text, and names extra log files. A
 * listing has two passes: listFolder walks the tree and gathers relative paths within fixed
 * limits, then VeskP_FindProductFiles stats each one and applies the caller's filters. A link is
 * unescaped and escaped again so that it can be compared with the library folder's own escaped
 * address; one that lies under that folder is cut down to its remainder and treated as a web
 * address. The functions that fill a path vector append to it without clearing it.
 */
#include "VeskP_LibraryFiles.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "VeskP_Log.h"
#include "VeskP_Paths.h"
#include "VeskU_Folders.h"

using VeskP_Internal::kMaxListingDepth;
using VeskP_Internal::kMaxListingEntries;

namespace {

// '%' is not in the set, so text that is already escaped would be escaped twice; VeskP_FixURL
// unescapes first for this reason.
bool isUnescaped(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::strchr("-_.!~*'();/?:@&=+$,#", c) != nullptr;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// Relative paths below `folder` in name order (a folder before its contents); linked folders
// are listed but not entered.
void listFolder(const std::string& folder, const std::string& relative, bool recursive, int depth,
                std::vector<std::string>& out) {
    std::string path = relative.empty() ? folder : folder + "/" + relative;
    DIR* dir = ::opendir(path.c_str());
    // A folder that is missing or cannot be read adds nothing, and the caller is not told.
    if (!dir) {
        return;
    }
    std::vector<std::string> names;
    while (struct dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            names.push_back(entry->d_name);
        }
    }
    ::closedir(dir);
    // readdir promises no order. The sort compares bytes, so "B" comes before "a".
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        // `out` is shared by the whole walk, so the limit counts entries of all levels together,
        // not those of one folder.
        if (out.size() >= kMaxListingEntries) {
            VeskP_NSLog("VeskP_FindProductFiles: more than %zu entries below %s; listing cut",
                        kMaxListingEntries, folder.c_str());
            return;
        }
        std::string entry = relative.empty() ? name : relative + "/" + name;
        out.push_back(entry);
        if (!recursive) {
            continue;
        }
        struct stat st;
        // lstat reports a linked folder as a link, not a folder, so a link pointing back up the
        // tree cannot make the walk go round in circles.
        if (::lstat((folder + "/" + entry).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            // The starting folder has depth 0. With a limit of 3, folders at depths 0, 1 and 2
            // would be read, and one at depth 3 would be listed but not opened.
            if (depth + 1 >= kMaxListingDepth) {
                VeskP_NSLog("VeskP_FindProductFiles: %s is nested too deeply; not entered",
                            entry.c_str());
                continue;
            }
            listFolder(folder, entry, recursive, depth + 1, out);
        }
    }
}

// A text shorter than the prefix simply compares unequal. An empty prefix matches everything, so
// VeskP_FixURL tests for that case separately.
bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

namespace VeskP_Internal {

// Fails on a byte above 127 and then leaves `out` untouched. A space, 0x20, becomes "%20": the
// high four bits give the 2, the low four the 0.
bool AddPercentEscapes(const std::string& text, std::string& out) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string escaped;
    for (unsigned char c : text) {
        if (c > 127) {
            return false;
        }
        if (isUnescaped(c)) {
            escaped += static_cast<char>(c);
        } else {
            escaped += '%';
            escaped += kHex[c >> 4];
            escaped += kHex[c & 15];
        }
    }
    out = escaped;
    return true;
}

bool RemovePercentEscapes(const std::string& text, std::string& out) {
    std::string plain;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c != '%') {
            if (c > 127) {
                return false;
            }
            plain += static_cast<char>(c);
            continue;
        }
        // Both digits must lie inside the text: "%2" has size 2, and 0 + 2 >= 2 rejects it.
        if (i + 2 >= text.size()) {
            return false;  // truncated escape
        }
        int high = hexValue(text[i + 1]);
        int low = hexValue(text[i + 2]);
        // A first digit above 7 would decode to more than 127, so "%C3" is refused just as a raw
        // byte of that value is.
        if (high < 0 || low < 0 || high > 7) {
            return false;
        }
        // "%2F" gives 2 * 16 + 15 = 47, which is '/'. Decoded text is not scanned again, so
        // "%2520" becomes "%20" and not a space.
        plain += static_cast<char>(high * 16 + low);
        i += 2;
    }
    out = plain;
    return true;
}

}  // namespace VeskP_Internal

void VeskP_FindProductFiles(const std::string& folder, const std::string& name,
                            const std::string& extension, std::vector<std::string>& paths,
                            bool recursive, bool supportedOnly, bool foldersOnly, bool namesOnly) {
    VeskP_Internal::GuardedVoid([&] {
        bool anyName = name.empty() || name == "*";
        bool anyExtension = extension.empty() || extension == "*";
        std::vector<std::string> entries;
        listFolder(folder, std::string(), recursive, 0, entries);
        for (const std::string& entry : entries) {
            std::string full = VeskP_PathAppendComponent(folder, entry, true);
            struct stat st;
            // stat follows links, unlike the lstat in listFolder, so a link is classed by what it
            // points to.
            if (::stat(full.c_str(), &st) != 0) {
                continue;  // a dangling link, or gone since the listing
            }
            bool isFolder = S_ISDIR(st.st_mode);
            // A call returns either folders or files, never both. The name, extension and type
            // filters below apply to files only, so every folder passes them.
            if (isFolder != foldersOnly) {
                continue;
            }
            if (!isFolder) {
                if (supportedOnly && !VeskU_IsFileTypeSupported(entry)) {
                    continue;
                }
                std::string last = VeskP_FileNameFromPath(entry);
                std::string stem = last;
                VeskP_FileRemoveExtension(stem);
                std::string dotted = VeskP_FileGetExtension(last);
                // The extension is compared without its dot, so callers pass "pdf" and not ".pdf".
                std::string bare = dotted.empty() ? dotted : dotted.substr(1);
                if ((!anyName && stem != name) || (!anyExtension && bare != extension)) {
                    continue;
                }
            }
            // Bare names lose their subfolder, so a recursive listing can return the same name
            // more than once.
            paths.push_back(namesOnly ? VeskP_FileNameFromPath(entry) : full);
        }
    });
}

std::string VeskP_FixURL(const std::string& url) {
    return VeskP_Internal::Guarded(std::string(), [&]() -> std::string {
        if (url.size() < 7) {
            return std::string();
        }
        std::string library = VeskU_GetUserLibraryFolderPath(std::string());
        std::string prefix;
        std::string escapedLibrary;
        // The prefix is escaped because it is compared with escaped text; a space in the library
        // path would otherwise prevent a match. A path with non-ASCII bytes cannot be escaped,
        // leaves the prefix empty, and links then come back merely normalised.
        if (!library.empty() && VeskP_Internal::AddPercentEscapes(library, escapedLibrary)) {
            prefix = "file://" + escapedLibrary;
        }
        std::string plain;
        std::string normalized;
        // Gives one spelling to equal links: "a b" and "a%20b" both end as "a%20b". Text that
        // either step refuses yields an empty result.
        if (!VeskP_Internal::RemovePercentEscapes(url, plain) ||
            !VeskP_Internal::AddPercentEscapes(plain, normalized)) {
            return std::string();
        }
        // Nobody signed in: no library folder, so no link can be one of ours.
        if (prefix.empty() || !startsWith(normalized, prefix)) {
            return normalized;
        }
        std::string rest = normalized;
        // Each search starts from the beginning, so a prefix formed by joining the text around a
        // removed one goes too. The loop ends because the prefix is not empty here and each erase
        // shortens the text.
        for (size_t at; (at = rest.find(prefix)) != std::string::npos;) {
            rest.erase(at, prefix.size());
        }
        static const char kTrim[] = " /:.,~";
        size_t first = rest.find_first_not_of(kTrim);
        // Only the ends are trimmed: "/notes." has its first kept character at 1 and its last at
        // 5, giving the 5 characters "notes".
        rest = first == std::string::npos
                   ? std::string()
                   : rest.substr(first, rest.find_last_not_of(kTrim) - first + 1);
        if (startsWith(rest, "http://")) {
            return rest;
        }
        std::string web = "http://" + rest;
        if (startsWith(web, "http://www.")) {
            return web;
        }
        // A remainder that passes through a .pdf or .epub name as if it were a folder is rejected.
        // The www test comes first, so such an address is kept even if it contains ".pdf/".
        if (web.find(".pdf/") != std::string::npos || web.find(".epub/") != std::string::npos) {
            return std::string();
        }
        return web;
    });
}

// The paths are only composed; nothing here checks that the files exist, so callers must expect
// some to be absent.
void VeskP_GetExtraLogPaths(std::vector<std::string>& paths) {
    VeskP_Internal::GuardedVoid([&] {
        std::string logs = VeskU_GetLogsFolderPath();
        paths.push_back(VeskP_PathAppendComponent(logs, "NSLog.txt", true));
        paths.push_back(
            VeskP_PathAppendComponent(VeskU_GetIndexFolderPath(), "QzIndexer_NSLog.txt", true));
        paths.push_back(VeskP_PathAppendComponent(logs, "Farrow_NSLog.txt", true));
        std::string helpers = VeskP_PathAppendComponent(
            VeskP_PathAppendComponent(VeskP_GetBaseAppDataPath(), g_strCompanyName, false),
            "Helper Apps", false);
        paths.push_back(VeskP_PathAppendComponent(helpers, "Quillon_NSLog.txt", true));
    });
}
