// Page images: a snapshot of an on-screen view's page at the view's size (the view put back
// where it was), and the small thumbnails of an off-screen view's pages, with one-character
// redirectors for pages that begin where the previous one began.
#include <cmath>

#include "VeskU_Document.h"
#include "VeskU_DocumentManager.h"
#include "VeskU_Files.h"
#include "VeskU_GlueGlobals.h"
#include "VeskU_Reader.h"
#include "VeskU_ReaderSnapshots.h"

namespace {

// A reflowed book's thumbnail page is laid out at this width, with the font size and margins
// below, and then shrunk by the navigation matrix, so the line breaks depend on the page's
// proportions and not on the thumbnail's size.
const double kThumbnailLayoutWidth = 300.0;
const double kThumbnailFontSize = 9.0;
const double kThumbnailMargin = 15.0;
const char kRedirector[] = ".";
// Larger images are refused rather than cast out of range.
const double kMaxImageSide = 32768.0;

// Callers divide by these sides, so zero, negative, infinite and NaN sizes are turned away first.
bool usableSize(double width, double height) {
    return std::isfinite(width) && std::isfinite(height) && width > 0.0 && height > 0.0;
}

// A side in whole pixels, truncated; -1 when it is no usable image side.
int pixels(double side) {
    // Written as a negated range test so that NaN, for which every comparison is false, also ends
    // up as -1.
    if (!(side >= 0.0 && side <= kMaxImageSide))
        return -1;
    return static_cast<int>(side);
}

}  // namespace

// Moves the view itself to the wanted page, draws it and moves back. A page of -1 means that the
// bookmark in location is used instead, and an empty bookmark then fails. Without rect the image
// keeps the view's scale.
bool VeskU_Reader::CreatePageSnapshot(int page, const std::string& location,
                                      const std::string& direction, ImageType type,
                                      const std::string& path, VeskU_RectangleInfo* rect) {
    if (!loaded())
        return false;
    VeskU_GlobalLock lock;
    dp::ref<dpdoc::Location> here = m_pRenderer->getCurrentLocation();
    if (!here)
        return false;
    dp::ref<dpdoc::Location> target;
    if (page == -1) {
        if (!location.empty())
            target = m_pDocument->getLocationFromBookmark(location);
    } else {
        target = m_pDocument->getLocationFromPagePosition(page + 0.1);
    }
    if (!target || !m_pSurfaceProxy)
        return false;
    // The view's rectangle and page size are read before navigating, because the target page may
    // have another size and the scale below is taken from the page the view shows now.
    const VeskU_RectangleInfo view = surfaceRect();
    double width = 0.0, height = 0.0;
    getNaturalSize(&width, &height);
    if (!usableSize(width, height))
        return false;

    // There is no early return from here to the end, so whatever fails in between, the view goes
    // back to its place and the flag is cleared.
    m_bSnapshotInProgress = true;
    m_pRenderer->navigateToLocation(target);
    bool result = false;
    bool moved = true;
    // Any non-empty direction other than "forward" steps one screen back. When the step fails
    // nothing is drawn and the result stays false.
    if (!direction.empty())
        moved = direction == "forward" ? m_pRenderer->nextScreen() : m_pRenderer->previousScreen();
    if (moved) {
        VeskU_RectangleInfo image{0, 0, 0, 0};
        VeskU_RefCounted<VeskU_Surface> surface;
        bool cacheUsable = false;
        bool sized = true;
        if (rect) {
            // With a caller's rectangle the cached surface is neither fetched nor replaced, since
            // cacheUsable stays false.
            image = *rect;
        } else {
            double newWidth = 0.0, newHeight = 0.0;
            getNaturalSize(&newWidth, &newHeight);
            if (newWidth == width && newHeight == height) {
                image = view;
                surface = GetCachedSurfaceForCurrentScreen();
                cacheUsable = true;
            } else {
                // The scale is view pixels per page unit: a view 600 wide showing a page 400 wide
                // gives 1.5, so a target page of 500 by 700 becomes an image of 750 by 1050.
                const double s = (static_cast<double>(view.right) - view.left) / width;
                image.right = pixels(newWidth * s);
                image.bottom = pixels(newHeight * s);
                sized = image.right >= 0 && image.bottom >= 0;
            }
        }
        if (sized)
            result = VeskP_CreateThumbnailFromCurrentPage(type, path, image, m_pRenderer, false,
                                                          &surface);
        // This has to come before the way back, while the current screen is still the one that was
        // drawn.
        if (result && surface && cacheUsable)
            SetCachedSurfaceForCurrentScreen(surface);
    }
    m_pRenderer->navigateToLocation(here);
    m_bSnapshotInProgress = false;
    return result;
}

