// The view's pointer work over the scripted kit's fixed grid, hosted by the recording host on a
// real store: range boxes, the selection and its snapping, clicks and pointer shapes, notes and
// bookmarks on the screen.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "Desktop.h"
#include "GlueTestSupport.h"
#include "NoteParams.h"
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

// Counts code points by skipping UTF-8 continuation bytes, those of the form 10xxxxxx.
// "caf\xC3\xA9" has five bytes but gives 4: 0xC3 is counted, 0xA9 is not.
size_t Characters(const std::string& utf8) {
    size_t n = 0;
    for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
    return n;
}

// Runs a real view on a fake kit. Open() makes the book and the view; Offset(), Loc(), Box() and
// On() then lead from a page and character number to a caret, a box and a point to press. Box()
// and On() need the character's page to be on the screen.
class ReaderMouseTest : public gluetest::FakeKitTest {
  protected:
    void SetUp() override {
        FakeKitTest::SetUp();
        // The host has to exist before Open(), which gives the view the host's surface.
        m_host.reset(new ReaderHost);
    }
    // The view goes before the host, since it holds a pointer to the host's surface and calls its
    // providers. Some tests have closed the view themselves, so CloseReader() runs a second time
    // here.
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
        // Offset() counts through these texts, so they must be those of the book now open.
        m_pages = pages;
        ProductBook(kEan, fixed ? "book.pdf" : "book.epub", book);
        m_reader.reset(new VeskU_Reader(&m_host->surface, "view", kEan, true, "", false, false));
        // Set before the product is opened, so that a Redraw during opening already paints.
        m_host->surface.reader = m_reader.get();
        // EXPECT rather than ASSERT, because a function that returns a value can't use ASSERT.
        EXPECT_EQ(kReturnCode_OK, m_reader->CreateJsReaderAndOpenProduct());
        return *m_reader;
    }
    // The caret before character i of page (the fake kit's location strings are offsets into
    // the pages joined by "\n").
    std::string Offset(int page, int i) const {
        // Adds one for each "\n" between pages. With pages "Alpha" and "Be", page 1, character 1
        // is 5 + 1 + 1 = 7. Characters are counted, not bytes, so accented text doesn't shift the
        // result.
        size_t offset = 0;
        for (int p = 0; p < page; ++p) offset += Characters(m_pages[static_cast<size_t>(p)]) + 1;
        return std::to_string(offset + static_cast<size_t>(i));
    }
    dp::ref<dpdoc::Location> Loc(int page, int i) {
        return m_reader->GetDocument()->getLocationFromBookmark(Offset(page, i));
    }
    // The box of character i of the current page.
    VeskU_BoundingBox Box(int page, int i) {
        // The range from caret i to caret i + 1 encloses one character. If the view gives no box
        // the expectation fails and an empty box at the origin is returned, so the caller doesn't
        // index an empty vector.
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
        // Two pixels right of the middle are enough to move the hit to the next caret. The
        // coordinates are cut to whole pixels.
        const VeskU_BoundingBox box = Box(page, i);
        return VeskU_CoordinatesInfo{
            static_cast<int32_t>(box.m_x + box.m_width / 2 + (after ? 2 : 0)),
            static_cast<int32_t>(box.m_y + box.m_height / 2)};
    }
    std::string SelectedText() {
        dp::ref<dpdoc::Location> s, e;
        // The marker keeps "no selection" apart from a selection whose text is empty.
        if (!m_reader->GetSelection(&s, &e))
            return "<none>";
        std::string text;
        m_reader->GetSelectionUtf8Text(text, s, e, 0);
        return text;
    }
    // A press and release at the point; the view's area as the visible rectangle.
    void Click(const VeskU_CoordinatesInfo& at) {
        m_clock.Down(*m_reader, at);
        m_reader->HandleMouseLButtonUp(at, at, kVisible, 0);
    }
    void Drag(const VeskU_CoordinatesInfo& from, const std::vector<VeskU_CoordinatesInfo>& moves) {
        m_reader->HandleMouseLButtonDown(from, 0);
        for (const VeskU_CoordinatesInfo& at : moves)
            m_reader->HandleMouseMove(at, kVisible, 0, true);
        m_reader->HandleMouseLButtonUp(moves.back(), moves.back(), kVisible, 0);
    }
    // n quick presses and releases at the point, after a press far away so that the first
    // counts as a single click.
    void Clicks(int n, const VeskU_CoordinatesInfo& at) {
        // The far press opens a new series, so its distance in time from earlier presses isn't
        // held against the run. With n = 3 the view counts 1 for the far press, then 1, 2, 3 at
        // the point. The far click also clears an earlier selection.
        m_clock.Restart();
        Click(kFar);
        for (int i = 0; i < n; ++i) Click(at);
    }
    // A note of the range stored through the view.
    VeskU_AnnotationItem Note(int page, int from, int to, const std::string& style = "solid:",
                              const std::string& color = "#3366CC",
                              const std::string& author = "") {
        // AddNote() completes the item it is given, so the returned copy has the stored note's ID
        // and its boxes.
        VeskU_AnnotationItem note;
        note[QZClient::AnnotationParams::style] = style;
        note[QZClient::AnnotationParams::color] = color;
        note["author"] = author;
        note.m_startPosition = VeskU_PagePositionEx(m_reader->GetDocument(), Loc(page, from));
        note.m_endPosition = VeskU_PagePositionEx(m_reader->GetDocument(), Loc(page, to));
        EXPECT_TRUE(m_reader->AddNote(note));
        return note;
    }
    // Counts only boxes in exactly the asked state: with darkened false, a darkened note counts as
    // 0.
    size_t BoxesOf(const std::string& owner, bool darkened = false) const {
        size_t n = 0;
        for (const VeskU_BoundingBox& box : m_reader->m_noteBoxes)
            n += box.m_ownerId == owner && box.m_darkened == darkened;
        return n;
    }
    std::string LastCursor() const {
        return m_host->desktop.cursors.empty() ? "none" : m_host->desktop.cursors.back()->name();
    }
    // A new host and no view, as after SetUp.
    void Fresh() {
        if (m_reader)
            m_reader->CloseReader();
        m_reader.reset();
        // Emptied before the new host is made. A single reset(new ReaderHost) would build the new
        // one first, and the old one's destructor would then clear the global pointers the new one
        // had just set.
        m_host.reset();
        m_host.reset(new ReaderHost);
    }
    // Waits out the double-click interval and runs what fell due.
    void WaitInterval() {
        // The 80 ms over the interval make sure the view's delayed news is due. Nothing fires
        // during the sleep itself; it runs on this thread in RunPending().
        usleep(static_cast<useconds_t>((VeskP_GetDoubleClickTimeInMs() + 80) * 1000));
        m_clock.Restart();  // the next press comes late on purpose
        m_host->RunPending();
    }

    const VeskU_RectangleInfo kVisible{0, 0, 600, 800};
    // A point below every test page's text.
    const VeskU_CoordinatesInfo kFar{590, 790};
    // Declared before the view so that, members being destroyed in reverse order, the host
    // outlives it even without TearDown().
    std::unique_ptr<ReaderHost> m_host;
    std::unique_ptr<VeskU_Reader> m_reader;
    std::vector<std::string> m_pages;
    readertest::PressClock m_clock;
};

