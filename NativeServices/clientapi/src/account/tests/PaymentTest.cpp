// Payment records, card master data, the stored cards and addresses, and card changes.
#include <gtest/gtest.h>

#include <climits>
#include <set>

#include "AccountTestSupport.h"
#include "accounts/Purchase.pb.h"

namespace {

using QZClient::Address;
using QZClient::CCType;
using QZClient::CountryType;
using QZClient::PaymentType;
using QZClient::StateType;

// Keys that a card record must hold after a listing. The tests compare them as a whole set through
// Keys(), so a missing key fails just as an extra one does. There is no addressId among them: the
// reply may carry one on the card, but the record does not take it over.
const char* const kCardKeys[] = {"firstName", "lastName",     "company",     "cardNumber",
                                 "cvs",       "expiredMonth", "expiredYear", "type",
                                 "default",   "paymentId"};
// Keys of an address record from the card listing. checkSum is left out because only the
// billing-address call delivers it; the test for that call inserts it on top. The add and update
// test also walks this array to fill its address, so a key added here changes what that test
// sends.
const char* const kAddressKeys[] = {"address1",  "address2",  "address3",    "city",
                                    "state",     "zipCode",   "countryCode", "phone",
                                    "addressId", "firstName", "lastName",    "nickName"};

class PaymentTest : public accounttest::AccountFixture {
  protected:
    // The base set-up runs before SignedIn(), so the tests of this class begin with a signed-in
    // account and need not sign in themselves.
    void SetUp() override {
        AccountFixture::SetUp();
        SignedIn();
    }
};

// Fills only part of the address. address2, address3, phone and the two name fields stay unset,
// which lets the listing test see that absent fields still become keys with empty text.
void FullAddress(account::AddressV1* address) {
    address->set_address1("1 Main St");
    address->set_city("Springfield");
    address->set_state("IL");
    address->set_zipcode("62701");
    address->set_countrycode("US");
    // Above 2147483647, the largest 32-bit int, so an id narrowed on its way into the record would
    // no longer read "5000000000".
    address->set_addressid(5000000000LL);
    address->set_nickname("home");
    address->set_checksum("SUM-1");
}

// Collects the keys that are present, whatever their values. A key with empty text counts, so this
// tells a field stored as empty from one that was never stored.
std::set<std::string> Keys(const QZClient::ServerObject& record) {
    std::set<std::string> keys;
    for (const auto& entry : record.m_values) {
        keys.insert(entry.first);
    }
    return keys;
}

// Sends one complete card and one with nothing but a type through the card listing, then the same
// address through the billing-address call, to compare the records that the two calls build from
// it.
TEST_F(PaymentTest, StoredCardsAndAddressesBecomeRecords) {
    account::PaymentMethodsResponseV1 reply;
    account::PaymentTypeV1* card = reply.add_paymenttype();
    card->set_firstname("Ann");
    card->set_cardnumber("4111000011112222");
    card->set_cvs("987");
    card->set_expiredmonth(7);
    card->set_expiredyear(2031);
    card->set_type("VISA");
    card->set_paymentid("pay-1");
    // Set on purpose although no card record shows it: the exact key comparison below fails if the
    // id is copied into the record.
    card->set_addressid(5000000000LL);
    reply.add_paymenttype()->set_type("AMEX");  // the rest absent
    FullAddress(reply.add_address());
    server.ScriptCommand("GetAccountCCs", Reply(reply));

    // One blank entry in each list shows that results are appended. Two cards behind one entry
    // make 3 and one address behind one entry makes 2; a call that replaced the contents would
    // leave 2 and 1.
    std::list<PaymentType> cards(1);
    std::list<Address> addresses(1);
    ASSERT_EQ(account().GetAccountCreditCards(cards, addresses, false), kReturnCode_OK);
    auto sent = Requests<account::PaymentMethodsRequestV1>("GetAccountCCs");
    ASSERT_EQ(sent.size(), 1u);
    // false is also what showall() returns for an unset field, so presence has to be checked apart
    // from the value.
    EXPECT_TRUE(sent[0].has_showall());
    EXPECT_FALSE(sent[0].showall());

    ASSERT_EQ(cards.size(), 3u);
    // The front entry is the blank one from before the call, so the first card of the reply is the
    // second element.
    const PaymentType& first = *std::next(cards.begin());
    EXPECT_EQ(Keys(first), std::set<std::string>(std::begin(kCardKeys), std::end(kCardKeys)));
    EXPECT_EQ(first.getValue("cardNumber"), "4111000011112222");
    EXPECT_EQ(first.getValue("expiredMonth"), "7");
    EXPECT_EQ(first.getValue("expiredYear"), "2031");
    EXPECT_EQ(first.getValue("default"), "0");
    EXPECT_EQ(first.getValue("company"), "");
    EXPECT_EQ(first.getValue("paymentId"), "pay-1");
    const PaymentType& second = cards.back();
    // A card with only a type still gets all ten keys. Absent numbers turn into "0", as
    // expiredMonth does here, and not into empty text.
    EXPECT_EQ(Keys(second).size(), 10u);
    EXPECT_EQ(second.getValue("type"), "AMEX");
    EXPECT_EQ(second.getValue("expiredMonth"), "0");

    ASSERT_EQ(addresses.size(), 2u);
    const Address& listed = addresses.back();
    EXPECT_EQ(Keys(listed),
              std::set<std::string>(std::begin(kAddressKeys), std::end(kAddressKeys)));
    EXPECT_EQ(listed.getValue("addressId"), "5000000000");
    EXPECT_EQ(listed.getValue("address2"), "");

    // The same address from the billing-address call carries its checksum.
    account::GetBillingAddressResponseV1 billing;
    FullAddress(billing.add_addressv1());
    server.ScriptCommand("GetBillingAddress", Reply(billing));
    // The list already holds the blank entry and the listed address, so the billing address
    // becomes the third.
    ASSERT_EQ(account().GetBillingAddresses(addresses), kReturnCode_OK);
    ASSERT_EQ(addresses.size(), 3u);
    std::set<std::string> withSum(std::begin(kAddressKeys), std::end(kAddressKeys));
    withSum.insert("checkSum");
    EXPECT_EQ(Keys(addresses.back()), withSum);
    EXPECT_EQ(addresses.back().getValue("checkSum"), "SUM-1");
    EXPECT_EQ(addresses.back().getValue("addressId"), "5000000000");

    // The request is logged with its fields and so is the billing reply, but nothing of the card
    // listing's reply may appear. The card number and the type of the second card serve as markers
    // for that.
    std::string log = ClientLog();
    EXPECT_NE(log.find("sending GetAccountCCs request to server, PaymentMethodsRequestV1:\n"
                       "showAll: false"),
              std::string::npos);
    EXPECT_NE(log.find("received GetBillingAddressResponseV1:"), std::string::npos);
    EXPECT_EQ(log.find("4111000011112222"), std::string::npos);
    EXPECT_EQ(log.find("AMEX"), std::string::npos);  // the listing's reply is not logged
}

// An empty payload and a service error are both failures, and neither may add to or clear the
// caller's lists.
TEST_F(PaymentTest, ListingsWithoutEntriesLeaveTheListsAlone) {
    // Scripted replies are used up in order, one per call: the first card listing gets the empty
    // payload, the second the service error. Swapping them would swap the two expectations below.
    server.ScriptCommand("GetAccountCCs", std::vector<envelope::EnvelopeResponseV1>{
                                              RawReply(""), ServiceError("XY0007", false)});
    server.ScriptCommand("GetBillingAddress", RawReply(""));
    std::list<PaymentType> cards(2);
    std::list<Address> addresses(1);
    EXPECT_EQ(account().GetAccountCreditCards(cards, addresses, true),
              kReturnCode_NotFoundException);
    // The code sent by the service reaches the caller unchanged through GetErrorCode().
    EXPECT_EQ(account().GetAccountCreditCards(cards, addresses, true).GetErrorCode(), "XY0007");
    EXPECT_EQ(account().GetBillingAddresses(addresses), kReturnCode_NotFoundException);
    EXPECT_EQ(cards.size(), 2u);
    EXPECT_EQ(addresses.size(), 1u);
    std::string log = ClientLog();
    EXPECT_NE(log.find("Did not receive a valid response from GetAccountCCs!"), std::string::npos);
    EXPECT_NE(log.find("Failed to send GetAccountCCs to the server!"), std::string::npos);
    EXPECT_NE(log.find("Did not receive a valid response from GetBillingAddress!"),
              std::string::npos);
}

// Three calls share the same lists, so the expected sizes build on each other: a full reply, then
// one with card types only, then an empty payload.
TEST_F(PaymentTest, MasterDataFillsTypesStatesAndCountries) {
    account::CCMasterDataResponseV1 reply;
    account::CCTypeV1* visa = reply.add_cctypes();
    visa->set_cctype("VI");
    visa->set_ccname("Visa");
    // Shows that a missing name does not drop the entry or the key: the record still has two
    // values, with ccName empty.
    reply.add_cctypes()->set_cctype("MC");  // without its name
    account::CountryTypeV1* country = reply.add_countries();
    country->set_countrycode("US");
    country->set_countryname("United States");
    account::StateTypeV1* state = reply.add_states();
    state->set_countrycode("US");
    state->set_statecode("IL");
    state->set_statename("Illinois");
    // A reply that fills just one of the three lists is a success. The second call raises types
    // from 3 to 4 and leaves states at 1 and countries at 2.
    account::CCMasterDataResponseV1 typesOnly;
    typesOnly.add_cctypes()->set_cctype("DI");
    server.ScriptCommand("CCMasterData", std::vector<envelope::EnvelopeResponseV1>{
                                             Reply(reply), Reply(typesOnly), RawReply("")});
    // types and countries start with a blank entry and states starts empty, hence 3, 1 and 2 after
    // a reply with two types, one state and one country.
    std::list<CCType> types(1);
    std::list<StateType> states;
    std::list<CountryType> countries(1);
    ASSERT_EQ(account().GetCCMasterData(types, states, countries), kReturnCode_OK);
    ASSERT_EQ(types.size(), 3u);
    EXPECT_EQ(std::next(types.begin())->getValue("ccName"), "Visa");
    EXPECT_EQ(types.back().getValue("ccType"), "MC");
    EXPECT_EQ(types.back().getValue("ccName"), "");
    EXPECT_EQ(types.back().m_values.size(), 2u);
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states.front().getValue("stateName"), "Illinois");
    EXPECT_EQ(states.front().m_values.size(), 3u);
    ASSERT_EQ(countries.size(), 2u);
    EXPECT_EQ(countries.back().getValue("countryName"), "United States");

