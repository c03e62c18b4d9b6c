#include "ReadingScreen.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "OmbrelModifiers.h"
#include "VeskP_ImageSurface.h"
#include "VeskU_Strings.h"

namespace Tessaly {

namespace {

OmbrelHighlightBox boxOf(const VeskU_BoundingBox& box, bool ownColor) {
    OmbrelHighlightBox out{};
    out.bounds = {box.m_x, box.m_y, box.m_width, box.m_height};
    out.hasColor = ownColor ? 1 : 0;
    if (ownColor)
        out.color = ColorOf(box.m_color);
    out.style = box.m_style == VeskU_BoundingBox::kBoxStyleSolid ? 0 : 1;
    return out;
}

// As many boxes as the plug-in takes, so that both paths draw the same ones.
ombrel::BoxArray boxesOf(const std::vector<VeskU_BoundingBox>& boxes, bool ownColor) {
    ombrel::BoxArray out;
    for (const VeskU_BoundingBox& box : boxes) {
        if (out.size() == OMBREL_MAX_BOXES)
            break;
        out.push_back(boxOf(box, ownColor));
    }
    return out;
}

}  // namespace

OmbrelColor ColorOf(unsigned long argb) {
    const unsigned long alpha = (argb >> 24) & 0xFF;
    auto part = [argb](int shift) { return static_cast<float>((argb >> shift) & 0xFF) / 255.0f; };
    return {part(16), part(8), part(0), alpha ? static_cast<float>(alpha) / 255.0f : 1.0f};
}

ombrel::DocumentLayers ReaderLayers(VeskU_Reader& reader) {
    ombrel::DocumentLayers layers;
    const OmbrelColor selection = ColorOf(VeskU_GetSelectionColor());
    layers.findAll = boxesOf(reader.GetFindAllBoxes(), false);
    layers.findAllColor = ColorOf(g_HTMLDefaultFindAllHighlightColor);
    // The spoken word and the host's ranges keep the colours they were given.
    layers.find = boxesOf(reader.GetFindSelectionBoxes(), true);
    layers.findColor = ColorOf(g_HTMLDefaultFindHighlightColor);
    layers.underline = boxesOf(reader.m_noteBoxes, true);
    layers.underlineColor = selection;
    layers.selection = boxesOf(reader.m_selectionBoxes, false);
    layers.selectionColor = selection;
    return layers;
}

std::unique_ptr<ombrel::Bitmap> PageBitmap(const VeskP_ImageSurface& surface) {
    const int width = surface.width(), height = surface.height();
    if (!surface.buffer() ||
        !ombrel::checkPixels(width, height, surface.stride(), surface.buffer()).empty())
        return nullptr;
    auto page = std::make_unique<ombrel::Bitmap>(width, height);
    const ombrel::PixelView out = page->pixels();
    for (int y = 0; y < height; ++y) {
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

bool WriteScreenPng(const ombrel::Bitmap& screen, const std::string& path, std::string& error) {
    const int width = screen.width(), height = screen.height();
    const ombrel::ConstPixelView in = screen.pixels();
    std::vector<unsigned char> pixels(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
    for (int y = 0; y < height; ++y) {
        const uint8_t* from = in.row(y);
        unsigned char* to = pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(width) * 4;
        for (int x = 0; x < width * 4; x += 4) {
            const unsigned clear = 255u - from[x + 3];
            for (int c = 0; c < 3; ++c)
                to[x + c] = static_cast<unsigned char>(std::min(255u, from[x + c] + clear));
            to[x + 3] = 255;
        }
    }
    std::string png;
    if (!VeskP_Image(width, height, static_cast<size_t>(width) * 4, false, std::move(pixels))
             .encodePNG(png)) {
        error = "the image could not be encoded";
        return false;
    }
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        error = std::strerror(errno);
        return false;
    }
    bool written = std::fwrite(png.data(), 1, png.size(), file) == png.size();
    const int writeErrno = errno;
    if (std::fclose(file) != 0 && written) {
        written = false;
    }
    if (!written) {
        error = std::strerror(writeErrno ? writeErrno : errno);
        std::remove(path.c_str());  // no half image is left behind
        return false;
    }
    return true;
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
