// Every EPUB and PDF book of the Debian book packages opens with pages, text and a table of
// contents. A book plain MuPDF refuses opens through the kit's repairs. Text is sampled, not
// read whole, to keep the run short under the sanitizers.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "KitFixtures.h"
#include "PackagedBooks.h"
#include "TestSupport.h"
#include "mu/MuBridge.h"

using namespace kittest;

namespace {

std::string testName(const ::testing::TestParamInfo<PackagedBook>& info) {
    return testNameOf(info.param);
}

// Whether plain MuPDF opens the file and lays out its pages.
bool muPdfAloneOpens(const std::string& path) {
    dp::KitLockGuard guard;
    qzmu_doc* doc = nullptr;
    if (qzmu_open_file(path.c_str(), &doc) != 0)
        return false;
    int chapters = 0;
    int pages = 0;
    bool ok = qzmu_layout(doc, 450, 600, 12) == 0 && qzmu_count_chapters(doc, &chapters) == 0 &&
              chapters > 0 && qzmu_count_chapter_pages(doc, chapters - 1, &pages) == 0;
    qzmu_close(doc);
    qzmu_clear_warnings();
    return ok;
}

class BooksCheck : public ::testing::TestWithParam<PackagedBook> {};

TEST_P(BooksCheck, OpensWithPagesTextAndContents) {
    const PackagedBook& packaged = GetParam();
    std::string path = packaged.path;
    if (packaged.gzipped)
        path = gunzipInto(path, qztest::MakeTempDir("book"));
    ASSERT_FALSE(path.empty());
    const bool plainMuPdfOpens = muPdfAloneOpens(path);

    Opened book;
    openBook(book, packaged.epub ? "application/epub+zip" : "application/pdf", path);
    std::vector<std::string> errors;
    dpdoc::ErrorList* list = book.document->getErrorList();
    for (size_t i = 0; i < list->length(); ++i) errors.push_back(utf8(list->item(i)));
    list->release();
    std::string joined;
    for (const std::string& error : errors) joined += error + "\n";
    ASSERT_TRUE(book.loaded()) << packaged.path << "\n" << joined;
    for (const std::string& error : errors) EXPECT_EQ(0u, error.find("W_")) << error;
    if (!plainMuPdfOpens) {
        // Opened through the repairs, which say what they did.
        bool repaired = false;
        for (const std::string& error : errors) repaired |= error.compare(0, 6, "W_PKG_") == 0;
        EXPECT_TRUE(repaired) << joined;
    }

    const double pages = book.document->getPageCount();
    ASSERT_GE(pages, 1.0);
    EXPECT_EQ(std::floor(pages), pages);
    EXPECT_FALSE(utf8(book.document->getPageName(0)).empty());
    EXPECT_FALSE(utf8(book.document->getPageName(pages - 1)).empty());

    // Text at ten places through the book.
    size_t units = 0;
    double lastP = -1;
    for (int k = 0; k < 10; ++k) {
        dp::ref<dpdoc::Location> at = book.document->getLocationFromPagePosition(pages * k / 10);
        ASSERT_NE(nullptr, at.get()) << k;
        dpdoc::PagePosition position{};
        at->getPagePositionEx(&position);
        EXPECT_GE(position.p, lastP);
        lastP = position.p;
        dp::ref<dpdoc::Location> back = book.document->getLocationFromPagePositionEx(position);
        ASSERT_NE(nullptr, back.get());
        EXPECT_EQ(utf8(at->getBookmark()), utf8(back->getBookmark()));
        dpdoc::ContentIterator* it = book.document->getContentIterator(1, at);
        ASSERT_NE(nullptr, it);
        for (int i = 0; i < 200 && !it->next(0x17).isNull(); ++i) ++units;
        it->release();
    }
    EXPECT_GT(units, 500u);
    dp::String title;
    dpdoc::MetadataItem* item = book.document->getMetadata("DC.title", 0);
    if (item) {
        title = item->getValue();
        item->release();
    }

    // The table of contents: entries, and their targets found.
    dpdoc::TOCItem* root = book.document->getTocRoot();
    ASSERT_NE(nullptr, root);
    ASSERT_GT(root->getChildCount(), 0) << "no table of contents";
    int sampled = 0;
    int located = 0;
    std::vector<dpdoc::TOCItem*> pending{root};
    while (!pending.empty() && sampled < 40) {
        dpdoc::TOCItem* entry = pending.front();
        pending.erase(pending.begin());
        for (int i = entry->getChildCount() - 1; i >= 0; --i) {
            pending.insert(pending.begin(), entry->getChild(i));
        }
        if (entry != root) {
            ++sampled;
            EXPECT_FALSE(entry->getTitle().isNull());
            dp::ref<dpdoc::Location> target = entry->getLocation();
            if (target) {
                ++located;
                EXPECT_LT(target->getPagePosition(), pages);
            }
        }
        entry->release();
    }
    for (dpdoc::TOCItem* entry : pending) entry->release();
    EXPECT_GE(located * 10, sampled * 9) << located << " of " << sampled << " entries located";
}

INSTANTIATE_TEST_SUITE_P(Packaged, BooksCheck, ::testing::ValuesIn(packagedBooks()), testName);

TEST(BooksCheckList, AllPackagesHaveBooks) {
    std::set<std::string> packages;
    for (const PackagedBook& book : packagedBooks()) packages.insert(book.package);
    EXPECT_EQ(bookPackages().size(), packages.size());
}

}  // namespace
