/*
 * Finds, starts and ends programs through /proc, posix_spawn and signals, guards single instances
 * with a lock file, and moves items to the Trash. A running process counts as an application when
 * the path of its executable lies in a bundle, whose identifier comes from a cache shared by all
 * threads. LaunchApplication resolves a bundle to its executable and leaves the start to
 * LaunchProgram. SingleInstanceLock holds an flock for as long as its descriptor is open, and
 * LockHolder finds the owner from outside by device and inode. Failures come back as a ReturnCode
 * with a readable m_info.
 */
#include "Applications.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "Bundle.h"
#include "Logger.h"

extern char** environ;

namespace QZPlatform {

namespace {

ReturnCode ok() {
    return ReturnCode(kReturnCode_OK, std::string(), -1);
}

ReturnCode fromErrno(int number, const std::string& info, const char* file, int line) {
    ReturnCode rc =
        ReturnCode::GetReturnCodeFromErrno(number, kReturnCode_GenericStdCError, file, line);
    rc.m_info = info;
    return rc;
}

std::string readLink(const std::string& path) {
    char buffer[PATH_MAX];
    // readlink adds no terminating zero, so the string is built from the returned length. A
    // failure gives an empty string.
    ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// The state letter of /proc/<pid>/stat ('R', 'S', 'Z', ...), or 0 when unreadable.
char processState(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) {
        return 0;
    }
    size_t close = line.rfind(')');  // the command name may hold blanks and parentheses
    if (close == std::string::npos || close + 2 >= line.size()) {
        return 0;
    }
    // In "12 (a b) S 1" the last parenthesis is at index 7 and the state letter at 9.
    return line[close + 2];
}

bool ownLiveProcess(pid_t pid) {
    struct stat st;
    // Processes of other users are left out by comparing the owner of the /proc folder with the
    // effective user.
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0 || st.st_uid != ::geteuid()) {
        return false;
    }
    char state = processState(pid);
    // A zombie keeps its /proc entry until its parent waits for it, so it counts as ended. State 0
    // covers a process that vanished after the stat.
    return state != 0 && state != 'Z' && state != 'X';
}

// Bundle identifiers by bundle path, read again when the Info.plist changes.
class IdentifierCache {
  public:
    std::string identifierOf(const std::string& bundlePath) {
        struct stat st;
        std::string plist = bundlePath + "/Contents/Info.plist";
        // The stat comes before the read: a plist replaced in between is stored under its old time
        // and size, and so is read again on the next call.
        if (::stat(plist.c_str(), &st) != 0) {
            return std::string();
        }
        // Held during the read of the bundle too, so other threads wait rather than read the same
        // plist twice.
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_entries.find(bundlePath);
        if (it != m_entries.end() && it->second.mtime.tv_sec == st.st_mtim.tv_sec &&
            it->second.mtime.tv_nsec == st.st_mtim.tv_nsec && it->second.size == st.st_size) {
            return it->second.identifier;
        }
        Bundle bundle;
        // A bundle that cannot be opened is cached as an empty identifier and not tried again
        // until its plist changes.
        std::string identifier =
            Bundle::open(bundlePath, bundle).failed() ? std::string() : bundle.identifier();
        // Bounds the memory: once 257 paths are held, the next miss empties the map and starts
        // over.
        if (m_entries.size() > 256) {
            m_entries.clear();
        }
        m_entries[bundlePath] = Entry{st.st_mtim, st.st_size, identifier};
        return identifier;
    }

