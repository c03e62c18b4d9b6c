// Measures the kit's text extraction against MuPDF's own command-line tool on the packaged
// books, in one run: for each book, alternately, a process that opens the book through the kit
// and walks its whole text unit by unit as the index writer does (next(0x17), the position and
// its page position after each unit), and `mutool draw -F txt` on the same book. Prints per
// book and in total the median wall-time ratio kit/mutool and the peak memory of both.
//
// Usage: qzkit_bench [--reps N] [--filter TEXT]
// Memory is also given above each program's own base (the same program on a blank one-page
// PDF), which the shared libraries the kit links (the C++ runtime, libxml2 with ICU) dominate
// on small books.
//
// Internal: qzkit_bench --walk MIME PATH (the kit's work), --measure COMMAND... (the timer).
// Exits 1 when a run fails.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Kit.h"
#include "PackagedBooks.h"
#include "mu/MuDocument.h"

extern char** environ;

namespace {

double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

dpdoc::Document* openBook(const std::string& mime, const std::string& path) {
    dpdoc::Document* document = dpdoc::Document::createDocument(nullptr, dp::String(mime));
    if (!document)
        return nullptr;
    document->setURL(dp::String::urlEncode(dp::String("file://" + path)));
    if (!document->getBeginning()) {
        document->release();
        return nullptr;
    }
    return document;
}

// The measured work: open and walk as the index writer does.
int walk(const std::string& mime, const std::string& path) {
    dpdoc::Document* document = openBook(mime, path);
    if (!document) {
        fprintf(stderr, "cannot open %s\n", path.c_str());
        return 1;
    }
    dpdoc::ContentIterator* it = document->getContentIterator(1, document->getBeginning());
    unsigned long long units = 0;
    double check = 0;
    for (dp::String unit = it->next(0x17); !unit.isNull(); unit = it->next(0x17)) {
        dpdoc::PagePosition position{};
        it->getCurrentPosition()->getPagePositionEx(&position);
        check += position.p;
        ++units;
    }
    it->release();
    document->release();
    printf("%llu %.3f\n", units, check);
    return 0;
}

struct Run {
    double seconds = 0;
    long peakKiB = 0;
    std::string output;
    bool ok = false;
};

// The measuring child: runs the command (its output to ours, errors dropped) and prints its
// wall time and peak memory last. It is a fresh small process, so the command's peak memory is
// its own and not the benchmark's, which a process spawned straight from here would inherit.
int measure(char** argv) {
    double start = now();
    pid_t pid = fork();
    if (pid < 0)
        return 1;
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0)
            dup2(null, 2);
        execvp(argv[0], argv);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) < 0)
        return 1;
    double seconds = now() - start;
    fflush(stdout);
    printf("\nQZMEASURE %ld %.6f %d\n", usage.ru_maxrss, seconds,
           WIFEXITED(status) ? WEXITSTATUS(status) : 128);
    return 0;
}

