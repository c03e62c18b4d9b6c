/*
 * Reads and writes small files whole, moves, counts and deletes book files, and retries deletions
 * that failed. A path that could not be deleted goes onto the stored list under g_strDeadFiles;
 * VeskU_DeleteDeadFiles later takes that list, checks each path against the data and library
 * folders, and strikes off what is gone. The paths come from the folder functions, which give an
 * empty string for an EAN they refuse, so callers test for empty before they touch the disk.
 */
#include "VeskU_Files.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CriticalSection.h"
#include "File.h"
#include "Logger.h"
#include "RezaVadiz.h"
#include "VeskP_LibraryFiles.h"
#include "VeskP_Paths.h"
#include "VeskU_Folders.h"
#include "VeskU_GlueGlobals.h"
#include "VersionRecord.h"

namespace {

// One write may take just part of the text, so the loop goes on from where it stopped: of 10 bytes
// with 4 taken, the next call offers the 6 from offset 4. An interrupted call is repeated; an
// empty text succeeds without a write.
bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Uses lstat, so a link is described itself, and a link whose target is missing still exists here.
bool pathExists(const std::string& path, struct stat& status) {
    return ::lstat(path.c_str(), &status) == 0;
}

// Compares whole components, so "/a/../b" is caught at its second component while "/a/..b" passes.
bool hasDotDotComponent(const std::string& path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        if (path.compare(start, end - start, "..") == 0) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

// Empty when the path does not resolve, which isBelow and holds take as matching nothing.
std::string realFolder(const std::string& path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// A comparison of text alone. The character after the prefix must be a slash, unless the folder
// ends in one: "/lib" covers "/lib/x" but not "/library/x". The folder is not below itself.
bool isBelow(const std::string& path, const std::string& folder) {
    return !folder.empty() && path.size() > folder.size() &&
           path.compare(0, folder.size(), folder) == 0 &&
           (folder.back() == '/' || path[folder.size()] == '/');
}

// Where dead entries may lie: as written, and with every link resolved.
struct DeadFileRoots {
    // The two lists run in parallel; a root that does not resolve leaves an empty string in
    // resolved.
    std::vector<std::string> folders;
    std::vector<std::string> resolved;

    DeadFileRoots() {
        for (const std::string& folder :
             {VeskU_GetApplicationDataFolderPath(true), VeskU_GetMainLibraryFolderPath(false)}) {
            folders.push_back(folder);
            resolved.push_back(realFolder(folder));
        }
    }

    // Needs nothing on disk, so it can also judge a path that no longer exists.
    bool admits(const std::string& path) const {
        for (const std::string& folder : folders) {
            if (isBelow(path, folder)) {
                return true;
            }
        }
        return false;
    }

    // The folder holding the path, links resolved, is one of the roots or below one.
    bool holds(const std::string& path) const {
        // Just the parent is resolved, since a link as the last component is itself what gets
        // deleted. A link further up is followed: if /data/x leads to /other, the parent of
        // /data/x/f is /other, which is outside the roots.
        std::string parent = realFolder(VeskP_PathOnlyFromFullPath(path));
        for (const std::string& root : resolved) {
            // Equality is tested apart because isBelow is strict, and an entry may lie directly in
            // a root.
            if (!root.empty() && (parent == root || isBelow(parent, root))) {
                return true;
            }
        }
        return false;
    }
};

// Gone and refused entries leave the stored list; kept ones stay for a later run.
enum DeadOutcome { kDeadGone, kDeadKept, kDeadRefused };

DeadOutcome deleteDeadPath(const std::string& path, const DeadFileRoots& roots) {
    if (path.empty()) {
        return kDeadGone;
    }
    if (path[0] != '/' || hasDotDotComponent(path) || !roots.admits(path)) {
        return kDeadRefused;
    }
    struct stat status;
    if (!pathExists(path, status)) {
        return kDeadGone;
    }
    // Comes after the existence test: with its parent folder missing, a path would resolve to
    // nothing and be refused with a warning, although it is simply gone.
    if (!roots.holds(path)) {
        return kDeadRefused;
    }
    // The status is the link's own, so a link to a folder takes the unlink branch and the folder's
    // contents stay.
    bool deleted = S_ISDIR(status.st_mode) ? VeskP_DeleteDirectoryRecursive(path)
                                           : ::unlink(path.c_str()) == 0;
    // A failed deletion is checked once more, as something else may have removed the path
    // meanwhile.
    return deleted || !pathExists(path, status) ? kDeadGone : kDeadKept;
}

// For log lines: a stored path shown without control characters and at a bounded length.
std::string shown(const std::string& text) {
    std::string out = text.substr(0, 512);
    for (char& c : out) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and turn
        // into question marks, spoiling UTF-8 names.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            c = '?';
        }
    }
    return out;
}

// For the EAN 123 and "___.txt" this is 123___.txt in the index folder. An empty or refused EAN
// gives an empty path.
std::string pillPath(const std::string& ean, const char* suffix) {
    if (ean.empty() || !VeskU_IsSafeEan(ean, "cyanide pill")) {
        return std::string();
    }
    return VeskP_PathAppendComponent(VeskU_GetIndexFolderPath(), ean + suffix, true);
}

// The paths argument may be null when the number alone is wanted. The number is taken before the
// vector is moved out, and an empty folder name returns early with paths untouched.
int countFiles(const std::string& folder, const std::string& extension, bool recursive,
               std::vector<std::string>* paths) {
    if (folder.empty()) {
        return 0;
    }
    std::vector<std::string> found;
    VeskP_FindProductFiles(folder, std::string(), extension, found, recursive, true, false, false);
    int count = static_cast<int>(found.size());
    if (paths) {
        *paths = std::move(found);
    }
    return count;
}

}  // namespace

