// What reaches the log file and the database file of card data, access codes and security
// answers, and how each secret field shows in the log. The device's whole way under the
// platform's cipher is tested with the platform.
#include <gtest/gtest.h>

#include "AccountCall.h"
#include "AccountTestSupport.h"
#include "accounts/Account.pb.h"
#include "accounts/Device.pb.h"
#include "accounts/KivoStudy.pb.h"
#include "accounts/Purchase.pb.h"

namespace {

namespace P = QZClient::AccountInfoParams;

// Drives the account calls that handle secrets against a scripted server, then searches the client
// log and the raw bytes of the database for each secret. The first test works end to end: replies
// are scripted first, the calls are made, and the files are read only after the client has been
// stopped. The second test needs no fixture; it feeds messages straight to the masking function
// and checks the text it returns. Between them they cover secrets the caller passes in and secrets
// the server sends back.
class SecretsTest : public accounttest::AccountFixture {};

TEST_F(SecretsTest, NoCardDataAccessCodeOrSecurityAnswerInTheLogOrTheDatabase) {
    const std::string cardNumber = "4929000011117777";
    const std::string securityCode = "CVS-5813";
    SignedIn();
    account::AddCreditCardResponseV1 added;
    added.set_status(1);
    server.ScriptCommand("AddCreditCard", Reply(added));
    account::UpdateCreditCardResponseV1 updated;
    updated.set_status(1);
    server.ScriptCommand("UpdateCreditCard", Reply(updated));
    account::PaymentMethodsResponseV1 listing;
    account::PaymentTypeV1* stored = listing.add_paymenttype();
    // The listing returns the same number and code that the caller sends below, so one search
    // covers both the request path and the reply path.
    stored->set_cardnumber(cardNumber);
    stored->set_cvs(securityCode);
    stored->set_expiredmonth(11);
    stored->set_type("VISA");
    server.ScriptCommand("GetAccountCCs", Reply(listing));
    account::RedeemAccessCodeResponseV1 redeemed;
    redeemed.set_isredeem(true);
    redeemed.set_ean("9780000000009");
    server.ScriptCommand("RedeemAccessCode", Reply(redeemed));
    account::CreateAccountResponseV1 created;
    created.mutable_account()->set_accountid(8);
    // This token only ever arrives in a reply, so finding it in the log would mean that a received
    // message was written out unmasked.
    created.mutable_accounttoken()->set_token("CREATED-TOKEN-SECRET");
    server.ScriptCommand("EndpointCreateAccount", Reply(created));

    QZClient::PaymentType card;
    card.m_values["cardNumber"] = cardNumber;
    card.m_values["cvs"] = securityCode;
    card.m_values["expiredMonth"] = "11";
    QZClient::Address address;
    address.m_values["city"] = "Springfield";
    ASSERT_EQ(account().AddCreditCard(card, address), kReturnCode_OK);
    ASSERT_EQ(account().UpdateCreditCard(card, address), kReturnCode_OK);
    std::list<QZClient::PaymentType> cards;
    std::list<QZClient::Address> addresses;
    ASSERT_EQ(account().GetAccountCreditCards(cards, addresses, true), kReturnCode_OK);
    // The caller must still get the real number. Masking belongs to the log text, and a mask that
    // reached the returned record would fail here.
    ASSERT_EQ(cards.front().getValue("cardNumber"), cardNumber);
    std::string ean;
    ASSERT_EQ(account().RedeemAccessCode("ACCESS-CODE-SECRET-31", ean), kReturnCode_OK);
    ASSERT_EQ(account().CreateAccount("new@example.org", "Nora", "Newman", "PASSWORD-SECRET-99", 2,
                                      "SECURITY-ANSWER-SECRET"),
              kReturnCode_OK);
    // The client is stopped before its files are read, so that the searches below see what it
    // finally left on disk.
    Stop();

    std::string log = ClientLog();
    // Guards against an empty success: the searches for secrets would all pass on a log that had
    // recorded nothing.
    ASSERT_NE(log.find("received AddCreditCardResponseV1:"), std::string::npos);
    std::string file = DatabaseBytes();
    // Each secret is distinctive enough that a match cannot come from ordinary log text or from
    // another value.
    for (const std::string& secret :
         {cardNumber, securityCode, std::string("ACCESS-CODE-SECRET-31"),
          std::string("SECURITY-ANSWER-SECRET"), std::string("PASSWORD-SECRET-99")}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
        EXPECT_EQ(file.find(secret), std::string::npos) << secret;
    }
    // Checked in the log only; this test makes no statement about the token in the database file.
    EXPECT_EQ(log.find("CREATED-TOKEN-SECRET"), std::string::npos);
    // Nor the user's personal data, at any level (the log is written at every level here).
    for (const char* personal : {"Springfield", "new@example.org", "Nora", "Newman"}) {
        EXPECT_EQ(log.find(personal), std::string::npos) << personal;
    }
}

// Masks two messages, one with card and address data and one with an account, a token and an
// unknown field. A masked text field keeps its name and shows eight asterisks, so a reader of the
// log can still see that it was set.
TEST(SecretMask, EverySecretFieldIsMaskedAndTheRestShown) {
    account::AddCreditCardRequestV1 request;
    request.mutable_paymenttype()->set_cardnumber("4929000011117777");
    request.mutable_paymenttype()->set_cvs("123");
    request.mutable_paymenttype()->set_expiredmonth(11);
    request.mutable_paymenttype()->set_type("VISA");
    request.mutable_address()->set_city("Springfield");
    std::string text = QZClient::AccountCall::Masked(request);
    EXPECT_EQ(text.find("4929000011117777"), std::string::npos);
    EXPECT_EQ(text.find("123"), std::string::npos);
    // The expiry month is a number and cannot show asterisks, so the field is expected to be
    // missing altogether, name included.
    EXPECT_EQ(text.find("expiredMonth"), std::string::npos);
    EXPECT_NE(text.find("cardNumber: \"********\""), std::string::npos);
    // The card type stays readable, which shows that masking goes field by field and does not
    // blank the whole payment record.
    EXPECT_NE(text.find("type: \"VISA\""), std::string::npos);
    // Addresses are personal data: every text of one is masked.
    EXPECT_EQ(text.find("Springfield"), std::string::npos);
    EXPECT_NE(text.find("city: \"********\""), std::string::npos);

    account::RegisterAccountDeviceResponseV1 reply;
    reply.mutable_account()->set_email("reader@example.org");
    reply.mutable_accounttoken()->set_token("TOKEN");
    // Bytes of a field the schema does not know could be anything.
    reply.mutable_unknown_fields()->AddLengthDelimited(99, "UNKNOWN-SECRET");
    text = QZClient::AccountCall::Masked(reply);
    EXPECT_EQ(text.find("TOKEN"), std::string::npos);
    EXPECT_EQ(text.find("UNKNOWN-SECRET"), std::string::npos);
    EXPECT_EQ(text.find("reader@example.org"), std::string::npos);
    EXPECT_NE(text.find("email: \"********\""), std::string::npos);
    // Masking must work on a copy or on the output text, because the caller goes on to use the
    // token from this same message.
    EXPECT_TRUE(reply.accounttoken().token() == "TOKEN");  // the message itself is untouched
}

}  // namespace
