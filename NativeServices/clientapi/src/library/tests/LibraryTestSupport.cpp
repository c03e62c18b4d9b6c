/*
 * Gives the library tests a store with an empty product cache, ready-made product records and
 * direct looks into the database file. Tests change rows through the library object, then call
 * flush, which commits them and empties the row cache. The reading helpers query the file itself,
 * so they see a change only after it has been committed.
 */
#include "LibraryTestSupport.h"

#include <set>

#include "IDGen.h"
#include "MachineClock.h"
#include "Product.h"
#include "TimeService.h"

namespace librarytest {

void LibraryFixture::SetUp() {
    storetest::LibrarianFixture::SetUp();
    // The cache is static and outlives each test, so entries left by an earlier one would name
    // rows of a store that is no longer in use.
    QZUtil::AutoScopedCriticalSection lock(QZClient::Product::s_cacheCS);
    QZClient::Product::s_cache.clear();
}

void LibraryFixture::TearDown() {
    QZClient::MachineClock::UseSystemClock();
    // The stamps started the time service; its worker must not outlive the test program's
    // statics. Stopped, it still tells the time to later tests of the same program.
    if (QZClient::TimeService* time = QZClient::TimeService::m_instance.load()) {
        time->Shutdown();
    }
    {
        // The block releases the cache's lock before the base class takes the store down.
        QZUtil::AutoScopedCriticalSection lock(QZClient::Product::s_cacheCS);
        QZClient::Product::s_cache.clear();
    }
    storetest::LibrarianFixture::TearDown();
}

// The item and its product information share one identifier, while the state gets another. A
// product added by AddSideLoadedContent is different: there the item and the state share theirs.
ProductRecords LibraryFixture::addProduct(const std::string& ean, bool sideloaded) {
    ProductRecords ids{idGen.GetID(), idGen.GetID()};
    QZInternal::Librarian& l = *lib;
    l["LibraryItemV2"][ids.item]["qz_ean"] = ean;
    l["LibraryItemV2"][ids.item]["qz_sideloaded"] = sideloaded;
    l["LibraryItemStateV2"][ids.state]["qz_ean"] = ean;
    l["LibraryItemStateV2"][ids.state]["ean"] = ean;
    l["LibraryProductV2"][ids.item]["ean"] = ean;
    l["LibraryProductV2"][ids.item]["qz_sideloaded"] = sideloaded;
    EXPECT_EQ(l.addLink("LibraryItemV2", ids.item, "LibraryProductV2", ids.item, "item"),
              kReturnCode_OK);
    flush();
    return ids;
}

void LibraryFixture::flush() {
    // The commit must come first, since clear drops the cached rows and changes not yet written
    // would go with them.
    EXPECT_EQ(lib->commit(true), kReturnCode_OK);
    lib->clear();
}

int LibraryFixture::linkCount(const std::string& p_name, const std::string& p_id,
                              const std::string& field, const std::string& c_name) {
    storetest::RawDb raw(path);
    return std::stoi(raw.value("SELECT count(*) FROM qz_internal_link_table WHERE p_name = '" +
                               p_name + "' AND p_id = '" + p_id + "' AND p_fieldname = '" + field +
                               "' AND c_name = '" + c_name + "'"));
}

std::string LibraryFixture::stored(const std::string& table, const std::string& uid,
                                   const std::string& column) {
    storetest::RawDb raw(path);
    return raw.value("SELECT " + column + " FROM " + table + " WHERE qz_uid = '" + uid + "'");
}

int LibraryFixture::rowCount(const std::string& table) {
    storetest::RawDb raw(path);
    return std::stoi(raw.value("SELECT count(*) FROM " + table));
}

void LibraryFixture::freezeClock(long seconds) {
    // Inside the second, so that stamps show they keep whole seconds.
    QZClient::MachineClock::FreezeForTests(timeval{seconds, 750000});
}

// The "qz_" prefix doesn't decide this: "guid" is in the set without it, while "qz_ean" has it and
// is not.
bool IsSystemField(const std::string& name) {
    static const std::set<std::string> system = {
        "id",      "qz_created", "qz_modified",       "qz_uid",
        "qz_temp", "qz_deleted", "qz_server_modtime", "guid"};
    return system.count(name) != 0;
}

}  // namespace librarytest
