// Turning a range of the book into the rectangles the host paints: clipped to the current
// screen, one per kit box, mapped through the box's transform; and the small geometry around
// them (range overlap, underline strips, integer rectangles for partial redraws).
#include <algorithm>
#include <cmath>

#include "VeskU_Document.h"
#include "VeskU_GlueGlobals.h"
#include "VeskU_Reader.h"
#include "VeskU_Strings.h"

// Turns ranges of kit locations into boxes in screen coordinates. The overloads that start from
// the current selection or from two page positions both end in the one that takes two locations,
// which cuts the range to the screen, asks the renderer for its rectangles and adds one box for
// each that has a width. Only the page-position overload empties the list first; the others add to
// what the caller passes. VeskU_GlobalLock is held around the kit calls and is taken again by
// functions called under it, so it has to be re-enterable on one thread.
uint32_t g_HTMLDefaultHighLightColor = 0x99CBF9CB;
uint32_t g_HTMLDefaultFindHighlightColor = 0x99FF8000;
uint32_t g_HTMLDefaultFindAllHighlightColor = 0x99FFFF00;

void AddToUniqueBoxes(const std::vector<VeskU_BoundingBox>& boxes, VeskU_UniqueRects& rects) {
    for (const VeskU_BoundingBox& box : boxes) {
        // Each edge is truncated by itself, the far ones from the full sum: x 10.9 with width 5.3
        // gives 10 and 16, where truncating the width first would give 15.
        const int x0 = static_cast<int>(box.m_x);
        const int y0 = static_cast<int>(box.m_y);
        const int x1 = static_cast<int>(box.m_x + box.m_width);
        const int y1 = static_cast<int>(box.m_y + box.m_height);
        rects.insert(std::make_pair(std::make_pair(x0, y0), std::make_pair(x1, y1)));
    }
}

// Cuts the box down to a strip a tenth as thick, on the side that the rotation makes the foot of
// the text. A height of 50 at rotation 0 moves the box down by 37 and leaves 5; a width of 50 at
// rotation 1 moves it right by 8 and leaves 5.
void VeskU_MakeUnderlineStrip(VeskU_BoundingBox& box, int rotation) {
    const double w = box.m_width;
    const double h = box.m_height;
    double dx = 0.0, dy = 0.0;
    switch (rotation) {
        case 0:
            dy = h / 100 * 74;
            break;
        case 1:
            dx = w / 100 * 16;
            break;
        case 2:
            dy = h / 100 * 16;
            break;
        case 3:
            dx = w / 100 * 74;
            break;
        default:
            break;
    }
    // Called while the box still has its full width and height; one of them is cut below.
    box.SaveSize();
    box.m_x += dx;
    box.m_rawX += dx;
    box.m_y += dy;
    box.m_rawY += dy;
    if (rotation % 2 == 0)
        box.m_height = h * 10 / 100;
    else
        box.m_width = w * 10 / 100;
}

// Treats the two ends differently: with a at 10..20, a range b of 20..30 does not overlap, while
// 5..10 does. Both ranges must already be in book order.
bool VeskU_Reader::DoLocationRangesOverlap(const dp::ref<dpdoc::Location>& a1,
                                           const dp::ref<dpdoc::Location>& a2,
                                           const dp::ref<dpdoc::Location>& b1,
                                           const dp::ref<dpdoc::Location>& b2, bool* bStartsInA,
                                           bool* bEndsAtOrAfterA) {
    if (bStartsInA)
        *bStartsInA = false;
    if (bEndsAtOrAfterA)
        *bEndsAtOrAfterA = false;
    if (!a1 || !a2 || !b1 || !b2)
        return false;
    VeskU_GlobalLock lock;
    // The flags are set even when the result is false, and this one only says that b does not
    // begin before a: with a at 10..20 it is also true for b at 25..30. Read it together with the
    // result.
    if (bStartsInA)
        *bStartsInA = a1->compare(b1) <= 0;
    if (bEndsAtOrAfterA)
        *bEndsAtOrAfterA = a2->compare(b2) <= 0;
    return b1->compare(a2) < 0 && a1->compare(b2) <= 0;
}

