// The search over the user's notes, tags and links, on a real store holding notes, highlights
// and links of two books; an open book through the scripted kit.
#include <gtest/gtest.h>

#include <thread>

#include "Librarian.h"
#include "LibraryParams.h"
#include "MarksTestSupport.h"
#include "NoteParams.h"
#include "ObjectTypes.h"
#include "VeskU_DocumentManager.h"
#include "VeskU_PositionData.h"
#include "VeskU_SearchUGC.h"

namespace {

using QzIndexer::HighlightStartStopPair;
using Results = std::map<std::string, std::vector<VeskU_SearchUgcMatchDetails>>;

const char kBookA[] = "9780000000600";
const char kBookB[] = "9780000000617";

// Describes one row for Add. Only the book and the text must be given. A url or linkName that is
// not empty makes Add create a link as well, so a plain note has none.
struct Note {
    Note(std::string book, std::string note, std::string tagText = "",
         std::string styleText = "solid:yellow", std::string address = "", std::string name = "")
        : ean(std::move(book)),
          text(std::move(note)),
          tags(std::move(tagText)),
          style(std::move(styleText)),
          url(std::move(address)),
          linkName(std::move(name)) {}
    std::string ean, text, tags, style, url;
    std::string linkName;  // a position-data or link-info string
};

// The span runs half a page from the given page, and the string after it is page + 1:
// positionData(3) covers 3.0 to 3.5 with "4". Tests pass the result as linkName, so a note's
// position travels in the name field of its link.
std::string positionData(double page) {
    return VeskU_UpdateOrCreatePositionDataString(
        "", dpdoc::PagePosition{page, 0, 0}, dpdoc::PagePosition{page + 0.5, 0, 0},
        std::to_string(static_cast<int>(page) + 1), "Chapter");
}

// Leaves termIndex out, so expected places can be written as bare (start, end) pairs; tests that
// care about the term check termIndex themselves.
std::vector<std::pair<int, int>> pairsOf(const std::vector<HighlightStartStopPair>& pairs) {
    std::vector<std::pair<int, int>> out;
    for (const HighlightStartStopPair& pair : pairs) out.emplace_back(pair.start, pair.end);
    return out;
}

class SearchUgc : public gluetest::FakeKitTest {
  protected:
    // Writes the row through the client objects and flushes before returning, so the note is
    // stored before the caller searches. The returned id lets a test reach the same row again, as
    // the removal test does.
    std::string Add(const Note& note) {
        QZClient::Annotation row{std::string()};
        row.setEan(note.ean);
        row[QZClient::AnnotationParams::note] = note.text;
        row[QZClient::AnnotationParams::tags] = note.tags;
        row[QZClient::AnnotationParams::style] = note.style;
        if (!note.url.empty() || !note.linkName.empty()) {
            QZClient::Link link = row.link();
            link[QZClient::LinkParams::url] = note.url;
            link[QZClient::LinkParams::name] = note.linkName;
        }
        markstest::Flush();
        return row.GetID();
    }
    // Starts from an empty map on each call, since VeskU_SearchUGC appends to what it is given. It
    // passes false for useOpenDocuments, so notes come as stored; tests of open books or of a map
    // already filled call VeskU_SearchUGC directly.
    Results Search(
        const std::vector<std::string>& terms, bool phrase = false,
        const std::vector<std::string>& eans = {}, const std::vector<std::string>& styles = {},
        QzIndexer::SearchResultsSortOrder order = QzIndexer::kSearchResultsSortOrder_Relevance) {
        Results out;
        VeskU_SearchUGC(terms, eans, styles, order, false, phrase, out);
        return out;
    }
    // The one match of the search.
    const VeskU_SearchUgcMatchDetails& Only(const Results& results) {
        // Static because the function returns a reference, which must outlive the call. The score
        // of -1 matches no expected score. On success the reference points into results, so the
        // caller has to keep that map alive while using it.
        static const VeskU_SearchUgcMatchDetails none({}, VeskU_AnnotationItem(), -1);
        if (results.size() != 1 || results.begin()->second.size() != 1) {
            ADD_FAILURE() << "not one match";
            return none;
        }
        return results.begin()->second.front();
    }
};

TEST_F(SearchUgc, FindTermInStringIgnoresCaseAndDoesNotOverlap) {
    struct Case {
        const char* term;
        const char* text;
        std::vector<std::pair<int, int>> pairs;
    };
    // In "aaaaa" the search for "aa" resumes at 2 after the match at 0 to 2, finds 2 to 4, and the
    // last letter is too little for a third. In "café é" byte offsets would put the second é at 6,
    // while character offsets give 5. An empty term or an empty text matches nothing.
    const Case cases[] = {
        {"cat", "Concatenate", {{3, 6}}},
        {"CAT", "cat and Cat", {{0, 3}, {8, 11}}},
        {"aa", "aaaaa", {{0, 2}, {2, 4}}},
        {"é", "café é", {{3, 4}, {5, 6}}},  // offsets in characters, not bytes
        // Every letter is lower-cased, not only A to Z.
        {"\u00E9cole", "\u00C9cole normale", {{0, 5}}},
        {"\u00C9COLE", "une \u00E9cole", {{4, 9}}},
        {"\u03C3\u03BF\u03C6\u03AF\u03B1", "\u03A3\u039F\u03A6\u038A\u0391", {{0, 5}}},
        {"\u03A3\u039F\u03A6\u038A\u0391", "\u03C3\u03BF\u03C6\u03AF\u03B1!", {{0, 5}}},
        {"dog", "cat", {}},
        {"", "cat", {}},
        {"cat", "", {}},
    };
    for (const Case& c : cases) {
        std::vector<HighlightStartStopPair> pairs;
        // The answer has to agree with whether pairs were appended, which holds here because these
        // texts are short enough for 16-bit offsets. The 4 is an arbitrary index that must come
        // back in each pair.
        EXPECT_EQ(!c.pairs.empty(), FindTermInString(c.term, c.text, &pairs, 4)) << c.term;
        EXPECT_EQ(c.pairs, pairsOf(pairs)) << c.term << " in " << c.text;
        for (const HighlightStartStopPair& pair : pairs) EXPECT_EQ(4, pair.termIndex);
    }
}

TEST_F(SearchUgc, AMatchPastSixteenBitOffsetsAddsNothing) {
    // The second "cat" starts at 4 + 70000 + 1 = 70005, above 65535. It still makes the answer
    // true, but only the first occurrence yields a pair.
    const std::string text = "cat " + std::string(70000, 'x') + " cat";
    std::vector<HighlightStartStopPair> pairs;
    EXPECT_TRUE(FindTermInString("cat", text, &pairs, 0));
    EXPECT_EQ((std::vector<std::pair<int, int>>{{0, 3}}), pairsOf(pairs));

    Add(Note{kBookA, text});
    Add(Note{kBookB, std::string(70000, 'x') + " far"});
    const Results results = Search({"cat"});
    // Score follows the pairs kept, not the occurrences: the far "cat" adds no weight, so the note
    // scores 1.0 instead of 2.0.
    EXPECT_DOUBLE_EQ(1.0, Only(results).m_score);
    // The one "far" starts at 70001, so no pair can be kept and the note is left out of the
    // results, although FindTermInString answers true for such a text.
    EXPECT_TRUE(Search({"far"}).empty());
}

TEST_F(SearchUgc, AddStartStopPairsSkipsStartsAlreadyThere) {
    std::vector<HighlightStartStopPair> into{{3, 7, 0}};
    // (3, 6) is dropped because start 3 is taken, even though its end differs from 7. (9, 12) goes
    // in and then blocks (9, 11), so a source is also checked against its own earlier pairs. Two
    // of the four are added.
    EXPECT_EQ(2u, AddStartStopPairs(into, {{3, 6, 1}, {9, 12, 1}, {9, 11, 1}, {20, 23, 1}}));
    EXPECT_EQ((std::vector<std::pair<int, int>>{{3, 7}, {9, 12}, {20, 23}}), pairsOf(into));
}

TEST_F(SearchUgc, ScoresCountNewPlacesOnly) {
    struct Case {
        std::vector<std::string> terms;
        const char* text;
        double score;
        std::vector<std::pair<int, int>> pairs;
    };
    // The last case adds up as 1.0 for "running" at 0, nothing for the stem "run" at 0, whose
    // start is taken, and 0.9 each for "run" at 14 and 24: 2.8.
    const Case cases[] = {
        {{"cat"}, "Concatenate", 1.0, {{3, 6}}},
        {{"cat"}, "a cat and a cat", 2.0, {{2, 5}, {12, 15}}},
        // cats' stem and cat start where cats does: nothing more.
        {{"cats", "cat"}, "two cats", 1.0, {{4, 8}}},
        // running's stem at running's place adds nothing; elsewhere 0.9 a place.
        {{"running"}, "running", 1.0, {{0, 7}}},
        {{"running"}, "running late, run home, run", 2.8, {{0, 7}, {14, 17}, {24, 27}}},
    };
    int book = 0;
    for (const Case& c : cases) {
        // Each case a book of its own; the search adds the stems at 0.9.
        const std::string ean = "97800000011" + std::to_string(10 + book++);
        Add(Note{ean, c.text});
        // Limited to this case's book, since the notes of earlier cases stay in the store and some
        // hold the same words.
        const Results results = Search(c.terms, false, {ean});
        const VeskU_SearchUgcMatchDetails& found = Only(results);
        // Compared with a tolerance because 0.9 has no exact binary form, so the sum 1.0 + 0.9 +
        // 0.9 may differ from 2.8 in the last digits.
        EXPECT_NEAR(c.score, found.m_score, 1e-9) << c.text;
        ASSERT_EQ(1u, found.m_matches.size()) << c.text;
        EXPECT_EQ(c.pairs, pairsOf(found.m_matches.at("annotationText"))) << c.text;
    }
    // One term on its own, at its weight.
    VeskU_UgcMatches matches;
    double score = 0;
    const std::map<std::string, std::string> fields{{"annotationText", "cat cat"},
                                                    {"linkUrl", "cat"}};
    // Four new matches at 0.5 each make 2.0: two in annotationText, one in linkUrl and one in the
    // tag "cat". The tag "dog" adds nothing. Matches then has three keys, one of them "tag".
    SearchUGCForOneTerm("cat", 2, fields, {"cat", "dog"}, score, matches, 0.5);
    EXPECT_DOUBLE_EQ(2.0, score);
    EXPECT_EQ(3u, matches.size());
}

TEST_F(SearchUgc, TagsAreSplitAtCommas) {
    // Splits into "red", " blue", an empty piece and "green". Dropping the empty one before
    // counting gives the indices 0, 1 and 2, so a tag index counts kept tags, not commas.
    Add(Note{kBookA, "", "red, blue,,green"});
    const Results results = Search({"blue", "GREEN"});
    const VeskU_SearchUgcMatchDetails& found = Only(results);
    ASSERT_EQ(1u, found.m_matches.count("tag"));
    const std::vector<HighlightStartStopPair>& tags = found.m_matches.at("tag");
    // A tag match records which tag matched, not where in it, so each matching tag gives one pair
    // with a fixed end. Each of the two terms hits one tag at weight 1.0, hence the score of 2.0
    // below.
    ASSERT_EQ(2u, tags.size());
    EXPECT_EQ(1, tags[0].start);  // " blue", the second tag
    EXPECT_EQ(0xFFFF, tags[0].end);
    EXPECT_EQ(0, tags[0].termIndex);
    EXPECT_EQ(2, tags[1].start);  // the empty piece is skipped
    EXPECT_EQ(1, tags[1].termIndex);
    EXPECT_DOUBLE_EQ(2.0, found.m_score);
}

TEST_F(SearchUgc, LinksGiveUrlTitleAndDescription) {
    Add(Note{kBookA, "", "", "solid:yellow", "https://example.org/Zebra",
             R"({"title":"Striped horses","description":"On zebra crossings"})"});
    Add(Note{kBookB, "", "", "solid:yellow", "https://example.org/other",
             R"({"title":"zebra" broken)"});
    const Results results = Search({"zebra"});
    // The second book's link has "zebra" in its name string, but that string does not parse, so
    // its title is not searched, and its url lacks the word. That leaves the first book alone.
    ASSERT_EQ(1u, results.size());
    const VeskU_SearchUgcMatchDetails& found = Only(results);
    EXPECT_EQ(kBookA, results.begin()->first);
    // The url is searched whole, scheme and host included: the path's last word starts at 20, and
    // its capital Z matches the lower-case term.
    EXPECT_EQ((std::vector<std::pair<int, int>>{{20, 25}}), pairsOf(found.m_matches.at("linkUrl")));
    EXPECT_EQ((std::vector<std::pair<int, int>>{{3, 8}}),
              pairsOf(found.m_matches.at("linkDescription")));
    EXPECT_EQ(0u, found.m_matches.count("linkTitle"));
    // The word stands in the title alone, so this match shows that the title is searched; the
    // search above matched only url and description.
    EXPECT_EQ(1u, Search({"striped"}).size());
    // A link name that does not parse has neither title nor description; the url still counts.
    EXPECT_EQ(1u, Search({"other"}).size());
}

TEST_F(SearchUgc, FiltersByBookStyleAndRemoval) {
    Add(Note{kBookA, "fox one", "", "solid:yellow"});
    // Written in mixed case and with a colour after the colon, so the filter "underline" below has
    // to match regardless of case and without naming the colour.
    Add(Note{kBookB, "fox two", "", "UnderLine:00FF00"});
    const std::string removed = Add(Note{kBookB, "fox three", "", "underline:FF0000"});
    {
        // The guard lives in its own block, so it is destroyed before the flush that follows.
        QZInternal::Librarian::LibrarianAutoLockAndTransaction guard(true, true);
        guard.getLib().markDeleted(QZClient::ObjectTypes::Annotation, removed, true);
    }
    markstest::Flush();

    Results all = Search({"fox"});
    // The sizes are asserted before any subscript, because operator[] on a map inserts an empty
    // entry for a book that is not there and would change the count.
    ASSERT_EQ(2u, all.size());
    EXPECT_EQ(1u, all[kBookA].size());
    // Two notes of this book hold "fox", but the one marked deleted is not returned.
    EXPECT_EQ(1u, all[kBookB].size());
    EXPECT_EQ("fox two", all[kBookB][0].m_annotation.getNote());

    Results underline = Search({"fox"}, false, {}, {"underline"});
    ASSERT_EQ(1u, underline.size());
    EXPECT_EQ(1u, underline.count(kBookB));

    Results one = Search({"fox"}, false, {kBookA, "9780000000999"});
    // The second EAN asked for has no notes; it adds no empty entry to the map.
    ASSERT_EQ(1u, one.size());
    EXPECT_EQ("fox one", one[kBookA][0].m_annotation.getNote());
}

TEST_F(SearchUgc, PhraseModeSearchesTheTermsAsOne) {
    Add(Note{kBookA, "a big dog barks"});
    Add(Note{kBookA, "big and dog apart"});
    Add(Note{kBookB, "", "my big dog"});
    // The terms are joined with one space into "big dog", found at 2 to 9 in the first note. The
    // second note holds both words but not side by side, and in the third the phrase lies inside a
    // single tag.
    Results results = Search({"big", "dog"}, true);
    ASSERT_EQ(2u, results.size());
    ASSERT_EQ(1u, results[kBookA].size());
    EXPECT_EQ((std::vector<std::pair<int, int>>{{2, 9}}),
              pairsOf(results[kBookA][0].m_matches.at("annotationText")));
    EXPECT_EQ(1u, results[kBookB][0].m_matches.count("tag"));
    // Outside phrase mode both notes of the first book match.
    EXPECT_EQ(2u, Search({"big", "dog"})[kBookA].size());
    // Phrase mode adds no stems: dogs' stem dog would match.
    EXPECT_TRUE(Search({"big", "dogs"}, true).empty());
}

TEST_F(SearchUgc, OrdersWithTiesKeepingTheOrderRead) {
    // Scores 2, 1, 2, 1 at pages 3, 1, 1, 3; read in that order.
    const std::vector<std::string> ids = {
        Add(Note{kBookA, "ant ant", "", "solid:1", "", positionData(3)}),
        Add(Note{kBookA, "ant", "", "solid:2", "", positionData(1)}),
        Add(Note{kBookA, "ant ant", "", "solid:3", "", positionData(1)}),
        Add(Note{kBookA, "ant", "", "solid:4", "", positionData(3)}),
    };
    // Gives the order as a string of note numbers: each style is "solid:" plus one digit, and
    // substr(6) leaves the digit.
    auto order = [this](QzIndexer::SearchResultsSortOrder sortOrder) {
        Results out;
        VeskU_SearchUGC({"ant"}, {}, {}, sortOrder, false, false, out);
        std::string styles;
        for (const auto& found : out[kBookA]) styles += found.m_annotation.getStyle().substr(6);
        return styles;
    };
    // The order in which the store hands out the notes is not assumed but measured, with an order
    // that sorts nothing. Expected results with ties are built from it.
    const std::string read = order(QzIndexer::kSearchResultsSortOrder_None);
    ASSERT_EQ(4u, read.size());
    // Keeps the characters of read that occur in want, in read's order. If read were "2143",
    // rank("13") would give "13" and rank("24") would give "24"; if it were "4321", they would
    // give "31" and "42".
    auto rank = [&read](const std::string& want) {
        // Among equal elements the order read decides.
        std::string out;
        for (char c : read)
            if (want.find(c) != std::string::npos)
                out += c;
        return out;
    };
    EXPECT_EQ(rank("13") + rank("24"), order(QzIndexer::kSearchResultsSortOrder_Relevance));
    EXPECT_EQ(rank("23") + rank("14"), order(QzIndexer::kSearchResultsSortOrder_Position));
    // No ties are left once both keys count, so the string is fixed. Score first: 3 and 1 score 2,
    // with 3 on the earlier page, then 2 before 4 likewise. Position first: 3 and 2 share page 1,
    // where 3 scores higher, then 1 before 4 on page 3.
    EXPECT_EQ("3124", order(QzIndexer::kSearchResultsSortOrder_RelevanceThenPosition));
    EXPECT_EQ("3214", order(QzIndexer::kSearchResultsSortOrder_PositionThenRelevance));
    EXPECT_EQ(read, order(static_cast<QzIndexer::SearchResultsSortOrder>(7)));
    // The call with order 7 began no sort, so the variable still holds the order of the call
    // before it.
    EXPECT_EQ(QzIndexer::kSearchResultsSortOrder_PositionThenRelevance, g_ugcSearchSortOrder);
}

TEST_F(SearchUgc, EntriesAlreadyInTheOutputAreSortedToo) {
    Add(Note{kBookA, "owl owl owl"});
    Results out;
    // This book gets no match from the search, yet its two entries, put in with the lower score
    // first, must come out reordered. The other book's old entry of 1.0 must end up behind the new
    // note's 3.0.
    out[kBookB].emplace_back(VeskU_UgcMatches{}, VeskU_AnnotationItem(), 0.5);
    out[kBookB].emplace_back(VeskU_UgcMatches{}, VeskU_AnnotationItem(), 4.0);
    out[kBookA].emplace_back(VeskU_UgcMatches{}, VeskU_AnnotationItem(), 1.0);
    VeskU_SearchUGC({"owl"}, {}, {}, QzIndexer::kSearchResultsSortOrder_Relevance, false, false,
                    out);
    ASSERT_EQ(2u, out[kBookA].size());
    EXPECT_DOUBLE_EQ(3.0, out[kBookA][0].m_score);
    EXPECT_DOUBLE_EQ(1.0, out[kBookA][1].m_score);
    EXPECT_DOUBLE_EQ(4.0, out[kBookB][0].m_score);
    // Nothing found: what is there is still sorted.
    VeskU_SearchUGC({"none"}, {}, {}, QzIndexer::kSearchResultsSortOrder_Position, false, false,
                    out);
    // A search without matches neither removes nor adds entries.
    EXPECT_EQ(2u, out[kBookB].size());
}

TEST_F(SearchUgc, AnOpenBookGivesItsNewerCopy) {
    markstest::AddLibraryProduct(kBookA, BookFile("u.epub", markstest::FivePages()));
    const std::string id = markstest::AddStoredNote(
        kBookA,
        {std::to_string(markstest::PageStart(3)), std::to_string(markstest::PageStart(3) + 5), ""});
    // Sets the text through a second object made from the id, so the stored row is changed before
    // the book is opened.
    QZClient::Annotation{id}[QZClient::AnnotationParams::note] = "heron";
    markstest::Flush();

    gluetest::RecordingReader reader;
    ReturnCode result(kReturnCode_OK, "", 0);
    // The reader's address identifies who holds the document; the release below has to name the
    // same book and reader.
    reader.document = VeskU_DocumentManager::GetDocument(kBookA, &reader, "", false, result);
    ASSERT_TRUE(reader.document) << result.GetDescriptiveError();

    Results stored, open;
    VeskU_SearchUGC({"heron"}, {}, {}, QzIndexer::kSearchResultsSortOrder_Relevance, false, false,
                    stored);
    VeskU_SearchUGC({"heron"}, {}, {}, QzIndexer::kSearchResultsSortOrder_Relevance, true, false,
                    open);
    // Released before the assertions, because a failing ASSERT returns from the test at once and
    // would leave the book open.
    VeskU_DocumentManager::ReleaseDocument(kBookA, &reader);
    ASSERT_EQ(1u, stored[kBookA].size());
    ASSERT_EQ(1u, open[kBookA].size());
    // The index tells the two copies apart: -1 for the one read from the store, 0 for the one the
    // open book holds. The equal id shows that both are the same note.
    EXPECT_EQ(-1, stored[kBookA][0].m_annotation.m_index);
    EXPECT_EQ(0, open[kBookA][0].m_annotation.m_index);
    EXPECT_EQ("2", open[kBookA][0].m_annotation.m_pageName);
    EXPECT_EQ(id, open[kBookA][0].m_annotation.GetID());
}

TEST_F(SearchUgc, TwoThreadsSortInTwoOrders) {
    // The texts hold "bbbb" one to five times without overlap, so scores repeat across the 40
    // notes. The pages run from 40 down to 1 without repeats, so position order is the reverse of
    // the order of adding.
    for (int k = 0; k < 40; ++k) {
        Add(Note{kBookA, std::string(static_cast<size_t>(k % 5 + 1) * 4, 'b'), "", "solid:x", "",
                 positionData(40 - k)});
    }
    auto run = [](QzIndexer::SearchResultsSortOrder order, Results& out) {
        for (int round = 0; round < 5; ++round) {
            // The search appends, so without the clear five rounds would pile up 200 entries
            // instead of 40.
            out.clear();
            VeskU_SearchUGC({"bbbb"}, {}, {}, order, false, false, out);
        }
    };
    Results byScore, byPlace;
    // The two threads share the store and g_ugcSearchSortOrder but fill separate maps. std::ref is
    // needed because std::thread copies its arguments, and a copy would not bind to the lambda's
    // Results&.
    std::thread one(run, QzIndexer::kSearchResultsSortOrder_Relevance, std::ref(byScore));
    std::thread two(run, QzIndexer::kSearchResultsSortOrder_Position, std::ref(byPlace));
    // Both joins come before the maps are read, so the checks below do not race with the searches.
    one.join();
    two.join();
    ASSERT_EQ(40u, byScore[kBookA].size());
    ASSERT_EQ(40u, byPlace[kBookA].size());
    for (size_t k = 1; k < 40; ++k) {
        // Scores repeat, so neighbours may be equal here, while the distinct pages allow a strict
        // comparison in the next check.
        EXPECT_GE(byScore[kBookA][k - 1].m_score, byScore[kBookA][k].m_score);
        EXPECT_LT(byPlace[kBookA][k - 1].m_annotation.m_startPosition.p,
                  byPlace[kBookA][k].m_annotation.m_startPosition.p);
    }
}

}  // namespace
