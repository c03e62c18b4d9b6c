// A scripted document for the plug-in view: it answers from its script (layout kind, reader
// id, boxes, colours) and records every message the view sends it, also after it was released
// (which a test then reports as a fault).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OmbrelPlugin.h"

namespace ombreltest {

struct DocumentScript {
    bool createNothing = false;  // the class answers no document
    bool reflowable = false;
    std::optional<std::string> readerId = std::string("reader-1");
    std::optional<std::vector<OmbrelHighlightBox>> selectionBoxes, findResultsBoxes,
        findAllResultsBoxes, underlineBoxes;
    std::optional<OmbrelColor> selectionColor, findResultsColor, findAllResultsColor;
};

struct MouseCall {
    int type;
    float x, y;
    uint32_t flags;
};

class RecordingDocument {
  public:
    explicit RecordingDocument(const DocumentScript& s) : script(s) {}

    DocumentScript script;
    std::vector<std::string> calls;  // message names in order
    std::vector<MouseCall> mouse;
    std::vector<std::pair<bool, double>> scrolling;
    int forwardPages = 0, backwardPages = 0;
    int releases = 0;
    int callsAfterRelease = 0;

    // What the class saw at creation.
    OmbrelView* view = nullptr;
    const ReaderViewInterface* viewInterface = nullptr;
    std::vector<std::pair<std::string, std::string>> attributes;
    bool hadContainer = false;

    // Runs inside viewFinishedDrawing, for documents that answer a repaint at once.
    std::function<void(RecordingDocument&)> onFinishedDrawing;

    size_t count(const std::string& call) const;
    const ReaderDocumentInterface* interface() const;
    void record(const char* call);
};

// The script the next created document follows, and every document created since the last
// reset (kept after release so that late calls are seen).
DocumentScript& NextScript();
const std::vector<std::unique_ptr<RecordingDocument>>& Documents();
RecordingDocument* LastDocument();
void ResetDocuments();

// The document class's creation function, which the test program exports.
OmbrelReaderDocument CreateRecordingDocument(const OmbrelPlugInArguments* arguments,
                                             OmbrelView* view,
                                             const ReaderViewInterface* viewInterface);

}  // namespace ombreltest
