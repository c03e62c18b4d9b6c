// Page surfaces: sizes, checkouts, shared ownership and image export.
#include <gtest/gtest.h>

#include <cstdio>
// jpeglib.h needs FILE declared first.
#include <jpeglib.h>
#include <png.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "VeskP_ImageSurface.h"

namespace {

// Atomic because the last release may happen on any of several threads. Each test that uses it
// resets it first.
std::atomic<int> g_deleted{0};

// Shows when and how often the reference count deletes a surface, although the holders know it
// only as a VeskU_Surface.
class CountedSurface : public VeskP_ImageSurface {
  public:
    CountedSurface() : VeskP_ImageSurface(false, false, true, 2, 2) {}
    ~CountedSurface() override { ++g_deleted; }
};

// A length of 0 gives true, so callers pass the size they expect as a number.
bool allBytes(const unsigned char* bytes, size_t length, unsigned char value) {
    for (size_t i = 0; i < length; ++i) {
        if (bytes[i] != value)
            return false;
    }
    return true;
}

// Writes the colour as one host-order word, so on a little-endian machine the bytes lie as blue,
// green, red, alpha. Nothing checks x and y, which must be inside the surface. With a stride of
// 16, pixel (1, 1) starts at byte 16 + 4 = 20.
void setPixel(VeskP_ImageSurface& surface, int x, int y, uint32_t argb) {
    memcpy(surface.buffer() + static_cast<size_t>(y) * surface.stride() + x * 4, &argb, 4);
}

TEST(ImageSurface, NewSurfaceIsOpaqueWhiteInTheHostLayout) {
    VeskP_ImageSurface surface(false, false, true, 10, 5);
    // Four bytes a pixel and no padding: 10 * 4 = 40 a row, and five rows make 200.
    EXPECT_EQ(40u, surface.stride());
    EXPECT_EQ(200u, surface.bufferSize());
    ASSERT_NE(nullptr, surface.buffer());
    EXPECT_TRUE(allBytes(surface.buffer(), 200, 0xFF));
    // Pixels are host-order words, so the layout number depends on the byte order of the machine.
    EXPECT_EQ(isLittleEndian() ? 34 : 17, surface.getPixelLayout());
    EXPECT_EQ(0, surface.getSurfaceKind());
    EXPECT_EQ(0, surface.getDitheringDepth(0));
    EXPECT_EQ(nullptr, surface.getDitheringClipMap(1));
    EXPECT_EQ(40, surface.getInterfaceID());
    // The transfer map changes nothing, as each value maps to itself, and index 2 returns the same
    // table as index 0.
    const unsigned char* map = surface.getTransferMap(0);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(i, map[i]);
    EXPECT_EQ(map, surface.getTransferMap(2));
}

TEST(ImageSurface, CheckOutKeepsOrResizesTheBuffer) {
    VeskP_ImageSurface surface(false, false, true, 10, 5);
    unsigned char* first = surface.buffer();
    first[7] = 0;
    size_t stride = 0;
    // The rectangle has the size the surface already has, so the buffer stays at its address but
    // is made white again, which removes the zero in byte 7.
    EXPECT_EQ(first, surface.checkOut(0, 0, 10, 5, &stride));
    EXPECT_EQ(40u, stride);
    EXPECT_TRUE(allBytes(first, 200, 0xFF));
    // Only the difference of the corners counts: 23 - 3 = 20 wide and 17 - 7 = 10 high, so 80
    // bytes a row and 800 in all. The pointer in first must not be used from here on, as the
    // buffer may have been replaced.
    unsigned char* resized = surface.checkOut(3, 7, 23, 17, &stride);
    ASSERT_NE(nullptr, resized);
    EXPECT_EQ(80u, stride);
    EXPECT_EQ(800u, surface.bufferSize());
    EXPECT_EQ(20, surface.width());
    EXPECT_EQ(10, surface.height());
    EXPECT_TRUE(allBytes(resized, 800, 0xFF));
    // An inverted rectangle is empty, not a huge allocation.
    EXPECT_EQ(nullptr, surface.checkOut(10, 10, 0, 0, &stride));
    EXPECT_EQ(0u, stride);
    // After an empty checkout there are no pixels to make an image from.
    EXPECT_EQ(nullptr, surface.getImage());
}

// A buffer made again replaces the old one (the leak checker of the sanitizer build sees the
// old one otherwise) and starts white.
TEST(ImageSurface, RecreatedBufferReplacesTheOld) {
    VeskP_ImageSurface surface(false, false, true, 4, 4);
    surface.buffer()[0] = 0;
    // The second call replaces a buffer that createBuffer itself made, not only the constructor's.
    surface.createBuffer();
    surface.createBuffer();
    ASSERT_NE(nullptr, surface.buffer());
    EXPECT_TRUE(allBytes(surface.buffer(), 64, 0xFF));
}

TEST(ImageSurface, CopiesAndImagesOwnTheirPixels) {
    VeskP_ImageSurface surface(false, true, true, 4, 3);
    setPixel(surface, 1, 1, 0x80402010);
    VeskP_ImageSurface copy(surface);
    ASSERT_NE(surface.buffer(), copy.buffer());
    EXPECT_EQ(0, memcmp(surface.buffer(), copy.buffer(), surface.bufferSize()));
    std::shared_ptr<VeskP_Image> image = surface.getImage();
    ASSERT_NE(nullptr, image);
    EXPECT_EQ(4, image->width());
    EXPECT_EQ(3, image->height());
    EXPECT_TRUE(image->premultiplied());
    // Changes the surface after the image was taken; the image must keep the earlier colour.
    setPixel(surface, 1, 1, 0xFFFFFFFF);
    uint32_t kept;
    // Skips one row and one pixel. memcpy reads the word without relying on the alignment of the
    // byte buffer.
    memcpy(&kept, image->pixels().data() + 1 * image->stride() + 4, 4);
    EXPECT_EQ(0x80402010u, kept);
    // The crop is limited to the image: from (1, 1) in 4 by 3 pixels, 3 columns and 2 rows are
    // left of the 10 asked for, and the old (1, 1) comes first. A crop starting at column 4, just
    // past the right edge, is empty and gives null.
    std::shared_ptr<VeskP_Image> part = image->crop(1, 1, 10, 10);
    ASSERT_NE(nullptr, part);
    EXPECT_EQ(3, part->width());
    EXPECT_EQ(2, part->height());
    memcpy(&kept, part->pixels().data(), 4);
    EXPECT_EQ(0x80402010u, kept);
    EXPECT_EQ(nullptr, image->crop(4, 0, 1, 1));
}

TEST(SurfaceRefCount, CopiesCountAndTheLastReleaseDeletesOnce) {
    g_deleted = 0;
    // There is no delete in this test: the surface belongs to its holders and goes with the last
    // of them.
    auto* surface = new CountedSurface;
    {
        VeskU_RefCounted<VeskU_Surface> holder(surface);
        {
            VeskU_RefCounted<VeskU_Surface> a(holder);
            VeskU_RefCounted<VeskU_Surface> b(holder);
            VeskU_RefCounted<VeskU_Surface> c(holder);
            // holder, a, b and c make four. AddRef returns the count after adding, 5, and Release
            // the count left, 4.
            EXPECT_EQ(5, VeskU_RefCounted<VeskU_Surface>::AddRef(surface));
            EXPECT_EQ(4, VeskU_RefCounted<VeskU_Surface>::Release(surface));
        }
        // Three copies made and gone: one holder left.
        EXPECT_EQ(2, VeskU_RefCounted<VeskU_Surface>::AddRef(surface));
        EXPECT_EQ(1, VeskU_RefCounted<VeskU_Surface>::Release(surface));
        holder = surface;  // the same surface: no count changes
        EXPECT_EQ(2, VeskU_RefCounted<VeskU_Surface>::AddRef(surface));
        EXPECT_EQ(1, VeskU_RefCounted<VeskU_Surface>::Release(surface));
        EXPECT_EQ(0, g_deleted);
    }
    EXPECT_EQ(1, g_deleted);
    // The counting functions answer 0 for null, and the two free functions must accept it as well.
    EXPECT_EQ(0, VeskU_RefCounted<VeskU_Surface>::AddRef(nullptr));
    EXPECT_EQ(0, VeskU_RefCounted<VeskU_Surface>::Release(nullptr));
    deleteSurface(nullptr);
    clearSurfaceToColor(nullptr, 0, 0, 1, 1, 0xFF000000);
}

// Eight holders each own one count and each thread clears a different holder, so the threads meet
// only at the surface's count. Repeated rounds give a wrong order more chances to show.
TEST(SurfaceRefCount, ReleasesOnManyThreadsDeleteExactlyOnce) {
    for (int round = 0; round < 20; ++round) {
        g_deleted = 0;
        auto* surface = new CountedSurface;
        std::vector<VeskU_RefCounted<VeskU_Surface>> holders(8);
        for (auto& holder : holders) holder = surface;
        std::vector<std::thread> threads;
        for (auto& holder : holders) {
            threads.emplace_back([&holder] { holder = nullptr; });
        }
        // The joins must come before g_deleted is read and before the holders are destroyed.
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(1, g_deleted);
    }
}

// Pixels are packed row by row. Zero sizes mean that a PNG could not be read.
struct Decoded {
    int width = 0;
    int height = 0;
    int channels = 0;
    std::vector<unsigned char> pixels;
};

Decoded decodePng(const std::string& bytes) {
    Decoded out;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
        return out;
    // Taken before the format is overwritten below, so channels tells what the file holds, not
    // what was asked for. The buffer size depends on the requested format and is worked out after
    // it.
    out.channels = PNG_IMAGE_SAMPLE_CHANNELS(image.format);
    image.format = out.channels == 4 ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
    out.pixels.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr))
        return Decoded();
    out.width = static_cast<int>(image.width);
    out.height = static_cast<int>(image.height);
    return out;
}

