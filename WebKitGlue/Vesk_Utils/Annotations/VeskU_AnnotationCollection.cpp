/*
 * Keeps a document's notes in two parallel vectors, m_items and m_starts, where the same index
 * means the same note. Loading turns each stored note into a pair of kit locations and passes it
 * to AddOrdered, which fills gaps, finds the place by comparing starts and inserts; Update and
 * Remove keep both vectors in step and then renumber. Public methods other than Copy take m_lock,
 * and the private helpers rely on their caller holding it. RetrieveFromDatabase still holds it
 * when it calls AddOrdered, so the lock must allow re-entry by the same thread.
 */
#include "VeskU_AnnotationCollection.h"

#include <cmath>

#include "Product.h"
#include "RezaVadizMarks.h"
#include "VeskU_Document.h"
#include "VeskU_GlueGlobals.h"
#include "VeskU_GlueServices.h"
#include "VeskU_PositionData.h"
#include "VeskU_StoredMarks.h"

namespace {

// Field of a note holding the text between its start and end.
const char kHighlightedText[] = "qz_highlightedText";

// Guards numbers parsed from stored text before they reach the kit: NaN, infinities, -0.5 and 1e9
// are refused, while 0 is accepted. Only p is checked, not sp1 or sp2.
bool usable(const dpdoc::PagePosition& position) {
    return std::isfinite(position.p) && position.p >= 0.0 && position.p < 1e9;
}

// Exact equality without tolerance, so even the smallest change of a number counts as a move.
// Location strings are not compared.
bool samePosition(const dpdoc::PagePosition& a, const dpdoc::PagePosition& b) {
    return a.p == b.p && a.sp1 == b.sp1 && a.sp2 == b.sp2;
}

}  // namespace

VeskU_AnnotationCollection::~VeskU_AnnotationCollection() = default;

// Linear search by identifier, -1 when absent. The index is good only until the next insert or
// erase.
int VeskU_AnnotationCollection::indexOf(const std::string& id) const {
    for (size_t i = 0; i < m_items.size(); ++i) {
        if (m_items[i].GetID() == id)
            return static_cast<int>(i);
    }
    return -1;
}

// Returns the first index whose start is at or after the location, so a new note goes before those
// with an equal start. With starts 10, 20, 20, 30, a note at 20 gets 1 and one at 35 gets 4, the
// end. Null starts are skipped; a missing document or location gives 0, the front.
int VeskU_AnnotationCollection::_FindNewInsertionIndex(VeskU_Document* document,
                                                       const dp::ref<dpdoc::Location>& location) {
    if (!document || !location)
        return 0;
    // The kit's compare runs under the global lock, which is taken after m_lock to keep the lock
    // order.
    VeskU_GlobalLock lock;
    for (size_t i = 0; i < m_starts.size(); ++i) {
        if (m_starts[i] && m_starts[i]->compare(location) >= 0)
            return static_cast<int>(i);
    }
    return static_cast<int>(m_starts.size());
}

// The caller must have set item.m_index to the wanted place. The unsigned cast turns a negative
// index into a huge one, so it is appended like any index past the end. Both vectors must get the
// same change, or notes and starts would no longer match.
bool VeskU_AnnotationCollection::_InsertInVector(VeskU_AnnotationItem& item,
                                                 const dp::ref<dpdoc::Location>& start) {
    const auto at = static_cast<uint32_t>(item.m_index);
    if (at < m_items.size()) {
        m_items.insert(m_items.begin() + at, item);
        m_starts.insert(m_starts.begin() + at, start);
    } else {
        m_items.push_back(item);
        m_starts.push_back(start);
    }
    return true;
}

// An insert or erase shifts the notes behind it, so the methods that change the vectors call this
// before they release the lock.
void VeskU_AnnotationCollection::_FixIndices() {
    for (size_t i = 0; i < m_items.size(); ++i) m_items[i].m_index = static_cast<int32_t>(i);
}

