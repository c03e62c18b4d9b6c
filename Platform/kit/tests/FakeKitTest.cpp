// The scripted fake kit: what the glue's tests can rely on.
#include "fake/FakeKit.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "KitEngine.h"
#include "RendererFixtures.h"

namespace {

// The document's client, which records what the kit reports. It answers a subdocument request with
// a data stream that repeats the URL asked for, so a test can tell from the text which request was
// answered.
class Client : public dpdoc::DefaultDocumentClient {
  public:
    dpio::Stream* getResourceStreamForSubdocument(const dp::String&, const dp::String& sub,
                                                  unsigned int) override {
        return dpio::Stream::createDataStream("text/css", dp::Data("style for " + sub.str()));
    }
    void reportLoadingState(int state) override { states.push_back(state); }
    void reportDocumentError(const dp::String& error) override { errors.push_back(error.str()); }
    void requestDocumentPassword() override {
        // Counted before the offer is looked at, so a request that gets no answer counts too. The
        // password is handed over from inside the callback, which needs the document pointer to be
        // set by then.
        ++requests;
        if (!offer.empty())
            document->setDocumentPassword(dp::String(offer));
    }

    // Not owned: the fixture sets it and releases the document.
    dpdoc::Document* document = nullptr;
    // Left empty, password requests go unanswered.
    std::string offer;
    int requests = 0;
    std::vector<int> states;
    std::vector<std::string> errors;
};

// Installs the fake kit with one scripted book for each test and holds the document that a test
// opens.
class FakeKitTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Clears what an earlier test may have left before the fake is installed.
        dpfake::FakeKit::reset();
        dpfake::FakeKit::install();
        dpfake::Book book;
        // The first page has 13 characters and the pages are joined by a newline, so the second
        // begins at offset 14. Many of the numbers below rest on this.
        book.pages = {"Hello, world.", "Hello! well-known"};
        book.pageNames = {"i", "ii"};
        // Level, title and offset. The levels 1, 2, 3 nest the entries in one another, and -1
        // gives an entry without a location.
        book.toc = {{1, "One", 0}, {2, "Inner", -1}, {3, "Deep", 14}};
        book.metadata["DC.title"] = "Fake";
        book.resources = {"OEBPS/content.opf"};
        book.subdocuments = {"OEBPS/c1.xhtml"};
        dpfake::FakeKit::addBook("file:///book.epub", book);
    }
    void TearDown() override {
        // The document goes before the kit is uninstalled. A test that releases it early must set
        // the pointer to null, or it would be released twice.
        if (document)
            document->release();
        dpfake::FakeKit::uninstall();
        dpfake::FakeKit::reset();
    }
    void open(const std::string& url) {
        document = dpdoc::Document::createDocument(&client, "application/epub+zip");
        ASSERT_NE(nullptr, document);
        // Must come before setURL, which is where the client gets its callbacks; a password
        // request would otherwise find a null document.
        client.document = document;
        document->setURL(dp::String(url));
    }

    Client client;
    dpdoc::Document* document = nullptr;
};

