// The screen shown through the reader plug-in, as the reader's web view hosts it: the module
// loaded from its bundle, one view for one embed element whose "id" is the view's reader id, the
// host's services over the main loop and the notification centre, the pointer handed to the
// plug-in as window events and "MM" notifications, and the plug-in's drawing of the view read
// back. The document the plug-in binds to is this program's: it pushes the view's page images,
// answers the highlight boxes and colours from the view, and hands the plug-in's input to it.
#include <cmath>
#include <cstdio>
#include <map>

#include "MainLoop.h"
#include "NotificationCenter.h"
#include "OmbrelModule.h"
#include "PluginScreen.h"
#include "ReadingScreen.h"
#include "ReadingSession.h"
#include "TessalyApp.h"
#include "VeskU_Strings.h"

namespace Tessaly {

namespace {

const char kEmbedType[] = "application/x-ombrel-reader";

class PluginScreen;

// The document of the plug-in's view: owned by the view from its creation until the view gives
// it up (release).
class PluginDocument {
  public:
    PluginDocument(PluginScreen& screen, ReadingSession& session, OmbrelView* view,
                   const ReaderViewInterface* viewInterface, const std::string& readerId)
        : m_screen(screen),
          m_session(session),
          m_view(view),
          m_viewInterface(viewInterface),
          m_readerId(readerId) {}

    static const ReaderDocumentInterface kInterface;

    // The view's new page, pushed while the plug-in renders.
    void push(const ombrel::Bitmap& page) {
        // A page painted while rendering is off is dropped, not queued; enableRendering makes up
        // for it by pushing the surface's current page. The view's interface, or its drawImage
        // entry, may be null.
        if (!m_rendering || !m_viewInterface || !m_viewInterface->drawImage)
            return;
        // The image struct lives only for this call and borrows the page's pixels without copying
        // them, so both have to stay in place until drawImage returns.
        const ombrel::ConstPixelView pixels = page.pixels();
        const OmbrelImage image{pixels.width, pixels.height, pixels.stride, pixels.pixels};
        m_viewInterface->drawImage(m_view, &image);
    }
    void loaded() {
        if (m_viewInterface && m_viewInterface->documentLoaded)
            m_viewInterface->documentLoaded(m_view, 1);
    }
    // The screen went before the view gave the document up.
    void forgetScreen() { m_screenGone = true; }

  private:
    static PluginDocument& self(void* document) { return *static_cast<PluginDocument*>(document); }
    // Reads the open reader's layers afresh and picks one by a pointer to member, so one helper
    // serves selection, find, find-all and underline. With no reader open, or with a layer that is
    // unset or empty, the answer is null.
    const ombrel::BoxArray* answer(std::optional<ombrel::BoxArray> ombrel::DocumentLayers::*layer) {
        HostedReader* reader = m_session.openReader();
        if (!reader)
            return nullptr;
        // The layers go into the member rather than a local because the caller hands out a pointer
        // into them. Asking for another layer replaces them all, so the selection's boxes must be
        // used before, say, the underline's are asked for.
        m_layers = ReaderLayers(*reader);
        const std::optional<ombrel::BoxArray>& boxes = m_layers.*layer;
        return boxes && !boxes->empty() ? &*boxes : nullptr;
    }
    static const OmbrelHighlightBox* boxes(
        void* document, size_t* count,
        std::optional<ombrel::BoxArray> ombrel::DocumentLayers::*layer) {
        // No boxes come out as a count of 0 with a null pointer, so the two agree and the count
        // alone tells whether the pointer may be read.
        const ombrel::BoxArray* found = self(document).answer(layer);
        *count = found ? found->size() : 0;
        return found ? found->data() : nullptr;
    }
    static int color(OmbrelColor* out, unsigned long argb) {
        *out = ColorOf(argb);
        return 1;
    }
    void released();

    PluginScreen& m_screen;
    ReadingSession& m_session;
    OmbrelView* m_view;
    const ReaderViewInterface* m_viewInterface;
    // The document's own copy, so the characters handed out by the readerId entry last as long as
    // the document does, whatever becomes of the embed's attributes.
    std::string m_readerId;
    // Off until the view calls enableRendering; cleared again by disableRendering, webPlugInStop
    // and webPlugInDestroy.
    bool m_rendering = false;
    // Once set, m_screen may refer to a destroyed screen and must not be touched.
    bool m_screenGone = false;
    ombrel::DocumentLayers m_layers;  // the last answer, valid until the next call
};

// Runs the plug-in's view through its life: start makes it and gets the document bound, painted
// and pointer feed it, draw reads it back, stop ends it. The service, frame and container tables
// hold this object's address and are themselves handed out by address, so a screen must stay where
// it was made and not be copied.
class PluginScreen : public ScreenPath {
  public:
    PluginScreen(ReadingSession& session, const std::string& bundle)
        : m_session(session), m_bundle(bundle) {}
    // Ends the view while the members it calls back into still exist. After an earlier stop this
    // does nothing more, since the view, the document and the timers are gone by then.
    ~PluginScreen() override { stop(); }

