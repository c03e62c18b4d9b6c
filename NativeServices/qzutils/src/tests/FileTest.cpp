/*
 * Checks file operations against real files in temporary folders, then a thread wrapper. Most file
 * tests prepare contents with the qztest helpers, act through File, and read the result back
 * independently, so both the return value and the bytes on disk are verified. Failure cases also
 * look for side effects, such as a target created by a failed copy. The thread test counts functor
 * runs through a counter that outlives the wrapper.
 */
#include "File.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "TestSupport.h"
#include "Thread.h"

using QZUtil::File;

namespace {

// Gives a test its own folder and builds paths inside it. The operator returns a temporary string,
// so c_str() on it is valid only within the full expression that makes the call.
struct Dir {
    std::string path = qztest::MakeTempDir("file");
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

}  // namespace

TEST(File, OpenForWritingCreatesAndNeverTruncates) {
    Dir d;
    std::string p = d / "a.txt";
    File f;
    // The second argument selects read-only access and the third appending.
    ASSERT_TRUE(f.open(p.c_str(), false, true));
    EXPECT_TRUE(f.isOpen());
    EXPECT_EQ(f.getSize(), 0u);
    EXPECT_TRUE(f.write("hello", 5));
    EXPECT_TRUE(f.printf(" %s %d", "world", 42));
    EXPECT_TRUE(f.close());
    // The first close already ended the stream, so a repeated one reports failure.
    EXPECT_FALSE(f.close());
    EXPECT_EQ(qztest::ReadFile(p), "hello world 42");

    // Append: positioned at the end, contents kept.
    ASSERT_TRUE(f.open(p.c_str(), false, true));
    EXPECT_TRUE(f.write("!", 1));
    // The 14 bytes already there plus the new one give 15, and the size must include that byte
    // before the file is closed.
    EXPECT_EQ(f.getSize(), 15u);
    ASSERT_TRUE(f.close());
    EXPECT_EQ(qztest::ReadFile(p), "hello world 42!");

    // No append: positioned at the start, overwriting in place without truncating.
    ASSERT_TRUE(f.open(p.c_str(), false, false));
    EXPECT_TRUE(f.write("J", 1));
    ASSERT_TRUE(f.close());
    EXPECT_EQ(qztest::ReadFile(p), "Jello world 42!");
}

TEST(File, ReadOnlyOpenOfMissingFileFails) {
    Dir d;
    File f;
    EXPECT_FALSE(f.open((d / "missing").c_str(), true, true));
    EXPECT_FALSE(f.isOpen());
    EXPECT_FALSE(File::exists((d / "missing").c_str()));
    char buffer[4];
    // On a file that never opened, operations fail quietly with zero or false.
    EXPECT_EQ(f.read(buffer, 4), 0u);
    EXPECT_FALSE(f.write("x", 1));
    EXPECT_FALSE(f.seek(0));
    EXPECT_EQ(f.getSize(), 0u);
}

TEST(File, ReadSeekAndReopenKeepsFirstStream) {
    Dir d;
    qztest::WriteFile(d / "r", "0123456789");
    qztest::WriteFile(d / "other", "zzz");
    File f;
    ASSERT_TRUE(f.open((d / "r").c_str(), true, false));
    EXPECT_TRUE(f.open((d / "other").c_str(), true, false));  // already open: keeps "r"
    char buffer[16] = {};
    EXPECT_TRUE(f.seek(6));
    // Asks for 16 bytes, but from offset 6 only 4 of the 10 remain, so a short count marks the end
    // of the file.
    EXPECT_EQ(f.read(buffer, sizeof buffer), 4u);
    EXPECT_EQ(std::string(buffer, 4), "6789");
    // The size is that of the whole file, whatever the read position.
    EXPECT_EQ(f.getSize(), 10u);
    EXPECT_FALSE(f.write("x", 1));  // read only
    EXPECT_TRUE(f.close());
}

TEST(File, CopyFileCases) {
    Dir d;
    qztest::WriteFile(d / "src", "short");
    qztest::WriteFile(d / "long", "a much longer target text");
    qztest::WriteFile(d / "empty", "");

    // With true as the last argument an existing target makes the copy fail, and its contents must
    // stay as they were.
    EXPECT_FALSE(File::copyFile((d / "src").c_str(), (d / "long").c_str(), true));
    EXPECT_EQ(qztest::ReadFile(d / "long"), "a much longer target text");

    EXPECT_TRUE(File::copyFile((d / "src").c_str(), (d / "long").c_str(), false));
    // The 5 new bytes replace 25 old ones, so the copy has to truncate; otherwise the old tail
    // would follow "short".
    EXPECT_EQ(qztest::ReadFile(d / "long"), "short");

    // A source with nothing to read is still a success and must produce an empty target.
    EXPECT_TRUE(File::copyFile((d / "empty").c_str(), (d / "e2").c_str(), true));
    EXPECT_TRUE(File::exists((d / "e2").c_str()));
    EXPECT_EQ(qztest::ReadFile(d / "e2"), "");

    EXPECT_FALSE(File::copyFile((d / "nothing").c_str(), (d / "x").c_str(), false));
    // A missing source must be noticed before the target is created, or an empty file would be
    // left behind.
    EXPECT_FALSE(File::exists((d / "x").c_str()));

    // Larger than one block, with every byte value.
    std::string big;
    for (int i = 0; i < 200000; ++i) {
        // 7 shares no factor with 256, so every run of 256 steps produces each byte value once,
        // including zero and those above 127.
        big.push_back(static_cast<char>(i * 7));
    }
    qztest::WriteFile(d / "big", big);
    EXPECT_TRUE(File::copyFile((d / "big").c_str(), (d / "big2").c_str(), true));
    EXPECT_EQ(qztest::ReadFile(d / "big2"), big);
}

// A link that points nowhere at the target path: stat sees no file, but the copy must not write
// through the link to where it points (as it would to a file another program put there).
TEST(File, CopyThatMustNotOverwriteNeverFollowsALink) {
    Dir d;
    qztest::WriteFile(d / "src", "data");
    // The existence check follows the link and finds nothing, so only the creation step itself can
    // notice that the name is taken.
    ASSERT_EQ(::symlink((d / "victim").c_str(), (d / "target").c_str()), 0);
    ASSERT_FALSE(File::exists((d / "target").c_str()));
    EXPECT_FALSE(File::copyFile((d / "src").c_str(), (d / "target").c_str(), true));
    EXPECT_FALSE(File::exists((d / "victim").c_str()));
}

TEST(File, CopyIntoUnwritableTargetFails) {
    Dir d;
    qztest::WriteFile(d / "src", "data");
    EXPECT_FALSE(File::copyFile((d / "src").c_str(), (d / "no/such/dir").c_str(), false));
    // /dev/full accepts the open and fails every write: the copy must report it.
    if (File::exists("/dev/full")) {
        EXPECT_FALSE(File::copyFile((d / "src").c_str(), "/dev/full", false));
    }
}

TEST(File, MoveDeleteTouch) {
    Dir d;
    qztest::WriteFile(d / "a", "A");
    qztest::WriteFile(d / "b", "B");
    EXPECT_TRUE(File::moveFile((d / "a").c_str(), (d / "b").c_str()));  // replaces
    EXPECT_FALSE(File::exists((d / "a").c_str()));
    EXPECT_EQ(qztest::ReadFile(d / "b"), "A");
    EXPECT_FALSE(File::moveFile((d / "a").c_str(), (d / "c").c_str()));

    // Touching a missing file fails without creating it, unlike getCreationTime.
    EXPECT_FALSE(File::touch((d / "ghost").c_str()));
    EXPECT_FALSE(File::exists((d / "ghost").c_str()));
    struct stat before;
    ASSERT_EQ(::stat((d / "b").c_str(), &before), 0);
    // Sets access and modification times to second 1000 after the epoch. Touch then yields a
    // clearly later time, with no need to sleep past the clock's one-second resolution.
    struct timespec old[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (d / "b").c_str(), old, 0), 0);
    EXPECT_TRUE(File::touch((d / "b").c_str()));
    struct stat after;
    ASSERT_EQ(::stat((d / "b").c_str(), &after), 0);
    EXPECT_GT(after.st_mtime, 1000);

