// The MuPDF kit's renderer on books made by the test: pixels under the reader's four rotations
// and the page decoration, screens and their ends across layouts, hit tests and range boxes,
// pointer shapes and links, and a client that re-enters from every callback.
#include <gtest/gtest.h>

#include <cmath>

#include "KitFixtures.h"
#include "TestSupport.h"

using namespace kittest;

namespace {

// Drives a renderer the way a reader would and checks what comes back: painted pixels, screen
// boundaries, hit tests, range boxes and calls to the client. SetUp writes a small PDF and an
// EPUB, render opens one of them and ties the new renderer to a recording client, and a test then
// sets matrices or a viewport before it paints, moves or asks. Locations are compared as bookmark
// text through mark, and expected places on the surface are worked out here by matrix arithmetic,
// apart from the renderer. Viewports are given in units before the environment matrix, surfaces
// and mouse events in units after it.
const char kPdf[] = "application/pdf";
const char kEpub[] = "application/epub+zip";
const unsigned int kWhite = 0xFFFFFF;
// The same value as deskColor in readerDecoration; the two must change together, or the desk check
// in the rotation test fails.
const unsigned int kDesk = 0x66645C;

// The desk and border colours have a zero top byte while the page colour has 0xFF there. The
// rotation test still wants alpha 255 over the whole surface, desk included.
dpdoc::PageDecoration readerDecoration() {
    dpdoc::PageDecoration decoration;
    decoration.pageGap = 8.0;
    decoration.borderWidth = 1.0;
    decoration.shadowWidth = 1.5;
    decoration.shadowOffset = 2.5;
    decoration.pageColor = 0xFFFFFFFF;
    decoration.deskColor = 0x66645C;
    decoration.borderColor = 0x66645C;
    return decoration;
}

// Sets the diagonal alone, so the other four members keep what the default constructor gives them.
dpdoc::Matrix scale(double s) {
    dpdoc::Matrix m;
    m.a = m.d = s;
    return m;
}

// The reader's navigation matrix for a fixed page turned r quarters, shown in a view w x h.
dpdoc::Matrix turned(int r, double s, double w, double h) {
    dpdoc::Matrix m;
    // The default diagonal has to go first, because the quarter turns set b and c alone. The
    // offsets e and f are assigned just where a turn needs them and otherwise keep their defaults.
    m.a = m.b = m.c = m.d = 0;
    switch (r) {
        case 0:
            m.a = m.d = s;
            break;
        case 1:
            // With s 1 and a turned view 400 wide, the page point (30, 40) goes to x = -40 + 400 =
            // 360 and y = 30. Without the offset w the page would lie at negative x.
            m.b = s;
            m.c = -s;
            m.e = w;
            break;
        case 2:
            // A half turn negates both axes and shifts by the whole view: in a 300 x 400 view (30,
            // 40) goes to (270, 360).
            m.a = m.d = -s;
            m.e = w;
            m.f = h;
            break;
        default:
            // The opposite quarter turn needs its offset on y: in a view 300 high (30, 40) goes to
            // x = 40 and y = -30 + 300 = 270.
            m.b = -s;
            m.c = s;
            m.f = h;
            break;
    }
    return m;
}

void mapPoint(const dpdoc::Matrix& m, double* x, double* y) {
    // The old x is kept because the first assignment overwrites it and the formula for y still
    // needs it.
    const double px = *x;
    *x = m.a * px + m.c * *y + m.e;
    *y = m.b * px + m.d * *y + m.f;
}

// The device rectangle of a content rectangle through nav then env.
std::vector<double> deviceRect(const dpdoc::Matrix& nav, const dpdoc::Matrix& env, double x0,
                               double y0, double x1, double y1) {
    double xs[2] = {x0, x1}, ys[2] = {y0, y1};
    // The bounds start far outside any coordinate used here, so the first corner replaces them.
    // Four corners are mapped, since a turn can make any one of them the new top left.
    double lx = 1e9, ly = 1e9, hx = -1e9, hy = -1e9;
    for (double x : xs) {
        for (double y : ys) {
            double px = x, py = y;
            mapPoint(nav, &px, &py);
            mapPoint(env, &px, &py);
            lx = std::min(lx, px);
            hx = std::max(hx, px);
            ly = std::min(ly, py);
            hy = std::max(hy, py);
        }
    }
    return {lx, ly, hx, hy};
}

// The destructor's body runs before the members are destroyed, so the renderer is released while
// the client it points to and the book it came from still exist. The client must stay at one
// address for the renderer's life, which is why tests hold this struct in place and pass it by
// reference.
struct Rendered {
    Opened book;
    RecordingRendererClient client;
    dpdoc::Renderer* renderer = nullptr;
    ~Rendered() {
        if (renderer)
            renderer->release();
    }
};

// Fatal assertions need a function that returns void, so the result comes back through r.
// Viewport, margins and matrices are left untouched, and a test that sets none sees the renderer's
// defaults.
void render(Rendered& r, const std::string& mime, const std::string& path) {
    openBook(r.book, mime, path);
    ASSERT_TRUE(r.book.loaded());
    r.renderer = r.book.document->createRenderer(&r.client);
    ASSERT_NE(nullptr, r.renderer);
    r.renderer->setPageDecoration(readerDecoration());
}

// A missing location becomes the word null, so a test can compare it like any bookmark instead of
// dereferencing it.
std::string mark(const dp::ref<dpdoc::Location>& location) {
    return location ? utf8(location->getBookmark()) : "null";
}

// Drops the four ASCII whitespace characters only. Soft hyphens and other multi-byte characters
// stay, so a screen that loses one of them still fails the comparison.
std::string withoutSpaces(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r')
            out.push_back(c);
    }
    return out;
}

