// The three forms of the stream redirection, run as a real program inside bundles made here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "QzRedirect.h"
#include "TestSupport.h"

// POSIX leaves this declaration to the program. The probe is given this process's variables, from
// which it derives its log path.
extern char** environ;

namespace {

// Works like mkdir -p: each slash after the first character ends a parent to create, so "/a/b/c"
// makes "/a", then "/a/b", then the whole path. Results are ignored, because a folder that already
// exists is no failure here.
void makeFolders(const std::string& path) {
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        ::mkdir(path.substr(0, at).c_str(), 0700);
    }
    ::mkdir(path.c_str(), 0700);
}

std::string parentOf(const std::string& path) {
    return path.substr(0, path.find_last_of('/'));
}

std::string plist(const std::string& identifier) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>" +
           identifier +
           "</string><key>CFBundleExecutable</key><string>probe</string></dict></plist>\n";
}

// "<folder>/Reader.app/Contents/Resources/Probe.app" with the probe in it; the reader gets an
// Info.plist only with an identifier. Returns the probe's program path.
std::string makeProbe(const std::string& folder, const std::string& readerIdentifier) {
    std::string reader = folder + "/Reader.app";
    // Resources, Contents and Reader.app are the three path levels above the probe that
    // EnclosingBundlePath counts.
    std::string probe = reader + "/Contents/Resources/Probe.app";
    makeFolders(probe + "/Contents/bin");
    if (!readerIdentifier.empty()) {
        qztest::WriteFile(reader + "/Contents/Info.plist", plist(readerIdentifier));
    }
    qztest::WriteFile(probe + "/Contents/Info.plist", plist("org.example.Probe"));
    std::string program = probe + "/Contents/bin/probe";
    {
        // The probe is copied, not linked, so that the running program's path lies inside the made
        // bundle. The block closes the output before the program is started, since executing a
        // file still open for writing fails with ETXTBSY.
        std::ifstream in(QZ_REDIRECT_PROBE, std::ios::binary);
        std::ofstream out(program, std::ios::binary);
        out << in.rdbuf();
    }
    ::chmod(program.c_str(), 0700);
    return program;
}

struct ProbeRun {
    // Stays -1, which no exit status equals, when the probe could not be started or was ended by a
    // signal.
    int status = -1;
    std::string inherited;  // what reached the streams the program was started with
};

ProbeRun runProbe(const std::string& program, const std::string& form) {
    std::string capture = qztest::MakeTempDir("capture") + "/streams";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 1 is opened on the capture file and then copied to 2, in that order: both share
    // one file offset, so what the two streams write follows on instead of overwriting each other.
    posix_spawn_file_actions_addopen(&actions, 1, capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(form.c_str()),
                               nullptr};
    pid_t pid = -1;
    ProbeRun run;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    run.inherited = qztest::ReadFile(capture);
    return run;
}

// A final newline opens no extra line: "a\nb\n" and "a\nb" both give two lines, and an empty text
// gives none.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // With no newline left, end is npos; end - start then reaches far beyond the text and
        // substr clamps it to the rest.
        lines.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string maker() {
    return qztest::ProcessRoot() + "/data/Tavrin & Mossel";
}

}  // namespace

