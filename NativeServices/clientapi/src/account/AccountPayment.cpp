// Payment data: card master data, the stored cards and the billing addresses. Card data is
// never stored and never logged: the card listing is quiet and its reply not logged.
#include "Account.h"
#include "AccountCall.h"
#include "Logger.h"
#include "PaymentMessages.h"
#include "accounts/Purchase.pb.h"

namespace QZClient {

// Fills the three lists from one reply. Entries are appended and the lists are not cleared first,
// so calling again with the same lists repeats the entries. On failure the method returns before
// the first append and leaves the lists as they were.
ReturnCode Account::GetCCMasterData(std::list<CCType>& types, std::list<StateType>& states,
                                    std::list<CountryType>& countries) {
    AccountCall call(__func__, "CCMasterData", false);
    account::CCMasterDataRequestV1 request;
    call.LogMessage(QZUtil::kLogLevel_Debug,
                    "sending CCMasterData request to server, CCMasterDataRequestV1:\n%s", request);
    account::CCMasterDataResponseV1 reply;
    ReturnCode result = call.Exchange(request, reply, "Failed to send CCMasterData to the server!",
                                      kReturnCode_NotFoundException,
                                      "Did not receive a valid response from CCMasterData!");
    if (result.failed()) {
        return result;
    }
    // An empty section in the reply is no error: its loop does not run and the result is still a
    // success.
    for (const account::CCTypeV1& type : reply.cctypes()) {
        types.push_back(PaymentMessages::CardType(type));
    }
    for (const account::CountryTypeV1& country : reply.countries()) {
        countries.push_back(PaymentMessages::Country(country));
    }
    for (const account::StateTypeV1& state : reply.states()) {
        states.push_back(PaymentMessages::State(state));
    }
    return result;
}

// Lists the stored cards and their addresses from one reply, appending to both lists. The showAll
// flag is passed on to the service, and no filtering is done here, so whatever the reply holds
// reaches the caller.
ReturnCode Account::GetAccountCreditCards(std::list<PaymentType>& cards,
                                          std::list<Address>& addresses, bool showAll) {
    // The last argument makes this call quiet, unlike the other two calls in this file. Keep it
    // so, because the reply describes payment cards.
    AccountCall call(__func__, "GetAccountCCs", true);
    account::PaymentMethodsRequestV1 request;
    request.set_showall(showAll);
    call.LogMessage(QZUtil::kLogLevel_Debug,
                    "sending GetAccountCCs request to server, PaymentMethodsRequestV1:\n%s",
                    request);
    account::PaymentMethodsResponseV1 reply;
    ReturnCode result = call.Exchange(request, reply, "Failed to send GetAccountCCs to the server!",
                                      kReturnCode_NotFoundException,
                                      "Did not receive a valid response from GetAccountCCs!");
    // After this point the reply is converted but not written to the log, whereas
    // GetBillingAddresses logs its reply at the same place.
    if (result.failed()) {
        return result;
    }
    for (const account::PaymentTypeV1& card : reply.paymenttype()) {
        cards.push_back(PaymentMessages::Card(card));
    }
    for (const account::AddressV1& address : reply.address()) {
        // The second argument differs from the one in GetBillingAddresses, which passes true for
        // the same message type. Keep the two apart when sharing code between the loops.
        addresses.push_back(PaymentMessages::BillingAddress(address, false));
    }
    return result;
}

// Appends the billing addresses to the caller's list; on failure the list is untouched, and a
// reply without addresses is a success that adds nothing.
ReturnCode Account::GetBillingAddresses(std::list<Address>& addresses) {
    AccountCall call(__func__, "GetBillingAddress", false);
    account::GetBillingAddressRequestV1 request;
    call.LogMessage(QZUtil::kLogLevel_Debug,
                    "sending GetBillingAddress request to server, GetBillingAddressRequestV1:\n%s",
                    request);
    account::GetBillingAddressResponseV1 reply;
    ReturnCode result = call.Exchange(
        request, reply, "Failed to send GetBillingAddress to the server!",
        kReturnCode_NotFoundException, "Did not receive a valid response from GetBillingAddress!");
    if (result.failed()) {
        return result;
    }
    call.LogMessage(QZUtil::kLogLevel_Debug, "received GetBillingAddressResponseV1:\n%s", reply);
    for (const account::AddressV1& address : reply.addressv1()) {
        addresses.push_back(PaymentMessages::BillingAddress(address, true));
    }
    return result;
}

}  // namespace QZClient