bool VeskU_WriteTextFile(const std::string& path, const std::string& text) {
    if (path.empty()) {
        return false;
    }
    // The temporary file lies in the target's own folder because rename cannot cross file systems;
    // mkostemp fills in the six X characters in place.
    std::string temporary = path + ".XXXXXX";
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // The data is flushed before the rename, so that after a crash the name does not point to a
    // file whose contents never reached the disk.
    bool written = writeAll(fd, text) && ::fsync(fd) == 0;
    // Closed whether or not the write succeeded, so the descriptor does not leak; an error
    // reported at this point also stops the rename.
    bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return !text.empty();
}

const char kVeskU_ExtrasFileOpening[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><docExtras version=\"2\">";

bool VeskU_IsCurrentExtrasText(const std::string& text) {
    // The array's size counts its terminating zero, hence the minus one. A text shorter than the
    // opening compares unequal.
    return text.compare(0, sizeof kVeskU_ExtrasFileOpening - 1, kVeskU_ExtrasFileOpening) == 0;
}

bool VeskU_IsCurrentExtrasFile(const std::string& path) {
    // Without O_NONBLOCK, opening a FIFO that has no writer would hang here; the S_ISREG test
    // below then turns such a file away.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    std::string opening(sizeof kVeskU_ExtrasFileOpening - 1, '\0');
    struct stat status;
    size_t done = 0;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        while (done < opening.size()) {
            const ssize_t n = ::read(fd, &opening[done], opening.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            done += static_cast<size_t>(n);
        }
    }
    ::close(fd);
    // Cut to what was really read, so a short or unreadable file fails the comparison.
    opening.resize(done);
    return VeskU_IsCurrentExtrasText(opening);
}

bool VeskU_ReadFileWithin(const std::string& path, uint64_t maxBytes, std::string& text) {
    text.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    struct stat status;
    // Type and size are asked of the open descriptor, so they belong to the very file that is
    // read, even if the path is replaced meanwhile.
    bool ok = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
              static_cast<uint64_t>(status.st_size) <= maxBytes;
    if (ok) {
        // The size is fixed here: bytes appended to the file after the fstat are not read.
        text.resize(static_cast<size_t>(status.st_size));
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = ::read(fd, &text[done], text.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                ok = n == 0;  // a file cut meanwhile: what was there
                break;
            }
            done += static_cast<size_t>(n);
        }
        text.resize(done);
    }
    ::close(fd);
    if (!ok) {
        text.clear();
    }
    return ok;
}

