// The library's calls to the cloud service against the service double: lending, purchase,
// product details and the full synopsis. Each test runs in a process of its own (the client
// lives for the whole process).
#include <gtest/gtest.h>

#include "Librarian.h"
#include "Product.h"
#include "Products.h"
#include "ServiceTestSupport.h"
#include "StandInSyncMerge.h"
#include "StoreTestSupport.h"
#include "accounts/Lending.pb.h"
#include "accounts/Purchase.pb.h"
#include "product/ProductInfo.pb.h"
#include "product/ProductInfoV2.pb.h"
#include "sync/sync.pb.h"

using QZClient::Product;

namespace {

const char* const kEan = "9781234567897";

class ServiceCallsTest : public librarytest::ServiceFixture {
  protected:
    // An envelope that carries an error and no payload. The calls under test treat it as a failed
    // transport and hand its code on through GetErrorCode().
    static envelope::EnvelopeResponseV1 ServiceError(const std::string& code) {
        envelope::EnvelopeResponseV1 reply;
        reply.mutable_error()->set_errorcode(code);
        reply.mutable_error()->set_errortext("the service says no");
        return reply;
    }
    static void addItem(google::protobuf::RepeatedPtrField<qzsync::SyncItem>* items,
                        const std::string& guid) {
        // Add() returns a pointer into the repeated field, which keeps ownership, so the item is
        // filled in place and must not be deleted.
        qzsync::SyncItem* item = items->Add();
        item->set_guid(guid);
        item->set_categorytype(qzsync::LIBRARYSTATE);
        item->set_action(qzsync::UPDATE);
    }
    // A store product with every required field, one contributor and one title.
    static productinfo::ProductV2 storeProduct(const std::string& ean) {
        productinfo::ProductV2 product;
        product.set_ean(ean);
        product.set_availableforsale(true);
        product.set_producttype(productinfo::EBOOK);
        product.set_isrecentlyreleased(false);
        product.set_iscomingsoon(false);
        product.set_isbrowsable(true);
        product.set_islendable(true);
        product.set_isfreeproduct(false);
        product.set_onlineprice(4.99f);
        product.add_titles("Store Title");
        // These names come back in the identifier of the stored contributor. Last name, first name
        // and role are joined with @, with one empty part before the role: Smith@Ann@@Author. The
        // test of the temporary rows depends on it.
        productinfo::ContributorV1* author = product.add_contributors();
        author->set_lastname("Smith");
        author->set_firstname("Ann");
        author->set_role("Author");
        return product;
    }
    static envelope::EnvelopeResponseV1 details(const std::string& ean) {
        productinfo::ProductDetailsResponseV2 reply;
        *reply.mutable_product() = storeProduct(ean);
        reply.set_hash("h");
        reply.set_expirytime(1);
        return Reply(reply);
    }
    // An archive written into the row cache and not committed.
    std::string archivePending() {
        // A second book, so that its state row is independent of the one for kEan. Archive()
        // changes the status from 1 to 3 in the row cache only. With the returned state identifier
        // a test can tell from the file whether the pending change was committed (3) or is still
        // waiting (1).
        std::string item = addProduct("9780000000777", "1");
        Product("9780000000777").Archive();
        return Product("9780000000777").getStateUid();
    }
    bool logged(const std::string& text) { return ClientLog().find(text) != std::string::npos; }
};

TEST_F(ServiceCallsTest, LendingRequests) {
    addProduct(kEan, "5005");
    Product product(kEan);
    // The lend identifier is kept as text in the info record of the state. Accept, reject and
    // return each send it as the number 77, while the lend offer sends the delivery identifier
    // 5005 given to addProduct.
    product.state().info()["lendId"] = "77";
    flush();
    account::LendOfferResponseV1 lent;
    lent.set_ean(kEan);
    server.ScriptCommand("LendOffer", Reply(lent));
    account::LendOfferAcceptedResponseV1 accepted;
    accepted.set_ean(kEan);
    server.ScriptCommand("LendOfferAccepted", Reply(accepted));
    account::LendOfferRejectedResponseV1 rejected;
    rejected.set_ean(kEan);
    server.ScriptCommand("LendOfferRejected", Reply(rejected));
    account::LendOfferReturnedResponseV1 returned;
    returned.set_itemstate(1);
    server.ScriptCommand("LendOfferReturned", Reply(returned));

    EXPECT_EQ(product.Lend("friend@example.org", ""), kReturnCode_OK);
    std::string output;
    EXPECT_EQ(product.AcceptLendOffer("ignored", output), kReturnCode_OK);
    EXPECT_EQ(product.RejectLendOffer(), kReturnCode_OK);
    EXPECT_EQ(product.ReturnLend(), kReturnCode_OK);

    ASSERT_EQ(Sent("LendOffer").size(), 1u);
    EXPECT_EQ(Sent("LendOffer")[0].version(), 2);
    account::LendOfferRequestV2 offer = Requests<account::LendOfferRequestV2>("LendOffer")[0];
    EXPECT_EQ(offer.deliveryid(), 5005);
    EXPECT_EQ(offer.recipientemail(), "friend@example.org");
    // The empty message is still set in the request, whereas the item type is left out altogether.
    // The service can tell an empty field from an absent one.
    EXPECT_TRUE(offer.has_lendmessage());
    EXPECT_FALSE(offer.has_itemtype());
    for (const char* command : {"LendOfferAccepted", "LendOfferRejected", "LendOfferReturned"}) {
        SCOPED_TRACE(command);
        ASSERT_EQ(Sent(command).size(), 1u);
        EXPECT_EQ(Sent(command)[0].version(), 1);
        // All three commands are parsed with the request type of the accept call. That works
        // because the protobuf wire format carries field numbers and not message names; it holds
        // as long as lenditemid has the same number and type in the three requests.
        EXPECT_EQ(Requests<account::LendOfferAcceptedRequestV1>(command)[0].lenditemid(), 77);
    }
    // Accept and reject merge their items, also none; a lend without item and a return
    // without items merge nothing.
    std::vector<std::vector<standin::MergedItem>> merges = standin::MergeCalls();
    ASSERT_EQ(merges.size(), 2u);
    EXPECT_TRUE(merges[0].empty());
    EXPECT_TRUE(merges[1].empty());
    EXPECT_TRUE(logged("received LendOfferAcceptedResponseV1:"));
}

TEST_F(ServiceCallsTest, LendRefusesAnEmptyRecipient) {
    addProduct(kEan, "5005");
    // The recipient is checked before anything is sent, so the server sees no envelope at all. The
    // reason is found both in the return code's info and in the log.
    ReturnCode rc = Product(kEan).Lend("", "hello");
    EXPECT_EQ(rc, kReturnCode_IllegalArgumentException);
    EXPECT_EQ(rc.GetInfo(), "Missing recipient email.");
    EXPECT_TRUE(server.envelopes().empty());
    EXPECT_TRUE(logged("info:[Missing recipient email.]"));
}

TEST_F(ServiceCallsTest, WithoutALendPartyTheIdIsZero) {
    addProduct(kEan, "5005");
    // A default response serialises to zero bytes, which the call refuses like any other empty
    // reply. The request has gone out by then, with 0 as the lend identifier because no info
    // record holds one.
    server.ScriptCommand("LendOfferRejected", Reply(account::LendOfferRejectedResponseV1()));
    EXPECT_EQ(Product(kEan).RejectLendOffer(), kReturnCode_IllegalArgumentException);
    ASSERT_EQ(Requests<account::LendOfferRejectedRequestV1>("LendOfferRejected").size(), 1u);
    EXPECT_EQ(Requests<account::LendOfferRejectedRequestV1>("LendOfferRejected")[0].lenditemid(),
              0);
}

TEST_F(ServiceCallsTest, MergesTheRepliesItemsAndKeepsWhatWasPending) {
    addProduct(kEan, "5005");
    std::string pending = archivePending();
    account::LendOfferAcceptedResponseV1 accepted;
    addItem(accepted.mutable_items(), "guid-1");
    addItem(accepted.mutable_items(), "guid-2");
    server.ScriptCommand("LendOfferAccepted", Reply(accepted));
    // Starts with a stale text, so that the check below proves the call has written the output
    // itself.
    std::string output = "stale";
    EXPECT_EQ(Product(kEan).AcceptLendOffer(kEan, output), kReturnCode_OK);
    EXPECT_EQ(output, kEan);  // no EAN in the reply: the product's own

    std::vector<std::vector<standin::MergedItem>> merges = standin::MergeCalls();
    ASSERT_EQ(merges.size(), 1u);
    ASSERT_EQ(merges[0].size(), 2u);
    EXPECT_EQ(merges[0][0].guid, "guid-1");
    EXPECT_EQ(merges[0][1].guid, "guid-2");
    EXPECT_EQ(rows("SELECT qz_uid FROM StandInMerged ORDER BY qz_uid"),
              (std::vector<std::vector<std::string>>{{"guid-1"}, {"guid-2"}}));
    // The archive waiting in the row cache reached the file before the cache was emptied.
    EXPECT_EQ(stored("LibraryItemStateV2", pending, "status"), "3");
    EXPECT_EQ(stored("LibraryItemStateV2", pending, "qz_archivingState"), "1");

    account::LendOfferReturnedResponseV1 returned;
    // Unlike the replies to accept and reject, the reply to a return holds a single item and not a
    // repeated field, so one item at most is merged.
    returned.mutable_items()->set_guid("guid-3");
    returned.mutable_items()->set_categorytype(qzsync::LIBRARY);
    returned.mutable_items()->set_action(qzsync::UPDATE);
    server.ScriptCommand("LendOfferReturned", Reply(returned));
    EXPECT_EQ(Product(kEan).ReturnLend(), kReturnCode_OK);
    // The recorded merges add up over the whole test: index 0 is still the accept call, index 1 is
    // this return.
    ASSERT_EQ(standin::MergeCalls().size(), 2u);
    EXPECT_EQ(standin::MergeCalls()[1].size(), 1u);

    account::LendOfferAcceptedResponseV1 named;
    // An EAN named in the reply wins over the product's own, even when the two differ.
    named.set_ean("9789999999999");
    server.ScriptCommand("LendOfferAccepted", Reply(named));
    EXPECT_EQ(Product(kEan).AcceptLendOffer(kEan, output), kReturnCode_OK);
    EXPECT_EQ(output, "9789999999999");
}

TEST_F(ServiceCallsTest, ARefusedCommitStopsTheMerge) {
    addProduct(kEan, "5005");
    std::string pending = archivePending();
    {
        // The raw connection lives only in this block and is gone before the client makes its
        // calls.
        storetest::RawDb raw(DatabasePath());
        // The trigger aborts each update of a state row, and the archive pending in the cache is
        // such an update. The commit that has to come before a merge therefore fails, and nothing
        // after it may run.
        ASSERT_EQ(raw.exec("CREATE TRIGGER refuse BEFORE UPDATE ON LibraryItemStateV2 BEGIN "
                           "SELECT RAISE(ABORT, 'refused by the test'); END"),
                  SQLITE_OK);
    }
    account::LendOfferRejectedResponseV1 rejected;
    addItem(rejected.mutable_items(), "guid-1");
    server.ScriptCommand("LendOfferRejected", Reply(rejected));
    server.ScriptCommand("ProductDetails", details(kEan));
    EXPECT_TRUE(Product(kEan).RejectLendOffer().failed());
    // The identifier "unchanged" is a marker: a failed fetch must leave the caller's object as it
    // was.
    QZClient::StoreProduct product("", "unchanged");
    EXPECT_TRUE(QZClient::Products().FetchProductDetails(kEan, product).failed());
    EXPECT_EQ(product.GetID(), "unchanged");
    EXPECT_TRUE(standin::MergeCalls().empty());
    // The details take the same path as the merge, commit first and then store, so the step that
    // makes the product's rows is not reached either.
    EXPECT_TRUE(standin::UidCalls().empty());
    // The archive is still waiting in the row cache.
    EXPECT_EQ(Product("9780000000777").state()["status"].getString(), "3");
    // The file still has status 1 while the cache reads 3, so the refused commit has neither half
    // written the change nor dropped it.
    EXPECT_EQ(stored("LibraryItemStateV2", pending, "status"), "1");
}

TEST_F(ServiceCallsTest, EmptyMalformedAndFailedReplies) {
    addProduct(kEan, "5005");
    Product product(kEan);
    struct Case {
        const char* name;
        envelope::EnvelopeResponseV1 reply;
        // One expected code per group of calls. For a reply that cannot be used, the four lending
        // calls and the details answer IllegalArgument, while purchase and synopsis answer
        // NotFound. Callers that tell the codes apart rely on this difference.
        QZReturnCode lending;
        QZReturnCode purchase;
        QZReturnCode details;
        QZReturnCode synopsis;
    };
    const Case cases[] = {
        {"zero bytes", RawReply(""), kReturnCode_IllegalArgumentException,
         kReturnCode_NotFoundException, kReturnCode_IllegalArgumentException,
         kReturnCode_NotFoundException},
        {"malformed", RawReply(std::string("\x0a\xff\xff\xff\x0f", 5)),
         kReturnCode_IllegalArgumentException, kReturnCode_NotFoundException,
         kReturnCode_IllegalArgumentException, kReturnCode_NotFoundException},
        {"truncated", RawReply(std::string("\x22\x10\x0a\x03", 4)),
         kReturnCode_IllegalArgumentException, kReturnCode_NotFoundException,
         kReturnCode_IllegalArgumentException, kReturnCode_NotFoundException},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* command :
             {"LendOffer", "LendOfferAccepted", "LendOfferRejected", "LendOfferReturned",
              "Purchase", "ProductDetails", "ProductSynopsis"}) {
            server.ScriptCommand(command, c.reply);
        }
        // Set anew in each round, because a failed accept has to empty the output; a caller must
        // not take an old EAN for the result.
        std::string output = "stale";
        EXPECT_EQ(product.Lend("friend@example.org", "hi"), c.lending);
        EXPECT_EQ(product.AcceptLendOffer(kEan, output), c.lending);
        EXPECT_EQ(output, "");
        EXPECT_EQ(product.RejectLendOffer(), c.lending);
        EXPECT_EQ(product.ReturnLend(), c.lending);
        EXPECT_EQ(QZClient::Products().PurchaseProduct(kEan, "r-1"), c.purchase);
        QZClient::StoreProduct details("", "unchanged");
        EXPECT_EQ(QZClient::Products().FetchProductDetails(kEan, details), c.details);
        EXPECT_EQ(details.GetID(), "unchanged");
        EXPECT_EQ(product.GetFullSynopsis(), c.synopsis);
        EXPECT_TRUE(standin::MergeCalls().empty());
        EXPECT_TRUE(standin::UidCalls().empty());
    }
    // These lines stand for replies that arrived but could not be used. The log is read once after
    // the loop, so they show that each message appeared, not in which round.
    for (const char* line : {"didn't get a usable LendOfferRequest response from the Cloud",
                             "didn't get a usable LendOfferAcceptedResponse the Cloud",
                             "didn't get a usable LendOfferRejectedResponse from the Cloud",
                             "didn't get a usable LendOfferReturnedResponse from the Cloud",
                             "Did not receive a valid response from Purchase!",
                             "Didn't receive a valid response from ProductSynopsis."}) {
        EXPECT_TRUE(logged(line)) << line;
    }
    // None of the unusable replies may leave a text in the synopsis field.
    EXPECT_EQ(product.info()["synopsis"].getString(), "");

