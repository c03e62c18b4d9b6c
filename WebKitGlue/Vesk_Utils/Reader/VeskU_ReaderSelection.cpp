// The view's one text selection: kept as two kit locations in book order around the anchor of
// the press that made it, moved by the mouse gesture, set from page positions, read, copied and
// cleared; its rectangles are recomputed for the current screen.
#include <cstdlib>

#include "VeskP_IPlatformProvider.h"
#include "VeskU_Document.h"
#include "VeskU_GlueGlobals.h"
#include "VeskU_Reader.h"
#include "VeskU_Strings.h"

namespace {
// Kit hit-test flags of the selection gestures and of the click into the selection.
const unsigned int kGestureHitFlags = 6;
const unsigned int kClickHitFlags = 2;
// How far the pointer may stray from the press before a single click becomes a drag.
const int kDragSlop = 3;
// Held as the start point until a press is accepted, so a refused press leaves no real point
// behind.
const int kNoPoint = -999999999;
}  // namespace

// Tests a square around the press: from (100,100), the point (103,97) is still near and (104,100)
// is not. With no gesture running it is true for any point.
bool VeskU_Reader::MouseHasNotMovedMuchSinceSelectionStarted(
    const VeskU_CoordinatesInfo& point) const {
    if (!m_bMouseSelecting)
        return true;
    return std::abs(static_cast<long>(m_selectionStartPoint.x) - point.x) <= kDragSlop &&
           std::abs(static_cast<long>(m_selectionStartPoint.y) - point.y) <= kDragSlop;
}

// Drops the old selection first, even if the new press is then refused because it hit no text or
// hit a note.
bool VeskU_Reader::MouseSelectionStart(const VeskU_CoordinatesInfo& point) {
    if (!loaded())
        return false;
    MouseSelectionClear();
    m_selectionStartPoint = VeskU_CoordinatesInfo{kNoPoint, kNoPoint};
    dp::ref<dpdoc::Location> location;
    {
        VeskU_GlobalLock lock;
        location = m_pRenderer->hitTest(point.x, point.y, kGestureHitFlags);
    }
    std::list<int> indexes;
    if (!location ||
        IsNoteClicked(static_cast<unsigned long>(point.x), static_cast<unsigned long>(point.y),
                      indexes, nullptr, nullptr)) {
        MouseSelectionClear();
        return false;
    }
    m_selectionStartPoint = point;
    {
        VeskU_GlobalLock lock;
        m_selectionAnchor = location;
        m_selectionStart = location;
        // With no end yet there is no selection to read or paint until the pointer moves far
        // enough.
        m_selectionEnd = nullptr;
    }
    m_bMouseSelecting = true;
    // A double or further click selects at once, since the distance test applies to single clicks.
    // m_bMouseSelecting must already be set, or the call would return straight away.
    if (m_clickCount > 1)
        MouseSelectionContinue(point, nullptr);
    return true;
}

// Returns true only when the selection was updated. The caller may pass a location; otherwise the
// one under the pointer is used.
bool VeskU_Reader::MouseSelectionContinue(const VeskU_CoordinatesInfo& point,
                                          dp::ref<dpdoc::Location> location) {
    if (!m_bMouseSelecting)
        return false;
    const bool near = MouseHasNotMovedMuchSinceSelectionStarted(point);
    VeskU_GlobalLock lock;
    // Measured from the press, not from the last move, so coming back close to it leaves the
    // selection as it was.
    if (m_clickCount <= 1 && near)
        return false;
    // Dragging on after a double click extends the selection, so the pending menu is called off.
    if (m_clickCount == 2 && !near && m_doubleClickMenuOperation)
        CancelOperation(&m_doubleClickMenuOperation);
    if (!location)
        location = m_pRenderer->hitTest(point.x, point.y, kGestureHitFlags);
    if (!location)
        return false;
    // Many moves hit the same place; stopping here saves working out the boxes again.
    if (m_lastSelectionHit && location->compare(m_lastSelectionHit) == 0)
        return false;
    m_lastSelectionHit = CopyLocation(location);
    MouseSelectionUpdateLocations(location);
    fillSelectionBoxes();
    return true;
}

