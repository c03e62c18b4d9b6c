// What a reading view asks of the program that shows it: the drawing surface of one view and
// the object that hears the view's news. The host implements both; a view without them (an
// off-screen one) calls neither. Also the small records the view hands to its host.
#pragma once

#include <string>
#include <vector>

#include "Kit.h"
#include "ReturnCode.h"
#include "SearchRecords.h"
#include "VeskP_Desktop.h"
#include "VeskU_AnnotationItem.h"
#include "VeskU_BoundingBox.h"
#include "VeskU_PagePositionEx.h"
#include "VeskU_TocItems.h"

class VeskU_Reader;

// A found range of the book: a find match, a highlighted search word, the last match of a
// screen update.
struct VeskU_DocumentSection {
    VeskU_DocumentSection() = default;
    VeskU_DocumentSection(VeskU_Reader* reader, const dp::ref<dpdoc::Location>& start,
                          const dp::ref<dpdoc::Location>& end, const std::string& text,
                          const std::vector<VeskU_BoundingBox>& boxes)
        : m_pReader(reader), m_pStart(start), m_pEnd(end), m_strText(text), m_boxes(boxes) {}

    VeskU_Reader* m_pReader = nullptr;  // not owned
    dp::ref<dpdoc::Location> m_pStart;
    dp::ref<dpdoc::Location> m_pEnd;
    std::string m_strText;
    std::vector<VeskU_BoundingBox> m_boxes;
};

// One hit of an index search as the host hands it to a view to find its words in the book: the
// excerpt, its highlighted words (offsets in wide characters into the excerpt) and the page
// position the book is searched from.
struct VeskU_SearchPositionData {
    std::wstring m_wstrText;
    std::vector<QzIndexer::HighlightStartStopPair> m_highlights;
    dpdoc::PagePosition m_pagePosition{-1.0, 0, 0};
};

// The find settings of one view, written by the host directly, and the last match.
struct VeskU_FindParameters {
    VeskU_FindParameters() = default;
    ~VeskU_FindParameters() { ClearLastFindPositions(); }
    VeskU_FindParameters(const VeskU_FindParameters&) = delete;
    VeskU_FindParameters& operator=(const VeskU_FindParameters&) = delete;

    void ClearLastFindPositions() {
        m_pLastSearchPositionBegin = nullptr;
        m_pLastSearchPositionEnd = nullptr;
    }

    bool m_bParametersChanged = true;  // the next find starts afresh
    std::string m_strString;
    bool m_bStartOnCurPage = false;
    bool m_bCaseSensitive = false;
    bool m_bWholeWord = false;
    bool m_bAll = false;  // every match of the screen highlighted
    dp::ref<dpdoc::Location> m_pLastSearchPositionBegin;
    dp::ref<dpdoc::Location> m_pLastSearchPositionEnd;
};

// The host's drawing surface of one on-screen view. The slots keep this order.
class VeskU_ISurfaceProxy {
  public:
    virtual ~VeskU_ISurfaceProxy() = default;
    virtual bool IsReady() = 0;
    virtual void GetRect(VeskU_RectangleInfo& rect) = 0;
    virtual void InvalidateRect(const VeskU_RectangleInfo& rect) = 0;
    virtual void Redraw() = 0;
    virtual void RepaintPage() = 0;
    virtual void OnRendererCreated() = 0;
    virtual void OnReaderClosing() = 0;
};

// The host object that hears one on-screen view. The slots keep this order.
class VeskUI_IReaderProvider {
  public:
    virtual ~VeskUI_IReaderProvider() = default;
    // The view gives the provider up; the host disposes of it.
    virtual void Release() = 0;
    virtual void OnRendererCreated(const std::vector<VeskU_PageInfo>& pages) = 0;
    // The user style sheet for pages of the guide type; empty for none.
    virtual std::string OnDocumentCustomCss(const std::string& guideType) = 0;
    // A replacement for one of the book's style sheets; empty keeps it.
    virtual std::string OnDocumentCss(const std::string& css) = 0;
    virtual void OnNothingClicked(VeskU_CoordinatesInfo point, bool leftButton) = 0;
    virtual void OnNoteOrSelectionClicked(VeskU_CoordinatesInfo menuPoint, bool noteClicked,
                                          bool selectionClicked, bool leftButton,
                                          dp::ref<dpdoc::Location> start,
                                          dp::ref<dpdoc::Location> end, const std::string& text,
                                          unsigned long clickCount,
                                          std::vector<VeskU_AnnotationItem>& notes) = 0;
    // change: 0 added, 1 updated, 2 removed.
    virtual void OnBookmarkChanged(const VeskU_BookmarkItem* bookmark, int change) = 0;
    virtual void OnProductOpened(ReturnCode result) = 0;
    virtual void OnWordHighlighted(std::vector<VeskU_BoundingBox>& boxes) = 0;
    virtual void OnReaderClosing() = 0;
    // change: 0 added, 1 modified, 3 removed.
    virtual void OnNotesChanged(std::vector<std::string>& noteIds, int change) = 0;
    // Device pixels, swapped while the page is turned a quarter.
    virtual void OnNaturalSizeChanged(double width, double height) = 0;
    virtual bool ShouldNavigateToLocation(const dp::ref<dpdoc::Location>& location) = 0;
    virtual void OnScreenEnd() = 0;
    // True when the host took the update.
    virtual bool OnScrollUpdate(const VeskU_PagePositionEx& start, const VeskU_PagePositionEx& end,
                                const std::vector<int>& chapters,
                                const std::vector<VeskU_AnnotationItem>& notes,
                                const std::vector<VeskU_BookmarkItem>& bookmarks,
                                const VeskU_DocumentSection& lastMatch,
                                const std::string& guideType) = 0;
};

// Supplied by each program: the provider of a new on-screen view, or null (no host objects).
VeskUI_IReaderProvider* VeskUI_CreateReaderProvider(VeskU_Reader* reader);