// ---- range boxes ----

TEST_F(ReaderMouseTest, RangesOverlapUnlessOneBeginsAtTheOthersEnd) {
    // The rows fit b1 < a2 and b2 >= a1 for an overlap, so touching counts at a's beginning but
    // not at its end. The flags fit b1 >= a1 and b2 >= a2, and are filled in even when the ranges
    // don't overlap.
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
        // Preset to the opposite of the expected answers, so a flag the function never writes
        // fails the check.
        bool startsInA = !c.startsInA, endsAfter = !c.endsAtOrAfterA;
        EXPECT_EQ(c.overlap,
                  VeskU_Reader::DoLocationRangesOverlap(Loc(0, c.a1), Loc(0, c.a2), Loc(0, c.b1),
                                                        Loc(0, c.b2), &startsInA, &endsAfter));
        EXPECT_EQ(c.startsInA, startsInA);
        EXPECT_EQ(c.endsAtOrAfterA, endsAfter);
    }
    // With a missing location the answer is false and the flag handed in is cleared; the other
    // flag's pointer may be null.
    bool flag = true;
    EXPECT_FALSE(VeskU_Reader::DoLocationRangesOverlap(Loc(0, 1), nullptr, Loc(0, 1), Loc(0, 2),
                                                       &flag, nullptr));
    EXPECT_FALSE(flag);
}

TEST_F(ReaderMouseTest, BoxesOfARangeFollowTheGridAndMarkTheScreensCuts) {
    // Page 0: two rows of the grid (40 a row) and a few letters of a third.
    const std::string row(40, 'x');
    // Page 0 has 40 + 40 + 3 = 83 characters, so caret 50 lies in its second row, and page 1
    // begins at offset 84.
    VeskU_Reader& reader = Open({row + row + "abc", "next page words", "last"});
    reader.AdvancePage(1);
    std::vector<VeskU_BoundingBox> boxes;
    // From the middle of page 0 to the middle of page 2: clipped to this screen (page 1).
    ASSERT_TRUE(reader.GetBoundingBoxes(Loc(0, 50), Loc(2, 2), boxes, 0,
                                        VeskU_BoundingBox::kBoxStyleUnderline, "owner"));
    ASSERT_EQ(1u, boxes.size());  // one row: "next page words"
    const VeskU_BoundingBox& box = boxes[0];
    // The colour 0 passed in is replaced by the default highlight.
    EXPECT_EQ(0x99CBF9CBul, box.m_color);
    EXPECT_EQ(VeskU_BoundingBox::kBoxStyleUnderline, box.m_style);
    EXPECT_EQ("owner", box.m_ownerId);
    // The range begins before this screen and ends after it, so both ends are marked as cut.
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
    // This overload empties the vector even when it fails, while the one taking locations leaves
    // earlier boxes in place.
    EXPECT_FALSE(reader.GetBoundingBoxes(VeskU_PagePositionEx(),
                                         VeskU_PagePositionEx(document, Loc(1, 9)), boxes, 0,
                                         VeskU_BoundingBox::kBoxStyleSolid, ""));
    EXPECT_TRUE(boxes.empty());
}

