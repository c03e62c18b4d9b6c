// Test main: every test process gets its own HOME, XDG folders and TMPDIR below a fresh
// temporary folder, a session bus of its own, the program-wide locale and umask the system's
// programs use, and UTC. The key of the secure values stays in its file there: no test reaches
// a desktop keyring.
#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdio>
#include <memory>
#include <string>

#include "PrivateBus.h"
#include "TestSupport.h"

namespace qztest {
void SetProcessRoot(const std::string& root);
}

int main(int argc, char** argv) {
    // A test program started as the indexer's book worker (its marker in the environment, or
    // its argument) would run the whole suite again, and start workers again: it ends at once.
    bool worker = ::getenv("QZ_BOOK_WORKER") != nullptr;
    for (int i = 1; i < argc; ++i) worker = worker || std::string(argv[i]) == "--book-worker";
    if (worker) {
        fprintf(stderr, "%s: a test program is never a book worker\n", argv[0]);
        return 127;
    }
    ::umask(077);
    ::setlocale(LC_CTYPE, "C.UTF-8");
    ::setenv("TZ", "UTC", 1);
    ::tzset();

    const char* base = ::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/qztest.XXXXXX";
    char* made = ::mkdtemp(pattern.data());
    if (!made) {
        perror("mkdtemp");
        return 2;
    }
    std::string root = made;
    qztest::SetProcessRoot(root);
    for (const char* sub : {"home", "data", "config", "tmp"}) {
        ::mkdir((root + "/" + sub).c_str(), 0777);
    }
    ::setenv("HOME", (root + "/home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    ::setenv("TMPDIR", (root + "/tmp").c_str(), 1);
    ::setenv("QZ_SECRET_STORE", "file", 1);
    // A bus of its own, as a desktop session has: tests of the bus, the indexer and the helper
    // programs run without one from outside, and parallel tests never hear each other.
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing = listing || std::string(argv[i]) == "--gtest_list_tests";
    std::unique_ptr<qztest::PrivateBus> bus;
    if (!listing)
        bus = std::make_unique<qztest::PrivateBus>();
    if (bus && !bus->address().empty())
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
    else
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");

    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    bus.reset();
    if (!::getenv("QZ_KEEP_TEST_DIRS")) {
        qztest::RemoveTree(root);
    }
    return rc;
}