    ASSERT_EQ(account().GetCCMasterData(types, states, countries), kReturnCode_OK);
    EXPECT_EQ(types.size(), 4u);
    EXPECT_EQ(states.size(), 1u);
    EXPECT_EQ(countries.size(), 2u);
    EXPECT_EQ(account().GetCCMasterData(types, states, countries), kReturnCode_NotFoundException);
    EXPECT_EQ(types.size(), 4u);
    std::string log = ClientLog();
    EXPECT_NE(log.find("sending CCMasterData request to server, CCMasterDataRequestV1:"),
              std::string::npos);
    EXPECT_NE(log.find("Did not receive a valid response from CCMasterData!"), std::string::npos);
}

// Pins how text becomes a number in the card request. An absent key or empty text gives -1, while
// text without leading digits gives 0. Otherwise leading blanks and a sign are accepted and
// reading stops at the first other character, so "12abc" gives 12. Values beyond the range of int
// stop at its limits: "99999999999" is sent as INT_MAX.
TEST_F(PaymentTest, NumbersOfACardAreDefinedForEveryText) {
    struct Case {
        const char* text;  // nullptr: the key is absent
        int sent;
    };
    const Case cases[] = {{nullptr, -1},
                          {"", -1},
                          {"07", 7},
                          {"12abc", 12},
                          {"abc", 0},
                          {" -3", -3},
                          {"99999999999", INT_MAX},
                          {"-99999999999", INT_MIN}};
    account::AddCreditCardResponseV1 ok;
    ok.set_status(1);
    // This single reply answers the calls of all eight cases.
    server.ScriptCommand("AddCreditCard", Reply(ok));
    for (const Case& c : cases) {
        PaymentType card;
        // For nullptr the keys are left out of the map altogether, which is a different input from
        // the empty text of the next case, though both send -1.
        if (c.text) {
            for (const char* key : {"expiredMonth", "expiredYear", "default"}) {
                card.m_values[key] = c.text;
            }
        }
        ASSERT_EQ(account().AddCreditCard(card, Address()), kReturnCode_OK);
        // Requests() returns what has been sent so far, so the last entry belongs to the case at
        // hand.
        account::AddCreditCardRequestV1 sent =
            Requests<account::AddCreditCardRequestV1>("AddCreditCard").back();
        const char* shown = c.text ? c.text : "(absent)";
        EXPECT_EQ(sent.paymenttype().expiredmonth(), c.sent) << shown;
        EXPECT_EQ(sent.paymenttype().expiredyear(), c.sent) << shown;
        EXPECT_EQ(sent.paymenttype().default_(), c.sent) << shown;
        EXPECT_TRUE(sent.paymenttype().has_cardnumber()) << shown;  // set also when empty
    }
}

