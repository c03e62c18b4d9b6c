// The reading view over the MuPDF kit on the smallest EPUB and PDF of the Debian book packages,
// opened by EAN from a real store and hosted by the recording host: the place survives every
// re-layout exactly, a saved place reopens exactly in another layout, snapshots and thumbnails.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>

#include "GlueTestSupport.h"
#include "NoteParams.h"
#include "PackagedBooks.h"
#include "PlatformTestSupport.h"
#include "Product.h"
#include "ReaderHost.h"
#include "TestSupport.h"
#include "VeskU_Document.h"

namespace {

using readertest::ReaderHost;

// The product number that SetUp files the packaged book under. The tests open by it, and the last
// test also reads the product back by it to see that no place was written.
const char kEan[] = "9780000000042";

// A null location becomes "none", so a reader with no place can be told from one with a place. Two
// missing places would compare equal, which is why the relayout test first asserts that its place
// is not "none".
std::string Str(const dp::ref<dpdoc::Location>& location) {
    return location ? location->getBookmark().str() : std::string("none");
}

struct Screen {
    std::string current, beginning, end;
};

// Turns the place and both screen edges into strings at once, so the result can be compared after
// a re-layout or after the reader has been closed and replaced.
Screen ScreenOf(VeskU_Reader& reader) {
    dp::ref<dpdoc::Location> beginning, end;
    reader.GetCurrentScreenLocations(beginning, end);
    return {Str(reader.GetCurrentLocation()), Str(beginning), Str(end)};
}

// The parameter picks the book: true runs the test on the EPUB, false on the PDF. Tests that need
// an open book call Open() or build a local reader themselves.
class KitReader : public ::testing::TestWithParam<bool> {
  protected:
    // The library is emptied before the book is added, so its product starts with no stored place.
    // On a machine without such a book the test body is skipped before m_host exists, but TearDown
    // still runs and so has to cope with null pointers.
    void SetUp() override {
        gluetest::UseSecureValues();
        gluetest::ResetLibrary();
        m_path = qztest::smallestPackagedBook(GetParam());
        if (m_path.empty())
            GTEST_SKIP() << "no packaged book of this kind is installed";
        gluetest::AddLibraryProduct(kEan, m_path);
        m_host.reset(new ReaderHost);
    }
    // The reader goes before the host because it was built with a pointer to the host's surface.
    void TearDown() override {
        if (m_reader)
            m_reader->CloseReader();
        m_reader.reset();
        m_host.reset();
        gluetest::ResetLibrary();
    }
    // A second call closes the earlier reader and then destroys it, so references returned before
    // are dead afterwards. The surface learns of the new reader before the book is opened.
    VeskU_Reader& Open() {
        if (m_reader)
            m_reader->CloseReader();
        m_reader.reset(new VeskU_Reader(&m_host->surface, "view", kEan, true, "", false, false));
        m_host->surface.reader = m_reader.get();
        EXPECT_EQ(kReturnCode_OK, m_reader->CreateJsReaderAndOpenProduct());
        return *m_reader;
    }
    // Needs a reader from Open(), since the new area takes effect through its ConfigRenderer. A
    // test that changes the size between two readers sets the surface's area directly.
    void Area(int width, int height) {
        m_host->surface.area = VeskU_RectangleInfo{0, 0, width, height};
        m_reader->ConfigRenderer(true);
    }
    // A place inside a chapter in the middle of the book: a few screens past a mid page.
    void GoMidChapter(VeskU_Reader& reader) {
        reader.GotoPage(reader.GetPageCount() / 2);
        reader.AdvancePage(2);
    }

