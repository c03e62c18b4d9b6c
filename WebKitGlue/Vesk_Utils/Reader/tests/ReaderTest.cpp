// The reading view over the scripted kit, hosted by the recording host, on books of a real
// store: life cycle, renderer settings as the kit logs them, painting, navigation, the saved
// reading place, snapshots, thumbnails, scheduled work and pointer shapes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <memory>

#include "GlueTestSupport.h"
#include "NoteParams.h"
#include "PlatformTestSupport.h"
#include "Product.h"
#include "ReaderHost.h"
#include "TestSupport.h"
#include "VeskP_ImageSurface.h"
#include "VeskP_Paths.h"
#include "VeskU_Document.h"
#include "VeskU_GlueGlobals.h"
#include "VeskU_LimitedMap.h"

namespace {

using gluetest::KitCalls;
using readertest::ReaderHost;
namespace params = QZClient::ReadingPositionParams;

// Opens small made-up books in a real VeskU_Reader and checks both sides of it: the calls that
// reach the kit, read back as text through KitCalls, and the calls that reach the host, recorded
// in order by m_host. The fixture owns one host and at most one view. Open saves the book and
// passes on to Reopen, which replaces the view, while Close ends a session so that the next Reopen
// starts from what was stored. Both logs gather over a test, so tests compare the last entry, a
// count taken beforehand, or the log after a clear. The view has to go before the host.
const char kEan[] = "9780000000011";

// Locations in this book are character offsets with one place between pages, so the pages start at
// 0, 25, 60, 96 and 117: the first text has 24 characters, hence 25. The table of contents uses
// the same offsets, which puts pages 1 and 2 in "One" and pages 3 and 4 in "Two". Changing a text
// shifts the later pages, and then the toc and the literal locations in the tests have to follow.
dpfake::Book FivePages() {
    dpfake::Book book;
    book.pages = {"Front matter of the book", "Chapter one starts here with words",
                  "Chapter one goes on with more words", "Chapter two is short",
                  "The last page ends it"};
    book.pageNames = {"i", "1", "2", "3", "4"};
    book.toc = {{1, "Front", 0}, {1, "One", 25}, {1, "Two", 96}};
    return book;
}

// All pages get the same size, so a move between pages brings no new natural size by itself. The
// values go in unchecked, which lets a test pass zero, negative or NaN sides.
dpfake::Book Pdf(double width, double height) {
    dpfake::Book book = FivePages();
    book.pageSizes.assign(book.pages.size(), {width, height});
    return book;
}

// Asks a newly built Product each time, so the answer does not come from an object the view holds.
// Fields are compared as strings, numbers too: page 2 reads "2".
std::string Stored(const std::string& field) {
    return QZClient::Product(kEan).readingPosition()[field].getString();
}

// A null location becomes "none", so a view without a place shows up as a text mismatch and not as
// a null dereference.
std::string LocationString(VeskU_Reader& reader) {
    dp::ref<dpdoc::Location> here = reader.GetCurrentLocation();
    return here ? here->getBookmark().str() : std::string("none");
}

// A view whose member the scheduler runs: it counts its runs and answers true until told.
class CountingReader : public VeskU_Reader {
  public:
    using VeskU_Reader::VeskU_Reader;
    // With stopAt at 3 the answers are true, true, false: the run that reaches the limit is itself
    // counted, so ticks ends at 3.
    bool Tick(void*) {
        ++ticks;
        return ticks < stopAt;
    }
    // Answers true, which asks for another run, although the view has just closed itself. The
    // scheduler step must survive its own record going away and must not run again.
    bool CloseSelf(void*) {
        ++ticks;
        CloseReader();
        return true;
    }
    int ticks = 0;
    int stopAt = 3;
};

// Converts a derived member pointer to the base type that ScheduleOperation takes. Calling it is
// defined only on an object that really is a CountingReader, so pass the result to m_reader and
// never to a plain VeskU_Reader.
VeskU_Reader::OperationMember Member(bool (CountingReader::*member)(void*)) {
    return static_cast<VeskU_Reader::OperationMember>(member);
}

class ReaderTest : public gluetest::FakeKitTest {
  protected:
    void SetUp() override {
        FakeKitTest::SetUp();
        // A new host for each test starts with an empty call log and with its answers at their
        // defaults.
        m_host.reset(new ReaderHost);
    }
    // The view holds a pointer to the host's surface, so it is closed and destroyed while the host
    // still exists. Tests that closed it already reach a second close here, which the view
    // accepts.
    void TearDown() override {
        if (m_reader)
            m_reader->CloseReader();
        m_reader.reset();
        m_host.reset();
        FakeKitTest::TearDown();
    }

    // An on-screen primary view of the EAN's book, opened through the host.
    VeskU_Reader& Open(const dpfake::Book& book, const std::string& name = "book.epub") {
        // The book is saved once per test. A second Open in the same test would ignore its book
        // and show the first one again.
        if (m_bookPath.empty())
            m_bookPath = ProductBook(kEan, name, book);
        return Reopen();
    }
    // Destroys the view of the previous call, so references returned earlier dangle after this. A
    // test that reopens takes the new reference or goes through m_reader.
    VeskU_Reader& Reopen(bool primary = true) {
        // The new view is built before reset destroys the old one, so for a moment both exist.
        // Close the old one first when its saved place matters to the new one.
        m_reader.reset(
            new CountingReader(&m_host->surface, "view", kEan, primary, "", false, false));
        m_host->surface.reader = m_reader.get();
        // EXPECT and not ASSERT, since the fatal form returns without a value and cannot be used
        // in a function that returns a reference.
        EXPECT_EQ(kReturnCode_OK, m_reader->CreateJsReaderAndOpenProduct());
        return *m_reader;
    }
    // Leaves the closed object in m_reader, so it can still be asked for its state. The flush
    // comes after the close because the close may write the reading place that Stored is then
    // asked for.
    void Close() {
        m_reader->CloseReader();
        gluetest::Flush();
    }

