#include "OmbrelBitmap.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "OmbrelBoxes.h"

namespace ombrel {

namespace {

int clampToInt(double v, int lo, int hi) {
    if (!(v > lo))  // NaN too
        return lo;
    return v > hi ? hi : static_cast<int>(v);
}

OmbrelRect intersectRect(const OmbrelRect& a, const OmbrelRect& b) {
    double left = std::max(a.x, b.x), bottom = std::max(a.y, b.y);
    double right = std::min(a.x + a.width, b.x + b.width);
    double top = std::min(a.y + a.height, b.y + b.height);
    if (!(right > left) || !(top > bottom))
        return {0, 0, 0, 0};
    return {left, bottom, right - left, top - bottom};
}

// Runs fn(row pointer, column span) over r's pixels in dst.
template <typename Fn>
void eachRow(const PixelView& dst, const OmbrelRect& r, Fn fn) {
    if (isEmptyRect(r))
        return;
    Span cols = columnSpan(r, dst.width), rows = rowSpan(r, dst.height, dst.height);
    if (cols.empty())
        return;
    for (int y = rows.begin; y < rows.end; ++y) fn(y, dst.row(y), cols);
}

}  // namespace

std::string checkPixels(int width, int height, size_t stride, const void* pixels) {
    if (width <= 0 || height <= 0 || width > OMBREL_MAX_IMAGE_SIDE ||
        height > OMBREL_MAX_IMAGE_SIDE)
        return "size " + std::to_string(width) + " x " + std::to_string(height) + " out of range";
    if (!pixels)
        return "no pixels";
    if (stride < static_cast<size_t>(width) * 4)
        return "stride " + std::to_string(stride) + " too short for width " + std::to_string(width);
    return {};
}

Bitmap::Bitmap(int width, int height)
    : m_width(width),
      m_height(height),
      m_stride(static_cast<size_t>(width) * 4),
      m_pixels(m_stride * static_cast<size_t>(height), 0) {}

std::unique_ptr<Bitmap> Bitmap::copyOf(const OmbrelImage& image, std::string& error) {
    error = checkPixels(image.width, image.height, image.stride, image.pixels);
    if (!error.empty())
        return nullptr;
    auto out = std::make_unique<Bitmap>(image.width, image.height);
    copyAll(out->pixels(), {image.pixels, image.width, image.height, image.stride});
    return out;
}

Span columnSpan(const OmbrelRect& r, int width) {
    // Pixel i's centre i + 0.5 lies in [x, x + w).
    return {clampToInt(std::ceil(r.x - 0.5), 0, width),
            clampToInt(std::ceil(r.x + r.width - 0.5), 0, width)};
}

Span rowSpan(const OmbrelRect& r, double top, int rows) {
    // Row j has its centre at top - j - 0.5 in user space, inside [y, y + h).
    return {clampToInt(std::floor(top - r.y - r.height - 0.5) + 1, 0, rows),
            clampToInt(std::floor(top - r.y - 0.5) + 1, 0, rows)};
}

void fillCopy(const PixelView& dst, const OmbrelRect& r, Pixel p) {
    eachRow(dst, r, [&](int, uint8_t* row, Span cols) {
        for (int x = cols.begin; x < cols.end; ++x) memcpy(row + x * 4, &p, 4);
    });
}

void copyAll(const PixelView& dst, const ConstPixelView& src) {
    int w = std::min(dst.width, src.width), h = std::min(dst.height, src.height);
    for (int y = 0; y < h; ++y) memcpy(dst.row(y), src.row(y), static_cast<size_t>(w) * 4);
}

void destinationOver(const PixelView& dst, const ConstPixelView& src, const OmbrelRect& r) {
    // src lies at the origin of dst's user space: its row j is dst's row j + offset.
    int offset = dst.height - src.height;
    eachRow(dst, r, [&](int y, uint8_t* row, Span cols) {
        int sy = y - offset;
        if (sy < 0 || sy >= src.height)
            return;
        const uint8_t* s = src.row(sy);
        int end = std::min(cols.end, src.width);
        for (int x = cols.begin; x < end; ++x) {
            uint8_t* d = row + x * 4;
            unsigned keep = 255u - d[3];
            for (int c = 0; c < 4; ++c) {
                unsigned v = d[c] + (s[x * 4 + c] * keep + 127u) / 255u;
                d[c] = static_cast<uint8_t>(std::min(v, 255u));
            }
        }
    });
}

void plusDarkerFill(const PixelView& dst, const OmbrelRect& r, Pixel p) {
    // 1 - ((1 - D) + (1 - S)) = D + S - 1, exact on 8-bit values.
    const uint8_t s[4] = {p.b, p.g, p.r, p.a};
    eachRow(dst, r, [&](int, uint8_t* row, Span cols) {
        for (int x = cols.begin; x < cols.end; ++x) {
            uint8_t* d = row + x * 4;
            for (int c = 0; c < 4; ++c) {
                int v = d[c] + s[c] - 255;
                d[c] = static_cast<uint8_t>(v > 0 ? v : 0);
            }
        }
    });
}

void drawScaled(const PixelView& target, double targetTop, const OmbrelRect& clip,
                const ConstPixelView& image, const OmbrelRect& source, double scale) {
    if (!(scale > 0.0) || !std::isfinite(scale) || !std::isfinite(targetTop) || image.width <= 0 ||
        image.height <= 0)
        return;
    OmbrelRect src = intersectRect(source, {0, 0, double(image.width), double(image.height)});
    if (isEmptyRect(src))
        return;
    OmbrelRect dest{src.x * scale, src.y * scale, src.width * scale, src.height * scale};
    OmbrelRect area = intersectRect(dest, clip);
    if (isEmptyRect(area))
        return;
    Span cols = columnSpan(area, target.width);
    Span rows = rowSpan(area, targetTop, target.height);
    if (cols.empty() || rows.empty())
        return;

    if (scale == 1.0 && targetTop == std::floor(targetTop) && std::fabs(targetTop) < 1e9) {
        // One image pixel a target pixel: row j of the target shows image row j + offset.
        int offset = image.height - static_cast<int>(targetTop);
        for (int y = rows.begin; y < rows.end; ++y) {
            int sy = std::clamp(y + offset, 0, image.height - 1);
            int end = std::min(cols.end, image.width);
            if (end > cols.begin)
                memcpy(target.row(y) + cols.begin * 4, image.row(sy) + cols.begin * 4,
                       static_cast<size_t>(end - cols.begin) * 4);
        }
        return;
    }

    // Bilinear weights per column, computed once: target centre px + 0.5 samples the image at
    // (px + 0.5) / scale, between the two nearest pixel centres.
    struct Tap {
        int i0, i1;
        unsigned w;  // weight of i1, 0..256
    };
    auto tap = [](double pos, int limit) {
        double f = std::clamp(pos - 0.5, 0.0, double(limit - 1));
        int i0 = static_cast<int>(f);
        int i1 = std::min(i0 + 1, limit - 1);
        return Tap{i0, i1, static_cast<unsigned>(std::lround((f - i0) * 256.0))};
    };
    std::vector<Tap> xs(static_cast<size_t>(cols.end - cols.begin));
    for (int x = cols.begin; x < cols.end; ++x)
        xs[static_cast<size_t>(x - cols.begin)] = tap((x + 0.5) / scale, image.width);

    for (int y = rows.begin; y < rows.end; ++y) {
        // Target row y's centre in user space, then the image's row (top down) under it.
        double userY = (targetTop - y - 0.5) / scale;
        Tap ty = tap(image.height - userY, image.height);
        const uint8_t* r0 = image.row(ty.i0);
        const uint8_t* r1 = image.row(ty.i1);
        uint8_t* out = target.row(y);
        for (int x = cols.begin; x < cols.end; ++x) {
            const Tap& tx = xs[static_cast<size_t>(x - cols.begin)];
            for (int c = 0; c < 4; ++c) {
                unsigned top = r0[tx.i0 * 4 + c] * (256u - tx.w) + r0[tx.i1 * 4 + c] * tx.w;
                unsigned bottom = r1[tx.i0 * 4 + c] * (256u - tx.w) + r1[tx.i1 * 4 + c] * tx.w;
                out[x * 4 + c] =
                    static_cast<uint8_t>((top * (256u - ty.w) + bottom * ty.w + 32768u) >> 16);
            }
        }
    }
}

}  // namespace ombrel
