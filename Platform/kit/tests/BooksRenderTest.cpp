// The renderer paints a packaged PDF page and a packaged EPUB screen as MuPDF's own tool draws
// them, within a small tolerance: the same pages at 96 dpi, the EPUB laid out as the tool does
// (450 x 600, 12-point font, the renderer's page style). Glyphs found in the kit's own glyph
// table paint exactly as MuPDF alone paints them, and the table keeps within its bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "KitFixtures.h"
#include "PackagedBooks.h"
#include "PdfFixture.h"
#include "TestSupport.h"
#include "mu/MuDocument.h"
#include "mu/MuGlyphs.h"

using namespace kittest;
using namespace qztest;

namespace {

struct Image {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
};

Image readPng(const std::string& path) {
    Image image;
    unsigned char* rgb = nullptr;
    if (qzfixture_read_png(path.c_str(), &image.width, &image.height, &rgb) != 0)
        return image;
    image.rgb.assign(rgb, rgb + static_cast<size_t>(image.width) * image.height * 3);
    free(rgb);
    return image;
}

// The share of pixels that differ by more than a few levels in some channel.
double differing(const TestSurface& ours, const Image& tool) {
    size_t off = 0;
    for (int y = 0; y < tool.height; ++y) {
        for (int x = 0; x < tool.width; ++x) {
            const unsigned int c = ours.rgb(x, y);
            const unsigned char* t = &tool.rgb[(static_cast<size_t>(y) * tool.width + x) * 3];
            const int diffs[3] = {std::abs(static_cast<int>((c >> 16) & 0xFF) - t[0]),
                                  std::abs(static_cast<int>((c >> 8) & 0xFF) - t[1]),
                                  std::abs(static_cast<int>(c & 0xFF) - t[2])};
            off += *std::max_element(diffs, diffs + 3) > 24;
        }
    }
    return static_cast<double>(off) / (static_cast<double>(tool.width) * tool.height);
}

TEST(BooksRender, APdfPageAsMuPdfDrawsIt) {
    const PackagedBook packaged = packagedBookEndingWith("/R-data.pdf");
    ASSERT_FALSE(packaged.path.empty());
    const std::string dir = qztest::MakeTempDir("render");
    ASSERT_EQ(0, runQuietly({"mutool", "draw", "-q", "-r", "96", "-o", dir + "/tool.png",
                             packaged.path, "2"}));
    const Image tool = readPng(dir + "/tool.png");
    ASSERT_GT(tool.width, 0);

    Opened book;
    openBook(book, "application/pdf", packaged.path);
    ASSERT_TRUE(book.loaded());
    dpdoc::Renderer* renderer = book.document->createRenderer(nullptr);
    ASSERT_NE(nullptr, renderer);
    dpdoc::Matrix env;
    env.a = env.d = 96.0 / 72.0;
    renderer->setEnvironmentMatrix(env);
    ASSERT_TRUE(renderer->nextScreen());
    dpdoc::Rectangle size;
    renderer->getNaturalSize(&size);
    renderer->setViewport(size.x1 - size.x0, size.y1 - size.y0, false);
    TestSurface ours(tool.width, tool.height);
    renderer->paint(0, 0, tool.width, tool.height, &ours);
    renderer->release();
    EXPECT_NEAR(tool.width, (size.x1 - size.x0) * 96 / 72, 1.0);
    EXPECT_GT(ours.darkPixels(0, 0, tool.width, tool.height), 1000);
    EXPECT_LT(differing(ours, tool), 0.002);
}

TEST(BooksRender, AnEpubScreenAsMuPdfDrawsIt) {
    const PackagedBook packaged = packagedBookEndingWith("/live-manual.en.epub");
    ASSERT_FALSE(packaged.path.empty());
    const std::string dir = qztest::MakeTempDir("render");
    Opened book;
    openBook(book, "application/epub+zip", packaged.path);
    ASSERT_TRUE(book.loaded());
    {
        dp::KitLockGuard guard;
        qztest::WriteFile(
            dir + "/book.epub",
            dynamic_cast<qzkit::MuDocument*>(book.document)->book()->archive()->bytes());
    }
    qztest::WriteFile(dir + "/page.css", "@page { margin: 0 }");
    // The second chapter's first screen, and its page number in the tool's count.
    dpdoc::Renderer* renderer = book.document->createRenderer(nullptr);
    ASSERT_NE(nullptr, renderer);
    int screens = 0;
    while (renderer->getScreenBeginning()->getBookmark().str().compare(0, 9, "qzk1|e|1|") != 0) {
        ASSERT_TRUE(renderer->nextScreen());
        ++screens;
    }
    ASSERT_EQ(0, runQuietly({"mutool", "draw", "-q", "-r", "96", "-W", "450", "-H", "600", "-S",
                             "12", "-U", dir + "/page.css", "-o", dir + "/tool.png",
                             dir + "/book.epub", std::to_string(screens + 1)}));
    const Image tool = readPng(dir + "/tool.png");
    ASSERT_EQ(600, tool.width);
    ASSERT_EQ(800, tool.height);
    dpdoc::Matrix env;
    env.a = env.d = 96.0 / 72.0;
    renderer->setEnvironmentMatrix(env);
    TestSurface ours(600, 800);
    renderer->paint(0, 0, 600, 800, &ours);
    renderer->release();
    EXPECT_GT(ours.darkPixels(0, 0, 600, 800), 1000);
    EXPECT_LT(differing(ours, tool), 0.002);
}

}  // namespace

