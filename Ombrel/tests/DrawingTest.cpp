// Page images composed with the four highlight layers and drawn into the host's target, pixels
// read back.
#include <png.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

#include "TestSupport.h"
#include "ViewFixture.h"

namespace ombreltest {
namespace {

// Paints views into memory targets and compares the pixels with values worked out separately in
// floating point. The order matters: a test fills NextScript() first, then creates the view whose
// document answers from it, pushes a page through the view interface, paints, and reads the
// target. View and paint rectangles count y from the bottom, while target rows and highlight boxes
// count from the top, so many expected ranges are mirrored. Further tests cover when a page is
// composed again, which input is refused, and pushes arriving from another thread.
const uint32_t kUntouched = 0xFF123456;
// The three colour channels are equal, so any difference between them in a painted pixel comes
// from a highlight colour.
const uint32_t kPage = Argb(0xFF, 0xC0, 0xC0, 0xC0);

// A page image of one colour, or of two colours split at column splitX.
struct Page {
    // A negative splitX means one colour throughout. With width 20 and splitX 10, columns 0 to 9
    // take left and 10 to 19 take right.
    Page(int w, int h, uint32_t left, uint32_t right = 0, int splitX = -1)
        : width(w), height(h), pixels(static_cast<size_t>(w) * h) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                pixels[static_cast<size_t>(y) * w + x] =
                    (splitX >= 0 && x >= splitX) ? right : left;
    }
    // The result points into this Page and copies nothing, so the Page has to live, with its pixel
    // vector unresized, for as long as the image is read. Rows are packed without padding, at
    // width * 4 bytes.
    const OmbrelImage* image() {
        described = {width, height, static_cast<size_t>(width) * 4,
                     reinterpret_cast<const uint8_t*>(pixels.data())};
        return &described;
    }
    int width, height;
    std::vector<uint32_t> pixels;
    OmbrelImage described{};
};

// Without a colour the flag is 0 and the colour is left zeroed, which tells the view to take the
// layer's colour instead.
OmbrelHighlightBox box(OmbrelRect r, std::optional<OmbrelColor> color = std::nullopt,
                       int style = 0) {
    return {r, color.value_or(OmbrelColor{0, 0, 0, 0}), color ? 1 : 0, style};
}

// Plus-Darker of a colour over a destination pixel, from the formula in floating point.
uint32_t plusDarker(uint32_t d, OmbrelColor c) {
    // The colour is premultiplied and ordered blue, green, red, alpha to match the pixel's bytes
    // from the lowest up. Each channel becomes max(0, d + s - 1), alpha included. Opaque blue over
    // kPage gives 0xFF0000C0: blue stays at 0xC0, red and green fall below 0 and are clamped, and
    // alpha stays full.
    double a = c.alpha;
    double s[4] = {c.blue * a, c.green * a, c.red * a, a};
    uint32_t out = 0;
    for (int i = 0; i < 4; ++i) {
        double dv = ((d >> (8 * i)) & 0xFF) / 255.0;
        double v = std::max(0.0, 1.0 - ((1.0 - dv) + (1.0 - s[i])));
        out |= static_cast<uint32_t>(std::lround(v * 255.0)) << (8 * i);
    }
    return out;
}

// Destination-Over of a source pixel under a destination pixel, in floating point.
uint32_t destinationOver(uint32_t d, uint32_t s) {
    // The source fills only what the destination's alpha leaves open. With a destination of
    // 0x66272700 over kPage, keep is 0.6: red and green become 39 + 115.2, or 0x9A, blue becomes
    // 0x73 and alpha reaches 0xFF. An opaque destination comes back unchanged.
    double keep = 1.0 - (d >> 24) / 255.0;
    uint32_t out = 0;
    for (int i = 0; i < 4; ++i) {
        double v = ((d >> (8 * i)) & 0xFF) + ((s >> (8 * i)) & 0xFF) * keep;
        // The clamp keeps a sum above 255 from spilling into the next channel's bits. It is
        // written 255L because std::min needs both arguments to have the type lround returns.
        out |= static_cast<uint32_t>(std::min(255L, std::lround(v))) << (8 * i);
    }
    return out;
}

// Replaces the alpha instead of scaling it: a colour with alpha 0.9 comes out at 0.4, not 0.36.
OmbrelColor at04(OmbrelColor c) {
    return {c.red, c.green, c.blue, 0.4f};
}

class Drawing : public ViewTest {
  protected:
    // Uses the same table a document is given, so the page takes the path it would take from a
    // real document. A null image is passed on as it is.
    void push(OmbrelView* view, const OmbrelImage* image) {
        T().viewInterface->drawImage(view, image);
    }
    // A fresh target of the view's size with the whole view painted into it.
    Target paintAll(OmbrelView* view) {
        // The target starts out filled with kUntouched, so a pixel the view skipped can be told
        // from one it painted.
        OmbrelRect f = T().frame(view);
        Target target(static_cast<int>(f.width), static_cast<int>(f.height), kUntouched);
        host.paint(view, target, {0, 0, f.width, f.height});
        return target;
    }
};

TEST_F(Drawing, BeforeAnyImageNothingIsPaintedButTheDocumentHearsOfIt) {
    OmbrelView* view = loadedView({0, 0, 50, 40});
    Target target = paintAll(view);
    EXPECT_TRUE(target.allEqual(0, 0, 50, 40, kUntouched));
    EXPECT_EQ(1u, LastDocument()->count("viewFinishedDrawing"));
    // With no page there is nothing to compose, so the document is not asked for its boxes.
    EXPECT_EQ(0u, LastDocument()->count("selectionBoxes"));
}

TEST_F(Drawing, TheFourLayersComeInOrderWithTheirColours) {
    // The alphas 0.6 and 0.9 differ from 0.4 and from 1, so a pixel shows whether a colour was
    // used as given or with its alpha replaced.
    const OmbrelColor findAll{1.0f, 1.0f, 0.0f, 1.0f}, find{1.0f, 0.5f, 0.0f, 1.0f};
    const OmbrelColor selection{0.2f, 0.4f, 1.0f, 0.6f}, own{0.0f, 0.8f, 0.4f, 0.9f};
    DocumentScript& s = NextScript();
    // Boxes in view units from the top, each in its own 20-unit column but the overlap.
    s.findAllResultsBoxes = {{box({0, 0, 10, 10}), box({100, 0, 10, 10})}};
    // The same colour with two styles: in this layer style 0 replaces the alpha by 0.4 and style 3
    // keeps it. The selection layer below keeps it even for style 0.
    s.findResultsBoxes = {{box({20, 0, 10, 10}, own, 0), box({40, 0, 10, 10}, own, 3)}};
    s.underlineBoxes = {{box({60, 0, 10, 10})}};
    s.selectionBoxes = {{box({80, 0, 10, 10}, own, 0), box({100, 0, 10, 10})}};
    s.findAllResultsColor = findAll;
    s.findResultsColor = find;
    s.selectionColor = selection;
    OmbrelView* view = loadedView({0, 0, 200, 100});
    Page page(200, 100, kPage);
    push(view, page.image());
    Target target = paintAll(view);

    RecordingDocument* doc = LastDocument();
    // Keeps just the questions about boxes and colours, in the order asked, which is also the
    // order the layers are painted in. selectionColor is expected twice because the underline
    // layer borrows it.
    std::vector<std::string> asked;
    for (const std::string& c : doc->calls) {
        if (c.find("Boxes") != std::string::npos || c.find("Color") != std::string::npos)
            asked.push_back(c);
    }
    EXPECT_EQ((std::vector<std::string>{"findAllResultsBoxes", "findAllResultsColor",
                                        "findResultsBoxes", "findResultsColor", "underlineBoxes",
                                        "selectionColor", "selectionBoxes", "selectionColor"}),
              asked);

    // Each x is the middle of a 10-pixel box. In the overlap at 105, find-all leaves 0x66272700,
    // the page beneath turns that into 0xFF9A9A73, and the selection colour at its own alpha of
    // 0.6 darkens it to 0x9900000D.
    struct Case {
        const char* name;
        int x;
        uint32_t expected;
    } cases[] = {
        {"find-all, no colour: the layer's at 0.4", 5, plusDarker(kPage, at04(findAll))},
        {"find, style 0: its own at 0.4", 25, plusDarker(kPage, at04(own))},
        {"find, style 3: its own unchanged", 45, plusDarker(kPage, own)},
        {"underline: the selection colour at 0.4", 65, plusDarker(kPage, at04(selection))},
        {"selection, style 0: its own unchanged", 85, plusDarker(kPage, own)},
        // The page goes under what the first layer left translucent, then the second fills.
        {"find-all then selection over it", 105,
         plusDarker(destinationOver(plusDarker(kPage, at04(findAll)), kPage), selection)},
        {"no box", 150, kPage},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(k.expected, target.at(k.x, 5)) << k.name << std::hex << " " << target.at(k.x, 5);
        EXPECT_TRUE(target.allEqual(k.x - 5, 0, k.x + 5, 10, k.expected)) << k.name;
    }
    EXPECT_TRUE(target.allEqual(0, 10, 200, 100, kPage));
    // The colour-to-pixel path in numbers: grey C0 under yellow at 0.4 keeps 0x27 of red and
    // green, loses its blue and keeps alpha 0x66.
    EXPECT_EQ(Argb(0x66, 0x27, 0x27, 0x00), target.at(5, 5));
}

TEST_F(Drawing, MissingLayersAndMissingColoursLeaveTheirPartOut) {
    DocumentScript& s = NextScript();
    // An empty list counts as a layer with nothing to fill, while the find-all layer is not set at
    // all; neither may disturb the layers after it.
    s.findResultsBoxes = std::vector<OmbrelHighlightBox>{};  // empty array
    s.underlineBoxes = {{box({0, 0, 10, 10})}};              // no colour anywhere: stays white
    s.selectionBoxes = {{box({20, 0, 10, 10}, OmbrelColor{1, 0, 0, 1}, 0)}};
    OmbrelView* view = loadedView({0, 0, 40, 20});
    Page page(40, 20, kPage);
    push(view, page.image());
    Target target = paintAll(view);
    EXPECT_TRUE(target.allEqual(0, 0, 10, 10, kPage));  // white under Plus-Darker changes nothing
    EXPECT_EQ(plusDarker(kPage, {1, 0, 0, 1}), target.at(25, 5));
    EXPECT_TRUE(target.allEqual(0, 10, 40, 20, kPage));
}

TEST_F(Drawing, ThePageReplacesTheWhiteGroundWhereItIsClear) {
    // Copy, not laying over: a clear part of the page stays clear, a translucent one keeps its
    // own value, and a box there gets the page under it (Destination-Over) before its fill.
    NextScript().selectionBoxes = {{box({10, 0, 10, 10}, OmbrelColor{1, 1, 1, 1})}};
    OmbrelView* view = loadedView({0, 0, 20, 10});
    const uint32_t translucent = Argb(0x80, 0x40, 0x40, 0x40);
    // The left half is fully clear and the right half is half transparent, so laying the page over
    // white instead of copying it would show in both.
    Page page(20, 10, 0u, translucent, 10);
    push(view, page.image());
    Target target = paintAll(view);
    EXPECT_TRUE(target.allEqual(0, 0, 10, 10, 0u));
    // The page is put under itself here: its alpha of 0x80 keeps 0.498 of the source, so 0x40
    // becomes 64 + 31.9, or 0x60, and alpha becomes 128 + 63.7, or 0xC0. The opaque white fill
    // then changes nothing.
    uint32_t under = destinationOver(translucent, translucent);
    EXPECT_TRUE(target.allEqual(10, 0, 20, 10, plusDarker(under, {1, 1, 1, 1})));
    EXPECT_EQ(Argb(0xC0, 0x60, 0x60, 0x60), under);
}

TEST_F(Drawing, BoxesAreMirroredAgainstTheViewsHeight) {
    NextScript().selectionBoxes = {{box({0, 0, 30, 20}, OmbrelColor{0, 0, 1, 1})}};
    OmbrelView* view = loadedView({0, 0, 600, 600});
    Page page(600, 600, kPage);
    push(view, page.image());
    Target target = paintAll(view);
    // Filled at (0, 580, 30, 20) in view coordinates: the top 20 rows.
    uint32_t blue = plusDarker(kPage, {0, 0, 1, 1});
    EXPECT_TRUE(target.allEqual(0, 0, 30, 20, blue));
    EXPECT_TRUE(target.allEqual(0, 20, 30, 21, kPage));
    EXPECT_TRUE(target.allEqual(30, 0, 31, 20, kPage));

    // With a smaller page the box still mirrors against the view (600), not the page (400):
    // y 200 lands on the page's top rows, which the scale of 1.5 draws in the view's top 30.
    NextScript().selectionBoxes = {{box({0, 200, 20, 20}, OmbrelColor{0, 0, 1, 1})}};
    // The box lands at 600 - 200 - 20 = 380 from the bottom, which is the top 20 rows of a
    // 400-pixel page. Mirroring against the page would give 180 and put it near the middle.
    OmbrelView* second = loadedView({0, 0, 600, 600});
    Page small(400, 400, kPage);
    push(second, small.image());
    Target t2 = paintAll(second);
    EXPECT_TRUE(t2.allEqual(0, 0, 29, 29, blue));  // rows and columns 29, 30 blend
    EXPECT_TRUE(t2.allEqual(0, 31, 31, 600, kPage));
    EXPECT_TRUE(t2.allEqual(31, 0, 600, 600, kPage));
}

TEST_F(Drawing, AFixedPageIsScaledIntoTheLowerLeft) {
    OmbrelView* view = loadedView({0, 0, 800, 600});
    const uint32_t red = Argb(0xFF, 0xFF, 0, 0), blue = Argb(0xFF, 0, 0, 0xFF);
    // The scale is the smaller of 800 / 400 and 600 / 400, so the page keeps its proportions and
    // columns from 600 on stay unpainted. The colour change at column 200 moves to 300, and the
    // checks leave a margin around it for blending.
    Page page(400, 400, red, blue, 200);
    push(view, page.image());
    Target target = paintAll(view);
    // Scale 1.5: the page covers the lower-left 600 x 600, which here is every row.
    EXPECT_TRUE(target.allEqual(0, 0, 298, 600, red));
    EXPECT_TRUE(target.allEqual(302, 0, 600, 600, blue));
    EXPECT_TRUE(target.allEqual(600, 0, 800, 600, kUntouched));
    uint32_t seam = target.at(299, 300);  // bilinear between the halves
    EXPECT_NE(red, seam);
    EXPECT_NE(blue, seam);

    // Repainting a part touches only that part.
    Target part(800, 600, kUntouched);
    // The rectangle counts y from the bottom: 100 to 150 there is rows 450 to 500 of the 600-row
    // target.
    host.paint(view, part, {100, 100, 50, 50});
    EXPECT_TRUE(part.allEqual(100, 450, 150, 500, red));
    EXPECT_TRUE(part.allEqual(0, 0, 800, 450, kUntouched));
    EXPECT_TRUE(part.allEqual(150, 450, 800, 500, kUntouched));
}

TEST_F(Drawing, AReflowablePageIsDrawnAtItsOwnScaleAndRecomposedEveryTime) {
    NextScript().reflowable = true;
    NextScript().selectionBoxes = std::vector<OmbrelHighlightBox>{};
    OmbrelView* view = loadedView({0, 0, 800, 600});
    Page page(400, 400, kPage);
    push(view, page.image());
    Target target(800, 600, kUntouched);
    for (int i = 0; i < 3; ++i) host.paint(view, target, {0, 0, 800, 600});
    // Drawn one to one from the lower left, the 400 x 400 page covers rows 200 to 599, where a
    // fixed page would have been enlarged to 600 x 600.
    EXPECT_TRUE(target.allEqual(0, 200, 400, 600, kPage));
    EXPECT_TRUE(target.allEqual(0, 0, 800, 200, kUntouched));
    EXPECT_TRUE(target.allEqual(400, 200, 800, 600, kUntouched));
    // One question for each of the three repaints, although nothing changed between them; the
    // count of box requests stands for the number of compositions.
    EXPECT_EQ(3u, LastDocument()->count("selectionBoxes"));
}

TEST_F(Drawing, AFixedPageIsRecomposedOnlyAfterAChange) {
    NextScript().selectionBoxes = std::vector<OmbrelHighlightBox>{};
    OmbrelView* view = loadedView({0, 0, 100, 100});
    Page page(100, 100, kPage);
    push(view, page.image());
    // Pushing a page is enough to mark the view for redrawing, and the repaint that composes it
    // clears the mark.
    EXPECT_EQ(1, T().needsRedraw(view));
    Target target = paintAll(view);
    host.paint(view, target, {0, 0, 100, 100});
    RecordingDocument* doc = LastDocument();
    EXPECT_EQ(1u, doc->count("selectionBoxes"));
    EXPECT_EQ(0, T().needsRedraw(view));

    for (int flag : {1, 0}) {  // either flag asks for an update
        int requests = host.displayRequests;
        T().viewInterface->setNeedsHighlightUpdate(view, flag);
        EXPECT_EQ(1, T().needsRedraw(view));
        EXPECT_EQ(requests + 1, host.displayRequests);
        host.paint(view, target, {0, 0, 100, 100});
        EXPECT_EQ(0, T().needsRedraw(view));
    }
    // One composition for the pushed page and one for each of the two update requests. The second
    // repaint of the unchanged page reused the first composition.
    EXPECT_EQ(3u, doc->count("selectionBoxes"));
    EXPECT_EQ(4u, doc->count("viewFinishedDrawing"));  // after every repaint
}

TEST_F(Drawing, TheRedrawCounterGoesDownToZeroAndNoFurther) {
    OmbrelView* view = make();
    // A decrement asks for a repaint only when the counter is still above zero afterwards: going
    // from 2 to 1 requests one, while 1 to 0 and the ignored decrement at 0 request none.
    struct Case {
        int start;
        int after;
        int requests;
    } cases[] = {{0, 0, 0}, {1, 0, 0}, {2, 1, 1}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.start);
        while (T().needsRedraw(view)) T().decrimentNeedsRedraw(view);
        for (int i = 0; i < k.start; ++i) T().incrimentNeedsRedraw(view);
        // Read after the increments, so that just the single decrement below is measured.
        int requests = host.displayRequests;
        T().decrimentNeedsRedraw(view);
        EXPECT_EQ(k.requests, host.displayRequests - requests);
        // What remains is counted by decrementing until needsRedraw answers 0.
        int left = 0;
        while (T().needsRedraw(view)) {
            T().decrimentNeedsRedraw(view);
            ++left;
        }
        EXPECT_EQ(k.after, left);
    }
}

