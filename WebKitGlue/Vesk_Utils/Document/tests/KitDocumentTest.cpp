// Documents over the MuPDF kit: the reader's user style in the laid-out book, temporary copies,
// package files that reach outside, and real passwords.
#include <gtest/gtest.h>
#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <sys/stat.h>

#include <memory>

#include "File.h"
#include "GlueTestSupport.h"
#include "KitFixtures.h"
#include "PlatformTestSupport.h"
#include "TestSupport.h"
#include "VeskP_Paths.h"
#include "VeskU_Document.h"
#include "VeskU_DocumentManager.h"

namespace {

using gluetest::RecordingReader;

// Opens generated EPUB and PDF books through the glue and judges the outcome by the laid-out text,
// file names and return codes. A test first gives the library a product for its EAN, or passes a
// bare path, then opens the document and reads it with wholeText, which answers an empty string
// when there is no kit document. Documents from the manager are handed back with ReleaseDocument,
// while those created directly belong to a unique_ptr. The library's product cache outlives a
// test, so it is emptied on both sides of each one.
std::string wholeText(VeskU_Document& document) {
    dpdoc::Document* kit = document.GetDpDoc();
    if (!kit)
        return std::string();
    return kit->getText(kit->getBeginning(), kit->getEnd()).str();
}

// A copy of an EPUB whose package file is replaced.
std::string withPackage(const std::string& epub, const std::string& target,
                        const std::function<std::string(const std::string&)>& change) {
    // Entries are copied one at a time through memory: read whole, changed if it is the package
    // file, written under the same name. The source's entry order is kept, so a mimetype entry
    // that came first stays first.
    unzFile in = unzOpen(epub.c_str());
    zipFile out = zipOpen(target.c_str(), APPEND_STATUS_CREATE);
    EXPECT_TRUE(in && out);
    for (int rc = unzGoToFirstFile(in); rc == UNZ_OK; rc = unzGoToNextFile(in)) {
        // Entry names must stay under 512 bytes, because minizip adds the closing zero only when
        // it fits.
        char name[512];
        unz_file_info info;
        unzGetCurrentFileInfo(in, &info, name, sizeof name, nullptr, 0, nullptr, 0);
        std::string bytes(info.uncompressed_size, '\0');
        unzOpenCurrentFile(in);
        unzReadCurrentFile(in, &bytes[0], static_cast<unsigned>(bytes.size()));
        unzCloseCurrentFile(in);
        if (std::string(name) == "OEBPS/content.opf")
            bytes = change(bytes);
        // EPUB wants the mimetype entry uncompressed, hence method 0 and level 0 for it and
        // deflate for the rest.
        const bool stored = std::string(name) == "mimetype";
        zipOpenNewFileInZip(out, name, nullptr, nullptr, 0, nullptr, 0, nullptr,
                            stored ? 0 : Z_DEFLATED, stored ? 0 : Z_DEFAULT_COMPRESSION);
        zipWriteInFileInZip(out, bytes.data(), static_cast<unsigned>(bytes.size()));
        zipCloseFileInZip(out);
    }
    unzClose(in);
    zipClose(out, nullptr);
    return target;
}

class KitDocument : public ::testing::Test {
  protected:
    void SetUp() override {
        gluestandins::Reset();
        gluetest::UseSecureValues();
        gluetest::ResetLibrary();
    }
    // Runs while m_store still exists, since members are destroyed only after TearDown.
    void TearDown() override { gluetest::ResetLibrary(); }