namespace {

// As the indexer's page images: every page's location at n + 0.1 and the screen beginning there,
// in a renderer laid out as thumbnails are, as bookmarks.
std::vector<std::string> pagesThroughARenderer(dpdoc::Document* document, bool withRenderer) {
    std::vector<std::string> out;
    dpdoc::Renderer* renderer = withRenderer ? document->createRenderer(nullptr) : nullptr;
    if (renderer) {
        dpdoc::Matrix m;
        m.a = m.d = 0.5;
        renderer->setNavigationMatrix(m);
        renderer->setDefaultFontSize(9.0);
        renderer->setMargins(15, 15, 15, 15);
        renderer->setViewport(300, 400, false);
    }
    const int pages = static_cast<int>(document->getPageCount());
    for (int page = 0; page < pages; ++page) {
        dp::ref<dpdoc::Location> at = document->getLocationFromPagePosition(page + 0.1);
        out.push_back(at ? at->getBookmark().str() : "-");
        if (renderer && at && renderer->navigateToLocation(at))
            out.push_back("screen " + renderer->getScreenBeginning()->getBookmark().str());
    }
    if (renderer)
        renderer->release();
    return out;
}

}  // namespace

TEST(BooksRender, ARendererCountsChaptersAsTheBooksOwnTextDoes) {
    // Two EPUBs, one with soft hyphens and compounds across lines and one long.
    for (const char* ending : {"/live-manual.de.epub", "/ubuntu-packaging-guide.epub"}) {
        const PackagedBook packaged = packagedBookEndingWith(ending);
        ASSERT_FALSE(packaged.path.empty()) << ending;
        // One document whose lengths come from a renderer's screens, one that reads its text.
        Opened counted, read;
        openBook(counted, "application/epub+zip", packaged.path);
        openBook(read, "application/epub+zip", packaged.path);
        ASSERT_TRUE(counted.loaded() && read.loaded());
        const std::vector<std::string> viaScreens = pagesThroughARenderer(counted.document, true);
        const std::vector<std::string> viaText = pagesThroughARenderer(read.document, false);
        // Every page's location is the same either way.
        std::vector<std::string> locations;
        for (const std::string& line : viaScreens) {
            if (line.compare(0, 7, "screen ") != 0)
                locations.push_back(line);
        }
        EXPECT_EQ(viaText, locations) << ending;
        // And the screens found are those found once the book's text has been read.
        EXPECT_EQ(pagesThroughARenderer(read.document, true), viaScreens) << ending;
        const size_t compared = viaScreens.size() - locations.size();
        EXPECT_GT(compared, 100u) << ending;
    }
}