// A book with soft hyphens and much text, an anchor link into the last chapter, a picture with a
// screen of its own inside a chapter, and an image-only chapter.
EpubSpec rendererBook() {
    EpubSpec recipe;
    std::string body =
        "<h1>Opening</h1>\n<p id=\"first\">Where the ex&shy;am&shy;ple "
        "begins, see <a href=\"c2.xhtml#s2\">the target section</a> later.</p>\n";
    // Thirty paragraphs make the first chapter run over several screens at the sizes used below.
    for (int i = 0; i < 30; ++i) {
        // The literal is split after the soft hyphen's bytes because a hex escape takes in as many
        // hex digits as follow, and the c of continental is one.
        body += "<p>Paragraph " + std::to_string(i) +
                " tells of the quick brown fox and the trans\xC2\xAD"
                "continental dog that ran over the hills and far away, again and again.</p>\n";
    }
    recipe.chapters.push_back({"Text/c0.xhtml", xhtml("Opening", body)});
    // The forced breaks on both sides keep the picture apart from the text before and after it,
    // whatever the layout's size. ScreensTileTheBookAtEveryLayout looks for the textless screen
    // this makes.
    recipe.chapters.push_back(
        {"Text/c1.xhtml",
         xhtml("Picture",
               "<p>Before the picture.</p>\n<div style=\"page-break-before: always; "
               "page-break-after: always\"><img src=\"../Images/red.png\" "
               "alt=\"\" style=\"width: 100px; height: 100px\"/></div>\n"
               "<p>After the picture.</p>")});
    // Reading order is the order of these calls, not the file names: c4.xhtml is chapter 2 and
    // c2.xhtml chapter 3, counted from 0. The bookmarks expected below rest on that order.
    recipe.chapters.push_back(
        {"Text/c4.xhtml", xhtml("Plate",
                                "<div><img src=\"../Images/red.png\" alt=\"\" "
                                "style=\"width: 120px; height: 120px\"/></div>")});
    recipe.chapters.push_back(
        {"Text/c2.xhtml", xhtml("Last",
                                "<p>Before the section.</p>\n<h2 id=\"s2\">Target section</h2>\n"
                                "<p>The end of the book.</p>")});
    // Extra files are named by their full path in the container, with OEBPS in front, while the
    // chapters above are named without it.
    recipe.extra.push_back({"OEBPS/Images/red.png", pngOf(40, 40, 0xFF0000)});
    recipe.extra.push_back({"OEBPS/Styles/style.css", "p { margin: 0 0 0.5em 0; }\n"});
    return recipe;
}

class RendererTest : public ::testing::Test {
  protected:
    // Runs before each test, so the tests share no files and none depends on what another has
    // done.
    void SetUp() override {
        dir = qztest::MakeTempDir("renderer");
        pdf = dir + "/renderer.pdf";
        qztest::WriteFile(pdf, rendererPdf());
        epub = writeEpub(dir, "renderer.epub", rendererBook());
    }
    std::string dir, pdf, epub;
};

