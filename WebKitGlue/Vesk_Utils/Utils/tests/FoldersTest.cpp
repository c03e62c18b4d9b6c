/*
 * Checks where the application keeps its files and how it makes file and folder names, by
 * comparing the path functions' results with paths built from XDG_DATA_HOME and HOME, which must
 * both be set. Asking for a folder's path usually also makes the folder, so many tests look at the
 * disk after the call. Tests that store values with VeskCC_SetValueForKey hold a RealStore for
 * their whole body. Folder names and cached folders live in process-wide state, so a test that
 * changes one puts it back or clears it.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "PlatformTestSupport.h"
#include "RezaVadiz.h"
#include "TestSupport.h"
#include "VeskP_Paths.h"
#include "VeskU_Folders.h"

namespace {

// getenv gives null for an unset variable and a std::string cannot be built from null, so ask only
// for variables that are set.
std::string env(const char* name) {
    return getenv(name);
}

// A path that cannot be examined gives 0, which none of the expected modes equals, so a missing
// folder fails the same check as one with the wrong permissions. The mask drops the file type
// bits, so a private directory compares as plain 0700.
mode_t modeOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

}  // namespace

TEST(Folders, ApplicationDataFoldersAreMadePrivate) {
    std::string a = env("XDG_DATA_HOME") + "/Tavrin & Mossel/Tessaly/";
    EXPECT_EQ(VeskU_GetApplicationDataFolderPath(true), a);
    // With false the result is the data home itself, without the two product levels below it.
    EXPECT_EQ(VeskU_GetApplicationDataFolderPath(false), env("XDG_DATA_HOME") + "/");
    EXPECT_EQ(VeskU_GetIndexFolderPath(), a + "indices/");
    EXPECT_EQ(VeskU_GetLogsFolderPath(), a + "logs/");
    for (const std::string& folder : {a, a + "indices/", a + "logs/"}) {
        EXPECT_EQ(modeOf(folder), 0700u) << folder;
    }
    // The name is read from the global at each call, so the change shows in the next path at once.
    g_strApplicationDataFolderName = "Other Reader";
    EXPECT_EQ(VeskU_GetApplicationDataFolderPath(true),
              env("XDG_DATA_HOME") + "/Tavrin & Mossel/Other Reader/");
    // Put back, because other tests in this process expect paths with the usual name.
    g_strApplicationDataFolderName = "Tessaly";
}

TEST(Folders, SessionFolderOncePerProcess) {
    std::string session = VeskU_GetSessionTempFolderPath();
    EXPECT_EQ(session, VeskU_GetSessionTempFolderPath());
    // The part that differs between processes is the 32 upper-case hexadecimal digits after the
    // folder's name.
    std::regex shape(".*/Tessaly/tmp/Tessaly[0-9A-F]{32}/$");
    EXPECT_TRUE(std::regex_match(session, shape)) << session;
    EXPECT_TRUE(VeskP_PathIsDirectory(session));
    EXPECT_EQ(modeOf(session), 0700u);

    // Another process: this test program again, running only the test below.
    std::string out = qztest::MakeTempDir("child") + "/session.txt";
    pid_t pid = fork();
    if (pid == 0) {
        setenv("QZ_TEST_OUT", out.c_str(), 1);
        // A fork alone would inherit the session folder the parent has already chosen; exec starts
        // the program with fresh memory, so the child has to choose its own.
        execl("/proc/self/exe", "self", "--gtest_filter=Folders.PrintSessionFolder", nullptr);
        // Reached only when exec fails. _exit leaves out the exit handlers copied from the parent,
        // which would otherwise run a second time here.
        _exit(127);
    }
    int status = 0;
    // The wait comes before the read, so the child has finished writing its path.
    waitpid(pid, &status, 0);
    std::string other = qztest::ReadFile(out);
    EXPECT_TRUE(std::regex_match(other, shape)) << other;
    EXPECT_NE(other, session);
}

// Run by the test above in a child process.
TEST(Folders, PrintSessionFolder) {
    const char* out = getenv("QZ_TEST_OUT");
    // In an ordinary run of all tests the variable is unset and there is nobody to report to, so
    // the test skips itself.
    if (!out) {
        GTEST_SKIP() << "run by Folders.SessionFolderOncePerProcess";
    }
    qztest::WriteFile(out, VeskU_GetSessionTempFolderPath());
}