    std::unique_ptr<ReaderHost> m_host;
    std::unique_ptr<CountingReader> m_reader;
    std::string m_bookPath;
};

// ---- life cycle ----

TEST_F(ReaderTest, AnOffscreenViewOpensAndClosesWithoutAnyHostCall) {
    ProductBook(kEan, "book.epub", FivePages());
    // No surface and a true last argument make the off-screen form, which is opened with
    // OpenProduct directly. The host exists throughout but must hear nothing.
    VeskU_Reader reader(nullptr, "", kEan, false, "", false, true);
    EXPECT_EQ(kReturnCode_OK, reader.OpenProduct(""));
    EXPECT_TRUE(reader.AreBookAndReaderOpen());
    EXPECT_TRUE(reader.IsReflowable());
    reader.CloseReader();
    EXPECT_FALSE(reader.AreBookAndReaderOpen());
    EXPECT_TRUE(m_host->calls.empty());
    EXPECT_TRUE(m_host->providers.empty());
    EXPECT_TRUE(KitCalls("renderer.setViewport").empty());  // the kit's defaults stay
}

TEST_F(ReaderTest, AHostOpenTellsSurfaceThenProviderThenTheResult) {
    VeskU_Reader& reader = Open(FivePages());
    EXPECT_TRUE(reader.AreBookAndReaderOpen());
    // Only these three calls are picked out, so other calls in between may come and go without
    // breaking the test, while the order of the three is fixed. The number after OnProductOpened
    // is the base code of the result.
    std::vector<std::string> order;
    for (const std::string& call : m_host->calls)
        if (call.find("OnRendererCreated") != std::string::npos ||
            call.find("OnProductOpened") != std::string::npos)
            order.push_back(call);
    EXPECT_EQ((std::vector<std::string>{"surface.OnRendererCreated", "provider.OnRendererCreated 5",
                                        "provider.OnProductOpened 1000"}),
              order);
    reader.CloseReader();
    EXPECT_EQ(1u, m_host->Calls("provider.OnReaderClosing").size());
    EXPECT_EQ(1u, m_host->Calls("surface.OnReaderClosing").size());
    // A second close has nothing left to close but still tells the surface.
    reader.CloseReader();
    EXPECT_EQ(1u, m_host->Calls("provider.OnReaderClosing").size());
    EXPECT_EQ(2u, m_host->Calls("surface.OnReaderClosing").size());
    // Closing also forgets the EAN, so anything that needs it has to read it before the close.
    EXPECT_EQ("", reader.GetEan());
    m_reader.reset();
    EXPECT_TRUE(m_host->providers[0]->released);
}

TEST_F(ReaderTest, WithoutAProviderTheOpenAnswersOkAndOpensNothing) {
    ProductBook(kEan, "book.epub", FivePages());
    m_host->giveProviders = false;
    VeskU_Reader reader(&m_host->surface, "view", kEan, true, "", false, false);
    // OK does not prove that a book is open: without a provider the document stays null. Callers
    // have to ask the view as well.
    EXPECT_EQ(kReturnCode_OK, reader.CreateJsReaderAndOpenProduct());
    EXPECT_FALSE(reader.GetDocument());
    EXPECT_TRUE(m_host->calls.empty());
}

TEST_F(ReaderTest, AFailedOpenAnswersTheDocumentLayersCodeAndLeavesTheViewClosed) {
    dpfake::Book locked = FivePages();
    locked.password = "secret";
    struct Case {
        const char* name;
        std::string path;
        std::string password;
    } cases[] = {{"missing file", "/nonexistent/book.epub", ""},
                 {"wrong password", BookFile("locked.epub", locked), "wrong"}};
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets an EAN of its own, so the second does not meet the library entry of the
        // first.
        const std::string ean = "97800000001" + std::to_string(++index);
        gluetest::AddLibraryProduct(ean, c.path);
        ReturnCode expected(kReturnCode_OK, "", 0);
        // The expected code comes from opening the same file directly in the document layer, so
        // the test follows that layer if its codes change. The pointer returned is owned here; on
        // failure it is expected to be null, and deleting null does nothing.
        delete VeskU_Document::CreateFromEan(ean, "", c.password, false, true, false, expected);
        ASSERT_NE(kReturnCode_OK, expected);
        VeskU_Reader reader(&m_host->surface, "view", ean, true, c.password, false, false);
        const ReturnCode result = reader.CreateJsReaderAndOpenProduct();
        EXPECT_EQ(expected.GetBaseCode(), result.GetBaseCode());
        EXPECT_FALSE(reader.GetDocument());
        EXPECT_FALSE(reader.GetRenderer());
        EXPECT_EQ("", reader.GetEan());
        // The host hears of a failed open too, as its last call and with the same base code, so it
        // can stop waiting.
        EXPECT_EQ("provider.OnProductOpened " + std::to_string(expected.GetBaseCode()),
                  m_host->calls.back());
        // The failed view cannot be reused for another file; a new one is needed. Closing it
        // afterwards is still allowed.
        EXPECT_EQ(kReturnCode_GenericErrorException, reader.OpenFile(c.path, true));
        reader.CloseReader();
    }
}

// ---- renderer settings and painting ----

TEST_F(ReaderTest, ANewRendererGetsThePageDecorationAndTheLayoutOfTheArea) {
    VeskU_Reader& reader = Open(FivePages());
    // The whole list is compared here, so the decoration must be set exactly once. The layout
    // calls below may repeat, and only their last values count.
    EXPECT_EQ(std::vector<std::string>{"renderer.setPageDecoration 4294967295 6710364"},
              KitCalls("renderer.setPageDecoration"));
    EXPECT_EQ("renderer.setViewport 600 800 0", KitCalls("renderer.setViewport").back());
    EXPECT_EQ("renderer.setDefaultFontSize 13", KitCalls("renderer.setDefaultFontSize").back());
    EXPECT_EQ("renderer.setMargins 35 35 35 35", KitCalls("renderer.setMargins").back());
    EXPECT_TRUE(KitCalls("renderer.setNavigationMatrix").empty());  // reflowable
    EXPECT_EQ("renderer.setEnvironmentMatrix 1 0 0 1 0 0",
              KitCalls("renderer.setEnvironmentMatrix").back());

    // SetFontSize answers the size it really used, kept within 8 to 48: asking for 4 gives 8,
    // asking for 60 gives 48, and 20 passes unchanged.
    struct Size {
        double asked, given;
    } sizes[] = {{4.0, 8.0}, {60.0, 48.0}, {20.0, 20.0}};
    for (const Size& size : sizes) EXPECT_EQ(size.given, reader.SetFontSize(size.asked));
    EXPECT_EQ("renderer.setDefaultFontSize 20", KitCalls("renderer.setDefaultFontSize").back());
    // From here the number of setViewport calls stands for the number of layouts. The size is
    // already 20 and the margins already 35, so repeating them must neither lay out again nor ask
    // for a scroll update; only the 12 does.
    const size_t configured = KitCalls("renderer.setViewport").size();
    reader.clearNeedsOnScrollUpdate();
    EXPECT_EQ(20.0, reader.SetFontSize(20.0));
    EXPECT_EQ(configured, KitCalls("renderer.setViewport").size());
    EXPECT_FALSE(reader.needsOnScrollUpdate());
    reader.SetMargins(35);
    EXPECT_EQ(configured, KitCalls("renderer.setViewport").size());
    reader.SetMargins(12);
    EXPECT_EQ("renderer.setMargins 12 12 12 12", KitCalls("renderer.setMargins").back());
}

