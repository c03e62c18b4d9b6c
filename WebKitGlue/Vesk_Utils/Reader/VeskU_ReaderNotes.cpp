// The book's notes on the view's screen: their rectangles (in each note's colour, underlines as
// thin strips), which notes lie under the pointer, the hover darkening, the author filter and the
// relay of the document manager's note changes to the host. The view stores no note itself.
//
// The document manager takes its own lock and then the collection's, both before g_globalCS;
// so the view never calls it while holding g_globalCS. It works on a copy of the notes taken
// before it takes the kit lock.
#include "VeskU_Document.h"
#include "VeskU_DocumentManager.h"
#include "VeskU_GlueGlobals.h"
#include "VeskU_Reader.h"
#include "VeskU_Strings.h"

namespace {
// The change codes the host hears.
const int kNoteAdded = 0;
const int kNoteModified = 1;
// These values reach the host unchanged through OnNotesChanged, so the gap after 1 has to stay.
const int kNoteRemoved = 3;
// The hover copy of a note's boxes.
const unsigned long kDarkenedColor = 0x969696;

// True only when both ends resolve; on false one of the outputs may still be set. It takes the
// lock itself, and UpdateAnnotationBoundingBoxes calls it with the lock already held, so the lock
// must be one that a thread can take twice.
bool placedAt(const VeskU_AnnotationItem& note, VeskU_Document* document,
              dp::ref<dpdoc::Location>& start, dp::ref<dpdoc::Location>& end) {
    VeskU_GlobalLock lock;
    start = note.m_startPosition.GetRmsdkLocation(document);
    end = note.m_endPosition.GetRmsdkLocation(document);
    return start && end;
}

}  // namespace

// The copy is refreshed only when this thread does not hold the kit lock; under the lock the
// caller gets the copy from the last refresh, because asking the manager then would break the lock
// order. The result refers to a member, so a later refreshing call overwrites what an earlier
// caller is still reading.
const std::vector<VeskU_AnnotationItem>& VeskU_Reader::notesCopy() {
    if (m_pDocument && !VeskU_HoldsGlobalLock()) {
        m_notesCopy.clear();
        VeskU_DocumentManager::CopyNotesForDocument(m_pDocument, m_notesCopy);
    }
    return m_notesCopy;
}

// Each end needs either a numeric position or a location string, and both must resolve in this
// book. The note leaves with its boxes filled in. The view's own m_noteBoxes are not touched here;
// they follow when the change comes back through relayNoteChange.
bool VeskU_Reader::AddNote(VeskU_AnnotationItem& note) {
    if (!loaded())
        return false;
    for (const VeskU_PagePositionEx* end : {&note.m_startPosition, &note.m_endPosition})
        if (!end->_IsNumeric() && end->m_locationString.empty())
            return false;
    dp::ref<dpdoc::Location> start, end;
    if (!placedAt(note, m_pDocument, start, end))
        return false;
    GetBoundingBoxes(start, end, note.m_boundingBoxes, VeskU_GetSelectionColor(),
                     VeskU_BoundingBox::kBoxStyleSolid, std::string());
    return VeskU_DocumentManager::AddNoteToDocument(m_pDocument, start, end, note);
}

// The stored note is looked up by ID first, since the manager wants both the new and the old
// state. An ID it does not know gives false and changes nothing.
bool VeskU_Reader::ModifyNote(VeskU_AnnotationItem& note) {
    if (!m_pDocument)
        return false;
    VeskU_AnnotationItem stored;
    if (!VeskU_DocumentManager::FindNoteForDocument(m_pDocument, note.GetID(), stored))
        return false;
    return VeskU_DocumentManager::ModifyNoteForDocument(m_pDocument, note, stored);
}

void VeskU_Reader::relayNoteChange(const VeskU_AnnotationItem* item, int change) {
    if (!loaded() || !item)
        return;
    // Boxes are only made for notes of the filter's authors; a removed one may have had some.
    if (change == kNoteRemoved || NoteSatisfiesAuthorFilter(*item)) {
        UpdateAnnotationBoundingBoxes();
        // The selection the note was made from goes.
        if (change == kNoteAdded)
            MouseSelectionClear();
        InvalidateAndRedrawWebKitArea(true);
    }
    // The host hears of the change even when the author filter hides the note and nothing was
    // redrawn.
    std::vector<std::string> ids{item->GetID()};
    if (m_pReaderProvider)
        m_pReaderProvider->OnNotesChanged(ids, change);
}

