// PDF files made hostile or damaged inside the test: page-label trees that name a node twice or
// themselves, label numbers past any integer, more label ranges than the limit, files with no
// page left, and outlines that loop, nest, run long or point nowhere. Each opens with sound page
// names and contents or is refused with an error string.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>

#include "KitFixtures.h"
#include "TestSupport.h"

using namespace kittest;

namespace {

const char kPdf[] = "application/pdf";

class HostilePdfTest : public ::testing::Test {
  protected:
    void SetUp() override { dir = qztest::MakeTempDir("hostile-pdf"); }
    void TearDown() override { dp::setBookLimits(dp::BookLimits()); }

    std::string write(const std::string& name, const std::string& bytes) {
        qztest::WriteFile(dir + "/" + name, bytes);
        return dir + "/" + name;
    }

    static std::vector<std::string> names(dpdoc::Document* document) {
        std::vector<std::string> out;
        for (double p = 0; p < document->getPageCount(); p += 1)
            out.push_back(utf8(document->getPageName(p + 0.5)));
        return out;
    }

    std::string dir;
};

bool has(const std::vector<std::string>& list, const std::string& start) {
    for (const std::string& item : list) {
        if (item.compare(0, start.size(), start) == 0)
            return true;
    }
    return false;
}

// A four-page PDF whose /PageLabels is object 12, followed by `tree` (objects 12, 13, ...).
std::string labelledPdf(const std::vector<std::string>& tree) {
    std::vector<std::string> objects = textPdfObjects(4, "/PageLabels 12 0 R");
    for (const std::string& node : tree) objects.push_back(node);
    return literalPdf(objects);
}

TEST_F(HostilePdfTest, LabelTreesThatNameANodeAgainEndAtOnce) {
    // A chain of 34 nodes, each listing the next twice: 2^33 paths to the leaf.
    std::vector<std::string> doubled;
    for (int i = 0; i < 33; ++i) {
        const std::string next = std::to_string(13 + i) + " 0 R";
        doubled.push_back("<< /Kids [" + next + " " + next + "] >>");
    }
    doubled.push_back("<< /Nums [0 << /S /A >> 2 << /S /D /P (p) >>] >>");
    const struct {
        const char* name;
        std::vector<std::string> tree;
        std::vector<std::string> pages;
    } cases[] = {
        {"itself among its kids",
         {"<< /Kids [12 0 R 13 0 R] >>", "<< /Nums [0 << /S /r >> 2 << /S /D >>] >>"},
         {"i", "ii", "1", "2"}},
        {"a kid listed twice, 33 times over", doubled, {"A", "B", "p1", "p2"}},
        {"a kids array shared by two nodes",
         {"<< /Kids [13 0 R 14 0 R] >>", "<< /Kids 15 0 R >>", "<< /Kids 15 0 R >>", "[16 0 R]",
          "<< /Nums [1 << /S /R /St 4 >>] >>"},
         {"1", "IV", "V", "VI"}},
    };
    for (const auto& c : cases) {
        Opened book;
        openBook(book, kPdf, write("labels.pdf", labelledPdf(c.tree)));
        ASSERT_TRUE(book.loaded()) << c.name;
        EXPECT_EQ(c.pages, names(book.document)) << c.name;
        EXPECT_TRUE(has(errorStrings(book.document), "W_PDF_PAGE_LABELS the page-label tree names"))
            << c.name;
    }
}

TEST_F(HostilePdfTest, LabelNumbersPastEveryIntegerStayInRange) {
    const struct {
        const char* st;
        std::vector<std::string> pages;
    } cases[] = {
        {"2147483647", {"2147483647", "2147483648", "2147483649", "2147483650"}},
        {"-2147483648", {"-2147483648", "-2147483647", "-2147483646", "-2147483645"}},
        {"12.7", {"12", "13", "14", "15"}},
    };
    for (const auto& c : cases) {
        Opened book;
        openBook(book, kPdf,
                 write("st.pdf",
                       labelledPdf({"<< /Nums [0 << /S /D /St " + std::string(c.st) + " >>] >>"})));
        ASSERT_TRUE(book.loaded()) << c.st;
        EXPECT_EQ(c.pages, names(book.document)) << c.st;
    }
    // Roman numerals and letters fall back to digits where they would run long; a range
    // starting past every page labels none.
    Opened book;
    openBook(book, kPdf,
             write("styles.pdf",
                   labelledPdf({"<< /Nums [0 << /S /R /St 99999999 >> 2 << /S /a /St 999999999 >> "
                                "2147483647 << /S /D >>] >>"})));
    ASSERT_TRUE(book.loaded());
    EXPECT_EQ((std::vector<std::string>{"99999999", "100000000", "999999999", "1000000000"}),
              names(book.document));
}

TEST_F(HostilePdfTest, LabelRangesStopAtTheLimit) {
    dp::BookLimits limits;
    limits.maxPageLabels = 2;
    dp::setBookLimits(limits);
    const struct {
        const char* name;
        std::vector<std::string> tree;
        bool cut;
    } cases[] = {
        {"one node",
         {"<< /Nums [0 << /S /A >> 1 << /S /a >> 2 << /S /R >> 3 << /S /r >>] >>"},
         true},
        // The first node fills the limit exactly; the second one's ranges are the ones cut.
        {"full at a node's end",
         {"<< /Kids [13 0 R 14 0 R] >>", "<< /Nums [0 << /S /A >> 1 << /S /a >>] >>",
          "<< /Nums [2 << /S /R >> 3 << /S /r >>] >>"},
         true},
        {"full with nothing left",
         {"<< /Kids [13 0 R 14 0 R] >>", "<< /Nums [0 << /S /A >> 1 << /S /a >>] >>",
          "<< /Nums [] >>"},
         false},
    };
    for (const auto& c : cases) {
        Opened book;
        openBook(book, kPdf, write("many.pdf", labelledPdf(c.tree)));
        ASSERT_TRUE(book.loaded()) << c.name;
        EXPECT_EQ((std::vector<std::string>{"A", "a", "b", "c"}), names(book.document)) << c.name;
        EXPECT_EQ(c.cut,
                  has(errorStrings(book.document), "W_PDF_PAGE_LABELS more than 2 label ranges"))
            << c.name;
    }
}

TEST_F(HostilePdfTest, FilesWithNoPageLeftAreRefused) {
    const std::string good = literalPdf(textPdfObjects(2, ""));
    const struct {
        const char* name;
        std::string bytes;
        const char* error;
    } cases[] = {
        {"no pages",
         literalPdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [] /Count 0 >>"}),
         "E_NO_PAGES"},
        // MuPDF repairs what survives: a catalog whose page tree is gone.
        {"cut after the catalog", good.substr(0, good.find("2 0 obj") + 2), "E_NO_PAGES"},
        {"the header only", "%PDF-1.7\n", "F_BAD_DOCUMENT"},
    };
    for (const auto& c : cases) {
        Opened book;
        openBook(book, kPdf, write("empty.pdf", c.bytes));
        EXPECT_EQ(std::vector<int>{3}, book.client.states) << c.name;
        std::vector<std::string> errors = errorStrings(book.document);
        ASSERT_FALSE(errors.empty()) << c.name;
        EXPECT_EQ(0u, errors.back().find(c.error)) << c.name << ": " << errors.back();
        EXPECT_EQ(0.0, book.document->getPageCount());
        EXPECT_EQ(nullptr, book.document->getBeginning().get());
    }
}

// The thread's CPU time in seconds: other processes' load does not count.
double threadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// What the index writer and an in-book search do: every unit once, then a search for a word
// the book lacks.
double readAndSearch(const std::string& path, size_t* units) {
    const double start = threadSeconds();
    Opened book;
    openBook(book, kPdf, path);
    EXPECT_TRUE(book.loaded());
    if (!book.loaded())
        return 0;
    dpdoc::ContentIterator* it =
        book.document->getContentIterator(1, book.document->getBeginning());
    *units = 0;
    for (dp::String unit = it->next(0x17); !unit.isNull(); unit = it->next(0x17)) ++*units;
    it->release();
    dpdoc::Range found;
    EXPECT_FALSE(book.document->findText(book.document->getBeginning(), book.document->getEnd(), 0,
                                         dp::String("absent"), &found));
    return threadSeconds() - start;
}

// One flat node of 20,000 pages reads like the same pages in a tree of fan-out 10: opening a
// page no longer scans the root's kids (the scan made the flat book about 20 times slower in a
// debug build). Compared as a ratio of CPU times measured alternately.
TEST_F(HostilePdfTest, AFlatPageTreeReadsAsFastAsATree) {
    const int pages = 20000;
    const std::string flat = write("flat.pdf", pageTreePdf(pages, 0));
    const std::string tree = write("tree.pdf", pageTreePdf(pages, 10));
    std::vector<double> flatTimes, treeTimes;
    for (int round = 0; round < 2; ++round) {
        size_t flatUnits = 0, treeUnits = 0;
        flatTimes.push_back(readAndSearch(flat, &flatUnits));
        treeTimes.push_back(readAndSearch(tree, &treeUnits));
        EXPECT_EQ(static_cast<size_t>(pages), flatUnits);
        EXPECT_EQ(flatUnits, treeUnits);
    }
    const double ratio = *std::min_element(flatTimes.begin(), flatTimes.end()) /
                         *std::min_element(treeTimes.begin(), treeTimes.end());
    RecordProperty("flat_to_tree", std::to_string(ratio));
    EXPECT_LT(ratio, 3.0) << "flat " << flatTimes[0] << " s, tree " << treeTimes[0] << " s";
}

// Root counts that lie, page trees that loop or run deep, and more pages than the limit: each
// opens with the pages the tree holds, or is refused, without MuPDF sizing anything by a lie.
TEST_F(HostilePdfTest, PageTreesThatMiscountLoopOrPassTheLimit) {
    std::vector<std::string> looped = textPdfObjects(3, "");
    looped[1] = "<< /Type /Pages /Kids [4 0 R 6 0 R 2 0 R 8 0 R 10 0 R] /Count 4 >>";
    looped.push_back("<< /Type /Pages /Parent 2 0 R /Kids [10 0 R 2 0 R] /Count 1 >>");  // 10
    std::vector<std::string> deep = textPdfObjects(1, "");
    // A chain of 200 inner nodes above the one page.
    deep[1] = "<< /Type /Pages /Kids [6 0 R] /Count 1 >>";
    for (int i = 0; i < 200; ++i) {
        const int kid = i == 199 ? 4 : 7 + i;
        deep.push_back("<< /Type /Pages /Kids [" + std::to_string(kid) + " 0 R] /Count 1 >>");
    }
    // A flat node of 100 pages, one without its type: read as it stands.
    std::vector<std::string> untyped = textPdfObjects(100, "");
    untyped[5] = "<< /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 7 0 R >>";
    const struct {
        const char* name;
        std::string bytes;
        double pages;  // 0: refused
        const char* warning;
    } cases[] = {
        {"a root counting 2^31 - 1", pageTreePdf(1, 0, 2147483647LL), 1, "W_PDF_PAGE_COUNT"},
        {"a root counting too few", pageTreePdf(12, 5, 3), 12, "W_PDF_PAGE_COUNT"},
        {"a root counting none", pageTreePdf(2, 0, 0), 2, "W_PDF_PAGE_COUNT"},
        {"a node among its own kids", literalPdf(looped), 3, nullptr},
        {"a chain deeper than any book", literalPdf(deep), 0, nullptr},
        {"a wide node with a page without its type", literalPdf(untyped), 100, "W_PDF_PAGE_TREE"},
        {"more pages than the limit", pageTreePdf(101, 4), 0, nullptr},
    };
    dp::BookLimits limits;
    limits.maxPdfPages = 100;
    dp::setBookLimits(limits);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Opened book;
        openBook(book, kPdf, write("tree.pdf", c.bytes));
        const std::vector<std::string> errors = errorStrings(book.document);
        if (c.pages == 0) {
            EXPECT_FALSE(book.loaded());
            if (std::string(c.name) == "more pages than the limit") {
                ASSERT_FALSE(errors.empty());
                EXPECT_EQ("F_BOOK_LIMIT maxPdfPages the page tree holds more than 100 pages",
                          errors.back());
            }
            continue;
        }
        ASSERT_TRUE(book.loaded()) << (errors.empty() ? "" : errors.back());
        EXPECT_EQ(c.pages, book.document->getPageCount());
        if (c.warning) {
            EXPECT_TRUE(has(errors, c.warning));
        }
        // Every page the count names reads.
        size_t units = 0;
        dpdoc::ContentIterator* it =
            book.document->getContentIterator(1, book.document->getBeginning());
        for (dp::String unit = it->next(0x17); !unit.isNull(); unit = it->next(0x17)) ++units;
        it->release();
        EXPECT_GT(units, 0u);
    }
}

