// Link and contents targets inside EPUB chapters ("c1.xhtml#id"): the element with the id, found
// from the chapter's markup, also where MuPDF's own resolution puts every id of a chapter at one
// place (ids on HTML5 sections).
#include <gtest/gtest.h>

#include <zlib.h>

#include <set>
#include <unordered_set>

#include "KitFixtures.h"
#include "PackagedBooks.h"
#include "TestSupport.h"
#include "mu/EpubAnchors.h"
#include "mu/EpubArchive.h"
#include "mu/MuBridge.h"
#include "mu/MuDocument.h"

using namespace kittest;

namespace {

const char kEpub[] = "application/epub+zip";

// Anchor offsets in these tests count characters with whitespace left out, so a chapter's text
// must go through this before an offset can index it. With "Tail end", offset 4 is the "e" of
// "end".
std::u32string nonSpace(const std::string& utf8) {
    std::u32string out;
    for (char32_t c : qzkit::fromUtf8(utf8)) {
        if (!qzkit::isSpace(c))
            out.push_back(c);
    }
    return out;
}

// The offset paired with an id is the length of the kept text that precedes its element. Title,
// style and script contents add nothing to it, and ordinary spaces are dropped, but a no-break
// space written as a reference counts as a character.
TEST(EpubAnchors, MarkupGivesTheTextBeforeEachId) {
    qzkit::MarkupAnchors markup;
    ASSERT_TRUE(qzkit::readMarkupAnchors(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<html xmlns=\"http://www.w3.org/1999/xhtml\">"
        "<head><title>Not text</title><style>p { x: y }</style></head>"
        "<body><p id=\"a\">Ab&#160;c&amp;</p><script>var s = 1;</script>"
        "<section id=\"b\"><h2>D\xC3\xA9 <a name=\"n\"/>e<a id=\"a\">f</a></h2></section>"
        "<p id=\"\">g</p><div id=\"end\"/></body></html>",
        &markup));
    EXPECT_EQ(
        U"Ab\u00A0c&D\u00E9ef"
        U"g",
        markup.text);
    const std::vector<std::pair<std::string, uint32_t>> expected = {
        {"a", 0}, {"b", 5}, {"n", 7}, {"end", 10}};
    EXPECT_EQ(expected, markup.anchors);  // the first "a" only; an empty id is none
    qzkit::MarkupAnchors none;
    // Empty markup is the failing case: the call returns false. Markup with unclosed elements
    // still succeeds and gives its text, as the next check shows.
    EXPECT_FALSE(qzkit::readMarkupAnchors("", &none));
    EXPECT_TRUE(qzkit::readMarkupAnchors("<p id=\"x\">unclosed <b>text", &none));
    EXPECT_EQ(U"unclosedtext", none.text);
    // Hostile: ids past the bound are not kept, nesting far past any book's is read.
    std::string many = "<body>";
    // The bound applies to anchors and not to text: with 500 one-letter paragraphs and a bound of
    // 100, the result must hold 100 anchors but all 500 characters. Text cut along with the
    // anchors would fail the second count.
    for (int i = 0; i < 500; ++i) many += "<p id=\"p" + std::to_string(i) + "\">x</p>";
    ASSERT_TRUE(qzkit::readMarkupAnchors(many, &none, 100));
    EXPECT_EQ(100u, none.anchors.size());
    EXPECT_EQ(500u, none.text.size());
    std::string deep = "<body>" + std::string(20000, '<') + "div id=\"d\">";
    EXPECT_NO_FATAL_FAILURE(qzkit::readMarkupAnchors(deep, &none));
}

// Markup text and laid-out text differ on both sides here: the markup has a pilcrow the chapter
// lacks, and the chapter has bullets the markup lacks. Placing must therefore tolerate small
// differences without drifting to a wrong but similar passage.
TEST(EpubAnchors, PlacesFollowTheTextTheLayoutAddsOrHides) {
    qzkit::MarkupAnchors markup;
    ASSERT_TRUE(qzkit::readMarkupAnchors(
        "<body><h1 id=\"top\">Title\xC2\xB6</h1><ul><li id=\"one\">First item here</li>"
        "<li id=\"two\">Second item here</li></ul><h2 id=\"again\">First item here and "
        "more</h2><p id=\"last\">Tail</p><p id=\"gone\">not in the text at all</p></body>",
        &markup));
    // The layout drew bullets before the items and hid the heading's pilcrow.
    const qzkit::ChapterText chapter = qzkit::chapterFromUtf8(
        "Title \xE2\x80\xA2 First item here \xE2\x80\xA2 Second item here First item here and "
        "more Tail");
    const auto placed = qzkit::placeAnchors(markup, chapter);
    auto at = [&](const std::string& id) {
        auto it = placed.find(id);
        return it == placed.end() ? std::u32string(U"(none)")
                                  : nonSpace(qzkit::toUtf8(chapter.text)).substr(it->second, 6);
    };
    EXPECT_EQ(U"Title\u2022", at("top"));
    EXPECT_EQ(U"Firsti", at("one"));  // after its bullet: the item's own text
    EXPECT_EQ(U"Second", at("two"));
    // These are the same six characters that "one" gives, so this check alone could not tell the
    // heading from the list item. The order check that follows does: the heading starts at 34,
    // after "two" at 20.
    EXPECT_EQ(U"Firsti", at("again"));
    EXPECT_GT(placed.at("again"), placed.at("two"));  // the heading, not the item it repeats
    EXPECT_EQ(U"Tail", at("last"));
    // An anchor whose text is nowhere in the chapter is left out of the map. It is not given a
    // guessed place or the place of a neighbour.
    EXPECT_EQ(0u, placed.count("gone"));
}

// A chapter whose text matches none of its markup's: every anchor is looked for in the whole
// chapter, until the budget of compared characters is spent; what is left goes unplaced.
TEST(EpubAnchors, AChapterThatDefeatsTheSearchStopsAtTheBudget) {
    // The markup's paragraphs and the chapter's share a long run of a's and part only at the last
    // letter, b against c. A comparison therefore runs through the whole run before it fails,
    // which uses up the budget of compared characters fast.
    std::string markup = "<body>";
    std::string text;
    for (int i = 0; i < 500; ++i) {
        markup += "<p id=\"p" + std::to_string(i) + "\">aaaaaaaaab" + std::to_string(i) + "</p>";
        text += "aaaaaaaaac ";
    }
    qzkit::MarkupAnchors anchors;
    ASSERT_TRUE(qzkit::readMarkupAnchors(markup, &anchors));
    const qzkit::ChapterText chapter = qzkit::chapterFromUtf8(text);
    // Running out of budget is not an error: the call returns normally with whatever was placed,
    // here nothing, because no "b" occurs anywhere in the chapter.
    EXPECT_TRUE(qzkit::placeAnchors(anchors, chapter, 100000).empty());
    // With the text there, the same budget places them all.
    const qzkit::ChapterText same =
        qzkit::chapterFromUtf8(std::string(qzkit::toUtf8(anchors.text)));
    EXPECT_EQ(500u, qzkit::placeAnchors(anchors, same, 1u << 26).size());
    // A budget that runs out partway keeps the anchors placed until then. The count must lie
    // strictly between 0 and 500, so the exact cut-off point may move without breaking the test,
    // but 20000 must stay too little for all and enough for some.
    const size_t cut = qzkit::placeAnchors(anchors, same, 20000).size();
    EXPECT_GT(cut, 0u);
    EXPECT_LT(cut, 500u);
}

// Anchors are placed each from the one before, so a search that ends at the last anchor asked
// places every asked one where the whole search does, also in chapters built to mislead it.
TEST(EpubAnchors, PlacingUpToTheLastAskedGivesTheWholeSearchsPlaces) {
    // The paragraphs differ only in their number, so a search that skipped ahead could easily
    // settle on the wrong one. Each also ends in a control character and a tab, and every 97th has
    // a bullet in the chapter that the markup does not, so the two texts keep slipping against
    // each other.
    std::string huge = "<body>";
    std::string hugeText;
    for (int i = 0; i < 20000; ++i) {
        const std::string words = "Line " + std::to_string(i) + " of a long chapter\x7F\t";
        huge += "<p id=\"h" + std::to_string(i) + "\">" + words + "</p>";
        hugeText += (i % 97 == 0 ? "\xE2\x80\xA2 " : "") + words + " ";
    }
    // Same trap as in the budget test: text that almost matches everywhere. With the budget of
    // 50000 set for this case, the partial search has to agree with the whole one even where the
    // budget decides what is placed.
    std::string defeating = "<body>";
    std::string defeatingText;
    for (int i = 0; i < 300; ++i) {
        defeating += "<p id=\"p" + std::to_string(i) + "\">aaaaaaaaab" + std::to_string(i) + "</p>";
        defeatingText += "aaaaaaaaac ";
    }
    // Each case runs one whole search and then one partial search per set in asked. A new case
    // needs a budget as well as texts, because both searches get the same one and would not be
    // comparable otherwise.
    const struct {
        const char* name;
        std::string markup;
        std::string text;  // the chapter as the layout gave it
        uint64_t budget;
        std::vector<std::set<std::string>> asked;
    } cases[] = {
        {"an id named twice",
         "<body><p id=\"x\">One two</p><p id=\"y\">Three</p><p id=\"x\">Four five</p>"
         "<p id=\"z\">Six</p></body>",
         "One two Three Four five Six",
         qzkit::kAnchorBudget,
         {{"x"}, {"y"}, {"z"}, {"x", "z"}}},
        {"ids the markup lacks",
         "<body><p id=\"a\">Alpha</p><p id=\"b\">Beta</p></body>",
         "Alpha Beta",
         qzkit::kAnchorBudget,
         {{"missing"}, {"a", "missing"}, {"missing", "b"}}},
        {"text the layout changed",
         "<body><h1 id=\"t\">Title\xC2\xB6</h1><ul><li id=\"one\">First item</li>"
         "<li id=\"two\">Second item</li></ul><p id=\"gone\">absent</p><p id=\"end\">Tail"
         "\xC2\xAD end</p></body>",
         "Title \xE2\x80\xA2 First item \xE2\x80\xA2 Second item Tail end",
         qzkit::kAnchorBudget,
         {{"t"}, {"two"}, {"gone"}, {"end"}, {"one", "gone"}}},
        {"a huge chapter",
         huge + "</body>",
         hugeText,
         qzkit::kAnchorBudget,
         {{"h0"}, {"h10000"}, {"h19999"}, {"h5", "h15000"}}},
        {"a chapter that spends the budget",
         defeating + "</body>",
         defeatingText,
         50000,
         {{"p0"}, {"p150"}, {"p299"}}},
    };
    for (const auto& c : cases) {
        qzkit::MarkupAnchors markup;
        ASSERT_TRUE(qzkit::readMarkupAnchors(c.markup, &markup)) << c.name;
        const qzkit::ChapterText chapter = qzkit::chapterFromUtf8(c.text);
        // The reference result: no set of wanted ids is passed, so the search goes through all the
        // anchors as far as the budget allows.
        const auto whole = qzkit::placeAnchors(markup, chapter, c.budget);
        for (const auto& asked : c.asked) {
            const std::unordered_set<std::string> only(asked.begin(), asked.end());
            // Starts as true so that a call that has nothing left to skip must itself write false.
            // If the call did not set it, the check below would fail for the sets that reach the
            // last anchor.
            bool cut = true;
            const auto part = qzkit::placeAnchors(markup, chapter, c.budget, &only, &cut);
            for (const std::string& id : asked) {
                // Absence must agree too: an id the whole search could not place, or that the
                // markup lacks, must be missing from the partial result as well. The at() calls
                // are reached only once both maps are known to hold the id.
                ASSERT_EQ(whole.count(id), part.count(id)) << c.name << ": " << id;
                if (whole.count(id)) {
                    EXPECT_EQ(whole.at(id), part.at(id)) << c.name << ": " << id;
                }
            }
            // The partial result may also hold ids that were not asked for. Those must have the
            // whole search's places too, since a caller may keep and use them later.
            for (const auto& placed : part) EXPECT_EQ(whole.at(placed.first), placed.second);
            // Works out where the search may stop: one past the last wanted anchor in markup
            // order. For anchors x, y, z, asking for y gives 2, below 3, so the search is cut.
            // Asking for x and z gives 3, so it is not. If no wanted id is in the markup, last
            // stays 0 and the search counts as cut.
            size_t last = 0;
            for (size_t i = 0; i < markup.anchors.size(); ++i) {
                if (only.count(markup.anchors[i].first))
                    last = i + 1;
            }
            EXPECT_EQ(last < markup.anchors.size(), cut) << c.name;
        }
    }
    // The text read in place: control characters, whitespace and soft hyphens are not kept.
    qzkit::MarkupAnchors markup;
    ASSERT_TRUE(qzkit::readMarkupAnchors(
        "<body><p>a\x7F b\tc\xC2\xAD\r\nd\xC3\xA9\xE2\x80\xA2</p></body>", &markup));
    EXPECT_EQ(U"abcd\u00E9\u2022", markup.text);
}

// Well-formed XHTML is read as XML; whatever XML would read apart from HTML (an entity it does
// not know, a byte order mark, markup that is not XML) is read by the HTML parser. Either way a
// chapter gives the same text and places (and a declaration of the document's own types, which
// the HTML parser took for text, is none).
TEST(EpubAnchors, MarkupReadsTheSameAsXmlOrAsHtml) {
    // The base chapter mixes upper-case P and ID with lower-case names on purpose. XML keeps the
    // case of names and HTML does not, so a reader that compared names exactly would lose "b" on
    // one of the two routes.
    const std::string xhtml =
        "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>T</title></head><body>"
        "<p id=\"a\">Caf&#233; one</p><P ID=\"b\">Two<br/>three</P><a name=\"c\"/>four</body>"
        "</html>";
    // The same content in different wrappings. The one with "&eacute;" is made by replacing the 6
    // characters of "&#233;", and the next leaves a p and a br unclosed, as HTML allows. The last
    // puts its elements under a namespace prefix and must still yield their ids.
    const std::string cases[] = {
        xhtml,
        "\xEF\xBB\xBF" + xhtml,
        "<!DOCTYPE html [<!ENTITY unused \"x\">]>" + xhtml,
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + xhtml,
        "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.1//EN\" "
        "\"http://www.w3.org/TR/xhtml11/DTD/xhtml11.dtd\">" +
            xhtml.substr(0, xhtml.find("&#233;")) + "&eacute;" +
            xhtml.substr(xhtml.find("&#233;") + 6),
        "<html><head><title>T</title></head><body><p id=\"a\">Caf&eacute; one<P ID=\"b\">Two<br>"
        "three</P><a name=\"c\"></a>four</body></html>",
        "<x:html xmlns:x=\"http://www.w3.org/1999/xhtml\"><x:body><x:p id=\"a\">Caf\xC3\xA9 "
        "one</x:p><x:p id=\"b\">Two three</x:p><a name=\"c\"/>four</x:body></x:html>",
    };
    const std::vector<std::pair<std::string, uint32_t>> expected = {{"a", 0}, {"b", 7}, {"c", 15}};
    for (const std::string& markup : cases) {
        SCOPED_TRACE(markup);
        qzkit::MarkupAnchors read;
        ASSERT_TRUE(qzkit::readMarkupAnchors(markup, &read));
        EXPECT_EQ(U"Caf\u00E9oneTwothreefour", read.text);
        EXPECT_EQ(expected, read.anchors);
    }
    // A chapter in another encoding it names, as XML and not.
    for (const char* latin : {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><html><body>"
                              "<p id=\"a\">x\xE9y</p></body></html>",
                              "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><html><body>"
                              "<p id=\"a\">x\xE9y<br></body></html>"}) {
        // The byte E9 is a whole character in ISO-8859-1 but not valid UTF-8 by itself, so the
        // declared encoding must be honoured. The second chapter leaves br open, which makes it
        // ill-formed XML, and must still be decoded the same way.
        qzkit::MarkupAnchors read;
        ASSERT_TRUE(qzkit::readMarkupAnchors(latin, &read));
        EXPECT_EQ(U"x\u00E9y", read.text) << latin;
    }
}

// Contents entries naming sections of one chapter each land at their own heading, in book
// order; a link of the chapter to one of them too; an id the markup lacks is MuPDF's to resolve.
TEST(EpubAnchors, ContentsAndLinksReachTheirSections) {
    // Builds one chapter of nested sections: an outer "top", six parts "s1" to "s6" inside it, and
    // in the odd parts a further section "s1x", "s3x" or "s5x". The nesting matters because
    // several ids can then share one enclosing block.
    EpubSpec recipe;
    std::string body = "<section id=\"top\"><h1>Guide</h1><p>Opening words.</p>";
    for (int i = 1; i <= 6; ++i) {
        // Each heading carries a link with a pilcrow, and the link points back at its own section.
        // This puts a link inside the chapter and an extra character into the heading that the
        // entry's text check must get along with.
        body += "<section id=\"s" + std::to_string(i) + "\"><h2>Part " + std::to_string(i) +
                "<a class=\"headerlink\" href=\"#s" + std::to_string(i) + "\">\xC2\xB6</a></h2>";
        for (int k = 0; k < 8; ++k)
            body += "<p>Words of part " + std::to_string(i) + ", paragraph " + std::to_string(k) +
                    ", long enough to fill a line or two here.</p>";
        // Even parts close here. Odd parts first open and close an inner section, so they end in
        // two closing tags. The outer section is closed once, after the loop.
        if (i % 2 == 0)
            body += "</section>";
        else
            body += "<section id=\"s" + std::to_string(i) + "x\"><h3>Inner " + std::to_string(i) +
                    "</h3><p>Inner words.</p></section></section>";
    }
    body += "</section>";
    recipe.chapters.push_back({"Text/guide.xhtml", xhtml("Guide", body)});
    recipe.toc = {{"Guide", "Text/guide.xhtml"}};
    // Filled in step with the recipe's contents, so index i of both names the same entry. The
    // order is Guide, Part 1, Inner 1, Part 2, Part 3, Inner 3 and so on, 10 entries in all, and
    // it has to be book order for the comparison of neighbours below.
    std::vector<std::string> expected{"Guide"};
    for (int i = 1; i <= 6; ++i) {
        recipe.toc.push_back(
            {"Part " + std::to_string(i), "Text/guide.xhtml#s" + std::to_string(i)});
        expected.push_back("Part " + std::to_string(i));
        if (i % 2) {
            recipe.toc.push_back(
                {"Inner " + std::to_string(i), "Text/guide.xhtml#s" + std::to_string(i) + "x"});
            expected.push_back("Inner " + std::to_string(i));
        }
    }
    const std::string path = writeEpub(qztest::MakeTempDir("anchors"), "guide.epub", recipe);
    Opened book;
    openBook(book, kEpub, path);
    ASSERT_TRUE(book.loaded());
    dpdoc::TOCItem* root = book.document->getTocRoot();
    ASSERT_NE(nullptr, root);
    // The entries must come back as direct children of the root. The loop below relies on this,
    // because it indexes expected by child number.
    ASSERT_EQ(static_cast<int>(expected.size()), root->getChildCount());
    dp::ref<dpdoc::Location> previous;
    for (int i = 0; i < root->getChildCount(); ++i) {
        dpdoc::TOCItem* item = root->getChild(i);
        dp::ref<dpdoc::Location> at = item->getLocation();
        // The item is released as soon as its location is taken. The location is held by its own
        // reference and is used well after this point, including as previous in the next round.
        item->release();
        ASSERT_NE(nullptr, at.get()) << i;
        // The comparison is strict: two entries at the same place fail. That is what would happen
        // if all the ids of the chapter were resolved to one position, and checking only that a
        // location exists would not notice it.
        if (previous) {
            EXPECT_LT(previous->compare(at), 0) << "entry " << i << " not after the one before";
        }
        // The text from the entry on begins with its heading.
        std::string text = utf8(book.document->getText(at, book.document->getEnd()));
        EXPECT_EQ(0u, text.find(expected[static_cast<size_t>(i)]))
            << i << ": " << text.substr(0, 40);
        previous = at;
    }
    root->release();

    // A link names its chapter by the path inside the archive, with the OEBPS folder, while the
    // recipe's contents use paths below that folder. "Text/guide.xhtml#s5" in the contents is the
    // same target as this bookmark.
    dp::ref<dpdoc::Location> link =
        book.document->getLocationFromBookmark(dp::String("OEBPS/Text/guide.xhtml#s5"));
    ASSERT_NE(nullptr, link.get());
    EXPECT_EQ(0u, utf8(book.document->getText(link, book.document->getEnd())).find("Part 5"));
    // An id the markup lacks is left to MuPDF, which knows none either.
    dp::ref<dpdoc::Location> unknown =
        book.document->getLocationFromBookmark(dp::String("OEBPS/Text/guide.xhtml#nowhere"));
    EXPECT_EQ(nullptr, unknown.get());
    int chapter = 0, page = 0;
    float y = 0;
    // The lock is held for the direct call into the book beneath the document. Because the guard
    // is declared after book, it is released before book is destroyed at the end of the test.
    dp::KitLockGuard guard;
    auto* document = static_cast<qzkit::MuDocument*>(book.document);
    // A result of 1 here means the link was not resolved. Asking at this level shows that the null
    // location above agrees with what the resolver says about an unknown id.
    EXPECT_EQ(1, qzmu_resolve_link(document->book()->muDocument(), "OEBPS/Text/guide.xhtml#nowhere",
                                   &chapter, &page, &y));
}

// Links name their chapter by its path in the archive, escaped or not: each reaches its own
// chapter's element, and a path outside the spine reaches nothing.
TEST(EpubAnchors, LinksFindTheirChapterByItsPath) {
    // The three chapters use the same ids, p0 to p3, so an id alone does not say where a link
    // goes. Only the path can pick the chapter, and the word that begins each paragraph shows
    // which one was reached.
    EpubSpec recipe;
    const char* const names[] = {"Text/one.xhtml", "Text/two words.xhtml", "Text/three.xhtml"};
    const char* const words[] = {"First", "Second", "Third"};
    for (int c = 0; c < 3; ++c) {
        std::string body;
        for (int k = 0; k < 4; ++k)
            body += "<p id=\"p" + std::to_string(k) + "\">" + words[c] + " chapter, paragraph " +
                    std::to_string(k) + " with words enough to tell it apart.</p>";
        recipe.chapters.push_back({names[c], xhtml(words[c], body)});
    }
    // The file name contains a space, and the reference to it has the space written as %20. The
    // two must be brought to the same form before they can match.
    recipe.toc = {{"One", "Text/one.xhtml"}, {"Two", "Text/two%20words.xhtml#p2"}};
    const std::string path = writeEpub(qztest::MakeTempDir("anchors"), "paths.epub", recipe);
    Opened book;
    openBook(book, kEpub, path);
    ASSERT_TRUE(book.loaded());
    // The cases go from one chapter to another and back instead of following book order, so a
    // result left over from the previous lookup would show up as the wrong opening word.
    const struct {
        const char* link;
        const char* text;  // what the text from the target begins with; null for no target
    } cases[] = {
        {"OEBPS/Text/two%20words.xhtml#p2", "Second chapter, paragraph 2"},
        {"OEBPS/Text/three.xhtml#p1", "Third chapter, paragraph 1"},
        {"OEBPS/Text/one.xhtml#p3", "First chapter, paragraph 3"},
        {"OEBPS/Text/three.xhtml#p3", "Third chapter, paragraph 3"},
        {"OEBPS/Text/four.xhtml#p1", nullptr},
    };
    for (const auto& c : cases) {
        dp::ref<dpdoc::Location> at = book.document->getLocationFromBookmark(dp::String(c.link));
        // The last case names a chapter that is not in the book. Its id p1 exists in all the real
        // chapters, so falling back to a match by id would wrongly return a location.
        if (!c.text) {
            EXPECT_EQ(nullptr, at.get()) << c.link;
            continue;
        }
        ASSERT_NE(nullptr, at.get()) << c.link;
        EXPECT_EQ(0u, utf8(book.document->getText(at, book.document->getEnd())).find(c.text))
            << c.link;
    }
}

// Contents listed before a walk of the whole book: each chapter the contents point into places
// its entries' targets as the walk reads it, so the entries are found after the walk without
// reading any chapter again (chapters long enough that the book keeps only the last ones), and
// where a book that never walked finds them. Other ids of those chapters still resolve.
TEST(EpubAnchors, ContentsListedBeforeAWalkNeedNoChapterReadAgain) {
    // With 4 sections a chapter this gives 32 contents entries. With 40 paragraphs a section there
    // are 1280 paragraphs in all, spread so that reading a dropped chapter again would be visible
    // in the counter.
    constexpr int kChapters = 8;
    const EpubSpec recipe = sectionedBook(kChapters, 4, 40);
    const std::string path = writeEpub(qztest::MakeTempDir("walked"), "walked.epub", recipe);
    // Collects the bookmark of each contents entry. An entry without a location is recorded as "-"
    // instead of being skipped, so that two lists can be compared by position.
    auto bookmarks = [](dpdoc::Document* document) {
        std::vector<std::string> out;
        dpdoc::TOCItem* root = document->getTocRoot();
        for (int i = 0; root && i < root->getChildCount(); ++i) {
            dpdoc::TOCItem* item = root->getChild(i);
            dp::ref<dpdoc::Location> at = item->getLocation();
            item->release();
            out.push_back(at ? utf8(at->getBookmark()) : std::string("-"));
        }
        if (root)
            root->release();
        return out;
    };
    // Reads the book's own count of chapter reads. Comparing it before and after a step shows
    // whether that step had to read a chapter again.
    auto reads = [](dpdoc::Document* document) {
        dp::KitLockGuard guard;
        return static_cast<qzkit::MuDocument*>(document)->book()->chapterReads();
    };

    Opened walked;
    openBook(walked, kEpub, path);
    ASSERT_TRUE(walked.loaded());
    // The contents are listed before the walk, and only listed: no entry is asked for its location
    // here. Moving this after the walk would change what is tested, because the book would not
    // know the entries' targets while it read the chapters.
    dpdoc::TOCItem* root = walked.document->getTocRoot();
    ASSERT_NE(nullptr, root);
    root->release();
    dpdoc::ContentIterator* it =
        walked.document->getContentIterator(dpdoc::CV_TEXT, walked.document->getBeginning());
    ASSERT_NE(nullptr, it);
    size_t units = 0;
    // The loop stops at a null unit and also at an empty one, so it cannot run on if the end is
    // reported that way. The count below makes sure it did not stop early.
    for (dp::String unit = it->next(0x17); !unit.isNull() && !unit.isEmpty(); unit = it->next(0x17))
        ++units;
    it->release();
    EXPECT_GT(units, 8000u);
    // Taken right after the walk. Eight chapters must have cost exactly eight reads, so the walk
    // itself did not read a chapter twice, and this number is then the baseline for the lookup of
    // the contents.
    const uint64_t afterWalk = reads(walked.document);
    EXPECT_EQ(afterWalk, static_cast<uint64_t>(kChapters));
    const std::vector<std::string> found = bookmarks(walked.document);
    EXPECT_EQ(reads(walked.document), afterWalk) << "a chapter was read again for the contents";

    // A second book from the same file that is never walked. Its answers are the reference, which
    // shows that placing the entries during the walk changed their cost and not their result.
    Opened fresh;
    openBook(fresh, kEpub, path);
    ASSERT_TRUE(fresh.loaded());
    const std::vector<std::string> expected = bookmarks(fresh.document);
    ASSERT_EQ(expected.size(), static_cast<size_t>(4 * kChapters));
    EXPECT_EQ(found, expected);
    // Equal lists could also agree on entries that were not found, so each entry is checked to
    // have a real location.
    for (const std::string& bookmark : expected) EXPECT_NE(bookmark, "-");

    // An id no entry names, in the first chapter (long since let go by the walked book).
    const dp::String link("OEBPS/Text/c0.xhtml#c0s2p7");
    // The id stands for paragraph 7 of section 2 in chapter 0. The contents name only the
    // sections, so this place was not prepared by the walk. Both books must still find it, at the
    // same bookmark and at the right paragraph.
    dp::ref<dpdoc::Location> a = walked.document->getLocationFromBookmark(link);
    dp::ref<dpdoc::Location> b = fresh.document->getLocationFromBookmark(link);
    ASSERT_NE(nullptr, a.get());
    ASSERT_NE(nullptr, b.get());
    EXPECT_EQ(utf8(a->getBookmark()), utf8(b->getBookmark()));
    EXPECT_EQ(0u, utf8(walked.document->getText(a, walked.document->getEnd()))
                      .find("Words of c0s2, paragraph 7"));
}

// A book that lists its contents places the anchors of a chapter only up to the last one the
// contents name there; any other id, past it too, resolves as in a book that never listed them,
// also in chapters with an id named twice, a target the markup lacks, or markup unread.
TEST(EpubAnchors, IdsPastTheContentsResolveAsInABookThatNeverListedThem) {
    EpubSpec recipe = sectionedBook(3, 3, 6);
    // The contents name only the first section of each chapter.
    std::vector<std::pair<std::string, std::string>> toc;
    // Keeps the entries for c0s0, c1s0 and c2s0. As these are the first sections, nearly all the
    // ids of a chapter lie after the last one the contents name, which is the part an early stop
    // leaves unplaced.
    for (const auto& entry : recipe.toc) {
        if (entry.second.find("s0") != std::string::npos)
            toc.push_back(entry);
    }
    recipe.chapters.push_back(
        {"Text/twice.xhtml", xhtml("Twice",
                                   "<p id=\"d\">Once here</p><p id=\"e\">Between them</p>"
                                   "<p id=\"d\">Twice here</p><p id=\"f\">After both</p>")});
    // This chapter has no markup at all, which readMarkupAnchors reports as a failure. An entry
    // and a link both point into it, so the path for unread markup is taken in both books.
    recipe.chapters.push_back({"Text/empty.xhtml", ""});
    toc.push_back({"Twice", "Text/twice.xhtml#d"});
    toc.push_back({"Missing", "Text/twice.xhtml#nowhere"});
    toc.push_back({"Empty", "Text/empty.xhtml#x"});
    recipe.toc = toc;
    const std::string path = writeEpub(qztest::MakeTempDir("past"), "past.epub", recipe);
    // The order of this list is used by index further down. Each section adds 7 links, its own id
    // and its 6 paragraphs, so section s of chapter c starts at (3 * c + s) * 7. The nine sections
    // fill 0 to 62, then d, e, f and nowhere are 63 to 66, and the empty chapter's link is 67.
    std::vector<std::string> links;
    for (int c = 0; c < 3; ++c) {
        for (int s = 0; s < 3; ++s) {
            const std::string id = "c" + std::to_string(c) + "s" + std::to_string(s);
            links.push_back("OEBPS/Text/c" + std::to_string(c) + ".xhtml#" + id);
            for (int k = 0; k < 6; ++k)
                links.push_back(links.back().substr(0, links.back().find('#') + 1) + id + "p" +
                                std::to_string(k));
        }
    }
    for (const char* id : {"d", "e", "f", "nowhere"})
        links.push_back(std::string("OEBPS/Text/twice.xhtml#") + id);
    links.push_back("OEBPS/Text/empty.xhtml#x");
    // Resolves all the links in list order and keeps "-" for those without a location, so index i
    // of the result always belongs to links[i].
    auto resolve = [&links](dpdoc::Document* document) {
        std::vector<std::string> out;
        for (const std::string& link : links) {
            dp::ref<dpdoc::Location> at = document->getLocationFromBookmark(dp::String(link));
            out.push_back(at ? utf8(at->getBookmark()) : std::string("-"));
        }
        return out;
    };

    Opened listed;
    openBook(listed, kEpub, path);
    ASSERT_TRUE(listed.loaded());
    dpdoc::TOCItem* root = listed.document->getTocRoot();
    ASSERT_NE(nullptr, root);
    // Three kept entries and the three added ones. An entry whose target cannot be found is still
    // listed.
    ASSERT_EQ(6, root->getChildCount());
    std::vector<std::string> entries;
    for (int i = 0; i < root->getChildCount(); ++i) {
        dpdoc::TOCItem* item = root->getChild(i);
        dp::ref<dpdoc::Location> at = item->getLocation();
        item->release();
        entries.push_back(at ? utf8(at->getBookmark()) : std::string("-"));
    }
    root->release();
    // This runs after the contents were listed and their locations taken, so the links are
    // resolved by a book that has already placed part of its anchors. An id past that part must
    // not be mistaken for one the markup lacks.
    const std::vector<std::string> got = resolve(listed.document);

    Opened never;
    openBook(never, kEpub, path);
    ASSERT_TRUE(never.loaded());
    const std::vector<std::string> expected = resolve(never.document);
    ASSERT_EQ(expected.size(), got.size());
    // Compares the two books link by link, including links that resolve in neither.
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(expected[i], got[i]) << links[i];
    // The contents' own entries: where the book that never listed them puts their targets.
    EXPECT_EQ(expected[0], entries[0]);
    // Index 21 is c1s0 and 42 is c2s0, the first sections of the second and third chapters.
    // Changing the number of sections or paragraphs in the recipe means changing these indexes as
    // well.
    EXPECT_EQ(expected[3 * 7], entries[1]);
    EXPECT_EQ(expected[6 * 7], entries[2]);
    EXPECT_EQ(expected[9 * 7], entries[3]);  // the first of the two "d"
    // The first 66 links all name an id that exists, so none may be missing. The link into the
    // empty chapter is left out of both checks here: it only has to give the same answer in both
    // books.
    for (size_t i = 0; i < 9 * 7 + 3; ++i) EXPECT_NE("-", expected[i]) << links[i];
    EXPECT_EQ("-", expected[9 * 7 + 3]);  // an id the markup lacks
}

}  // namespace

