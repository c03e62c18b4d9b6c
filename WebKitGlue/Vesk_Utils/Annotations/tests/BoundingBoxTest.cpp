/*
 * Checks the box's hit tests by sweeping points over it and comparing the exact coordinates that
 * hit. Most cases start from box(), 100 wide and 20 high with its top at 10, and vary the
 * rotation, the missing-spot flags or the saved size. spot() sweeps along the axis on which the
 * rotation puts the two spots.
 */
#include "VeskU_BoundingBox.h"

#include <gtest/gtest.h>

namespace {

const VeskU_AffineTransform kIdentity{1, 0, 0, 1, 0, 0};

VeskU_BoundingBox box(int rotation) {
    return VeskU_BoundingBox(0, 10, 100, 20, rotation, kIdentity, 0x99CBF9CB,
                             VeskU_BoundingBox::kBoxStyleSolid);
}

// The x (rotations 0 and 2) or y (1 and 3) values on the spot, over the box's extent.
std::vector<int> spot(const VeskU_BoundingBox& b, bool begin) {
    std::vector<int> hits;
    const bool vertical = b.m_rotation == 1 || b.m_rotation == 3;
    // The sweep runs past the box at both ends, so a spot reaching outside would show. The fixed
    // coordinate, 50 or 15, lies inside the box.
    for (int v = -2; v <= 102; ++v) {
        VeskU_CoordinatesInfo point =
            vertical ? VeskU_CoordinatesInfo{50, v} : VeskU_CoordinatesInfo{v, 15};
        if (b.PtInBeginOrEndOfRect(point, begin))
            hits.push_back(v);
    }
    return hits;
}

TEST(BoundingBox, MadeWithItsRawPointAndSavedCopies) {
    VeskU_BoundingBox b(3, 4, 5, 6, 1, {2, 0, 0, 2, 7, 8}, 0x11223344,
                        VeskU_BoundingBox::kBoxStyleUnderline);
    EXPECT_EQ(3, b.m_rawX);
    EXPECT_EQ(4, b.m_rawY);
    EXPECT_EQ(5, b.m_savedWidth);
    EXPECT_FALSE(b.m_sizeSaved || b.m_darkened || b.m_noBeginSpot || b.m_noEndSpot);
    EXPECT_TRUE(b.m_ownerId.empty());
    EXPECT_EQ(7, b.m_transform.e);
    VeskU_BoundingBox copy = b;
    EXPECT_EQ(VeskU_BoundingBox::kBoxStyleUnderline, copy.m_style);
    EXPECT_EQ(0x11223344ul, copy.m_color);
}

TEST(BoundingBox, InsideIsStrictTheSpotsAreHalfOpen) {
    VeskU_BoundingBox b = box(0);
    EXPECT_FALSE(b.PtInRect({0, 15}));  // the left edge
    EXPECT_TRUE(b.PtInRect({1, 15}));
    EXPECT_FALSE(b.PtInRect({100, 15}));
    EXPECT_FALSE(b.PtInRect({50, 10}));
    // The left edge misses the inside test yet lies on the begin spot.
    EXPECT_TRUE(b.PtInBeginOrEndOfRect({0, 15}, true));
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3}), spot(b, true));
    EXPECT_EQ((std::vector<int>{96, 97, 98, 99}), spot(b, false));
    // The box ends at 10 + 20, so y 30 is the first row past it.
    EXPECT_FALSE(b.PtInBeginOrEndOfRect({1, 30}, true));  // below the box
}

TEST(BoundingBox, RotationsMoveTheSpots) {
    VeskU_BoundingBox b = box(2);
    EXPECT_EQ((std::vector<int>{96, 97, 98, 99}), spot(b, true));
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3}), spot(b, false));
    // Vertical text: spots at the top and bottom of the box (y from 10 to 30).
    b = box(1);
    EXPECT_EQ((std::vector<int>{10, 11, 12, 13}), spot(b, true));
    EXPECT_EQ((std::vector<int>{26, 27, 28, 29}), spot(b, false));
    b = box(3);
    EXPECT_EQ((std::vector<int>{26, 27, 28, 29}), spot(b, true));
    EXPECT_EQ((std::vector<int>{10, 11, 12, 13}), spot(b, false));
    EXPECT_FALSE(b.PtInBeginOrEndOfRect({100, 27}, true));  // beside the box
    b = box(7);                                             // any other value runs horizontally
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3}), spot(b, true));
}

TEST(BoundingBox, MissingSpots) {
    VeskU_BoundingBox b = box(0);
    b.m_noBeginSpot = true;
    EXPECT_TRUE(spot(b, true).empty());
    EXPECT_EQ(4u, spot(b, false).size());
    b.m_rotation = 2;  // the flag names the range's begin, wherever it lies
    EXPECT_TRUE(spot(b, true).empty());
    b.m_noEndSpot = true;
    EXPECT_TRUE(spot(b, false).empty());
}

TEST(BoundingBox, ASavedSizeKeepsTheHitTestsOnTheFullBox) {
    VeskU_BoundingBox b = box(0);
    // With nothing saved the call reports false and leaves the size as it was.
    EXPECT_FALSE(b.RestoreSize());
    EXPECT_EQ(20, b.m_height);
    b.SaveSize();
    // The live box shrinks to a strip from y 28 to 30, so the hits at y 12 below can come only
    // from the saved rectangle.
    b.m_y += 18;
    b.m_height = 2;
    b.m_rawY += 18;
    EXPECT_TRUE(b.PtInRect({50, 12}));
    EXPECT_TRUE(b.PtInBeginOrEndOfRect({1, 12}, true));
    EXPECT_TRUE(b.RestoreSize());
    EXPECT_EQ(10, b.m_y);
    EXPECT_EQ(20, b.m_height);
    EXPECT_EQ(10, b.m_rawY);
    // Restoring does not end the saved state: later hit tests still use the saved rectangle.
    EXPECT_TRUE(b.m_sizeSaved);
}

}  // namespace