std::string VeskU_ReadTextFile(const std::string& path) {
    std::string text;
    struct stat status;
    // The second stat finds out why the read failed; just the oversized case is logged, and the
    // others return an empty text silently.
    if (!VeskU_ReadFileWithin(path, kVeskU_MaxTextFile, text) &&
        ::stat(path.c_str(), &status) == 0 &&
        static_cast<uint64_t>(status.st_size) > kVeskU_MaxTextFile) {
        QZ_LOG("GLUE", QZUtil::kLogLevel_Error, "Not reading %s: %lld bytes is too large",
               shown(path).c_str(), static_cast<long long>(status.st_size));
    }
    return text;
}

// Follows links. A file of 5 GiB gives 0xFFFFFFFF, while 0 stands for an empty file as well as for
// a failure.
uint32_t GetFileSizeInBytes(const std::string& path) {
    struct stat status;
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return 0;
    }
    return status.st_size > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(status.st_size);
}

bool MoveFiles(const std::string& fromFolder, const std::string& toFolder) {
    if (!VeskP_PathIsDirectory(fromFolder)) {
        return false;
    }
    std::vector<std::string> files;
    VeskP_FindProductFiles(fromFolder, std::string(), std::string(), files, false, true, false,
                           false);
    for (const std::string& file : files) {
        std::string target =
            VeskP_PathAppendComponent(toFolder, VeskP_FileNameFromPath(file), true);
        // Never over a file of the target: both stay.
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
            continue;
        }
        // EXDEV means the folders lie on different file systems, where a rename is impossible. The
        // source is removed after a successful copy, so a failed one loses nothing.
        if (errno == EXDEV && QZUtil::File::copyFile(file.c_str(), target.c_str(), true)) {
            ::unlink(file.c_str());
        }
    }
    // True does not mean that everything moved: files that failed or whose name was taken are
    // still in fromFolder.
    return true;
}

void VeskU_WriteIndexingCyanidePill(const std::string& ean) {
    std::string path = pillPath(ean, "___.txt");
    if (!path.empty()) {
        VeskU_WriteTextFile(path, ean);
    }
}

bool VeskU_IsIndexingCyanidePillPresent(const std::string& ean) {
    std::string shortPill = pillPath(ean, "__.txt");
    // An empty path means the EAN was refused, so the second pillPath call below works with an
    // accepted one.
    if (shortPill.empty()) {
        return false;
    }
    ::unlink(shortPill.c_str());
    return QZUtil::File::exists(pillPath(ean, "___.txt").c_str());
}

void VeskU_WriteSignOutPill() {
    VeskU_WriteTextFile(GetSignOutPillPath(), "signed out");
}

bool VeskU_GetStringValueArray(const std::string& key, std::list<std::string>& values,
                               bool secure) {
    return VeskCC_GetValuesForKey(key, values, secure) == kReturnCode_OK;
}

// A list that cannot be read counts as not holding the value, which is then added. The result
// tells of earlier presence, not of whether the store took the value.
bool VeskU_AddToStringValueArray(const std::string& key, const std::string& value, bool secure) {
    std::list<std::string> values;
    if (VeskU_GetStringValueArray(key, values, secure)) {
        for (const std::string& each : values) {
            if (each == value) {
                return true;
            }
        }
    }
    VeskCC_AddValueForKey(key, value, secure);
    return false;
}

void RemoveValueFromStringValueArray(const std::string& key, const std::string& value) {
    VeskCC_DeleteKeyValuePair(key, value);
}

