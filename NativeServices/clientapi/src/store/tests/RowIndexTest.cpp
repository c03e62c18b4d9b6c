// The row index answers as a hashed map of uid to row would, through growth and erasures:
// every uid finds its own row and no other, uids of any length (longer than a slot holds,
// empty, holding NUL bytes, prefixes of one another) included; erasing leaves every other
// entry findable; iteration visits each entry once.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "RowIndex.h"

using QZInternal::DBRow;
using QZInternal::RowIndex;

namespace {

// Distinct addresses standing for rows; never dereferenced.
DBRow* fakeRow(size_t i) {
    static char rows[1 << 16];
    return reinterpret_cast<DBRow*>(&rows[i % sizeof rows]);
}

std::vector<std::string> uidPool() {
    std::vector<std::string> pool;
    for (int i = 0; i < 1500; ++i) {
        char text[32];
        std::snprintf(text, sizeof text, "item  %010d%010d", i, i * 7);  // 26 characters
        pool.push_back(text);
    }
    pool.push_back("");
    pool.push_back(std::string(1, '\0'));
    pool.push_back(std::string("a\0b", 3));
    pool.push_back(std::string("a\0c", 3));
    for (size_t size : {39, 40, 41, 64, 300}) {
        // Of one letter, so that each is a prefix of the next; and differing in the last only.
        pool.push_back(std::string(size, 'x'));
        pool.push_back(std::string(size - 1, 'x') + "y");
    }
    return pool;
}

void expectSame(const RowIndex& index, const std::unordered_map<std::string, DBRow*>& expected,
                const std::vector<std::string>& pool) {
    ASSERT_EQ(index.size(), expected.size());
    EXPECT_EQ(index.empty(), expected.empty());
    std::map<std::string, DBRow*> seen;
    for (const auto& entry : index) {
        EXPECT_TRUE(seen.emplace(std::string(entry.first), entry.second).second)
            << "visited twice: " << entry.first;
    }
    EXPECT_EQ(seen, (std::map<std::string, DBRow*>(expected.begin(), expected.end())));
    for (const std::string& uid : pool) {
        auto want = expected.find(uid);
        bool held = want != expected.end();
        EXPECT_EQ(index.count(uid), held ? 1u : 0u) << uid;
        EXPECT_EQ(index.rowOf(uid), held ? want->second : nullptr) << uid;
        auto found = index.find(uid);
        ASSERT_EQ(found != index.end(), held) << uid;
        if (held) {
            EXPECT_EQ(found->first, uid);
            EXPECT_EQ(found->second, want->second);
        }
    }
}

TEST(RowIndex, AnswersAsAHashedMapThroughGrowthAndErasures) {
    const std::vector<std::string> pool = uidPool();
    // Phases of mostly adding, then mostly erasing, then mixed: runs of taken slots form,
    // wrap around the end of the array and are shifted back as entries go.
    struct Phase {
        const char* what;
        int operations;
        int addPercent;
        int erasePercent;
    };
    const Phase phases[] = {
        {"filling", 3000, 90, 5},   {"emptying", 4000, 10, 85},       {"mixed", 6000, 45, 45},
        {"refilling", 3000, 95, 0}, {"emptying again", 6000, 0, 100},
    };
    RowIndex index;
    std::unordered_map<std::string, DBRow*> expected;
    std::mt19937 random(52);
    size_t next = 1;
    for (const Phase& phase : phases) {
        for (int i = 0; i < phase.operations; ++i) {
            const std::string& uid = pool[random() % pool.size()];
            int roll = static_cast<int>(random() % 100);
            if (roll < phase.addPercent) {
                bool made = false;
                DBRow*& row = index.emplace(uid, &made);
                auto had = expected.find(uid);
                ASSERT_EQ(made, had == expected.end()) << phase.what << " " << uid;
                if (made) {
                    EXPECT_EQ(row, nullptr);
                    row = fakeRow(next);
                    expected[uid] = fakeRow(next++);
                } else {
                    EXPECT_EQ(row, had->second);
                }
            } else if (roll < phase.addPercent + phase.erasePercent) {
                auto had = expected.find(uid);
                EXPECT_EQ(index.erase(uid), had == expected.end() ? nullptr : had->second)
                    << phase.what << " " << uid;
                if (had != expected.end()) {
                    expected.erase(had);
                }
            } else {
                EXPECT_EQ(index.rowOf(uid), expected.count(uid) ? expected[uid] : nullptr);
            }
        }
        SCOPED_TRACE(phase.what);
        expectSame(index, expected, pool);
    }
}

TEST(RowIndex, ReserveKeepsEveryEntry) {
    const std::vector<std::string> pool = uidPool();
    RowIndex index;
    std::unordered_map<std::string, DBRow*> expected;
    for (size_t i = 0; i < 100; ++i) {
        index.emplace(pool[i * 7]) = fakeRow(i);
        expected[pool[i * 7]] = fakeRow(i);
    }
    index.reserve(10);  // less than held: changes nothing
    expectSame(index, expected, pool);
    index.reserve(pool.size());
    expectSame(index, expected, pool);
    // Reserved room takes that many more without moving an entry.
    DBRow** first = &index.emplace(pool[0]);
    for (size_t i = 0; i < pool.size(); ++i) {
        index.emplace(pool[i]);
    }
    EXPECT_EQ(first, &index.emplace(pool[0]));
    EXPECT_EQ(index.size(), pool.size());
}

TEST(RowIndex, EmptyIndexFindsNothing) {
    RowIndex index;
    EXPECT_TRUE(index.begin() == index.end());
    EXPECT_EQ(index.count(""), 0u);
    EXPECT_EQ(index.rowOf("x"), nullptr);
    EXPECT_TRUE(index.find("x") == index.end());
    EXPECT_EQ(index.erase("x"), nullptr);
    EXPECT_EQ(index.size(), 0u);
}

}  // namespace