// ---- outlines ----

// One outline item of a hand-written PDF: its title as PDF source, its destination or action
// as PDF source (empty for none), and its first child and next sibling by index (-1 none).
struct RawItem {
    std::string title;
    std::string target;
    int first = -1, next = -1;
    std::string extra;
    std::string raw;  // when set, the whole object instead
};

// A PDF of `pages` pages whose /Outlines is object 4 + 2 * pages and items follow it; page k is
// object 4 + 2 * k. catalogExtra goes into the catalog; objects after the items get the
// numbers after them.
std::string outlinePdf(int pages, const std::vector<RawItem>& items,
                       const std::string& catalogExtra = "",
                       const std::vector<std::string>& after = {}) {
    const int outlines = 4 + 2 * pages;
    std::vector<std::string> objects =
        textPdfObjects(pages, "/Outlines " + std::to_string(outlines) + " 0 R " + catalogExtra);
    objects.push_back(
        "<< /Type /Outlines" +
        (items.empty() ? std::string() : " /First " + std::to_string(outlines + 1) + " 0 R") +
        " >>");
    for (const RawItem& item : items) {
        if (!item.raw.empty()) {
            objects.push_back(item.raw);
            continue;
        }
        std::string object = "<< /Title " + item.title + " /Parent " + std::to_string(outlines) +
                             " 0 R " + item.target + " " + item.extra;
        if (item.first >= 0)
            object += " /First " + std::to_string(outlines + 1 + item.first) + " 0 R /Count 1";
        if (item.next >= 0)
            object += " /Next " + std::to_string(outlines + 1 + item.next) + " 0 R";
        objects.push_back(object + " >>");
    }
    for (const std::string& object : after) objects.push_back(object);
    return literalPdf(objects);
}

