// The view's pointer work over the MuPDF kit on the Debian book packages, hosted by the
// recording host on a real store: range boxes on real text and ink, a drag's selection, notes
// and the selection kept on their text through re-layouts, double clicks on words of every
// packaged EPUB, and a link followed from a contents screen.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>

#include <cwctype>
#include <functional>
#include <memory>

#include "Desktop.h"
#include "GlueTestSupport.h"
#include "NoteParams.h"
#include "PackagedBooks.h"
#include "PlatformTestSupport.h"
#include "ReaderHost.h"
#include "TestSupport.h"
#include "VeskP_SystemInfo.h"
#include "VeskP_Text.h"
#include "VeskU_Document.h"
#include "VeskU_GlueGlobals.h"

namespace {

using readertest::ReaderHost;

// The default product number that Open registers a book under. The test that opens several books
// passes a different one for each.
const char kEan[] = "9780000000343";
// Handed to the mouse handlers as the visible area. Its 600 by 800 is also the size the page is
// painted at, so box coordinates and pixel coordinates agree.
const VeskU_RectangleInfo kVisible{0, 0, 600, 800};

// Bookmarks let two locations be compared and printed as plain strings. A null location becomes
// "null", so a failed check prints a readable value.
std::string Str(const dp::ref<dpdoc::Location>& location) {
    return location ? location->getBookmark().str() : std::string("null");
}

std::vector<std::string> packagedPaths(bool epub) {
    std::vector<std::string> paths;
    for (const qztest::PackagedBook& book : qztest::packagedBooks())
        if (book.epub == epub && !book.gzipped)
            paths.push_back(book.path);
    return paths;
}

// The first file that stat can read wins whatever its size, because best is still empty; after
// that only a strictly smaller one replaces it. With no readable book the result is an empty
// string, which Open answers with nullptr.
std::string smallest(bool epub) {
    std::string best;
    off_t bestSize = 0;
    for (const std::string& path : packagedPaths(epub)) {
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && (best.empty() || st.st_size < bestSize)) {
            best = path;
            bestSize = st.st_size;
        }
    }
    return best;
}

// The pixels of a PNG file, RGBA.
struct Pixels {
    int width = 0, height = 0;
    std::vector<unsigned char> rgba;
    // Scans the pixels under the box and stops at the first dark one. The near edges are cut to
    // whole pixels and the far edges are compared as they are, so a box at y 10 with height 5
    // covers rows 10 to 14. The far side is also limited to the image.
    bool inkIn(const VeskU_BoundingBox& box) const {
        for (int y = static_cast<int>(box.m_y); y < box.m_y + box.m_height && y < height; ++y)
            for (int x = static_cast<int>(box.m_x); x < box.m_x + box.m_width && x < width; ++x) {
                const unsigned char* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
                // Ink means the three colour channels sum to less than 384, an average below 128.
                // A pixel of 100, 120, 130 sums to 350 and counts; alpha is ignored.
                if (p[0] + p[1] + p[2] < 3 * 128)
                    return true;
            }
        return false;
    }
};

// Any failure gives back a Pixels with zero width and height, so callers must check the size
// before they look for ink.
Pixels readPixels(const std::string& path) {
    Pixels pixels;
    png_image image = {};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return pixels;
    // The format has to be set before the buffer is sized, since PNG_IMAGE_SIZE depends on it: 600
    // by 800 in RGBA needs 1,920,000 bytes.
    image.format = PNG_FORMAT_RGBA;
    pixels.rgba.resize(PNG_IMAGE_SIZE(image));
    // A row stride of 0 asks libpng for tightly packed rows, which the index arithmetic in inkIn
    // relies on.
    if (!png_image_finish_read(&image, nullptr, pixels.rgba.data(), 0, nullptr))
        return Pixels();
    pixels.width = static_cast<int>(image.width);
    pixels.height = static_cast<int>(image.height);
    return pixels;
}

