/*
 * Checks the library file listing, the repair of links and the list of extra log paths. The
 * listing tests share a fixture that builds a small folder tree on disk and compares complete,
 * ordered results, so the sort order is part of what they fix. The link tests open a store first,
 * because the outcome depends on whether a user's email is set in it.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "PlatformTestSupport.h"
#include "RezaVadiz.h"
#include "TestSupport.h"
#include "VeskP_LibraryFiles.h"
#include "VeskP_Paths.h"
#include "VeskU_Folders.h"

using Paths = std::vector<std::string>;

namespace {

class Listing : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = qztest::MakeTempDir("library");
        for (const char* file : {"a.epub", "a.EPUB", "b.pdf", "notes.txt", "Sub/book.pdf",
                                 "Sub/Deeper/c.epub", "Sub/Deeper/a.epub", "index.qzx"}) {
            platformtest::WriteTree(dir, file, "x");
        }
        ::mkdir((dir + "/Empty").c_str(), 0700);
        // The link leads outside the tree, so hidden.epub can turn up in a result only if the
        // listing follows links.
        std::string elsewhere = qztest::MakeTempDir("elsewhere");
        platformtest::WriteTree(elsewhere, "hidden.epub", "x");
        ::symlink(elsewhere.c_str(), (dir + "/Linked").c_str());
        ::symlink((dir + "/missing.pdf").c_str(), (dir + "/dangling.pdf").c_str());
    }
    // The four flags are, in order: enter subfolders, take supported types, list folders instead
    // of files, and return bare names instead of full paths.
    Paths list(const std::string& name, const std::string& ext, bool recursive, bool supported,
               bool folders, bool names) {
        Paths out;
        VeskP_FindProductFiles(dir, name, ext, out, recursive, supported, folders, names);
        return out;
    }
    std::string dir;
};

}  // namespace

TEST_F(Listing, FiltersTable) {
    std::string d = dir + "/";
    // The extension is matched by case here: a.EPUB is left out.
    EXPECT_EQ(list("*", "epub", false, false, false, false), (Paths{d + "a.epub"}));
    // With the supported flag an empty extension still takes both spellings of epub, pdf and qzx,
    // but not notes.txt. The dangling link is dropped.
    EXPECT_EQ(list("", "", false, true, false, false),
              (Paths{d + "a.EPUB", d + "a.epub", d + "b.pdf", d + "index.qzx"}));
    // Byte order: "Sub" sorts before "a.EPUB", which sorts before "a.epub".
    EXPECT_EQ(list("a", "*", true, true, false, true), (Paths{"a.epub", "a.EPUB", "a.epub"}));
    // A subfolder's files come at the folder's own place in the order, so Sub/book.pdf precedes
    // b.pdf.
    EXPECT_EQ(list("*", "pdf", true, false, false, true), (Paths{"book.pdf", "b.pdf"}));
    EXPECT_EQ(list("*", "pdf", true, false, false, false),
              (Paths{d + "Sub/book.pdf", d + "b.pdf"}));
    // Folders: every one, whatever the filters; the linked one is listed, not entered.
    EXPECT_EQ(list("nomatch", "epub", false, false, true, true), (Paths{"Empty", "Linked", "Sub"}));
    // A folder is listed before the folders inside it.
    EXPECT_EQ(list("*", "*", true, false, true, false),
              (Paths{d + "Empty", d + "Linked", d + "Sub", d + "Sub/Deeper"}));
    Paths all = list("*", "", true, false, false, true);
    EXPECT_EQ(std::count(all.begin(), all.end(), "hidden.epub"), 0);
    EXPECT_EQ(std::count(all.begin(), all.end(), "dangling.pdf"), 0);
    EXPECT_EQ(std::count(all.begin(), all.end(), "notes.txt"), 1);
}

// Results are added to what the vector already holds, and an absent folder adds nothing.
TEST_F(Listing, AppendsAndSurvivesMissingAndDeepFolders) {
    Paths out = {"kept"};
    VeskP_FindProductFiles(dir + "/absent", "*", "*", out, true, false, false, false);
    EXPECT_EQ(out, Paths{"kept"});
    VeskP_FindProductFiles(dir, "b", "pdf", out, false, false, false, true);
    EXPECT_EQ(out, (Paths{"kept", "b.pdf"}));
    std::string deep = dir + "/deep";
    std::string at = deep;
    for (int i = 0; i < 40; ++i) {
        at += "/d";
    }
    VeskP_CreateDirectory(at);
    platformtest::WriteTree(at, "bottom.epub", "x");
    Paths found;
    VeskP_FindProductFiles(deep, "*", "epub", found, true, false, false, true);
    EXPECT_TRUE(found.empty());  // deeper than the listing goes
}

TEST(FixURL, WithoutAUserTheLinkIsOnlyNormalised) {
    platformtest::RealStore store;
    EXPECT_EQ(VeskP_FixURL("abc"), "");
    EXPECT_EQ(VeskP_FixURL("http://example.com/a b"), "http://example.com/a%20b");
    // An escape already present is kept, so %20 does not become %2520.
    EXPECT_EQ(VeskP_FixURL("http://example.com/a%20b"), "http://example.com/a%20b");
    EXPECT_EQ(VeskP_FixURL("file:///x/www.example.com"), "file:///x/www.example.com");
    // A percent sign must be followed by two hex digits; otherwise the whole link is given up as
    // empty.
    EXPECT_EQ(VeskP_FixURL("http://example.com/%zz"), "");
    EXPECT_EQ(VeskP_FixURL("http://example.com/%C3%A9"), "");  // not ASCII
    EXPECT_EQ(VeskP_FixURL("http://example.com/%"), "");
}

TEST(FixURL, LinksIntoTheLibraryFolder) {
    platformtest::RealStore store;
    // The email becomes a folder name in lower case, as the path checked below shows. Spaces in
    // that path are escaped, while & and @ stay.
    ASSERT_FALSE(VeskCC_SetValueForKey("email", "Reader@Example.com", false).failed());
    std::string library = VeskU_GetUserLibraryFolderPath("");
    ASSERT_FALSE(library.empty());
    std::string escaped;
    ASSERT_TRUE(VeskP_Internal::AddPercentEscapes(library, escaped));
    EXPECT_NE(escaped.find("My%20Tavrin%20&%20Mossel%20eBooks/reader@example.com/"),
              std::string::npos)
        << escaped;
    std::string prefix = "file://" + escaped;
    struct Case {
        std::string link;
        std::string fixed;
    };
    // A link under the library folder loses that prefix, and the rest becomes an http link if it
    // starts with a host name. Paths into a book give an empty result. In the fifth row the
    // leading punctuation and the trailing "/." go too. A link from elsewhere passes unchanged.
    const Case cases[] = {
        {prefix + "www.example.com/page.html", "http://www.example.com/page.html"},
        {prefix + "example.com/x y", "http://example.com/x%20y"},
        {prefix + "books/novel.epub/chapter2.html", ""},
        {prefix + "papers/a.pdf/p2", ""},
        {prefix + "~:.,example.org/.", "http://example.org"},
        {"http://elsewhere.org/", "http://elsewhere.org/"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VeskP_FixURL(c.link), c.fixed) << c.link;
    }
}

// The paths are appended in a fixed order after the entry already there.
TEST(LogPaths, InOrder) {
    std::string data = getenv("XDG_DATA_HOME");
    std::string a = data + "/Tavrin & Mossel/Tessaly/";
    Paths paths = {"first"};
    VeskP_GetExtraLogPaths(paths);
    EXPECT_EQ(paths, (Paths{"first", a + "logs/NSLog.txt", a + "indices/QzIndexer_NSLog.txt",
                            a + "logs/Farrow_NSLog.txt",
                            data + "/Tavrin & Mossel/Helper Apps/Quillon_NSLog.txt"}));
}
