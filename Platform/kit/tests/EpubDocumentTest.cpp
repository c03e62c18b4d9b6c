// The MuPDF kit on an EPUB made by the test: loading and hooks, positions that survive reopening
// and layouts, page positions, compare, text, iteration and search.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <thread>

#include "KitFixtures.h"
#include "TestSupport.h"
#include "mu/MuBridge.h"
#include "mu/MuDocument.h"

using namespace kittest;

namespace {

// Builds small EPUB archives in a temporary directory, opens them through the kit's document
// interface and checks what a reading application would get back. Each test makes its own Opened
// book, whose client records or steers what the kit asks of it, and checks that the book loaded
// before asking for locations, except where the load is meant to fail. Locations come mostly from
// allCarets, find or an iterator, and are judged by their bookmark strings, by compare, or by the
// text read from them. A few tests go past the interface with countPages to see how MuPDF itself
// laid the body out. The reference layout is shared by the whole process, so a test that changes
// it relies on TearDown to put it back.
const char kEpub[] = "application/epub+zip";

// MuPDF's own page count of the body chapter in the document's reference layout.
int countPages(qzkit::MuDocument* document, int* pages) {
    // MuPDF is called directly here, not through the document's own methods, so the kit lock has
    // to be taken by hand and held until the call returns. Chapter index 1 is the second chapter;
    // callers take a result of 0 as success and read the count from pages.
    dp::KitLockGuard guard;
    return qzmu_count_chapter_pages(document->book()->muDocument(), 1, pages);
}

// gtest builds a new fixture object for each test, so every test has a directory and a standard
// book of its own, and can add further files to dir without meeting another test's.
class EpubDocumentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = qztest::MakeTempDir("epub");
        path = writeEpub(dir, "book.epub", standardBook());
    }
    // Runs even after a failed ASSERT, so a layout set by one test cannot leak into the page
    // counts of the next.
    void TearDown() override { qzkit::setReferenceLayoutForTesting(qzkit::ReferenceLayout()); }

    // Bookmark strings of every caret, in reading order.
    static std::vector<std::string> bookmarks(dpdoc::Document* document) {
        // Entry i belongs to caret i, so comparing two of these lists checks the number of carets
        // and their order as well as the strings.
        std::vector<std::string> out;
        for (const auto& caret : allCarets(document)) out.push_back(utf8(caret->getBookmark()));
        return out;
    }

    // Searches the whole book forward with flag 1, so the letter case must match and the first hit
    // wins. A miss is recorded with EXPECT, because gtest's ASSERT macros cannot be used in a
    // function that returns a value; the test then carries on with whatever the default range
    // holds.
    dp::ref<dpdoc::Location> find(dpdoc::Document* document, const std::string& text,
                                  bool end = false) {
        dpdoc::Range range;
        EXPECT_TRUE(document->findText(document->getBeginning(), document->getEnd(), 1,
                                       dp::String(text), &range))
            << text;
        return end ? range.end : range.beginning;
    }

    std::string dir;
    std::string path;
};

// Leaves a recognisable pattern in the stack below the caller, as earlier deep calls leave
// what they held.
__attribute__((noinline)) void dirtyStackBelow() {
    // volatile keeps the compiler from dropping writes that nobody reads, and noinline gives the
    // array a frame of its own. The pattern therefore lands in the stack area that the caller's
    // next calls will reuse.
    volatile unsigned char area[256 * 1024];
    for (size_t i = 0; i < sizeof area; ++i) area[i] = 0x5a;
}

// List items outside any <ol> are numbered from a counter MuPDF 1.21 leaves unset: whatever the
// stack held there would become the markers' text. They count from one whatever the stack
// held, so every opening reads the same text and positions.
TEST_F(EpubDocumentTest, ListItemsOutsideAnOrderedListCountFromOne) {
    // The chapter covers the different places a list item can stand: in a dl, in a ul with decimal
    // markers, in a real ol, directly in the body, and in a ul with ordinary bullets.
    EpubSpec recipe;
    const char* decimal = " style=\"list-style-type:decimal\"";
    recipe.chapters.push_back(
        {"Text/lists.xhtml",
         xhtml("Lists", std::string("<dl") + decimal + "><li>in dl</li></dl><ul" + decimal +
                            "><li>in ul</li><li>again</li></ul><ol><li>in ol</li></ol><li" +
                            decimal + ">loose</li><ul><li>bullet</li></ul>")});
    const std::string lists = writeEpub(dir, "lists.epub", recipe);
    std::vector<std::string> texts;
    // The pattern is laid down before opening and again before reading the text, so neither step
    // can lean on what the stack happened to hold. Two openings show that the result repeats.
    for (int opening = 0; opening < 2; ++opening) {
        dirtyStackBelow();
        Opened book;
        openBook(book, kEpub, lists);
        ASSERT_TRUE(book.loaded());
        dirtyStackBelow();
        texts.push_back(
            utf8(book.document->getText(book.document->getBeginning(), book.document->getEnd())));
    }
    // The dl, the decimal ul and the loose item share one running count: 1, then 2 and 3, then 4.
    // The ol between them counts from 1 by itself and does not disturb that sequence, and the
    // bullet item shows no number.
    EXPECT_EQ("1. in dl\n2. in ul 3. again\n1. in ol\n4. loose\n\u2022 bullet", texts[0]);
    EXPECT_EQ(texts[0], texts[1]);
}

