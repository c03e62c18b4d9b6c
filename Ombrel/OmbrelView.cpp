// Binding to the host's document class, the plug-in life cycle, notifications and frames.
#include "OmbrelView.h"

#include <dlfcn.h>

#include <cstring>
#include <exception>
#include <new>

using ombrel::Document;
using ombrel::PlugInArguments;

OmbrelView::OmbrelView(const OmbrelHostServices* services) : m_host(services) {}

OmbrelView::~OmbrelView() {
    // A view given up without webPlugInStop or webPlugInDestroy must not stay in the centre,
    // where the next post would reach freed memory.
    stopObserving();
    m_document.release();
}

OmbrelView* OmbrelView::create(const OmbrelPlugInArguments* arguments,
                               const OmbrelHostServices* services) {
    OmbrelView* view = new (std::nothrow) OmbrelView(services);
    if (!view)
        return nullptr;
    try {
        view->bind(arguments);
    } catch (const std::exception& e) {
        // Nothing was created yet: the view goes on without a document.
        view->log(std::string("Ombrel: binding failed: ") + e.what());
    }
    // Set after bind() whatever its outcome, so a view without a document starts with the flag on
    // too, and a disableMouseEvents() made during binding is overridden.
    view->m_shouldHandleMouseEvents = true;
    return view;
}

// Works through class, arguments, container and frame, and creates the document last. Each early
// return leaves the view alive but without a document.
void OmbrelView::bind(const OmbrelPlugInArguments* arguments) {
    // The document class is found by name among what the process has loaded.
    auto* documentClass =
        static_cast<const OmbrelDocumentClass*>(dlsym(RTLD_DEFAULT, OMBREL_DOCUMENT_CLASS_SYMBOL));
    if (!documentClass)
        return;
    if (documentClass->abiVersion != OMBREL_ABI_VERSION ||
        !documentClass->createDocumentForAttributes) {
        log("Ombrel: document class of interface version " +
            std::to_string(documentClass->abiVersion) + " ignored");
        return;
    }

    // Null arguments are treated as an absent attribute dictionary (hasAttributes 0), not as an
    // empty one.
    OmbrelPlugInArguments none{nullptr, nullptr, 0, 0};
    std::string error;
    std::optional<PlugInArguments> copy =
        PlugInArguments::copy(arguments ? *arguments : none, error);
    if (!copy) {
        log("Ombrel: plug-in arguments refused: " + error);
        return;
    }
    // Kept in the member first, because the container is read from this copy and the document
    // class receives a pointer into it.
    m_startupArguments = std::make_unique<PlugInArguments>(std::move(*copy));

    const OmbrelPlugInContainer* container = m_startupArguments->container();
    const OmbrelWebFrame* frame =
        container && container->webFrame ? container->webFrame(container->context) : nullptr;
    // A missing frame means no document at all, while a frame without a web view still gets one,
    // with m_webView null.
    if (!frame)
        return;
    m_webView = frame->webView ? frame->webView(frame->context) : nullptr;

    // The class receives this view while m_document is still empty, so anything it calls back
    // during creation meets a view without a document.
    OmbrelReaderDocument document = documentClass->createDocumentForAttributes(
        &m_startupArguments->view(), this, &ombrel::kReaderViewInterface);
    m_document = Document(document);
}

// Relaxed order is enough, since whoever adds a reference already holds one.
void OmbrelView::retain() {
    m_references.fetch_add(1, std::memory_order_relaxed);
}