// The indexer and updater cases turn on the identifier's ending: one letter more after
// "Mac-eVantor", or no identifier, gives QZTessaly. The router's path is the same for both
// readers.
TEST(RedirectTest, EachFormWritesItsOwnFileByTheReadersIdentifier) {
    struct Case {
        const char* form;
        const char* readerIdentifier;
        std::string expected;
    } cases[] = {
        {"indexer", "com.example.Tessaly-Mac-eVantor", "/Tessaly/indices/QzIndexer_NSLog.txt"},
        {"indexer", "com.example.Tessaly-Mac-eVantorX", "/QZTessaly/indices/QzIndexer_NSLog.txt"},
        {"indexer", "", "/QZTessaly/indices/QzIndexer_NSLog.txt"},
        {"updater", "com.example.Mac-eVantor", "/Tessaly/logs/Farrow_NSLog.txt"},
        {"updater", "com.example.Reader", "/QZTessaly/logs/Farrow_NSLog.txt"},
        {"router", "com.example.Tessaly-Mac-eVantor", "/Helper Apps/Quillon_NSLog.txt"},
        {"router", "com.example.Reader", "/Helper Apps/Quillon_NSLog.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.form) + " in " + c.readerIdentifier);
        std::string log = maker() + c.expected;
        makeFolders(parentOf(log));
        std::string program = makeProbe(qztest::MakeTempDir("bundles"), c.readerIdentifier);
        ProbeRun run = runProbe(program, c.form);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.inherited, "") << "nothing stays on the inherited streams";
        std::vector<std::string> lines = linesOf(qztest::ReadFile(log));
        // Four lines in the order written: the redirection's own, printf's, fprintf's and the
        // closing AppLog. The probe flushes stdout before it writes to stderr; without that the
        // buffered line would land last.
        ASSERT_EQ(lines.size(), 4u) << qztest::ReadFile(log);
        EXPECT_TRUE(endsWith(lines[0], "] logging")) << lines[0];
        EXPECT_EQ(lines[1], "to standard output");
        EXPECT_EQ(lines[2], "to standard error");
        EXPECT_TRUE(endsWith(lines[3], std::string("] probe ") + c.form + " done")) << lines[3];
        struct stat st;
        ASSERT_EQ(::stat(log.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // Some cases share a path, so the tree goes after each one: a file left by one case could
        // otherwise stand in for a missing file of the next.
        qztest::RemoveTree(maker());
    }
}

TEST(RedirectTest, ASecondStartEmptiesTheFile) {
    std::string log = maker() + "/QZTessaly/logs/Farrow_NSLog.txt";
    makeFolders(parentOf(log));
    qztest::WriteFile(log, "an older run's lines\n");
    std::string program = makeProbe(qztest::MakeTempDir("bundles"), "com.example.Reader");
    ASSERT_EQ(runProbe(program, "updater").status, 0);
    std::string first = qztest::ReadFile(log);
    ASSERT_EQ(runProbe(program, "updater").status, 0);
    std::string second = qztest::ReadFile(log);
    EXPECT_EQ(first.find("older run"), std::string::npos);
    EXPECT_EQ(linesOf(second).size(), 4u) << second;
    // find and rfind agree only when the word occurs once; a file that was appended to would hold
    // it twice.
    EXPECT_EQ(second.find("logging"), second.rfind("logging")) << "only the second run's lines";
}

TEST(RedirectTest, AMissingFolderLeavesTheStreamsWhereTheyWere) {
    std::string program = makeProbe(qztest::MakeTempDir("bundles"), "com.example.Reader");
    for (const char* form : {"indexer", "updater", "router"}) {
        SCOPED_TRACE(form);
        ProbeRun run = runProbe(program, form);
        // Only the updater's form hands its handle back, so only there can the probe tell of the
        // failure by its exit status; the other two end with 0.
        EXPECT_EQ(run.status, std::string(form) == "updater" ? 3 : 0) << "null handle";
        std::vector<std::string> lines = linesOf(run.inherited);
        // The streams were not redirected, so the probe's lines reach the capture file, with the
        // failure notice in the place of "logging".
        ASSERT_EQ(lines.size(), 4u) << run.inherited;
        EXPECT_NE(lines[0].find("] Opening log at " + maker() + "/"), std::string::npos)
            << lines[0];
        EXPECT_TRUE(endsWith(lines[0], "_NSLog.txt failed")) << lines[0];
        EXPECT_EQ(lines[1], "to standard output");
    }
    struct stat st;
    EXPECT_NE(::stat(maker().c_str(), &st), 0) << "no folder is made";
}

TEST(RedirectTest, FoldersAndNames) {
    EXPECT_EQ(QzRedirect::EnclosingBundlePath("/a/R.app/Contents/Resources/P.app"), "/a/R.app");
    EXPECT_EQ(QzRedirect::EnclosingBundlePath("/a/R.app/Contents/Resources/P.app/"), "/a/R.app");
    EXPECT_EQ(QzRedirect::EnclosingBundlePath("/Contents/Resources/P.app"), "");
    EXPECT_EQ(QzRedirect::EnclosingBundlePath(""), "");
    EXPECT_EQ(QzRedirect::ReaderFolderName("x.Mac-eVantor"), "Tessaly");
    EXPECT_EQ(QzRedirect::ReaderFolderName("Mac-eVantor.x"), "QZTessaly");
    EXPECT_EQ(QzRedirect::ReaderFolderName(""), "QZTessaly");

    // The variable must be set when the test starts, since a string cannot be built from a null
    // getenv answer. It is copied because setenv may invalidate the pointer getenv gave.
    std::string saved = ::getenv("XDG_DATA_HOME");
    ::setenv("XDG_DATA_HOME", "relative/data", 1);
    EXPECT_EQ(QzRedirect::ApplicationSupportFolder(),
              std::string(::getenv("HOME")) + "/.local/share");
    ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
    EXPECT_EQ(QzRedirect::MakerFolder(), saved + "/Tavrin & Mossel");
}