TEST_F(EpubDocumentTest, LoadsWithMetadataHooksAndTableOfContents) {
    Opened book;
    openBook(book, kEpub, path);
    ASSERT_TRUE(book.loaded());
    // Exactly one state change is expected, to 2 for a loaded book. The broken files further down
    // end in 3 instead.
    EXPECT_EQ(std::vector<int>{2}, book.client.states);

    // The second argument picks among several values of the same name. The book has one title, so
    // index 1 gives null, as does a name the package lacks. A non-null item is owned by the caller
    // and must be released.
    dpdoc::MetadataItem* title = book.document->getMetadata("DC.title", 0);
    ASSERT_NE(nullptr, title);
    EXPECT_EQ("The Test Book", utf8(title->getValue()));
    title->release();
    dpdoc::MetadataItem* publisher = book.document->getMetadata("DC.publisher", 0);
    ASSERT_NE(nullptr, publisher);
    EXPECT_EQ("Test Press", utf8(publisher->getValue()));
    publisher->release();
    EXPECT_EQ(nullptr, book.document->getMetadata("DC.title", 1));
    EXPECT_EQ(nullptr, book.document->getMetadata("DC.rights", 0));

    // The package file and the style sheet pass through the client, named under the book URL.
    const std::string base = fileUrl(path) + "/";
    EXPECT_NE(book.client.replaced.end(),
              std::find(book.client.replaced.begin(), book.client.replaced.end(),
                        base + "OEBPS/content.opf"));
    EXPECT_NE(book.client.replaced.end(),
              std::find(book.client.replaced.begin(), book.client.replaced.end(),
                        base + "OEBPS/Styles/style.css"));
    // Three requests match the book's three chapters. Each pair holds the style sheet's URL and
    // the URL of the chapter it is wanted for.
    std::vector<std::pair<std::string, std::string>> styles = book.client.styleRequests;
    ASSERT_EQ(3u, styles.size());
    EXPECT_EQ("res:///userStyle.css", styles[0].first);
    EXPECT_EQ(base + "OEBPS/Text/c0.xhtml", styles[0].second);

    // Pages come from the chapters' sizes: whole, and the same in every layout.
    double pages = book.document->getPageCount();
    // Comparing with floor proves the count is a whole number, although it is returned as a
    // double.
    EXPECT_EQ(std::floor(pages), pages);
    EXPECT_GE(pages, 5.0);
    // Position 0.5 lies inside the first page, and names count from 1. A position equal to the
    // page count is already past the last page, so its name is empty.
    EXPECT_EQ("1", utf8(book.document->getPageName(0.5)));
    EXPECT_EQ("", utf8(book.document->getPageName(pages)));

    dpdoc::TOCItem* root = book.document->getTocRoot();
    ASSERT_NE(nullptr, root);
    // The root only holds the entries together, so it has no location of its own.
    EXPECT_EQ(nullptr, root->getLocation().get());
    ASSERT_EQ(4, root->getChildCount());
    std::vector<std::string> expectedTitles{"Opening", "Body", "Second section", "Ending"};
    std::vector<std::string> expectedText{"The Test Book", "First section", "Second section",
                                          "Last words"};
    for (int i = 0; i < 4; ++i) {
        dpdoc::TOCItem* item = root->getChild(i);
        ASSERT_NE(nullptr, item);
        EXPECT_EQ(expectedTitles[static_cast<size_t>(i)], utf8(item->getTitle()));
        dp::ref<dpdoc::Location> at = item->getLocation();
        ASSERT_NE(nullptr, at.get()) << i;
        // The entry's location is checked by reading from it to the end of the expected words. The
        // text is equal only if the location stands right at the first word: an earlier one would
        // bring in extra text, a later one would cut some off.
        dp::ref<dpdoc::Location> later =
            find(book.document, expectedText[static_cast<size_t>(i)], true);
        EXPECT_EQ(expectedText[static_cast<size_t>(i)], utf8(book.document->getText(at, later)))
            << i;
        item->release();
    }
    // One past the last child gives null, so callers may walk the children until they meet it.
    EXPECT_EQ(nullptr, root->getChild(4));
    root->release();
}

