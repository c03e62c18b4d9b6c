// Find, find all, search-hit words and read-aloud of the reading view over the MuPDF kit, on the
// smallest EPUB and PDF of the Debian book packages: real matches and their ink, the layout
// changing under a match, the words of hits from the book's own index, and the real speech
// engine lighting the words it speaks.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "GlueTestSupport.h"
#include "IndexReader.h"
#include "KitBookSource.h"
#include "MainLoop.h"
#include "PackagedBooks.h"
#include "PlatformTestSupport.h"
#include "ReaderHost.h"
#include "RmsdkDocument.h"
#include "SpeechEngine.h"
#include "TestSupport.h"
#include "VeskP_ImageSurface.h"
#include "VeskP_Speech.h"
#include "VeskP_Text.h"
#include "VeskU_Document.h"

namespace {

using QZPlatform::MainLoop;
using readertest::ReaderHost;

// The product id under which the library, the reader and the index of these tests all know the
// same book.
const char kEan[] = "9780000000035";

// Bookmarks are compared as text, so a failed expectation prints both places; a null location
// shows as "none".
std::string Str(const dp::ref<dpdoc::Location>& location) {
    return location ? location->getBookmark().str() : std::string("none");
}

std::string Lower(std::string text) {
    // The cast matters for UTF-8 bytes above 127, which may be negative as char and are then not
    // allowed in tolower.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Writes pass while open; closed, the engine waits in its write (so a pause lands mid-sentence).
class HeldSink : public QZPlatform::AudioSink {
  public:
    void begin(int) override {}
    bool write(const short*, std::size_t) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Counted before the wait. While the sink is open the wait returns without giving up the
        // mutex, so waitHeld sees a count above zero only when a write is really held.
        ++m_waiting;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open; });
        --m_waiting;
        return true;
    }
    void setOpen(bool open) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = open;
        m_changed.notify_all();
    }
    // Gives false when no write has been held within 60 seconds, so a silent engine fails the test
    // instead of hanging it.
    bool waitHeld() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(60), [this] { return m_waiting > 0; });
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Open from the start, so tests that never pause are not slowed by it.
    bool m_open = true;
    int m_waiting = 0;
};

// A view that checks every word the speaker announces against what it lights.
class SpokenWordsReader : public VeskU_Reader {
  public:
    using VeskU_Reader::VeskU_Reader;
    void WillSpeakWord(unsigned long start, unsigned long length) override {
        const SENTENCE sentence = GetCurrentSentence();
        const std::wstring wide = VeskP_Utf8ToWide(sentence.strText.c_str());
        // The calls recorded so far are counted first; a higher number afterwards shows that this
        // very word was announced to the provider.
        const size_t before = ReaderHost::current->Calls("provider.OnWordHighlighted").size();
        VeskU_Reader::WillSpeakWord(start, length);
        ++words;
        if (start + length > wide.size()) {
            ADD_FAILURE() << "a word past its sentence";
            return;
        }
        const std::string word = VeskP_WideToUtf8(wide.substr(start, length).c_str());
        const std::string prefix = VeskP_WideToUtf8(wide.substr(0, start).c_str());
        // Repeats the lookup of the code under test: a word has a place only if its byte offset in
        // the sentence is the start of a fragment.
        const bool keyed = sentence.locations.count(prefix.size()) > 0;
        const bool told = ReaderHost::current->Calls("provider.OnWordHighlighted").size() > before;
        if (!keyed) {
            EXPECT_FALSE(told) << word;  // a word starting inside a fragment lights nothing
            return;
        }
        if (!told)
            return;  // not found before the screen end
        ++lit;
        // Exactly one range, as the former word's light is cleared before the new one is added.
        ASSERT_EQ(1u, GetFindSelectionStarts().size());
        std::string shown;
        GetDocument()->GetUtf8TextBetweenLocations(GetFindSelectionStarts()[0],
                                                   GetFindSelectionEnds()[0], shown, 0);
        // Reads the lit range back from the book, so the light has to cover the spoken word and
        // nothing more.
        EXPECT_EQ(word, shown);
        EXPECT_FALSE(GetFindSelectionBoxes().empty()) << word;
    }
    // Read at the end of the engine test: words counts every announcement, lit only those that led
    // to a highlight.
    int words = 0, lit = 0;
};