    EXPECT_TRUE(File::exists(d.path.c_str()));  // folders too
    EXPECT_TRUE(File::deleteFile((d / "b").c_str()));
    EXPECT_FALSE(File::deleteFile((d / "b").c_str()));
}

// A plain rename cannot cross file systems, so the move has to copy the data and then delete the
// source.
TEST(File, MoveAcrossFileSystemsCopiesAndRemovesSource) {
    struct stat shm;
    if (::stat("/dev/shm", &shm) != 0 || ::access("/dev/shm", W_OK) != 0) {
        GTEST_SKIP() << "no second file system to move across";
    }
    Dir d;
    // The process id keeps test runs going on at the same time from sharing a source file.
    std::string from = "/dev/shm/qz-move-" + std::to_string(::getpid());
    qztest::WriteFile(from, "across");
    qztest::WriteFile(d / "target", "old contents");
    EXPECT_TRUE(File::moveFile(from.c_str(), (d / "target").c_str()));
    EXPECT_FALSE(File::exists(from.c_str()));
    EXPECT_EQ(qztest::ReadFile(d / "target"), "across");
    // No sibling with the .moving suffix may remain beside the target once the move is done.
    EXPECT_FALSE(File::exists((d / "target.moving").c_str()));
}

TEST(File, CreationTimeCreatesMissingFile) {
    Dir d;
    long t = -1;
    EXPECT_TRUE(File::getCreationTime((d / "new").c_str(), t));
    EXPECT_TRUE(File::exists((d / "new").c_str()));
    // The bound lies in September 2020, so neither the initial -1 nor a zero passes for a real
    // time.
    EXPECT_GT(t, 1600000000L);
    qztest::WriteFile(d / "kept", "content");
    EXPECT_TRUE(File::getCreationTime((d / "kept").c_str(), t));
    EXPECT_EQ(qztest::ReadFile(d / "kept"), "content");
    long unchanged = 77;
    // The parent folder does not exist, so the file cannot be created, and on failure the caller's
    // variable keeps its value.
    EXPECT_FALSE(File::getCreationTime((d / "no/dir/f").c_str(), unchanged));
    EXPECT_EQ(unchanged, 77);
}

namespace {
// Holds a pointer instead of a count, so the result can be read without access to the functor
// after it is handed over.
struct Counter {
    std::atomic<int>* runs;
    void operator()() { ++*runs; }
};
}  // namespace

TEST(Thread, RunsTheFunctorOnceAndJoins) {
    std::atomic<int> runs{0};
    {
        // The functor is allocated here and passed on; the test itself never deletes it.
        QZUtil::Thread<Counter> thread(new Counter{&runs});
        EXPECT_TRUE(thread.started());
        // Waits for the run to finish, so the count below is final.
        thread.join();
        EXPECT_EQ(runs.load(), 1);
        EXPECT_FALSE(pthread_equal(thread.handle(), pthread_self()));
    }
    // Destroying the wrapper after an explicit join must not run the functor again.
    EXPECT_EQ(runs.load(), 1);
}