TEST_F(EpubDocumentTest, LocationStringsSurviveReopening) {
    std::vector<std::string> first;
    {
        // The inner scope closes the first book before the second one opens, so equal strings
        // cannot come from state the two share through a live document.
        Opened book;
        openBook(book, kEpub, path);
        ASSERT_TRUE(book.loaded());
        first = bookmarks(book.document);
    }
    Opened again;
    openBook(again, kEpub, path);
    ASSERT_TRUE(again.loaded());
    EXPECT_EQ(first, bookmarks(again.document));
    // Two empty lists would also be equal; the lower bound makes sure that the walk really covered
    // the book.
    ASSERT_GT(first.size(), 1000u);
    // Each string leads back to a location that gives the same string.
    for (size_t i = 0; i < first.size(); i += 7) {
        dp::ref<dpdoc::Location> at = again.document->getLocationFromBookmark(dp::String(first[i]));
        ASSERT_NE(nullptr, at.get()) << first[i];
        EXPECT_EQ(first[i], utf8(at->getBookmark()));
    }
}

// The positions after each non-space character do not depend on the layout MuPDF reads in.
TEST_F(EpubDocumentTest, LocationStringsAreTheSameAcrossLayouts) {
    // The layout is set before the book is opened, so the whole load runs under it. The result
    // pairs the characters and their positions with MuPDF's page count for the body, which is
    // layout dependent and so is kept out of the list.
    auto afterEachCharacter = [&](float width) {
        qzkit::setReferenceLayoutForTesting(qzkit::ReferenceLayout{width, 600, 12});
        Opened book;
        openBook(book, kEpub, path);
        EXPECT_TRUE(book.loaded());
        std::vector<std::string> out;
        dpdoc::ContentIterator* it =
            book.document->getContentIterator(1, book.document->getBeginning());
        int pagesInBody = 0;
        auto* mu = dynamic_cast<qzkit::MuDocument*>(book.document);
        EXPECT_EQ(0, countPages(mu, &pagesInBody));
        // The comparison turns into 1 or 0, so the entry reads "pages 1" whenever the body takes
        // more than one page. Both layouts must agree on that, though not on the count itself.
        out.push_back("pages " + std::to_string(pagesInBody > 1));
        // Flag 0x4 leaves whitespace out, so each piece is a visible character and the current
        // position stands right after it. A null string marks the end of the book.
        for (dp::String piece = it->next(0x4); !piece.isNull(); piece = it->next(0x4)) {
            out.push_back(utf8(piece) + " " + utf8(it->getCurrentPosition()->getBookmark()));
        }
        it->release();
        return std::make_pair(out, pagesInBody);
    };
    auto narrow = afterEachCharacter(250);
    auto wide = afterEachCharacter(800);
    // The layouts really differ: more MuPDF pages when narrow.
    EXPECT_GT(narrow.second, wide.second);
    EXPECT_EQ(narrow.first, wide.first);
}

TEST_F(EpubDocumentTest, PagePositionsRoundTripAndNeverDecrease) {
    Opened book;
    openBook(book, kEpub, path);
    ASSERT_TRUE(book.loaded());
    const double pages = book.document->getPageCount();
    std::vector<dp::ref<dpdoc::Location>> carets = allCarets(book.document);
    // Starting below zero lets the first caret sit at 0. Equal values are accepted after that,
    // since neighbouring carets may share the same p.
    double previous = -1;
    for (const auto& caret : carets) {
        dpdoc::PagePosition position{};
        caret->getPagePositionEx(&position);
        EXPECT_GE(position.p, previous);
        previous = position.p;
        EXPECT_LT(std::floor(position.p), pages);
        EXPECT_EQ(position.p, caret->getPagePosition());
        // The sub-positions stay tiny next to p.
        EXPECT_LT(position.sp1 / 1e20 + position.sp2 / 1e37, 1e-4);

        // All three numbers together must lead back to the very same caret. Where two carets share
        // p, the sub-positions therefore have to tell them apart.
        dp::ref<dpdoc::Location> exact = book.document->getLocationFromPagePositionEx(position);
        ASSERT_NE(nullptr, exact.get());
        EXPECT_EQ(utf8(caret->getBookmark()), utf8(exact->getBookmark()));
        dpdoc::PagePosition again{};
        exact->getPagePositionEx(&again);
        // memcmp compares the bits, so a difference in the last digit of any of the three numbers
        // fails the test.
        EXPECT_EQ(0, memcmp(&position, &again, sizeof position));

        // From p alone: at or before the caret, never past it.
        dp::ref<dpdoc::Location> near = book.document->getLocationFromPagePosition(position.p);
        ASSERT_NE(nullptr, near.get());
        EXPECT_LE(near->compare(caret), 0);
        EXPECT_LE(near->getPagePosition(), position.p);
    }
}

