// The composition of one screen: a page image with its highlight layers, as the view shows it
// and as a host that draws without the view shows the same screen.
#pragma once

#include <optional>
#include <vector>

#include "OmbrelBitmap.h"
#include "OmbrelBoxes.h"

namespace ombrel {

// One layer of highlight boxes: absent or empty boxes leave it out; color is the layer's colour
// for boxes without one of their own.
struct HighlightLayer {
    std::optional<BoxArray> boxes;
    std::optional<OmbrelColor> color;
    bool isSelection = false;
};

// What a document answers for the four layers, in the order the view asks: each layer's boxes,
// then its colour (the underline layer takes the selection colour).
struct DocumentLayers {
    std::optional<BoxArray> findAll;
    std::optional<OmbrelColor> findAllColor;
    std::optional<BoxArray> find;
    std::optional<OmbrelColor> findColor;
    std::optional<BoxArray> underline;
    std::optional<OmbrelColor> underlineColor;
    std::optional<BoxArray> selection;
    std::optional<OmbrelColor> selectionColor;
};

// The layers as the view draws them, in order: find-all results, the current find result and
// the underlines in their colours at alpha 0.4, then the selection in its colour as it is.
std::vector<HighlightLayer> viewLayers(const DocumentLayers& answers);

// Composes into out (the page image's size): white, the page copied over it, then each layer
// in order with Plus-Darker. A box's colour: its own (in the selection layer as it is, in the
// others at alpha 0.4 for style 0), else the layer's, else the one used last. Under each box the
// page is laid first (Destination-Over), then the box is filled. Box bounds count from the top
// of a view viewHeight high.
void composeScreen(const PixelView& out, const ConstPixelView& page,
                   const std::vector<HighlightLayer>& layers, double viewHeight);

}  // namespace ombrel
