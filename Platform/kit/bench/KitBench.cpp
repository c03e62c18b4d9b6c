// Measures the kit's text extraction against MuPDF's own command-line tool on the packaged
// books, in one run: for each book, alternately, a process that opens the book through the kit
// and walks its whole text unit by unit as the index writer does (next(0x17), the position and
// its page position after each unit), and `mutool draw -F txt` on the same book. Prints per
// book and in total the median wall-time ratio kit/mutool and the peak memory of both.
//
// Memory is also given above each program's own base (the same program on a blank one-page
// PDF), which the shared libraries the kit links (the C++ runtime, libxml2 with ICU) dominate
// on small books.
//
// Usage: qzkit_bench [--reps N] [--filter TEXT]
// Internal: qzkit_bench --walk MIME PATH (the kit's work), --measure COMMAND... (the timer).
// Exits 1 when a run fails or the kit's units differ from the tool's.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "Kit.h"
#include "PackagedBooks.h"
#include "TextUnits.h"
#include "mu/MuDocument.h"

using namespace qzbench;

namespace {

struct Book : BenchBook {  // path: what the kit opens
    std::string toolPath;  // what mutool opens
    Samples kit, tool;
    unsigned long long units = 0;
    unsigned long long toolUnits = 0;
};

}  // namespace

