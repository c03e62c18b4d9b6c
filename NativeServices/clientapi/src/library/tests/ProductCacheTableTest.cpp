// The product cache's flat table against a std::unordered_map of the same operations.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "ProductCacheTable.h"

namespace {

using QZClient::ProductCacheEntry;
using QZClient::ProductCacheTable;
using Model = std::unordered_map<std::string, std::array<std::string, ProductCacheTable::kFields>>;

// An EAN the model lacks gives an entry of empty strings, and expectSame demands just that of
// table.entry for an absent key.
ProductCacheEntry entryOf(const Model& model, const std::string& ean) {
    ProductCacheEntry out;
    auto found = model.find(ean);
    if (found != model.end()) {
        const auto& f = found->second;
        // Assigned by position, so the entry's members have to stand in the same order as the
        // Field numbers that index the model's array.
        out = {f[0], f[1], f[2], f[3], f[4], f[5]};
    }
    return out;
}

// The size check finds entries the table holds beyond the model, the loop finds wrong or lost
// ones, so eans should name the erased keys too. An ASSERT here leaves only this helper; the
// calling test runs on.
void expectSame(const ProductCacheTable& table, const Model& model,
                const std::vector<std::string>& eans) {
    ASSERT_EQ(table.size(), model.size());
    for (const std::string& ean : eans) {
        ProductCacheEntry got = table.entry(ean);
        ProductCacheEntry want = entryOf(model, ean);
        ASSERT_EQ(table.contains(ean), model.count(ean) == 1) << ean;
        EXPECT_EQ(got.itemUid, want.itemUid) << ean;
        EXPECT_EQ(got.stateUid, want.stateUid) << ean;
        EXPECT_EQ(got.infoUid, want.infoUid) << ean;
        EXPECT_EQ(got.readPositionUid, want.readPositionUid) << ean;
        EXPECT_EQ(got.smallImageUid, want.smallImageUid) << ean;
        EXPECT_EQ(got.largeImageUid, want.largeImageUid) << ean;
        // The same fields are read again one by one, since get and entry are separate ways into
        // the table. An absent key has to give empty text here as well.
        for (int f = 0; f < ProductCacheTable::kFields; ++f) {
            auto field = static_cast<ProductCacheTable::Field>(f);
            auto found = model.find(ean);
            EXPECT_EQ(table.get(ean, field), found == model.end() ? "" : found->second[f]);
        }
    }
}

// Keys and values at and around the inline size, empty, very long and with a NUL inside.
std::vector<std::string> oddTexts() {
    // The explicit length 10 keeps the bytes after the NUL. The last two texts differ only in
    // their tenth byte, so a comparison that stopped at the NUL would take them for one key.
    return {"",
            "9780000000001",
            std::string(26, 'u'),
            std::string(35, 'a'),
            std::string(36, 'b'),
            std::string(37, 'c'),
            std::string(1000, 'd'),
            std::string("nul\0inside", 10),
            std::string("nul\0insidf", 10)};
}

TEST(ProductCacheTable, OddKeysAndValuesRoundTrip) {
    ProductCacheTable table;
    Model model;
    std::vector<std::string> texts = oddTexts();
    // Texts serve as keys and as values, shifted by the field number: key 8 with field 1 gets text
    // (8 + 1) % 9 = 0, the empty one. An empty value still creates its key in the model, so the
    // table must count it too.
    for (size_t k = 0; k < texts.size(); ++k) {
        for (int f = 0; f < ProductCacheTable::kFields; ++f) {
            // Each key's fields get different texts, long ones overwriting short and back.
            const std::string& uid = texts[(k + f) % texts.size()];
            table.set(texts[k], static_cast<ProductCacheTable::Field>(f), uid);
            model[texts[k]][f] = uid;
        }
    }
    expectSame(table, model, texts);
    // Keys 0, 2, 4, 6 and 8 go, which takes the empty key and one of the two NUL texts while its
    // near twin, key 7, has to stay. The second erase must report that nothing was there.
    for (size_t k = 0; k < texts.size(); k += 2) {
        EXPECT_TRUE(table.erase(texts[k]));
        model.erase(texts[k]);
        EXPECT_FALSE(table.erase(texts[k]));
    }
    expectSame(table, model, texts);
    table.clear();
    model.clear();
    expectSame(table, model, texts);
    EXPECT_TRUE(table.empty());
    // Usable again after clearing.
    table.set("again", ProductCacheTable::kInfo, std::string(40, 'x'));
    model["again"][ProductCacheTable::kInfo] = std::string(40, 'x');
    // The second EAN was a key before the clear and must not come back with the new entry.
    expectSame(table, model, {"again", "9780000000001"});
}

// Many inserts, overwrites and erases through several growths, small key space first so that
// runs of collisions form and erasure has to move entries back.
TEST(ProductCacheTable, RandomOperationsMatchTheModel) {
    // With 20 keys the 20000 steps hit each key about 1000 times; with 3000 keys it is under seven
    // times, and the table gets much larger.
    for (size_t keySpace : {20u, 3000u}) {
        // A fixed seed makes a failing run repeat with the same operations.
        std::mt19937 random(static_cast<unsigned>(keySpace));
        ProductCacheTable table;
        Model model;
        std::vector<std::string> texts = oddTexts();
        std::vector<std::string> eans;
        // Every seventh key is long: i = 14 gives forty L's and "14", 42 characters, while i = 1
        // gives the 13 digits 9781000000001.
        for (size_t i = 0; i < keySpace; ++i) {
            eans.push_back(i % 7 == 0 ? std::string(40, 'L') + std::to_string(i)
                                      : "978" + std::to_string(1000000000 + i));
        }
        for (int step = 0; step < 20000; ++step) {
            const std::string& ean = eans[random() % eans.size()];
            // Values 0 to 5 set a field, 6 to 8 erase, and 9 reserves, though only on steps
            // divisible by 500, so a reserve stays rare among the changes.
            unsigned op = random() % 10;
            if (op < 6) {
                int f = static_cast<int>(random() % ProductCacheTable::kFields);
                std::string uid =
                    random() % 3 ? texts[random() % texts.size()] : "uid" + std::to_string(step);
                table.set(ean, static_cast<ProductCacheTable::Field>(f), uid);
                model[ean][f] = uid;
            } else if (op < 9) {
                // Both erases run inside the comparison, which keeps table and model in step; the
                // table's bool has to match the map's count of 0 or 1.
                EXPECT_EQ(table.erase(ean), model.erase(ean) == 1) << ean;
            } else if (step % 500 == 0) {
                table.reserve(model.size() * 2);
            }
        }
        expectSame(table, model, eans);
        // Reserving far more than the keys in use must leave the contents as they were, hence the
        // same comparison before and after.
        table.reserve(keySpace * 4);
        expectSame(table, model, eans);
    }
}

}  // namespace
