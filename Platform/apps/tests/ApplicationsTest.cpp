/*
 * Exercises launching, listing, ending, locking and trashing against real processes and real
 * files. The process tests build a small bundle in a temporary folder, launch it through
 * LaunchApplication and learn what it did from files it writes, so WaitForFile tells that the
 * child has reached a given point. Ending a process is asynchronous, as neither terminate call
 * waits; waitGone therefore comes before the checks that need the process to be gone. The bundles
 * get their identifiers from UniqueBundleId, so that a listing by identifier is not disturbed by
 * copies from other tests.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Applications.h"
#include "Bundle.h"
#include "HelperBundle.h"
#include "TestSupport.h"

using namespace QZPlatform;
using namespace std::chrono_literals;

namespace {

// Goes through RunningApplications rather than looking at the pid alone, so a live pid that
// belongs to another bundle gives false.
bool listed(const std::string& id, pid_t pid) {
    for (const RunningApplication& app : RunningApplications(id)) {
        if (app.pid == pid) {
            return true;
        }
    }
    return false;
}

// Waits until the process is gone and reaped (no /proc entry, so no zombie either).
bool waitGone(pid_t pid, double seconds = 60) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(int(seconds * 1000));
    struct stat st;
    // /proc keeps the entry of a zombie, so the wait succeeds only when the reaper thread of the
    // launch has collected the child.
    while (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

}  // namespace

TEST(Applications, ArgumentsArriveVerbatim) {
    std::string dir = qztest::MakeTempDir("argv");
    std::string bundle = qztest::MakeHelperBundle(dir, "Args", qztest::UniqueBundleId("args"));
    std::string out = dir + "/argv.bin";
    // The later entries would change if a shell saw them: blanks split, substitutions run, the
    // star expands. The empty string comes last to show that a trailing empty argument is not
    // lost.
    std::vector<std::string> args = {"--argv",
                                     out,
                                     "a b",
                                     "$(touch " + dir + "/pwned)",
                                     "`touch " + dir + "/pwned2`",
                                     "; rm -rf " + dir,
                                     "'\"\\",
                                     "*",
                                     "line\nbreak",
                                     ""};
    pid_t pid = -1;
    ASSERT_FALSE(LaunchApplication(bundle, args, &pid).failed());
    ASSERT_TRUE(qztest::WaitForFile(out));
    // The expected list holds all ten strings, --argv and the output path included, so a dropped,
    // split or reordered one fails the comparison.
    EXPECT_EQ(qztest::SplitNul(qztest::ReadFile(out)), args);
    EXPECT_TRUE(waitGone(pid));
    struct stat st;
    EXPECT_NE(::stat((dir + "/pwned").c_str(), &st), 0);
    EXPECT_NE(::stat((dir + "/pwned2").c_str(), &st), 0);

    EXPECT_TRUE(LaunchApplication(dir + "/Missing.app", {}).failed());
}

TEST(Applications, ListedFromLaunchUntilTerminated) {
    std::string dir = qztest::MakeTempDir("run");
    std::string id = qztest::UniqueBundleId("run");
    std::string bundle = qztest::MakeHelperBundle(dir, "Runner", id);
    std::string other = qztest::MakeHelperBundle(dir, "Other", qztest::UniqueBundleId("other"));
    std::string term = dir + "/term.txt";
    std::string ready = dir + "/ready";
    pid_t pid = -1;
    ASSERT_FALSE(LaunchApplication(
                     bundle, {"--term-file", term, "--ready", ready, "--run-seconds", "60"}, &pid)
                     .failed());
    // Seen the moment the launch returns, with its pid and bundle.
    auto apps = RunningApplications(id);
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps[0].pid, pid);
    EXPECT_EQ(apps[0].bundlePath, bundle);
    EXPECT_EQ(apps[0].executablePath, bundle + "/Contents/bin/qzhelper");
    EXPECT_TRUE(IsProcessRunning(pid));
    EXPECT_FALSE(listed(Bundle::main() ? "" : qztest::UniqueBundleId("nobody"), pid));
    Bundle otherBundle;
    ASSERT_FALSE(Bundle::open(other, otherBundle).failed());
    // This bundle lies on disk with its own identifier but was not launched: a listing shows
    // processes, not installed bundles.
    EXPECT_TRUE(RunningApplications(otherBundle.identifier()).empty());
    EXPECT_TRUE(listed("", pid));  // every bundled application

    // Polite termination reaches the program's handler; it ends and is reaped.
    ASSERT_TRUE(qztest::WaitForFile(ready));
    // The wait for the ready file comes first because a SIGTERM that arrives before the program
    // has set its handler would end it by default, and term.txt would not appear.
    ASSERT_TRUE(TerminateApplication(pid));
    ASSERT_TRUE(qztest::WaitForFile(term));
    EXPECT_EQ(qztest::ReadFile(term), "TERM");
    EXPECT_TRUE(waitGone(pid));
    EXPECT_FALSE(IsProcessRunning(pid));
    EXPECT_FALSE(listed(id, pid));
    EXPECT_FALSE(TerminateApplication(pid));  // refused: nothing to send it to
}

TEST(Applications, ForceTerminationEndsAProgramThatIgnoresTheRequest) {
    std::string dir = qztest::MakeTempDir("kill");
    std::string id = qztest::UniqueBundleId("kill");
    std::string bundle = qztest::MakeHelperBundle(dir, "Stubborn", id);
    std::string ready = dir + "/ready";
    pid_t pid = -1;
    ASSERT_FALSE(
        LaunchApplication(bundle, {"--ignore-term", "--ready", ready, "--run-seconds", "60"}, &pid)
            .failed());
    ASSERT_TRUE(qztest::WaitForFile(ready));
    // True says that the signal was sent, not that it was obeyed; the pause below gives it time to
    // take effect before the process is found still running.
    EXPECT_TRUE(TerminateApplication(pid));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(IsProcessRunning(pid));
    EXPECT_TRUE(ForceTerminateApplication(pid));
    EXPECT_TRUE(waitGone(pid));
    EXPECT_TRUE(RunningApplications(id).empty());
}

TEST(Applications, SingleInstanceLock) {
    std::string dir = qztest::MakeTempDir("lock");
    std::string bundle = qztest::MakeHelperBundle(dir, "Locker", qztest::UniqueBundleId("lock"));
    std::string lockPath = dir + "/indexer.lock";
    SingleInstanceLock mine;
    ASSERT_FALSE(mine.acquire(lockPath).failed());
    struct stat st;
    ASSERT_EQ(::stat(lockPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::string result = dir + "/result1";
    pid_t pid = -1;
    ASSERT_FALSE(
        LaunchApplication(bundle, {"--lock", lockPath, "--result", result}, &pid).failed());
    ASSERT_TRUE(qztest::WaitForFile(result));
    EXPECT_EQ(qztest::ReadFile(result), "refused 1011");
    mine.release();

    // A new name is needed: result1 exists already, so waiting for it would return at once with
    // the first child's answer.
    result = dir + "/result2";
    ASSERT_FALSE(
        LaunchApplication(bundle, {"--lock", lockPath, "--result", result}, &pid).failed());
    ASSERT_TRUE(qztest::WaitForFile(result));
    EXPECT_EQ(qztest::ReadFile(result), "held");
    SingleInstanceLock second;
    EXPECT_EQ(second.acquire(lockPath).GetBaseCode(), kReturnCode_PendingOperationException);
    EXPECT_EQ(LockHolder(lockPath), pid);  // the holder, not this process that waits
    EXPECT_EQ(LockHolder(dir + "/other.lock"), -1);
    ForceTerminateApplication(pid);
    // SIGKILL is sent without waiting, and the lock goes when the kernel closes the dead process's
    // descriptors, so the checks below need the process to be gone.
    ASSERT_TRUE(waitGone(pid));
    EXPECT_EQ(LockHolder(lockPath), -1);
    EXPECT_FALSE(second.acquire(lockPath).failed());  // free once its holder is gone
    EXPECT_EQ(LockHolder(lockPath), ::getpid());
}

TEST(Applications, AWaitingLockIsTakenOnceItsHolderEnds) {
    std::string dir = qztest::MakeTempDir("lock");
    std::string bundle = qztest::MakeHelperBundle(dir, "Locker", qztest::UniqueBundleId("lock"));
    std::string lockPath = dir + "/run.lock";
    std::string result = dir + "/result";
    pid_t pid = -1;
    ASSERT_FALSE(
        LaunchApplication(bundle, {"--lock", lockPath, "--result", result}, &pid).failed());
    ASSERT_TRUE(qztest::WaitForFile(result));
    ASSERT_EQ(qztest::ReadFile(result), "held");
    // Ends the holder from a second thread, because the main thread is blocked in acquireWaiting
    // by then. The delay lets that call meet a taken lock first, which is the case in which the
    // callback runs.
    std::thread ender([pid] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ForceTerminateApplication(pid);
    });
    SingleInstanceLock mine;
    pid_t told = 0;
    int calls = 0;
    ReturnCode rc = mine.acquireWaiting(lockPath, [&](pid_t holder) {
        told = holder;
        ++calls;
    });
    // Joined before `ender` goes out of scope: destroying a std::thread that is still joinable
    // ends the whole test program.
    ender.join();
    EXPECT_FALSE(rc.failed()) << rc.GetDescriptiveError();
    EXPECT_TRUE(mine.held());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(told, pid);
    // Free at once: nobody is told.
    mine.release();
    SingleInstanceLock again;
    EXPECT_FALSE(again.acquireWaiting(lockPath, [&](pid_t) { ++calls; }).failed());
    EXPECT_EQ(calls, 1);
}

TEST(Applications, InstanceBusNamesDifferByLockFile) {
    std::string a = qztest::MakeTempDir("libA"), b = qztest::MakeTempDir("libB");
    const std::string id = "org.example.Corvina-Reader";
    const std::string nameA = InstanceBusName(id, a + "/Corvina.lock");
    EXPECT_EQ(nameA.rfind(id + ".L", 0), 0u) << nameA;
    // 18 is the two characters of ".L" plus 16 of digest: the 26-character identifier gives a name
    // of 44.
    EXPECT_EQ(nameA.size(), id.size() + 18);
    EXPECT_NE(nameA, InstanceBusName(id, b + "/Corvina.lock"));
    // One folder by any of its spellings.
    EXPECT_EQ(nameA, InstanceBusName(id, a + "/./Corvina.lock"));
    EXPECT_EQ(nameA, InstanceBusName(id, a + "//Corvina.lock"));
}

TEST(Applications, TrashMovesWithInfoFilesAndNumberedNames) {
    std::string dir = qztest::MakeTempDir("trash");
    std::string trash = TrashFolder();
    // Holds when XDG_DATA_HOME is set to an absolute path; otherwise TrashFolder falls back to the
    // folder under HOME.
    EXPECT_EQ(trash, std::string(getenv("XDG_DATA_HOME")) + "/Trash");
    std::vector<std::string> moved;
    for (int i = 0; i < 3; ++i) {
        // The path is the same in all three rounds, so that the names collide in the Trash; the
        // content tells the copies apart.
        std::string path = dir + "/My book #" + std::to_string(0) + ".epub";
        qztest::WriteFile(path, "copy " + std::to_string(i));
        std::string as;
        ReturnCode rc = MoveToTrash(path, &as);
        ASSERT_FALSE(rc.failed()) << rc.GetDescriptiveError();
        struct stat st;
        EXPECT_NE(::stat(path.c_str(), &st), 0);
        moved.push_back(as);
    }
    EXPECT_EQ(moved[0], trash + "/files/My book #0.epub");
    EXPECT_EQ(moved[1], trash + "/files/My book #0.2.epub");
    EXPECT_EQ(moved[2], trash + "/files/My book #0.3.epub");
    EXPECT_EQ(qztest::ReadFile(moved[2]), "copy 2");
    std::string info = qztest::ReadFile(trash + "/info/My book #0.2.epub.trashinfo");
    EXPECT_EQ(info.rfind("[Trash Info]\nPath=", 0), 0u) << info;
    // The path is percent-encoded: the blanks become %20 and the # becomes %23. It records the
    // original name, without the .2 of the trashed one.
    EXPECT_NE(info.find("/My%20book%20%230.epub\nDeletionDate="), std::string::npos) << info;

    // A folder, and a link that must move as a link (its target stays).
    std::string folder = dir + "/Folder.app";
    ::mkdir(folder.c_str(), 0700);
    qztest::WriteFile(folder + "/inside", "x");
    std::string target = dir + "/target";
    qztest::WriteFile(target, "kept");
    ASSERT_EQ(::symlink(target.c_str(), (dir + "/link").c_str()), 0);
    std::string as;
    ASSERT_FALSE(MoveToTrash(folder, &as).failed());
    EXPECT_EQ(qztest::ReadFile(as + "/inside"), "x");
    ASSERT_FALSE(MoveToTrash(dir + "/link", &as).failed());
    EXPECT_EQ(qztest::ReadFile(target), "kept");
    struct stat st;
    // lstat looks at the link itself; stat would follow it to the target and report a regular
    // file.
    ASSERT_EQ(::lstat(as.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_TRUE(MoveToTrash(dir + "/absent").failed());
}

TEST(Applications, TrashOfAnotherFileSystemIsItsOwn) {
    struct stat shm;
    struct stat home;
    std::string base = "/dev/shm";
    // A different st_dev is what makes this another file system; on the same device the file would
    // go to the user's Trash and the paths expected below would not apply.
    if (::stat(base.c_str(), &shm) != 0 || ::access(base.c_str(), W_OK) != 0 ||
        ::stat(getenv("XDG_DATA_HOME"), &home) != 0 || shm.st_dev == home.st_dev) {
        GTEST_SKIP() << "no second writable file system";
    }
    std::string name = "qztrash-" + std::to_string(::getpid()) + ".txt";
    std::string path = base + "/" + name;
    qztest::WriteFile(path, "elsewhere");
    std::string as;
    ASSERT_FALSE(MoveToTrash(path, &as).failed());
    std::string own = base + "/.Trash-" + std::to_string(::getuid());
    EXPECT_EQ(as, own + "/files/" + name);
    std::string info = qztest::ReadFile(own + "/info/" + name + ".trashinfo");
    EXPECT_NE(info.find("Path=" + name + "\n"), std::string::npos) << info;  // relative to the top
    ::unlink(as.c_str());
    ::unlink((own + "/info/" + name + ".trashinfo").c_str());
}

TEST(Applications, WhatCountsAsInTheTrash) {
    std::string trash = TrashFolder();
    struct Case {
        std::string path;
        bool inTrash;
    };
    // The cases mark the limits of a plain text match: the Trash path followed directly by
    // "bin/Reader.app" starts with the folder's path but is not below it, and /opt/Trash lacks the
    // dot of ".Trash". A bundle nested in a trashed one counts as inside, as does the Trash of
    // another file system.
    const Case cases[] = {
        {trash + "/files/Reader.app", true},
        {trash + "/files/Reader.app/Contents/Resources/Corvina.app", true},
        {"/media/usb/.Trash-1000/files/Reader.app", true},
        {"/Users/x/.Trash/Reader.app", true},
        {trash, false},  // the folder itself holds nothing of ours
        {trash + "bin/Reader.app", false},
        {"/opt/Reader.app", false},
        {"/opt/Trash/Reader.app", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsInTrash(c.path), c.inTrash) << c.path;
    }
}