TEST_F(EpubDocumentTest, OutOfRangePagePositionsGiveNull) {
    Opened book;
    openBook(book, kEpub, path);
    ASSERT_TRUE(book.loaded());
    const double pages = book.document->getPageCount();
    // Valid positions run from 0 up to but not including the page count. The list tries values
    // just outside both ends, far outside, and NaN, which compares false with everything and so
    // can slip through a plain range check.
    for (double p : {-0.5, -1e-9, pages, pages + 1.0, 1e300, std::nan("")}) {
        EXPECT_EQ(nullptr, book.document->getLocationFromPagePosition(p).get()) << p;
        EXPECT_EQ(nullptr,
                  book.document->getLocationFromPagePositionEx(dpdoc::PagePosition{p, 0, 0}).get())
            << p;
    }
    // Position 0 is the beginning of the book, and a position a hair below the page count is
    // already its end.
    dp::ref<dpdoc::Location> first = book.document->getLocationFromPagePosition(0.0);
    ASSERT_NE(nullptr, first.get());
    EXPECT_EQ(0, first->compare(book.document->getBeginning()));
    dp::ref<dpdoc::Location> last = book.document->getLocationFromPagePosition(pages - 1e-6);
    ASSERT_NE(nullptr, last.get());
    EXPECT_EQ(0, last->compare(book.document->getEnd()));
    // Snippet positions one page on and just before the next page stay inside the book.
    EXPECT_NE(nullptr, book.document->getLocationFromPagePosition(1.0 + 1.0).get());
    // These come to 2 and 2.9, well below the page count, which the loading test requires to be at
    // least 5.
    EXPECT_NE(nullptr, book.document->getLocationFromPagePosition(std::ceil(2.3) - 0.1).get());
}

TEST_F(EpubDocumentTest, CompareAgreesWithTheWalkAcrossInstances) {
    Opened one;
    Opened two;
    openBook(one, kEpub, path);
    openBook(two, kEpub, path);
    ASSERT_TRUE(one.loaded() && two.loaded());
    std::vector<dp::ref<dpdoc::Location>> carets = allCarets(one.document);
    // Neighbours must be strictly ordered in both directions, so no two carets in the walk may
    // compare equal. Writing the bound as i + 1 < size also keeps an empty list from wrapping
    // round.
    for (size_t i = 0; i + 1 < carets.size(); ++i) {
        ASSERT_LT(carets[i]->compare(carets[i + 1]), 0) << i;
        ASSERT_GT(carets[i + 1]->compare(carets[i]), 0) << i;
    }
    // Checking every pair would take the square of the caret count. Steps of 97 and 89 give a
    // spread of pairs near and far; the indexes coincide at 0 and then only at multiples of 8633.
    for (size_t i = 0; i < carets.size(); i += 97) {
        for (size_t j = 0; j < carets.size(); j += 89) {
            int expected = i < j ? -1 : i > j ? 1 : 0;
            int got = carets[i]->compare(carets[j]);
            // Only the sign of compare is promised, so the result is reduced to -1, 0 or 1 first.
            EXPECT_EQ(expected, (got > 0) - (got < 0)) << i << " " << j;
        }
        // The twin belongs to the other open document, so compare has to work from what a location
        // says and not from which instance made it.
        dp::ref<dpdoc::Location> twin =
            two.document->getLocationFromBookmark(carets[i]->getBookmark());
        ASSERT_NE(nullptr, twin.get());
        EXPECT_EQ(0, carets[i]->compare(twin));
        EXPECT_EQ(0, twin->compare(carets[i]));
    }
}

TEST_F(EpubDocumentTest, TextBetweenLocations) {
    Opened book;
    openBook(book, kEpub, path);
    ASSERT_TRUE(book.loaded());
    dp::ref<dpdoc::Location> from = find(book.document, "well-known");
    dp::ref<dpdoc::Location> to = find(book.document, "mother-in-law-to-be", true);
    // Soft hyphens are gone; whitespace is one space.
    EXPECT_EQ("well-known state-of-the-art example shows how a mother-in-law-to-be",
              utf8(book.document->getText(from, to)));
    // A range that runs backwards gives no text, just like an empty one; the ends are not swapped.
    EXPECT_EQ("", utf8(book.document->getText(to, from)));
    EXPECT_EQ("", utf8(book.document->getText(from, from)));
    // Across chapters: "\n" between them.
    dpdoc::Range lastOfBody;
    // Flag 2 searches backward, so the start is the end of the book and the limit is its
    // beginning. That finds the last "once more." in the book.
    ASSERT_TRUE(book.document->findText(book.document->getEnd(), book.document->getBeginning(), 2,
                                        "once more.", &lastOfBody));
    dp::ref<dpdoc::Location> ending = find(book.document, "Last", true);
    EXPECT_EQ("once more.\nLast", utf8(book.document->getText(lastOfBody.beginning, ending)));
    EXPECT_LT(lastOfBody.end->compare(ending), 0);
}

struct FragmentCase {
    // The number of expected fragments sets how many steps the iterator takes, so a list may stop
    // anywhere in the text.
    unsigned int flags;
    std::vector<std::string> expected;
};