// Both calls get the same card and address, so the differences between the requests come from the
// calls alone. Adding leaves out the payment id, the address id, the names and the nickname;
// updating sends them. Neither sends the checksum or an address id on the card.
TEST_F(PaymentTest, AddAndUpdateSendTheirOwnFieldSets) {
    PaymentType card;
    card.m_values["cardNumber"] = "4111000011113333";
    card.m_values["paymentId"] = "pay-9";
    Address address;
    // Each value names its own key, "v-phone" for phone, so two fields swapped in the request are
    // noticed.
    for (const char* key : kAddressKeys) {
        address.m_values[key] = std::string("v-") + key;
    }
    // Replaces the generated text, because the request carries the id as a number: "42" must
    // arrive as 42.
    address.m_values["addressId"] = "42";
    // Supplied so that its absence from both requests shows that the calls leave it out, not that
    // there was nothing to send.
    address.m_values["checkSum"] = "SUM-9";
    account::AddCreditCardResponseV1 added;
    // Differs from the update's status of 1, so the log line checked below can only stem from the
    // add call.
    added.set_status(3);
    server.ScriptCommand("AddCreditCard", Reply(added));
    account::UpdateCreditCardResponseV1 updated;
    updated.set_status(1);
    server.ScriptCommand("UpdateCreditCard", Reply(updated));
    ASSERT_EQ(account().AddCreditCard(card, address), kReturnCode_OK);
    ASSERT_EQ(account().UpdateCreditCard(card, address), kReturnCode_OK);

    account::AddCreditCardRequestV1 add =
        Requests<account::AddCreditCardRequestV1>("AddCreditCard")[0];
    EXPECT_FALSE(add.paymenttype().has_paymentid());
    EXPECT_FALSE(add.paymenttype().has_addressid());
    EXPECT_EQ(add.address().address1(), "v-address1");
    EXPECT_EQ(add.address().phone(), "v-phone");
    EXPECT_FALSE(add.address().has_addressid());
    EXPECT_FALSE(add.address().has_firstname());
    EXPECT_FALSE(add.address().has_lastname());
    EXPECT_FALSE(add.address().has_nickname());
    EXPECT_FALSE(add.address().has_checksum());

    account::UpdateCreditCardRequestV1 update =
        Requests<account::UpdateCreditCardRequestV1>("UpdateCreditCard")[0];
    EXPECT_EQ(update.paymenttype().paymentid(), "pay-9");
    EXPECT_FALSE(update.paymenttype().has_addressid());
    EXPECT_EQ(update.address().addressid(), 42);
    EXPECT_EQ(update.address().firstname(), "v-firstName");
    EXPECT_EQ(update.address().lastname(), "v-lastName");
    EXPECT_EQ(update.address().nickname(), "v-nickName");
    EXPECT_FALSE(update.address().has_checksum());

    // Quiet and never logged.
    std::string log = ClientLog();
    // The reply's status is logged, but neither the card number nor the request envelope around it
    // may be.
    EXPECT_NE(log.find("received AddCreditCardResponseV1:\nstatus: 3"), std::string::npos);
    EXPECT_EQ(log.find("4111000011113333"), std::string::npos);
    EXPECT_EQ(log.find("EnvelopeRequestV1:"), std::string::npos);
}

