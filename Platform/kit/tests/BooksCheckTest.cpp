// Every EPUB and PDF book of the Debian book packages opens with pages, text and a table of
// contents. A book plain MuPDF refuses opens through the kit's repairs. Text is sampled, not
// read whole, to keep the run short under the sanitizers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>

#include "KitFixtures.h"
#include "PackagedBooks.h"
#include "TestSupport.h"
#include "mu/EpubAnchors.h"
#include "mu/EpubArchive.h"
#include "mu/MuBridge.h"
#include "mu/MuDocument.h"

using namespace kittest;
using namespace qztest;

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
        // Read both ways: next and a location each, and nextInto (the index's walk), with the
        // flags of the index and with whitespace kept.
        const unsigned flags = k % 2 ? 0x13 : 0x17;
        dpdoc::ContentIterator* it = book.document->getContentIterator(1, at);
        dpdoc::ContentIterator* lean = book.document->getContentIterator(1, at);
        ASSERT_NE(nullptr, it);
        ASSERT_NE(nullptr, lean);
        std::string bytes;
        for (int i = 0; i < 200; ++i) {
            dp::String unit = it->next(flags);
            dpdoc::PagePosition after{-1.0, 0, 0};
            const bool more = lean->nextInto(flags, bytes, &after);
            ASSERT_EQ(!unit.isNull(), more) << k << " " << i;
            if (!more)
                break;
            ++units;
            ASSERT_EQ(utf8(unit), bytes) << k << " " << i;
            dpdoc::PagePosition expected{};
            it->getCurrentPosition()->getPagePositionEx(&expected);
            ASSERT_EQ(expected.p, after.p) << k << " " << i;
            ASSERT_EQ(expected.sp1, after.sp1) << k << " " << i;
            ASSERT_EQ(expected.sp2, after.sp2) << k << " " << i;
        }
        it->release();
        lean->release();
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

// Where a contents entry lands when its page is read afresh, with the heights of its lines: how
// entries resolved before the kit kept line marks from its own extraction.
qzkit::Canonical rereadTarget(qzkit::MuBook& book, uint32_t c, int page, float y) {
    const bool pdf = book.kind() == qzkit::MuBook::Kind::Pdf;
    std::shared_ptr<const qzkit::ChapterText> text = book.chapter(c);
    const int muChapter = pdf ? 0 : static_cast<int>(c);
    int pages = 1;
    if (!pdf && qzmu_count_chapter_pages(book.muDocument(), muChapter, &pages) != 0)
        pages = 0;
    std::vector<uint32_t> starts;
    uint32_t counted = 0;
    for (int i = 0; i < pages; ++i) {
        starts.push_back(counted);
        qzmu_chars chars{};
        if (qzmu_page_text(book.muDocument(), muChapter, pdf ? static_cast<int>(c) : i, 0,
                           &chars) == 0) {
            for (size_t k = 0; k < chars.count; ++k)
                counted += qzkit::isTextCharacter(chars.code[k]);
        }
        qzmu_chars_free(&chars);
    }
    if (starts.empty())
        starts.push_back(0);
    size_t inChapter = pdf ? 0 : static_cast<size_t>(std::max(page, 0));
    inChapter = std::min(inChapter, starts.size() - 1);
    uint32_t n = starts[inChapter];
    if (std::isfinite(y) && y > 0) {
        qzmu_chars chars{};
        bool found = false;
        if (qzmu_page_text(book.muDocument(), muChapter,
                           pdf ? static_cast<int>(c) : static_cast<int>(inChapter), 1,
                           &chars) == 0) {
            for (size_t k = 0; k < chars.count && !found; ++k) {
                if (!qzkit::isTextCharacter(chars.code[k]))
                    continue;
                if (chars.y[k] >= y) {
                    found = true;
                } else {
                    ++n;
                }
            }
        }
        qzmu_chars_free(&chars);
        if (!found)
            n = inChapter + 1 < starts.size() ? starts[inChapter + 1] : text->length();
    }
    uint32_t index =
        n < text->length() ? text->nonSpace[n] : static_cast<uint32_t>(text->text.size());
    return qzkit::canonicalAt(c, *text, index);
}

