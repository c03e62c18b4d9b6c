// One reading view on one open book. It lays the book out through a kit renderer, pages it,
// tells its host what each screen shows, keeps the reading place in the library and writes
// page images. On-screen views share their book through the document manager and talk to the
// host through a surface proxy and a reader provider; off-screen views (thumbnails, covers,
// position upgrades) own a private document and call no host.
//
// A view is used on one thread (the host's user-interface thread, or the thread that made an
// off-screen view). Every kit call is made under g_globalCS; the lock is left before the host
// is called, except inside kit callbacks and while a snapshot or thumbnail is made.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <stack>
#include <string>
#include <vector>

#include "Kit.h"
#include "ReturnCode.h"
#include "VeskP_Desktop.h"
#include "VeskU_AnnotationItem.h"
#include "VeskU_BoundingBox.h"
#include "VeskU_IDocumentReader.h"
#include "VeskU_LimitedMap.h"
#include "VeskU_PagePositionEx.h"
#include "VeskU_ReaderHost.h"
#include "VeskU_Surface.h"
#include "VeskU_TocItems.h"

class VeskU_Document;
class VeskU_ReaderFindJob;
struct VeskU_ScheduledOperation;

// The page background of new views (0xAARRGGBB); the host may set it before views open.
extern uint32_t g_HTMLRGB_BkgrnColor;

// ---- range boxes ----
// Box colours (0xAARRGGBB): ranges asked for in colour 0, find hits, find-all hits.
extern uint32_t g_HTMLDefaultHighLightColor;
extern uint32_t g_HTMLDefaultFindHighlightColor;
extern uint32_t g_HTMLDefaultFindAllHighlightColor;

typedef std::set<std::pair<std::pair<int, int>, std::pair<int, int>>> VeskU_UniqueRects;
// Adds each box as ((x, y), (x + width, y + height)), truncated toward zero.
void AddToUniqueBoxes(const std::vector<VeskU_BoundingBox>& boxes, VeskU_UniqueRects& rects);
// Turns a line box into its underline: a tenth of the line thick, 74 hundredths down the line
// from the text's top for the rotation; the full box stays saved for hit tests.
void VeskU_MakeUnderlineStrip(VeskU_BoundingBox& box, int rotation);

// ---- mouse input ----
// The pointer event handed to the kit renderer for one call.
class VeskU_ReaderMouseEvent : public dpdoc::MouseEvent {
  public:
    enum { kMove = 0, kDown = 2, kClick = 3 };
    VeskU_ReaderMouseEvent(int type, unsigned int modifiers, int x, int y)
        : m_type(type), m_modifiers(modifiers), m_x(x), m_y(y) {}
    int getInterfaceID() override { return 44; }
    int getEventKind() override { return 2; }
    int getType() override { return m_type; }
    double getX() override { return m_x; }
    double getY() override { return m_y; }
    int getButton() override { return 0; }
    // The kit may refuse the event; nothing reads it afterwards.
    void reject() { m_rejected = true; }
    bool rejected() const { return m_rejected; }
    unsigned int getModifiers() const { return m_modifiers; }

  private:
    bool m_rejected = false;
    int m_type;
    unsigned int m_modifiers;
    int m_x, m_y;
};

class VeskU_Reader : public dpdoc::RendererClient, public VeskU_IDocumentReader {
  public:
    // One sentence of read-aloud: its text and where each of its fragments begins in the book.
    struct SENTENCE {
        void clear() {
            strText.clear();
            locations.clear();
        }
        void appendWord(const std::string& word, const dp::ref<dpdoc::Location>& location) {
            locations[static_cast<unsigned long>(strText.size())] = location;
            strText += word;
        }
        std::string strText;
        std::map<unsigned long, dp::ref<dpdoc::Location>> locations;
    };

    // Work run later on the view's thread; true keeps it scheduled.
    typedef bool (VeskU_Reader::*OperationMember)(void*);

    // Orders screen locations by the kit's comparison (under g_globalCS).
    struct less_LocationRef {
        bool operator()(const dp::ref<dpdoc::Location>& a, const dp::ref<dpdoc::Location>& b) const;
    };

    static const int kCursorTableSize = 500;
    static const int kTextCursor = 20;

