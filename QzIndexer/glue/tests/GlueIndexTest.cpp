// The indexer's books opened through the document glue with the MuPDF kit: index files equal to
// those of the kit's own book source, and the extras cache that the next opening reads.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "DocumentIndexSource.h"
#include "File.h"
#include "GlueStandIns.h"
#include "GlueTestSupport.h"
#include "IndexTestSupport.h"
#include "KitBookSource.h"
#include "KitFixtures.h"
#include "PackagedBooks.h"
#include "PlatformTestSupport.h"
#include "RmsdkDocument.h"
#include "TestSupport.h"
#include "VeskU_Document.h"
#include "VeskU_DocumentProduct.h"
#include "VeskU_GlueServices.h"

using namespace QzIndexer;

namespace {

std::string fixturePdf(const std::string& dir) {
    kittest::PdfSpec recipe;
    recipe.pages = {"Preface text\nwith two lines", "Chapter one begins\nhere",
                    "More of chapter one", "Chapter two\nends the book"};
    recipe.labels = {{0, 'r', "", 1}, {1, 'D', "", 1}};
    recipe.outline = {{"Preface", "#page=1"}, {"One", "#page=2"}, {"Two", "#page=4"}};
    return kittest::writePdf(dir, "book.pdf", recipe);
}

std::unique_ptr<VeskU_Document> openByPath(const std::string& path) {
    ReturnCode result(kReturnCode_OK, "", 0);
    std::unique_ptr<VeskU_Document> document(VeskU_Document::CreateFromPath(path, false, result));
    EXPECT_TRUE(document) << path << ": " << result.GetDescriptiveError();
    return document;
}

std::unique_ptr<VeskU_Document> openByEan(const std::string& ean) {
    ReturnCode result(kReturnCode_OK, "", 0);
    std::unique_ptr<VeskU_Document> document(
        VeskU_Document::CreateFromEan(ean, "", "", false, false, false, result));
    EXPECT_TRUE(document) << ean << ": " << result.GetDescriptiveError();
    return document;
}

void expectEqualLists(const std::vector<VeskU_BookLocationItem>& x,
                      const std::vector<VeskU_PageInfo>& p,
                      const std::vector<VeskU_BookLocationItem>& y,
                      const std::vector<VeskU_PageInfo>& q, bool positions = true) {
    ASSERT_EQ(x.size(), y.size());
    for (size_t i = 0; i < x.size(); ++i) {
        std::string title = x[i].m_title;
        // XML holds no control characters: the cache keeps a blank in their place.
        for (char& c : title) {
            if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r')
                c = ' ';
        }
        EXPECT_EQ(title, y[i].m_title) << i;
        EXPECT_EQ(x[i].m_level, y[i].m_level) << i;
        EXPECT_EQ(x[i].m_index, y[i].m_index) << i;
        if (positions) {
            EXPECT_EQ(0, std::memcmp(&x[i].m_pagePosition, &y[i].m_pagePosition, 24)) << i;
            EXPECT_EQ(x[i].m_location, y[i].m_location) << i;
        }
    }
    ASSERT_EQ(p.size(), q.size());
    for (size_t i = 0; i < p.size(); ++i) {
        EXPECT_EQ(p[i].m_pageName, q[i].m_pageName) << i;
        EXPECT_EQ(p[i].m_pageNumber, q[i].m_pageNumber) << i;
        EXPECT_EQ(p[i].m_chapterNumber, q[i].m_chapterNumber) << i;
    }
}

class GlueIndex : public ::testing::Test {
  protected:
    void SetUp() override {
        gluestandins::Reset();
        gluetest::ResetLibrary();
    }
    void TearDown() override { gluetest::ResetLibrary(); }

    // Writes the EAN's extras cache through the writer and answers the statuses reported.
    std::vector<std::pair<IndexerStatus, std::string>> WriteExtras(const std::string& ean) {
        std::vector<std::pair<IndexerStatus, std::string>> statuses;
        RmsdkDocument writer;
        writer.setBookOpener(DocumentIndexSource::Open);
        writer.setStatusCallback([&statuses](IndexerStatus status, const std::string& param) {
            statuses.emplace_back(status, param);
        });
        writer.createExtrasCache(ean);
        return statuses;
    }