TEST_F(Drawing, APageOfANewSizeIsComposedAtThatSize) {
    OmbrelView* view = loadedView({0, 0, 400, 400});
    Page first(400, 400, kPage);
    push(view, first.image());
    Target target = paintAll(view);
    EXPECT_TRUE(target.allEqual(0, 0, 400, 400, kPage));

    const uint32_t green = Argb(0xFF, 0, 0xFF, 0);
    Page second(200, 100, green);  // scale 2: 400 x 200 at the bottom
    push(view, second.image());
    Target t2 = paintAll(view);
    // Scale 2 comes from the width, 400 / 200, as the height would allow 4. The enlarged page is
    // 200 high and sits in the lower half, so rows 0 to 199 stay as they were.
    EXPECT_TRUE(t2.allEqual(0, 200, 400, 400, green));
    EXPECT_TRUE(t2.allEqual(0, 0, 400, 200, kUntouched));

    // No page at all: nothing is drawn.
    push(view, nullptr);
    // A null image takes the current page away, unlike a malformed one, which is refused and
    // leaves the page in place.
    Target t3 = paintAll(view);
    EXPECT_TRUE(t3.allEqual(0, 0, 400, 400, kUntouched));
}

TEST_F(Drawing, ThePageIsCopiedWhenPushed) {
    OmbrelView* view = loadedView({0, 0, 10, 10});
    Page page(10, 10, kPage);
    push(view, page.image());
    // Overwritten after the push but before the first paint: a view that had kept the pointer
    // would now draw clear pixels.
    std::fill(page.pixels.begin(), page.pixels.end(), 0u);
    Target target = paintAll(view);
    EXPECT_TRUE(target.allEqual(0, 0, 10, 10, kPage));
}

