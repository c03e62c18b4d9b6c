// The reader plug-in view: bound at creation to the document the host's document class makes for
// it, it shows the page images the document pushes with their highlight layers and hands the
// user's input back. It never renders a page itself.
//
// Threads: everything but drawImage and the redraw counter runs on the host's main thread. The
// page and composition images and the frame sit under the view's recursive lock; the redraw
// counter is atomic, read without the lock and changed under it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "OmbrelArguments.h"
#include "OmbrelBitmap.h"
#include "OmbrelHost.h"
#include "OmbrelPlugin.h"

namespace ombrel {
extern const ReaderViewInterface kReaderViewInterface;
}

struct OmbrelView {
  public:
    // Null only when the view cannot be allocated. The caller holds one reference.
    static OmbrelView* create(const OmbrelPlugInArguments* arguments,
                              const OmbrelHostServices* services);
    void retain();
    void release();

    // Plug-in calls.
    void webPlugInInitialize();
    void webPlugInStart();
    void webPlugInStop();
    void webPlugInDestroy();

    // View hooks.
    void viewDidHide();
    void viewDidUnhide();
    void setFrame(const OmbrelRect& frame);
    OmbrelRect frame();
    OmbrelRect bounds();

    // What the document may ask.
    void disableMouseEvents() { m_shouldHandleMouseEvents = false; }
    void enableMouseEvents() { m_shouldHandleMouseEvents = true; }
    bool isHidden() { return m_host.isHidden(this); }
    void documentLoaded(bool loaded);
    void setNeedsHighlightUpdate(bool) { incrimentNeedsRedraw(); }  // either flag: an update
    void setNeedsDisplay(bool flag) { m_host.setNeedsDisplay(this, flag); }
    void setNeedsDisplayInRect(const OmbrelRect& rect) { m_host.setNeedsDisplayInRect(this, rect); }
    void drawImage(const OmbrelImage* image);

    // Drawing.
    void incrimentNeedsRedraw();
    void decrimentNeedsRedraw();
    bool needsRedraw() const { return m_needsRedraw.load() > 0; }
    void drawRect(const OmbrelRect& dirty, const OmbrelSurface* target);

    // Input.
    void mouseDown(const OmbrelEvent* event);
    void mouseUp(const OmbrelEvent* event);
    void mouseDragged(const OmbrelEvent* event);
    void rightMouseDown(const OmbrelEvent* event);
    void rightMouseUp(const OmbrelEvent* event);
    void keyDown(const OmbrelEvent* event);
    void scrollWheel(const OmbrelEvent* event);
    void swipeWithEvent(const OmbrelEvent* event);

    void log(const std::string& line) const { m_host.log(line); }

  private:
    explicit OmbrelView(const OmbrelHostServices* services);
    ~OmbrelView();
    OmbrelView(const OmbrelView&) = delete;
    OmbrelView& operator=(const OmbrelView&) = delete;

    void bind(const OmbrelPlugInArguments* arguments);
    void post(const char* name) { m_host.post(name, this); }
    void stopObserving() { m_host.removeObserver(this); }
    static void notificationArrived(void* observer, const char* name, const void* sender);
    static void unhideTimerCallback(void* argument, int fired);
    void activeResizeStarted() { m_doingActiveResize = true; }
    void activeResizeEnded();
    void mouseMovedNotification();

    void askForDisplay() { m_host.setNeedsDisplay(this, true); }
    void prepareImageForDisplay();
    std::optional<ombrel::BoxArray> layerBoxes(
        ombrel::Document::BoxQuery ReaderDocumentInterface::*query, const char* name);

    bool sendMouseEvent(const OmbrelEvent* event, int type);
    bool sendMouseLocation(const OmbrelPoint& windowPoint, int type, uint32_t flags);
    void noResponderFor(const char* selector);

    std::atomic<int> m_references{1};
    ombrel::Host m_host;
    std::unique_ptr<ombrel::PlugInArguments> m_startupArguments;
    OmbrelWebView* m_webView = nullptr;
    ombrel::Document m_document;
    std::unique_ptr<ombrel::Bitmap> m_displayImage;
    std::unique_ptr<ombrel::Bitmap> m_contentImage;
    bool m_shouldHandleMouseEvents = false;
    std::atomic<uint32_t> m_needsRedraw{0};
    bool m_doingActiveResize = false;

    // What the platform's view would keep: its frame, and whether it posts frame changes
    // itself (on by default, as a desktop view does).
    OmbrelRect m_frame{0, 0, 0, 0};
    bool m_postsFrameChanged = true;

    std::recursive_mutex m_lock;
};