// Appends to boxes and returns true if at least one was added. An empty or reversed range, or one
// that misses the screen, adds nothing.
bool VeskU_Reader::GetBoundingBoxes(const dp::ref<dpdoc::Location>& start,
                                    const dp::ref<dpdoc::Location>& end,
                                    std::vector<VeskU_BoundingBox>& boxes, unsigned long color,
                                    VeskU_BoundingBox::BoxStyle style, const std::string& ownerId) {
    if (!loaded() || !start || !end)
        return false;
    const bool reflowable = IsReflowable();
    if (color == 0)
        color = g_HTMLDefaultHighLightColor;
    VeskU_GlobalLock lock;
    if (start->compare(end) >= 0)
        return false;
    dp::ref<dpdoc::Location> screenBeginning = m_pRenderer->getScreenBeginning();
    dp::ref<dpdoc::Location> screenEnd = m_pRenderer->getScreenEnd();
    bool startOnScreen = false, endBeyondScreen = false;
    if (!screenBeginning || !screenEnd ||
        !DoLocationRangesOverlap(screenBeginning, screenEnd, start, end, &startOnScreen,
                                 &endBeyondScreen))
        return false;
    // Each end is replaced by the screen's own when it lies outside: a range of 50..150 on a
    // screen of 100..200 is asked for as 100..150.
    dpdoc::RangeInfo* range = m_pRenderer->getRangeInfo(startOnScreen ? start : screenBeginning,
                                                        endBeyondScreen ? screenEnd : end);
    if (!range)
        return false;
    bool any = false;
    const int count = range->getBoxCount();
    for (int i = 0; i < count; ++i) {
        dpdoc::Rectangle rect;
        range->getBox(i, true, &rect);
        if (rect.x1 - rect.x0 == 0)
            continue;
        dpdoc::Matrix m;
        range->getBoxTransform(i, &m);
        // Two opposite corners are enough for quarter turns, but a turn can swap them, hence the
        // min and max below. With a=0, b=1, c=-1, d=0, e=600, f=0, the rectangle (10,20)-(110,40)
        // maps to (580,10) and (560,110), a box 20 wide and 100 high.
        const double ax = m.a * rect.x0 + m.c * rect.y0 + m.e;
        const double ay = m.b * rect.x0 + m.d * rect.y0 + m.f;
        const double bx = m.a * rect.x1 + m.c * rect.y1 + m.e;
        const double by = m.b * rect.x1 + m.d * rect.y1 + m.f;
        const double x1 = std::min(ax, bx), x2 = std::max(ax, bx);
        const double y1 = std::min(ay, by), y2 = std::max(ay, by);
        VeskU_BoundingBox box(x1, y1, x2 - x1, y2 - y1, m_rotation,
                              VeskU_AffineTransform{m.a, m.b, m.c, m.d, m.e, m.f},
                              g_HTMLDefaultFindHighlightColor, VeskU_BoundingBox::kBoxStyleSolid);
        // The raw position stays in the coordinates from before the transform.
        box.m_rawX = rect.x0;
        box.m_rawY = reflowable ? rect.y0 : rect.y1;
        box.m_color = color;
        box.m_style = style;
        box.m_ownerId = ownerId;
        // Marks an end that was cut by the screen, so that it is not taken for the real end of the
        // range.
        if (i == 0)
            box.m_noBeginSpot = !startOnScreen;
        if (i == count - 1)
            box.m_noEndSpot = endBeyondScreen;
        boxes.push_back(box);
        any = true;
    }
    // A plain pointer that is released by hand, so an early return added to the loop would leak
    // it.
    range->release();
    return any;
}

bool VeskU_Reader::GetBoundingBoxes(std::vector<VeskU_BoundingBox>& boxes, unsigned long color,
                                    VeskU_BoundingBox::BoxStyle style, const std::string& ownerId) {
    if (!m_selectionStart || !m_selectionEnd)
        return false;
    return GetBoundingBoxes(m_selectionStart, m_selectionEnd, boxes, color, style, ownerId);
}

bool VeskU_Reader::GetBoundingBoxes(const VeskU_PagePositionEx& start,
                                    const VeskU_PagePositionEx& end,
                                    std::vector<VeskU_BoundingBox>& boxes, unsigned long color,
                                    VeskU_BoundingBox::BoxStyle style, const std::string& ownerId) {
    // Emptied before the positions are looked up, so a failed call leaves no old boxes behind.
    boxes.clear();
    dp::ref<dpdoc::Location> from, to;
    if (!kitLocations(start, end, from, to))
        return false;
    return GetBoundingBoxes(from, to, boxes, color, style, ownerId);
}

bool VeskU_Reader::kitLocations(const VeskU_PagePositionEx& start, const VeskU_PagePositionEx& end,
                                dp::ref<dpdoc::Location>& from, dp::ref<dpdoc::Location>& to) {
    // Without the view's book a position would look for another reader's.
    if (!loaded())
        return false;
    // On false one of the two may still have been set; use them only on true.
    VeskU_GlobalLock lock;
    from = start.GetRmsdkLocation(m_pDocument);
    to = end.GetRmsdkLocation(m_pDocument);
    return from && to;
}

bool VeskU_Reader::GetSelectionBoundingBoxes(std::vector<VeskU_BoundingBox>& boxes) {
    return GetBoundingBoxes(boxes, VeskU_GetSelectionColor(), VeskU_BoundingBox::kBoxStyleSolid,
                            std::string());
}