    VeskU_Reader(VeskU_ISurfaceProxy* surfaceProxy, const std::string& readerId,
                 const std::string& ean, bool isPrimary, const std::string& password,
                 bool rememberPassword, bool offscreen);
    // Does not close the view: its owner calls CloseReader first.
    ~VeskU_Reader() override;
    VeskU_Reader(const VeskU_Reader&) = delete;
    VeskU_Reader& operator=(const VeskU_Reader&) = delete;

    // ---- the kit's renderer client ----
    virtual int getInterfaceID();
    virtual void* getOptionalInterface(const char* name);
    int getInterfaceVersion() override { return 1; }
    double getUnitsPerInch() override { return m_unitsPerInch; }
    void requestRepaint(int x0, int y0, int x1, int y1) override;
    void navigateToURL(const dp::String& url, const dp::String& target) override;
    virtual bool shouldNavigateToInternalLink(const dp::String& url);
    void reportMouseLocationInfo(const dpdoc::MouseLocationInfo& info) override;
    void reportInternalNavigation() override;
    virtual void reportDocumentSizeChange() {}
    virtual void reportHighlightChange(int) {}
    virtual void reportRendererError(const dp::String&) {}
    virtual void finishedPlaying() {}
    // Invalidates the changed box rectangles (full: the whole area) and redraws; always true.
    virtual bool InvalidateAndRedrawWebKitArea(bool full);

    // ---- life cycle ----
    ReturnCode OpenProduct(const std::string& documentStylesheet);
    ReturnCode OpenFile(const std::string& path, bool createRenderer);
    ReturnCode CreateJsReaderAndOpenProduct();
    void OnStateRefreshed() override;
    void CloseReader();
    void ReleaseLocationObjects();
    bool AreBookAndReaderOpen() const;
    bool IsReflowable() const;
    bool IsPrimary() const { return m_bPrimary; }
    void SetPrimary(bool primary) override { m_bPrimary = primary; }
    const std::string& GetReaderId() const override { return m_strReaderId; }
    std::string GetEan() const { return m_strEan; }
    VeskU_Document* GetDocument() override { return m_pDocument; }
    dpdoc::Renderer* GetRenderer() const { return m_pRenderer; }
    VeskUI_IReaderProvider* GetReaderProvider() const { return m_pReaderProvider; }
    void ClearRenderer() {}
    void AddLotsOfTestAnnotations() {}
    void LoadDefaults() {}
    void SaveDefaults() {}

    // ---- renderer and painting ----
    void CreateRenderer();
    void ReCreateRenderer();
    void ConfigRenderer(bool repaint);
    void SetMargins(int margins);
    int GetMargins() const { return m_margins; }
    double SetFontSize(double size);
    double GetFontSize() const { return m_fontSize; }
    bool Rotate(int quarterTurns);
    int GetRotation() const { return m_rotation; }
    double GetScale() const { return m_scale; }
    void CheckNaturalSize(bool force);
    void getNaturalSize(double* width, double* height);
    void set100PercentScale();
    void OnScrollPageNaturalSizeChange();
    // The whole drawing area.
    void requestRepaint();
    void paint(int x0, int y0, int x1, int y1, dpdoc::Surface* surface);
    void paintBoundingBoxes();
    VeskU_RefCounted<VeskU_Surface> GetCachedSurfaceForCurrentScreen();
    void SetCachedSurfaceForCurrentScreen(const VeskU_RefCounted<VeskU_Surface>& surface);
    unsigned long CachedSurfaceCount() const { return m_surfaceCache.Size(); }
    std::string OnDocumentCss(const std::string& css) override;
    std::string OnDocumentCustomCss(const std::string& guideType) override;

    // ---- navigation, history, screen updates ----
    void NavigateToLocation(const dp::ref<dpdoc::Location>& location);
    void NavigateToLocation(const VeskU_PagePositionEx& position);
    void HomeOrEnd(bool home);
    void GotoPage(int page);
    void AdvancePage(int screens);
    int SetCurrentChapterIndex(int index);
    bool IsAtEnd();
    bool IsAtBeginning();
    bool OnScreenEnd(void* unused);
    void AddNavigationHistory(const dp::ref<dpdoc::Location>& location);
    void GetNavigationHistory(std::vector<VeskU_BookLocationItem>& history) const;
    void ClearNavigationHistory();
    int GetCurrentNavigationHistoryIndex() const { return m_currentHistoryIndex; }
    void ForwardNavigationHistory(VeskU_BookLocationItem&) {}
    void BackNavigationHistory(VeskU_BookLocationItem&) {}
    bool OnScrollUpdate();
    void sendOnScrollUpdate(bool force);
    bool needsOnScrollUpdate() const { return m_bNeedsOnScrollUpdate; }
    void setNeedsOnScrollUpdate() { m_bNeedsOnScrollUpdate = true; }
    void clearNeedsOnScrollUpdate() { m_bNeedsOnScrollUpdate = false; }

