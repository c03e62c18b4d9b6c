/*
 * Checks how a bundle is found and read: from an executable's path, from a directory, from the
 * environment and from a running process. The tests build small bundles in temporary directories,
 * or take the one the build made, and compare what Bundle reports with the paths and identifiers
 * they put in. Two tests also run the helper program in a child process and read the text file it
 * writes, because a process can learn its own bundle only from inside.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "Bundle.h"
#include "HelperBundle.h"
#include "TestSupport.h"

using QZPlatform::Bundle;

TEST(Bundle, ExecutablePathsName_TheirBundle) {
    struct Case {
        const char* exe;
        const char* bundle;
    };
    // A match needs a named .app directory, then Contents/bin, then exactly one file name. With
    // nested bundles the innermost wins, so corvina maps to Corvina.app and not to Reader.app. An
    // extra level (sub/tool), an empty file name or a bare ".app" answers empty.
    const Case cases[] = {
        {"/a/Reader.app/Contents/bin/reader", "/a/Reader.app"},
        {"/a/Reader.app/Contents/Resources/Corvina.app/Contents/bin/corvina",
         "/a/Reader.app/Contents/Resources/Corvina.app"},
        {"/a/Reader.app/Contents/bin/sub/tool", ""},
        {"/a/Reader.app/Contents/bin/", ""},
        {"/usr/bin/reader", ""},
        {".app/Contents/bin/x", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Bundle::bundlePathOfExecutable(c.exe), c.bundle) << c.exe;
    }
}

TEST(Bundle, NestedBundlesResourcesAndExecutables) {
    std::string dir = qztest::MakeTempDir("bundles");
    std::string reader = qztest::MakeHelperBundle(dir, "Reader", "org.example.reader",
                                                  "<key>Bundle build</key><string>7</string>");
    std::string corvina =
        qztest::MakeHelperBundle(reader + "/Contents/Resources", "Corvina", "org.example.corvina");
    qztest::WriteFile(reader + "/Contents/Resources/config.xml", "<x/>");

    Bundle outer;
    // The trailing slash must not survive into path(), or the path comparisons below would fail.
    ASSERT_FALSE(Bundle::open(reader + "/", outer).failed());
    EXPECT_EQ(outer.path(), reader);
    EXPECT_EQ(outer.identifier(), "org.example.reader");
    EXPECT_EQ(outer.name(), "Reader");
    EXPECT_EQ(outer.infoString("Bundle build"), "7");
    EXPECT_EQ(outer.executablePath(), reader + "/Contents/bin/qzhelper");
    EXPECT_EQ(outer.pathForResource("Corvina", "app"), corvina);
    EXPECT_EQ(outer.pathForResource("config", "xml"), reader + "/Contents/Resources/config.xml");
    EXPECT_EQ(outer.pathForResource("missing", "app"), "");
    // Contents/Info.plist sits one level above Resources, so a lookup that climbs out with ".."
    // must answer empty.
    EXPECT_EQ(outer.pathForResource("../Info", "plist"), "");

    Bundle inner;
    ASSERT_FALSE(Bundle::open(corvina, inner).failed());
    EXPECT_EQ(inner.identifier(), "org.example.corvina");
    EXPECT_EQ(Bundle::bundlePathOfExecutable(inner.executablePath()), corvina);

    Bundle none;
    EXPECT_TRUE(Bundle::open(dir + "/Nothing.app", none).failed());
    // The list is still well formed, but its root is an array, and a bundle needs a dictionary
    // there.
    qztest::WriteFile(reader + "/Contents/Info.plist", "<plist><array/></plist>");
    EXPECT_TRUE(Bundle::open(reader, none).failed());
}

TEST(Bundle, MainBundleFromTheEnvironmentOrTheExecutable) {
    std::string dir = qztest::MakeTempDir("main");
    std::string reader = qztest::MakeHelperBundle(dir, "Reader", "org.example.main");
    ::setenv("QZ_MAIN_BUNDLE", reader.c_str(), 1);
    // Each change of the variable is followed by a reload before main() is asked again.
    Bundle::reloadMain();
    ASSERT_NE(Bundle::main(), nullptr);
    EXPECT_EQ(Bundle::main()->identifier(), "org.example.main");

    // The helper inside another bundle finds its own from /proc/self/exe, not the variable.
    std::string helper = qztest::MakeHelperBundle(dir, "Helper", "org.example.helper");
    std::string info = dir + "/info.txt";
    pid_t pid = fork();
    if (pid == 0) {
        execl((helper + "/Contents/bin/qzhelper").c_str(), "qzhelper", "--info", info.c_str(),
              nullptr);
        // Reached only when execl fails. _exit leaves the child without running the exit handlers
        // and buffers it copied from the test program.
        _exit(127);
    }
    int status = 0;
    // The helper must have ended before its file is read.
    waitpid(pid, &status, 0);
    EXPECT_EQ(qztest::ReadFile(info), "bundle=" + helper + "\nid=org.example.helper\n");

    ::unsetenv("QZ_MAIN_BUNDLE");
    Bundle::reloadMain();
    EXPECT_EQ(Bundle::main(), nullptr);  // the test program is in no bundle
}

// Uses the bundle laid out by the build instead of one made by the test, so the expected name,
// build number and resource come from the build's own settings.
TEST(Bundle, TheBuildLaysOutRunnableBundles) {
    Bundle built;
    ASSERT_FALSE(Bundle::open(qztest::HelperBuildBundle(), built).failed());
    EXPECT_EQ(built.name(), "QzHelper");
    EXPECT_EQ(built.infoString("Bundle build"), "42");
    EXPECT_NE(built.pathForResource("HelperBundle", "h"), "");
    std::string info = qztest::MakeTempDir("built") + "/info.txt";
    pid_t pid = fork();
    if (pid == 0) {
        execl(built.executablePath().c_str(), "qzhelper", "--info", info.c_str(), nullptr);
        _exit(127);
    }
    int status = 0;
    // Waiting first ensures the helper has finished with the file.
    waitpid(pid, &status, 0);
    EXPECT_EQ(qztest::ReadFile(info),
              "bundle=" + built.path() + "\nid=" + built.identifier() + "\n");
}