// Halves are cut off by the cast: a box at x 10 with width 25 has its centre at 22.
VeskU_CoordinatesInfo centre(const VeskU_BoundingBox& box) {
    return VeskU_CoordinatesInfo{static_cast<int32_t>(box.m_x + box.m_width / 2),
                                 static_cast<int32_t>(box.m_y + box.m_height / 2)};
}

class KitMouse : public ::testing::Test {
  protected:
    void SetUp() override {
        gluetest::UseSecureValues();
        gluetest::ResetLibrary();
        m_host.reset(new ReaderHost);
    }
    void TearDown() override {
        // Close comes first because it still writes to the host's surface, and the reader must go
        // before the host it draws on.
        Close();
        m_host.reset();
        gluetest::ResetLibrary();
    }
    // Replaces any book already open. An empty path returns nullptr before anything is registered,
    // which the tests turn into a skip. A failed opening is only recorded as an expectation, so
    // the reader comes back all the same and a caller that needs an open book must check for it.
    VeskU_Reader* Open(const std::string& path, const std::string& ean = kEan) {
        Close();
        if (path.empty())
            return nullptr;
        gluetest::AddLibraryProduct(ean, path);
        m_reader.reset(new VeskU_Reader(&m_host->surface, "view", ean, true, "", false, false));
        // The surface holds a plain pointer to a reader that m_reader owns. It is set before the
        // product is opened, so the surface already knows its reader during that call.
        m_host->surface.reader = m_reader.get();
        EXPECT_EQ(kReturnCode_OK, m_reader->CreateJsReaderAndOpenProduct());
        return m_reader.get();
    }
    // Can be called with no reader open, but needs m_host. The surface's pointer is cleared before
    // the reader is destroyed, so it is never left dangling.
    void Close() {
        if (m_reader)
            m_reader->CloseReader();
        m_host->surface.reader = nullptr;
        m_reader.reset();
    }
    // Goes halfway into the book, then on by two more, and redraws so that the tests work on the
    // new screen. A reader must be open.
    void GoMid() {
        m_reader->GotoPage(m_reader->GetPageCount() / 2);
        m_reader->AdvancePage(2);
        m_host->surface.Redraw();
    }
    // The location n characters after the given one (as far as the book goes).
    dp::ref<dpdoc::Location> After(const dp::ref<dpdoc::Location>& from, int n) {
        VeskU_GlobalLock lock;
        dpdoc::ContentIterator* it = m_reader->GetDocument()->getContentIterator(1, from);
        if (!it)
            return nullptr;
        // The work is done in the condition: each pass moves the iterator on by one character. An
        // empty string marks the end of the book, and the position reached so far is then the
        // answer.
        for (int i = 0; i < n && it->next(0).length() > 0; ++i) {
        }
        // The position must be read before the release, because the iterator is a raw pointer
        // given back by hand.
        dp::ref<dpdoc::Location> at = it->getCurrentPosition();
        it->release();
        return at;
    }
    // The character just before (or after) the location; empty at the book's edge.
    std::wstring Beside(const dp::ref<dpdoc::Location>& at, bool before) {
        VeskU_GlobalLock lock;
        dpdoc::ContentIterator* it = m_reader->GetDocument()->getContentIterator(1, at);
        if (!it)
            return std::wstring();
        const dp::String text = before ? it->previous(0) : it->next(0);
        it->release();
        // Widened so that a neighbour outside ASCII, which takes several UTF-8 bytes, is still one
        // character for the callers' size check and for iswalnum.
        return VeskP_Utf8ToWide(text.utf8());
    }
    dp::ref<dpdoc::Location> Hit(const VeskU_CoordinatesInfo& at, unsigned int flags) {
        VeskU_GlobalLock lock;
        return m_reader->GetRenderer()->hitTest(at.x, at.y, flags);
    }
    std::string Text(const dp::ref<dpdoc::Location>& start, const dp::ref<dpdoc::Location>& end) {
        std::string text;
        m_reader->GetDocument()->GetUtf8TextBetweenLocations(start, end, text, 0);
        return text;
    }
    // Every box's middle hits a caret of the range.
    void ExpectOnRange(const std::vector<VeskU_BoundingBox>& boxes,
                       const dp::ref<dpdoc::Location>& start, const dp::ref<dpdoc::Location>& end,
                       const char* what) {
        // An empty list passes with nothing checked, so the selection and note tests check for
        // emptiness themselves. The ASSERT leaves only this helper; the calling test goes on.
        for (const VeskU_BoundingBox& box : boxes) {
            dp::ref<dpdoc::Location> hit = Hit(centre(box), 2);
            ASSERT_TRUE(hit) << what;
            VeskU_GlobalLock lock;
            // Both ends are inclusive, since the middle of a first or last box may resolve to the
            // very caret that bounds the range.
            EXPECT_GE(hit->compare(start), 0) << what;
            EXPECT_LE(hit->compare(end), 0) << what;
        }
    }

