/*
 * Answers hit tests for one rectangle of a highlighted range, against either its live size or a
 * saved one. SaveSize records the current rectangle, and from then on the tests use that copy, so
 * the live box may shrink or move without changing what a point hits. hitRectangle makes this
 * choice for both tests. RestoreSize copies the saved values back and leaves the saved state on.
 */
#include "VeskU_BoundingBox.h"

namespace {
constexpr double kSpotDepth = 4.0;
}

VeskU_BoundingBox::VeskU_BoundingBox(double x, double y, double width, double height, int rotation,
                                     VeskU_AffineTransform transform, unsigned long color,
                                     BoxStyle style)
    : m_x(x),
      m_y(y),
      m_width(width),
      m_height(height),
      m_rawX(x),
      m_rawY(y),
      m_savedX(x),
      m_savedY(y),
      m_savedWidth(width),
      m_savedHeight(height),
      m_savedRawX(x),
      m_savedRawY(y),
      m_reserved(0),
      m_transform(transform),
      m_rotation(rotation),
      m_color(color),
      m_darkened(false),
      m_sizeSaved(false),
      m_style(style),
      m_noBeginSpot(false),
      m_noEndSpot(false) {}

void VeskU_BoundingBox::hitRectangle(double& left, double& top, double& width,
                                     double& height) const {
    left = m_sizeSaved ? m_savedX : m_x;
    top = m_sizeSaved ? m_savedY : m_y;
    width = m_sizeSaved ? m_savedWidth : m_width;
    height = m_sizeSaved ? m_savedHeight : m_height;
}

bool VeskU_BoundingBox::PtInRect(const VeskU_CoordinatesInfo& point) const {
    double left, top, width, height;
    hitRectangle(left, top, width, height);
    const double x = point.x, y = point.y;
    // Points on an edge miss: with left 0 and width 100, whole x values hit from 1 to 99.
    return left < x && x < left + width && top < y && y < top + height;
}

bool VeskU_BoundingBox::PtInBeginOrEndOfRect(const VeskU_CoordinatesInfo& point, bool begin) const {
    // The flags name the range's begin and end, so they are checked before the rotation can swap
    // the sides.
    if ((begin && m_noBeginSpot) || (!begin && m_noEndSpot))
        return false;
    // In rotations 2 and 3 the begin spot lies at the right or bottom edge instead of the left or
    // top.
    if (m_rotation == 2 || m_rotation == 3)
        begin = !begin;
    double left, top, width, height;
    hitRectangle(left, top, width, height);
    const double x = point.x, y = point.y;
    if (m_rotation == 1 || m_rotation == 3) {
        if (!(left <= x && x < left + width))
            return false;
        // With top 10 and height 20, the top spot covers y 10 to 13 and the bottom one 26 to 29.
        return begin ? top <= y && y < top + kSpotDepth
                     : top + height - kSpotDepth <= y && y < top + height;
    }
    if (!(top <= y && y < top + height))
        return false;
    return begin ? left <= x && x < left + kSpotDepth
                 : left + width - kSpotDepth <= x && x < left + width;
}

void VeskU_BoundingBox::SaveSize() {
    m_savedX = m_x;
    m_savedY = m_y;
    m_savedWidth = m_width;
    m_savedHeight = m_height;
    m_savedRawX = m_rawX;
    m_savedRawY = m_rawY;
    m_sizeSaved = true;
}

bool VeskU_BoundingBox::RestoreSize() {
    if (m_sizeSaved) {
        m_x = m_savedX;
        m_y = m_savedY;
        m_width = m_savedWidth;
        m_height = m_savedHeight;
        m_rawX = m_savedRawX;
        m_rawY = m_savedRawY;
    }
    return m_sizeSaved;
}