TEST_F(Drawing, HostilePagesAndTargetsAreRefusedAndKeepWhatWasShown) {
    OmbrelView* view = loadedView({0, 0, 10, 10});
    Page page(10, 10, kPage);
    push(view, page.image());
    int requests = host.displayRequests;
    std::vector<uint32_t> pixels(100);
    // Each entry breaks one rule: a stride of 39 where 10 pixels need 40, a width of 0, a side one
    // above the limit with a matching stride, and no pixels. The buffer holds 100 pixels, so the
    // oversized image has to be refused before its row is read.
    const OmbrelImage bad[] = {
        {10, 10, 39, reinterpret_cast<uint8_t*>(pixels.data())},  // stride too short
        {0, 10, 40, reinterpret_cast<uint8_t*>(pixels.data())},
        {OMBREL_MAX_IMAGE_SIDE + 1, 1, 4u * (OMBREL_MAX_IMAGE_SIDE + 1),
         reinterpret_cast<uint8_t*>(pixels.data())},
        {10, 10, 40, nullptr},
    };
    for (const OmbrelImage& image : bad) push(view, &image);
    EXPECT_EQ(4u, host.logLines.size());
    EXPECT_NE(std::string::npos, host.logLines[0].find("page image refused")) << host.logLines[0];
    // A refused page requests no repaint, because what is shown has not changed.
    EXPECT_EQ(requests, host.displayRequests);
    Target target = paintAll(view);
    EXPECT_TRUE(target.allEqual(0, 0, 10, 10, kPage));

    // A stride of 12 bytes cannot hold a row of 10 four-byte pixels, so the surface has to be
    // refused before anything is written through it.
    OmbrelSurface broken{10, 10, 12, target.surface().pixels};
    size_t finished = LastDocument()->count("viewFinishedDrawing");
    T().drawRect(view, {0, 0, 10, 10}, &broken);
    T().drawRect(view, {0, 0, 10, 10}, nullptr);
    // The document is told of the end of drawing even when the surface was refused or null. Both
    // refusals are logged too, which takes the four lines from the bad pages to six.
    EXPECT_EQ(finished + 2, LastDocument()->count("viewFinishedDrawing"));
    EXPECT_EQ(6u, host.logLines.size());

    // Boxes with bounds that mean nothing fill nothing.
    NextScript().selectionBoxes = {{box({std::nan(""), 0, 5, 5}, OmbrelColor{0, 0, 0, 1}),
                                    box({0, 0, -5, 5}, OmbrelColor{0, 0, 0, 1}),
                                    box({-1e300, -1e300, 1e300, 1e300}, OmbrelColor{0, 0, 0, 1})}};
    OmbrelView* second = loadedView({0, 0, 10, 10});
    push(second, page.image());
    Target t2 = paintAll(second);
    EXPECT_TRUE(t2.allEqual(0, 0, 10, 10, kPage));
}