// Runs the same payloads through adding and updating, which must judge them alike.
TEST_F(PaymentTest, ACardChangeCountsOnlyForAPositiveStatus) {
    // Returns bytes instead of a message, so that one payload can be scripted for both commands.
    // This relies on the add and update replies encoding status the same way.
    auto status = [](bool present, int value) {
        account::UpdateCreditCardResponseV1 reply;
        if (present) {
            reply.set_status(value);
        }
        return reply.SerializePartialAsString();
    };
    struct Case {
        std::string payload;
        QZReturnCode code;
    };
    // Any status above zero succeeds, 7 as well as 1. Zero, a negative status and a non-empty
    // payload without a status are generic errors; an empty payload is reported as not found.
    const Case cases[] = {
        {status(true, 1), kReturnCode_OK},
        {status(true, 7), kReturnCode_OK},
        {status(true, 0), kReturnCode_GenericErrorException},
        {status(true, -1), kReturnCode_GenericErrorException},
        {std::string("\x38\x01", 2), kReturnCode_GenericErrorException},  // no status
        {"", kReturnCode_NotFoundException},
    };
    // Both commands are scripted anew for each case, before the calls that use the payload.
    for (const Case& c : cases) {
        server.ScriptCommand("AddCreditCard", RawReply(c.payload));
        server.ScriptCommand("UpdateCreditCard", RawReply(c.payload));
        EXPECT_EQ(account().AddCreditCard(PaymentType(), Address()), c.code);
        EXPECT_EQ(account().UpdateCreditCard(PaymentType(), Address()), c.code);
    }
    server.ScriptCommand("AddCreditCard", ServiceError("XY0008", false));
    EXPECT_EQ(account().AddCreditCard(PaymentType(), Address()).GetErrorCode(), "XY0008");
    std::string log = ClientLog();
    EXPECT_NE(log.find("Did not receive a valid response from AddCreditCard!"), std::string::npos);
    EXPECT_NE(log.find("Did not receive a valid response from UpdateCreditCard!"),
              std::string::npos);
    EXPECT_NE(log.find("Failed to send AddCreditCard to the server!"), std::string::npos);
}