bool VeskU_Reader::MouseSelectionEnd(const VeskU_CoordinatesInfo& point) {
    if (!m_bMouseSelecting)
        return false;
    // Must be read before m_bMouseSelecting is cleared, because after that the test is true for
    // any point.
    const bool near = MouseHasNotMovedMuchSinceSelectionStarted(point);
    m_bMouseSelecting = false;
    dp::ref<dpdoc::Location> location;
    {
        VeskU_GlobalLock lock;
        location = m_pRenderer ? m_pRenderer->hitTest(point.x, point.y, kGestureHitFlags) : nullptr;
    }
    // Released where there is no text: the selection stays as the last move left it.
    if (!location)
        return false;
    // A single click without a drag selects nothing.
    if (m_clickCount <= 1 && near) {
        MouseSelectionClear();
        return false;
    }
    VeskU_GlobalLock lock;
    MouseSelectionUpdateLocations(location);
    fillSelectionBoxes();
    return true;
}

// Keeps start and end in book order whichever way the drag goes: with the anchor at 50, a hit at
// 30 gives 30..50 and a later one at 70 gives 50..70. Returns true when the location lies after
// the anchor.
bool VeskU_Reader::MouseSelectionUpdateLocations(const dp::ref<dpdoc::Location>& location) {
    if (!m_selectionAnchor || !location)
        return false;
    VeskU_GlobalLock lock;
    m_selectionStart = nullptr;
    m_selectionEnd = nullptr;
    const int c = m_selectionAnchor->compare(location);
    if (c >= 0) {
        m_selectionStart = location;
        m_selectionEnd = m_selectionAnchor;
    } else {
        m_selectionStart = m_selectionAnchor;
        m_selectionEnd = location;
    }
    MouseSelectionSnapIfNecessary();
    return c < 0;
}

bool VeskU_Reader::fillSelectionBoxes() {
    // GetSelectionBoundingBoxes appends, so old boxes would pile up without this.
    m_selectionBoxes.clear();
    return GetSelectionBoundingBoxes(m_selectionBoxes);
}

// Resets the state without a redraw and tells whether both ends were set.
bool VeskU_Reader::clearSelectionState() {
    m_bMouseSelecting = false;
    const bool both = m_selectionStart && m_selectionEnd;
    VeskU_GlobalLock lock;
    m_selectionStart = nullptr;
    m_selectionEnd = nullptr;
    m_selectionAnchor = nullptr;
    m_lastSelectionHit = nullptr;
    m_selectionBoxes.clear();
    return both;
}

bool VeskU_Reader::MouseSelectionClear() {
    // Read before the boxes are cleared, so that a redraw is asked for only when something was
    // showing.
    const bool hadBoxes = !m_selectionBoxes.empty();
    const bool both = clearSelectionState();
    if (hadBoxes)
        InvalidateAndRedrawWebKitArea(true);
    return both;
}

// The ends are not put in order here, and a start at or after the end yields no boxes. The
// arguments must not refer to the view's own selection members, which are cleared before the
// copies are made.
void VeskU_Reader::MouseSelectionSet(const dp::ref<dpdoc::Location>& start,
                                     const dp::ref<dpdoc::Location>& end) {
    MouseSelectionClear();
    {
        VeskU_GlobalLock lock;
        m_selectionAnchor = CopyLocation(start);
        m_selectionStart = CopyLocation(start);
        m_selectionEnd = CopyLocation(end);
    }
    if (fillSelectionBoxes())
        InvalidateAndRedrawWebKitArea(true);
}

