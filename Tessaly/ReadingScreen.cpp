/*
 * Turns a reader view's state into boxes and pixels, and pointer events into the reader's mouse
 * calls. PageBitmap copies the painted surface, ReaderLayers copies the view's boxes into four
 * layers, and ComposeScreen draws those layers over the page. Nothing is kept between calls, so
 * the layers have to be fetched again once the view has changed.
 */
#include "ReadingScreen.h"

#include <cstring>

#include "OmbrelModifiers.h"
#include "VeskP_ImageSurface.h"
#include "VeskU_Strings.h"

namespace Tessaly {

namespace {

OmbrelHighlightBox boxOf(const VeskU_BoundingBox& box, bool ownColor) {
    OmbrelHighlightBox out{};
    out.bounds = {box.m_x, box.m_y, box.m_width, box.m_height};
    // A box without its own colour carries hasColor 0 and a zeroed colour, which leaves the
    // layer's colour to apply.
    out.hasColor = ownColor ? 1 : 0;
    if (ownColor)
        out.color = ColorOf(box.m_color);
    // Solid becomes 0 and whatever else becomes 1, so a further box style would pass as 1 until it
    // gets a case here.
    out.style = box.m_style == VeskU_BoundingBox::kBoxStyleSolid ? 0 : 1;
    return out;
}

// As many boxes as the plug-in takes, so that both paths draw the same ones.
ombrel::BoxArray boxesOf(const std::vector<VeskU_BoundingBox>& boxes, bool ownColor) {
    ombrel::BoxArray out;
    for (const VeskU_BoundingBox& box : boxes) {
        // The list is cut at its end, so the reader's order decides which boxes stay.
        if (out.size() == OMBREL_MAX_BOXES)
            break;
        out.push_back(boxOf(box, ownColor));
    }
    return out;
}

}  // namespace

ombrel::DocumentLayers ReaderLayers(VeskU_Reader& reader) {
    ombrel::DocumentLayers layers;
    const OmbrelColor selection = ColorOf(VeskU_GetSelectionColor());
    layers.findAll = boxesOf(reader.GetFindAllBoxes(), false);
    layers.findAllColor = ColorOf(g_HTMLDefaultFindAllHighlightColor);
    // The spoken word and the host's ranges keep the colours they were given.
    layers.find = boxesOf(reader.GetFindSelectionBoxes(), true);
    layers.findColor = ColorOf(g_HTMLDefaultFindHighlightColor);
    // The notes' boxes bring their own colours; the selection colour set below is only the layer's
    // own.
    layers.underline = boxesOf(reader.m_noteBoxes, true);
    layers.underlineColor = selection;
    layers.selection = boxesOf(reader.m_selectionBoxes, false);
    layers.selectionColor = selection;
    return layers;
}

std::unique_ptr<ombrel::Bitmap> PageBitmap(const VeskP_ImageSurface& surface) {
    const int width = surface.width(), height = surface.height();
    // checkPixels answers with a reason, so an empty string means the size, stride and buffer fit
    // together.
    if (!surface.buffer() ||
        !ombrel::checkPixels(width, height, surface.stride(), surface.buffer()).empty())
        return nullptr;
    auto page = std::make_unique<ombrel::Bitmap>(width, height);
    const ombrel::PixelView out = page->pixels();
    for (int y = 0; y < height; ++y) {
        // Rows are copied one at a time because the stride may be larger than width * 4. With
        // width 100 and stride 448, row 2 starts at byte 896 and 400 bytes of it are taken. The
        // cast makes the product a size_t, so it can't overflow an int.
        const unsigned char* from = surface.buffer() + static_cast<size_t>(y) * surface.stride();
        uint8_t* to = out.row(y);
        std::memcpy(to, from, static_cast<size_t>(width) * 4);
        // The kit paints opaque pages into the fourth byte it leaves alone.
        for (int x = 0; x < width; ++x) to[x * 4 + 3] = 255;
    }
    return page;
}

void ComposeScreen(VeskU_Reader& reader, const ombrel::Bitmap& page, ombrel::Bitmap& out) {
    ombrel::composeScreen(out.pixels(), page.pixels(), ombrel::viewLayers(ReaderLayers(reader)),
                          page.height());
}

void ForwardPointer(VeskU_Reader& reader, int type, VeskU_CoordinatesInfo point,
                    unsigned int modifiers, const VeskU_RectangleInfo& visible) {
    switch (type) {
        case OMBREL_MOUSE_LEFT_DOWN:
            reader.HandleMouseLButtonDown(point, modifiers);
            break;
        case OMBREL_MOUSE_LEFT_UP:
            reader.HandleMouseLButtonUp(point, point, visible, modifiers);
            break;
        case OMBREL_MOUSE_MOVED:
            reader.HandleMouseMove(point, visible, modifiers, false);
            break;
        case OMBREL_MOUSE_DRAGGED:
            // The last argument alone tells a drag from a plain move.
            reader.HandleMouseMove(point, visible, modifiers, true);
            break;
        case OMBREL_MOUSE_RIGHT_DOWN:
            reader.HandleMouseRButtonDown(point, point, visible);
            break;
        case OMBREL_MOUSE_RIGHT_UP:
            reader.HandleMouseRButtonUp(point, point, visible);
            break;
        default:
            break;  // no other event reaches a view
    }
}

}  // namespace Tessaly
