/*
 * Exercises the session bus from both ends: against a helper program started from a bundle in a
 * temporary directory, and against handlers served inside the test process. A handler on the main
 * loop runs only while the test runs that loop, so tests that wait for one do so through
 * serveUntil. Tests that launch a helper to talk to first wait for its ready file, then send. The
 * last test forks and runs the helper with a bus address that leads nowhere.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "Applications.h"
#include "Bus.h"
#include "HelperBundle.h"
#include "MainLoop.h"
#include "TestSupport.h"

using namespace QZPlatform;
using namespace std::chrono_literals;

namespace {

// Serves the main loop until the condition holds or the time is up.
template <typename Condition>
bool serveUntil(Condition condition, double seconds = 60) {
    // The limit is cut to whole milliseconds, so 0.5 becomes 500. The steady clock keeps it
    // independent of changes to the system time.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(int(seconds * 1000));
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        // Short slices let the condition be checked about every 20 ms. Sleeping here instead would
        // leave the main loop's handlers waiting and the condition unmet.
        MainLoop::main().runFor(0.02);
    }
    return true;
}

}  // namespace

TEST(Bus, BusNamesAreChecked) {
    struct Case {
        const char* name;
        bool valid;
    };
    // A digit is fine after an element's first character (_x.y9) but not as the first (a.9b). The
    // last entry has the form of a connection's unique name, which is no well-known name.
    const Case cases[] = {
        {"com.tavrinmossel.Corvina-Reader", true},
        {"a.b", true},
        {"_x.y9", true},
        {"single", false},
        {"", false},
        {".a.b", false},
        {"a..b", false},
        {"a.b.", false},
        {"1a.b", false},
        {"a.9b", false},
        {"a.b c", false},
        {"a.b/c", false},
        {":1.42", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Bus::isValidBusName(c.name), c.valid) << c.name;
    }
    // 120 + 1 + 140 = 261 characters: both elements are well formed, so only the 255 limit can
    // refuse it.
    EXPECT_FALSE(Bus::isValidBusName(std::string(120, 'a') + "." + std::string(140, 'b')));
    UserInfo reply;
    ReturnCode rc = Bus::session().sendCommand("no bus name", "reIndex", {}, &reply);
    EXPECT_EQ(rc.GetBaseCode(), kReturnCode_IllegalArgumentException);
    EXPECT_NE(rc.GetInfo().find("not a valid bus name"), std::string::npos);
}

TEST(Bus, HelperAnswersCommandsAndPostsNotifications) {
    ASSERT_TRUE(Bus::session().available());
    std::string dir = qztest::MakeTempDir("bus");
    std::string id = qztest::UniqueBundleId("serve");
    std::string bundle = qztest::MakeHelperBundle(dir, "Server", id);
    std::string ready = dir + "/ready";
    std::string log = dir + "/commands.log";
    pid_t pid = -1;
    ASSERT_FALSE(
        LaunchApplication(bundle, {"--serve", "--ready", ready, "--log", log}, &pid).failed());
    auto apps = RunningApplications(id);
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps[0].pid, pid);
    // A running process need not own its bus name yet, and a command sent before that would find
    // no owner.
    ASSERT_TRUE(qztest::WaitForFile(ready));

    // Replies get a time-out far beyond a loaded machine's pauses: what is checked here is the
    // answer, not its speed.
    const int replyMs = 60000;
    UserInfo reply;
    // The blank, the question mark and the $(x) must come back unchanged, and the pid in the reply
    // shows that the launched process gave the answer.
    ReturnCode rc =
        Bus::session().sendCommand(id, "echo", {{"qz_protocol", "qz://a b?$(x)"}}, &reply, replyMs);
    ASSERT_FALSE(rc.failed()) << rc.GetDescriptiveError();
    EXPECT_EQ(reply["qz_protocol"], "qz://a b?$(x)");
    EXPECT_EQ(reply["pid"], std::to_string(pid));

    // The helper posts from a worker thread; the test receives it on its main loop.
    std::string name = "QZ_TEST_NOTIFICATION_" + std::to_string(::getpid());
    // The handler writes these from the main loop, which this same thread runs in serveUntil. It
    // sets the flag last, when the other two are complete.
    Notification received;
    std::atomic<bool> got{false};
    bool onLoopThread = false;
    auto observer = Bus::session().addNotificationObserver(name, [&](const Notification& n) {
        received = n;
        onLoopThread = MainLoop::main().isLoopThread();
        got = true;
    });
    auto unrelated = Bus::session().addNotificationObserver(
        "SOMETHING_ELSE",
        [&](const Notification&) { ADD_FAILURE() << "observer of another name called"; });
    // sendCommand blocks this thread, so a notification that arrives meanwhile stays queued until
    // serveUntil runs the loop.
    rc = Bus::session().sendCommand(
        id, "notify", {{"name", name}, {"status", "3"}, {"param", "9781"}}, &reply, replyMs);
    ASSERT_FALSE(rc.failed()) << rc.GetDescriptiveError();
    ASSERT_TRUE(serveUntil([&] { return got.load(); }));
    EXPECT_EQ(received.name, name);
    EXPECT_EQ(received.userInfo["status"], "3");
    EXPECT_EQ(received.userInfo["param"], "9781");
    EXPECT_TRUE(onLoopThread);
    // The first handler refers to locals of this test and must not be called after they are gone.
    Bus::session().removeNotificationObserver(observer);
    Bus::session().removeNotificationObserver(unrelated);

    // A command that expects no answer still arrives.
    ASSERT_FALSE(Bus::session().sendCommand(id, "reIndex", {}).failed());
    // D-Bus keeps the order of messages from one sender to one receiver, so the unanswered reIndex
    // is delivered before quit.
    ASSERT_FALSE(Bus::session().sendCommand(id, "quit", {}, &reply, replyMs).failed());
    auto until = std::chrono::steady_clock::now() + 60s;
    // The answer to quit comes from a process that is still alive, so its end has to be polled
    // for.
    while (IsProcessRunning(pid) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(IsProcessRunning(pid));
    EXPECT_EQ(qztest::ReadFile(log), "echo\nnotify\nreIndex\nquit\n");
}

// A program that starts listening and then says it is ready must hear what is posted next;
// the connection is made in the background, so the first observer has to wait for it.
TEST(Bus, AnObserverAddedFirstThingHearsTheNextNotification) {
    ASSERT_TRUE(Bus::session().available());
    const std::string name = "QZ_TEST_FIRST_" + std::to_string(::getpid());
    // Each run starts a new process, because only a process's first observer can meet a connection
    // that is still being made.
    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE(run);
        std::string dir = qztest::MakeTempDir("listen");
        std::string bundle =
            qztest::MakeHelperBundle(dir, "Listener", qztest::UniqueBundleId("listen"));
        std::string ready = dir + "/ready", heard = dir + "/heard";
        pid_t pid = -1;
        ASSERT_FALSE(
            LaunchApplication(bundle, {"--observe", name, heard, "--ready", ready}, &pid).failed());
        ASSERT_TRUE(qztest::WaitForFile(ready));
        // Posted once and never repeated: a helper that reported ready too early would miss it,
        // and its file would stay empty for the whole 30 s.
        Bus::session().postNotification(name, {{"i", std::to_string(run)}});
        EXPECT_TRUE(serveUntil([&] { return !qztest::ReadFile(heard).empty(); }, 30));
        EXPECT_EQ(qztest::ReadFile(heard), std::to_string(run));
        // The checks above use EXPECT, so the helper is ended even when one of them fails.
        ForceTerminateApplication(pid);
    }
}

TEST(Bus, CommandToAnUnownedNameFailsWithinItsTimeOut) {
    auto start = std::chrono::steady_clock::now();
    // Filled beforehand to show that a failed command leaves the caller's map as it was.
    UserInfo reply = {{"kept", "1"}};
    ReturnCode rc =
        Bus::session().sendCommand(qztest::UniqueBundleId("nobody"), "reIndex", {}, &reply, 1500);
    // The bus refuses at once; the bound only has to stay below the 25 s default reply
    // time-out, which a call that ignored its own time-out would wait out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10000ms);
    EXPECT_TRUE(rc.failed());
    // This code tells a name without an owner from a command that merely ran out of time.
    EXPECT_EQ(rc.GetBaseCode(), kReturnCode_NotFoundException) << rc.GetDescriptiveError();
    EXPECT_EQ(reply.size(), 1u);
}

TEST(Bus, CommandsServedInThisProcessRunOnTheMainLoop) {
    std::string id = qztest::UniqueBundleId("self");
    std::thread::id handlerThread;
    ASSERT_FALSE(Bus::session()
                     .serveCommands(id,
                                    [&](const std::string& command, const UserInfo& p) {
                                        handlerThread = std::this_thread::get_id();
                                        UserInfo r = p;
                                        r["command"] = command;
                                        return r;
                                    })
                     .failed());
    std::atomic<bool> done{false};
    // Starts as a failure, so that success can only come from the call itself.
    ReturnCode rc(kReturnCode_GenericErrorException, "", 0);
    UserInfo reply;
    // The command needs its own thread: sent from here, it would block the very loop that has to
    // answer it. The results are read only after the join.
    std::thread caller([&] {
        rc = Bus::session().sendCommand(id, "handleQZURL", {{"qz_protocol", "x"}}, &reply, 60000);
        done = true;
    });
    ASSERT_TRUE(serveUntil([&] { return done.load(); }));
    caller.join();
    ASSERT_FALSE(rc.failed()) << rc.GetDescriptiveError();
    EXPECT_EQ(reply["command"], "handleQZURL");
    // serveUntil runs the main loop on this thread, so the handler must have seen the same thread
    // id.
    EXPECT_EQ(handlerThread, std::this_thread::get_id());
}

TEST(Bus, ANameNoLongerServedHandsNothingToItsLoop) {
    std::string id = qztest::UniqueBundleId("stopped");
    std::atomic<int> handled{0};
    {
        // Declared in an inner block so that the loop is destroyed before the second ping is sent.
        MainLoop loop;
        ASSERT_FALSE(Bus::session()
                         .serveCommands(
                             id,
                             [&](const std::string&, const UserInfo&) {
                                 ++handled;
                                 return UserInfo{{"served", "1"}};
                             },
                             &loop)
                         .failed());
        // With the loop on its own thread, this one can wait for the reply.
        std::thread serving([&loop] { loop.run(); });
        UserInfo reply;
        ASSERT_FALSE(Bus::session().sendCommand(id, "ping", {}, &reply, 60000).failed());
        EXPECT_EQ(reply["served"], "1");
        // The order matters: the name is given up while the loop still runs, then the loop is
        // stopped and joined, and only then does it go out of scope.
        EXPECT_FALSE(Bus::session().stopServing(id).failed());
        loop.stop();
        serving.join();
    }
    // The loop is gone: the name has no owner, and asking it again hands nothing anywhere.
    UserInfo reply;
    ReturnCode rc = Bus::session().sendCommand(id, "ping", {}, &reply, 1500);
    EXPECT_TRUE(rc.failed());
    EXPECT_EQ(rc.GetBaseCode(), kReturnCode_NotFoundException) << rc.GetDescriptiveError();
    // Only the first ping may have been counted.
    EXPECT_EQ(handled.load(), 1);
    // A name never served, or served no more, is given up quietly.
    EXPECT_FALSE(Bus::session().stopServing(id).failed());
}

TEST(Bus, WithoutASessionBusAProgramWarnsOnceAndGoesOn) {
    std::string dir = qztest::MakeTempDir("nobus");
    std::string id = qztest::UniqueBundleId("nobus");
    std::string bundle = qztest::MakeHelperBundle(dir, "Lonely", id);
    std::string out = dir + "/out.txt";
    std::string err = dir + "/stderr.txt";
    // Forking keeps the changed environment in the child, so the test process's own connection is
    // untouched.
    pid_t pid = fork();
    if (pid == 0) {
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir + "/no-such-socket").c_str(), 1);
        int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Standard error goes to a file so that the warnings can be counted afterwards.
        dup2(fd, 2);
        execl((bundle + "/Contents/bin/qzhelper").c_str(), "qzhelper", "--no-bus", out.c_str(),
              nullptr);
        // Reached only when exec failed. _exit skips the exit handlers inherited from the test
        // process, and 127 fails the status check below.
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string result = qztest::ReadFile(out);
    EXPECT_NE(result.find("listed=1\n"), std::string::npos) << result;
    EXPECT_NE(result.find("rc=1001\n"), std::string::npos) << result;
    // The helper times only its bus calls, and asks with a 60 s reply time-out: a program that
    // waited for a bus (5 s) or for an answer would go past this bound; a loaded machine's
    // pauses do not.
    long elapsed = std::stol(result.substr(result.find("elapsed_ms=") + 11));
    EXPECT_LT(elapsed, 3000) << result;
    std::string warnings = qztest::ReadFile(err);
    size_t first = warnings.find("no session bus");
    ASSERT_NE(first, std::string::npos) << warnings;
    // Searching again from just past the first match finds any second warning.
    EXPECT_EQ(warnings.find("no session bus", first + 1), std::string::npos) << warnings;
}
