/*
 * Flattens a premultiplied bitmap onto white and saves it as a PNG, and splits a packed colour
 * into float parts. WriteScreenPng composes and encodes wholly in memory before it touches the
 * path, so a failed encoding leaves an existing file as it was.
 */
#include "ScreenImage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "VeskP_ImageSurface.h"

namespace Tessaly {

OmbrelColor ColorOf(unsigned long argb) {
    const unsigned long alpha = (argb >> 24) & 0xFF;
    // Each byte maps from 0..255 to 0..1. 0x80FF0000 gives red 1 and alpha 128/255, while
    // 0x00FF0000 gives red 1 and alpha 1.
    auto part = [argb](int shift) { return static_cast<float>((argb >> shift) & 0xFF) / 255.0f; };
    return {part(16), part(8), part(0), alpha ? static_cast<float>(alpha) / 255.0f : 1.0f};
}

bool WriteScreenPng(const ombrel::Bitmap& screen, const std::string& path, std::string& error) {
    const int width = screen.width(), height = screen.height();
    const ombrel::ConstPixelView in = screen.pixels();
    std::vector<unsigned char> pixels(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
    for (int y = 0; y < height; ++y) {
        const uint8_t* from = in.row(y);
        unsigned char* to = pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(width) * 4;
        for (int x = 0; x < width * 4; x += 4) {
            // Premultiplied channels already carry their alpha, so white only adds what alpha
            // leaves: 64 at alpha 128 becomes 64 + 127 = 191. The min stops a channel larger than
            // its alpha from wrapping round in the byte.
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
    // Only a file this makes is removed when writing fails: never a device or a file that was
    // there before.
    const bool made = ::access(path.c_str(), F_OK) != 0;
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        error = std::strerror(errno);
        return false;
    }
    errno = 0;
    const bool written =
        std::fwrite(png.data(), 1, png.size(), file) == png.size() && std::fflush(file) == 0;
    // Saved before fclose, which may set errno itself.
    const int writeErrno = errno;
    const bool closed = std::fclose(file) == 0;
    if (written && closed)
        return true;
    // The write's own error comes first, then the one fclose left, and EIO when neither set errno.
    error = std::strerror(!written && writeErrno ? writeErrno : errno ? errno : EIO);
    struct stat st;
    if (made && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        std::remove(path.c_str());
    return false;
}

}  // namespace Tessaly
