// A document's resource callbacks and the process's resource provider, over the scripted kit.
#include <gtest/gtest.h>

#include <memory>

#include "GlueTestSupport.h"
#include "LogCapture.h"
#include "TestSupport.h"
#include "VeskP_Paths.h"
#include "VeskU_Document.h"
#include "VeskU_DocumentManager.h"

namespace {

using gluetest::RecordingReader;

// Feeds a document the requests the kit would make while laying out a book, and checks the streams
// that come back. Package files fill the guide of file types, the guide decides which user style
// the reader is asked for, and style sheets pass through the reader for rewriting. The fixture
// opens the book through the manager only when a test needs a reader, and releases it before the
// store goes. Later tests cover documents without a reader, the process-wide provider and the hook
// that replaces it. Streams are counted references, so each test releases what it still holds.
const char kEan[] = "9781234567897";

// Two entries claim the type cover to show that the later one wins, and beginreading must come out
// as "text". The paths are relative to the package's own folder.
const char kPackage[] =
    "<?xml version=\"1.0\"?><package><guide>"
    "<reference type=\"toc\" href=\"Text/toc.xhtml\"/>"
    "<reference type=\"beginreading\" href=\"Text/c1.xhtml\"/>"
    "<reference type=\"cover\" href=\"Text/first.xhtml\"/>"
    "<reference type=\"cover\" href=\"Text/cover.xhtml\"/>"
    "</guide></package>";

// Reads the stream to its end and gives up the caller's reference, so the pointer must not be used
// afterwards. A null stream fails the test and reads as empty, so expected nulls are compared
// directly instead.
std::string bytesOf(dpio::Stream* stream) {
    std::string bytes;
    EXPECT_TRUE(stream);
    if (stream) {
        EXPECT_TRUE(dpio::Stream::readAll(stream, bytes));
        stream->release();
    }
    return bytes;
}

dpio::Stream* dataStream(const std::string& bytes) {
    return dpio::Stream::createDataStream(dp::String("text/plain"), dp::Data(bytes));
}

// The bundle whose kit fonts and dictionaries the provider serves; one per process, as the
// launch path is found once.
const platformtest::ReaderFixture& bundle() {
    // The lambda runs on the first call only. The fixture is not deleted, so the reference stays
    // valid until the process ends.
    static const platformtest::ReaderFixture* fixture = [] {
        auto* made = new platformtest::ReaderFixture(
            platformtest::MakeReaderFixture(qztest::MakeTempDir("bundle"), "Tessaly"));
        platformtest::UseMainBundle(made->reader);
        // The provider test reads these two files back through res URLs.
        platformtest::WriteTree(made->reader, "Contents/Resources/Fonts/RMSDK/Serif.otf", "FONT");
        platformtest::WriteTree(made->reader, "Contents/Resources/Dictionaries/en.dic", "DICT");
        return made;
    }();
    return *fixture;
}

class Resources : public gluetest::FakeKitTest {
  protected:
    void SetUp() override {
        gluetest::FakeKitTest::SetUp();
        // Installed before any book is opened, because the launch path is looked up only once.
        bundle();
        dpfake::Book book;
        book.pages = {"Some text."};
        m_path = ProductBook(kEan, "book.epub", book);
        // Files inside the book are addressed as this URL, a slash and their path in the package.
        m_url = gluetest::UrlOf(m_path);
    }
    void TearDown() override {
        // Released while the base fixture's store and fake kit are still in place. Tests that
        // create their own document leave m_open false.
        if (m_open)
            VeskU_DocumentManager::ReleaseDocument(kEan, &m_reader);
        gluetest::FakeKitTest::TearDown();
    }

    // The book as the reader double's document, through the manager.
    VeskU_Document* OpenForReader() {
        ReturnCode result(kReturnCode_OK, "", 0);
        VeskU_Document* document =
            VeskU_DocumentManager::GetDocument(kEan, &m_reader, "", false, result);
        // A fatal assertion cannot be used in a function that returns a value, so callers check
        // the pointer themselves.
        EXPECT_TRUE(document) << result.GetDescriptiveError();
        m_open = document != nullptr;
        m_reader.document = document;
        return document;
    }
    std::string UserStyle(VeskU_Document* document, const std::string& file) {
        return bytesOf(document->getResourceStreamForSubdocument(
            dp::String(g_strResUserStyle), dp::String(m_url + "/" + file), 1));
    }

