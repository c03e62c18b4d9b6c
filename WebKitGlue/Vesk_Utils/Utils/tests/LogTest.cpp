/*
 * Checks the glue's log: the head of each line, trimming at start, several writers on one file,
 * and which log VeskU_LogMessage writes to. Tests with a Log of their own give Init a path and a
 * size limit, and read the file after Close or the end of the object's scope, since the end line
 * is written then. VeskU_LogMessage uses a log that lasts as long as the process, so a test that
 * needs its end line runs it in a child.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>

#include "GlueTestSupport.h"
#include "TestSupport.h"
#include "VeskP_Paths.h"
#include "VeskU_Folders.h"
#include "VeskU_Log.h"

namespace {

typedef VeskU_Log<VeskU_IdentityHasher> Log;

// ctime's form with "|" for its line end.
const std::string kTime =
    "[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}\\|";
// The end line has only the time and no ids, so its patterns leave this part out.
const std::string kIds = "0x[0-9A-F]{8}\\|0x[0-9A-F]{8}\\| ";

// The whole line must match, so stray text before or after it fails too.
bool matches(const std::string& line, const std::string& pattern) {
    return std::regex_match(line, std::regex(pattern));
}

// Letters without line ends, in an order that shows a wrong cut. Steps of 7 pass through all 26
// letters, and i / 26 shifts each round by one: index 0 gives 'a', 1 gives 'h' and 26 gives 'b'.
std::string fileOf(size_t size) {
    std::string text(size, ' ');
    for (size_t i = 0; i < size; ++i) {
        text[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    }
    return text;
}

bool exists(const std::string& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0;
}

// Runs body in a child process that then exits normally; its exit status.
template <typename Body>
int inChild(Body body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        // The normal exit after this runs the destructors of static objects, which lets the
        // process's log write its end line; _exit would leave it out.
        body();
        ::exit(0);
    }
    // Stays -1 if the wait fails, so a caller that compares with 0 sees a failure.
    int status = -1;
    ::waitpid(pid, &status, 0);
    return status;
}

}  // namespace

TEST(GlueLog, LinesHaveTheirHeads) {
    std::string path = qztest::MakeTempDir("log") + "/glue.txt";
    {
        Log log;
        log.Init(path, 524288);
        log.Message("first message");
        // The flag of n chooses hexadecimal with eight digits: 171 becomes 0x000000AB, while 42
        // stays decimal.
        log.t(false).s("number ").n(171, true).s(" ").n(42, false).eol();
    }
    std::vector<std::string> lines = gluetest::Lines(qztest::ReadFile(path));
    ASSERT_EQ(lines.size(), 4u) << qztest::ReadFile(path);
    EXPECT_TRUE(matches(lines[0], kTime + kIds + "===== Start")) << lines[0];
    EXPECT_TRUE(matches(lines[1], kTime + kIds + "first message")) << lines[1];
    EXPECT_TRUE(matches(lines[2], kTime + kIds + "number 0x000000AB 42")) << lines[2];
    EXPECT_TRUE(matches(lines[3], kTime + "===== End")) << lines[3];
    char pid[16];
    std::snprintf(pid, sizeof pid, "|0x%08X|", static_cast<unsigned>(::getpid()));
    EXPECT_NE(lines[1].find(pid), std::string::npos);
    struct stat status;
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);  // private from the start, not only once trimmed
}

TEST(GlueLog, TrimmedAtStartOnlyFromTheLimit) {
    struct Case {
        size_t size;
        unsigned long limit;
        size_t kept;  // bytes of the old text before the start line
    };
    // A file at or over the limit is cut to its last half-limit of bytes: 600000 and 524288 both
    // keep 262144. One byte under the limit keeps everything, and a limit of 0 turns trimming off.
    const Case cases[] = {
        {600000, 524288, 262144},
        {524288, 524288, 262144},
        {524287, 524288, 524287},
        {600000, 0, 600000},
    };
    for (const Case& c : cases) {
        std::string path = qztest::MakeTempDir("log") + "/glue.txt";
        std::string old = fileOf(c.size);
        qztest::WriteFile(path, old);
        {
            Log log;
            log.Init(path, c.limit);
        }
        std::string text = qztest::ReadFile(path);
        ASSERT_GE(text.size(), c.kept) << c.size;
        // The newest text must survive, so what is kept is compared with the end of the old
        // contents.
        EXPECT_EQ(text.substr(0, c.kept), old.substr(old.size() - c.kept)) << c.size;
        std::vector<std::string> added = gluetest::Lines(text.substr(c.kept));
        ASSERT_EQ(added.size(), 2u);
        EXPECT_TRUE(matches(added[0], kTime + kIds + "===== Start"));
        EXPECT_TRUE(matches(added[1], kTime + "===== End"));
        struct stat status;
        ASSERT_EQ(::stat(path.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u);
    }
}

TEST(GlueLog, NoPathNoFile) {
    std::string folder = qztest::MakeTempDir("log");
    Log log;
    // An empty path means a log without a file; every later call must still be harmless.
    log.Init(std::string(), 524288);
    EXPECT_FALSE(log.HasFile());
    log.Message("nowhere");
    log.t(false).s("x").eol();
    log.Close();
    EXPECT_TRUE(qztest::ReadFile(folder + "/glue.txt").empty());
}

TEST(GlueLog, TwoWritersShareTheFileLineByLine) {
    std::string path = qztest::MakeTempDir("log") + "/glue.txt";
    Log one, two;
    one.Init(path, 524288);
    two.Init(path, 524288);
    std::thread a([&] {
        for (int i = 0; i < 200; ++i) one.Message("from one " + std::to_string(i));
    });
    std::thread b([&] {
        for (int i = 0; i < 200; ++i) two.Message("from two " + std::to_string(i));
    });
    a.join();
    b.join();
    one.Close();
    two.Close();
    std::vector<std::string> lines = gluetest::Lines(qztest::ReadFile(path));
    // 200 messages from each of two writers, plus a start and an end line for each: 400 + 4.
    // Matching whole lines below shows that no line was broken into by the other writer.
    ASSERT_EQ(lines.size(), 404u);
    for (const std::string& line : lines) {
        EXPECT_TRUE(
            matches(line, kTime + "(" + kIds + "(===== Start|from (one|two) [0-9]+)|===== End)"))
            << line;
    }
}

TEST(GlueLog, BeforeStartUpTheNonClientLogAfterItTheClientLog) {
    const std::string path = VeskU_NonClientApiLogPath();
    EXPECT_EQ(path, std::string(getenv("XDG_DATA_HOME")) +
                        "/Tavrin & Mossel/Tessaly/tmp/NonClientApiLog.txt");
    // A process that logs nothing makes no file; one that logs writes start, message and end.
    EXPECT_EQ(inChild([] { VeskU_GetApplicationDataFolderPath(true); }), 0);
    EXPECT_FALSE(exists(path));
    g_strApplicationDataFolderName = "Renamed";  // as config.xml may: the log stays
    EXPECT_EQ(inChild([] { VeskU_LogMessage("before start-up: %d", 7); }), 0);
    // Put back before the checks, so that later tests find the usual folder.
    g_strApplicationDataFolderName = kVeskU_DefaultApplicationDataFolderName;
    std::vector<std::string> lines = gluetest::Lines(qztest::ReadFile(path));
    ASSERT_EQ(lines.size(), 3u) << qztest::ReadFile(path);
    EXPECT_TRUE(matches(lines[0], kTime + kIds + "===== Start"));
    EXPECT_TRUE(matches(lines[1], kTime + kIds + "before start-up: 7"));
    EXPECT_TRUE(matches(lines[2], kTime + "===== End"));
}

class GlueLogClient : public gluetest::GlueClient {};

TEST_F(GlueLogClient, WhileTheClientRunsLinesGoToItsLog) {
    StartGlue();
    VeskU_LogMessage("to the client: %s", "GLUE line");
    std::string log = ClientLog();
    EXPECT_NE(log.find("GLUE"), std::string::npos);
    EXPECT_NE(log.find("to the client: GLUE line"), std::string::npos) << log;
    // While the client runs, its log takes the line and the other file is not even made.
    EXPECT_FALSE(exists(VeskU_NonClientApiLogPath()));
    StopGlue();
    VeskU_LogMessage("after shutdown");
    EXPECT_NE(qztest::ReadFile(VeskU_NonClientApiLogPath()).find("after shutdown"),
              std::string::npos);
}

TEST(GlueLog, MadeAgainWhenItsFolderWent) {
    VeskU_LogMessage("one");
    const std::string path = VeskU_NonClientApiLogPath();
    ASSERT_NE(qztest::ReadFile(path).find("one"), std::string::npos);
    // The log may still have the removed file open; writing on into that would lose the line, so
    // it has to notice and make the file again.
    qztest::RemoveTree(VeskU_GetApplicationDataFolderPath(true));  // as sign-out does
    VeskU_LogMessage("two");
    std::vector<std::string> lines = gluetest::Lines(qztest::ReadFile(path));
    // A new start line and the message. There is no end line, because the process's log is still
    // open.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(matches(lines[0], kTime + kIds + "===== Start"));
    EXPECT_TRUE(matches(lines[1], kTime + kIds + "two"));
}

TEST(GlueLog, AWriterFollowsTheFileAnotherProcessTrimmed) {
    std::string path = qztest::MakeTempDir("log") + "/glue.txt";
    Log first;
    first.Init(path, 0);
    // With limit 0 this writer does not trim; its 4000 letters put the file over the limit of 1000
    // used by the second log.
    first.Message(fileOf(4000));
    {
        Log trimming;  // as a second process starting on a full file
        trimming.Init(path, 1000);
    }
    first.Message("after the trim");
    first.Close();
    std::string text = qztest::ReadFile(path);
    // The trim keeps 500 bytes, and the few short lines added after it stay well below the other
    // 500.
    EXPECT_LT(text.size(), 1000u);
    std::vector<std::string> lines = gluetest::Lines(text);
    ASSERT_GE(lines.size(), 3u) << text;
    // On moving to the trimmed file the first writer adds a start line of its own, so the last
    // three lines are all its own. Had it kept writing to the old file, they would be missing
    // here.
    EXPECT_TRUE(matches(lines[lines.size() - 3], kTime + kIds + "===== Start"));
    EXPECT_TRUE(matches(lines[lines.size() - 2], kTime + kIds + "after the trim"));
    EXPECT_TRUE(matches(lines.back(), kTime + "===== End"));
}