void VeskU_DeleteDeadFiles() {
    std::list<std::string> dead;
    VeskU_GetStringValueArray(g_strDeadFiles, dead, false);
    if (dead.empty()) {
        return;
    }
    if (dead.size() > kVeskU_DeadFilesPerRun) {
        QZ_LOG("GLUE", QZUtil::kLogLevel_Warn, "%zu dead files: %zu now, the rest later",
               dead.size(), kVeskU_DeadFilesPerRun);
        // With 25000 entries, the first 10000 are handled now and the other 15000 stay in the
        // store.
        dead.resize(kVeskU_DeadFilesPerRun);
    }
    DeadFileRoots roots;
    // Collected under the lock and struck off the stored list after it is released, so the kit
    // does not wait for the store updates.
    std::vector<std::string> gone;
    {
        VeskU_GlobalLock kit;  // deletions keep clear of the kit's own file work
        for (const std::string& path : dead) {
            switch (deleteDeadPath(path, roots)) {
                case kDeadRefused:
                    QZ_LOG(
                        "GLUE", QZUtil::kLogLevel_Warn,
                        "Dead file entry \"%s\" is not below the data or library folder: dropped",
                        shown(path).c_str());
                    // Refused entries are struck off too; otherwise each run would meet them and
                    // warn again.
                    gone.push_back(path);
                    break;
                case kDeadGone:
                    gone.push_back(path);
                    break;
                case kDeadKept:
                    break;
            }
        }
    }
    for (const std::string& path : gone) {
        RemoveValueFromStringValueArray(g_strDeadFiles, path);
    }
}

void VeskU_DeleteStuffIndexerCreated(const std::string& ean) {
    if (ean.empty() || !VeskU_IsSafeEan(ean, __func__)) {
        return;
    }
    for (const std::string& file :
         {VeskU_GenerateIndexFilePath(ean), VeskU_GenerateExtrasFilePath(ean)}) {
        // An entry made for a file that did not exist does no harm: VeskU_DeleteDeadFiles finds
        // the path missing and removes the entry.
        if (!QZUtil::File::deleteFile(file.c_str())) {
            VeskU_AddToStringValueArray(g_strDeadFiles, file, false);
        }
    }
    // What readers recorded of the index goes with it (nothing reads one without its index).
    QzIndexer::RemoveVersionRecord(VeskU_GenerateIndexFilePath(ean));
    // Asking for this path also makes the folder, so there is normally one to delete even for a
    // book without thumbs.
    std::string thumbs = VeskU_GetThumbsFolderPath(ean);
    if (!VeskP_DeleteDirectoryRecursive(thumbs)) {
        VeskU_AddToStringValueArray(g_strDeadFiles, thumbs, false);
    }
    // The record of a failed build and a marker a killed build left say nothing of a book that
    // is gone, or of its file's new content: the next build starts afresh. The pill stays.
    ::unlink(VeskU_GenerateIndexFailureFilePath(ean).c_str());
    ::unlink(VeskU_GenerateIndexingMarkerFilePath(ean).c_str());
}

int VeskU_SideloadedFileCount() {
    // Without a user, GetSideloadedSubFolderPath falls back to the main library folder, and the
    // recursive count would take in the books of other accounts.
    if (VeskU_GetUserLibraryFolderPath(std::string()).empty()) {
        return 0;
    }
    return countFiles(GetSideloadedSubFolderPath(std::string()), std::string(), true, nullptr);
}

int VeskU_IndexFileCount() {
    return countFiles(VeskU_GetIndexFolderPath(), "qzx", true, nullptr);
}

int VeskU_DownloadedFileCount() {
    // Not recursive, which leaves out the sideloaded folder inside the user's folder.
    return countFiles(VeskU_GetUserLibraryFolderPath(std::string()), std::string(), false, nullptr);
}

int VeskU_GetUserLibraryFolderContents(std::vector<std::string>& paths) {
    // Emptied first, because countFiles returns without touching the vector when there is no user
    // folder.
    paths.clear();
    return countFiles(VeskU_GetUserLibraryFolderPath(std::string()), std::string(), false, &paths);
}