std::string canonicalText(const qzkit::Canonical& at) {
    return std::to_string(at.c) + "|" + std::to_string(at.n) + "|" + std::to_string(at.w);
}

// "c|n|w" of one of the kit's location strings.
std::string canonicalOfBookmark(const std::string& bookmark) {
    size_t start = bookmark.find('|', 5) + 1;
    size_t end = start;
    for (int bars = 0; bars < 3 && end != std::string::npos; ++bars)
        end = bookmark.find('|', end + 1);
    return bookmark.substr(start, end == std::string::npos ? end : end - start);
}

// Every contents entry resolves where a fresh read of its target page puts it, also when the
// chapters were read long before and dropped from the text cache. A target inside an EPUB
// chapter (path#id) stands at its element, where a fresh document resolves it too.
TEST_P(BooksCheck, ContentsTargetsMatchAFreshReadOfTheirPages) {
    const PackagedBook& packaged = GetParam();
    std::string path = packaged.path;
    if (packaged.gzipped)
        path = gunzipInto(path, qztest::MakeTempDir("book"));
    Opened fresh;
    openBook(fresh, packaged.epub ? "application/epub+zip" : "application/pdf", path);
    ASSERT_TRUE(fresh.loaded());
    Opened book;
    openBook(book, packaged.epub ? "application/epub+zip" : "application/pdf", path);
    ASSERT_TRUE(book.loaded());
    std::shared_ptr<qzkit::MuBook> mu = dynamic_cast<qzkit::MuDocument*>(book.document)->book();
    mu->setCacheLimit(0);
    dp::KitLockGuard guard;

    std::vector<std::string> expected;
    qzmu_toc_entry* entries = nullptr;
    int count = 0;
    int flags = 0;
    ASSERT_EQ(0, qzmu_outline(mu->muDocument(), &entries, &count, &flags));
    const bool pdf = !packaged.epub;
    for (int i = 0; i < count; ++i) {
        int chapter = entries[i].chapter;
        int page = entries[i].page;
        float y = entries[i].y;
        const char* fragment = entries[i].uri ? std::strchr(entries[i].uri, '#') : nullptr;
        if (packaged.epub && fragment && fragment[1]) {
            dp::ref<dpdoc::Location> at =
                fresh.document->getLocationFromBookmark(dp::String(entries[i].uri));
            expected.push_back(at ? canonicalOfBookmark(utf8(at->getBookmark())) : "none");
            continue;
        }
        if (chapter < 0 || page < 0) {
            if (!entries[i].uri ||
                qzmu_resolve_link(mu->muDocument(), entries[i].uri, &chapter, &page, &y) != 0) {
                expected.push_back("none");
                continue;
            }
        }
        uint32_t c = static_cast<uint32_t>(pdf ? page : chapter);
        expected.push_back(c < mu->chapterCount()
                               ? canonicalText(rereadTarget(*mu, c, pdf ? 0 : page, y))
                               : "none");
    }
    qzmu_outline_free(entries, count);

    std::vector<std::string> resolved;
    std::vector<dpdoc::TOCItem*> pending{book.document->getTocRoot()};
    bool root = true;
    while (!pending.empty()) {
        dpdoc::TOCItem* entry = pending.back();
        pending.pop_back();
        for (int i = entry->getChildCount() - 1; i >= 0; --i) pending.push_back(entry->getChild(i));
        if (!root) {
            dp::ref<dpdoc::Location> target = entry->getLocation();
            resolved.push_back(target ? canonicalOfBookmark(utf8(target->getBookmark())) : "none");
        }
        root = false;
        entry->release();
    }
    ASSERT_EQ(expected.size(), resolved.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(expected[i], resolved[i]) << "entry " << i;
}

// One outline entry as text: level, title and where it leads ("-" for nowhere).
std::string describeEntry(const qzmu_toc_entry& entry) {
    std::string text = std::to_string(entry.level) + " " + (entry.title ? entry.title : "") + " @";
    if (entry.chapter < 0 || entry.page < 0)
        return text + "-";
    char y[32];
    std::snprintf(y, sizeof y, "%.9g", static_cast<double>(entry.y));
    return text + std::to_string(entry.chapter) + "/" + std::to_string(entry.page) + "/" + y;
}

// Our outline reader gives every packaged PDF the outline MuPDF's loader gives it, entry by
// entry: levels, titles, pages and heights. (Entries the engine could not place have no link
// left to try with ours.)
TEST_P(BooksCheck, OurPdfOutlineIsTheEnginesOutline) {
    const PackagedBook& packaged = GetParam();
    if (packaged.epub)
        return;
    std::string path = packaged.path;
    if (packaged.gzipped)
        path = gunzipInto(path, qztest::MakeTempDir("book"));
    dp::KitLockGuard guard;
    qzmu_doc* doc = nullptr;
    ASSERT_EQ(0, qzmu_open_file(path.c_str(), &doc)) << qzmu_error();
    int pages = 0;
    int treeFlags = 0;
    ASSERT_EQ(0, qzmu_pdf_page_tree(doc, 1 << 20, &pages, &treeFlags));
    qzmu_toc_entry* ours = nullptr;
    qzmu_toc_entry* engine = nullptr;
    int ourCount = 0;
    int engineCount = 0;
    int flags = -1;
    ASSERT_EQ(0, qzmu_outline(doc, &ours, &ourCount, &flags)) << qzmu_error();
    ASSERT_EQ(0, qzmu_engine_outline(doc, &engine, &engineCount)) << qzmu_error();
    EXPECT_EQ(0, flags);
    ASSERT_EQ(engineCount, ourCount);
    int placed = 0;
    for (int i = 0; i < ourCount; ++i) placed += ours[i].page >= 0;
    EXPECT_GT(placed, 0);
    for (int i = 0; i < ourCount; ++i)
        EXPECT_EQ(describeEntry(engine[i]), describeEntry(ours[i])) << "entry " << i;
    qzmu_outline_free(ours, ourCount);
    qzmu_outline_free(engine, engineCount);
    qzmu_close(doc);
    qzmu_clear_warnings();
}

// The places of the contents entries, in pre-order: "none" for an entry without one.
std::vector<std::string> contentsPlaces(dpdoc::Document* document) {
    std::vector<std::string> places;
    std::vector<dpdoc::TOCItem*> pending{document->getTocRoot()};
    bool root = true;
    while (!pending.empty()) {
        dpdoc::TOCItem* entry = pending.back();
        pending.pop_back();
        for (int i = entry->getChildCount() - 1; i >= 0; --i) pending.push_back(entry->getChild(i));
        if (!root) {
            dp::ref<dpdoc::Location> target = entry->getLocation();
            places.push_back(target ? utf8(target->getBookmark()) : "none");
        }
        root = false;
        entry->release();
    }
    return places;
}

// Positions are stored: two openings of a book put every contents entry at the same place,
// also where MuPDF's layout would otherwise read a value nobody set (run under the sanitizers
// and valgrind, where such a value differs from one opening to the next).
std::vector<PackagedBook> packagedEpubs() {
    std::vector<PackagedBook> epubs;
    for (const PackagedBook& book : packagedBooks()) {
        if (book.epub)
            epubs.push_back(book);
    }
    return epubs;
}

class EpubBooksCheck : public ::testing::TestWithParam<PackagedBook> {};

TEST_P(EpubBooksCheck, TwoOpeningsPlaceEveryContentsEntryAlike) {
    const PackagedBook& packaged = GetParam();
    std::vector<std::string> places[2];
    for (std::vector<std::string>& opening : places) {
        Opened book;
        openBook(book, "application/epub+zip", packaged.path);
        ASSERT_TRUE(book.loaded());
        opening = contentsPlaces(book.document);
    }
    ASSERT_EQ(places[0].size(), places[1].size());
    for (size_t i = 0; i < places[0].size(); ++i)
        EXPECT_EQ(places[0][i], places[1][i]) << "entry " << i;
}

// Contents places come out the same when a chapter's anchors are taken from MuPDF's own read
// of its markup and scanned, as when the markup is read from the archive again and parsed by
// libxml2; after a walk of the book, no chapter's markup was read again.
TEST_P(EpubBooksCheck, AnchorsFromMuPdfsReadAreTheSlowWaysAnchors) {
    const PackagedBook& packaged = GetParam();
    std::vector<std::string> places[2];
    uint64_t readAgain[2] = {0, 0};
    for (int slow = 0; slow < 2; ++slow) {
        Opened book;
        openBook(book, "application/epub+zip", packaged.path);
        ASSERT_TRUE(book.loaded());
        std::shared_ptr<qzkit::MuBook> mu = dynamic_cast<qzkit::MuDocument*>(book.document)->book();
        {
            dp::KitLockGuard guard;
            mu->setAnchorsTheSlowWay(slow == 1);
            mu->tocRoot();
            for (uint32_t c = 0; c < mu->chapterCount(); ++c) mu->chapter(c);
            readAgain[slow] = mu->markupReadsAgain();
        }
        places[slow] = contentsPlaces(book.document);
    }
    EXPECT_EQ(0u, readAgain[0]);
    EXPECT_GT(readAgain[1], 0u);
    ASSERT_EQ(places[0].size(), places[1].size());
    for (size_t i = 0; i < places[0].size(); ++i)
        EXPECT_EQ(places[0][i], places[1][i]) << "entry " << i;
}

// Every chapter of every packaged EPUB the scan takes reads to the same text and ids by the scan
// as by libxml2, and the scan takes nine in ten at least (those it leaves hold markup that is
// not well-formed, such as "<user@host>" in text, or an xml:lang libxml2 warns about).
TEST_P(EpubBooksCheck, ScannedChaptersReadAsLibxmlReadsThem) {
    const PackagedBook& packaged = GetParam();
    std::shared_ptr<const qzkit::ByteSource> source;
    std::string error;
    ASSERT_TRUE(qzkit::ByteSource::openFile(packaged.path, &source, &error)) << error;
    qzkit::ZipArchive archive;
    ASSERT_TRUE(archive.open(source, dp::BookLimits(), &error)) << error;
    size_t chapters = 0, scanned = 0;
    std::string left;
    for (size_t i = 0; i < archive.entries().size(); ++i) {
        const std::string& name = archive.entries()[i].name;
        const size_t dot = name.rfind('.');
        const std::string kind = dot == std::string::npos ? "" : name.substr(dot);
        if (kind != ".xhtml" && kind != ".html" && kind != ".htm")
            continue;
        std::string bytes;
        ASSERT_TRUE(archive.read(i, &bytes, nullptr, &error)) << error;
        ++chapters;
        qzkit::MarkupAnchors parsed, scan;
        const bool read = qzkit::parseMarkupAnchors(bytes.data(), bytes.size(), &parsed);
        if (!qzkit::scanMarkupAnchors(bytes.data(), bytes.size(), &scan)) {
            left += " " + name;
            continue;
        }
        ++scanned;
        EXPECT_TRUE(read) << name;
        EXPECT_EQ(parsed.text, scan.text) << name;
        EXPECT_EQ(parsed.anchors, scan.anchors) << name;
    }
    EXPECT_GT(chapters, 0u);
    EXPECT_GE(scanned * 10, chapters * 9) << "left to libxml2:" << left;
}

INSTANTIATE_TEST_SUITE_P(Packaged, BooksCheck, ::testing::ValuesIn(packagedBooks()), testName);
INSTANTIATE_TEST_SUITE_P(Packaged, EpubBooksCheck, ::testing::ValuesIn(packagedEpubs()), testName);

TEST(BooksCheckList, AllPackagesHaveBooks) {
    std::set<std::string> packages;
    for (const PackagedBook& book : packagedBooks()) packages.insert(book.package);
    EXPECT_EQ(bookPackages().size(), packages.size());
}

}  // namespace