TEST_F(ReaderMouseTest, BoxesOfATurnedPageStayOrderedAndHitTheirOwnText) {
    // The text is longer than one row of 40, so the range from 4 to 50 crosses into the second row
    // and gives two boxes at every rotation.
    const std::string text = "The quick brown fox jumps over the lazy dog again and again";
    VeskU_Reader& reader = Open({text}, {}, true);
    for (int turns : {0, 1, 2, 3}) {
        SCOPED_TRACE(turns);
        // Rotate() takes a step, not a target, so the present rotation is subtracted: going from 1
        // to 2 passes 1.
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

// The strip's thickness is a tenth of the line's, and its place follows the turn. At rotation 0
// the line is 20 high and the strip begins 14.8 down, 0.74 of it; at 2 it is mirrored, 20 - 14.8 -
// 2 = 3.2. At 1 and 3 the width of 50 is the line's thickness, so the strip is 5 wide and begins
// at 50 - 37 - 5 = 8 or at 0.74 * 50 = 37.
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
        // At rotation 0 the strip covers y from 24.8 to 26.8, yet points at 12 and 28 hit, because
        // the test still uses the line's 10 to 30. At 31 the point is past that line.
        EXPECT_TRUE(box.PtInRect(VeskU_CoordinatesInfo{58, 28}));
        EXPECT_FALSE(box.PtInRect(VeskU_CoordinatesInfo{12, 31}));
    }
}

// The edges are cut to integers after position and size are added. The first box ends at 4.3 and
// 5.7, the second at 4.9 and 5.3, so both become (1, 1) to (4, 5). The third ends at 1.9 + 3.2 =
// 5.1 and is kept apart; cutting its position and width separately would have given 4 again.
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
    // The press at character 6 anchors at caret 6, and the right part of character 15 gives caret
    // 16, so the text between them is "beta gamma".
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
    // The locations come in text order, the smaller offset first.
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

// A selection is kept apart from its boxes: it may lie on any page, but boxes and invalidation
// come only when it is on the screen.
TEST_F(ReaderMouseTest, ASelectionSetFromPagePositionsIsCopiedWithItsCitation) {
    VeskU_Reader& reader = Open({"First screen words", "Second screen has these words"});
    EXPECT_EQ(kReturnCode_NoTextSelected, reader.CopySelectionToClipboard(false).GetBaseCode());
    VeskU_Document* document = reader.GetDocument();
    // Taken after opening, so that only what SetSelection() invalidates is compared.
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
    // Only the beginning of the clipboard text is checked; the wording that follows the selected
    // text is left open.
    EXPECT_EQ(0u, m_host->desktop.clipboard[0].find("screen"));

    // A selection whose ends meet is none.
    reader.MouseSelectionSet(Loc(0, 3), Loc(0, 3));
    // Preset to real locations to show that a GetSelection() that fails sets both to null.
    dp::ref<dpdoc::Location> s = Loc(0, 1), e = Loc(0, 2);
    EXPECT_FALSE(reader.GetSelection(&s, &e));
    EXPECT_FALSE(s);
    EXPECT_FALSE(e);
    // The two equal carets still count as something to clear, so the first call answers true and
    // the second false.
    EXPECT_TRUE(reader.ClearSelection());
    EXPECT_FALSE(reader.ClearSelection());

    reader.CloseReader();
    // Once the view is closed the copy reports a general error, not the missing selection reported
    // earlier, and no selection can be started.
    EXPECT_EQ(kReturnCode_GenericErrorException,
              reader.CopySelectionToClipboard(false).GetBaseCode());
    EXPECT_FALSE(reader.MouseSelectionStart(VeskU_CoordinatesInfo{50, 50}));
}

// ---- snapping ----

TEST_F(ReaderMouseTest, DoubleClicksTakeTheWordAndTripleClicksTheSentence) {
    // The rows pin the rules of snapping: an apostrophe splits a word, while digits and accented
    // letters belong to it. "Mr." ends no sentence but the point in 3.14 does, hence "14 or so.",
    // and a sentence keeps its quotation marks.
    struct Case {
        const char* page;
        int at;      // the character clicked (its middle: the caret before it)
        bool after;  // the right part of it: the caret after it
        int clicks;
        const char* selected;
    } cases[] = {
        {"I don't know", 2, false, 2, "don"},
        {"I don't know", 6, false, 2, "t"},
        {"Call B52 now", 6, false, 2, "B52"},
        {"Un caf\xC3\xA9 noir", 4, false, 2, "caf\xC3\xA9"},
        // The character after the hit is a space: the end stays, the start goes back.
        {"Hello world", 4, true, 2, "Hello"},
        {"It rained. He met Mr. Smith. Then they left.", 15, false, 3, "He met Mr. Smith."},
        {"\xE2\x80\x9CStop.\xE2\x80\x9D She left.", 13, false, 3, "She left."},
        {"\xE2\x80\x9CStop.\xE2\x80\x9D She left.", 2, false, 3, "\xE2\x80\x9CStop.\xE2\x80\x9D"},
        {"Pi is 3.14 or so. Next one.", 9, false, 3, "14 or so."},
        {"Why? Because! Then.", 7, false, 3, "Because!"},
    };
    std::vector<std::string> pages;
    for (const Case& c : cases) pages.push_back(c.page);
    VeskU_Reader& reader = Open(pages);
    int page = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.page) + " @" + std::to_string(c.at));
        // Going to the page inside the body lets a repeated run start from the same place. On() is
        // worked out before Clicks() begins to press, so its look-up doesn't use up the interval.
        readertest::UntilPressesInTime(m_clock, [&] {
            reader.GotoPage(page);
            Clicks(c.clicks, On(c.at, c.after, page));
            EXPECT_EQ(static_cast<unsigned long>(c.clicks), reader.GetClickCount());
            EXPECT_EQ(c.selected, SelectedText());
        });
        ++page;
    }
}

