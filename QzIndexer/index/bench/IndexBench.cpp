// Measures the index build against the kit's text extraction on the packaged books, in one run:
// for each book, alternately in fresh processes (each side first in every other round, the book
// read into the page cache before its first), the kit's extraction alone (open and walk, as the
// kit benchmark does) and the whole build through the kit book source (open, walk, names,
// index, write, fsync, rename; the last run's file removed beforehand, outside the clock). Prints
// per book and in total the median wall-time ratio build/extraction, the same for processor time
// with each side's time off the core and its preemptions, the build's split, the peak memory and
// page faults of both and the bytes of each section, and any book whose two sides walked
// different units.
//
// Usage: qzx_bench [--reps N] [--filter TEXT] [--threads N]
// Internal: qzx_bench --walk MIME PATH, --build PATH DIR THREADS, --measure COMMAND...
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "KitBookSource.h"
#include "PackagedBooks.h"
#include "QzIndexFile.h"
#include "RmsdkDocument.h"
#include "SliceDeflate.h"

using namespace qzbench;

namespace {

// The measured build: prints its split, then the sizes.
int buildBook(const std::string& book, const std::string& dir, unsigned threads) {
    QzIndexer::RmsdkDocument writer;
    writer.setWorkerThreads(threads);
    writer.setSourceOpener([&book](const std::string&) -> std::unique_ptr<QzIndexer::IndexSource> {
        std::string error;
        auto source = QzIndexer::KitBookSource::Open(book, &error);
        if (!source)
            fprintf(stderr, "%s: %s\n", book.c_str(), error.c_str());
        return source;
    });
    // The parent made the folder and removed the last run's file: a fresh build replaces none,
    // and removing it is no part of the build.
    const std::string temp = dir + "/tmp";
    const std::string name = QzIndexer::IndexFileName("book");
    const double start = now();
    if (!writer.createIndex(temp + "/" + name, "book"))
        return 1;
    const double renameStart = now();
    if (rename((temp + "/" + name).c_str(), (dir + "/" + name).c_str()) != 0)
        return 1;
    const double end = now();
    const auto& r = writer.lastReport();
    printf("SPLIT %.4f %.4f %.4f %.4f %.4f %.4f %.4f %.4f %.4f %.4f %.4f\n", r.open, r.walk,
           r.names, r.finish.dictionary, r.finish.sections, r.finish.deflate, r.write, r.release,
           r.sync, end - renameStart, end - start);
    printf("SIZES %llu %u", static_cast<unsigned long long>(r.occurrences), r.words);
    for (uint64_t bytes : r.sectionBytes) printf(" %llu", static_cast<unsigned long long>(bytes));
    printf("\n");
    return 0;
}

struct Book {
    std::string name, mime, path;
    Samples walk, build;
    std::vector<double> split;  // of the last build
    unsigned long long occurrences = 0, words = 0, sections[6] = {};
    unsigned long long walkUnits = 0;  // what the extraction walked, to be the build's units
};

// Reads the file through, so that its pages are in the page cache.
void readWhole(const std::string& path) {
    FILE* file = fopen(path.c_str(), "rb");
    if (!file)
        return;
    char buffer[1 << 16];
    while (fread(buffer, 1, sizeof buffer, file) == sizeof buffer) {
    }
    fclose(file);
}

// The median of a side's wall time beyond its processor time.
double offCore(const Samples& samples) {
    std::vector<double> off;
    for (size_t i = 0; i < samples.seconds.size() && i < samples.cpuSeconds.size(); ++i)
        off.push_back(samples.seconds[i] - samples.cpuSeconds[i]);
    return off.empty() ? 0 : median(off);
}

std::vector<double> numbersAfter(const std::string& output, const char* tag) {
    std::vector<double> values;
    size_t at = output.find(tag);
    if (at == std::string::npos)
        return values;
    const char* p = output.c_str() + at + std::strlen(tag);
    char* end = nullptr;
    for (double v = strtod(p, &end); end != p; v = strtod(p, &end)) {
        values.push_back(v);
        p = end;
        if (*p == '\n')
            break;
    }
    return values;
}

}  // namespace

