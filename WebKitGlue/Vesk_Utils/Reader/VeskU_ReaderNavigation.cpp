// Moving through the book (locations, page positions, pages, chapters, ends, screens, links),
// the navigation history, and the screen updates the host asks for after a move.
#include <cstdlib>

#include "VeskP_Desktop.h"
#include "VeskP_LibraryFiles.h"
#include "VeskU_Document.h"
#include "VeskU_GlueGlobals.h"
#include "VeskU_Reader.h"

namespace {

// The file inside the book that a location string names: the last field of this kit's EPUB
// strings (percent-escaped), the string itself for a link or another engine's string.
std::string pathOfLocationString(const std::string& location) {
    // A string without this prefix comes back whole, and so does one shorter than the prefix,
    // because compare then reports a difference.
    const std::string prefix = "qzk1|";
    if (location.compare(0, prefix.size(), prefix) != 0)
        return location;
    // The prefix ends in a bar, so rfind always finds one here; a string that is just the prefix
    // gives an empty path. A bar inside the file name has to arrive escaped as %7C, or the field
    // would be cut in the wrong place.
    const size_t bar = location.rfind('|');
    std::string path;
    for (size_t i = bar + 1; i < location.size(); ++i) {
        const char c = location[i];
        // Two characters must follow the '%'; one that stands last or last but one is copied as it
        // is.
        if (c == '%' && i + 2 < location.size()) {
            const std::string hex = location.substr(i + 1, 2);
            char* end = nullptr;
            const long value = std::strtol(hex.c_str(), &end, 16);
            // Both characters must have been read as hex. In "a%20b" a space is pushed and i moves
            // to the '0', so the loop's own step lands on 'b'. In "%zz" nothing is read and the
            // '%' stays in the path.
            if (end == hex.c_str() + 2) {
                path.push_back(static_cast<char>(value));
                i += 2;
                continue;
            }
        }
        path.push_back(c);
    }
    return path;
}

}  // namespace

// The selections are cleared first, even when there is no renderer to move. A renderer that cannot
// name both screen ends is not moved, and the caller is not told. No history entry is added and no
// update flag set here: callers that want them do both before calling.
void VeskU_Reader::NavigateToLocation(const dp::ref<dpdoc::Location>& location) {
    FindSelectionClear();
    MouseSelectionClear();
    ClearNoteResizeParameters();
    if (!m_pRenderer)
        return;
    {
        VeskU_GlobalLock lock;
        dp::ref<dpdoc::Location> end = m_pRenderer->getScreenEnd();
        dp::ref<dpdoc::Location> beginning = m_pRenderer->getScreenBeginning();
        if (!end || !beginning)
            return;
        m_pRenderer->navigateToLocation(location);
    }
    // With a find-all active, the search runs again once the view stands at its new place, outside
    // the lock scope above.
    if (m_findParameters.m_bAll)
        FindAll();
}

// The position is turned into a kit location under the lock, which the overload below then takes
// again for the move itself. A position that resolves to nothing leaves the view and its
// selections as they were.
void VeskU_Reader::NavigateToLocation(const VeskU_PagePositionEx& position) {
    if (!loaded())
        return;
    dp::ref<dpdoc::Location> location;
    {
        VeskU_GlobalLock lock;
        location = position.GetRmsdkLocation(m_pDocument);
    }
    if (location)
        NavigateToLocation(location);
}

// A link is first tried as a place in this book. If it resolves, the view moves there; otherwise
// the repaired URL goes to the system browser, unless the repair leaves it empty. The second
// argument is ignored.
void VeskU_Reader::navigateToURL(const dp::String& url, const dp::String&) {
    if (url.isNull() || !m_pDocument)
        return;
    dp::ref<dpdoc::Location> location;
    {
        VeskU_GlobalLock lock;
        location = m_pDocument->getLocationFromBookmark(url);
    }
    if (location) {
        // The history records the link's target, not the place being left. The flag is set before
        // the move, so an unforced sendOnScrollUpdate during it is not skipped.
        AddNavigationHistory(location);
        m_bNeedsOnScrollUpdate = true;
        NavigateToLocation(location);
        return;
    }
    const std::string fixed = VeskP_FixURL(url.str());
    if (!fixed.empty())
        VeskP_OpenBrowserWithURL(fixed);
}