    // ---- current and saved position ----
    dp::ref<dpdoc::Location> GetCurrentLocation();
    void GetCurrentScreenLocations(dp::ref<dpdoc::Location>& beginning,
                                   dp::ref<dpdoc::Location>& end);
    bool GetCurrentScreenStartAndEndPositions(dpdoc::PagePosition& start, dpdoc::PagePosition& end);
    int GetCurrentPageIndex();
    std::string GetCurrentPageName();
    int GetCurrentChapterIndex();
    void GetChaptersThatFallOnCurrentScreen(std::vector<int>& chapters);
    dp::ref<dpdoc::Location> GetNearestScreenLocation(double x, double y);
    int GetChapterTitleAtLocation(const dp::ref<dpdoc::Location>& location, std::string& title);
    int GetChapterIndexAtLocation(const dp::ref<dpdoc::Location>& location, std::string* title);
    int GetChapterCount();
    int GetPageCount();
    std::string GetAuthor();
    std::string GetTitle();
    void GetTOC(std::vector<VeskU_BookLocationItem>& toc);
    dp::ref<dpdoc::Location> getLocationFromPagePosition(double position);
    dp::ref<dpdoc::Location> getLocationFromBookmark(const dp::String& bookmark);
    dp::ref<dpdoc::Location> CopyLocation(const dp::ref<dpdoc::Location>& location);
    int GetLocationPageIndex(const std::string& locationString);
    void SaveReadingPositionToDatabase();
    // Always succeeds; the document manager calls it for every open view.
    void PersistProductState() override;
    void SaveReadingInformationToDatabase();
    void RetrieveReadingInformationFromDatabase();

    // ---- snapshots and thumbnails ----
    bool CreatePageSnapshot(int page, const std::string& location, const std::string& direction,
                            ImageType type, const std::string& path, VeskU_RectangleInfo* rect);
    bool CreateThumbnail(int page, ImageType type, const std::string& path,
                         VeskU_RectangleInfo& box, bool drawFrame,
                         dp::ref<dpdoc::Location>* previousStart,
                         const std::string& redirectorPath);

    // ---- scheduled work and pointer shapes ----
    void* ScheduleOperation(uint64_t delayMs, OperationMember member, void* argument, bool repeat);
    void CancelOperation(void** handle);
    static void OperationCallback(void* record);
    size_t PendingOperationCount() const { return m_scheduledOperations.size(); }
    void EnsureCursorArraysLoaded();
    ReturnCode SetCustomCursor(CursorType type, const std::string& fileName, int hotX, int hotY);
    // The pointer shape of the kind as the view shows it (entry 0 for an empty entry).
    void* GetCursor(int kind);
    void ReportMouseLocationInfo(const dpdoc::MouseLocationInfo& info);

    // ---- what the next views' parts fill in (find, read-aloud) ----
    VeskU_FindParameters& GetFindParameters() { return m_findParameters; }
    void FindSelectionClear();
    void ResetFindSelection();
    void FindAll();
    void GetFindBoundingBoxes(std::vector<VeskU_BoundingBox>& boxes);
    void UpdateFindHighlightBoundingBoxes();
    void ResetSpeechIteratorState();

    // ---- range boxes ----
    // Appends the range's boxes on the current screen; true when one was appended.
    bool GetBoundingBoxes(const dp::ref<dpdoc::Location>& start,
                          const dp::ref<dpdoc::Location>& end,
                          std::vector<VeskU_BoundingBox>& boxes, unsigned long color,
                          VeskU_BoundingBox::BoxStyle style, const std::string& ownerId);
    // The same for the selection.
    bool GetBoundingBoxes(std::vector<VeskU_BoundingBox>& boxes, unsigned long color,
                          VeskU_BoundingBox::BoxStyle style, const std::string& ownerId);
    // Empties boxes first.
    bool GetBoundingBoxes(const VeskU_PagePositionEx& start, const VeskU_PagePositionEx& end,
                          std::vector<VeskU_BoundingBox>& boxes, unsigned long color,
                          VeskU_BoundingBox::BoxStyle style, const std::string& ownerId);
    bool GetSelectionBoundingBoxes(std::vector<VeskU_BoundingBox>& boxes);
    // Whether range b overlaps range a: b beginning at a's end does not, b ending at a's
    // beginning does. bStartsInA: b begins at or after a's beginning; bEndsAtOrAfterA: b ends at
    // or after a's end.
    static bool DoLocationRangesOverlap(const dp::ref<dpdoc::Location>& a1,
                                        const dp::ref<dpdoc::Location>& a2,
                                        const dp::ref<dpdoc::Location>& b1,
                                        const dp::ref<dpdoc::Location>& b2, bool* bStartsInA,
                                        bool* bEndsAtOrAfterA);