TEST_F(RendererTest, FixedPagesLandWhereTheReadersMatricesPutThemUnderEveryTurn) {
    Rendered r;
    render(r, kPdf, pdf);
    // 4/3 is 96 / 72: the recording client reports 96 units an inch, and PDF pages are measured in
    // points of 1/72 inch.
    const dpdoc::Matrix env = scale(4.0 / 3.0);
    r.renderer->setEnvironmentMatrix(env);
    for (int turn = 0; turn < 4; ++turn) {
        // The view holds the turned page and 60 units of desk beside it.
        const double w = turn % 2 ? 400 : 300;
        // An odd number of quarter turns swaps the sides of the 300 x 400 page. At turn 1 the
        // viewport is 460 x 300 and the surface 613 x 400 pixels.
        const double h = turn % 2 ? 300 : 400;
        const dpdoc::Matrix nav = turned(turn, 1.0, w, h);
        r.renderer->setNavigationMatrix(nav);
        r.renderer->setViewport(w + 60, h, false);
        TestSurface surface(static_cast<int>((w + 60) * 4 / 3), static_cast<int>(h * 4 / 3));
        r.renderer->paint(0, 0, surface.width(), surface.height(), &surface);
        const struct {
            double x0, y0, x1, y1;
            unsigned int color;
        } shapes[] = {{30, 40, 90, 100, 0x0000FF}, {200, 330, 250, 360, 0xFF0000}};
        for (const auto& shape : shapes) {
            // For the blue shape at turn 0 the box runs from (40, 53.3) to (120, 133.3), with its
            // centre at (80, 93). At turn 1 it runs from (400, 40) to (480, 120).
            std::vector<double> box = deviceRect(nav, env, shape.x0, shape.y0, shape.x1, shape.y1);
            const int cx = static_cast<int>((box[0] + box[2]) / 2);
            const int cy = static_cast<int>((box[1] + box[3]) / 2);
            EXPECT_EQ(shape.color, surface.rgb(cx, cy)) << "turn " << turn;
            // Probing 2 pixels inside the left edge and 3 outside it leaves room for rounding and
            // smoothed edges, yet catches a shape displaced by a few pixels. With the edge at 40
            // the probes are at 42 and 37.
            EXPECT_EQ(shape.color, surface.rgb(static_cast<int>(box[0]) + 2, cy)) << turn;
            EXPECT_EQ(kWhite, surface.rgb(static_cast<int>(box[0]) - 3, cy)) << "turn " << turn;
            EXPECT_EQ(kWhite, surface.rgb(cx, static_cast<int>(box[3]) + 3)) << "turn " << turn;
        }
        // Beside the page: the desk.
        EXPECT_EQ(kDesk, surface.rgb(surface.width() - 5, surface.height() / 2)) << turn;
        // Uneven steps of 37 and 41 sample rows and columns all over the surface without reading
        // every pixel.
        for (int y = 0; y < surface.height(); y += 37) {
            for (int x = 0; x < surface.width(); x += 41) ASSERT_EQ(255, surface.alpha(x, y));
        }
    }
}

TEST_F(RendererTest, APartOfThePaintIsThatPartOfTheWhole) {
    Rendered r;
    render(r, kPdf, pdf);
    r.renderer->setEnvironmentMatrix(scale(4.0 / 3.0));
    r.renderer->setViewport(300, 400, false);
    // 400 units times 4/3 is 533.3, so the surface is rounded up to 534 rows to hold the last,
    // partly covered one.
    TestSurface whole(400, 534);
    r.renderer->paint(0, 0, 400, 534, &whole);
    // The fill differs from the default one of the first surface, so a pixel the partial paint
    // leaves alone can be told from a painted one.
    TestSurface part(400, 534, dpdoc::PL_BGRX_LITTLE_ENDIAN, 0x11);
    r.renderer->paint(37, 51, 201, 233, &part);
    // The renderer must check out exactly the rectangle asked for, once, and give it back once. A
    // larger checkout would let it write over pixels the caller did not offer.
    ASSERT_EQ(1u, part.checkOuts.size());
    EXPECT_EQ((std::vector<int>{37, 51, 201, 233}), part.checkOuts[0]);
    EXPECT_EQ(1, part.checkIns);
    for (int y = 0; y < 534; y += 3) {
        for (int x = 0; x < 400; x += 3) {
            // The right and bottom edges are exclusive: column 200 is painted and column 201 keeps
            // its fill.
            const bool inside = x >= 37 && x < 201 && y >= 51 && y < 233;
            if (inside)
                ASSERT_EQ(0, memcmp(whole.bytes(x, y), part.bytes(x, y), 4)) << x << "," << y;
            else
                ASSERT_EQ(0x11, part.bytes(x, y)[0]) << x << "," << y;
        }
    }
    // The other byte order: the same pixels, each word swapped.
    TestSurface swapped(400, 534, dpdoc::PL_XRGB_BIG_ENDIAN);
    // Pixel (80, 90) is page point (60, 67.5), inside the blue shape. In this layout the unused
    // byte comes first and blue last, giving FF 00 00 FF.
    r.renderer->paint(0, 0, 400, 534, &swapped);
    EXPECT_EQ(0x0000FFu, swapped.rgb(80, 90));
    EXPECT_EQ((std::vector<unsigned char>{0xFF, 0x00, 0x00, 0xFF}),
              std::vector<unsigned char>(swapped.bytes(80, 90), swapped.bytes(80, 90) + 4));
    // No buffer, or no area: nothing is painted and nothing breaks.
    TestSurface none(10, 10);
    // A checkOut that gives null must not be followed by a checkIn, and the count at the end shows
    // it. The two paints after it try a rectangle of zero width and a null surface.
    none.returnsNull = true;
    r.renderer->paint(0, 0, 10, 10, &none);
    r.renderer->paint(5, 5, 5, 9, &whole);
    r.renderer->paint(0, 0, 10, 10, nullptr);
    EXPECT_EQ(0, none.checkIns);
}

