// A product's calls to the cloud service: lending (offer, accept, reject, return), whose replies
// are merged into the store at once, and the full synopsis.
#include <vector>

#include "CloudRequest.h"
#include "Librarian.h"
#include "Logger.h"
#include "Product.h"
#include "SyncService.h"
#include "accounts/Lending.pb.h"
#include "product/ProductInfo.pb.h"
#include "sync/sync.pb.h"

namespace QZClient {

using QZInternal::Librarian;

namespace {

// Borrowed pointers into a reply message: the reply must stay alive and unchanged until merge()
// has returned.
typedef std::vector<const qzsync::SyncItem*> SyncItems;

// The texts of one lending call.
struct LendingTexts {
    // The constants below fill these members by position, and all but version are plain strings,
    // so two swapped texts would still compile. The function and command name the call, and the
    // request and reply texts are formats whose %s takes the printed message.
    const char* function;
    const char* command;
    int version;
    const char* request;
    const char* sendFailed;
    const char* emptyReply;
    const char* reply;
};

// The only one of the four calls at version 2, in step with LendOfferRequestV2; the others send V1
// messages.
const LendingTexts kLend{"Lend",
                         "LendOffer",
                         2,
                         "sending LendOfferRequest request to server, LendOfferRequestV2:\n%s",
                         "problems sending LendOfferRequest to the server",
                         "didn't get a usable LendOfferRequest response from the Cloud",
                         "received LendOfferResponseV1:\n%s"};
const LendingTexts kAccept{
    "AcceptLendOffer",
    "LendOfferAccepted",
    1,
    "sending LendOfferAcceptedRequest to server, LendOfferAcceptedRequestV1:\n%s",
    "problems sending LendOfferAcceptedRequest to the server",
    "didn't get a usable LendOfferAcceptedResponse the Cloud",
    "received LendOfferAcceptedResponseV1:\n%s"};
const LendingTexts kReject{
    "RejectLendOffer",
    "LendOfferRejected",
    1,
    "sending LendOfferRejected request to server, LendOfferRejectedRequestV1:\n%s",
    "problems sending LendOfferRejectedRequest to the server",
    "didn't get a usable LendOfferRejectedResponse from the Cloud",
    "received LendOfferRejectedResponseV1:\n%s"};
const LendingTexts kReturn{
    "ReturnLend",
    "LendOfferReturned",
    1,
    "sending LendOfferReturnedRequest to server, LendOfferReturnedRequestV1:\n%s",
    "problems sending LendOfferReturnedRequest to the server",
    "didn't get a usable LendOfferReturnedResponse from the Cloud",
    "received LendOfferReturnedResponseV1:\n%s"};

// Sends the request and reads the reply. A failed send is returned as the transport made it;
// an empty or malformed reply is 1007 after its ERROR line. On success *replied is true.
ReturnCode exchange(const LendingTexts& texts, const google::protobuf::Message& request,
                    google::protobuf::Message& reply, bool* replied) {
    *replied = false;
    CloudRequest call("Client", texts.function, texts.command, texts.version);
    call.LogMessage(QZUtil::kLogLevel_Debug, texts.request, request);
    ReturnCode result = call.Send(request, texts.sendFailed);
    // *replied is still false here, so the callers skip the merge and return this error.
    if (result.failed()) {
        return result;
    }
    if (!call.Read(reply)) {
        call.Log(QZUtil::kLogLevel_Error, texts.emptyReply);
        return ReturnCode(kReturnCode_IllegalArgumentException, __FILE__, __LINE__);
    }
    call.LogMessage(QZUtil::kLogLevel_Debug, texts.reply, reply);
    *replied = true;
    return result;
}

// The objects of a reply into the store, and the row cache emptied so that every view reads
// them afresh. What the cache held is committed first, under the same hold of the lock: the
// emptying would drop it.
ReturnCode merge(const SyncItems& items) {
    // The only place in these calls that takes the librarian lock itself, after the reply has
    // arrived, so the exchange with the service does not run under this guard.
    Librarian::LibrarianAutoLockAndTransaction guard(true, true);
    Librarian& lib = guard;
    ReturnCode committed = lib.commit(true);
    // Nothing of the reply has been handled yet. Returning here keeps the pending rows in the
    // cache, but the service has already carried out the request.
    if (committed.failed()) {
        committed.Log("Client", QZUtil::kLogLevel_Error);
        return committed;
    }
    // The list may be empty, as when an accept or reject reply has no items; the commit and the
    // clearing still take place.
    ReturnCode result = QZInternal::SyncService::GetInstance()->HandleSyncItems(
        items.data(), static_cast<int>(items.size()));
    // Runs even when HandleSyncItems has failed, and the cache is emptied whether or not the save
    // works. A failed save takes precedence over the result of the handling, which is returned
    // only when the save succeeded.
    ReturnCode saved = lib.commitSync();
    lib.clear();
    if (saved.failed()) {
        saved.Log("Client", QZUtil::kLogLevel_Error);
        return saved;
    }
    return result;
}

template <typename Repeated>
SyncItems itemsOf(const Repeated& repeated) {
    SyncItems items;
    // The loop variable must be a reference: with a copy, the stored addresses would point to an
    // object gone after each pass.
    for (const qzsync::SyncItem& item : repeated) {
        items.push_back(&item);
    }
    return items;
}

// The store holds the id unsigned and the message field is signed. The bits are kept, so an id
// above 2^63 - 1 goes out as a negative number.
int64_t lendId(Product& product) {
    return static_cast<int64_t>(product.state().info()[LendPartyInfoParams::lendId].getUInt64());
}

}  // namespace

ReturnCode Product::Lend(const std::string& recipientEmail, const std::string& lendMessage) {
    // Refused before any request is built, so the service is not contacted.
    if (recipientEmail.empty()) {
        ReturnCode refused(kReturnCode_IllegalArgumentException, __FILE__, __LINE__);
        refused.m_info = "Missing recipient email.";
        refused.Log("Client", QZUtil::kLogLevel_Error);
        return refused;
    }
    account::LendOfferRequestV2 request;
    request.set_deliveryid(static_cast<int64_t>(item()[LibraryItemParams::deliveryId].getUInt64()));
    request.set_recipientemail(recipientEmail);
    request.set_lendmessage(lendMessage);
    account::LendOfferResponseV1 reply;
    bool replied = false;
    ReturnCode result = exchange(kLend, request, reply, &replied);
    // The item is optional: without it the store is left alone and the result of the send is
    // returned. With it, the result of the merge replaces that of the send.
    if (replied && reply.has_item()) {
        result = merge(SyncItems{&reply.item()});
    }
    return result;
}

ReturnCode Product::AcceptLendOffer(const std::string& ean, std::string& output) {
    (void)ean;  // the reply names the lend's product
    // Cleared first, so that the output is empty on every failure, including a merge that fails
    // after the service has accepted.
    output.clear();
    account::LendOfferAcceptedRequestV1 request;
    request.set_lenditemid(lendId(*this));
    account::LendOfferAcceptedResponseV1 reply;
    bool replied = false;
    ReturnCode result = exchange(kAccept, request, reply, &replied);
    if (replied) {
        result = merge(itemsOf(reply.items()));
        if (!result.failed()) {
            // The EAN is handed out only once the records are in the store. A reply that names
            // none falls back to this product's own.
            output = reply.has_ean() ? reply.ean() : m_ean;
        }
    }
    return result;
}

ReturnCode Product::RejectLendOffer() {
    account::LendOfferRejectedRequestV1 request;
    request.set_lenditemid(lendId(*this));
    account::LendOfferRejectedResponseV1 reply;
    bool replied = false;
    ReturnCode result = exchange(kReject, request, reply, &replied);
    // Merges even when the reply lists no items, unlike Lend and ReturnLend, which skip the merge
    // when their item is absent.
    if (replied) {
        result = merge(itemsOf(reply.items()));
    }
    return result;
}

ReturnCode Product::ReturnLend() {
    account::LendOfferReturnedRequestV1 request;
    request.set_lenditemid(lendId(*this));
    account::LendOfferReturnedResponseV1 reply;
    bool replied = false;
    ReturnCode result = exchange(kReturn, request, reply, &replied);
    // Despite its plural name this field is a single message here, hence the presence test and the
    // list of one instead of itemsOf().
    if (replied && reply.has_items()) {
        result = merge(SyncItems{&reply.items()});
    }
    return result;
}

// Does not go through exchange() or merge(): the reply is one text for this product, not a set of
// sync items.
ReturnCode Product::GetFullSynopsis() {
    CloudRequest call("Client", "GetFullSynopsis", "ProductSynopsis", 1);
    productinfo::ProductSynopsisRequestV1 request;
    request.set_ean(item()[LibraryItemParams::productEan].getString());
    call.LogMessage(QZUtil::kLogLevel_Debug,
                    "sending ProductSynopsis request to server, ProductSynopsisRequestV1:\n%s",
                    request);
    ReturnCode result = call.Send(request, "Failed to send ProductSynopsis to the server");
    if (result.failed()) {
        return result;
    }
    productinfo::ProductSynopsisResponseV1 reply;
    if (!call.Read(reply)) {
        call.Log(QZUtil::kLogLevel_Error, "Didn't receive a valid response from ProductSynopsis.");
        // An unusable reply counts as NotFound here, where the lending calls return
        // IllegalArgument.
        return ReturnCode(kReturnCode_NotFoundException, __FILE__, __LINE__);
    }
    call.LogMessage(QZUtil::kLogLevel_Debug, "received ProductSynopsisResponseV1:\n%s", reply);
    // A synopsis for another EAN, or an empty one, is ignored while the result stays that of the
    // send. Success therefore does not prove that the synopsis was updated.
    if (reply.ean() == item()[LibraryItemParams::productEan].getString() &&
        !reply.synopsis().empty()) {
        // Written through the product's info view; no commit follows in this method.
        info()["synopsis"] = reply.synopsis();
    }
    return result;
}

}  // namespace QZClient
