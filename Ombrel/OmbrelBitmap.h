// Pixels of the plug-in and the few compositing operations its drawing needs.
//
// Bitmaps are BGRA, 8 bits, premultiplied, rows top down. Rectangles are in the bitmap's user
// space: origin at the lower left, one unit a pixel. A pixel belongs to a rectangle when its
// centre lies inside (lower and left edges in, upper and right ones out).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "OmbrelColor.h"
#include "OmbrelPlugin.h"

namespace ombrel {

struct ConstPixelView {
    const uint8_t* pixels;
    int width;
    int height;
    size_t stride;
    const uint8_t* row(int y) const { return pixels + static_cast<size_t>(y) * stride; }
};

struct PixelView {
    uint8_t* pixels;
    int width;
    int height;
    size_t stride;
    uint8_t* row(int y) const { return pixels + static_cast<size_t>(y) * stride; }
    operator ConstPixelView() const { return {pixels, width, height, stride}; }
};

// Checks a host's pixel description: positive sides up to OMBREL_MAX_IMAGE_SIDE, pixels given,
// stride of at least four bytes a pixel. Empty on success, else the reason.
std::string checkPixels(int width, int height, size_t stride, const void* pixels);

class Bitmap {
  public:
    // Transparent black. Sides must pass checkPixels.
    Bitmap(int width, int height);
    // A copy of the host's image; null with the reason in error when it fails checkPixels.
    static std::unique_ptr<Bitmap> copyOf(const OmbrelImage& image, std::string& error);

    int width() const { return m_width; }
    int height() const { return m_height; }
    PixelView pixels() { return {m_pixels.data(), m_width, m_height, m_stride}; }
    ConstPixelView pixels() const { return {m_pixels.data(), m_width, m_height, m_stride}; }

  private:
    int m_width;
    int m_height;
    size_t m_stride;
    std::vector<uint8_t> m_pixels;
};

// The pixels [begin, end) along one axis of a bitmap.
struct Span {
    int begin;
    int end;
    bool empty() const { return begin >= end; }
};
Span columnSpan(const OmbrelRect& r, int width);
// Rows top down of a bitmap whose first row's upper edge lies at user height top.
Span rowSpan(const OmbrelRect& r, double top, int rows);

// Copy: the rectangle's pixels become p.
void fillCopy(const PixelView& dst, const OmbrelRect& r, Pixel p);
// Copy of src, the same size as dst, over all of dst.
void copyAll(const PixelView& dst, const ConstPixelView& src);
// Destination-Over of src laid at the origin, within r: D + S(1 - alpha of D).
void destinationOver(const PixelView& dst, const ConstPixelView& src, const OmbrelRect& r);
// Plus-Darker fill of r with p: max(0, 1 - ((1 - D) + (1 - S))) on every component.
void plusDarkerFill(const PixelView& dst, const OmbrelRect& r, Pixel p);

// Copy of the part source of image, drawn at scale (an image unit covers scale target units),
// within clip; bilinear sampling. Image and target share the lower-left origin; the target's
// first row has its upper edge at targetTop (the target may be shorter or taller).
void drawScaled(const PixelView& target, double targetTop, const OmbrelRect& clip,
                const ConstPixelView& image, const OmbrelRect& source, double scale);

}  // namespace ombrel
