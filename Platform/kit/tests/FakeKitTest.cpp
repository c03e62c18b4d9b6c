// The scripted fake kit: what the glue's tests can rely on.
#include "fake/FakeKit.h"

#include <gtest/gtest.h>

#include "KitEngine.h"

namespace {

class Client : public dpdoc::DocumentClient {
  public:
    void* getOptionalInterface(const char*) override { return nullptr; }
    int getInterfaceVersion() override { return 1; }
    dpio::Stream* getResourceStream(const dp::String&, unsigned int) override { return nullptr; }
    dpio::Stream* getResourceStreamForSubdocument(const dp::String&, const dp::String& sub,
                                                  unsigned int) override {
        return dpio::Stream::createDataStream("text/css", dp::Data("style for " + sub.str()));
    }
    dpio::Stream* replaceResourceStream(const dp::String&, dpio::Stream* stream) override {
        return stream;
    }
    bool canContinueProcessing(int) override { return true; }
    void reportLoadingState(int state) override { states.push_back(state); }
    void reportDocumentError(const dp::String& error) override { errors.push_back(error.str()); }
    void reportErrorListChange() override {}
    void requestDocumentPassword() override {
        ++requests;
        if (!offer.empty())
            document->setDocumentPassword(dp::String(offer));
    }
    void documentSerialized() override {}

    dpdoc::Document* document = nullptr;
    std::string offer;
    int requests = 0;
    std::vector<int> states;
    std::vector<std::string> errors;
};

class FakeKitTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dpfake::FakeKit::reset();
        dpfake::FakeKit::install();
        dpfake::Book book;
        book.pages = {"Hello, world.", "Hello! well-known"};
        book.pageNames = {"i", "ii"};
        book.toc = {{1, "One", 0}, {2, "Inner", -1}, {3, "Deep", 14}};
        book.metadata["DC.title"] = "Fake";
        book.resources = {"OEBPS/content.opf"};
        book.subdocuments = {"OEBPS/c1.xhtml"};
        dpfake::FakeKit::addBook("file:///book.epub", book);
    }
    void TearDown() override {
        if (document)
            document->release();
        dpfake::FakeKit::uninstall();
        dpfake::FakeKit::reset();
    }
    void open(const std::string& url) {
        document = dpdoc::Document::createDocument(&client, "application/epub+zip");
        ASSERT_NE(nullptr, document);
        client.document = document;
        document->setURL(dp::String(url));
    }

    Client client;
    dpdoc::Document* document = nullptr;
};

TEST_F(FakeKitTest, ServesTheScriptedBook) {
    open("file:///book.epub");
    EXPECT_EQ(std::vector<int>{2}, client.states);
    EXPECT_EQ(2.0, document->getPageCount());
    EXPECT_EQ("ii", document->getPageName(1.5).str());
    EXPECT_EQ("Hello, world.\nHello! well-known",
              document->getText(document->getBeginning(), document->getEnd()).str());
    dpdoc::MetadataItem* title = document->getMetadata("DC.title", 0);
    EXPECT_EQ("Fake", title->getValue().str());
    title->release();
    EXPECT_EQ("style for file:///book.epub/OEBPS/c1.xhtml",
              dpfake::FakeKit::answers()["file:///book.epub/OEBPS/c1.xhtml"]);
    EXPECT_EQ("fake OEBPS/content.opf",
              dpfake::FakeKit::answers()["file:///book.epub/OEBPS/content.opf"]);

    // Integer location strings: the caret offset in the joined text.
    dp::ref<dpdoc::Location> second = document->getLocationFromBookmark("14");
    ASSERT_NE(nullptr, second.get());
    EXPECT_EQ("Hello", document->getText(second, document->getLocationFromBookmark("19")).str());
    EXPECT_EQ(1.0, second->getPagePosition());
    EXPECT_EQ(nullptr, document->getLocationFromBookmark("x1").get());
    EXPECT_EQ(nullptr, document->getLocationFromPagePosition(2.0).get());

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
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ("createDocument application/epub+zip", log[0]);
    EXPECT_EQ("setURL file:///book.epub", log[1]);
}

TEST_F(FakeKitTest, UnitsAndSearchFollowTheKitRules) {
    open("file:///book.epub");
    dpdoc::ContentIterator* it = document->getContentIterator(1, document->getBeginning());
    std::vector<std::string> units;
    for (dp::String u = it->next(0x17); !u.isNull(); u = it->next(0x17)) units.push_back(u.str());
    it->release();
    EXPECT_EQ(
        (std::vector<std::string>{"Hello", ",", "world", ".", "Hello", "!", "well", "-", "known"}),
        units);
    dpdoc::Range range;
    ASSERT_TRUE(document->findText(document->getBeginning(), document->getBeginning(), 8 | 1,
                                   "Hello!", &range));
    EXPECT_EQ("14", range.beginning->getBookmark().str());
    EXPECT_FALSE(document->findText(nullptr, nullptr, 0, dp::String(), &range));
}

TEST_F(FakeKitTest, PasswordsAndFailures) {
    dpfake::Book locked;
    locked.pages = {"secret text"};
    locked.password = "pw";
    dpfake::FakeKit::addBook("file:///locked.pdf", locked);
    client.offer = "wrong";
    open("file:///locked.pdf");
    EXPECT_EQ(5, client.requests);
    EXPECT_EQ(std::vector<int>{3}, client.states);
    dpdoc::ErrorList* errors = document->getErrorList();
    EXPECT_EQ("F_PASSWORD_INCORRECT", errors->item(0).str());
    errors->release();
    document->release();
    document = nullptr;

    dpfake::Book broken;
    broken.fails = true;
    broken.errors = {"W_PKG_PAGEMAP_UNREADABLE OEBPS/map.xml", "E_STREAM_ERROR read failed"};
    dpfake::FakeKit::addBook("file:///broken.epub", broken);
    client.states.clear();
    open("file:///broken.epub");
    EXPECT_EQ(std::vector<int>{3}, client.states);
    EXPECT_EQ(broken.errors, client.errors);
}

}  // namespace
