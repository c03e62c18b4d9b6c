// Hiding and showing, the layout timer, frame changes and live resizes, subscriptions.
#include <algorithm>

#include "ViewFixture.h"

namespace ombreltest {
namespace {

using LifeCycle = ViewTest;

size_t countOf(const std::vector<std::string>& names, const char* name) {
    return static_cast<size_t>(std::count(names.begin(), names.end(), name));
}

TEST_F(LifeCycle, HidingAndShowingPostAndSwitchRenderingAndMouse) {
    OmbrelView* view = loadedView({0, 0, 100, 100});
    RecordingDocument* doc = LastDocument();
    host.elements.push_back({{0, 0, 100, 100}, true, "reader-1"});
    OmbrelEvent click = MouseEvent(OMBREL_EVENT_LEFT_MOUSE_DOWN, {10, 10});
    host.clearPosted();

    T().viewDidHide(view);
    EXPECT_EQ(std::vector<std::string>{OMBREL_READER_DID_HIDE}, host.postedNames(view));
    EXPECT_EQ("disableRendering", doc->calls.back());
    T().mouseDown(view, &click);
    T().rightMouseDown(view, &click);
    EXPECT_TRUE(doc->mouse.empty());
    EXPECT_TRUE(host.responded.empty());  // a hidden view passes no right click on

    T().viewDidUnhide(view);
    EXPECT_EQ((std::vector<std::string>{OMBREL_READER_DID_HIDE, OMBREL_READER_DID_UNHIDE}),
              host.postedNames(view));
    EXPECT_EQ("enableRendering", doc->calls.back());
    T().mouseDown(view, &click);
    EXPECT_EQ(1u, doc->mouse.size());

    // The document may switch mouse handling itself.
    T().viewInterface->disableMouseEvents(view);
    T().mouseDown(view, &click);
    EXPECT_EQ(1u, doc->mouse.size());
    T().viewInterface->enableMouseEvents(view);
    T().mouseDown(view, &click);
    EXPECT_EQ(2u, doc->mouse.size());
}

TEST_F(LifeCycle, LayoutIsRequestedOneSecondAfterEachShowing) {
    OmbrelView* view = make();
    T().webPlugInStart(view);  // the first showing
    ASSERT_EQ(1u, host.pendingTimers());
    host.advance(0.999);
    EXPECT_EQ(0u, countOf(host.postedNames(view), OMBREL_APP_SHOULD_DO_LAYOUT));
    host.advance(0.001);
    EXPECT_EQ(1u, countOf(host.postedNames(view), OMBREL_APP_SHOULD_DO_LAYOUT));

    // Shown, hidden again at once: the request still comes.
    T().viewDidHide(view);
    T().viewDidUnhide(view);
    T().viewDidHide(view);
    host.advance(1.0);
    EXPECT_EQ(2u, countOf(host.postedNames(view), OMBREL_APP_SHOULD_DO_LAYOUT));
    EXPECT_EQ(0u, host.pendingTimers());
    EXPECT_EQ(OMBREL_APP_SHOULD_DO_LAYOUT, host.posted.back().name);
}

TEST_F(LifeCycle, APendingLayoutRequestOutlivesTheHostsReference) {
    OmbrelView* view = make();
    T().webPlugInStart(view);
    T().webPlugInStop(view);
    T().webPlugInDestroy(view);
    T().viewDidUnhide(view);  // no document now: no second timer
    release(view);
    ASSERT_EQ(1u, host.pendingTimers());
    host.advance(1.0);
    EXPECT_EQ(OMBREL_APP_SHOULD_DO_LAYOUT, host.posted.back().name);
    EXPECT_EQ(view, host.posted.back().sender);

    // Given up with a timer pending and without destroy: the document goes when the timer does.
    OmbrelView* second = make();
    T().webPlugInStart(second);
    release(second);
    EXPECT_EQ(0, LastDocument()->releases);
    host.dropTimers();  // a run loop ending drops it unfired
    EXPECT_EQ(1, LastDocument()->releases);
    EXPECT_NE(OMBREL_APP_SHOULD_DO_LAYOUT, host.posted.back().name);
}

// Frame-change notifications for the view after the document has loaded.
TEST_F(LifeCycle, FrameChangesFollowTheLayoutKindAndLiveResizes) {
    int otherWindow = 0;
    for (bool reflowable : {true, false}) {
        SCOPED_TRACE(reflowable ? "reflowable" : "fixed layout");
        NextScript().reflowable = reflowable;
        OmbrelView* view = loadedView({0, 0, 100, 100});
        auto changes = [&] {
            return countOf(host.postedNames(view), OMBREL_VIEW_FRAME_DID_CHANGE);
        };
        size_t start = changes();

        T().setFrame(view, {0, 0, 110, 100});
        EXPECT_EQ(start + 1, changes()) << "outside a live resize";

        host.post(OMBREL_WINDOW_WILL_START_LIVE_RESIZE, &otherWindow);  // any window
        T().setFrame(view, {0, 0, 120, 100});
        T().setFrame(view, {0, 0, 130, 100});
        EXPECT_EQ(start + (reflowable ? 3 : 1), changes()) << "during a live resize";

        host.post(OMBREL_WINDOW_DID_END_LIVE_RESIZE, &otherWindow);
        EXPECT_EQ(start + (reflowable ? 3 : 2), changes()) << "at the end of a live resize";

        // A frame set again unchanged: only the view's own notification (fixed layout).
        T().setFrame(view, {0, 0, 130, 100});
        EXPECT_EQ(start + (reflowable ? 3 : 3), changes()) << "unchanged frame";
        release(view);
    }
}

TEST_F(LifeCycle, BeforeTheLoadTheViewPostsFrameChangesAsADesktopViewDoes) {
    OmbrelView* view = make();  // fixed layout: the platform's notice and the view's own
    T().setFrame(view, {0, 0, 50, 50});
    EXPECT_EQ(2u, countOf(host.postedNames(view), OMBREL_VIEW_FRAME_DID_CHANGE));
}

TEST_F(LifeCycle, DocumentLoadedNoClearsTheResizeFlagAndSubscribesNothing) {
    OmbrelView* view = make();
    T().viewInterface->documentLoaded(view, 0);
    EXPECT_EQ(0u, host.observerCount());

    T().viewInterface->documentLoaded(view, 1);
    EXPECT_EQ(3u, host.observerCount());
    T().viewInterface->documentLoaded(view, 1);  // once more: still one subscription each
    EXPECT_EQ(3u, host.observerCount());

    host.post(OMBREL_WINDOW_WILL_START_LIVE_RESIZE);
    host.clearPosted();
    T().setFrame(view, {0, 0, 10, 10});
    EXPECT_TRUE(host.postedNames(view).empty());  // resizing
    T().viewInterface->documentLoaded(view, 0);
    EXPECT_EQ(3u, host.observerCount());
    T().setFrame(view, {0, 0, 20, 20});
    EXPECT_EQ(1u, countOf(host.postedNames(view), OMBREL_VIEW_FRAME_DID_CHANGE));
}

TEST_F(LifeCycle, StopDestroyAndReleaseEachRemoveEveryObserver) {
    for (int way = 0; way < 3; ++way) {
        SCOPED_TRACE(way);
        OmbrelView* view = loadedView({0, 0, 100, 100});
        ASSERT_EQ(3u, host.observerCount());
        if (way == 0) {
            T().webPlugInStop(view);
        } else if (way == 1) {
            T().webPlugInDestroy(view);
        } else {
            // Given up without either: the pending layout timer keeps the view, which keeps
            // observing until it ends.
            release(view);
            EXPECT_EQ(3u, host.observerCount());
            host.post(OMBREL_MOUSE_MOVED_NOTIFICATION);
            host.advance(1.0);
        }
        EXPECT_EQ(0u, host.observerCount());
        host.post(OMBREL_MOUSE_MOVED_NOTIFICATION);  // reaches nobody, freed or not
        host.post(OMBREL_WINDOW_DID_END_LIVE_RESIZE);
        if (way != 2)
            release(view);
    }
}

}  // namespace
}  // namespace ombreltest