    platformtest::RealStore m_store;
};

TEST_F(KitDocument, TheReadersUserStyleReachesTheBookAndAChangedOneAppliesOnReload) {
    const std::string ean = "9780000000202";
    const std::string dir = qztest::MakeTempDir("styled");
    gluetest::AddLibraryProduct(ean, kittest::writeEpub(dir, "book.epub", kittest::standardBook()));

    RecordingReader reader;
    // Hiding paragraphs makes the style visible in the extracted text: headings stay and body text
    // disappears.
    reader.customCss = "p { display: none; }";
    ReturnCode result(kReturnCode_OK, "", 0);
    VeskU_Document* document = VeskU_DocumentManager::GetDocument(ean, &reader, "", false, result);
    ASSERT_TRUE(document) << result.GetDescriptiveError();
    reader.document = document;
    // The package guide makes the first chapter a "text" page; the others have no type.
    EXPECT_EQ("text", document->FindLocInOpfGuide("OEBPS/Text/c0.xhtml"));
    // Two questions serve the whole book, because the answer is kept per guide type and the
    // untyped chapters share the empty one.
    EXPECT_EQ((std::vector<std::string>{"text", ""}), reader.customCssAsked);
    std::string hidden = wholeText(*document);
    EXPECT_NE(std::string::npos, hidden.find("First section"));  // a heading, not a paragraph
    EXPECT_EQ(std::string::npos, hidden.find("quick brown fox"));

    // An empty answer means no user style, so the paragraphs should come back, but only once the
    // reload has dropped the kept answers.
    reader.customCss.clear();
    ASSERT_EQ(kReturnCode_OK, document->ReLoad().GetBaseCode());
    EXPECT_NE(std::string::npos, wholeText(*document).find("quick brown fox"));
    // Two questions from opening plus the same two after the reload.
    EXPECT_EQ(4u, reader.customCssAsked.size());  // asked again after the reload
    VeskU_DocumentManager::ReleaseDocument(ean, &reader);
}

TEST_F(KitDocument, APackageNamingAnExternalEntityOpensWithoutReadingIt) {
    const std::string dir = qztest::MakeTempDir("entity");
    const std::string secret = dir + "/secret.txt";
    // The file really exists and can be read, so its text staying out of the title is not due to a
    // broken link.
    qztest::WriteFile(secret, "SECRET-CONTENT");
    const std::string book = withPackage(
        kittest::writeEpub(dir, "plain.epub", kittest::standardBook()), dir + "/entity.epub",
        [&secret](const std::string& opf) {
            std::string changed = opf;
            // A DOCTYPE has to follow the XML declaration, so it goes in right after the two
            // characters that close it.
            const size_t declaration = changed.find("?>") + 2;
            changed.insert(declaration, "\n<!DOCTYPE package [<!ENTITY leak SYSTEM \"file://" +
                                            secret + "\">]>");
            // Searched for after the first insertion, which has moved everything behind it. The
            // reference added there makes the package use the entity as well as declare it.
            const size_t metadata = changed.find("</metadata>");
            changed.insert(metadata, "<dc:description>&leak;</dc:description>");
            return changed;
        });
    ReturnCode result(kReturnCode_OK, "", 0);
    std::unique_ptr<VeskU_Document> document(VeskU_Document::CreateFromPath(book, false, result));
    ASSERT_TRUE(document) << result.GetDescriptiveError();
    // The kit still lays out the book; only the glue's reading of the guide is given up.
    EXPECT_NE(std::string::npos, wholeText(*document).find("quick brown fox"));
    EXPECT_TRUE(document->GetOpfGuide().empty());  // refused as a whole
    EXPECT_EQ(std::string::npos, document->GetTitle().find("SECRET"));
}

TEST_F(KitDocument, ATemporaryCopyIsReadAndRemovedWithTheDocument) {
    const std::string ean = "9780000000219";
    const std::string dir = qztest::MakeTempDir("copy");
    const std::string original = kittest::writeEpub(dir, "book.epub", kittest::standardBook());
    gluetest::AddLibraryProduct(ean, original);
    ReturnCode result(kReturnCode_OK, "", 0);
    std::unique_ptr<VeskU_Document> document(
        VeskU_Document::CreateFromEan(ean, "", "", false, true, true, result));
    ASSERT_TRUE(document) << result.GetDescriptiveError();
    const std::string name = document->GetFileName();
    EXPECT_NE("book.epub", name);
    // The ending "-book.epub" is ten characters long. Together with the check above, it shows that
    // something was put before the original name.
    EXPECT_EQ("-book.epub", name.substr(name.size() - 10));
    // The path is worked out while the document lives, because the name is needed after it is
    // gone.
    const std::string copy = VeskP_PathAppendComponent(VeskP_GetTempPath(), name, true);
    EXPECT_TRUE(QZUtil::File::exists(copy.c_str()));
    EXPECT_FALSE(wholeText(*document).empty());
    // Destroying the document is what deletes the copy; the library's own file must survive that.
    document.reset();
    EXPECT_FALSE(QZUtil::File::exists(copy.c_str()));
    EXPECT_TRUE(QZUtil::File::exists(original.c_str()));

    // Without a place for the copy the book itself is read, and it stays.
    const std::string temp = VeskP_GetTempPath();
    // With a plain file where the folder was, nothing can be created below that path, so making
    // the copy fails.
    qztest::RemoveTree(temp);
    qztest::WriteFile(temp, "a file where the folder belongs");
    document.reset(VeskU_Document::CreateFromEan(ean, "", "", false, true, true, result));
    ASSERT_TRUE(document) << result.GetDescriptiveError();
    EXPECT_EQ("book.epub", document->GetFileName());
    document.reset();
    // No copy was made this time, so the document's end must not delete the file it read.
    EXPECT_TRUE(QZUtil::File::exists(original.c_str()));
    ::unlink(temp.c_str());
}

// The attempts build on each other: a wrong password, none, the right one, then none again. The
// last works only because the third left its password in the store.
TEST_F(KitDocument, AnEncryptedPdf) {
    const std::string ean = "9780000000226";
    kittest::PdfSpec recipe;
    recipe.pages = {"Locked text"};
    recipe.password = "open sesame";
    gluetest::AddLibraryProduct(
        ean, kittest::writePdf(qztest::MakeTempDir("locked"), "locked.pdf", recipe));
    ReturnCode result(kReturnCode_OK, "", 0);
    EXPECT_FALSE(VeskU_Document::CreateFromEan(ean, "", "wrong", true, true, false, result));
    EXPECT_EQ(kReturnCode_WrongDocumentPassword, result.GetBaseCode());
    // Nothing is remembered yet, so the code differs from that of a wrong password and a caller
    // can tell when to ask for one.
    EXPECT_FALSE(VeskU_Document::CreateFromEan(ean, "", "", false, true, false, result));
    EXPECT_EQ(kReturnCode_PasswordRequired, result.GetBaseCode());
    std::unique_ptr<VeskU_Document> document(
        VeskU_Document::CreateFromEan(ean, "", "open sesame", true, false, false, result));
    ASSERT_TRUE(document) << result.GetDescriptiveError();
    EXPECT_NE(std::string::npos, wholeText(*document).find("Locked text"));
    EXPECT_EQ("open sesame", VeskU_GetRememberedDocumentPassword(ean));
    // One launch in total after two refused attempts and one success.
    EXPECT_EQ(1, gluestandins::IndexerLaunches());
    // The new document is created before reset destroys the old one, so both are open for a
    // moment.
    document.reset(VeskU_Document::CreateFromEan(ean, "", "", false, true, false, result));
    EXPECT_TRUE(document);  // the remembered one opens it
}

}  // namespace
