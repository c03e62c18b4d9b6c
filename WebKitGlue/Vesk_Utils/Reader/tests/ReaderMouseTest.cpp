// The view's pointer work over the scripted kit's fixed grid, hosted by the recording host on a
// real store: range boxes, the selection and its snapping, clicks and pointer shapes, notes and
// bookmarks on the screen.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "GlueTestSupport.h"
#include "PlatformTestSupport.h"
#include "ReaderHost.h"
#include "TestSupport.h"
#include "VeskP_SystemInfo.h"
#include "VeskU_Document.h"
#include "VeskU_DocumentManager.h"
#include "VeskU_GlueGlobals.h"
#include "VeskU_Strings.h"

namespace {

using readertest::ReaderHost;

const char kEan[] = "9780000000341";

class ReaderMouseTest : public gluetest::FakeKitTest {
  protected:
    void SetUp() override {
        FakeKitTest::SetUp();
        m_host.reset(new ReaderHost);
    }
    void TearDown() override {
        if (m_reader)
            m_reader->CloseReader();
        m_reader.reset();
        m_host.reset();
        FakeKitTest::TearDown();
    }
    // A reflowable book of the pages, or with fixed the pages of a PDF of 400 x 500.
    VeskU_Reader& Open(const std::vector<std::string>& pages,
                       const std::vector<dpfake::Link>& links = {}, bool fixed = false) {
        dpfake::Book book;
        book.pages = pages;
        book.links = links;
        if (fixed)
            book.pageSizes.assign(pages.size(), {400.0, 500.0});
        m_pages = pages;
        ProductBook(kEan, fixed ? "book.pdf" : "book.epub", book);
        m_reader.reset(new VeskU_Reader(&m_host->surface, "view", kEan, true, "", false, false));
        m_host->surface.reader = m_reader.get();
        EXPECT_EQ(kReturnCode_OK, m_reader->CreateJsReaderAndOpenProduct());
        return *m_reader;
    }
    // The caret before character i of page (the fake kit's location strings are offsets into
    // the pages joined by "\n").
    std::string Offset(int page, int i) const {
        size_t offset = 0;
        for (int p = 0; p < page; ++p) offset += m_pages[static_cast<size_t>(p)].size() + 1;
        return std::to_string(offset + static_cast<size_t>(i));
    }
    dp::ref<dpdoc::Location> Loc(int page, int i) {
        return m_reader->GetDocument()->getLocationFromBookmark(Offset(page, i));
    }
    // The box of character i of the current page.
    VeskU_BoundingBox Box(int page, int i) {
        std::vector<VeskU_BoundingBox> boxes;
        EXPECT_TRUE(m_reader->GetBoundingBoxes(Loc(page, i), Loc(page, i + 1), boxes, 0,
                                               VeskU_BoundingBox::kBoxStyleSolid, ""));
        return boxes.empty() ? VeskU_BoundingBox(0, 0, 0, 0, 0, {1, 0, 0, 1, 0, 0}, 0,
                                                 VeskU_BoundingBox::kBoxStyleSolid)
                             : boxes[0];
    }
    // A point on character i of the current page: its middle hits the caret before it, its
    // right part the caret after it.
    VeskU_CoordinatesInfo On(int i, bool after = false, int page = 0) {
        const VeskU_BoundingBox box = Box(page, i);
        return VeskU_CoordinatesInfo{
            static_cast<int32_t>(box.m_x + box.m_width / 2 + (after ? 2 : 0)),
            static_cast<int32_t>(box.m_y + box.m_height / 2)};
    }
    std::string SelectedText() {
        dp::ref<dpdoc::Location> s, e;
        if (!m_reader->GetSelection(&s, &e))
            return "<none>";
        std::string text;
        m_reader->GetSelectionUtf8Text(text, s, e, 0);
        return text;
    }
    // A press and release at the point; the view's area as the visible rectangle.
    void Click(const VeskU_CoordinatesInfo& at) {
        m_reader->HandleMouseLButtonDown(at, 0);
        m_reader->HandleMouseLButtonUp(at, at, kVisible, 0);
    }
    void Drag(const VeskU_CoordinatesInfo& from, const std::vector<VeskU_CoordinatesInfo>& moves) {
        m_reader->HandleMouseLButtonDown(from, 0);
        for (const VeskU_CoordinatesInfo& at : moves)
            m_reader->HandleMouseMove(at, kVisible, 0, true);
        m_reader->HandleMouseLButtonUp(moves.back(), moves.back(), kVisible, 0);
    }
    // Waits out the double-click interval and runs what fell due.
    void WaitInterval() {
        usleep(static_cast<useconds_t>((VeskP_GetDoubleClickTimeInMs() + 80) * 1000));
        m_host->RunPending();
    }

