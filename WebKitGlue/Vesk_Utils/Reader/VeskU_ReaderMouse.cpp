// What the host's pointer events mean to the view: presses counted as single, double and triple
// clicks, the selection gesture, the hover over notes, the pointer's shape, the events the kit
// gets, and the end-of-click news for the host (deferred one interval after a double click, so
// that a third press can still make it a triple click).
#include <cstdlib>

#include "VeskP_Desktop.h"
#include "VeskP_IPlatformProvider.h"
#include "VeskP_SystemInfo.h"
#include "VeskU_Document.h"
#include "VeskU_GlueGlobals.h"
#include "VeskU_Reader.h"

namespace {
// A repeated press is nearer than this to the last one on both axes.
const int kDoubleClickDistance = 4;
const int kNoteCursor = 4;
const int kTurnedTextCursor = 21;
// The selected text handed to the host with a click (bytes).
const unsigned long kClickedTextBytes = 40;

// All four edges count as inside: with left 0 and right 100, both x = 0 and x = 100 pass.
bool inside(const VeskU_CoordinatesInfo& point, const VeskU_RectangleInfo& rect) {
    return rect.left <= point.x && point.x <= rect.right && rect.top <= point.y &&
           point.y <= rect.bottom;
}

}  // namespace

// Counts presses by time and distance from the last one. With an interval of 500 ms, presses in
// one place at 0, 200 and 400 ms count 1, 2 and 3. The third leaves no time stamp, so a fourth at
// 600 ms counts 1 again. On either axis a difference of 3 still passes and 4 does not.
void VeskU_Reader::HandleMouseLButtonDown(const VeskU_CoordinatesInfo& point,
                                          unsigned int modifiers) {
    unsigned long count = 1;
    if (m_lastClickTime != -1) {
        const int64_t elapsed = VeskP_GetTimestampInMs() - m_lastClickTime;
        // The stamp serves one comparison only; HandleMouseLClick sets a new one after a single or
        // double press.
        m_lastClickTime = -1;
        if (elapsed <= static_cast<int64_t>(VeskP_GetDoubleClickTimeInMs()) &&
            std::abs(static_cast<long>(point.x) - m_lastClickPoint.x) < kDoubleClickDistance &&
            std::abs(static_cast<long>(point.y) - m_lastClickPoint.y) < kDoubleClickDistance)
            count = m_clickCount == 1 ? 2 : 3;
    }
    HandleMouseLClick(count, point);
    // Comes after HandleMouseLClick, because the choice made here reads the selection state that
    // the press may have changed.
    SetCursorOrCallRMSDKMouseEvent(point, modifiers, VeskU_ReaderMouseEvent::kDown);
}

void VeskU_Reader::HandleMouseLClick(unsigned long clickCount, const VeskU_CoordinatesInfo& point) {
    m_clickCount = clickCount;
    if (MouseSelectionStart(point)) {
        // Counting starts again so that HandleMouseMove can pass over the first move of the new
        // gesture.
        m_mouseMoveCount = 0;
        InvalidateAndRedrawWebKitArea(true);
    }
    if (clickCount == 1 || clickCount == 2) {
        m_lastClickPoint = point;
        m_lastClickTime = VeskP_GetTimestampInMs();
    }
    if (clickCount == 2)
        return;
    // A single or triple press drops the double click's pending news.
    CancelOperation(&m_doubleClickMenuOperation);
}

// Carries the selection gesture on, then settles the pointer's shape, then the hover over notes,
// and redraws at most once for all of it.
void VeskU_Reader::HandleMouseMove(const VeskU_CoordinatesInfo& point,
                                   const VeskU_RectangleInfo& visibleRect, unsigned int modifiers,
                                   bool leftButtonDown) {
    ++m_mouseMoveCount;
    bool changed = false;
    if (m_bMouseSelecting) {
        if (!leftButtonDown) {
            // The release went elsewhere: the drag ends here.
            changed = MouseSelectionEnd(point);
        } else if (m_mouseMoveCount > 1) {
            // The first move after the press brings the count to 1 and is passed over; the
            // selection follows from the second on.
            changed = MouseSelectionContinue(point, nullptr);
        }
    }
    SetCursorOrCallRMSDKMouseEvent(point, modifiers, VeskU_ReaderMouseEvent::kMove);
    // The note call stands first in the expression so that it runs even when the selection has
    // already changed.
    if (inside(point, visibleRect))
        changed = DarkenNoteByCoordinates(point) || changed;
    if (changed)
        InvalidateAndRedrawWebKitArea(false);
}

