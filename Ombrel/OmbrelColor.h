// Colour helpers of the plug-in: variants of a colour, and its premultiplied 8-bit form.
#pragma once

#include <cstdint>

#include "OmbrelPlugin.h"

namespace ombrel {

// The same colour with alpha 0.2.
OmbrelColor transparentColor(const OmbrelColor& c);
// The same colour with alpha 0.4: highlight layers and lightened boxes.
OmbrelColor adjustedColor(const OmbrelColor& c);
// (1 - r, 1 - g, 1 - b) with the colour's alpha.
OmbrelColor inverseColor(const OmbrelColor& c);
// The colour laid over white: (1 - (1 - r)a, 1 - (1 - g)a, 1 - (1 - b)a), alpha 1.
OmbrelColor preMultipliedColor(const OmbrelColor& c);
// (r - m, g - m, b - m) with m = f * min(r, g, b), the colour's alpha.
OmbrelColor darkerColor(const OmbrelColor& c, float f);

// A premultiplied BGRA pixel.
struct Pixel {
    uint8_t b, g, r, a;
};
// Components clamped to 0..1 (NaN as 0), premultiplied, rounded to 8 bits.
Pixel premultipliedPixel(const OmbrelColor& c);

}  // namespace ombrel