    const VeskU_RectangleInfo kVisible{0, 0, 600, 800};
    std::unique_ptr<ReaderHost> m_host;
    std::unique_ptr<VeskU_Reader> m_reader;
    std::vector<std::string> m_pages;
};

// ---- range boxes ----

TEST_F(ReaderMouseTest, RangesOverlapUnlessOneBeginsAtTheOthersEnd) {
    Open({"abcdefghijklmnopqrstuvwxyz"});
    struct Case {
        int a1, a2, b1, b2;
        bool overlap, startsInA, endsAtOrAfterA;
    } cases[] = {
        {5, 10, 10, 15, false, true, true},  // b begins at a's end
        {5, 10, 0, 5, true, false, false},   // b ends at a's beginning
        {5, 10, 6, 8, true, true, false},    // inside
        {5, 10, 0, 20, true, false, true},   // around
        {5, 10, 11, 15, false, true, true},  // after
        {5, 10, 0, 4, false, false, false},  // before
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.b1) + "-" + std::to_string(c.b2));
        bool startsInA = !c.startsInA, endsAfter = !c.endsAtOrAfterA;
        EXPECT_EQ(c.overlap,
                  VeskU_Reader::DoLocationRangesOverlap(Loc(0, c.a1), Loc(0, c.a2), Loc(0, c.b1),
                                                        Loc(0, c.b2), &startsInA, &endsAfter));
        EXPECT_EQ(c.startsInA, startsInA);
        EXPECT_EQ(c.endsAtOrAfterA, endsAfter);
    }
    bool flag = true;
    EXPECT_FALSE(VeskU_Reader::DoLocationRangesOverlap(Loc(0, 1), nullptr, Loc(0, 1), Loc(0, 2),
                                                       &flag, nullptr));
    EXPECT_FALSE(flag);
}

TEST_F(ReaderMouseTest, BoxesOfARangeFollowTheGridAndMarkTheScreensCuts) {
    // Page 0: two rows of the grid (40 a row) and a few letters of a third.
    const std::string row(40, 'x');
    VeskU_Reader& reader = Open({row + row + "abc", "next page words", "last"});
    reader.AdvancePage(1);
    std::vector<VeskU_BoundingBox> boxes;
    // From the middle of page 0 to the middle of page 2: clipped to this screen (page 1).
    ASSERT_TRUE(reader.GetBoundingBoxes(Loc(0, 50), Loc(2, 2), boxes, 0,
                                        VeskU_BoundingBox::kBoxStyleUnderline, "owner"));
    ASSERT_EQ(1u, boxes.size());  // one row: "next page words"
    const VeskU_BoundingBox& box = boxes[0];
    EXPECT_EQ(0x99CBF9CBul, box.m_color);
    EXPECT_EQ(VeskU_BoundingBox::kBoxStyleUnderline, box.m_style);
    EXPECT_EQ("owner", box.m_ownerId);
    EXPECT_TRUE(box.m_noBeginSpot);
    EXPECT_TRUE(box.m_noEndSpot);
    EXPECT_DOUBLE_EQ(15 * dpfake::kCellWidth, box.m_width);
    EXPECT_DOUBLE_EQ(dpfake::kCellHeight, box.m_height);

    // Inside the screen: neither end is cut; the vector is appended to.
    ASSERT_TRUE(reader.GetBoundingBoxes(Loc(1, 0), Loc(1, 4), boxes, 0x11223344,
                                        VeskU_BoundingBox::kBoxStyleSolid, ""));
    ASSERT_EQ(2u, boxes.size());
    EXPECT_FALSE(boxes[1].m_noBeginSpot);
    EXPECT_FALSE(boxes[1].m_noEndSpot);
    EXPECT_EQ(0x11223344ul, boxes[1].m_color);
    EXPECT_DOUBLE_EQ(4 * dpfake::kCellWidth, boxes[1].m_width);

    // Empty, reversed and off-screen ranges give nothing and leave the vector alone.
    for (auto range : {std::make_pair(Loc(1, 3), Loc(1, 3)), std::make_pair(Loc(1, 4), Loc(1, 1)),
                       std::make_pair(Loc(0, 1), Loc(0, 5)),
                       std::make_pair(Loc(1, 1), dp::ref<dpdoc::Location>())}) {
        EXPECT_FALSE(reader.GetBoundingBoxes(range.first, range.second, boxes, 0,
                                             VeskU_BoundingBox::kBoxStyleSolid, ""));
        EXPECT_EQ(2u, boxes.size());
    }
    // By page positions the vector is emptied first.
    VeskU_Document* document = reader.GetDocument();
    ASSERT_TRUE(reader.GetBoundingBoxes(VeskU_PagePositionEx(document, Loc(1, 5)),
                                        VeskU_PagePositionEx(document, Loc(1, 9)), boxes, 0,
                                        VeskU_BoundingBox::kBoxStyleSolid, ""));
    EXPECT_EQ(1u, boxes.size());
    EXPECT_FALSE(reader.GetBoundingBoxes(VeskU_PagePositionEx(),
                                         VeskU_PagePositionEx(document, Loc(1, 9)), boxes, 0,
                                         VeskU_BoundingBox::kBoxStyleSolid, ""));
    EXPECT_TRUE(boxes.empty());
}