// Nothing moves here. The link is resolved under the lock and the host is asked after that scope
// ends; a link that does not resolve inside the book gives false without asking it.
bool VeskU_Reader::shouldNavigateToInternalLink(const dp::String& url) {
    if (!m_pReaderProvider || !m_pDocument)
        return false;
    dp::ref<dpdoc::Location> location;
    {
        VeskU_GlobalLock lock;
        location = m_pDocument->getLocationFromBookmark(url);
    }
    return location && m_pReaderProvider->ShouldNavigateToLocation(location);
}

// While a snapshot is in progress the kit's own moves are neither flagged nor passed on, so the
// host does not take them for the reader's.
void VeskU_Reader::reportInternalNavigation() {
    if (m_bSnapshotInProgress)
        return;
    m_bNeedsOnScrollUpdate = true;
    OnScrollPageNaturalSizeChange();
}

void VeskU_Reader::HomeOrEnd(bool home) {
    if (!loaded())
        return;
    dp::ref<dpdoc::Location> location;
    {
        VeskU_GlobalLock lock;
        location =
            home ? m_pDocument->GetDpDoc()->getBeginning() : m_pDocument->GetDpDoc()->getEnd();
    }
    if (!location)
        return;
    m_bNeedsOnScrollUpdate = true;
    NavigateToLocation(location);
}

// Only a call with a page other than the last one asked for drops the match. The copies are taken
// after that step, so KeepMatch cannot bring back a match that the page change was meant to clear.
void VeskU_Reader::GotoPage(int page) {
    // The same page again keeps the last match, which the move itself would clear.
    dp::ref<dpdoc::Location> matchBegin, matchEnd;
    {
        VeskU_GlobalLock lock;
        if (page != m_lastGotoPage) {
            m_findParameters.ClearLastFindPositions();
            m_bFindAllBoxesDirty = true;
            m_lastGotoPage = page;
        }
        matchBegin = m_findParameters.m_pLastSearchPositionBegin;
        matchEnd = m_findParameters.m_pLastSearchPositionEnd;
    }
    // Runs on each way out of GotoPage, after the move has cleared the match. It puts the saved
    // match back unless a newer one has been set meanwhile. The members refer to the two locals
    // above, so nulling them releases the kit's objects while the lock is held, and the locals'
    // own destructors later have nothing left to release.
    struct KeepMatch {
        VeskU_FindParameters& params;
        dp::ref<dpdoc::Location>&begin, &end;
        ~KeepMatch() {
            VeskU_GlobalLock lock;
            if (begin && end && !params.m_pLastSearchPositionBegin) {
                params.m_pLastSearchPositionBegin = begin;
                params.m_pLastSearchPositionEnd = end;
            }
            begin = nullptr;
            end = nullptr;
        }
    } keep{m_findParameters, matchBegin, matchEnd};
    MouseSelectionClear();
    ClearNoteResizeParameters();
    if (!loaded())
        return;
    dp::ref<dpdoc::Location> location;
    {
        VeskU_GlobalLock lock;
        // For page 4 the kit is asked for position 4.5, midway between two page starts, so
        // rounding at a boundary cannot land on the neighbouring page.
        location = m_pDocument->GetDpDoc()->getLocationFromPagePosition(page + 0.5);
    }
    if (!location)
        return;
    m_bNeedsOnScrollUpdate = true;
    NavigateToLocation(location);
}

// A positive count goes forward, a negative one back; zero takes the backward branch and its loop
// does not run. The find-all boxes are dropped and marked dirty, not searched again as
// NavigateToLocation does.
void VeskU_Reader::AdvancePage(int screens) {
    MouseSelectionClear();
    ClearNoteResizeParameters();
    FindSelectionClear();
    m_findAllBoxes.clear();
    m_bFindAllBoxesDirty = true;
    if (!loaded())
        return;
    VeskU_GlobalLock lock;
    if (screens > 0) {
        if (m_pRenderer->isAtEnd())
            return;
        m_bNeedsOnScrollUpdate = true;
        // Past the end further moves do nothing; stopping there spares a huge count's loop.
        for (int i = 0; i < screens && m_pRenderer->nextScreen(); ++i) {
        }
    } else {
        if (m_pRenderer->isAtBeginning())
            return;
        m_bNeedsOnScrollUpdate = true;
        // The count is widened before it is negated, because the lowest int has no positive
        // counterpart in int. The loop ends early when the kit reports no previous screen.
        for (long long i = 0; i < -static_cast<long long>(screens) && m_pRenderer->previousScreen();
             ++i) {
        }
    }
}

