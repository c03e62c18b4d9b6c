/*
 * Gives tests an in-memory surface to draw into and a client that logs renderer callbacks as text.
 * The surface lends its canvas through checkOut and counts the returns in checkIn; rgb, alpha and
 * darkPixels then read the same canvas according to its byte layout. Each client callback builds
 * one string and hands it to record, which stores it before running the optional hook, so a hook
 * already finds its own call in the list.
 */
#include "RendererFixtures.h"

#include <algorithm>

namespace kittest {

TestSurface::TestSurface(int width, int height, int layout, unsigned char fill)
    : m_width(width),
      m_height(height),
      m_layout(layout),
      m_canvas(static_cast<size_t>(width) * height * 4, fill) {}

unsigned char* TestSurface::checkOut(int xMin, int yMin, int xMax, int yMax, size_t* stride) {
    checkOuts.push_back({xMin, yMin, xMax, yMax});
    // The maximum edges are exclusive, so xMax may equal the width. Refused rectangles are in
    // checkOuts too, since the request is stored before this test.
    if (returnsNull || xMin < 0 || yMin < 0 || xMax > m_width || yMax > m_height || xMax <= xMin ||
        yMax <= yMin) {
        return nullptr;
    }
    *stride = static_cast<size_t>(m_width) * 4;
    // The pointer starts at the rectangle's corner but the stride spans the whole canvas: 1200
    // bytes for a width of 300.
    return &m_canvas[offset(xMin, yMin)];
}

void TestSurface::checkIn(unsigned char*) {
    ++checkIns;
}

unsigned int TestSurface::rgb(int x, int y) const {
    const unsigned char* p = bytes(x, y);
    if (m_layout == dpdoc::PL_XRGB_BIG_ENDIAN)
        return (static_cast<unsigned int>(p[1]) << 16) | (p[2] << 8) | p[3];
    return (static_cast<unsigned int>(p[2]) << 16) | (p[1] << 8) | p[0];
}

int TestSurface::alpha(int x, int y) const {
    return m_layout == dpdoc::PL_XRGB_BIG_ENDIAN ? bytes(x, y)[0] : bytes(x, y)[3];
}

int TestSurface::darkPixels(int x0, int y0, int x1, int y1) const {
    int dark = 0;
    for (int y = std::max(y0, 0); y < std::min(y1, m_height); ++y) {
        for (int x = std::max(x0, 0); x < std::min(x1, m_width); ++x) {
            unsigned int c = rgb(x, y);
            // Adds 1 only when all three channels are below 128, so pure red does not count as
            // dark.
            dark += ((c >> 16) & 0xFF) < 128 && ((c >> 8) & 0xFF) < 128 && (c & 0xFF) < 128;
        }
    }
    return dark;
}

void RecordingRendererClient::record(const std::string& call) {
    calls.push_back(call);
    if (hook)
        hook(call);
}

void RecordingRendererClient::requestRepaint(int x0, int y0, int x1, int y1) {
    record("repaint " + std::to_string(x0) + " " + std::to_string(y0) + " " + std::to_string(x1) +
           " " + std::to_string(y1));
}

void RecordingRendererClient::navigateToURL(const dp::String& url, const dp::String& target) {
    record("navigate " + url.str() + (target.isEmpty() ? "" : " " + target.str()));
}

void RecordingRendererClient::reportMouseLocationInfo(const dpdoc::MouseLocationInfo& info) {
    record("cursor " + std::to_string(info.cursor));
}

void RecordingRendererClient::reportInternalNavigation() {
    record("moved");
}

}  // namespace kittest