TEST_F(FakeKitTest, ServesTheScriptedBook) {
    open("file:///book.epub");
    // One state report, 2, for a book that loads. The failing books below report 3.
    EXPECT_EQ(std::vector<int>{2}, client.states);
    EXPECT_EQ(2.0, document->getPageCount());
    // A page position may be fractional: 1.5 lies in the second page, whose name is "ii".
    EXPECT_EQ("ii", document->getPageName(1.5).str());
    EXPECT_EQ("Hello, world.\nHello! well-known",
              document->getText(document->getBeginning(), document->getEnd()).str());
    dpdoc::MetadataItem* title = document->getMetadata("DC.title", 0);
    EXPECT_EQ("Fake", title->getValue().str());
    title->release();
    // The subdocument's answer is the text streamed by the Client above, under the book's URL
    // joined with the path. The resource's answer reads "fake ..." and so did not come from that
    // method.
    EXPECT_EQ("style for file:///book.epub/OEBPS/c1.xhtml",
              dpfake::FakeKit::answers()["file:///book.epub/OEBPS/c1.xhtml"]);
    EXPECT_EQ("fake OEBPS/content.opf",
              dpfake::FakeKit::answers()["file:///book.epub/OEBPS/content.opf"]);

    // Integer location strings: the caret offset in the joined text.
    dp::ref<dpdoc::Location> second = document->getLocationFromBookmark("14");
    ASSERT_NE(nullptr, second.get());
    // Offsets 14 to 19 cover the five letters of "Hello"; the end is exclusive.
    EXPECT_EQ("Hello", document->getText(second, document->getLocationFromBookmark("19")).str());
    EXPECT_EQ(1.0, second->getPagePosition());
    // A string that isn't an integer gives a null location. So does page position 2.0, the end of
    // a two-page book.
    EXPECT_EQ(nullptr, document->getLocationFromBookmark("x1").get());
    EXPECT_EQ(nullptr, document->getLocationFromPagePosition(2.0).get());

    // One, Inner and Deep come back as a chain of single children, and an entry without a location
    // can still have children. Each item handed out is released by the test.
    dpdoc::TOCItem* root = document->getTocRoot();
    ASSERT_EQ(1, root->getChildCount());
    dpdoc::TOCItem* one = root->getChild(0);
    dpdoc::TOCItem* inner = one->getChild(0);
    EXPECT_EQ(nullptr, inner->getLocation().get());
    dpdoc::TOCItem* deep = inner->getChild(0);
    EXPECT_EQ("14", deep->getLocation()->getBookmark().str());
    deep->release();
    inner->release();
    one->release();
    root->release();

    std::vector<std::string> log = dpfake::FakeKit::callLog();
    // Checked first because the next lines index the log. Calls after the first two are not pinned
    // down.
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ("createDocument application/epub+zip", log[0]);
    EXPECT_EQ("setURL file:///book.epub", log[1]);
}

TEST_F(FakeKitTest, UnitsAndSearchFollowTheKitRules) {
    open("file:///book.epub");
    dpdoc::ContentIterator* it = document->getContentIterator(1, document->getBeginning());
    std::vector<std::string> units;
    // A null string marks the end of the text.
    for (dp::String u = it->next(0x17); !u.isNull(); u = it->next(0x17)) units.push_back(u.str());
    it->release();
    // Spaces and the page break give no unit of their own, punctuation does, and "well-known"
    // falls into three.
    EXPECT_EQ(
        (std::vector<std::string>{"Hello", ",", "world", ".", "Hello", "!", "well", "-", "known"}),
        units);
    dpdoc::Range range;
    // Start and end are the same place, yet the search still covers the text. The "Hello" at 0 is
    // followed by a comma, so the first match for "Hello!" is at 14.
    ASSERT_TRUE(document->findText(document->getBeginning(), document->getBeginning(), 8 | 1,
                                   "Hello!", &range));
    EXPECT_EQ("14", range.beginning->getBookmark().str());
    // A null search string finds nothing, and null locations are accepted.
    EXPECT_FALSE(document->findText(nullptr, nullptr, 0, dp::String(), &range));
}

TEST_F(FakeKitTest, PasswordsAndFailures) {
    dpfake::Book locked;
    locked.pages = {"secret text"};
    locked.password = "pw";
    dpfake::FakeKit::addBook("file:///locked.pdf", locked);
    client.offer = "wrong";
    open("file:///locked.pdf");
    // The client offers the same wrong password each time. After five requests the fake gives up,
    // and the load ends in state 3 with the error in the list.
    EXPECT_EQ(5, client.requests);
    EXPECT_EQ(std::vector<int>{3}, client.states);
    dpdoc::ErrorList* errors = document->getErrorList();
    EXPECT_EQ("F_PASSWORD_INCORRECT", errors->item(0).str());
    errors->release();
    // Released and set to null here so that open can store a second document and TearDown doesn't
    // release the first again.
    document->release();
    document = nullptr;

    dpfake::Book broken;
    broken.fails = true;
    broken.errors = {"W_PKG_PAGEMAP_UNREADABLE OEBPS/map.xml", "E_STREAM_ERROR read failed"};
    dpfake::FakeKit::addBook("file:///broken.epub", broken);
    // Both books share the client, so the first one's state has to go before the next is checked.
    client.states.clear();
    open("file:///broken.epub");
    EXPECT_EQ(std::vector<int>{3}, client.states);
    // The scripted errors reach the client in order, the warning included. client.errors was not
    // cleared, so the match also shows that the password failure went to the error list and not to
    // this callback.
    EXPECT_EQ(broken.errors, client.errors);
}