    std::string m_path;
    std::string m_url;
    RecordingReader m_reader;
    bool m_open = false;
};

TEST_F(Resources, ThePackageGuideGivesEachFileItsType) {
    VeskU_Document* document = OpenForReader();
    ASSERT_TRUE(document);
    dpio::Stream* given = dataStream(kPackage);
    // The package is only read: the same stream goes back to the kit, and the test still holds its
    // reference to release.
    EXPECT_EQ(given,
              document->replaceResourceStream(dp::String(m_url + "/OEBPS/content.opf"), given));
    given->release();
    const std::map<std::string, std::string> expected = {{"cover", "OEBPS/Text/cover.xhtml"},
                                                         {"text", "OEBPS/Text/c1.xhtml"},
                                                         {"toc", "OEBPS/Text/toc.xhtml"}};
    EXPECT_EQ(expected, document->GetOpfGuide());
    // The fragment is cut off before the lookup. A bare "#only" leaves no file name and so finds
    // nothing.
    EXPECT_EQ("text", document->FindLocInOpfGuide("OEBPS/Text/c1.xhtml#part2"));
    EXPECT_EQ("", document->FindLocInOpfGuide("OEBPS/Text/other.xhtml"));
    EXPECT_EQ("", document->FindLocInOpfGuide("#only"));
    EXPECT_EQ("OEBPS/Text/c1.xhtml",
              document->MakeUrlRelativeToDocument(m_url + "/OEBPS/Text/c1.xhtml"));
    // The book's own URL names no file inside it, and the one below belongs to another book; both
    // give an empty path.
    EXPECT_EQ("", document->MakeUrlRelativeToDocument(m_url));
    EXPECT_EQ("", document->MakeUrlRelativeToDocument("file:///elsewhere/x/y/z/OEBPS/a.xhtml"));

    // One question per type; the answer is cached with its placeholders filled in.
    m_reader.customCss =
        "@font-face{src:url(__FONT_PATH__/a.otf)} b{src:url(__FONT_PATH__/b)} "
        "i{background:url(__HTML_PATH__/i.png)}";
    const std::string filled = "@font-face{src:url(" + VeskP_GetFontsPath() +
                               "/a.otf)} b{src:url(" + VeskP_GetFontsPath() +
                               "/b)} i{background:url(" + VeskP_GetHtmlPath() + "/i.png)}";
    EXPECT_EQ(filled, UserStyle(document, "OEBPS/Text/c1.xhtml#x"));
    // With or without the fragment it is the same file of type "text", so the second request is
    // served from the cache.
    EXPECT_EQ(filled, UserStyle(document, "OEBPS/Text/c1.xhtml"));
    EXPECT_EQ(std::vector<std::string>{"text"}, m_reader.customCssAsked);
    m_reader.customCss.clear();
    // An empty answer gives the default style sheet. c2 and c3 are both untyped, so they cost one
    // question between them.
    EXPECT_EQ(g_strDefaultCssStylesheet, UserStyle(document, "OEBPS/Text/c2.xhtml"));
    EXPECT_EQ(g_strDefaultCssStylesheet, UserStyle(document, "OEBPS/Text/c3.xhtml"));
    EXPECT_EQ((std::vector<std::string>{"text", ""}), m_reader.customCssAsked);

    // A changed user style applies once the document reloads.
    m_reader.customCss = "p{color:red}";
    // The reload drops the cached answers; without it c2 would go on getting the default.
    ASSERT_EQ(kReturnCode_OK, document->ReLoad().GetBaseCode());
    EXPECT_EQ("p{color:red}", UserStyle(document, "OEBPS/Text/c2.xhtml"));
}

TEST_F(Resources, APackageThatDoesNotParseLeavesNoGuide) {
    VeskU_Document* document = OpenForReader();
    ASSERT_TRUE(document);
    // Each one breaks in its own way: a wrong end tag, a bad byte, a missing end tag, an external
    // entity and an internal one. The guide must stay empty even where the reference itself could
    // be read.
    const char* packages[] = {
        "<package><guide><reference type=\"text\" href=\"a.xhtml\"/></guide></pack>",
        // libxml2 stops on the byte without a report; the element left open tells too.
        "<?xml version=\"1.0\" encoding=\"UTF-7\"?><package><guide>"
        "<reference type=\"text\" href=\"a.xhtml\"/>\x80</guide></package>",
        "<package><guide><reference type=\"text\" href=\"a.xhtml\"/></guide>",
        "<?xml version=\"1.0\"?><!DOCTYPE package [<!ENTITY e SYSTEM \"/etc/hostname\">]>"
        "<package><guide><reference type=\"text\" href=\"&e;\"/></guide></package>",
        // The package's own entities are not expanded either.
        "<?xml version=\"1.0\"?><!DOCTYPE package [<!ENTITY e \"Text/x.xhtml\">]>"
        "<package><guide><reference type=\"text\" href=\"&e;\"/></guide></package>",
    };
    for (const char* package : packages) {
        dpio::Stream* given = dataStream(package);
        // libxml2 prints its errors to stderr by default, so the capture shows that a bad package
        // is handled quietly.
        testing::internal::CaptureStderr();
        // The kit gets its stream back even when the guide cannot be read.
        EXPECT_EQ(given,
                  document->replaceResourceStream(dp::String(m_url + "/content.opf"), given));
        EXPECT_EQ("", testing::internal::GetCapturedStderr()) << package;
        given->release();
        EXPECT_TRUE(document->GetOpfGuide().empty()) << package;
    }
    // A package of another book is not this book's guide.
    dpio::Stream* given = dataStream(kPackage);
    // The URL does not lie below this book's, so its readable guide is ignored.
    document->replaceResourceStream(dp::String("file:///other.epub/content.opf"), given);
    given->release();
    EXPECT_TRUE(document->GetOpfGuide().empty());
}

TEST_F(Resources, StyleSheetsGoThroughTheReaderUnlessPassedThrough) {
    VeskU_Document* document = OpenForReader();
    ASSERT_TRUE(document);
    m_reader.cssPrefix = "/*reader*/";
    // A rewrite comes back as a new stream, with the reader's prefix put before the sheet.
    EXPECT_EQ("/*reader*/p{margin:0}",
              bytesOf(document->replaceResourceStream(dp::String(m_url + "/OEBPS/s.css"),
                                                      dataStream("p{margin:0}"))));
    EXPECT_EQ(std::vector<std::string>{"p{margin:0}"}, m_reader.cssAsked);

    // No rewrite offered: the kit's stream goes back as it came.
    m_reader.cssPrefix.clear();
    dpio::Stream* given = dataStream("q{}");
    EXPECT_EQ(given, document->replaceResourceStream(dp::String(m_url + "/OEBPS/t.css"), given));
    EXPECT_EQ("q{}", bytesOf(given));

    document->SetPassThroughResources(true);
    // The prefix is set again, so an unchanged sheet shows that the reader was skipped, not that
    // it had nothing to add.
    m_reader.cssPrefix = "/*reader*/";
    given = dataStream("r{}");
    EXPECT_EQ(given, document->replaceResourceStream(dp::String(m_url + "/OEBPS/u.css"), given));
    EXPECT_EQ("r{}", bytesOf(given));
    EXPECT_EQ(nullptr, document->replaceResourceStream(dp::String(m_url + "/x.css"), nullptr));
    // The user style request goes to getResourceStream: no such file.
    EXPECT_EQ(nullptr, document->getResourceStreamForSubdocument(
                           dp::String(g_strResUserStyle), dp::String(m_url + "/OEBPS/c.xhtml"), 1));
    // The two sheets before the switch were both offered to the reader, including the one it did
    // not rewrite.
    EXPECT_EQ(2u, m_reader.cssAsked.size());  // not asked while passed through
    EXPECT_TRUE(m_reader.customCssAsked.empty());
}

TEST_F(Resources, WithoutAReaderTheDocumentsOwnStyleSheetServes) {
    ReturnCode result(kReturnCode_OK, "", 0);
    // The second argument is the document's own style sheet, which answers the user style request
    // when there is no reader to ask.
    std::unique_ptr<VeskU_Document> document(
        VeskU_Document::CreateFromEan(kEan, "body{}", "", false, true, false, result));
    ASSERT_TRUE(document);
    EXPECT_EQ("body{}", UserStyle(document.get(), "OEBPS/Text/c1.xhtml"));
    // Opened from a path there is neither a reader nor a sheet, so the default is served. The
    // lambda ends that document as soon as its style has been read.
    EXPECT_EQ(g_strDefaultCssStylesheet, [&] {
        std::unique_ptr<VeskU_Document> plain(VeskU_Document::CreateFromPath(m_path, true, result));
        return UserStyle(plain.get(), "x.xhtml");
    }());
}

TEST_F(Resources, TheProviderServesKitFilesAndDataUrls) {
    const std::string file = qztest::MakeTempDir("res") + "/plain.txt";
    qztest::WriteFile(file, "PLAIN");
    // The fonts and hyphenDicts prefixes lead to folders in the bundle, while any other res path
    // is taken as a plain file path. Data URLs are decoded in both forms, base64 and percent
    // escapes, so "a%20b" reads "a b".
    const std::pair<std::string, std::string> served[] = {
        {"res:///fonts/Serif.otf", "FONT"},
        {"res:///hyphenDicts/en.dic", "DICT"},
        {"res://" + file, "PLAIN"},
        {"data:text/plain;base64,SGVsbG8=", "Hello"},
        {"data:,a%20b", "a b"},
    };
    ResourceProvider provider;
    for (const auto& c : served) {
        EXPECT_EQ(c.second, bytesOf(dpres::ResourceProvider::getProvider()->getResourceStream(
                                dp::String(c.first), 1)))
            << c.first;
    }
    qztest::LogCapture log;
    // Climbing is refused with plain dots and with escaped ones in either letter case. The last
    // URL does not climb; its file simply does not exist.
    const char* refused[] = {"res:///fonts/../../../../../../etc/passwd",
                             "res:///fonts/%2e%2e/%2E%2E/x", "file:///a/../b", "res:///none.otf"};
    for (const char* url : refused) {
        EXPECT_EQ(nullptr, VeskU_LoadRmsdkResource(dp::String(url), 1)) << url;
    }
    // Three of the four: the missing file also gives null, but without this message.
    EXPECT_EQ(3u, log.matching("it climbs out").size());
}

// Puts the URL into its answer, so a test can see that the request arrived and in what form.
dpio::Stream* hook(const dp::String& url, unsigned int) {
    return dpio::Stream::createDataStream(dp::String("text/plain"),
                                          dp::Data("hooked " + url.str()));
}

TEST_F(Resources, ThePageTemplateAndTheHook) {
    ReturnCode result(kReturnCode_OK, "", 0);
    std::unique_ptr<VeskU_Document> document(VeskU_Document::CreateFromPath(m_path, true, result));
    ASSERT_TRUE(document);
    dpio::Stream* stream = document->getResourceStream(dp::String(g_strResPageTemplate), 1);
    std::string bytes;
    std::string type;
    // Read directly instead of through bytesOf because the content type is wanted too.
    ASSERT_TRUE(dpio::Stream::readAll(stream, bytes, &type));
    stream->release();
    EXPECT_EQ(g_strXpgt, bytes);
    EXPECT_EQ("application/vnd.adobe-page-template+xml", type);

    // From here on the hook answers even what the document would serve itself: the page template
    // and a data URL that would otherwise decode to "x".
    document->SetGetResourceStreamCallback(hook);
    EXPECT_EQ("hooked res:///page-template.xpgt",
              bytesOf(document->getResourceStream(dp::String(g_strResPageTemplate), 1)));
    EXPECT_EQ("hooked data:,x", bytesOf(document->getResourceStream(dp::String("data:,x"), 1)));
}

}  // namespace