// Runs every test twice, with the parameter true for an EPUB and false for a PDF. Each test calls
// Open itself, so it can install its sound sink before the reader exists.
class KitFind : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        gluetest::UseSecureValues();
        gluetest::ResetLibrary();
        m_path = qztest::smallestPackagedBook(GetParam());
        if (m_path.empty())
            GTEST_SKIP() << "no packaged book of this kind is installed";
        gluetest::AddLibraryProduct(kEan, m_path);
        m_host.reset(new ReaderHost);
    }
    // The reader goes before the host whose surface it was given. After a skipped set-up both are
    // still null. The speech engine is shared by the whole process, so its sink is taken out for
    // the next test.
    void TearDown() override {
        if (m_reader)
            m_reader->CloseReader();
        m_reader.reset();
        m_host.reset();
        QZPlatform::SpeechEngine::shared().setSink(nullptr);
        gluetest::ResetLibrary();
    }
    // Opens the book at the middle page and paints it, so that a screen of text is there to pick
    // words from.
    VeskU_Reader& Open() {
        m_reader.reset(
            new SpokenWordsReader(&m_host->surface, "view", kEan, true, "", false, false));
        m_host->surface.reader = m_reader.get();
        EXPECT_EQ(kReturnCode_OK, m_reader->CreateJsReaderAndOpenProduct());
        m_reader->GotoPage(m_reader->GetPageCount() / 2);
        m_host->surface.Redraw();
        return *m_reader;
    }
    std::string Text(const dp::ref<dpdoc::Location>& start, const dp::ref<dpdoc::Location>& end) {
        std::string text;
        m_reader->GetDocument()->GetUtf8TextBetweenLocations(start, end, text, 0);
        return text;
    }
    // The screen's text, from its beginning or from the current location.
    std::string ScreenText(bool fromCurrent) {
        dp::ref<dpdoc::Location> beginning, end;
        m_reader->GetCurrentScreenLocations(beginning, end);
        return Text(fromCurrent ? m_reader->GetCurrentLocation() : beginning, end);
    }
    // A lower-case word of letters only, at least six long, from the current screen.
    std::string ScreenWord(bool fromCurrent = false) {
        const std::string text = ScreenText(fromCurrent);
        // Between white space and white space or punctuation: a whole word, not the part of
        // one that a ligature or a hyphen cut.
        size_t at = 0;
        // In "The garden, was" the space at 3 puts the start at 4, the letters run to the comma at
        // 10, and "garden" is returned. The screen's first word is passed over for want of white
        // space before it, and its last for want of a character after it.
        while ((at = text.find_first_of(" \n", at)) != std::string::npos) {
            size_t end = ++at;
            while (end < text.size() && text[end] >= 'a' && text[end] <= 'z') ++end;
            if (end - at >= 6 && end < text.size() &&
                std::string(" \n.,;:").find(text[end]) != std::string::npos)
                return text.substr(at, end - at);
        }
        return std::string();
    }
    // Dark pixels of the painted screen inside each box: the boxes cover ink.
    std::vector<long> InkInBoxes(const std::vector<VeskU_BoundingBox>& boxes) {
        const VeskU_RectangleInfo area = m_host->surface.area;
        const int width = area.right - area.left, height = area.bottom - area.top;
        VeskP_ImageSurface surface(false, false, true, width, height);
        // Paints into an image of its own, so the pixels are those of the reader's present state
        // and not of the last redraw.
        m_reader->paint(0, 0, width, height, &surface);
        std::shared_ptr<VeskP_Image> image = surface.getImage();
        std::vector<long> ink;
        for (const VeskU_BoundingBox& box : boxes) {
            long dark = 0;
            // The box is clipped to the image, so a box wholly off the screen reads no pixels and
            // reports 0.
            for (int y = std::max(0, int(box.m_y));
                 y < std::min(height, int(box.m_y + box.m_height)); ++y)
                for (int x = std::max(0, int(box.m_x));
                     x < std::min(width, int(box.m_x + box.m_width)); ++x) {
                    const unsigned char* p = &image->pixels()[y * image->stride() + x * 4];
                    // The three colour bytes are summed, which makes their order irrelevant; dark
                    // means an average below 128.
                    if (p[0] + p[1] + p[2] < 3 * 128)
                        ++dark;
                }
            ink.push_back(dark);
        }
        return ink;
    }
    // The words under the boxes, by the kit's hit test at each box's centre: the location lies
    // within the range.
    bool BoxesOnRange(const std::vector<VeskU_BoundingBox>& boxes,
                      const dp::ref<dpdoc::Location>& start, const dp::ref<dpdoc::Location>& end) {
        for (const VeskU_BoundingBox& box : boxes) {
            dp::ref<dpdoc::Location> hit = m_reader->GetNearestScreenLocation(
                box.m_x + box.m_width / 2, box.m_y + box.m_height / 2);
            // Both ends of the range count as inside.
            if (!hit || hit->compare(start) < 0 || hit->compare(end) > 0)
                return false;
        }
        // No boxes is a failure, otherwise an empty list would pass without a single hit test.
        return !boxes.empty();
    }

    std::string m_path;
    platformtest::RealStore m_store;
    std::unique_ptr<ReaderHost> m_host;
    std::unique_ptr<SpokenWordsReader> m_reader;
};

