/*
 * Writes thumbnails from a fake renderer whose pixel colours encode page coordinates, then decodes
 * the files and reads back which part of the page landed where. PNG output is compared exactly,
 * JPEG output within a tolerance. Other tests follow the optional surface reference: when null it
 * receives the painted surface after a successful write, and when set it supplies the pixels and
 * is cleared. Calls that must fail are also checked for leaving no file behind.
 */
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>
#include <stdio.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "TestSupport.h"
#include "VeskP_Desktop.h"
#include "VeskP_ImageSurface.h"

namespace {

// Paints every page pixel (x, y) as blue x % 256, green y % 256, red 0x80, opaque.
class PatternRenderer : public dpdoc::Renderer {
  public:
    // Lets a test tell whether a call painted the page or reused the surface it was given.
    int paints = 0;
    void paint(int x0, int y0, int x1, int y1, dpdoc::Surface* surface) override {
        ++paints;
        size_t stride = 0;
        unsigned char* pixels = surface->checkOut(x0, y0, x1, y1, &stride);
        for (int y = y0; y < y1; ++y) {
            for (int x = x0; x < x1; ++x) {
                // The checked-out buffer starts at (x0, y0), not at the page's origin, so both
                // coordinates are made relative; rows are stepped by the surface's own stride.
                unsigned char* p =
                    pixels + static_cast<size_t>(y - y0) * stride + static_cast<size_t>(x - x0) * 4;
                // Bytes are stored blue first, while the readers below return red first, so page x
                // is found at index 2 of a decoded pixel.
                p[0] = static_cast<unsigned char>(x);
                p[1] = static_cast<unsigned char>(y);
                p[2] = 0x80;
                p[3] = 0xFF;
            }
        }
        surface->checkIn(pixels);
    }
    // The renderer lives on each test's stack, so counting references does nothing and release
    // must not delete it. The remaining overrides only satisfy the interface with neutral answers.
    void addRef() override {}
    void release() override {}
    void setPageDecoration(const dpdoc::PageDecoration&) override {}
    void setNavigationMatrix(const dpdoc::Matrix&) override {}
    void setEnvironmentMatrix(const dpdoc::Matrix&) override {}
    void setDefaultFontSize(double) override {}
    void setMargins(double, double, double, double) override {}
    void setViewport(double, double, bool) override {}
    void showPageNumbers(bool) override {}
    void getNaturalSize(dpdoc::Rectangle*) override {}
    bool navigateToLocation(const dp::ref<dpdoc::Location>&) override { return false; }
    bool nextScreen() override { return false; }
    bool previousScreen() override { return false; }
    bool isAtBeginning() override { return true; }
    bool isAtEnd() override { return true; }
    dp::ref<dpdoc::Location> getScreenBeginning() override { return nullptr; }
    dp::ref<dpdoc::Location> getScreenEnd() override { return nullptr; }
    dp::ref<dpdoc::Location> getCurrentLocation() override { return nullptr; }
    dp::ref<dpdoc::Location> hitTest(double, double, unsigned int) override { return nullptr; }
    bool handleEvent(dpdoc::MouseEvent*) override { return false; }
    dpdoc::RangeInfo* getRangeInfo(const dp::ref<dpdoc::Location>&,
                                   const dp::ref<dpdoc::Location>&) override {
        return nullptr;
    }
};

// A decoded image, four bytes per pixel in rows without padding. at() checks no bounds: in a 100
// by 200 image, at(99, 199) is byte (199 * 100 + 99) * 4 = 79996, the start of the last pixel.
struct Rgba {
    int width = 0, height = 0;
    std::vector<unsigned char> pixels;
    const unsigned char* at(int x, int y) const {
        return &pixels[(static_cast<size_t>(y) * width + x) * 4];
    }
};

// A file that cannot be opened as a PNG gives a 0 by 0 image, so compare the size before calling
// at().
Rgba readPng(const std::string& path) {
    Rgba out;
    png_image image = {};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        return out;
    }
    // The format has to be set before PNG_IMAGE_SIZE, which computes from it: 100 by 200 in RGBA
    // needs 80000 bytes.
    image.format = PNG_FORMAT_RGBA;
    out.pixels.resize(PNG_IMAGE_SIZE(image));
    png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr);
    out.width = static_cast<int>(image.width);
    out.height = static_cast<int>(image.height);
    return out;
}

// Reads the header only. It returns void because the ASSERT macros leave the function with a plain
// return; that does not stop the calling test, whose w and h then stay 0 and fail its own checks.
void jpegSize(const std::string& path, int& w, int& h) {
    FILE* f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    jpeg_decompress_struct info;
    jpeg_error_mgr errors;
    info.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&info);
    jpeg_stdio_src(&info, f);
    ASSERT_EQ(jpeg_read_header(&info, TRUE), JPEG_HEADER_OK);
    w = static_cast<int>(info.image_width);
    h = static_cast<int>(info.image_height);
    jpeg_destroy_decompress(&info);
    fclose(f);
}

