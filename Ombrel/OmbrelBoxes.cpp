#include "OmbrelBoxes.h"

#include <algorithm>

namespace ombrel {

bool isEmptyRect(const OmbrelRect& r) {
    return !(r.width > 0.0) || !(r.height > 0.0);
}

OmbrelRect unionRect(const OmbrelRect& a, const OmbrelRect& b) {
    if (isEmptyRect(a))
        return isEmptyRect(b) ? OmbrelRect{0, 0, 0, 0} : b;
    if (isEmptyRect(b))
        return a;
    double left = std::min(a.x, b.x), bottom = std::min(a.y, b.y);
    double right = std::max(a.x + a.width, b.x + b.width);
    double top = std::max(a.y + a.height, b.y + b.height);
    return {left, bottom, right - left, top - bottom};
}

bool pointInRect(const OmbrelPoint& p, const OmbrelRect& r) {
    return p.x >= r.x && p.x < r.x + r.width && p.y >= r.y && p.y < r.y + r.height;
}

bool sameRect(const OmbrelRect& a, const OmbrelRect& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

OmbrelRect bounds(const BoxArray& boxes) {
    if (boxes.empty())
        return {0, 0, 0, 0};
    OmbrelRect all = boxes.front().bounds;
    for (size_t i = 1; i < boxes.size(); ++i) all = unionRect(all, boxes[i].bounds);
    return all;
}

bool pointInBoxes(const BoxArray& boxes, const OmbrelPoint& p) {
    return std::any_of(boxes.begin(), boxes.end(),
                       [&](const OmbrelHighlightBox& box) { return pointInRect(p, box.bounds); });
}

}  // namespace ombrel