TEST_P(KitFind, MatchesFollowEachOtherWrapAndTheirBoxesCoverTheWordsInk) {
    VeskU_Reader& reader = Open();
    const std::string word = ScreenWord();
    ASSERT_FALSE(word.empty());
    VeskU_FindParameters& params = reader.GetFindParameters();
    params.m_strString = word;
    // From the screen: the first match is on it, the next ones follow.
    params.m_bStartOnCurPage = true;
    std::vector<std::string> matches;
    dp::ref<dpdoc::Location> previous;
    for (int i = 0; i < 3; ++i) {
        VeskU_DocumentSection section;
        ASSERT_TRUE(reader.Find(false, section));
        EXPECT_EQ(word, Lower(Text(section.m_pStart, section.m_pEnd)));
        // A match that does not lie after the former one means the search went round, and it must
        // then be the first match found. This lets a book with fewer than three matches pass.
        if (previous && previous->compare(section.m_pStart) >= 0) {
            EXPECT_EQ(matches.front(), Str(section.m_pStart));  // only when it wrapped round
            break;
        }
        // Only the first match is checked for ink, as the later ones may lie on other screens.
        if (i == 0) {
            std::vector<VeskU_BoundingBox> boxes;
            ASSERT_TRUE(reader.GetFindBoundingBoxes(boxes));
            ASSERT_FALSE(boxes.empty());
            for (long ink : InkInBoxes(boxes)) EXPECT_GT(ink, 3);
            EXPECT_TRUE(BoxesOnRange(boxes, section.m_pStart, section.m_pEnd));
            reader.sendOnScrollUpdate(true);
            ASSERT_FALSE(m_host->LastProvider()->updates.empty());
            EXPECT_TRUE(m_host->LastProvider()->updates.back().hasMatch);
            // The update sent to the provider has to carry the same number of boxes as the direct
            // request.
            EXPECT_EQ(boxes.size(), m_host->LastProvider()->updates.back().matchBoxes.size());
        }
        matches.push_back(Str(section.m_pStart));
        previous = section.m_pStart;
    }
    // Backward from the book's end: the last match; after it, forward wraps to the first.
    params.m_bStartOnCurPage = false;
    // Marks the parameters as new, so the search starts afresh from the book's edge and not from
    // the last match.
    params.m_bParametersChanged = true;
    VeskU_DocumentSection last, first, wrapped;
    ASSERT_TRUE(reader.Find(true, last));
    params.m_bParametersChanged = true;
    ASSERT_TRUE(reader.Find(false, first));
    // Makes the last match the place the search goes on from, so the next forward search has to
    // wrap.
    reader.AddFindHighlight(VeskU_PagePositionEx(reader.GetDocument(), last.m_pStart),
                            VeskU_PagePositionEx(reader.GetDocument(), last.m_pEnd), 0);
    ASSERT_TRUE(reader.Find(false, wrapped));
    EXPECT_EQ(Str(first.m_pStart), Str(wrapped.m_pStart));
    // Equal when the word occurs only once in the book.
    EXPECT_LE(first.m_pStart->compare(last.m_pStart), 0);
    // Whole words: the word's first five letters find no match inside it; case: the word in
    // capitals finds it only without letter case.
    params.m_strString = word.substr(0, 5);
    params.m_bWholeWord = true;
    params.m_bParametersChanged = true;
    VeskU_DocumentSection part;
    // Finding nothing is fine here. A match must be those five letters standing alone, and so at
    // another place than the longer word.
    if (reader.Find(false, part)) {
        EXPECT_NE(Str(first.m_pStart), Str(part.m_pStart));
        EXPECT_EQ(word.substr(0, 5), Lower(Text(part.m_pStart, part.m_pEnd)));
    }
    params.m_bWholeWord = false;
    std::string upper = word;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    params.m_strString = upper;
    params.m_bCaseSensitive = false;
    params.m_bParametersChanged = true;
    VeskU_DocumentSection folded, exact;
    EXPECT_TRUE(reader.Find(false, folded));
    params.m_bCaseSensitive = true;
    params.m_bParametersChanged = true;
    // The book may not contain the word in capitals at all; only a match that is found has to be
    // in capitals exactly.
    if (reader.Find(false, exact)) {
        EXPECT_EQ(upper, Text(exact.m_pStart, exact.m_pEnd));
    }
}