// Without both locations nothing is changed. The position is settled first, since the names and
// strings below are derived from it.
void VeskU_AnnotationCollection::_UpdateItemData(VeskU_Document* document,
                                                 const dp::ref<dpdoc::Location>& start,
                                                 const dp::ref<dpdoc::Location>& end,
                                                 VeskU_AnnotationItem& item, bool force,
                                                 bool keepForeign) {
    if (!document || !start || !end)
        return;
    // A position with neither numbers nor a string is taken from the two locations. Anything
    // derived from the old position would then be out of date, hence the switch to force.
    if (!item.m_startPosition._IsNumeric() && item.m_startPosition.m_locationString.empty()) {
        item.m_startPosition = VeskU_PagePositionEx(document, start);
        item.m_endPosition = VeskU_PagePositionEx(document, end);
        force = true;
    }
    if (item.m_pageName.empty() || force)
        item.m_pageName = document->GetPageName(item.m_startPosition);
    if (item.m_chapterName.empty() || force) {
        VeskU_BookLocationItem entry;
        document->GetTocInformationAtLocation(item.m_startPosition, entry);
        item.m_chapterName = entry.m_title;
    }

    const std::string storedStart = VeskU_StoredMarks::StartOffset(item);
    // The strings of a note another engine made stay as they are while it does not move (other
    // devices read them); here it is placed by its numbers.
    const bool keep = force && keepForeign && !storedStart.empty() &&
                      !document->getLocationFromBookmark(storedStart);
    const std::string positionData = VeskU_StoredMarks::PositionDataString(item);
    // Without force this only creates a missing string. With force it is rewritten, unless the
    // note is another engine's and has not moved.
    if (positionData.empty() || (force && !keep)) {
        VeskU_StoredMarks::WriteIfChanged(
            item.link().getValue(QZClient::LinkParams::name),
            VeskU_UpdateOrCreatePositionDataString(positionData, item.m_startPosition,
                                                   item.m_endPosition, item.m_pageName,
                                                   item.m_chapterName));
    }
    if (storedStart.empty() || (force && !keep)) {
        const std::string offset = item.m_startPosition.GetRmsdkLocationString(document);
        // When no location string can be made, the stored one stays and is not overwritten with an
        // empty one.
        if (!offset.empty())
            VeskU_StoredMarks::WriteIfChanged(
                item.position().getValue(QZClient::AnnotationPositionParams::startAbsOffset),
                offset);
    }
    // The end is checked on its own, so a note stored with a start but no end gets just the end
    // filled in.
    if (VeskU_StoredMarks::EndOffset(item).empty() || (force && !keep)) {
        const std::string offset = item.m_endPosition.GetRmsdkLocationString(document);
        if (!offset.empty())
            VeskU_StoredMarks::WriteIfChanged(
                item.position().getValue(QZClient::AnnotationPositionParams::endAbsOffset), offset);
    }
    QZClient::QZValue highlighted = item.getValue(kHighlightedText);
    // Not subject to keep: a forced update reads the text again even where the location strings
    // are preserved.
    if (highlighted.getString().empty() || force) {
        std::string text;
        document->GetUtf8TextBetweenLocations(start, end, text, 0);
        VeskU_StoredMarks::WriteIfChanged(highlighted, text);
    }
}

bool VeskU_AnnotationCollection::AddOrdered(VeskU_Document* document,
                                            const dp::ref<dpdoc::Location>& start,
                                            const dp::ref<dpdoc::Location>& end,
                                            VeskU_AnnotationItem& item, const std::string& ean) {
    QZUtil::AutoScopedCriticalSection lock(m_lock);
    if (!start || !end)
        return false;
    // Unforced, so values already stored survive loading. It comes before the product call so that
    // the note is completed before it is added there.
    _UpdateItemData(document, start, end, item, false, true);
    item.m_index = _FindNewInsertionIndex(document, start);
    // A non-empty ean only says that the note is to be added; the product itself is opened by the
    // document's EAN. Loading passes an empty one, so notes just read are not added again or
    // marked dirty.
    if (!ean.empty() && document && !document->GetEan().empty()) {
        QZClient::Product product(document->GetEan());
        VeskCC_AddAnnotationToProduct(product, item);
    }
    // The copy is made after the product call, so whatever that call changes in the item is in the
    // collection too.
    const bool answer = _InsertInVector(item, start);
    _FixIndices();
    if (!ean.empty())
        VeskU_SetDirtyEAN(ean);
    return answer;
}

