// Creating and loading documents over the scripted kit: file types, missing books, kit errors,
// passwords, budgets and quiet loads.
#include <gtest/gtest.h>

#include <list>
#include <memory>

#include "GlueTestSupport.h"
#include "LogCapture.h"
#include "RezaVadiz.h"
#include "TestSupport.h"
#include "VeskP_Paths.h"
#include "VeskU_Document.h"

namespace {

using gluetest::KitCalls;

// The second contents entry is placed by text offset. The first page has 27 characters and one
// more counts for the page break, so 28 is the first character of page two. Changing the text of
// page one means changing that number too.
dpfake::Book twoPages() {
    dpfake::Book book;
    book.pages = {"The first page of the book.", "And the second one."};
    book.metadata = {{"DC.title", "A Title"}, {"DC.creator", "An Author"}};
    book.toc = {{1, "One", 0}, {1, "Two", 28}};
    return book;
}

// The eans with a remembered password are kept as a list under one key, apart from the pswd_ value
// of each book. The tests check both, because remembering and forgetting have to change them
// together.
std::list<std::string> passwordEans() {
    std::list<std::string> eans;
    VeskCC_GetValuesForKey("pswdEans", eans, false);
    return eans;
}

class DocumentLoad : public gluetest::FakeKitTest {
  protected:
    // Takes ownership of the raw pointer that CreateFromEan returns, which is null when the book
    // cannot be opened. The reason is then in result, so a test reads the code right after the
    // call.
    std::unique_ptr<VeskU_Document> Open(const std::string& ean, const std::string& password,
                                         bool remember, ReturnCode& result, bool quiet = false) {
        return std::unique_ptr<VeskU_Document>(
            VeskU_Document::CreateFromEan(ean, "", password, remember, quiet, false, result));
    }
};

TEST_F(DocumentLoad, MimeTypesByExtension) {
    // Case does not matter, and only a dot in the last part of the path starts an extension:
    // /b/epub has none, and the dot in /b.epub/x belongs to the folder. An empty type stands for
    // an extension that is not known, such as .qzx.
    const std::pair<const char*, const char*> cases[] = {
        {"/b/x.epub", "application/epub+zip"},
        {"/b/X.EPUB", "application/epub+zip"},
        {"/b/x.Pdf", "application/pdf"},
        {"/b/x.psf", "application/psf"},
        {"/b/x.ocf", "application/psf"},
        {"/b/x.svg", "image/svg+xml"},
        {"/b/x.qzx", ""},
        {"/b/x.txt", ""},
        {"/b/epub", ""},
        {"/b.epub/x", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.second, VeskU_Document::getFileMimeType(c.first)) << c.first;
}

TEST_F(DocumentLoad, RefusesWhatItCannotOpenBeforeAnyKitCall) {
    struct Case {
        std::string path;
        QZReturnCode code;
    };
    // The BookFile entries exist on disk, so they are refused for their type and not for being
    // absent. book.svg is refused as well, although getFileMimeType knows a type for it: having a
    // MIME type is not enough to be opened as a document.
    const Case cases[] = {
        {"", kReturnCode_NotFoundException},
        {"/no/such/book.epub", kReturnCode_NotFoundException},
        {BookFile("notes.txt"), kReturnCode_FileTypeNotSupported},
        {BookFile("book.qzx"), kReturnCode_FileTypeNotSupported},
        {BookFile("book.qz"), kReturnCode_FileTypeNotSupported},
        {BookFile("book.svg"), kReturnCode_FileTypeNotSupported},
    };
    for (const Case& c : cases) {
        ReturnCode result(kReturnCode_OK, "", 0);
        EXPECT_EQ(nullptr, VeskU_Document::CreateFromPath(c.path, false, result)) << c.path;
        EXPECT_EQ(c.code, result.GetBaseCode()) << c.path;
    }
    // Checked once after the loop, so a kit call made for any of the cases would show here.
    EXPECT_TRUE(dpfake::FakeKit::callLog().empty());
}

TEST_F(DocumentLoad, ProductsWithoutABookFileAreNotFound) {
    // Three ways to have no file: the first ean is not in the library, the second is there but its
    // path leads nowhere, and the third is empty. They give the same code, so a caller cannot tell
    // them apart by it.
    gluetest::AddLibraryProduct("9780000000002", "/no/such/file.epub");
    for (const char* ean : {"9780000000001", "9780000000002", ""}) {
        ReturnCode result(kReturnCode_OK, "", 0);
        EXPECT_FALSE(Open(ean, "", false, result)) << ean;
        EXPECT_EQ(kReturnCode_NotFoundException, result.GetBaseCode()) << ean;
    }
}

TEST_F(DocumentLoad, ABadEanFormsNoPath) {
    for (const char* ean : {"../etc", "a/b", ".hidden", "a..b", "ean with blank"}) {
        // Made anew for each ean, so the count of 1 below belongs to this ean alone.
        qztest::LogCapture log;
        // The book file exists and the fake kit knows it, which leaves the ean as the only
        // possible reason for the refusal. In "a..b" the two dots are enough, even without a
        // slash.
        gluetest::AddLibraryProduct(ean, BookFile("b.epub", twoPages()));
        ReturnCode result(kReturnCode_OK, "", 0);
        EXPECT_FALSE(Open(ean, "", false, result)) << ean;
        EXPECT_EQ(kReturnCode_IllegalArgumentException, result.GetBaseCode()) << ean;
        EXPECT_EQ(1u, log.matching("not a file name").size()) << ean;
    }
    EXPECT_TRUE(KitCalls("createDocument").empty());
}

TEST_F(DocumentLoad, LoadsTitleAuthorContentsAndPages) {
    // Starts as an error, so the OK checked below must have been set by the load itself.
    ReturnCode result(kReturnCode_GenericErrorException, "", 0);
    std::unique_ptr<VeskU_Document> document(
        VeskU_Document::CreateFromPath(BookFile("book.EPUB", twoPages()), false, result));
    ASSERT_TRUE(document) << result.GetDescriptiveError();
    EXPECT_EQ(kReturnCode_OK, result.GetBaseCode());
    EXPECT_TRUE(document->IsLoaded());
    EXPECT_TRUE(document->IsReflowable());
    EXPECT_EQ("A Title", document->GetTitle());
    EXPECT_EQ("An Author", document->GetAuthor());
    EXPECT_EQ("book.EPUB", document->GetFileName());
    ASSERT_EQ(2u, document->GetTOC().size());
    EXPECT_EQ(2u, document->GetPageInfos().size());
    // Counted after GetTOC and GetPageInfos have been called, so it also shows that these hand out
    // the filled lists and do not walk the kit's contents again.
    EXPECT_EQ(1u, KitCalls("getTocRoot").size());  // filled by the load, once
    EXPECT_EQ(nullptr, document->getOptionalInterface("anything"));
    EXPECT_EQ(1, document->getInterfaceVersion());

    std::unique_ptr<VeskU_Document> pdf(
        VeskU_Document::CreateFromPath(BookFile("book.pdf", twoPages()), false, result));
    ASSERT_TRUE(pdf);
    EXPECT_FALSE(pdf->IsReflowable());
    // The log entry carries the MIME type, so the longer prefix picks out the PDF from the EPUB
    // opened earlier in this test.
    EXPECT_EQ(1u, KitCalls("createDocument application/pdf").size());
}

TEST_F(DocumentLoad, QuietLoadsSkipTheContents) {
    const std::string path = BookFile("quiet.epub", twoPages());
    ReturnCode result(kReturnCode_OK, "", 0);
    std::unique_ptr<VeskU_Document> document(VeskU_Document::CreateFromPath(path, true, result));
    ASSERT_TRUE(document);
    // These two checks must stay ahead of GetTOC, which fills the lists on demand and would put
    // the calls in the log.
    EXPECT_TRUE(KitCalls("getTocRoot").empty());
    EXPECT_TRUE(KitCalls("getPageName").empty());
    EXPECT_EQ(2u, document->GetTOC().size());  // made when asked for
}

TEST_F(DocumentLoad, AFailedLoadReportsTheFirstSpecificKitError) {
    struct Case {
        std::vector<std::string> errors;
        QZReturnCode code;
    };
    // Errors are taken in the order the kit gave them, and the first with a code of its own
    // decides. In the third case W_UNKNOWN is passed over and E_STREAM_ERROR gives the network
    // code. In the fourth the PDF error comes first, so the later stream error no longer counts.
    // With no known error the generic code remains.
    const Case cases[] = {
        {{}, kReturnCode_GenericErrorException},
        {{"W_UNKNOWN a"}, kReturnCode_GenericErrorException},
        {{"W_UNKNOWN a", "E_STREAM_ERROR b", "W_PKG_PAGEMAP_UNREADABLE c"},
         kReturnCode_NetworkException},
        {{"F_PDF_T3_DOC_EXCEPTION x", "E_STREAM_ERROR b"}, kWebserviceError_AdobeBadDocument},
    };
    for (const Case& c : cases) {
        dpfake::Book book = twoPages();
        book.fails = true;
        book.errors = c.errors;
        ReturnCode result(kReturnCode_OK, "", 0);
        EXPECT_EQ(nullptr, VeskU_Document::CreateFromPath(BookFile("f.epub", book), false, result));
        EXPECT_EQ(c.code, result.GetBaseCode());
    }
    // A URL the kit cannot read at all.
    ReturnCode result(kReturnCode_OK, "", 0);
    // BookFile without a Book writes the file but tells the fake kit nothing, so the path passes
    // the file checks and the load fails inside the kit.
    EXPECT_EQ(nullptr, VeskU_Document::CreateFromPath(BookFile("unknown.pdf"), false, result));
    EXPECT_EQ(kReturnCode_NetworkException, result.GetBaseCode());
}

TEST_F(DocumentLoad, ARightPasswordIsRememberedOnceAndRestartsTheIndexer) {
    const std::string ean = "9781111111111";
    dpfake::Book book = twoPages();
    book.password = "s3cret";
    ProductBook(ean, "locked.pdf", book);

    ReturnCode result(kReturnCode_OK, "", 0);
    // The opened document is dropped at the end of this statement, so each later Open in the test
    // has to unlock the book afresh.
    ASSERT_TRUE(Open(ean, "s3cret", true, result)) << result.GetDescriptiveError();
    EXPECT_EQ("s3cret", VeskCC_GetValueForKey("pswd_" + ean, true));
    EXPECT_EQ(std::list<std::string>{ean}, passwordEans());
    EXPECT_EQ(1, gluestandins::IndexerLaunches());
    // Stored encrypted: the plain read of the key does not give it.
    EXPECT_NE("s3cret", VeskCC_GetValueForKey("pswd_" + ean, false));

    // Given again: nothing new to remember, no restart.
    ASSERT_TRUE(Open(ean, "s3cret", true, result));
    // The list is compared whole, so an ean entered a second time would fail here.
    EXPECT_EQ(std::list<std::string>{ean}, passwordEans());
    EXPECT_EQ(1, gluestandins::IndexerLaunches());

    // None given: the remembered one opens the book.
    ASSERT_TRUE(Open(ean, "", false, result));
    // Using the remembered password is not a new remembering, so the count stays at the one launch
    // of the first open.
    EXPECT_EQ(1, gluestandins::IndexerLaunches());
}

TEST_F(DocumentLoad, WrongAndMissingPasswords) {
    const std::string ean = "9782222222222";
    dpfake::Book book = twoPages();
    book.password = "right";
    ProductBook(ean, "locked.pdf", book);
    ReturnCode result(kReturnCode_OK, "", 0);

    // Remember is true here, yet nothing may be stored: a password is kept only once it has opened
    // the book.
    EXPECT_FALSE(Open(ean, "wrong", true, result));
    EXPECT_EQ(kReturnCode_WrongDocumentPassword, result.GetBaseCode());
    EXPECT_TRUE(VeskCC_GetValueForKey("pswd_" + ean, true).empty());

    // With nothing given and nothing remembered the code asks for a password, whereas a given one
    // that fails is reported as wrong.
    EXPECT_FALSE(Open(ean, "", false, result));
    EXPECT_EQ(kReturnCode_PasswordRequired, result.GetBaseCode());

    // A remembered password that no longer opens the book is forgotten.
    VeskU_RememberDocumentPassword(ean, "stale");
    ASSERT_EQ(std::list<std::string>{ean}, passwordEans());
    EXPECT_FALSE(Open(ean, "", false, result));
    // The caller gave no password, so the failure of the remembered one is reported as a password
    // being required, not as a wrong one.
    EXPECT_EQ(kReturnCode_PasswordRequired, result.GetBaseCode());
    EXPECT_TRUE(VeskU_GetRememberedDocumentPassword(ean).empty());
    EXPECT_TRUE(passwordEans().empty());
    // Storing "stale" directly did not launch the indexer either, so the restart seen in the test
    // above comes with a successful open and not with the storing.
    EXPECT_EQ(0, gluestandins::IndexerLaunches());
}

TEST_F(DocumentLoad, RememberingWithoutAPasswordWritesNothing) {
    const std::string ean = "9783333333333";
    ProductBook(ean, "open.epub", twoPages());
    ReturnCode result(kReturnCode_OK, "", 0);
    // Remember is set in both opens, but neither has a password that unlocked anything: the first
    // gives none, and the second gives one the book never asked for.
    ASSERT_TRUE(Open(ean, "", true, result));
    ASSERT_TRUE(Open(ean, "unused", true, result));  // the book asks for none
    EXPECT_TRUE(passwordEans().empty());
    EXPECT_EQ(0, gluestandins::IndexerLaunches());
}

TEST_F(DocumentLoad, CanContinueProcessing) {
    ReturnCode result(kReturnCode_OK, "", 0);
    std::unique_ptr<VeskU_Document> document(
        VeskU_Document::CreateFromPath(BookFile("b.epub", twoPages()), true, result));
    ASSERT_TRUE(document);
    EXPECT_FALSE(document->canContinueProcessing(0));
    EXPECT_TRUE(document->canContinueProcessing(1));
    EXPECT_TRUE(document->canContinueProcessing(3));

    // A one-shot cancel.
    dpdoc::Range range;
    // A search has to end before the cancel is set, because starting one clears a cancel left from
    // earlier, as the last check of ASearchStopsAtItsBudget shows.
    ASSERT_TRUE(document->findText(nullptr, nullptr, 0, dp::String("second"), &range, 60000000));
    document->interruptDocumentSearch(true);
    EXPECT_TRUE(document->searchInterrupted());
    // The answer uses up the cancel: searchInterrupted only looks at the flag, while this call
    // returns false once and clears it, so the same argument gives true two lines on.
    EXPECT_FALSE(document->canContinueProcessing(2));
    EXPECT_FALSE(document->searchInterrupted());
    EXPECT_TRUE(document->canContinueProcessing(2));
}

TEST_F(DocumentLoad, ASearchStopsAtItsBudget) {
    dpfake::Book book;
    const std::string filler(3000, 'x');
    // Each page holds 3000 + 1 + 3000 = 6001 characters, so about 2.4 million lie before the
    // needle on page 401. A budget of 0 has to run out on the way there, while the large one
    // reaches it.
    for (int i = 0; i < 400; ++i) book.pages.push_back(filler + " " + filler);
    book.pages.push_back("needle");
    ReturnCode result(kReturnCode_OK, "", 0);
    std::unique_ptr<VeskU_Document> document(
        VeskU_Document::CreateFromPath(BookFile("long.epub", book), true, result));
    ASSERT_TRUE(document);
    dpdoc::Range range;
    EXPECT_FALSE(document->findText(nullptr, nullptr, 0, dp::String("needle"), &range, 0));
    EXPECT_TRUE(document->findText(nullptr, nullptr, 0, dp::String("needle"), &range, 60000000));
    // A cancel left from before a search does not stop the next one.
    document->interruptDocumentSearch(true);
    EXPECT_TRUE(document->findText(nullptr, nullptr, 0, dp::String("needle"), &range, 60000000));
}

}  // namespace