TEST_P(KitFind, ALayoutChangeKeepsTheMatchAndTheSelectionOnTheirWordsWithTheirColours) {
    VeskU_Reader& reader = Open();
    // A word after the current place, which every layout keeps on the screen.
    const std::string word = ScreenWord(true);
    ASSERT_FALSE(word.empty());
    dp::ref<dpdoc::Location> here = reader.GetCurrentLocation();
    reader.GetFindParameters().m_strString = word;
    VeskU_DocumentSection one;
    // An empty range at the current place sets where the search continues. With the changed flag
    // off in the next step, the search goes on from there and not from the book's start.
    reader.AddFindHighlight(VeskU_PagePositionEx(reader.GetDocument(), here),
                            VeskU_PagePositionEx(reader.GetDocument(), here), 0);
    reader.GetFindParameters().m_bParametersChanged = false;
    ASSERT_TRUE(reader.Find(false, one));
    ASSERT_GE(one.m_pStart->compare(here), 0);
    // Kept as bookmark text, to be compared with the search position after both layout changes.
    const std::string matchStart = Str(one.m_pStart), matchEnd = Str(one.m_pEnd);
    VeskU_Document* document = reader.GetDocument();
    // Two host ranges: the match in the default colour and a neighbour in a colour of its own.
    reader.AddFindHighlight(VeskU_PagePositionEx(document, one.m_pStart),
                            VeskU_PagePositionEx(document, one.m_pEnd), 0);
    // This range runs from the current place to the match's end, so it overlaps the first one and
    // shows that the colours stay with their ranges.
    reader.AddFindSelection(reader.CopyLocation(here), reader.CopyLocation(one.m_pEnd), 0x55112233);
    // Two and not three: the highlight of the match replaced the empty one set before the search,
    // while AddFindSelection adds to what is there.
    ASSERT_EQ(2u, reader.GetFindSelectionStarts().size());
    std::vector<uint32_t> colours;
    for (const VeskU_BoundingBox& box : reader.GetFindSelectionBoxes())
        colours.push_back(static_cast<uint32_t>(box.m_color));
    // At least two, because a range that runs over several lines has a box for more than one of
    // them.
    ASSERT_GE(colours.size(), 2u);
    EXPECT_EQ(0x99FF8000u, colours.front());
    EXPECT_EQ(0x55112233u, colours.back());
    const std::string selectionStart = Str(reader.GetFindSelectionStarts()[1]);

    // First a smaller font, then a new view size; the second change comes on top of the first.
    for (int step = 0; step < 2; ++step) {
        if (step == 0)
            reader.SetFontSize(reader.GetFontSize() - 3);
        else {
            m_host->surface.area = VeskU_RectangleInfo{0, 0, 900, 1000};
            reader.ConfigRenderer(true);
        }
        m_host->surface.Redraw();
        reader.requestRepaint();  // the kit's repaint rebuilds the selection's boxes
        SCOPED_TRACE(step);
        ASSERT_EQ(2u, reader.GetFindSelectionStarts().size());
        EXPECT_EQ(selectionStart, Str(reader.GetFindSelectionStarts()[1]));
        // Only the first box is tested, since the later ones may belong to the second range, which
        // starts before the match.
        EXPECT_TRUE(
            BoxesOnRange(std::vector<VeskU_BoundingBox>(1, reader.GetFindSelectionBoxes()[0]),
                         one.m_pStart, one.m_pEnd));
        const std::vector<VeskU_BoundingBox>& boxes = reader.GetFindSelectionBoxes();
        ASSERT_FALSE(boxes.empty());
        // Colours go by box number, and boxes beyond the former count get the default. With three
        // boxes before and five now, the fourth and fifth are expected in the default colour.
        for (size_t k = 0; k < boxes.size(); ++k)
            EXPECT_EQ(k < colours.size() ? colours[k] : 0x99FF8000u,
                      static_cast<uint32_t>(boxes[k].m_color));
    }
    EXPECT_EQ(matchStart, Str(reader.GetFindParameters().m_pLastSearchPositionBegin));
    EXPECT_EQ(matchEnd, Str(reader.GetFindParameters().m_pLastSearchPositionEnd));
    std::vector<VeskU_BoundingBox> boxes;
    ASSERT_TRUE(reader.GetFindBoundingBoxes(boxes));
    EXPECT_TRUE(BoxesOnRange(boxes, one.m_pStart, one.m_pEnd));
    for (long ink : InkInBoxes(boxes)) EXPECT_GT(ink, 3);
}