    // Declared first, so the store exists before the host and reader and is destroyed after them.
    platformtest::RealStore m_store;
    std::unique_ptr<ReaderHost> m_host;
    readertest::PressClock m_clock;
    std::unique_ptr<VeskU_Reader> m_reader;
};

// Runs each test once per kind of book: true picks the smallest EPUB, false the smallest PDF.
class KitMouseBook : public KitMouse, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        KitMouse::SetUp();
        if (!Open(smallest(GetParam())))
            GTEST_SKIP() << "no packaged book of this kind is installed";
        GoMid();
    }
};

TEST_P(KitMouseBook, BoxesOfARangeLieInTheViewHoldInkAndHitTheirOwnText) {
    VeskU_Reader& reader = *m_reader;
    dp::ref<dpdoc::Location> beginning, end;
    reader.GetCurrentScreenLocations(beginning, end);
    // The range runs from 40 to 200 characters after the start of the screen.
    const dp::ref<dpdoc::Location> from = After(beginning, 40), to = After(from, 160);
    std::vector<VeskU_BoundingBox> boxes;
    ASSERT_TRUE(reader.GetBoundingBoxes(from, to, boxes, 0, VeskU_BoundingBox::kBoxStyleSolid, ""));
    const std::string png = qztest::MakeTempDir("kit-boxes") + "/page.png";
    ASSERT_TRUE(ReaderHost::PaintPng(reader, 600, 800, png));
    const Pixels pixels = readPixels(png);
    // Also catches a PNG that could not be read, whose width would be 0, before inkIn is called on
    // it.
    ASSERT_EQ(600, pixels.width);
    for (const VeskU_BoundingBox& box : boxes) {
        EXPECT_GE(box.m_x, 0);
        EXPECT_GE(box.m_y, 0);
        EXPECT_LE(box.m_x + box.m_width, 600);
        EXPECT_LE(box.m_y + box.m_height, 800);
        EXPECT_TRUE(pixels.inkIn(box)) << box.m_x << " " << box.m_y;
    }
    ExpectOnRange(boxes, from, to, "range");
}

