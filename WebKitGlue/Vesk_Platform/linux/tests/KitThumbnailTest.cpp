// The thumbnail writer over the MuPDF kit's renderer: a PDF page and an EPUB screen laid out as
// the indexer's thumbnails are (Part of the reader's thumbnail path), read back from the PNG
// files written.
#include <gtest/gtest.h>
#include <png.h>

#include <string>
#include <vector>

#include "KitFixtures.h"
#include "TestSupport.h"
#include "VeskP_Desktop.h"

namespace {

struct Rgba {
    int width = 0, height = 0;
    std::vector<unsigned char> pixels;
    unsigned int rgb(int x, int y) const {
        const unsigned char* p = &pixels[(static_cast<size_t>(y) * width + x) * 4];
        return (static_cast<unsigned int>(p[0]) << 16) | (p[1] << 8) | p[2];
    }
    int alpha(int x, int y) const { return pixels[(static_cast<size_t>(y) * width + x) * 4 + 3]; }
};

Rgba readPng(const std::string& path) {
    Rgba out;
    png_image image = {};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return out;
    image.format = PNG_FORMAT_RGBA;
    out.pixels.resize(PNG_IMAGE_SIZE(image));
    png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr);
    out.width = static_cast<int>(image.width);
    out.height = static_cast<int>(image.height);
    return out;
}

class KitThumbnail : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(0, dp::platformInit(0));
        dp::documentRegisterEPUB();
        dp::documentRegisterPDF();
        dir = qztest::MakeTempDir("kit-thumbs");
    }
    std::string dir;
};

TEST_F(KitThumbnail, APdfPageFitsItsBoxWithItsShapesInPlace) {
    qztest::WriteFile(dir + "/book.pdf", kittest::rendererPdf());
    kittest::Opened book;
    kittest::openBook(book, "application/pdf", dir + "/book.pdf");
    ASSERT_TRUE(book.loaded());
    dpdoc::Renderer* renderer = book.document->createRenderer(nullptr);
    ASSERT_NE(nullptr, renderer);
    dpdoc::PageDecoration decoration;
    decoration.pageColor = 0xFFFFFFFF;
    decoration.deskColor = 0x66645C;
    renderer->setPageDecoration(decoration);
    // As the reader makes a thumbnail of a 300 x 400 page in a 200 x 200 box: s = 0.5.
    dpdoc::Matrix nav;
    nav.a = nav.d = 0.5;
    renderer->setNavigationMatrix(nav);
    renderer->setViewport(300, 400, false);
    VeskU_RectangleInfo box = {0, 0, 150, 200};
    ASSERT_TRUE(VeskP_CreateThumbnailFromCurrentPage(0, dir + "/page.png", box, renderer, false));
    renderer->release();
    Rgba image = readPng(dir + "/page.png");
    ASSERT_EQ(150, image.width);
    ASSERT_EQ(200, image.height);
    EXPECT_EQ(0x0000FFu, image.rgb(30, 35));    // the blue square, (60, 70) on the page
    EXPECT_EQ(0xFF0000u, image.rgb(112, 172));  // the red bar, (225, 345)
    EXPECT_EQ(0xFFFFFFu, image.rgb(5, 5));
    EXPECT_EQ(255, image.alpha(75, 100));
}

TEST_F(KitThumbnail, AnEpubScreenLaidOutThreeHundredWide) {
    kittest::EpubSpec recipe = kittest::standardBook();
    const std::string path = kittest::writeEpub(dir, "book.epub", recipe);
    kittest::Opened book;
    kittest::openBook(book, "application/epub+zip", path);
    ASSERT_TRUE(book.loaded());
    dpdoc::Renderer* renderer = book.document->createRenderer(nullptr);
    ASSERT_NE(nullptr, renderer);
    dpdoc::PageDecoration decoration;
    decoration.pageColor = 0xFFFFFFFF;
    renderer->setPageDecoration(decoration);
    ASSERT_TRUE(renderer->nextScreen());
    // The thumbnail path: the fresh natural size 450 x 600 gives W 300, H 400, s 0.5.
    dpdoc::Rectangle natural;
    renderer->getNaturalSize(&natural);
    EXPECT_EQ(450.0, natural.x1 - natural.x0);
    dpdoc::Matrix nav;
    nav.a = nav.d = 0.5;
    renderer->setNavigationMatrix(nav);
    renderer->setDefaultFontSize(9.0);
    renderer->setMargins(15, 15, 15, 15);
    renderer->setViewport(300, 400, false);
    VeskU_RectangleInfo box = {0, 0, 150, 200};
    ASSERT_TRUE(VeskP_CreateThumbnailFromCurrentPage(0, dir + "/screen.png", box, renderer, false));
    renderer->release();
    Rgba image = readPng(dir + "/screen.png");
    ASSERT_EQ(150, image.width);
    ASSERT_EQ(200, image.height);
    // The margins (15 units, 7.5 pixels) are the page colour; text lies inside them.
    int dark = 0, darkInMargin = 0;
    for (int y = 0; y < 200; ++y) {
        for (int x = 0; x < 150; ++x) {
            const bool isDark = (image.rgb(x, y) & 0x808080) == 0;
            dark += isDark;
            darkInMargin += isDark && (x < 7 || y < 7 || x >= 143 || y >= 193);
        }
    }
    EXPECT_GT(dark, 200);
    EXPECT_EQ(0, darkInMargin);
}

}  // namespace