TEST_P(KitFind, FindAllLightsEveryMatchOfTheScreenInItsColour) {
    VeskU_Reader& reader = Open();
    const std::string word = ScreenWord();
    ASSERT_FALSE(word.empty());
    // The matches on the screen, one by one.
    reader.GetFindParameters().m_strString = word;
    reader.GetFindParameters().m_bStartOnCurPage = true;
    dp::ref<dpdoc::Location> beginning, end;
    reader.GetCurrentScreenLocations(beginning, end);
    size_t onScreen = 0;
    for (;;) {
        VeskU_DocumentSection section;
        if (!reader.Find(false, section) || section.m_pStart->compare(beginning) < 0 ||
            section.m_pEnd->compare(end) > 0)
            break;
        ++onScreen;
    }
    // The word was taken from this screen, so at least one match has to be on it.
    ASSERT_GE(onScreen, 1u);
    reader.FindAll();
    size_t steps = 0;
    // FindAll does its work in queued operations, so they are run one round at a time and counted.
    // The limit of 100 ends the loop if the queue never empties.
    while (reader.PendingOperationCount() > 0 && steps < 100) {
        m_host->RunPending();
        ++steps;
    }
    // Four matches on the screen, for example, have to take six rounds.
    EXPECT_EQ(onScreen + 2, steps);  // a search per match, the miss, the end
    const std::vector<VeskU_BoundingBox>& boxes = reader.GetFindAllBoxes();
    // There can be more boxes than matches, as a match broken over two lines has two.
    ASSERT_GE(boxes.size(), onScreen);
    for (const VeskU_BoundingBox& box : boxes) EXPECT_EQ(0x99FFFF00u, box.m_color);
    for (long ink : InkInBoxes(boxes)) EXPECT_GT(ink, 3);
}