TEST_P(KitMouseBook, ADragSelectsExactlyTheTextBetweenTheTwoHitCarets) {
    VeskU_Reader& reader = *m_reader;
    dp::ref<dpdoc::Location> beginning, end;
    reader.GetCurrentScreenLocations(beginning, end);
    std::vector<VeskU_BoundingBox> boxes;
    ASSERT_TRUE(reader.GetBoundingBoxes(After(beginning, 30), After(beginning, 200), boxes, 0,
                                        VeskU_BoundingBox::kBoxStyleSolid, ""));
    // Two boxes are needed so that the drag starts in one and ends in another.
    ASSERT_GE(boxes.size(), 2u);
    // The drag points lie 3 units inside the outer edges: with a first box at x 50 and a last box
    // from 50 to 450, they are at x 53 and 447.
    const VeskU_CoordinatesInfo a{static_cast<int32_t>(boxes.front().m_x + 3),
                                  centre(boxes.front()).y};
    const VeskU_CoordinatesInfo b{static_cast<int32_t>(boxes.back().m_x + boxes.back().m_width - 3),
                                  centre(boxes.back()).y};
    // The expected carets come from the renderer before the drag begins, so the reader's selection
    // is checked against a separate answer.
    const dp::ref<dpdoc::Location> anchor = Hit(a, 6), reached = Hit(b, 6);
    ASSERT_TRUE(anchor && reached);
    reader.HandleMouseLButtonDown(a, 0);
    // The last argument is true while dragging; the link test passes false for a plain hover. The
    // first move stays on the pressed point, the second makes the drag.
    reader.HandleMouseMove(a, kVisible, 0, true);
    reader.HandleMouseMove(b, kVisible, 0, true);
    reader.HandleMouseLButtonUp(b, b, kVisible, 0);
    std::string start, finish;
    ASSERT_TRUE(reader.GetSelectionLocations(start, finish));
    EXPECT_EQ(Str(anchor), start);
    EXPECT_EQ(Str(reached), finish);
    dp::ref<dpdoc::Location> s, e;
    ASSERT_TRUE(reader.GetSelection(&s, &e));
    std::string text;
    reader.GetSelectionUtf8Text(text, s, e, 0);
    EXPECT_EQ(Text(anchor, reached), text);
    EXPECT_FALSE(text.empty());
    EXPECT_FALSE(reader.m_selectionBoxes.empty());
    ExpectOnRange(reader.m_selectionBoxes, anchor, reached, "selection");
    EXPECT_EQ(kReturnCode_OK, reader.CopySelectionToClipboard(false).GetBaseCode());
    ASSERT_FALSE(m_host->desktop.clipboard.empty());
    // Position 0 means the clipboard text begins with the selection's first line. Only that line
    // is compared; when there is no line break, substr takes the whole text.
    EXPECT_EQ(0u, m_host->desktop.clipboard.back().find(text.substr(0, text.find('\n'))));
}

TEST_P(KitMouseBook, ANoteAndTheSelectionStayOnTheirTextThroughRelayouts) {
    VeskU_Reader& reader = *m_reader;
    const dp::ref<dpdoc::Location> here = reader.GetCurrentLocation();
    // Counted from the current location, the note covers characters 2 to 32 and the selection 37
    // to 67. The gap of 5 keeps the two apart, so each one's boxes can be checked against its own
    // range.
    const dp::ref<dpdoc::Location> noteStart = After(here, 2), noteEnd = After(noteStart, 30);
    const dp::ref<dpdoc::Location> selStart = After(noteEnd, 5), selEnd = After(selStart, 30);
    VeskU_AnnotationItem note;
    note[QZClient::AnnotationParams::style] = "solid:";
    note[QZClient::AnnotationParams::color] = "#22AA44";
    note.m_startPosition = VeskU_PagePositionEx(reader.GetDocument(), noteStart);
    note.m_endPosition = VeskU_PagePositionEx(reader.GetDocument(), noteEnd);
    ASSERT_TRUE(reader.AddNote(note));
    reader.MouseSelectionSet(selStart, selEnd);
    // The steps build on each other: the margins change runs with font size 18 and the landscape
    // area still in force. The last step sets font, margins and area again.
    struct Step {
        const char* name;
        std::function<void()> apply;
    } steps[] = {
        {"font 18", [&] { reader.SetFontSize(18); }},
        {"landscape",
         [&] {
             m_host->surface.area = VeskU_RectangleInfo{0, 0, 900, 600};
             reader.ConfigRenderer(true);
         }},
        {"margins 10", [&] { reader.SetMargins(10); }},
        {"back",
         [&] {
             reader.SetFontSize(13);
             reader.SetMargins(35);
             m_host->surface.area = kVisible;
             reader.ConfigRenderer(true);
         }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.apply();
        // The boxes are read only after this redraw, so that they belong to the new layout.
        m_host->surface.Redraw();
        std::vector<VeskU_BoundingBox> noteBoxes;
        // The list is filtered by owner, so that boxes belonging to anything else are not held
        // against this note's range.
        for (const VeskU_BoundingBox& box : reader.m_noteBoxes)
            if (box.m_ownerId == note.GetID())
                noteBoxes.push_back(box);
        ASSERT_FALSE(noteBoxes.empty());
        // The "#22AA44" given as text above must arrive as the number 0x22AA44, red in the highest
        // byte.
        EXPECT_EQ(0x22AA44ul, noteBoxes[0].m_color);
        ExpectOnRange(noteBoxes, noteStart, noteEnd, "note");
        ASSERT_FALSE(reader.m_selectionBoxes.empty());
        ExpectOnRange(reader.m_selectionBoxes, selStart, selEnd, "selection");
    }
}

INSTANTIATE_TEST_SUITE_P(Packaged, KitMouseBook, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& book) {
                             return std::string(book.param ? "Epub" : "Pdf");
                         });

