// A product's reading position: made once, then served from the cache; found by the state's
// EAN or the product's own; made again when the only one was deleted.
#include <gtest/gtest.h>

#include "IDGen.h"
#include "LibraryTestSupport.h"
#include "Product.h"

using namespace QZClient;

namespace {

const char* const kEan = "9782222222222";

class ReadingPositionTest : public librarytest::LibraryFixture {
  protected:
    int countInLog(storetest::LogCapture& log, const std::string& text) {
        std::string all = log.text();
        int n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
            ++n;
        }
        return n;
    }
    // A live position row for the EAN, as the synchronisation stores one.
    void storePosition(const std::string& id, const std::string& ean) {
        (*lib)["ReadPositionV1"][id]["ean"] = ean;
        flush();
    }
};

TEST_F(ReadingPositionTest, MadeOnceThenServedFromTheCache) {
    storetest::LogCapture log;
    addProduct(kEan);
    Product product(kEan);
    freezeClock(1700000000);
    ReadingPosition first = product.readingPosition();
    const std::string line = "can't find ReadPosition with EAN=9782222222222, so creating new one";
    EXPECT_EQ(countInLog(log, line), 1);
    EXPECT_EQ(stored("ReadPositionV1", first.GetID(), "ean"), kEan);
    EXPECT_EQ(stored("ReadPositionV1", first.GetID(), "lastUpdated"), "1700000000000");
    EXPECT_EQ(stored("ReadPositionV1", first.GetID(), "qz_sideloaded"), "<NULL>");
    for (const char* empty : {"offsetRmsdk", "offset", "chapter", "pageNum"}) {
        EXPECT_EQ(stored("ReadPositionV1", first.GetID(), empty), "<NULL>") << empty;
    }
    EXPECT_EQ(Product::GetCacheEntry(kEan).readPositionUid, first.GetID());

    // Served without a search: the row may even be gone.
    storetest::RawDb(path).exec("DELETE FROM ReadPositionV1");
    EXPECT_EQ(product.readingPosition().GetID(), first.GetID());
    EXPECT_EQ(countInLog(log, line), 1);

    // The reader saves and restores its place through it.
    product.readingPosition()["offsetRmsdk"] = "qzk1|e|3|10|2|ch3.xhtml";
    EXPECT_EQ(product.readingPosition().getRMSDKOffset(), "qzk1|e|3|10|2|ch3.xhtml");
}

TEST_F(ReadingPositionTest, NumericIdentifierCarriesTheCounter) {
    addProduct(kEan, true);
    addProduct("second-ean");
    ReadingPosition a = Product(kEan).readingPosition();
    ReadingPosition b = Product("second-ean").readingPosition();
    uint64_t idA = std::stoull(stored("ReadPositionV1", a.GetID(), "qz_id_field"));
    uint64_t idB = std::stoull(stored("ReadPositionV1", b.GetID(), "qz_id_field"));
    // Each record draws the counter twice: its own identifier, then the numeric one.
    EXPECT_EQ(static_cast<uint16_t>((idB & 0xFFFF) - (idA & 0xFFFF)), 2);
    // Within one 128-second step of the single-precision clock the upper bits agree.
    if ((idA >> 16) == (idB >> 16)) {
        EXPECT_NE(idA, idB);
    }
    float clock = idGen.GetTimeSource()->GetFTime();
    EXPECT_NEAR(static_cast<double>(idA >> 16) / 65536.0, clock, 256.0);
    EXPECT_EQ(stored("ReadPositionV1", a.GetID(), "qz_sideloaded"), "1");
    EXPECT_EQ(stored("ReadPositionV1", b.GetID(), "qz_sideloaded"), "<NULL>");
}

TEST_F(ReadingPositionTest, FoundByTheStateEanBeforeTheProductEan) {
    librarytest::ProductRecords ids = addProduct(kEan);
    (*lib)["LibraryItemStateV2"][ids.state]["ean"] = "state-ean";
    flush();
    storePosition("own", kEan);
    storePosition("by-state", "state-ean");
    storetest::LogCapture log;
    EXPECT_EQ(Product(kEan).readingPosition().GetID(), "by-state");
    EXPECT_EQ(Product::GetCacheEntry(kEan).readPositionUid, "by-state");
    EXPECT_FALSE(log.contains("so creating new one"));
}

TEST_F(ReadingPositionTest, FoundByTheProductEanAfterTheCacheIsDropped) {
    addProduct(kEan);
    ReadingPosition made = Product(kEan).readingPosition();
    Product::DeleteFromCache(kEan);
    storetest::LogCapture log;
    EXPECT_EQ(Product(kEan).readingPosition().GetID(), made.GetID());
    EXPECT_FALSE(log.contains("so creating new one"));
    EXPECT_EQ(rowCount("ReadPositionV1"), 1);
}

TEST_F(ReadingPositionTest, MadeAgainWhenTheOnlyOneWasDeleted) {
    addProduct(kEan);
    storePosition("gone", kEan);
    storetest::RawDb(path).exec("UPDATE ReadPositionV1 SET qz_deleted = 1");
    ReadingPosition position = Product(kEan).readingPosition();
    EXPECT_NE(position.GetID(), "gone");
    EXPECT_EQ(rowCount("ReadPositionV1"), 2);
}

TEST_F(ReadingPositionTest, AnEmptyStateEanMatchesNothing) {
    // A state without EAN (here: none at all, so a placeholder) and a live row without EAN,
    // which is no product's.
    (*lib)["LibraryItemV2"]["item"]["qz_ean"] = kEan;
    flush();
    storetest::RawDb(path).exec(
        "INSERT INTO ReadPositionV1 (qz_uid, qz_deleted, ean) VALUES ('no-ean', 0, '')");
    ReadingPosition position = Product(kEan).readingPosition();
    EXPECT_NE(position.GetID(), "no-ean");
    EXPECT_EQ(stored("ReadPositionV1", position.GetID(), "ean"), kEan);
    EXPECT_EQ(rowCount("ReadPositionV1"), 2);
}

}  // namespace