    // Transport failures are passed on as the transport made them.
    for (const char* command :
         {"LendOffer", "LendOfferAccepted", "LendOfferRejected", "LendOfferReturned", "Purchase",
          "ProductDetails", "ProductSynopsis"}) {
        server.ScriptCommand(command, ServiceError("XY0042"));
    }
    std::string output = "stale";
    EXPECT_EQ(product.Lend("friend@example.org", "hi").GetErrorCode(), "XY0042");
    EXPECT_EQ(product.AcceptLendOffer(kEan, output).GetErrorCode(), "XY0042");
    EXPECT_EQ(output, "");
    EXPECT_EQ(product.RejectLendOffer().GetErrorCode(), "XY0042");
    EXPECT_EQ(product.ReturnLend().GetErrorCode(), "XY0042");
    EXPECT_EQ(QZClient::Products().PurchaseProduct(kEan, "").GetErrorCode(), "XY0042");
    QZClient::StoreProduct details("", "unchanged");
    EXPECT_EQ(QZClient::Products().FetchProductDetails(kEan, details).GetErrorCode(), "XY0042");
    EXPECT_EQ(product.GetFullSynopsis().GetErrorCode(), "XY0042");
    // The wording differs from that for unusable replies, so the log shows whether the exchange
    // itself failed or the answer was unreadable.
    for (const char* line : {"problems sending LendOfferRequest to the server",
                             "problems sending LendOfferAcceptedRequest to the server",
                             "problems sending LendOfferRejectedRequest to the server",
                             "problems sending LendOfferReturnedRequest to the server",
                             "Problems sending Purchase to the server",
                             "problems sending ProductDetailsRequestV2 to the server",
                             "Failed to send ProductSynopsis to the server"}) {
        EXPECT_TRUE(logged(line)) << line;
    }
    EXPECT_TRUE(standin::MergeCalls().empty());
}