TEST(Folders, MainLibraryFolderAndItsStoredChoice) {
    platformtest::RealStore store;
    std::string fallback = env("HOME") + "/Documents/My Tavrin & Mossel eBooks/";
    EXPECT_EQ(VeskU_GetMainLibraryFolderPath(false), fallback);
    // Asking for the path is more than a read: with no choice stored, the fallback is written to
    // the store and made on disk.
    EXPECT_EQ(VeskCC_GetValueForKey("mainLibraryFolderName", false), fallback);
    EXPECT_TRUE(VeskP_PathIsDirectory(fallback));

    std::string chosen = qztest::MakeTempDir("chosen") + "/";
    VeskCC_SetValueForKey("mainLibraryFolderName", chosen, false);
    EXPECT_EQ(VeskU_GetMainLibraryFolderPath(false), chosen);
    EXPECT_EQ(VeskU_GetMainLibraryFolderPath(true), fallback);  // forced: reset
    EXPECT_EQ(VeskCC_GetValueForKey("mainLibraryFolderName", false), fallback);
    // A stored folder that is not on disk does not count as a choice, so the answer goes back to
    // the fallback.
    VeskCC_SetValueForKey("mainLibraryFolderName", chosen + "gone/", false);
    EXPECT_EQ(VeskU_GetMainLibraryFolderPath(false), fallback);
}

TEST(Folders, UserLibraryFolderForAnAddress) {
    platformtest::RealStore store;
    std::string main = VeskU_GetMainLibraryFolderPath(false);
    // The address becomes a single safe folder name: the space goes, while "@" and the capitals of
    // an address passed in stay.
    EXPECT_EQ(VeskU_GetUserLibraryFolderPath("Ab Cd@x"), main + "AbCd@x/");
    EXPECT_TRUE(VeskP_PathIsDirectory(main + "AbCd@x"));
    EXPECT_EQ(modeOf(main + "AbCd@x"), 0700u);
}

// With no address given and nobody signed in the result is empty, and the main library folder is
// not made as a side effect.
TEST(Folders, UserLibraryFolderOfNobodyIsEmpty) {
    platformtest::RealStore store;
    EXPECT_EQ(VeskU_GetUserLibraryFolderPath(""), "");
    EXPECT_FALSE(VeskP_PathIsDirectory(env("HOME") + "/Documents/My Tavrin & Mossel eBooks"));
}

TEST(Folders, UserLibraryFolderOfTheSignedInUserIsCached) {
    platformtest::RealStore store;
    VeskCC_SetValueForKey("email", "Me@Example.COM", false);
    std::string folder = VeskU_GetUserLibraryFolderPath("");
    // An empty argument stands for the signed-in user, whose stored address is put into lower case
    // before it names the folder.
    EXPECT_EQ(folder, VeskU_GetMainLibraryFolderPath(false) + "me@example.com/");
    VeskCC_SetValueForKey("email", "someone@else.org", false);
    EXPECT_EQ(VeskU_GetUserLibraryFolderPath(""), folder);  // until an e-mail change clears it
    // The cache holds only the path, so the next call still has to look at the disk and make the
    // folder again.
    VeskP_DeleteDirectoryRecursive(folder);
    EXPECT_EQ(VeskU_GetUserLibraryFolderPath(""), folder);
    EXPECT_TRUE(VeskP_PathIsDirectory(folder));  // made again when missing
}

TEST(Folders, SafeNamesTable) {
    struct Case {
        const char* in;
        bool spaces;
        const char* out;
    };
    // Separators, "+", "-" and control characters are dropped, and dots and spaces are trimmed
    // from both ends while inner dots stay. So "../../etc/passwd" first loses its slashes, then
    // the leading dots, and ends as "etcpasswd". A name with nothing left gives an empty string,
    // so callers must expect one.
    const Case cases[] = {
        {"Ab Cd+1@x", false, "AbCd1@x"},
        {"Ab Cd+1@x", true, "Ab Cd1@x"},
        {"..a.b..", false, "a.b"},
        {" . . ", true, ""},
        {"...", false, ""},
        {"../../etc/passwd", false, "etcpasswd"},
        {"Caf\xC3\xA9 \xE6\x9B\xB8", true, "Caf\xC3\xA9 \xE6\x9B\xB8"},
        {"tab\there", true, "tabhere"},
        {"bad\xC0\xAF", true, ""},  // not UTF-8: nothing
        {"8A3F-11", false, "8A3F11"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VeskU_MakeSingleFolderOrFileNameSafe(c.in, c.spaces), c.out) << c.in;
    }
}

TEST(Folders, SupportedFileTypes) {
    // Case does not matter, and only the last extension counts: "a.epub.part" is refused below, as
    // is ".epub", which has no name before the dot.
    for (const char* yes : {"a.epub", "b.EPUB", "/x/c.pdf", "d.qzx", "e.Qz"}) {
        EXPECT_TRUE(VeskU_IsFileTypeSupported(yes)) << yes;
    }
    for (const char* no : {"book", "a.zip", "epub", "a.epub.part", ".epub", ""}) {
        EXPECT_FALSE(VeskU_IsFileTypeSupported(no)) << no;
    }
}