namespace {

// The scan's reading against libxml2's: the same text and ids whenever the scan takes the
// markup.
void expectScanAsLibxml(const std::string& markup, size_t maxAnchors = 100000,
                        bool* scanned = nullptr) {
    // Three separate readings of the same markup: the scan alone, libxml2 alone, and the function
    // that callers use. The last must equal libxml2's reading whether or not the scan took the
    // markup, so a wrong scan cannot hide behind the fallback.
    qzkit::MarkupAnchors scan, parsed, read;
    const bool took = qzkit::scanMarkupAnchors(markup.data(), markup.size(), &scan, maxAnchors);
    const bool parsedAny =
        qzkit::parseMarkupAnchors(markup.data(), markup.size(), &parsed, maxAnchors);
    const bool readAny = qzkit::readMarkupAnchors(markup, &read, maxAnchors);
    if (scanned)
        *scanned = took;
    EXPECT_EQ(parsedAny, readAny);
    EXPECT_EQ(parsed.text, read.text);
    EXPECT_EQ(parsed.anchors, read.anchors);
    if (took) {
        EXPECT_EQ(parsed.text, scan.text);
        EXPECT_EQ(parsed.anchors, scan.anchors);
    } else {
        // When the scan gives up partway, it must not leave what it had gathered so far. Leftovers
        // in the output could end up mixed with the second reading.
        EXPECT_TRUE(scan.text.empty() && scan.anchors.empty());
    }
}

}  // namespace