TEST_F(ServiceCallsTest, OversizedRepliesStoreNothing) {
    // The cap is lowered and applied before the first call. Each of the three replies scripted
    // below is larger than these 4096 bytes.
    settings.values.replyCapBytes = 4096;
    settings.apply();
    addProduct(kEan, "5005");
    std::string pending = archivePending();
    productinfo::ProductSynopsisResponseV1 synopsis;
    synopsis.set_ean(kEan);
    synopsis.set_synopsis(std::string(8192, 'x'));
    server.ScriptCommand("ProductSynopsis", Reply(synopsis));
    productinfo::ProductDetailsResponseV2 details;
    *details.mutable_product() = storeProduct(kEan);
    // The text of these titles alone takes 4390 bytes (10 × 7 + 90 × 8 + 400 × 9), which is just
    // above the cap. A smaller count or a higher cap would let the reply through.
    for (int i = 0; i < 500; ++i) {
        details.mutable_product()->add_titles("title " + std::to_string(i));
    }
    server.ScriptCommand("ProductDetails", Reply(details));
    account::LendOfferAcceptedResponseV1 accepted;
    // The guid texts come to 3890 bytes, a little under the cap. The tags and lengths around each
    // guid and item add at least four bytes for each of the 500 items and take the reply past it.
    for (int i = 0; i < 500; ++i) {
        addItem(accepted.mutable_items(), "guid-" + std::to_string(i));
    }
    server.ScriptCommand("LendOfferAccepted", Reply(accepted));

    Product product(kEan);
    EXPECT_TRUE(product.GetFullSynopsis().failed());
    QZClient::StoreProduct store("", "unchanged");
    EXPECT_TRUE(QZClient::Products().FetchProductDetails(kEan, store).failed());
    std::string output = "stale";
    EXPECT_TRUE(product.AcceptLendOffer(kEan, output).failed());
    EXPECT_EQ(output, "");
    EXPECT_EQ(product.info()["synopsis"].getString(), "");
    EXPECT_EQ(store.GetID(), "unchanged");
    EXPECT_TRUE(standin::MergeCalls().empty());
    EXPECT_TRUE(standin::UidCalls().empty());
    // Only now is the archive committed. Status 3 in the file shows that the refused replies did
    // not cost the pending change.
    flush();
    EXPECT_EQ(stored("LibraryItemStateV2", pending, "status"), "3");
    // The table itself is missing from the schema, which is stronger than having no rows: nothing
    // of the oversized details got as far as the store.
    EXPECT_EQ(rows("SELECT name FROM sqlite_master WHERE name = 'ProductV2'").size(), 0u);
}

