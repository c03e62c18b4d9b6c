// The plug-in's colour, box, argument and pixel helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "OmbrelArguments.h"
#include "OmbrelBitmap.h"
#include "OmbrelBoxes.h"
#include "OmbrelColor.h"

using namespace ombrel;

namespace {

// The tolerance allows for float rounding in the formulas, and what names the failing table row.
void expectColor(const OmbrelColor& expected, const OmbrelColor& actual, const char* what) {
    EXPECT_NEAR(expected.red, actual.red, 1e-6) << what;
    EXPECT_NEAR(expected.green, actual.green, 1e-6) << what;
    EXPECT_NEAR(expected.blue, actual.blue, 1e-6) << what;
    EXPECT_NEAR(expected.alpha, actual.alpha, 1e-6) << what;
}

// Only the rectangle matters to the geometry tests, so the colour and the trailing fields stay 0.
OmbrelHighlightBox box(double x, double y, double w, double h) {
    return {{x, y, w, h}, {0, 0, 0, 0}, 0, 0};
}

// Reads the four bytes as one word in the machine's byte order, with row 0 at the top. On a
// little-endian machine the bytes B G R A read as 0xAARRGGBB. memcpy avoids any alignment demand
// on the row pointer.
uint32_t pixelAt(const Bitmap& b, int x, int y) {
    uint32_t v;
    memcpy(&v, b.pixels().row(y) + x * 4, 4);
    return v;
}

void setPixel(Bitmap& b, int x, int y, uint32_t v) {
    memcpy(b.pixels().row(y) + x * 4, &v, 4);
}

}  // namespace

TEST(OmbrelColor, VariantsFollowTheirFormulas) {
    // The three colour components differ, so a swapped channel shows. Inverse takes each from 1
    // (0.8 gives 0.2) and keeps alpha. Over white at alpha 0.5, red becomes 0.8 * 0.5 + 0.5 = 0.9
    // and the result is opaque. Darkening by 0.5 lowers every colour component by 0.1 and leaves
    // alpha alone.
    const OmbrelColor c{0.8f, 0.4f, 0.2f, 0.5f};
    struct Case {
        const char* name;
        OmbrelColor actual;
        OmbrelColor expected;
    } cases[] = {
        {"transparent", transparentColor(c), {0.8f, 0.4f, 0.2f, 0.2f}},
        {"adjusted", adjustedColor(c), {0.8f, 0.4f, 0.2f, 0.4f}},
        {"inverse", inverseColor(c), {0.2f, 0.6f, 0.8f, 0.5f}},
        {"premultiplied over white", preMultipliedColor(c), {0.9f, 0.7f, 0.6f, 1.0f}},
        {"darker by 0.5", darkerColor(c, 0.5f), {0.7f, 0.3f, 0.1f, 0.5f}},
        {"darker by 0", darkerColor(c, 0.0f), c},
        {"opaque over white",
         preMultipliedColor({0.3f, 0.2f, 0.1f, 1.0f}),
         {0.3f, 0.2f, 0.1f, 1.0f}},
        {"clear over white",
         preMultipliedColor({0.3f, 0.2f, 0.1f, 0.0f}),
         {1.0f, 1.0f, 1.0f, 1.0f}},
    };
    for (const Case& k : cases) expectColor(k.expected, k.actual, k.name);
}

TEST(OmbrelColor, PremultipliedPixelsRoundAndClamp) {
    // Expected pixels are listed blue, green, red, alpha. In the second row green is 0.5 * 0.4 *
    // 255 = 51 and red is 0.4 * 255 = 102. Components above 1 clamp to 255, while negative ones
    // and NaN become 0. A NaN alpha clears the whole pixel, since every component is multiplied by
    // it.
    struct Case {
        OmbrelColor color;
        Pixel expected;
    } cases[] = {
        {{1.0f, 1.0f, 1.0f, 1.0f}, {255, 255, 255, 255}},
        {{1.0f, 0.5f, 0.0f, 0.4f}, {0, 51, 102, 102}},
        {{2.0f, -1.0f, std::nanf(""), 1.0f}, {0, 0, 255, 255}},
        {{1.0f, 1.0f, 1.0f, std::nanf("")}, {0, 0, 0, 0}},
    };
    for (const Case& k : cases) {
        Pixel p = premultipliedPixel(k.color);
        EXPECT_EQ(k.expected.b, p.b);
        EXPECT_EQ(k.expected.g, p.g);
        EXPECT_EQ(k.expected.r, p.r);
        EXPECT_EQ(k.expected.a, p.a);
    }
}

