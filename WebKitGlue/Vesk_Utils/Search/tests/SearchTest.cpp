// The host's search: books chosen through the library, the sink, scores with notes, orders.
#include <gtest/gtest.h>

#include "ChapterLookup.h"
#include "RmsdkDocument.h"
#include "SearchLibrary.h"
#include "TestSupport.h"
#include "TextPagesSource.h"
#include "VeskU_Search.h"

using namespace QzIndexer;

namespace {

// A library of index files made from page texts, with notes.
class TestLibrary : public SearchLibrary {
  public:
    bool HasProduct(const std::string& ean) override { return paths.count(ean) > 0; }
    std::vector<std::string> ProductEans() override { return order; }
    std::string IndexFilePath(const std::string& ean) override {
        return paths.count(ean) ? paths[ean] : std::string();
    }
    bool GetNotes(const std::string& ean, std::vector<SearchNote>& out) override {
        ++noteReads;
        if (!notesReadable)
            return false;
        out = notes[ean];
        return true;
    }

    void add(const std::string& ean, const std::string& text) {
        auto* source = new TextPagesSource({TextPage{0, text}}, 1);
        RmsdkDocument writer;
        writer.setSourceOpener(
            [source](const std::string&) { return std::unique_ptr<IndexSource>(source); });
        const std::string path = dir + "/" + IndexFileName(ean);
        ASSERT_TRUE(writer.createIndex(path, ean));
        paths[ean] = path;
        order.push_back(ean);
    }

    std::string dir = qztest::MakeTempDir("library");
    std::map<std::string, std::string> paths;
    std::vector<std::string> order;
    std::map<std::string, std::vector<SearchNote>> notes;
    bool notesReadable = true;
    int noteReads = 0;
};

class Sink : public VeskUI_ISearchEventSync {
  public:
    void OnSearchStarted(QzIndexSearch* search) override {
        started.push_back(search);
        if (abort)
            search->m_aborted = true;
    }
    void OnSearchEnded() override { ++ended; }
    std::vector<QzIndexSearch*> started;
    int ended = 0;
    bool abort = false;
};

class Search : public ::testing::Test {
  protected:
    void SetUp() override { SetSearchLibrary(&library); }
    void TearDown() override {
        SetSearchLibrary(nullptr);
        for (auto& entry : out) delete entry.second;
    }

    // One book's results, held as the host holds them.
    VeskU_RefCounted<SortedResults> searchOne(const std::string& ean,
                                              const std::vector<std::string>& terms) {
        EXPECT_TRUE(VeskU_SearchProducts(terms, {ean}, false, nullptr, &sink, out));
        SortedResults* found = out[ean];
        out.erase(ean);
        return VeskU_RefCounted<SortedResults>(found);
    }

