// The index command's progress lines from scripted statuses, the book files of a command line,
// the open-tabs record and the words of real and damaged index files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include "IndexProgress.h"
#include "IndexerStatus.h"
#include "RmsdkDocument.h"
#include "TestSupport.h"
#include "TextPagesSource.h"

namespace {

std::string readAll(FILE* out) {
    std::rewind(out);
    std::string text;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) text.append(buffer, n);
    return text;
}

TEST(TessalyIndexProgress, ALinePerBookInTheIndexersOrder) {
    FILE* out = std::tmpfile();
    Tessaly::IndexProgress progress(
        out, 5, [](const std::string& ean) { return "Book " + ean.substr(ean.size() - 1); },
        [](const std::string& ean) { return ean == "9780000000001" ? 1200u : 34u; });
    struct Event {
        int status;
        const char* ean;
        double at;
    };
    const Event events[] = {
        {kIndexerStatus_IndexingStarted, "", 10.0},
        {kIndexerStatus_ExtrasDone, "9780000000001", 10.5},
        {kIndexerStatus_ThumbnailsStarted, "9780000000001", 10.5},
        {kIndexerStatus_ThumbnailsDone, "9780000000001", 12.0},
        {kIndexerStatus_IndexingEan, "9780000000001", 12.0},
        {kIndexerStatus_IndexingEanDone, "9780000000001", 12.25},
        // Only the index was left to build.
        {kIndexerStatus_IndexingEan, "9780000000002", 12.5},
        {kIndexerStatus_IndexingEanDone, "9780000000002", 13.0},
        // A failed build sends no 4: the next book closes it.
        {kIndexerStatus_ExtrasDone, "9780000000003", 13.5},
        {kIndexerStatus_IndexingEan, "9780000000003", 13.5},
        {kIndexerStatus_IndexingEan, "9780000000004", 14.0},
        {kIndexerStatus_KilledForHang, "9780000000004", 16.0},
        {kIndexerStatus_IndexingFinished, "", 16.5},
    };
    for (const Event& e : events) progress.onStatus(e.status, e.ean, e.at);
    EXPECT_TRUE(progress.finished());
    EXPECT_EQ(2, progress.printTotals(17.0));
    EXPECT_EQ(
        "indexer started: 5 books in the library\n"
        "(1/5) Book 1: extras 0.50 s, thumbnails 1.50 s, index 0.25 s, 1200 words\n"
        "(2/5) Book 2: index 0.50 s, 34 words\n"
        "(3/5) Book 3: not indexed: the index could not be built (see the indexer's log) "
        "(extras 0.50 s)\n"
        "(4/5) Book 4: stopped: the indexer hung on it\n"
        "indexed 2 of 5 books (1 already done, 2 failed): 1234 words in 7.00 s\n",
        readAll(out));
    std::fclose(out);
}

TEST(TessalyIndexProgress, BooksSideBySideEachKeepTheirOwnTimes) {
    FILE* out = std::tmpfile();
    Tessaly::IndexProgress progress(
        out, 5, [](const std::string& ean) { return "Book " + ean.substr(ean.size() - 1); },
        [](const std::string&) { return 10u; }, 2);
    struct Event {
        int status;
        const char* ean;
        double at;
    };
    const Event events[] = {
        {kIndexerStatus_IndexingStarted, "", 1.0},
        {kIndexerStatus_ExtrasStarted, "9780000000001", 1.5},
        {kIndexerStatus_ExtrasStarted, "9780000000002", 1.6},
        {kIndexerStatus_ExtrasDone, "9780000000002", 2.0},
        {kIndexerStatus_ExtrasDone, "9780000000001", 2.5},
        {kIndexerStatus_IndexingEan, "9780000000001", 2.5},
        {kIndexerStatus_IndexingEan, "9780000000002", 3.0},
        {kIndexerStatus_IndexingEanDone, "9780000000002", 3.5},
        // Book 3 starts beside book 1, which is still being built.
        {kIndexerStatus_ExtrasStarted, "9780000000003", 3.5},
        {kIndexerStatus_IndexingEanDone, "9780000000001", 4.5},
        // Book 1 is done; 3 fails its build (no 4); 4 and 5 start: 3 is over once two more
        // would be under way.
        {kIndexerStatus_IndexingEan, "9780000000003", 5.0},
        {kIndexerStatus_ExtrasStarted, "9780000000004", 5.5},
        {kIndexerStatus_ExtrasStarted, "9780000000005", 6.0},
        {kIndexerStatus_IndexingEan, "9780000000004", 6.5},
        {kIndexerStatus_IndexingEanDone, "9780000000004", 7.0},
        {kIndexerStatus_IndexingFinished, "", 8.0},
    };
    for (const Event& e : events) progress.onStatus(e.status, e.ean, e.at);
    EXPECT_EQ(2, progress.printTotals(8.0));
    EXPECT_EQ(
        "indexer started: 5 books in the library\n"
        "(1/5) Book 2: extras 0.40 s, index 0.50 s, 10 words\n"
        "(2/5) Book 1: extras 1.50 s, index 2.00 s, 10 words\n"
        "(3/5) Book 3: not indexed: the index could not be built (see the indexer's log)\n"
        "(4/5) Book 4: index 0.50 s, 10 words\n"
        "(5/5) Book 5: not indexed: the index could not be built (see the indexer's log)\n"
        "indexed 3 of 5 books (0 already done, 2 failed): 30 words in 7.00 s\n",
        readAll(out));
    std::fclose(out);
}