// The JPEG's pixels as R, G, B.
std::vector<unsigned char> readJpeg(const std::string& path, int& w, int& h) {
    std::vector<unsigned char> rgb;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return rgb;
    jpeg_decompress_struct info;
    jpeg_error_mgr errors;
    info.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&info);
    jpeg_stdio_src(&info, f);
    if (jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK) {
        // Must stand between reading the header, which sets a default colour space, and starting
        // the decompression, which fixes it. The output sizes below are valid only after that
        // start.
        info.out_color_space = JCS_RGB;
        jpeg_start_decompress(&info);
        w = static_cast<int>(info.output_width);
        h = static_cast<int>(info.output_height);
        rgb.resize(static_cast<size_t>(w) * h * 3);
        while (info.output_scanline < info.output_height) {
            // The library advances output_scanline as it delivers rows, so the row's address is
            // worked out again on each pass.
            JSAMPROW row = &rgb[static_cast<size_t>(info.output_scanline) * w * 3];
            jpeg_read_scanlines(&info, &row, 1);
        }
        jpeg_finish_decompress(&info);
    }
    jpeg_destroy_decompress(&info);
    fclose(f);
    return rgb;
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

TEST(Thumbnail, PngOfThatAreaFramed) {
    std::string dir = qztest::MakeTempDir("thumbs");
    PatternRenderer renderer;
    // Types 0 and 2 must both give a readable PNG with the same pixels; type 1 is the JPEG.
    for (int type : {0, 2}) {
        std::string path = dir + "/page" + std::to_string(type) + ".png";
        // Left, top, right, bottom, with right and bottom exclusive: 110 - 10 = 100 wide and 220 -
        // 20 = 200 high.
        VeskU_RectangleInfo rect = {10, 20, 110, 220};
        ASSERT_TRUE(VeskP_CreateThumbnailFromCurrentPage(type, path, rect, &renderer, true));
        Rgba image = readPng(path);
        ASSERT_EQ(image.width, 100);
        ASSERT_EQ(image.height, 200);
        // The four corners and a point on the top and left edges must all show the opaque grey
        // frame.
        for (auto [x, y] : {std::pair{0, 0}, {99, 0}, {0, 199}, {99, 199}, {50, 0}, {0, 100}}) {
            const unsigned char* p = image.at(x, y);
            EXPECT_EQ(p[0], 102);
            EXPECT_EQ(p[1], 102);
            EXPECT_EQ(p[2], 102);
            EXPECT_EQ(p[3], 255);
        }
        // Inside the frame: the page at (11, 21) and (108, 218), not shifted twice.
        EXPECT_EQ(image.at(1, 1)[2], 11);  // blue = page x
        EXPECT_EQ(image.at(1, 1)[1], 21);  // green = page y
        // Image (98, 198) is page (10 + 98, 20 + 198) = (108, 218). Together with (1, 1) it shows
        // that the frame is one pixel wide and covers the page without moving it.
        EXPECT_EQ(image.at(98, 198)[2], 108);
        EXPECT_EQ(image.at(98, 198)[1], 218);
        EXPECT_EQ(image.at(1, 1)[0], 0x80);
    }
    // No temporary file may remain beside the finished one.
    EXPECT_FALSE(exists(dir + "/page0.png.tmp"));
    // Unframed: the corner is the page's (10, 20).
    VeskU_RectangleInfo rect = {10, 20, 110, 220};
    ASSERT_TRUE(
        VeskP_CreateThumbnailFromCurrentPage(0, dir + "/plain.png", rect, &renderer, false));
    Rgba plain = readPng(dir + "/plain.png");
    EXPECT_EQ(plain.at(0, 0)[2], 10);
    EXPECT_EQ(plain.at(0, 0)[1], 20);
}

TEST(Thumbnail, JpegOfThatSize) {
    std::string dir = qztest::MakeTempDir("thumbs");
    PatternRenderer renderer;
    VeskU_RectangleInfo rect = {10, 20, 110, 220};
    std::string path = dir + "/0.jpg";
    ASSERT_TRUE(VeskP_CreateThumbnailFromCurrentPage(1, path, rect, &renderer, true));
    std::string bytes = qztest::ReadFile(path);
    ASSERT_GE(bytes.size(), 3u);
    // FF D8 is the marker that opens a JPEG stream, so the type argument and not just the file
    // name chose the format.
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0xD8);
    int w = 0, h = 0;
    jpegSize(path, w, h);
    EXPECT_EQ(w, 100);
    EXPECT_EQ(h, 200);
}