TEST_F(ReaderTest, ASquarePdfPageTurnsWithItsMatrix) {
    VeskU_Reader& reader = Open(Pdf(600, 600), "book.pdf");
    const double scale = reader.GetScale();
    EXPECT_EQ(1.0, scale);  // a page at 100 % is its natural size
    // The area 600 x 800 in layout units; the page 600 wide.
    const double w = static_cast<float>(600 / scale), h = static_cast<float>(800 / scale);
    auto matrix = [](double a, double b, double c, double d, double e, double f) {
        // Seventeen significant digits tell any two doubles apart, so comparing the texts compares
        // the numbers exactly.
        char text[256];
        std::snprintf(text, sizeof text,
                      "renderer.setNavigationMatrix %.17g %.17g %.17g %.17g %.17g %.17g", a, b, c,
                      d, e, f);
        return std::string(text);
    };
    // At even turns the page's 600 fits the width, 600 / 600 = 1. At odd turns the side lying
    // across is fitted to the height, 800 / 600 = 1.333.
    const double even = w / 600, odd = h / 600;
    EXPECT_EQ(matrix(even, 0, 0, even, 0, 0), KitCalls("renderer.setNavigationMatrix").back());
    const size_t reports = m_host->Calls("provider.OnNaturalSizeChanged").size();
    // Turns add up and wrap at 4, in both directions: 0 + 1 = 1, 1 + 1 = 2, 2 + 9 = 11 which is 3,
    // 3 - 2 = 1, 1 - 1 = 0. The shifts by w and h bring the turned page back into the area, since
    // turning about the origin would leave it at negative coordinates.
    struct Turn {
        int turns, rotation;
        std::string matrix;
    } turns[] = {{1, 1, matrix(0, odd, -odd, 0, w, 0)},
                 {1, 2, matrix(-even, 0, 0, -even, w, h)},
                 {9, 3, matrix(0, -odd, odd, 0, 0, h)},
                 {-2, 1, matrix(0, odd, -odd, 0, w, 0)},
                 {-1, 0, matrix(even, 0, 0, even, 0, 0)}};
    for (const Turn& turn : turns) {
        SCOPED_TRACE(turn.turns);
        EXPECT_TRUE(reader.Rotate(turn.turns));
        EXPECT_EQ(turn.rotation, reader.GetRotation());
        EXPECT_EQ(turn.matrix, KitCalls("renderer.setNavigationMatrix").back());
    }
    // A square page keeps its size through every turn.
    EXPECT_EQ(reports, m_host->Calls("provider.OnNaturalSizeChanged").size());
    // Zero turns counts as success on an open view, so false means that there is no view to turn.
    EXPECT_TRUE(reader.Rotate(0));
    reader.CloseReader();
    EXPECT_FALSE(reader.Rotate(1));
}

TEST_F(ReaderTest, APdfPageReportsItsSizeTimesTheScaleSwappedAtOddTurns) {
    VeskU_Reader& reader = Open(Pdf(612, 792), "book.pdf");
    reader.GotoPage(1);  // the kit tells of the move; the size goes to the host
    EXPECT_EQ(std::vector<std::string>{"provider.OnNaturalSizeChanged 612 792"},
              m_host->Calls("provider.OnNaturalSizeChanged"));
    // What counts is whether the total is odd, not the step: 1 swaps the sides, 1 + 2 = 3 keeps
    // them swapped and sends nothing, and 3 - 1 = 2 swaps them back. Hence two reports after the
    // second turn.
    EXPECT_TRUE(reader.Rotate(1));
    EXPECT_EQ("provider.OnNaturalSizeChanged 792 612",
              m_host->Calls("provider.OnNaturalSizeChanged").back());
    EXPECT_TRUE(reader.Rotate(2));  // even: the size stands
    EXPECT_EQ(2u, m_host->Calls("provider.OnNaturalSizeChanged").size());
    EXPECT_TRUE(reader.Rotate(-1));
    EXPECT_EQ("provider.OnNaturalSizeChanged 612 792",
              m_host->Calls("provider.OnNaturalSizeChanged").back());
}

TEST_F(ReaderTest, RepaintRequestsCountOnlyInsideTheArea) {
    VeskU_Reader& reader = Open(FivePages());
    // Rectangles exclude their right and bottom edges. One ending at x = 0 or starting at x = 600
    // misses the area, one ending at 1, 1 still covers the first pixel, and 599, 799 is the last
    // pixel. A rectangle from x = 10 to x = 10 has no width and does not count.
    struct Request {
        int x0, y0, x1, y1;
        bool counts;
    } requests[] = {{-10, -10, 0, 5, false},    {-10, -10, 1, 1, true},  {600, 0, 700, 10, false},
                    {599, 799, 900, 900, true}, {10, 10, 10, 20, false}, {0, 0, 600, 800, true}};
    for (const Request& r : requests) {
        const int before = m_host->surface.repaints;
        reader.requestRepaint(r.x0, r.y0, r.x1, r.y1);
        EXPECT_EQ(r.counts ? before + 1 : before, m_host->surface.repaints)
            << r.x0 << " " << r.y0 << " " << r.x1 << " " << r.y1;
    }
}

