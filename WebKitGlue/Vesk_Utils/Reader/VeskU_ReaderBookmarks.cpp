// Bookmarks of the view's screen: a screen is bookmarked when a bookmark lies from its
// beginning up to (not at) its end. The bookmarks are the document manager's; the view asks it
// only after leaving g_globalCS, and relays its changes to the host.
#include "VeskU_Document.h"
#include "VeskU_DocumentManager.h"
#include "VeskU_GlueGlobals.h"
#include "VeskU_Reader.h"

namespace {
const int kBookmarkAdded = 0;
const int kBookmarkUpdated = 1;
const int kBookmarkRemoved = 2;
}  // namespace

bool VeskU_Reader::GetBookmarksOnCurrentScreen(std::vector<VeskU_BookmarkItem>& bookmarks) {
    bookmarks.clear();
    if (!loaded())
        return false;
    dp::ref<dpdoc::Location> beginning, end;
    {
        VeskU_GlobalLock lock;
        beginning = m_pRenderer->getScreenBeginning();
        end = m_pRenderer->getScreenEnd();
    }
    if (!beginning || !end)
        return false;
    if (!VeskU_HoldsGlobalLock()) {
        m_bookmarksCopy.clear();
        VeskU_DocumentManager::CopyBookmarksForDocument(m_pDocument, m_bookmarksCopy);
        return m_pDocument->GetBookmarksBetweenLocations(beginning, end, bookmarks);
    }
    // Asked inside a kit callback: the manager cannot be called here; the last copy answers.
    VeskU_GlobalLock lock;
    for (const VeskU_BookmarkItem& bookmark : m_bookmarksCopy) {
        dp::ref<dpdoc::Location> at =
            m_pDocument->getLocationFromBookmark(bookmark.getStartAbsRmsdk());
        if (at && beginning->compare(at) <= 0 && end->compare(at) > 0)
            bookmarks.push_back(bookmark);
    }
    return !bookmarks.empty();
}

ReturnCode VeskU_Reader::AddBookmarkOnCurrentScreen(std::string name,
                                                    VeskU_BookmarkItem& bookmark) {
    ReturnCode result(kReturnCode_IllegalArgumentException, __FILE__, __LINE__);
    if (!loaded())
        return result;
    std::vector<VeskU_BookmarkItem> found;
    if (GetBookmarksOnCurrentScreen(found))
        return ReturnCode(kReturnCode_ScreenHasBookmark, "", -1);
    dp::ref<dpdoc::Location> beginning;
    {
        VeskU_GlobalLock lock;
        beginning = m_pRenderer->getScreenBeginning();
    }
    if (beginning)
        result = m_pDocument->AddBookmark(beginning, name, bookmark);
    return result;
}

bool VeskU_Reader::RemoveBookmarksOnCurrentScreen() {
    std::vector<VeskU_BookmarkItem> found;
    if (!GetBookmarksOnCurrentScreen(found))
        return true;
    // Every bookmark is tried; one that stays makes the answer false.
    bool all = true;
    for (const VeskU_BookmarkItem& bookmark : found)
        all =
            VeskU_DocumentManager::RemoveBookmarkFromDocument(m_pDocument, bookmark.GetID()) && all;
    return all;
}

void VeskU_Reader::GetBookmarkCollection(std::vector<VeskU_BookmarkItem>& bookmarks) {
    if (m_pDocument)
        VeskU_DocumentManager::CopyBookmarksForDocument(m_pDocument, bookmarks);
}

void VeskU_Reader::OnBookmarkAdded(const VeskU_BookmarkItem* item) {
    if (item)
        m_bookmarksCopy.push_back(*item);
    if (loaded() && m_pReaderProvider)
        m_pReaderProvider->OnBookmarkChanged(item, kBookmarkAdded);
}

void VeskU_Reader::OnBookmarkUpdated(const VeskU_BookmarkItem* item) {
    if (loaded() && m_pReaderProvider)
        m_pReaderProvider->OnBookmarkChanged(item, kBookmarkUpdated);
}

void VeskU_Reader::OnBookmarkRemoved(const VeskU_BookmarkItem* item) {
    if (item)
        for (auto it = m_bookmarksCopy.begin(); it != m_bookmarksCopy.end(); ++it)
            if (it->GetID() == item->GetID()) {
                m_bookmarksCopy.erase(it);
                break;
            }
    if (loaded() && m_pReaderProvider)
        m_pReaderProvider->OnBookmarkChanged(item, kBookmarkRemoved);
}
