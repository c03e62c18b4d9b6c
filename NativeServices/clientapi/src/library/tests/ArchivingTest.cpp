// Archiving: the request state's transitions from each value, the status written, and the
// library objects queued for synchronisation for store products only.
#include <gtest/gtest.h>

#include "Client.h"
#include "LibraryTestSupport.h"
#include "Product.h"

using QZClient::Product;

namespace {

class ArchivingTest : public librarytest::LibraryFixture {
  protected:
    // Reading the queued categories also clears them, so a call whose result is dropped discards
    // what earlier steps queued, and the next call reports only what came after it.
    unsigned int pending() {
        return QZClient::Client::GetClient().GetAndClearPendingCategoriesToSync();
    }
};

TEST_F(ArchivingTest, TransitionsFromEachState) {
    // Holds the request state before the call and the one expected in the file after each of the
    // two calls. For example, "3" archived and "1" unarchived both become "0", while "2" archived
    // and "4" unarchived stay as they are.
    struct Case {
        const char* before;
        const char* afterArchive;
        const char* afterUnarchive;
    };
    const Case cases[] = {
        {"", "1", "3"},  {"0", "1", "3"}, {"1", "1", "0"}, {"2", "2", "3"},
        {"3", "0", "3"}, {"4", "1", "4"}, {"7", "7", "7"}, {"abc", "1", "3"},
    };
    int n = 0;
    for (const Case& c : cases) {
        for (bool archive : {true, false}) {
            SCOPED_TRACE(std::string(c.before) + (archive ? " archive" : " unarchive"));
            // The counter runs on through both loops, so each pass has its own EAN. Archiving
            // comes first in each pair, so it gets the odd numbers and a store product;
            // unarchiving gets the even numbers and a sideloaded one.
            std::string ean = "978000000" + std::to_string(++n);
            librarytest::ProductRecords ids = addProduct(ean, n % 2 == 0);
            Product product(ean);
            if (*c.before) {
                product.state()["qz_archivingState"] = std::string(c.before);
            }
            // Neither 3 nor 1, so the status found afterwards must come from the call under test.
            product.state()["status"] = 2;
            flush();
            // Drops whatever the set-up queued, so that the last check sees the call's own entry
            // alone.
            pending();
            ReturnCode rc = archive ? product.Archive() : product.Unarchive();
            EXPECT_EQ(rc, kReturnCode_OK);
            EXPECT_EQ(rc.GetLine(), -1);
            flush();
            EXPECT_EQ(stored("LibraryItemStateV2", ids.state, "qz_archivingState"),
                      archive ? c.afterArchive : c.afterUnarchive);
            EXPECT_EQ(stored("LibraryItemStateV2", ids.state, "status"), archive ? "3" : "1");
            // Sideloaded products (every second one) are never queued.
            EXPECT_EQ(pending(),
                      n % 2 == 0 ? 0u : static_cast<unsigned int>(QZClient::DS_LIBRARYOBJECT));
        }
    }
}

TEST_F(ArchivingTest, ArchiveThenUnarchiveBeforeAnySync) {
    librarytest::ProductRecords ids = addProduct("9780000000001");
    Product product("9780000000001");
    pending();
    // The unset state goes to "1" here and back to "0" with the next call, as in the table above.
    product.Archive();
    product.Unarchive();
    flush();
    EXPECT_EQ(stored("LibraryItemStateV2", ids.state, "status"), "1");
    EXPECT_EQ(stored("LibraryItemStateV2", ids.state, "qz_archivingState"), "0");
    EXPECT_EQ(pending(), static_cast<unsigned int>(QZClient::DS_LIBRARYOBJECT));
    // The status is a change the next synchronisation sends; the request state is not.
    EXPECT_NE(stored("LibraryItemStateV2", ids.state, "qz_modified"), "<NULL>");
}

TEST_F(ArchivingTest, WithoutRecordsThePlaceholdersTakeTheWrites) {
    storetest::LogCapture log;
    pending();
    EXPECT_EQ(Product("9789999999999").Archive(), kReturnCode_OK);
    EXPECT_TRUE(log.contains("Can't find LibraryProductV2 with ean=9789999999999"));
    EXPECT_EQ(pending(), static_cast<unsigned int>(QZClient::DS_LIBRARYOBJECT));
    // The placeholder's status is still in the row cache until this commit, and the queries below
    // read the file.
    flush();
    storetest::RawDb raw(path);
    EXPECT_EQ(raw.value("SELECT count(*) FROM LibraryItemStateV2 WHERE qz_temp != 1"), "0");
    EXPECT_EQ(raw.value("SELECT status FROM LibraryItemStateV2 WHERE qz_temp = 1"), "3");
}

}  // namespace