TEST_F(ReaderTest, APartialRedrawInvalidatesTheOldAndNewBoxesOnce) {
    VeskU_Reader& reader = Open(FivePages());
    m_host->surface.Redraw();  // the first painting lays the page out
    // Clearing after the first painting leaves only the calls of the redraw under test in the log.
    m_host->calls.clear();
    EXPECT_TRUE(reader.InvalidateAndRedrawWebKitArea(false));
    EXPECT_EQ((std::vector<std::string>{"surface.InvalidateRect 1 2 3 4", "surface.Redraw"}),
              m_host->calls);
    const VeskU_AffineTransform identity{1, 0, 0, 1, 0, 0};
    // The box is given as left, top, width and height, and the edges are cut to whole numbers:
    // 10.7 + 30.9 = 41.6 gives 41, and 20.2 + 5.5 = 25.7 gives 25. Two equal boxes still make one
    // rectangle.
    reader.m_selectionBoxes.assign(2, VeskU_BoundingBox(10.7, 20.2, 30.9, 5.5, 0, identity, 0,
                                                        VeskU_BoundingBox::kBoxStyleSolid));
    m_host->calls.clear();
    reader.InvalidateAndRedrawWebKitArea(false);
    EXPECT_EQ((std::vector<std::string>{"surface.InvalidateRect 1 2 3 4",
                                        "surface.InvalidateRect 10 20 41 25", "surface.Redraw"}),
              m_host->calls);
    // The view has to remember the boxes of the last redraw, since the list itself no longer holds
    // the selection. Without that the old highlight would stay on screen.
    reader.m_selectionBoxes.clear();
    reader.m_noteBoxes.assign(
        1, VeskU_BoundingBox(0, 0, 5, 5, 0, identity, 0, VeskU_BoundingBox::kBoxStyleSolid));
    m_host->calls.clear();
    reader.InvalidateAndRedrawWebKitArea(false);  // the selection that went away is erased
    EXPECT_EQ((std::vector<std::string>{"surface.InvalidateRect 0 0 5 5",
                                        "surface.InvalidateRect 1 2 3 4",
                                        "surface.InvalidateRect 10 20 41 25", "surface.Redraw"}),
              m_host->calls);
    m_host->calls.clear();
    // A full redraw sends the area as one rectangle, which covers the boxes, so none is sent
    // separately.
    reader.InvalidateAndRedrawWebKitArea(true);
    EXPECT_EQ((std::vector<std::string>{"surface.InvalidateRect 0 0 600 800", "surface.Redraw"}),
              m_host->calls);
    // The Redraw painted the page: its text blocks are dark.
    ASSERT_TRUE(m_host->surface.image);
    EXPECT_EQ(600, m_host->surface.image->width());
}

TEST(LimitedMap, TheEntryUsedLongestAgoGoes) {
    // Room for three. The keys come in as 5, 1, 9, so without the Get below 5 would be the one to
    // go; reading an entry has to count as use. A missing key answers an empty pointer.
    VeskU_LimitedMap<int, std::shared_ptr<int>, std::less<int>> map(3);
    for (int key : {5, 1, 9}) map.Set(key, std::make_shared<int>(key));
    ASSERT_TRUE(map.Get(5));  // 5 used again: 1 is now the oldest
    map.Set(7, std::make_shared<int>(7));
    EXPECT_FALSE(map.Get(1));
    for (int key : {5, 9, 7}) EXPECT_EQ(key, *map.Get(key));
    map.Set(9, std::make_shared<int>(90));  // a present key: replaced, nothing dropped
    EXPECT_EQ(3u, map.Size());
    EXPECT_EQ(90, *map.Get(9));
    map.Clear();
    EXPECT_EQ(0u, map.Size());
}

TEST_F(ReaderTest, TheSurfaceCacheKeepsTheLastEightScreens) {
    dpfake::Book book;
    for (int i = 0; i < 10; ++i) book.pages.push_back("Page number " + std::to_string(i));
    VeskU_Reader& reader = Open(book);
    // Pages 0 to 7 fill the eight places. The detour to page 0 makes page 1 the oldest, so storing
    // page 8 drops page 1, while 0, 2 and 8 are still found.
    for (int page = 0; page < 9; ++page) {
        reader.GotoPage(page);
        // The reference-counted holder takes over the new surface, so the test frees nothing. The
        // 4 x 4 size keeps it cheap; only presence is checked.
        reader.SetCachedSurfaceForCurrentScreen(
            VeskU_RefCounted<VeskU_Surface>(new VeskP_ImageSurface(false, false, true, 4, 4)));
        if (page == 7) {  // page 0 used again before the ninth comes in
            reader.GotoPage(0);
            EXPECT_TRUE(reader.GetCachedSurfaceForCurrentScreen());
        }
    }
    EXPECT_EQ(8u, reader.CachedSurfaceCount());
    reader.GotoPage(1);
    EXPECT_FALSE(reader.GetCachedSurfaceForCurrentScreen());
    for (int page : {0, 2, 8}) {
        reader.GotoPage(page);
        EXPECT_TRUE(reader.GetCachedSurfaceForCurrentScreen()) << page;
    }
    // The value must differ from the 35 in force, because setting equal margins does no layout and
    // would leave the cache as it is.
    reader.SetMargins(20);  // a new layout: no image fits any more
    EXPECT_EQ(0u, reader.CachedSurfaceCount());
}

// ---- navigation and screen updates ----