int main(int argc, char** argv) {
    int exitCode = 0;
    if (runCommonMode(argc, argv, &exitCode))
        return exitCode;

    int reps = 3;
    std::string filter;
    readOptions(argc, argv, &reps, &filter);
    const std::string self = selfPath();
    if (self.empty())
        return 1;
    const std::string temp = makeFolder("qzkit-bench");
    if (temp.empty())
        return 1;

    std::vector<Book> books;
    for (const BenchBook& found : benchBooks(filter, temp)) {
        Book book;
        static_cast<BenchBook&>(book) = found;
        book.toolPath = book.path;
        if (book.epub) {
            // Books plain MuPDF refuses go to the tool as the kit rebuilt them.
            dpdoc::Document* document = openBook(book.mime, book.path);
            bool repaired = false;
            dpdoc::ErrorList* errors = document ? document->getErrorList() : nullptr;
            for (size_t i = 0; errors && i < errors->length(); ++i) {
                repaired |= errors->item(i).str().compare(0, 20, "W_PKG_SPINE_FRAGMENT") == 0;
            }
            if (errors)
                errors->release();
            if (repaired) {
                auto* mu = dynamic_cast<qzkit::MuDocument*>(document);
                book.toolPath = temp + "/" + book.name;
                FILE* out = fopen(book.toolPath.c_str(), "wb");
                if (out) {
                    const std::string bytes = mu->book()->archive()->bytes();
                    fwrite(bytes.data(), 1, bytes.size(), out);
                    fclose(out);
                }
            }
            if (document)
                document->release();
        }
        books.push_back(book);
    }

    // Each program's base: a blank page, opened and walked.
    const std::string blank = temp + "/blank.pdf";
    {
        const std::string pdf =
            "%PDF-1.7\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n2 0 obj\n<< /Type "
            "/Pages /Kids [3 0 R] /Count 1 >>\nendobj\n3 0 obj\n<< /Type /Page /Parent 2 0 R "
            "/MediaBox [0 0 200 200] >>\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n";
        FILE* out = fopen(blank.c_str(), "wb");
        if (!out || fwrite(pdf.data(), 1, pdf.size(), out) != pdf.size())
            return 1;
        fclose(out);
    }
    printf("%d repetitions, kit and mutool alternately; first a blank page (each program's base)\n",
           reps);
    fflush(stdout);
    Samples kitBase, toolBase;
    for (int r = 0; r < reps; ++r) {
        Run kit, mutool;
        if (!runAlternately(self, "a blank page", {self, "--walk", "application/pdf", blank},
                            {"mutool", "draw", "-q", "-F", "txt", "-o", "/dev/null", blank},
                            kitBase, toolBase, &kit, &mutool)) {
            return 1;
        }
    }

    int failures = 0;
    for (Book& book : books) {
        std::vector<std::string> tool{"mutool", "draw", "-q", "-F", "txt", "-o", "/dev/null"};
        if (book.epub)
            tool.insert(tool.end(), {"-W", "450", "-H", "600", "-S", "12"});
        tool.push_back(book.toolPath);
        for (int r = 0; r < reps; ++r) {
            Run kit, mutool;
            if (!runAlternately(self, book.name, {self, "--walk", book.mime, book.path}, tool,
                                book.kit, book.tool, &kit, &mutool)) {
                ++failures;
                break;
            }
            book.units = strtoull(kit.output.c_str(), nullptr, 10);
        }
        if (!book.kit.seconds.empty()) {
            printf("  %s: kit %.3f s, mutool %.3f s\n", book.name.c_str(), median(book.kit.seconds),
                   median(book.tool.seconds));
            fflush(stdout);
        }
        // Cross-check: the tool's text, split by the kit's rules, keeping what the kit keeps
        // (characters outside the page box, no-break spaces).
        std::string text = temp + "/out.txt";
        std::vector<std::string> toText{"mutool", "convert", "-F",
                                        "text",   "-O",      "preserve-whitespace,mediabox-clip=no",
                                        "-o",     text};
        if (book.epub)
            toText.insert(toText.end(), {"-W", "450", "-H", "600", "-S", "12"});
        toText.push_back(book.toolPath);
        if (runProcess(self, toText).ok) {
            FILE* in = fopen(text.c_str(), "rb");
            std::string bytes;
            char buffer[1 << 16];
            for (size_t n; in && (n = fread(buffer, 1, sizeof buffer, in)) > 0;) {
                bytes.append(buffer, n);
            }
            if (in)
                fclose(in);
            book.toolUnits = kittest::textUnitsOf(bytes).size();
            unlink(text.c_str());
        }
    }

    printf("%-28s %9s %9s %9s %6s %8s %8s %6s %6s %10s\n", "book", "units", "kit s", "mutool s",
           "time", "kit MiB", "tool MiB", "mem", "+mem", "tool units");
    double kitTotal = 0, toolTotal = 0;
    long kitPeak = 0, toolPeak = 0;
    std::vector<double> ratios, memory, above;
    auto aboveBase = [&](long kit, long tool) {
        return tool > toolBase.peakKiB
                   ? static_cast<double>(kit - kitBase.peakKiB) / (tool - toolBase.peakKiB)
                   : 0.0;
    };
    for (const Book& book : books) {
        if (book.kit.seconds.empty())
            continue;
        double k = median(book.kit.seconds);
        double t = median(book.tool.seconds);
        kitTotal += k;
        toolTotal += t;
        kitPeak = std::max(kitPeak, book.kit.peakKiB);
        toolPeak = std::max(toolPeak, book.tool.peakKiB);
        ratios.push_back(k / t);
        memory.push_back(static_cast<double>(book.kit.peakKiB) / book.tool.peakKiB);
        above.push_back(aboveBase(book.kit.peakKiB, book.tool.peakKiB));
        if (book.toolUnits != book.units)
            ++failures;
        printf("%-28s %9llu %9.3f %9.3f %6.2f %8.1f %8.1f %6.2f %6.2f %10llu%s\n",
               book.name.c_str(), book.units, k, t, k / t, book.kit.peakKiB / 1024.0,
               book.tool.peakKiB / 1024.0, memory.back(), above.back(), book.toolUnits,
               book.toolUnits == book.units ? "" : " (differs)");
    }
    if (toolTotal > 0) {
        printf("%-28s %9s %9.3f %9.3f %6.2f %8.1f %8.1f\n", "total (sum of medians)", "", kitTotal,
               toolTotal, kitTotal / toolTotal, kitPeak / 1024.0, toolPeak / 1024.0);
        printf(
            "median of per-book ratios: time %.2f, memory %.2f (highest %.2f), memory above "
            "base %.2f (highest %.2f)\n",
            median(ratios), median(memory), *std::max_element(memory.begin(), memory.end()),
            median(above), *std::max_element(above.begin(), above.end()));
        printf("base (a blank page): kit %.1f MiB, mutool %.1f MiB\n", kitBase.peakKiB / 1024.0,
               toolBase.peakKiB / 1024.0);
    }
    removeFolder(temp);
    return failures == 0 ? 0 : 1;
}
