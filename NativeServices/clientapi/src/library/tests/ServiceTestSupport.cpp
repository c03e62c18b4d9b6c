/*
 * Prepares a started client for each test, seeds its store through the librarian and checks the
 * outcome by opening the database file separately. Seeded rows go through flush(), which commits
 * them and then drops the cached copies, so later lookups have to work from what was stored. State
 * that outlives a single test, the merge records and the product cache, is emptied around each
 * one.
 */
#include "ServiceTestSupport.h"

#include "IDGen.h"
#include "Librarian.h"
#include "Product.h"
#include "StandInSyncMerge.h"
#include "StoreTestSupport.h"

namespace librarytest {

envelope::EnvelopeResponseV1 ServiceFixture::Reply(const google::protobuf::Message& payload) {
    // Partial serialisation skips the check for required fields, so a test can script a reply that
    // leaves some of them unset.
    return RawReply(payload.SerializePartialAsString());
}

envelope::EnvelopeResponseV1 ServiceFixture::RawReply(const std::string& payload) {
    envelope::EnvelopeResponseV1 reply;
    reply.set_payload(payload);
    return reply;
}

void ServiceFixture::SetUp() {
    ClientFixture::SetUp();
    // Emptied before Start(), so whatever is recorded from then on belongs to this test.
    standin::ResetMerge();
    Start();
}

void ServiceFixture::TearDown() {
    ClientFixture::TearDown();
    // The cache is static and would carry products into the next test; its own lock is held while
    // it is emptied.
    QZUtil::AutoScopedCriticalSection lock(QZClient::Product::s_cacheCS);
    QZClient::Product::s_cache.clear();
}

std::string ServiceFixture::addProduct(const std::string& ean, const std::string& deliveryId,
                                       bool sideloaded) {
    std::string item = idGen.GetID();
    // The state row gets its own identifier and is tied to the item only by the EAN, whereas the
    // item and its product row share one.
    std::string state = idGen.GetID();
    QZInternal::Librarian::LibrarianAutoLockAndTransaction guard(true, false);
    QZInternal::Librarian& l = guard;
    l["LibraryItemV2"][item]["qz_ean"] = ean;
    l["LibraryItemV2"][item]["productEan"] = ean;
    l["LibraryItemV2"][item]["deliveryId"] = deliveryId;
    l["LibraryItemV2"][item]["qz_sideloaded"] = sideloaded;
    l["LibraryItemStateV2"][state]["qz_ean"] = ean;
    l["LibraryItemStateV2"][state]["ean"] = ean;
    l["LibraryItemStateV2"][state]["status"] = 1;
    l["LibraryProductV2"][item]["ean"] = ean;
    EXPECT_EQ(l.addLink("LibraryItemV2", item, "LibraryProductV2", item, "item"), kReturnCode_OK);
    // Runs while this method's guard is still held, so it depends on the guard being nestable on
    // one thread.
    flush();
    return item;
}

void ServiceFixture::flush() {
    QZInternal::Librarian::LibrarianAutoLockAndTransaction guard(true, false);
    EXPECT_EQ(guard.getLib().commit(true), kReturnCode_OK);
    // Has to follow the commit, or the pending rows would be dropped unwritten.
    guard.getLib().clear();
}

void ServiceFixture::removeKey(const std::string& key) {
    QZInternal::Librarian::LibrarianAutoLockAndTransaction guard(true, true);
    EXPECT_FALSE(guard.getLib().deleteKVPs(key).failed());
}

std::vector<envelope::EnvelopeRequestV1> ServiceFixture::Sent(const std::string& command) {
    std::vector<envelope::EnvelopeRequestV1> out;
    for (const envelope::EnvelopeRequestV1& sent : server.envelopes()) {
        if (sent.command() == command) {
            out.push_back(sent);
        }
    }
    return out;
}

std::string ServiceFixture::DatabasePath() const {
    return params.databaseFolder + QZClient::DatabaseName;
}

std::string ServiceFixture::stored(const std::string& table, const std::string& uid,
                                   const std::string& column) {
    storetest::RawDb raw(DatabasePath());
    return raw.value("SELECT " + column + " FROM " + table + " WHERE qz_uid = '" + uid + "'");
}

std::vector<std::vector<std::string>> ServiceFixture::rows(const std::string& sql) {
    storetest::RawDb raw(DatabasePath());
    return raw.rows(sql);
}

int ServiceFixture::rowCount(const std::string& table) {
    storetest::RawDb raw(DatabasePath());
    // An aggregate yields a row even for an empty table, so the conversion then gets "0".
    return std::stoi(raw.value("SELECT count(*) FROM " + table));
}

}  // namespace librarytest