TEST_F(Drawing, TheDocumentMayPushAPageFromAnotherThreadWhenToldOfARepaint) {
    OmbrelView* view = loadedView({0, 0, 64, 64});
    Page page(64, 64, kPage);
    // The lock is given up before viewFinishedDrawing: a push from another thread gets through.
    LastDocument()->onFinishedDrawing = [&](RecordingDocument&) {
        // Joining inside the callback makes the repaint wait for the push. If the view still held
        // its lock here, the two would wait for each other and the test would hang instead of
        // failing.
        std::thread pusher([&] { push(view, page.image()); });
        pusher.join();
    };
    Target target = paintAll(view);
    // Cleared so that the second repaint draws the page pushed during the first one without
    // pushing again, and so that no callback holding references to these locals is left behind.
    LastDocument()->onFinishedDrawing = nullptr;
    host.paint(view, target, {0, 0, 64, 64});
    EXPECT_TRUE(target.allEqual(0, 0, 64, 64, kPage));
}

TEST_F(Drawing, PushesFromAnotherThreadMeetRepaintsSafely) {
    NextScript().selectionBoxes = {{box({0, 0, 8, 8}, OmbrelColor{1, 0, 0, 1})}};
    OmbrelView* view = loadedView({0, 0, 64, 64});
    // The two sizes make the composition change its dimensions while repaints are running.
    Page a(64, 64, kPage), b(32, 32, Argb(0xFF, 0, 0, 0xFF));
    std::atomic<bool> done{false};
    std::thread pusher([&] {
        for (int i = 0; i < 300; ++i) {
            push(view, i % 2 ? a.image() : b.image());
            T().viewInterface->setNeedsHighlightUpdate(view, 1);
            // Lowers the redraw counter from this thread as well, so it is changed from both sides
            // along with the page.
            T().decrimentNeedsRedraw(view);
        }
        done = true;
    });
    Target target(64, 64, kUntouched);
    // Paints at least 50 times and goes on until the pusher is done, so that repaints and pushes
    // overlap whichever thread is faster.
    for (int i = 0; i < 50 || !done; ++i) {
        host.paint(view, target, {0, 0, 64, 64});
        std::this_thread::yield();
    }
    pusher.join();
    // Pushed again after the join, so the page shown at the end is known. The pixel checked at
    // (40, 40) lies outside the 8 x 8 selection box.
    push(view, a.image());
    host.paint(view, target, {0, 0, 64, 64});
    EXPECT_EQ(kPage, target.at(40, 40));
}