TEST_F(ReaderMouseTest, BoxesOfATurnedPageStayOrderedAndHitTheirOwnText) {
    const std::string text = "The quick brown fox jumps over the lazy dog again and again";
    VeskU_Reader& reader = Open({text}, {}, true);
    for (int turns : {0, 1, 2, 3}) {
        SCOPED_TRACE(turns);
        reader.Rotate(turns - reader.GetRotation());
        reader.ConfigRenderer(true);
        std::vector<VeskU_BoundingBox> boxes;
        ASSERT_TRUE(reader.GetBoundingBoxes(Loc(0, 4), Loc(0, 50), boxes, 0,
                                            VeskU_BoundingBox::kBoxStyleSolid, ""));
        ASSERT_EQ(2u, boxes.size());  // two rows of the grid
        for (const VeskU_BoundingBox& box : boxes) {
            EXPECT_GT(box.m_width, 0);
            EXPECT_GT(box.m_height, 0);
            EXPECT_EQ(turns, box.m_rotation);
            // The box's middle is on text inside the range.
            dp::ref<dpdoc::Location> hit = reader.GetRenderer()->hitTest(
                box.m_x + box.m_width / 2, box.m_y + box.m_height / 2, 2);
            ASSERT_TRUE(hit);
            EXPECT_GE(hit->compare(Loc(0, 4)), 0);
            EXPECT_LE(hit->compare(Loc(0, 50)), 0);
        }
        if (turns == 2) {  // half a turn mirrors both axes: the kit's box is the other way
            EXPECT_LT(boxes[0].m_transform.a, 0);
        }
    }
}

TEST_F(ReaderMouseTest, UnderlineStripsAreATenthOfTheLineAndHitOnTheWholeLine) {
    struct Case {
        int rotation;
        double x, y, width, height;
    } cases[] = {
        {0, 10, 14.8 + 10, 50, 2.0},
        {1, 10 + 8, 10, 5, 20},
        {2, 10, 10 + 3.2, 50, 2.0},
        {3, 10 + 37, 10, 5, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rotation);
        VeskU_BoundingBox box(10, 10, 50, 20, c.rotation, {1, 0, 0, 1, 0, 0}, 0,
                              VeskU_BoundingBox::kBoxStyleUnderline);
        VeskU_MakeUnderlineStrip(box, c.rotation);
        EXPECT_NEAR(c.x, box.m_x, 1e-9);
        EXPECT_NEAR(c.y, box.m_y, 1e-9);
        EXPECT_NEAR(c.x, box.m_rawX, 1e-9);
        EXPECT_NEAR(c.y, box.m_rawY, 1e-9);
        EXPECT_NEAR(c.width, box.m_width, 1e-9);
        EXPECT_NEAR(c.height, box.m_height, 1e-9);
        // Anywhere on the full line box still hits.
        EXPECT_TRUE(box.PtInRect(VeskU_CoordinatesInfo{12, 12}));
        EXPECT_TRUE(box.PtInRect(VeskU_CoordinatesInfo{58, 28}));
        EXPECT_FALSE(box.PtInRect(VeskU_CoordinatesInfo{12, 31}));
    }
}

TEST_F(ReaderMouseTest, EqualIntegerRectanglesAreAddedOnce) {
    const VeskU_AffineTransform identity{1, 0, 0, 1, 0, 0};
    std::vector<VeskU_BoundingBox> boxes{
        VeskU_BoundingBox(1.2, 1.7, 3.1, 4.0, 0, identity, 0, VeskU_BoundingBox::kBoxStyleSolid),
        VeskU_BoundingBox(1.9, 1.1, 3.0, 4.2, 0, identity, 0, VeskU_BoundingBox::kBoxStyleSolid),
        VeskU_BoundingBox(1.9, 1.1, 3.2, 4.2, 0, identity, 0, VeskU_BoundingBox::kBoxStyleSolid)};
    VeskU_UniqueRects rects;
    AddToUniqueBoxes(boxes, rects);
    EXPECT_EQ((VeskU_UniqueRects{{{1, 1}, {4, 5}}, {{1, 1}, {5, 5}}}), rects);
}

// ---- selection ----

