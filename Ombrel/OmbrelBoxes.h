// Rectangles and arrays of highlight boxes.
#pragma once

#include <cstddef>
#include <vector>

#include "OmbrelPlugin.h"

namespace ombrel {

using BoxArray = std::vector<OmbrelHighlightBox>;

// A rectangle with no area (width or height not above 0, or not a number).
bool isEmptyRect(const OmbrelRect& r);
// The smallest rectangle holding both; an empty one counts for nothing, two give the zero rect.
OmbrelRect unionRect(const OmbrelRect& a, const OmbrelRect& b);
// Half open: the lower and left edges are inside, the upper and right ones are not.
bool pointInRect(const OmbrelPoint& p, const OmbrelRect& r);
bool sameRect(const OmbrelRect& a, const OmbrelRect& b);

// The union of every box's bounds, starting from the first box's; the zero rect when empty.
OmbrelRect bounds(const BoxArray& boxes);
// Whether one box, in order, contains the point.
bool pointInBoxes(const BoxArray& boxes, const OmbrelPoint& p);

}  // namespace ombrel
