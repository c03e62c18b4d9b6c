// Index files of books opened through the MuPDF kit: EPUB and PDF fixtures made here, read back
// and checked against the kit's own walk, contents and page names.
#include <gtest/gtest.h>

#include "ChapterLookup.h"
#include "IndexReader.h"
#include "IndexTestSupport.h"
#include "Kit.h"
#include "KitBookSource.h"
#include "KitFixtures.h"
#include "KitWalk.h"
#include "PackagedBooks.h"
#include "RmsdkDocument.h"
#include "TestSupport.h"

using namespace QzIndexer;
using namespace indextest;

namespace {

std::string buildIndex(const std::string& book, const std::string& dir, unsigned threads = 0) {
    RmsdkDocument writer;
    writer.setWorkerThreads(threads);
    writer.setSourceOpener([&book](const std::string&) -> std::unique_ptr<IndexSource> {
        std::string error;
        std::unique_ptr<KitBookSource> source = KitBookSource::Open(book, &error);
        EXPECT_NE(nullptr, source) << error;
        return source;
    });
    std::string path = dir + "/" + IndexFileName("book");
    EXPECT_TRUE(writer.createIndex(path, "book"));
    return path;
}

void expectIndexMatchesTheKit(const std::string& book, const std::string& path) {
    Walked kit = walk(book);
    ASSERT_FALSE(kit.units.empty());
    DocumentSearch search("book", path, nullptr);
    auto loaded = search.Load();
    ASSERT_NE(nullptr, loaded);
    ASSERT_EQ(1u, loaded->chunks.size());
    const DictionaryData& data = *loaded->chunks[0];
    ASSERT_EQ(kit.units.size(), data.occurrenceCount());
    ChapterLookup chapters(kit.contents);
    for (size_t k = 0; k < kit.units.size(); ++k) {
        ASSERT_EQ(kit.units[k], data.m_wordList[data.m_occurrenceWords[k]]) << k;
        ASSERT_EQ(0, std::memcmp(&kit.positions[k], &data.m_occurrencePositions[k], 24)) << k;
        int chapter = chapters.chapterOf(kit.positions[k]);
        ASSERT_EQ(chapter < 0 ? kNoChapter : static_cast<uint32_t>(chapter),
                  data.m_occurrenceChapters[k])
            << k;
        if (k > 0) {
            ASSERT_FALSE(PositionLess(kit.positions[k], kit.positions[k - 1])) << k;
        }
    }
    EXPECT_EQ(kit.titles,
              std::vector<std::string>(data.m_chapterNames.begin(), data.m_chapterNames.end()));
    EXPECT_EQ(kit.pageNames,
              std::vector<std::string>(data.m_pageNames.begin(), data.m_pageNames.end()));
}

TEST(KitIndex, EpubBook) {
    const std::string dir = qztest::MakeTempDir("epub");
    const std::string book = kittest::writeEpub(dir, "book.epub", kittest::standardBook());
    const std::string path = buildIndex(book, dir);
    expectIndexMatchesTheKit(book, path);
    IndexFileParts parts;
    ASSERT_TRUE(SplitIndexFile(qztest::ReadFile(path), parts));
    EXPECT_EQ(kDocumentTypeReflowable, parts.header.get(DataSet::kDocumentType));
    EXPECT_EQ((std::vector<std::string>{"Opening", "Body", "Second section", "Ending"}),
              Strings(parts.raw[4]));
    std::vector<std::string> words = Strings(parts.raw[0]);
    for (const char* unit : {"well", "known", "example", "Don", "A", "1", "2011", "[x]", "Smith"})
        EXPECT_TRUE(std::binary_search(words.begin(), words.end(), unit)) << unit;
    // The same bytes on a rebuild, on one thread or several.
    const std::string again = buildIndex(book, qztest::MakeTempDir("epub"), 1);
    EXPECT_TRUE(qztest::ReadFile(path) == qztest::ReadFile(again));
}

TEST(KitIndex, PdfBook) {
    const std::string dir = qztest::MakeTempDir("pdf");
    kittest::PdfSpec recipe;
    recipe.pages = {"Preface text\nwith two lines", "Chapter one begins\nhere",
                    "More of chapter one", "Chapter two\nends the book"};
    recipe.labels = {{0, 'r', "", 1}, {1, 'D', "", 1}};
    recipe.outline = {{"Preface", "#page=1"}, {"One", "#page=2"}, {"Two", "#page=4"}};
    const std::string book = kittest::writePdf(dir, "book.pdf", recipe);
    const std::string path = buildIndex(book, dir);
    expectIndexMatchesTheKit(book, path);
    IndexFileParts parts;
    ASSERT_TRUE(SplitIndexFile(qztest::ReadFile(path), parts));
    EXPECT_EQ(kDocumentTypeFixed, parts.header.get(DataSet::kDocumentType));
    EXPECT_EQ((std::vector<std::string>{"i", "1", "2", "3"}), Strings(parts.raw[3]));
    EXPECT_EQ((std::vector<std::string>{"Preface", "One", "Two"}), Strings(parts.raw[4]));
}

TEST(KitIndex, BooksThatDoNotOpen) {
    const std::string dir = qztest::MakeTempDir("bad");
    qztest::WriteFile(dir + "/text.epub", "just some text");
    qztest::WriteFile(dir + "/cut.epub", std::string("PK\x03\x04", 4) + "cut short");
    kittest::PdfSpec locked;
    locked.pages = {"secret"};
    locked.password = "s3cret";
    const std::string lockedPath = kittest::writePdf(dir, "locked.pdf", locked);
    struct Case {
        std::string path;
        const char* reason;
    } cases[] = {
        {dir + "/missing.pdf", "cannot be found"},
        {dir + "/text.epub", "is neither an EPUB nor a PDF book"},
        {dir + "/cut.epub", "does not load"},
        {lockedPath, "needs a password"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(nullptr, KitBookSource::Open(c.path, &error)) << c.path;
        EXPECT_EQ(0u, error.find(c.reason)) << error;
    }
}

TEST(KitIndex, TheKitsErrorsInWords) {
    using Errors = std::vector<std::string>;
    struct Case {
        Errors errors;
        const char* reason;
    } cases[] = {
        {{"W_PKG_SPINE_MISMATCH 2 spine items, 1 chapters",
          "F_BAD_DOCUMENT damaged archive: no end of central directory"},
         "does not load: damaged archive: no end of central directory"},
        {{"E_NO_PAGES the document has no pages"}, "does not load: the document has no pages"},
        {{"F_PASSWORD_REQUIRED"}, "needs a password"},
        {{"F_PASSWORD_INCORRECT"}, "needs a password"},
        {{"E_ODD"}, "does not load: E_ODD"},                // a bare code stays as it is
        {{"no code here"}, "does not load: no code here"},  // as is, too
        {{"W_ONLY a warning"}, "does not load"},
        {{}, "does not load"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.reason, BookTroubleReason(BookTrouble::kNotLoaded, c.errors));
    EXPECT_EQ("cannot be found", BookTroubleReason(BookTrouble::kMissing));
    EXPECT_EQ("has no start position", BookTroubleReason(BookTrouble::kNoStart));
}

// Every book of the Debian book packages indexes, and its file passes every check of the reader.
class PackagedBookIndex : public ::testing::TestWithParam<qztest::PackagedBook> {};

TEST_P(PackagedBookIndex, BuildsAndReadsBack) {
    const qztest::PackagedBook& packaged = GetParam();
    const std::string dir = qztest::MakeTempDir("book");
    const std::string book =
        packaged.gzipped ? qztest::gunzipInto(packaged.path, dir) : packaged.path;
    const std::string path = buildIndex(book, dir);
    DocumentSearch search("book", path, nullptr);
    auto loaded = search.Load();
    ASSERT_NE(nullptr, loaded);
    ASSERT_EQ(1u, loaded->chunks.size());
    const DictionaryData& data = *loaded->chunks[0];
    EXPECT_GT(data.occurrenceCount(), 10000u);
    EXPECT_GT(data.m_chapterNames.size(), 0u);
    EXPECT_GT(data.m_pageNames.size(), 0u);
    size_t inChapters = 0;
    for (uint32_t chapter : data.m_occurrenceChapters) inChapters += chapter != kNoChapter;
    EXPECT_GT(inChapters, data.occurrenceCount() / 2);
}

std::string bookName(const ::testing::TestParamInfo<qztest::PackagedBook>& info) {
    std::string name = info.param.path.substr(info.param.path.rfind('/') + 1);
    for (char& c : name) {
        if (!isalnum(static_cast<unsigned char>(c)))
            c = '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Packaged, PackagedBookIndex, ::testing::ValuesIn(qztest::packagedBooks()),
                         bookName);

}  // namespace