TEST_F(FakeKitTest, TheFakeRendererPagesHitsBoxesAndLinks) {
    dpfake::Book book;
    book.pages = {"First page text.", "Second page, with a link here."};
    // A book with page sizes is paged at that size whatever the viewport is. Compare the reflowing
    // book in the last test.
    book.pageSizes = {{320, 200}, {320, 200}};
    // Page index 1, then the box from (0, 16) to (40, 32), then the target. The pointer events at
    // (20, 20) fall inside it.
    book.links = {{1, 0, 16, 40, 32, "https://example.invalid/x"}};
    dpfake::FakeKit::addBook("file:///fixed.pdf", book);
    open("file:///fixed.pdf");
    kittest::RecordingRendererClient rc;
    dpdoc::Renderer* renderer = document->createRenderer(&rc);
    ASSERT_NE(nullptr, renderer);
    dpdoc::PageDecoration decoration;
    decoration.pageColor = 0xFFFFFFFF;
    decoration.deskColor = 0x66645C;
    renderer->setPageDecoration(decoration);

    // Screens: one a page, with both ends from the start.
    EXPECT_EQ("0", renderer->getScreenBeginning()->getBookmark().str());
    // The page has 16 characters and the newline is the 17th, so the screen ends where the next
    // page begins.
    EXPECT_EQ("17", renderer->getScreenEnd()->getBookmark().str());
    EXPECT_TRUE(renderer->isAtBeginning());
    EXPECT_FALSE(renderer->previousScreen());
    dpdoc::Rectangle size;
    renderer->getNaturalSize(&size);
    EXPECT_EQ(320.0, size.x1);
    EXPECT_EQ(200.0, size.y1);

    // The grid: "First page text." in row 0, 8 x 16 cells.
    EXPECT_EQ("0", renderer->hitTest(2, 8, 2)->getBookmark().str());
    // x = 6 is past the middle of the first 8-wide cell, so the caret falls after the letter; x =
    // 2 is before the middle and gives 0.
    EXPECT_EQ("1", renderer->hitTest(6, 8, 2)->getBookmark().str());
    // The same empty spot gives null with 2, and with 6 the caret after the page's last letter.
    EXPECT_EQ(nullptr, renderer->hitTest(300, 100, 2).get());
    EXPECT_EQ("16", renderer->hitTest(300, 100, 6)->getBookmark().str());
    dpdoc::RangeInfo* info = renderer->getRangeInfo(document->getLocationFromBookmark("6"),
                                                    document->getLocationFromBookmark("10"));
    ASSERT_EQ(1, info->getBoxCount());
    dpdoc::Rectangle box;
    ASSERT_TRUE(info->getBox(0, true, &box));
    // The range 6 to 10 is the word "page": 6 × 8 = 48 and 10 × 8 = 80. It stays in one row and so
    // makes one box.
    EXPECT_EQ(48.0, box.x0);
    EXPECT_EQ(80.0, box.x1);
    info->release();

    // Wider than the 320 of the page, so that the desk colour shows to the right of it.
    kittest::TestSurface canvas(400, 200);
    renderer->setViewport(400, 200, false);
    renderer->paint(0, 0, 400, 200, &canvas);
    EXPECT_EQ(0x000000u, canvas.rgb(4, 10));    // ink of "F"
    // 44 / 8 is cell 5, the space after "First", so the page colour shows there.
    EXPECT_EQ(0xFFFFFFu, canvas.rgb(44, 10));   // the space
    EXPECT_EQ(0x66645Cu, canvas.rgb(350, 10));  // beyond the page

    // Moves and their callbacks, links and pointer shapes.
    rc.calls.clear();
    ASSERT_TRUE(renderer->nextScreen());
    // The repaint covers the page's 320 × 200 and not the 400-wide viewport, and it comes before
    // the move is reported.
    EXPECT_EQ((std::vector<std::string>{"repaint 0 0 320 200", "moved"}), rc.calls);
    EXPECT_TRUE(renderer->isAtEnd());
    // On the last screen the call returns false and the renderer stays where it is.
    EXPECT_FALSE(renderer->nextScreen());
    rc.calls.clear();
    // These positions fit the second page, where the link is, so the move above has to come first.
    // (108, 8) is cell 13 of row 0, the "w" of "with"; (300, 150) is beyond the text.
    kittest::TestMouseEvent overLink(0, 20, 20);
    kittest::TestMouseEvent overText(0, 108, 8);
    kittest::TestMouseEvent overNothing(0, 300, 150);
    kittest::TestMouseEvent click(3, 20, 20);
    renderer->handleEvent(&overLink);
    renderer->handleEvent(&overText);
    renderer->handleEvent(&overNothing);
    // The click is reported as handled and navigates, without another cursor call.
    EXPECT_TRUE(renderer->handleEvent(&click));
    EXPECT_EQ((std::vector<std::string>{"cursor 4", "cursor 20", "cursor 0",
                                        "navigate https://example.invalid/x"}),
              rc.calls);
    renderer->release();

    std::vector<std::string> log = dpfake::FakeKit::callLog();
    // Searched for anywhere in the log, since other calls stand between these. The trailing 0 is
    // the false passed to setViewport.
    EXPECT_NE(log.end(), std::find(log.begin(), log.end(), "renderer.setViewport 400 200 0"));
    EXPECT_NE(log.end(), std::find(log.begin(), log.end(), "renderer.hitTest 300 100 6"));
    EXPECT_NE(log.end(), std::find(log.begin(), log.end(), "renderer.paint 0 0 400 200"));
}

