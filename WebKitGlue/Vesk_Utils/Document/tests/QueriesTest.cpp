// Document queries over the scripted kit: contents, chapters, pages, text and locations.
#include <gtest/gtest.h>

#include <memory>

#include "GlueTestSupport.h"
#include "LogCapture.h"
#include "VeskU_Document.h"

namespace {

// Caret offsets of each page's start in the fake kit's joined text ("\n" between pages).
std::vector<int64_t> pageStarts(const std::vector<std::string>& pages) {
    std::vector<int64_t> starts;
    int64_t at = 0;
    for (const std::string& page : pages) {
        starts.push_back(at);
        // One more for the newline between pages. Byte sizes work as offsets because these pages
        // are plain ASCII. The fixture's book gives 0, 14, 32, 50, 250 and 269.
        at += static_cast<int64_t>(page.size()) + 1;
    }
    return starts;
}

// Opens one scripted book of six pages and five contents entries straight from its path, with no
// library product and no reader. Tests name places as offsets from the page starts in s, turned
// into kit locations by At or into numbers by PositionAt.
class Queries : public gluetest::FakeKitTest {
  protected:
    void SetUp() override {
        gluetest::FakeKitTest::SetUp();
        m_book.pages = {"Front matter.",       "Chapter one text.",  "Chapter two text.",
                        std::string(199, 'x'), "Chapter four text.", "The end."};
        // As many names as pages, all empty, so that the glue has to fall back on page numbers.
        m_book.pageNames = std::vector<std::string>(m_book.pages.size());
        s = pageStarts(m_book.pages);
        // p of "Three" is 3 + 1/200 = 3.005, of "ThreeB" 3 + 100/200 = 3.5.
        m_book.toc = {{1, "One", s[1]},
                      {1, "Two", s[2]},
                      {1, "Three", s[3] + 1},
                      {1, "ThreeB", s[3] + 100},
                      {1, "Four", s[4]}};
        ReturnCode result(kReturnCode_OK, "", 0);
        m_document.reset(VeskU_Document::CreateFromPath(BookFile("q.epub", m_book), false, result));
        // A fatal failure in SetUp makes gtest skip the test body, so the tests can use the
        // document unchecked.
        ASSERT_TRUE(m_document);
    }

    // The offset must lie in the book, as callers use the result without a check.
    dp::ref<dpdoc::Location> At(int64_t offset) {
        return m_document->getLocationFromBookmark(std::to_string(offset));
    }
    dpdoc::PagePosition PositionAt(int64_t offset) {
        dpdoc::PagePosition position{};
        At(offset)->getPagePositionEx(&position);
        return position;
    }

