/*
 * Keeps a malloc'd bitmap that a renderer paints into, and turns it into pixel copies that can be
 * cropped and encoded as PNG or JPEG. A paint starts with checkOut, which fits the buffer to the
 * requested area, whitens it and hands out the raw pointer; getImage then copies the result, so
 * that a later check-out cannot change it. An empty size or a failed allocation leaves the buffer
 * null, and the size fields do not show a failure, so the code tests the pointer.
 */
#include "VeskP_ImageSurface.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ImageEncode.h"

namespace {

// Larger checkouts are refused rather than overflowing the size arithmetic.
constexpr size_t kMaxBufferBytes = size_t(1) << 31;

// Bits 0x3 select three bytes, otherwise bits 0xC select two, otherwise it is one; a bit of 0x330
// adds one more. A layout of 0x11 gives 3 + 1 = 4, and 0x4 gives 2.
int bytesPerPixelOf(int layout) {
    int bytes = (layout & 0x3) ? 3 : (layout & 0xC) ? 2 : 1;
    return bytes + ((layout & 0x330) ? 1 : 0);
}

}  // namespace

// The number 1 is stored as bytes 01 00 on a little-endian host and 00 01 on a big-endian one, so
// the first byte in memory decides.
bool isLittleEndian() {
    const uint16_t probe = 1;
    unsigned char first;
    memcpy(&first, &probe, 1);
    return first == 1;
}

// Members are initialised in the order the header declares them, so m_width must stay declared
// ahead of m_stride, which is computed from its clamped value. A negative size becomes 0 and
// leaves the surface without a buffer.
VeskP_ImageSurface::VeskP_ImageSurface(bool, bool premultiplied, bool, int width, int height)
    : m_right(width),
      m_bottom(height),
      m_left(0),
      m_top(0),
      m_pixelLayout(isLittleEndian() ? dpdoc::PL_BGRX_LITTLE_ENDIAN : dpdoc::PL_XRGB_BIG_ENDIAN),
      m_width(width < 0 ? 0 : width),
      m_height(height < 0 ? 0 : height),
      m_stride(static_cast<size_t>(m_width) * 4),
      m_premultiplied(premultiplied) {
    m_bufferSize = m_stride * static_cast<size_t>(m_height);
    // A virtual call in a constructor runs this class's createBuffer, even when a subclass
    // overrides it.
    createBuffer();
}

VeskP_ImageSurface::VeskP_ImageSurface(const VeskP_ImageSurface& other)
    : VeskU_Surface(other),
      m_bufferSize(other.m_bufferSize),
      m_right(other.m_right),
      m_bottom(other.m_bottom),
      m_left(other.m_left),
      m_top(other.m_top),
      m_pixelLayout(other.m_pixelLayout),
      m_width(other.m_width),
      m_height(other.m_height),
      m_stride(other.m_stride),
      m_premultiplied(other.m_premultiplied),
      m_bytesPerPixel(other.m_bytesPerPixel) {
    // The copy needs its own block because each destructor frees its buffer. If malloc fails, the
    // copy keeps the sizes but has a null buffer.
    if (other.m_buffer && m_bufferSize > 0) {
        m_buffer = static_cast<unsigned char*>(malloc(m_bufferSize));
        if (m_buffer)
            memcpy(m_buffer, other.m_buffer, m_bufferSize);
    }
}

VeskP_ImageSurface::~VeskP_ImageSurface() {
    free(m_buffer);
}

void VeskP_ImageSurface::createBuffer() {
    // Also called again by subclasses and on a resize: the old buffer goes first.
    free(m_buffer);
    m_buffer = nullptr;
    // Exactly 2^31 bytes still pass. 20000 x 30000 pixels at 4 bytes need 2,400,000,000, more than
    // 2,147,483,648, and are refused; m_bufferSize keeps that figure while m_buffer stays null.
    if (m_bufferSize == 0 || m_bufferSize > kMaxBufferBytes) {
        if (m_bufferSize)
            fputs("VeskP_ImageSurface: malloc failed!", stdout);
        return;
    }
    m_buffer = static_cast<unsigned char*>(malloc(m_bufferSize));
    if (!m_buffer) {
        fputs("VeskP_ImageSurface: malloc failed!", stdout);
        return;
    }
    memset(m_buffer, 0xFF, m_bufferSize);
}

void VeskP_ImageSurface::clear() {
    if (m_buffer)
        memset(m_buffer, 0xFF, m_bufferSize);
}

const unsigned char* VeskP_ImageSurface::getTransferMap(int) {
    struct Identity {
        unsigned char map[256];
        Identity() {
            for (int i = 0; i < 256; ++i) map[i] = static_cast<unsigned char>(i);
        }
    };
    // Built on the first call and shared by all surfaces and channels, so the pointer outlives the
    // surface and must not be freed.
    static const Identity identity;
    return identity.map;
}

