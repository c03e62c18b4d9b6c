// Adding and changing cards and billing addresses. The card requests carry card data: they
// go quiet and are never logged.
#include "Account.h"
#include "AccountCall.h"
#include "Logger.h"
#include "PaymentMessages.h"
#include "accounts/Purchase.pb.h"

namespace QZClient {

namespace {

// A card change counts only when the service answers a status of 1 or more.
template <class Request, class Reply>
ReturnCode changeCard(const char* function, const char* command, const char* sendFailed,
                      const char* emptyReply, const char* replyLine, bool update,
                      const PaymentType& card, const Address& address) {
    // Quiet because the request carries the card. Only the reply is logged below, and that through
    // the mask.
    AccountCall call(function, command, true);
    Request request;
    // One update flag goes to both fillers, so card and address are always filled for the same
    // kind of change: false from AddCreditCard, true from UpdateCreditCard.
    PaymentMessages::FillCard(card, update, request.mutable_paymenttype());
    PaymentMessages::FillAddress(address, update, request.mutable_address());
    Reply reply;
    ReturnCode result =
        call.Exchange(request, reply, sendFailed, kReturnCode_NotFoundException, emptyReply);
    if (result.failed()) {
        return result;
    }
    call.LogMessage(QZUtil::kLogLevel_Debug, replyLine, reply);
    // The exchange itself worked here, but a status of 0 or -1 is still turned into an error,
    // while 1 or 2 passes.
    if (reply.status() <= 0) {
        return QZ_RC(kReturnCode_GenericErrorException);
    }
    return result;
}

}  // namespace

// __func__ is taken here and not in the template, so the log names the public method. The two
// message types must belong to the command, as nothing in changeCard ties them together.
ReturnCode Account::AddCreditCard(const PaymentType& card, const Address& address) {
    return changeCard<account::AddCreditCardRequestV1, account::AddCreditCardResponseV1>(
        __func__, "AddCreditCard", "Failed to send AddCreditCard to the server!",
        "Did not receive a valid response from AddCreditCard!",
        "received AddCreditCardResponseV1:\n%s", false, card, address);
}

// Differs from AddCreditCard in its messages, its command and the update flag; the status rule is
// the same.
ReturnCode Account::UpdateCreditCard(const PaymentType& card, const Address& address) {
    return changeCard<account::UpdateCreditCardRequestV1, account::UpdateCreditCardResponseV1>(
        __func__, "UpdateCreditCard", "Failed to send UpdateCreditCard to the server!",
        "Did not receive a valid response from UpdateCreditCard!",
        "received UpdateCreditCardResponseV1:\n%s", true, card, address);
}

ReturnCode Account::UpdateBillingAddress(const Address& address, bool& status) {
    // Unlike the card calls this one is not quiet, and its request is logged as well, with the
    // address masked.
    AccountCall call(__func__, "UpdateBillingAddress", false);
    account::UpdateBillingAddressRequestV1 request;
    PaymentMessages::FillAddress(address, true, request.mutable_addressv1());
    call.LogMessage(QZUtil::kLogLevel_Debug,
                    "sending UpdateBillingAddress request to server, "
                    "UpdateBillingAddressRequestV1:\n%s",
                    request);
    account::UpdateBillingAddressResponseV1 reply;
    ReturnCode result =
        call.Exchange(request, reply, "Failed to send UpdateBillingAddress to the server!",
                      kReturnCode_NotFoundException,
                      "Did not receive a valid response from UpdateBillingAddress!");
    // status is left as the caller had it on this path, so it has a meaning only when the result
    // is a success.
    if (result.failed()) {
        return result;
    }
    call.LogMessage(QZUtil::kLogLevel_Debug, "received UpdateBillingAddressResponseV1:\n%s", reply);
    status = reply.status();  // handed back; the call itself succeeded
    return result;
}

}  // namespace QZClient