    dpfake::Book m_book;
    std::vector<int64_t> s;
    std::unique_ptr<VeskU_Document> m_document;
};

TEST_F(Queries, ChapterOfAPagePositionSnapsEntriesToTheirPageStart) {
    ASSERT_EQ(5, m_document->GetChapterCount());
    ASSERT_DOUBLE_EQ(3.005, m_document->GetTOC()[2].m_pagePosition.p);
    // A value the query would not return, so an untouched output can be told from a written one.
    int number = -7;
    EXPECT_EQ("", m_document->GetChapterInfoFromPagePosition({0.5, 0, 0}, &number));
    EXPECT_EQ(-7, number);  // left at the caller's value
    // 3.0 lies before the entry at 3.005, yet it belongs to "Three", as that entry counts from the
    // start of its page. The number is one-based, the index of the same chapter being 2.
    EXPECT_EQ("Three", m_document->GetChapterInfoFromPagePosition({3.0, 0, 0}, &number));
    EXPECT_EQ(3, number);
    // "ThreeB", on the same page, keeps its own place at 3.5, so 3.49 is still "Three". The number
    // pointer may be null.
    EXPECT_EQ("Three", m_document->GetChapterInfoFromPagePosition({3.49, 0, 0}, nullptr));
    EXPECT_EQ("ThreeB",
              m_document->GetChapterInfoFromPagePosition(PositionAt(s[3] + 100), &number));
    EXPECT_EQ(4, number);
    EXPECT_EQ(-1, m_document->GetChapterIndexFromPagePosition({0.9, 0, 0}));
    EXPECT_EQ(2, m_document->GetChapterIndexFromPagePosition({3.0, 0, 0}));

    const std::vector<VeskU_PageInfo>& pages = m_document->GetPageInfos();
    ASSERT_EQ(6u, pages.size());
    // The first page comes before every entry, so it has no chapter: -1 and an empty name.
    EXPECT_EQ(-1, pages[0].m_chapterNumber);
    EXPECT_EQ("", pages[0].m_chapterName);
    // A page takes the chapter found at its start, so page index 3 is "Three" although "ThreeB"
    // begins halfway down.
    EXPECT_EQ(3, pages[3].m_chapterNumber);
    EXPECT_EQ("Three", pages[3].m_chapterName);
    EXPECT_EQ(6, pages[5].m_pageNumber);
}

TEST_F(Queries, ChapterAtALocationByTheKitsComparison) {
    std::string title = "unchanged";
    EXPECT_EQ(-1, m_document->GetChapterIndexAtLocation(At(0), &title));
    EXPECT_EQ("unchanged", title);
    EXPECT_EQ(2, m_document->GetChapterTitleAtLocation(At(s[3] + 1), title));
    EXPECT_EQ("Three", title);
    // The start of the page is one character before "Three", and locations are not moved to page
    // starts, so the answer is still "Two" at index 1.
    EXPECT_EQ(1, m_document->GetChapterIndexAtLocation(At(s[3]), nullptr));
    // The last chapter runs on to the end of the book.
    EXPECT_EQ(4, m_document->GetChapterIndexAtLocation(At(s[5] + 3), nullptr));
}

TEST_F(Queries, TocInformationTakesTheNearestEntryAtOrBefore) {
    VeskU_BookLocationItem out;
    ASSERT_TRUE(m_document->GetTocInformationAtLocation(dpdoc::PagePosition{3.0, 0, 0}, out));
    EXPECT_EQ("Two", out.m_title);  // "Three" stands later on the same page
    // Offset 120 of this page is p 3.6, past "ThreeB" at 3.5.
    ASSERT_TRUE(m_document->GetTocInformationAtLocation(At(s[3] + 120), out));
    EXPECT_EQ("ThreeB", out.m_title);
    EXPECT_FALSE(m_document->GetTocInformationAtLocation(dpdoc::PagePosition{0.5, 0, 0}, out));
    // Far beyond the six pages the query fails instead of giving the last entry.
    EXPECT_FALSE(
        m_document->GetTocInformationAtLocation(dpdoc::PagePosition{2000004.0, 0, 0}, out));
}

TEST_F(Queries, ChaptersBetweenTwoLocations) {
    std::vector<int> out;
    // No chapter begins between the two places, so the one that contains them is given.
    m_document->GetChaptersThatFallBetweenLocations(At(s[1] + 1), At(s[1] + 5), out);
    EXPECT_EQ(std::vector<int>{0}, out);
    out.clear();
    // "Three" and "ThreeB" begin inside the range and are listed last first. "Two", where the
    // range starts, is left out because it began earlier.
    m_document->GetChaptersThatFallBetweenLocations(At(s[2] + 3), At(s[3] + 150), out);
    EXPECT_EQ((std::vector<int>{3, 2}), out);
    out.clear();
    m_document->GetChaptersThatFallBetweenLocations(At(s[2]), At(s[5]), out);
    EXPECT_EQ((std::vector<int>{4, 3, 2, 1}), out);  // one beginning exactly at A counts

    std::vector<VeskU_BookLocationItem> copy, sorted;
    // The first list keeps the order of the contents; the second runs from the end of the book to
    // its beginning.
    m_document->GetTOCSortedByPosition(copy, sorted);
    ASSERT_EQ(5u, sorted.size());
    EXPECT_EQ("Four", sorted.front().m_title);
    EXPECT_EQ("One", sorted.back().m_title);
    EXPECT_EQ("One", copy.front().m_title);
}

TEST_F(Queries, PageNamesFallBackToTheNumber) {
    // p 0.7 lies on page index 0, which is shown as "1".
    EXPECT_EQ("1", m_document->GetPageName(dpdoc::PagePosition{0.7, 0, 0}));
    EXPECT_EQ("4", m_document->GetPageName(dpdoc::PagePosition{3.0, 0, 0}));
    EXPECT_EQ("", m_document->GetPageName(3.0));  // the kit's own answer
    EXPECT_EQ(6, m_document->GetPageCount());
    std::vector<std::string> chapters, pages;
    m_document->GetChapterAndPageNames(chapters, pages);
    EXPECT_EQ((std::vector<std::string>{"One", "Two", "Three", "ThreeB", "Four"}), chapters);
    EXPECT_EQ(6u, pages.size());
}

TEST_F(Queries, LocationStringsThatDoNotResolveCompareEqual) {
    EXPECT_LT(m_document->CompareLocationStrings("0", "5"), 0);
    EXPECT_GT(m_document->CompareLocationStrings("5", "0"), 0);
    EXPECT_EQ(0, m_document->CompareLocationStrings("5", "5"));
    // A string of another engine, like the empty one below, has no place in this book, so a 0 here
    // does not mean the same place.
    EXPECT_EQ(0, m_document->CompareLocationStrings("qzk1|e|9|9|0|x.xhtml", "5"));
    EXPECT_EQ(0, m_document->CompareLocationStrings("5", ""));
    EXPECT_FALSE(m_document->getLocationFromBookmark(std::string("not a location")));
    dp::ref<dpdoc::Location> copy = m_document->CopyLocation(At(s[2] + 4));
    ASSERT_TRUE(copy);
    // The copy is a location of its own that stands at the same place and gives the same bookmark,
    // offset 32 + 4 = 36.
    EXPECT_EQ(0, copy->compare(At(s[2] + 4)));
    EXPECT_EQ(std::to_string(s[2] + 4), copy->getBookmark().str());
}

TEST_F(Queries, TextIsCutAfterTheLastWholeCharacter) {
    dpfake::Book book;
    book.pages = {
        "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"
        "b"};  // 1 + 2 + 3 + 4 + 1 bytes
    ReturnCode result(kReturnCode_OK, "", 0);
    std::unique_ptr<VeskU_Document> document(
        VeskU_Document::CreateFromPath(BookFile("utf8.epub", book), true, result));
    ASSERT_TRUE(document);
    const std::string all = book.pages[0];
    // Pairs of a byte limit and the bytes kept. Characters end at bytes 1, 3, 6, 10 and 11, so a
    // limit of 5 would split the third and falls back to 3. A limit of 0 means none, and one past
    // the end changes nothing.
    const std::pair<size_t, size_t> cases[] = {{1, 1}, {2, 1},   {3, 3},   {5, 3},  {6, 6},
                                               {9, 6}, {10, 10}, {11, 11}, {0, 11}, {99, 11}};
    for (const auto& c : cases) {
        std::string out;
        // Bookmarks count characters while the limit counts bytes: 0 to 5 spans all five
        // characters, which take 11 bytes.
        document->GetUtf8TextBetweenLocations(document->getLocationFromBookmark(std::string("0")),
                                              document->getLocationFromBookmark(std::string("5")),
                                              out, c.first);
        EXPECT_EQ(all.substr(0, c.second), out) << "limit " << c.first;
    }
}

class Contents : public gluetest::FakeKitTest {};

TEST_F(Contents, EntriesWithoutLocationAddNothingButTheirChildrenCount) {
    dpfake::Book book;
    book.pages = {"One two three four five six seven eight."};
    // "B" has the offset -1 and so no location, while its children "C" and "D" have one.
    book.toc = {{1, "A", 0}, {2, "B", -1}, {3, "C", 4}, {3, "D", 8}, {1, "E", 14}};
    ReturnCode result(kReturnCode_OK, "", 0);
    std::unique_ptr<VeskU_Document> document(
        VeskU_Document::CreateFromPath(BookFile("c.epub", book), false, result));
    ASSERT_TRUE(document);
    const std::vector<VeskU_BookLocationItem>& toc = document->GetTOC();
    ASSERT_EQ(4u, toc.size());
    // The children keep level 3 although their parent is missing, and the indexes run on without a
    // gap: "C" is 1.
    const std::pair<const char*, int> expected[] = {{"A", 1}, {"C", 3}, {"D", 3}, {"E", 1}};
    for (size_t i = 0; i < toc.size(); ++i) {
        EXPECT_EQ(expected[i].first, toc[i].m_title);
        EXPECT_EQ(expected[i].second, toc[i].m_level);
        EXPECT_EQ(static_cast<int>(i), toc[i].m_index);
    }
}

TEST_F(Contents, AHostileContentsTreeIsCutToItsBounds) {
    dpfake::Book book;
    book.pages = {"Deep."};
    // A single chain, with each entry the child of the one before it, 1,000 levels deep.
    for (int level = 1; level <= 1000; ++level) book.toc.push_back({level, "x", 0});
    ReturnCode result(kReturnCode_OK, "", 0);
    // Has to exist before the document is opened, as the contents are read and the message logged
    // during that call.
    qztest::LogCapture log;
    std::unique_ptr<VeskU_Document> document(
        VeskU_Document::CreateFromPath(BookFile("deep.epub", book), false, result));
    ASSERT_TRUE(document);
    // The chain has one entry per level, so the first 256 are kept and the other 744 dropped, with
    // one message for the whole cut.
    EXPECT_EQ(256u, document->GetTOC().size());
    EXPECT_EQ(1u, log.matching("nested or long beyond reason").size());
}

TEST_F(Contents, WithoutContentsEveryPageHasNoChapter) {
    dpfake::Book book;
    book.pages = {"a", "b", "c"};
    ReturnCode result(kReturnCode_OK, "", 0);
    std::unique_ptr<VeskU_Document> document(
        VeskU_Document::CreateFromPath(BookFile("none.pdf", book), false, result));
    ASSERT_TRUE(document);
    EXPECT_TRUE(document->GetTOC().empty());
    // Pages are listed even when there are no chapters to assign to them.
    ASSERT_EQ(3u, document->GetPageInfos().size());
    for (const VeskU_PageInfo& page : document->GetPageInfos()) EXPECT_EQ(-1, page.m_chapterNumber);
}

}  // namespace