    platformtest::RealStore m_store;
};

TEST_F(GlueIndex, AnIndexThroughTheGlueEqualsTheKitBooksOne) {
    const std::string dir = qztest::MakeTempDir("books");
    const std::string books[] = {kittest::writeEpub(dir, "book.epub", kittest::standardBook()),
                                 fixturePdf(dir)};
    int n = 0;
    for (const std::string& book : books) {
        const std::string ean = "97800000000" + std::to_string(90 + n++);
        gluetest::AddLibraryProduct(ean, book);
        RmsdkDocument glue, kit;
        glue.setBookOpener(DocumentIndexSource::Open);
        kit.setSourceOpener([&book](const std::string&) -> std::unique_ptr<IndexSource> {
            std::string error;
            return KitBookSource::Open(book, &error);
        });
        const std::string a = dir + "/glue.qzx", b = dir + "/kit.qzx";
        ASSERT_TRUE(glue.createIndex(a, ean)) << book;
        ASSERT_TRUE(kit.createIndex(b, ean)) << book;
        EXPECT_TRUE(qztest::ReadFile(a) == qztest::ReadFile(b)) << book;
        // The chapters come as the walk goes (an EPUB's as a PDF's), through the glue as
        // through the kit book.
        EXPECT_TRUE(glue.lastReport().chaptersAhead) << book;
        EXPECT_TRUE(kit.lastReport().chaptersAhead) << book;
    }
}

// The writer takes the glue book's units as the kit's bytes; they are the units and positions
// NextUnit gives, to the end of the book.
TEST_F(GlueIndex, UnitsAsBytesAreTheUnits) {
    const std::string dir = qztest::MakeTempDir("bytes");
    const std::string books[] = {kittest::writeEpub(dir, "book.epub", kittest::standardBook()),
                                 fixturePdf(dir)};
    for (const std::string& book : books) {
        std::unique_ptr<VeskU_Document> first = openByPath(book), second = openByPath(book);
        ASSERT_TRUE(first && second) << book;
        DocumentIndexSource a(first.release()), b(second.release());
        EXPECT_GT(indextest::ExpectSameUnits(a, b), 10u) << book;
    }
}

TEST_F(GlueIndex, TheExtrasCacheIsWrittenOnceTheBookOpens) {
    const std::string dir = qztest::MakeTempDir("books");
    const std::string ean = "9780000000103";
    gluetest::AddLibraryProduct(ean, fixturePdf(dir));
    indextest::LogCapture log;
    auto statuses = WriteExtras(ean);
    ASSERT_EQ(1u, statuses.size());
    EXPECT_EQ(kIndexerStatus_ExtrasStarted, statuses[0].first);
    EXPECT_EQ(ean, statuses[0].second);
    EXPECT_EQ(1u, log.matching("SUCC [INDEXER] Creating extras cache for EAN " + ean).size());
    const std::string path = VeskU_GenerateExtrasFilePath(ean);
    ASSERT_TRUE(QZUtil::File::exists(path.c_str()));

    std::unique_ptr<VeskU_Document> cached = openByEan(ean);
    std::unique_ptr<VeskU_Document> fresh = openByPath(VeskU_AssetPathOfProduct(ean));
    ASSERT_TRUE(cached && fresh);
    ASSERT_EQ(3u, cached->GetTOC().size());
    EXPECT_EQ("One", cached->GetTOC()[1].m_title);
    EXPECT_EQ("i", cached->GetPageInfos()[0].m_pageName);
    expectEqualLists(fresh->GetTOC(), fresh->GetPageInfos(), cached->GetTOC(),
                     cached->GetPageInfos());

    // A book that does not open reports nothing and writes nothing.
    EXPECT_TRUE(WriteExtras("9780000000110").empty());
    EXPECT_FALSE(QZUtil::File::exists(VeskU_GenerateExtrasFilePath("9780000000110").c_str()));
}

TEST_F(GlueIndex, BooksThatDoNotOpenSayWhyInTheKitsWords) {
    const std::string dir = qztest::MakeTempDir("bad");
    kittest::PdfSpec locked;
    locked.pages = {"secret"};
    locked.password = "s3cret";
    const std::string good = kittest::writeEpub(dir, "good.epub", kittest::standardBook());
    const std::string cut = dir + "/cut.epub";
    qztest::WriteFile(cut, qztest::ReadFile(good).substr(0, 300));
    qztest::WriteFile(dir + "/empty.pdf", "");
    qztest::WriteFile(dir + "/text.txt", "not a book");
    struct Case {
        std::string path;
        const char* reason;
    } cases[] = {
        {kittest::writePdf(dir, "locked.pdf", locked), "the book needs a password"},
        {cut, "the book does not load: damaged archive: no end of central directory"},
        {dir + "/empty.pdf", "the book does not load: "},
        {dir + "/text.txt", "the book is neither an EPUB nor a PDF book"},
        {dir + "/missing.epub", "the book cannot be found"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string ean = "97800000002" + std::to_string(10 + n++);
        gluetest::AddLibraryProduct(ean, c.path);
        RmsdkDocument writer;
        writer.setBookOpener(DocumentIndexSource::Open);
        EXPECT_FALSE(writer.createIndex(dir + "/" + ean + "-11.qzx", ean)) << c.path;
        EXPECT_EQ(0u, writer.failure().find(c.reason)) << c.path << ": " << writer.failure();
    }
}

// The indexer's source, keeping a copy of the lists it writes to the extras cache.
class RecordingSource : public DocumentIndexSource {
  public:
    RecordingSource(VeskU_Document* document, std::vector<VeskU_BookLocationItem>& toc,
                    std::vector<VeskU_PageInfo>& pages)
        : DocumentIndexSource(document), m_document(document), m_toc(toc), m_pages(pages) {}
    void WriteExtrasCache() override {
        DocumentIndexSource::WriteExtrasCache();
        m_toc = m_document->GetTOC();
        m_pages = m_document->GetPageInfos();
    }

  private:
    VeskU_Document* m_document;
    std::vector<VeskU_BookLocationItem>& m_toc;
    std::vector<VeskU_PageInfo>& m_pages;
};

// Every book of the Debian book packages opens by path and by EAN with its title, contents and
// page list; the next opening takes from its extras cache exactly the lists the indexer wrote.
// MuPDF 1.21 lays out some chapters reading an uninitialised value (valgrind: xml_to_boxes,
// layout_block), so two openings may place a contents entry differently: against the book
// opened by path the contents are compared without their places.
class PackagedGlueBook : public GlueIndex,
                         public ::testing::WithParamInterface<qztest::PackagedBook> {};

TEST_P(PackagedGlueBook, OpensAndCachesItsLists) {
    const qztest::PackagedBook& packaged = GetParam();
    const std::string dir = qztest::MakeTempDir("book");
    const std::string book =
        packaged.gzipped ? qztest::gunzipInto(packaged.path, dir) : packaged.path;
    // An EAN of its own: an extras file of another book would be taken as this one's.
    const std::string ean =
        "979" + std::to_string(std::hash<std::string>()(packaged.path) % 1000000000);
    gluetest::AddLibraryProduct(ean, book);

    std::unique_ptr<VeskU_Document> byPath = openByPath(book);
    ASSERT_TRUE(byPath);
    // The packaged PDFs made by pdfTeX carry no title or author.
    if (packaged.epub) {
        EXPECT_FALSE(byPath->GetTitle().empty());
        EXPECT_FALSE(byPath->GetAuthor().empty());
    }
    EXPECT_FALSE(byPath->GetTOC().empty());
    EXPECT_FALSE(byPath->GetPageInfos().empty());
    EXPECT_EQ(packaged.epub, byPath->IsReflowable());

    std::vector<VeskU_BookLocationItem> writtenToc;
    std::vector<VeskU_PageInfo> writtenPages;
    RmsdkDocument writer;
    // Opened as DocumentIndexSource::Open opens it (quiet, no password), its document in view.
    writer.setSourceOpener([&](const std::string& which) -> std::unique_ptr<IndexSource> {
        ReturnCode result(kReturnCode_OK, __FILE__, __LINE__);
        VeskU_Document* document =
            VeskU_Document::CreateFromEan(which, "", "", false, true, false, result);
        EXPECT_TRUE(document && document->IsLoaded()) << result.GetDescriptiveError();
        if (!document)
            return nullptr;
        return std::unique_ptr<IndexSource>(
            new RecordingSource(document, writtenToc, writtenPages));
    });
    writer.createExtrasCache(ean);
    ASSERT_FALSE(writtenToc.empty());
    ASSERT_TRUE(QZUtil::File::exists(VeskU_GenerateExtrasFilePath(ean).c_str()));

    std::unique_ptr<VeskU_Document> byEan = openByEan(ean);
    ASSERT_TRUE(byEan);
    EXPECT_EQ(byPath->GetTitle(), byEan->GetTitle());
    EXPECT_EQ(byPath->GetAuthor(), byEan->GetAuthor());
    expectEqualLists(writtenToc, writtenPages, byEan->GetTOC(), byEan->GetPageInfos());
    expectEqualLists(byPath->GetTOC(), byPath->GetPageInfos(), byEan->GetTOC(),
                     byEan->GetPageInfos(), false);
}

INSTANTIATE_TEST_SUITE_P(Packaged, PackagedGlueBook, ::testing::ValuesIn(qztest::packagedBooks()),
                         [](const ::testing::TestParamInfo<qztest::PackagedBook>& book) {
                             return qztest::testNameOf(book.param);
                         });

}  // namespace