    bool start(std::string& error) override;
    void loaded() override {
        if (m_document)
            m_document->loaded();
    }
    void painted(const ombrel::Bitmap& page) override {
        if (m_document)
            m_document->push(page);
    }
    void resized(int width, int height) override {
        if (m_view)
            table().setFrame(m_view, {0, 0, double(width), double(height)});
    }
    void pointer(int type, VeskU_CoordinatesInfo point) override;
    bool draw(ombrel::Bitmap& out, std::string& error) override;
    void stop() override;

    OmbrelReaderDocument createDocument(const OmbrelPlugInArguments* arguments, OmbrelView* view,
                                        const ReaderViewInterface* viewInterface);
    // The comparison keeps a document that is not the current one from clearing the pointer to the
    // one that is.
    void documentReleased(PluginDocument* document) {
        if (m_document == document)
            m_document = nullptr;
    }

    static PluginScreen* s_creating;  // the screen whose view is being made

  private:
    static PluginScreen& self(void* context) { return *static_cast<PluginScreen*>(context); }
    // Valid only after start has loaded the module. Later callers test m_view first, which is set
    // only once the table was found.
    const OmbrelPluginTable& table() const { return *m_module.table; }
    // There is no web view object behind this pointer: the address of a member serves as a unique
    // identity. It is the sender of the pointer notifications and what elementAtPoint compares
    // with, so both must take it from here, and nothing may read through it.
    OmbrelWebView* webView() { return reinterpret_cast<OmbrelWebView*>(&m_webViewTag); }
    // A view point from the top left in window coordinates (the view's lower left is the
    // window's origin, y grows upwards).
    OmbrelPoint windowPoint(VeskU_CoordinatesInfo point) const {
        // With a surface 800 high, the view point (10, 30) becomes (10, 770) in the window.
        return {double(point.x), double(m_session.surface().height() - point.y)};
    }
    void fillServices();
    void dropTimers();