TEST_F(FakeKitTest, AReflowingFakeBookIsAsLargeAsItsViewport) {
    open("file:///book.epub");
    // A renderer can be made without a client.
    dpdoc::Renderer* renderer = document->createRenderer(nullptr);
    ASSERT_NE(nullptr, renderer);
    dpdoc::Rectangle size;
    renderer->getNaturalSize(&size);
    // The size before a viewport is set; after that the size follows the viewport.
    EXPECT_EQ(450.0, size.x1);
    EXPECT_EQ(600.0, size.y1);
    renderer->setViewport(300, 500, false);
    renderer->getNaturalSize(&size);
    EXPECT_EQ(300.0, size.x1);
    EXPECT_EQ(500.0, size.y1);
    // Reflowable text moves in by the margins.
    renderer->setMargins(10, 0, 0, 20);
    // With 10 on top and 20 at the left, (21, 11) lies one unit into the first cell and gives
    // caret 0. (5, 5) is in the margin and hits nothing.
    EXPECT_EQ("0", renderer->hitTest(21, 11, 2)->getBookmark().str());
    EXPECT_EQ(nullptr, renderer->hitTest(5, 5, 2).get());
    ASSERT_TRUE(renderer->navigateToLocation(document->getLocationFromBookmark("16")));
    // Offset 16 is inside the second page, so the screen begins at 14 while the current location
    // keeps the exact 16.
    EXPECT_EQ("14", renderer->getScreenBeginning()->getBookmark().str());
    EXPECT_EQ("16", renderer->getCurrentLocation()->getBookmark().str());
    renderer->release();
}

}  // namespace
