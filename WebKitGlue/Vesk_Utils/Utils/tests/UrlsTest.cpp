/*
 * Checks the functions that turn paths and thumb or snap addresses into file URLs, and the reading
 * of named query values. Each result is compared with a literal string or with what
 * VeskU_CreateUrlFromFilePath gives for the expected file. The thumbnail test adds files to the
 * folder step by step, so each expectation rests on the files written before it. The snapshot
 * tests open a test reader first and then read back the calls it recorded. They expect file
 * numbers from 0 up, so they need a fresh counter and a fixed order of requests.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "GlueTestSupport.h"
#include "TestSupport.h"
#include "VeskP_Paths.h"
#include "VeskU_Folders.h"
#include "VeskU_GlueGlobals.h"
#include "VeskU_Urls.h"

TEST(Urls, FileUrlsFromPathsAndFronts) {
    EXPECT_EQ(VeskU_CreateUrlFromFilePath("/a b/c#d.epub", "file").str(),
              "file:///a%20b/c%23d.epub");
    // A relative path comes out rooted, with the same three slashes as an absolute one.
    EXPECT_EQ(VeskU_CreateUrlFromFilePath("rel/x.pdf", "file").str(), "file:///rel/x.pdf");
    EXPECT_EQ(VeskU_CreateUrlFromFilePath("/T\xC3\xA9st", "file").str(), "file:///T%C3%A9st");
    // The new front has no closing slash, yet one stands before "a.ttf". In the next case the
    // front already ends in a slash, and none is doubled.
    EXPECT_EQ(
        ReplaceUrlFront(dp::String("res:///fonts/a.ttf"), "res:///fonts/", "file:///usr/f").str(),
        "file:///usr/f/a.ttf");
    EXPECT_EQ(ReplaceUrlFront(dp::String("res:///x.css"), "res:///", "file:///").str(),
              "file:///x.css");
    // The text to replace occurs here, but not at the start, so the address must stay as it is.
    EXPECT_EQ(ReplaceUrlFront(dp::String("http://x/res:///"), "res:///", "file:///").str(),
              "http://x/res:///");
    // Callable while the kit lock is held (it is recursive).
    VeskU_GlobalLock held;
    EXPECT_EQ(VeskU_CreateUrlFromFilePath("/p", "file").str(), "file:///p");
}

TEST(Urls, NamedParameters) {
    struct Case {
        const char* url;
        const char* name;
        const char* value;
    };
    // A missing name and an empty value both give "", so a caller can't tell them apart. Percent
    // codes are decoded, but a plus sign stays a plus.
    const Case cases[] = {
        {"x?page=3&left=7", "page", "3"},
        {"x?page=3&left=7", "left", "7"},
        {"x?page=3&left=7", "top", ""},
        {"x?location=a%2Fb%20c&x=1", "location", "a/b c"},
        {"x?offset=&page=2", "offset", ""},
        {"x?apage=9&page=2", "page", "9"},  // the first place the key occurs, wherever it is
        {"x?v=a+b", "v", "a+b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ParseNamedUrlParam(c.url, c.name), c.value) << c.url << " " << c.name;
    }
}

TEST(Urls, ThumbnailsFollowTheirRedirectors) {
    const std::string e = "9780000000002";
    const std::string folder = VeskU_GetThumbsFolderPath(e);
    const std::string url = "thumb://" + e + "/5";
    EXPECT_EQ(VeskU_ConvertThumbUrlToFileUrl(url), "");  // neither 5.jpg nor 5.txt
    qztest::WriteFile(folder + "4.jpg", "jpg");
    // An empty 5.txt sends the lookup to the page before it, here 4.jpg.
    qztest::WriteFile(folder + "5.txt", "");
    EXPECT_EQ(VeskU_ConvertThumbUrlToFileUrl(url),
              VeskU_CreateUrlFromFilePath(folder + "4.jpg", "file").str());
    // Now 5.jpg and 5.txt both exist, and the picture wins over the redirector.
    qztest::WriteFile(folder + "5.jpg", "jpg");
    EXPECT_EQ(VeskU_ConvertThumbUrlToFileUrl(url),
              VeskU_CreateUrlFromFilePath(folder + "5.jpg", "file").str());
    // A chain of redirectors back to page 0.
    qztest::WriteFile(folder + "0.jpg", "jpg");
    // Page 3 is then found by 3.txt to 2.txt to 1.txt to 0.jpg.
    for (int n = 1; n <= 3; ++n) {
        qztest::WriteFile(folder + std::to_string(n) + ".txt", "");
    }
    EXPECT_EQ(VeskU_ConvertThumbUrlToFileUrl("thumb://" + e + "/3"),
              VeskU_CreateUrlFromFilePath(folder + "0.jpg", "file").str());
    // 0.jpg exists by now, so an address without a page that fell back to page 0 would show up
    // here as a non-empty answer.
    for (const std::string& bad :
         {"thumb://" + e, "thumb://" + e + "/", std::string("thumb:///5"), "thumb://" + e + "/-1",
          std::string("thumb://"), std::string("thumb"), std::string(""),
          std::string("thumb://../thumbs/5"), std::string("thumb://a b/1")}) {
        EXPECT_EQ(VeskU_ConvertThumbUrlToFileUrl(bad), "") << bad;
    }
    // "abc" reads as page 0.
    EXPECT_EQ(VeskU_ConvertThumbUrlToFileUrl("thumb://" + e + "/abc"),
              VeskU_CreateUrlFromFilePath(folder + "0.jpg", "file").str());
}

TEST(Urls, SnapshotsOfAnOpenReader) {
    gluetest::OpenTestReader("R1");
    const std::string session = VeskU_GetSessionTempFolderPath();
    std::string url = VeskU_ConvertSnapUrlToFileUrl("snap://R1?page=3");
    EXPECT_EQ(url, VeskU_CreateUrlFromFilePath(session + "snapshot0.png", "file").str());
    // A PNG file begins with one non-text byte followed by these three letters, so this shows that
    // an image was written, not just a name returned.
    EXPECT_EQ(qztest::ReadFile(session + "snapshot0.png").substr(1, 3), "PNG");

    url = VeskU_ConvertSnapUrlToFileUrl(
        "snap://R1?location=a%2Fb&offset=forward&left=10&top=20&right=110&bottom=220");
    EXPECT_EQ(url, VeskU_CreateUrlFromFilePath(session + "snapshot1.png", "file").str());
    // Three of the four sides: no rectangle.
    EXPECT_NE(VeskU_ConvertSnapUrlToFileUrl("snap://R1?page=2&left=1&top=2&right=3"), "");
    // Page -1 without a location fails; the counter moves on all the same.
    EXPECT_EQ(VeskU_ConvertSnapUrlToFileUrl("snap://R1?offset=back"), "");
    // No such reader, no question mark: nothing, and the counter stays.
    EXPECT_EQ(VeskU_ConvertSnapUrlToFileUrl("snap://R2?page=1"), "");
    EXPECT_EQ(VeskU_ConvertSnapUrlToFileUrl("snap://R1"), "");
    EXPECT_EQ(VeskU_ConvertSnapUrlToFileUrl("snap"), "");

    // Seven addresses were converted, but only four reach the reader: the one that fails is among
    // them, the last three are not.
    std::vector<gluetest::SnapshotCall> calls = gluetest::SnapshotCalls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].page, 3);
    EXPECT_FALSE(calls[0].hasRect);
    EXPECT_EQ(calls[0].type, 0);
    EXPECT_EQ(calls[1].page, -1);
    EXPECT_EQ(calls[1].location, "a/b");
    EXPECT_EQ(calls[1].offset, "forward");
    ASSERT_TRUE(calls[1].hasRect);
    EXPECT_EQ(calls[1].rect.left, 10);
    EXPECT_EQ(calls[1].rect.top, 20);
    EXPECT_EQ(calls[1].rect.right, 110);
    EXPECT_EQ(calls[1].rect.bottom, 220);
    EXPECT_FALSE(calls[2].hasRect);
    // The failed request had already been given number 3, after 0, 1 and 2.
    EXPECT_EQ(calls[3].path, session + "snapshot3.png");
    EXPECT_EQ(calls[3].offset, "back");
}

TEST(Urls, SnapshotNamesTurnAfterEight) {
    gluetest::OpenTestReader("R");
    const std::string session = VeskU_GetSessionTempFolderPath();
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(VeskU_ConvertSnapUrlToFileUrl("snap://R?page=" + std::to_string(i)),
                  VeskU_CreateUrlFromFilePath(session + "snapshot" + std::to_string(i % 8) + ".png",
                                              "file")
                      .str());
    }
    std::vector<gluetest::SnapshotCall> calls = gluetest::SnapshotCalls();
    ASSERT_EQ(calls.size(), 9u);
    EXPECT_EQ(calls[8].path, calls[0].path);
    EXPECT_EQ(calls[8].page, 8);
}
