// The chapter of a position against the contents walk it replaces.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "ChapterLookup.h"
#include "ChaptersAhead.h"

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

// Entries placed as the walk reaches their pages: the answers are the lookup's over the same
// entries, whatever their order, and an entry is asked for only once a unit of its page came.
TEST(ChaptersAhead, AgreesWithTheLookupAndPlacesEachEntryOnItsPage) {
    std::mt19937 random(7);
    for (int round = 0; round < 300; ++round) {
        // Entries on pages 0..19; some at a page's start (snapped), some sharing a page or a
        // position, some past every unit.
        std::vector<dpdoc::PagePosition> entries(random() % (round < 10 ? 3 : 40));
        for (auto& entry : entries) {
            const double page = static_cast<double>(random() % 20);
            entry.p = page + (random() % 3 == 0 ? 0.004 : (random() % 90) * 0.011);
            entry.sp1 = random() % 3;
            entry.sp2 = random() % 2;
        }
        if (round % 3 == 0)
            std::sort(entries.begin(), entries.end(), PositionLess);
        std::vector<double> pages;
        for (const auto& entry : entries) pages.push_back(std::trunc(entry.p));
        // Units of the pages below 18 in reading order; some rounds go back now and then.
        std::vector<dpdoc::PagePosition> units(80);
        for (auto& unit : units) {
            unit.p = static_cast<double>(random() % 18) + (random() % 99) * 0.01;
            unit.sp1 = random() % 3;
            unit.sp2 = random() % 2;
        }
        std::sort(units.begin(), units.end(), PositionLess);
        if (round % 4 == 1)
            std::shuffle(units.begin() + 60, units.end(), random);

        dpdoc::PagePosition furthest{-1.0, 0, 0};
        std::vector<int> asked(entries.size(), 0);
        ChaptersAhead ahead(pages, [&](size_t i, dpdoc::PagePosition& at) {
            ++asked[i];
            // Never before the walk reached the entry's page.
            EXPECT_LE(pages[i], furthest.p) << round << " entry " << i;
            at = entries[i];
            return true;
        });
        ChapterLookup lookup(entries);
        // Half the rounds tell whether each unit may be below the one before, as the writer does.
        const bool told = round % 2 == 1;
        for (size_t k = 0; k < units.size(); ++k) {
            const dpdoc::PagePosition& unit = units[k];
            if (PositionLess(furthest, unit))
                furthest = unit;
            const bool below = k > 0 && PositionLess(unit, units[k - 1]);
            ASSERT_EQ(lookup.chapterOf(unit),
                      told ? ahead.chapterOf(unit, below) : ahead.chapterOf(unit))
                << round << " at " << unit.p << " " << unit.sp1 << " " << unit.sp2;
        }
        for (size_t i = 0; i < entries.size(); ++i) {
            EXPECT_EQ(pages[i] <= furthest.p ? 1 : 0, asked[i]) << round << " entry " << i;
        }
        EXPECT_TRUE(ahead.agrees(entries)) << round;
    }
}

// The entries the book gives after the walk decide: any difference from those the walk used
// (another position, one entry more or less, a placing that failed or fell before its page)
// is told, and the writer then finds the chapters again.
TEST(ChaptersAhead, TellsWhenTheBooksEntriesDifferFromThoseUsed) {
    const std::vector<dpdoc::PagePosition> entries{{1.5, 0, 0}, {3.25, 7, 1}, {9.5, 0, 0}};
    const std::vector<double> pages{1, 3, 9};
    const std::vector<dpdoc::PagePosition> units{{0.5, 0, 0}, {1.75, 0, 0}, {3.5, 0, 0}};
    struct Case {
        const char* what;
        int failAt;                              // the entry whose placing fails, -1 for none
        double placedP;                          // entry 1 is placed at this p
        std::vector<dpdoc::PagePosition> given;  // what the book gives after the walk
        bool agrees;
    };
    std::vector<dpdoc::PagePosition> moved = entries;
    moved[1].sp2 = 2;
    std::vector<dpdoc::PagePosition> unreachedBelow = entries;
    unreachedBelow[2] = {8.5, 0, 0};  // never reached, but below its page after all
    std::vector<dpdoc::PagePosition> unreachedElsewhere = entries;
    unreachedElsewhere[2] = {9.75, 0, 0};  // never reached: any place on its page holds
    const Case cases[] = {
        {"the same", -1, 3.25, entries, true},
        {"one moved", -1, 3.25, moved, false},
        {"one fewer", -1, 3.25, {entries[0], entries[1]}, false},
        {"one more", -1, 3.25, {entries[0], entries[1], entries[2], {10.5, 0, 0}}, false},
        {"placing failed", 1, 3.25, entries, false},
        {"placed before its page", -1, 2.5, entries, false},
        {"unreached, below its page", -1, 3.25, unreachedBelow, false},
        {"unreached, elsewhere on its page", -1, 3.25, unreachedElsewhere, true},
    };
    for (const Case& c : cases) {
        ChaptersAhead ahead(pages, [&](size_t i, dpdoc::PagePosition& at) {
            if (static_cast<int>(i) == c.failAt)
                return false;
            at = entries[i];
            if (i == 1)
                at.p = c.placedP;
            return true;
        });
        for (const auto& unit : units) ahead.chapterOf(unit);
        EXPECT_EQ(c.agrees, ahead.agrees(c.given)) << c.what;
    }
    // No entries: every unit is before the first.
    ChaptersAhead none({}, nullptr);
    EXPECT_EQ(-1, none.chapterOf({4.0, 0, 0}));
    EXPECT_TRUE(none.agrees({}));
}

}  // namespace