TEST(OmbrelBoxes, BoundsIsTheUnionFromTheFirstBox) {
    // The union runs from the lowest to the highest edge: with boxes at -10 and 0, the right edge
    // is 1 and the width 11. A box without area must not count, or the one 0 wide and 50 high
    // would pull the origin from 5 to 0.
    struct Case {
        const char* name;
        BoxArray boxes;
        OmbrelRect expected;
    } cases[] = {
        {"empty", {}, {0, 0, 0, 0}},
        {"one", {box(1, 2, 3, 4)}, {1, 2, 3, 4}},
        {"two apart", {box(0, 0, 10, 10), box(20, 30, 5, 5)}, {0, 0, 25, 35}},
        {"inside", {box(0, 0, 10, 10), box(2, 2, 1, 1)}, {0, 0, 10, 10}},
        {"empty one ignored", {box(5, 5, 10, 10), box(0, 0, 0, 50)}, {5, 5, 10, 10}},
        {"empty first gives way", {box(0, 0, 0, 0), box(3, 4, 5, 6)}, {3, 4, 5, 6}},
        {"negative origin", {box(-10, -5, 5, 5), box(0, 0, 1, 1)}, {-10, -5, 11, 6}},
    };
    for (const Case& k : cases) {
        OmbrelRect r = bounds(k.boxes);
        EXPECT_TRUE(sameRect(k.expected, r))
            << k.name << ": " << r.x << "," << r.y << " " << r.width << "x" << r.height;
    }
}

TEST(OmbrelBoxes, PointInBoxesUsesHalfOpenRectangles) {
    // The gap between the boxes matters: x = 15 lies within their common bounds but in neither
    // box, so a test against the bounds alone would wrongly accept it. The left edge at 0 belongs
    // to a box and the right edge at 10 does not. NaN fails every comparison and lands outside.
    BoxArray boxes{box(0, 0, 10, 10), box(20, 0, 10, 10)};
    struct Case {
        OmbrelPoint p;
        bool inside;
    } cases[] = {
        {{0, 0}, true},  {{9.99, 9.99}, true}, {{10, 5}, false},    {{5, 10}, false},
        {{25, 5}, true}, {{15, 5}, false},     {{-0.01, 0}, false}, {{std::nan(""), 1}, false},
    };
    for (const Case& k : cases)
        EXPECT_EQ(k.inside, pointInBoxes(boxes, k.p)) << k.p.x << "," << k.p.y;
    EXPECT_FALSE(pointInBoxes({}, {0, 0}));
}

TEST(OmbrelArguments, CopiesAndReadsAttributes) {
    OmbrelAttribute attrs[] = {{"id", "reader-7"}, {"src", "x"}, {"id", "again"}};
    OmbrelPlugInContainer container{};
    OmbrelPlugInArguments in{&container, attrs, 3, 1};
    std::string error;
    auto copy = PlugInArguments::copy(in, error);
    ASSERT_TRUE(copy) << error;
    EXPECT_EQ(&container, copy->container());
    // A key given twice keeps its first place and its later value.
    EXPECT_EQ("again", copy->webPlugInAttributeForKey("id").value_or("-"));
    EXPECT_EQ("x", copy->webPlugInAttributeForKey("src").value_or("-"));
    EXPECT_FALSE(copy->webPlugInAttributeForKey("width"));
    // Three attributes came in, but the repeated key shares one entry.
    ASSERT_EQ(2u, copy->view().attributeCount);
    EXPECT_STREQ("id", copy->view().attributes[0].key);

    // The value comes first and the key second.
    EXPECT_TRUE(copy->setWebPlugInAttribute("300", "width"));
    EXPECT_EQ("300", copy->webPlugInAttributeForKey("width").value_or("-"));
    PlugInArguments second = *copy;  // the C form follows its own copy
    EXPECT_EQ(3u, second.view().attributeCount);
    // A copied object must rebuild its C array. Sharing the first one's pointers would leave the
    // copy dangling once the original is gone or changed.
    EXPECT_NE(copy->view().attributes, second.view().attributes);
    EXPECT_STREQ("300", second.view().attributes[2].value);
}

