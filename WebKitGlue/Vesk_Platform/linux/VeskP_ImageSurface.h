// Bitmap surfaces the kit renderer paints into, and the image copies they export.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "VeskU_Surface.h"

// An immutable copy of a surface's pixels: 4 bytes a pixel in the surface's layout (blue,
// green, red, alpha in memory on little-endian hosts), alpha premultiplied when the flag says
// so and ignored otherwise.
class VeskP_Image {
  public:
    VeskP_Image(int width, int height, size_t stride, bool premultiplied,
                std::vector<unsigned char> pixels);

    int width() const { return m_width; }
    int height() const { return m_height; }
    size_t stride() const { return m_stride; }
    bool premultiplied() const { return m_premultiplied; }
    const std::vector<unsigned char>& pixels() const { return m_pixels; }

    // The part at (x, y) of the given size, clipped to the image; null when nothing is left.
    std::shared_ptr<VeskP_Image> crop(int x, int y, int width, int height) const;
    // PNG: straight alpha when premultiplied, else RGB. False on failure.
    bool encodePNG(std::string& out) const;
    // JPEG at quality 1..100; transparent parts come out white. False on failure.
    bool encodeJPEG(int quality, std::string& out) const;
    // The same of pixels laid out as an image's, wherever they are held.
    static bool encodeJPEG(const unsigned char* pixels, int width, int height, size_t stride,
                           bool premultiplied, int quality, std::string& out);

  private:
    int m_width;
    int m_height;
    size_t m_stride;
    bool m_premultiplied;
    std::vector<unsigned char> m_pixels;
};

class VeskP_ImageSurface : public VeskU_Surface {
  public:
    // Only the second flag counts: premultiplied alpha. Callers pass false, false, true.
    VeskP_ImageSurface(bool unused1, bool premultiplied, bool unused2, int width, int height);
    VeskP_ImageSurface(const VeskP_ImageSurface& other);
    VeskP_ImageSurface& operator=(const VeskP_ImageSurface&) = delete;
    ~VeskP_ImageSurface() override;

    int getSurfaceKind() override { return 0; }
    int getPixelLayout() override { return m_pixelLayout; }
    const unsigned char* getTransferMap(int channel) override;
    const unsigned char* getDitheringClipMap(int) override { return nullptr; }
    int getDitheringDepth(int) override { return 0; }
    unsigned char* checkOut(int xMin, int yMin, int xMax, int yMax, size_t* stride) override;
    void checkIn(unsigned char*) override {}

    virtual void createBuffer();
    void clear();
    // A copy of the pixels, independent of later painting; null without a buffer.
    std::shared_ptr<VeskP_Image> getImage() const;

    int width() const { return m_width; }
    int height() const { return m_height; }
    // Where the last check-out put the buffer: its pixel (0, 0) in the painter's coordinates.
    int originX() const { return m_left; }
    int originY() const { return m_top; }
    size_t stride() const { return m_stride; }
    bool premultiplied() const { return m_premultiplied; }
    size_t bufferSize() const { return m_bufferSize; }
    const unsigned char* buffer() const { return m_buffer; }
    unsigned char* buffer() { return m_buffer; }

  private:
    unsigned char* m_buffer = nullptr;
    size_t m_bufferSize = 0;
    int m_right, m_bottom, m_left, m_top;
    int m_pixelLayout;
    int m_width;
    int m_height;
    size_t m_stride;
    bool m_premultiplied;
    int m_bytesPerPixel = 4;
};

VeskP_ImageSurface* createNewSurface(int width, int height);
void deleteSurface(dpdoc::Surface* surface);
void clearSurfaceToColor(dpdoc::Surface* surface, int x0, int y0, int x1, int y1,
                         unsigned long color);
bool isLittleEndian();
