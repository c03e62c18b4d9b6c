/*
 * Pins down how the platform layer finds, joins, compares and deletes paths, and how it tells
 * whether the reader runs from a mounted image. Most cases need real files, so they build them in
 * fresh folders and then ask the path functions about them. The environment, the main bundle and
 * the root used for system lookups are shared by the whole process. A test therefore puts back the
 * variables it changes, and one that depends on a bundle selects it with UseMainBundle before the
 * first question.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

#include "Bundle.h"
#include "PlatformTestSupport.h"
#include "TestSupport.h"
#include "VeskP_Log.h"
#include "VeskP_Paths.h"
#include "VeskU_Folders.h"

namespace {

// An unset variable reads as empty text; building a std::string straight from the null that getenv
// returns would be undefined.
std::string env(const char* name) {
    const char* value = getenv(name);
    return value ? value : "";
}

// Keeps the nine permission bits only. A path that cannot be read gives 0, so a missing folder
// fails the comparison with 0700 instead of passing unnoticed.
mode_t modeOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

}  // namespace

TEST(Paths, UserFoldersFollowTheEnvironment) {
    std::string home = env("HOME");
    EXPECT_EQ(VeskP_GetBaseAppDataPath(), env("XDG_DATA_HOME"));
    EXPECT_EQ(VeskP_GetBaseDocumentsPath(), home + "/Documents");  // no user-dirs.dirs

    // The file is rewritten between questions and each answer must follow it, so the folder may
    // not be remembered from the first call. The comment and the desktop entry ahead of the wanted
    // line must be passed over.
    platformtest::WriteTree(env("XDG_CONFIG_HOME"), "user-dirs.dirs",
                            "# written by the desktop\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                            "XDG_DOCUMENTS_DIR=\"$HOME/My Papers\"\n");
    EXPECT_EQ(VeskP_GetBaseDocumentsPath(), home + "/My Papers");
    // An absolute folder needs no $HOME, and its closing slash is dropped: "/srv/docs/" becomes
    // "/srv/docs".
    platformtest::WriteTree(env("XDG_CONFIG_HOME"), "user-dirs.dirs",
                            "XDG_DOCUMENTS_DIR=\"/srv/docs/\"\n");
    EXPECT_EQ(VeskP_GetBaseDocumentsPath(), "/srv/docs");
    platformtest::WriteTree(env("XDG_CONFIG_HOME"), "user-dirs.dirs",
                            "XDG_DOCUMENTS_DIR=\"$HOME/\"\n");  // switched off: the default
    EXPECT_EQ(VeskP_GetBaseDocumentsPath(), home + "/Documents");

    std::string data = env("XDG_DATA_HOME");
    setenv("XDG_DATA_HOME", "relative/data", 1);  // not absolute: ignored
    EXPECT_EQ(VeskP_GetBaseAppDataPath(), home + "/.local/share");
    // Put back because later tests in the same process build their expected paths from this
    // variable.
    setenv("XDG_DATA_HOME", data.c_str(), 1);

    // The copy in home was taken at the top, so it outlives the variable and can restore it below.
    unsetenv("HOME");  // the password database then
    EXPECT_FALSE(VeskP_HomeFolder().empty());
    EXPECT_EQ(ExpandUserPath("~/x"), VeskP_HomeFolder() + "/x");
    setenv("HOME", home.c_str(), 1);
    EXPECT_EQ(ExpandUserPath("~"), home);
    // A tilde is expanded only when it stands alone or before a slash; the "~name" form comes back
    // unchanged.
    EXPECT_EQ(ExpandUserPath("~other/x"), "~other/x");
    EXPECT_EQ(ExpandUserPath("/abs"), "/abs");
}

TEST(Paths, TemporaryFolderIsMadePrivate) {
    std::string temp = VeskP_GetTempPath();
    EXPECT_EQ(temp, env("XDG_DATA_HOME") + "/Tavrin & Mossel/Tessaly/tmp");
    // Nothing above created the folder, so asking for the path must also have made it.
    EXPECT_TRUE(VeskP_PathIsDirectory(temp));
    EXPECT_EQ(modeOf(temp), 0700u);
    // The parent folder was made on the way and has to be as private as the last one.
    EXPECT_EQ(modeOf(env("XDG_DATA_HOME") + "/Tavrin & Mossel"), 0700u);
    const char* download = QzGetDownloadPathForRMSDK();
    ASSERT_NE(download, nullptr);
    EXPECT_EQ(std::string(download), VeskU_GetSessionTempFolderPath());
    // Both sides are plain char pointers, so this compares addresses and not characters.
    EXPECT_EQ(QzGetDownloadPathForRMSDK(), download);  // the same text for the process's life
    // rfind with position 0 can match only at the very start, which makes this a "begins with"
    // test.
    EXPECT_EQ(std::string(download).rfind(temp + "/Tessaly", 0), 0u);
}

TEST(Paths, JoiningAndSplittingTable) {
    // isFile decides the ending: a folder result closes with one slash, a file result with none,
    // whatever the component brought along.
    struct Join {
        const char* base;
        const char* component;
        bool isFile;
        const char* joined;
    };
    // Slashes meeting at the seam collapse into one: "/a/b//" and "/c" give "/a/b/c". An empty
    // base adds no slash, as "c" would otherwise turn into the absolute "/c".
    const Join joins[] = {
        {"/a/b", "c", false, "/a/b/c/"},
        {"/a/b/", "c.txt", true, "/a/b/c.txt"},
        {"/a/b", "c/", true, "/a/b/c"},
        {"/a/b//", "/c", true, "/a/b/c"},
        {"", "c", true, "c"},
        {"/a", "", false, "/a/"},
        {"/", "x", true, "/x"},
        {"/a", "b/c/", false, "/a/b/c/"},
    };
    for (const Join& j : joins) {
        EXPECT_EQ(VeskP_PathAppendComponent(j.base, j.component, j.isFile), j.joined)
            << j.base << " + " << j.component;
    }
    // The extension keeps its dot, and stripped is the whole path after the extension is removed.
    struct Split {
        const char* path;
        const char* name;
        const char* parent;
        const char* extension;
        const char* stripped;
    };
    // Only the last dot of the last component counts, so "book.tar.gz" yields ".gz". A dot that
    // starts the name, ends it or belongs to a folder yields no extension. A closing slash is
    // ignored for name and parent, yet stays in the stripped path; the root is its own name and
    // parent.
    const Split splits[] = {
        {"a/book.tar.gz", "book.tar.gz", "a", ".gz", "a/book.tar"},
        {"a/book", "book", "a", "", "a/book"},
        {"/x/y/", "y", "/x", "", "/x/y/"},
        {"/x", "x", "/", "", "/x"},
        {"/", "/", "/", "", "/"},
        {"name", "name", "", "", "name"},
        {"/d/.profile", ".profile", "/d", "", "/d/.profile"},
        {"/d.e/f", "f", "/d.e", "", "/d.e/f"},
        {"/d/f.", "f.", "/d", "", "/d/f."},
    };
    for (const Split& s : splits) {
        EXPECT_EQ(VeskP_FileNameFromPath(s.path), s.name) << s.path;
        EXPECT_EQ(VeskP_PathOnlyFromFullPath(s.path), s.parent) << s.path;
        EXPECT_EQ(VeskP_FileGetExtension(s.path), s.extension) << s.path;
        // The removal edits its argument in place, so it gets a copy and the table entry stays
        // usable for the messages.
        std::string stripped = s.path;
        VeskP_FileRemoveExtension(stripped);
        EXPECT_EQ(stripped, s.stripped) << s.path;
    }
    // Dots around the new extension are trimmed before one is put in, so "..pdf." still gives
    // "book.pdf".
    for (const char* extension : {".pdf", "pdf", "..pdf."}) {
        std::string path = "book.epub";
        EXPECT_TRUE(VeskP_FileRenameExtension(path, extension));
        EXPECT_EQ(path, "book.pdf") << extension;
    }
    // With no extension to replace, the new one is appended.
    std::string bare = "dir/book";
    VeskP_FileRenameExtension(bare, "pdf");
    EXPECT_EQ(bare, "dir/book.pdf");
    EXPECT_TRUE(VeskP_PathIsRelative("a/b"));
    EXPECT_TRUE(VeskP_PathIsRelative(""));
    EXPECT_FALSE(VeskP_PathIsRelative("/a"));
    // A tilde path counts as not relative although it has no leading slash, while the empty path
    // above counts as relative.
    EXPECT_FALSE(VeskP_PathIsRelative("~/a"));
    EXPECT_EQ(VeskP_GetPathSeparator(), '/');
    EXPECT_EQ(VeskP_GetLineTerminator(), "\n");
}

TEST(Paths, SamePathTable) {
    std::string dir = qztest::MakeTempDir("same");
    std::string folder = dir + "/Lib";
    std::string file = dir + "/file";
    ::mkdir(folder.c_str(), 0700);
    qztest::WriteFile(file, "x");
    std::string trimmedFolder = folder.substr(1);  // no leading slash
    // The two comparisons answer for different kinds of entry: this one accepts folders and
    // refuses a file compared with itself, the other does the reverse. Both overlook a missing
    // leading slash and an extra closing one.
    EXPECT_TRUE(VeskP_IsSamePath(folder + "/", trimmedFolder));
    EXPECT_FALSE(VeskP_IsSameFilePath(folder + "/", trimmedFolder));
    EXPECT_TRUE(VeskP_IsSameFilePath(file, file.substr(1) + "/"));
    EXPECT_FALSE(VeskP_IsSamePath(file, file));
    EXPECT_FALSE(VeskP_IsSamePath(dir + "/LIB", folder));  // case counts
    // Equal text is not enough; a path that does not exist is not the same as itself.
    EXPECT_FALSE(VeskP_IsSamePath(dir + "/none", dir + "/none"));
}

TEST(Paths, TreeDeleteSparesWhatALinkPointsTo) {
    std::string dir = qztest::MakeTempDir("delete");
    std::string outside = dir + "/outside";
    ::mkdir(outside.c_str(), 0700);
    qztest::WriteFile(outside + "/keep.txt", "kept");
    std::string tree = dir + "/tree";
    platformtest::WriteTree(tree, "a/b/c.txt", "x");
    platformtest::WriteTree(tree, "top.txt", "y");
    // This link sits inside a subfolder, so a delete that followed it while descending would
    // remove keep.txt. The assertion matters: without the link the test would prove nothing.
    ASSERT_EQ(::symlink(outside.c_str(), (tree + "/a/link").c_str()), 0);
    ASSERT_EQ(::symlink((outside + "/keep.txt").c_str(), (tree + "/filelink").c_str()), 0);
    EXPECT_TRUE(VeskP_DeleteDirectoryRecursive(tree));
    EXPECT_FALSE(VeskP_PathIsDirectory(tree));
    EXPECT_EQ(qztest::ReadFile(outside + "/keep.txt"), "kept");
    EXPECT_FALSE(VeskP_DeleteDirectoryRecursive(tree));  // gone
    // An empty path is refused as a failure and not taken for some default folder.
    EXPECT_FALSE(VeskP_DeleteDirectoryRecursive(""));
    // A link given itself goes, its target stays.
    ASSERT_EQ(::symlink(outside.c_str(), (dir + "/alias").c_str()), 0);
    EXPECT_TRUE(VeskP_DeleteDirectoryRecursive(dir + "/alias"));
    EXPECT_EQ(qztest::ReadFile(outside + "/keep.txt"), "kept");
    VeskP_CreateDirectory(dir + "/x/y/z");
    EXPECT_TRUE(VeskP_PathIsDirectory(dir + "/x/y/z"));
    // The folders made along the way get the private mode too, not just the last one.
    EXPECT_EQ(modeOf(dir + "/x/y"), 0700u);
}

TEST(Paths, BundleFoldersOfAReaderAndFromInsideItsIndexer) {
    std::string dir = qztest::MakeTempDir("reader");
    platformtest::ReaderFixture f = platformtest::MakeReaderFixture(dir, "Reader");
    platformtest::UseMainBundle(f.reader);
    EXPECT_EQ(GetBundlePath(), f.reader);
    EXPECT_EQ(VeskP_GetHtmlPath(), f.reader + "/Contents/Resources/ostrand");
    EXPECT_EQ(VeskP_GetDictionariesPath(), f.reader + "/Contents/Resources/Dictionaries");
    EXPECT_EQ(VeskP_GetFontsPath(), f.reader + "/Contents/Resources/Fonts");
    EXPECT_EQ(VeskP_GetRmsdkFontsPath(), f.reader + "/Contents/Resources/Fonts/RMSDK");
    EXPECT_EQ(GetIndexerAppBundleId(), std::string(QZ_BUNDLE_ID_PREFIX) + ".Corvina-Reader");

    // The inner bundle lies in the reader's Contents/Resources, so the lookup has to climb out of
    // it and give the same folders as before.
    platformtest::UseMainBundle(f.corvina);  // as the indexer sees it
    EXPECT_EQ(GetBundlePath(), f.reader);
    EXPECT_EQ(VeskP_GetHtmlPath(), f.reader + "/Contents/Resources/ostrand");
    EXPECT_EQ(VeskP_GetAppLaunchPath(), f.reader);
}

TEST(Paths, NoBundleNoBundleFolders) {
    platformtest::UseMainBundle("");
    // The answer is empty, not "/Contents/Resources/ostrand", which would be a real absolute path.
    EXPECT_EQ(VeskP_GetHtmlPath(), "");
    EXPECT_EQ(VeskP_GetAppLaunchPath(), "");
}

TEST(Paths, DiskImageCheckRunsOnce) {
    std::string dir = qztest::MakeTempDir("plain");
    platformtest::ReaderFixture f = platformtest::MakeReaderFixture(dir, "Reader");
    platformtest::UseMainBundle(f.reader);
    // In an empty root the lookup finds no device entry, which brings out the message counted
    // below.
    VeskP_Internal::SetSysRootForTesting(qztest::MakeTempDir("emptysys"));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(VeskP_IsRunningFromDmg());
    EXPECT_EQ(VeskP_GetDmgPath(), "");
    EXPECT_FALSE(VeskP_IsRunningFromDmg());
    std::string log = testing::internal::GetCapturedStderr();
    size_t first = log.find("    unable to get matching service");
    ASSERT_NE(first, std::string::npos) << log;
    // The first match starts with four spaces, so its "unable" begins at first + 4. Searching from
    // first + 5 skips it and can find only a second message, which would mean that the check ran
    // again.
    EXPECT_EQ(log.find("unable to get matching service", first + 5), std::string::npos) << log;
}

TEST(Paths, DiskImageFromALoopDevice) {
    std::string dir = qztest::MakeTempDir("mounted");
    platformtest::ReaderFixture f = platformtest::MakeReaderFixture(dir, "Reader");
    platformtest::UseMainBundle(f.reader);
    struct stat st;
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    std::string sys = qztest::MakeTempDir("sys");
    // Linux lists a loop device's image file under its major and minor numbers. Using the numbers
    // of the file system that holds the fixture, for example 8:1 for
    // "sys/dev/block/8:1/loop/backing_file", makes the reader look as if it ran from that image.
    platformtest::WriteTree(sys,
                            "sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" +
                                std::to_string(minor(st.st_dev)) + "/loop/backing_file",
                            "/home/u/Downloads/Reader Installer.img\n");
    VeskP_Internal::SetSysRootForTesting(sys);
    EXPECT_TRUE(VeskP_IsRunningFromDmg());
    // The line break that ends the file is cut off, but the space inside the name stays.
    EXPECT_EQ(VeskP_GetDmgPath(), "/home/u/Downloads/Reader Installer.img");
}

TEST(Paths, DiskImageNeverFromTheHomeFolder) {
    std::string home = env("HOME");
    platformtest::ReaderFixture f = platformtest::MakeReaderFixture(home, "Reader");
    platformtest::UseMainBundle(f.reader);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(VeskP_IsRunningFromDmg());
    // False alone could also come from a failed device lookup; the message shows that the home
    // folder decided it.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("    running from user home"),
              std::string::npos);
}