TEST_F(ServiceCallsTest, Purchase) {
    account::PurchaseResponseV1 bought;
    bought.set_ean(kEan);
    server.ScriptCommand("Purchase", Reply(bought));
    EXPECT_EQ(QZClient::Products().PurchaseProduct(kEan, ""), kReturnCode_OK);
    ASSERT_EQ(Sent("Purchase").size(), 1u);
    EXPECT_EQ(Sent("Purchase")[0].version(), 1);
    account::PurchaseRequestV1 request = Requests<account::PurchaseRequestV1>("Purchase")[0];
    EXPECT_EQ(request.ean(), kEan);
    // The empty receipt identifier is sent as a set field, in the same way as the empty lend
    // message.
    EXPECT_TRUE(request.has_receiptid());
    EXPECT_FALSE(request.has_itemtype());

    ReturnCode rc = QZClient::Products().PurchaseProduct("", "r-1");
    EXPECT_EQ(rc, kReturnCode_IllegalArgumentException);
    // Still the one request from before: an empty EAN is turned down without asking the service.
    EXPECT_EQ(Sent("Purchase").size(), 1u);
    EXPECT_TRUE(logged("EAN is empty!"));
}

TEST_F(ServiceCallsTest, DetailsAreTemporaryRowsKeyedByTheEan) {
    // A library book whose contributor has the names the store product's has.
    std::string item = addProduct(kEan, "5005");
    {
        // The guard gives access to the librarian for these writes and lives only in this block,
        // so it is gone before the flush and the calls that follow.
        QZInternal::Librarian::LibrarianAutoLockAndTransaction guard(true, false);
        QZInternal::Librarian& lib = guard;
        // This is the very identifier that the names of the store product's contributor give. If
        // the fetched contributor were stored under it without a prefix, both books would share
        // one row, and removing the temporary rows would take the library book's contributor too.
        lib["ContributorV1"]["Smith@Ann@@Author"]["lastName"] = "Smith";
        lib["ContributorV1"]["Smith@Ann@@Author"]["firstName"] = "Ann";
        lib.addLink("LibraryProductV2", item, "ContributorV1", "Smith@Ann@@Author", "contributors");
    }
    flush();
    std::string pending = archivePending();

    QZClient::StoreProduct product("", "");
    EXPECT_EQ(QZClient::Products().FetchProductDetails("", product),
              kReturnCode_IllegalArgumentException);
    EXPECT_TRUE(Sent("ProductDetails").empty());

    server.ScriptCommand("ProductDetails", details(kEan));
    // The second fetch must reuse the row of the first. Both go to the service and both make the
    // tree, yet only one ProductV2 row exists afterwards, with the EAN as its identifier.
    for (int fetch = 0; fetch < 2; ++fetch) {
        ReturnCode rc = QZClient::Products().FetchProductDetails(kEan, product);
        EXPECT_EQ(rc, kReturnCode_OK);
        EXPECT_EQ(rc.GetLine(), -1);
        EXPECT_EQ(product.GetID(), kEan);
        EXPECT_EQ(product.getEan(), kEan);
        EXPECT_EQ(product.GetTableName(), "ProductV2");
    }
    ASSERT_EQ(Sent("ProductDetails").size(), 2u);
    EXPECT_EQ(Sent("ProductDetails")[0].version(), 2);
    productinfo::ProductDetailsRequestV2 request =
        Requests<productinfo::ProductDetailsRequestV2>("ProductDetails")[0];
    EXPECT_EQ(request.ean(), kEan);
    EXPECT_FALSE(request.has_hash());
    EXPECT_EQ(standin::UidCalls(), (std::vector<std::string>{"ProductV2", "ProductV2"}));
    EXPECT_TRUE(logged("received ProductDetailsResponseV2:"));

    EXPECT_EQ(rows("SELECT qz_uid, qz_temp FROM ProductV2"),
              (std::vector<std::vector<std::string>>{{kEan, "1"}}));
    std::list<QZClient::Contributor> contributors;
    product.getContributors(contributors);
    ASSERT_EQ(contributors.size(), 1u);
    // The table and the EAN are put in front of the name key, giving
    // ProductV2/9781234567897/Smith@Ann@@Author. This keeps the temporary contributor apart from
    // the permanent one with the same names.
    EXPECT_EQ(contributors.front().GetID(),
              std::string("ProductV2/") + kEan + "/Smith@Ann@@Author");
    EXPECT_EQ(contributors.front()["lastName"].getString(), "Smith");
    std::list<std::string> titles;
    product.getTitles(titles);
    EXPECT_FALSE(titles.empty());
    // The fetch has committed the archive that was waiting in the cache, without a flush by the
    // test.
    EXPECT_EQ(stored("LibraryItemStateV2", pending, "status"), "3");

    // The library book keeps its contributor when the temporary rows go.
    Stop();
    EXPECT_EQ(rowCount("ProductV2"), 0);
    EXPECT_EQ(stored("ContributorV1", "Smith@Ann@@Author", "lastName"), "Smith");
    // The mark may be NULL on a row that was never made temporary; ifnull reads that as 0, so both
    // forms count as permanent.
    EXPECT_EQ(stored("ContributorV1", "Smith@Ann@@Author", "ifnull(qz_temp, 0)"), "0");
}