unsigned char* VeskP_ImageSurface::checkOut(int xMin, int yMin, int xMax, int yMax,
                                            size_t* stride) {
    // The maximum edges are exclusive: xMin 10 and xMax 110 give 100 pixels.
    const long width = static_cast<long>(xMax) - xMin;
    const long height = static_cast<long>(yMax) - yMin;
    // The origin is recorded on every check-out, also of the same size: pixel (0, 0) of the
    // buffer is (xMin, yMin) of whatever painted it.
    m_left = xMin;
    m_top = yMin;
    m_right = xMax;
    m_bottom = yMax;
    // Only a change of size replaces the block, and pointers from earlier check-outs then dangle.
    // With an unchanged size they stay valid, but the pixels are wiped below.
    if (width != m_width || height != m_height) {
        // An inverted rectangle is an empty one.
        m_width = width < 0 ? 0 : static_cast<int>(width);
        m_height = height < 0 ? 0 : static_cast<int>(height);
        m_bytesPerPixel = bytesPerPixelOf(m_pixelLayout);
        m_stride = static_cast<size_t>(m_bytesPerPixel) * static_cast<size_t>(m_width);
        m_bufferSize = m_stride * static_cast<size_t>(m_height);
        free(m_buffer);
        // createBuffer frees m_buffer as well, so it must be null by then or the block would be
        // freed twice.
        m_buffer = nullptr;
        createBuffer();
    }
    if (stride)
        *stride = m_stride;
    clear();
    return m_buffer;
}

std::shared_ptr<VeskP_Image> VeskP_ImageSurface::getImage() const {
    if (!m_buffer)
        return nullptr;
    std::vector<unsigned char> pixels(m_buffer, m_buffer + m_bufferSize);
    return std::make_shared<VeskP_Image>(m_width, m_height, m_stride, m_premultiplied,
                                         std::move(pixels));
}

VeskP_ImageSurface* createNewSurface(int width, int height) {
    return new VeskP_ImageSurface(false, false, true, width, height);
}

void deleteSurface(dpdoc::Surface* surface) {
    delete surface;
}

void clearSurfaceToColor(dpdoc::Surface*, int, int, int, int, unsigned long) {}

VeskP_Image::VeskP_Image(int width, int height, size_t stride, bool premultiplied,
                         std::vector<unsigned char> pixels)
    : m_width(width),
      m_height(height),
      m_stride(stride),
      m_premultiplied(premultiplied),
      m_pixels(std::move(pixels)) {}

// Parts outside the image are cut off, not shifted inwards. On a 100 x 80 image, crop(-10, 70, 50,
// 20) covers x 0 to 40 and y 70 to 80, so the result is 40 x 10.
std::shared_ptr<VeskP_Image> VeskP_Image::crop(int x, int y, int width, int height) const {
    int x0 = x < 0 ? 0 : x;
    int y0 = y < 0 ? 0 : y;
    int x1 = x + width > m_width ? m_width : x + width;
    int y1 = y + height > m_height ? m_height : y + height;
    if (x1 <= x0 || y1 <= y0)
        return nullptr;
    // Rows of the result are packed without padding, whatever stride the source has.
    const size_t stride = static_cast<size_t>(x1 - x0) * 4;
    std::vector<unsigned char> pixels(stride * static_cast<size_t>(y1 - y0));
    for (int row = y0; row < y1; ++row) {
        memcpy(&pixels[static_cast<size_t>(row - y0) * stride],
               &m_pixels[static_cast<size_t>(row) * m_stride + static_cast<size_t>(x0) * 4],
               stride);
    }
    return std::make_shared<VeskP_Image>(x1 - x0, y1 - y0, stride, m_premultiplied,
                                         std::move(pixels));
}

namespace {

// Takes over the encoder's block: copies it into `out`, then releases it with free. On failure
// `out` is left as it was.
bool takeEncoded(int status, unsigned char* data, size_t length, std::string& out) {
    if (status != 0 || !data)
        return false;
    out.assign(reinterpret_cast<const char*>(data), length);
    free(data);
    return true;
}

}  // namespace

bool VeskP_Image::encodePNG(std::string& out) const {
    // Starting from null lets takeEncoded treat a success status without data as a failure.
    unsigned char* data = nullptr;
    size_t length = 0;
    int status = veskp_encode_png(m_pixels.data(), m_width, m_height, m_stride,
                                  m_premultiplied ? 1 : 0, &data, &length);
    return takeEncoded(status, data, length, out);
}

bool VeskP_Image::encodeJPEG(int quality, std::string& out) const {
    return encodeJPEG(m_pixels.data(), m_width, m_height, m_stride, m_premultiplied, quality, out);
}

// Needs no image object, so a surface's buffer can be encoded in place, without the copy that
// getImage makes.
bool VeskP_Image::encodeJPEG(const unsigned char* pixels, int width, int height, size_t stride,
                             bool premultiplied, int quality, std::string& out) {
    unsigned char* data = nullptr;
    size_t length = 0;
    int status = veskp_encode_jpeg(pixels, width, height, stride, premultiplied ? 1 : 0, quality,
                                   &data, &length);
    return takeEncoded(status, data, length, out);
}