// Hostile and unusual chapters: the scan takes what it can be sure of and reads it as libxml2
// does; everything else it leaves to libxml2, whose reading stays what it was.
TEST(EpubAnchors, TheScanReadsAsLibxmlOrLeavesTheMarkupToIt) {
    const std::string head =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<html xmlns=\"http://www.w3.org/1999/xhtml\" "
        "xmlns:epub=\"http://www.idpf.org/2007/ops\"><head><title id=\"t\">"
        "T</title><style>p{}</style></head><body>";
    const std::string tail = "</body></html>";
    // The two depths lie on either side of the scan's limit. With html and body, the first has 152
    // elements open at its deepest and must be scanned. The second has more than 300 and must be
    // left to libxml2.
    std::string deep150, deep300;
    for (int i = 0; i < 150; ++i) deep150 += "<div id=\"d" + std::to_string(i) + "\">";
    deep150 += "x";
    for (int i = 0; i < 150; ++i) deep150 += "</div>";
    for (int i = 0; i < 300; ++i) deep300 += "<div>";
    deep300 += "<p id=\"deep\">x</p>";
    for (int i = 0; i < 300; ++i) deep300 += "</div>";
    // The scanned flag states which reader must take the markup, not whether the markup is
    // readable: in both cases the result is compared with libxml2's. If the scan is taught to
    // accept more, the flags of those cases have to change with it.
    const struct {
        const char* what;
        std::string body;  // between head and tail, or the whole markup when whole
        bool scanned;
        bool whole;
    } kCases[] = {
        {"plain", "<p id=\"a\">One <b>two</b></p><section id='s'><h2>Three</h2></section>", true,
         false},
        {"single and double quotes", "<p id='a\"b' class=\"x'y\">q</p>", true, false},
        {"ids in a comment", "<!-- <p id=\"c\">hidden</p> -->-<p id=\"v\">v</p>", true, false},
        {"ids in CDATA", "<p><![CDATA[<p id=\"x\"> & ]]]]></p><p id=\"y\">y</p>", true, false},
        {"a script", "<script>if (a &lt; b &amp;&amp; c) { d(\"&lt;p id=x>\"); }</script>z", true,
         false},
        {"script markup", "<script><p id=\"in\">no</p></script><p id=\"out\">yes</p>", true, false},
        {"references", "<p id=\"r\">&lt;&gt;&amp;&apos;&quot;&#65;&#x1F600;&#xAD;&#160;</p>", true,
         false},
        {"upper-case names", "<P ID=\"up\">u</P><A NAME=\"an\">a</A><a name=\"\">e</a>", true,
         false},
        {"prefixed", "<epub:x id=\"pid\">p</epub:x><p epub:type=\"note\" id=\"n\">n</p>", true,
         false},
        {"a declared prefix's title",
         "<s:svg xmlns:s=\"http://www.w3.org/2000/svg\"><s:title id=\"st\">kept</s:title>"
         "</s:svg><svg xmlns=\"http://www.w3.org/2000/svg\"><title>skipped</title></svg>",
         true, false},
        {"xml:lang", "<p xml:lang=\"en-GB\" id=\"l\">l</p><p xml:lang=\"zh-Hant-TW\">z</p>", true,
         false},
        {"an id twice", "<p id=\"a\">1</p><p id=\"a\">2</p>", true, false},
        {"a huge attribute", "<p id=\"h\" title=\"" + std::string(2 << 20, 'x') + "\">h</p>", true,
         false},
        {"a huge id", "<p id=\"" + std::string(100000, 'i') + "\">h</p>", true, false},
        {"150 levels", deep150, true, false},
        {"300 levels", deep300, false, false},
        {"an entity beyond XML's", "<p id=\"e\">a&nbsp;b</p>", false, false},
        {"an unknown reference", "<p>&bogus;</p>", false, false},
        {"a bare ampersand", "<p>a & b</p>", false, false},
        {"a NUL reference", "<p>&#0;</p>", false, false},
        {"a surrogate reference", "<p>&#xD800;</p>", false, false},
        {"a reference past Unicode", "<p>&#x110000;</p>", false, false},
        {"an upper-case hex reference", "<p>&#X41;</p>", false, false},
        {"an id with a reference", "<p id=\"a&amp;b\">x</p>", false, false},
        {"an id with a line break", "<p id=\"a\nb\">x</p>", false, false},
        {"an unclosed tag", "<p id=\"u\">open <b>bold</p>", false, false},
        {"a stray end tag", "<p>x</p></div>", false, false},
        {"an attribute twice", "<p id=\"a\" id=\"b\">x</p>", false, false},
        {"attributes run together", "<p id=\"a\"class=\"b\">x</p>", false, false},
        {"an unquoted attribute", "<p id=a>x</p>", false, false},
        {"an undeclared prefix", "<p foo:id=\"a\">x</p>", false, false},
        {"an undeclared element prefix", "<foo:p id=\"a\">x</foo:p>", false, false},
        {"a relative namespace", "<p xmlns:q=\"relative\" id=\"a\">x</p>", false, false},
        {"an odd xml:lang", "<p xml:lang=\"pt_BR\" id=\"a\">x</p>", false, false},
        {"an odd xml:space", "<p xml:space=\"keep\" id=\"a\">x</p>", false, false},
        {"a CDATA end in text", "<p>a ]]> b</p>", false, false},
        {"a double hyphen in a comment", "<!-- a -- b --><p id=\"a\">x</p>", false, false},
        {"a comment ending in a hyphen", "<!-- a ---><p id=\"a\">x</p>", false, false},
        {"a less-than in a value", "<p title=\"a<b\" id=\"a\">x</p>", false, false},
        {"a processing instruction", "<?pi data?><p id=\"a\">x</p>", false, false},
        {"a control character", "<p id=\"a\">x\x01y</p>", false, false},
        {"a NUL", std::string("<p id=\"a\">x\0y</p>", 16), false, false},
        {"bad UTF-8", "<p id=\"a\">x\xC3(y</p>", false, false},
        {"an overlong form", "<p id=\"a\">x\xC0\xAFy</p>", false, false},
        {"a non-character", "<p id=\"a\">x\xEF\xBF\xBEy</p>", false, false},
        {"a non-ASCII name", "<p\xC3\xA9 id=\"a\">x</p\xC3\xA9>", false, false},
        {"a less-than in text", "<p>a < b</p>", false, false},
        // Whole documents.
        {"no declaration", "<html><body><p id=\"a\">x</p></body></html>", true, true},
        {"a DOCTYPE",
         "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.1//EN\" "
         "\"http://www.w3.org/TR/xhtml11/DTD/xhtml11.dtd\">\n<html><body><p id=\"a\">x</p>"
         "</body></html><!-- after -->\n",
         true, true},
        {"a DOCTYPE with declarations",
         "<!DOCTYPE html [<!ENTITY e \"x\">]><html><body><p id=\"a\">&e;</p></body></html>", false,
         true},
        {"standalone", "<?xml version='1.0' standalone='yes'?><html><p id=\"a\">x</p></html>", true,
         true},
        {"version 1.1", "<?xml version=\"1.1\"?><html><p id=\"a\">x</p></html>", false, true},
        {"another encoding",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><html><p id=\"a\">x\xE9</p></html>", false,
         true},
        {"a byte order mark", "\xEF\xBB\xBF<html><p id=\"a\">x</p></html>", false, true},
        {"space before the declaration", " <?xml version=\"1.0\"?><html/>", false, true},
        {"text after the root", "<html><p id=\"a\">x</p></html>tail", false, true},
        {"two roots", "<html/><html/>", false, true},
        {"only a comment", "<!-- nothing -->", false, true},
        {"truncated", "<html><body><p id=\"a\">x</p></bo", false, true},
        {"truncated in a tag", "<html><body><p id=\"a", false, true},
        {"an empty root", "<html/>", true, true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        // Most bodies are wrapped in a valid document, so that the feature under test is the one
        // unusual thing in it. Cases about the declaration, the DOCTYPE or the root supply the
        // whole markup themselves.
        const std::string markup = c.whole ? c.body : head + c.body + tail;
        bool scanned = false;
        expectScanAsLibxml(markup, 100000, &scanned);
        // Without this check a scan that refused everything would pass, since the fallback gives
        // the right answer anyway.
        EXPECT_EQ(c.scanned, scanned);
    }
    // Ids past the bound are not kept, by either reading.
    std::string many = head;
    // There are 500 ids against a bound of 100. Reaching the bound is no reason to give up: the
    // scan must still take the markup and stop at the same ids as libxml2.
    for (int i = 0; i < 500; ++i) many += "<p id=\"p" + std::to_string(i) + "\">x</p>";
    many += tail;
    bool scanned = false;
    expectScanAsLibxml(many, 100, &scanned);
    EXPECT_TRUE(scanned);
}

// Chapters of a packaged book broken at random (bytes changed, dropped or repeated, cut short):
// whatever the scan takes, it reads as libxml2 does.
TEST(EpubAnchors, BrokenChaptersScanAsLibxmlReadsThem) {
    // The test needs a real book, so it is skipped where none is packaged. Once there is one,
    // finding no suitable chapter in it is a failure and not a skip.
    const std::string path = qztest::smallestPackagedBook(true);
    if (path.empty())
        GTEST_SKIP() << "no packaged EPUB";
    std::shared_ptr<const qzkit::ByteSource> source;
    std::string error;
    ASSERT_TRUE(qzkit::ByteSource::openFile(path, &source, &error)) << error;
    qzkit::ZipArchive archive;
    ASSERT_TRUE(archive.open(source, dp::BookLimits(), &error)) << error;
    std::vector<std::string> chapters;
    // Stops at four chapters and passes over large ones, because each is read by three readers 150
    // times over.
    for (size_t i = 0; i < archive.entries().size() && chapters.size() < 4; ++i) {
        const std::string& name = archive.entries()[i].name;
        std::string bytes;
        if (name.size() > 6 && name.compare(name.size() - 6, 6, ".xhtml") == 0 &&
            archive.read(i, &bytes, nullptr, &error) && bytes.size() < 40000)
            chapters.push_back(bytes);
    }
    ASSERT_FALSE(chapters.empty());
    // Mostly characters that begin, end or separate markup, so that a change is likely to hit the
    // grammar. The rest are a control character, the two bytes of a UTF-8 letter, which become
    // invalid when placed singly, and FF, which never occurs in UTF-8.
    static const char kBytes[] = "<>&;]\"'-!?/=#x:\n \x01\xC3\xA9\xFF";
    // A fixed seed gives the same damage on every run with the same book, so a failing round can
    // be repeated. The value must not be zero, because the shifts and exclusive-ors below would
    // then give zero for ever.
    uint64_t seed = 0x9E3779B97F4A7C15ull;
    // Returns a number from 0 up to but not including bound. The bound must not be zero, since it
    // is the divisor, and this is why the loop below stops once the text is empty.
    auto next = [&seed](size_t bound) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return static_cast<size_t>(seed % bound);
    };
    size_t scanned = 0, tries = 0;
    for (const std::string& chapter : chapters) {
        for (int round = 0; round < 150; ++round) {
            std::string broken = chapter;
            const int changes = 1 + static_cast<int>(next(3));
            for (int k = 0; k < changes && !broken.empty(); ++k) {
                const size_t at = next(broken.size());
                switch (next(4)) {
                    case 0:
                        // The size is reduced by one to leave out the terminating NUL of the
                        // literal.
                        broken[at] = kBytes[next(sizeof kBytes - 1)];
                        break;
                    case 1:
                        broken.erase(at, 1 + next(8));
                        break;
                    case 2:
                        // The repeated piece is copied out by substr before the insertion, so
                        // inserting into the same string does not disturb it. It is at most 16
                        // bytes, and shorter near the end of the text.
                        broken.insert(at, broken.substr(next(broken.size()), 1 + next(16)));
                        break;
                    default:
                        // Cuts the text at the chosen place, which can be 0. The text is then
                        // empty, and the condition of the loop ends the changes for this round.
                        broken.resize(at);
                        break;
                }
            }
            bool took = false;
            SCOPED_TRACE("round " + std::to_string(round));
            expectScanAsLibxml(broken, 100000, &took);
            scanned += took;
            ++tries;
            // Stops at the first round that differs, which the trace identifies by its number.
            // Going on would bury it under many more reports.
            if (HasFailure())
                return;
        }
    }
    // Both outcomes must have occurred. If the scan took none of the broken texts, or all of them,
    // the rounds would have tried only one side of the rule.
    EXPECT_GT(scanned, 0u);
    EXPECT_LT(scanned, tries);
}

