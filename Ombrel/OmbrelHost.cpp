#include "OmbrelHost.h"

#include <algorithm>
#include <cstring>

namespace ombrel {

Host::Host(const OmbrelHostServices* services) {
    if (!services)
        return;
    // A host built against an older table fills only the members it knows.
    size_t known = std::min<size_t>(services->size, sizeof(m_services));
    memcpy(&m_services, services, known);
    m_services.size = static_cast<uint32_t>(known);
}

void Host::post(const char* name, const void* sender) const {
    if (m_services.postNotification)
        m_services.postNotification(m_services.context, name, sender);
}

void Host::addObserver(void* observer, OmbrelNotificationHandler handler, const char* name) const {
    if (m_services.addObserver)
        m_services.addObserver(m_services.context, observer, handler, name, nullptr);
}

void Host::removeObserver(void* observer) const {
    if (m_services.removeObserver)
        m_services.removeObserver(m_services.context, observer);
}

bool Host::scheduleTimer(double seconds, OmbrelTimerCallback callback, void* argument) const {
    if (!m_services.scheduleTimer)
        return false;
    m_services.scheduleTimer(m_services.context, seconds, callback, argument);
    return true;
}

void Host::setNeedsDisplay(OmbrelView* view, bool flag) const {
    if (m_services.setNeedsDisplay)
        m_services.setNeedsDisplay(m_services.context, view, flag ? 1 : 0);
}

void Host::setNeedsDisplayInRect(OmbrelView* view, const OmbrelRect& rect) const {
    if (m_services.setNeedsDisplayInRect)
        m_services.setNeedsDisplayInRect(m_services.context, view, rect);
}

bool Host::isHidden(OmbrelView* view) const {
    return m_services.isHidden && m_services.isHidden(m_services.context, view) != 0;
}

OmbrelPoint Host::viewOriginInWindow(OmbrelView* view) const {
    return m_services.viewOriginInWindow ? m_services.viewOriginInWindow(m_services.context, view)
                                         : OmbrelPoint{0, 0};
}

OmbrelPoint Host::pointerLocation(OmbrelView* view) const {
    return m_services.pointerLocation ? m_services.pointerLocation(m_services.context, view)
                                      : OmbrelPoint{0, 0};
}

uint32_t Host::pressedMouseButtons() const {
    return m_services.pressedMouseButtons ? m_services.pressedMouseButtons(m_services.context) : 0;
}

uint32_t Host::modifierFlags() const {
    return m_services.modifierFlags ? m_services.modifierFlags(m_services.context) : 0;
}

std::optional<Host::Element> Host::elementAtPoint(OmbrelWebView* webView, OmbrelPoint point) const {
    if (!m_services.elementAtPoint)
        return std::nullopt;
    OmbrelElement element{0, nullptr, 0};
    if (!m_services.elementAtPoint(m_services.context, webView, point, &element))
        return std::nullopt;
    Element out{element.isEmbed != 0, {}};
    if (element.id)
        out.id.assign(element.id, std::min<size_t>(element.idLength, OMBREL_MAX_ID_LENGTH + 1));
    return out;
}

bool Host::nextResponder(OmbrelView* view, OmbrelResponderCall call,
                         const OmbrelEvent* event) const {
    return m_services.nextResponder &&
           m_services.nextResponder(m_services.context, view, call, event) != 0;
}

void Host::log(const std::string& line) const {
    if (m_services.log)
        m_services.log(m_services.context, line.c_str());
}

Document::Document(const OmbrelReaderDocument& document)
    : m_context(document.context), m_interface(document.interface) {}

Document Document::take() {
    Document out = *this;
    *this = Document();
    return out;
}

void Document::release() {
    Document gone = take();
    gone.call(&ReaderDocumentInterface::release);
}

void Document::call(void (*ReaderDocumentInterface::*slot)(void*)) const {
    if (m_interface && m_interface->*slot)
        (m_interface->*slot)(m_context);
}

bool Document::reflowable() const {
    return m_interface && m_interface->reflowable && m_interface->reflowable(m_context) != 0;
}

std::optional<std::string> Document::readerId() const {
    if (!m_interface || !m_interface->readerId)
        return std::nullopt;
    const char* id = m_interface->readerId(m_context);
    if (!id)
        return std::nullopt;
    return std::string(id, strnlen(id, OMBREL_MAX_ID_LENGTH + 1));
}

void Document::sendMouseEventOfType(int type, float x, float y, uint32_t flags) const {
    if (m_interface && m_interface->sendMouseEventOfType)
        m_interface->sendMouseEventOfType(m_context, type, x, y, flags);
}

void Document::setScrollingContinuous(bool continuous, double timestamp) const {
    if (m_interface && m_interface->setScrollingContinuous)
        m_interface->setScrollingContinuous(m_context, continuous ? 1 : 0, timestamp);
}

void Document::forwardPageCount(int count) const {
    if (m_interface && m_interface->forwardPageCount)
        m_interface->forwardPageCount(m_context, count);
}

void Document::backwardPageCount(int count) const {
    if (m_interface && m_interface->backwardPageCount)
        m_interface->backwardPageCount(m_context, count);
}

std::optional<BoxArray> Document::boxes(BoxQuery ReaderDocumentInterface::*query,
                                        size_t& dropped) const {
    dropped = 0;
    if (!m_interface || !(m_interface->*query))
        return std::nullopt;
    size_t count = 0;
    const OmbrelHighlightBox* boxes = (m_interface->*query)(m_context, &count);
    if (!boxes)
        return std::nullopt;
    if (count > OMBREL_MAX_BOXES) {
        dropped = count - OMBREL_MAX_BOXES;
        count = OMBREL_MAX_BOXES;
    }
    return BoxArray(boxes, boxes + count);
}

std::optional<OmbrelColor> Document::color(ColorQuery ReaderDocumentInterface::*query) const {
    if (!m_interface || !(m_interface->*query))
        return std::nullopt;
    OmbrelColor color{0, 0, 0, 0};
    if (!(m_interface->*query)(m_context, &color))
        return std::nullopt;
    return color;
}

}  // namespace ombrel