    // ---- selection ----
    bool MouseSelectionStart(const VeskU_CoordinatesInfo& point);
    bool MouseSelectionContinue(const VeskU_CoordinatesInfo& point,
                                dp::ref<dpdoc::Location> location);
    bool MouseSelectionEnd(const VeskU_CoordinatesInfo& point);
    bool MouseSelectionUpdateLocations(const dp::ref<dpdoc::Location>& location);
    // True when start and end were both set.
    bool MouseSelectionClear();
    bool ClearSelection() { return MouseSelectionClear(); }
    void MouseSelectionSet(const dp::ref<dpdoc::Location>& start,
                           const dp::ref<dpdoc::Location>& end);
    bool SetSelection(const VeskU_PagePositionEx& start, const VeskU_PagePositionEx& end);
    bool MouseSelectionRefreshBoundingBoxes();
    // Fresh copies of a non-empty selection's ends.
    bool GetSelection(dp::ref<dpdoc::Location>* start, dp::ref<dpdoc::Location>* end);
    bool GetSelectionLocations(std::string& start, std::string& end);
    bool GetSelectionUtf8Text(std::string& text, const dp::ref<dpdoc::Location>& start,
                              const dp::ref<dpdoc::Location>& end, unsigned long maxBytes);
    bool IsSelectionClicked(unsigned long x, unsigned long y);
    bool IsSelectionOnCurrentScreen();
    ReturnCode CopySelectionToClipboard(bool withNotice);
    bool isAtEndOfSelection(const dp::ref<dpdoc::Location>& location);
    bool IsOnSelectionResizeSpot(const VeskU_CoordinatesInfo&) { return false; }
    bool IsMouseSelecting() const { return m_bMouseSelecting; }

    // ---- snapping the selection to words (double click) and sentences (triple click) ----
    void MouseSelectionSnapIfNecessary();
    void MouseSelectionSnapOneSide(bool startSide);

    // ---- mouse input ----
    void HandleMouseLButtonDown(const VeskU_CoordinatesInfo& point, unsigned int modifiers);
    void HandleMouseMove(const VeskU_CoordinatesInfo& point, const VeskU_RectangleInfo& visibleRect,
                         unsigned int modifiers, bool leftButtonDown);
    void HandleMouseLButtonUp(const VeskU_CoordinatesInfo& point,
                              const VeskU_CoordinatesInfo& menuPoint,
                              const VeskU_RectangleInfo& visibleRect, unsigned int modifiers);
    void HandleMouseRButtonDown(const VeskU_CoordinatesInfo&, const VeskU_CoordinatesInfo&,
                                const VeskU_RectangleInfo&) {}
    void HandleMouseRButtonUp(const VeskU_CoordinatesInfo& point,
                              const VeskU_CoordinatesInfo& menuPoint,
                              const VeskU_RectangleInfo& visibleRect);
    void HandleMouseLClick(unsigned long clickCount, const VeskU_CoordinatesInfo& point);
    void OnNoteClickOrSelectionEnd(const VeskU_CoordinatesInfo& point,
                                   const VeskU_CoordinatesInfo& menuPoint, bool selectionJustMade,
                                   bool leftButton);
    bool OnDoubleClickMenu(void* argument);
    void SetCursorOrCallRMSDKMouseEvent(const VeskU_CoordinatesInfo& point, unsigned int modifiers,
                                        int type);
    bool MouseHasNotMovedMuchSinceSelectionStarted(const VeskU_CoordinatesInfo& point) const;
    unsigned long GetClickCount() const { return m_clickCount; }

