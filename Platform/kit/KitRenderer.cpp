/*
 * Holds the geometry and pixel access that renderers build on. RendererSettings cleans incoming
 * sizes and matrices, reports whether a setter changed anything, and derives the layout box and
 * the content-to-device matrix. That kind of matrix takes content rectangles to device space in
 * RangeBoxes and deviceBounds(). CheckedOut borrows a surface's pixels for its lifetime: paint
 * first, call finish() once, then let the destructor check the buffer in.
 */
#include "KitRenderer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qzkit {

// The result applies m first and n second, so the order of arguments matters. A shift by 10
// followed by a scale of 2 gives e = 10 * 2 = 20, and x = 1 lands on 22.
dpdoc::Matrix concat(const dpdoc::Matrix& m, const dpdoc::Matrix& n) {
    dpdoc::Matrix r;
    r.a = m.a * n.a + m.b * n.c;
    r.b = m.a * n.b + m.b * n.d;
    r.c = m.c * n.a + m.d * n.c;
    r.d = m.c * n.b + m.d * n.d;
    r.e = m.e * n.a + m.f * n.c + n.e;
    r.f = m.e * n.b + m.f * n.d + n.f;
    return r;
}

// `out` must not point at `m`, as it is reset before m is read. A matrix with no usable
// determinant gives false and leaves the default matrix in *out. A scale of 2 with e = 20 has
// determinant 4 and inverts to a scale of 0.5 with e = -10.
bool invert(const dpdoc::Matrix& m, dpdoc::Matrix* out) {
    *out = dpdoc::Matrix();
    const double det = m.a * m.d - m.b * m.c;
    if (!std::isfinite(det) || std::fabs(det) < 1e-12)
        return false;
    out->a = m.d / det;
    out->b = -m.b / det;
    out->c = -m.c / det;
    out->d = m.a / det;
    out->e = (m.c * m.f - m.d * m.e) / det;
    out->f = (m.b * m.e - m.a * m.f) / det;
    return true;
}

void apply(const dpdoc::Matrix& m, double* x, double* y) {
    // Both inputs are copied, since *x is overwritten before *y is computed from it.
    const double px = *x;
    const double py = *y;
    *x = m.a * px + m.c * py + m.e;
    *y = m.b * px + m.d * py + m.f;
}

// All four corners are mapped because a rotation or flip changes which one is the smallest. With a
// = 0, b = 1, c = -1, d = 0, the box 0..10 by 0..20 becomes -20..0 by 0..10. At other angles the
// result is the upright box around the turned shape.
dpdoc::Rectangle mapRect(const dpdoc::Matrix& m, const dpdoc::Rectangle& rect) {
    double xs[4] = {rect.x0, rect.x1, rect.x0, rect.x1};
    double ys[4] = {rect.y0, rect.y0, rect.y1, rect.y1};
    for (int i = 0; i < 4; ++i) apply(m, &xs[i], &ys[i]);
    dpdoc::Rectangle out;
    out.x0 = *std::min_element(xs, xs + 4);
    out.x1 = *std::max_element(xs, xs + 4);
    out.y0 = *std::min_element(ys, ys + 4);
    out.y1 = *std::max_element(ys, ys + 4);
    return out;
}

namespace {

bool usable(const dpdoc::Matrix& m) {
    const double values[] = {m.a, m.b, m.c, m.d, m.e, m.f};
    for (double v : values) {
        if (!std::isfinite(v))
            return false;
    }
    // A determinant near zero would flatten the content to a line or point and leave nothing to
    // invert.
    return std::fabs(m.a * m.d - m.b * m.c) > 1e-12;
}

bool same(const dpdoc::Matrix& m, const dpdoc::Matrix& n) {
    return m.a == n.a && m.b == n.b && m.c == n.c && m.d == n.d && m.e == n.e && m.f == n.f;
}

// NaN, infinity, zero and negatives become the minimum; a small positive value passes, and
// layoutWidth() and layoutHeight() raise it later.
double sized(double value) {
    return std::isfinite(value) && value > 0 ? value : RendererSettings::kMinimumBox;
}

double margin(double value) {
    return std::isfinite(value) && value > 0 ? value : 0.0;
}

}  // namespace

bool RendererSettings::setViewport(double width, double height) {
    // Cleaned before comparing, so repeating the same bad value does not count as a change.
    width = sized(width);
    height = sized(height);
    if (width == m_width && height == m_height)
        return false;
    m_width = width;
    m_height = height;
    return true;
}

bool RendererSettings::setMargins(double top, double right, double bottom, double left) {
    top = margin(top);
    right = margin(right);
    bottom = margin(bottom);
    left = margin(left);
    if (top == m_top && right == m_right && bottom == m_bottom && left == m_left)
        return false;
    m_top = top;
    m_right = right;
    m_bottom = bottom;
    m_left = left;
    return true;
}

bool RendererSettings::setFontSize(double size) {
    if (!std::isfinite(size) || size <= 0)
        return false;
    // Held to 1..1000 before the comparison: 5000 is stored as 1000, and a later 2000 then reports
    // no change.
    size = std::min(std::max(size, 1.0), 1000.0);
    if (size == m_em)
        return false;
    m_em = size;
    return true;
}

bool RendererSettings::setNavigation(const dpdoc::Matrix& matrix) {
    // False covers both a refused matrix and an unchanged one; the stored matrix stays in either
    // case.
    if (!usable(matrix) || same(matrix, m_nav))
        return false;
    m_nav = matrix;
    return true;
}