bool VeskU_Reader::SetSelection(const VeskU_PagePositionEx& start,
                                const VeskU_PagePositionEx& end) {
    dp::ref<dpdoc::Location> from, to;
    // If either position cannot be resolved, the current selection stays untouched.
    if (!kitLocations(start, end, from, to))
        return false;
    MouseSelectionSet(from, to);
    return true;
}

bool VeskU_Reader::MouseSelectionRefreshBoundingBoxes() {
    if (!m_selectionStart || !m_selectionEnd)
        return false;
    return fillSelectionBoxes();
}

// Gives out copies, and either pointer may be null if the caller does not need that end. Ends at
// the same place count as no selection, and the outputs are then null.
bool VeskU_Reader::GetSelection(dp::ref<dpdoc::Location>* start, dp::ref<dpdoc::Location>* end) {
    VeskU_GlobalLock lock;
    if (start)
        *start = nullptr;
    if (end)
        *end = nullptr;
    if (!m_pDocument || !m_selectionStart || !m_selectionEnd ||
        m_selectionStart->compare(m_selectionEnd) == 0)
        return false;
    if (start)
        *start = CopyLocation(m_selectionStart);
    if (end)
        *end = CopyLocation(m_selectionEnd);
    return true;
}

// The strings are left unchanged when there is no selection.
bool VeskU_Reader::GetSelectionLocations(std::string& start, std::string& end) {
    VeskU_GlobalLock lock;
    dp::ref<dpdoc::Location> s, e;
    if (!GetSelection(&s, &e) || !s || !e)
        return false;
    start = s->getBookmark().str();
    end = e->getBookmark().str();
    return true;
}

bool VeskU_Reader::GetSelectionUtf8Text(std::string& text, const dp::ref<dpdoc::Location>& start,
                                        const dp::ref<dpdoc::Location>& end,
                                        unsigned long maxBytes) {
    if (!start || !end || !m_pDocument)
        return false;
    m_pDocument->GetUtf8TextBetweenLocations(start, end, text, maxBytes);
    // True means that the text was asked for, not that any was found.
    return true;
}

bool VeskU_Reader::IsSelectionClicked(unsigned long x, unsigned long y) {
    if (!loaded())
        return false;
    VeskU_GlobalLock lock;
    dp::ref<dpdoc::Location> hit =
        m_pRenderer->hitTest(static_cast<double>(x), static_cast<double>(y), kClickHitFlags);
    dp::ref<dpdoc::Location> s, e;
    if (!hit || !GetSelection(&s, &e) || !s || !e)
        return false;
    // Both ends count as inside the selection.
    return hit->compare(s) >= 0 && hit->compare(e) <= 0;
}

bool VeskU_Reader::IsSelectionOnCurrentScreen() {
    if (!m_pRenderer)
        return false;
    VeskU_GlobalLock lock;
    dp::ref<dpdoc::Location> s, e;
    if (!GetSelection(&s, &e))
        return false;
    return DoLocationRangesOverlap(m_pRenderer->getScreenBeginning(), m_pRenderer->getScreenEnd(),
                                   s, e, nullptr, nullptr);
}

ReturnCode VeskU_Reader::CopySelectionToClipboard(bool withNotice) {
    if (!m_pDocument)
        return ReturnCode(kReturnCode_GenericErrorException, "", -1);
    dp::ref<dpdoc::Location> s, e;
    if (!GetSelection(&s, &e) || !s || !e)
        return ReturnCode(kReturnCode_NoTextSelected, "", -1);
    return m_pDocument->CopySelectionToClipboard(s, e, withNotice);
}

// The end itself still belongs to the speech: with it at 100, a location at 100 gives false and
// one at 101 gives true and sets the flag.
bool VeskU_Reader::isAtEndOfSelection(const dp::ref<dpdoc::Location>& location) {
    if (!m_pSpeechEnd || !location)
        return false;
    VeskU_GlobalLock lock;
    if (m_pSpeechEnd->compare(location) >= 0)
        return false;
    m_bSpeechEndReached = true;
    return true;
}