Run runProcess(const std::string& self, const std::vector<std::string>& argv) {
    Run run;
    int pipes[2];
    if (pipe(pipes) != 0)
        return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipes[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipes[0]);
    std::vector<std::string> full{self, "--measure"};
    full.insert(full.end(), argv.begin(), argv.end());
    std::vector<char*> args;
    for (const std::string& arg : full) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipes[1]);
    if (spawned == 0) {
        char buffer[4096];
        for (ssize_t n; (n = read(pipes[0], buffer, sizeof buffer)) > 0;) {
            run.output.append(buffer, static_cast<size_t>(n));
        }
        int status = 0;
        waitpid(pid, &status, 0);
    }
    close(pipes[0]);
    size_t at = run.output.rfind("QZMEASURE ");
    int exitCode = 1;
    if (at != std::string::npos && sscanf(run.output.c_str() + at, "QZMEASURE %ld %lf %d",
                                          &run.peakKiB, &run.seconds, &exitCode) == 3) {
        run.ok = exitCode == 0;
        run.output.erase(at);
    }
    return run;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Book {
    std::string name;
    std::string mime;
    std::string kitPath;   // what the kit opens
    std::string toolPath;  // what mutool opens
    bool epub;
    std::vector<double> kit, tool;
    long kitPeak = 0, toolPeak = 0;
    unsigned long long units = 0;
    unsigned long long toolUnits = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--measure")
        return measure(argv + 2);
    dp::platformInit(0xFFFFFFFF);
    dp::documentRegisterEPUB();
    dp::documentRegisterPDF();
    if (argc == 4 && std::string(argv[1]) == "--walk")
        return walk(argv[2], argv[3]);
    int failures = 0;

    int reps = 3;
    std::string filter;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--reps")
            reps = std::max(1, atoi(argv[i + 1]));
        if (std::string(argv[i]) == "--filter")
            filter = argv[i + 1];
    }
    char self[4096];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return 1;
    self[length] = 0;
    char dirTemplate[] = "/tmp/qzkit-bench.XXXXXX";
    if (!mkdtemp(dirTemplate))
        return 1;
    const std::string temp = dirTemplate;

    std::vector<Book> books;
    for (const kittest::PackagedBook& packaged : kittest::packagedBooks()) {
        if (!filter.empty() && packaged.path.find(filter) == std::string::npos)
            continue;
        Book book;
        book.name = packaged.path.substr(packaged.path.rfind('/') + 1);
        book.epub = packaged.epub;
        book.mime = packaged.epub ? "application/epub+zip" : "application/pdf";
        book.kitPath = packaged.gzipped ? kittest::gunzipInto(packaged.path, temp) : packaged.path;
        book.toolPath = book.kitPath;
        if (book.kitPath.empty())
            continue;
        if (packaged.epub) {
            // Books plain MuPDF refuses go to the tool as the kit rebuilt them.
            dpdoc::Document* document = openBook(book.mime, book.kitPath);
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
    long kitBase = 0, toolBase = 0;
    for (int r = 0; r < reps; ++r) {
        Run kit = runProcess(self, {self, "--walk", "application/pdf", blank});
        Run mutool =
            runProcess(self, {"mutool", "draw", "-q", "-F", "txt", "-o", "/dev/null", blank});
        if (!kit.ok || !mutool.ok) {
            fprintf(stderr, "the base runs failed\n");
            return 1;
        }
        kitBase = std::max(kitBase, kit.peakKiB);
        toolBase = std::max(toolBase, mutool.peakKiB);
    }

    printf("%d repetitions, kit and mutool alternately\n", reps);
    for (Book& book : books) {
        std::vector<std::string> tool{"mutool", "draw", "-q", "-F", "txt", "-o", "/dev/null"};
        if (book.epub)
            tool.insert(tool.end(), {"-W", "450", "-H", "600", "-S", "12"});
        tool.push_back(book.toolPath);
        for (int r = 0; r < reps; ++r) {
            Run kit = runProcess(self, {self, "--walk", book.mime, book.kitPath});
            Run mutool = runProcess(self, tool);
            if (!kit.ok || !mutool.ok) {
                fprintf(stderr, "%s: a run failed\n", book.name.c_str());
                ++failures;
                break;
            }
            book.kit.push_back(kit.seconds);
            book.tool.push_back(mutool.seconds);
            book.kitPeak = std::max(book.kitPeak, kit.peakKiB);
            book.toolPeak = std::max(book.toolPeak, mutool.peakKiB);
            book.units = strtoull(kit.output.c_str(), nullptr, 10);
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
        return tool > toolBase ? static_cast<double>(kit - kitBase) / (tool - toolBase) : 0.0;
    };
    for (const Book& book : books) {
        if (book.kit.empty())
            continue;
        double k = median(book.kit);
        double t = median(book.tool);
        kitTotal += k;
        toolTotal += t;
        kitPeak = std::max(kitPeak, book.kitPeak);
        toolPeak = std::max(toolPeak, book.toolPeak);
        ratios.push_back(k / t);
        memory.push_back(static_cast<double>(book.kitPeak) / book.toolPeak);
        above.push_back(aboveBase(book.kitPeak, book.toolPeak));
        if (book.toolUnits != book.units)
            ++failures;
        printf("%-28s %9llu %9.3f %9.3f %6.2f %8.1f %8.1f %6.2f %6.2f %10llu%s\n",
               book.name.c_str(), book.units, k, t, k / t, book.kitPeak / 1024.0,
               book.toolPeak / 1024.0, memory.back(), above.back(), book.toolUnits,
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
        printf("base (a blank page): kit %.1f MiB, mutool %.1f MiB\n", kitBase / 1024.0,
               toolBase / 1024.0);
    }
    for (const Book& book : books) {
        if (book.toolPath != book.kitPath)
            unlink(book.toolPath.c_str());
        if (book.kitPath.compare(0, temp.size(), temp) == 0)
            unlink(book.kitPath.c_str());
    }
    unlink(blank.c_str());
    rmdir(temp.c_str());
    return failures == 0 ? 0 : 1;
}