TEST_F(ServiceCallsTest, DetailsWithoutProduct) {
    productinfo::ProductDetailsResponseV2 empty;
    // The reply itself is readable, only its product is absent. That is reported as NotFound,
    // unlike bytes that cannot be parsed, and the caller's object keeps its identifier.
    empty.set_hash("h");
    server.ScriptCommand("ProductDetails", Reply(empty));
    QZClient::StoreProduct product("", "unchanged");
    ReturnCode rc = QZClient::Products().FetchProductDetails(kEan, product);
    EXPECT_EQ(rc, kReturnCode_NotFoundException);
    EXPECT_EQ(rc.GetLine(), -1);
    EXPECT_EQ(product.GetID(), "unchanged");

    // A product missing a required field makes no tree either; a row of an earlier fetch
    // answers.
    server.ScriptCommand("ProductDetails", details(kEan));
    ASSERT_EQ(QZClient::Products().FetchProductDetails(kEan, product), kReturnCode_OK);
    // Has an EAN but lacks the other fields that storeProduct fills in, so no rows can be made
    // from it.
    productinfo::ProductDetailsResponseV2 partial;
    partial.set_hash("h");
    partial.mutable_product()->set_ean(kEan);
    server.ScriptCommand("ProductDetails", Reply(partial));
    QZClient::StoreProduct again("", "");
    // The result is OK because the lookup by EAN finds the row of the fetch before. The caller
    // thus gets the earlier details and no sign that the new reply was left out.
    EXPECT_EQ(QZClient::Products().FetchProductDetails(kEan, again), kReturnCode_OK);
    EXPECT_EQ(again.GetID(), kEan);
    // The one recorded call belongs to the complete reply.
    EXPECT_EQ(standin::UidCalls().size(), 1u);
}