TEST(TessalyIndexProgress, BookFilesOfTheCommandLine) {
    const std::string root = qztest::MakeTempDir("books");
    for (const char* folder : {"/a", "/a/b", "/.hidden"}) ::mkdir((root + folder).c_str(), 0700);
    for (const char* file : {"/one.epub", "/a/two.PDF", "/a/b/three.pdf", "/a/notes.txt",
                             "/.hidden/four.pdf", "/a/.five.epub", "/six.pdf"})
        qztest::WriteFile(root + file, "x");
    FILE* err = std::tmpfile();
    const std::vector<std::string> books = Tessaly::BookFilesOf(
        {root + "/six.pdf", root, root + "/a/notes.txt", root + "/missing.pdf", root + "/six.pdf"},
        err);
    EXPECT_EQ((std::vector<std::string>{root + "/six.pdf", root + "/a/b/three.pdf",
                                        root + "/a/two.PDF", root + "/one.epub"}),
              books);
    const std::string complaints = readAll(err);
    EXPECT_NE(complaints.find("notes.txt: not an EPUB or PDF file"), std::string::npos);
    EXPECT_NE(complaints.find("missing.pdf: no such file or folder"), std::string::npos);
    std::fclose(err);
}

TEST(TessalyIndexProgress, OpenTabsRecord) {
    EXPECT_EQ(R"({"value":{"selected":"tab1","items":[{"ean":"9780000000001","id":"tab1"},)"
              R"({"ean":"97800\"x","id":"tab2"}]}})",
              Tessaly::OpenTabsRecord({"9780000000001", "97800\"x"}));
    EXPECT_EQ(R"({"value":{"selected":"","items":[]}})", Tessaly::OpenTabsRecord({}));
}

TEST(TessalyIndexProgress, WordsOfAnIndexFile) {
    const std::string folder = qztest::MakeTempDir("index");
    const std::string path = folder + "/book.qzx";
    auto* source = new QzIndexer::TextPagesSource(
        {QzIndexer::TextPage{0, "one two three"}, QzIndexer::TextPage{1, "four five"}}, 1);
    QzIndexer::RmsdkDocument writer;
    writer.setSourceOpener(
        [source](const std::string&) { return std::unique_ptr<QzIndexer::IndexSource>(source); });
    ASSERT_TRUE(writer.createIndex(path, "9780000000001"));
    EXPECT_EQ(5u, Tessaly::IndexFileWords(path));

    const std::string bytes = qztest::ReadFile(path);
    qztest::WriteFile(folder + "/cut.qzx", bytes.substr(0, bytes.size() - 1));
    qztest::WriteFile(folder + "/long.qzx", bytes + "x");
    std::string flipped = bytes;
    flipped[40] ^= 1;
    qztest::WriteFile(folder + "/flipped.qzx", flipped);
    qztest::WriteFile(folder + "/short.qzx", "QZX");
    for (const char* bad : {"/cut.qzx", "/long.qzx", "/flipped.qzx", "/short.qzx", "/none.qzx"})
        EXPECT_EQ(0u, Tessaly::IndexFileWords(folder + bad)) << bad;
}

}  // namespace