// The count starts at 1 for the host, so a previous value of 1 marks the last reference. The
// acquire-release order makes writes of other holders visible before the delete.
void OmbrelView::release() {
    if (m_references.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

void OmbrelView::webPlugInInitialize() {
    m_document.webPlugInInitialize();
}

void OmbrelView::webPlugInStart() {
    if (!m_document.exists())
        return;
    // Unhiding comes first, so rendering and mouse events are already enabled when the document
    // hears webPlugInStart.
    viewDidUnhide();
    m_document.webPlugInStart();
}

// The document is kept here. The subscriptions dropped come back only through
// documentLoaded(true), not through webPlugInStart().
void OmbrelView::webPlugInStop() {
    stopObserving();
    m_document.webPlugInStop();
}

void OmbrelView::webPlugInDestroy() {
    stopObserving();
    if (!m_document.exists())
        return;
    m_document.webPlugInDestroy();
    m_document.release();
}

void OmbrelView::viewDidHide() {
    post(OMBREL_READER_DID_HIDE);
    m_document.disableRendering();
    disableMouseEvents();
}

void OmbrelView::viewDidUnhide() {
    post(OMBREL_READER_DID_UNHIDE);
    if (m_document.exists()) {
        m_document.enableRendering();
        // The pending timer keeps the view, so the layout request still comes when the host
        // has hidden or even given up the view meanwhile.
        retain();
        // A false answer is taken to mean that no callback will come, so the reference just taken
        // is given back here; otherwise unhideTimerCallback() gives it back.
        if (!m_host.scheduleTimer(1.0, &OmbrelView::unhideTimerCallback, this))
            release();
    }
    enableMouseEvents();
}

// Balances the retain() of viewDidUnhide() whether the timer fired or was dropped. The release
// comes last because it may delete the view.
void OmbrelView::unhideTimerCallback(void* argument, int fired) {
    auto* view = static_cast<OmbrelView*>(argument);
    if (fired)
        view->post(OMBREL_APP_SHOULD_DO_LAYOUT);
    view->release();
}

// After a load, a reflowable document gets a post only when the frame really changed. A
// fixed-layout one gets a post on every call, even with an equal frame, except during a live
// resize, when activeResizeEnded() posts once at the end. Posting happens after the lock is let
// go, so observers do not run under it.
void OmbrelView::setFrame(const OmbrelRect& frame) {
    bool changed;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        changed = !ombrel::sameRect(m_frame, frame);
        m_frame = frame;
    }
    if (changed && m_postsFrameChanged)
        post(OMBREL_VIEW_FRAME_DID_CHANGE);
    if (!m_document.reflowable() && !m_doingActiveResize)
        post(OMBREL_VIEW_FRAME_DID_CHANGE);
}

OmbrelRect OmbrelView::frame() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_frame;
}

// Size of the frame with the origin at zero: a frame of {10, 20, 300, 400} gives {0, 0, 300, 400}.
OmbrelRect OmbrelView::bounds() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return {0, 0, m_frame.width, m_frame.height};
}

// A report of false only ends the resize state; existing subscriptions and the frame posting mode
// stay as they were.
void OmbrelView::documentLoaded(bool loaded) {
    m_doingActiveResize = false;
    if (!loaded)
        return;
    // Off for fixed layout, where the second post in setFrame() takes over; leaving it on would
    // announce one change twice.
    m_postsFrameChanged = m_document.reflowable();
    // One subscription each, however often the document reports a load.
    stopObserving();
    m_host.addObserver(this, &OmbrelView::notificationArrived, OMBREL_MOUSE_MOVED_NOTIFICATION);
    m_host.addObserver(this, &OmbrelView::notificationArrived,
                       OMBREL_WINDOW_WILL_START_LIVE_RESIZE);
    m_host.addObserver(this, &OmbrelView::notificationArrived, OMBREL_WINDOW_DID_END_LIVE_RESIZE);
}

void OmbrelView::notificationArrived(void* observer, const char* name, const void*) {
    auto* view = static_cast<OmbrelView*>(observer);
    if (!view || !name)
        return;
    if (strcmp(name, OMBREL_MOUSE_MOVED_NOTIFICATION) == 0)
        view->mouseMovedNotification();
    else if (strcmp(name, OMBREL_WINDOW_WILL_START_LIVE_RESIZE) == 0)
        view->activeResizeStarted();
    else if (strcmp(name, OMBREL_WINDOW_DID_END_LIVE_RESIZE) == 0)
        view->activeResizeEnded();
}

// Makes up for the posts setFrame() held back during the resize; a reflowable document had its own
// on each change.
void OmbrelView::activeResizeEnded() {
    m_doingActiveResize = false;
    if (!m_document.reflowable())
        post(OMBREL_VIEW_FRAME_DID_CHANGE);
}
