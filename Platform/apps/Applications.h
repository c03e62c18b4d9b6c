// Running applications, launching and ending them, single instances and the Trash.
//
// A running application is a process of this user (not a zombie) whose executable lies directly
// in "<B>.app/Contents/bin/"; its bundle identifier is B's "CFBundleIdentifier". Processes are
// found in /proc, so a copy is listed from the moment its launch returns, and every copy is
// listed, not only the one that owns a bus name.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "ReturnCode.h"

namespace QZPlatform {

struct RunningApplication {
    pid_t pid = -1;
    std::string bundleIdentifier;
    std::string bundlePath;
    std::string executablePath;
};

// The running copies of the application with that bundle identifier, by pid; with an empty
// identifier every bundled application of this user.
std::vector<RunningApplication> RunningApplications(const std::string& bundleIdentifier);
// True while the process exists, belongs to this user and is not a zombie.
bool IsProcessRunning(pid_t pid);

// Starts the bundle's executable with the arguments (argv only, never a shell) in a session of
// its own, standard input from /dev/null, standard output and error inherited. The child does
// not see QZ_MAIN_BUNDLE. A thread of this process reaps it when it ends.
ReturnCode LaunchApplication(const std::string& bundlePath, const std::vector<std::string>& args,
                             pid_t* pid = nullptr);
// The same for any program; `search` looks the name up in PATH.
ReturnCode LaunchProgram(const std::string& program, const std::vector<std::string>& args,
                         pid_t* pid = nullptr, bool search = false);

// Asks the process to end (SIGTERM); false when the request could not be sent ("refused").
bool TerminateApplication(pid_t pid);
// Ends the process at once (SIGKILL). Neither call waits.
bool ForceTerminateApplication(pid_t pid);

// Holds an exclusive lock on a file (0600, close-on-exec) for as long as the object lives, so
// that a second process that asks for the same lock is refused. The lock goes with the process.
class SingleInstanceLock {
  public:
    SingleInstanceLock() = default;
    ~SingleInstanceLock();
    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

    // kReturnCode_PendingOperationException when another process holds it.
    ReturnCode acquire(const std::string& path);
    // Waits until the lock is free and takes it; `waiting` runs once, with the holder's pid,
    // when another process holds it at first.
    ReturnCode acquireWaiting(const std::string& path, const std::function<void(pid_t)>& waiting);
    void release();
    bool held() const { return m_fd >= 0; }

  private:
    int m_fd = -1;
};

// The process that holds an exclusive lock (flock) on the file, as the kernel lists it in
// /proc/locks; -1 when none does or the file does not exist.
pid_t LockHolder(const std::string& path);
// The bus name of the one instance of an application that a lock file guards: the bundle
// identifier and ".L" with a digest of the lock file's real path, so that copies for different
// lock files (different libraries) never compete for one name.
std::string InstanceBusName(const std::string& identifier, const std::string& lockPath);

// The user's Trash folder: $XDG_DATA_HOME/Trash (XDG_DATA_HOME when absolute, else
// $HOME/.local/share).
std::string TrashFolder();
// Moves the file or folder into the Trash of its file system (the user's Trash, or
// "<top>/.Trash-<uid>" on another file system), with an info file naming where it was and when;
// a name already in the Trash gets a number. Never copies.
ReturnCode MoveToTrash(const std::string& path, std::string* trashedAs = nullptr);
// True for a path below the user's Trash folder or containing ".Trash".
bool IsInTrash(const std::string& path);

}  // namespace QZPlatform