int VeskU_Reader::SetCurrentChapterIndex(int index) {
    if (!loaded())
        return -1;
    std::vector<VeskU_BookLocationItem> toc;
    GetTOC(toc);
    // The cast lets one comparison reject both ends of the range: -1 becomes 4294967295, which is
    // beyond any table of contents.
    if (static_cast<unsigned int>(index) >= toc.size())
        return -1;
    dp::ref<dpdoc::Location> location;
    {
        VeskU_GlobalLock lock;
        location = m_pDocument->getLocationFromBookmark(toc[static_cast<size_t>(index)].m_location);
    }
    if (location) {
        AddNavigationHistory(location);
        m_bNeedsOnScrollUpdate = true;
        NavigateToLocation(location);
    }
    return -1;
}

bool VeskU_Reader::IsAtEnd() {
    if (!loaded())
        return false;
    VeskU_GlobalLock lock;
    return m_pRenderer->isAtEnd();
}

bool VeskU_Reader::IsAtBeginning() {
    if (!loaded())
        return false;
    VeskU_GlobalLock lock;
    return m_pRenderer->isAtBeginning();
}

bool VeskU_Reader::OnScreenEnd(void*) {
    if (m_pReaderProvider)
        m_pReaderProvider->OnScreenEnd();
    return false;
}

// Appends an entry and makes it the current one: after the first call the index is 0, after the
// second 1. Title and bookmark are read under the lock, and the entry is built from plain copies,
// so the history holds no kit object.
void VeskU_Reader::AddNavigationHistory(const dp::ref<dpdoc::Location>& location) {
    if (!location || !m_pDocument)
        return;
    dpdoc::PagePosition position{-1.0, 0, 0};
    std::string title, bookmark;
    {
        VeskU_GlobalLock lock;
        location->getPagePositionEx(&position);
        m_pDocument->GetChapterTitleAtLocation(location, title);
        bookmark = location->getBookmark().str();
    }
    m_navigationHistory.emplace_back(0, position, title, bookmark, 0);
    m_currentHistoryIndex = static_cast<int>(m_navigationHistory.size()) - 1;
}

void VeskU_Reader::GetNavigationHistory(std::vector<VeskU_BookLocationItem>& history) const {
    history = m_navigationHistory;
}

// The index is 0 both for an empty history and for one with a single entry, so test the list for
// emptiness before using it.
void VeskU_Reader::ClearNavigationHistory() {
    m_navigationHistory.clear();
    m_currentHistoryIndex = 0;
}

// Returns the host's answer, or false when the screen has no ends or there is no host.
// sendOnScrollUpdate relies on this to know whether the update was delivered.
bool VeskU_Reader::OnScrollUpdate() {
    dp::ref<dpdoc::Location> beginning, end;
    GetCurrentScreenLocations(beginning, end);
    if (!beginning || !end)
        return false;
    VeskU_PagePositionEx start, finish;
    std::string guideType;
    {
        VeskU_GlobalLock lock;
        start = VeskU_PagePositionEx(m_pDocument, beginning);
        finish = VeskU_PagePositionEx(m_pDocument, end);
        if (IsReflowable())
            guideType =
                m_pDocument->FindLocInOpfGuide(pathOfLocationString(start.m_locationString));
    }
    // The lock scope must have ended by here: GetNotesOnCurrentScreen reads the notes through
    // notesCopy, which does not refresh its copy while the kit lock is held.
    std::vector<int> chapters;
    GetChaptersThatFallOnCurrentScreen(chapters);
    std::vector<VeskU_AnnotationItem> notes;
    GetNotesOnCurrentScreen(notes, true);
    std::vector<VeskU_BookmarkItem> bookmarks;
    GetBookmarksOnCurrentScreen(bookmarks);
    std::vector<VeskU_BoundingBox> boxes;
    GetFindBoundingBoxes(boxes);
    const VeskU_DocumentSection lastMatch(nullptr, m_findParameters.m_pLastSearchPositionBegin,
                                          m_findParameters.m_pLastSearchPositionEnd, std::string(),
                                          boxes);
    if (!m_pReaderProvider)
        return false;
    return m_pReaderProvider->OnScrollUpdate(start, finish, chapters, notes, bookmarks, lastMatch,
                                             guideType);
}

// The flag is cleared only when the host accepts the update. After a false it stays set, so the
// next call tries again; force sends even without the flag.
void VeskU_Reader::sendOnScrollUpdate(bool force) {
    if (!force && !m_bNeedsOnScrollUpdate)
        return;
    if (OnScrollUpdate())
        m_bNeedsOnScrollUpdate = false;
}