TEST_F(ReaderTest, PagesScreensAndEnds) {
    VeskU_Reader& reader = Open(FivePages());
    EXPECT_TRUE(reader.IsAtBeginning());
    reader.GotoPage(2);
    EXPECT_EQ(2, reader.GetCurrentPageIndex());
    EXPECT_EQ("2", reader.GetCurrentPageName());
    EXPECT_EQ(1, reader.GetCurrentChapterIndex());
    reader.AdvancePage(1);
    EXPECT_EQ(3, reader.GetCurrentPageIndex());
    reader.AdvancePage(-1);
    EXPECT_EQ(2, reader.GetCurrentPageIndex());
    reader.HomeOrEnd(false);
    EXPECT_TRUE(reader.IsAtEnd());
    // The flag is cleared first, so that a set flag afterwards could only come from the move past
    // the end.
    reader.clearNeedsOnScrollUpdate();
    reader.AdvancePage(3);  // nothing past the end
    EXPECT_FALSE(reader.needsOnScrollUpdate());
    EXPECT_EQ(4, reader.GetCurrentPageIndex());
    reader.AdvancePage(-10);  // the count is used up at the beginning
    EXPECT_TRUE(reader.IsAtBeginning());
    reader.HomeOrEnd(false);
    // Written as a subtraction because 2147483648 does not fit an int. The smallest int has no
    // positive counterpart, so code that negates the count would overflow here.
    reader.AdvancePage(-2147483647 - 1);  // a count of any size ends at the beginning
    EXPECT_TRUE(reader.IsAtBeginning());
    reader.HomeOrEnd(true);
    EXPECT_EQ(0, reader.GetCurrentPageIndex());
    reader.GotoPage(99);  // no such page: nothing moves
    EXPECT_EQ(0, reader.GetCurrentPageIndex());
    // The answer is -1 for a valid chapter as well as for the indexes -1 and 3, so it says nothing
    // about success. Only the page tells: chapter 2 starts at 96, on page 3.
    EXPECT_EQ(-1, reader.SetCurrentChapterIndex(2));
    EXPECT_EQ(3, reader.GetCurrentPageIndex());
    for (int index : {-1, 3}) EXPECT_EQ(-1, reader.SetCurrentChapterIndex(index));
    // Page moves, jumps to the ends and refused chapters leave no history; of all the moves above
    // only the one successful chapter jump does.
    EXPECT_EQ(1u, [&] {  // the chapter; nothing was restored
        std::vector<VeskU_BookLocationItem> history;
        reader.GetNavigationHistory(history);
        return history.size();
    }());
    EXPECT_EQ(-1, reader.GetLocationPageIndex("not a place"));
    reader.CloseReader();
    // A closed view answers page 0 but chapter -1, so page 0 alone does not mean that a book is
    // open.
    EXPECT_EQ(0, reader.GetCurrentPageIndex());
    EXPECT_EQ(-1, reader.GetCurrentChapterIndex());
    EXPECT_FALSE(reader.IsAtEnd());
}

TEST_F(ReaderTest, LinksInsideTheBookMakeHistoryAndOthersReachTheOpenerOnce) {
    m_host->shouldNavigate = false;  // opens at the start: no history yet
    VeskU_Reader& reader = Open(FivePages());
    reader.ClearNavigationHistory();
    // These links move the view although the host is set to decline navigation, so navigateToURL
    // does not depend on that answer. The targets lie on pages 2, 3 and 1.
    for (const char* target : {"60", "100", "30"}) reader.navigateToURL(target, "");
    std::vector<VeskU_BookLocationItem> history;
    reader.GetNavigationHistory(history);
    ASSERT_EQ(3u, history.size());
    EXPECT_EQ(2, reader.GetCurrentNavigationHistoryIndex());
    EXPECT_EQ("100", history[1].m_location);
    // The title is that of the chapter around the target: 100 lies past 96, where "Two" begins.
    EXPECT_EQ("Two", history[1].m_title);
    EXPECT_EQ("30", LocationString(reader));
    VeskU_BookLocationItem ignored;
    // The call leaves the view where it is; the place stays at 30, the last link followed.
    reader.BackNavigationHistory(ignored);
    EXPECT_EQ("30", LocationString(reader));

    // Of these three only the https address reaches the opener. The javascript address and the
    // null string are dropped, and none of them may add to the history.
    reader.navigateToURL("https://example.com/a?b=1", "_blank");
    reader.navigateToURL("javascript:alert(1)", "");
    reader.navigateToURL(dp::String(), "");
    EXPECT_EQ(std::vector<std::string>{"https://example.com/a?b=1"}, m_host->desktop.urls);
    reader.GetNavigationHistory(history);
    EXPECT_EQ(3u, history.size());
    EXPECT_FALSE(reader.shouldNavigateToInternalLink("https://example.com/"));
    m_host->shouldNavigate = true;
    EXPECT_TRUE(reader.shouldNavigateToInternalLink("60"));
    reader.ClearNavigationHistory();
    EXPECT_EQ(0, reader.GetCurrentNavigationHistoryIndex());
}

TEST_F(ReaderTest, TheScrollUpdateHoldsTheScreenAndIsOfferedAgainWhileDeclined) {
    VeskU_Reader& reader = Open(FivePages());
    // Takes the update still due from the open, so the next one belongs to the move to page 1.
    reader.sendOnScrollUpdate(false);
    reader.GotoPage(1);
    // A declined update keeps the flag set, so the host gets it again at the next call. Clearing
    // the flag before the answer is known would lose the new place.
    m_host->takeScrollUpdates = false;
    reader.sendOnScrollUpdate(false);
    EXPECT_TRUE(reader.needsOnScrollUpdate());
    m_host->takeScrollUpdates = true;
    reader.sendOnScrollUpdate(false);
    EXPECT_FALSE(reader.needsOnScrollUpdate());
    const size_t sent = m_host->LastProvider()->updates.size();
    reader.sendOnScrollUpdate(false);  // nothing new
    EXPECT_EQ(sent, m_host->LastProvider()->updates.size());
    const readertest::ScrollUpdate& last = m_host->LastProvider()->updates.back();
    dp::ref<dpdoc::Location> beginning, end;
    reader.GetCurrentScreenLocations(beginning, end);
    EXPECT_EQ(beginning->getBookmark().str(), last.start.m_locationString);
    EXPECT_EQ(end->getBookmark().str(), last.end.m_locationString);
    EXPECT_EQ(kEan, last.start.m_ean);
    // Page 1 starts at offset 25, inside "One", whose index in the table of contents is 1.
    EXPECT_EQ(std::vector<int>{1}, last.chapters);
    EXPECT_FALSE(last.hasMatch);
    EXPECT_EQ("", last.guideType);
    // True sends even though nothing has changed, which is the difference from the quiet call
    // above.
    reader.sendOnScrollUpdate(true);
    EXPECT_EQ(sent + 1, m_host->LastProvider()->updates.size());
}

