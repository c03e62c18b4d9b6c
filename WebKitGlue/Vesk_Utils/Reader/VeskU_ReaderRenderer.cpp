// The view's renderer: making and remaking it, its layout from the host's area and the view's
// settings, the natural size of fixed-layout pages, repaint requests, painting and box redraws,
// and the page images of recent screens.
#include <cmath>
#include <set>
#include <tuple>

#include "VeskP_SystemInfo.h"
#include "VeskU_Document.h"
#include "VeskU_GlueGlobals.h"
#include "VeskU_Reader.h"

// Keeps the renderer in step with the document, the host's surface and the view's settings.
// CreateRenderer makes it, CheckNaturalSize measures the page and fixes m_scale, and
// ConfigRenderer passes on matrix, font size, margins and viewport. ReCreateRenderer carries the
// reading place and the last find match across a reload in forms that outlive the kit's objects.
// Repaint requests go out to the surface proxy; paint then draws the page and brings the find,
// selection and note boxes up to date for that screen. Cached page images are looked up by the
// location where the screen begins and are dropped when the layout is configured.
uint32_t g_HTMLRGB_BkgrnColor = 0xFFFFFFFF;

namespace {

const double kMinFontSize = 8.0;
const double kMaxFontSize = 48.0;
const uint32_t kPageFrameColor = 0x66645C;

dpdoc::PageDecoration pageDecoration() {
    dpdoc::PageDecoration decoration;
    decoration.pageGap = 8.0;
    decoration.borderWidth = 1.0;
    decoration.shadowWidth = 1.5;
    decoration.shadowOffset = 2.5;
    decoration.pageColor = g_HTMLRGB_BkgrnColor;
    decoration.deskColor = kPageFrameColor;
    decoration.borderColor = kPageFrameColor;
    decoration.flags = 0;
    return decoration;
}

// Infinity would pass the sign test alone and turn a scale divided by it into 0.
bool usableSide(double side) {
    return std::isfinite(side) && side > 0.0;
}

// A box as the integer rectangle the host invalidates, each edge truncated toward zero.
std::tuple<int, int, int, int> boxRect(const VeskU_BoundingBox& box) {
    return std::make_tuple(static_cast<int>(box.m_x), static_cast<int>(box.m_y),
                           static_cast<int>(box.m_x + box.m_width),
                           static_cast<int>(box.m_y + box.m_height));
}

}  // namespace

// Orders by place in the book and not by pointer, so two objects for the same place count as equal
// keys. Neither may be null.
bool VeskU_Reader::less_LocationRef::operator()(const dp::ref<dpdoc::Location>& a,
                                                const dp::ref<dpdoc::Location>& b) const {
    VeskU_GlobalLock lock;
    return a->compare(b) < 0;
}

// Without a surface proxy the rectangle is empty, which callers see as width and height 0.
VeskU_RectangleInfo VeskU_Reader::surfaceRect() const {
    VeskU_RectangleInfo rect{0, 0, 0, 0};
    if (m_pSurfaceProxy)
        m_pSurfaceProxy->GetRect(rect);
    return rect;
}

void VeskU_Reader::CreateRenderer() {
    releaseRenderer();
    {
        VeskU_GlobalLock lock;
        dpdoc::Document* document = m_pDocument ? m_pDocument->GetDpDoc() : nullptr;
        if (document)
            m_pRenderer = document->createRenderer(this);
        if (m_pRenderer)
            m_pRenderer->setPageDecoration(pageDecoration());
    }
    // The renderer is kept when the surface is not ready, but nothing is measured, painted or
    // reported to the host here.
    if (!m_pRenderer || !m_pSurfaceProxy || !m_pSurfaceProxy->IsReady())
        return;
    m_pSurfaceProxy->OnRendererCreated();
    requestRepaint();
    if (!m_bOffscreen && m_pReaderProvider)
        m_pReaderProvider->OnRendererCreated(m_pDocument->GetPageInfos());
    CheckNaturalSize(false);
}