void VeskU_Reader::OnNoteAdded(const VeskU_AnnotationItem* item, const VeskU_AnnotationItem*) {
    relayNoteChange(item, kNoteAdded);
}

void VeskU_Reader::OnNoteModified(const VeskU_AnnotationItem* item, const VeskU_AnnotationItem*) {
    relayNoteChange(item, kNoteModified);
}

void VeskU_Reader::OnNoteRemoved(const VeskU_AnnotationItem* item, const VeskU_AnnotationItem*) {
    relayNoteChange(item, kNoteRemoved);
}

// Rebuilds m_noteBoxes from scratch: remember what was darkened, clear, make boxes for the notes
// that pass the filter, thin the underlines, then darken again. The result is true on each path,
// so it does not tell whether any box was made.
bool VeskU_Reader::UpdateAnnotationBoundingBoxes() {
    // Every paint rebuilds the boxes: the note under the pointer stays darkened.
    std::set<std::string> darkened;
    for (const VeskU_BoundingBox& box : m_noteBoxes)
        if (box.m_darkened)
            darkened.insert(box.m_ownerId);
    m_noteBoxes.clear();
    if (!loaded())
        return true;
    // This has to come before the lock, or notesCopy would hand back its old copy. When the caller
    // already holds the lock, as a paint may, the old copy is what gets drawn.
    const std::vector<VeskU_AnnotationItem>& notes = notesCopy();
    VeskU_GlobalLock lock;
    if (!m_pRenderer->getScreenBeginning() || !m_pRenderer->getScreenEnd())
        return true;
    for (const VeskU_AnnotationItem& note : notes) {
        if (!NoteSatisfiesAuthorFilter(note))
            continue;
        // A note that counts as both underline and solid is drawn solid; the strip style needs
        // underline alone.
        const VeskU_BoundingBox::BoxStyle style =
            VeskU_IsUnderlineAnnotation(note) && !VeskU_IsSolidAnnotation(note)
                ? VeskU_BoundingBox::kBoxStyleUnderline
                : VeskU_BoundingBox::kBoxStyleSolid;
        dp::ref<dpdoc::Location> start, end;
        if (placedAt(note, m_pDocument, start, end))
            GetBoundingBoxes(start, end, m_noteBoxes, VeskU_HexColorStringToNumber(note.getColor()),
                             style, note.GetID());
    }
    for (VeskU_BoundingBox& box : m_noteBoxes)
        if (box.m_style == VeskU_BoundingBox::kBoxStyleUnderline)
            VeskU_MakeUnderlineStrip(box, m_rotation);
    // The fresh boxes hold no darkened copy yet, so each remembered note that still has boxes gets
    // new ones. During a mouse selection DarkenNoteByIds adds none, and the darkening is lost with
    // the rebuild.
    if (!darkened.empty())
        DarkenNoteByIds(darkened);
    return true;
}

void VeskU_Reader::RefreshNotesOnCurrentPage() {
    if (loaded())
        UpdateAnnotationBoundingBoxes();
}

// Callers pass the note's own m_boundingBoxes as the output, so the clear may empty the note's
// list. Only the note's two positions may be read after it.
bool VeskU_Reader::GetNoteBoundingBoxes(VeskU_AnnotationItem& note,
                                        std::vector<VeskU_BoundingBox>& boxes) {
    boxes.clear();
    dp::ref<dpdoc::Location> start, end;
    if (!m_pDocument || !placedAt(note, m_pDocument, start, end))
        return false;
    return GetBoundingBoxes(start, end, boxes, VeskU_GetSelectionColor(),
                            VeskU_BoundingBox::kBoxStyleSolid, std::string());
}

bool VeskU_Reader::GetNoteBoundingBoxes(const std::string& noteId,
                                        std::vector<VeskU_BoundingBox>& boxes) {
    boxes.clear();
    VeskU_AnnotationItem note;
    if (!loaded() || !VeskU_DocumentManager::FindNoteForDocument(m_pDocument, noteId, note))
        return false;
    return GetNoteBoundingBoxes(note, boxes);
}

// Indexes the manager has no note for are skipped, so the result can be shorter than the list and
// must not be matched to it by position. A note that cannot be placed is still returned, with no
// boxes. Results are appended to what the caller already has.
void VeskU_Reader::GetNoteArrayWithUpdatedBoundingBoxes(std::list<int>& indexes,
                                                        std::vector<VeskU_AnnotationItem>& notes) {
    if (!m_pDocument)
        return;
    for (int index : indexes) {
        VeskU_AnnotationItem note;
        if (!VeskU_DocumentManager::GetNoteForDocument(m_pDocument, index, note))
            continue;
        GetNoteBoundingBoxes(note, note.m_boundingBoxes);
        notes.push_back(note);
    }
}