TEST(Folders, LayoutUnderTheTestHome) {
    platformtest::RealStore store;
    const std::string a = env("XDG_DATA_HOME") + "/Tavrin & Mossel/Tessaly/";
    const std::string docs = env("HOME") + "/Documents/";
    const std::string ean = "9780306406157";
    struct Row {
        std::string path;
        std::string expected;
        // False only means that no directory is checked for this row, as its path is a file or a
        // bare string.
        bool folderMade;
    };
    // All the path functions run while this table is built, so the folders exist before the first
    // check. Thumb number -1 names the marker done.txt, while 0 and 12 name 0.jpg and 12.jpg. With
    // nobody signed in, a partial download is just the file name with ".part", without a folder.
    const Row rows[] = {
        {VeskU_GetImageCacheFolderPath(), a + "CachedImages/", true},
        {VeskU_GetThumbsFolderPath(ean), a + "thumbs/" + ean + "/", true},
        {VeskU_GenerateThumbFilePath(ean, 0), a + "thumbs/" + ean + "/0.jpg", false},
        {VeskU_GenerateThumbFilePath(ean, 12), a + "thumbs/" + ean + "/12.jpg", false},
        {VeskU_GenerateThumbFilePath(ean, -1), a + "thumbs/" + ean + "/done.txt", false},
        {VeskU_GenerateThumbRedirectorPath(ean, 3), a + "thumbs/" + ean + "/3.txt", false},
        {VeskU_GenerateExtrasFilePath(ean), a + "extras/" + ean + ".xml", false},
        {VeskU_GenerateIndexFileName(ean), ean + "-11.qzx", false},
        {VeskU_GenerateIndexFilePath(ean), a + "indices/" + ean + "-11.qzx", false},
        {GetSignOutPillPath(), a + "signedOut.txt", false},
        {GetClientApi10DbBackupPath(), env("XDG_DATA_HOME") + "/Tavrin & Mossel/Tessaly.2.0/",
         true},
        {GetSideloadedSubFolderPath("Ab Cd@x"),
         docs + "My Tavrin & Mossel eBooks/AbCd@x/sideloaded/", true},
        {GetSideloadedSubFolderPath(""), docs + "My Tavrin & Mossel eBooks/", true},  // nobody
        {VeskU_GeneratePartialDownloadFilePath("book.epub"), "book.epub.part", false},
        {VeskU_PathEnsureSeparator("/a/b"), "/a/b/", false},
        {VeskU_PathEnsureSeparator("/a/b/"), "/a/b/", false},
        {VeskU_PathEnsureSeparator(""), "/", false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.path, row.expected);
        if (row.folderMade) {
            EXPECT_TRUE(VeskP_PathIsDirectory(row.expected)) << row.expected;
            EXPECT_EQ(modeOf(row.expected), 0700u) << row.expected;
        }
    }
    // The extras row names a file, so its parent folder, made by the same call, is checked here.
    EXPECT_TRUE(VeskP_PathIsDirectory(a + "extras"));
    std::regex download(".*/Tessaly/tmp/Tessaly[0-9A-F]{32}/[0-9A-F]{32}\\.tmp$");
    std::string first = VeskU_GetDownloadTmpFileName();
    EXPECT_TRUE(std::regex_match(first, download)) << first;
    EXPECT_NE(first, VeskU_GetDownloadTmpFileName());
    // The path part comes back without its last separator, so one is added before comparing.
    EXPECT_EQ(VeskP_PathOnlyFromFullPath(first) + "/", VeskU_GetSessionTempFolderPath());

    VeskCC_SetValueForKey("email", "Reader@Example.com", false);
    // Storing another address does not drop a cached user folder, so the cache is cleared before
    // the next path is asked for.
    VeskU_ClearUserLibraryFolderCache();
    EXPECT_EQ(VeskU_GeneratePartialDownloadFilePath("book.epub"),
              docs + "My Tavrin & Mossel eBooks/reader@example.com/book.epub.part");
}