TEST_F(ReaderMouseTest, ASentenceRunningPastTheScreenStopsAtItsEnd) {
    readertest::UntilPressesInTime(m_clock, [&] {
        // A run ends on the second page. A repeated one needs a new view on the first, where
        // character 17 has a box to press.
        Fresh();
        VeskU_Reader& reader = Open({"Before. It is a long sentence that", "goes on here."});
        Clicks(3, On(17));
        dp::ref<dpdoc::Location> s, e;
        ASSERT_TRUE(reader.GetSelection(&s, &e));
        // Caret 8 is the "I" after "Before. ", where the sentence begins.
        EXPECT_EQ(Offset(0, 8), s->getBookmark().str());
        dp::ref<dpdoc::Location> beginning, end;
        reader.GetCurrentScreenLocations(beginning, end);
        // The sentence goes on overleaf, but the selection's end is the screen's own end.
        EXPECT_EQ(0, e->compare(end));
        // The word at the screen's start stops there too, going back.
        reader.AdvancePage(1);
        Clicks(2, On(2, false, 1));
        EXPECT_EQ("goes", SelectedText());
    });
}

// ---- clicks ----

TEST_F(ReaderMouseTest, PressesCountAsRepeatsOnlyNearAndInTime) {
    // Offsets are from the point p, not from the row above. The fifth press, at 7, is therefore 4
    // px from the fourth, at 3, and begins a new count, while steps of 3 px still repeat. After a
    // third press the count starts again at 1.
    struct Press {
        int dx, dy;
        bool waitFirst;
        unsigned long count;
    } presses[] = {
        {0, 0, false, 1}, {3, 3, false, 2}, {3, 0, false, 3},  // 3 px repeats
        {3, 0, false, 1},                                      // a fourth press
        {7, 0, false, 1},                                      // 4 px away: a new click
        {7, 0, false, 2}, {7, 0, true, 1},                     // too late
    };
    readertest::UntilPressesInTime(m_clock, [&] {
        Fresh();
        VeskU_Reader& reader = Open({"Some words to press on and on"});
        const VeskU_CoordinatesInfo p = On(1);
        // The kit's log may hold earlier presses, from a run that was late for instance, so the
        // check at the end counts from here.
        const size_t heard = gluetest::KitCalls("renderer.handleEvent 2 ").size();
        for (const Press& press : presses) {
            if (press.waitFirst) {
                // Sleeps 50 ms past the interval, so the view must take the next press as a new
                // click although it is at the same point.
                usleep(static_cast<useconds_t>((VeskP_GetDoubleClickTimeInMs() + 50) * 1000));
                m_clock.Restart();  // late on purpose
            }
            const VeskU_CoordinatesInfo at{p.x + press.dx, p.y + press.dy};
            m_clock.Down(reader, at);
            EXPECT_EQ(press.count, reader.GetClickCount()) << press.dx << " " << press.dy;
            reader.HandleMouseLButtonUp(at, at, kVisible, 0);
        }
        // The kit heard each press as a mouse-down at its point.
        EXPECT_EQ(heard + 7u, gluetest::KitCalls("renderer.handleEvent 2 ").size());
    });
}

TEST_F(ReaderMouseTest, ADoubleClicksNewsWaitsAnIntervalAndATripleClickReplacesIt) {
    readertest::UntilPressesInTime(m_clock, [&] {
        Fresh();
        VeskU_Reader& reader =
            Open({"Words here: the quick brown fox jumps over the lazy dog today."});
        Clicks(2, On(19));
        EXPECT_EQ("quick", SelectedText());
        // The double click has selected the word but the host isn't told yet, since a third press
        // could still follow.
        EXPECT_TRUE(m_host->LastProvider()->clicks.empty());
        WaitInterval();
        ASSERT_EQ(1u, m_host->LastProvider()->clicks.size());
        readertest::ClickNews news = m_host->LastProvider()->clicks[0];
        EXPECT_EQ(2u, news.clickCount);
        EXPECT_EQ("quick", news.text);
        EXPECT_TRUE(news.selectionClicked);
        EXPECT_FALSE(news.noteClicked);
        EXPECT_EQ(Offset(0, 16), news.start);
        // "quick" runs from caret 16 to 21, as the press at character 19 was widened to the whole
        // word.
        EXPECT_EQ(Offset(0, 21), news.end);
        // Delivering the news also ends the series, so the next press counts from 1.
        EXPECT_EQ(0u, reader.GetClickCount());

        // A third press inside the interval: only the triple click's news, at once, cut at 40
        // bytes.
        Clicks(2, On(30));
        m_clock.Down(reader, On(30));
        // The second point is in the host's terms: it comes back as the menu point, while the
        // first tells where in the text the button went up.
        reader.HandleMouseLButtonUp(On(30), VeskU_CoordinatesInfo{7, 9}, kVisible, 0);
        // No RunPending() came before this: the triple click's news is sent from the release
        // itself.
        ASSERT_EQ(2u, m_host->LastProvider()->clicks.size());
        news = m_host->LastProvider()->clicks[1];
        EXPECT_EQ(3u, news.clickCount);
        EXPECT_EQ(7, news.menuPoint.x);
        // The colon ends no sentence.
        EXPECT_EQ("Words here: the quick brown fox jumps ov", news.text);
        // Waiting again shows that the third press called off the double click's news, which was
        // already scheduled; otherwise a third entry would turn up here.
        WaitInterval();
        EXPECT_EQ(2u, m_host->LastProvider()->clicks.size());

        // A release on nothing.
        Click(kFar);
        EXPECT_EQ("provider.OnNothingClicked 590 790 1", m_host->calls.back());
        EXPECT_EQ("<none>", SelectedText());
    });
}