std::string pageDest(int page, int top = 150) {
    return "/Dest [" + std::to_string(4 + 2 * page) + " 0 R /XYZ 0 " + std::to_string(top) + " 0]";
}

// The contents in pre-order, one "level title @page" each ("@-" without a place).
std::vector<std::string> contents(dpdoc::Document* document) {
    std::vector<std::string> out;
    std::vector<std::pair<dpdoc::TOCItem*, int>> pending{{document->getTocRoot(), 0}};
    while (!pending.empty()) {
        auto [entry, level] = pending.back();
        pending.pop_back();
        for (int i = entry->getChildCount() - 1; i >= 0; --i)
            pending.push_back({entry->getChild(i), level + 1});
        if (level > 0) {
            dp::ref<dpdoc::Location> at = entry->getLocation();
            std::string place = "-";
            if (at)
                place = std::to_string(static_cast<int>(at->getPagePosition()));
            out.push_back(std::to_string(level) + " " + utf8(entry->getTitle()) + " @" + place);
        }
        entry->release();
    }
    return out;
}

std::vector<RawItem> row(int count, int pages) {
    std::vector<RawItem> items(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        items[static_cast<size_t>(i)].title = "(E" + std::to_string(i) + ")";
        items[static_cast<size_t>(i)].target = pageDest(i % pages);
        items[static_cast<size_t>(i)].next = i + 1 < count ? i + 1 : -1;
    }
    return items;
}