TEST(Folders, EmptyOrBadEansTouchNothing) {
    const std::string a = VeskU_GetApplicationDataFolderPath(true);
    // Each entry breaks one rule or more: empty, a leading dot, a separator, a line end, a space,
    // or 65 characters where 64 is the most.
    for (const std::string& ean :
         {std::string(), std::string(".."), std::string("../../etc"), std::string("a/b"),
          std::string(".x"), std::string(65, '1'), std::string("e\n"), std::string("a b")}) {
        EXPECT_EQ(VeskU_GetThumbsFolderPath(ean), "") << ean;
        EXPECT_EQ(VeskU_GenerateThumbFilePath(ean, 1), "") << ean;
        EXPECT_EQ(VeskU_GenerateThumbRedirectorPath(ean, 1), "") << ean;
        EXPECT_EQ(VeskU_GenerateExtrasFilePath(ean), "") << ean;
        EXPECT_EQ(VeskU_GenerateIndexFileName(ean), "") << ean;
        EXPECT_EQ(VeskU_GenerateIndexFilePath(ean), "") << ean;
    }
    // Valid EANs make these folders, so their absence shows that a bad one is refused before
    // anything is made.
    EXPECT_FALSE(VeskP_PathIsDirectory(a + "thumbs"));
    EXPECT_FALSE(VeskP_PathIsDirectory(a + "extras"));
    // A 64-character EAN of the allowed characters is fine.
    EXPECT_EQ(VeskU_GenerateIndexFileName(std::string(64, '7')), std::string(64, '7') + "-11.qzx");
    EXPECT_EQ(VeskU_GenerateIndexFileName("ab_C-1.2"), "ab_C-1.2-11.qzx");
}

TEST(Folders, PathEdgeCases) {
    platformtest::RealStore store;
    // The second argument is the root. Case is ignored, the root is not below itself, and whole
    // folder names must match, so "/A/bc/d" is not under "/A/b/".
    EXPECT_TRUE(IsRootPath("/a/b/c", "/A/b/"));
    EXPECT_FALSE(IsRootPath("/A/b/", "/A/b/"));
    EXPECT_FALSE(IsRootPath("/A/bc/d", "/A/b/"));
    EXPECT_FALSE(IsRootPath("/A", "/A/b/"));
    for (const char* name : {"", ".", "..", "a/b", "../x"}) {
        EXPECT_EQ(VeskU_GeneratePartialDownloadFilePath(name), "") << name;
    }
    std::string text = "a/b\\c";
    // On this platform a backslash is an ordinary character in a file name, so both conversions
    // must leave the text alone.
    VeskU_NormalizePathSeparators(text);
    EXPECT_EQ(text, "a/b\\c");
    VeskU_DenormalizePathSeparators(text);
    EXPECT_EQ(text, "a/b\\c");

    std::string folder = qztest::MakeTempDir("unique");
    EXPECT_EQ(VeskU_GetUniqueFileName(folder, ".epub"), folder + "/1.epub");
    qztest::WriteFile(folder + "/1.epub", "");
    ASSERT_EQ(::symlink("nowhere", (folder + "/2.epub").c_str()), 0);  // a dangling link counts
    // 1 is a file and 2 a link to nothing. A test that followed links would call 2 free, and a
    // later write would go through the link.
    EXPECT_EQ(VeskU_GetUniqueFileName(folder, ".epub"), folder + "/3.epub");
    // In a folder that does not exist no name is taken, so the first number is returned.
    EXPECT_EQ(VeskU_GetUniqueFileName(folder + "/missing", ".epub"), folder + "/missing/1.epub");

    EXPECT_EQ(VeskU_GetDropboxFolderPath(), "");
    EXPECT_FALSE(VeskP_PathIsDirectory(env("HOME") + "/Documents/My Dropbox"));
    // The path is given only once the user's Dropbox folder exists; the subfolder is then made
    // inside it.
    VeskP_CreateDirectory(env("HOME") + "/Documents/My Dropbox");
    EXPECT_EQ(VeskU_GetDropboxFolderPath(), env("HOME") + "/Documents/My Dropbox/KIVOstudy/");
    EXPECT_TRUE(VeskP_PathIsDirectory(env("HOME") + "/Documents/My Dropbox/KIVOstudy"));
}

TEST(Folders, UniqueNamesGiveUpAfterAHundredThousand) {
    // Every name taken: the names up to the bound are links in one folder.
    std::string folder = qztest::MakeTempDir("full");
    // Links need no contents and no target, which keeps filling the folder cheap. With 1 to 100000
    // taken, the search must end with an empty string and not go on to 100001.
    for (int n = 1; n <= 100000; ++n) {
        ASSERT_EQ(::symlink("x", (folder + "/" + std::to_string(n) + ".t").c_str()), 0);
    }
    EXPECT_EQ(VeskU_GetUniqueFileName(folder, ".t"), "");
}

TEST(Folders, SignedInAddressComesFromTheLocalUser) {
    platformtest::RealStore store;
    // With no address stored the result is empty; a stored one comes back in lower case.
    EXPECT_EQ(VeskU_SignedInEmail(), "");
    VeskCC_SetValueForKey("email", "Ann.Smith@Example.ORG", false);
    EXPECT_EQ(VeskU_SignedInEmail(), "ann.smith@example.org");
}
