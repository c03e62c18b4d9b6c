/*
 * Connects cursor, clipboard, browser and thumbnail calls to the desktop layer. Cursors travel as
 * void pointers: the named ones are shared, while custom ones belong to the caller until
 * VeskP_DestroyCursor. A thumbnail comes from a surface the caller supplies or from one painted
 * here, is encoded as JPEG or PNG, and reaches its path through writeAtomically. Where it can, the
 * JPEG is encoded straight from the painted buffer; otherwise the image is cropped first and
 * perhaps framed.
 */
#include "VeskP_Desktop.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "Desktop.h"
#include "VeskP_ImageSurface.h"
#include "VeskP_Log.h"

using QZPlatform::Cursor;
using VeskP_Internal::Guarded;

namespace {

constexpr int kJpegQuality = 70;
constexpr unsigned char kFrameGrey = 102;

// Several types share one shape, for example 0, 1 and 3 the arrow. Types with no entry, such as 8
// or 21, give null.
const Cursor* namedCursor(CursorType type) {
    using K = Cursor::Kind;
    switch (type) {
        case 0:
        case 1:
        case 3:
            return Cursor::named(K::Arrow);
        case 2:
            return Cursor::named(K::Crosshair);
        case 4:
            return Cursor::named(K::PointingHand);
        case 5:
            return Cursor::named(K::ClosedHand);
        case 6:
            return Cursor::named(K::ResizeRight);
        case 7:
        case 19:
            return Cursor::named(K::ResizeLeftRight);
        case 12:
            return Cursor::named(K::ResizeUp);
        case 13:
        case 18:
            return Cursor::named(K::ResizeUpDown);
        case 16:
            return Cursor::named(K::ResizeDown);
        case 17:
            return Cursor::named(K::ResizeLeft);
        case 20:
            return Cursor::named(K::IBeam);
        case 26:
            return Cursor::named(K::DragCopy);
        case 27:
            return Cursor::named(K::DragLink);
        case 28:
        case 29:
            return Cursor::named(K::OperationNotAllowed);
        default:
            return nullptr;
    }
}

// The 1-pixel outline of an image, in its own pixel layout (B, G, R, A in memory here).
std::shared_ptr<VeskP_Image> framed(const VeskP_Image& image) {
    std::vector<unsigned char> pixels = image.pixels();
    int w = image.width();
    int h = image.height();
    auto paint = [&](int x, int y) {
        unsigned char* p =
            &pixels[static_cast<size_t>(y) * image.stride() + static_cast<size_t>(x) * 4];
        // Alpha is the top byte of the pixel word, so it lies last in memory on a little-endian
        // host and first on a big-endian one. At full alpha the grey is the same whether or not
        // the image is premultiplied.
        if (isLittleEndian()) {
            p[0] = p[1] = p[2] = kFrameGrey;
            p[3] = 0xFF;
        } else {
            p[0] = 0xFF;
            p[1] = p[2] = p[3] = kFrameGrey;
        }
    };
    for (int x = 0; x < w; ++x) {
        paint(x, 0);
        paint(x, h - 1);
    }
    for (int y = 0; y < h; ++y) {
        paint(0, y);
        paint(w - 1, y);
    }
    return std::make_shared<VeskP_Image>(w, h, image.stride(), image.premultiplied(),
                                         std::move(pixels));
}

// Readers of path see the old file or the new one, not a half-written one. The temporary lies
// beside the target because rename cannot cross file systems; for "a.jpg" in process 1234 it is
// "a.jpg.tmp.1234". The process id keeps two processes from sharing it.
bool writeAtomically(const std::string& path, const std::string& bytes) {
    std::string temporary = path + ".tmp." + std::to_string(::getpid());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) {
            return false;
        }
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Pushes buffered bytes out so that a write error shows up before the rename replaces the
        // old file. The enclosing block closes the stream first.
        out.flush();
        if (!out) {
            out.close();
            ::unlink(temporary.c_str());
            return false;
        }
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace

void* VeskP_LoadDefaultCursor(CursorType type) {
    // The const is dropped only to fit the void pointer; VeskP_SetCursor restores it.
    return const_cast<Cursor*>(namedCursor(type));
}

void* VeskP_LoadCustomCursor(const std::string& path, int x, int y) {
    return Guarded<void*>(nullptr, [&]() -> void* {
        // release gives the cursor to the caller, who returns it through VeskP_DestroyCursor.
        return Cursor::fromPng(path, static_cast<float>(x), static_cast<float>(y)).release();
    });
}

void VeskP_SetCursor(void* cursor) {
    VeskP_Internal::GuardedVoid(
        [&] { QZPlatform::Desktop().setCursor(static_cast<const Cursor*>(cursor)); });
}

void VeskP_DestroyCursor(void* cursor) {
    auto* c = static_cast<Cursor*>(cursor);
    // Null and named cursors are ignored, so callers can pass whatever either load function
    // returned.
    if (c && c->kind() == Cursor::Kind::Custom) {
        // A cursor still in use is unset before it is deleted; otherwise the desktop would keep a
        // pointer to freed memory.
        if (QZPlatform::DefaultDesktop().currentCursor() == c) {
            QZPlatform::DefaultDesktop().setCursor(nullptr);
        }
        delete c;
    }
}

bool VeskP_CopyToClipboard(const std::string& text) {
    return Guarded(false, [&] { return QZPlatform::Desktop().copyToClipboard(text); });
}

bool VeskP_OpenBrowserWithURL(const std::string& url) {
    return Guarded(false, [&] {
        if (url.empty()) {
            return false;
        }
        VeskP_NSLog("openBrowserWithURL( %s )", url.c_str());
        // Checked before the desktop sees the address, so other schemes are not passed on.
        if (!QZPlatform::IsOpenableURL(url)) {
            VeskP_NSLog("openBrowserWithURL: only http, https and mailto links are opened");
            return false;
        }
        return QZPlatform::Desktop().openURL(url);
    });
}

bool VeskP_CreateThumbnailFromCurrentPage(ImageType type, const std::string& path,
                                          VeskU_RectangleInfo& rect, dpdoc::Renderer* renderer,
                                          bool drawFrame,
                                          VeskU_RefCounted<VeskU_Surface>* surfaceRef) {
    return Guarded(false, [&] {
        VeskP_ImageSurface* given = nullptr;
        if (surfaceRef && surfaceRef->get()) {
            // A surface of another class gives null here and is treated as if none had been
            // supplied. given is only borrowed from surfaceRef, so that reference must last until
            // encoding is done.
            given = dynamic_cast<VeskP_ImageSurface*>(surfaceRef->get());
        }
        const int width = rect.right - rect.left;
        const int height = rect.bottom - rect.top;
        std::unique_ptr<VeskP_ImageSurface> made;
        VeskP_ImageSurface* surface = given;
        // Paints only when no usable surface was handed in. Without a renderer, or with an empty
        // rectangle, surface stays null and the result is false.
        if (!surface && width > 0 && height > 0 && renderer) {
            made =
                std::make_unique<VeskP_ImageSurface>(false, false, true, rect.right, rect.bottom);
            renderer->paint(rect.left, rect.top, rect.right, rect.bottom, made.get());
            surface = made.get();
        }
        bool written = false;
        // The buffer's (0, 0) is the page point it was checked out at.
        const int dx = rect.left - (surface ? surface->originX() : 0);
        // With rect.left 30 and an origin of 10, dx is 20: the thumbnail starts 20 pixels into the
        // buffer.
        const int dy = rect.top - (surface ? surface->originY() : 0);
        // The offsets are tested for being negative first, then the size is compared by
        // subtraction, which avoids overflow in dx + width. A surface 100 wide with dx 20 allows a
        // width of up to 80. For dx 20, dy 5 and a stride of 400, encoding starts at byte 5 * 400
        // + 20 * 4 = 2080.
        if (surface && type == 1 && !drawFrame && width > 0 && height > 0 && surface->buffer() &&
            dx >= 0 && dy >= 0 && width <= surface->width() - dx &&
            height <= surface->height() - dy &&
            surface->stride() >= static_cast<size_t>(surface->width()) * 4) {
            // A page image wholly inside what was painted: encoded where it lies, not copied
            // out first.
            std::string bytes;
            written = VeskP_Image::encodeJPEG(surface->buffer() +
                                                  static_cast<size_t>(dy) * surface->stride() +
                                                  static_cast<size_t>(dx) * 4,
                                              width, height, surface->stride(),
                                              surface->premultiplied(), kJpegQuality, bytes) &&
                      writeAtomically(path, bytes);
        } else if (surface && width > 0 && height > 0) {
            std::shared_ptr<VeskP_Image> image = surface->getImage();
            if (image) {
                image = image->crop(dx, dy, width, height);
            }
            // A crop of a different size is refused, so a thumbnail never comes out smaller than
            // requested.
            if (image && image->width() == width && image->height() == height) {
                if (drawFrame) {
                    image = framed(*image);
                }
                std::string bytes;
                // Type 1 is JPEG; any other type is written as PNG.
                bool encoded =
                    type == 1 ? image->encodeJPEG(kJpegQuality, bytes) : image->encodePNG(bytes);
                written = encoded && writeAtomically(path, bytes);
            }
        }
        // A supplied surface is dropped even when writing failed. One painted here is passed to
        // the caller only after a successful write; otherwise made deletes it on return.
        if (given) {
            *surfaceRef = nullptr;  // used once, as the caller handed it over
        } else if (made && written && surfaceRef) {
            *surfaceRef = made.release();
        }
        return written;
    });
}