TEST_P(KitFind, TheWordsOfHitsOfTheBooksIndexBecomeSections) {
    VeskU_Reader& reader = Open();
    const std::string word = ScreenWord();
    ASSERT_FALSE(word.empty());
    const std::string index = qztest::MakeTempDir("kit-find-index") + "/book.qzx";
    QzIndexer::RmsdkDocument writer;
    // The book file through the kit: the glue opens the same file, so the positions agree.
    const std::string path = m_path;
    // The opener ignores the name it is asked for and always opens this book; the path is captured
    // by value, so it does not depend on the fixture.
    writer.setSourceOpener([path](const std::string&) -> std::unique_ptr<QzIndexer::IndexSource> {
        return QzIndexer::KitBookSource::Open(path, nullptr);
    });
    ASSERT_TRUE(writer.createIndex(index, kEan));
    QzIndexer::DocumentSearch search(kEan, index, nullptr);
    std::vector<QzIndexer::Result> results;
    unsigned long terms = 0;
    ASSERT_TRUE(search.Query({word}, false, results, terms));
    ASSERT_FALSE(results.empty()) << word;
    size_t sections = 0;
    // The first five hits are enough, and a word with fewer hits simply ends the loop sooner.
    for (size_t i = 0; i < results.size() && i < 5; ++i) {
        const QzIndexer::Result& hit = results[i];
        // The data handed to the reader is the excerpt's text, the hit words as offsets into it,
        // and the position in the book where the excerpt starts.
        VeskU_SearchPositionData data;
        data.m_wstrText = hit.excerpt();
        data.m_highlights = hit.highlights();
        data.m_pagePosition = hit.windowStartPosition();
        std::vector<VeskU_DocumentSection> out;
        reader.GetHightlightLocations(data, out);
        // One section for each highlight; the loop below is bounded by both sizes, so a mismatch
        // is reported without reading past either.
        EXPECT_EQ(data.m_highlights.size(), out.size()) << i;
        for (size_t k = 0; k < out.size() && k < data.m_highlights.size(); ++k) {
            const QzIndexer::HighlightStartStopPair& pair = data.m_highlights[k];
            // The end offset is exclusive: a pair of 10 and 16 cuts out six characters.
            const std::string expected =
                VeskP_WideToUtf8(data.m_wstrText.substr(pair.start, pair.end - pair.start).c_str());
            EXPECT_EQ(expected, out[k].m_strText);
            EXPECT_EQ(expected, Text(out[k].m_pStart, out[k].m_pEnd));
            // Case is folded because the index also finds the word with a capital.
            EXPECT_EQ(word, Lower(out[k].m_strText));
            ++sections;
        }
    }
    // Guards against hits without highlights, for which the loops above would check nothing.
    EXPECT_GT(sections, 0u);
}

TEST_P(KitFind, SentencesOfARealScreenAndOfARangeEndingInsideAWord) {
    // The sink is left open, so the engine's writes return at once and no sound device is needed.
    QZPlatform::SpeechEngine::shared().setSink(std::make_shared<HeldSink>());
    VeskU_Reader& reader = Open();
    const std::string word = ScreenWord();
    ASSERT_FALSE(word.empty());
    // A range from the screen's start to the middle of a word.
    reader.GetFindParameters().m_strString = word.substr(0, 4);
    reader.GetFindParameters().m_bStartOnCurPage = true;
    VeskU_DocumentSection prefix;
    ASSERT_TRUE(reader.Find(false, prefix));
    dp::ref<dpdoc::Location> beginning, end;
    reader.GetCurrentScreenLocations(beginning, end);
    dp::ref<dpdoc::Location> start = reader.CopyLocation(beginning);
    dp::ref<dpdoc::Location> stop = reader.CopyLocation(prefix.m_pEnd);
    reader.StartSpeakingTextBetweelLocations(start, stop, false);
    // Starting has already made the first sentence current, so it is collected here and the others
    // are asked for one by one.
    std::string all = reader.GetCurrentSentence().strText;
    std::vector<std::string> sentences{all};
    for (int i = 0; i < 500; ++i) {
        const std::string next = reader.getNextSentenceToSpeak(1);
        if (next.empty())
            break;
        sentences.push_back(next);
        all += next;
    }
    // The sentences joined together must equal the book's text of the range, which shows that no
    // character is lost, doubled or added at the cuts.
    EXPECT_EQ(Text(beginning, prefix.m_pEnd), all);
    const std::string tail = sentences.back();
    // For "garden" the last sentence has to end in "gard", not in the whole word.
    EXPECT_EQ(word.substr(0, 4), tail.substr(tail.size() - 4));
    // The last sentence is left out, as it is cut by the end of the range and not by a mark.
    for (size_t i = 0; i + 1 < sentences.size(); ++i) {
        const char last = sentences[i].back();
        EXPECT_NE(std::string(".;:!?").find(last), std::string::npos) << sentences[i];
    }
    // A screen in page mode: sentences to its end, then one screen end per empty answer.
    reader.StartSpeakingPage();
    // Starts at one for the sentence that is already current when the speaking has begun.
    int count = 1;
    while (!reader.getNextSentenceToSpeak(1).empty() && count < 500) ++count;
    EXPECT_GT(count, 1);
    EXPECT_EQ("", reader.getNextSentenceToSpeak(1));
    m_host->RunPending();
    // One for the empty answer that ended the loop and one for the extra request after it; both
    // were only queued until RunPending.
    EXPECT_EQ(2u, m_host->Calls("provider.OnScreenEnd").size());
    reader.StopSpeaking();
}