TEST_F(RendererTest, ReflowedScreensHaveTheReadersMarginsInThePageColour) {
    Rendered r;
    render(r, kEpub, epub);
    // Margins of 35 in a 400 x 500 view leave the text columns 35 to 365, which is where the dark
    // pixels are counted.
    r.renderer->setMargins(35, 35, 35, 35);
    r.renderer->setViewport(400, 500, false);
    TestSurface surface(400, 500);
    r.renderer->paint(0, 0, 400, 500, &surface);
    // Margins in the page colour; the text starts right inside them.
    EXPECT_EQ(0, surface.darkPixels(0, 0, 400, 35));
    EXPECT_EQ(0, surface.darkPixels(0, 0, 35, 500));
    EXPECT_GT(surface.darkPixels(35, 35, 365, 100), 50);
    EXPECT_EQ(kWhite, surface.rgb(2, 2));
    EXPECT_EQ(255, surface.alpha(2, 2));
}

// Screens from the beginning to the end by nextScreen, and their beginnings.
std::vector<std::string> walkForward(dpdoc::Renderer* renderer,
                                     std::vector<std::string>* ends = nullptr) {
    // The screen shown at the call is entered first, so the caller must already be at the
    // beginning of the book. Entry k of both lists describes the same screen.
    std::vector<std::string> beginnings{mark(renderer->getScreenBeginning())};
    if (ends)
        ends->push_back(mark(renderer->getScreenEnd()));
    while (renderer->nextScreen()) {
        beginnings.push_back(mark(renderer->getScreenBeginning()));
        if (ends)
            ends->push_back(mark(renderer->getScreenEnd()));
    }
    return beginnings;
}

TEST_F(RendererTest, ScreensTileTheBookAtEveryLayout) {
    Rendered r;
    render(r, kEpub, epub);
    dpdoc::Document* document = r.book.document;
    const std::string whole =
        withoutSpaces(utf8(document->getText(document->getBeginning(), document->getEnd())));
    const struct { double width, height, em; } layouts[] = {{300, 400, 12}, {500, 650, 18}};
    for (const auto& layout : layouts) {
        // The round before this one ends on the image-only chapter, and a new size keeps the place
        // shown. Without the navigation to the beginning the second walk would start in the middle
        // of the book.
        r.renderer->setViewport(layout.width, layout.height, false);
        r.renderer->setDefaultFontSize(layout.em);
        ASSERT_TRUE(r.renderer->navigateToLocation(document->getBeginning()));
        EXPECT_TRUE(r.renderer->isAtBeginning());
        EXPECT_FALSE(r.renderer->previousScreen());
        std::vector<std::string> ends;
        std::vector<std::string> beginnings = walkForward(r.renderer, &ends);
        ASSERT_GT(beginnings.size(), 4u) << layout.width;
        EXPECT_TRUE(r.renderer->isAtEnd());
        EXPECT_FALSE(r.renderer->nextScreen());
        EXPECT_EQ(mark(document->getEnd()), ends.back());
        std::string joined;
        for (size_t k = 0; k + 1 < beginnings.size(); ++k) {
            // A screen's end is its successor's beginning, which rules out both gaps and overlaps
            // between the two.
            EXPECT_EQ(beginnings[k + 1], ends[k]) << "screen " << k;
            joined +=
                utf8(document->getText(document->getLocationFromBookmark(dp::String(beginnings[k])),
                                       document->getLocationFromBookmark(dp::String(ends[k]))));
        }
        // The loop stops one short because it compares each screen with the next, so the last
        // screen's text is added here.
        joined += utf8(document->getText(
            document->getLocationFromBookmark(dp::String(beginnings.back())), document->getEnd()));
        EXPECT_EQ(whole, withoutSpaces(joined)) << layout.width;
        // Back to the beginning through the same screens.
        std::vector<std::string> back{mark(r.renderer->getScreenBeginning())};
        while (r.renderer->previousScreen()) back.push_back(mark(r.renderer->getScreenBeginning()));
        // The way back was collected from the last screen to the first. Once reversed it must
        // match entry by entry, so previousScreen may not cut the text at other places than
        // nextScreen did.
        std::reverse(back.begin(), back.end());
        EXPECT_EQ(beginnings, back);
        EXPECT_TRUE(r.renderer->isAtBeginning());
        // The picture's screen has no text: it begins where its successor does, the walk
        // visits it, and navigating there lands on the successor.
        dpdoc::Range after;
        ASSERT_TRUE(document->findText(document->getBeginning(), document->getEnd(), 1,
                                       "After the picture", &after));
        const std::string picture = mark(after.beginning);
        // Counts neighbours that both begin at the caret before the words after the picture. The
        // textless screen and its successor are one such pair, so exactly 1 shows that the walk
        // neither skipped the picture nor showed it twice.
        size_t shared = 0;
        for (size_t k = 0; k + 1 < beginnings.size(); ++k)
            shared += beginnings[k] == picture && beginnings[k + 1] == picture;
        EXPECT_EQ(1u, shared) << layout.width;
        ASSERT_TRUE(r.renderer->navigateToLocation(after.beginning));
        EXPECT_EQ(picture, mark(r.renderer->getScreenBeginning()));
        // The two screens begin at the same caret, so previousScreen has to step by screen; going
        // by location alone it could not tell them apart.
        ASSERT_TRUE(r.renderer->previousScreen());
        EXPECT_EQ(picture, mark(r.renderer->getScreenBeginning()));
        EXPECT_EQ(picture, mark(r.renderer->getScreenEnd()));
        // The image-only chapter: a screen of its own, with no text.
        const std::string plate = "qzk1|e|2|0|0|OEBPS/Text/c4.xhtml";
        auto at = std::find(beginnings.begin(), beginnings.end(), plate);
        ASSERT_NE(beginnings.end(), at);
        // The list of ends is parallel to the list of beginnings, so the index found in one serves
        // for the other: the plate starts at chapter 2 and ends where chapter 3 starts.
        const size_t k = static_cast<size_t>(at - beginnings.begin());
        EXPECT_EQ("qzk1|e|3|0|0|OEBPS/Text/c2.xhtml", ends[k]);
        EXPECT_EQ("",
                  utf8(document->getText(document->getLocationFromBookmark(dp::String(plate)),
                                         document->getLocationFromBookmark(dp::String(ends[k])))));
        // Unlike the picture inside a chapter, the plate has a caret that the next screen does not
        // share, so navigating to it lands on the plate itself.
        ASSERT_TRUE(
            r.renderer->navigateToLocation(document->getLocationFromBookmark(dp::String(plate))));
        EXPECT_EQ(plate, mark(r.renderer->getScreenBeginning()));
    }
}

