// Find, find all, search-hit words and the read-aloud sentence source and controls of the
// reading view over the scripted kit, whose call log shows every search's flags. Locations of
// the scripted kit are caret offsets in the book's text, so matches are checked by offset.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "GlueTestSupport.h"
#include "MainLoop.h"
#include "ReaderHost.h"
#include "SpeechEngine.h"
#include "VeskP_Text.h"
#include "VeskU_Document.h"
#include "VeskU_GlueGlobals.h"
#include "VeskU_ReaderFindJob.h"

namespace {

using gluetest::KitCalls;
using readertest::ReaderHost;

const char kEan[] = "9780000000035";

// Page starts: 0, 39, 90, 107.
dpfake::Book Findable() {
    dpfake::Book book;
    // The word "beta" in any case stands at 6, 18, 55, 64, 74 and 101. The one at 74 is the start
    // of "betamax", which a whole-word search must skip, and those at 18 and 64 are capitalized.
    book.pages = {"Alpha beta gamma. Beta again; the end!",
                  "Second page has beta and Beta. The betamax is old.", "Last page: beta.",
                  "Nothing here at all"};
    return book;
}

dpfake::Book Spoken() {
    dpfake::Book book;
    // The first page is 43 characters long. Its sentences start at 0, 12, 22, 28, 34 and 39, each
    // after the first with the space before it.
    book.pages = {"Hello world. Next one; last: done! Why? End", "Second screen."};
    return book;
}

// Takes all samples and reports success, so speech runs its course without an audio device.
class QuietSink : public QZPlatform::AudioSink {
  public:
    void begin(int) override {}
    bool write(const short*, std::size_t) override { return true; }
};

std::string Str(const dp::ref<dpdoc::Location>& location) {
    return location ? location->getBookmark().str() : std::string("none");
}

// Works only because the scripted kit's bookmarks are plain decimal offsets. A null location gives
// -1, which no real offset equals.
int Offset(const dp::ref<dpdoc::Location>& location) {
    return location ? std::stoi(location->getBookmark().str()) : -1;
}

class ReaderFindTest : public gluetest::FakeKitTest {
  protected:
    void SetUp() override {
        FakeKitTest::SetUp();
        // The speech engine is shared by the whole process, so the silent sink is in place before
        // a test can start speaking.
        QZPlatform::SpeechEngine::shared().setSink(std::make_shared<QuietSink>());
        m_host.reset(new ReaderHost);
    }
    void TearDown() override {
        if (m_reader)
            m_reader->CloseReader();
        m_reader.reset();
        m_host.reset();
        FakeKitTest::TearDown();
    }
    // Replaces m_reader without closing it, so a test that opens twice closes the first reader
    // itself. References to the first are dead afterwards.
    VeskU_Reader& Open(const dpfake::Book& book) {
        ProductBook(kEan, "book.epub", book);
        m_reader.reset(new VeskU_Reader(&m_host->surface, "view", kEan, true, "", false, false));
        m_host->surface.reader = m_reader.get();
        EXPECT_EQ(kReturnCode_OK, m_reader->CreateJsReaderAndOpenProduct());
        dpfake::FakeKit::reset();  // the log starts here (the open book keeps its text)
        return *m_reader;
    }
    dp::ref<dpdoc::Location> At(int offset) {
        return m_reader->getLocationFromBookmark(dp::String(std::to_string(offset)));
    }
    std::string Text(const dp::ref<dpdoc::Location>& start, const dp::ref<dpdoc::Location>& end) {
        std::string text;
        m_reader->GetDocument()->GetUtf8TextBetweenLocations(start, end, text, 0);
        return text;
    }
    // The offsets of successive finds.
    std::vector<int> Finds(int count, bool backward = false) {
        std::vector<int> found;
        for (int i = 0; i < count; ++i) {
            VeskU_DocumentSection section;
            found.push_back(m_reader->Find(backward, section) ? Offset(section.m_pStart) : -1);
        }
        return found;
    }
    // Runs the given number of scheduler rounds and tells how many operations are still waiting. A
    // find-all job makes one search in a round, so tests can stop it halfway.
    size_t Steps(int runs) {
        for (int i = 0; i < runs; ++i) m_host->RunPending();
        return m_reader->PendingOperationCount();
    }