// An unknown identifier replaces nothing and answers false, but a document with an EAN is still
// marked dirty.
bool VeskU_AnnotationCollection::Update(VeskU_Document* document, VeskU_AnnotationItem& item) {
    QZUtil::AutoScopedCriticalSection lock(m_lock);
    if (!document)
        return false;
    bool answer = false;
    const int stored = indexOf(item.GetID());
    if (stored >= 0) {
        // A reference into m_items, so the comparison must be finished before the erase below.
        const VeskU_AnnotationItem& old = m_items[static_cast<size_t>(stored)];
        const bool moved = !samePosition(old.m_startPosition, item.m_startPosition) ||
                           !samePosition(old.m_endPosition, item.m_endPosition);
        // A position with neither numbers nor a string is not resolved but gives a null location.
        // The data update then does nothing, and the search returns 0, putting the note at the
        // front with a null start.
        const bool startSet =
            item.m_startPosition._IsNumeric() || !item.m_startPosition.m_locationString.empty();
        const bool endSet =
            item.m_endPosition._IsNumeric() || !item.m_endPosition.m_locationString.empty();
        dp::ref<dpdoc::Location> start =
            startSet ? item.m_startPosition.GetRmsdkLocation(document) : nullptr;
        dp::ref<dpdoc::Location> end =
            endSet ? item.m_endPosition.GetRmsdkLocation(document) : nullptr;
        // Everything is refreshed, but another engine's strings are kept only if neither end of
        // the note has moved.
        _UpdateItemData(document, start, end, item, true, !moved);
        // Searched while the old start is still in the vector. With starts 10, 20, 30, moving the
        // middle note to 15 gives 1, its own index, so it is replaced where it stands.
        const int n = _FindNewInsertionIndex(document, start);
        if (n == stored) {
            item.m_index = stored;
            m_items[static_cast<size_t>(stored)] = item;
            m_starts[static_cast<size_t>(stored)] = start;
            answer = true;
        } else {
            m_items.erase(m_items.begin() + stored);
            m_starts.erase(m_starts.begin() + stored);
            // Searched again because the erase shifted the later notes. Moving 20 to 40 among 10,
            // 20, 30 first gives 3, but only 10 and 30 remain, so the right index is now 2.
            item.m_index = _FindNewInsertionIndex(document, start);
            answer = _InsertInVector(item, start);
        }
    }
    _FixIndices();
    if (!document->GetEan().empty())
        VeskU_SetDirtyEAN(document->GetEan());
    return answer;
}

bool VeskU_AnnotationCollection::Remove(VeskU_Document* document, const std::string& id,
                                        VeskU_AnnotationItem& removed) {
    QZUtil::AutoScopedCriticalSection lock(m_lock);
    if (!document || document->GetEan().empty())
        return false;
    const std::string ean = document->GetEan();
    QZClient::Product product(ean);
    QZClient::Annotation annotation{std::string()};
    // The store decides first: a note it does not know for this product is not taken out of memory
    // either, and the call answers false.
    if (!VeskCC_GetAnnotationWithId(product, id, annotation)) {
        VeskU_SetDirtyEAN(ean);
        return false;
    }
    bool answer = false;
    const int at = indexOf(id);
    if (at >= 0) {
        // Copied before the erase destroys it. When the note is not in memory, removed stays as
        // the caller passed it and the answer is false.
        removed = m_items[static_cast<size_t>(at)];
        m_items.erase(m_items.begin() + at);
        m_starts.erase(m_starts.begin() + at);
        _FixIndices();
        answer = true;
    }
    if (!VeskU_StoredMarks::StartOffset(annotation).empty() &&
        !VeskU_StoredMarks::EndOffset(annotation).empty())
        product.RemoveAnnotation(annotation);
    VeskU_SetDirtyEAN(ean);
    return answer;
}