// ---- the saved reading place ----

TEST_F(ReaderTest, ThePrimaryViewWritesItsPlaceAfterAMoveAndOnlyThen) {
    Open(FivePages());
    Close();
    EXPECT_EQ("0", Stored(params::offsetRmsdk));  // nothing was stored: the start is the place
    // A marker in place of the real time: any later write of the place would replace it, so
    // finding 5000 again proves that nothing was written.
    QZClient::Product(kEan).readingPosition()[params::lastUpdated] = std::string("5000");
    gluetest::Flush();
    Reopen();
    Close();
    EXPECT_EQ("5000", Stored(params::lastUpdated));  // reopened and closed unmoved: nothing

    // The move is a real one, so only the view's not being primary can keep the stored place at 0.
    Reopen(false).GotoPage(2);  // not primary: never
    Close();
    EXPECT_EQ("0", Stored(params::offsetRmsdk));

    VeskU_Reader& reader = Reopen();
    reader.GotoPage(2);
    const std::string place = LocationString(reader);
    Close();
    EXPECT_EQ(place, Stored(params::offsetRmsdk));
    EXPECT_EQ("2", Stored(params::pageNum));
    EXPECT_EQ("One", Stored(params::chapter));
    EXPECT_NE("5000", Stored(params::lastUpdated));

    // Cleared so that the count below covers this reopening alone. The host is asked once, with
    // the stored place, before the view goes there.
    m_host->calls.clear();
    EXPECT_EQ(place, LocationString(Reopen()));
    EXPECT_EQ(1u, m_host->Calls("provider.ShouldNavigateToLocation " + place).size());
    std::vector<VeskU_BookLocationItem> history;
    // Goes through m_reader because the reopening destroyed the view that the earlier reference
    // named. Restoring a place makes one history entry.
    m_reader->GetNavigationHistory(history);
    ASSERT_EQ(1u, history.size());
    EXPECT_EQ(place, history[0].m_location);
    Close();
    m_host->shouldNavigate = false;
    EXPECT_EQ("0", LocationString(Reopen()));  // the host declined: the view stays
}

TEST_F(ReaderTest, AStateRefreshMovesToAPlaceStoredMeanwhile) {
    VeskU_Reader& reader = Open(FivePages());
    // Writes to the store behind the open view, as another writer would. The view sits at the
    // start until it is told that the state was refreshed; 96 is the first character of page 3.
    QZClient::Product(kEan).readingPosition()[params::offsetRmsdk] = std::string("96");
    gluetest::Flush();
    reader.OnStateRefreshed();
    EXPECT_EQ("96", LocationString(reader));
    EXPECT_EQ(3, reader.GetCurrentPageIndex());
}

TEST_F(ReaderTest, AnotherEnginesPlaceStaysUntilTheUserMoves) {
    ProductBook(kEan, "book.epub", FivePages());
    const std::string foreign = "epubcfi(/6/4!/4/2/1:0)";
    // Stored before the first view opens, so that view already meets a place it did not write. It
    // is no offset like those of this kit, and neither opening, a forced scroll update nor closing
    // may replace it; the move to page 3 may.
    QZClient::Product(kEan).readingPosition()[params::offsetRmsdk] = foreign;
    gluetest::Flush();
    m_bookPath = "set";
    Reopen().sendOnScrollUpdate(true);
    Close();
    EXPECT_EQ(foreign, Stored(params::offsetRmsdk));
    VeskU_Reader& reader = Reopen();
    reader.GotoPage(3);
    const std::string place = LocationString(reader);
    Close();
    EXPECT_EQ(place, Stored(params::offsetRmsdk));
}

// ---- snapshots and thumbnails ----

TEST_F(ReaderTest, ASnapshotIsAPngOfTheViewAndLeavesTheViewWhereItWas) {
    VeskU_Reader& reader = Open(FivePages());
    reader.GotoPage(1);
    const std::string place = LocationString(reader);
    const std::string dir = qztest::MakeTempDir("snap");
    // The arguments are page, location, direction, format, path and part. Format 0 goes with the
    // PNG files here and 1 with the JPEG.
    ASSERT_TRUE(reader.CreatePageSnapshot(3, "", "", 0, dir + "/a.png", nullptr));
    readertest::PngFacts png = readertest::ReadPng(dir + "/a.png");
    ASSERT_TRUE(png.ok);
    EXPECT_EQ(600, png.width);
    EXPECT_EQ(800, png.height);
    EXPECT_GT(png.dark, 100);  // the page's text blocks
    EXPECT_EQ(place, LocationString(reader));
    // Painting the snapshot also fills the cache for that screen. The next call differs only in
    // format, so it encodes the cached image and no second paint reaches the kit.
    EXPECT_EQ(1u, reader.CachedSurfaceCount());

    const size_t painted = KitCalls("renderer.paint").size();
    ASSERT_TRUE(reader.CreatePageSnapshot(3, "", "", 1, dir + "/b.jpg", nullptr));
    EXPECT_EQ(painted, KitCalls("renderer.paint").size());  // the cached image again
    // Page -1 means that the location decides.
    ASSERT_TRUE(reader.CreatePageSnapshot(-1, "96", "forward", 0, dir + "/c.png", nullptr));
    // Only the part is written: 0 to 100 across gives an image 100 wide instead of the whole 600.
    VeskU_RectangleInfo part{0, 0, 100, 50};
    ASSERT_TRUE(reader.CreatePageSnapshot(-1, "96", "back", 0, dir + "/d.png", &part));
    EXPECT_EQ(100, readertest::ReadPng(dir + "/d.png").width);

    struct Refused {
        int page;
        const char* location;
        // In order: forward from the last page, neither page nor location, back from the first
        // page, a page that does not exist, and a location that cannot be resolved. A refusal must
        // leave no file behind and must not move the view.
        const char* direction;
    } refused[] = {
        {4, "", "forward"}, {-1, "", ""}, {0, "", "back"}, {40, "", ""}, {-1, "nowhere", ""}};
    for (const Refused& r : refused) {
        const std::string path = dir + "/refused.png";
        EXPECT_FALSE(reader.CreatePageSnapshot(r.page, r.location, r.direction, 0, path, nullptr))
            << r.page << " " << r.location << " " << r.direction;
        EXPECT_NE(0, access(path.c_str(), F_OK));
        EXPECT_EQ(place, LocationString(reader));
    }
    VeskU_Reader offscreen(nullptr, "", kEan, false, "", false, true);
    ASSERT_EQ(kReturnCode_OK, offscreen.OpenProduct(""));
    EXPECT_FALSE(offscreen.CreatePageSnapshot(1, "", "", 0, dir + "/e.png", nullptr));
    offscreen.CloseReader();
}

