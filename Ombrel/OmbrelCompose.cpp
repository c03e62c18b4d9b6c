#include "OmbrelCompose.h"

namespace ombrel {

void composeScreen(const PixelView& out, const ConstPixelView& page,
                   const std::vector<HighlightLayer>& layers, double viewHeight) {
    OmbrelColor current{1.0f, 1.0f, 1.0f, 1.0f};  // the fill colour of a fresh graphics state
    fillCopy(out, {0, 0, double(out.width), double(out.height)}, premultipliedPixel(current));
    copyAll(out, page);
    for (const HighlightLayer& layer : layers) {
        if (!layer.boxes)
            continue;
        for (const OmbrelHighlightBox& box : *layer.boxes) {
            std::optional<OmbrelColor> chosen;
            if (!box.hasColor)
                chosen = layer.color;
            else if (layer.isSelection || box.style != 0)
                chosen = box.color;
            else
                chosen = adjustedColor(box.color);
            // Without a colour the previous one stays current.
            if (chosen)
                current = *chosen;
            // Box bounds count from the top of the view: mirrored against the view's height.
            const OmbrelRect& b = box.bounds;
            OmbrelRect rect{b.x, viewHeight - b.y - b.height, b.width, b.height};
            destinationOver(out, page, rect);
            plusDarkerFill(out, rect, premultipliedPixel(current));
        }
    }
}

}  // namespace ombrel
