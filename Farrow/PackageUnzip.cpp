/*
 * Unpacks a zip archive in two passes over its directory. listEntries walks it first and turns
 * each record into a checked Entry, so one refused entry ends the call before anything is written.
 * UnzipPackage then walks the archive again in step with that list and gives each entry to an
 * Unpacker, which writes files and remembers the folders it made. finishFolders comes last and
 * sets the folders' modes.
 */
#include "PackageUnzip.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unzip.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace Farrow {

namespace {

constexpr unsigned kMadeOnUnix = 3;
// Applied to an entry's Unix bits: 04777 becomes 0755 and 0664 becomes 0644.
constexpr mode_t kPermissionMask = 0755;  // no set-id, no write for group or others

// One record of the archive's directory. size is what the directory states, and copyOut holds the
// inflated data to it; mode counts only when hasMode is set.
struct Entry {
    std::string name;  // without a trailing slash
    bool folder = false;
    bool hasMode = false;
    mode_t mode = 0;
    std::uint64_t size = 0;
};

ReturnCode refused(const std::string& why) {
    ReturnCode rc(kReturnCode_MiniZipException, __FILE__, __LINE__);
    rc.m_info = why;
    return rc;
}

ReturnCode ok() {
    return ReturnCode(kReturnCode_OK, std::string(), -1);
}

// Relative, with plain components only (the shared name checks come first).
bool plainRelativeName(const std::string& name, std::string& why) {
    if (name[0] == '/') {
        why = "an absolute name";
        return false;
    }
    if (name.find('\\') != std::string::npos) {
        why = "a backslash";
        return false;
    }
    size_t start = 0;
    // The test is <= so that an empty last component is seen: in "a/" the second component starts
    // at 2, the size of the name, and is refused. An empty name is refused the same way.
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        std::string part = name.substr(start, end == std::string::npos ? end : end - start);
        if (part.empty() || part == "." || part == "..") {
            why = part.empty() ? "an empty path component" : "a \"" + part + "\" component";
            return false;
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return true;
}

struct ZipCloser {
    void operator()(void* zip) const { unzClose(zip); }
};

ReturnCode readEntry(unzFile zip, const UnzipLimits& limits, QZUtil::ZipBudget& budget,
                     Entry& entry) {
    unz_file_info64 info;
    // One byte more than the limit is offered for the name and one more stays zero: with a limit
    // of 10 the buffer has 12 bytes, and a 50-byte name comes out as 11.
    std::vector<char> name(limits.maxNameBytes + 2, '\0');
    int status =
        unzGetCurrentFileInfo64(zip, &info, name.data(), name.size() - 1, nullptr, 0, nullptr, 0);
    if (status != UNZ_OK) {
        return refused("unreadable archive directory (" + std::to_string(status) + ")");
    }
    // A name past the buffer keeps one byte too many, which the length check refuses.
    std::string text(name.data(), std::min<size_t>(info.size_filename, name.size() - 1));
    std::string fault = QZUtil::ZipNameFault(text, limits);
    if (!fault.empty()) {
        return refused("an entry with " + fault + ": " + text.substr(0, 256));
    }
    if (info.flag & 1) {
        return refused("an encrypted entry: " + text);
    }
    // The trailing slash marks a folder and is taken off, so "a/" and "a" are one name to the
    // duplicate check.
    entry.folder = !text.empty() && text.back() == '/';
    if (entry.folder) {
        text.pop_back();
    }
    std::string why;
    if (!plainRelativeName(text, why)) {
        return refused("an entry with " + why + ": " + text);
    }
    entry.name = text;
    entry.size = info.uncompressed_size;
    // The high byte of version names the system that made the entry; the mode in the upper half of
    // external_fa is used only for Unix. There 0x81ED0000 gives 0100755, a regular file with 0755.
    if ((info.version >> 8) == kMadeOnUnix && (info.external_fa >> 16) != 0) {
        mode_t unixMode = static_cast<mode_t>(info.external_fa >> 16);
        switch (unixMode & S_IFMT) {
            case S_IFDIR:
                entry.folder = true;
                break;
            case S_IFREG:
            case 0:
                break;
            case S_IFLNK:
                return refused("a symbolic link: " + text);
            default:
                return refused("a special file: " + text);
        }
        entry.hasMode = true;
        entry.mode = unixMode & kPermissionMask;
    }
    if (entry.folder && entry.size != 0) {
        return refused("a folder entry with contents: " + text);
    }
    fault = budget.admit(info.compressed_size, entry.size);
    if (!fault.empty()) {
        return refused(fault + ": " + text);
    }
    return ok();
}

// Every entry, checked, in the archive's order.
ReturnCode listEntries(unzFile zip, const UnzipLimits& limits, std::vector<Entry>& entries) {
    QZUtil::ZipBudget budget(limits);
    std::set<std::string> names;
    int status = unzGoToFirstFile(zip);
    while (status == UNZ_OK) {
        Entry entry;
        ReturnCode rc = readEntry(zip, limits, budget, entry);
        if (rc.failed()) {
            return rc;
        }
        // A folder may be listed again, since folderFor skips one it has made. A folder named like
        // an earlier file passes here too and fails at mkdir instead.
        if (!names.insert(entry.name).second && !entry.folder) {
            return refused("a name given twice: " + entry.name);
        }
        entries.push_back(entry);
        status = unzGoToNextFile(zip);
    }
    if (status != UNZ_END_OF_LIST_OF_FILE) {
        return refused("unreadable archive directory (" + std::to_string(status) + ")");
    }
    return ok();
}

// Writes entries below m_folder. m_made holds the folders this object created itself, and m_modes
// the modes for those that have entries of their own; finishFolders joins the two.
class Unpacker {
  public:
    Unpacker(unzFile zip, const std::string& folder) : m_zip(zip), m_folder(folder) {}

    // Makes each folder along the name that is not in m_made, outermost first. For the file
    // "a/b/c.txt" end is 3: the loop makes "a", then "a/b", and stops. With includeLast the whole
    // name is a folder. mkdir fails on a path that already exists, so a folder not made here is
    // never taken over.
    ReturnCode folderFor(const std::string& name, bool includeLast) {
        size_t end = includeLast ? name.size() : name.rfind('/');
        if (end == std::string::npos || end == 0) {
            return ok();
        }
        for (size_t at = name.find('/');; at = name.find('/', at + 1)) {
            std::string part = name.substr(0, std::min(at, end));
            if (m_made.insert(part).second) {
                std::string path = m_folder + "/" + part;
                if (::mkdir(path.c_str(), 0700) != 0) {
                    return fromErrno("cannot make the folder " + part);
                }
            }
            if (at == std::string::npos || at >= end) {
                return ok();
            }
        }
    }

    ReturnCode file(const Entry& entry) {
        ReturnCode rc = folderFor(entry.name, false);
        if (rc.failed()) {
            return rc;
        }
        // A folder may have been made only because another file lies in it, with no entry of its
        // own for the duplicate check to find.
        if (m_made.count(entry.name)) {
            return refused("a file and a folder of one name: " + entry.name);
        }
        int status = unzOpenCurrentFile(m_zip);
        if (status != UNZ_OK) {
            return refused("cannot open the entry " + entry.name + " (" + std::to_string(status) +
                           ")");
        }
        std::string path = m_folder + "/" + entry.name;
        // O_EXCL makes the open fail when the name is already there, so nothing is overwritten.
        // The file stays private to the owner until its contents are complete.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            unzCloseCurrentFile(m_zip);
            return fromErrno("cannot write " + entry.name);
        }
        rc = copyOut(entry, fd);
        // Closing after the last byte is where minizip compares the checksum, so a damaged entry
        // can show up only here.
        status = unzCloseCurrentFile(m_zip);
        if (!rc.failed() && status != UNZ_OK) {
            rc =
                refused("the entry " + entry.name + " is damaged (" + std::to_string(status) + ")");
        }
        // fchmod is not subject to the umask, so 0644 is what the file gets. The owner keeps read
        // and write: 0555 becomes 0755.
        mode_t mode = entry.hasMode ? (entry.mode | 0600) : 0644;
        if (!rc.failed() && (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0)) {
            rc = fromErrno("cannot finish " + entry.name);
        }
        if (::close(fd) != 0 && !rc.failed()) {
            rc = fromErrno("cannot finish " + entry.name);
        }
        return rc;
    }

    // Only noted here, as files may still have to go into the folder. For a name listed twice the
    // last mode counts.
    void rememberFolderMode(const Entry& entry) {
        m_modes[entry.name] = entry.hasMode ? (entry.mode | 0700) : 0755;
    }

    // Folders get their modes last, deepest first, so none is closed to writing too early.
    ReturnCode finishFolders() {
        std::vector<std::string> made(m_made.begin(), m_made.end());
        // A parent's path is shorter than that of anything inside it, so "a/b" comes before "a".
        std::sort(made.begin(), made.end(),
                  [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
        for (const std::string& name : made) {
            auto it = m_modes.find(name);
            // A folder without an entry of its own was made only for something inside it and gets
            // 0755.
            mode_t mode = it == m_modes.end() ? 0755 : it->second;
            std::string path = m_folder + "/" + name;
            int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            bool done = fd >= 0 && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
            if (fd >= 0) {
                ::close(fd);
            }
            if (!done) {
                return fromErrno("cannot finish the folder " + name);
            }
        }
        return ok();
    }

  private:
    ReturnCode copyOut(const Entry& entry, int fd) {
        std::vector<char> buffer(1 << 16);
        std::uint64_t written = 0;
        for (;;) {
            int n = unzReadCurrentFile(m_zip, buffer.data(), static_cast<unsigned>(buffer.size()));
            if (n < 0) {
                return refused("the entry " + entry.name + " is damaged (" + std::to_string(n) +
                               ")");
            }
            if (n == 0) {
                break;
            }
            written += static_cast<unsigned>(n);
            if (written > entry.size) {
                return refused("the entry " + entry.name + " is longer than it says");
            }
            // write may take fewer bytes than asked, so the rest is offered again; an interrupted
            // call is repeated.
            for (int done = 0; done < n;) {
                ssize_t w = ::write(fd, buffer.data() + done, static_cast<size_t>(n - done));
                if (w < 0 && errno == EINTR) {
                    continue;
                }
                if (w <= 0) {
                    return fromErrno("cannot write " + entry.name);
                }
                done += static_cast<int>(w);
            }
        }
        if (written != entry.size) {
            return refused("the entry " + entry.name + " is shorter than it says");
        }
        return ok();
    }

    static ReturnCode fromErrno(const std::string& why) {
        ReturnCode rc = ReturnCode::GetReturnCodeFromErrno(errno, kReturnCode_GenericStdCError,
                                                           __FILE__, __LINE__);
        rc.m_info = why;
        return rc;
    }

    unzFile m_zip;
    std::string m_folder;
    std::set<std::string> m_made;
    std::map<std::string, mode_t> m_modes;
};

}  // namespace

ReturnCode UnzipPackage(const std::string& zipPath, const std::string& folder,
                        const UnzipLimits& limits) {
    std::unique_ptr<void, ZipCloser> zip(unzOpen64(zipPath.c_str()));
    if (!zip) {
        return refused("not a zip archive: " + zipPath);
    }
    std::vector<Entry> entries;
    ReturnCode rc = listEntries(zip.get(), limits, entries);
    if (rc.failed()) {
        return rc;
    }
    Unpacker unpacker(zip.get(), folder);
    int status = unzGoToFirstFile(zip.get());
    for (const Entry& entry : entries) {
        // The list and the archive's cursor move together, so the current entry in the archive is
        // the one the list describes. A directory that ends sooner than in the first pass stops
        // here.
        if (status != UNZ_OK) {
            return refused("the archive changed while it was read");
        }
        if (entry.folder) {
            rc = unpacker.folderFor(entry.name, true);
            unpacker.rememberFolderMode(entry);
        } else {
            rc = unpacker.file(entry);
        }
        if (rc.failed()) {
            return rc;
        }
        status = unzGoToNextFile(zip.get());
    }
    return unpacker.finishFolders();
}

}  // namespace Farrow