TEST_F(ReaderMouseTest, AClickOnALinkFollowsItWithAHistoryEntryOnlyInsideTheVisibleArea) {
    // The link covers "Link" and leads to the third page (after 19 + 1 and 11 + 1 characters).
    const dpfake::Link link{0, 0, 0, 4 * dpfake::kCellWidth, dpfake::kCellHeight, "32"};
    VeskU_Reader& view = Open({"Link to chapter two", "Chapter one", "Chapter two"}, {link});
    // Over the link the kit shows the hand, over text the I-beam.
    view.HandleMouseMove(On(1), kVisible, 0, false);
    EXPECT_EQ("pointing-hand", LastCursor());
    view.HandleMouseMove(On(10), kVisible, 0, false);
    EXPECT_EQ("ibeam", LastCursor());
    // Outside the visible area nothing is followed.
    view.HandleMouseLButtonDown(On(1), 0);
    // The second point is held against the visible rectangle. At x = -5 it is outside, so the page
    // stays and the kit isn't told of the release.
    view.HandleMouseLButtonUp(On(1), VeskU_CoordinatesInfo{-5, 10}, kVisible, 0);
    EXPECT_EQ(0, view.GetCurrentPageIndex());
    EXPECT_TRUE(gluetest::KitCalls("renderer.handleEvent 3").empty());
    // Without the pause the next press, at the same point, would count as a double click instead
    // of a plain click on the link.
    usleep(static_cast<useconds_t>((VeskP_GetDoubleClickTimeInMs() + 50) * 1000));
    Click(On(1));
    EXPECT_EQ(2, view.GetCurrentPageIndex());
    std::vector<VeskU_BookLocationItem> history;
    view.GetNavigationHistory(history);
    EXPECT_EQ(1u, history.size());
}

TEST_F(ReaderMouseTest, DraggingShowsTheIBeamAndOnATurnedPageTheArrow) {
    for (bool turned : {false, true}) {
        SCOPED_TRACE(turned);
        // The second round opens another view in the same fixture, so the first must be closed
        // before Open() replaces it.
        if (m_reader)
            m_reader->CloseReader();
        VeskU_Reader& reader = Open({"Some words to drag over and over again"}, {}, true);
        if (turned) {
            reader.Rotate(1);
            reader.ConfigRenderer(true);
        }
        reader.HandleMouseLButtonDown(On(0), 0);
        // The first move after a press is ignored, so one is spent at the starting point and the
        // drag begins with the next.
        reader.HandleMouseMove(On(0), kVisible, 0, true);
        reader.HandleMouseMove(On(8), kVisible, 0, true);
        EXPECT_EQ(turned ? "arrow" : "ibeam", LastCursor());
        EXPECT_EQ("Some wor", SelectedText());
        // A move with the button up ends the drag there.
        reader.HandleMouseMove(On(12), kVisible, 0, false);
        // The move with the button up still moves the end to caret 12 before the drag stops, as
        // the longer text shows. The later release finds no drag in progress.
        EXPECT_FALSE(reader.IsMouseSelecting());
        EXPECT_EQ("Some words t", SelectedText());
        reader.HandleMouseLButtonUp(On(12), On(12), kVisible, 0);
    }
}

// ---- notes ----

TEST_F(ReaderMouseTest, ANoteMadeFromTheSelectionIsStoredShownAndRelayed) {
    VeskU_Reader& reader = Open({"A page with a passage worth a note or two"});
    VeskU_Document* document = reader.GetDocument();
    ASSERT_TRUE(reader.SetSelection(VeskU_PagePositionEx(document, Loc(0, 14)),
                                    VeskU_PagePositionEx(document, Loc(0, 21))));
    // An item without positions is refused and nothing is stored, as the count of one below
    // confirms.
    VeskU_AnnotationItem unplaced;
    EXPECT_FALSE(reader.AddNote(unplaced));
    const VeskU_AnnotationItem note = Note(0, 14, 21);
    EXPECT_EQ(1, reader.GetNoteCount());
    // The second number is the kind of change. This test sees 0 for an added note, 1 for a
    // modified one and 3 for a removed one.
    EXPECT_EQ("provider.OnNotesChanged 1 0", m_host->Calls("provider.OnNotesChanged").back());
    // Making the note has cleared the selection it came from.
    EXPECT_EQ("<none>", SelectedText());
    ASSERT_EQ(1u, BoxesOf(note.GetID()));
    EXPECT_EQ(0x3366CCul, reader.m_noteBoxes[0].m_color);
    EXPECT_EQ(1u, note.m_boundingBoxes.size());  // the host's copy, in the selection colour
    EXPECT_EQ(VeskU_GetSelectionColor(), note.m_boundingBoxes[0].m_color);

    VeskU_AnnotationItem changed = note;
    changed[QZClient::AnnotationParams::color] = "#000000";  // 0: the default highlight
    ASSERT_TRUE(reader.ModifyNote(changed));
    EXPECT_EQ("provider.OnNotesChanged 1 1", m_host->Calls("provider.OnNotesChanged").back());
    EXPECT_EQ(0x99CBF9CBul, reader.m_noteBoxes[0].m_color);
    // The removal goes through the document manager, not the view, and still the view drops its
    // boxes and tells its provider.
    ASSERT_TRUE(VeskU_DocumentManager::RemoveNoteFromDocument(document, note.GetID()));
    EXPECT_EQ("provider.OnNotesChanged 1 3", m_host->Calls("provider.OnNotesChanged").back());
    EXPECT_TRUE(reader.m_noteBoxes.empty());
    VeskU_AnnotationItem gone = note;
    // The copy has the ID of a note no longer stored, so changing it fails instead of adding it
    // again.
    EXPECT_FALSE(reader.ModifyNote(gone));
}