TEST(OmbrelArguments, WithoutAttributesNothingIsReadOrStored) {
    // The last field says whether there are attributes at all. With 0 there, the copy succeeds but
    // holds no list, and setting a value is refused instead of starting one.
    OmbrelPlugInArguments in{nullptr, nullptr, 0, 0};
    std::string error;
    auto copy = PlugInArguments::copy(in, error);
    ASSERT_TRUE(copy);
    EXPECT_FALSE(copy->hasAttributes());
    EXPECT_FALSE(copy->setWebPlugInAttribute("1", "id"));
    EXPECT_FALSE(copy->webPlugInAttributeForKey("id"));
    EXPECT_EQ(0, copy->view().hasAttributes);
}

TEST(OmbrelArguments, HostileArgumentsAreRefused) {
    // Each input breaks a single rule, and the sizes exceed their limit by exactly one. The
    // oversized list repeats one key, so it must be refused by the count given and not by the
    // number of distinct keys.
    std::string longKey(OMBREL_MAX_ATTRIBUTE_KEY + 1, 'k');
    std::string longValue(OMBREL_MAX_ATTRIBUTE_VALUE + 1, 'v');
    std::vector<OmbrelAttribute> many(OMBREL_MAX_ATTRIBUTES + 1, OmbrelAttribute{"a", "b"});
    OmbrelAttribute noKey[] = {{nullptr, "v"}};
    OmbrelAttribute noValue[] = {{"k", nullptr}};
    OmbrelAttribute tooLongKey[] = {{longKey.c_str(), "v"}};
    OmbrelAttribute tooLongValue[] = {{"k", longValue.c_str()}};
    struct Case {
        const char* name;
        OmbrelPlugInArguments arguments;
    } cases[] = {
        {"too many", {nullptr, many.data(), many.size(), 1}},
        {"count without array", {nullptr, nullptr, 2, 1}},
        {"no key", {nullptr, noKey, 1, 1}},
        {"no value", {nullptr, noValue, 1, 1}},
        {"long key", {nullptr, tooLongKey, 1, 1}},
        {"long value", {nullptr, tooLongValue, 1, 1}},
    };
    for (const Case& k : cases) {
        std::string error;
        EXPECT_FALSE(PlugInArguments::copy(k.arguments, error)) << k.name;
        // A refusal has to explain itself through error, not just return nothing.
        EXPECT_FALSE(error.empty()) << k.name;
    }
    // At the bounds everything is kept.
    std::string key(OMBREL_MAX_ATTRIBUTE_KEY, 'k'), value(OMBREL_MAX_ATTRIBUTE_VALUE, 'v');
    OmbrelAttribute atBounds[] = {{key.c_str(), value.c_str()}};
    std::string error;
    auto copy = PlugInArguments::copy({nullptr, atBounds, 1, 1}, error);
    ASSERT_TRUE(copy) << error;
    EXPECT_EQ(value, copy->webPlugInAttributeForKey(key).value_or(""));
}