  private:
    struct Entry {
        struct timespec mtime;
        off_t size;
        std::string identifier;
    };
    std::mutex m_mutex;
    std::map<std::string, Entry> m_entries;
};

IdentifierCache& identifiers() {
    // Never freed, so threads still running at program exit can go on using it.
    static IdentifierCache* cache = new IdentifierCache();
    return *cache;
}

std::string percentEncodePath(const std::string& path) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type keeps isalnum defined and the shift in range for bytes above 127. A blank,
    // 0x20, becomes "%20"; slashes stay, as they separate folders.
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives ".".
std::string parentOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A path ending in a slash gives an empty name, which MoveToTrash refuses.
std::string baseName(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The top folder of the file system that holds `folder` (a canonical path).
std::string mountTop(const std::string& folder, dev_t device) {
    std::string top = folder;
    while (top != "/") {
        std::string up = parentOf(top);
        struct stat st;
        // A parent on another device means that top is the mount point: with a disk mounted at
        // /media/disk, /media/disk/a stops at /media/disk.
        if (::stat(up.c_str(), &st) != 0 || st.st_dev != device) {
            break;
        }
        top = up;
    }
    return top;
}

bool makeFolder(const std::string& path) {
    // A name that exists already counts as made, so two processes may build the same path at once.
    // On failure errno is left for the caller's message.
    return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

bool makeFolders(const std::string& path) {
    // For "/a/b/c" the parts are "/" (skipped), "/a" and "/a/b"; the whole path is made after the
    // loop.
    for (size_t at = 1; at != std::string::npos; at = path.find('/', at + 1)) {
        std::string part = path.substr(0, at);
        if (!part.empty() && part != "/" && !makeFolder(part)) {
            return false;
        }
    }
    return makeFolder(path);
}

// "name", "stem.2.ext", "stem.3.ext", ...
std::string numberedName(const std::string& name, int n) {
    if (n == 1) {
        return name;
    }
    // "a.txt" with 2 gives "a.2.txt". Without a dot, or with just a leading one, the number goes
    // last: ".profile.2".
    size_t dot = name.find_last_of('.');
    if (dot == std::string::npos || dot == 0) {
        return name + "." + std::to_string(n);
    }
    return name.substr(0, dot) + "." + std::to_string(n) + name.substr(dot);
}

}  // namespace

// An empty bundleIdentifier selects every bundled application. The result is a snapshot: a listed
// process may have ended by the time the caller uses its pid.
std::vector<RunningApplication> RunningApplications(const std::string& bundleIdentifier) {
    std::vector<RunningApplication> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) {
        return found;
    }
    while (struct dirent* entry = ::readdir(proc)) {
        const char* name = entry->d_name;
        // /proc also holds entries that are not processes, such as "self" and "meminfo".
        if (!std::isdigit(static_cast<unsigned char>(name[0]))) {
            continue;
        }
        char* end = nullptr;
        long number = ::strtol(name, &end, 10);
        if (*end != '\0' || number <= 0) {
            continue;
        }
        pid_t pid = static_cast<pid_t>(number);
        if (!ownLiveProcess(pid)) {
            continue;
        }
        std::string executable = readLink("/proc/" + std::to_string(pid) + "/exe");
        std::string bundlePath = Bundle::bundlePathOfExecutable(executable);
        if (bundlePath.empty()) {
            continue;  // not bundled, or its executable was deleted (" (deleted)" suffix)
        }
        std::string identifier = identifiers().identifierOf(bundlePath);
        if (identifier.empty() || (!bundleIdentifier.empty() && identifier != bundleIdentifier)) {
            continue;
        }
        found.push_back(RunningApplication{pid, identifier, bundlePath, executable});
    }
    ::closedir(proc);
    // readdir promises no order, so sorting gives callers a stable one.
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.pid < b.pid; });
    return found;
}

// Also false for a live process of another user and for a zombie.
bool IsProcessRunning(pid_t pid) {
    return pid > 0 && ownLiveProcess(pid);
}

