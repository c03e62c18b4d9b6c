// A host that exports no document class: every view comes up without a document.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "HeadlessHost.h"

namespace ombreltest {
namespace {

// The host sets no document class here, so each call below runs with a view that has no document
// behind it, and must neither fail nor reach one.
TEST(NoDocumentClass, ViewsComeUpWithoutADocumentAndStillShowAndHide) {
    // If the symbol were exported, the view would get a document and the rest would check another
    // case.
    ASSERT_EQ(nullptr, dlsym(RTLD_DEFAULT, OMBREL_DOCUMENT_CLASS_SYMBOL));
    const OmbrelPluginTable& t = Table();
    HeadlessHost host;
    OmbrelView* view = host.createView();
    ASSERT_NE(nullptr, view);

    t.webPlugInInitialize(view);
    t.webPlugInStart(view);
    EXPECT_TRUE(host.posted.empty());
    t.viewInterface->documentLoaded(view, 1);  // a stray call: subscribes, reaches nothing
    t.viewDidHide(view);
    t.viewDidUnhide(view);
    EXPECT_EQ((std::vector<std::string>{OMBREL_READER_DID_HIDE, OMBREL_READER_DID_UNHIDE}),
              host.postedNames(view));
    // Showing starts the layout timer just for a view with a document, so none is pending here.
    EXPECT_EQ(0u, host.pendingTimers());

    t.setFrame(view, {0, 0, 20, 20});
    host.elements.push_back({{0, 0, 20, 20}, true, "reader-1"});
    OmbrelEvent click = MouseEvent(OMBREL_EVENT_RIGHT_MOUSE_DOWN, {5, 5});
    t.rightMouseDown(view, &click);
    // With no document the right click goes on to the host, although an element lies under (5, 5),
    // and no hit test is made.
    EXPECT_EQ(1u, host.responded.size());
    EXPECT_EQ(0, host.hitTests);
    OmbrelEvent swipe = SwipeEvent(1.0, 0);
    t.swipeWithEvent(view, &swipe);
    EXPECT_TRUE(host.logLines.empty());

    Target target(20, 20, 0xFF010203);
    host.paint(view, target, {0, 0, 20, 20});
    EXPECT_TRUE(target.allEqual(0, 0, 20, 20, 0xFF010203));

    t.webPlugInStop(view);
    // The stray documentLoaded call subscribed observers; stopping has to remove them even without
    // a document.
    EXPECT_EQ(0u, host.observerCount());
    t.webPlugInDestroy(view);
    t.release(view);
}

}  // namespace
}  // namespace ombreltest
