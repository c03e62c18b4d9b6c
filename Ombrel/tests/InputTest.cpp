// Mouse, pointer, scroll, swipe and key input reaching the document, or not.
#include <functional>

#include "ViewFixture.h"

namespace ombreltest {
namespace {

// The view sits at (50, 40) in its window, 400 x 300; the reader's embed covers it.
const OmbrelRect kFrame{50, 40, 400, 300};
// Inside both the view and the embed: 100 from the left edge and 140 below the top.
const OmbrelPoint kInside{150, 200};
// Compared as a whole, path and trailing number included, so it must change together with the line
// the view logs.
const char kSwipeLine[] = "Ombrel [OmbrelView swipeWithEvent:]  Ombrel/OmbrelView.cpp:841";

class Input : public ViewTest {
  protected:
    // Sets the window state before the view is loaded. The element's rectangle equals the frame
    // and its id equals the reader's, so a click inside passes the filter unless a test changes
    // something.
    OmbrelView* ready() {
        host.viewOrigin = {kFrame.x, kFrame.y};
        host.elements = {{kFrame, true, "reader-1"}};
        return loadedView(kFrame);
    }
};

TEST_F(Input, TheFilterLetThroughOnlyTheReadersEmbed) {
    // Each case spoils one condition on an otherwise accepted click. The right edge at x = 450 is
    // already outside, as is y = 39.5 just under the view. Only switched-off handling swallows the
    // right click; every other refusal passes it on.
    struct Case {
        const char* name;
        std::function<void(HeadlessHost&, OmbrelView*)> setUp;
        OmbrelPoint where;
        bool rightClickPassedOn;
    } cases[] = {
        {"handling off", [](HeadlessHost&, OmbrelView* v) { Table().viewDidHide(v); }, kInside,
         false},
        {"no document any more", [](HeadlessHost&, OmbrelView* v) { Table().webPlugInDestroy(v); },
         kInside, true},
        {"outside the view", nullptr, {kFrame.x + kFrame.width, 200}, true},
        {"below the view", nullptr, {150, kFrame.y - 0.5}, true},
        {"no node there", [](HeadlessHost& h, OmbrelView*) { h.elements.clear(); }, kInside, true},
        {"not an embed", [](HeadlessHost& h, OmbrelView*) { h.elements[0].isEmbed = false; },
         kInside, true},
        {"another reader's embed",
         [](HeadlessHost& h, OmbrelView*) { h.elements[0].id = "reader-2"; }, kInside, true},
        {"an id with more after a zero byte",
         [](HeadlessHost& h, OmbrelView*) { h.elements[0].id = std::string("reader-1\0x", 10); },
         kInside, true},
        {"an id beyond the bound",
         [](HeadlessHost& h, OmbrelView*) {
             // The valid id leads this one, so a comparison that looked only at a prefix would
             // accept it.
             h.elements[0].id = "reader-1" + std::string(OMBREL_MAX_ID_LENGTH, ' ');
         },
         kInside, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        OmbrelView* view = ready();
        // Fetched before setUp runs, because one case destroys the plug-in; the recording is still
        // read after that.
        RecordingDocument* doc = LastDocument();
        if (k.setUp)
            k.setUp(host, view);
        // Only what the events below pass on should be counted.
        host.responded.clear();
        // All three entries receive the same down event, yet only mouseDown passes the
        // right-button one on. mouseUp and mouseDragged leave it alone, so the second response
        // comes from rightMouseUp below.
        for (int type : {OMBREL_EVENT_LEFT_MOUSE_DOWN, OMBREL_EVENT_RIGHT_MOUSE_DOWN}) {
            OmbrelEvent e = MouseEvent(type, k.where);
            T().mouseDown(view, &e);
            T().mouseDragged(view, &e);
            T().mouseUp(view, &e);
        }
        OmbrelEvent right = MouseEvent(OMBREL_EVENT_RIGHT_MOUSE_UP, k.where);
        T().rightMouseUp(view, &right);
        EXPECT_TRUE(doc->mouse.empty());
        // The right button's down and up reach the next responder, the rest nothing.
        ASSERT_EQ(k.rightClickPassedOn ? 2u : 0u, host.responded.size());
        if (k.rightClickPassedOn) {
            EXPECT_EQ(OMBREL_RESPONDER_RIGHT_MOUSE_DOWN, host.responded[0].call);
            EXPECT_EQ(OMBREL_RESPONDER_RIGHT_MOUSE_UP, host.responded[1].call);
            // The event is passed on with its window coordinates, not converted to the view's.
            EXPECT_EQ(k.where.x, host.responded[0].event.locationInWindow.x);
        }
        release(view);
        host.elements = {{kFrame, true, "reader-1"}};
    }
    // A reader without an id matches nothing.
    NextScript().readerId.reset();
    // Everything else matches here, so the missing id alone stops the click.
    OmbrelView* view = ready();
    OmbrelEvent e = MouseEvent(OMBREL_EVENT_LEFT_MOUSE_DOWN, kInside);
    T().mouseDown(view, &e);
    EXPECT_TRUE(LastDocument()->mouse.empty());
}

TEST_F(Input, PositionsCountFromTheTopOfTheView) {
    // The second height shows that the flip uses the current frame and not the one the view was
    // loaded with. At 77 the click is at y = 107, which is 67 above the view's bottom and 10 below
    // its top; the old height of 300 would give 233.
    for (double height : {300.0, 77.0}) {
        SCOPED_TRACE(height);
        OmbrelView* view = ready();
        T().setFrame(view, {kFrame.x, kFrame.y, kFrame.width, height});
        host.elements[0].rectInWindow.height = height;
        // 10 units below the top edge, 25 right of the left edge.
        OmbrelEvent e =
            MouseEvent(OMBREL_EVENT_LEFT_MOUSE_DOWN, {kFrame.x + 25, kFrame.y + height - 10});
        T().mouseDown(view, &e);
        ASSERT_EQ(1u, LastDocument()->mouse.size());
        EXPECT_FLOAT_EQ(25.0f, LastDocument()->mouse[0].x);
        EXPECT_FLOAT_EQ(10.0f, LastDocument()->mouse[0].y);
        release(view);
    }
}

TEST_F(Input, EachEntryForwardsItsTypeAndModifierWord) {
    OmbrelView* view = ready();
    RecordingDocument* doc = LastDocument();
    struct Case {
        // A pointer to a table member, so one loop can call every entry through the loaded
        // module's table.
        void (*OmbrelPluginTable::*entry)(OmbrelView*, const OmbrelEvent*);
        int eventType;
        int expectedType;
    } entries[] = {
        {&OmbrelPluginTable::mouseDown, OMBREL_EVENT_LEFT_MOUSE_DOWN, 0},
        {&OmbrelPluginTable::mouseUp, OMBREL_EVENT_LEFT_MOUSE_UP, 1},
        {&OmbrelPluginTable::mouseDragged, OMBREL_EVENT_LEFT_MOUSE_DRAGGED, 4},
        {&OmbrelPluginTable::rightMouseDown, OMBREL_EVENT_RIGHT_MOUSE_DOWN, 5},
        {&OmbrelPluginTable::rightMouseUp, OMBREL_EVENT_RIGHT_MOUSE_UP, 6},
        // A right-button event handed to the left-button entries goes its own way.
        {&OmbrelPluginTable::mouseDown, OMBREL_EVENT_RIGHT_MOUSE_DOWN, 5},
        {&OmbrelPluginTable::mouseUp, OMBREL_EVENT_RIGHT_MOUSE_UP, 6},
    };
    // The document has its own modifier bits. Super, shift, control and alt become 16, 4, 8 and
    // 32, which add up to 60 when all are held. Caps lock and unknown host bits are dropped.
    struct Word {
        uint32_t host;
        uint32_t document;
    } words[] = {
        {0, 0},
        {OMBREL_HOST_SUPER, 16},
        {OMBREL_HOST_SHIFT, 4},
        {OMBREL_HOST_CONTROL, 8},
        {OMBREL_HOST_ALT, 32},
        {OMBREL_HOST_CAPS_LOCK | 0x1u, 0},
        {OMBREL_HOST_SUPER | OMBREL_HOST_SHIFT | OMBREL_HOST_CONTROL | OMBREL_HOST_ALT, 60},
    };
    for (const Case& k : entries) {
        for (const Word& w : words) {
            // Cleared for each word, so exactly one new record is expected per call.
            doc->mouse.clear();
            OmbrelEvent e = MouseEvent(k.eventType, kInside, w.host);
            (T().*k.entry)(view, &e);
            ASSERT_EQ(1u, doc->mouse.size()) << k.eventType;
            EXPECT_EQ(k.expectedType, doc->mouse[0].type);
            EXPECT_EQ(w.document, doc->mouse[0].flags) << std::hex << w.host;
        }
    }
    // An event the document took is not also handed to the next responder, right-button events
    // included.
    EXPECT_TRUE(host.responded.empty());
}

TEST_F(Input, PointerMovesGoOnlyWithNoButtonDownAndKeepTheHostsWord) {
    OmbrelView* view = ready();
    RecordingDocument* doc = LastDocument();
    // The notification carries no position; the view asks the host for the pointer. This one is 5
    // from the left edge and 6 below the top.
    host.pointer = {kFrame.x + 5, kFrame.y + kFrame.height - 6};
    host.modifiers = OMBREL_HOST_SHIFT | 0x100u;
    int sender = 0;
    host.post(OMBREL_MOUSE_MOVED_NOTIFICATION, &sender);  // any sender
    ASSERT_EQ(1u, doc->mouse.size());
    EXPECT_EQ(3, doc->mouse[0].type);
    // Unlike button events, a move passes the host's modifier word through unmapped: shift keeps
    // its host value and the extra bit survives.
    EXPECT_EQ(OMBREL_HOST_SHIFT | 0x100u, doc->mouse[0].flags);
    EXPECT_FLOAT_EQ(5.0f, doc->mouse[0].x);
    EXPECT_FLOAT_EQ(6.0f, doc->mouse[0].y);

    host.pressedButtons = 1;  // a drag: the move is not sent
    host.post(OMBREL_MOUSE_MOVED_NOTIFICATION);
    EXPECT_EQ(1u, doc->mouse.size());
    // The button is released before mouse events are disabled, so the next refusal has only one
    // possible cause.
    host.pressedButtons = 0;
    T().viewInterface->disableMouseEvents(view);
    host.post(OMBREL_MOUSE_MOVED_NOTIFICATION);
    EXPECT_EQ(1u, doc->mouse.size());
    // Enabled again, so that only the position outside the view can stop the last move.
    T().viewInterface->enableMouseEvents(view);
    host.pointer = {0, 0};  // outside
    host.post(OMBREL_MOUSE_MOVED_NOTIFICATION);
    EXPECT_EQ(1u, doc->mouse.size());
}

TEST_F(Input, ScrollsTellTheDocumentThenTheWebView) {
    OmbrelView* view = ready();
    RecordingDocument* doc = LastDocument();
    // A scroll needs a nonzero delta as well as the device form. Without either one, neither the
    // document nor the next responder hears of it. Whether it is continuous does not decide that;
    // the flag is only reported.
    struct Case {
        const char* name;
        OmbrelEvent event;
        bool reaches;
    } cases[] = {
        {"both deltas 0", ScrollEvent(0, 0, true, true, 1.0), false},
        {"no device form", ScrollEvent(0, -2, false, true, 2.0), false},
        {"continuous", ScrollEvent(0, -2, true, true, 3.5), true},
        {"by lines", ScrollEvent(1.5, 0, true, false, 4.25), true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        doc->scrolling.clear();
        host.responded.clear();
        T().scrollWheel(view, &k.event);
        ASSERT_EQ(k.reaches ? 1u : 0u, doc->scrolling.size());
        ASSERT_EQ(k.reaches ? 1u : 0u, host.responded.size());
        if (k.reaches) {
            // Each record pairs the continuous flag with the event's timestamp.
            EXPECT_EQ(k.event.continuous != 0, doc->scrolling[0].first);
            EXPECT_EQ(k.event.timestamp, doc->scrolling[0].second);
            EXPECT_EQ(OMBREL_RESPONDER_SCROLL_WHEEL, host.responded[0].call);
            EXPECT_EQ(k.event.deltaY, host.responded[0].event.deltaY);
            // Being the last recorded call, it shows that the scroll asks nothing further of the
            // document.
            EXPECT_EQ("setScrollingContinuous", doc->calls.back());
        }
    }
}

TEST_F(Input, SwipesTurnOnePageAndAlwaysLeaveTheirLine) {
    OmbrelView* view = ready();
    RecordingDocument* doc = LastDocument();
    // A horizontal delta of 1 turns a page forward and -1 turns one back, while 0.5 is too small
    // and vertical movement is ignored.
    struct Case {
        double dx, dy;
        int forward, backward;
    } cases[] = {{1.0, 0, 1, 0}, {-1.0, 0, 0, 1}, {0.5, 0, 0, 0}, {0, 1.0, 0, 0}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.dx);
        doc->forwardPages = doc->backwardPages = 0;
        host.logLines.clear();
        OmbrelEvent e = SwipeEvent(k.dx, k.dy);
        T().swipeWithEvent(view, &e);
        // Comparing the whole list also proves that the line is logged just once, even when no
        // page turns.
        EXPECT_EQ(std::vector<std::string>{kSwipeLine}, host.logLines);
        EXPECT_EQ(k.forward, doc->forwardPages);
        EXPECT_EQ(k.backward, doc->backwardPages);
    }
}

TEST_F(Input, KeysGoToTheNextResponderOrAreLogged) {
    OmbrelView* view = ready();
    RecordingDocument* doc = LastDocument();
    // Loading the view has already recorded calls, so the check at the end compares with this
    // count and not with zero.
    size_t calls = doc->calls.size();
    OmbrelEvent key = KeyEvent(36);
    T().keyDown(view, &key);
    ASSERT_EQ(1u, host.responded.size());
    EXPECT_EQ(OMBREL_RESPONDER_KEY_DOWN, host.responded[0].call);
    EXPECT_EQ(36u, host.responded[0].event.keyCode);
    EXPECT_TRUE(host.logLines.empty());

    // With nobody to take the key, the view logs it instead.
    host.hasNextResponder = false;
    T().keyDown(view, &key);
    EXPECT_EQ(std::vector<std::string>{"noResponderFor:keyDown:"}, host.logLines);
    EXPECT_EQ(calls, doc->calls.size());  // the document gets no key
}

TEST_F(Input, EntriesWithoutAnEventDoNothing) {
    OmbrelView* view = ready();
    size_t calls = LastDocument()->calls.size();
    // The list deduces only because all these entries share one signature; an entry of another
    // type needs its own call.
    for (auto entry : {&OmbrelPluginTable::mouseDown, &OmbrelPluginTable::mouseUp,
                       &OmbrelPluginTable::mouseDragged, &OmbrelPluginTable::rightMouseDown,
                       &OmbrelPluginTable::rightMouseUp, &OmbrelPluginTable::keyDown,
                       &OmbrelPluginTable::scrollWheel, &OmbrelPluginTable::swipeWithEvent})
        (T().*entry)(view, nullptr);
    EXPECT_EQ(calls, LastDocument()->calls.size());
    EXPECT_TRUE(host.responded.empty());
    // Even the swipe entry stays silent here, although it logs its line for every real event.
    EXPECT_TRUE(host.logLines.empty());
}

}  // namespace
}  // namespace ombreltest