TEST_F(RendererTest, AFreshRendererHasBothEndsAndTheDefaultPage) {
    Rendered r;
    render(r, kEpub, epub);
    // No viewport has been set yet, so these queries must bring about a layout by themselves.
    EXPECT_EQ(mark(r.book.document->getBeginning()), mark(r.renderer->getScreenBeginning()));
    EXPECT_NE("null", mark(r.renderer->getScreenEnd()));
    EXPECT_EQ(mark(r.book.document->getBeginning()), mark(r.renderer->getCurrentLocation()));
    dpdoc::Rectangle size;
    r.renderer->getNaturalSize(&size);
    EXPECT_EQ(450.0, size.x1 - size.x0);
    EXPECT_EQ(600.0, size.y1 - size.y0);
    // For a reflowed book the natural size follows the viewport once there is one; before that it
    // is the default page.
    r.renderer->setViewport(320, 480, false);
    r.renderer->getNaturalSize(&size);
    EXPECT_EQ(320.0, size.x1 - size.x0);
    EXPECT_EQ(480.0, size.y1 - size.y0);
    // Values that make no layout never reach MuPDF.
    r.renderer->setViewport(std::nan(""), -5, false);
    // Left and right margins of 400 add up to 800, more than the view's width of 320, and would
    // leave no room for text.
    r.renderer->setMargins(400, 400, 400, 400);
    r.renderer->setDefaultFontSize(std::numeric_limits<double>::infinity());
    // After the refused values the renderer must still have a usable layout, with an end to its
    // screen and a next screen to go to.
    EXPECT_NE("null", mark(r.renderer->getScreenEnd()));
    EXPECT_TRUE(r.renderer->nextScreen());

    Rendered fixed;
    render(fixed, kPdf, pdf);
    // No viewport is set for the PDF: the size is the page's own, and it changes when the second
    // page is shown.
    fixed.renderer->getNaturalSize(&size);
    EXPECT_EQ(300.0, size.x1 - size.x0);
    EXPECT_EQ(400.0, size.y1 - size.y0);
    ASSERT_TRUE(fixed.renderer->nextScreen());
    fixed.renderer->getNaturalSize(&size);
    EXPECT_EQ(400.0, size.x1 - size.x0);  // turned a quarter
    EXPECT_EQ(300.0, size.y1 - size.y0);
}

