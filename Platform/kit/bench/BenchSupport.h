// What the benchmarks on the packaged books share: timing a command in a fresh process (wall
// time and its own peak memory), medians, and the kit's walk over a whole book as the index
// writer does it.
#pragma once

#include <string>
#include <vector>

#include "Kit.h"

namespace qzbench {

double now();
double median(std::vector<double> values);
// The running program's path.
std::string selfPath();

struct Run {
    double seconds = 0;
    // The processor time the command used (user and system) and how often it was put off its
    // core for another process: on a pinned core the wall time beyond the processor time is
    // waiting (a file's sync) or other processes that shared the core.
    double cpuSeconds = 0;
    long preempted = 0;
    long peakKiB = 0;
    long pageFaults = 0;  // minor and major: the pages the command touched for the first time
    std::string output;
    bool ok = false;
};

// The runs of one side of a comparison: their wall times and the highest peak memory.
struct Samples {
    std::vector<double> seconds, cpuSeconds, preempted, pageFaults;
    long peakKiB = 0;
    void add(const Run& run);
};

// Runs the two commands in turn; false (and a line naming the book) when either fails.
bool runAlternately(const std::string& self, const std::string& name,
                    const std::vector<std::string>& first, const std::vector<std::string>& second,
                    Samples& firstSamples, Samples& secondSamples, Run* firstRun, Run* secondRun);

// The body of "PROGRAM --measure COMMAND...": runs the command (its output to ours, errors
// dropped) and prints its wall time, peak memory, processor time, preemptions and page faults
// last. A fresh
// small process, so the command's peak memory is its own and not the benchmark's.
int measure(char** argv);
// Runs argv through "self --measure".
Run runProcess(const std::string& self, const std::vector<std::string>& argv);

// Starts the MuPDF kit, and runs the modes every benchmark has: "--measure COMMAND..." and
// "--walk MIME PATH". True, with the exit code, when argv asked for one of them.
bool runCommonMode(int argc, char** argv, int* exitCode);

// "--reps N" and "--filter TEXT" of the command line, over the defaults given.
void readOptions(int argc, char** argv, int* reps, std::string* filter);

// A fresh folder under /tmp for a benchmark's files; empty on failure.
std::string makeFolder(const std::string& prefix);
// Removes the folder and everything in it (links are not followed).
void removeFolder(const std::string& dir);

// A packaged book as a benchmark opens it.
struct BenchBook {
    std::string name;  // the file's name
    std::string mime;
    std::string path;  // the file, a gzipped PDF unpacked into the benchmark's folder
    bool epub = false;
};
// The packaged books whose path holds filter (every one for an empty filter); the unpacked
// ones in dir.
std::vector<BenchBook> benchBooks(const std::string& filter, const std::string& dir);

// A loaded kit document of the book, or null.
dpdoc::Document* openBook(const std::string& mime, const std::string& path);
// Opens and walks the book unit by unit (next(0x17), the position after each unit) and prints
// "UNITS CHECKSUM"; 1 when it does not open.
int walkBook(const std::string& mime, const std::string& path);

}  // namespace qzbench