    std::unique_ptr<ReaderHost> m_host;
    std::unique_ptr<VeskU_Reader> m_reader;
};

// ---- find ----

TEST_F(ReaderFindTest, FindsGoOnFromTheLastMatchWrapAndCarryTheirFlags) {
    VeskU_Reader& reader = Open(Findable());
    VeskU_FindParameters& params = reader.GetFindParameters();
    // The logged number grows with the options: 8 for a plain find, 1 more for case, 2 more for
    // backward, 4 more for whole words. A search from the screen changes where it starts and not
    // the number.
    struct Case {
        const char* text;
        bool backward, caseSensitive, wholeWord, onScreen;
        std::vector<int> offsets;
        const char* logged;
    } cases[] = {
        {"beta", false, false, false, false, {6, 18, 55, 64, 74, 101, 6}, "findText 8 beta"},
        {"beta", true, false, false, false, {101, 74, 64, 55, 18, 6, 101}, "findText 10 beta"},
        {"Beta", false, true, false, false, {18, 64, 18}, "findText 9 Beta"},
        {"beta", false, false, true, false, {6, 18, 55, 64, 101, 6}, "findText 12 beta"},
        {"beta", false, false, false, true, {55, 64, 74}, "findText 8 beta"},
        {"beta", true, false, false, true, {74, 64, 55}, "findText 10 beta"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged + std::string(c.onScreen ? " on screen" : ""));
        // Shows the second page, offsets 39 to 89. Only the on-screen cases start from it: forward
        // finds 55 first and backward 74, while the others start at an end of the book.
        reader.GotoPage(1);
        params.m_strString = c.text;
        params.m_bCaseSensitive = c.caseSensitive;
        params.m_bWholeWord = c.wholeWord;
        params.m_bStartOnCurPage = c.onScreen;
        // Makes the first find of a case start afresh instead of going on from the last match of
        // the case before.
        params.m_bParametersChanged = true;
        dpfake::FakeKit::reset();
        EXPECT_EQ(c.offsets, Finds(static_cast<int>(c.offsets.size()), c.backward));
        // One search for each find, even for the find that goes from 101 round to 6, so wrapping
        // takes no second search.
        EXPECT_EQ(c.offsets.size(), KitCalls(c.logged).size());
        EXPECT_EQ(c.offsets.size(), KitCalls("findText").size());
    }
    // The section is the last match, of the searched word.
    params.m_bParametersChanged = true;
    params.m_bStartOnCurPage = false;
    VeskU_DocumentSection section;
    // Find fills in the reader and the two ends of the match but leaves the section's text alone,
    // which this value shows.
    section.m_strText = "kept";
    ASSERT_TRUE(reader.Find(false, section));
    EXPECT_EQ(&reader, section.m_pReader);
    EXPECT_EQ("beta", Text(section.m_pStart, section.m_pEnd));
    EXPECT_EQ("kept", section.m_strText);
    EXPECT_EQ(Str(section.m_pEnd), Str(params.m_pLastSearchPositionEnd));
}

TEST_F(ReaderFindTest, AnEmptyTextClearsFirstAndAMissStartsTheNextFindAfresh) {
    VeskU_Reader& reader = Open(Findable());
    VeskU_FindParameters& params = reader.GetFindParameters();
    params.m_strString = "beta";
    EXPECT_EQ((std::vector<int>{6, 18}), Finds(2));
    // Puts something into the find selection, so that the empty search has both a selection and a
    // last match to clear.
    reader.AddFindSelection(At(0), At(5), 0);
    params.m_strString = "";
    EXPECT_EQ((std::vector<int>{-1}), Finds(1));
    // The two searches are those made before the text was emptied.
    EXPECT_TRUE(KitCalls("findText").size() == 2u);  // nothing searched
    EXPECT_FALSE(params.m_pLastSearchPositionBegin);
    EXPECT_TRUE(reader.GetFindSelectionStarts().empty());
    // A miss forgets the match: the next find starts at the book's beginning again.
    params.m_strString = "beta";
    EXPECT_EQ((std::vector<int>{6, 18}), Finds(2));
    params.m_strString = "zebra";
    EXPECT_EQ((std::vector<int>{-1}), Finds(1));
    params.m_strString = "beta";
    // After a match at 18 the next would be 55. It is 6 because the failed search in between
    // dropped the match.
    EXPECT_EQ((std::vector<int>{6}), Finds(1));
    // The test changes the text without setting this flag, so the fresh start came from the miss
    // alone.
    EXPECT_FALSE(params.m_bParametersChanged);
    // No renderer: nothing, not even a search.
    reader.CloseReader();
    dpfake::FakeKit::reset();
    EXPECT_EQ((std::vector<int>{-1}), Finds(1));
    EXPECT_TRUE(KitCalls("findText").empty());
}

TEST_F(ReaderFindTest, GoingToTheSamePageTwiceKeepsTheLastMatch) {
    VeskU_Reader& reader = Open(Findable());
    // The search does not start on the screen, so with page 1 showing the first match is still the
    // one at 6.
    reader.GetFindParameters().m_strString = "beta";
    reader.GotoPage(1);
    EXPECT_EQ((std::vector<int>{6}), Finds(1));
    reader.GotoPage(1);
    // Asking for page 1 again kept the match at 6, so the find goes on to 18. Asking for another
    // page drops the match, and the next find begins at 6 once more.
    EXPECT_EQ((std::vector<int>{18}), Finds(1));
    reader.GotoPage(2);
    EXPECT_FALSE(reader.GetFindParameters().m_pLastSearchPositionBegin);
    EXPECT_EQ((std::vector<int>{6}), Finds(1));
}

TEST_F(ReaderFindTest, HighlightsMakeTheLastMatchAndAddUpInTheFindSelection) {
    VeskU_Reader& reader = Open(Findable());
    VeskU_Document* document = reader.GetDocument();
    auto position = [&](int offset) { return VeskU_PagePositionEx(document, At(offset)); };
    // The end lies just after the last letter: 6 to 10 is "beta". A color of 0 stands for the
    // default, and any other value is used as given.
    reader.AddFindHighlight(position(6), position(10), 0);
    reader.AddFindHighlight(position(18), position(22), 0x11223344);
    ASSERT_EQ(2u, reader.GetFindSelectionStarts().size());
    EXPECT_EQ("beta", Text(reader.GetFindSelectionStarts()[0], reader.GetFindSelectionEnds()[0]));
    EXPECT_EQ("Beta", Text(reader.GetFindSelectionStarts()[1], reader.GetFindSelectionEnds()[1]));
    // Of several highlights the latest one counts as the last match.
    EXPECT_EQ("18", Str(reader.GetFindParameters().m_pLastSearchPositionBegin));
    ASSERT_EQ(2u, reader.GetFindSelectionBoxes().size());
    EXPECT_EQ(0x99FF8000u, reader.GetFindSelectionBoxes()[0].m_color);
    EXPECT_EQ(0x11223344u, reader.GetFindSelectionBoxes()[1].m_color);
    // The boxes are made again here, and the color given with the second highlight must survive
    // that.
    EXPECT_TRUE(reader.ResetFindSelection());
    EXPECT_EQ(0x11223344u, reader.GetFindSelectionBoxes()[1].m_color);
    // The next find goes on from the highlight.
    reader.GetFindParameters().m_strString = "beta";
    // Has to be false, or the find would start from the beginning of the book and give 6. Going on
    // from the highlight at 18 it gives 55, and the find itself takes the highlights away.
    reader.GetFindParameters().m_bParametersChanged = false;
    EXPECT_EQ((std::vector<int>{55}), Finds(1));
    EXPECT_TRUE(reader.GetFindSelectionStarts().empty());
    // A position of no location adds nothing.
    VeskU_PagePositionEx nowhere;
    reader.AddFindHighlight(nowhere, position(3), 0);
    EXPECT_TRUE(reader.GetFindSelectionStarts().empty());
    reader.AddFindSelection(At(0), At(5), 0);
    // Counted first because the highlights above may have redrawn the view as well; the clear must
    // add exactly one.
    const size_t redraws = m_host->Calls("surface.Redraw").size();
    reader.ClearFindHighlight();
    EXPECT_TRUE(reader.GetFindSelectionStarts().empty());
    EXPECT_FALSE(reader.GetFindParameters().m_pLastSearchPositionBegin);
    EXPECT_EQ(redraws + 1, m_host->Calls("surface.Redraw").size());
}

TEST_F(ReaderFindTest, AFindStopsASearchStillRunningOnAnotherThread) {
    dpfake::Book big;
    // A long book, so that a search for words on its last page runs long enough to be caught in
    // the middle. The word this thread looks for is on the first page and is found soon.
    for (int i = 0; i < 6000; ++i)
        big.pages.push_back("Plain words of a page that go on and on without the word " +
                            std::to_string(i));
    big.pages[0] = "The first page holds the needle.";
    big.pages.back() = "The far word is here.";
    VeskU_Reader& reader = Open(big);
    VeskU_Document* document = reader.GetDocument();
    // Lies past the first page, which is 32 characters long.
    dp::ref<dpdoc::Location> from = At(40);
    // The other search runs a tenth of a second: on a loaded machine it can end before this
    // thread's find begins, and such a run says nothing. So again, until one overlapped.
    bool overlapped = false;
    for (int run = 0; run < 10 && !overlapped; ++run) {
        // Starts as true, so a false afterwards can only come from the other search having ended
        // without its match.
        bool farFound = true;
        std::atomic<bool> done{false};
        std::thread other([&] {
            dpdoc::Range range;
            farFound = document->findText(from, dp::ref<dpdoc::Location>(), 0,
                                          dp::String("far word"), &range, 600000000);
            done = true;
        });
        // The other search holds the kit lock from its start to its end.
        while (!done && g_globalCS.tryEnter()) {
            g_globalCS.exit();
            std::this_thread::yield();
        }
        reader.GetFindParameters().m_strString = "needle";
        reader.GetFindParameters().m_bParametersChanged = true;  // from the start each run
        // Read just before this thread's find. If the other search had ended by then, nothing was
        // left to stop and the run does not count.
        overlapped = !done;
        VeskU_DocumentSection section;
        const bool found = reader.Find(false, section);
        // Joined before farFound is read, since the other thread writes it without a lock. The
        // join also has to come before the thread object goes out of scope.
        other.join();
        if (!overlapped)
            continue;
        EXPECT_TRUE(found);
        // The far word is in the book, so the miss shows that the search was broken off before it
        // reached the last page.
        EXPECT_FALSE(farFound);
        EXPECT_EQ("needle", Text(section.m_pStart, section.m_pEnd));
    }
    EXPECT_TRUE(overlapped) << "the other search ended before each of ten finds began";
}

// ---- search-hit words ----

TEST_F(ReaderFindTest, SearchHitWordsBecomeSectionsAndBadPairsAddNothing) {
    VeskU_Reader& reader = Open(Findable());
    VeskU_SearchPositionData hit;
    // Differs from the book on purpose: "Xec" stands for "Second", so places in the excerpt lie 3
    // before those in the page. The first word is at 13 here, and 39 plus 13 is 52, yet it must be
    // found at 55, which takes a search and not a sum.
    hit.m_wstrText = L"Xec page has beta and Beta. The betamax";
    VeskU_PagePositionEx start(reader.GetDocument(), At(39));
    hit.m_pagePosition = start;
    // beta, a word missing from the book, Beta, a reversed pair, one past the excerpt, betamax.
    hit.m_highlights = {{13, 17, 0}, {0, 3, 0},    {22, 26, 0},
                        {26, 22, 0}, {32, 200, 0}, {32, 39, 0}};
    dpfake::FakeKit::reset();
    // Holds one section beforehand, to show that the results are added after what is there.
    std::vector<VeskU_DocumentSection> out(1);
    reader.GetHightlightLocations(hit, out);
    ASSERT_EQ(4u, out.size());  // appended
    std::vector<std::pair<int, std::string>> got;
    for (size_t i = 1; i < out.size(); ++i) {
        EXPECT_EQ(&reader, out[i].m_pReader);
        EXPECT_TRUE(out[i].m_boxes.empty());
        EXPECT_EQ(out[i].m_strText, Text(out[i].m_pStart, out[i].m_pEnd));
        got.emplace_back(Offset(out[i].m_pStart), out[i].m_strText);
    }
    EXPECT_EQ(
        (std::vector<std::pair<int, std::string>>{{55, "beta"}, {64, "Beta"}, {74, "betamax"}}),
        got);
    // The missing word is searched too; the bad pairs are not.
    EXPECT_EQ((std::vector<std::string>{"findText 1 beta", "findText 1 Xec", "findText 1 Beta",
                                        "findText 1 betamax"}),
              KitCalls("findText"));
    // A page position the book cannot resolve adds nothing.
    hit.m_pagePosition = dpdoc::PagePosition{1e9, 0, 0};
    out.clear();
    reader.GetHightlightLocations(hit, out);
    EXPECT_TRUE(out.empty());
}

// ---- find all ----

TEST_F(ReaderFindTest, FindAllStepsOneSearchAtATimeAndThenEnds) {
    VeskU_Reader& reader = Open(Findable());
    reader.GotoPage(1);
    VeskU_FindParameters& params = reader.GetFindParameters();
    params.m_strString = "beta";
    dpfake::FakeKit::reset();
    // Only sets up the job. The searches come later, one for each round of the scheduler.
    EXPECT_TRUE(reader.FindAll());
    EXPECT_TRUE(params.m_bAll);
    ASSERT_NE(nullptr, reader.GetCurrentFindJob());
    EXPECT_TRUE(KitCalls("findText").empty());  // nothing yet: the steps search
    // Three rounds find the matches of the second page, at 55, 64 and 74. The job does not know
    // yet that it is at the end, so its operation is still waiting.
    EXPECT_EQ(1u, Steps(3));
    EXPECT_EQ(3u, KitCalls("findText 8 beta").size());
    ASSERT_EQ(3u, reader.GetFindAllBoxes().size());  // one line each
    for (const VeskU_BoundingBox& box : reader.GetFindAllBoxes())
        EXPECT_EQ(0x99FFFF00u, box.m_color);
    // The match at 101 is on the next page and so is not counted; the fourth search stays on this
    // screen and misses.
    EXPECT_EQ(1u, Steps(1));  // the miss kills the job
    EXPECT_EQ(nullptr, reader.GetCurrentFindJob());
    EXPECT_EQ(0u, Steps(1));  // and the step after ends the operation
    EXPECT_EQ(4u, KitCalls("findText").size());
    EXPECT_FALSE(reader.UpdateFindHighlightBoundingBoxes());  // not dirty

    struct Flags {
        bool caseSensitive, wholeWord;
        const char* logged;
        // Matches on the second page plus the final miss. With case only 64 fits, so 2; as a whole
        // word 55 and 64 fit, so 3; with both only 64 again, so 2.
        size_t searches;
    } flags[] = {{true, false, "findText 9 Beta", 2},
                 {false, true, "findText 12 Beta", 3},
                 {true, true, "findText 13 Beta", 2}};
    params.m_strString = "Beta";
    for (const Flags& f : flags) {
        SCOPED_TRACE(f.logged);
        params.m_bCaseSensitive = f.caseSensitive;
        params.m_bWholeWord = f.wholeWord;
        dpfake::FakeKit::reset();
        reader.FindAll();
        // Ten rounds are more than any of these jobs needs, so nothing may be left waiting.
        EXPECT_EQ(0u, Steps(10));
        EXPECT_EQ(f.searches, KitCalls(f.logged).size());
        EXPECT_EQ(f.searches, KitCalls("findText").size());
    }
    // An empty text: no job, true.
    params.m_strString = "";
    EXPECT_TRUE(reader.FindAll());
    EXPECT_EQ(nullptr, reader.GetCurrentFindJob());
    EXPECT_EQ(0u, reader.PendingOperationCount());
}

TEST_F(ReaderFindTest, AnotherFindAllOrAClearReplacesTheJobAndAPageTurnRebuilds) {
    VeskU_Reader& reader = Open(Findable());
    reader.GotoPage(1);
    reader.GetFindParameters().m_strString = "beta";
    reader.FindAll();
    // Kept only to be compared with the next job's address; it is not used after the second
    // FindAll.
    VeskU_ReaderFindJob* first = reader.GetCurrentFindJob();
    EXPECT_EQ(1u, Steps(1));
    reader.FindAll();
    EXPECT_NE(first, reader.GetCurrentFindJob());
    // The replaced job's operation is not removed at once. It waits for its next turn and ends
    // there, which is why two are counted.
    EXPECT_EQ(2u, reader.PendingOperationCount());
    dpfake::FakeKit::reset();
    // One round gives both operations a turn. The single search logged belongs to the new job.
    EXPECT_EQ(1u, Steps(1));  // the first one's operation ended without a search
    EXPECT_EQ(1u, KitCalls("findText").size());
    reader.FindClear();
    EXPECT_FALSE(reader.GetFindParameters().m_bAll);
    EXPECT_EQ(nullptr, reader.GetCurrentFindJob());
    EXPECT_TRUE(reader.GetFindAllBoxes().empty());
    dpfake::FakeKit::reset();
    // The cleared job's operation still takes one turn to go, without searching.
    EXPECT_EQ(0u, Steps(1));
    EXPECT_TRUE(KitCalls("findText").empty());

    // With find all on, the next screen's paint starts a job for that screen.
    reader.FindAll();
    EXPECT_EQ(0u, Steps(10));
    reader.AdvancePage(1);
    // The paint is what notices the new screen, so the page turn alone is not enough for the test.
    m_host->surface.Redraw();
    ASSERT_NE(nullptr, reader.GetCurrentFindJob());
    dpfake::FakeKit::reset();
    EXPECT_EQ(0u, Steps(10));
    EXPECT_EQ(2u, KitCalls("findText 8 beta").size());  // one match on page 2, then the miss
}

TEST_F(ReaderFindTest, AViewClosedWithJobsPendingRunsNoStepAfter) {
    VeskU_Reader& reader = Open(Findable());
    reader.GetFindParameters().m_strString = "beta";
    reader.FindAll();
    // Closing has to deal with both kinds of operation, the one whose job was replaced and the one
    // still searching.
    reader.FindAll();  // a killed one and a running one, both pending
    EXPECT_EQ(2u, reader.PendingOperationCount());
    reader.CloseReader();
    dpfake::FakeKit::reset();
    EXPECT_EQ(0u, Steps(3));
    EXPECT_TRUE(KitCalls("findText").empty());
    // Not only are the operations gone, but the host's loop holds no timer that could call into
    // the closed reader.
    EXPECT_EQ(0u, m_host->scheduler.loop.timerCount());

    // No scheduler answer (an off-screen view): the job is freed at once.
    Open(Findable());
    // The scheduler now hands back null handles, so no later step could run or free the job.
    // FindAll still reports success.
    m_host->scheduler.nullHandles = true;
    m_reader->GetFindParameters().m_strString = "beta";
    EXPECT_TRUE(m_reader->FindAll());
    EXPECT_EQ(nullptr, m_reader->GetCurrentFindJob());
}

// ---- read-aloud over the scripted kit ----

class ReaderSpeechTest : public ReaderFindTest {
  protected:
    // The sentence the speaker was handed last.
    std::string Current() { return m_reader->GetCurrentSentence().strText; }
    // Takes the sentences after the current one until an empty answer. That last call counts as an
    // empty answer too, which tests of the screen end have to allow for. The limit of 20 stops a
    // source that does not run dry.
    std::vector<std::string> Rest() {
        std::vector<std::string> sentences;
        for (int i = 0; i < 20; ++i) {
            std::string next = m_reader->getNextSentenceToSpeak(1);
            if (next.empty())
                break;
            sentences.push_back(next);
        }
        return sentences;
    }
};

TEST_F(ReaderSpeechTest, AScreenIsCutAtSentencePunctuationAndEndsWithOneScreenEndPerEmptyAnswer) {
    VeskU_Reader& reader = Open(Spoken());
    reader.StartSpeakingPage();
    EXPECT_EQ(1u, KitCalls("getContentIterator 1").size());
    EXPECT_EQ("Hello world.", Current());
    std::vector<std::string> rest = Rest();
    ASSERT_EQ(5u, rest.size());
    // Each of . ; : ! and ? closes a sentence, and the space after it opens the next one, so no
    // character is lost between them.
    EXPECT_EQ((std::vector<std::string>{" Next one;", " last:", " done!", " Why?"}),
              std::vector<std::string>(rest.begin(), rest.begin() + 4));
    EXPECT_EQ(" End", rest[4].substr(0, 4));  // a page-mode sentence ends after the screen end
    // The empty answer only queues the notice; the host hears of it when the pending work runs.
    EXPECT_TRUE(m_host->Calls("provider.OnScreenEnd").empty());
    EXPECT_EQ("", reader.getNextSentenceToSpeak(1));
    EXPECT_EQ("", reader.getNextSentenceToSpeak(1));
    m_host->RunPending();
    EXPECT_EQ(3u, m_host->Calls("provider.OnScreenEnd").size());  // Rest's last call too
}

TEST_F(ReaderSpeechTest, ASelectionsSentencesGiveExactlyItsTextAndKeysMapToFragmentStarts) {
    VeskU_Reader& reader = Open(Spoken());
    struct Case {
        // The ranges cut into words as well as sentences: 0 to 8 is "Hello wo" and 13 to 20 is
        // "Next on". The third one is the whole first page.
        int from, to;
    } cases[] = {{0, 8}, {6, 30}, {0, 43}, {13, 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + ".." + std::to_string(c.to));
        dp::ref<dpdoc::Location> start = At(c.from), end = At(c.to);
        reader.StartSpeakingTextBetweelLocations(start, end, false);
        std::string all = Current();
        for (const std::string& sentence : Rest()) all += sentence;
        // The sentences joined together must equal the selected text, so a character dropped or
        // spoken twice at a cut would show.
        EXPECT_EQ(Text(At(c.from), At(c.to)), all);
    }
    EXPECT_TRUE(m_host->Calls("provider.OnScreenEnd").empty());
    m_host->RunPending();
    // Checked again after the pending work has run, since a notice would be late and not missing.
    // A selection ends without one.
    EXPECT_TRUE(m_host->Calls("provider.OnScreenEnd").empty());

    dp::ref<dpdoc::Location> start = At(0), end = At(43);
    reader.StartSpeakingTextBetweelLocations(start, end, false);
    // "Hello world.": the word at 0, the space at 5, the word at 6, the stop at 11; each key
    // lights from its own place.
    const std::pair<unsigned long, unsigned long> words[] = {{0, 5}, {6, 5}, {11, 1}};
    for (const auto& word : words) {
        reader.WillSpeakWord(word.first, word.second);
        // Still one selection after each word, so lighting a word takes the light from the one
        // before.
        ASSERT_EQ(1u, reader.GetFindSelectionStarts().size());
        EXPECT_EQ(static_cast<int>(word.first), Offset(reader.GetFindSelectionStarts()[0]));
        EXPECT_EQ(std::string("Hello world.").substr(word.first, word.second),
                  Text(reader.GetFindSelectionStarts()[0], reader.GetFindSelectionEnds()[0]));
    }
    EXPECT_EQ(3u, m_host->Calls("provider.OnWordHighlighted").size());
    EXPECT_EQ(3u, KitCalls("findText 1 ").size());
    // Inside a fragment, or past the sentence: nothing lit, the host not told.
    reader.WillSpeakWord(7, 3);
    reader.WillSpeakWord(10, 5);
    reader.WillSpeakWord(~0ul, 2);
    EXPECT_EQ(3u, m_host->Calls("provider.OnWordHighlighted").size());
    EXPECT_EQ(1u, reader.GetFindSelectionStarts().size());
}

TEST_F(ReaderSpeechTest, WhiteSpaceAloneIsEmptyAndAWordReplacesAMatch) {
    VeskU_Reader& reader = Open(Spoken());
    // The range holds just the space between the two words, which gives no sentence to speak.
    dp::ref<dpdoc::Location> start = At(5), end = At(6);
    reader.StartSpeakingTextBetweelLocations(start, end, false);
    EXPECT_EQ("", Current());
    EXPECT_TRUE(Rest().empty());

    reader.GetFindParameters().m_strString = "world";
    EXPECT_EQ((std::vector<int>{6}), Finds(1));
    reader.StartSpeakingPage();
    reader.WillSpeakWord(0, 5);
    // The spoken word takes over the find selection, and the match at 6 is dropped with it.
    EXPECT_FALSE(reader.GetFindParameters().m_pLastSearchPositionBegin);
    ASSERT_EQ(1u, reader.GetFindSelectionStarts().size());
    EXPECT_EQ(0, Offset(reader.GetFindSelectionStarts()[0]));
    // Stopping takes the light away; a new start stops the old reading first.
    reader.StopSpeaking();
    EXPECT_TRUE(reader.GetFindSelectionStarts().empty());
    EXPECT_EQ("", Current());
    reader.StartSpeakingPage();
    reader.WillSpeakWord(0, 5);
    reader.StartSpeakingPage();
    // The word was lit by the first reading; the second start must put it out before it begins
    // again at the first sentence.
    EXPECT_TRUE(reader.GetFindSelectionStarts().empty());
    EXPECT_EQ("Hello world.", Current());
}

TEST_F(ReaderSpeechTest, SentencesMoveBackAndForthAndSkipsFollowTheTable) {
    VeskU_Reader& reader = Open(Spoken());
    reader.StartSpeakingPage();
    const std::string s1 = "Hello world.", s2 = " Next one;", s3 = " last:", s4 = " done!";
    EXPECT_EQ(s1, Current());
    EXPECT_EQ(s2, reader.getNextSentenceToSpeak(1));
    EXPECT_EQ(s1, reader.getPreviousSentenceToSpeak(1));
    // A count of 0 gives the current sentence again and does not move; 1 moves by one sentence.
    // The same holds for the next sentence below.
    EXPECT_EQ(s1, reader.getPreviousSentenceToSpeak(0));
    EXPECT_EQ(s2, reader.getNextSentenceToSpeak(1));  // from the skipped ones
    EXPECT_EQ(s1, reader.getPreviousSentenceToSpeak(1));
    EXPECT_EQ("", reader.getPreviousSentenceToSpeak(1));  // nothing earlier
    // The failed step back went to before the first sentence, so one step forward gives the first
    // again and not the second.
    EXPECT_EQ(s1, reader.getNextSentenceToSpeak(1));
    EXPECT_EQ(s2, reader.getNextSentenceToSpeak(1));
    EXPECT_EQ(s2, reader.getNextSentenceToSpeak(0));

    // Each skip restarts the speaker, which asks for the sentence it speaks.
    struct Skip {
        bool forward;
        int count;
        std::string spoken;
    } skips[] = {{true, 0, s3}, {true, 1, " Why?"}, {false, 1, " Why?"}, {false, 2, s4}};
    for (const Skip& skip : skips) {
        SCOPED_TRACE(std::to_string(skip.forward) + " " + std::to_string(skip.count));
        if (skip.forward)
            reader.SkipSpeakingForward(skip.count);
        else
            reader.SkipSpeakingBackward(skip.count);
        EXPECT_EQ(skip.spoken, Current());
    }

    // Paused: empty sentences and no skips until it goes on.
    reader.PauseSpeaking();
    EXPECT_EQ("", reader.getNextSentenceToSpeak(1));
    EXPECT_EQ("", reader.getPreviousSentenceToSpeak(1));
    // Ignored while paused. Had it counted, the reading would go on after " done!" and not with
    // it.
    reader.SkipSpeakingForward(1);
    reader.ContinueSpeaking();
    EXPECT_EQ(s4, Current());
    // No selection: no start, and the reading goes on untouched.
    reader.StartSpeakingSelection();
    EXPECT_EQ(s4, Current());
}

}  // namespace
