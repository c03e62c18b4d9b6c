// The built Tessaly.app: its layout, resident on the session bus with the URL router handing it
// a URL and ending with its session bus, and the updater inside it started with the user's
// standard input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "Applications.h"
#include "Bundle.h"
#include "BusCommands.h"
#include "HelperAppsTestSupport.h"
#include "HelperBundle.h"
#include "TestSupport.h"

// Runs the built program as a child process and judges it by its exit status, by what it writes to
// files and by whether its name answers on the bus. The tests that start it build a bundle in a
// temporary folder with readerCopy, while the layout test opens the built bundle in place and
// starts nothing. Resident copies run under Running, which sends their output to a file that the
// tests poll, so a test first waits for a sign of readiness there or on the bus and only then
// acts.
extern char** environ;

namespace {

// The program with its standard output (and error) into a file; killed when the object goes.
class Running {
  public:
    Running(const std::string& program, const std::vector<std::string>& args,
            const std::string& output) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        // Must follow the open: descriptor 2 then shares the file and its offset with 1, so the
        // two streams don't overwrite each other.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<std::string> all{program};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // The pointers lead into the strings of "all", which must be complete by now and stay
        // unchanged until the spawn.
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        // A fatal assertion cannot be used in a constructor, so a failed start is only recorded
        // here.
        EXPECT_EQ(0, posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ));
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Running() {
        // Once reaped, the pid may belong to another process, so it must not be signalled again.
        if (m_pid > 0 && !m_reaped) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    pid_t pid() const { return m_pid; }
    // Polls without blocking and returns the exit status, or -1 both when the time runs out and
    // when a signal ended the child. A status can be collected only once.
    int wait(double seconds) {
        int status = -1;
        const bool ended = helperstest::WaitFor(
            [&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; }, seconds);
        m_reaped = ended;
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    pid_t m_pid = -1;
    bool m_reaped = false;
};

// A copy of the built bundle's program under a fresh identifier, so that tests running at once
// do not meet on the bus.
std::string readerCopy(const std::string& folder, const std::string& identifier) {
    // The bundle's name is fixed, so each copy needs a folder of its own.
    const std::string bundle = folder + "/Tessaly.app";
    helperstest::MakeProgramBundle(
        bundle, TESSALY_PROGRAM,
        "<key>CFBundleIdentifier</key><string>" + identifier +
            "</string>\n<key>CFBundleName</key><string>Tessaly</string>\n"
            "<key>CFBundleVersion</key><string>" TESSALY_VERSION "</string>\n");
    return bundle;
}

TEST(TessalyProgram, TheBundleHoldsWhatTheHelpersRead) {
    QZPlatform::Bundle bundle;
    ASSERT_FALSE(QZPlatform::Bundle::open(TESSALY_BUNDLE, bundle).failed());
    EXPECT_EQ("Tessaly", bundle.name());
    EXPECT_EQ(TESSALY_IDENTIFIER, bundle.identifier());
    // The suffix is 11 characters long; on a shorter identifier the subtraction would wrap and
    // substr would throw.
    EXPECT_EQ("Mac-eVantor", bundle.identifier().substr(bundle.identifier().size() - 11));
    EXPECT_EQ(TESSALY_VERSION, bundle.infoString("CFBundleVersion"));
    EXPECT_EQ(0, ::access(bundle.executablePath().c_str(), X_OK));
    EXPECT_NE(qztest::ReadFile(bundle.resourcesPath() + "/ostrand/config.xml").find("<updateId "),
              std::string::npos);
    QZPlatform::Bundle farrow;
    ASSERT_FALSE(QZPlatform::Bundle::open(bundle.resourcesPath() + "/Farrow.app", farrow).failed());
    EXPECT_EQ(0, ::access(farrow.executablePath().c_str(), X_OK));
}

TEST(TessalyProgram, ResidentItAnswersTheUrlRouterUntilTerm) {
    const std::string folder = qztest::MakeTempDir("helpers");
    const std::string id = qztest::UniqueBundleId("Tessaly");
    const std::string reader = readerCopy(folder, id);
    const std::string output = folder + "/out";
    Running tessaly(reader + "/Contents/bin/tessaly", {}, output);
    // The first copy must own the name before the second starts, or the second could win it.
    ASSERT_TRUE(helperstest::WaitFor([&] { return helperstest::AnswersOnBus(id); }, 60));

    // A second copy finds the name taken.
    Running second(reader + "/Contents/bin/tessaly", {}, folder + "/second");
    EXPECT_EQ(1, second.wait(60));
    EXPECT_NE(qztest::ReadFile(folder + "/second").find("cannot own " + id), std::string::npos);

    const std::string quillon = folder + "/Quillon.app";
    helperstest::MakeProgramBundle(
        quillon, helperstest::QuillonProgram(),
        "<key>CFBundleIdentifier</key><string>org.example.Quillon</string>\n"
        "<key>PREFERRED HANDLER ORDER</key><array><dict><key>BUNDLE ID</key><string>" +
            id + "</string></dict></array>\n");
    // Ties the identifier that the router's handler list prefers to the path of this test's copy.
    qztest::WriteFile(folder + "/" + id + ".plist",
                      helperstest::PlistXml("<key>Program</key><string>" + reader + "</string>\n"));
    // Each router must end before the next starts, which keeps the URLs in a known order. The
    // second URL holds a line break.
    for (const std::string url : {"qz://open/9781234567897", "qz://a\nforged line"}) {
        helperstest::Child router(quillon + "/Contents/bin/quillon", {url});
        EXPECT_EQ(0, router.wait(60));
    }
    // Only the last URL contains this word, so SIGTERM is not sent before both are printed.
    EXPECT_TRUE(helperstest::WaitFor(
        [&] { return qztest::ReadFile(output).find("forged") != std::string::npos; }, 60));
    ::kill(tessaly.pid(), SIGTERM);
    // Zero means the program handled SIGTERM and exited by itself; death by the signal would give
    // -1.
    EXPECT_EQ(0, tessaly.wait(60));
    const std::string printed = qztest::ReadFile(output);
    // The line break has to come out as the four characters \x0a, so that one URL cannot pass for
    // two lines.
    EXPECT_NE(printed.find("\nqz://open/9781234567897\nqz://a\\x0aforged line\n"),
              std::string::npos)
        << printed;
}

TEST(TessalyProgram, ResidentItEndsWithItsSessionBus) {
    const std::string folder = qztest::MakeTempDir("session");
    const std::string reader = readerCopy(folder, qztest::UniqueBundleId("Tessaly"));
    const std::string output = folder + "/out";
    auto bus = std::make_unique<tessalytest::PrivateBus>(folder);
    ASSERT_FALSE(bus->address().empty());
    const char* own = ::getenv("DBUS_SESSION_BUS_ADDRESS");
    // Copied because the setenv below may invalidate the pointer from getenv.
    const std::string saved = own ? own : "";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
    // The child takes its environment at the spawn, so the private address is needed only while
    // this constructor runs.
    Running tessaly(reader + "/Contents/bin/tessaly", {}, output);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
    ASSERT_TRUE(helperstest::WaitFor(
        [&] { return qztest::ReadFile(output).find("resident as") != std::string::npos; }, 60))
        << qztest::ReadFile(output);
    bus->stop();  // the session ends
    EXPECT_EQ(1, tessaly.wait(60));
    EXPECT_NE(qztest::ReadFile(output).find("tessaly: the session bus is gone: quitting"),
              std::string::npos)
        << qztest::ReadFile(output);
}

TEST(TessalyProgram, UpdateStartsTheUpdaterWithTheUsersInput) {
    const std::string folder = qztest::MakeTempDir("update");
    const std::string reader = readerCopy(folder, qztest::UniqueBundleId("Tessaly"));
    // An updater that records its arguments and the first line of its input.
    const std::string record = folder + "/record";
    const std::string farrow = reader + "/Contents/Resources/Farrow.app";
    ::mkdir((reader + "/Contents/Resources").c_str(), 0700);
    const std::string script = folder + "/farrow.sh";
    // printf ends each argument with a bar and truncates the record, so every run starts it
    // afresh. Status 7 shows that the updater's own status comes back through the program.
    qztest::WriteFile(script, "#!/bin/sh\nprintf '%s|' \"$@\" > '" + record +
                                  "'\nread line\necho \"$line\" >> '" + record + "'\nexit 7\n");
    helperstest::MakeProgramBundle(farrow, script,
                                   "<key>CFBundleIdentifier</key><string>x.Farrow</string>\n");
    ::rename((farrow + "/Contents/bin/farrow.sh").c_str(),
             (farrow + "/Contents/bin/farrow").c_str());

    helperstest::Child update(reader + "/Contents/bin/tessaly", {"update", "--from-menu"});
    update.writeLine("ok");
    EXPECT_EQ(7, update.wait(60));
    // One bar after YES: the switch arrives as a single argument with a space in it, as two would
    // give "-fromMenu|YES|".
    EXPECT_EQ("-fromMenu YES|ok\n", qztest::ReadFile(record));

    helperstest::Child plain(reader + "/Contents/bin/tessaly", {"update"});
    // End of input lets the script's read return with an empty line. With no arguments printf
    // still applies its format once, hence the lone bar.
    plain.closeInput();
    EXPECT_EQ(7, plain.wait(60));
    EXPECT_EQ("|\n", qztest::ReadFile(record));  // no switch, no input
}

}  // namespace
