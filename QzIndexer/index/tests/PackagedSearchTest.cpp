// Searches over real books of the Debian book packages: what users type first (words with
// punctuation, text without spaces, capitals beyond ASCII) finds at least every page that holds
// the typed text's units, counted here from the kit's own walk of the book, not from the index;
// and the packaging guide's contents entries and chapter names.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>

#include "ChapterLookup.h"
#include "IndexReader.h"
#include "IndexTestSupport.h"
#include "Kit.h"
#include "KitBookSource.h"
#include "KitWalk.h"
#include "PackagedBooks.h"
#include "QueryTerms.h"
#include "RmsdkDocument.h"
#include "StringUtils.h"
#include "TestSupport.h"
#include "TextModel.h"

using namespace QzIndexer;
using indextest::BuildKitIndex;

namespace {

// A packaged book by its file name; empty when the packages lack it.
std::string packagedBook(const std::string& name, const std::string& dir) {
    const qztest::PackagedBook book = qztest::packagedBookEndingWith("/" + name);
    if (book.path.empty())
        return std::string();
    return book.gzipped ? qztest::gunzipInto(book.path, dir) : book.path;
}

// The book's units as the kit walks them, each with its page (where the place after it lies).
struct WalkedBook {
    std::vector<std::u32string> units;
    std::vector<uint32_t> pages;
};

WalkedBook walkBook(const std::string& book) {
    const indextest::Walked walked = indextest::walk(book);
    WalkedBook out;
    for (size_t k = 0; k < walked.units.size(); ++k) {
        out.units.push_back(qzkit::fromUtf8(walked.units[k]));
        const double p = walked.positions[std::min(k + 1, walked.units.size() - 1)].p;
        out.pages.push_back(p > 0 ? static_cast<uint32_t>(p) : 0);
    }
    return out;
}

// Letters compared in any case, everything else as it stands.
std::u32string folded(const std::u32string& text) {
    std::u32string out;
    for (char32_t c : text) out.push_back(QZUtil::LowerCaseOf(QZUtil::UpperCaseOf(c)));
    return out;
}

// The pages on which the typed text's units stand one after another.
std::set<uint32_t> pagesHolding(const WalkedBook& book, const std::string& typed) {
    std::vector<std::u32string> want;
    for (const std::u32string& unit : qzkit::splitUnits(typed)) want.push_back(folded(unit));
    std::set<uint32_t> pages;
    for (size_t k = 0; k + want.size() <= book.units.size(); ++k) {
        size_t j = 0;
        while (j < want.size() && folded(book.units[k + j]) == want[j]) ++j;
        if (j == want.size())
            pages.insert(book.pages[k]);
    }
    return pages;
}

// The pages of the words a search's Results highlight.
std::set<uint32_t> pagesShown(const std::vector<Result>& results) {
    std::set<uint32_t> pages;
    for (const Result& result : results) {
        for (const MatchedWord* m = result.matchedBegin(); m != result.matchedEnd(); ++m) {
            const double p = result.positionOf(m->wordIndex + 1).p;
            if (m->continues)
                continue;  // a phrase counts where it starts
            pages.insert(p > 0 ? static_cast<uint32_t>(p) : 0);
        }
    }
    return pages;
}

TEST(PackagedSearch, TypedTextFindsEveryPageHoldingItsUnits) {
    struct Row {
        const char* query;
        std::vector<std::string> books;
    };
    const std::vector<Row> rows = {
        {"read.table", {"R-intro.pdf", "R-data.pdf"}},
        {"C++", {"cplusplus.pdf"}},
        {"std::cout", {"cplusplus.pdf"}},
        {"live-boot", {"live-manual.en.epub"}},
        {"l'invite", {"live-manual.fr.epub"}},
        {"e-mail", {"live-manual.en.epub", "cplusplus.pdf"}},
        {"2.1.2", {"live-manual.en.epub"}},
        {"don't", {"live-manual.en.epub", "cplusplus.pdf"}},
        {"\u30B7\u30B9\u30C6\u30E0", {"live-manual.ja.epub"}},
        {"\u3053\u306E\u6587\u66F8\u306F", {"live-manual.ja.epub"}},
        {"\u00DCBER", {"live-manual.de.epub", "ubuntu-packaging-guide.epub"}},
        {"F\u00DCR", {"live-manual.de.epub", "ubuntu-packaging-guide.epub"}},
        {"\u00FCbersicht", {"ubuntu-packaging-guide.epub"}},
        {"D\u00C9MARRAGE", {"live-manual.fr.epub"}},
        {"SYST\u00C8ME", {"live-manual.fr.epub"}},
    };
    std::set<std::string> names;
    for (const Row& row : rows) names.insert(row.books.begin(), row.books.end());
    const std::string dir = qztest::MakeTempDir("packaged");
    for (const std::string& name : names) {
        const std::string book = packagedBook(name, dir);
        ASSERT_FALSE(book.empty()) << name << " is not installed";
        const WalkedBook walked = walkBook(book);
        ASSERT_FALSE(walked.units.empty()) << name;
        const std::string index = BuildKitIndex(book, qztest::MakeTempDir("index"));
        for (const Row& row : rows) {
            if (std::find(row.books.begin(), row.books.end(), name) == row.books.end())
                continue;
            const std::set<uint32_t> holding = pagesHolding(walked, row.query);
            EXPECT_FALSE(holding.empty()) << row.query << " stands nowhere in " << name;
            for (bool phrase : {false, true}) {
                QueryTerms terms({row.query}, phrase);
                DocumentSearch search("book", index, nullptr);
                const std::vector<uint32_t> matching = search.MatchingPages(terms);
                std::vector<Result> results;
                unsigned long count = 0;
                ASSERT_TRUE(search.Query(terms, results, count));
                const std::set<uint32_t> shown = pagesShown(results);
                EXPECT_GE(matching.size(), holding.size())
                    << row.query << (phrase ? " (phrase)" : "") << " in " << name;
                for (uint32_t page : holding) {
                    EXPECT_TRUE(std::binary_search(matching.begin(), matching.end(), page) &&
                                shown.count(page))
                        << row.query << (phrase ? " (phrase)" : "") << " misses page " << page
                        << " of " << name;
                }
            }
        }
    }
}

// The guide's contents entries name sections of chapters by id: each lands on its own section,
// in book order, and a hit in a section carries its title.
TEST(PackagedSearch, PackagingGuideSections) {
    const std::string dir = qztest::MakeTempDir("guide");
    const std::string book = packagedBook("ubuntu-packaging-guide.epub", dir);
    ASSERT_FALSE(book.empty());
    std::string error;
    std::unique_ptr<KitBookSource> source = KitBookSource::Open(book, &error);
    ASSERT_NE(nullptr, source) << error;
    std::vector<std::string> titles;
    std::vector<dpdoc::PagePosition> places;
    WalkContents(source->document(), &titles, &places);
    ASSERT_GT(titles.size(), 100u);
    std::set<std::pair<double, uint64_t>> distinct;
    for (size_t i = 0; i < titles.size(); ++i) {
        distinct.insert({places[i].p, places[i].sp1});
        if (i == 0)
            continue;
        // An entry and its repeat one level down (the same title) share a place; every other
        // entry stands after the one before it.
        if (titles[i] == titles[i - 1]) {
            EXPECT_EQ(places[i - 1].sp1, places[i].sp1) << titles[i];
        } else {
            EXPECT_TRUE(PositionLess(places[i - 1], places[i]))
                << titles[i - 1] << " / " << titles[i];
        }
    }
    EXPECT_GT(distinct.size(), 110u);

    const std::string index = BuildKitIndex(book, dir);
    DocumentSearch search("book", index, nullptr);
    std::vector<Result> results;
    unsigned long count = 0;
    ASSERT_TRUE(
        search.Query({"Setting", "pbuilder", "up", "is", "very", "easy"}, true, results, count));
    ASSERT_EQ(1u, results.size());
    EXPECT_EQ("Set up pbuilder", results[0].hitChapterName());
    results.clear();
    ASSERT_TRUE(search.Query({"Configure", "your", "shell"}, true, results, count));
    EXPECT_TRUE(std::any_of(results.begin(), results.end(), [](const Result& result) {
        return result.hitChapterName() == "Configure your shell";
    }));
}

}  // namespace