    // Declared first, so it is destroyed last, after any reader and host that use the store.
    platformtest::RealStore m_store;
    std::string m_path;
    std::unique_ptr<ReaderHost> m_host;
    std::unique_ptr<VeskU_Reader> m_reader;
};

TEST_P(KitReader, ThePlaceSurvivesEveryRelayoutAndTheFirstLayoutShowsTheSameScreen) {
    VeskU_Reader& reader = Open();
    ASSERT_TRUE(reader.AreBookAndReaderOpen());
    // Both sides are negated. For the EPUB, false must equal "not reflowable", so the book has to
    // be reflowable; for the PDF, true must equal it, so the book must not be.
    EXPECT_EQ(!GetParam(), reader.IsReflowable() == false);
    // A place in the middle of the book, so a re-layout that fell back to the beginning would
    // show.
    GoMidChapter(reader);
    const Screen first = ScreenOf(reader);
    ASSERT_NE("none", first.current);
    // The steps add up: none is undone before the next, so font 9 is still set when the area turns
    // to landscape. Only the rotation is taken back, by the last step, which leaves the page
    // upright for the comparison after the loop.
    struct Step {
        const char* name;
        std::function<void()> apply;
    } steps[] = {
        {"font 18", [&] { reader.SetFontSize(18); }},
        {"font 9", [&] { reader.SetFontSize(9); }},
        {"landscape", [&] { Area(1000, 700); }},
        {"portrait", [&] { Area(500, 900); }},
        {"margins 5", [&] { reader.SetMargins(5); }},
        {"margins 60", [&] { reader.SetMargins(60); }},
        {"turned", [&] { reader.Rotate(1); }},
        {"user style",
         [&] {
             // The style has to be set before the renderer is made again, because the new layout
             // is what asks the host for it.
             m_host->customCss = "p { line-height: 2.5; letter-spacing: 0.1em; }";
             reader.ReCreateRenderer();
         }},
        {"back", [&] { reader.Rotate(-1); }},
    };
    for (const Step& step : steps) {
        step.apply();
        m_host->surface.Redraw();  // painting lays the page out
        // Only the current place is compared here. The beginning and end of the screen may move
        // when another font or area puts a different amount of text on it.
        EXPECT_EQ(first.current, ScreenOf(reader).current) << step.name;
    }
    if (GetParam()) {  // the new layout asked for the user style
        EXPECT_FALSE(m_host->Calls("provider.OnDocumentCustomCss").empty());
    }
    // Puts back the first layout: no user style, font size 13, margins 35, an area of 600 by 800.
    // With all of them restored the screen's two edges must match too, not just the place.
    m_host->customCss.clear();
    reader.ReCreateRenderer();
    reader.SetFontSize(13);
    reader.SetMargins(35);
    Area(600, 800);
    m_host->surface.Redraw();
    const Screen again = ScreenOf(reader);
    EXPECT_EQ(first.current, again.current);
    EXPECT_EQ(first.beginning, again.beginning);
    EXPECT_EQ(first.end, again.end);
}

TEST_P(KitReader, APlaceSavedInOneLayoutReopensExactlyInAnother) {
    VeskU_Reader& reader = Open();
    reader.SetFontSize(20);
    Area(900, 600);
    GoMidChapter(reader);
    const std::string place = ScreenOf(reader).current;
    // The place reaches the product's reading position through the close, and the flush comes
    // before the store is read back.
    reader.CloseReader();
    gluetest::Flush();
    EXPECT_EQ(place, QZClient::Product(kEan)
                         .readingPosition()[QZClient::ReadingPositionParams::offsetRmsdk]
                         .getString());
    // The first reader is closed, so the area is set on the surface alone and the next Open()
    // picks it up. The reopened book is then laid out at 600 by 800 instead of 900 by 600.
    m_host->surface.area = VeskU_RectangleInfo{0, 0, 600, 800};
    VeskU_Reader& again = Open();
    // Checked once straight after opening and again after font and margins change, so both the
    // restored place and its hold on a later layout are covered.
    EXPECT_EQ(place, ScreenOf(again).current);
    again.SetFontSize(11);
    again.SetMargins(20);
    m_host->surface.Redraw();
    EXPECT_EQ(place, ScreenOf(again).current);
    again.sendOnScrollUpdate(true);
    // Asserted, not just expected, because back() on an empty list is undefined.
    ASSERT_FALSE(m_host->LastProvider()->updates.empty());
    const readertest::ScrollUpdate& update = m_host->LastProvider()->updates.back();
    // The update reports where the screen begins, which need not be the current place.
    EXPECT_EQ(ScreenOf(again).beginning, update.start.m_locationString);
    EXPECT_FALSE(update.chapters.empty());
    if (!GetParam()) {
        EXPECT_EQ("", update.guideType);
    }
}

TEST_P(KitReader, ASnapshotHoldsThePagesInkAndPutsTheViewBack) {
    VeskU_Reader& reader = Open();
    GoMidChapter(reader);
    const Screen before = ScreenOf(reader);
    const std::string dir = qztest::MakeTempDir("kit-snap");
    // The page is chosen by index here, a third into the book, while the view stands past the
    // middle. Taking the picture therefore needs another page than the one shown, and the view has
    // to come back from it.
    ASSERT_TRUE(
        reader.CreatePageSnapshot(reader.GetPageCount() / 3, "", "", 0, dir + "/s.png", nullptr));
    const readertest::PngFacts png = readertest::ReadPng(dir + "/s.png");
    ASSERT_TRUE(png.ok);
    EXPECT_EQ(600, png.width);
    EXPECT_EQ(800, png.height);
    // A blank picture would have the right size as well, so the dark count is what shows that the
    // page was drawn.
    EXPECT_GT(png.dark, 200);
    const Screen after = ScreenOf(reader);
    EXPECT_EQ(before.current, after.current);
    EXPECT_EQ(before.beginning, after.beginning);
    // Goes to the end of the book. From there a snapshot "forward" has no screen to show, so the
    // call must fail, leave no file behind and keep the view where it was.
    reader.HomeOrEnd(false);
    const Screen last = ScreenOf(reader);
    EXPECT_FALSE(
        reader.CreatePageSnapshot(-1, last.beginning, "forward", 0, dir + "/f.png", nullptr));
    // access returns 0 for a file that exists, so a nonzero answer means nothing was written.
    EXPECT_NE(0, access((dir + "/f.png").c_str(), F_OK));
    EXPECT_EQ(last.current, ScreenOf(reader).current);
}

TEST_P(KitReader, ThumbnailsOfEveryPage) {
    // An off-screen reader with no surface. It is local to the test and not held by the fixture,
    // so the test closes it itself at the end.
    VeskU_Reader reader(nullptr, "", kEan, false, "", false, true);
    ASSERT_EQ(kReturnCode_OK, reader.OpenProduct(""));
    const std::string dir = qztest::MakeTempDir("kit-thumbs");
    // Handed by address to each CreateThumbnail call and kept between them, so it has to live
    // outside the loop and the pages have to be taken in order.
    dp::ref<dpdoc::Location> previous;
    int images = 0, redirectors = 0;
    const int pages = reader.GetPageCount();
    ASSERT_GT(pages, 0);
    for (int page = 0; page < pages; ++page) {
        const std::string image = dir + "/" + std::to_string(page) + ".jpg";
        const std::string redirector = dir + "/" + std::to_string(page) + ".txt";
        // Goes in as the largest size allowed and comes back as the size of the image, so it is
        // made anew for every page. An EPUB page comes back as 150 by 200.
        VeskU_RectangleInfo box{0, 0, 200, 200};
        ASSERT_TRUE(reader.CreateThumbnail(page, 1, image, box, false, &previous, redirector))
            << page;
        // A page gives either an image or a redirector, not both. The redirector stands in where
        // no picture of its own was made, and such a page is not measured.
        if (access(redirector.c_str(), F_OK) == 0) {
            EXPECT_EQ(".", qztest::ReadFile(redirector));
            EXPECT_NE(0, access(image.c_str(), F_OK));
            ++redirectors;
            continue;
        }
        int width = 0, height = 0;
        ASSERT_TRUE(readertest::JpegSize(image, &width, &height)) << page;
        EXPECT_EQ(box.right, width);
        EXPECT_EQ(box.bottom, height);
        EXPECT_EQ(200, height) << page;
        if (GetParam()) {
            EXPECT_EQ(150, width) << page;
        } else {
            double w = 0, h = 0;
            reader.getNaturalSize(&w, &h);
            // The PDF page fills the height of 200 and its width follows, cut to a whole number.
            // Letter, 612 by 792 points, gives 154.5 and so 154; A4, 595 by 842, gives 141.3 and
            // so 141.
            EXPECT_EQ(static_cast<int>(w * (200 / h)), width) << page;
            EXPECT_TRUE(width == 154 || width == 141) << width;  // Letter or A4
        }
        ++images;
    }
    // Without this a run that produced nothing but redirectors would pass the loop.
    EXPECT_GT(images, 0);
    if (GetParam()) {
        EXPECT_GT(redirectors, 0) << "a chapter's page starts share a screen";
    }
    reader.CloseReader();
}

TEST_P(KitReader, AHostileStoredPlaceOpensAtTheStartAndStays) {
    namespace params = QZClient::ReadingPositionParams;
    // Seven strings that name no place in the book: numbers too large for 32 or 64 bits, a
    // negative one, foreign formats, a megabyte of one letter, and raw bytes. The length of 6
    // takes in the literal's closing null after its five characters.
    const std::string hostile[] = {"qzk1|e|4294967295|0|0|x",
                                   "qzk1|p|-1|0|0",
                                   "qzk1|e|0|99999999999999999999|0|",
                                   std::string("\x01\xff|||", 6),
                                   std::string(1 << 20, 'q'),
                                   "epubcfi(/6/4!/4/2/1:0)",
                                   "#page=999999999"};
    // The first string sets the place the other six are held to; they must all open where it did.
    std::string start;
    for (const std::string& place : hostile) {
        // Cut to 40 characters so that a failure does not print the megabyte string.
        SCOPED_TRACE(place.substr(0, 40));
        QZClient::Product(kEan).readingPosition()[params::offsetRmsdk] = place;
        gluetest::Flush();
        VeskU_Reader& reader = Open();
        ASSERT_TRUE(reader.AreBookAndReaderOpen());
        if (start.empty())
            start = ScreenOf(reader).current;
        EXPECT_EQ(start, ScreenOf(reader).current);
        // The view was not moved, so closing must leave the stored string exactly as it was put
        // there.
        reader.CloseReader();
        gluetest::Flush();
        EXPECT_EQ(place,
                  QZClient::Product(kEan).readingPosition()[params::offsetRmsdk].getString());
    }
}

TEST_P(KitReader, WithNoPlaceStoredTheBookOpensAtItsGuidesTextEntry) {
    VeskU_Reader& reader = Open();
    const auto& guide = reader.GetDocument()->GetOpfGuide();
    const auto text = guide.find("text");
    const auto asked = m_host->Calls("provider.ShouldNavigateToLocation");
    // A book without a "text" entry opens at the document's beginning and the host is not asked
    // about a jump. The rest of the test holds only for a book that has one.
    if (text == guide.end()) {
        EXPECT_TRUE(asked.empty());
        EXPECT_EQ(Str(reader.GetDocument()->GetDpDoc()->getBeginning()), ScreenOf(reader).current);
        return;
    }
    // The host is asked exactly once before the jump to the guide's entry.
    ASSERT_EQ(1u, asked.size());
    dp::ref<dpdoc::Location> target = reader.GetDocument()->getLocationFromBookmark(text->second);
    EXPECT_EQ(Str(target), ScreenOf(reader).current);
    // The screen starts in the guide's file: its update names the guide type.
    reader.sendOnScrollUpdate(true);
    ASSERT_FALSE(m_host->LastProvider()->updates.empty());
    EXPECT_EQ("text", m_host->LastProvider()->updates.back().guideType);
}

TEST_P(KitReader, ABookOpenedByPathPagesAndKeepsNoPlace) {
    // The empty product number is what sets this reader apart: it has the file but no product to
    // keep a place for.
    VeskU_Reader reader(&m_host->surface, "loose", "", true, "", false, false);
    m_host->surface.reader = &reader;
    ASSERT_EQ(kReturnCode_OK, reader.OpenFile(m_path, true));
    EXPECT_TRUE(reader.AreBookAndReaderOpen());
    EXPECT_EQ(1u, m_host->Calls("surface.OnRendererCreated").size());
    reader.GotoPage(reader.GetPageCount() / 2);
    EXPECT_EQ(reader.GetPageCount() / 2, reader.GetCurrentPageIndex());
    reader.CloseReader();
    gluetest::Flush();
    // The library holds a product for this very file, yet its stored place stays empty, so opening
    // by path is not traced back to it.
    EXPECT_EQ("", QZClient::Product(kEan)
                      .readingPosition()[QZClient::ReadingPositionParams::offsetRmsdk]
                      .getString());
    // The host outlives this local reader, so the surface's pointer is taken away before the
    // reader goes.
    m_host->surface.reader = nullptr;

    VeskU_Reader offscreen(nullptr, "", "", false, "", false, true);
    EXPECT_EQ(kReturnCode_OK, offscreen.OpenFile(m_path, false));  // a document, no renderer
    EXPECT_TRUE(offscreen.GetDocument());
    EXPECT_FALSE(offscreen.AreBookAndReaderOpen());
    offscreen.CloseReader();
    // The same reader is used again after its close. A failed open must leave no document behind,
    // neither a new one nor the earlier one.
    EXPECT_EQ(kReturnCode_GenericErrorException, offscreen.OpenFile(m_path + ".missing", true));
    EXPECT_FALSE(offscreen.GetDocument());
}

INSTANTIATE_TEST_SUITE_P(Packaged, KitReader, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& book) {
                             // Becomes the last part of the test's name, as in
                             // Packaged/KitReader.ThumbnailsOfEveryPage/Epub. GoogleTest needs
                             // these names to be unique and made of letters, digits or
                             // underscores.
                             return std::string(book.param ? "Epub" : "Pdf");
                         });

}  // namespace