// For complete JPEG data only: the standard error handler ends the process on a fatal error.
Decoded decodeJpeg(const std::string& bytes) {
    Decoded out;
    jpeg_decompress_struct info;
    jpeg_error_mgr errors;
    info.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    jpeg_read_header(&info, TRUE);
    // The output sizes read below are valid only after this call.
    jpeg_start_decompress(&info);
    out.width = static_cast<int>(info.output_width);
    out.height = static_cast<int>(info.output_height);
    out.channels = info.output_components;
    out.pixels.resize(static_cast<size_t>(out.width * out.height * out.channels));
    // jpeg_read_scanlines moves output_scanline forward, which both picks the next row and ends
    // the loop.
    while (info.output_scanline < info.output_height) {
        unsigned char* row =
            &out.pixels[static_cast<size_t>(info.output_scanline) * out.width * out.channels];
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return out;
}

TEST(ImageExport, PngHoldsTheExactPixels) {
    VeskP_ImageSurface opaque(false, false, true, 3, 2);
    setPixel(opaque, 0, 0, 0x00102030);  // alpha byte ignored without premultiplication
    setPixel(opaque, 2, 1, 0xFF0000FF);
    std::string png;
    ASSERT_TRUE(opaque.getImage()->encodePNG(png));
    Decoded plain = decodePng(png);
    ASSERT_EQ(3, plain.width);
    ASSERT_EQ(2, plain.height);
    ASSERT_EQ(3, plain.channels);
    // The first six bytes are the pixel set at (0, 0) and its untouched white neighbour; the last
    // three are the blue pixel at (2, 1).
    EXPECT_EQ((std::vector<unsigned char>{0x10, 0x20, 0x30, 255, 255, 255}),
              std::vector<unsigned char>(plain.pixels.begin(), plain.pixels.begin() + 6));
    EXPECT_EQ((std::vector<unsigned char>{0, 0, 255}),
              std::vector<unsigned char>(plain.pixels.end() - 3, plain.pixels.end()));

    VeskP_ImageSurface translucent(false, true, true, 1, 1);
    // PNG stores colour that is not multiplied by alpha, so red is divided back: 0x40 * 255 / 0x80
    // = 127.5, rounded to 0x80.
    setPixel(translucent, 0, 0, 0x80400000);  // half-covered, premultiplied red 0x40
    ASSERT_TRUE(translucent.getImage()->encodePNG(png));
    Decoded alpha = decodePng(png);
    ASSERT_EQ(4, alpha.channels);
    EXPECT_EQ((std::vector<unsigned char>{0x80, 0, 0, 0x80}), alpha.pixels);
}

TEST(ImageExport, JpegIsCloseAndTransparencyTurnsWhite) {
    VeskP_ImageSurface surface(false, true, true, 16, 16);
    // The left half is opaque and the right half fully transparent. JPEG has no alpha, so the
    // export has to lay the pixels over white.
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 8; ++x) setPixel(surface, x, y, 0xFF2050A0);
        for (int x = 8; x < 16; ++x) setPixel(surface, x, y, 0x00000000);
    }
    std::string jpeg;
    ASSERT_TRUE(surface.getImage()->encodeJPEG(70, jpeg));
    // A JPEG file starts with the marker FF D8, and FF opens the next marker.
    EXPECT_EQ(0, jpeg.compare(0, 3, "\xFF\xD8\xFF"));
    Decoded decoded = decodeJpeg(jpeg);
    ASSERT_EQ(16, decoded.width);
    ASSERT_EQ(16, decoded.height);
    ASSERT_EQ(3, decoded.channels);
    // Samples row 8 at columns 2 and 13, away from the edge at column 8 where the compression
    // blurs colours; the left offset is (8 * 16 + 2) * 3 = 390. The compression is lossy, so the
    // colours need only be near.
    const unsigned char* left = &decoded.pixels[(8 * 16 + 2) * 3];
    const unsigned char* right = &decoded.pixels[(8 * 16 + 13) * 3];
    EXPECT_NEAR(0x20, left[0], 12);
    EXPECT_NEAR(0x50, left[1], 12);
    EXPECT_NEAR(0xA0, left[2], 12);
    for (int i = 0; i < 3; ++i) EXPECT_GE(right[i], 240);
    // A smaller quality gives a smaller file.
    std::string rough;
    ASSERT_TRUE(surface.getImage()->encodeJPEG(5, rough));
    EXPECT_LT(rough.size(), jpeg.size());
}

}  // namespace