// With a selection, a double click's news is put off and other news goes out at once. Without one,
// the kit gets a click event before the host is told.
void VeskU_Reader::HandleMouseLButtonUp(const VeskU_CoordinatesInfo& point,
                                        const VeskU_CoordinatesInfo& menuPoint,
                                        const VeskU_RectangleInfo& visibleRect,
                                        unsigned int modifiers) {
    if (!loaded())
        return;
    // Read before MouseSelectionEnd, which ends the gesture this flag stands for.
    const bool wasSelecting = m_bMouseSelecting;
    if (MouseSelectionEnd(point))
        InvalidateAndRedrawWebKitArea(true);
    bool selectionJustMade = false;
    if (GetSelection(nullptr, nullptr)) {
        if (m_clickCount == 2) {
            // The deferred operation gets no argument, so what it will report is kept in members.
            m_menuPoint = menuPoint;
            m_bMenuSelectionJustMade = wasSelecting;
            // Any earlier pending operation goes first, so only one can report.
            CancelOperation(&m_doubleClickMenuOperation);
            m_doubleClickMenuOperation = ScheduleOperation(
                VeskP_GetDoubleClickTimeInMs(), &VeskU_Reader::OnDoubleClickMenu, nullptr, false);
            return;
        }
        selectionJustMade = wasSelecting;
    } else if (inside(menuPoint, visibleRect)) {
        VeskU_ReaderMouseEvent click(VeskU_ReaderMouseEvent::kClick, modifiers, point.x, point.y);
        // The lock ends with this block, before the host is called below.
        VeskU_GlobalLock lock;
        m_pRenderer->handleEvent(&click);
    }
    OnNoteClickOrSelectionEnd(point, menuPoint, selectionJustMade, true);
}

// A right click never counts as having just made a selection: it must hit the selection or a note,
// or the selection is cleared.
void VeskU_Reader::HandleMouseRButtonUp(const VeskU_CoordinatesInfo& point,
                                        const VeskU_CoordinatesInfo& menuPoint,
                                        const VeskU_RectangleInfo& visibleRect) {
    if (inside(menuPoint, visibleRect))
        OnNoteClickOrSelectionEnd(point, menuPoint, false, false);
}

// Reports at the point of the second press, not of its release. The count is checked again because
// a later press may have changed it, and is reset only after the report, which passes it to the
// host.
bool VeskU_Reader::OnDoubleClickMenu(void*) {
    if (m_clickCount == 2) {
        OnNoteClickOrSelectionEnd(m_lastClickPoint, m_menuPoint, m_bMenuSelectionJustMade, true);
        m_clickCount = 0;
    }
    return false;
}

void VeskU_Reader::OnNoteClickOrSelectionEnd(const VeskU_CoordinatesInfo& point,
                                             const VeskU_CoordinatesInfo& menuPoint,
                                             bool selectionJustMade, bool leftButton) {
    if (!loaded())
        return;
    std::list<int> indexes;
    const bool noteClicked =
        IsNoteClicked(static_cast<unsigned long>(point.x), static_cast<unsigned long>(point.y),
                      indexes, nullptr, nullptr);
    // A selection just made counts as clicked even if the button was released outside it.
    const bool selectionClicked =
        selectionJustMade || IsSelectionClicked(static_cast<unsigned long>(point.x),
                                                static_cast<unsigned long>(point.y));
    if (!noteClicked && !selectionClicked) {
        MouseSelectionClear();
        if (m_pReaderProvider)
            m_pReaderProvider->OnNothingClicked(point, leftButton);
        return;
    }
    // These stay null and the text empty when a note was clicked with nothing selected; the host
    // gets them like that.
    dp::ref<dpdoc::Location> start, end;
    std::string text;
    if (GetSelection(&start, &end))
        m_pDocument->GetUtf8TextBetweenLocations(start, end, text, kClickedTextBytes);
    std::vector<VeskU_AnnotationItem> notes;
    GetNoteArrayWithUpdatedBoundingBoxes(indexes, notes);
    if (m_pReaderProvider)
        m_pReaderProvider->OnNoteOrSelectionClicked(menuPoint, noteClicked, selectionClicked,
                                                    leftButton, start, end, text, m_clickCount,
                                                    notes);
}

// Tries three cases in order: a selection drag, a note under the pointer, and the kit. The kit
// sees the event only when the first two do not apply.
void VeskU_Reader::SetCursorOrCallRMSDKMouseEvent(const VeskU_CoordinatesInfo& point,
                                                  unsigned int modifiers, int type) {
    dpdoc::MouseLocationInfo info;
    // Until the pointer has moved far enough, the gesture may still be a plain click, so the event
    // goes on to the cases below.
    if (m_bMouseSelecting && !MouseHasNotMovedMuchSinceSelectionStarted(point)) {
        // An odd m_rotation, such as 1 or 3, takes the turned cursor; 0 and 2 take the ordinary
        // one.
        info.cursor = m_rotation % 2 ? kTurnedTextCursor : kTextCursor;
        ReportMouseLocationInfo(info);
        return;
    }
    std::list<int> indexes;
    if (IsNoteClicked(static_cast<unsigned long>(point.x), static_cast<unsigned long>(point.y),
                      indexes, nullptr, nullptr)) {
        info.cursor = kNoteCursor;
        ReportMouseLocationInfo(info);
        return;
    }
    if (!m_pRenderer)
        return;
    VeskU_ReaderMouseEvent event(type, modifiers, point.x, point.y);
    VeskU_GlobalLock lock;
    m_pRenderer->handleEvent(&event);
}
