/*
 * Plays the host side of the plug-in interface so tests can drive a view without a window system.
 * The constructor fills C callback tables whose entries get the HeadlessHost back from their
 * context pointer, then either answer from scripted public fields or record the request. Tests
 * create a view, post notifications, move the clock and paint; time stands still except in
 * advance. The tables hold this object's address, so the host must outlive every view made with
 * its services.
 */
#include "HeadlessHost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ImageEncode.h"

namespace ombreltest {

// The first call loads the module and later calls return the same result, a failed load included.
const Module& LoadModule() {
    static const Module module = ombrel::loadModule(OMBREL_BUNDLE_PATH);
    return module;
}

const OmbrelPluginTable& Table() {
    const Module& m = LoadModule();
    if (!m.table) {
        ADD_FAILURE() << "module " << m.path << ": " << m.error;
        // ADD_FAILURE only records the failure, and there is no table to return a reference to, so
        // the process has to end here.
        std::abort();
    }
    return *m.table;
}

Target::Target(int width, int height, uint32_t fill)
    : m_pixels(static_cast<size_t>(width) * static_cast<size_t>(height), fill) {
    // The surface borrows the vector's storage, so m_pixels must never be resized. A 4 x 2 target
    // holds 8 words with a stride of 16 bytes.
    m_surface = {width, height, static_cast<size_t>(width) * 4,
                 reinterpret_cast<uint8_t*>(m_pixels.data())};
}

// The caller keeps x and y inside the target; nothing is checked here.
uint32_t Target::at(int x, int y) const {
    return m_pixels[static_cast<size_t>(y) * static_cast<size_t>(m_surface.width) +
                    static_cast<size_t>(x)];
}

void Target::set(int x, int y, uint32_t pixel) {
    m_pixels[static_cast<size_t>(y) * static_cast<size_t>(m_surface.width) +
             static_cast<size_t>(x)] = pixel;
}

// An empty rectangle yields true, so callers should pass one that covers pixels.
bool Target::allEqual(int x0, int y0, int x1, int y1, uint32_t pixel) const {
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            if (at(x, y) != pixel)
                return false;
        }
    }
    return true;
}

bool Target::writePng(const std::string& path) const {
    unsigned char* png = nullptr;
    size_t length = 0;
    if (veskp_encode_png(m_surface.pixels, m_surface.width, m_surface.height, m_surface.stride, 1,
                         &png, &length) != 0)
        return false;
    FILE* f = fopen(path.c_str(), "wb");
    bool ok = f && fwrite(png, 1, length, f) == length;
    // fclose writes out what is still buffered, so a full disk may show up only here.
    if (f && fclose(f) != 0)
        ok = false;
    // The encoder's buffer belongs to this function and is freed whether or not the file could be
    // written.
    free(png);
    return ok;
}

HeadlessHost::HeadlessHost() : m_center(QZPlatform::NotificationCenter::defaultCenter()) {
    // Every post on the centre, in order.
    m_recorder = m_center.addObserver("", nullptr, [this](const QZPlatform::Notification& n) {
        posted.push_back({n.name, n.sender});
    });
    // Taken after the recorder is added, so observerCount leaves out the recorder and whatever was
    // registered before this host.
    m_baseObservers = m_center.observerCount();

    m_services.size = sizeof(m_services);
    m_services.context = this;
    // These lambdas capture nothing, which lets them convert to plain C function pointers; the
    // host arrives through c.
    m_services.postNotification = [](void* c, const char* name, const void* sender) {
        self(c).m_center.post(name ? name : "", sender);
    };
    // The view's subscriptions are grouped under the view, which drops them all at once.
    m_services.addObserver = [](void* c, void* observer, OmbrelNotificationHandler handler,
                                const char* name, const void* sender) {
        self(c).m_center.addObserver(
            name ? name : "", sender,
            [observer, handler](const QZPlatform::Notification& n) {
                handler(observer, n.name.c_str(), n.sender);
            },
            observer);
    };
    m_services.removeObserver = [](void* c, void* observer) {
        self(c).m_center.removeObserversOf(observer);
    };
    m_services.scheduleTimer = [](void* c, double seconds, OmbrelTimerCallback callback,
                                  void* argument) {
        HeadlessHost& h = self(c);
        // The due time is absolute on the host's clock, and the sequence number keeps timers with
        // equal due times in scheduling order.
        h.m_timers.push_back({h.m_now + seconds, h.m_nextTimer++, callback, argument});
    };
    m_services.setNeedsDisplay = [](void* c, OmbrelView*, int flag) {
        if (flag)
            ++self(c).displayRequests;
    };
    m_services.setNeedsDisplayInRect = [](void* c, OmbrelView*, OmbrelRect rect) {
        HeadlessHost& h = self(c);
        // displayRects is a plain vector and needs the lock for pushes from several threads; the
        // atomic displayRequests does not.
        std::lock_guard<std::mutex> guard(h.m_displayLock);
        h.displayRects.push_back(rect);
    };
    m_services.isHidden = [](void* c, OmbrelView*) { return self(c).hidden ? 1 : 0; };
    m_services.viewOriginInWindow = [](void* c, OmbrelView*) { return self(c).viewOrigin; };
    m_services.pointerLocation = [](void* c, OmbrelView*) { return self(c).pointer; };
    m_services.pressedMouseButtons = [](void* c) { return self(c).pressedButtons; };
    m_services.modifierFlags = [](void* c) { return self(c).modifiers; };
    m_services.elementAtPoint = [](void* c, OmbrelWebView* webView, OmbrelPoint point,
                                   OmbrelElement* element) {
        HeadlessHost& h = self(c);
        ++h.hitTests;
        if (webView != h.webView()) {
            ++h.foreignWebViews;
            return 0;
        }
        // The id handed back points into elements and carries its length, so it lasts only until
        // elements changes and may contain zero bytes.
        for (const PageElement& e : h.elements) {
            const OmbrelRect& r = e.rectInWindow;
            if (point.x >= r.x && point.x < r.x + r.width && point.y >= r.y &&
                point.y < r.y + r.height) {
                *element = {e.isEmbed ? 1 : 0, e.id.data(), e.id.size()};
                return 1;
            }
        }
        return 0;
    };
    m_services.nextResponder = [](void* c, OmbrelView*, OmbrelResponderCall call,
                                  const OmbrelEvent* event) {
        HeadlessHost& h = self(c);
        if (!h.hasNextResponder)
            return 0;
        // The event is copied because the pointer is the caller's.
        h.responded.push_back({call, *event});
        return 1;
    };
    m_services.log = [](void* c, const char* line) { self(c).logLines.push_back(line); };

    m_frame.context = this;
    m_frame.webView = [](void* c) {
        HeadlessHost& h = self(c);
        return h.frameHasWebView ? h.webView() : nullptr;
    };
    m_container.context = this;
    m_container.webFrame = [](void* c) -> const OmbrelWebFrame* {
        HeadlessHost& h = self(c);
        return h.containerHasFrame ? &h.m_frame : nullptr;
    };
}

