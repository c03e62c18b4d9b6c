/*
 * Runs the file helpers, marker pills, stored string lists and library counts against real
 * folders, then looks at the disk itself instead of relying on return values alone. The dead-file
 * tests share one path: VeskU_AddToStringValueArray or VeskU_DeleteStuffIndexerCreated puts paths
 * on the list stored under g_strDeadFiles, VeskU_DeleteDeadFiles works through it, and deadList
 * shows what is left. Tests that use stored lists or the signed-in email create a
 * platformtest::RealStore before their first access and hold it to the end. Exact folder listings
 * and counts need those folders to be empty at the start.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <list>
#include <string>
#include <thread>

#include "GlueTestSupport.h"
#include "PlatformTestSupport.h"
#include "RezaVadiz.h"
#include "TestSupport.h"
#include "VeskP_LibraryFiles.h"
#include "VeskP_Paths.h"
#include "VeskU_Files.h"
#include "VeskU_Folders.h"

namespace {

typedef std::list<std::string> Strings;

// lstat does not follow links, so this reports on the link itself: a dangling link exists, and a
// removed link is gone even though its target remains.
bool exists(const std::string& path) {
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0;
}

// The result of the read is ignored, so a list that was never stored and one that was emptied both
// come back as an empty list.
Strings deadList() {
    Strings values;
    VeskU_GetStringValueArray(g_strDeadFiles, values, false);
    return values;
}

// Lists the folder's names so that a test can compare the whole content and notice a leftover
// temporary.
std::vector<std::string> entries(const std::string& folder) {
    std::vector<std::string> names;
    VeskP_FindProductFiles(folder, "", "", names, false, false, false, true);
    return names;
}

}  // namespace

TEST(TextFiles, WrittenWholeOrNotAtAll) {
    std::string dir = qztest::MakeTempDir("text");
    std::string path = dir + "/marker.txt";
    EXPECT_TRUE(VeskU_WriteTextFile(path, "first"));
    EXPECT_EQ(VeskU_ReadTextFile(path), "first");
    // The NUL in the middle shows that the text travels by its length; handling it as a C string
    // would cut it to "a".
    EXPECT_TRUE(VeskU_WriteTextFile(path, std::string("a\0b", 3)));
    EXPECT_EQ(VeskU_ReadTextFile(path), std::string("a\0b", 3));
    // False has two meanings for callers: here the old text is gone and an empty file stands in
    // its place, while after a failed write the old text is still there.
    EXPECT_FALSE(VeskU_WriteTextFile(path, ""));  // an empty file, reported as not written
    EXPECT_TRUE(exists(path));
    EXPECT_EQ(VeskU_ReadTextFile(path), "");
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"marker.txt"}));  // no temporary left

    // A link at the path is replaced, its target untouched.
    std::string target = dir + "/target.txt";
    qztest::WriteFile(target, "target");
    ASSERT_EQ(::symlink(target.c_str(), (dir + "/link.txt").c_str()), 0);
    EXPECT_TRUE(VeskU_WriteTextFile(dir + "/link.txt", "new"));
    EXPECT_EQ(qztest::ReadFile(target), "target");
    EXPECT_EQ(VeskU_ReadTextFile(dir + "/link.txt"), "new");

    // A folder that does not exist, or is not writable: false, nothing made.
    EXPECT_FALSE(VeskU_WriteTextFile(dir + "/none/x.txt", "x"));
    // /dev/full is a device and not a folder, so nothing can be created below it, even when the
    // tests run as root and permission bits would not stop them.
    EXPECT_FALSE(VeskU_WriteTextFile("/dev/full/x", "x"));
    EXPECT_FALSE(VeskU_WriteTextFile("", "x"));
}

TEST(TextFiles, AFailedWriteLeavesTheOldFile) {
    std::string dir = qztest::MakeTempDir("text");
    std::string path = dir + "/extras.xml";
    ASSERT_TRUE(VeskU_WriteTextFile(path, "the old text"));
    // A child whose files may not grow beyond 16 bytes: the write fails part way.
    pid_t pid = ::fork();
    // The limit is set in a child because a lowered hard limit cannot normally be raised again and
    // would hamper the later tests. SIGXFSZ is ignored so that the write fails with an error
    // instead of killing the process, and _exit leaves without running the parent's cleanup a
    // second time.
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // Of the 4096 bytes at most 16 fit, so the failure comes after some data was written, the
        // case in which writing in place would have ruined the old file.
        struct rlimit limit = {16, 16};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::_exit(VeskU_WriteTextFile(path, std::string(4096, 'n')) ? 1 : 0);
    }
    int status = -1;
    ::waitpid(pid, &status, 0);
    // The child exits with 0 when the write reported false. Checking WIFEXITED first keeps a child
    // killed by a signal from passing as a success.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);  // reported as not written
    EXPECT_EQ(VeskU_ReadTextFile(path), "the old text");
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"extras.xml"}));
}

TEST(TextFiles, ReadingIsBounded) {
    std::string dir = qztest::MakeTempDir("text");
    EXPECT_EQ(VeskU_ReadTextFile(dir + "/missing"), "");
    EXPECT_EQ(VeskU_ReadTextFile(dir), "");          // a folder
    // /dev/zero never reaches an end, so a reader that did not check the file type would not stop
    // at end of file.
    EXPECT_EQ(VeskU_ReadTextFile("/dev/zero"), "");  // not a regular file
    std::string big = dir + "/big";
    qztest::WriteFile(big, "");
    // truncate extends the file to one byte over the limit without writing any data, which keeps
    // the test quick.
    ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(kVeskU_MaxTextFile + 1)), 0);
    EXPECT_EQ(VeskU_ReadTextFile(big), "");
    std::string text;
    EXPECT_FALSE(VeskU_ReadFileWithin(big, 1000, text));
    qztest::WriteFile(dir + "/small", "12345");
    // The limit is inclusive: five bytes pass with 5 and fail with 4.
    EXPECT_TRUE(VeskU_ReadFileWithin(dir + "/small", 5, text));
    EXPECT_EQ(text, "12345");
    EXPECT_FALSE(VeskU_ReadFileWithin(dir + "/small", 4, text));
    // text still held "12345" from the call before, so this shows that a refused read clears it.
    EXPECT_EQ(text, "");
    EXPECT_EQ(GetFileSizeInBytes(dir + "/small"), 5u);
    // A missing file gives 0, so a caller cannot tell it from an empty one by size alone.
    EXPECT_EQ(GetFileSizeInBytes(dir + "/missing"), 0u);
    EXPECT_EQ(GetFileSizeInBytes(big), static_cast<uint32_t>(kVeskU_MaxTextFile + 1));
}

TEST(TextFiles, MoveFilesKeepsBothWhenANameIsTaken) {
    std::string from = qztest::MakeTempDir("from");
    std::string to = qztest::MakeTempDir("to");
    qztest::WriteFile(from + "/a.epub", "new a");
    qztest::WriteFile(from + "/b.PDF", "b");
    qztest::WriteFile(from + "/notes.txt", "not a book");
    VeskP_CreateDirectory(from + "/sub");
    qztest::WriteFile(from + "/sub/c.epub", "below");
    qztest::WriteFile(to + "/a.epub", "old a");
    // True although a.epub stayed behind: a taken name is not a failure, and callers that need to
    // know must look in the source folder. The extension is matched without regard to case, other
    // types stay, and subfolders are not entered.
    EXPECT_TRUE(MoveFiles(from, to));
    EXPECT_EQ(qztest::ReadFile(to + "/a.epub"), "old a");
    EXPECT_EQ(qztest::ReadFile(from + "/a.epub"), "new a");
    EXPECT_EQ(qztest::ReadFile(to + "/b.PDF"), "b");
    EXPECT_FALSE(exists(from + "/b.PDF"));
    EXPECT_TRUE(exists(from + "/notes.txt"));
    EXPECT_TRUE(exists(from + "/sub/c.epub"));
    EXPECT_FALSE(MoveFiles(from + "/missing", to));
    // Another file system: copied without replacing, then removed.
    std::string shm = "/dev/shm/qzmove." + std::to_string(::getpid());
    VeskP_CreateDirectory(shm);
    qztest::WriteFile(shm + "/d.epub", "d");
    qztest::WriteFile(shm + "/a.epub", "shm a");
    EXPECT_TRUE(MoveFiles(shm, to));
    EXPECT_EQ(qztest::ReadFile(to + "/d.epub"), "d");
    EXPECT_FALSE(exists(shm + "/d.epub"));
    EXPECT_EQ(qztest::ReadFile(to + "/a.epub"), "old a");
    EXPECT_TRUE(exists(shm + "/a.epub"));
    // This folder was made by hand outside MakeTempDir, so the test removes it itself.
    qztest::RemoveTree(shm);
}

TEST(Pills, CyanideAndSignOut) {
    std::string indices = VeskU_GetIndexFolderPath();
    VeskU_WriteIndexingCyanidePill("9781234567890");
    // The name is the EAN with three underscores and ".txt"; the indexing marker is the EAN with
    // ".txt" alone, so the two never collide for one book.
    EXPECT_EQ(qztest::ReadFile(indices + "9781234567890___.txt"), "9781234567890");
    EXPECT_TRUE(VeskU_IsIndexingCyanidePillPresent("9781234567890"));
    // The older two-underscore form goes whenever the pill is looked for.
    qztest::WriteFile(indices + "111__.txt", "old");
    // False despite the file, since the old form does not count as a pill; merely asking deletes
    // it.
    EXPECT_FALSE(VeskU_IsIndexingCyanidePillPresent("111"));
    EXPECT_FALSE(exists(indices + "111__.txt"));
    // EANs that cannot name a file touch nothing.
    for (const char* bad : {"", "../../x", "a/b", ".hidden", "x\n"}) {
        VeskU_WriteIndexingCyanidePill(bad);
        EXPECT_FALSE(VeskU_IsIndexingCyanidePillPresent(bad)) << bad;
    }
    EXPECT_EQ(entries(indices), (std::vector<std::string>{"9781234567890___.txt"}));
    VeskU_WriteSignOutPill();
    EXPECT_EQ(qztest::ReadFile(GetSignOutPillPath()), "signed out");
}

TEST(StringLists, AddReportsPresenceRemoveTakesOne) {
    platformtest::RealStore store;
    Strings values;
    EXPECT_FALSE(VeskU_GetStringValueArray("list", values, false));
    // The result tells whether the value was already in the list, not whether adding worked: false
    // for a new "a", true for the repeated one, which is not stored twice.
    EXPECT_FALSE(VeskU_AddToStringValueArray("list", "a", false));
    EXPECT_FALSE(VeskU_AddToStringValueArray("list", "b", false));
    EXPECT_TRUE(VeskU_AddToStringValueArray("list", "a", false));
    EXPECT_TRUE(VeskU_GetStringValueArray("list", values, false));
    EXPECT_EQ(values, (Strings{"a", "b"}));
    RemoveValueFromStringValueArray("list", "a");
    // Cleared first so that the comparison does not depend on whether the read replaces or
    // appends.
    values.clear();
    VeskU_GetStringValueArray("list", values, false);
    EXPECT_EQ(values, (Strings{"b"}));
}

TEST(DeadFiles, EntriesLeaveOnceTheirPathIsGone) {
    platformtest::RealStore store;
    VeskU_DeleteDeadFiles();  // an empty list: nothing
    std::string a = VeskU_GetApplicationDataFolderPath(true);
    std::string library = VeskU_GetMainLibraryFolderPath(false);
    std::string file = a + "extras/old.xml";
    std::string folder = a + "thumbs/9780000000001/";
    std::string book = library + "someone/book.epub";
    platformtest::WriteTree(a, "extras/old.xml", "x");
    platformtest::WriteTree(a, "thumbs/9780000000001/1.jpg", "jpg");
    platformtest::WriteTree(library, "someone/book.epub", "book");
    // A file that refuses deletion keeps its entry.
    std::string stuck = a + "locked/stuck.txt";
    platformtest::WriteTree(a, "locked/stuck.txt", "x");
    gluetest::Undeletable hold(stuck);
    // Where the helper cannot make such a file, the test is skipped, because the expectation that
    // the entry stays would mean nothing.
    if (!hold.made()) {
        GTEST_SKIP() << "no way to make an undeletable file here";
    }

    // An entry leaves the list when nothing exists at its path, whether it was deleted just now or
    // was never there. Of these six only the stuck file remains; the empty string is dropped as
    // well.
    for (const std::string& path :
         {file, folder, book, a + "never-existed", std::string(), stuck}) {
        VeskU_AddToStringValueArray(g_strDeadFiles, path, false);
    }
    VeskU_DeleteDeadFiles();
    EXPECT_FALSE(exists(file));
    EXPECT_FALSE(exists(folder));
    EXPECT_FALSE(exists(book));
    EXPECT_EQ(deadList(), Strings{stuck});
    // With the hold released, the same entry succeeds on the next run, which is why a failed
    // deletion has to stay listed.
    hold.release();
    VeskU_DeleteDeadFiles();
    EXPECT_EQ(deadList(), Strings{});
    EXPECT_FALSE(exists(stuck));
}

TEST(DeadFiles, OnlyPathsBelowTheDataOrLibraryFolderAreDeleted) {
    transporttest::LogFile log;
    platformtest::RealStore store;
    std::string a = VeskU_GetApplicationDataFolderPath(true);
    std::string outside = qztest::MakeTempDir("outside");
    qztest::WriteFile(outside + "/keep.txt", "keep");
    VeskP_CreateDirectory(outside + "/tree");
    qztest::WriteFile(outside + "/tree/leaf.txt", "leaf");
    // A link below the data folder into the outside folder: the link goes, never its target.
    ASSERT_EQ(::symlink((outside + "/tree").c_str(), (a + "linked").c_str()), 0);
    // The two links cover different positions: "linked" is itself the last component of a listed
    // path, while "via" is crossed on the way to a file outside.
    ASSERT_EQ(::symlink(outside.c_str(), (a + "via").c_str()), 0);
    // Several of these begin with the data folder's own text, so comparing prefixes is not enough.
    // Cutting the final slash and adding "Other/file" gives a sibling folder that matches every
    // character except that slash.
    const Strings hostile = {
        outside + "/keep.txt",                     // elsewhere
        a + "../" + "Tessaly2",                    // climbs out
        a + "thumbs/../../../x",                   // climbs out inside
        "relative/path.txt",                       // not absolute
        a,                                         // the data folder itself
        a.substr(0, a.size() - 1) + "Other/file",  // a sibling whose name begins like it
        a + "via/keep.txt",                        // through a link in the middle
    };
    for (const std::string& path : hostile) {
        VeskU_AddToStringValueArray(g_strDeadFiles, path, false);
    }
    VeskU_AddToStringValueArray(g_strDeadFiles, a + "linked", false);
    VeskU_DeleteDeadFiles();
    // Refused paths leave the list too; if they stayed, each later run would meet them again.
    EXPECT_EQ(deadList(), Strings{});  // all dropped: stored data is not trusted
    EXPECT_EQ(qztest::ReadFile(outside + "/keep.txt"), "keep");
    EXPECT_EQ(qztest::ReadFile(outside + "/tree/leaf.txt"), "leaf");
    EXPECT_FALSE(exists(a + "linked"));
    EXPECT_TRUE(exists(a));
    EXPECT_TRUE(log.contains("is not below the data or library folder: dropped"));
}

TEST(DeadFiles, WhatTheIndexerMadeGoesOrWaitsOnTheList) {
    platformtest::RealStore store;
    const std::string ean = "9781111111111";
    std::string index = VeskU_GenerateIndexFilePath(ean);
    std::string extras = VeskU_GenerateExtrasFilePath(ean);
    std::string thumbs = VeskU_GetThumbsFolderPath(ean);
    qztest::WriteFile(index, "qzx");
    const std::string record = index + ".qzr";  // what readers recorded of the index
    qztest::WriteFile(record, "QZXR");
    qztest::WriteFile(extras, "<x/>");
    qztest::WriteFile(thumbs + "0.jpg", "jpg");
    const std::string failure = VeskU_GenerateIndexFailureFilePath(ean);
    const std::string marker = VeskU_GenerateIndexingMarkerFilePath(ean);
    const std::string indices = VeskU_GetIndexFolderPath();
    EXPECT_EQ(failure, indices + ean + ".failed.txt");
    EXPECT_EQ(marker, indices + ean + ".txt");
    qztest::WriteFile(failure, "the book needs a password");
    qztest::WriteFile(marker, ean);
    // Written before the deletion so that its survival can be checked next to the marker and
    // failure files, which share its folder and EAN but do go.
    VeskU_WriteIndexingCyanidePill(ean);
    VeskU_DeleteStuffIndexerCreated(ean);
    EXPECT_FALSE(exists(index));
    EXPECT_FALSE(exists(record));
    EXPECT_FALSE(exists(extras));
    EXPECT_FALSE(exists(thumbs));
    EXPECT_FALSE(exists(failure));
    EXPECT_FALSE(exists(marker));
    EXPECT_TRUE(VeskU_IsIndexingCyanidePillPresent(ean));  // a hang is never forgotten
    // Everything could be deleted at once, so nothing had to be put on the list.
    EXPECT_EQ(deadList(), Strings{});

    // Never indexed: the index and extras paths wait on the list, which the next run empties.
    VeskU_DeleteStuffIndexerCreated("9782222222222");
    // Only the index and extras paths are listed, in that order; missing thumbnails, failure notes
    // and markers leave no entry.
    EXPECT_EQ(deadList(), (Strings{VeskU_GenerateIndexFilePath("9782222222222"),
                                   VeskU_GenerateExtrasFilePath("9782222222222")}));
    VeskU_DeleteDeadFiles();
    EXPECT_EQ(deadList(), Strings{});

    // Joined below the thumbs folder, an empty EAN would name that folder itself and ".." the data
    // folder, so a bad EAN must neither delete nor list anything.
    for (const char* bad : {"", "..", "../thumbs", "a/b"}) {
        VeskU_DeleteStuffIndexerCreated(bad);
    }
    EXPECT_EQ(deadList(), Strings{});
    EXPECT_TRUE(exists(VeskU_GetApplicationDataFolderPath(true) + "thumbs"));
}

TEST(LibraryCounts, FilesOfTheSignedInUser) {
    platformtest::RealStore store;
    EXPECT_EQ(VeskU_SideloadedFileCount(), 0);  // nobody signed in
    EXPECT_EQ(VeskU_DownloadedFileCount(), 0);
    // Filled beforehand to show that the vector is emptied even when nobody is signed in.
    std::vector<std::string> paths = {"stale"};
    EXPECT_EQ(VeskU_GetUserLibraryFolderContents(paths), 0);
    EXPECT_TRUE(paths.empty());

    VeskCC_SetValueForKey("email", "Reader@Example.com", false);
    std::string user = VeskU_GetUserLibraryFolderPath("");
    ASSERT_FALSE(user.empty());
    // Downloads are the two books at the top level. Sideloaded ones are counted at any depth below
    // "sideloaded", with "PDF" in capitals accepted; the txt and zip files count nowhere.
    for (const char* name : {"a.epub", "b.pdf", "c.txt", "sideloaded/d.epub",
                             "sideloaded/deep/e.PDF", "sideloaded/f.zip"}) {
        platformtest::WriteTree(user, name, "x");
    }
    EXPECT_EQ(VeskU_DownloadedFileCount(), 2);
    EXPECT_EQ(VeskU_SideloadedFileCount(), 2);
    EXPECT_EQ(VeskU_GetUserLibraryFolderContents(paths), 2);
    EXPECT_EQ(paths, (std::vector<std::string>{user + "a.epub", user + "b.pdf"}));

    std::string indices = VeskU_GetIndexFolderPath();
    for (const char* name : {"1-11.qzx", "old/2-11.qzx", "3-11.QZX", "4.txt"}) {
        platformtest::WriteTree(indices, name, "x");
    }
    EXPECT_EQ(VeskU_IndexFileCount(), 2);
}