TEST_F(ReaderTest, ThumbnailsLayTheReflowedPageOutThreeHundredWide) {
    ProductBook(kEan, "book.epub", FivePages());
    VeskU_Reader reader(nullptr, "", kEan, false, "", false, true);
    ASSERT_EQ(kReturnCode_OK, reader.OpenProduct(""));
    const std::string dir = qztest::MakeTempDir("thumbs");
    dp::ref<dpdoc::Location> previous;
    // The box goes in as the room available and comes back as the size used, which is why it is
    // set again before each later call. The 300 x 400 page is scaled by the smaller of 200 / 300
    // and 200 / 400, so 0.5, giving 150 x 200.
    VeskU_RectangleInfo box{0, 0, 200, 200};
    // The previous location is still null, so there is nothing to match and an image is made. The
    // call leaves this page's start there for the next one.
    ASSERT_TRUE(reader.CreateThumbnail(1, 1, dir + "/1.jpg", box, true, &previous, dir + "/1.txt"));
    int width = 0, height = 0;
    ASSERT_TRUE(readertest::JpegSize(dir + "/1.jpg", &width, &height));
    EXPECT_EQ(150, width);
    EXPECT_EQ(200, height);
    EXPECT_EQ(150, box.right);
    EXPECT_EQ(200, box.bottom);
    EXPECT_EQ("renderer.setNavigationMatrix 0.5 0 0 0.5 0 0",
              KitCalls("renderer.setNavigationMatrix").back());
    EXPECT_EQ("renderer.setViewport 300 400 0", KitCalls("renderer.setViewport").back());
    EXPECT_EQ("renderer.setDefaultFontSize 9", KitCalls("renderer.setDefaultFontSize").back());
    EXPECT_EQ("renderer.setMargins 15 15 15 15", KitCalls("renderer.setMargins").back());
    // The same page again begins where the last one did: a redirector, no image.
    box = VeskU_RectangleInfo{0, 0, 200, 200};
    ASSERT_TRUE(
        reader.CreateThumbnail(1, 1, dir + "/2.jpg", box, false, &previous, dir + "/2.txt"));
    EXPECT_EQ(".", qztest::ReadFile(dir + "/2.txt"));
    EXPECT_NE(0, access((dir + "/2.jpg").c_str(), F_OK));
    box = VeskU_RectangleInfo{0, 0, 200, 200};
    // Without a previous location nothing can be found equal, so no redirector is written even for
    // the same page.
    ASSERT_TRUE(reader.CreateThumbnail(1, 1, dir + "/3.jpg", box, false, nullptr, dir + "/3.txt"));
    EXPECT_NE(0, access((dir + "/3.txt").c_str(), F_OK));
    reader.CloseReader();
    EXPECT_FALSE(reader.CreateThumbnail(1, 1, dir + "/4.jpg", box, false, nullptr, ""));
}

TEST_F(ReaderTest, APageWithoutAUsableSizeGivesNoImage) {
    int index = 0;
    // NaN is in the list because each ordered comparison with it is false: a test for side <= 0
    // alone would let it through. The height stays a usable 700, so the width alone has to cause
    // the refusal.
    for (double side : {0.0, -5.0, std::nan("")}) {
        SCOPED_TRACE(side);
        const std::string ean = "97800000002" + std::to_string(++index);
        ProductBook(ean, "book.pdf", Pdf(side, 700));
        VeskU_Reader reader(nullptr, "", ean, false, "", false, true);
        // The book itself opens; the bad size shows only when an image is asked for.
        ASSERT_EQ(kReturnCode_OK, reader.OpenProduct(""));
        const std::string dir = qztest::MakeTempDir("bad");
        VeskU_RectangleInfo box{0, 0, 200, 200};
        EXPECT_FALSE(reader.CreateThumbnail(0, 1, dir + "/0.jpg", box, false, nullptr, ""));
        EXPECT_NE(0, access((dir + "/0.jpg").c_str(), F_OK));
        reader.CloseReader();
    }
}

// ---- scheduled work and pointer shapes ----

TEST_F(ReaderTest, ARepeatingMemberRunsUntilItAnswersFalse) {
    Open(FivePages());
    m_reader->ScheduleOperation(0, Member(&CountingReader::Tick), nullptr, true);
    // Five rounds for three runs: the last two must find nothing, since the false answer ended the
    // repetition and removed its timer.
    for (int i = 0; i < 5; ++i) m_host->RunPending();
    EXPECT_EQ(3, m_reader->ticks);
    EXPECT_EQ(0u, m_reader->PendingOperationCount());
    EXPECT_EQ(0u, m_host->scheduler.loop.timerCount());
    // One that does not repeat runs once, whatever it answers.
    m_reader->ScheduleOperation(0, &VeskU_Reader::OnScreenEnd, nullptr, false);
    m_host->RunPending();
    EXPECT_EQ(1u, m_host->Calls("provider.OnScreenEnd").size());
}

