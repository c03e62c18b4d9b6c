// Measures the kit's renderer against MuPDF's own command-line tool on the packaged books, in
// one run: for each book, alternately, a process that opens the book through the kit and paints
// a fixed sample of screens cold (PDF pages at 96 dpi: environment matrix 4/3; EPUB laid out
// 450 x 600 at 12 points without margins, at the same scale), and `mutool draw -q -r 96` of the
// same pages (no output file: it still rasterises; EPUB with the same layout and the renderer's
// page style, live-manual from the kit's rebuilt zip). Prints per book and in total the median
// ratio kit/mutool and the kit's warm repaint time of a screen.
//
// Usage: qzkit_render_bench [--reps N] [--filter TEXT]
// Internal: qzkit_render_bench --paint|--warm MIME PATH SCREEN... where a screen is a PDF page
// index or an EPUB chapter index (its first screen); --measure COMMAND... (the timer).
// Exits 1 when a run fails.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "Kit.h"
#include "PackagedBooks.h"
#include "mu/MuBridge.h"
#include "mu/MuDocument.h"

using namespace qzbench;

namespace {

constexpr int kSample = 8;
const char kPageStyle[] = "@page { margin: 0 }";

// A BGRA canvas as large as a screen.
class Canvas : public dpdoc::Surface {
  public:
    // Left as the allocator gives it, as a host's surface holds whatever it showed last.
    Canvas(int w, int h)
        : m_width(w), m_size(static_cast<size_t>(w) * h * 4), m_pixels(new unsigned char[m_size]) {}
    int getSurfaceKind() override { return 0; }
    int getPixelLayout() override { return dpdoc::PL_BGRX_LITTLE_ENDIAN; }
    const unsigned char* getTransferMap(int) override { return nullptr; }
    const unsigned char* getDitheringClipMap(int) override { return nullptr; }
    int getDitheringDepth(int) override { return 0; }
    unsigned char* checkOut(int x0, int y0, int, int, size_t* stride) override {
        *stride = static_cast<size_t>(m_width) * 4;
        return &m_pixels[(static_cast<size_t>(y0) * m_width + x0) * 4];
    }
    void checkIn(unsigned char*) override {}
    unsigned checksum() const {
        unsigned sum = 0;
        for (size_t i = 0; i < m_size; i += 97) sum = sum * 31 + m_pixels[i];
        return sum;
    }