// Starts a program detached from this one: own session, empty standard input, default signals.
// With search the program is looked up in PATH. Success means that it was started, not that it is
// still running.
ReturnCode LaunchProgram(const std::string& program, const std::vector<std::string>& args,
                         pid_t* pid, bool search) {
    std::vector<char*> argv;
    // posix_spawn wants non-const pointers but does not write to the strings. They point into
    // program and args, which outlive the call.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; e && *e; ++e) {
        // The variable is kept from the child, which would otherwise inherit this process's value.
        // The 15 characters include the equals sign, so longer names that begin alike are passed
        // on.
        if (strncmp(*e, "QZ_MAIN_BUNDLE=", 15) != 0) {
            envp.push_back(*e);
        }
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Standard output and error stay shared with this process; descriptors from 3 up are closed so
    // that no file, socket or lock leaks into the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    // Blocked and ignored signals survive an exec, so both are reset; otherwise the child might
    // not react to SIGTERM.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // The mask and the default set above take effect only with their flags given here.
    posix_spawnattr_setflags(&attr,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t child = -1;
    int error =
        search ? posix_spawnp(&child, program.c_str(), &actions, &attr, argv.data(), envp.data())
               : posix_spawn(&child, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number itself and need not set errno.
    if (error != 0) {
        ReturnCode rc = fromErrno(error, "cannot start " + program, __FILE__, __LINE__);
        rc.Log("Platform", QZUtil::kLogLevel_Error);
        return rc;
    }
    // Waits for the child so that it does not stay a zombie, which matters to a long-running
    // parent. The exit status is dropped, and since it is collected here, a caller cannot count on
    // waiting for the pid itself.
    std::thread([child] {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    if (pid) {
        *pid = child;
    }
    return ok();
}

ReturnCode LaunchApplication(const std::string& bundlePath, const std::vector<std::string>& args,
                             pid_t* pid) {
    Bundle bundle;
    ReturnCode rc = Bundle::open(bundlePath, bundle);
    if (rc.failed()) {
        return rc;
    }
    std::string executable = bundle.executablePath();
    if (executable.empty()) {
        ReturnCode bad(kReturnCode_NotFoundException, __FILE__, __LINE__);
        bad.m_info = "no CFBundleExecutable in " + bundle.path();
        return bad;
    }
    // The bundle names its executable by path, so PATH is not searched.
    return LaunchProgram(executable, args, pid, false);
}

bool TerminateApplication(pid_t pid) {
    // kill takes 0 as the own process group and -1 as every process it may signal, hence the
    // check. True means that the signal was sent, not that the process has ended.
    return pid > 0 && ::kill(pid, SIGTERM) == 0;
}

bool ForceTerminateApplication(pid_t pid) {
    // SIGKILL cannot be caught, so the program gets no chance to save or clean up.
    return pid > 0 && ::kill(pid, SIGKILL) == 0;
}

SingleInstanceLock::~SingleInstanceLock() {
    release();
}

// Tries once without waiting. An object that already holds a lock answers OK without looking at
// path, so release it before locking another file.
ReturnCode SingleInstanceLock::acquire(const std::string& path) {
    if (m_fd >= 0) {
        return ok();
    }
    // The lock belongs to the open file, so a descriptor inherited through an exec would keep it
    // held after this process ends; O_CLOEXEC prevents that. O_NOFOLLOW refuses a symbolic link as
    // the lock file.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return fromErrno(errno, "cannot open the lock file " + path, __FILE__, __LINE__);
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, as close may change errno.
        int saved = errno;
        ::close(fd);
        if (saved == EWOULDBLOCK) {
            ReturnCode busy(kReturnCode_PendingOperationException, __FILE__, __LINE__);
            busy.m_info = "another process holds " + path;
            return busy;
        }
        return fromErrno(saved, "cannot lock " + path, __FILE__, __LINE__);
    }
    m_fd = fd;
    return ok();
}

ReturnCode SingleInstanceLock::acquireWaiting(const std::string& path,
                                              const std::function<void(pid_t)>& waiting) {
    ReturnCode rc = acquire(path);
    // Only a busy lock is worth waiting for; success and other errors go straight back.
    if (rc != kReturnCode_PendingOperationException) {
        return rc;
    }
    if (waiting) {
        // Called once, before the thread blocks. The pid is -1 when no holder is found, for
        // instance because it has just let go.
        waiting(LockHolder(path));
    }
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return fromErrno(errno, "cannot open the lock file " + path, __FILE__, __LINE__);
    }
    while (::flock(fd, LOCK_EX) != 0) {
        // A signal handler may interrupt the wait, which then simply starts again.
        if (errno != EINTR) {
            int saved = errno;
            ::close(fd);
            return fromErrno(saved, "cannot lock " + path, __FILE__, __LINE__);
        }
    }
    m_fd = fd;
    return ok();
}

void SingleInstanceLock::release() {
    if (m_fd >= 0) {
        ::close(m_fd);  // closing drops the lock
        // Makes a second release, or the destructor after one, do nothing. The file stays on disk,
        // so that later processes lock the same inode.
        m_fd = -1;
    }
}

pid_t LockHolder(const std::string& path) {
    struct stat file;
    if (::stat(path.c_str(), &file) != 0) {
        return -1;
    }
    // "1: FLOCK  ADVISORY  WRITE 19227 fe:00:10954466 0 EOF"; a waiter's line has "->" second.
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, where;
        long pid = -1;
        // A waiter's line has "->" in the place of kind and so drops out here.
        if (!(fields >> number >> kind >> mode >> access >> pid >> where) || kind != "FLOCK" ||
            access != "WRITE" || pid <= 0) {
            continue;
        }
        unsigned long high = 0, low = 0;
        unsigned long long inode = 0;
        // Device numbers are hexadecimal and the inode is decimal: "fe:00:10954466" gives 254, 0
        // and 10954466.
        if (std::sscanf(where.c_str(), "%lx:%lx:%llu", &high, &low, &inode) != 3) {
            continue;
        }
        if (high == major(file.st_dev) && low == minor(file.st_dev) &&
            inode == static_cast<unsigned long long>(file.st_ino)) {
            return static_cast<pid_t>(pid);
        }
    }
    return -1;
}

std::string InstanceBusName(const std::string& identifier, const std::string& lockPath) {
    const std::string folder = parentOf(lockPath);
    // Resolving the folder gives the same name for one lock file reached by different paths. Just
    // the folder is resolved, so the file need not exist yet; if that fails, the folder is used as
    // written.
    char* real = ::realpath(folder.c_str(), nullptr);
    const std::string text = (real ? std::string(real) : folder) + "/" + baseName(lockPath);
    ::free(real);
    std::uint64_t hash = 1469598103934665603ull;  // FNV-1a
    for (unsigned char c : text) {
        hash = (hash ^ c) * 1099511628211ull;
    }
    char tag[24];
    // ".L" and 16 digits make 18 characters, which fit the buffer with the closing zero.
    std::snprintf(tag, sizeof tag, ".L%016llx", static_cast<unsigned long long>(hash));
    return identifier + tag;
}

std::string TrashFolder() {
    const char* data = ::getenv("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is ignored and the folder under HOME is used.
    if (data && data[0] == '/') {
        return std::string(data) + "/Trash";
    }
    const char* home = ::getenv("HOME");
    return std::string(home ? home : "") + "/.local/share/Trash";
}

bool IsInTrash(const std::string& path) {
    // The closing slash keeps a sibling such as "Trash2" from matching. The second test finds the
    // ".Trash-<uid>" folders of other file systems. Both compare text and resolve no links.
    std::string trash = TrashFolder() + "/";
    return path.compare(0, trash.size(), trash) == 0 || path.find(".Trash") != std::string::npos;
}

ReturnCode MoveToTrash(const std::string& path, std::string* trashedAs) {
    struct stat item;
    // lstat looks at a symbolic link itself, so a link is moved and not its target, and a dangling
    // one can be moved too.
    if (path.empty() || ::lstat(path.c_str(), &item) != 0) {
        return fromErrno(path.empty() ? ENOENT : errno, "nothing to move to the Trash at " + path,
                         __FILE__, __LINE__);
    }
    std::string name = baseName(path);
    if (name.empty() || name == "." || name == "..") {
        return fromErrno(EINVAL, "cannot move " + path + " to the Trash", __FILE__, __LINE__);
    }
    char resolved[PATH_MAX];
    // Only the parent is resolved; resolving the whole path would follow a link to its target.
    if (!::realpath(parentOf(path).c_str(), resolved)) {
        return fromErrno(errno, "cannot resolve " + path, __FILE__, __LINE__);
    }
    std::string folder = resolved;
    std::string original = (folder == "/" ? "" : folder) + "/" + name;

    std::string trash = TrashFolder();
    std::string home = parentOf(trash);
    struct stat homeStat;
    std::string infoPath;  // what the info file says
    // rename cannot cross file systems, so the home Trash serves only items on its own device.
    if (::stat(home.c_str(), &homeStat) == 0 && homeStat.st_dev == item.st_dev) {
        infoPath = original;
    } else {
        std::string top = mountTop(folder, item.st_dev);
        trash = (top == "/" ? "" : top) + "/.Trash-" + std::to_string(::getuid());
        // Here the path is relative to the top folder: /media/disk/a/b.txt with top /media/disk
        // gives "a/b.txt". For "/" just the leading slash is cut.
        infoPath = original.substr(top == "/" ? 1 : top.size() + 1);
    }
    if (!makeFolders(trash + "/files") || !makeFolders(trash + "/info")) {
        return fromErrno(errno, "cannot make the Trash folder " + trash, __FILE__, __LINE__);
    }

    char stamp[32];
    time_t now = ::time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    std::string info =
        "[Trash Info]\nPath=" + percentEncodePath(infoPath) + "\nDeletionDate=" + stamp + "\n";

    for (int n = 1; n <= 10000; ++n) {
        std::string candidate = numberedName(name, n);
        std::string infoFile = trash + "/info/" + candidate + ".trashinfo";
        std::string target = trash + "/files/" + candidate;
        // The info file reserves the name (made exclusively), as other programs do.
        int fd = ::open(infoFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) {
                continue;
            }
            return fromErrno(errno, "cannot write " + infoFile, __FILE__, __LINE__);
        }
        struct stat taken;
        // rename would replace an existing file without a word, so a name taken in files without
        // an info file is given up too.
        if (::lstat(target.c_str(), &taken) == 0) {
            ::close(fd);
            ::unlink(infoFile.c_str());
            continue;
        }
        bool written = ::write(fd, info.data(), info.size()) == static_cast<ssize_t>(info.size());
        written = (::close(fd) == 0) && written;
        // The info is written and closed before the move, so an item in files has its record from
        // the start. If the write fails, the item is not moved; either failure removes the info
        // file again.
        if (!written || ::rename(path.c_str(), target.c_str()) != 0) {
            int saved = errno;
            ::unlink(infoFile.c_str());
            return fromErrno(saved, "cannot move " + path + " to the Trash", __FILE__, __LINE__);
        }
        if (trashedAs) {
            *trashedAs = target;
        }
        return ok();
    }
    return fromErrno(EEXIST, "no free name in the Trash for " + name, __FILE__, __LINE__);
}

}  // namespace QZPlatform