void VeskU_Reader::ConfigRenderer(bool repaint) {
    if (!m_pRenderer || !m_pSurfaceProxy || !m_pSurfaceProxy->IsReady())
        return;
    const VeskU_RectangleInfo rect = surfaceRect();
    const double width = static_cast<double>(rect.right) - rect.left;
    const double height = static_cast<double>(rect.bottom) - rect.top;
    // The viewport is in page units, since the environment matrix multiplies by m_scale again:
    // 1200 pixels at a scale of 1.5 give 800.
    const double w = static_cast<float>(width / m_scale);
    const double h = static_cast<float>(height / m_scale);
    {
        VeskU_GlobalLock lock;
        // The stored images show the old layout, so they go before it changes.
        m_surfaceCache.Clear();
        if (!IsReflowable()) {
            const int r = m_rotation;
            // A page without a usable size would give an infinite matrix.
            double s = 1.0;
            // Fits the page's width to the view; at an odd rotation that width runs along the
            // view's height. A page 400 wide in a view of 800 by 600 gets 2 at rotation 0 and 1.5
            // at rotation 1.
            if (usableSide(m_naturalWidth) && usableSide(m_naturalHeight))
                s = (r % 2 == 0) ? w / m_naturalWidth : h / m_naturalWidth;
            dpdoc::Matrix m;
            m.a = m.b = m.c = m.d = m.e = m.f = 0.0;
            // e and f shift the turned page back into the view, as turning alone would leave it at
            // negative coordinates. At rotation 1 with w = 800 and s = 1.5, the page point
            // (100,200) lands at (800 - 300, 150) = (500,150).
            switch (r % 4) {
                case 0:
                    m.a = m.d = s;
                    break;
                case 1:
                    m.b = s;
                    m.c = -s;
                    m.e = w;
                    break;
                case 2:
                    m.a = m.d = -s;
                    m.e = w;
                    m.f = h;
                    break;
                default:
                    m.b = -s;
                    m.c = s;
                    m.f = h;
                    break;
            }
            m_pRenderer->setNavigationMatrix(m);
        }
        // Matches move with the layout, so boxes worked out before it no longer fit.
        m_bFindAllBoxesDirty = true;
        m_pRenderer->setDefaultFontSize(m_fontSize);
        const double margin = m_margins;
        m_pRenderer->setMargins(margin, margin, margin, margin);
        m_pRenderer->setViewport(w, h, false);
    }
    if (repaint)
        requestRepaint(0, 0, rect.right - rect.left, rect.bottom - rect.top);
}

void VeskU_Reader::SetMargins(int margins) {
    if (margins == m_margins)
        return;
    m_margins = margins;
    ConfigRenderer(true);
}

double VeskU_Reader::SetFontSize(double size) {
    // Without this test a NaN would become 8, because std::max returns its first argument when the
    // comparison fails.
    if (std::isnan(size))
        return m_fontSize;
    // 100 becomes 48 and 2 becomes 8; the caller gets back the size in force.
    size = std::min(kMaxFontSize, std::max(kMinFontSize, size));
    if (size != m_fontSize) {
        m_fontSize = size;
        ConfigRenderer(true);
        m_bNeedsOnScrollUpdate = true;
    }
    return m_fontSize;
}

// Turns are relative to the current rotation and may be negative: one turn back from 0 gives 3.
// Reducing quarterTurns before adding keeps the sum from overflowing. Zero turns succeed even with
// no book loaded.
bool VeskU_Reader::Rotate(int quarterTurns) {
    if (quarterTurns == 0)
        return true;
    if (!loaded())
        return false;
    // Any number of turns, either way, lands in 0..3.
    m_rotation = ((m_rotation + quarterTurns % 4) % 4 + 4) % 4;
    if (quarterTurns % 2 != 0) {
        // A square page keeps its size when turned, so the host needs no new one.
        if (m_naturalHeight == m_naturalWidth) {
            ConfigRenderer(false);
        } else {
            // The unturned natural size has not changed, so without this flag the new orientation
            // would not be reported.
            m_bRotationChanged = true;
            OnScrollPageNaturalSizeChange();
        }
    } else {
        ConfigRenderer(false);
    }
    return true;
}

void VeskU_Reader::getNaturalSize(double* width, double* height) {
    dpdoc::Rectangle size;
    if (m_pRenderer) {
        VeskU_GlobalLock lock;
        m_pRenderer->getNaturalSize(&size);
    }
    *width = size.x1 - size.x0;
    *height = size.y1 - size.y0;
}

// Measures the page and lays it out again if the size differs from the last measurement or force
// is set. Otherwise just the environment matrix is renewed.
void VeskU_Reader::CheckNaturalSize(bool force) {
    if (!m_pRenderer)
        return;
    double width = 0.0, height = 0.0;
    getNaturalSize(&width, &height);
    if (!force && width == m_measuredNaturalWidth && height == m_measuredNaturalHeight) {
        set100PercentScale();
        return;
    }
    m_bNeedsOnScrollUpdate = true;
    m_measuredNaturalWidth = m_naturalWidth = width;
    m_measuredNaturalHeight = m_naturalHeight = height;
    {
        VeskU_GlobalLock lock;
        m_pRenderer->showPageNumbers(false);
    }
    // Has to be set before the next two calls: ConfigRenderer divides by it and set100PercentScale
    // multiplies by it.
    m_scale = IsReflowable() ? 1.0 : VeskP_GetSystemPixelsPerUnit();
    ConfigRenderer(false);
    set100PercentScale();
}