    // ---- notes ----
    bool AddNote(VeskU_AnnotationItem& note);
    bool ModifyNote(VeskU_AnnotationItem& note);
    void OnNoteAdded(const VeskU_AnnotationItem* item,
                     const VeskU_AnnotationItem* previous) override;
    void OnNoteModified(const VeskU_AnnotationItem* item,
                        const VeskU_AnnotationItem* previous) override;
    void OnNoteRemoved(const VeskU_AnnotationItem* item,
                       const VeskU_AnnotationItem* previous) override;
    bool UpdateAnnotationBoundingBoxes();
    void RefreshNotesOnCurrentPage();
    bool GetNoteBoundingBoxes(VeskU_AnnotationItem& note, std::vector<VeskU_BoundingBox>& boxes);
    bool GetNoteBoundingBoxes(const std::string& noteId, std::vector<VeskU_BoundingBox>& boxes);
    void GetNoteArrayWithUpdatedBoundingBoxes(std::list<int>& indexes,
                                              std::vector<VeskU_AnnotationItem>& notes);
    void GetNotesOnCurrentScreen(std::vector<VeskU_AnnotationItem>& notes, bool withBoxes);
    // Answers false at once while another thread holds the kit lock.
    bool GetNoteIdsByCoordinates(const VeskU_CoordinatesInfo& point, std::set<std::string>& ids);
    bool IsNoteClicked(unsigned long x, unsigned long y, std::list<int>& indexes,
                       dp::ref<dpdoc::Location>* start, dp::ref<dpdoc::Location>* end);
    bool DarkenNoteByIds(std::set<std::string>& ids);
    bool DarkenNoteByCoordinates(const VeskU_CoordinatesInfo& point);
    bool DarkenNote(const std::string& noteId);
    bool HitTestNoteResizeSpot(const VeskU_CoordinatesInfo& point, const std::string& noteId,
                               VeskU_AnnotationItem& note, bool& atStart);
    // Notes are not resized in the view: these never start or find a resize.
    bool EnterNoteResizeMode(const std::string&) { return false; }
    bool ExitNoteResizeMode(bool) { return false; }
    bool IsOnNoteResizeSpot(const VeskU_CoordinatesInfo&, VeskU_AnnotationItem&, bool&) {
        return false;
    }
    bool ClearNoteResizeParameters() { return false; }
    const std::vector<std::string>& GetAnnotationsAuthorFilter() const { return m_authorFilter; }
    void SetAnnotationsAuthorFilter(const std::vector<std::string>& authors);
    bool NoteSatisfiesAuthorFilter(const VeskU_AnnotationItem& note) const;
    void GetNoteCollection(std::vector<VeskU_AnnotationItem>& notes);
    int GetNoteCount();
    void GetAllNoteAuthors(std::set<std::string>& authors);

    // ---- bookmarks ----
    bool GetBookmarksOnCurrentScreen(std::vector<VeskU_BookmarkItem>& bookmarks);
    ReturnCode AddBookmarkOnCurrentScreen(std::string name, VeskU_BookmarkItem& bookmark);
    bool RemoveBookmarksOnCurrentScreen();
    void GetBookmarkCollection(std::vector<VeskU_BookmarkItem>& bookmarks);
    void OnBookmarkAdded(const VeskU_BookmarkItem* item) override;
    void OnBookmarkRemoved(const VeskU_BookmarkItem* item) override;
    void OnBookmarkUpdated(const VeskU_BookmarkItem* item);

    // Box vectors the painting redraws; the notes and selection parts fill them.
    std::vector<VeskU_BoundingBox> m_selectionBoxes;
    std::vector<VeskU_BoundingBox> m_noteBoxes;

  private:
    bool loaded() const;
    // The area the host gives the view; all zero without a surface proxy.
    VeskU_RectangleInfo surfaceRect() const;
    // Releases the renderer under the kit lock.
    void releaseRenderer();
    // Finishes every scheduled operation of the view and frees its record.
    void endAllOperations();
    void endOperation(VeskU_ScheduledOperation* record);
    // Whether the stored place is this engine's, and where the view stood when a foreign one
    // was found.
    bool holdsForeignPlace(const std::string& currentString) const;

