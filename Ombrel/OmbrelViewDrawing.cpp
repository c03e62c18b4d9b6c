// Page images, the composition with four highlight layers, and drawing into the host's target.
#include <algorithm>

#include "OmbrelColor.h"
#include "OmbrelCompose.h"
#include "OmbrelView.h"

using ombrel::Bitmap;
using ombrel::BoxArray;

// Null clears the page, whereas a refused image returns early and leaves the current page in
// place. The pixels are copied before the lock is taken, so a drawing thread is not held up by the
// copy.
void OmbrelView::drawImage(const OmbrelImage* image) {
    std::unique_ptr<Bitmap> copy;
    if (image) {
        std::string error;
        copy = Bitmap::copyOf(*image, error);
        if (!copy) {
            log("Ombrel: page image refused: " + error);
            return;
        }
    }
    // Declared outside the locked block so that the old page's memory is freed after the lock is
    // released.
    std::unique_ptr<Bitmap> previous;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        // Counter and images change under one lock, so drawRect() cannot see a new page with an
        // old count. The composition is dropped because it has the old page's size;
        // prepareImageForDisplay() allocates it anew.
        m_needsRedraw.fetch_add(1);
        m_displayImage.reset();
        previous = std::move(m_contentImage);
        m_contentImage = std::move(copy);
    }
    askForDisplay();
}

void OmbrelView::incrimentNeedsRedraw() {
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        m_needsRedraw.fetch_add(1);
    }
    askForDisplay();
}

// Going from 2 to 1 asks for another display, from 1 to 0 does not, and at 0 the call does
// nothing.
void OmbrelView::decrimentNeedsRedraw() {
    if (m_needsRedraw.load() > 0) {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        // Checked again under the lock: two callers that both saw 1 must not wrap it around.
        if (m_needsRedraw.load() > 0)
            m_needsRedraw.fetch_sub(1);
    }
    if (m_needsRedraw.load() > 0)
        askForDisplay();
}

void OmbrelView::drawRect(const OmbrelRect& dirty, const OmbrelSurface* target) {
    std::string targetError =
        target ? ombrel::checkPixels(target->width, target->height, target->stride, target->pixels)
               : "no target";
    bool refused = false;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        bool reflowable = m_document.reflowable();
        // A fixed-layout page reuses its composition until something raises the counter; a
        // reflowable one is composed again on every draw.
        if (!m_displayImage || reflowable || m_needsRedraw.load() > 0)
            prepareImageForDisplay();

        double viewWidth = m_frame.width, viewHeight = m_frame.height;
        double imageWidth = m_displayImage ? m_displayImage->width() : viewWidth;
        double imageHeight = m_displayImage ? m_displayImage->height() : viewHeight;
        // The smaller ratio makes the whole page fit: a 1200 x 1000 image in a 600 x 800 view
        // gives min(0.5, 0.8) = 0.5, so a dirty width of 300 covers 600 image pixels.
        double scale = std::min(viewWidth / imageWidth, viewHeight / imageHeight);

        // A bad target is reported only when there was an image to draw, and the log call waits
        // until the lock is released.
        refused = m_displayImage && !targetError.empty();
        if (m_displayImage && targetError.empty()) {
            OmbrelRect source{dirty.x / scale, dirty.y / scale, dirty.width / scale,
                              dirty.height / scale};
            ombrel::PixelView out{target->pixels, target->width, target->height, target->stride};
            // Fixed layout: the part under the dirty rectangle, scaled into it; reflowable: the
            // same part at the image's own scale. Either way anchored at the lower left.
            ombrel::drawScaled(out, viewHeight, dirty, m_displayImage->pixels(), source,
                               reflowable ? 1.0 : scale);
        }
    }
    if (refused)
        log("Ombrel: drawing target refused: " + targetError);
    // Sent on every pass, even when nothing was drawn.
    m_document.viewFinishedDrawing();
}

// Called by drawRect() with the lock held. Without a page it returns early and leaves the counter
// alone, so the pending redraw is still there when a page arrives.
void OmbrelView::prepareImageForDisplay() {
    if (!m_contentImage)
        return;
    int width = m_contentImage->width(), height = m_contentImage->height();
    if (!m_displayImage)
        m_displayImage = std::make_unique<Bitmap>(width, height);

    using I = ReaderDocumentInterface;
    // Boxes are asked for before the layer's colour, layer by layer, as they always have been.
    ombrel::DocumentLayers answers;
    answers.findAll = layerBoxes(&I::findAllResultsBoxes, "find-all");
    answers.findAllColor = m_document.color(&I::findAllResultsColor);
    answers.find = layerBoxes(&I::findResultsBoxes, "find");
    answers.findColor = m_document.color(&I::findResultsColor);
    answers.underline = layerBoxes(&I::underlineBoxes, "underline");
    // The document interface has no underline colour, so underlines take the selection colour,
    // which is asked for again for the selection layer.
    answers.underlineColor = m_document.color(&I::selectionColor);
    answers.selection = layerBoxes(&I::selectionBoxes, "selection");
    answers.selectionColor = m_document.color(&I::selectionColor);
    ombrel::composeScreen(m_displayImage->pixels(), m_contentImage->pixels(),
                          ombrel::viewLayers(answers), m_frame.height);
    // One composition settles all counted requests, so a count of 3 drops straight to 0.
    m_needsRedraw.store(0);
}

// The query is a pointer to one of the interface's box slots, which lets the four layers share
// this code; name serves only the log line.
std::optional<BoxArray> OmbrelView::layerBoxes(
    ombrel::Document::BoxQuery ReaderDocumentInterface::*query, const char* name) {
    size_t dropped = 0;
    std::optional<BoxArray> boxes = m_document.boxes(query, dropped);
    if (dropped)
        log("Ombrel: " + std::to_string(dropped) + " " + name + " boxes beyond " +
            std::to_string(OMBREL_MAX_BOXES) + " left out");
    return boxes;
}