  private:
    int m_width;
    size_t m_size;
    std::unique_ptr<unsigned char[]> m_pixels;
};

// The measured work: open, then navigate to and paint each screen once. With `warm`, the last
// screen is painted again ten times after that and the mean time of those repaints printed, in
// milliseconds.
int paint(const std::string& mime, const std::string& path, const std::vector<int>& screens,
          bool warm) {
    dpdoc::Document* document = openBook(mime, path);
    if (!document)
        return 1;
    dpdoc::Renderer* renderer = document->createRenderer(nullptr);
    if (!renderer) {
        document->release();
        return 1;
    }
    const bool epub = mime == "application/epub+zip";
    dpdoc::Matrix env;
    env.a = env.d = 96.0 / 72.0;
    renderer->setEnvironmentMatrix(env);
    unsigned checksum = 0;
    double repaint = 0;
    auto* mu = dynamic_cast<qzkit::MuDocument*>(document);
    for (int screen : screens) {
        // The chapter's (PDF: the page's) start.
        qzkit::Canonical first;
        first.c = static_cast<uint32_t>(screen);
        dp::String mark;
        {
            dp::KitLockGuard guard;
            mark = mu->book()->bookmark(first);
        }
        dp::ref<dpdoc::Location> at = document->getLocationFromBookmark(mark);
        if (!at || !renderer->navigateToLocation(at))
            return 1;
        dpdoc::Rectangle size;
        renderer->getNaturalSize(&size);
        if (!epub)
            renderer->setViewport(size.x1 - size.x0, size.y1 - size.y0, false);
        const int w = static_cast<int>((size.x1 - size.x0) * env.a + 0.999);
        const int h = static_cast<int>((size.y1 - size.y0) * env.d + 0.999);
        Canvas canvas(w, h);
        renderer->paint(0, 0, w, h, &canvas);
        checksum += canvas.checksum();
        if (warm && screen == screens.back()) {
            const double started = now();
            for (int i = 0; i < 10; ++i) renderer->paint(0, 0, w, h, &canvas);
            repaint = (now() - started) / 10;
        }
    }
    printf("%.3f %u\n", repaint * 1000, checksum);
    renderer->release();
    document->release();
    return 0;
}

struct Book : BenchBook {      // path: what the kit opens
    std::string toolPath;      // what mutool opens
    std::vector<int> screens;  // for the kit
    std::string pages;         // for the tool: 1-based, comma-separated
    Samples kit, tool;
    std::vector<double> warm;
};

// The sample: up to kSample PDF pages spread over the book, or the first screens of up to
// kSample chapters spread over an EPUB, with the page numbers the tool counts for them.
bool choose(Book& book, const std::string& style, std::string* rebuilt) {
    dpdoc::Document* document = openBook(book.mime, book.path);
    if (!document)
        return false;
    auto* mu = dynamic_cast<qzkit::MuDocument*>(document);
    const int chapters = static_cast<int>(mu->book()->chapterCount());
    std::vector<int> firstPage(static_cast<size_t>(chapters), 0);
    if (book.epub) {
        dp::KitLockGuard guard;
        const auto& archive = mu->book()->archive();
        *rebuilt = archive->bytes();
        qzmu_doc* doc = nullptr;
        if (qzmu_open_pieces("application/epub+zip", archive->pieces().data(),
                             archive->pieces().size(), archive->descriptor(), &doc) != 0) {
            document->release();
            return false;
        }
        qzmu_set_user_style(doc, style.c_str());
        qzmu_layout(doc, 450, 600, 12);
        int total = 0;
        for (int c = 0; c < chapters; ++c) {
            firstPage[static_cast<size_t>(c)] = total;
            int pages = 0;
            qzmu_count_chapter_pages(doc, c, &pages);
            total += pages;
        }
        qzmu_close(doc);
    } else {
        for (int c = 0; c < chapters; ++c) firstPage[static_cast<size_t>(c)] = c;
    }
    document->release();
    const int count = std::min(kSample, chapters);
    for (int i = 0; i < count; ++i) {
        const int c = count == 1 ? 0 : i * (chapters - 1) / (count - 1);
        book.screens.push_back(c);
        book.pages +=
            (book.pages.empty() ? "" : ",") + std::to_string(firstPage[static_cast<size_t>(c)] + 1);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int exitCode = 0;
    if (runCommonMode(argc, argv, &exitCode))
        return exitCode;
    if (argc >= 5 && (std::string(argv[1]) == "--paint" || std::string(argv[1]) == "--warm")) {
        std::vector<int> screens;
        for (int i = 4; i < argc; ++i) screens.push_back(atoi(argv[i]));
        return paint(argv[2], argv[3], screens, std::string(argv[1]) == "--warm");
    }

    int reps = 3;
    std::string filter;
    readOptions(argc, argv, &reps, &filter);
    const std::string self = selfPath();
    const std::string temp = makeFolder("qzkit-render-bench");
    if (self.empty() || temp.empty())
        return 1;
    const std::string style = temp + "/page.css";
    {
        FILE* out = fopen(style.c_str(), "wb");
        if (!out)
            return 1;
        fputs(kPageStyle, out);
        fclose(out);
    }

    int failures = 0;
    printf("opening the packaged books to choose their screens\n");
    fflush(stdout);
    std::vector<Book> books;
    for (const BenchBook& found : benchBooks(filter, temp)) {
        Book book;
        static_cast<BenchBook&>(book) = found;
        book.toolPath = book.path;
        std::string rebuilt;
        if (!choose(book, kPageStyle, &rebuilt)) {
            fprintf(stderr, "%s: cannot be opened\n", book.name.c_str());
            ++failures;
            continue;
        }
        if (book.epub) {
            // The tool reads the book as the kit rebuilt it (the live manual opens only so).
            book.toolPath = temp + "/" + book.name;
            FILE* out = fopen(book.toolPath.c_str(), "wb");
            if (!out || fwrite(rebuilt.data(), 1, rebuilt.size(), out) != rebuilt.size()) {
                ++failures;
                continue;
            }
            fclose(out);
        }
        books.push_back(book);
    }

    printf("%d repetitions, kit and mutool alternately, %d screens a book\n", reps, kSample);
    fflush(stdout);
    for (Book& book : books) {
        std::vector<std::string> kit{self, "--paint", book.mime, book.path};
        for (int screen : book.screens) kit.push_back(std::to_string(screen));
        std::vector<std::string> tool{"mutool", "draw", "-q", "-r", "96"};
        if (book.epub)
            tool.insert(tool.end(), {"-W", "450", "-H", "600", "-S", "12", "-U", style});
        tool.push_back(book.toolPath);
        tool.push_back(book.pages);
        for (int r = 0; r < reps; ++r) {
            Run kitRun, toolRun;
            if (!runAlternately(self, book.name, kit, tool, book.kit, book.tool, &kitRun,
                                &toolRun)) {
                ++failures;
                break;
            }
        }
        // The warm repaint, apart from the timed runs.
        kit[1] = "--warm";
        Run warm = runProcess(self, kit);
        if (warm.ok)
            book.warm.push_back(atof(warm.output.c_str()));
        else
            ++failures;
        if (!book.kit.seconds.empty()) {
            printf("  %s: kit %.3f s, mutool %.3f s\n", book.name.c_str(), median(book.kit.seconds),
                   median(book.tool.seconds));
            fflush(stdout);
        }
    }

    printf("%-28s %9s %9s %7s %12s\n", "book", "kit s", "mutool s", "ratio", "warm ms");
    double kitTotal = 0, toolTotal = 0;
    std::vector<double> ratios;
    for (const Book& book : books) {
        if (book.kit.seconds.empty())
            continue;
        const double k = median(book.kit.seconds);
        const double t = median(book.tool.seconds);
        kitTotal += k;
        toolTotal += t;
        ratios.push_back(k / t);
        printf("%-28s %9.3f %9.3f %7.2f %12.2f\n", book.name.c_str(), k, t, k / t,
               book.warm.empty() ? 0.0 : book.warm.front());
    }
    if (toolTotal > 0) {
        printf("%-28s %9.3f %9.3f %7.2f\n", "total (sum of medians)", kitTotal, toolTotal,
               kitTotal / toolTotal);
        printf("median of per-book ratios: %.2f\n", median(ratios));
    }
    removeFolder(temp);
    return failures == 0 ? 0 : 1;
}