// Outlines no sound writer makes keep every good entry; the bad ones alone are dropped, and the
// error list says what was dropped.
TEST_F(HostilePdfTest, OutlinesKeepTheirGoodEntries) {
    struct Case {
        const char* what;
        std::string pdf;
        std::vector<std::string> expected;  // empty: only the count and the warning are checked
        size_t count;
        const char* warning;  // the start of the error string expected, or null for none
    };
    std::vector<Case> cases;
    {
        std::vector<RawItem> items = row(4, 4);
        items[3].next = 1;  // the row runs back into itself
        cases.push_back({"cyclic /Next",
                         outlinePdf(4, items),
                         {"1 E0 @0", "1 E1 @1", "1 E2 @2", "1 E3 @3"},
                         4,
                         "W_PDF_OUTLINE an outline item is named a second time"});
    }
    {
        std::vector<RawItem> items = row(3, 4);
        items[1].first = 2;
        items[1].next = -1;
        items[2].next = -1;
        items[2].first = 0;  // a child holds its grandparent
        cases.push_back({"cyclic /First",
                         outlinePdf(4, items),
                         {"1 E0 @0", "1 E1 @1", "2 E2 @2"},
                         3,
                         "W_PDF_OUTLINE an outline item is named a second time"});
    }
    {
        std::vector<RawItem> items = row(5, 4);
        items[1].target = "/Dest [4 /XYZ 0 100 0]";  // page 5 of 4
        items[1].first = 4;
        items[1].next = 2;
        items[3].target = "/A << /S /GoTo /D [90 /Fit] >>";
        items[3].next = -1;
        items[4].next = -1;  // the dropped entry's child takes its place
        cases.push_back({"past the last page",
                         outlinePdf(4, items),
                         {"1 E0 @0", "1 E4 @0", "1 E2 @2"},
                         3,
                         "W_PDF_OUTLINE outline entries point past the last page"});
    }
    cases.push_back({"3,000 entries", outlinePdf(4, row(3000, 4)), {}, 3000, nullptr});
    {
        std::vector<RawItem> items = row(2000, 4);
        for (int i = 0; i < 2000; ++i) {
            items[static_cast<size_t>(i)].next = -1;
            items[static_cast<size_t>(i)].first = i + 1 < 2000 ? i + 1 : -1;
        }
        cases.push_back({"nested 2,000 deep",
                         outlinePdf(4, items),
                         {},
                         64,
                         "W_PDF_OUTLINE outline entries nested deeper than 64 levels"});
    }
    {
        std::vector<RawItem> items = row(3, 4);
        items[1].title = "(" + std::string(1 << 20, 'T') + ")";
        cases.push_back({"a title of 1 MB",
                         outlinePdf(4, items),
                         {"1 E0 @0", "1 " + std::string(4096, 'T') + " @1", "1 E2 @2"},
                         3,
                         "W_PDF_OUTLINE outline titles longer than 4096 bytes are cut"});
    }
    {
        std::vector<RawItem> items = row(3, 4);
        items[0].first = 2;
        items[0].next = 1;
        items[1].next = -1;
        items[2].next = -1;
        // /Count is written with /First; this file blanks it out, keeping every offset.
        std::string pdf = outlinePdf(4, items);
        const std::string count = " /Count 1";
        pdf.replace(pdf.find(count), count.size(), std::string(count.size(), ' '));
        cases.push_back({"a missing /Count", pdf, {"1 E0 @0", "2 E2 @2", "1 E1 @1"}, 3, nullptr});
    }
    {
        std::vector<RawItem> items = row(4, 4);
        items[1].target = "/Dest (nowhere)";
        items[2].target = "/Dest (there)";
        items[3].target = "/A << /S /GoTo /D /there >>";
        cases.push_back({"a /Dest naming nothing",
                         outlinePdf(4, items, "/Names << /Dests 17 0 R >>",
                                    {"<< /Kids [18 0 R] >>",
                                     "<< /Limits [(there) (there)] /Names [(there) "
                                     "[10 0 R /XYZ 0 150 0]] >>"}),
                         {"1 E0 @0", "1 E1 @-", "1 E2 @3", "1 E3 @3"},
                         4,
                         "W_PDF_OUTLINE outline entries name no place in the book"});
    }
    {
        // Limits that do not hold the names below them, and a node that is its own kid: the
        // names are still found.
        std::vector<RawItem> items = row(3, 4);
        items[1].target = "/Dest (there)";
        items[2].target = "/A << /S /GoTo /D (elsewhere) >>";
        cases.push_back({"a name tree with wrong limits",
                         outlinePdf(4, items, "/Names << /Dests 16 0 R >>",
                                    {"<< /Kids [16 0 R 17 0 R 18 0 R] >>",
                                     "<< /Limits [(a) (b)] /Names [(there) [8 0 R /Fit]] >>",
                                     "<< /Limits [(e) (f)] /Names [(elsewhere) [10 0 R /Fit]] >>"}),
                         {"1 E0 @0", "1 E1 @2", "1 E2 @3"},
                         3,
                         nullptr});
    }
    {
        std::vector<RawItem> items = row(3, 4);
        items[1].target = "/Dest /old";
        cases.push_back({"names in the old /Dests dictionary",
                         outlinePdf(4, items, "/Dests << /old [8 0 R /FitH 150] >>"),
                         {"1 E0 @0", "1 E1 @2", "1 E2 @2"},
                         3,
                         nullptr});
    }
    {
        std::vector<RawItem> items = row(3, 4);
        items[1].next = 40;  // names no object: a null, the chain's end
        cases.push_back(
            {"a /Next naming no object", outlinePdf(4, items), {"1 E0 @0", "1 E1 @1"}, 2, nullptr});
    }
    {
        std::vector<RawItem> items = row(3, 4);
        items[0].first = 1;
        items[0].next = 2;
        items[1].next = -1;
        items[1].raw = "42";  // no dictionary: the chain under item 0 ends, its sibling stays
        cases.push_back({"an item that is no dictionary",
                         outlinePdf(4, items),
                         {"1 E0 @0", "1 E2 @2"},
                         2,
                         nullptr});
    }
    {
        std::vector<RawItem> items = row(6, 4);
        items[0].title = "<FEFF00C400DF>";
        items[1].title = "<FEFFD83DDE00>";
        items[2].title = "(\\204 caf\\351)";
        items[3].title = "<EFBBBFC3A9>";
        items[4].title = "<FFFEE900>";
        items[5].title = "<FEFFD8000041>";
        cases.push_back({"titles in each encoding",
                         outlinePdf(4, items),
                         {"1 \xC3\x84\xC3\x9F @0", "1 \xF0\x9F\x98\x80 @1",
                          "1 \xE2\x80\x94 caf\xC3\xA9 @2", "1 \xC3\xA9 @3", "1 \xC3\xA9 @0",
                          "1 \xEF\xBF\xBD"
                          "A @1"},
                         6,
                         nullptr});
    }
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Opened book;
        openBook(book, kPdf, write("outline" + std::to_string(n++) + ".pdf", c.pdf));
        ASSERT_TRUE(book.loaded());
        const std::vector<std::string> got = contents(book.document);
        EXPECT_EQ(c.count, got.size());
        if (!c.expected.empty()) {
            EXPECT_EQ(c.expected, got);
        }
        const std::vector<std::string> errors = errorStrings(book.document);
        if (c.warning) {
            EXPECT_TRUE(has(errors, c.warning));
        } else {
            EXPECT_FALSE(has(errors, "W_PDF_OUTLINE"));
        }
    }
}

}  // namespace