TEST_F(KitMouse, ADoubleClickOnWordsOfEveryPackagedEpubTakesTheWord) {
    const std::vector<std::string> paths = packagedPaths(true);
    if (paths.empty())
        GTEST_SKIP() << "no packaged EPUB is installed";
    int index = 0;
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        // Gives each book its own product number. Starting at 10 keeps the suffix at two digits
        // for the first 90 books, so the first is 9780000001010 and the length stays 13.
        VeskU_Reader* reader = Open(path, "97800000010" + std::to_string(10 + index++));
        ASSERT_TRUE(reader && reader->AreBookAndReaderOpen());
        GoMid();
        dp::ref<dpdoc::Location> beginning, end;
        reader->GetCurrentScreenLocations(beginning, end);
        std::vector<VeskU_BoundingBox> lines;
        ASSERT_TRUE(reader->GetBoundingBoxes(After(beginning, 20), After(beginning, 400), lines, 0,
                                             VeskU_BoundingBox::kBoxStyleSolid, ""));
        int words = 0;
        // At most four lines of each book are clicked, which bounds the time spent per book.
        for (size_t i = 0; i < lines.size() && i < 4; ++i) {
            const VeskU_CoordinatesInfo at = centre(lines[i]);
            bool aWord = false;  // as the run whose presses came in time found
            // The body may run again when presses came too late, so it must start clean each time:
            // the flag is reset, the clock restarted and a click made elsewhere.
            readertest::UntilPressesInTime(m_clock, [&] {
                aWord = false;
                // Far enough from the last press for a new double click.
                m_clock.Restart();
                // This press is 50 units away on both axes. Three presses are made in all, yet the
                // click count must end at 2, so this one must not be counted with the pair that
                // follows.
                m_clock.Down(*reader, VeskU_CoordinatesInfo{at.x + 50, at.y + 50});
                reader->HandleMouseLButtonUp(VeskU_CoordinatesInfo{at.x + 50, at.y + 50}, at,
                                             kVisible, 0);
                for (int click = 0; click < 2; ++click) {
                    m_clock.Down(*reader, at);
                    reader->HandleMouseLButtonUp(at, at, kVisible, 0);
                }
                EXPECT_EQ(2u, reader->GetClickCount());
                dp::ref<dpdoc::Location> s, e;
                aWord = reader->GetSelection(&s, &e);  // not on a click between words
            });
            // Asked for again here because the locations inside the lambda end with it.
            dp::ref<dpdoc::Location> s, e;
            if (!aWord || !reader->GetSelection(&s, &e))
                continue;  // a click between words
            std::string text;
            reader->GetSelectionUtf8Text(text, s, e, 0);
            const std::wstring word = VeskP_Utf8ToWide(text.c_str());
            ASSERT_FALSE(word.empty());
            for (wchar_t c : word) EXPECT_TRUE(std::iswalnum(static_cast<wint_t>(c))) << text;
            // Nothing of the word is left out on either side (unless the screen ends there).
            const std::wstring before = Beside(s, true), after = Beside(e, false);
            VeskU_GlobalLock lock;
            // Checked only if there is a character before the word and the word starts after the
            // screen's first location. At that edge the word may have begun on the previous
            // screen, so a letter before it proves nothing.
            if (before.size() == 1 && s->compare(beginning) > 0) {
                EXPECT_FALSE(std::iswalnum(static_cast<wint_t>(before[0]))) << text;
            }
            if (after.size() == 1 && e->compare(end) < 0) {
                EXPECT_FALSE(std::iswalnum(static_cast<wint_t>(after[0]))) << text;
            }
            ++words;
        }
        // Clicks between words are passed over above, so without this a book where no click found
        // a word would pass unchecked.
        EXPECT_GT(words, 0);
    }
}