void VeskU_Reader::set100PercentScale() {
    if (!m_pRenderer)
        return;
    dpdoc::Matrix m;
    m.a = m.d = m_scale;
    m.b = m.c = m.e = m.f = 0.0;
    VeskU_GlobalLock lock;
    m_pRenderer->setEnvironmentMatrix(m);
}

void VeskU_Reader::OnScrollPageNaturalSizeChange() {
    if (IsReflowable())
        return;
    CheckNaturalSize(false);
    // The reported size is kept apart from the measured one because CheckNaturalSize also runs on
    // other paths, which update the measurement without telling the host.
    if (m_naturalWidth == m_reportedNaturalWidth && m_naturalHeight == m_reportedNaturalHeight &&
        !m_bRotationChanged)
        return;
    m_bRotationChanged = false;
    m_reportedNaturalWidth = m_naturalWidth;
    m_reportedNaturalHeight = m_naturalHeight;
    if (!m_pReaderProvider)
        return;
    double width = m_naturalWidth * m_scale;
    double height = m_naturalHeight * m_scale;
    // The natural size is stored unturned: 400 by 500 at a scale of 1.5 is reported as 600 by 750,
    // or as 750 by 600 after one turn.
    if (m_rotation % 2 != 0)
        std::swap(width, height);
    m_pReaderProvider->OnNaturalSizeChanged(width, height);
}

// The order matters: places are saved and location objects released while the old document is
// still loaded, the renderer goes before the reload, and places are looked up again once the new
// renderer exists.
void VeskU_Reader::ReCreateRenderer() {
    if (!m_pDocument)
        return;
    std::string matchBegin, matchEnd;
    {
        VeskU_GlobalLock lock;
        // Bookmark strings survive the reload; the location objects they come from belong to the
        // old document.
        if (m_findParameters.m_pLastSearchPositionBegin)
            matchBegin = m_findParameters.m_pLastSearchPositionBegin->getBookmark().str();
        if (m_findParameters.m_pLastSearchPositionEnd)
            matchEnd = m_findParameters.m_pLastSearchPositionEnd->getBookmark().str();
        m_findParameters.ClearLastFindPositions();
    }
    FindSelectionClear();
    PersistProductState();
    VeskU_PagePositionEx here;
    {
        VeskU_GlobalLock lock;
        here = VeskU_PagePositionEx(m_pDocument, GetCurrentLocation());
        ReleaseLocationObjects();
    }
    VeskU_Document* document = m_pDocument;
    // Set aside so that the view has no document while its renderer is released and the book
    // reloads.
    m_pDocument = nullptr;
    releaseRenderer();
    document->ReLoad();
    m_pDocument = document;
    CreateRenderer();
    if (!m_bOffscreen) {
        RefreshNotesOnCurrentPage();
        RetrieveReadingInformationFromDatabase();
    }
    {
        VeskU_GlobalLock lock;
        if (!matchBegin.empty())
            m_findParameters.m_pLastSearchPositionBegin =
                m_pDocument->getLocationFromBookmark(matchBegin);
        if (!matchEnd.empty())
            m_findParameters.m_pLastSearchPositionEnd =
                m_pDocument->getLocationFromBookmark(matchEnd);
    }
    NavigateToLocation(here);
    // Forced, because a reloaded book can measure the same as before, and then this call would not
    // configure the new renderer.
    CheckNaturalSize(true);
}

// Does nothing during a snapshot or when called back from within itself, so a repaint that
// triggers another request cannot recurse.
void VeskU_Reader::requestRepaint(int x0, int y0, int x1, int y1) {
    if (m_bSnapshotInProgress || m_bInRequestRepaint)
        return;
    m_bInRequestRepaint = true;
    if (m_pSurfaceProxy) {
        const VeskU_RectangleInfo rect = surfaceRect();
        const int w = rect.right - rect.left;
        const int h = rect.bottom - rect.top;
        // The request counts only if some of it lies on the surface. On one 800 wide, x from 800
        // to 900 gives 800 > 800, which is false.
        const bool counts = std::min(x1, w) > std::max(x0, 0) && std::min(y1, h) > std::max(y0, 0);
        if (counts && m_pDocument && m_pDocument->IsLoaded()) {
            m_pSurfaceProxy->RepaintPage();
            // Find boxes belong to the screen being replaced.
            ResetFindSelection();
            m_findAllBoxes.clear();
        }
    }
    m_bInRequestRepaint = false;
}

