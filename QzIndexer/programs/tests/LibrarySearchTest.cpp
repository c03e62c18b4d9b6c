// A library search's best hits: the best of all books by score, then library order, and a book
// whose hits' text cannot be read giving way to the next best of the others.
#include <gtest/gtest.h>

#include <cstring>

#include "FolderLibrary.h"
#include "IndexReader.h"
#include "LibrarySearch.h"
#include "RmsdkDocument.h"
#include "TestSupport.h"
#include "TextPagesSource.h"

using namespace QzIndexer;

namespace {

// count filler words (one unit each), none of them a query word.
std::string filler(int count) {
    std::string text;
    for (int i = 0; i < count; ++i)
        text += "pad" + std::string(1, static_cast<char>('a' + i % 26)) + " ";
    return text;
}

// A library in its own folder whose books' index files are written from one page of text each.
struct TextLibrary {
    std::string dir = qztest::MakeTempDir("library");
    FolderLibrary library{dir};

    std::string add(const std::string& name, const std::string& text) {
        const std::string id = library.add("/books/" + name + ".txt");
        auto* source = new TextPagesSource({TextPage{0, text}}, 1);
        RmsdkDocument writer;
        writer.setSourceOpener(
            [source](const std::string&) { return std::unique_ptr<IndexSource>(source); });
        EXPECT_TRUE(writer.createIndex(library.IndexFilePath(id), id));
        return id;
    }
};

struct Shown {
    std::string ean;
    double score;
    std::wstring excerpt;
    bool operator==(const Shown& o) const {
        return ean == o.ean && score == o.score && excerpt == o.excerpt;
    }
};

std::vector<Shown> bestOf(TextLibrary& books, size_t best, size_t& hits) {
    SetSearchLibrary(&books.library);
    LibrarySearch search(books.library);
    EXPECT_TRUE(search.run({"cat", "dog"}, false, best));
    std::vector<Shown> shown;
    for (const LibrarySearch::Ranked& ranked : search.best())
        shown.push_back({ranked.result->ean(), ranked.result->score(), ranked.result->excerpt()});
    hits = search.hitCount();
    SetSearchLibrary(nullptr);
    return shown;
}

TEST(LibrarySearch, ABookWhoseTextCannotBeReadGivesWayToTheNextBest) {
    // "top" holds both words in every window; the others both words in a few windows and one
    // word in the rest, so that the best of all come from several places in each.
    std::string top, other1, other2;
    for (int i = 0; i < 12; ++i) top += "cat dog cat dog " + filler(34);
    for (int i = 0; i < 8; ++i) other1 += (i % 3 ? "cat " : "cat dog ") + filler(35 + i);
    for (int i = 0; i < 9; ++i) other2 += (i % 4 ? "dog " : "dog cat ") + filler(33 + i);
    TextLibrary all, without;
    const std::string damaged = all.add("top", top);
    all.add("one", other1);
    all.add("two", other2);
    without.add("one", other1);
    without.add("two", other2);

    for (size_t best : {size_t(1), size_t(4), size_t(10), size_t(100)}) {
        ClearIndexCache();
        size_t hits = 0, hitsWithout = 0;
        const std::vector<Shown> before = bestOf(all, best, hits);
        ASSERT_FALSE(before.empty());
        EXPECT_EQ(damaged, before.front().ean);  // the best hit is top's
        const std::vector<Shown> expected = bestOf(without, best, hitsWithout);
        EXPECT_EQ(std::min(best, hitsWithout), expected.size());
        EXPECT_GT(hits, hitsWithout);

        // Damaged past its postings: the search finds its hits, their text is refused.
        const std::string path = all.library.IndexFilePath(damaged);
        std::string bytes = qztest::ReadFile(path);
        DataSet header;
        ASSERT_GT(bytes.size(), sizeof header.bytes);
        std::memcpy(header.bytes, bytes.data(), sizeof header.bytes);
        const size_t positions = header.get(DataSet::kFirstSectionOffset) +
                                 header.get(DataSet::kWordsSize) +
                                 header.get(DataSet::kPostingsSize);
        ASSERT_LT(positions + 6, bytes.size());
        const std::string whole = bytes;
        for (size_t i = 2; i < 6; ++i) bytes[positions + i] = static_cast<char>(0xFF);
        qztest::WriteFile(path, bytes);
        ClearIndexCache();
        const std::vector<Shown> after = bestOf(all, best, hits);
        EXPECT_EQ(expected, after) << best;
        EXPECT_EQ(hitsWithout, hits) << best;
        qztest::WriteFile(path, whole);
    }
}

}  // namespace