TEST_F(RendererTest, TheAnchorStaysShownAcrossResizes) {
    Rendered r;
    render(r, kEpub, epub);
    dpdoc::Document* document = r.book.document;
    dpdoc::Range found;
    ASSERT_TRUE(document->findText(document->getBeginning(), document->getEnd(), 0,
                                   "Paragraph 17 tells", &found));
    r.renderer->setViewport(300, 400, false);
    ASSERT_TRUE(r.renderer->navigateToLocation(found.beginning));
    // The sizes go from small to large, to small with large type, and back to the first, so the
    // screen holding the anchor begins at different places while the anchor itself must not drift.
    const struct {
        double width, height, em;
    } layouts[] = {{300, 400, 12}, {600, 800, 12}, {250, 300, 20}, {300, 400, 12}};
    for (const auto& layout : layouts) {
        r.renderer->setViewport(layout.width, layout.height, false);
        r.renderer->setDefaultFontSize(layout.em);
        EXPECT_EQ(mark(found.beginning), mark(r.renderer->getCurrentLocation()));
        // A screen holds its beginning but not its end, hence at most 0 on one side and strictly
        // above 0 on the other.
        EXPECT_LE(r.renderer->getScreenBeginning()->compare(found.beginning), 0) << layout.width;
        EXPECT_GT(r.renderer->getScreenEnd()->compare(found.beginning), 0) << layout.width;
    }
    // After a move the anchor is the new screen's beginning.
    ASSERT_TRUE(r.renderer->nextScreen());
    EXPECT_EQ(mark(r.renderer->getScreenBeginning()), mark(r.renderer->getCurrentLocation()));
}

// The device rectangle of the first box of a range, and the box in content space.
std::vector<double> firstBox(dpdoc::Renderer* renderer, const dp::ref<dpdoc::Location>& a,
                             const dp::ref<dpdoc::Location>& b, dpdoc::Rectangle* content) {
    dpdoc::RangeInfo* info = renderer->getRangeInfo(a, b);
    EXPECT_NE(nullptr, info);
    // This function returns a value and so cannot use a fatal assertion. It gives an empty vector
    // instead, and callers check for four numbers before they index it.
    if (!info || info->getBoxCount() < 1) {
        if (info)
            info->release();
        return {};
    }
    dpdoc::Rectangle box;
    dpdoc::Matrix m;
    EXPECT_TRUE(info->getBox(0, true, &box));
    EXPECT_TRUE(info->getBoxTransform(0, &m));
    // The box and its transform are copied out by now, so the info object can go before they are
    // used.
    info->release();
    if (content)
        *content = box;
    // The box's own transform already leads to the device, so the default matrix stands in for the
    // second step.
    return deviceRect(m, dpdoc::Matrix(), box.x0, box.y0, box.x1, box.y1);
}

TEST_F(RendererTest, HitsGiveTheCaretBeforeOrAfterTheGlyphByHalf) {
    Rendered r;
    render(r, kPdf, pdf);
    r.renderer->setEnvironmentMatrix(scale(4.0 / 3.0));
    dpdoc::Document* document = r.book.document;
    // "Known word": K is the page's first unit.
    dp::ref<dpdoc::Location> beforeK = document->getLocationFromBookmark("qzk1|p|0|0|0");
    // The range between these two carets holds K alone, so its first box is the box of that one
    // glyph.
    dp::ref<dpdoc::Location> afterK = document->getLocationFromBookmark("qzk1|p|0|1|0");
    std::vector<double> k = firstBox(r.renderer, beforeK, afterK, nullptr);
    ASSERT_EQ(4u, k.size());
    const double y = (k[1] + k[3]) / 2;
    for (unsigned int flags : {2u, 6u}) {
        // For a box from x 54 to 70 the probes are at 58 and 66, on either side of the middle at
        // 62. The same must hold with and without the flag for the nearest caret.
        EXPECT_EQ("qzk1|p|0|0|0", mark(r.renderer->hitTest(k[0] + (k[2] - k[0]) / 4, y, flags)));
        EXPECT_EQ("qzk1|p|0|1|0",
                  mark(r.renderer->hitTest(k[0] + (k[2] - k[0]) * 3 / 4, y, flags)));
    }
    // Off the text: nothing exact, the nearest caret otherwise.
    EXPECT_EQ("null", mark(r.renderer->hitTest(5, 5, 2)));
    // x 5 is left of the line but at its height, so the nearest caret is the one before K.
    EXPECT_EQ("qzk1|p|0|0|0", mark(r.renderer->hitTest(5, y, 6)));
    // The caret after the space: before "word".
    dpdoc::Range word;
    ASSERT_TRUE(document->findText(document->getBeginning(), document->getEnd(), 1, "word", &word));
    std::vector<double> w = firstBox(r.renderer, word.beginning, word.end, nullptr);
    ASSERT_EQ(4u, w.size());
    // One pixel into the box is still the first half of the w, so the hit gives the caret before
    // that letter.
    EXPECT_EQ(mark(word.beginning), mark(r.renderer->hitTest(w[0] + 1, y, 2)));
}

