// The chapter of a position against the contents walk it replaces.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "ChapterLookup.h"

using namespace QzIndexer;

namespace {

// The walk of the whole contents per position, entry by entry.
int walkedChapter(const std::vector<dpdoc::PagePosition>& entries,
                  const dpdoc::PagePosition& position) {
    int chapter = -1;
    for (size_t i = 0; i < entries.size(); ++i) {
        dpdoc::PagePosition entry = entries[i];
        double fraction = (entry.p - std::trunc(entry.p)) + static_cast<double>(entry.sp1) / 1e20 +
                          static_cast<double>(entry.sp2) / 1e37;
        if (fraction < 0.0099)
            entry = dpdoc::PagePosition{std::trunc(entry.p), 0, 0};
        bool after = entry.p != position.p       ? entry.p > position.p
                     : entry.sp1 != position.sp1 ? entry.sp1 > position.sp1
                                                 : entry.sp2 > position.sp2;
        if (after)
            break;
        chapter = static_cast<int>(i);
    }
    return chapter;
}

TEST(ChapterLookup, Cases) {
    // An entry at 3.005 counts from 3.0; one at 3.5 only from 3.5.
    // An entry's sub-positions count toward its fraction: 7.0 with sp1 5 is a page start.
    std::vector<dpdoc::PagePosition> entries{{3.005, 0, 0}, {3.5, 0, 0}, {7.5, 5, 0}, {8.0, 5, 0}};
    ChapterLookup lookup(entries);
    struct Case {
        dpdoc::PagePosition at;
        int chapter;
    } cases[] = {
        {{2.99, 0, 0}, -1}, {{3.0, 0, 0}, 0}, {{3.49, 0, 0}, 0}, {{3.5, 0, 0}, 1},
        {{7.5, 4, 0}, 1},   {{7.5, 5, 0}, 2}, {{8.0, 0, 0}, 3},  {{0.0, 0, 0}, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(c.chapter, lookup.chapterOf(c.at)) << c.at.p;
    EXPECT_EQ(-1, ChapterLookup({}).chapterOf({5.0, 0, 0}));
}

TEST(ChapterLookup, OutOfOrderContentsStopAtTheFirstLaterEntry) {
    // The second entry lies before the first: the walk stops at the first, so positions
    // between them still belong to no chapter, and past the first to the second.
    std::vector<dpdoc::PagePosition> entries{{5.5, 0, 0}, {2.5, 0, 0}, {8.5, 0, 0}};
    ChapterLookup lookup(entries);
    EXPECT_EQ(-1, lookup.chapterOf({3.0, 0, 0}));
    EXPECT_EQ(1, lookup.chapterOf({6.0, 0, 0}));
    EXPECT_EQ(2, lookup.chapterOf({9.0, 0, 0}));
}

TEST(ChapterLookup, AgreesWithTheWalkOnRandomContents) {
    std::mt19937 random(11);
    for (int round = 0; round < 200; ++round) {
        std::vector<dpdoc::PagePosition> entries(random() % 12);
        for (auto& entry : entries) {
            entry.p = static_cast<double>(random() % 20) + (random() % 4) * 0.004;
            entry.sp1 = random() % 3;
            entry.sp2 = random() % 2;
        }
        if (round % 2 == 0)
            std::sort(entries.begin(), entries.end(), PositionLess);
        ChapterLookup lookup(entries);
        // Rising positions, as a walk gives them, then some going back.
        std::vector<dpdoc::PagePosition> positions(60);
        for (auto& position : positions) {
            position.p = static_cast<double>(random() % 22) + (random() % 8) * 0.002;
            position.sp1 = random() % 3;
            position.sp2 = random() % 2;
        }
        std::sort(positions.begin(), positions.end(), PositionLess);
        std::shuffle(positions.begin() + 45, positions.end(), random);
        for (const auto& position : positions)
            ASSERT_EQ(walkedChapter(entries, position), lookup.chapterOf(position))
                << round << " at " << position.p;
    }
}

}  // namespace