// Appends the notes whose range overlaps the screen. The author filter is not applied here, so
// notes that are not drawn are reported too.
void VeskU_Reader::GetNotesOnCurrentScreen(std::vector<VeskU_AnnotationItem>& notes,
                                           bool withBoxes) {
    if (!loaded())
        return;
    dp::ref<dpdoc::Location> beginning, end;
    {
        VeskU_GlobalLock lock;
        beginning = m_pRenderer->getScreenBeginning();
        end = m_pRenderer->getScreenEnd();
    }
    // The loop walks the member that notesCopy returns, so nothing called inside it may refresh
    // that copy.
    for (const VeskU_AnnotationItem& note : notesCopy()) {
        dp::ref<dpdoc::Location> start, finish;
        if (!placedAt(note, m_pDocument, start, finish) ||
            !DoLocationRangesOverlap(beginning, end, start, finish, nullptr, nullptr))
            continue;
        notes.push_back(note);
        if (withBoxes) {
            // The boxes stored with the note are dropped in the returned copy and made afresh for
            // the present screen.
            notes.back().m_boundingBoxes.clear();
            GetBoundingBoxes(start, finish, notes.back().m_boundingBoxes, VeskU_GetSelectionColor(),
                             VeskU_BoundingBox::kBoxStyleSolid, std::string());
        }
    }
}

bool VeskU_Reader::GetNoteIdsByCoordinates(const VeskU_CoordinatesInfo& point,
                                           std::set<std::string>& ids) {
    ids.clear();
    // The pointer never waits for the kit: another thread's long kit call must not stall it.
    QZUtil::AutoScopedCriticalSection lock(g_globalCS, true);
    if (!lock.m_held)
        return false;
    // A note can have several boxes, one per piece of text, as well as darkened copies; the set
    // keeps its ID once. A false result means either no note here or a busy lock, and the caller
    // cannot tell which.
    for (const VeskU_BoundingBox& box : m_noteBoxes)
        if (box.PtInRect(point))
            ids.insert(box.m_ownerId);
    return !ids.empty();
}

// Turns the hit IDs into positions in the notesCopy list and appends them to indexes, which is not
// cleared first. With several notes under the point, start and end are overwritten by each and
// keep the last one's. Both pointers may be null.
bool VeskU_Reader::IsNoteClicked(unsigned long x, unsigned long y, std::list<int>& indexes,
                                 dp::ref<dpdoc::Location>* start, dp::ref<dpdoc::Location>* end) {
    if (!loaded())
        return false;
    std::set<std::string> ids;
    {
        // A click waits for the kit lock (only the hover gives up): held here, the try inside
        // succeeds, and a click made while another thread works in the kit is not lost.
        VeskU_GlobalLock held;
        if (!GetNoteIdsByCoordinates(
                VeskU_CoordinatesInfo{static_cast<int32_t>(x), static_cast<int32_t>(y)}, ids))
            return false;
    }
    // The waiting lock above has been released by now, so the notes can be copied afresh before
    // the lock is taken again for the kit calls.
    const std::vector<VeskU_AnnotationItem>& notes = notesCopy();
    VeskU_GlobalLock lock;
    bool found = false;
    for (size_t i = 0; i < notes.size(); ++i) {
        if (!ids.count(notes[i].GetID()))
            continue;
        dp::ref<dpdoc::Location> s =
            m_pDocument->getLocationFromBookmark(notes[i].getStartOffset());
        dp::ref<dpdoc::Location> e = m_pDocument->getLocationFromBookmark(notes[i].getEndOffset());
        if (!s || !e)
            continue;
        indexes.push_back(static_cast<int>(i));
        if (start)
            *start = s;
        if (end)
            *end = e;
        found = true;
    }
    return found;
}

