// What the MuPDF kit's renderer and the fake kit's share: the spaces (content, view, device),
// the settings the reader gives and the layout box they make, range boxes, and the pixel work
// around a paint.
//
// Spaces: view = nav x (margins, reflowable content only) x content; device = env x view. A
// dpdoc::Matrix maps (x, y) to (a x + c y + e, b x + d y + f); concat(m, n) applies m first.
#pragma once

#include <cstdint>
#include <vector>

#include "KitEngine.h"

namespace qzkit {

dpdoc::Matrix concat(const dpdoc::Matrix& first, const dpdoc::Matrix& then);
// False (and identity in *out) when the matrix cannot be inverted.
bool invert(const dpdoc::Matrix& matrix, dpdoc::Matrix* out);
void apply(const dpdoc::Matrix& matrix, double* x, double* y);
// The bounding box of the rectangle's image.
dpdoc::Rectangle mapRect(const dpdoc::Matrix& matrix, const dpdoc::Rectangle& rect);

// The reader's settings of a renderer, with what they make of the layout.
class RendererSettings {
  public:
    // The smallest layout box: a viewport no larger than its margins, or a value that is not a
    // finite positive number, never reaches the layout.
    static constexpr double kMinimumBox = 36.0;

    // Each answers whether anything changed; unusable values are ignored (the viewport's are
    // taken as the minimum box).
    bool setViewport(double width, double height);
    bool setMargins(double top, double right, double bottom, double left);
    bool setFontSize(double size);
    bool setNavigation(const dpdoc::Matrix& matrix);
    bool setEnvironment(const dpdoc::Matrix& matrix);
    void setDecoration(const dpdoc::PageDecoration& decoration) { m_decoration = decoration; }

    double viewportWidth() const { return m_width; }
    double viewportHeight() const { return m_height; }
    double fontSize() const { return m_em; }
    // The box reflowable content is laid out in: the viewport less the margins.
    double layoutWidth() const;
    double layoutHeight() const;
    // Content to device: the margins count for reflowable content only.
    dpdoc::Matrix contentToDevice(bool reflowable) const;
    // View to device.
    const dpdoc::Matrix& environment() const { return m_env; }
    const dpdoc::Matrix& navigation() const { return m_nav; }
    const dpdoc::PageDecoration& decoration() const { return m_decoration; }

  private:
    double m_width = 450;  // MuPDF's own EPUB page
    double m_height = 600;
    double m_top = 0, m_right = 0, m_bottom = 0, m_left = 0;
    double m_em = 12;
    dpdoc::Matrix m_nav;
    dpdoc::Matrix m_env;
    dpdoc::PageDecoration m_decoration;
};

// Range boxes in content space, all with one transform to device space.
class RangeBoxes : public Counted<dpdoc::RangeInfo> {
  public:
    RangeBoxes(std::vector<dpdoc::Rectangle> boxes, const dpdoc::Matrix& transform)
        : m_boxes(std::move(boxes)), m_transform(transform) {}
    int getBoxCount() override;
    bool getBox(int index, bool contentSpace, dpdoc::Rectangle* box) override;
    bool getBoxTransform(int index, dpdoc::Matrix* transform) override;

  private:
    std::vector<dpdoc::Rectangle> m_boxes;
    dpdoc::Matrix m_transform;
};

// A rectangle of a surface, checked out for a paint: [x0, x1) x [y0, y1) of device space.
class CheckedOut {
  public:
    CheckedOut(dpdoc::Surface* surface, int x0, int y0, int x1, int y1);
    ~CheckedOut();
    CheckedOut(const CheckedOut&) = delete;
    CheckedOut& operator=(const CheckedOut&) = delete;

    bool ok() const { return m_pixels != nullptr; }
    unsigned char* pixels() const { return m_pixels; }
    size_t stride() const { return m_stride; }
    int x0() const { return m_x0; }
    int y0() const { return m_y0; }
    int width() const { return m_width; }
    int height() const { return m_height; }
    // Fills the device rectangle (clipped to what is checked out) with an opaque colour given as
    // 0x..RRGGBB, in the pixels' BGRA order.
    void fill(int x0, int y0, int x1, int y1, uint32_t color);
    // Before check-in: the surface's byte order from the BGRA the kit paints in.
    void finish();

  private:
    dpdoc::Surface* m_surface;
    unsigned char* m_pixels = nullptr;
    size_t m_stride = 0;
    int m_x0, m_y0, m_width, m_height;
};

// The device rectangle (integers, outward) of a content rectangle.
void deviceBounds(const dpdoc::Matrix& ctm, const dpdoc::Rectangle& content, int* x0, int* y0,
                  int* x1, int* y1);

}  // namespace qzkit
