// The kit's own PDF outline reader against MuPDF's outline loader on each packaged PDF: each
// loads the outline of a freshly opened document (so neither finds objects the other parsed),
// alternately, and the median times of the load alone, their ratio ours / MuPDF's, and the
// entries each gave. Options: --reps N (default 7), --filter TEXT.
#include <cstdio>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "mu/MuBridge.h"

namespace {

// Seconds one load of the outline takes on a fresh document, or -1; *entries the count.
double loadOnce(const std::string& path, bool ours, int* entries) {
    dp::KitLockGuard guard;
    qzmu_doc* doc = nullptr;
    if (qzmu_open_file(path.c_str(), &doc) != 0)
        return -1;
    int pages = 0;
    int flags = 0;
    double seconds = -1;
    if (qzmu_pdf_page_tree(doc, 1 << 22, &pages, &flags) == 0) {
        qzmu_toc_entry* list = nullptr;
        int count = 0;
        const double start = qzbench::now();
        const int status = ours ? qzmu_outline(doc, &list, &count, &flags)
                                : qzmu_engine_outline(doc, &list, &count);
        qzmu_outline_free(list, count);
        if (status == 0) {
            seconds = qzbench::now() - start;
            *entries = count;
        }
    }
    qzmu_close(doc);
    qzmu_clear_warnings();
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    int exitCode = 0;
    if (qzbench::runCommonMode(argc, argv, &exitCode))
        return exitCode;
    int reps = 7;
    std::string filter;
    qzbench::readOptions(argc, argv, &reps, &filter);
    const std::string dir = qzbench::makeFolder("qzkit-outline-bench");
    if (dir.empty())
        return 1;
    std::printf("%-36s %8s %8s %11s %11s %7s\n", "book", "entries", "engine", "ours ms",
                "engine ms", "ratio");
    double oursTotal = 0, engineTotal = 0;
    std::vector<double> ratios;
    int failed = 0;
    for (const qzbench::BenchBook& book : qzbench::benchBooks(filter, dir)) {
        if (book.epub)
            continue;
        std::vector<double> ours, engine;
        int ourEntries = -1, engineEntries = -1;
        for (int r = 0; r < reps; ++r) {
            // Alternate which goes first, so that neither always runs on a warmer cache.
            for (int side = 0; side < 2; ++side) {
                const bool mine = (side == 0) == (r % 2 == 0);
                const double seconds =
                    loadOnce(book.path, mine, mine ? &ourEntries : &engineEntries);
                if (seconds >= 0)
                    (mine ? ours : engine).push_back(seconds);
            }
        }
        if (ours.empty() || engine.empty()) {
            std::fprintf(stderr, "%s: an outline did not load\n", book.name.c_str());
            ++failed;
            continue;
        }
        const double o = qzbench::median(ours), e = qzbench::median(engine);
        oursTotal += o;
        engineTotal += e;
        ratios.push_back(e > 0 ? o / e : 0);
        std::printf("%-36s %8d %8d %11.3f %11.3f %7.3f\n", book.name.c_str(), ourEntries,
                    engineEntries, o * 1e3, e * 1e3, ratios.back());
    }
    if (!ratios.empty()) {
        std::printf("total ours / engine %.3f (%.1f against %.1f ms), median of ratios %.3f\n",
                    engineTotal > 0 ? oursTotal / engineTotal : 0, oursTotal * 1e3,
                    engineTotal * 1e3, qzbench::median(ratios));
    }
    qzbench::removeFolder(dir);
    return failed ? 1 : 0;
}