    TestLibrary library;
    Sink sink;
    std::map<std::string, SortedResults*> out;
};

TEST_F(Search, BooksComeFromTheLibraryInItsOrder) {
    library.add("b1", "cat one");
    library.add("b2", "dog two");
    library.add("b3", "cat three");
    // Not in the library: false, and the host is not told.
    EXPECT_FALSE(VeskU_SearchProducts({"cat"}, {"nope"}, false, nullptr, &sink, out));
    EXPECT_TRUE(sink.started.empty());
    EXPECT_EQ(0, sink.ended);
    EXPECT_FALSE(VeskU_SearchProducts({"cat"}, {}, false, nullptr, &sink, out));

    std::atomic<bool> cancel(true);
    EXPECT_FALSE(VeskU_SearchProducts({"cat"}, {"b1"}, false, &cancel, &sink, out));
    EXPECT_TRUE(sink.started.empty());

    EXPECT_TRUE(
        VeskU_SearchProducts({"cat"}, {"b3", "nope", "b1", "b2"}, false, nullptr, &sink, out));
    ASSERT_EQ(1u, sink.started.size());
    EXPECT_EQ(1, sink.ended);
    EXPECT_EQ(2u, out.size());
    EXPECT_TRUE(out.count("b1") && out.count("b3"));

    // The host aborts the search it was handed: false.
    sink.abort = true;
    EXPECT_FALSE(VeskU_SearchProducts({"cat"}, {"b1", "b3"}, false, nullptr, &sink, out));
    EXPECT_EQ(2, sink.ended);

    // No library: no book.
    SetSearchLibrary(nullptr);
    EXPECT_FALSE(VeskU_SearchProducts({"cat"}, {"b1"}, false, nullptr, &sink, out));
}

TEST_F(Search, ScoresCountTermsNearnessAndOrder) {
    library.add("near", "alpha x y beta");
    library.add("reversed", "beta x y alpha");
    library.add("one", "alpha only here");
    auto near = searchOne("near", {"alpha", "beta"});
    VeskU_SortSearchResults(near, kSearchResultsSortOrder_Relevance);
    ASSERT_EQ(1u, near->m_results.size());
    EXPECT_DOUBLE_EQ(0.1 + 0.1 + 2.0 / 3.0 + 0.25 + 1.0, near->m_results[0].score());
    EXPECT_TRUE(near->m_scored);
    EXPECT_TRUE(near->m_allScoresEqual);

    auto reversed = searchOne("reversed", {"alpha", "beta"});
    VeskU_SortSearchResults(reversed, kSearchResultsSortOrder_Relevance);
    EXPECT_DOUBLE_EQ(0.1 + 0.1 + 2.0 / 3.0 + 1.0, reversed->m_results[0].score());

    // A window missing a term: its 0.1 becomes 0.1 / (1 + 0.1), below every complete window.
    auto one = searchOne("one", {"alpha", "beta"});
    VeskU_SortSearchResults(one, kSearchResultsSortOrder_Relevance);
    EXPECT_DOUBLE_EQ(0.1 / 1.1, one->m_results[0].score());
    // A single term: every window holds it, scores stay as they are.
    auto alone = searchOne("one", {"alpha"});
    VeskU_SortSearchResults(alone, kSearchResultsSortOrder_Relevance);
    EXPECT_DOUBLE_EQ(0.1 + 1.0, alone->m_results[0].score());
}

// Every window that holds all the words ranks above every window missing one, however often the
// other word stands there and whatever notes lie over it.
TEST_F(Search, WindowsHoldingEveryWordRankFirst) {
    // alpha at words 0 to 29 and 70, beta at 38: the windows of the hits at 0 and 15 hold alpha
    // sixteen times, the one of beta's hit both words, the one of the last alpha only alpha.
    std::string text;
    for (int i = 0; i < 30; ++i) text += "alpha ";
    text += "w w w w w w w w beta";
    for (int i = 0; i < 31; ++i) text += " x";
    text += " alpha";
    for (int i = 0; i < 40; ++i) text += " w";
    library.add("mixed", text);
    library.notes["mixed"] = {{{0.0, 0, 0}, {0.2, 0, 0}, "yellow"},
                              {{0.0, 0, 0}, {0.2, 0, 0}, "blue"}};
    auto results = searchOne("mixed", {"alpha", "beta"});
    VeskU_SortSearchResults(results, kSearchResultsSortOrder_Relevance);
    ASSERT_GE(results->m_results.size(), 3u);
    size_t complete = 0;
    for (size_t i = 0; i < results->m_results.size(); ++i) {
        const std::map<int, TermInfo>& terms = results->m_results[i].terms();
        if (terms.size() == 2) {
            EXPECT_EQ(complete, i) << "a complete window after an incomplete one";
            ++complete;
        }
    }
    EXPECT_GE(complete, 1u);
    EXPECT_GT(results->m_results[0].score(), 1.0);
    EXPECT_LT(results->m_results.back().score(), 1.0);
}

TEST_F(Search, NotesOverAWindowAddTheirScoreAndSpans) {
    library.add("noted", "alpha x y beta and more words after");
    // A note covering the whole book, and one that does not parse (covers nothing).
    library.notes["noted"] = {{{0.0, 0, 0}, {1.0, 0, 0}, "yellow"},
                              {{-1.0, 0, 0}, {-1.0, 0, 0}, "x"}};
    auto results = searchOne("noted", {"alpha", "beta"});
    VeskU_SortSearchResults(results, kSearchResultsSortOrder_Relevance);
    ASSERT_EQ(1u, results->m_results.size());
    const Result& result = results->m_results[0];
    EXPECT_DOUBLE_EQ(0.1 + 0.1 + 2.0 / 3.0 + 0.25 + 1.0 + 15.0, result.score());
    ASSERT_EQ(1u, result.noteSpans().size());
    EXPECT_EQ(0, result.noteSpans()[0].start);
    EXPECT_EQ(result.excerpt().size(), result.noteSpans()[0].end);
    EXPECT_EQ("yellow", result.noteSpans()[0].style);

    // A note from after "alpha" to before "beta": beta's own place is inside (one term of two);
    // the written words count from a quarter of the way to the next word, so the span covers
    // "x y" and ends before the space ahead of "beta".
    library.notes["noted"] = {{result.positionOf(1), result.positionOf(3), "blue"}};
    auto partial = searchOne("noted", {"alpha", "beta"});
    VeskU_SortSearchResults(partial, kSearchResultsSortOrder_Relevance);
    const Result& covered = partial->m_results[0];
    EXPECT_DOUBLE_EQ(0.1 + 0.1 + 2.0 / 3.0 + 0.25 + 1.0 + 10.0 * 1 / 2, covered.score());
    ASSERT_EQ(1u, covered.noteSpans().size());
    const NoteStartStopPair& span = covered.noteSpans()[0];
    EXPECT_EQ(L"alpha x y beta and more words after", covered.excerpt());
    EXPECT_EQ(L"x y", covered.excerpt().substr(span.start, span.end - span.start));

    library.notesReadable = false;
    auto unread = searchOne("noted", {"alpha", "beta"});
    VeskU_SortSearchResults(unread, kSearchResultsSortOrder_Relevance);
    EXPECT_DOUBLE_EQ(0.1 + 0.1 + 2.0 / 3.0 + 0.25 + 1.0, unread->m_results[0].score());
}

TEST_F(Search, SortingScoresOnceAndSortsOnlyOnAChange) {
    // Three hits of "cat", the middle one with "dog" beside it.
    std::string filler;
    for (int i = 0; i < 20; ++i) filler += "pad ";
    library.add("book", "cat " + filler + "cat dog " + filler + "cat");
    auto results = searchOne("book", {"cat", "dog"});
    ASSERT_EQ(3u, results->m_results.size());
    VeskU_SortSearchResults(results, kSearchResultsSortOrder_Relevance);
    EXPECT_EQ(kSearchResultsSortOrder_Relevance, results->m_sortOrder);
    EXPECT_FALSE(results->m_allScoresEqual);
    std::vector<uint32_t> first;
    for (const Result& r : results->m_results) first.push_back(r.firstHitWordIndex());
    EXPECT_EQ(21u, first[0]);

    // The same order again does nothing (not even re-sorting what the host moved).
    std::swap(results->m_results[0], results->m_results[2]);
    VeskU_SortSearchResults(results, kSearchResultsSortOrder_Relevance);
    EXPECT_NE(21u, results->m_results[0].firstHitWordIndex());

    // Switching re-sorts without scoring again.
    results->m_results[1].setScore(100.0);
    VeskU_SortSearchResults(results, kSearchResultsSortOrder_Position);
    std::vector<uint32_t> byPosition;
    for (const Result& r : results->m_results) byPosition.push_back(r.firstHitWordIndex());
    EXPECT_EQ((std::vector<uint32_t>{0, 21, 43}), byPosition);
    VeskU_SortSearchResults(results, kSearchResultsSortOrder_RelevanceThenPosition);
    EXPECT_EQ(100.0, results->m_results[0].score());
    EXPECT_EQ(0, library.noteReads - 1);  // notes read at the first scoring only

    // An order outside 1 to 4 leaves everything as it is.
    VeskU_SortSearchResults(results, static_cast<SearchResultsSortOrder>(9));
    EXPECT_EQ(kSearchResultsSortOrder_RelevanceThenPosition, results->m_sortOrder);
    EXPECT_EQ(100.0, results->m_results[0].score());
}

// Many books' results ordered side by side come out as each ordered alone: scores, notes, order;
// each book's notes read once, on the first scoring only; null and empty sets pass.
TEST_F(Search, SetsOrderedSideBySideEqualThoseOrderedOneByOne) {
    std::vector<std::string> eans;
    for (int b = 0; b < 24; ++b) {
        std::string text;
        for (int i = 0; i < 40 + b * 7; ++i)
            text += i % (3 + b % 5) == 0 ? "cat " : i % 11 == b % 11 ? "dog " : "pad ";
        const std::string ean = "b" + std::to_string(b);
        library.add(ean, text);
        if (b % 3 == 0)
            library.notes[ean] = {{{0.0, 0, 0}, {0.5, 0, 0}, "yellow"}};
        eans.push_back(ean);
    }
    auto searchAll = [&] {
        std::vector<VeskU_RefCounted<SortedResults>> sets;
        EXPECT_TRUE(VeskU_SearchProducts({"cat", "dog"}, eans, false, nullptr, &sink, out));
        for (const std::string& ean : eans) {
            EXPECT_TRUE(out.count(ean)) << ean;
            sets.emplace_back(out[ean]);
            out.erase(ean);
        }
        return sets;
    };
    std::vector<VeskU_RefCounted<SortedResults>> alone = searchAll();
    for (auto& set : alone) VeskU_SortSearchResults(set, kSearchResultsSortOrder_Relevance);
    const int readsAlone = library.noteReads;
    EXPECT_EQ(24, readsAlone);

    std::vector<VeskU_RefCounted<SortedResults>> together = searchAll();
    together.emplace_back(nullptr);
    together.emplace_back(new SortedResults);
    VeskU_SortSearchResultsOf(together, kSearchResultsSortOrder_Relevance);
    EXPECT_EQ(2 * readsAlone, library.noteReads);
    for (size_t b = 0; b < alone.size(); ++b) {
        const std::vector<Result>& want = alone[b]->m_results;
        const std::vector<Result>& got = together[b]->m_results;
        ASSERT_EQ(want.size(), got.size()) << b;
        EXPECT_EQ(kSearchResultsSortOrder_Relevance, together[b]->m_sortOrder);
        EXPECT_EQ(alone[b]->m_allScoresEqual, together[b]->m_allScoresEqual);
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(want[i].score(), got[i].score()) << b << " " << i;
            EXPECT_EQ(want[i].firstHitWordIndex(), got[i].firstHitWordIndex()) << b << " " << i;
            EXPECT_EQ(want[i].noteSpans().size(), got[i].noteSpans().size()) << b << " " << i;
        }
    }
    EXPECT_TRUE(together.back()->m_results.empty());