TEST_F(RendererTest, BoxesOfAWordLieOnItsInk) {
    Rendered r;
    render(r, kPdf, pdf);
    r.renderer->setEnvironmentMatrix(scale(4.0 / 3.0));
    r.renderer->setViewport(300, 400, false);
    TestSurface surface(400, 534);
    r.renderer->paint(0, 0, 400, 534, &surface);
    dpdoc::Document* document = r.book.document;
    dpdoc::Range word;
    ASSERT_TRUE(document->findText(document->getBeginning(), document->getEnd(), 1, "word", &word));
    dpdoc::Rectangle content;
    std::vector<double> box = firstBox(r.renderer, word.beginning, word.end, &content);
    ASSERT_EQ(4u, box.size());
    // In content space: 20-point text from x 40 on the baseline at y 200.
    EXPECT_GT(content.x0, 40);
    EXPECT_LT(content.x1, 200);
    // y grows downwards: the top of the box must lie above the baseline at 200, and its bottom
    // close to it or below.
    EXPECT_LT(content.y0, 200);
    EXPECT_GT(content.y1, 190);
    // The left and top are rounded down and the right and bottom up, so pixels the word covers in
    // part are counted too.
    const int x0 = static_cast<int>(box[0]), y0 = static_cast<int>(box[1]);
    const int x1 = static_cast<int>(std::ceil(box[2])), y1 = static_cast<int>(std::ceil(box[3]));
    EXPECT_GT(surface.darkPixels(x0, y0, x1, y1), 100);
    // Just left of the word is the gap after "Known"; the box holds all of the word's ink.
    EXPECT_EQ(0, surface.darkPixels(x0 - 3, y0, x0 - 1, y1));
    EXPECT_EQ(0, surface.darkPixels(x1 + 1, y0, x1 + 40, y1));

    // A range over several lines of a reflowed screen: a box a line, top to bottom.
    Rendered flow;
    render(flow, kEpub, epub);
    flow.renderer->setViewport(300, 400, false);
    dpdoc::Range from, to;
    dpdoc::Document* book = flow.book.document;
    ASSERT_TRUE(book->findText(book->getBeginning(), book->getEnd(), 1, "Paragraph 0", &from));
    ASSERT_TRUE(book->findText(book->getBeginning(), book->getEnd(), 1, "Paragraph 2", &to));
    dpdoc::RangeInfo* info = flow.renderer->getRangeInfo(from.beginning, to.beginning);
    ASSERT_NE(nullptr, info);
    // The range takes in paragraphs 0 and 1 whole, and at a width of 300 they need at least three
    // lines.
    ASSERT_GE(info->getBoxCount(), 3);
    double lastTop = -1;
    for (int i = 0; i < info->getBoxCount(); ++i) {
        dpdoc::Rectangle line;
        ASSERT_TRUE(info->getBox(i, true, &line));
        // The next top must be more than 5 units lower, so two boxes on one line would fail.
        // Starting at -1 asks of the first box only that its top is below 4.
        EXPECT_GT(line.y0, lastTop + 5) << i;
        EXPECT_GT(line.x1, line.x0);
        lastTop = line.y0;
    }
    info->release();
    // Outside the screen, reversed or empty: no boxes.
    info = flow.renderer->getRangeInfo(to.beginning, from.beginning);
    // A reversed range gives an object with no boxes rather than null, and the caller has to
    // release it all the same.
    EXPECT_EQ(0, info->getBoxCount());
    info->release();
}

TEST_F(RendererTest, PointerShapesAndLinks) {
    Rendered r;
    render(r, kPdf, pdf);
    r.renderer->setEnvironmentMatrix(scale(4.0 / 3.0));
    // Events arrive in device units, so page points are scaled first: (60, 235) becomes (80,
    // 313.3).
    const double s = 4.0 / 3.0;
    const struct {
        double x, y;  // page space
        const char* cursor;
    } moves[] = {{60, 235, "cursor 4"},
                 {250, 235, "cursor 4"},
                 {60, 193, "cursor 20"},
                 {10, 10, "cursor 0"}};
    for (const auto& move : moves) {
        // Cleared for each move, because the comparison wants the cursor report to be the only
        // call the event causes.
        r.client.calls.clear();
        TestMouseEvent event(0, move.x * s, move.y * s);
        r.renderer->handleEvent(&event);
        EXPECT_EQ(std::vector<std::string>{move.cursor}, r.client.calls) << move.x;
    }
    const std::string before = mark(r.renderer->getScreenBeginning());
    r.client.calls.clear();
    TestMouseEvent internal(3, 60 * s, 235 * s);
    EXPECT_TRUE(r.renderer->handleEvent(&internal));
    ASSERT_EQ(1u, r.client.calls.size());
    const std::string url = r.client.calls[0].substr(strlen("navigate "));
    // The page number in the link counts from 1 and the bookmark's from 0, so #page=3 resolves to
    // page 2.
    EXPECT_EQ(0u, url.find("#page=3")) << url;
    EXPECT_EQ("qzk1|p|2|0|0", mark(r.book.document->getLocationFromBookmark(dp::String(url))));
    r.client.calls.clear();
    TestMouseEvent external(3, 250 * s, 235 * s);
    EXPECT_TRUE(r.renderer->handleEvent(&external));
    EXPECT_EQ(std::vector<std::string>{"navigate https://example.invalid/read"}, r.client.calls);
    // The kit itself never moves.
    EXPECT_EQ(before, mark(r.renderer->getScreenBeginning()));

    // An anchor link between chapters of an EPUB.
    Rendered flow;
    render(flow, kEpub, epub);
    dpdoc::Document* book = flow.book.document;
    dpdoc::Range link, target;
    // The flag 1 makes the case count: the link reads target section and the heading Target
    // section. Were case ignored, both searches would stop at the link in the first chapter.
    ASSERT_TRUE(book->findText(book->getBeginning(), book->getEnd(), 1, "target section", &link));
    ASSERT_TRUE(book->findText(book->getBeginning(), book->getEnd(), 1, "Target section", &target));
    std::vector<double> box = firstBox(flow.renderer, link.beginning, link.end, nullptr);
    ASSERT_EQ(4u, box.size());
    // The link's text may wrap, so the click goes to the middle of its first line's box. This
    // renderer has no environment matrix set, so the box serves as it is.
    TestMouseEvent click(3, (box[0] + box[2]) / 2, (box[1] + box[3]) / 2);
    EXPECT_TRUE(flow.renderer->handleEvent(&click));
    ASSERT_EQ(1u, flow.client.calls.size());
    // The link is written relative to its chapter, c2.xhtml#s2, and is reported as a path in the
    // container that getLocationFromBookmark takes as well.
    EXPECT_EQ("navigate OEBPS/Text/c2.xhtml#s2", flow.client.calls[0]);
    EXPECT_EQ(mark(target.beginning),
              mark(book->getLocationFromBookmark("OEBPS/Text/c2.xhtml#s2")));
}

