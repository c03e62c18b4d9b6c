/*
 * Supplies the scripted document that the view tests talk to, as a table of C callbacks whose
 * context pointer is a RecordingDocument. Creation copies the shared script into a new object,
 * stores it in a shared list and hands the view a plain pointer with the table. From then on each
 * callback first records its name, then stores its arguments or answers from the object's own
 * script. The list keeps the objects until ResetDocuments, so a view must be done with its
 * document before a reset.
 */
#include "RecordingDocument.h"

#include <algorithm>

namespace ombreltest {

namespace {

// Copied at creation, so a later change here does not reach documents that already exist.
DocumentScript g_script;
std::vector<std::unique_ptr<RecordingDocument>> g_documents;

RecordingDocument& doc(void* context) {
    return *static_cast<RecordingDocument*>(context);
}

// An unset list answers null and leaves *count untouched; a set one answers its size and a pointer
// into the script, good while that list is not changed.
const OmbrelHighlightBox* boxes(const std::optional<std::vector<OmbrelHighlightBox>>& list,
                                size_t* count) {
    if (!list)
        return nullptr;
    *count = list->size();
    // A present but empty array still answers a pointer, unlike nothing.
    static const OmbrelHighlightBox kNone{};
    return list->empty() ? &kNone : list->data();
}

int color(const std::optional<OmbrelColor>& c, OmbrelColor* out) {
    if (!c)
        return 0;
    *out = *c;
    return 1;
}

// A lambda without captures converts to the plain function pointer the table needs, and #name
// turns the message name into the recorded string.
#define RECORDED(name) [](void* c) { doc(c).record(#name); }

// The entries are matched by position, so their order must be that of the members of
// ReaderDocumentInterface.
const ReaderDocumentInterface kInterface = {
    RECORDED(webPlugInInitialize),
    RECORDED(webPlugInStart),
    RECORDED(webPlugInStop),
    RECORDED(webPlugInDestroy),
    RECORDED(enableRendering),
    RECORDED(disableRendering),
    [](void* c) {
        doc(c).record("reflowable");
        return doc(c).script.reflowable ? 1 : 0;
    },
    [](void* c) -> const char* {
        doc(c).record("readerId");
        const auto& id = doc(c).script.readerId;
        // The pointer belongs to the document's script and lasts while that string is unchanged.
        return id ? id->c_str() : nullptr;
    },
    [](void* c, int type, float x, float y, uint32_t flags) {
        doc(c).record("sendMouseEventOfType");
        doc(c).mouse.push_back({type, x, y, flags});
    },
    [](void* c, int continuous, double time) {
        doc(c).record("setScrollingContinuous");
        doc(c).scrolling.emplace_back(continuous != 0, time);
    },
    [](void* c, int count) {
        doc(c).record("forwardPageCount");
        doc(c).forwardPages += count;
    },
    [](void* c, int count) {
        doc(c).record("backwardPageCount");
        doc(c).backwardPages += count;
    },
    [](void* c, size_t* n) {
        doc(c).record("selectionBoxes");
        return boxes(doc(c).script.selectionBoxes, n);
    },
    [](void* c, size_t* n) {
        doc(c).record("findResultsBoxes");
        return boxes(doc(c).script.findResultsBoxes, n);
    },
    [](void* c, size_t* n) {
        doc(c).record("findAllResultsBoxes");
        return boxes(doc(c).script.findAllResultsBoxes, n);
    },
    [](void* c, size_t* n) {
        doc(c).record("underlineBoxes");
        return boxes(doc(c).script.underlineBoxes, n);
    },
    [](void* c, OmbrelColor* out) {
        doc(c).record("selectionColor");
        return color(doc(c).script.selectionColor, out);
    },
    [](void* c, OmbrelColor* out) {
        doc(c).record("findResultsColor");
        return color(doc(c).script.findResultsColor, out);
    },
    [](void* c, OmbrelColor* out) {
        doc(c).record("findAllResultsColor");
        return color(doc(c).script.findAllResultsColor, out);
    },
    [](void* c) {
        doc(c).record("viewFinishedDrawing");
        if (doc(c).onFinishedDrawing)
            doc(c).onFinishedDrawing(doc(c));
    },
    [](void* c) {
        // Recorded before the counter goes up, so the first release is not a late call but a
        // second one is. The object is not freed here, which lets the tests look at it afterwards.
        doc(c).record("release");
        ++doc(c).releases;
    },
};

#undef RECORDED

}  // namespace

size_t RecordingDocument::count(const std::string& call) const {
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), call));
}

const ReaderDocumentInterface* RecordingDocument::interface() const {
    return &kInterface;
}

void RecordingDocument::record(const char* call) {
    if (releases > 0)
        ++callsAfterRelease;
    calls.emplace_back(call);
}

DocumentScript& NextScript() {
    return g_script;
}

const std::vector<std::unique_ptr<RecordingDocument>>& Documents() {
    return g_documents;
}

RecordingDocument* LastDocument() {
    return g_documents.empty() ? nullptr : g_documents.back().get();
}

void ResetDocuments() {
    // Destroys the documents, so pointers from LastDocument and contexts held by views end here.
    g_documents.clear();
    g_script = DocumentScript();
}

OmbrelReaderDocument CreateRecordingDocument(const OmbrelPlugInArguments* arguments,
                                             OmbrelView* view,
                                             const ReaderViewInterface* viewInterface) {
    // Stays in force for each creation until the script is changed or reset.
    if (g_script.createNothing)
        return {nullptr, nullptr};
    auto document = std::make_unique<RecordingDocument>(g_script);
    document->view = view;
    document->viewInterface = viewInterface;
    if (arguments) {
        document->hadContainer = arguments->container != nullptr;
        // Keys and values are copied into strings, so they outlast the caller's argument block.
        for (size_t i = 0; i < arguments->attributeCount; ++i)
            document->attributes.emplace_back(arguments->attributes[i].key,
                                              arguments->attributes[i].value);
    }
    // Taken before the move; the list holds owning pointers, so the object's address stays the
    // same when the list grows.
    RecordingDocument* raw = document.get();
    g_documents.push_back(std::move(document));
    return {raw, raw->interface()};
}

}  // namespace ombreltest
