/*
 * Checks the desktop functions for cursors, clipboard and links, through the default host and
 * through one installed by a test. Cursors arrive as void pointers and are compared by address,
 * because the default ones are shared. For links, the opener is set to a helper program that
 * writes its arguments to a file named in an environment variable, and the test reads that file
 * back. The installed host and the opener are process-wide, so the order of setting, calling and
 * resetting them matters.
 */
#include <gtest/gtest.h>
#include <png.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "Desktop.h"
#include "HelperBundle.h"
#include "TestSupport.h"
#include "VeskP_Desktop.h"
#include "VeskP_Settings.h"

using QZPlatform::Cursor;

namespace {

// Fills the picture with bytes of 0x80 through libpng's simplified API, which wants the struct
// zeroed and its version set first. The stride of 0 means packed rows, so 16 by 24 pixels take
// exactly 16 * 24 * 4 = 1536 bytes.
void writePng(const std::string& path, int w, int h) {
    png_image image = {};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(w);
    image.height = static_cast<png_uint_32>(h);
    image.format = PNG_FORMAT_RGBA;
    std::vector<unsigned char> pixels(static_cast<size_t>(w) * h * 4, 0x80);
    ASSERT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), 0, nullptr));
}

// Notes what reaches the host and reports success. It does not own the cursors it records, and its
// clipboard is the latest copied text, or empty before the first copy.
class RecordingHost : public QZPlatform::DesktopHost {
  public:
    bool copyToClipboard(const std::string& text) override {
        copied.push_back(text);
        return true;
    }
    std::string clipboardText() override { return copied.empty() ? "" : copied.back(); }
    void setCursor(const Cursor* cursor) override { cursors.push_back(cursor); }
    bool openURL(const std::string& url) override {
        opened.push_back(url);
        return true;
    }
    std::vector<std::string> copied, opened;
    std::vector<const Cursor*> cursors;
};

}  // namespace

TEST(Cursors, DefaultKindsTable) {
    // Types without a default cursor, which must give null. The loop below checks 0 to 29 in both
    // directions, so a type missing from this list must give a cursor.
    const std::vector<int> none = {8, 9, 10, 11, 14, 15, 21, 22, 23, 24, 25, 30, 31, -1};
    for (int type : none) {
        EXPECT_EQ(VeskP_LoadDefaultCursor(type), nullptr) << type;
    }
    void* arrow = VeskP_LoadDefaultCursor(0);
    ASSERT_NE(arrow, nullptr);
    // Types 0, 1 and 3 share one object, so these checks compare addresses, not looks.
    EXPECT_EQ(VeskP_LoadDefaultCursor(1), arrow);
    EXPECT_EQ(VeskP_LoadDefaultCursor(3), arrow);
    EXPECT_STREQ(static_cast<Cursor*>(arrow)->name(), "arrow");
    EXPECT_STREQ(static_cast<Cursor*>(VeskP_LoadDefaultCursor(20))->name(), "ibeam");
    EXPECT_EQ(VeskP_LoadDefaultCursor(7), VeskP_LoadDefaultCursor(19));
    EXPECT_EQ(VeskP_LoadDefaultCursor(13), VeskP_LoadDefaultCursor(18));
    EXPECT_EQ(VeskP_LoadDefaultCursor(28), VeskP_LoadDefaultCursor(29));
    for (int type = 0; type < 30; ++type) {
        bool expected = std::find(none.begin(), none.end(), type) == none.end();
        EXPECT_EQ(VeskP_LoadDefaultCursor(type) != nullptr, expected) << type;
    }
    VeskP_DestroyCursor(arrow);  // shared: left alone
    EXPECT_EQ(VeskP_LoadDefaultCursor(0), arrow);
}

