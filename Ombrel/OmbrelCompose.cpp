#include "OmbrelCompose.h"

#include "OmbrelColor.h"

namespace ombrel {

std::vector<HighlightLayer> viewLayers(const DocumentLayers& answers) {
    auto adjusted = [](const std::optional<OmbrelColor>& c) {
        return c ? std::optional<OmbrelColor>(adjustedColor(*c)) : std::nullopt;
    };
    return {{answers.findAll, adjusted(answers.findAllColor), false},
            {answers.find, adjusted(answers.findColor), false},
            {answers.underline, adjusted(answers.underlineColor), false},
            {answers.selection, answers.selectionColor, true}};
}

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