bool VeskU_AnnotationCollection::RetrieveFromDatabase(VeskU_Document* document) {
    QZUtil::AutoScopedCriticalSection lock(m_lock);
    if (m_retrieved)
        return false;
    if (!document || document->GetEan().empty())
        return true;
    QZClient::Product product(document->GetEan());
    std::list<QZClient::Annotation> annotations;
    // A failed read answers true but leaves m_retrieved unset, as does a missing document or EAN,
    // so a later call tries again.
    if (product.getAnnotations(annotations) != kReturnCode_OK)
        return true;
    // Set before the notes are placed, so one that cannot be placed does not cause another load.
    m_retrieved = true;
    for (const QZClient::Annotation& annotation : annotations) {
        const std::string startText = VeskU_StoredMarks::StartOffset(annotation);
        const std::string endText = VeskU_StoredMarks::EndOffset(annotation);
        dp::ref<dpdoc::Location> start, end;
        // Both strings are needed; a note with only one of them goes straight to the position
        // data.
        if (!startText.empty() && !endText.empty()) {
            start = document->getLocationFromBookmark(startText);
            end = document->getLocationFromBookmark(endText);
        }
        // Strings this book does not resolve (missing, or another engine's): placed by the
        // position-data string when it holds usable numbers, else left out.
        if (!start || !end) {
            const std::string positionData = VeskU_StoredMarks::PositionDataString(annotation);
            // Drops a half-resolved pair, so that start and end come from the same source.
            start = end = nullptr;
            if (!positionData.empty() && VeskU_IsPositionDataString(positionData) &&
                document->GetDpDoc()) {
                dpdoc::PagePosition from{}, to{};
                std::string pageName, chapterName;
                VeskU_ParsePositionDataString(positionData, from, to, pageName, chapterName);
                if (usable(from) && usable(to)) {
                    // Direct kit calls need the global lock; the inner block releases it before
                    // AddOrdered runs.
                    VeskU_GlobalLock kit;
                    start = document->GetDpDoc()->getLocationFromPagePositionEx(from);
                    end = document->GetDpDoc()->getLocationFromPagePositionEx(to);
                }
            }
        }
        if (!start || !end)
            continue;
        VeskU_AnnotationItem item(annotation, document, start, end);
        // The empty EAN keeps the note from being added to the product a second time, but fields
        // it lacks are still filled in.
        AddOrdered(document, start, end, item, std::string());
    }
    return true;
}

// Gives a copy, so changes to it reach the collection only through Update. On failure out is left
// alone.
bool VeskU_AnnotationCollection::Find(const std::string& id, VeskU_AnnotationItem& out) {
    QZUtil::AutoScopedCriticalSection lock(m_lock);
    const int at = indexOf(id);
    if (at < 0)
        return false;
    out = m_items[static_cast<size_t>(at)];
    return true;
}

bool VeskU_AnnotationCollection::GetAtPosition(int index, VeskU_AnnotationItem& out) {
    QZUtil::AutoScopedCriticalSection lock(m_lock);
    // The negative test must come first, since -1 cast to size_t would be a huge number.
    if (index < 0 || static_cast<size_t>(index) >= m_items.size())
        return false;
    out = m_items[static_cast<size_t>(index)];
    return true;
}

void VeskU_AnnotationCollection::Copy(std::vector<VeskU_AnnotationItem>& out) {
    out = m_items;
}

void VeskU_AnnotationCollection::Clear() {
    QZUtil::AutoScopedCriticalSection lock(m_lock);
    m_items.clear();
    // Dropping the starts releases kit references, so it is done under the global lock, again
    // taken after m_lock.
    VeskU_GlobalLock kit;
    m_starts.clear();
    // Lets the next RetrieveFromDatabase load the notes again.
    m_retrieved = false;
}

// m_lock is held for the whole walk, so the helper runs under it and must not add or remove notes
// meanwhile. An empty collection gives Count(0) and no Item call; what Count answers is not used.
void VeskU_AnnotationCollection::Iterate(VeskU_INotesIteratorHelper* helper) {
    QZUtil::AutoScopedCriticalSection lock(m_lock);
    if (!helper)
        return;
    helper->Count(static_cast<int>(m_items.size()));
    for (size_t i = 0; i < m_items.size(); ++i) {
        if (!helper->Item(static_cast<int>(i), m_items[i]))
            break;
    }
}

// Adds to the caller's set without clearing it, and an author of several notes appears once.
void VeskU_AnnotationCollection::FindAllAuthors(std::set<std::string>& authors) {
    QZUtil::AutoScopedCriticalSection lock(m_lock);
    for (const VeskU_AnnotationItem& item : m_items) authors.insert(item["author"].getString());
}

int VeskU_AnnotationCollection::Count() {
    QZUtil::AutoScopedCriticalSection lock(m_lock);
    return static_cast<int>(m_items.size());
}
