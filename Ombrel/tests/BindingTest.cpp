// Binding a view to the host's document class, and the plug-in calls reaching the document.
#include <functional>

#include "Bundle.h"
#include "ViewFixture.h"

// Drives the plug-in module through its function table, T(), against a headless host and checks
// both ends: the calls a RecordingDocument noted, and what the host was asked to post, log, time
// or repaint. A view is created first; if binding succeeds, its document comes from the class
// object declared here and is read through LastDocument(). That object is one mutable global for
// the whole program, so a test that alters its version has to restore it before another view is
// made.
extern "C" OmbrelDocumentClass WkglQzReaderDocumentWrapper;

namespace ombreltest {
namespace {

using Binding = ViewTest;

TEST_F(Binding, TheModuleComesFromItsBundleAndAnswersOnlyItsOwnVersion) {
    const Module& m = LoadModule();
    ASSERT_NE(nullptr, m.table) << m.error;
    const std::string suffix = "/Ombrel.plugin/Contents/lib/libombrel.so";
    // The sizes are unsigned, so a path shorter than the suffix would make the subtraction below
    // wrap to a huge start position and substr throw. Stopping here gives a readable failure
    // instead.
    ASSERT_GT(m.path.size(), suffix.size());
    EXPECT_EQ(suffix, m.path.substr(m.path.size() - suffix.size()));
    QZPlatform::Bundle bundle;
    ASSERT_FALSE(QZPlatform::Bundle::open(m.bundle, bundle).failed());
    EXPECT_EQ("Ombrel", bundle.name());
    const std::string id = bundle.identifier();
    // Compares the last component with its dot, so an identifier such as "a.b.Ombrel" passes
    // whatever comes before it.
    EXPECT_EQ(".Ombrel", id.substr(id.find_last_of('.')));
    EXPECT_EQ("Ombrel", bundle.infoString("WebPluginName"));
    EXPECT_FALSE(bundle.infoString("WebPluginDescription").empty());
    EXPECT_EQ(QZPlatform::PlistValue::Kind::Dict,
              bundle.info()["WebPluginMIMETypes"]["application/x-ombrel-reader"].kind());

    EXPECT_EQ(OMBREL_ABI_VERSION, m.table->abiVersion);
    EXPECT_EQ(sizeof(OmbrelPluginTable), m.table->size);
    // The entry point matches the version exactly: a caller one version ahead gets no table, and
    // neither does one that passes 0.
    EXPECT_EQ(nullptr, m.entry(OMBREL_ABI_VERSION + 1));
    EXPECT_EQ(nullptr, m.entry(0));
}

TEST_F(Binding, TheClassCreatesOneDocumentWithTheArgumentsAndTheView) {
    OmbrelView* view = make();
    ASSERT_EQ(1u, Documents().size());
    RecordingDocument* doc = LastDocument();
    EXPECT_EQ(view, doc->view);
    EXPECT_EQ(T().viewInterface, doc->viewInterface);
    EXPECT_TRUE(doc->hadContainer);
    EXPECT_EQ(host.attributes, doc->attributes);  // passed on unchanged
    // The streamed text is evaluated only when the check fails, that is, when there is a first
    // call for front() to return.
    EXPECT_TRUE(doc->calls.empty()) << doc->calls.front();

    const ReaderViewInterface& vi = *doc->viewInterface;
    // These six entries are null in the table handed to the document, so a document has to test
    // them before calling.
    EXPECT_EQ(nullptr, vi.setFindResultsColor);
    EXPECT_EQ(nullptr, vi.findResultsColor);
    EXPECT_EQ(nullptr, vi.setSelectionColor);
    EXPECT_EQ(nullptr, vi.selectionColor);
    EXPECT_EQ(nullptr, vi.setFindResultsBoxes);
    EXPECT_EQ(nullptr, vi.findResultsBoxes);
    EXPECT_EQ(0, vi.isFlipped(view));
    EXPECT_EQ(0, T().isFlipped(view));
    EXPECT_EQ(0, T().acceptsTouchEvents(view));
    EXPECT_EQ(static_cast<void*>(view), T().objectForWebScript(view));

    // The origin (10, 20) shows in the frame alone; the bounds have the same size but start at (0,
    // 0).
    T().setFrame(view, {10, 20, 300, 200});
    OmbrelRect f = vi.frame(view), b = vi.bounds(view);
    EXPECT_EQ(10, f.x);
    EXPECT_EQ(200, f.height);
    EXPECT_EQ(0, b.x);
    EXPECT_EQ(0, b.y);
    EXPECT_EQ(300, b.width);
    EXPECT_EQ(200, b.height);
    host.hidden = true;
    EXPECT_EQ(1, vi.isHidden(view));
    vi.setNeedsDisplayInRect(view, {1, 2, 3, 4});
    ASSERT_EQ(1u, host.displayRects.size());
    EXPECT_EQ(3, host.displayRects[0].width);
    int before = host.displayRequests;
    vi.setNeedsDisplay(view, 1);
    EXPECT_EQ(before + 1, host.displayRequests);
}

// Each way of failing to bind leaves a working view without a document.
TEST_F(Binding, AViewWithoutADocumentStillWorks) {
    // setUp runs after the documents are reset and before the view is created, since binding is
    // decided during creation.
    struct Case {
        const char* name;
        std::function<void(HeadlessHost&)> setUp;
        bool classAsked;
    } cases[] = {
        {"no container", [](HeadlessHost& h) { h.hasContainer = false; }, false},
        {"container without frame", [](HeadlessHost& h) { h.containerHasFrame = false; }, false},
        {"class answers nothing", [](HeadlessHost&) { NextScript().createNothing = true; }, true},
        {"class of another version",
         [](HeadlessHost&) { WkglQzReaderDocumentWrapper.abiVersion = OMBREL_ABI_VERSION + 1; },
         false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        HeadlessHost h;
        ResetDocuments();
        k.setUp(h);
        OmbrelView* view = h.createView();
        // Restored before the assertion below can leave the test, because the class object is
        // shared with the later cases and tests.
        WkglQzReaderDocumentWrapper.abiVersion = OMBREL_ABI_VERSION;
        ASSERT_NE(nullptr, view);
        EXPECT_TRUE(Documents().empty());

        T().webPlugInStart(view);  // nothing without a document
        EXPECT_TRUE(h.posted.empty());
        EXPECT_EQ(0u, h.pendingTimers());
        T().viewDidHide(view);
        T().viewDidUnhide(view);
        EXPECT_EQ((std::vector<std::string>{OMBREL_READER_DID_HIDE, OMBREL_READER_DID_UNHIDE}),
                  h.postedNames(view));
        EXPECT_EQ(0u, h.pendingTimers());  // no layout request without a document
        T().setFrame(view, {0, 0, 100, 100});
        OmbrelEvent click = MouseEvent(OMBREL_EVENT_LEFT_MOUSE_DOWN, {5, 5});
        T().mouseDown(view, &click);
        // The one response counted below comes from this call: mouseDown drops the false result of
        // sendMouseEvent, while rightMouseDown passes the event on. The event's left-button type
        // does not matter, as rightMouseDown does not look at it.
        T().rightMouseDown(view, &click);  // not forwarded: the next responder has it
        EXPECT_EQ(1u, h.responded.size());
        OmbrelEvent swipe = SwipeEvent(1.0, 0);
        T().swipeWithEvent(view, &swipe);
        Target target(100, 100, 0xFF123456);
        h.paint(view, target, {0, 0, 100, 100});
        EXPECT_TRUE(target.allEqual(0, 0, 100, 100, 0xFF123456));
        T().webPlugInStop(view);
        T().webPlugInDestroy(view);
        T().release(view);
        // A version mismatch is logged once; the other three cases stay silent. The swipe above
        // adds no line either, because swipeWithEvent returns before logging when there is no
        // document.
        if (std::string(k.name) == "class of another version")
            EXPECT_EQ(1u, h.logLines.size());
        else
            EXPECT_TRUE(h.logLines.empty()) << h.logLines.front();
    }
}

TEST_F(Binding, HostileArgumentsBindNothingAndSaySo) {
    // One pair above the limit, so the whole set is refused and no document is created, rather
    // than the list being cut short.
    host.attributes.assign(OMBREL_MAX_ATTRIBUTES + 1, {"a", "b"});
    OmbrelView* view = make();
    EXPECT_TRUE(Documents().empty());
    ASSERT_EQ(1u, host.logLines.size());
    EXPECT_NE(std::string::npos, host.logLines[0].find("plug-in arguments refused"))
        << host.logLines[0];
    T().viewDidHide(view);
    EXPECT_EQ(1u, host.postedNames(view).size());
}

TEST_F(Binding, AFrameWithoutAWebViewBindsButForwardsNoMouse) {
    host.frameHasWebView = false;
    OmbrelView* view = loadedView({0, 0, 100, 100});
    ASSERT_EQ(1u, Documents().size());
    host.elements.push_back({{0, 0, 100, 100}, true, "reader-1"});
    OmbrelEvent click = MouseEvent(OMBREL_EVENT_LEFT_MOUSE_DOWN, {5, 5});
    T().mouseDown(view, &click);
    EXPECT_TRUE(LastDocument()->mouse.empty());
    // sendMouseLocation returns on the missing web view before it asks the host for the element,
    // so the hit test count stays at 0 even though an element lies under the point.
    EXPECT_EQ(0, host.hitTests);
}

TEST_F(Binding, PlugInCallsReachTheDocumentUntilDestroy) {
    OmbrelView* view = make();
    RecordingDocument* doc = LastDocument();
    T().webPlugInInitialize(view);
    T().webPlugInSetIsSelected(view, 1);
    T().webPlugInStart(view);
    EXPECT_EQ(
        (std::vector<std::string>{"webPlugInInitialize", "enableRendering", "webPlugInStart"}),
        doc->calls);
    // Starting counts as showing: the notification came first.
    EXPECT_EQ(std::vector<std::string>{OMBREL_READER_DID_UNHIDE}, host.postedNames(view));
    T().webPlugInStop(view);
    T().webPlugInDestroy(view);
    // Compares just the last three calls, whose order matters: the document is told of the destroy
    // before its reference is given up.
    EXPECT_EQ((std::vector<std::string>{"webPlugInStop", "webPlugInDestroy", "release"}),
              std::vector<std::string>(doc->calls.end() - 3, doc->calls.end()));
    EXPECT_EQ(1, doc->releases);

    // From now on nothing reaches the document (the fixture checks it at the end).
    size_t calls = doc->calls.size();
    // Every call below is made on a view whose document is already released. The recording is
    // still read afterwards, so it has to outlive its release; a single stray call would lengthen
    // its list.
    Target target(10, 10, 0);
    host.paint(view, target, {0, 0, 10, 10});
    T().viewDidHide(view);
    T().viewDidUnhide(view);
    T().webPlugInStart(view);
    T().webPlugInStop(view);
    T().webPlugInDestroy(view);
    T().webPlugInInitialize(view);
    OmbrelEvent click = MouseEvent(OMBREL_EVENT_LEFT_MOUSE_DOWN, {5, 5});
    T().mouseDown(view, &click);
    OmbrelEvent scroll = ScrollEvent(0, 3, true, true, 1.0);
    T().scrollWheel(view, &scroll);
    OmbrelEvent swipe = SwipeEvent(1.0, 0);
    T().swipeWithEvent(view, &swipe);
    T().setFrame(view, {0, 0, 5, 5});
    EXPECT_EQ(calls, doc->calls.size());
}

// Dropping the view has to release the document exactly once by itself, without making up the
// webPlugInDestroy call that the host left out.
TEST_F(Binding, AViewGivenUpWithoutDestroyReleasesItsDocument) {
    OmbrelView* view = make();
    T().webPlugInInitialize(view);
    release(view);
    EXPECT_EQ(1, LastDocument()->releases);
    EXPECT_EQ("release", LastDocument()->calls.back());
    EXPECT_EQ(0u, LastDocument()->count("webPlugInDestroy"));
}

}  // namespace
}  // namespace ombreltest
