// One screen rectangle of a highlighted range (a piece of a note's highlight or underline, of
// the selection or of a find hit), with what the reader's hit tests need: whether a point lies
// in it, and whether it lies on the begin or end resize spot of the range.
#pragma once

#include <cstdint>
#include <string>

// A point (x, y) maps to (a·x + c·y + e, b·x + d·y + f).
struct VeskU_AffineTransform {
    double a, b, c, d, e, f;
};

// A point in a reader's view coordinates.
struct VeskU_CoordinatesInfo {
    int32_t x;
    int32_t y;
};

class VeskU_BoundingBox {
  public:
    enum BoxStyle { kBoxStyleSolid = 0, kBoxStyleUnderline = 1 };

    // rotation: the reader's page rotation in quarter turns, 0 to 3.
    VeskU_BoundingBox(double x, double y, double width, double height, int rotation,
                      VeskU_AffineTransform transform, unsigned long color, BoxStyle style);

    // Strictly inside the rectangle (the saved one while a size is saved).
    bool PtInRect(const VeskU_CoordinatesInfo& point) const;
    // On the begin (or end) spot: 4 units deep at the box's leading (trailing) edge in the
    // text's direction for the rotation.
    bool PtInBeginOrEndOfRect(const VeskU_CoordinatesInfo& point, bool begin) const;
    void SaveSize();
    // The saved size back; false when none was saved.
    bool RestoreSize();

    double m_x, m_y, m_width, m_height;
    double m_rawX, m_rawY;
    double m_savedX, m_savedY, m_savedWidth, m_savedHeight, m_savedRawX, m_savedRawY;
    uint32_t m_reserved;
    VeskU_AffineTransform m_transform;
    int m_rotation;
    unsigned long m_color;
    bool m_darkened;
    bool m_sizeSaved;
    BoxStyle m_style;
    std::string m_ownerId;
    bool m_noBeginSpot;
    bool m_noEndSpot;

  private:
    void hitRectangle(double& left, double& top, double& width, double& height) const;
};