TEST(Cursors, CustomFromPngAndRefusedFiles) {
    std::string dir = qztest::MakeTempDir("cursor");
    writePng(dir + "/hand.png", 16, 24);
    // The hot spot's y of 40 lies below the 24 rows and is brought to the last one, 23; its x of 3
    // fits and stays.
    void* custom = VeskP_LoadCustomCursor(dir + "/hand.png", 3, 40);
    ASSERT_NE(custom, nullptr);
    auto* cursor = static_cast<Cursor*>(custom);
    EXPECT_EQ(cursor->kind(), Cursor::Kind::Custom);
    EXPECT_EQ(cursor->width(), 16);
    EXPECT_EQ(cursor->height(), 24);
    EXPECT_EQ(cursor->hotX(), 3.0f);
    EXPECT_EQ(cursor->hotY(), 23.0f);  // kept inside the image
    EXPECT_EQ(cursor->rgba().size(), 16u * 24 * 4);
    VeskP_DestroyCursor(custom);

    qztest::WriteFile(dir + "/text.png", "not a picture");
    writePng(dir + "/huge.png", 300, 300);
    std::string truncated = qztest::ReadFile(dir + "/hand.png");
    qztest::WriteFile(dir + "/cut.png", truncated.substr(0, truncated.size() / 2));
    // Not a PNG, too large at 300 by 300, cut off halfway, and absent: each gives null, never a
    // partly loaded cursor.
    for (const char* bad : {"/text.png", "/huge.png", "/cut.png", "/missing.png"}) {
        EXPECT_EQ(VeskP_LoadCustomCursor(dir + bad, 0, 0), nullptr) << bad;
    }
}

TEST(Desktop, CursorAndClipboardReachTheInstalledHost) {
    EXPECT_TRUE(VeskP_CopyToClipboard("default host"));
    EXPECT_EQ(QZPlatform::DefaultDesktop().clipboardText(), "default host");
    VeskP_SetCursor(VeskP_LoadDefaultCursor(4));
    EXPECT_EQ(QZPlatform::DefaultDesktop().currentCursor(), VeskP_LoadDefaultCursor(4));

    RecordingHost host;
    QZPlatform::InstallDesktopHost(&host);
    EXPECT_TRUE(VeskP_CopyToClipboard("selected text \xC3\xA9"));
    VeskP_SetCursor(VeskP_LoadDefaultCursor(20));
    EXPECT_TRUE(VeskP_OpenBrowserWithURL("https://example.org/"));
    // Takes the recording host out before the checks, because an ASSERT may leave the test early
    // and the host is a local object that must not stay installed after it.
    QZPlatform::InstallDesktopHost(nullptr);
    EXPECT_EQ(host.copied, std::vector<std::string>{"selected text \xC3\xA9"});
    ASSERT_EQ(host.cursors.size(), 1u);
    EXPECT_EQ(host.cursors[0], VeskP_LoadDefaultCursor(20));
    EXPECT_EQ(host.opened, std::vector<std::string>{"https://example.org/"});
}

TEST(Desktop, LinksReachTheOpenerAsOneVerbatimArgument) {
    std::string dir = qztest::MakeTempDir("opener");
    VeskP_SetOpener(qztest::HelperProgram());
    // The first two links hold characters a shell would act on, such as $( ), backquotes and
    // quotes. Getting the same single string back shows that nothing interpreted or re-encoded it.
    // An upper-case scheme is accepted too.
    const char* allowed[] = {
        "https://example.org/search?q=$(touch%20x)&r=`id`;rm",
        "http://EXAMPLE.org:8080/a'b\"c",
        "mailto:someone@example.org?subject=Hi",
        "HTTPS://example.org",
    };
    int n = 0;
    for (const char* url : allowed) {
        // Each link gets a file of its own, since a reused name would satisfy WaitForFile at once
        // with the earlier record. The variable must be set before the helper starts.
        std::string record = dir + "/argv" + std::to_string(++n);
        setenv("QZ_HELPER_ARGV_FILE", record.c_str(), 1);
        ASSERT_TRUE(VeskP_OpenBrowserWithURL(url)) << url;
        ASSERT_TRUE(qztest::WaitForFile(record, 60)) << url;
        EXPECT_EQ(qztest::SplitNul(qztest::ReadFile(record)), std::vector<std::string>{url});
    }
    std::string record = dir + "/refused";
    setenv("QZ_HELPER_ARGV_FILE", record.c_str(), 1);
    // Refused for the scheme, for having nothing usable behind it, or for a space or line break
    // inside.
    for (const char* url : {"", "file:///etc/passwd", "javascript:alert(1)", "qz://book/1",
                            "https://", "http:/one-slash", "https://a b",
                            "mailto:", "ftp://example.org/", "https://example.org/\n"}) {
        EXPECT_FALSE(VeskP_OpenBrowserWithURL(url)) << url;
    }
    unsetenv("QZ_HELPER_ARGV_FILE");
    struct stat st;
    EXPECT_NE(::stat(record.c_str(), &st), 0);
    // A good link with no program to open it must also come back as false.
    VeskP_SetOpener(dir + "/no-such-opener");
    EXPECT_FALSE(VeskP_OpenBrowserWithURL("https://example.org/"));
}