// Unlike CreatePageSnapshot this puts nothing back: place, matrix, font size, margins and viewport
// stay as set here. On success box holds the fitted image size.
bool VeskU_Reader::CreateThumbnail(int page, ImageType type, const std::string& path,
                                   VeskU_RectangleInfo& box, bool drawFrame,
                                   dp::ref<dpdoc::Location>* previousStart,
                                   const std::string& redirectorPath) {
    if (!loaded())
        return false;
    m_bSnapshotInProgress = true;
    bool result = false;
    {
        VeskU_GlobalLock lock;
        // A fixed-layout page is one screen, found by its start without reading its text; a
        // reflowed page is found a little way in, on the screen that shows it.
        const double into = IsReflowable() ? 0.1 : 0.0;
        dp::ref<dpdoc::Location> location = m_pDocument->getLocationFromPagePosition(page + into);
        if (location)
            m_pRenderer->navigateToLocation(location);
        bool repeats = false;
        if (previousStart) {
            dp::ref<dpdoc::Location> beginning = m_pRenderer->getScreenBeginning();
            // previousStart carries the last page's screen beginning from call to call. An equal
            // beginning writes only the redirector and counts as success; a null pointer turns the
            // comparison off.
            if (beginning && *previousStart && beginning->compare(*previousStart) == 0) {
                VeskU_WriteTextFile(redirectorPath, kRedirector);
                result = true;
                repeats = true;
            } else {
                *previousStart = beginning;
            }
        }
        double w = 0.0, h = 0.0;
        if (!repeats)
            getNaturalSize(&w, &h);
        if (!repeats && usableSize(w, h)) {
            double W = w, H = h;
            if (IsReflowable()) {
                W = kThumbnailLayoutWidth;
                // The height follows in proportion, so a page of 600 by 800 is laid out as 300 by
                // 400.
                H = h * kThumbnailLayoutWidth / w;
            }
            const double boxWidth =
                static_cast<float>((static_cast<double>(box.right) - box.left) / m_scale);
            const double boxHeight =
                static_cast<float>((static_cast<double>(box.bottom) - box.top) / m_scale);
            const double sx = boxWidth / W;
            const double sy = boxHeight / H;
            // The smaller factor makes both sides fit: a layout of 300 by 400 in a box of 150 by
            // 150 has factors 0.5 and 0.375, and 0.375 gives 112 by 150 after truncation.
            const double s = sx < sy ? sx : sy;
            const int right = pixels(W * s);
            const int bottom = pixels(H * s);
            if (right >= 0 && bottom >= 0 && std::isfinite(s)) {
                dpdoc::Matrix m;
                m.a = m.d = s;
                m.b = m.c = m.e = m.f = 0.0;
                m_pRenderer->setNavigationMatrix(m);
                box.right = right;
                box.bottom = bottom;
                m_pRenderer->showPageNumbers(false);
                m_pRenderer->setDefaultFontSize(kThumbnailFontSize);
                m_pRenderer->setMargins(kThumbnailMargin, kThumbnailMargin, kThumbnailMargin,
                                        kThumbnailMargin);
                // The viewport takes the layout size, not the pixel size; the matrix set above
                // does the shrinking.
                m_pRenderer->setViewport(W, H, false);
                result = VeskP_CreateThumbnailFromCurrentPage(type, path, box, m_pRenderer,
                                                              drawFrame, nullptr);
            }
        }
    }
    m_bSnapshotInProgress = false;
    return result;
}

VeskU_Reader* VeskU_FindOpenReader(const std::string& readerId) {
    // The cast gives null for a document that is open under this id but is not of this reader
    // class.
    return dynamic_cast<VeskU_Reader*>(VeskU_DocumentManager::GetReaderWithId(readerId));
}

bool VeskU_CreateReaderPageSnapshot(VeskU_Reader& reader, int page, const std::string& location,
                                    const std::string& offset, ImageType type,
                                    const std::string& path, VeskU_RectangleInfo* rect) {
    return reader.CreatePageSnapshot(page, location, offset, type, path, rect);
}