namespace {

unsigned keptGlyphs() {
    dp::KitLockGuard guard;
    return qzmu_glyphs_kept();
}

// The first screens of the document painted at the given scale, one canvas a screen, and the
// glyphs kept once they are painted (an EPUB's renderer draws from a document of its own, which
// goes with it).
std::vector<std::vector<unsigned char>> paintAll(dpdoc::Document* document, double scale, int most,
                                                 unsigned* kept = nullptr) {
    std::vector<std::vector<unsigned char>> screens;
    dpdoc::Renderer* renderer = document->createRenderer(nullptr);
    if (!renderer)
        return screens;
    dpdoc::Matrix m;
    m.a = m.d = scale;
    renderer->setNavigationMatrix(m);
    renderer->setDefaultFontSize(9.0);
    renderer->setViewport(300, 400, false);
    do {
        dpdoc::Rectangle size;
        renderer->getNaturalSize(&size);
        const int w = static_cast<int>((size.x1 - size.x0) * scale) + 1;
        const int h = static_cast<int>((size.y1 - size.y0) * scale) + 1;
        TestSurface surface(w, h);
        renderer->paint(0, 0, w, h, &surface);
        screens.emplace_back(surface.bytes(0, 0),
                             surface.bytes(0, 0) + static_cast<size_t>(w) * h * 4);
    } while (static_cast<int>(screens.size()) < most && renderer->nextScreen());
    if (kept)
        *kept = keptGlyphs();
    renderer->release();
    return screens;
}

}  // namespace

TEST(BooksRender, KeptGlyphsPaintAsMuPdfAloneDoes) {
    // Small page images (where one glyph is drawn at many subpixel places) and larger ones.
    for (const char* ending : {"/R-data.pdf", "/live-manual.en.epub"}) {
        const PackagedBook packaged = packagedBookEndingWith(ending);
        ASSERT_FALSE(packaged.path.empty()) << ending;
        Opened book;
        const bool epub = packaged.path.size() > 5 &&
                          packaged.path.compare(packaged.path.size() - 5, 5, ".epub") == 0;
        openBook(book, epub ? "application/epub+zip" : "application/pdf", packaged.path);
        ASSERT_TRUE(book.loaded()) << ending;
        for (double scale : {0.33, 1.4}) {
            {
                dp::KitLockGuard guard;
                qzmu_glyphs_use(0);
            }
            const auto alone = paintAll(book.document, scale, 24);
            {
                dp::KitLockGuard guard;
                qzmu_glyphs_use(1);
            }
            unsigned kept = 0;
            const auto filling = paintAll(book.document, scale, 24, &kept);
            EXPECT_GT(kept, 100u) << ending;
            // Now every glyph is found in the table.
            const auto found = paintAll(book.document, scale, 24);
            ASSERT_EQ(24u, alone.size()) << ending;
            for (size_t i = 0; i < alone.size(); ++i) {
                EXPECT_TRUE(alone[i] == filling[i]) << ending << " screen " << i << " at " << scale;
                EXPECT_TRUE(alone[i] == found[i]) << ending << " screen " << i << " at " << scale;
            }
        }
    }
    // The fonts the glyphs hold went with the documents.
    EXPECT_EQ(0u, keptGlyphs());
}

TEST(BooksRender, KeptGlyphsStayWithinTheirBound) {
    // A long book at many scales draws far more distinct glyphs than the table keeps.
    const PackagedBook packaged = packagedBookEndingWith("/R-intro.pdf");
    ASSERT_FALSE(packaged.path.empty());
    Opened book;
    openBook(book, "application/pdf", packaged.path);
    ASSERT_TRUE(book.loaded());
    unsigned most = 0, last = 0;
    for (int step = 0; step < 12; ++step) {
        unsigned kept = 0;
        const auto screens = paintAll(book.document, 0.2 + 0.13 * step, 40, &kept);
        EXPECT_EQ(40u, screens.size());
        most = std::max(most, kept);
        last = kept;
        EXPECT_LE(kept, QZMU_GLYPHS_MOST);
    }
    // The table filled up and started again.
    EXPECT_GT(most, QZMU_GLYPHS_MOST / 2);
    EXPECT_LT(last, most);
}
