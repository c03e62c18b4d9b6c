/*
 * Runs benchmark commands in processes of their own and collects their time, memory and scheduling
 * figures. runProcess starts this same program with --measure; that process runs the command and
 * prints a QZMEASURE record after its output, which runProcess reads back through a pipe and
 * removes. runCommonMode is the receiving side and must therefore be called early in a program
 * that uses runProcess. The remaining code prepares books and temporary folders and sums up the
 * samples.
 */
#include "BenchSupport.h"

#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "PackagedBooks.h"

// POSIX leaves this declaration to the program. It hands the environment on to the spawned
// process.
extern char** environ;

namespace qzbench {

// Seconds on a clock that setting the system time does not move. Only differences between two
// calls mean anything.
double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void readOptions(int argc, char** argv, int* reps, std::string* filter) {
    // Options come in name and value pairs, so a last name without a value is ignored and an
    // unknown one is skipped with its value. A count that is no number reads as 0 and becomes 1.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--reps")
            *reps = std::max(1, atoi(argv[i + 1]));
        if (std::string(argv[i]) == "--filter")
            *filter = argv[i + 1];
    }
}

std::string makeFolder(const std::string& prefix) {
    std::string name = "/tmp/" + prefix + ".XXXXXX";
    // mkdtemp replaces the X's in the string's own buffer, so name then holds the real path. An
    // empty result means failure.
    return mkdtemp(&name[0]) ? name : std::string();
}

void removeFolder(const std::string& dir) {
    // FTW_DEPTH visits a folder's contents before the folder, which can only be removed empty.
    // FTW_PHYS removes symbolic links themselves instead of following them.
    nftw(
        dir.c_str(),
        [](const char* path, const struct stat*, int, struct FTW*) { return remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

std::vector<BenchBook> benchBooks(const std::string& filter, const std::string& dir) {
    std::vector<BenchBook> books;
    for (const qztest::PackagedBook& packaged : qztest::packagedBooks()) {
        // The filter is matched against the whole path, so a folder name selects books too.
        if (!filter.empty() && packaged.path.find(filter) == std::string::npos)
            continue;
        BenchBook book;
        book.name = packaged.path.substr(packaged.path.rfind('/') + 1);
        book.epub = packaged.epub;
        book.mime = packaged.epub ? "application/epub+zip" : "application/pdf";
        book.path = packaged.gzipped ? qztest::gunzipInto(packaged.path, dir) : packaged.path;
        if (!book.path.empty())
            books.push_back(book);
    }
    return books;
}

// The caller owns the returned document and must release it. One without a beginning counts as not
// opened and is released here.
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

int walkBook(const std::string& mime, const std::string& path) {
    dpdoc::Document* document = openBook(mime, path);
    if (!document) {
        fprintf(stderr, "cannot open %s\n", path.c_str());
        return 1;
    }
    dpdoc::ContentIterator* it = document->getContentIterator(1, document->getBeginning());
    unsigned long long units = 0;
    double check = 0;
    // The kit's cheapest walk of units and their positions: the floor an indexer is held to.
    std::string unit;
    dpdoc::PagePosition position{};
    while (it->nextInto(0x17, unit, &position)) {
        // Depends on the position and byte length of each unit, so walks that cut or place units
        // differently will rarely print the same sum.
        check += position.p + static_cast<double>(unit.size());
        ++units;
    }
    it->release();
    document->release();
    printf("%llu %.3f\n", units, check);
    return 0;
}

// argv must end in a null pointer, as execvp requires. The time covers the fork, the exec and the
// whole run.
int measure(char** argv) {
    double start = now();
    pid_t pid = fork();
    if (pid < 0)
        return 1;
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        // Only the error output is discarded; standard output is inherited, so the command's
        // output goes wherever this process's goes.
        if (null >= 0)
            dup2(null, 2);
        execvp(argv[0], argv);
        // Reached only if the exec failed. _exit leaves the stdio buffers copied by the fork
        // unflushed, so nothing is printed twice.
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) < 0)
        return 1;
    double seconds = now() - start;
    fflush(stdout);
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    // The leading newline gives the record a line of its own even if the command's output did not
    // end one. A command ended by a signal is reported as 128.
    printf("\nQZMEASURE %ld %.6f %d %.6f %ld %ld\n", usage.ru_maxrss, seconds,
           WIFEXITED(status) ? WEXITSTATUS(status) : 128, cpu, usage.ru_nivcsw,
           usage.ru_minflt + usage.ru_majflt);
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
    // The parent's copy of the write end must go, or the loop below would never see the end of the
    // output.
    close(pipes[1]);
    if (spawned == 0) {
        char buffer[4096];
        // Reads to the end before waiting: a child blocked on a full pipe would never exit.
        for (ssize_t n; (n = read(pipes[0], buffer, sizeof buffer)) > 0;) {
            run.output.append(buffer, static_cast<size_t>(n));
        }
        int status = 0;
        waitpid(pid, &status, 0);
    }
    close(pipes[0]);
    // The last occurrence is taken, as the command's own output comes before the record.
    size_t at = run.output.rfind("QZMEASURE ");
    int exitCode = 1;
    if (at != std::string::npos &&
        sscanf(run.output.c_str() + at, "QZMEASURE %ld %lf %d %lf %ld %ld", &run.peakKiB,
               &run.seconds, &exitCode, &run.cpuSeconds, &run.preempted, &run.pageFaults) == 6) {
        // A run counts only if all six fields were read and the command exited with 0.
        run.ok = exitCode == 0;
        run.output.erase(at);
    }
    return run;
}

// Sorts its own copy and needs at least one value. For an even count the middle two are averaged:
// 4, 1, 3, 2 gives 2.5.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void Samples::add(const Run& run) {
    seconds.push_back(run.seconds);
    cpuSeconds.push_back(run.cpuSeconds);
    preempted.push_back(static_cast<double>(run.preempted));
    pageFaults.push_back(static_cast<double>(run.pageFaults));
    // The peak is kept as the largest of all runs, while the other figures are kept run by run.
    peakKiB = std::max(peakKiB, run.peakKiB);
}

bool runAlternately(const std::string& self, const std::string& name,
                    const std::vector<std::string>& first, const std::vector<std::string>& second,
                    Samples& firstSamples, Samples& secondSamples, Run* firstRun, Run* secondRun) {
    *firstRun = runProcess(self, first);
    *secondRun = runProcess(self, second);
    // Nothing is recorded unless both runs succeeded, so the two sets of samples stay paired.
    if (!firstRun->ok || !secondRun->ok) {
        fprintf(stderr, "%s: a run failed\n", name.c_str());
        return false;
    }
    firstSamples.add(*firstRun);
    secondSamples.add(*secondRun);
    return true;
}

bool runCommonMode(int argc, char** argv, int* exitCode) {
    // Handled before the kit is set up, so the child forked by measure() starts as a copy of a
    // process without it. On a false result the kit is ready for the caller's own work.
    if (argc >= 3 && std::string(argv[1]) == "--measure") {
        *exitCode = measure(argv + 2);
        return true;
    }
    dp::platformInit(0xFFFFFFFF);
    dp::documentRegisterEPUB();
    dp::documentRegisterPDF();
    if (argc == 4 && std::string(argv[1]) == "--walk") {
        *exitCode = walkBook(argv[2], argv[3]);
        return true;
    }
    return false;
}

std::string selfPath() {
    char self[4096];
    // readlink adds no terminator, so one byte is held back for it.
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return std::string();
    self[length] = 0;
    return self;
}

}  // namespace qzbench