TEST_F(EpubDocumentTest, IteratorFragmentsForTheFlagCombinations) {
    Opened book;
    openBook(book, kEpub, path);
    ASSERT_TRUE(book.loaded());
    const std::string nbsp = "\xC2\xA0";
    // 0x17 gives words and punctuation marks as separate fragments, so "Don't" becomes three, and
    // leaves ordinary spaces out, while a no-break space is still a fragment. 0x13 is the same
    // without bit 0x4, and there the spaces appear. With no flags each character is a fragment,
    // and with 0x4 alone the spaces drop out of that walk too.
    std::vector<FragmentCase> cases{
        {0x17, {"The",  "well", "-",       "known", "state", "-",   "of",     "-",    "the",
                "-",    "art",  "example", "shows", "how",   "a",   "mother", "-",    "in",
                "-",    "law",  "-",       "to",    "-",     "be",  "reads",  ".",    "Don",
                "'",    "t",    "stop",    "at",    "A",     "1",   "in",     "2011", ";",
                "walk", "10",   nbsp,      "km",    "to",    "[x]", "and",    "back", "."}},
        {0x13, {"The", " ", "well", "-", "known", " ", "state", "-", "of"}},
        {0x0, {"T", "h", "e", " ", "w", "e", "l", "l", "-"}},
        {0x4, {"T", "h", "e", "w", "e"}},
    };
    for (const FragmentCase& c : cases) {
        dpdoc::ContentIterator* it =
            book.document->getContentIterator(1, find(book.document, "The well-known"));
        ASSERT_NE(nullptr, it);
        std::vector<std::string> got;
        for (size_t i = 0; i < c.expected.size(); ++i) got.push_back(utf8(it->next(c.flags)));
        std::string joined;
        for (const std::string& piece : got) joined += piece + "|";
        EXPECT_EQ(c.expected, got) << "flags " << c.flags << ": " << joined;
        // Back again over the same fragments, in reverse.
        std::vector<std::string> back;
        // previous hands the fragments over last one first, so each goes in at the front to
        // restore reading order. Equality with the forward list shows that turning round neither
        // skips a fragment nor repeats one.
        for (size_t i = 0; i < c.expected.size(); ++i)
            back.insert(back.begin(), utf8(it->previous(c.flags)));
        EXPECT_EQ(c.expected, back) << "flags " << c.flags;
        it->release();
    }
}

TEST_F(EpubDocumentTest, IteratorPositionsStandBeforeWhitespace) {
    Opened book;
    openBook(book, kEpub, path);
    ASSERT_TRUE(book.loaded());
    // Both iterators start at the same place and move forward together, one by units and the other
    // by characters, so their positions can be compared after every unit.
    dpdoc::ContentIterator* units =
        book.document->getContentIterator(1, book.document->getBeginning());
    dpdoc::ContentIterator* chars =
        book.document->getContentIterator(1, book.document->getBeginning());
    // After each unit, the position is right after it: the same one the character walk reaches
    // after the unit's last character, before the whitespace that follows.
    for (int i = 0; i < 200; ++i) {
        std::string unit = utf8(units->next(0x17));
        ASSERT_FALSE(unit.empty());
        std::string read;
        // Characters are collected until they are as many bytes as the unit, which leaves the walk
        // right behind the unit's last character. Spaces and line breaks in front of the unit are
        // passed over, but a no-break space counts, since it can be a unit itself.
        while (read.size() < unit.size()) {
            std::string piece = utf8(chars->next(0));
            if (piece != " " && piece != "\n")
                read += piece;
        }
        ASSERT_EQ(unit, read);
        EXPECT_EQ(utf8(chars->getCurrentPosition()->getBookmark()),
                  utf8(units->getCurrentPosition()->getBookmark()));
    }
    // A first argument of 2 gives no iterator at all, where 1 gives one.
    EXPECT_TRUE(book.document->getContentIterator(2, book.document->getBeginning()) == nullptr);
    units->release();
    chars->release();
    // At the end, null.
    dpdoc::ContentIterator* tail = book.document->getContentIterator(1, book.document->getEnd());
    // An iterator placed at the end can still go back: the unit before it is the book's final full
    // stop.
    EXPECT_TRUE(tail->next(0x17).isNull());
    EXPECT_EQ(".", utf8(tail->previous(0x17)));
    tail->release();
}

struct FindCase {
    const char* text;
    // Bits as the cases use them: 1 matches letter case, 2 searches backward, 4 takes whole words
    // only, 8 wraps round the book.
    unsigned int flags;
    const char* from;  // start location: the text before this match; null: the book's start
    bool fromEnd;      // start at that match's end
    bool found;
    const char* context;  // the matched text, and what follows it
};