// Makes the darkened copies match ids and tells whether any box changed. With plain boxes A and B,
// a dark copy of B and ids {A}, the first pass erases B's copy and the second appends one for A:
// true. The same call again finds A already dark and returns false. During a mouse selection all
// dark copies go and none are made.
bool VeskU_Reader::DarkenNoteByIds(std::set<std::string>& ids) {
    bool changed = false;
    std::set<std::string> darkened, toDarken;
    for (auto box = m_noteBoxes.begin(); box != m_noteBoxes.end();) {
        if (box->m_darkened) {
            if (m_bMouseSelecting || !ids.count(box->m_ownerId)) {
                box = m_noteBoxes.erase(box);
                changed = true;
                continue;
            }
            darkened.insert(box->m_ownerId);
        } else if (ids.count(box->m_ownerId)) {
            toDarken.insert(box->m_ownerId);
        }
        ++box;
    }
    // A darkened note keeps its plain boxes too, and these put its ID in toDarken; without this
    // step it would gain another set of copies on each call.
    for (const std::string& id : darkened) toDarken.erase(id);
    if (toDarken.empty() || m_bMouseSelecting)
        return changed;
    // The copies are appended to the vector being walked, so the bound is fixed beforehand, and
    // indexes are used because push_back may move the elements.
    const size_t count = m_noteBoxes.size();
    for (size_t i = 0; i < count; ++i) {
        if (m_noteBoxes[i].m_darkened || !toDarken.count(m_noteBoxes[i].m_ownerId))
            continue;
        VeskU_BoundingBox copy = m_noteBoxes[i];
        // An underline's box was thinned to a strip; the copy goes back to full size and solid
        // style, so the whole text darkens while the strip stays as it was.
        copy.RestoreSize();
        copy.m_darkened = true;
        copy.m_style = VeskU_BoundingBox::kBoxStyleSolid;
        copy.m_color = kDarkenedColor;
        m_noteBoxes.push_back(copy);
        changed = true;
    }
    return changed;
}

// An empty set is passed on as well: that is how the darkening goes when the pointer leaves a
// note. Nothing is redrawn here; the result tells the caller whether to.
bool VeskU_Reader::DarkenNoteByCoordinates(const VeskU_CoordinatesInfo& point) {
    QZUtil::AutoScopedCriticalSection lock(g_globalCS, true);
    if (!lock.m_held)
        return false;
    std::set<std::string> ids;
    for (const VeskU_BoundingBox& box : m_noteBoxes)
        if (box.PtInRect(point))
            ids.insert(box.m_ownerId);
    return DarkenNoteByIds(ids);
}

bool VeskU_Reader::DarkenNote(const std::string& noteId) {
    if (!loaded())
        return false;
    std::set<std::string> ids{noteId};
    const bool changed = DarkenNoteByIds(ids);
    if (changed)
        InvalidateAndRedrawWebKitArea(true);
    return changed;
}

// The start is looked for in the first box and the end in the last. The start is tested first, so
// it wins where both would match in a small single box. note and atStart are written only on
// success.
bool VeskU_Reader::HitTestNoteResizeSpot(const VeskU_CoordinatesInfo& point,
                                         const std::string& noteId, VeskU_AnnotationItem& note,
                                         bool& atStart) {
    VeskU_AnnotationItem found;
    if (!m_pDocument || !VeskU_DocumentManager::FindNoteForDocument(m_pDocument, noteId, found) ||
        !GetNoteBoundingBoxes(found, found.m_boundingBoxes) || found.m_boundingBoxes.empty())
        return false;
    if (found.m_boundingBoxes.front().PtInBeginOrEndOfRect(point, true)) {
        atStart = true;
    } else if (found.m_boundingBoxes.back().PtInBeginOrEndOfRect(point, false)) {
        atStart = false;
    } else {
        return false;
    }
    note = found;
    return true;
}

void VeskU_Reader::SetAnnotationsAuthorFilter(const std::vector<std::string>& authors) {
    m_authorFilter = authors;
    RefreshNotesOnCurrentPage();
    InvalidateAndRedrawWebKitArea(true);
}

// Names must match exactly, including case. An empty filter lets no note through, so no note boxes
// are made until authors are set.
bool VeskU_Reader::NoteSatisfiesAuthorFilter(const VeskU_AnnotationItem& note) const {
    const std::string author = note["author"].getString();
    for (const std::string& allowed : m_authorFilter)
        if (allowed == author)
            return true;
    return false;
}

void VeskU_Reader::GetNoteCollection(std::vector<VeskU_AnnotationItem>& notes) {
    if (m_pDocument)
        VeskU_DocumentManager::CopyNotesForDocument(m_pDocument, notes);
}

// No document counts as zero notes, whereas GetPageCount and GetChapterCount answer -1 for it.
int VeskU_Reader::GetNoteCount() {
    return m_pDocument ? VeskU_DocumentManager::GetNoteCountForDocument(m_pDocument) : 0;
}

void VeskU_Reader::GetAllNoteAuthors(std::set<std::string>& authors) {
    if (m_pDocument)
        VeskU_DocumentManager::FindAllNoteAuthorsForDocument(m_pDocument, authors);
}