// The return code tells whether the service answered, and the output argument whether it accepted
// the address. A refusal is therefore OK together with false.
TEST_F(PaymentTest, UpdateBillingAddressHandsBackTheStatus) {
    auto status = [](bool value) {
        account::UpdateBillingAddressResponseV1 reply;
        reply.set_status(value);
        return Reply(reply);
    };
    server.ScriptCommand("UpdateBillingAddress", std::vector<envelope::EnvelopeResponseV1>{
                                                     status(false), status(true), RawReply(""),
                                                     ServiceError("XY0010", false)});
    Address address;
    address.m_values["city"] = "Springfield";
    // Starts as the opposite of the first reply's status, so the check below proves that the call
    // wrote it.
    bool accepted = true;
    EXPECT_EQ(account().UpdateBillingAddress(address, accepted), kReturnCode_OK);
    EXPECT_FALSE(accepted);
    address.m_values["addressId"] = "abc";
    EXPECT_EQ(account().UpdateBillingAddress(address, accepted), kReturnCode_OK);
    EXPECT_TRUE(accepted);
    // Reset after the accepted update, so that a failing call which turned it to true would be
    // caught at the end.
    accepted = false;
    EXPECT_EQ(account().UpdateBillingAddress(address, accepted), kReturnCode_NotFoundException);
    EXPECT_EQ(account().UpdateBillingAddress(address, accepted).GetErrorCode(), "XY0010");
    EXPECT_FALSE(accepted);
    auto sent = Requests<account::UpdateBillingAddressRequestV1>("UpdateBillingAddress");
    ASSERT_EQ(sent.size(), 4u);
    // The id is sent even when the record has none, and then as 0. This differs from the card's
    // numbers, where an absent key gives -1.
    EXPECT_TRUE(sent[0].addressv1().has_addressid());
    EXPECT_EQ(sent[0].addressv1().addressid(), 0);  // no text
    EXPECT_EQ(sent[1].addressv1().addressid(), 0);  // no digits
    EXPECT_EQ(sent[0].addressv1().city(), "Springfield");
    EXPECT_FALSE(sent[0].addressv1().has_checksum());
    std::string log = ClientLog();
    EXPECT_NE(log.find("sending UpdateBillingAddress request to server, "
                       "UpdateBillingAddressRequestV1:"),
              std::string::npos);
    EXPECT_NE(log.find("received UpdateBillingAddressResponseV1:\nstatus: true"),
              std::string::npos);
}

}  // namespace