TEST_F(EpubDocumentTest, FindTextCases) {
    Opened book;
    openBook(book, kEpub, path);
    ASSERT_TRUE(book.loaded());
    // The cases lean on the order of the names in the text: "Mr. Smith", "mr. smith", "MR. SMITH",
    // then "smithy". Without flag 1 the first of them matches; with it, the search goes on to the
    // one in the right case. Runs of whitespace in the searched text match a single space, and an
    // empty text finds nothing even when wrapping.
    const FindCase cases[] = {
        {"mr. smith", 0, nullptr, false, true, "Mr. Smith met"},
        {"mr. smith", 1, nullptr, false, true, "mr. smith and"},
        {"MR. SMITH", 1, nullptr, false, true, "MR. SMITH near"},
        {"smith", 4, "MR. SMITH", true, false, nullptr},  // "smithy" is no whole word
        {"smith", 0, "MR. SMITH", true, true, "smithy at"},
        {"smith", 2 | 1, "MR. SMITH", false, true, "smith and"},          // backward
        {"Smith", 2 | 1 | 4, "mr. smith", false, true, "Smith met"},      // backward, whole word
        {"Last words", 0, "Last words", true, false, nullptr},            // no wrap past the end
        {"Last words", 2, "Last words", false, false, nullptr},           // nothing before it
        {"The Test Book", 8, "Last words", true, true, "The Test Book"},  // wrap
        {"Last words", 8 | 2, "The Test", false, true, "Last words"},     // wrap backward
        {"quick   brown\n fox", 0, nullptr, false, true, "quick brown fox"},
        {"no such words", 8, nullptr, false, false, nullptr},
        {"", 8, nullptr, false, false, nullptr},
    };
    for (const FindCase& c : cases) {
        dp::ref<dpdoc::Location> start =
            c.from ? find(book.document, c.from, c.fromEnd) : book.document->getBeginning();
        // The wrap bit is tested first, because a wrapping search in either direction ends where
        // it started. Otherwise the limit is the edge of the book that the search is heading for.
        dp::ref<dpdoc::Location> end = (c.flags & 8)   ? start
                                       : (c.flags & 2) ? book.document->getBeginning()
                                                       : book.document->getEnd();
        dpdoc::Range range;
        bool found = book.document->findText(start, end, c.flags, dp::String(c.text), &range);
        EXPECT_EQ(c.found, found) << c.text << " flags " << c.flags;
        // A case that expects no match has a null context, which must not reach strlen below. A
        // wrong outcome has already been recorded by the check above.
        if (!found || !c.found)
            continue;
        // Reading on from the start of the match, one character at a time, shows which of several
        // equal matches was found: "smith and" and "smithy at" begin with the same letters.
        dpdoc::ContentIterator* it = book.document->getContentIterator(1, range.beginning);
        std::string context;
        while (context.size() < strlen(c.context)) context += utf8(it->next(0));
        it->release();
        EXPECT_EQ(c.context, context) << c.text << " flags " << c.flags;
        EXPECT_LT(range.beginning->compare(range.end), 0);
    }
}

TEST_F(EpubDocumentTest, FindTextStopsWhenTheBudgetIsSpent) {
    Opened book;
    openBook(book, kEpub, path);
    ASSERT_TRUE(book.loaded());
    // The match lies two chapters on: the search polls before it gets there.
    book.client.pollsAllowed = 0;
    dpdoc::Range range;
    EXPECT_FALSE(book.document->findText(book.document->getBeginning(), book.document->getEnd(), 0,
                                         dp::String("Last words"), &range));
    // At least one poll shows that the search gave up because the client told it to, not because
    // it ran through the book without a hit.
    EXPECT_GE(book.client.polls, 1);
    // -1 lifts the limit. The same search on the same document now succeeds, so the words are
    // there and the interrupted search left nothing behind that hinders the next.
    book.client.pollsAllowed = -1;
    EXPECT_TRUE(book.document->findText(book.document->getBeginning(), book.document->getEnd(), 0,
                                        dp::String("Last words"), &range));
}

TEST_F(EpubDocumentTest, ResolvesBookPathsAndLinksButNotForeignStrings) {
    Opened book;
    openBook(book, kEpub, path);
    ASSERT_TRUE(book.loaded());
    // A bare path inside the archive leads to the start of that chapter: the text from there to
    // the end of "Last" is just "Last".
    dp::ref<dpdoc::Location> chapter =
        book.document->getLocationFromBookmark("OEBPS/Text/c2.xhtml");
    ASSERT_NE(nullptr, chapter.get());
    EXPECT_EQ("Last", utf8(book.document->getText(chapter, find(book.document, "Last", true))));
    dp::ref<dpdoc::Location> anchor =
        book.document->getLocationFromBookmark("OEBPS/Text/c1.xhtml#s2");
    ASSERT_NE(nullptr, anchor.get());
    EXPECT_EQ(0, anchor->compare(find(book.document, "Second section")));
    // Strings with the kit's own prefix are refused too when their fields do not fit: chapter 9
    // with an unknown path in a book of three, a "p" where this book's strings have "e", and a 2
    // in the fifth field, where the pinned strings below have 0 or 1. A path must also be
    // complete, with its OEBPS folder.
    for (const char* foreign : {"epubcfi(/6/4!/4/2/1:0)", "Text/c2.xhtml", "qzk1|e|9|0|0|x",
                                "qzk1|p|0|0|0", "qzk1|e|1|5|2|OEBPS/Text/c1.xhtml", ""}) {
        EXPECT_EQ(nullptr, book.document->getLocationFromBookmark(foreign).get()) << foreign;
    }
    // A string of a reordered spine still finds its chapter by path.
    std::string moved = utf8(chapter->getBookmark());
    moved.replace(moved.find("|2|"), 3, "|0|");
    dp::ref<dpdoc::Location> byPath = book.document->getLocationFromBookmark(dp::String(moved));
    ASSERT_NE(nullptr, byPath.get());
    EXPECT_EQ(0, byPath->compare(chapter));
}

