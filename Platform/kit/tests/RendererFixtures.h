// What renderer tests of both kits use: a surface over a canvas, a recording renderer client
// and the reader's mouse event. Needs nothing but the kit core.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Kit.h"

namespace kittest {

// A surface over a canvas of its own: checkOut hands out the rectangle's place in the canvas.
class TestSurface : public dpdoc::Surface {
  public:
    TestSurface(int width, int height, int layout = dpdoc::PL_BGRX_LITTLE_ENDIAN,
                unsigned char fill = 0x5A);
    int getSurfaceKind() override { return 0; }
    int getPixelLayout() override { return m_layout; }
    const unsigned char* getTransferMap(int) override { return nullptr; }
    const unsigned char* getDitheringClipMap(int) override { return nullptr; }
    int getDitheringDepth(int) override { return 0; }
    unsigned char* checkOut(int xMin, int yMin, int xMax, int yMax, size_t* stride) override;
    void checkIn(unsigned char* buffer) override;

    int width() const { return m_width; }
    int height() const { return m_height; }
    // The pixel as 0xRRGGBB, and its alpha.
    unsigned int rgb(int x, int y) const;
    int alpha(int x, int y) const;
    const unsigned char* bytes(int x, int y) const { return &m_canvas[offset(x, y)]; }
    // Pixels of the rectangle darker than half in every channel.
    int darkPixels(int x0, int y0, int x1, int y1) const;

    bool returnsNull = false;
    std::vector<std::vector<int>> checkOuts;  // (x0, y0, x1, y1) of each
    int checkIns = 0;

  private:
    size_t offset(int x, int y) const { return (static_cast<size_t>(y) * m_width + x) * 4; }
    int m_width, m_height, m_layout;
    std::vector<unsigned char> m_canvas;
};

// Records what a renderer tells its client, one line a call ("repaint x0 y0 x1 y1",
// "navigate URL", "cursor N", "moved"); a hook may re-enter the renderer from each call.
class RecordingRendererClient : public dpdoc::RendererClient {
  public:
    int getInterfaceVersion() override { return 1; }
    double getUnitsPerInch() override { return 96; }
    void requestRepaint(int x0, int y0, int x1, int y1) override;
    void navigateToURL(const dp::String& url, const dp::String& target) override;
    void reportMouseLocationInfo(const dpdoc::MouseLocationInfo& info) override;
    void reportInternalNavigation() override;

    std::vector<std::string> calls;
    std::function<void(const std::string& call)> hook;

  private:
    void record(const std::string& call);
};

// A mouse event of the reader's kind.
class TestMouseEvent : public dpdoc::MouseEvent {
  public:
    TestMouseEvent(int type, double x, double y) : m_type(type), m_x(x), m_y(y) {}
    int getEventKind() override { return 2; }
    int getType() override { return m_type; }
    double getX() override { return m_x; }
    double getY() override { return m_y; }
    int getButton() override { return 0; }

  private:
    int m_type;
    double m_x, m_y;
};

}  // namespace kittest