TEST(OmbrelBitmap, ImagesOutsideTheBoundsAreRefused) {
    // Sixteen bytes are just enough for 2 x 2 pixels with a stride of 8. The oversized case claims
    // far more than that, so it has to be refused before any pixel is read. A stride of 7 fails
    // because a row of two pixels needs 8 bytes.
    uint8_t px[16] = {};
    struct Case {
        OmbrelImage image;
    } cases[] = {
        {{0, 1, 4, px}},
        {{1, -1, 4, px}},
        {{OMBREL_MAX_IMAGE_SIDE + 1, 1, size_t(OMBREL_MAX_IMAGE_SIDE + 1) * 4, px}},
        {{2, 2, 7, px}},
        {{2, 2, 8, nullptr}},
    };
    for (const Case& k : cases) {
        std::string error;
        EXPECT_EQ(nullptr, Bitmap::copyOf(k.image, error));
        EXPECT_FALSE(error.empty());
    }
    std::string error;
    auto ok = Bitmap::copyOf({2, 2, 8, px}, error);
    ASSERT_NE(nullptr, ok) << error;
}

// The buffer ends right after the last pixel, without padding, so the copy may read only width * 4
// bytes of each row and not the full stride.
TEST(OmbrelBitmap, CopyKeepsTheRowsOfAPaddedImage) {
    // Two rows of one pixel each, 8 bytes apart.
    uint8_t px[12] = {1, 2, 3, 4, 0xEE, 0xEE, 0xEE, 0xEE, 5, 6, 7, 8};
    std::string error;
    auto b = Bitmap::copyOf({1, 2, 8, px}, error);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(0x04030201u, pixelAt(*b, 0, 0));
    EXPECT_EQ(0x08070605u, pixelAt(*b, 0, 1));
}

TEST(OmbrelBitmap, SpansTakePixelsWhoseCentresAreInside) {
    // A column counts when its centre lies in the rectangle: x from 2 to 5 covers centres 2.5, 3.5
    // and 4.5, giving 2 to 5. Rows are flipped, as rectangles count y from the bottom. Columns and
    // rows are worked out separately, so a NaN in x empties the columns while the rows remain, and
    // an infinite width is cut at the bitmap's edge.
    struct Case {
        OmbrelRect r;
        Span cols, rows;  // in a 10 x 10 bitmap, rows top down
    } cases[] = {
        {{0, 0, 10, 10}, {0, 10}, {0, 10}},
        {{2, 0, 3, 2}, {2, 5}, {8, 10}},         // bottom two rows
        {{0.6, 8.4, 1.0, 1.2}, {1, 2}, {0, 2}},  // centres x 1.5, y 9.5 and 8.5 inside
        {{-5, -5, 100, 100}, {0, 10}, {0, 10}},
        {{std::nan(""), 0, 5, 5}, {0, 0}, {5, 10}},
        {{0, 0, std::numeric_limits<double>::infinity(), 1}, {0, 10}, {9, 10}},
    };
    for (const Case& k : cases) {
        Span c = columnSpan(k.r, 10), r = rowSpan(k.r, 10, 10);
        EXPECT_EQ(k.cols.begin, c.begin) << k.r.x;
        EXPECT_EQ(k.cols.end, c.end) << k.r.x;
        EXPECT_EQ(k.rows.begin, r.begin) << k.r.y;
        EXPECT_EQ(k.rows.end, r.end) << k.r.y;
    }
}