// Pinned values: a MuPDF upgrade that changes what the text extraction yields shows here first.
TEST_F(EpubDocumentTest, GoldenPositions) {
    Opened book;
    openBook(book, kEpub, path);
    ASSERT_TRUE(book.loaded());
    std::vector<std::string> got;
    for (const char* text : {"An opening", "Don't", "Second section", "Last words"}) {
        dp::ref<dpdoc::Location> at = find(book.document, text);
        char line[200];
        // Seventeen significant digits are enough to tell any two doubles apart, so comparing the
        // printed text compares the page positions exactly.
        snprintf(line, sizeof line, "%s %.17g", utf8(at->getBookmark()).c_str(),
                 at->getPagePosition());
        got.push_back(line);
    }
    // The page positions fit an offset divided by its chapter's size. In the first chapter 11 / 26
    // gives 0.423. The body covers pages 1 to 4, so offset 82 lies 82 * 3 / 3098 = 0.0794 past
    // page 1, and offset 2578 lies 2.4964 past it. The last chapter then begins at exactly 4.
    std::vector<std::string> expected{
        "qzk1|e|0|11|1|OEBPS/Text/c0.xhtml 0.42307692307692307",
        "qzk1|e|1|82|1|OEBPS/Text/c1.xhtml 1.0794060684312459",
        "qzk1|e|1|2578|1|OEBPS/Text/c1.xhtml 3.4964493221433184",
        "qzk1|e|2|0|0|OEBPS/Text/c2.xhtml 4",
    };
    EXPECT_EQ(expected, got);
}

TEST_F(EpubDocumentTest, UserStyleSheetReachesTheLayout) {
    // Returns two counts for the same book: MuPDF's pages for the body, which should follow the
    // style, and the document's own page count, which should not.
    auto bodyPages = [&](const std::string& style) {
        Opened book;
        openBook(book, kEpub, path, [&](TestClient& client) { client.userStyle = style; });
        EXPECT_TRUE(book.loaded());
        int pages = 0;
        auto* mu = dynamic_cast<qzkit::MuDocument*>(book.document);
        EXPECT_EQ(0, countPages(mu, &pages));
        return std::make_pair(pages, book.document->getPageCount());
    };
    auto plain = bodyPages("");
    auto large = bodyPages("body { font-size: 300% !important; }");
    EXPECT_GT(large.first, plain.first * 2);
    // The stored page model ignores the style.
    EXPECT_EQ(plain.second, large.second);
}

TEST_F(EpubDocumentTest, ClientRewritesStyleSheets) {
    Opened book;
    openBook(book, kEpub, path, [](TestClient& client) {
        client.rewrite = [](const std::string& url, std::string& bytes) {
            // The hook gets the bytes by reference and changes them in place. Only URLs ending in
            // ".css" are touched, so the package file and chapters pass through as they are; the
            // size test keeps size() - 4 from wrapping on a short URL.
            if (url.size() > 4 && url.compare(url.size() - 4, 4, ".css") == 0) {
                bytes = "p { font-size: 400%; }";
            }
        };
    });
    ASSERT_TRUE(book.loaded());
    int pages = 0;
    auto* mu = dynamic_cast<qzkit::MuDocument*>(book.document);
    ASSERT_EQ(0, countPages(mu, &pages));
    // The body only grows this long if the replaced bytes, and not the ones in the archive,
    // reached the layout.
    EXPECT_GT(pages, 10);
}

struct BrokenCase {
    const char* name;
    std::string bytes;  // empty: no file at all
    // Matched against the start of the last error only, so a case can pin the code alone, as the
    // garbage file does, or the message as well.
    const char* prefix;
};