TEST_F(ReaderMouseTest, ANotesStoredColourIsReadAsABoundedHexNumber) {
    // Text without a usable number gives the default highlight, and a number with too many digits,
    // here a million F's, stops at 0xFFFFFFFF instead of wrapping round.
    VeskU_Reader& reader = Open({"Colours of notes on a page of text"});
    struct Case {
        std::string color;
        unsigned long shown;
    } cases[] = {
        {"#3366CC", 0x3366CC},
        {"0x80FF0000", 0x80FF0000},
        {"", 0x99CBF9CB},
        {"xyz", 0x99CBF9CB},
        {"#" + std::string(1 << 20, 'F'), 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        // Cut to 12 characters so that a failure doesn't print the million digits of the last
        // case.
        SCOPED_TRACE(c.color.substr(0, 12));
        const VeskU_AnnotationItem note = Note(0, 0, 7, "solid:", c.color);
        ASSERT_FALSE(reader.m_noteBoxes.empty());
        EXPECT_EQ(c.shown, reader.m_noteBoxes[0].m_color);
        // Each case removes its note, so that the first box is the next case's.
        ASSERT_TRUE(
            VeskU_DocumentManager::RemoveNoteFromDocument(reader.GetDocument(), note.GetID()));
    }
}

TEST_F(ReaderMouseTest, OnlyTheFiltersAuthorsNotesHaveBoxesYetEveryChangeIsTold) {
    VeskU_Reader& reader = Open({"Mine and yours and theirs on one page"});
    const VeskU_AnnotationItem mine = Note(0, 0, 4);
    const VeskU_AnnotationItem anns = Note(0, 9, 14, "solid:", "#3366CC", "Ann");
    EXPECT_EQ(2u, m_host->Calls("provider.OnNotesChanged").size());
    // With no filter set, boxes go only to notes whose author is empty.
    EXPECT_EQ(1u, BoxesOf(mine.GetID()));
    EXPECT_EQ(0u, BoxesOf(anns.GetID()));
    reader.SetAnnotationsAuthorFilter({"Ann"});
    EXPECT_EQ(0u, BoxesOf(mine.GetID()));
    EXPECT_EQ(1u, BoxesOf(anns.GetID()));
    std::vector<VeskU_AnnotationItem> onScreen;
    // The filter governs boxes alone: this list, like the list of authors below, still has both
    // notes.
    reader.GetNotesOnCurrentScreen(onScreen, true);
    EXPECT_EQ(2u, onScreen.size());
    std::set<std::string> authors;
    reader.GetAllNoteAuthors(authors);
    EXPECT_EQ((std::set<std::string>{"", "Ann"}), authors);
}

TEST_F(ReaderMouseTest, HoveringDarkensTheNoteOnceAndNotDuringADrag) {
    VeskU_Reader& reader = Open({"Plain text then a noted part then more plain text"});
    const VeskU_AnnotationItem note = Note(0, 18, 29, "underline:");
    const size_t boxes = BoxesOf(note.GetID());
    ASSERT_EQ(1u, boxes);
    // An underline is a thin strip, but the whole line box is the note's.
    EXPECT_NEAR(dpfake::kCellHeight / 10, reader.m_noteBoxes[0].m_height, 1e-9);
    // Six pixels above the middle of the line, well clear of the strip, which lies in its lower
    // part. It tests the hit on the whole line box.
    const VeskU_CoordinatesInfo onNote{On(20).x, On(20).y - 6};
    const size_t redraws = m_host->Calls("surface.Redraw").size();
    reader.HandleMouseMove(onNote, kVisible, 0, false);
    EXPECT_EQ(boxes, BoxesOf(note.GetID(), true));
    EXPECT_EQ("pointing-hand", LastCursor());
    // One redraw for entering the note; the next checks expect none for moving inside it and one
    // more for leaving it.
    EXPECT_EQ(redraws + 1, m_host->Calls("surface.Redraw").size());
    reader.HandleMouseMove(On(24), kVisible, 0, false);  // within the note: nothing changes
    EXPECT_EQ(boxes, BoxesOf(note.GetID(), true));
    EXPECT_EQ(redraws + 1, m_host->Calls("surface.Redraw").size());
    reader.HandleMouseMove(On(2), kVisible, 0, false);
    EXPECT_EQ(0u, BoxesOf(note.GetID(), true));
    EXPECT_EQ(redraws + 2, m_host->Calls("surface.Redraw").size());
    // A press on the note starts no selection; a drag from elsewhere never darkens.
    EXPECT_FALSE(reader.MouseSelectionStart(onNote));
    reader.HandleMouseLButtonDown(On(2), 0);
    reader.HandleMouseMove(On(2), kVisible, 0, true);
    reader.HandleMouseMove(On(20), kVisible, 0, true);
    // The drag goes right over the note and keeps selecting, with the I-beam and without darkening
    // it.
    EXPECT_TRUE(reader.IsMouseSelecting());
    EXPECT_EQ(0u, BoxesOf(note.GetID(), true));
    EXPECT_EQ("ibeam", LastCursor());
    reader.HandleMouseLButtonUp(On(20), On(20), kVisible, 0);
    // Outside the visible area the pointer darkens nothing.
    reader.HandleMouseMove(onNote, VeskU_RectangleInfo{0, 0, 10, 10}, 0, false);
    EXPECT_EQ(0u, BoxesOf(note.GetID(), true));
}

TEST_F(ReaderMouseTest, OverlappingNotesAreClickedInCollectionOrder) {
    // The notes cover 4 to 13 and 8 to 18, so character 10 lies in both.
    VeskU_Reader& reader = Open({"One two three four five six seven eight"});
    const VeskU_AnnotationItem first = Note(0, 4, 13);
    const VeskU_AnnotationItem second = Note(0, 8, 18);
    std::list<int> indexes;
    dp::ref<dpdoc::Location> start, end;
    ASSERT_TRUE(reader.IsNoteClicked(On(10).x, On(10).y, indexes, &start, &end));
    EXPECT_EQ((std::list<int>{0, 1}), indexes);
    // Both indexes are reported, but the range returned is that of the last note hit, 8 to 18.
    EXPECT_EQ(Offset(0, 8), start->getBookmark().str());
    EXPECT_EQ(Offset(0, 18), end->getBookmark().str());
    indexes.clear();
    // The range pointers may be null when only the indexes are wanted.
    EXPECT_FALSE(reader.IsNoteClicked(On(1).x, On(1).y, indexes, nullptr, nullptr));
    EXPECT_TRUE(indexes.empty());
    // A click on them tells the host both, with boxes in the selection colour.
    Clicks(1, On(10));
    // A single click's news arrives with the release, without waiting out the interval. The far
    // click before it hit nothing and adds no entry here.
    ASSERT_EQ(1u, m_host->LastProvider()->clicks.size());
    const readertest::ClickNews& news = m_host->LastProvider()->clicks[0];
    EXPECT_TRUE(news.noteClicked);
    EXPECT_FALSE(news.selectionClicked);
    ASSERT_EQ(2u, news.notes.size());
    EXPECT_EQ(first.GetID(), news.notes[0].GetID());
    EXPECT_EQ(second.GetID(), news.notes[1].GetID());
    EXPECT_EQ(1u, news.notes[1].m_boundingBoxes.size());
    std::vector<VeskU_BoundingBox> boxes;
    EXPECT_TRUE(reader.GetNoteBoundingBoxes(second.GetID(), boxes));
    EXPECT_EQ(1u, boxes.size());
    EXPECT_FALSE(reader.GetNoteBoundingBoxes("no such note", boxes));
}

// ---- bookmarks ----

TEST_F(ReaderMouseTest, AScreensBookmarkIsFoundThereOnlyAndAddedOnce) {
    VeskU_Reader& reader = Open({"Page one", "Page two", "Page three"});
    VeskU_BookmarkItem mark;
    ASSERT_EQ(kReturnCode_OK, reader.AddBookmarkOnCurrentScreen("first", mark).GetBaseCode());
    EXPECT_EQ("provider.OnBookmarkChanged 0", m_host->Calls("provider.OnBookmarkChanged").back());
    std::vector<VeskU_BookmarkItem> found;
    ASSERT_TRUE(reader.GetBookmarksOnCurrentScreen(found));
    EXPECT_EQ(mark.GetID(), found[0].GetID());
    VeskU_BookmarkItem again;
    // A screen takes one bookmark: the second is refused by its own code and the collection stays
    // at one.
    EXPECT_EQ(kReturnCode_ScreenHasBookmark,
              reader.AddBookmarkOnCurrentScreen("again", again).GetBaseCode());
    reader.GetBookmarkCollection(found);
    EXPECT_EQ(1u, found.size());

    reader.AdvancePage(1);
    EXPECT_FALSE(reader.GetBookmarksOnCurrentScreen(found));
    const size_t told = m_host->Calls("provider.OnBookmarkChanged").size();
    // Removing where there is nothing still answers true, but the provider hears nothing.
    EXPECT_TRUE(reader.RemoveBookmarksOnCurrentScreen());
    EXPECT_EQ(told, m_host->Calls("provider.OnBookmarkChanged").size());
    // A bookmark at page one's end (page two's beginning) is page two's.
    reader.AdvancePage(-1);
    dp::ref<dpdoc::Location> beginning, end;
    reader.GetCurrentScreenLocations(beginning, end);
    VeskU_BookmarkItem atEnd;
    // Added through the document, because the view's own call would refuse a second bookmark on
    // this screen. The screen counts its beginning but not its end, so page one still finds only
    // its first bookmark.
    ASSERT_EQ(kReturnCode_OK, reader.GetDocument()->AddBookmark(end, "end", atEnd).GetBaseCode());
    ASSERT_TRUE(reader.GetBookmarksOnCurrentScreen(found));
    EXPECT_EQ(1u, found.size());
    reader.AdvancePage(1);
    ASSERT_TRUE(reader.GetBookmarksOnCurrentScreen(found));
    EXPECT_EQ(atEnd.GetID(), found[0].GetID());
    EXPECT_TRUE(reader.RemoveBookmarksOnCurrentScreen());
    // The provider hears 2 for a removal, where the addition was 0.
    EXPECT_EQ("provider.OnBookmarkChanged 2", m_host->Calls("provider.OnBookmarkChanged").back());
    EXPECT_FALSE(reader.GetBookmarksOnCurrentScreen(found));

    reader.CloseReader();
    // On a closed view adding is an error, while removing still answers true.
    EXPECT_EQ(kReturnCode_IllegalArgumentException,
              reader.AddBookmarkOnCurrentScreen("closed", again).GetBaseCode());
    EXPECT_TRUE(reader.RemoveBookmarksOnCurrentScreen());
}

// ---- locks ----

TEST_F(ReaderMouseTest, AHoverWhileAnotherThreadHoldsTheKitLockAnswersAtOnce) {
    VeskU_Reader& reader = Open({"A noted word on the page"});
    const VeskU_AnnotationItem note = Note(0, 2, 7);
    // Worked out before the lock is taken, so that only the calls under test meet the holder.
    const VeskU_CoordinatesInfo onNote = On(3);
    // The holder lets go on its own only after a minute (a view that waits for the lock would
    // hang the test, not pass it); stillHeld says whether the answers came while it held.
    std::atomic<bool> held{false}, release{false}, stillHeld{false};
    std::thread holder([&] {
        VeskU_GlobalLock lock;
        stillHeld = held = true;
        for (int i = 0; i < 6000 && !release; ++i) usleep(10000);
        // Cleared only once the holder stops waiting, so reading true after the calls proves that
        // they returned while the lock was held.
        stillHeld = false;
    });
    while (!held) usleep(1000);
    std::set<std::string> ids;
    // The point is on the note, yet both calls answer false: a hover that can't get the lock
    // reports nothing rather than stall the pointer.
    EXPECT_FALSE(reader.GetNoteIdsByCoordinates(onNote, ids));
    EXPECT_FALSE(reader.DarkenNoteByCoordinates(onNote));
    EXPECT_FALSE(release.load());  // answered while the lock was still held
    EXPECT_TRUE(stillHeld.load());
    release = true;
    holder.join();
    // The same question finds the note now that the lock is free, so the earlier answer was due to
    // the lock and not to the point.
    EXPECT_TRUE(reader.GetNoteIdsByCoordinates(onNote, ids));
    EXPECT_EQ(std::set<std::string>{note.GetID()}, ids);
}

// Unlike a hover, a click must not be lost, so IsNoteClicked() waits for the lock.
TEST_F(ReaderMouseTest, AClickOnANoteWaitsForAnotherThreadsKitCallAndFindsTheNote) {
    VeskU_Reader& reader = Open({"A noted word on the page"});
    const VeskU_AnnotationItem note = Note(0, 2, 7);
    const VeskU_CoordinatesInfo onNote = On(3);
    std::atomic<bool> held{false}, released{false};
    std::thread holder([&] {
        VeskU_GlobalLock lock;
        held = true;
        usleep(200000);
        // Set while the lock is still held, since the lock is let go only at the end of the
        // thread's function. Whoever gets the lock afterwards must see true.
        released = true;
    });
    while (!held) usleep(1000);
    std::list<int> indexes;
    const bool clicked =
        reader.IsNoteClicked(static_cast<unsigned long>(onNote.x),
                             static_cast<unsigned long>(onNote.y), indexes, nullptr, nullptr);
    // Read before join(), which would wait for the holder and make this true even if the click had
    // not waited.
    EXPECT_TRUE(released.load());  // it waited rather than answering "nothing"
    holder.join();
    EXPECT_TRUE(clicked);
    EXPECT_EQ(1u, indexes.size());
}

TEST_F(ReaderMouseTest, NotesWorkWhileAnotherThreadOpensAndClosesABook) {
    // A second product of its own, so that the other thread opens and closes a document the view
    // doesn't use.
    const char kOther[] = "9780000000342";
    ProductBook(kOther, "other.epub", [] {
        dpfake::Book book;
        book.pages = {"Another book", "with two pages"};
        return book;
    }());
    VeskU_Reader& reader = Open({"Notes to add and click and hover on this page of words"});
    std::atomic<bool> stop{false};
    std::atomic<int> opened{0};
    std::thread other([&] {
        gluetest::RecordingReader visitor("visitor");
        while (!stop) {
            ReturnCode result(kReturnCode_OK, "", 0);
            visitor.document =
                VeskU_DocumentManager::GetDocument(kOther, &visitor, "", false, result);
            // A failed opening is only tried again. Each successful one is counted and released
            // with the same key and reader that opened it.
            if (visitor.document) {
                ++opened;
                VeskU_DocumentManager::ReleaseDocument(kOther, &visitor);
            }
        }
    });
    // Notes of four characters begin every six, at 0 to 4, 6 to 10 and so on up to 42 to 46, so
    // none touches its neighbour and each click hits exactly one.
    for (int i = 0; i < 8; ++i) {
        const VeskU_AnnotationItem note = Note(0, i * 6, i * 6 + 4);
        Clicks(1, On(i * 6 + 1));
        reader.HandleMouseMove(On(i * 6 + 1), kVisible, 0, false);
        reader.InvalidateAndRedrawWebKitArea(true);
    }
    while (opened < 3) usleep(1000);
    // Set only after three openings, so the test can't pass without the other thread having done
    // its part.
    stop = true;
    other.join();
    EXPECT_EQ(8, reader.GetNoteCount());
    // One entry for each note's click: the far presses between them hit no note and add nothing.
    EXPECT_EQ(8u, m_host->LastProvider()->clicks.size());
}

}  // namespace