void VeskU_Reader::requestRepaint() {
    if (!m_pSurfaceProxy)
        return;
    const VeskU_RectangleInfo rect = surfaceRect();
    requestRepaint(0, 0, rect.right - rect.left, rect.bottom - rect.top);
}

void VeskU_Reader::paint(int x0, int y0, int x1, int y1, dpdoc::Surface* surface) {
    if (!m_pRenderer)
        return;
    {
        VeskU_GlobalLock lock;
        m_pRenderer->paint(x0, y0, x1, y1, surface);
    }
    // Runs after the page is painted, when the renderer's screen limits are those that the boxes
    // must be cut to.
    paintBoundingBoxes();
}

void VeskU_Reader::paintBoundingBoxes() {
    UpdateFindHighlightBoundingBoxes();
    MouseSelectionRefreshBoundingBoxes();
    UpdateAnnotationBoundingBoxes();
}

// The drawn copies hold what the last call handed over, which is how a partial redraw knows what
// to erase. The result is true in all cases.
bool VeskU_Reader::InvalidateAndRedrawWebKitArea(bool full) {
    if (!m_pSurfaceProxy)
        return true;
    if (full) {
        m_drawnNoteBoxes = m_noteBoxes;
        m_drawnSelectionBoxes = m_selectionBoxes;
        m_pSurfaceProxy->InvalidateRect(surfaceRect());
        m_pSurfaceProxy->Redraw();
        return true;
    }
    // Old and new boxes both: the old ones must be erased where they went away.
    std::set<std::tuple<int, int, int, int>> rects{std::make_tuple(1, 2, 3, 4)};
    for (const auto* boxes : {&m_noteBoxes, &m_drawnNoteBoxes})
        for (const VeskU_BoundingBox& box : *boxes) rects.insert(boxRect(box));
    // Replaced only after the loop has read the old boxes; sooner, and the places they left would
    // not be invalidated.
    m_drawnNoteBoxes = m_noteBoxes;
    for (const auto* boxes : {&m_selectionBoxes, &m_drawnSelectionBoxes})
        for (const VeskU_BoundingBox& box : *boxes) rects.insert(boxRect(box));
    m_drawnSelectionBoxes = m_selectionBoxes;
    // A box that has not moved appears once in the set. The set starts with an entry of its own,
    // so at least one rectangle is invalidated even with no boxes.
    for (const auto& r : rects) {
        const VeskU_RectangleInfo rect{std::get<0>(r), std::get<1>(r), std::get<2>(r),
                                       std::get<3>(r)};
        m_pSurfaceProxy->InvalidateRect(rect);
    }
    m_pSurfaceProxy->Redraw();
    return true;
}

// Returns an empty reference when there is no renderer or no screen beginning, as well as for
// whatever the cache yields in that case.
VeskU_RefCounted<VeskU_Surface> VeskU_Reader::GetCachedSurfaceForCurrentScreen() {
    if (!m_pRenderer)
        return VeskU_RefCounted<VeskU_Surface>();
    VeskU_GlobalLock lock;
    dp::ref<dpdoc::Location> beginning = m_pRenderer->getScreenBeginning();
    if (!beginning)
        return VeskU_RefCounted<VeskU_Surface>();
    return m_surfaceCache.Get(beginning);
}

void VeskU_Reader::SetCachedSurfaceForCurrentScreen(
    const VeskU_RefCounted<VeskU_Surface>& surface) {
    if (!m_pRenderer)
        return;
    VeskU_GlobalLock lock;
    dp::ref<dpdoc::Location> beginning = m_pRenderer->getScreenBeginning();
    if (beginning)
        m_surfaceCache.Set(beginning, surface);
}

std::string VeskU_Reader::OnDocumentCss(const std::string& css) {
    // With no provider the result is an empty string, not the css passed in.
    return m_pReaderProvider ? m_pReaderProvider->OnDocumentCss(css) : std::string();
}

std::string VeskU_Reader::OnDocumentCustomCss(const std::string& guideType) {
    return m_pReaderProvider ? m_pReaderProvider->OnDocumentCustomCss(guideType) : std::string();
}
