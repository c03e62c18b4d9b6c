// Mouse, pointer, scroll, swipe and key input, handed to the document in its own terms.
#include "OmbrelView.h"

namespace {

// The document's modifier word of button and drag events.
uint32_t documentModifiers(uint32_t host) {
    uint32_t word = 0;
    if (host & OMBREL_HOST_SUPER)
        word |= OMBREL_DOC_SUPER;
    if (host & OMBREL_HOST_SHIFT)
        word |= OMBREL_DOC_SHIFT;
    if (host & OMBREL_HOST_CONTROL)
        word |= OMBREL_DOC_CONTROL;
    if (host & OMBREL_HOST_ALT)
        word |= OMBREL_DOC_ALT;
    return word;
}

// Where the swipe line says it comes from; kept fixed so that logs read the same everywhere.
const char kSourcePath[] = "Ombrel/OmbrelView.cpp";
const int kSwipeLogLine = 841;

}  // namespace

bool OmbrelView::sendMouseEvent(const OmbrelEvent* event, int type) {
    return sendMouseLocation(event->locationInWindow, type,
                             documentModifiers(event->modifierFlags));
}

bool OmbrelView::sendMouseLocation(const OmbrelPoint& windowPoint, int type, uint32_t flags) {
    if (!m_shouldHandleMouseEvents || !m_document.exists())
        return false;
    OmbrelPoint origin = m_host.viewOriginInWindow(this);
    OmbrelPoint inView{windowPoint.x - origin.x, windowPoint.y - origin.y};
    OmbrelRect frame = this->frame();
    if (!ombrel::pointInRect(inView, {0, 0, frame.width, frame.height}))
        return false;
    if (!m_webView)
        return false;
    std::optional<ombrel::Host::Element> element = m_host.elementAtPoint(m_webView, windowPoint);
    if (!element || !element->isEmbed)
        return false;
    std::optional<std::string> readerId = m_document.readerId();
    if (!readerId || *readerId != element->id)
        return false;
    // The document counts y from the top of the view.
    double y = frame.height - inView.y;
    m_document.sendMouseEventOfType(type, static_cast<float>(inView.x), static_cast<float>(y),
                                    flags);
    return true;
}

void OmbrelView::mouseDown(const OmbrelEvent* event) {
    if (!m_shouldHandleMouseEvents || !event)
        return;
    if (event->type == OMBREL_EVENT_RIGHT_MOUSE_DOWN)
        rightMouseDown(event);
    else
        sendMouseEvent(event, OMBREL_MOUSE_LEFT_DOWN);
}

void OmbrelView::mouseUp(const OmbrelEvent* event) {
    if (!m_shouldHandleMouseEvents || !event)
        return;
    if (event->type == OMBREL_EVENT_RIGHT_MOUSE_UP)
        rightMouseUp(event);
    else
        sendMouseEvent(event, OMBREL_MOUSE_LEFT_UP);
}

void OmbrelView::mouseDragged(const OmbrelEvent* event) {
    if (!m_shouldHandleMouseEvents || !event)
        return;
    sendMouseEvent(event, OMBREL_MOUSE_DRAGGED);
}

void OmbrelView::rightMouseDown(const OmbrelEvent* event) {
    if (!m_shouldHandleMouseEvents || !event)
        return;
    // Outside the reader's element the web view keeps its own handling (its context menu).
    if (!sendMouseEvent(event, OMBREL_MOUSE_RIGHT_DOWN))
        m_host.nextResponder(this, OMBREL_RESPONDER_RIGHT_MOUSE_DOWN, event);
}

void OmbrelView::rightMouseUp(const OmbrelEvent* event) {
    if (!m_shouldHandleMouseEvents || !event)
        return;
    if (!sendMouseEvent(event, OMBREL_MOUSE_RIGHT_UP))
        m_host.nextResponder(this, OMBREL_RESPONDER_RIGHT_MOUSE_UP, event);
}

void OmbrelView::mouseMovedNotification() {
    OmbrelPoint pointer = m_host.pointerLocation(this);
    // Moves with a button held arrive as drags instead.
    if (m_shouldHandleMouseEvents && m_host.pressedMouseButtons() == 0)
        sendMouseLocation(pointer, OMBREL_MOUSE_MOVED, m_host.modifierFlags());
}

void OmbrelView::keyDown(const OmbrelEvent* event) {
    if (!event)
        return;
    if (!m_host.nextResponder(this, OMBREL_RESPONDER_KEY_DOWN, event))
        noResponderFor("keyDown:");
}

void OmbrelView::noResponderFor(const char* selector) {
    // Logged only: an unanswered key in the reader is no error worth a beep.
    log(std::string("noResponderFor:") + selector);
}

void OmbrelView::scrollWheel(const OmbrelEvent* event) {
    if (!event || (event->deltaX == 0.0 && event->deltaY == 0.0))
        return;
    if (!event->hasDeviceForm)
        return;
    m_document.setScrollingContinuous(event->continuous != 0, event->timestamp);
    // Then the usual handling, so that the web view scrolls.
    m_host.nextResponder(this, OMBREL_RESPONDER_SCROLL_WHEEL, event);
}

void OmbrelView::swipeWithEvent(const OmbrelEvent* event) {
    if (!event || !m_document.exists())
        return;
    log(std::string("Ombrel [OmbrelView swipeWithEvent:]  ") + kSourcePath + ":" +
        std::to_string(kSwipeLogLine));
    if (event->deltaX == 1.0)
        m_document.forwardPageCount(1);
    else if (event->deltaX == -1.0)
        m_document.backwardPageCount(1);
}