TEST_F(RendererTest, ScreenChangesAreToldAndTheClientMayReenter) {
    Rendered r;
    render(r, kEpub, epub);
    dpdoc::Renderer* renderer = r.renderer;
    double width = 300, height = 400;
    renderer->setViewport(width, height, false);
    TestSurface surface(300, 400);
    std::vector<std::string> seen;
    // The hook captures by reference, so later changes to width and height reach it.
    r.client.hook = [&](const std::string& call) {
        // What the reader does: paint, box the screen, ask where it is, set what it has.
        renderer->paint(0, 0, 300, 400, &surface);
        dpdoc::RangeInfo* info =
            renderer->getRangeInfo(renderer->getScreenBeginning(), renderer->getScreenEnd());
        ASSERT_NE(nullptr, info);
        info->release();
        // Setting the size already in force must cause no new layout or call; otherwise each
        // callback would set off another.
        renderer->setViewport(width, height, false);
        seen.push_back(call + " " + mark(renderer->getScreenBeginning()));
    };
    ASSERT_TRUE(renderer->nextScreen());
    const std::string second = mark(renderer->getScreenBeginning());
    // Still two calls, although the hook painted, queried and set the viewport during each of
    // them.
    ASSERT_EQ(2u, r.client.calls.size());
    EXPECT_EQ("repaint 0 0 300 400", r.client.calls[0]);
    EXPECT_EQ("moved", r.client.calls[1]);
    EXPECT_EQ("repaint 0 0 300 400 " + second, seen[0]);
    EXPECT_EQ("moved " + second, seen[1]);
    // A resize lays out again at the next query, and says so.
    r.client.calls.clear();
    seen.clear();
    // The variables change before setViewport is called, because the hook sets the viewport from
    // them and would otherwise put the old size back.
    width = 600;
    height = 800;
    renderer->setViewport(width, height, false);
    EXPECT_TRUE(r.client.calls.empty());
    // This query does the postponed layout, so both callbacks run inside it, and the location
    // returned must be the one the hook saw.
    const std::string afterResize = mark(renderer->getScreenBeginning());
    EXPECT_EQ((std::vector<std::string>{"repaint 0 0 600 800", "moved"}), r.client.calls);
    EXPECT_EQ("moved " + afterResize, seen[1]);
    // Navigating within the screen changes nothing the client sees.
    r.client.calls.clear();
    ASSERT_TRUE(renderer->navigateToLocation(renderer->getScreenBeginning()));
    EXPECT_TRUE(r.client.calls.empty());
    EXPECT_GT(surface.darkPixels(0, 0, 300, 400), 100);
}

// The inner scope ends with the book destroyed, so the renderer must itself keep alive what it
// needs to lay out and paint. It also has no client here, and moving must work without one.
TEST_F(RendererTest, TheRendererOutlivesItsDocument) {
    dpdoc::Renderer* renderer = nullptr;
    {
        Opened book;
        openBook(book, kEpub, epub);
        ASSERT_TRUE(book.loaded());
        renderer = book.document->createRenderer(nullptr);
        ASSERT_NE(nullptr, renderer);
    }
    EXPECT_TRUE(renderer->nextScreen());
    // No viewport was set, so the surface has the size of the default reflowed page, 450 x 600.
    TestSurface surface(450, 600);
    renderer->paint(0, 0, 450, 600, &surface);
    EXPECT_GT(surface.darkPixels(0, 0, 450, 600), 100);
    renderer->release();
}

}  // namespace