TEST_F(KitMouse, AClickWhereTheKitShowsTheHandFollowsTheLinkWithAHistoryEntry) {
    VeskU_Reader* reader = Open(smallest(true));
    if (!reader)
        GTEST_SKIP() << "no packaged EPUB is installed";
    reader->HomeOrEnd(true);
    // Cursors are compared by address below, so this relies on named() giving the same object for
    // the same kind.
    const QZPlatform::Cursor* hand =
        QZPlatform::Cursor::named(QZPlatform::Cursor::Kind::PointingHand);
    // A negative x means nothing found yet. All three loops test it, so the search ends at the
    // first point that shows the hand.
    VeskU_CoordinatesInfo link{-1, -1};
    for (int screen = 0; screen < 12 && link.x < 0; ++screen) {
        m_host->surface.Redraw();
        // Probes a grid 6 units apart, with y from 40 to 754 and x from 40 to 556, on up to 12
        // screens.
        for (int y = 40; y < 760 && link.x < 0; y += 6)
            for (int x = 40; x < 560 && link.x < 0; x += 6) {
                reader->HandleMouseMove(VeskU_CoordinatesInfo{x, y}, kVisible, 0, false);
                if (!m_host->desktop.cursors.empty() && m_host->desktop.cursors.back() == hand)
                    link = VeskU_CoordinatesInfo{x, y};
            }
        // Turns the page only when nothing was found, so the screen with the link stays up for the
        // clicks below.
        if (link.x < 0)
            reader->AdvancePage(1);
    }
    ASSERT_GE(link.x, 0) << "no link on the first screens";
    const std::string before = Str(reader->GetCurrentLocation());
    std::vector<VeskU_BookLocationItem> history;
    reader->GetNavigationHistory(history);
    const size_t entries = history.size();
    // A release whose menu point lies outside the visible area follows nothing.
    reader->HandleMouseLButtonDown(link, 0);
    // The point at x 700 is outside the visible width of 600, so location and history must both
    // stay as they were.
    reader->HandleMouseLButtonUp(link, VeskU_CoordinatesInfo{700, 10}, kVisible, 0);
    EXPECT_EQ(before, Str(reader->GetCurrentLocation()));
    reader->GetNavigationHistory(history);
    EXPECT_EQ(entries, history.size());
    // Waits out the double click time plus 50 ms, so that the next press on the same point counts
    // as a new single click. usleep takes microseconds, hence the factor: 500 ms would give
    // 550,000.
    usleep(static_cast<useconds_t>((VeskP_GetDoubleClickTimeInMs() + 50) * 1000));
    reader->HandleMouseLButtonDown(link, 0);
    reader->HandleMouseLButtonUp(link, link, kVisible, 0);
    EXPECT_NE(before, Str(reader->GetCurrentLocation()));
    reader->GetNavigationHistory(history);
    // Following the link must add exactly one entry; the rejected release before it added none.
    EXPECT_EQ(entries + 1, history.size());
}

}  // namespace
