// What books side by side may hold: expectations learned from the books done, by file size and
// kind, and a book admitted only while the books under way and it stay within the largest
// book's peak.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BookMemoryBudget.h"

namespace {

constexpr uint64_t MiB = uint64_t(1) << 20;
constexpr uint64_t kNoCeiling = 0;
const std::string kPdf = "application/pdf";
const std::string kEpub = "application/epub+zip";

using Running = Corvina::BookMemoryBudget::Running;

struct Done {
    uint64_t bytes;
    uint64_t peakMiB;
    std::string kind = std::string();  // unknown
};

Corvina::BookMemoryBudget budgetAfter(const std::vector<Done>& done, unsigned books = 4,
                                      uint64_t ceiling = kNoCeiling, uint64_t floor = 0) {
    Corvina::BookMemoryBudget budget(books, ceiling, floor);
    for (const Done& book : done) budget.BookDone(book.bytes, book.kind, book.peakMiB * MiB);
    return budget;
}

TEST(BookMemoryBudget, ABookExpectsWhatTheNextLargerDoneBooksTookAtMost) {
    struct Case {
        const char* what;
        std::vector<Done> done;
        uint64_t bytes;
        uint64_t expectedMiB;  // 0: none
    } cases[] = {
        {"nothing done yet", {}, 1000, 0},
        {"unknown size", {{5000, 200}}, 0, 0},
        {"larger than every book done", {{5000, 200}}, 6000, 0},
        {"the largest done book's peak", {{5000, 200}}, 1000, 200},
        {"the same size", {{5000, 200}}, 5000, 200},
        {"the nearest larger book", {{5000, 200}, {900, 60}, {300, 40}}, 500, 60},
        {"below every size", {{5000, 200}, {900, 60}, {300, 40}}, 10, 40},
        {"between", {{5000, 200}, {900, 60}, {300, 40}}, 901, 200},
        // A small book that took more than a larger one raises the larger one's expectation.
        {"a small book took much", {{5000, 200}, {900, 60}, {300, 90}}, 500, 90},
        {"above it", {{5000, 200}, {900, 60}, {300, 90}}, 200, 90},
        {"two books of one size, the higher", {{5000, 200}, {900, 70}, {900, 60}}, 800, 70},
        {"a worker that ended without a peak", {{5000, 200}, {900, 0}}, 800, 200},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expectedMiB * MiB, budgetAfter(c.done).Expected(c.bytes, "")) << c.what;
        // A kind none of whose books is done goes by the same rule.
        EXPECT_EQ(c.expectedMiB * MiB, budgetAfter(c.done).Expected(c.bytes, kPdf)) << c.what;
    }
}

TEST(BookMemoryBudget, ABookOfAKnownKindExpectsMemoryInProportionToItsSize) {
    constexpr uint64_t MB = 1000000;
    // Done first, as books never read are, the largest: a PDF that took 10 MiB a megabyte and
    // an EPUB that took 30.
    const std::vector<Done> large = {{7 * MB, 70, kPdf}, {4 * MB, 120, kEpub}};
    struct Case {
        const char* what;
        std::vector<Done> done;
        uint64_t bytes;
        std::string kind;
        uint64_t expectedMiB;  // 0: none
    } cases[] = {
        {"a smaller PDF", large, 2 * MB, kPdf, 20},
        {"a smaller EPUB, at its own kind's rate", large, 2 * MB, kEpub, 60},
        {"the same size", large, 7 * MB, kPdf, 70},
        // Beyond the largest done its kind's rate still holds.
        {"a PDF far larger than any done", large, 70 * MB, kPdf, 700},
        {"an EPUB larger than any done", large, 8 * MB, kEpub, 240},
        {"unknown size", large, 0, kPdf, 0},
        // No rate of their own: the highest peak of the books of any kind up to the next
        // larger one.
        {"a kind none of whose books is done", large, 2 * MB, "image/svg+xml", 120},
        {"an unknown kind", large, 5 * MB, "", 120},
        {"an unknown kind, above the EPUB", {{7 * MB, 70, kPdf}}, 5 * MB, "", 70},
        {"an unknown kind larger than any done", large, 8 * MB, "", 0},
        // The highest rate of the kind counts: small books take more per byte.
        {"a small book of a higher rate",
         {{7 * MB, 70, kPdf}, {1 * MB, 15, kPdf}},
         2 * MB,
         kPdf,
         30},
        // Never more than the larger books of the kind took.
        {"capped by the next larger book",
         {{7 * MB, 70, kPdf}, {3 * MB, 25, kPdf}, {1 * MB, 15, kPdf}},
         2 * MB,
         kPdf,
         25},
        {"the other kind's peaks cap no PDF",
         {{7 * MB, 70, kPdf}, {3 * MB, 10, kEpub}, {1 * MB, 15, kPdf}},
         2 * MB,
         kPdf,
         30},
    };
    for (const Case& c : cases) {
        const uint64_t expected = budgetAfter(c.done).Expected(c.bytes, c.kind);
        // Within a kibibyte for the rounding of the megabytes.
        EXPECT_NEAR(static_cast<double>(c.expectedMiB * MiB), static_cast<double>(expected), 1024.0)
            << c.what;
    }
    // A book of a byte still expects something, rounded up, so it never counts as unknown.
    const uint64_t tiny = budgetAfter(large).Expected(1, kPdf);
    EXPECT_GT(tiny, 0u);
    EXPECT_LE(tiny, 16u);
}