TEST(OmbrelBitmap, PlusDarkerAndDestinationOverFollowTheirFormulas) {
    Bitmap dst(4, 1);
    // Destination pixels (B G R A bytes): opaque white, opaque grey, half-transparent grey,
    // clear.
    setPixel(dst, 0, 0, 0xFFFFFFFF);
    setPixel(dst, 1, 0, 0xFF808080);
    setPixel(dst, 2, 0, 0x80404040);
    setPixel(dst, 3, 0, 0x00000000);
    Bitmap under(4, 1);
    // The layer beneath is opaque, so wherever it shows through, the result ends up with full
    // alpha.
    for (int x = 0; x < 4; ++x) setPixel(under, x, 0, 0xFF204060);
    destinationOver(dst.pixels(), under.pixels(), {0, 0, 4, 1});
    EXPECT_EQ(0xFFFFFFFFu, pixelAt(dst, 0, 0));
    EXPECT_EQ(0xFF808080u, pixelAt(dst, 1, 0));
    // D + S(1 - 128/255) per byte: red 0x40 + round(0x20 * 127/255) = 0x50, and so on.
    EXPECT_EQ(0xFF506070u, pixelAt(dst, 2, 0)) << std::hex << pixelAt(dst, 2, 0);
    // A clear destination pixel takes the lower layer unchanged.
    EXPECT_EQ(0xFF204060u, pixelAt(dst, 3, 0));

    // Plus-Darker with (r, g, b, a) = (1, 0.5, 0, 0.4) premultiplied: (102, 51, 0, 102).
    Pixel s = premultipliedPixel({1.0f, 0.5f, 0.0f, 0.4f});
    // This works on the pixels destinationOver left behind, so the two steps cannot be swapped.
    // The rectangle stops before the third pixel.
    plusDarkerFill(dst.pixels(), {0, 0, 2, 1}, s);
    // max(0, D + S - 255) per byte: white gives S itself; opaque grey 0x80 loses its colour
    // (0x80 + 0x66 - 0xFF < 0) and keeps alpha 0x66. The untouched pixels stay.
    EXPECT_EQ(0x66663300u, pixelAt(dst, 0, 0)) << std::hex << pixelAt(dst, 0, 0);
    EXPECT_EQ(0x66000000u, pixelAt(dst, 1, 0)) << std::hex << pixelAt(dst, 1, 0);
    EXPECT_EQ(0xFF506070u, pixelAt(dst, 2, 0));
}

TEST(OmbrelBitmap, ScaledDrawSamplesBilinearly) {
    // A 2 x 1 image, black and white, drawn at scale 2 into a 4 x 2 target.
    Bitmap image(2, 1);
    setPixel(image, 0, 0, 0xFF000000);
    setPixel(image, 1, 0, 0xFFFFFFFF);
    Bitmap target(4, 2);
    drawScaled(target.pixels(), 2, {0, 0, 4, 2}, image.pixels(), {0, 0, 2, 1}, 2.0);
    // Centres 0.5 and 1.5 sample at 0.25 and 0.75: clamped to black, then a quarter of white.
    EXPECT_EQ(0xFF000000u, pixelAt(target, 0, 0));
    EXPECT_EQ(0xFF404040u, pixelAt(target, 1, 1));
    // Centre 2.5 samples at 1.25, three quarters of the way from black's centre at 0.5 to white's
    // at 1.5: 0.75 * 255 rounds to 191, or 0xBF. Centre 3.5 samples beyond white's centre and
    // clamps to white.
    EXPECT_EQ(0xFFBFBFBFu, pixelAt(target, 2, 0));
    EXPECT_EQ(0xFFFFFFFFu, pixelAt(target, 3, 1));

    // A clip keeps the rest untouched; a source beyond the image is cut to it.
    Bitmap clipped(4, 2);
    // The clip admits one target column, so column 1 keeps the 0 of a fresh bitmap.
    drawScaled(clipped.pixels(), 2, {0, 0, 1, 2}, image.pixels(), {0, 0, 2, 1}, 2.0);
    EXPECT_EQ(0xFF000000u, pixelAt(clipped, 0, 1));
    EXPECT_EQ(0u, pixelAt(clipped, 1, 1));
    Bitmap wide(4, 4);
    drawScaled(wide.pixels(), 4, {0, 0, 4, 4}, image.pixels(), {0, 0, 4, 4}, 1.0);
    EXPECT_EQ(0xFF000000u, pixelAt(wide, 0, 3));  // the image sits at the lower left
    EXPECT_EQ(0xFFFFFFFFu, pixelAt(wide, 1, 3));
    EXPECT_EQ(0u, pixelAt(wide, 2, 3));
    EXPECT_EQ(0u, pixelAt(wide, 0, 2));

    // Scales that mean nothing draw nothing.
    for (double scale : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        Bitmap none(4, 2);
        drawScaled(none.pixels(), 2, {0, 0, 4, 2}, image.pixels(), {0, 0, 2, 1}, scale);
        EXPECT_EQ(0u, pixelAt(none, 0, 0)) << scale;
    }
}
