#include "OmbrelColor.h"

#include <algorithm>
#include <cmath>

namespace ombrel {

namespace {

OmbrelColor withAlpha(const OmbrelColor& c, float alpha) {
    return {c.red, c.green, c.blue, alpha};
}

double unit(double v) {
    return v > 0.0 ? std::min(v, 1.0) : 0.0;
}  // NaN fails v > 0

uint8_t toByte(double v) {
    return static_cast<uint8_t>(std::lround(unit(v) * 255.0));
}

}  // namespace

OmbrelColor transparentColor(const OmbrelColor& c) {
    return withAlpha(c, 0.2f);
}

OmbrelColor adjustedColor(const OmbrelColor& c) {
    return withAlpha(c, 0.4f);
}

OmbrelColor inverseColor(const OmbrelColor& c) {
    return {1.0f - c.red, 1.0f - c.green, 1.0f - c.blue, c.alpha};
}

OmbrelColor preMultipliedColor(const OmbrelColor& c) {
    auto over = [&](float v) { return 1.0f - (1.0f - v) * c.alpha; };
    return {over(c.red), over(c.green), over(c.blue), 1.0f};
}

OmbrelColor darkerColor(const OmbrelColor& c, float f) {
    float m = f * std::min({c.red, c.green, c.blue});
    return {c.red - m, c.green - m, c.blue - m, c.alpha};
}

Pixel premultipliedPixel(const OmbrelColor& c) {
    double a = unit(c.alpha);
    return {toByte(unit(c.blue) * a), toByte(unit(c.green) * a), toByte(unit(c.red) * a),
            toByte(a)};
}

}  // namespace ombrel