int main(int argc, char** argv) {
    int exitCode = 0;
    if (runCommonMode(argc, argv, &exitCode))
        return exitCode;
    if (argc == 5 && std::string(argv[1]) == "--build")
        return buildBook(argv[2], argv[3], static_cast<unsigned>(strtoul(argv[4], nullptr, 10)));

    int reps = 5;
    // The writer's default: beside the walk on the cores there are, none on one core.
    unsigned threads = QzIndexer::RmsdkDocument::kDefaultWorkerThreads;
    std::string filter;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--reps")
            reps = std::max(1, atoi(argv[i + 1]));
        if (std::string(argv[i]) == "--filter")
            filter = argv[i + 1];
        if (std::string(argv[i]) == "--threads")
            threads = static_cast<unsigned>(std::max(0, atoi(argv[i + 1])));
    }
    const unsigned cores = QzIndexer::WorkerPool::availableCores();
    const std::string self = selfPath();
    char dirTemplate[] = "/tmp/qzx-bench.XXXXXX";
    if (self.empty() || !mkdtemp(dirTemplate))
        return 1;
    const std::string temp = dirTemplate;
    const std::string out = temp + "/out";
    mkdir(out.c_str(), 0700);

    std::vector<Book> books;
    for (const qztest::PackagedBook& packaged : qztest::packagedBooks()) {
        if (!filter.empty() && packaged.path.find(filter) == std::string::npos)
            continue;
        Book book;
        book.name = packaged.path.substr(packaged.path.rfind('/') + 1);
        book.mime = packaged.epub ? "application/epub+zip" : "application/pdf";
        book.path = packaged.gzipped ? qztest::gunzipInto(packaged.path, temp) : packaged.path;
        if (!book.path.empty())
            books.push_back(book);
    }

    const std::string deflate =
        threads == QzIndexer::RmsdkDocument::kDefaultWorkerThreads
            ? (cores > 1 ? "the default deflate threads" : "deflate on the walk's thread")
            : std::to_string(threads) + " deflate threads";
    printf("%d repetitions, extraction and build alternately, on %u core%s, %s\n", reps, cores,
           cores == 1 ? "" : "s", deflate.c_str());
    fflush(stdout);
    const std::string built = out + "/" + QzIndexer::IndexFileName("book");
    mkdir((out + "/tmp").c_str(), 0700);
    for (Book& book : books) {
        // Both sides read the book from the page cache, the first run as much as the others.
        readWhole(book.path);
        for (int r = 0; r < reps; ++r) {
            Run walk, build;
            unlink(built.c_str());
            const std::vector<std::string> walkCommand{self, "--walk", book.mime, book.path};
            const std::vector<std::string> buildCommand{self, "--build", book.path, out,
                                                        std::to_string(threads)};
            // Each side goes first in every other round: neither always follows the other's
            // writes or runs on the caches it left.
            const bool ok = r % 2 == 0 ? runAlternately(self, book.name, walkCommand, buildCommand,
                                                        book.walk, book.build, &walk, &build)
                                       : runAlternately(self, book.name, buildCommand, walkCommand,
                                                        book.build, book.walk, &build, &walk);
            if (!ok)
                break;
            book.walkUnits = strtoull(walk.output.c_str(), nullptr, 10);
            book.split = numbersAfter(build.output, "SPLIT ");
            std::vector<double> sizes = numbersAfter(build.output, "SIZES ");
            if (sizes.size() == 8) {
                book.occurrences = static_cast<unsigned long long>(sizes[0]);
                book.words = static_cast<unsigned long long>(sizes[1]);
                for (int i = 0; i < 6; ++i)
                    book.sections[i] = static_cast<unsigned long long>(sizes[2 + i]);
            }
        }
        if (!book.walk.seconds.empty()) {
            printf("  %s: extraction %.3f s, build %.3f s\n", book.name.c_str(),
                   median(book.walk.seconds), median(book.build.seconds));
            fflush(stdout);
        }
    }

    // Beside the wall time, each side's processor time (its ratio holds no waiting and no other
    // process on the core), the wall time beyond it (off the core: the file's sync, or the core
    // lent to another process) and how often the runs were put off the core.
    printf("\n%-28s %9s %9s %9s %6s %8s %8s %6s %7s %7s %7s\n", "book", "units", "extract s",
           "build s", "ratio", "ext MiB", "bld MiB", "cpu", "ext off", "bld off", "preempt");
    double walkTotal = 0, buildTotal = 0, walkCpuTotal = 0, buildCpuTotal = 0;
    std::vector<double> cpuRatios;
    long walkPeak = 0, buildPeak = 0;
    std::vector<double> ratios;
    unsigned long long occurrences = 0, sections[6] = {};
    for (const Book& book : books) {
        if (book.walk.seconds.empty())
            continue;
        const double w = median(book.walk.seconds), b = median(book.build.seconds);
        const double wc = median(book.walk.cpuSeconds), bc = median(book.build.cpuSeconds);
        walkTotal += w;
        buildTotal += b;
        walkCpuTotal += wc;
        buildCpuTotal += bc;
        cpuRatios.push_back(wc > 0 ? bc / wc : 0);
        std::vector<double> preempted = book.walk.preempted;
        preempted.insert(preempted.end(), book.build.preempted.begin(), book.build.preempted.end());
        walkPeak = std::max(walkPeak, book.walk.peakKiB);
        buildPeak = std::max(buildPeak, book.build.peakKiB);
        ratios.push_back(b / w);
        occurrences += book.occurrences;
        for (int i = 0; i < 6; ++i) sections[i] += book.sections[i];
        printf("%-28s %9llu %9.3f %9.3f %6.3f %8.1f %8.1f %6.3f %6.1fms %6.1fms %7.0f\n",
               book.name.c_str(), book.occurrences, w, b, b / w, book.walk.peakKiB / 1024.0,
               book.build.peakKiB / 1024.0, wc > 0 ? bc / wc : 0, 1000 * offCore(book.walk),
               1000 * offCore(book.build), median(preempted));
    }
    if (walkTotal > 0) {
        printf("%-28s %9llu %9.3f %9.3f %6.3f %8.1f %8.1f\n", "total (sum of medians)", occurrences,
               walkTotal, buildTotal, buildTotal / walkTotal, walkPeak / 1024.0,
               buildPeak / 1024.0);
        printf("median of per-book ratios: %.3f (goal <= 1.05)\n", median(ratios));
        printf("processor time: total %.3f, median of per-book ratios %.3f\n",
               walkCpuTotal > 0 ? buildCpuTotal / walkCpuTotal : 0, median(cpuRatios));
    }

    // Both sides must have walked the same units, or the ratio compares different work.
    for (const Book& book : books) {
        if (!book.walk.seconds.empty() && book.walkUnits != book.occurrences)
            printf("%s: the extraction walked %llu units, the build indexed %llu\n",
                   book.name.c_str(), book.walkUnits, book.occurrences);
    }

    // The pages each side touched for the first time: memory the build takes beyond the
    // extraction's, and large blocks freed and taken again, cost the build a fault a page.
    printf("\npage faults per run (median): extraction, build, build beyond extraction\n");
    double walkFaults = 0, buildFaults = 0;
    for (const Book& book : books) {
        if (book.walk.pageFaults.empty() || book.build.pageFaults.empty())
            continue;
        const double w = median(book.walk.pageFaults), b = median(book.build.pageFaults);
        walkFaults += w;
        buildFaults += b;
        printf("%-28s %9.0f %9.0f %+9.0f\n", book.name.c_str(), w, b, b - w);
    }
    printf("%-28s %9.0f %9.0f %+9.0f\n", "total", walkFaults, buildFaults,
           buildFaults - walkFaults);

    printf(
        "\nsplit of the last build (s): open, walk, names+contents, dictionary wait, "
        "sections, deflate wait, write, book released, fsync, rename, total in process\n");
    for (const Book& book : books) {
        if (book.split.size() != 11)
            continue;
        printf("%-28s", book.name.c_str());
        for (double v : book.split) printf(" %6.3f", v);
        printf("\n");
    }

    printf(
        "\nbytes per section (1 words, 2 postings, 3 positions, 4 pages, 5 chapters, "
        "6 chapter per unit)\n");
    for (const Book& book : books) {
        unsigned long long file = 512;
        for (auto s : book.sections) file += s;
        printf("%-28s", book.name.c_str());
        for (auto s : book.sections) printf(" %10llu", s);
        printf("  %.2f bytes/unit\n",
               book.occurrences ? double(file) / double(book.occurrences) : 0);
    }
    unsigned long long file = 512 * books.size();
    for (auto s : sections) file += s;
    printf("%-28s", "total");
    for (auto s : sections) printf(" %10llu", s);
    printf("  %.2f bytes/unit, positions %.0f %%\n",
           occurrences ? double(file) / double(occurrences) : 0,
           file ? 100.0 * double(sections[2]) / double(file) : 0);

    for (const Book& book : books) {
        if (book.path.compare(0, temp.size(), temp) == 0)
            unlink(book.path.c_str());
    }
    unlink(built.c_str());
    rmdir((out + "/tmp").c_str());
    rmdir(out.c_str());
    rmdir(temp.c_str());
    return 0;
}
