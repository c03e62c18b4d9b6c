/*
 * Keeps two parallel vectors, the bookmark items and their resolved locations, sorted by place in
 * the book. RetrieveFromDatabase resolves the stored location strings and feeds the results
 * through AddOrdered, the same path a new bookmark takes, which finds the slot, fills in missing
 * fields, inserts into both vectors and renumbers. Remove looks the bookmark up in the store first
 * and then erases it from both vectors. An index must mean the same bookmark in both, so a change
 * to one vector has to be matched in the other.
 */
#include "VeskU_BookmarkCollection.h"

#include <cmath>

#include "Product.h"
#include "RezaVadizMarks.h"
#include "VeskU_Document.h"
#include "VeskU_GlueGlobals.h"
#include "VeskU_GlueNames.h"
#include "VeskU_GlueServices.h"
#include "VeskU_StoredMarks.h"

VeskU_BookmarkCollection::~VeskU_BookmarkCollection() = default;

int VeskU_BookmarkCollection::_FindNewInsertionIndex(VeskU_Document* document,
                                                     const dp::ref<dpdoc::Location>& location) {
    if (!document || !location)
        return 0;
    VeskU_GlobalLock lock;
    // The first location at or after the new one marks the slot, so a bookmark at an equal place
    // goes ahead of those already there: with locations 10, 20, 20 a new 20 gets index 1.
    for (size_t i = 0; i < m_locations.size(); ++i) {
        if (m_locations[i] && m_locations[i]->compare(location) >= 0)
            return static_cast<int>(i);
    }
    return static_cast<int>(m_locations.size());
}

void VeskU_BookmarkCollection::_FixIndices() {
    for (size_t i = 0; i < m_items.size(); ++i) m_items[i].m_index = static_cast<int32_t>(i);
}

std::string VeskU_BookmarkCollection::snippetAt(VeskU_Document* document,
                                                const dp::ref<dpdoc::Location>& location,
                                                double p) {
    dpdoc::Document* kit = document->GetDpDoc();
    dp::ref<dpdoc::Location> end;
    {
        VeskU_GlobalLock lock;
        if (std::isfinite(p))
            end = kit->getLocationFromPagePosition(p + 1.0);
        // On the last page: to the last tenth of the page, or to the book's end when the
        // bookmark stands beyond it.
        if (!end && std::isfinite(p))
            end = kit->getLocationFromPagePosition(std::floor(p) + 0.9);
        // An end at or before the bookmark would give no text, so the book's end takes over. This
        // also covers a position that is not finite, for which no page lookup is made.
        if (!end || end->compare(location) <= 0)
            end = kit->getEnd();
    }
    std::string text;
    if (end)
        document->GetUtf8TextBetweenLocations(location, end, text, kSnippetBytes);
    return text;
}

bool VeskU_BookmarkCollection::AddOrdered(VeskU_Document* document,
                                          const dp::ref<dpdoc::Location>& location,
                                          VeskU_BookmarkItem& item, bool addToProduct) {
    // RetrieveFromDatabase calls this while holding m_lock, so the lock has to be re-entrant.
    QZUtil::AutoScopedCriticalSection lock(m_lock);
    if (!document || !location || document->GetEan().empty())
        return false;
    item.m_index = _FindNewInsertionIndex(document, location);
    // A position the caller supplied is kept; the page name is written only together with a
    // freshly computed position.
    if (!item.m_position._IsNumeric() && item.m_position.m_locationString.empty()) {
        item.m_position = VeskU_PagePositionEx(document, location);
        VeskU_StoredMarks::WriteIfChanged(item[OBJECT_PROPERTY_NAME_PAGE_NUMBER],
                                          document->GetPageName(item.m_position));
    }
    if (item.getSnippet().empty() && document->GetDpDoc()) {
        const std::string snippet = snippetAt(document, location, item.m_position.p);
        VeskU_StoredMarks::WriteIfChanged(item[QZClient::BookmarkParams::snippet], snippet);
    }
    // Loading passes false here because its bookmarks come from the product.
    if (addToProduct) {
        QZClient::Product product(document->GetEan());
        VeskCC_AddBookmarkToProduct(product, item);
    }
    const auto at = static_cast<uint32_t>(item.m_index);
    if (at < m_items.size()) {
        m_items.insert(m_items.begin() + at, item);
        m_locations.insert(m_locations.begin() + at, location);
    } else {
        m_items.push_back(item);
        m_locations.push_back(location);
    }
    _FixIndices();
    VeskU_SetDirtyEAN(document->GetEan());
    return true;
}

bool VeskU_BookmarkCollection::Remove(VeskU_Document* document, const std::string& id,
                                      VeskU_BookmarkItem& removed) {
    QZUtil::AutoScopedCriticalSection lock(m_lock);
    if (!document || document->GetEan().empty())
        return false;
    const std::string ean = document->GetEan();
    QZClient::Product product(ean);
    QZClient::Bookmark bookmark{std::string()};
    // A bookmark the store does not know leaves the list as it is, though the book is still marked
    // dirty.
    if (!VeskCC_GetBookmarkWithId(product, id, bookmark)) {
        VeskU_SetDirtyEAN(ean);
        return false;
    }
    bool answer = false;
    for (size_t i = 0; i < m_items.size(); ++i) {
        if (m_items[i].GetID() == id) {
            removed = m_items[i];
            m_items.erase(m_items.begin() + static_cast<long>(i));
            m_locations.erase(m_locations.begin() + static_cast<long>(i));
            _FixIndices();
            answer = true;
            break;
        }
    }
    // The store's bookmark goes even when the list did not hold it; the answer tells only about
    // the list.
    product.RemoveBookmark(bookmark);
    VeskU_SetDirtyEAN(ean);
    return answer;
}

bool VeskU_BookmarkCollection::RetrieveFromDatabase(VeskU_Document* document) {
    QZUtil::AutoScopedCriticalSection lock(m_lock);
    if (m_retrieved)
        return false;
    if (!document || document->GetEan().empty())
        return true;
    QZClient::Product product(document->GetEan());
    std::list<QZClient::Bookmark> bookmarks;
    // A failed read leaves m_retrieved unset, so a later call tries again.
    if (product.getBookmarks(bookmarks) != kReturnCode_OK)
        return true;
    m_retrieved = true;
    for (const QZClient::Bookmark& bookmark : bookmarks) {
        const std::string text = bookmark.getStartAbsRmsdk();
        if (text.empty())
            continue;
        dp::ref<dpdoc::Location> location = document->getLocationFromBookmark(text);
        // A bookmark that does not resolve is left out of the list but stays in the store.
        if (!location)
            continue;
        VeskU_BookmarkItem item(bookmark);
        AddOrdered(document, location, item, false);
    }
    return true;
}

void VeskU_BookmarkCollection::Copy(std::vector<VeskU_BookmarkItem>& out) {
    out = m_items;
}

void VeskU_BookmarkCollection::Clear() {
    QZUtil::AutoScopedCriticalSection lock(m_lock);
    m_items.clear();
    VeskU_GlobalLock kit;
    m_locations.clear();
    m_retrieved = false;
}