TEST_F(ReaderMouseTest, ADragSelectsTheTextBetweenTheTwoCaretsEitherWay) {
    VeskU_Reader& reader = Open({"Alpha beta gamma delta epsilon zeta eta theta iota kappa"});
    // The first move after the press changes nothing, even far away.
    reader.HandleMouseLButtonDown(On(6), 0);
    reader.HandleMouseMove(On(15, true), kVisible, 0, true);
    EXPECT_EQ("<none>", SelectedText());
    EXPECT_TRUE(reader.m_selectionBoxes.empty());
    reader.HandleMouseMove(On(15, true), kVisible, 0, true);
    EXPECT_EQ("beta gamma", SelectedText());
    EXPECT_EQ(1u, reader.m_selectionBoxes.size());
    EXPECT_EQ(VeskU_GetSelectionColor(), reader.m_selectionBoxes[0].m_color);
    // Back over the anchor: the other way round.
    reader.HandleMouseMove(On(0), kVisible, 0, true);
    EXPECT_EQ("Alpha ", SelectedText());
    reader.HandleMouseMove(On(9, true), kVisible, 0, true);
    reader.HandleMouseLButtonUp(On(9, true), On(9, true), kVisible, 0);
    EXPECT_FALSE(reader.IsMouseSelecting());
    EXPECT_EQ("beta", SelectedText());
    std::string start, end;
    ASSERT_TRUE(reader.GetSelectionLocations(start, end));
    EXPECT_EQ(Offset(0, 6), start);
    EXPECT_EQ(Offset(0, 10), end);
    // On its first and last character the selection is clicked, beside it not.
    EXPECT_TRUE(reader.IsSelectionClicked(On(6).x, On(6).y));
    EXPECT_TRUE(reader.IsSelectionClicked(On(9).x, On(9).y));
    EXPECT_FALSE(reader.IsSelectionClicked(On(11).x, On(11).y));
    EXPECT_FALSE(reader.IsSelectionClicked(On(4).x, On(4).y));
    EXPECT_TRUE(reader.IsSelectionOnCurrentScreen());

    // A plain click clears it.
    Click(On(32));
    EXPECT_EQ("<none>", SelectedText());
    EXPECT_TRUE(reader.m_selectionBoxes.empty());
}

TEST_F(ReaderMouseTest, ASelectionSetFromPagePositionsIsCopiedWithItsCitation) {
    VeskU_Reader& reader = Open({"First screen words", "Second screen has these words"});
    EXPECT_EQ(kReturnCode_NoTextSelected, reader.CopySelectionToClipboard(false).GetBaseCode());
    VeskU_Document* document = reader.GetDocument();
    const size_t invalidations = m_host->Calls("surface.InvalidateRect").size();
    // Off the screen: kept, without boxes or a redraw.
    ASSERT_TRUE(reader.SetSelection(VeskU_PagePositionEx(document, Loc(1, 7)),
                                    VeskU_PagePositionEx(document, Loc(1, 13))));
    EXPECT_EQ("screen", SelectedText());
    EXPECT_TRUE(reader.m_selectionBoxes.empty());
    EXPECT_FALSE(reader.IsSelectionOnCurrentScreen());
    EXPECT_EQ(invalidations, m_host->Calls("surface.InvalidateRect").size());
    ASSERT_TRUE(reader.SetSelection(VeskU_PagePositionEx(document, Loc(0, 6)),
                                    VeskU_PagePositionEx(document, Loc(0, 12))));
    EXPECT_EQ(1u, reader.m_selectionBoxes.size());
    EXPECT_LT(invalidations, m_host->Calls("surface.InvalidateRect").size());
    EXPECT_FALSE(
        reader.SetSelection(VeskU_PagePositionEx(), VeskU_PagePositionEx(document, Loc(0, 12))));

    EXPECT_EQ(kReturnCode_OK, reader.CopySelectionToClipboard(false).GetBaseCode());
    ASSERT_EQ(1u, m_host->desktop.clipboard.size());
    EXPECT_EQ(0u, m_host->desktop.clipboard[0].find("screen"));

    // A selection whose ends meet is none.
    reader.MouseSelectionSet(Loc(0, 3), Loc(0, 3));
    dp::ref<dpdoc::Location> s = Loc(0, 1), e = Loc(0, 2);
    EXPECT_FALSE(reader.GetSelection(&s, &e));
    EXPECT_FALSE(s);
    EXPECT_FALSE(e);
    EXPECT_TRUE(reader.ClearSelection());
    EXPECT_FALSE(reader.ClearSelection());

    reader.CloseReader();
    EXPECT_EQ(kReturnCode_GenericErrorException,
              reader.CopySelectionToClipboard(false).GetBaseCode());
    EXPECT_FALSE(reader.MouseSelectionStart(VeskU_CoordinatesInfo{50, 50}));
}

}  // namespace