TEST_F(ServiceCallsTest, SynopsisOnlyForItsEan) {
    addProduct(kEan, "5005");
    Product product(kEan);
    struct Case {
        const char* ean;
        const char* synopsis;
        const char* stored;
    };
    // The cases share one product and their order matters: the three that must store nothing come
    // first, while the field is still empty. The third EAN is kEan with a 0 added, so comparing
    // only the beginning would accept it.
    const Case cases[] = {
        {"9780000000000", "someone else's", ""},
        {kEan, "", ""},
        {"97812345678970", "longer EAN", ""},
        {kEan, "The whole story.", "The whole story."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.synopsis);
        productinfo::ProductSynopsisResponseV1 reply;
        reply.set_ean(c.ean);
        reply.set_synopsis(c.synopsis);
        server.ScriptCommand("ProductSynopsis", Reply(reply));
        // A synopsis that is empty or belongs to another EAN is passed over and still counts as
        // success, so OK does not mean that a text was stored.
        EXPECT_EQ(product.GetFullSynopsis(), kReturnCode_OK);
        // Read back before any commit.
        EXPECT_EQ(product.info()["synopsis"].getString(), c.stored);
    }
    ASSERT_EQ(Sent("ProductSynopsis").size(), 4u);
    EXPECT_EQ(Sent("ProductSynopsis")[0].version(), 1);
    productinfo::ProductSynopsisRequestV1 request =
        Requests<productinfo::ProductSynopsisRequestV1>("ProductSynopsis")[0];
    EXPECT_EQ(request.ean(), kEan);
    EXPECT_FALSE(request.has_hash());
}

}  // namespace