bool RendererSettings::setEnvironment(const dpdoc::Matrix& matrix) {
    if (!usable(matrix) || same(matrix, m_env))
        return false;
    m_env = matrix;
    return true;
}

double RendererSettings::layoutWidth() const {
    // Margins wider than the viewport, such as 400 and 400 in 600, give the minimum box instead of
    // -200.
    return std::max(m_width - m_left - m_right, kMinimumBox);
}

double RendererSettings::layoutHeight() const {
    return std::max(m_height - m_top - m_bottom, kMinimumBox);
}

dpdoc::Matrix RendererSettings::contentToDevice(bool reflowable) const {
    dpdoc::Matrix margins;
    if (reflowable) {
        margins.e = m_left;
        margins.f = m_top;
    }
    // Margins come first, so navigation scales them with the content: a left margin of 20 at a
    // zoom of 2 shifts by 40.
    return concat(concat(margins, m_nav), m_env);
}

int RangeBoxes::getBoxCount() {
    dp::KitLockGuard guard;
    return static_cast<int>(m_boxes.size());
}

bool RangeBoxes::getBox(int index, bool contentSpace, dpdoc::Rectangle* box) {
    dp::KitLockGuard guard;
    if (!box || index < 0 || static_cast<size_t>(index) >= m_boxes.size())
        return false;
    // Boxes are kept in content space and mapped on request, all through the one m_transform.
    const dpdoc::Rectangle& found = m_boxes[static_cast<size_t>(index)];
    *box = contentSpace ? found : mapRect(m_transform, found);
    return true;
}

bool RangeBoxes::getBoxTransform(int index, dpdoc::Matrix* transform) {
    dp::KitLockGuard guard;
    if (!transform || index < 0 || static_cast<size_t>(index) >= m_boxes.size())
        return false;
    *transform = m_transform;
    return true;
}

CheckedOut::CheckedOut(dpdoc::Surface* surface, int x0, int y0, int x1, int y1)
    : m_surface(surface), m_x0(x0), m_y0(y0), m_width(x1 - x0), m_height(y1 - y0) {
    if (!surface || x1 <= x0 || y1 <= y0)
        return;
    m_pixels = surface->checkOut(x0, y0, x1, y1, &m_stride);
    // A stride that cannot hold a row is no buffer to paint into.
    if (m_pixels && m_stride < static_cast<size_t>(m_width) * 4) {
        // Checked in at once; the null pointer then keeps the destructor from doing it again and
        // turns fill() and finish() into no-ops.
        m_surface->checkIn(m_pixels);
        m_pixels = nullptr;
    }
}

CheckedOut::~CheckedOut() {
    if (m_pixels)
        m_surface->checkIn(m_pixels);
}

void CheckedOut::fill(int x0, int y0, int x1, int y1, uint32_t color) {
    // Coordinates are the surface's, while the buffer starts at (m_x0, m_y0). Clipping to the
    // checked-out area keeps the offsets below from going negative.
    x0 = std::max(x0, m_x0);
    y0 = std::max(y0, m_y0);
    x1 = std::min(x1, m_x0 + m_width);
    y1 = std::min(y1, m_y0 + m_height);
    if (!m_pixels || x1 <= x0 || y1 <= y0)
        return;
    // Low byte first: color 0x112233 is written as 33 22 11 FF, the order finish() expects.
    const unsigned char pixel[4] = {static_cast<unsigned char>(color & 0xFF),
                                    static_cast<unsigned char>((color >> 8) & 0xFF),
                                    static_cast<unsigned char>((color >> 16) & 0xFF), 0xFF};
    // The first row pixel by pixel, the others copied from it.
    const size_t bytes = static_cast<size_t>(x1 - x0) * 4;
    unsigned char* first =
        m_pixels + static_cast<size_t>(y0 - m_y0) * m_stride + static_cast<size_t>(x0 - m_x0) * 4;
    for (size_t at = 0; at < bytes; at += 4) memcpy(first + at, pixel, 4);
    for (int y = y0 + 1; y < y1; ++y)
        memcpy(first + static_cast<size_t>(y - y0) * m_stride, first, bytes);
}

void CheckedOut::finish() {
    if (!m_pixels || m_surface->getPixelLayout() != dpdoc::PL_XRGB_BIG_ENDIAN)
        return;
    // Reverses each pixel in place, 33 22 11 FF to FF 11 22 33. A second call would undo it, and a
    // fill() afterwards would write the wrong order.
    for (int y = 0; y < m_height; ++y) {
        unsigned char* p = m_pixels + static_cast<size_t>(y) * m_stride;
        for (int x = 0; x < m_width; ++x, p += 4) {
            std::swap(p[0], p[3]);
            std::swap(p[1], p[2]);
        }
    }
}

void deviceBounds(const dpdoc::Matrix& ctm, const dpdoc::Rectangle& content, int* x0, int* y0,
                  int* x1, int* y1) {
    const dpdoc::Rectangle device = mapRect(ctm, content);
    // Converting a double outside int's range is undefined. With a limit of 1e9, x1 - x0 is at
    // most 2e9 and still fits a 32-bit int. Rounding goes outwards, so 10.2..19.1 covers pixels 10
    // to 20.
    auto clamp = [](double v) { return static_cast<int>(std::min(std::max(v, -1e9), 1e9)); };
    *x0 = clamp(std::floor(device.x0));
    *y0 = clamp(std::floor(device.y0));
    *x1 = clamp(std::ceil(device.x1));
    *y1 = clamp(std::ceil(device.y1));
}

}  // namespace qzkit