TEST_P(KitFind, TheRealEngineLightsEachWordItSpeaksThroughPauseAndEnd) {
    auto sink = std::make_shared<HeldSink>();
    QZPlatform::SpeechEngine::shared().setSink(sink);
    VeskP_Internal::SetSpeechRate(450);
    Open();
    SpokenWordsReader& reader = *m_reader;
    // Asking for the state creates the speaker, which is idle before it is given anything to say.
    EXPECT_EQ(kVeskP_SpeakerIdle, reader.GetSpeakingState());
    // Two sentences from the screen's start: up to the end of the second full stop.
    reader.GetFindParameters().m_strString = ".";
    reader.GetFindParameters().m_bStartOnCurPage = true;
    VeskU_DocumentSection stop1, stop2;
    ASSERT_TRUE(reader.Find(false, stop1));
    ASSERT_TRUE(reader.Find(false, stop2));
    dp::ref<dpdoc::Location> beginning, end;
    reader.GetCurrentScreenLocations(beginning, end);
    dp::ref<dpdoc::Location> from = reader.CopyLocation(beginning), to = stop2.m_pEnd;
    // Closed before the speaking starts, so the engine is held in its first write and cannot
    // finish before the pause is asked for.
    sink->setOpen(false);
    reader.StartSpeakingTextBetweelLocations(from, to, false);
    ASSERT_TRUE(sink->waitHeld());
    EXPECT_EQ(kVeskP_SpeakerSpeaking, reader.GetSpeakingState());
    reader.PauseSpeaking();
    // Opened only after the pause was requested; the engine can then leave its write and come to
    // the paused state.
    sink->setOpen(true);
    // Runs the main loop in slices of 10 ms until the condition holds or 60 seconds are over, then
    // tests it once more, so a condition met in the last slice still counts.
    auto serveUntil = [&](const std::function<bool()>& done) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done() && std::chrono::steady_clock::now() < until) MainLoop::main().runFor(0.01);
        return done();
    };
    ASSERT_TRUE(serveUntil([&] { return reader.GetSpeakingState() == kVeskP_SpeakerPaused; }));
    // While paused no sentence is given out, and the current one is not moved to the previous
    // stack either, because the active flag is tested first.
    EXPECT_EQ("", reader.getNextSentenceToSpeak(1));
    reader.ContinueSpeaking();
    // Going on at once; the rest of a short sentence may already be done (idle till the next).
    EXPECT_NE(kVeskP_SpeakerPaused, reader.GetSpeakingState());
    // Idle between the sentences too: the end is an idle that lasts past the pause.
    bool ended = false;
    for (int i = 0; i < 20 && !ended; ++i) {
        ASSERT_TRUE(serveUntil([&] { return reader.GetSpeakingState() == kVeskP_SpeakerIdle; }));
        // An idle state that lasts through these 0.8 seconds is taken as the end; a shorter one is
        // the gap between two sentences, and the loop waits for the next.
        MainLoop::main().runFor(0.8);
        ended = reader.GetSpeakingState() == kVeskP_SpeakerIdle;
    }
    EXPECT_TRUE(ended);
    EXPECT_GE(reader.words, 3);
    // Fewer than the words spoken, as a word that starts inside a fragment or is not found before
    // the screen's end lights nothing.
    EXPECT_GE(reader.lit, 2);
    m_host->RunPending();
    EXPECT_TRUE(m_host->Calls("provider.OnScreenEnd").empty());  // not page mode
    reader.StopSpeaking();
    // The last word stays lit after the speech has ended until stopping clears it.
    EXPECT_TRUE(reader.GetFindSelectionStarts().empty());
}

// Gives the two runs readable names in the test output in place of numbers.
std::string KindName(const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "Epub" : "Pdf";
}

INSTANTIATE_TEST_SUITE_P(PackagedBooks, KitFind, ::testing::Values(true, false), KindName);

}  // namespace