    ReadingSession& m_session;
    std::string m_bundle;
    ombrel::LoadedModule m_module;
    OmbrelHostServices m_services{};
    OmbrelWebFrame m_frame{};
    OmbrelPlugInContainer m_container{};
    int m_webViewTag = 0;
    OmbrelView* m_view = nullptr;
    PluginDocument* m_document = nullptr;
    // The last pointer position in window coordinates, which the pointerLocation service answers.
    OmbrelPoint m_pointer{0, 0};
    uint32_t m_buttons = 0;
    struct Timer {
        OmbrelTimerCallback callback;
        void* argument;
    };
    // The timers still pending. An entry leaves the map before its callback runs, so each callback
    // is told once: 1 when the timer fires, 0 when it is dropped.
    std::map<QZPlatform::MainLoop::TimerId, Timer> m_timers;
};

PluginScreen* PluginScreen::s_creating = nullptr;

// The table through which the view calls its document; the void pointer in each entry is the
// PluginDocument that createDocument returned with it. As the initializer of a static member,
// these lambdas may use the class's private members. Entries that do nothing still stand here so
// that the order of the table is kept.
const ReaderDocumentInterface PluginDocument::kInterface = {
    /*webPlugInInitialize*/ [](void*) {},
    /*webPlugInStart*/ [](void*) {},
    /*webPlugInStop*/ [](void* d) { self(d).m_rendering = false; },
    /*webPlugInDestroy*/ [](void* d) { self(d).m_rendering = false; },
    /*enableRendering*/
    [](void* d) {
        PluginDocument& document = self(d);
        // The flag goes up before the push, since push drops pages while it is down. Pushing the
        // current page here spares the view from staying blank until the next paint.
        document.m_rendering = true;
        if (!document.m_screenGone && document.m_session.surface().page())
            document.push(*document.m_session.surface().page());
    },
    /*disableRendering*/ [](void* d) { self(d).m_rendering = false; },
    /*reflowable*/
    [](void* d) {
        HostedReader* reader = self(d).m_session.openReader();
        return reader && reader->IsReflowable() ? 1 : 0;
    },
    /*readerId*/ [](void* d) { return self(d).m_readerId.c_str(); },
    /*sendMouseEventOfType*/
    [](void* d, int type, float x, float y, uint32_t flags) {
        PluginDocument& document = self(d);
        HostedReader* reader = document.m_session.openReader();
        // Rounding a NaN or an infinity to an integer has no defined result, so such an event is
        // dropped. Otherwise lround takes halves away from zero: 10.5 becomes 11 and -10.5 becomes
        // -11.
        if (!reader || !std::isfinite(x) || !std::isfinite(y))
            return;
        const VeskU_CoordinatesInfo point{static_cast<int32_t>(std::lround(x)),
                                          static_cast<int32_t>(std::lround(y))};
        ForwardPointer(*reader, type, point, flags, document.m_session.visible());
    },
    /*setScrollingContinuous*/ [](void*, int, double) {},
    /*forwardPageCount*/
    [](void* d, int count) {
        if (HostedReader* reader = self(d).m_session.openReader())
            reader->AdvancePage(count);
    },
    /*backwardPageCount*/
    [](void* d, int count) {
        // Going back is advancing by the negated count: 3 pages back is AdvancePage(-3).
        if (HostedReader* reader = self(d).m_session.openReader())
            reader->AdvancePage(-count);
    },
    /*selectionBoxes*/
    [](void* d, size_t* count) { return boxes(d, count, &ombrel::DocumentLayers::selection); },
    /*findResultsBoxes*/
    [](void* d, size_t* count) { return boxes(d, count, &ombrel::DocumentLayers::find); },
    /*findAllResultsBoxes*/
    [](void* d, size_t* count) { return boxes(d, count, &ombrel::DocumentLayers::findAll); },
    /*underlineBoxes*/
    [](void* d, size_t* count) { return boxes(d, count, &ombrel::DocumentLayers::underline); },
    /*selectionColor*/ [](void*, OmbrelColor* c) { return color(c, VeskU_GetSelectionColor()); },
    /*findResultsColor*/
    [](void*, OmbrelColor* c) { return color(c, g_HTMLDefaultFindHighlightColor); },
    /*findAllResultsColor*/
    [](void*, OmbrelColor* c) { return color(c, g_HTMLDefaultFindAllHighlightColor); },
    /*viewFinishedDrawing*/ [](void*) {},
    /*release*/ [](void* d) { self(d).released(); },
};

// Defined after PluginScreen because it calls into it. The screen is told only while it still
// exists, so that it drops its pointer before the object goes. The delete comes last, and the
// caller must not use the document again.
void PluginDocument::released() {
    if (!m_screenGone)
        m_screen.documentReleased(this);
    delete this;
}

// Loads the module, makes the view and checks that a document was bound to it while it was being
// made; only then is the view sized, initialized and started, in that order. On failure `error`
// says which step failed.
bool PluginScreen::start(std::string& error) {
    m_module = ombrel::loadModule(m_bundle);
    if (!m_module.table) {
        error = "no reader plug-in at " + m_bundle + ": " + m_module.error;
        return false;
    }
    fillServices();
    std::vector<std::pair<std::string, std::string>> attributes{{"id", m_session.readerId()},
                                                                {"type", kEmbedType}};
    // The list holds bare pointers into the strings of `attributes`, so that vector must outlive
    // the view's creation. The loop goes by reference for the same reason: a copied pair would
    // leave the pointers dangling.
    std::vector<OmbrelAttribute> list;
    for (const auto& attribute : attributes)
        list.push_back({attribute.first.c_str(), attribute.second.c_str()});
    const OmbrelPlugInArguments arguments{&m_container, list.data(), list.size(), 1};
    // The creation of a document has no parameter for its screen, so the screen is left here for
    // CreatePluginDocument to find. It is set just around the call: a request made at another time
    // gets no document.
    s_creating = this;
    m_view = table().plugInViewWithArguments(&arguments, &m_services);
    s_creating = nullptr;
    if (!m_view) {
        error = "the reader plug-in made no view";
        return false;
    }
    // A view alone is not enough: m_document was set by createDocument during the call above, if
    // the plug-in asked for a document with the right id. Without one the view is taken down again
    // by stop.
    if (!m_document) {
        error = "the reader plug-in bound its view to no document (no class " +
                std::string(OMBREL_DOCUMENT_CLASS_SYMBOL) + " found in this program)";
        stop();
        return false;
    }
    resized(m_session.surface().width(), m_session.surface().height());
    table().webPlugInInitialize(m_view);
    table().webPlugInStart(m_view);
    return true;
}

OmbrelReaderDocument PluginScreen::createDocument(const OmbrelPlugInArguments* arguments,
                                                  OmbrelView* view,
                                                  const ReaderViewInterface* viewInterface) {
    // Takes the value of the \"id\" attribute, the last one if there are several; null arguments
    // or a missing attribute leave it empty. A different id, or a document already bound, gives a
    // pair of nulls, so a screen has one document at a time.
    std::string id;
    for (size_t i = 0; arguments && i < arguments->attributeCount; ++i) {
        const OmbrelAttribute& attribute = arguments->attributes[i];
        if (attribute.key && attribute.value && std::string(attribute.key) == "id")
            id = attribute.value;
    }
    if (id != m_session.readerId() || m_document)
        return {nullptr, nullptr};
    // From here the view owns the document and ends it through the release entry; m_document only
    // observes it.
    m_document = new PluginDocument(*this, m_session, view, viewInterface, id);
    return {m_document, &PluginDocument::kInterface};
}

// A press, drag or release goes straight to the view as a window event, while a plain move is
// posted as a notification that carries no position. Types other than these four still update
// m_pointer but send nothing.
void PluginScreen::pointer(int type, VeskU_CoordinatesInfo point) {
    if (!m_view)
        return;
    const OmbrelPoint where = windowPoint(point);
    // Stored before anything is sent, because an observer of the move notification gets the
    // position by asking pointerLocation.
    m_pointer = where;
    OmbrelEvent event{};
    event.locationInWindow = where;
    switch (type) {
        case OMBREL_MOUSE_MOVED:
            // The reader's web view tells its plug-ins of pointer moves with no button down.
            m_buttons = 0;
            QZPlatform::NotificationCenter::defaultCenter().post(OMBREL_MOUSE_MOVED_NOTIFICATION,
                                                                 webView());
            return;
        case OMBREL_MOUSE_LEFT_DOWN:
            // The button state changes before the view is called, so a handler that asks
            // pressedMouseButtons sees 1 during a press and, likewise, 0 during a release. A drag
            // leaves the state as it was.
            m_buttons = 1;
            event.type = OMBREL_EVENT_LEFT_MOUSE_DOWN;
            table().mouseDown(m_view, &event);
            return;
        case OMBREL_MOUSE_DRAGGED:
            event.type = OMBREL_EVENT_LEFT_MOUSE_DRAGGED;
            table().mouseDragged(m_view, &event);
            return;
        case OMBREL_MOUSE_LEFT_UP:
            m_buttons = 0;
            event.type = OMBREL_EVENT_LEFT_MOUSE_UP;
            table().mouseUp(m_view, &event);
            return;
        default:
            return;
    }
}

bool PluginScreen::draw(ombrel::Bitmap& out, std::string& error) {
    if (!m_view) {
        error = "the reader plug-in has no view";
        return false;
    }
    const int width = m_session.surface().width(), height = m_session.surface().height();
    // The bitmap is replaced before its pixels are taken, so the target points into the new one.
    // Its size is the surface's, the same as the rectangle asked for, and drawRect writes straight
    // into it.
    out = ombrel::Bitmap(width, height);
    const ombrel::PixelView pixels = out.pixels();
    const OmbrelSurface target{width, height, pixels.stride, pixels.pixels};
    table().drawRect(m_view, {0, 0, double(width), double(height)}, &target);
    return true;
}

// Ends the view first, then cuts the document loose, then drops the timers. The order matters:
// releasing the view may release the document, which clears m_document through documentReleased,
// so a document still set below is one that something still holds. It may be called again at no
// cost.
void PluginScreen::stop() {
    if (m_view) {
        table().webPlugInStop(m_view);
        table().webPlugInDestroy(m_view);
        table().release(m_view);
        m_view = nullptr;
    }
    // A document the view still holds (it gives it up when it ends) no longer reaches here.
    if (m_document) {
        // The document is not deleted here, as its holder will still call its release entry; from
        // now on that call deletes it without touching this screen.
        m_document->forgetScreen();
        m_document = nullptr;
    }
    dropTimers();
}

void PluginScreen::dropTimers() {
    // As a run loop that ends: pending timers are told they will not fire, and the view can end.
    while (!m_timers.empty()) {
        auto first = m_timers.begin();
        // The entry is copied and erased before the callback runs, because the callback may
        // schedule a timer and so change the map. For the same reason the loop takes begin() anew
        // on each pass.
        const Timer timer = first->second;
        QZPlatform::MainLoop::main().cancelTimer(first->first);
        m_timers.erase(first);
        timer.callback(timer.argument, 0);
    }
}

// Fills the tables the plug-in calls back through. They hold plain function pointers, so the
// lambdas capture nothing and those that need the screen get it from the context argument.
void PluginScreen::fillServices() {
    m_services.size = sizeof(m_services);
    m_services.context = this;
    m_services.postNotification = [](void*, const char* name, const void* sender) {
        QZPlatform::NotificationCenter::defaultCenter().post(name ? name : "", sender);
    };
    m_services.addObserver = [](void*, void* observer, OmbrelNotificationHandler handler,
                                const char* name, const void* sender) {
        // The observer is passed twice: captured for the handler call, and as the last argument,
        // the key by which removeObserver takes its registrations away again.
        QZPlatform::NotificationCenter::defaultCenter().addObserver(
            name ? name : "", sender,
            [observer, handler](const QZPlatform::Notification& n) {
                handler(observer, n.name.c_str(), n.sender);
            },
            observer);
    };
    m_services.removeObserver = [](void*, void* observer) {
        QZPlatform::NotificationCenter::defaultCenter().removeObserversOf(observer);
    };
    m_services.scheduleTimer = [](void* c, double seconds, OmbrelTimerCallback callback,
                                  void* argument) {
        PluginScreen& screen = self(c);
        if (!callback)
            return;
        // The timer's function needs its own id, which is known only once oneShot has returned.
        // The shared cell is captured first and filled afterwards. Capturing the screen by
        // reference relies on stop, which cancels what is pending before the screen goes.
        auto id = std::make_shared<QZPlatform::MainLoop::TimerId>(0);
        *id = QZPlatform::MainLoop::main().oneShot(seconds, [&screen, id] {
            auto timer = screen.m_timers.find(*id);
            if (timer == screen.m_timers.end())
                return;
            const Timer due = timer->second;
            // Erased before the callback so that it may schedule the next timer at once.
            screen.m_timers.erase(timer);
            due.callback(due.argument, 1);
        });
        screen.m_timers[*id] = {callback, argument};
    };
    m_services.setNeedsDisplay = [](void*, OmbrelView*, int) {};  // drawn when the screen is read
    m_services.setNeedsDisplayInRect = [](void*, OmbrelView*, OmbrelRect) {};
    m_services.isHidden = [](void*, OmbrelView*) { return 0; };
    m_services.viewOriginInWindow = [](void*, OmbrelView*) { return OmbrelPoint{0, 0}; };
    m_services.pointerLocation = [](void* c, OmbrelView*) { return self(c).m_pointer; };
    m_services.pressedMouseButtons = [](void* c) { return self(c).m_buttons; };
    m_services.modifierFlags = [](void*) { return uint32_t(0); };
    // The web page holds one element, the embed of the view, over the whole view.
    m_services.elementAtPoint = [](void* c, OmbrelWebView* webView, OmbrelPoint point,
                                   OmbrelElement* element) {
        PluginScreen& screen = self(c);
        const double width = screen.m_session.surface().width();
        const double height = screen.m_session.surface().height();
        // The ranges include 0 and exclude the far edge: at a width of 600, x = 599.5 hits and 600
        // does not. Written as a negated test, it also turns away a NaN, for which both
        // comparisons are false.
        if (webView != screen.webView() || !(point.x >= 0 && point.x < width) ||
            !(point.y >= 0 && point.y < height))
            return 0;
        const std::string& id = screen.m_session.readerId();
        *element = {1, id.data(), id.size()};
        return 1;
    };
    m_services.nextResponder = [](void*, OmbrelView*, OmbrelResponderCall, const OmbrelEvent*) {
        return 0;
    };
    m_services.log = [](void*, const char* line) {
        std::fprintf(stderr, "tessaly: plug-in: %s\n", OneLine(line ? line : "").c_str());
    };
    m_frame.context = this;
    m_frame.webView = [](void* c) { return self(c).webView(); };
    m_container.context = this;
    m_container.webFrame = [](void* c) -> const OmbrelWebFrame* { return &self(c).m_frame; };
}

}  // namespace

std::unique_ptr<ScreenPath> MakePluginScreen(ReadingSession& session, const std::string& bundle) {
    return std::make_unique<PluginScreen>(session, bundle);
}

// Hands the request to the screen whose start is waiting in plugInViewWithArguments; the id check
// and the binding are done by createDocument.
OmbrelReaderDocument CreatePluginDocument(const OmbrelPlugInArguments* arguments, OmbrelView* view,
                                          const ReaderViewInterface* viewInterface) {
    if (!PluginScreen::s_creating)
        return {nullptr, nullptr};
    return PluginScreen::s_creating->createDocument(arguments, view, viewInterface);
}

}  // namespace Tessaly
