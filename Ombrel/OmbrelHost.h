// Safe calls into the host's services and into the document: absent members answer their
// neutral value, answers are bounded and copied before anything else reaches the document.
#pragma once

#include <optional>
#include <string>

#include "OmbrelBoxes.h"
#include "OmbrelPlugin.h"

namespace ombrel {

class Host {
  public:
    explicit Host(const OmbrelHostServices* services);

    void post(const char* name, const void* sender) const;
    void addObserver(void* observer, OmbrelNotificationHandler handler, const char* name) const;
    void removeObserver(void* observer) const;
    // False when the host has no timers: the callback is then never called.
    bool scheduleTimer(double seconds, OmbrelTimerCallback callback, void* argument) const;
    void setNeedsDisplay(OmbrelView* view, bool flag) const;
    void setNeedsDisplayInRect(OmbrelView* view, const OmbrelRect& rect) const;
    bool isHidden(OmbrelView* view) const;
    OmbrelPoint viewOriginInWindow(OmbrelView* view) const;
    OmbrelPoint pointerLocation(OmbrelView* view) const;
    uint32_t pressedMouseButtons() const;
    uint32_t modifierFlags() const;
    // The element at a window point; nullopt when there is no DOM node there. An id longer
    // than OMBREL_MAX_ID_LENGTH is cut there (it then matches no reader).
    struct Element {
        bool isEmbed;
        std::string id;
    };
    std::optional<Element> elementAtPoint(OmbrelWebView* webView, OmbrelPoint point) const;
    bool nextResponder(OmbrelView* view, OmbrelResponderCall call, const OmbrelEvent* event) const;
    void log(const std::string& line) const;

  private:
    OmbrelHostServices m_services{};
};

// The view's document: empty when the view has none.
class Document {
  public:
    Document() = default;
    explicit Document(const OmbrelReaderDocument& document);

    bool exists() const { return m_interface != nullptr; }
    // Forgets the document and returns it, for a release outside the view's state.
    Document take();
    void release();

    void webPlugInInitialize() const { call(&ReaderDocumentInterface::webPlugInInitialize); }
    void webPlugInStart() const { call(&ReaderDocumentInterface::webPlugInStart); }
    void webPlugInStop() const { call(&ReaderDocumentInterface::webPlugInStop); }
    void webPlugInDestroy() const { call(&ReaderDocumentInterface::webPlugInDestroy); }
    void enableRendering() const { call(&ReaderDocumentInterface::enableRendering); }
    void disableRendering() const { call(&ReaderDocumentInterface::disableRendering); }
    void viewFinishedDrawing() const { call(&ReaderDocumentInterface::viewFinishedDrawing); }
    // No document counts as not reflowable.
    bool reflowable() const;
    std::optional<std::string> readerId() const;
    void sendMouseEventOfType(int type, float x, float y, uint32_t flags) const;
    void setScrollingContinuous(bool continuous, double timestamp) const;
    void forwardPageCount(int count) const;
    void backwardPageCount(int count) const;

    using BoxQuery = const OmbrelHighlightBox* (*)(void*, size_t*);
    using ColorQuery = int (*)(void*, OmbrelColor*);
    // A copy of the boxes (nullopt for nothing), at most OMBREL_MAX_BOXES of them; dropped
    // counts the ones beyond.
    std::optional<BoxArray> boxes(BoxQuery ReaderDocumentInterface::*query, size_t& dropped) const;
    std::optional<OmbrelColor> color(ColorQuery ReaderDocumentInterface::*query) const;

  private:
    void call(void (*ReaderDocumentInterface::*slot)(void*)) const;

    void* m_context = nullptr;
    const ReaderDocumentInterface* m_interface = nullptr;
};

}  // namespace ombrel
