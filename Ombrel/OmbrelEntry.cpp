// The module's exported entry and the C tables around OmbrelView. No exception leaves the
// module: a failure inside a call is logged and the call answers its neutral value.
#include <exception>

#include "OmbrelView.h"

namespace {

template <typename Result, typename Fn>
Result guarded(OmbrelView* view, Result fallback, Fn fn) {
    if (!view)
        return fallback;
    try {
        return fn(*view);
    } catch (const std::exception& e) {
        view->log(std::string("Ombrel: a call into the view failed: ") + e.what());
    } catch (...) {
        view->log("Ombrel: a call into the view failed");
    }
    return fallback;
}

// A table slot calling the view's method; its arguments come from the slot's own type.
template <auto Method, typename... Args>
void forward(OmbrelView* view, Args... args) {
    guarded(view, 0, [&](OmbrelView& v) {
        (v.*Method)(args...);
        return 0;
    });
}

// A table slot answering the view's method, converted to the slot's result type.
template <auto Method, typename Result>
Result answer(OmbrelView* view) {
    return guarded(view, Result{},
                   [](OmbrelView& v) { return static_cast<Result>((v.*Method)()); });
}

int no(OmbrelView*) {
    return 0;
}

OmbrelView* plugInViewWithArguments(const OmbrelPlugInArguments* arguments,
                                    const OmbrelHostServices* services) {
    try {
        return OmbrelView::create(arguments, services);
    } catch (...) {
        return nullptr;
    }
}

void webPlugInSetIsSelected(OmbrelView*, int) {}
void* objectForWebScript(OmbrelView* view) {
    return view;
}

}  // namespace

// Slots 1 to 6 stay null: the view draws the document's own boxes and colours.
const ReaderViewInterface ombrel::kReaderViewInterface = {
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    forward<&OmbrelView::disableMouseEvents>,
    forward<&OmbrelView::enableMouseEvents>,
    answer<&OmbrelView::isHidden, int>,
    forward<&OmbrelView::documentLoaded>,
    forward<&OmbrelView::setNeedsHighlightUpdate>,
    forward<&OmbrelView::setNeedsDisplay>,
    no,
    answer<&OmbrelView::frame, OmbrelRect>,
    answer<&OmbrelView::bounds, OmbrelRect>,
    forward<&OmbrelView::setNeedsDisplayInRect>,
    forward<&OmbrelView::drawImage>,
};

namespace {

const OmbrelPluginTable kTable = {
    OMBREL_ABI_VERSION,
    sizeof(OmbrelPluginTable),
    plugInViewWithArguments,
    forward<&OmbrelView::release>,
    forward<&OmbrelView::webPlugInInitialize>,
    forward<&OmbrelView::webPlugInStart>,
    forward<&OmbrelView::webPlugInStop>,
    forward<&OmbrelView::webPlugInDestroy>,
    webPlugInSetIsSelected,
    objectForWebScript,
    forward<&OmbrelView::viewDidHide>,
    forward<&OmbrelView::viewDidUnhide>,
    forward<&OmbrelView::setFrame>,
    answer<&OmbrelView::frame, OmbrelRect>,
    no,  // isFlipped: the view is unflipped
    no,  // acceptsTouchEvents
    forward<&OmbrelView::drawRect>,
    forward<&OmbrelView::incrimentNeedsRedraw>,
    forward<&OmbrelView::decrimentNeedsRedraw>,
    answer<&OmbrelView::needsRedraw, int>,
    forward<&OmbrelView::mouseDown>,
    forward<&OmbrelView::mouseUp>,
    forward<&OmbrelView::mouseDragged>,
    forward<&OmbrelView::rightMouseDown>,
    forward<&OmbrelView::rightMouseUp>,
    forward<&OmbrelView::keyDown>,
    forward<&OmbrelView::scrollWheel>,
    forward<&OmbrelView::swipeWithEvent>,
    &ombrel::kReaderViewInterface,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const OmbrelPluginTable* OmbrelPluginEntry(
    uint32_t abiVersion) {
    return abiVersion == OMBREL_ABI_VERSION ? &kTable : nullptr;
}