    // Ordered again in another order: no scoring, so no notes read.
    VeskU_SortSearchResultsOf(together, kSearchResultsSortOrder_Position);
    EXPECT_EQ(2 * readsAlone, library.noteReads);
    for (size_t b = 0; b < alone.size(); ++b) {
        const std::vector<Result>& got = together[b]->m_results;
        for (size_t i = 1; i < got.size(); ++i)
            EXPECT_LE(VeskU_ComparePagePositions(got[i - 1].firstHitPosition(),
                                                 got[i].firstHitPosition()),
                      0)
                << b;
    }
}

TEST_F(Search, HoldersShareAndDeleteOnce) {
    auto* record = new SortedResults;
    {
        VeskU_RefCounted<SortedResults> a(record);
        VeskU_RefCounted<SortedResults> b(a);
        VeskU_RefCounted<SortedResults> c;
        c = b;
        EXPECT_EQ(4, VeskU_RefCounted<SortedResults>::AddRef(record));
        EXPECT_EQ(3, VeskU_RefCounted<SortedResults>::Release(record));
        c = nullptr;
        EXPECT_FALSE(c);
        EXPECT_EQ(record, b.get());
    }
    // Released by the last holder (the sanitizer build checks it went exactly once).
    EXPECT_EQ(0, VeskU_RefCounted<SortedResults>::AddRef(nullptr));
    EXPECT_EQ(0, VeskU_RefCounted<SortedResults>::Release(nullptr));
    SortedResults unheld;
    EXPECT_EQ(0, VeskU_RefCounted<SortedResults>::Release(&unheld));
}

}  // namespace