// Whatever its size, a book's worker holds about twice what it held before its book: a book of
// a known kind expects at least that, unless smaller books of its kind took less.
TEST(BookMemoryBudget, ABookOfAKnownKindExpectsAtLeastWhatAnyBookTakes) {
    constexpr uint64_t MB = 1000000;
    struct Case {
        const char* what;
        std::vector<Done> done;
        uint64_t bytes;
        std::string kind;
        uint64_t expectedMiB;
    } cases[] = {
        {"a tiny book", {{7 * MB, 70, kPdf}}, 100000, kPdf, 8},
        {"above the least", {{7 * MB, 70, kPdf}}, 2 * MB, kPdf, 20},
        {"smaller books of the kind took less",
         {{7 * MB, 70, kPdf}, {1 * MB, 6, kPdf}},
         100000,
         kPdf,
         6},
        {"a kind none of whose books is done: the peaks", {{7 * MB, 70, kPdf}}, 100000, kEpub, 70},
    };
    for (const Case& c : cases) {
        Corvina::BookMemoryBudget budget = budgetAfter(c.done);
        budget.WorkerStarted(3 * MiB);
        budget.WorkerStarted(4 * MiB);  // the highest counts
        budget.WorkerStarted(2 * MiB);
        EXPECT_NEAR(static_cast<double>(c.expectedMiB * MiB),
                    static_cast<double>(budget.Expected(c.bytes, c.kind)), 1024.0)
            << c.what;
    }
}

// Small books take more per byte than the large ones their expectations come from: the floor
// takes in what they take beyond them, and a worker over its expectation counts as it is.
TEST(BookMemoryBudget, WhatSmallBooksTakeBeyondTheirExpectationTheFloorAbsorbs) {
    constexpr uint64_t MB = 1000000;
    // The largest PDF took 20 MiB at 7 MB: a 100 KB one is expected at 0.3 MiB, and takes 10.
    const std::vector<Done> done = {{7 * MB, 20, kPdf}};
    const uint64_t small = budgetAfter(done).Expected(100000, kPdf);
    ASSERT_GT(small, 0u);
    ASSERT_LT(small, MiB);
    auto running = [&](unsigned n, uint64_t residentMiB) {
        return std::vector<Running>(n, Running{small, residentMiB * MiB, true});
    };
    struct Case {
        const char* what;
        std::vector<Running> running;
        uint64_t floorMiB;
        bool admitted;
    } cases[] = {
        {"six small ones within the floor", running(5, 10), 128, true},
        {"no floor: within the largest book's peak", running(1, 10), 0, true},
        {"no floor: beyond it", running(2, 10), 0, false},
        {"beyond the floor as they are", running(5, 26), 128, false},
    };
    for (const Case& c : cases) {
        Corvina::BookMemoryBudget budget = budgetAfter(done, 8, kNoCeiling, c.floorMiB * MiB);
        EXPECT_EQ(c.admitted, budget.Admits(c.running, small)) << c.what;
    }
}

TEST(BookMemoryBudget, ABookStartsOnlyWhileTheRunHoldsNoMoreThanItsLargestBook) {
    // The largest book took 240 MiB alone; the small ones after it 60 to 80.
    const std::vector<Done> done = {{20000000, 240}, {2000000, 80}, {100000, 60}};
    auto busy = [](uint64_t expectedMiB, uint64_t residentMiB) {
        return Running{expectedMiB * MiB, residentMiB * MiB, true};
    };
    struct Case {
        const char* what;
        std::vector<Done> done;
        std::vector<Running> running;
        uint64_t expectedMiB;
        bool admitted;
        unsigned books = 4;
        uint64_t ceilingMiB = 0;
        uint64_t floorMiB = 0;
    } cases[] = {
        {"the first book, alone", {}, {}, 0, true},
        {"nothing beside a book of no expectation", done, {busy(0, 10)}, 60, false},
        {"a book of no expectation waits for the others", done, {busy(60, 50)}, 0, false},
        {"two small ones", done, {busy(60, 50)}, 60, true},
        {"four small ones fill it", done, {busy(60, 50), busy(60, 50), busy(60, 50)}, 60, true},
        {"a larger fourth would not fit",
         done,
         {busy(60, 50), busy(60, 50), busy(60, 50)},
         80,
         false},
        {"the books at once", done, {busy(60, 50), busy(60, 50)}, 60, false, 2},
        {"a worker above its expectation counts as it is",
         done,
         {busy(60, 130), busy(60, 50)},
         60,
         false},
        // A worker whose book is done still holds its memory until it is gone, but takes no
        // book's place among those at once.
        {"a worker on its way out",
         done,
         {Running{0, 100 * MiB, false}, busy(60, 50)},
         60,
         true,
         2},
        {"a worker on its way out, too large", done, {Running{0, 150 * MiB, false}}, 100, false},
        {"the memory setting is a ceiling", done, {busy(60, 50), busy(60, 50)}, 60, false, 4, 150},
        {"nothing beside the largest book", done, {busy(240, 100)}, 60, false},
        {"a new largest book starts alone", done, {busy(60, 50)}, 240, false},
        {"under the ceiling", done, {busy(60, 50), busy(60, 50)}, 60, true, 4, 180},
        // Up to the floor, books share whatever the largest took.
        {"within the floor", done, {busy(240, 100)}, 60, true, 4, 0, 300},
        {"beyond the floor", done, {busy(240, 100)}, 80, false, 4, 0, 300},
        {"the ceiling holds over the floor", done, {busy(240, 100)}, 60, false, 4, 250, 300},
        {"a book of no expectation, alone whatever the floor",
         done,
         {busy(60, 50)},
         0,
         false,
         4,
         0,
         1000},
    };
    for (const Case& c : cases) {
        Corvina::BookMemoryBudget budget =
            budgetAfter(c.done, c.books, c.ceilingMiB * MiB, c.floorMiB * MiB);
        EXPECT_EQ(c.admitted, budget.Admits(c.running, c.expectedMiB * MiB)) << c.what;
    }
}

}  // namespace
