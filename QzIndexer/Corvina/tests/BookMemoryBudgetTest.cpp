// What books side by side may hold: expectations learned from the books done, by file size, and
// a book admitted only while the books under way and it stay within the largest book's peak.
#include <gtest/gtest.h>

#include <vector>

#include "BookMemoryBudget.h"

namespace {

constexpr uint64_t MiB = uint64_t(1) << 20;
constexpr uint64_t kNoCeiling = 0;

using Running = Corvina::BookMemoryBudget::Running;

struct Done {
    uint64_t bytes;
    uint64_t peakMiB;
};

Corvina::BookMemoryBudget budgetAfter(const std::vector<Done>& done, unsigned books = 4,
                                      uint64_t ceiling = kNoCeiling, uint64_t floor = 0) {
    Corvina::BookMemoryBudget budget(books, ceiling, floor);
    for (const Done& book : done) budget.BookDone(book.bytes, book.peakMiB * MiB);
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
        EXPECT_EQ(c.expectedMiB * MiB, budgetAfter(c.done).Expected(c.bytes)) << c.what;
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