    double m_scale = 1.0;
    float m_unitsPerInch = 96.0f;
    bool m_bMouseSelecting = false;
    dp::ref<dpdoc::Location> m_lastSelectionHit, m_selectionAnchor, m_selectionStart,
        m_selectionEnd;
    std::vector<VeskU_BoundingBox> m_drawnSelectionBoxes;
    bool m_bFindAllBoxesDirty = false;
    VeskU_FindParameters m_findParameters;
    std::vector<dp::ref<dpdoc::Location>> m_findSelectionStarts, m_findSelectionEnds;
    std::vector<VeskU_BoundingBox> m_findSelectionBoxes, m_findAllBoxes;
    std::vector<VeskU_BoundingBox> m_drawnNoteBoxes;
    std::string m_strReaderId;
    std::string m_strEan;
    VeskU_CoordinatesInfo m_selectionStartPoint{0, 0};
    VeskU_Document* m_pDocument = nullptr;
    dpdoc::Renderer* m_pRenderer = nullptr;
    VeskU_ISurfaceProxy* m_pSurfaceProxy;
    VeskUI_IReaderProvider* m_pReaderProvider = nullptr;
    VeskU_ReaderFindJob* m_pFindJob = nullptr;
    std::vector<VeskU_BookLocationItem> m_navigationHistory;
    bool m_bNeedsOnScrollUpdate = false;
    bool m_bSnapshotInProgress = false;
    bool m_bInRequestRepaint = false;
    bool m_bReadingPositionRestored = false;
    double m_fontSize = 13.0;
    int m_margins = 35;
    int m_currentHistoryIndex = 0;
    int m_lastGotoPage = -1;  // no page: the first GotoPage counts as a new page
    double m_naturalWidth = 0.0, m_naturalHeight = 0.0;
    double m_reportedNaturalWidth = -1.0, m_reportedNaturalHeight = -1.0;
    double m_measuredNaturalWidth = -1.0, m_measuredNaturalHeight = -1.0;
    int m_rotation = 0;
    bool m_bRotationChanged = false;
    bool m_bPrimary;
    std::string m_strPassword;
    bool m_bRememberPassword;
    bool m_bOffscreen;
    int m_mouseMoveCount = 0;
    VeskU_CoordinatesInfo m_lastClickPoint{0, 0}, m_menuPoint{0, 0};
    int64_t m_lastClickTime = -1;
    void* m_doubleClickMenuOperation = nullptr;
    bool m_bMenuSelectionJustMade = false;
    unsigned long m_clickCount = 0;
    VeskU_LimitedMap<dp::ref<dpdoc::Location>, VeskU_RefCounted<VeskU_Surface>, less_LocationRef>
        m_surfaceCache{8};
    bool m_bSpeechActive = false;
    SENTENCE m_currentSentence;
    std::stack<SENTENCE> m_previousSentences, m_nextSentences;
    bool m_bSpeechEndReached = false;
    bool m_bSpeechPageMode = false;
    dp::ref<dpdoc::Location> m_pSpeechStart, m_pSpeechEnd, m_pSentenceStart, m_pSentenceEnd,
        m_pSpeechPosition, m_pSpokenWordEnd;
    dpdoc::ContentIterator* m_pContentIterator = nullptr;
    void* m_pSpeaker = nullptr;
    std::vector<std::string> m_authorFilter;
    std::vector<void*> m_cursors, m_defaultCursors;
    std::map<std::string, void*> m_customCursors;

    // ---- range boxes ----
    // Both positions as kit locations of the view's book; false unless both are.
    bool kitLocations(const VeskU_PagePositionEx& start, const VeskU_PagePositionEx& end,
                      dp::ref<dpdoc::Location>& from, dp::ref<dpdoc::Location>& to);

    // ---- selection ----
    // Empties the selection without redrawing (closing views).
    bool clearSelectionState();
    // Refills m_selectionBoxes from the selection's ends.
    bool fillSelectionBoxes();

    // ---- notes ----
    // The book's notes as the view last copied them: from the document manager when the kit
    // lock is not held (the manager is never called under it), else the last copy.
    const std::vector<VeskU_AnnotationItem>& notesCopy();
    // Rebuilds the boxes when the change shows here, then tells the host.
    void relayNoteChange(const VeskU_AnnotationItem* item, int change);
    std::vector<VeskU_AnnotationItem> m_notesCopy;

    // ---- bookmarks ----
    std::vector<VeskU_BookmarkItem> m_bookmarksCopy;

    // Scheduled operations not yet finished, each freed once.
    std::vector<VeskU_ScheduledOperation*> m_scheduledOperations;
    // Restoring found a stored place this engine cannot resolve; the view then stood at
    // m_foreignPlaceView (its location string), and saving waits until it moved.
    bool m_bForeignStoredPlace = false;
    std::string m_foreignPlaceView;
};
