// The MuPDF kit on PDF files written by MuPDF in the test: pages and labels, outline, text,
// positions, passwords and broken files.
#include <gtest/gtest.h>

#include <cmath>

#include "KitFixtures.h"
#include "TestSupport.h"

using namespace kittest;

namespace {

const char kPdf[] = "application/pdf";

// The expected strings and positions below are counted from these words. A '\n' starts a new line
// on the same page, and positions count letters without spaces, so changing a word shifts the
// expected numbers.
PdfSpec fourPages() {
    PdfSpec recipe;
    recipe.pages = {"Front matter\nRoman one", "Roman two", "Chapter one begins here\nwith text",
                    "Chapter one ends here"};
    return recipe;
}

class PdfDocumentTest : public ::testing::Test {
  protected:
    void SetUp() override { dir = qztest::MakeTempDir("pdf"); }
    std::string dir;
};

// Asks for each name at the middle of the page (0.5, 1.5 and so on), so a name has to hold for the
// page's whole stretch of positions and not only at its start.
std::vector<std::string> pageNames(dpdoc::Document* document) {
    std::vector<std::string> names;
    for (double p = 0; p < document->getPageCount(); p += 1) {
        names.push_back(utf8(document->getPageName(p + 0.5)));
    }
    return names;
}

TEST_F(PdfDocumentTest, PageLabelsNameThePages) {
    struct Case {
        std::vector<PdfSpec::Label> labels;
        std::vector<std::string> names;
    };
    // Each label is a first page counted from 0, a style, a prefix and a first number, where 0
    // leaves the number out and counting starts at 1. In the fourth case 'a' from 25 gives y, z
    // and then aa for 27, and the range without a style shows only its prefix. In the fifth, page
    // 0 lies before the first range and the last range has neither style nor prefix, so both show
    // the page's own number, 1 and 4.
    const Case cases[] = {
        {{}, {"1", "2", "3", "4"}},
        {{{0, 'r', "", 0}, {2, 'D', "", 0}}, {"i", "ii", "1", "2"}},
        {{{0, 'R', "", 4}, {2, 'D', "A-", 7}}, {"IV", "V", "A-7", "A-8"}},
        {{{0, 'a', "", 25}, {3, 0, "Back", 0}}, {"y", "z", "aa", "Back"}},
        {{{1, 'D', "", 0}, {3, 0, "", 0}}, {"1", "1", "2", "4"}},  // unlabelled: the number
        {{{0, 'A', "", 0}, {1, 'D', "p", 0}}, {"A", "p1", "p2", "p3"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        PdfSpec recipe = fourPages();
        recipe.labels = c.labels;
        std::string file = writePdf(dir, "labels" + std::to_string(n++) + ".pdf", recipe);
        Opened book;
        openBook(book, kPdf, file);
        ASSERT_TRUE(book.loaded());
        EXPECT_EQ(4.0, book.document->getPageCount());
        EXPECT_EQ(c.names, pageNames(book.document)) << file;
        // Page values run from 0 up to, but not including, the page count; outside that range the
        // name is empty.
        EXPECT_EQ("", utf8(book.document->getPageName(4.0)));
        EXPECT_EQ("", utf8(book.document->getPageName(-0.5)));
    }
}

TEST_F(PdfDocumentTest, TextPositionsAndOutline) {
    PdfSpec recipe = fourPages();
    recipe.outline = {
        {"Front", "#page=1"}, {"Chapter one", "#page=3"}, {"Elsewhere", "https://example.org/x"}};
    std::string file = writePdf(dir, "book.pdf", recipe);
    Opened book;
    openBook(book, kPdf, file);
    ASSERT_TRUE(book.loaded());

    dp::String all = book.document->getText(book.document->getBeginning(), book.document->getEnd());
    EXPECT_EQ(
        "Front matter Roman one\nRoman two\nChapter one begins here with text\nChapter one "
        "ends here",
        utf8(all));

    // Each page is its own stretch of positions: p = page + n / (len + 1).
    dp::ref<dpdoc::Location> third = book.document->getLocationFromPagePosition(2.0);
    ASSERT_NE(nullptr, third.get());
    EXPECT_EQ("qzk1|p|2|0|0", utf8(third->getBookmark()));
    dpdoc::PagePosition position{};
    // The end lies after the 18th letter of page index 3. Dividing by 19 and not 18 keeps p below
    // 4, which would already be another page. sp1 holds 4 in its upper 32 bits, one more than the
    // page index, and the letter count 18 in the lower ones.
    book.document->getEnd()->getPagePositionEx(&position);
    EXPECT_EQ(3.0 + 18.0 / 19.0, position.p);  // "Chapteroneendshere": 18 letters
    EXPECT_EQ((uint64_t(4) << 32) | 18u, position.sp1);
    EXPECT_EQ(0u, position.sp2);
    EXPECT_EQ(nullptr, book.document->getLocationFromPagePosition(4.0).get());

    dpdoc::TOCItem* root = book.document->getTocRoot();
    ASSERT_NE(nullptr, root);
    ASSERT_EQ(3, root->getChildCount());
    // An entry naming a web address has no place in the book (not the first page).
    dpdoc::TOCItem* web = root->getChild(2);
    EXPECT_EQ("Elsewhere", utf8(web->getTitle()));
    EXPECT_EQ(nullptr, web->getLocation().get());
    web->release();
    dpdoc::TOCItem* chapter = root->getChild(1);
    EXPECT_EQ("Chapter one", utf8(chapter->getTitle()));
    dp::ref<dpdoc::Location> at = chapter->getLocation();
    ASSERT_NE(nullptr, at.get());
    // "#page=3" counts pages from 1 while 2.0 counts from 0, so both name the third page and
    // compare as equal.
    EXPECT_EQ(0, at->compare(third));
    chapter->release();
    root->release();

    // Links inside the PDF resolve like a bookmark.
    dp::ref<dpdoc::Location> link = book.document->getLocationFromBookmark("#page=4");
    ASSERT_NE(nullptr, link.get());
    EXPECT_EQ("qzk1|p|3|0|0", utf8(link->getBookmark()));

    // Round trip of every caret through its sub-positions.
    for (const auto& caret : allCarets(book.document)) {
        dpdoc::PagePosition pp{};
        caret->getPagePositionEx(&pp);
        dp::ref<dpdoc::Location> back = book.document->getLocationFromPagePositionEx(pp);
        ASSERT_NE(nullptr, back.get());
        EXPECT_EQ(utf8(caret->getBookmark()), utf8(back->getBookmark()));
    }
}

TEST_F(PdfDocumentTest, ForeignSubPositionsFallBackToTheirPageValue) {
    std::string file = writePdf(dir, "book.pdf", fourPages());
    Opened book;
    openBook(book, kPdf, file);
    ASSERT_TRUE(book.loaded());
    // Another engine's sp1 that names another page than p: p decides.
    dp::ref<dpdoc::Location> at =
        book.document->getLocationFromPagePositionEx(dpdoc::PagePosition{1.5, 0x7700000005ull, 9});
    ASSERT_NE(nullptr, at.get());
    // The upper half of sp1 is 0x77, far beyond four pages, so its lower half 5 and the 9 in sp2
    // are ignored too. From p alone the letter is 0.5 * (8 + 1) = 4.5, cut to 4.
    EXPECT_EQ("qzk1|p|1|4|0", utf8(at->getBookmark()));  // "Romantwo": 8 letters, 1.5 -> n = 4
}

// One script for the password callback: the offers go out in turn, and requests counts each
// asking, including one that finds no offer left. error is null when the document loads.
struct PasswordCase {
    const char* name;
    std::vector<std::string> offers;
    bool loads;
    int requests;
    const char* error;
};

TEST_F(PdfDocumentTest, PasswordCallbacks) {
    PdfSpec recipe = fourPages();
    recipe.password = "s3cret";
    std::string file = writePdf(dir, "locked.pdf", recipe);
    // "wrong" is asked twice because a refused password leads to another request, which then gets
    // nothing; the error is INCORRECT because one was tried, and REQUIRED when none was. In "five
    // tries" the right password is sixth and not reached, since loading gives up after five.
    const PasswordCase cases[] = {
        {"right", {"s3cret"}, true, 1, nullptr},
        {"wrong then right", {"nope", "s3cret"}, true, 2, nullptr},
        {"wrong", {"nope"}, false, 2, "F_PASSWORD_INCORRECT"},
        {"none offered", {}, false, 1, "F_PASSWORD_REQUIRED"},
        {"five tries", {"a", "b", "c", "d", "e", "s3cret"}, false, 5, "F_PASSWORD_INCORRECT"},
    };
    for (const PasswordCase& c : cases) {
        Opened book;
        openBook(book, kPdf, file, [&](TestClient& client) { client.passwords = c.offers; });
        EXPECT_EQ(c.loads, book.loaded()) << c.name;
        EXPECT_EQ(c.requests, book.client.passwordRequests) << c.name;
        if (c.loads) {
            // The bookmark stands after 11 letters of page 0, "Frontmatter" without its space, so
            // the text up to it shows that the page was decrypted.
            EXPECT_EQ("Front matter",
                      utf8(book.document->getText(
                          book.document->getBeginning(),
                          book.document->getLocationFromBookmark(dp::String("qzk1|p|0|11|0")))));
        } else {
            dpdoc::ErrorList* errors = book.document->getErrorList();
            ASSERT_EQ(1u, errors->length()) << c.name;
            EXPECT_EQ(c.error, utf8(errors->item(0))) << c.name;
            errors->release();
            EXPECT_EQ(std::vector<std::string>{c.error}, book.client.errors);
        }
    }
    // An open PDF never asks.
    Opened plain;
    openBook(plain, kPdf, writePdf(dir, "plain.pdf", fourPages()));
    EXPECT_TRUE(plain.loaded());
    EXPECT_EQ(0, plain.client.passwordRequests);
}

TEST_F(PdfDocumentTest, BrokenFilesGiveErrorStrings) {
    std::string good = qztest::ReadFile(writePdf(dir, "good.pdf", fourPages()));
    struct Case {
        const char* name;
        std::string bytes;
        const char* prefix;
    };
    const Case cases[] = {
        {"garbage.pdf", "%PDF-1.7\nthis is not a PDF file at all\n", "F_BAD_DOCUMENT "},
        {"empty.pdf", "", "F_BAD_DOCUMENT "},
        {"missing.pdf", "-", "E_STREAM_ERROR No such file or directory"},
    };
    for (const Case& c : cases) {
        std::string file = dir + "/" + c.name;
        // A lone "-" marks a file that is not written, so that opening it fails as missing; the
        // empty string is a case of its own and does go through WriteFile.
        if (c.bytes != "-")
            qztest::WriteFile(file, c.bytes);
        Opened book;
        openBook(book, kPdf, file);
        // State 3 alone means that the load failed without first reporting 2, the loaded state.
        EXPECT_EQ(std::vector<int>{3}, book.client.states) << c.name;
        dpdoc::ErrorList* errors = book.document->getErrorList();
        ASSERT_GE(errors->length(), 1u);
        std::string last = utf8(errors->item(errors->length() - 1));
        EXPECT_EQ(0u, last.find(c.prefix)) << c.name << ": " << last;
        EXPECT_NE(std::string::npos, last.find(' ')) << "a detail follows the code";
        errors->release();
        ASSERT_FALSE(book.client.errors.empty());
        EXPECT_EQ(last, book.client.errors.back());
    }
    // A PDF cut in half still opens: MuPDF repairs what it can.
    std::string half = dir + "/half.pdf";
    qztest::WriteFile(half, good.substr(0, good.size() / 2));
    Opened repaired;
    openBook(repaired, kPdf, half);
    // The list is checked only after a successful load, and then may hold nothing but W_ entries.
    if (repaired.loaded()) {
        dpdoc::ErrorList* errors = repaired.document->getErrorList();
        for (size_t i = 0; i < errors->length(); ++i) {
            EXPECT_EQ(0u, utf8(errors->item(i)).find("W_")) << utf8(errors->item(i));
        }
        errors->release();
    }
}

TEST_F(PdfDocumentTest, UnknownTypesAndUrls) {
    TestClient client;
    EXPECT_EQ(nullptr, dpdoc::Document::createDocument(&client, "text/plain"));
    EXPECT_EQ(nullptr, dpdoc::Document::createDocument(&client, dp::String()));
    Opened remote;
    remote.document = dpdoc::Document::createDocument(&remote.client, kPdf);
    remote.document->setURL("http://example.invalid/book.pdf");
    // The states are read straight after setURL returns, so the http address has to be refused
    // within that call.
    EXPECT_EQ(std::vector<int>{3}, remote.client.states);
    ASSERT_EQ(1u, remote.client.errors.size());
    EXPECT_EQ(0u, remote.client.errors[0].find("E_STREAM_ERROR "));
}

}  // namespace