TEST_F(Drawing, APaintedViewCanBeWrittenAsPng) {
    NextScript().selectionBoxes = {{box({0, 0, 4, 4}, OmbrelColor{1, 0, 0, 0.5f}, 0)}};
    OmbrelView* view = loadedView({0, 0, 16, 8});
    Page page(16, 8, Argb(0xFF, 0xFF, 0xFF, 0xFF));
    push(view, page.image());
    Target target = paintAll(view);
    std::string path = qztest::MakeTempDir("png") + "/view.png";
    ASSERT_TRUE(target.writePng(path));

    png_image image{};
    // libpng's simplified reader requires the version to be set before the read begins. The output
    // format is chosen after the header has been read and before PNG_IMAGE_SIZE, which depends on
    // it.
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, path.c_str())) << image.message;
    image.format = PNG_FORMAT_RGBA;
    ASSERT_EQ(16u, image.width);
    ASSERT_EQ(8u, image.height);
    std::vector<uint8_t> rgba(PNG_IMAGE_SIZE(image));
    // The null background is allowed because RGBA output keeps its alpha, and a row stride of 0
    // stands for tightly packed rows, which the pixel offsets below rely on.
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) << image.message;
    // The selection box: white under red at 0.5 by Plus-Darker leaves premultiplied
    // (128, 0, 0, 128), straight red at half alpha. The rest is white.
    const uint8_t* boxPixel = &rgba[(1 * 16 + 1) * 4];
    // PNG stores straight alpha, so the premultiplied red of 128 is divided by its alpha of 128
    // and comes back as 255.
    EXPECT_EQ(255, boxPixel[0]);
    EXPECT_EQ(0, boxPixel[1]);
    EXPECT_EQ(0, boxPixel[2]);
    EXPECT_EQ(128, boxPixel[3]);
    // Row 6, column 10, well outside the 4 x 4 box in the top left corner.
    const uint8_t* plain = &rgba[(6 * 16 + 10) * 4];
    EXPECT_EQ((std::vector<uint8_t>{255, 255, 255, 255}), std::vector<uint8_t>(plain, plain + 4));
}

}  // namespace
}  // namespace ombreltest