TEST_F(ReaderTest, PendingWorkEndsWithTheViewAndRunsNoMore) {
    Open(FivePages());
    // High enough that Tick never ends the repetition itself, so only the close can stop it.
    m_reader->stopAt = 100;
    m_reader->ScheduleOperation(0, Member(&CountingReader::Tick), nullptr, true);
    // This one is not yet due when the view closes, so the close has to remove waiting timers as
    // well as those ready to run.
    m_reader->ScheduleOperation(50, Member(&CountingReader::Tick), nullptr, false);
    EXPECT_EQ(2u, m_reader->PendingOperationCount());
    m_reader->CloseReader();
    EXPECT_EQ(0u, m_reader->PendingOperationCount());
    EXPECT_EQ(0u, m_host->scheduler.loop.timerCount());
    m_host->RunPending();
    EXPECT_EQ(0, m_reader->ticks);

    // Closed from inside its own step, destroyed with work pending, cancelled: each record goes
    // once (the sanitizers see a second free or a leak).
    Reopen();
    m_reader->ScheduleOperation(0, Member(&CountingReader::CloseSelf), nullptr, true);
    void* handle = m_reader->ScheduleOperation(0, Member(&CountingReader::Tick), nullptr, true);
    // Takes the address of the handle and sets it to null, so that the same record cannot be
    // cancelled twice.
    m_reader->CancelOperation(&handle);
    EXPECT_EQ(nullptr, handle);
    m_host->RunPending();
    // The one tick is CloseSelf, run once despite its true answer; the cancelled Tick adds
    // nothing. The count began at 0 with the new view.
    EXPECT_EQ(1, m_reader->ticks);
    Reopen();
    m_reader->ScheduleOperation(0, Member(&CountingReader::Tick), nullptr, true);
    m_reader->CloseReader();
    // A closed view still accepts work, so its destructor has to clear the pending list too and
    // cannot rely on the close having done it.
    m_reader->ScheduleOperation(0, Member(&CountingReader::Tick), nullptr, true);
    m_reader.reset();
    m_host->RunPending();
    EXPECT_EQ(0u, m_host->scheduler.loop.timerCount());

    const size_t finished = m_host->scheduler.finished.size();
    VeskU_Reader reader(nullptr, "", "", false, "", false, true);
    void* none = nullptr;
    reader.CancelOperation(&none);  // a null handle is finished too
    reader.CancelOperation(nullptr);
    // One more and not two: the address of a null handle is passed on to the scheduler, while a
    // null address is ignored.
    ASSERT_EQ(finished + 1, m_host->scheduler.finished.size());
    EXPECT_EQ(nullptr, m_host->scheduler.finished.back());
    m_host->scheduler.nullHandles = true;  // nothing will run it: freed at once
    EXPECT_EQ(nullptr, reader.ScheduleOperation(0, &VeskU_Reader::OnScreenEnd, nullptr, false));
    EXPECT_EQ(0u, reader.PendingOperationCount());
}

TEST_F(ReaderTest, CustomCursorsLoadOnceByNameAndHotSpotAndStayInTheHtmlFolder) {
    const std::string dir = qztest::MakeTempDir("bundle");
    const platformtest::ReaderFixture fixture = platformtest::MakeReaderFixture(dir, "Reader");
    // The fixture becomes the main bundle before the HTML path is asked for, so the cursor file is
    // written where the reader will look.
    platformtest::UseMainBundle(fixture.reader);
    const std::string html = VeskP_GetHtmlPath();
    VeskP_ImageSurface pixels(false, false, true, 8, 8);
    std::string png;
    ASSERT_TRUE(pixels.getImage()->encodePNG(png));
    qztest::WriteFile(html + "/cursor.png", png);
    qztest::WriteFile(dir + "/outside.png", png);

    VeskU_Reader reader(&m_host->surface, "view", "", false, "", false, false);
    void* ibeam = reader.GetCursor(VeskU_Reader::kTextCursor);
    EXPECT_EQ(kReturnCode_OK, reader.SetCustomCursor(20, "cursor.png", 3, 7));
    void* custom = reader.GetCursor(20);
    EXPECT_NE(ibeam, custom);
    // With the file gone, a later success can only come from the image already loaded.
    ASSERT_EQ(0, unlink((html + "/cursor.png").c_str()));
    EXPECT_EQ(kReturnCode_OK, reader.SetCustomCursor(4, "cursor.png", 3, 7));  // kept by key
    EXPECT_EQ(custom, reader.GetCursor(20));
    // The hot spot is part of the key, so 4, 7 is a new entry that needs the file and fails. The
    // failure also takes away the cursor set before: kind 20 falls back to its own shape, the same
    // as the text cursor.
    EXPECT_EQ(kReturnCode_GenericErrorException, reader.SetCustomCursor(20, "cursor.png", 4, 7));
    EXPECT_EQ(ibeam, reader.GetCursor(20));
    // A climbing path, an absolute one, and one that climbs only once "a/.." is resolved. The
    // absolute name is that of a file which exists, so it is refused for where it lies and not for
    // being absent.
    for (const std::string& name : {std::string("../outside.png"), dir + "/outside.png",
                                    std::string("a/../../outside.png")}) {
        EXPECT_EQ(kReturnCode_GenericErrorException, reader.SetCustomCursor(20, name, 0, 0))
            << name;
        EXPECT_EQ(ibeam, reader.GetCursor(20));
    }
    EXPECT_EQ(kReturnCode_OK, reader.SetCustomCursor(20, "cursor.png", 3, 7));
    // An empty name removes the custom cursor and counts as success.
    EXPECT_EQ(kReturnCode_OK, reader.SetCustomCursor(20, "", 0, 0));
    EXPECT_EQ(ibeam, reader.GetCursor(20));

    // The kit's shapes: a kind without one, or out of the table, shows the arrow.
    reader.reportMouseLocationInfo(dpdoc::MouseLocationInfo{4});
    reader.reportMouseLocationInfo(dpdoc::MouseLocationInfo{12345});
    reader.reportMouseLocationInfo(dpdoc::MouseLocationInfo{9});
    ASSERT_EQ(3u, m_host->desktop.cursors.size());
    EXPECT_EQ(QZPlatform::Cursor::named(QZPlatform::Cursor::Kind::PointingHand),
              m_host->desktop.cursors[0]);
    for (size_t i : {1u, 2u})
        EXPECT_EQ(QZPlatform::Cursor::named(QZPlatform::Cursor::Kind::Arrow),
                  m_host->desktop.cursors[i]);
    VeskU_Reader offscreen(nullptr, "", "", false, "", false, true);
    // The same kind that set a cursor above sets none from a view without a surface, so the count
    // stays at 3.
    offscreen.reportMouseLocationInfo(dpdoc::MouseLocationInfo{4});
    EXPECT_EQ(3u, m_host->desktop.cursors.size());
}

}  // namespace
