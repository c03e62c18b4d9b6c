// A headless host for the plug-in module: it loads the built module as a real host would, gives
// it scripted window state, embeds and a manual timer queue, records what the view asks of it,
// and keeps a drawing target for the view that can be read back or written as PNG.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "NotificationCenter.h"
#include "OmbrelModule.h"
#include "OmbrelPlugin.h"

namespace ombreltest {

// The module, found through Ombrel.plugin's Info.plist and loaded once per process as a host
// loads it (OmbrelModule.h).
using Module = ombrel::LoadedModule;
const Module& LoadModule();
// The table of the loaded module; fails the calling test when it did not load.
const OmbrelPluginTable& Table();

struct Posted {
    std::string name;
    const void* sender;
};

// What the view handed to its next responder.
struct Responded {
    OmbrelResponderCall call;
    OmbrelEvent event;
};

// An element of the web page, hit in window coordinates; the first one containing the point
// answers.
struct PageElement {
    OmbrelRect rectInWindow;
    bool isEmbed;
    std::string id;
};

// 32-bit pixels in the surfaces' layout (0xAARRGGBB in the host's byte order).
class Target {
  public:
    Target(int width, int height, uint32_t fill);
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;
    Target(Target&&) = default;  // the pixels stay where the surface points
    uint32_t at(int x, int y) const;
    void set(int x, int y, uint32_t pixel);
    const OmbrelSurface& surface() { return m_surface; }
    int width() const { return m_surface.width; }
    int height() const { return m_surface.height; }
    // Every pixel of the rectangle [x0, x1) x [y0, y1) (rows top down) equals pixel.
    bool allEqual(int x0, int y0, int x1, int y1, uint32_t pixel) const;
    // PNG through the platform layer's encoder; false on failure.
    bool writePng(const std::string& path) const;

  private:
    std::vector<uint32_t> m_pixels;
    OmbrelSurface m_surface{};
};

class HeadlessHost {
  public:
    HeadlessHost();
    ~HeadlessHost();
    // Drops pending timers unfired, as a run loop does when it ends.
    void dropTimers();
    HeadlessHost(const HeadlessHost&) = delete;
    HeadlessHost& operator=(const HeadlessHost&) = delete;

    const OmbrelHostServices* services() const { return &m_services; }

    // Plug-in arguments: the container chain (each link optional) and the embed's attributes.
    bool hasContainer = true;
    bool containerHasFrame = true;
    bool frameHasWebView = true;
    std::vector<std::pair<std::string, std::string>> attributes{
        {"id", "reader-1"}, {"type", "application/x-ombrel-reader"}};
    const OmbrelPlugInArguments& arguments();
    OmbrelWebView* webView() { return reinterpret_cast<OmbrelWebView*>(&m_webViewTag); }

    // Creates a view through the module's table with these arguments and services.
    OmbrelView* createView();

    // The process's notification centre: what was posted on it since this host began, and how
    // many observers were added since.
    void post(const std::string& name, const void* sender = nullptr);
    std::vector<Posted> posted;
    std::vector<std::string> postedNames(const void* sender) const;
    size_t observerCount() const;
    void clearPosted() { posted.clear(); }

    // Timers: advance the clock and fire what came due, in order.
    void advance(double seconds);
    size_t pendingTimers() const { return m_timers.size(); }
    double now() const { return m_now; }

    // Display requests (counted from any thread).
    std::atomic<int> displayRequests{0};
    std::vector<OmbrelRect> displayRects;  // setNeedsDisplayInRect
    bool hidden = false;

    // Window state.
    OmbrelPoint viewOrigin{0, 0};
    OmbrelPoint pointer{0, 0};
    uint32_t pressedButtons = 0;
    uint32_t modifiers = 0;
    std::vector<PageElement> elements;
    int hitTests = 0;
    int foreignWebViews = 0;  // hit tests asked of a web view that is not this host's

    // Responder chain and log.
    bool hasNextResponder = true;
    std::vector<Responded> responded;
    std::vector<std::string> logLines;

    // Draws the view's dirty rectangle into target (and into the dump folder when
    // QZ_OMBREL_DUMP_DIR is set).
    void paint(OmbrelView* view, Target& target, const OmbrelRect& dirty);

  private:
    static HeadlessHost& self(void* context) { return *static_cast<HeadlessHost*>(context); }

    struct Timer {
        double due;
        uint64_t sequence;
        OmbrelTimerCallback callback;
        void* argument;
    };

    OmbrelHostServices m_services{};
    QZPlatform::NotificationCenter& m_center;
    QZPlatform::NotificationCenter::ObserverId m_recorder = 0;
    size_t m_baseObservers = 0;
    std::vector<Timer> m_timers;
    uint64_t m_nextTimer = 1;
    double m_now = 0;
    std::mutex m_displayLock;
    int m_webViewTag = 0;
    int m_dumps = 0;

    OmbrelWebFrame m_frame{};
    OmbrelPlugInContainer m_container{};
    std::vector<OmbrelAttribute> m_cAttributes;
    OmbrelPlugInArguments m_arguments{};
};

// Events in window coordinates.
OmbrelEvent MouseEvent(int type, OmbrelPoint where, uint32_t modifiers = 0);
OmbrelEvent ScrollEvent(double dx, double dy, bool deviceForm, bool continuous, double time);
OmbrelEvent SwipeEvent(double dx, double dy);
OmbrelEvent KeyEvent(uint32_t keyCode);

// 0xAARRGGBB from 8-bit components.
constexpr uint32_t Argb(uint32_t a, uint32_t r, uint32_t g, uint32_t b) {
    return (a << 24) | (r << 16) | (g << 8) | b;
}

}  // namespace ombreltest