HeadlessHost::~HeadlessHost() {
    // Timers go first, while the callbacks can still use the whole host. The recorder captures
    // this and must leave the shared centre before the host is gone.
    dropTimers();
    m_center.removeObserver(m_recorder);
}

void HeadlessHost::dropTimers() {
    while (!m_timers.empty()) {
        // The timer is copied and erased before its callback runs, so the callback may schedule
        // again; such a timer is dropped in the same loop.
        Timer t = m_timers.front();
        m_timers.erase(m_timers.begin());
        t.callback(t.argument, 0);
    }
}

const OmbrelPlugInArguments& HeadlessHost::arguments() {
    // The C array points into the strings of attributes, so the result holds until attributes
    // changes or this is called again.
    m_cAttributes.clear();
    for (const auto& [k, v] : attributes) m_cAttributes.push_back({k.c_str(), v.c_str()});
    m_arguments = {hasContainer ? &m_container : nullptr, m_cAttributes.data(),
                   m_cAttributes.size(), 1};
    return m_arguments;
}

OmbrelView* HeadlessHost::createView() {
    return Table().plugInViewWithArguments(&arguments(), services());
}

void HeadlessHost::post(const std::string& name, const void* sender) {
    m_center.post(name, sender);
}

std::vector<std::string> HeadlessHost::postedNames(const void* sender) const {
    std::vector<std::string> names;
    for (const Posted& p : posted) {
        if (p.sender == sender)
            names.push_back(p.name);
    }
    return names;
}

size_t HeadlessHost::observerCount() const {
    size_t now = m_center.observerCount();
    // Observers older than this host may have gone since, and the unsigned difference would then
    // wrap.
    return now > m_baseObservers ? now - m_baseObservers : 0;
}

void HeadlessHost::advance(double seconds) {
    // The clock jumps to its end before anything fires. With advance(1.0) from 0, a timer due at
    // 0.2 that re-arms itself for 0.2 seconds is next due at 1.2 and waits for a later call.
    m_now += seconds;
    for (;;) {
        auto due =
            std::min_element(m_timers.begin(), m_timers.end(), [](const Timer& a, const Timer& b) {
                return a.due != b.due ? a.due < b.due : a.sequence < b.sequence;
            });
        // The tolerance absorbs rounding: ten steps of 0.1 add up to slightly less than 1.0, yet a
        // timer due at 1.0 must fire.
        if (due == m_timers.end() || due->due > m_now + 1e-9)
            return;
        Timer t = *due;
        m_timers.erase(due);
        t.callback(t.argument, 1);
    }
}

void HeadlessHost::paint(OmbrelView* view, Target& target, const OmbrelRect& dirty) {
    Table().drawRect(view, dirty, &target.surface());
    const char* dir = getenv("QZ_OMBREL_DUMP_DIR");
    if (dir && *dir) {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Dumps are named after the running test with a per-host number, such as Suite.Name-1.png.
        std::string name =
            info ? std::string(info->test_suite_name()) + "." + info->name() : "host";
        target.writePng(std::string(dir) + "/" + name + "-" + std::to_string(++m_dumps) + ".png");
    }
}

OmbrelEvent MouseEvent(int type, OmbrelPoint where, uint32_t modifiers) {
    OmbrelEvent e{};
    e.type = type;
    e.locationInWindow = where;
    e.modifierFlags = modifiers;
    return e;
}

OmbrelEvent ScrollEvent(double dx, double dy, bool deviceForm, bool continuous, double time) {
    OmbrelEvent e{};
    e.type = OMBREL_EVENT_SCROLL_WHEEL;
    e.deltaX = dx;
    e.deltaY = dy;
    e.hasDeviceForm = deviceForm ? 1 : 0;
    e.continuous = continuous ? 1 : 0;
    e.timestamp = time;
    return e;
}

OmbrelEvent SwipeEvent(double dx, double dy) {
    OmbrelEvent e{};
    e.type = OMBREL_EVENT_SWIPE;
    e.deltaX = dx;
    e.deltaY = dy;
    return e;
}

OmbrelEvent KeyEvent(uint32_t keyCode) {
    OmbrelEvent e{};
    e.type = OMBREL_EVENT_KEY_DOWN;
    e.keyCode = keyCode;
    return e;
}

}  // namespace ombreltest