namespace {

// The negative window size makes zlib write a bare deflate stream without its own header and
// checksum, which is the form a ZIP entry holds.
std::string rawDeflate(const std::string& bytes) {
    z_stream z{};
    EXPECT_EQ(Z_OK, deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY));
    // The buffer is sized up front for the worst case, so a single call with Z_FINISH can complete
    // the stream. Anything other than Z_STREAM_END would mean that the output did not fit.
    std::string out(deflateBound(&z, bytes.size()) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(Z_STREAM_END, deflate(&z, Z_FINISH));
    // The buffer was larger than needed, so it is cut to the bytes really written. Otherwise the
    // entry would carry trailing zeros.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// A ZIP entry's checksum is taken over the uncompressed bytes, so this is called on the markup and
// not on the deflated stream.
uint32_t crcOf(const std::string& bytes) {
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

}  // namespace

// Chapters whose markup the kit changed (soft hyphens out), markup libxml2 reads as HTML, an
// entry failing its checksum and one whose stream ends early: every contents entry and link
// lands where it lands when the markup is read from the archive again and parsed by libxml2.
TEST(EpubAnchors, AnchorsFromMuPdfsReadAreTheSlowWaysInChangedAndDamagedChapters) {
    EpubSpec recipe = sectionedBook(2, 3, 5);
    std::vector<std::string> targets;
    // Runs before entries are added to the contents below, so it covers just the six sections of
    // the two ordinary chapters. The prefix turns a contents path into the archive path that a
    // link uses.
    for (const auto& entry : recipe.toc) targets.push_back("OEBPS/" + entry.second);
    // The literal is broken up after the soft hyphens because a hex escape takes in all the hex
    // digits that follow: the "a" of "am" or "ated" would otherwise become part of the escape.
    recipe.chapters.push_back(
        {"Text/soft.xhtml", xhtml("Soft",
                                  "<p id=\"s1\">An ex\xC2\xAD"
                                  "am\xC2\xAD"
                                  "ple, hy\xC2\xAD"
                                  "phen\xC2\xAD"
                                  "ated here.</p><p id=\"s2\">And a second paragraph.</p>")});
    recipe.chapters.push_back({"Text/html.xhtml",
                               "<html><body><p id=\"m1\">Not&nbsp;XML at all<p id=\"m2\">Second "
                               "one<br><p id=\"m3\">third</body></html>"});
    const std::string bad = xhtml("Bad",
                                  "<p id=\"b1\">Failing its checksum.</p><p id=\"b2\">"
                                  "Still read, as the kit reads it.</p>");
    std::string longer;
    for (int k = 0; k < 200; ++k)
        longer += "<p id=\"t" + std::to_string(k) + "\">Paragraph " + std::to_string(k) +
                  " of a chapter whose stream ends early.</p>";
    const std::string cut = xhtml("Cut", longer);
    const std::string cutStream = rawDeflate(cut);
    // Flipping one bit of the checksum makes the entry fail its check although its stream and size
    // are correct, so the markup itself is intact.
    recipe.raw.push_back({"OEBPS/Text/bad.xhtml", rawDeflate(bad), bad.size(), crcOf(bad) ^ 1u});
    // Only the first half of the stream is stored, while the size and checksum are those of the
    // full chapter. Reading it therefore runs out of input before the promised size is reached.
    recipe.raw.push_back({"OEBPS/Text/cut.xhtml", cutStream.substr(0, cutStream.size() / 2),
                          cut.size(), crcOf(cut)});
    // The raw entries are not among the recipe's chapters, so the spine is written out here with
    // them added at the end. The order gives four ordinary chapters and then the two damaged ones,
    // six in all.
    for (const EpubFile& chapter : recipe.chapters) recipe.spineHrefs.push_back(chapter.path);
    recipe.spineHrefs.push_back("Text/bad.xhtml");
    recipe.spineHrefs.push_back("Text/cut.xhtml");
    for (const char* target :
         {"Text/soft.xhtml#s2", "Text/html.xhtml#m2", "Text/bad.xhtml#b2", "Text/cut.xhtml#t5"})
        recipe.toc.push_back({target, target});
    // For the cut chapter the ids run from the first paragraph to the last, t199. An id in the
    // lost half may well not be found, and what counts is that both ways agree on it.
    for (const char* target :
         {"soft.xhtml#s1", "soft.xhtml#s2", "html.xhtml#m1", "html.xhtml#m3", "bad.xhtml#b1",
          "bad.xhtml#b2", "cut.xhtml#t0", "cut.xhtml#t5", "cut.xhtml#t40", "cut.xhtml#t199"})
        targets.push_back(std::string("OEBPS/Text/") + target);
    const std::string path = writeEpub(qztest::MakeTempDir("damaged"), "damaged.epub", recipe);

    std::vector<std::string> places[2];
    // Each pass opens the book anew, so no chapter or anchor from the first pass can answer for
    // the second. Index 0 holds the normal way's places and index 1 those of the slow way.
    for (int slow = 0; slow < 2; ++slow) {
        Opened book;
        openBook(book, kEpub, path);
        ASSERT_TRUE(book.loaded());
        std::shared_ptr<qzkit::MuBook> mu = static_cast<qzkit::MuDocument*>(book.document)->book();
        {
            dp::KitLockGuard guard;
            // Has to be set before the contents are listed and the chapters read, because anchors
            // are placed during those reads and a later switch would come too late for them.
            mu->setAnchorsTheSlowWay(slow == 1);
            ASSERT_EQ(6u, mu->chapterCount());
            // The contents come first, so the chapters are read with the entries' targets already
            // known. All the chapters are then read before any location is asked for, and the
            // guard's block ends before the calls through the document begin.
            mu->tocRoot();
            for (uint32_t c = 0; c < mu->chapterCount(); ++c) mu->chapter(c);
        }
        dpdoc::TOCItem* root = book.document->getTocRoot();
        ASSERT_NE(nullptr, root);
        for (int i = 0; i < root->getChildCount(); ++i) {
            dpdoc::TOCItem* item = root->getChild(i);
            dp::ref<dpdoc::Location> at = item->getLocation();
            item->release();
            places[slow].push_back(at ? utf8(at->getBookmark()) : std::string("-"));
        }
        root->release();
        for (const std::string& target : targets) {
            dp::ref<dpdoc::Location> at =
                book.document->getLocationFromBookmark(dp::String(target));
            // The target's name goes in front of its bookmark, so that a mismatch says which link
            // it was and the check at the end can find a link by name.
            places[slow].push_back(target + " " + (at ? utf8(at->getBookmark()) : "-"));
        }
    }
    ASSERT_EQ(places[0].size(), places[1].size());
    for (size_t i = 0; i < places[0].size(); ++i) EXPECT_EQ(places[1][i], places[0][i]);
    // The soft and HTML chapters' ids are found at all.
    for (const std::string& place : places[0]) {
        // The trailing space ties the search to the records of links, which have the target in
        // front. In such a record " -" stands for a link without a location, so this rules out
        // that both ways agreed merely by finding nothing.
        if (place.find("soft.xhtml#s2 ") != std::string::npos ||
            place.find("html.xhtml#m3 ") != std::string::npos) {
            EXPECT_EQ(std::string::npos, place.find(" -")) << place;
        }
    }
}
