// The folder library's manifest: what it holds, ids made unique, and manifests that are not one.
#include <gtest/gtest.h>

#include "FolderLibrary.h"
#include "TestSupport.h"

using QzIndexer::FolderLibrary;

namespace {

// The first object adds and saves, the second opens the same folder, so what it holds can only
// have come from the manifest on disk.
TEST(FolderLibrary, HoldsItsBooksAndMakesIdsUnique) {
    const std::string dir = qztest::MakeTempDir("library");
    FolderLibrary library(dir);
    std::string error;
    ASSERT_TRUE(library.load(&error));  // no manifest yet: an empty library
    EXPECT_TRUE(library.books().empty());
    EXPECT_EQ("guide", library.add("/books/guide.epub"));
    // Another path with the same file stem is another book. The extension does not tell them
    // apart, so the id gets a number, starting at 2.
    EXPECT_EQ("guide-2", library.add("/other/guide.pdf"));
    EXPECT_EQ("guide", library.add("/books/guide.epub"));  // listed already
    ASSERT_TRUE(library.save(&error)) << error;

    FolderLibrary again(dir);
    ASSERT_TRUE(again.load(&error)) << error;
    ASSERT_EQ(2u, again.books().size());
    EXPECT_TRUE(again.HasProduct("guide"));
    EXPECT_TRUE(again.HasProduct("guide-2"));
    EXPECT_FALSE(again.HasProduct("guide-3"));
    EXPECT_FALSE(again.HasProduct(""));
    // A new id must avoid those loaded from the manifest too: guide and guide-2 are taken, which
    // leaves guide-3.
    EXPECT_EQ("guide-3", again.add("/third/guide.txt"));
    EXPECT_TRUE(again.HasProduct("guide-3"));
}

TEST(FolderLibrary, ManifestsThatAreNotOneAreRefused) {
    struct Case {
        const char* name;
        // A std::string with its own length, since one case holds a NUL and another is 16 MiB plus
        // one byte.
        std::string text;
        std::string error;  // empty: it loads
    } cases[] = {
        {"two books", "a\t/x/a.epub\nb\t/x/b.epub\n", ""},
        {"an id twice", "a\t/x/a.epub\nb\t/x/b.epub\na\t/x/c.epub\n",
         "line 3 of the manifest is not a book"},
        {"a relative path", "a\tx/a.epub\n", "line 1 of the manifest is not a book"},
        {"no tab", "a /x/a.epub\n", "line 1 of the manifest is not a book"},
        {"an empty id", "\t/x/a.epub\n", "line 1 of the manifest is not a book"},
        {"an id that climbs", "..\t/x/a.epub\n", "line 1 of the manifest is not a book"},
        {"an id with a slash", "a/b\t/x/a.epub\n", "line 1 of the manifest is not a book"},
        {"a NUL in the id", std::string("a\0b\t/x/a.epub\n", 13),
         "line 1 of the manifest is not a book"},
        {"larger than 16 MiB", std::string((16 << 20) + 1, 'a'),
         "the manifest is larger than 16 MiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = qztest::MakeTempDir("manifest");
        qztest::WriteFile(dir + "/manifest.tsv", c.text);
        FolderLibrary library(dir);
        std::string error;
        EXPECT_EQ(c.error.empty(), library.load(&error));
        // The good case expects an empty text here, so load must leave error empty when it
        // succeeds.
        EXPECT_EQ(c.error, error);
        if (!c.error.empty()) {
            // Nothing of a refused manifest stays.
            EXPECT_TRUE(library.books().empty());
            EXPECT_FALSE(library.HasProduct("a"));
        }
    }
}

}  // namespace