TEST(Thumbnail, TheSurfaceIsHandedBackOnlyAfterAWrite) {
    std::string dir = qztest::MakeTempDir("thumbs");
    PatternRenderer renderer;
    VeskU_RectangleInfo rect = {10, 20, 110, 220};
    VeskU_RefCounted<VeskU_Surface> ref;
    std::string unwritable = dir + "/missing-folder/0.png";
    EXPECT_FALSE(VeskP_CreateThumbnailFromCurrentPage(0, unwritable, rect, &renderer, true, &ref));
    // A failed write must leave the reference null, although the page had already been painted by
    // then.
    EXPECT_FALSE(ref);
    EXPECT_FALSE(exists(unwritable));

    ASSERT_TRUE(
        VeskP_CreateThumbnailFromCurrentPage(0, dir + "/a.png", rect, &renderer, true, &ref));
    ASSERT_TRUE(ref);
    auto* surface = dynamic_cast<VeskP_ImageSurface*>(ref.get());
    ASSERT_NE(surface, nullptr);
    // The surface remembers the page position it was painted from, which a later call needs to
    // find its rectangle in it.
    EXPECT_EQ(surface->originX(), 10);
    EXPECT_EQ(surface->originY(), 20);
    // One paint for the failed write and one for a.png.
    EXPECT_EQ(renderer.paints, 2);

    // A given surface is used as it is, not painted again, and the reference is cleared.
    ASSERT_TRUE(
        VeskP_CreateThumbnailFromCurrentPage(2, dir + "/b.png", rect, &renderer, false, &ref));
    EXPECT_EQ(renderer.paints, 2);
    EXPECT_FALSE(ref);
    Rgba again = readPng(dir + "/b.png");
    // The surface came from a framed call, yet its corner still holds page x 10 and not the
    // frame's 102, so the frame did not stay in the surface.
    EXPECT_EQ(again.at(0, 0)[2], 10);

    // Left equals right, so the area is empty. This call and the one with neither renderer nor
    // surface must fail without creating a file.
    VeskU_RectangleInfo empty = {10, 20, 10, 220};
    EXPECT_FALSE(VeskP_CreateThumbnailFromCurrentPage(0, dir + "/c.png", empty, &renderer, true));
    EXPECT_FALSE(VeskP_CreateThumbnailFromCurrentPage(0, dir + "/d.png", rect, nullptr, true));
    EXPECT_FALSE(exists(dir + "/c.png"));
    EXPECT_FALSE(exists(dir + "/d.png"));
}

TEST(Thumbnail, ASameSizeCheckOutRecordsItsOrigin) {
    // The surface already has the size of the area checked out below, so nothing needs resizing,
    // but the origin must still be taken over.
    VeskP_ImageSurface surface(false, false, true, 100, 200);
    size_t stride = 0;
    ASSERT_NE(surface.checkOut(10, 20, 110, 220, &stride), nullptr);
    EXPECT_EQ(surface.originX(), 10);
    EXPECT_EQ(surface.originY(), 20);
    EXPECT_EQ(surface.width(), 100);
}

TEST(Thumbnail, AnUnframedJpegIsThePartOfTheGivenSurfaceItNames) {
    // A surface painted from the page's (0, 0), larger than the image asked for: the image is
    // its part at (10, 20) (blue = page x, green = page y), wherever in the buffer that lies.
    std::string dir = qztest::MakeTempDir("thumbs");
    PatternRenderer renderer;
    struct Case {
        VeskU_RectangleInfo rect;
        bool written;
    };
    // The second case covers the surface exactly: its right and bottom edges, 200 and 250, are
    // exclusive and therefore still fit.
    const Case cases[] = {{{10, 20, 110, 220}, true},
                          {{0, 0, 200, 250}, true},
                          {{150, 20, 250, 220}, false},   // past the surface's right side
                          {{10, 200, 110, 300}, false}};  // past its bottom
    int n = 0;
    for (const Case& c : cases) {
        auto* painted = new VeskP_ImageSurface(false, false, true, 200, 250);
        renderer.paint(0, 0, 200, 250, painted);
        VeskU_RefCounted<VeskU_Surface> ref(painted);  // the only holder: it goes with the call
        VeskU_RectangleInfo rect = c.rect;
        const std::string path = dir + "/" + std::to_string(n++) + ".jpg";
        // n was already advanced when the path was built, so a failure message shows one more than
        // the file's number: 0.jpg is reported as 1.
        EXPECT_EQ(c.written,
                  VeskP_CreateThumbnailFromCurrentPage(1, path, rect, &renderer, false, &ref))
            << n;
        // The reference is cleared on refusal as well as on success, so the caller cannot retry
        // with the same surface.
        EXPECT_FALSE(ref);
        if (!c.written) {
            EXPECT_FALSE(exists(path));
            continue;
        }
        int w = 0, h = 0;
        const std::vector<unsigned char> rgb = readJpeg(path, w, h);
        ASSERT_EQ(w, rect.right - rect.left);
        ASSERT_EQ(h, rect.bottom - rect.top);
        for (auto [x, y] :
             {std::pair{0, 0}, {w - 1, 0}, {0, h - 1}, {w - 1, h - 1}, {w / 2, h / 2}}) {
            const unsigned char* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
            // JPEG is lossy, hence the margin of 8. For the first case, pixel (99, 199) should be
            // near red 128, green 20 + 199 = 219 and blue 10 + 99 = 109.
            EXPECT_NEAR(p[0], 0x80, 8) << n << " at " << x << "," << y;
            EXPECT_NEAR(p[1], (rect.top + y) % 256, 8) << n << " at " << x << "," << y;
            EXPECT_NEAR(p[2], (rect.left + x) % 256, 8) << n << " at " << x << "," << y;
        }
    }
}
