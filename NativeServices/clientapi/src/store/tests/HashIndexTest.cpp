// A hash index finds, for every hash, exactly the positions given with it, in position order,
// whatever the spread of the hashes: one key of many entries, hashes alike in their top bits
// (one bucket), entries given out of order, and none at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "HashIndex.h"

using QZInternal::HashIndex;

namespace {

struct Shape {
    const char* name;
    size_t count;
    // The hash of the entry at that position.
    size_t (*hash)(uint32_t position, std::mt19937_64& random);
    bool shuffled;
};

size_t anyHash(uint32_t, std::mt19937_64& random) {
    return static_cast<size_t>(random());
}
size_t fewKeys(uint32_t position, std::mt19937_64&) {
    // Seven keys spread over the whole range, each of many entries.
    return static_cast<size_t>(position % 7) * (SIZE_MAX / 7);
}
size_t oneKey(uint32_t, std::mt19937_64&) {
    return 42;
}
size_t sameTopBits(uint32_t position, std::mt19937_64&) {
    // Distinct hashes that all fall into the first bucket, in falling order.
    return static_cast<size_t>(100000 - position);
}
size_t extremes(uint32_t position, std::mt19937_64&) {
    return position % 2 ? SIZE_MAX : 0;
}

std::vector<uint32_t> found(const HashIndex& index, size_t hash, size_t stopAfter = SIZE_MAX) {
    std::vector<uint32_t> out;
    index.forEach(hash, [&out, stopAfter](uint32_t position) {
        out.push_back(position);
        return out.size() >= stopAfter;
    });
    return out;
}

TEST(HashIndexTest, FindsEveryPositionOfAHashInOrder) {
    const Shape shapes[] = {
        {"none", 0, anyHash, false},
        {"one", 1, anyHash, false},
        {"many", 5000, anyHash, false},
        {"many shuffled", 5000, anyHash, true},
        {"few keys", 3000, fewKeys, false},
        {"few keys shuffled", 3000, fewKeys, true},
        {"one key", 2000, oneKey, false},
        {"one key shuffled", 2000, oneKey, true},
        {"one bucket", 1500, sameTopBits, false},
        {"extremes", 999, extremes, true},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        std::mt19937_64 random(7);
        std::vector<HashIndex::Entry> entries;
        std::map<size_t, std::vector<uint32_t>> expected;
        for (uint32_t i = 0; i < shape.count; ++i) {
            entries.push_back(HashIndex::Entry{shape.hash(i, random), i});
            expected[entries.back().hash].push_back(i);
        }
        if (shape.shuffled) {
            std::shuffle(entries.begin(), entries.end(), random);
        }
        HashIndex index;
        index.build(entries);
        EXPECT_EQ(index.size(), shape.count);
        for (const auto& key : expected) {
            EXPECT_EQ(found(index, key.first), key.second) << key.first;
            // A visit that answers true ends the walk at the first position.
            EXPECT_EQ(found(index, key.first, 1), std::vector<uint32_t>{key.second.front()});
        }
        for (size_t absent : {size_t(1), size_t(12345), SIZE_MAX - 1}) {
            if (!expected.count(absent)) {
                EXPECT_TRUE(found(index, absent).empty()) << absent;
            }
        }
    }
}

// Built again, an index forgets what it held.
TEST(HashIndexTest, ABuildReplacesTheEntries) {
    HashIndex index;
    index.build({{5, 0}, {5, 1}, {9, 2}});
    index.build({{9, 0}});
    EXPECT_TRUE(found(index, 5).empty());
    EXPECT_EQ(found(index, 9), std::vector<uint32_t>{0});
    index.build({});
    EXPECT_TRUE(found(index, 9).empty());
}

}  // namespace