TEST_F(EpubDocumentTest, BrokenFilesGiveErrorStrings) {
    const BrokenCase cases[] = {
        {"garbage.epub", "this is not a zip archive at all", "F_BAD_DOCUMENT "},
        {"missing.epub", "", "E_STREAM_ERROR No such file or directory"},
        {"nopackage.epub", "", "F_BAD_DOCUMENT cannot find the package file"},
    };
    for (const BrokenCase& c : cases) {
        std::string file = dir + "/" + c.name;
        if (!c.bytes.empty())
            qztest::WriteFile(file, c.bytes);
        // This case has no bytes in the table because it needs a real archive: a valid zip with a
        // chapter in it, but without the container that points to the package file.
        if (std::string(c.name) == "nopackage.epub") {
            EpubSpec recipe;
            recipe.chapters.push_back({"a.xhtml", xhtml("a", "<p>a</p>")});
            recipe.withContainer = false;
            file = writeEpub(dir, c.name, recipe);
        }
        Opened book;
        openBook(book, kEpub, file);
        // A failed load reports 3 once and never passes through 2.
        EXPECT_EQ(std::vector<int>{3}, book.client.states) << c.name;
        dpdoc::ErrorList* errors = book.document->getErrorList();
        ASSERT_NE(nullptr, errors);
        ASSERT_GE(errors->length(), 1u) << c.name;
        std::string last = utf8(errors->item(errors->length() - 1));
        EXPECT_EQ(0u, last.find(c.prefix)) << c.name << ": " << last;
        errors->release();
        // The document object stays usable after the failure: it answers with a null beginning and
        // no pages.
        EXPECT_EQ(nullptr, book.document->getBeginning().get());
        EXPECT_EQ(0.0, book.document->getPageCount());
    }
}

TEST_F(EpubDocumentTest, SpineWithFragmentsIsRepaired) {
    EpubSpec recipe = standardBook();
    // As some packagers write it: one manifest item per section, with fragments.
    recipe.spineHrefs = {"Text/c0.xhtml", "Text/c1.xhtml", "Text/c1.xhtml#s2", "Text/c2.xhtml#end"};
    // The spine now has four entries. The one for c1.xhtml#s2 repeats a chapter already listed and
    // falls away, while c2.xhtml#end is the only mention of its chapter and must stay, so the last
    // chapter keeps index 2.
    std::string file = writeEpub(dir, "fragments.epub", recipe);
    Opened book;
    openBook(book, kEpub, file);
    ASSERT_TRUE(book.loaded());
    dpdoc::ErrorList* errors = book.document->getErrorList();
    std::vector<std::string> list;
    for (size_t i = 0; i < errors->length(); ++i) list.push_back(utf8(errors->item(i)));
    errors->release();
    EXPECT_NE(list.end(),
              std::find(list.begin(), list.end(), "W_PKG_SPINE_FRAGMENT Text/c1.xhtml#s2"));
    EXPECT_NE(list.end(),
              std::find(list.begin(), list.end(), "W_PKG_SPINE_FRAGMENT Text/c2.xhtml#end"));
    // The warnings are not reported as errors.
    EXPECT_TRUE(book.client.errors.empty());
    // Three chapters remain: the text ends with the last one.
    EXPECT_EQ("qzk1|e|2|19|0|OEBPS/Text/c2.xhtml", utf8(book.document->getEnd()->getBookmark()));
}

// The indexer and the reader use the kit from threads of their own; the kit lock serialises
// them over the one MuPDF context. ThreadSanitizer runs this too.
TEST_F(EpubDocumentTest, ThreadsOpenAndReadBooksSideBySide) {
    const std::string pdf =
        writePdf(dir, "side.pdf", PdfSpec{{"One page", "Two page"}, {}, {}, ""});
    // Sized before the threads start and never resized, so each thread can write its own element
    // without a lock. Even threads read the EPUB and odd ones the PDF, which puts both formats
    // under way at once.
    std::vector<std::string> texts(4);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < texts.size(); ++t) {
        // t is captured by value because the loop moves on while the thread runs. The rest is
        // captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round) {
                Opened book;
                openBook(book, t % 2 ? "application/pdf" : kEpub, t % 2 ? pdf : path);
                // A thread that cannot load its book in the first round leaves its text empty, and
                // the comparisons after the join then show it.
                if (!book.loaded())
                    return;
                std::string text;
                dpdoc::ContentIterator* it =
                    book.document->getContentIterator(1, book.document->getBeginning());
                for (dp::String unit = it->next(0x17); !unit.isNull(); unit = it->next(0x17))
                    text += unit.str() + " ";
                it->release();
                texts[t] = text;
            }
        });
    }
    // The texts may be read only after every thread has been joined.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(texts[0], texts[2]);
    EXPECT_EQ(texts[1], texts[3]);
    // Units are joined with a space after each one, which is why the text ends in a space and the
    // full stop below stands apart from its word. Fixed words are needed besides the pairwise
    // checks, since two empty texts would also be equal.
    EXPECT_EQ("One page Two page ", texts[1]);
    EXPECT_NE(std::string::npos, texts[0].find("Last words of the book . "));
}

}  // namespace
