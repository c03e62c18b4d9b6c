// Signing up: security questions, free addresses and account creation on a registered device.
#include <gtest/gtest.h>

#include "AccountTestSupport.h"
#include "accounts/Account.pb.h"

namespace {

namespace P = QZClient::AccountInfoParams;
using QZClient::SecurityQuestion;

// Parses without error, so it gets past the check for a usable reply and fails later for lack of
// data. An empty payload is already turned down as unusable, which is why the two give different
// codes below.
const std::string kUnknownFieldOnly("\x38\x01", 2);  // well-formed, no known field
// Needs 41 bits, so an id squeezed into 32 bits on its way to the record would show. The cast
// comes before the shift because shifting a plain int by 40 is undefined.
const int64_t kBigAccountId = int64_t(1) << 40;

class CreationTest : public accounttest::AccountFixture {
  protected:
    // Only the question id varies between tests; the other arguments are the values that the
    // request and the record are compared with later.
    ReturnCode Create(int questionId = 3) {
        return account().CreateAccount("new@example.org", "Nora", "Newman", "New-Password-1",
                                       questionId, "my first cat");
    }
    // A complete reply: account id, customer id and token. Its first name differs from the "Nora"
    // that Create sends, so a test can tell which of the two ends up in the record.
    envelope::EnvelopeResponseV1 Created(const std::string& token) {
        account::CreateAccountResponseV1 reply;
        reply.mutable_account()->set_accountid(kBigAccountId);
        reply.mutable_account()->set_custid("cust-new");
        reply.mutable_account()->set_firstname("Ignored");
        reply.mutable_accounttoken()->set_token(token);
        reply.mutable_accounttoken()->set_type("account");
        return Reply(reply);
    }
};

// The three scripted replies are used up in order, one for each call: two questions, a payload
// without any, and an empty payload.
TEST_F(CreationTest, SecurityQuestionsAreAppendedInReplyOrder) {
    account::SecurityQuestionResponseV1 reply;
    account::SecurityQuestionV1* first = reply.add_question();
    first->set_id(-7);
    first->set_question("Name of your first pet?");
    reply.add_question()->set_id(0);  // without its text
    server.ScriptCommand("GetSecurityQuestion",
                         std::vector<envelope::EnvelopeResponseV1>{
                             Reply(reply), RawReply(kUnknownFieldOnly), RawReply("")});
    // Two entries are already in the list, so appending gives 2 + 2 = 4 with the new ones from
    // index 2 on; a call that replaced the content would leave 2.
    std::list<SecurityQuestion> questions(2);
    ASSERT_EQ(account().GetSecurityQuestions(questions), kReturnCode_OK);
    ASSERT_EQ(questions.size(), 4u);
    auto at = std::next(questions.begin(), 2);
    EXPECT_EQ(at->getValue("id"), "-7");
    EXPECT_EQ(at->getValue("question"), "Name of your first pet?");
    ++at;
    EXPECT_EQ(at->getValue("id"), "0");
    // A question that came without its text still yields two values, not the id alone.
    EXPECT_EQ(at->m_values.size(), 2u);
    EXPECT_FALSE(Requests<account::SecurityQuestionRequestV1>("GetSecurityQuestion")[0].has_id());

    // Both failing calls must leave the list at its four entries.
    EXPECT_EQ(account().GetSecurityQuestions(questions), kReturnCode_NotFoundException);
    EXPECT_EQ(account().GetSecurityQuestions(questions), kReturnCode_IllegalArgumentException);
    EXPECT_EQ(questions.size(), 4u);
    std::string log = ClientLog();
    EXPECT_NE(log.find("GetSecurityQuestion response contained no data"), std::string::npos);
    EXPECT_NE(log.find("didn't get a usable GetSecurityQuestion response from the Cloud"),
              std::string::npos);
}

// The answer is a number, not a flag: 1 means available, while 0, 2 and -1 all mean taken. Testing
// for non-zero instead would offer addresses for 2 and -1.
TEST_F(CreationTest, AnAddressIsAvailableOnlyForOne) {
    struct Case {
        int answer;
        bool available;
    };
    for (const Case& c : {Case{1, true}, Case{0, false}, Case{2, false}, Case{-1, false}}) {
        account::IsEmailAvailableResponseV1 reply;
        reply.set_isavailable(c.answer);
        server.ScriptCommand("IsEmailAvailable", Reply(reply));
        // Starts as the opposite of the expected answer, so a call that returns OK without setting
        // it is noticed.
        bool available = !c.available;
        ASSERT_EQ(account().Cloud_IsEmailAvailable("new@example.org", available), kReturnCode_OK);
        EXPECT_EQ(available, c.available) << c.answer;
    }
    EXPECT_EQ(Requests<account::IsEmailAvailableRequestV1>("IsEmailAvailable")[0].email(),
              "new@example.org");

    // Must still be true after both failing calls below: the result is written only when the reply
    // holds an answer.
    bool untouched = true;
    server.ScriptCommand("IsEmailAvailable", RawReply(kUnknownFieldOnly));
    EXPECT_EQ(account().Cloud_IsEmailAvailable("new@example.org", untouched),
              kReturnCode_NotFoundException);
    // Drops the requests recorded so far, so that the empty command list below speaks for the
    // empty address alone. The look at the first request has to come before this.
    server.ClearRecords();
    ReturnCode empty = account().Cloud_IsEmailAvailable("", untouched);
    EXPECT_EQ(empty, kReturnCode_NotFoundException);
    EXPECT_EQ(empty.GetInfo(), "caller passed in empty string for email param");
    EXPECT_TRUE(server.commands().empty());
    EXPECT_TRUE(untouched);
    std::string log = ClientLog();
    EXPECT_NE(log.find("received IsEmailAvailableResponseV1:\nisAvailable: 1"), std::string::npos);
    EXPECT_NE(log.find("IsEmailAvailable response contained no data"), std::string::npos);
    EXPECT_NE(log.find("empty string specified for email param"), std::string::npos);
}

// Two arguments are empty, first name and password, and the call returns one code for both. No
// device is registered here, so reading the device values would have logged "can't find userRand",
// as the next test shows.
TEST_F(CreationTest, ArgumentsAreCheckedBeforeTheRecordIsRead) {
    EXPECT_EQ(account().CreateAccount("new@example.org", "", "Newman", "", 3, "cat"),
              kReturnCode_IllegalArgumentException);
    std::string log = ClientLog();
    size_t first = log.find("can't find firstname");
    ASSERT_NE(first, std::string::npos);
    EXPECT_GT(log.find("can't find password"), first);
    EXPECT_EQ(log.find("can't find email"), std::string::npos);
    // The device values were never looked at.
    EXPECT_EQ(log.find("can't find userRand"), std::string::npos);
    EXPECT_TRUE(server.commands().empty());
}

// The arguments are good this time, so the call gets as far as the device values and stops there,
// before anything is sent.
TEST_F(CreationTest, ADeviceNeverRegisteredSendsNothingAndKeepsTheRecord) {
    EXPECT_EQ(Create(), kReturnCode_NotFoundException);
    std::string log = ClientLog();
    // Each search starts where the previous line was found, so the three messages must appear in
    // this order and not merely somewhere in the log.
    size_t at = 0;
    for (const char* line :
         {"can't find userRand", "can't find userHash", "can't find deviceSerialNumber"}) {
        size_t found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << line;
        at = found;
    }
    EXPECT_EQ(log.find("can't find model"), std::string::npos);  // start-up stored it
    EXPECT_TRUE(server.commands().empty());
    // Missing device values are noticed before the new credentials are stored. Once the request
    // can be made, they are stored even if the service refuses it, as the last test shows.
    EXPECT_EQ(Stored(P::email), "");
}

// Starts from another user's session to show that the new account replaces it completely: token,
// ids, address and password.
TEST_F(CreationTest, ANewAccountIsCreatedAndSignedIn) {
    SignedIn();  // an old user is signed in on this device
    server.ScriptCommand("EndpointCreateAccount", Created("NEW-ACCOUNT-TOKEN"));
    // A negative question id goes through unchanged; the number is not checked for range.
    ASSERT_EQ(Create(-4), kReturnCode_OK);

    auto sent = Requests<account::CreateAccountRequestV1>("EndpointCreateAccount");
    ASSERT_EQ(sent.size(), 1u);
    const account::CreateAccountRequestV1& request = sent[0];
    EXPECT_EQ(request.account().email(), "new@example.org");
    EXPECT_EQ(request.account().firstname(), "Nora");
    EXPECT_EQ(request.account().lastname(), "Newman");
    // The record still held the old user's ids, "cust-1" and "100", when the call began; neither
    // may reach the request for a new account.
    EXPECT_FALSE(request.account().has_custid());
    EXPECT_FALSE(request.account().has_accountid());
    // The request's serial number is the stored uniqueId.
    EXPECT_EQ(request.device().serialnum(), "Mac-ZRPM-fingerprint-1");
    EXPECT_EQ(request.device().model(), "MACZRPM");
    EXPECT_EQ(request.device().buildnumber(), "0.1");
    EXPECT_FALSE(request.device().has_softwareversion());
    EXPECT_EQ(request.password(), "New-Password-1");
    EXPECT_EQ(request.securityquestionid(), -4);
    EXPECT_EQ(request.securityanswer(), "my first cat");
    // The user's rand and hash are the device's own deviceRand and deviceHash, which is why a
    // device has to be registered before an account can be created.
    EXPECT_EQ(request.userrand(), "42");
    EXPECT_EQ(request.userhash(), "DEVICE-HASH-VALUE");
    EXPECT_FALSE(request.has_privacy());

    EXPECT_TRUE(account().IsSignedIn());
    EXPECT_EQ(Stored(P::accountAuthToken), "NEW-ACCOUNT-TOKEN");
    // This is 1 << 40 in decimal, stored as text without loss.
    EXPECT_EQ(Stored(P::cloudAccountId), "1099511627776");
    EXPECT_EQ(Stored(P::cloudCustId), "cust-new");
    EXPECT_EQ(Stored(P::email), "new@example.org");
    // The name is the one the caller gave, not the "Ignored" of the reply.
    EXPECT_EQ(Stored(P::firstName), "Nora");
    EXPECT_EQ(Stored(P::password), "New-Password-1");
    std::string log = ClientLog();
    EXPECT_NE(log.find("received CreateAccountResponseV1:"), std::string::npos);
    EXPECT_NE(log.find("type: \"account\""), std::string::npos);
    // The reply is logged with its token type, but neither the token's text nor the security
    // answer may appear there.
    EXPECT_EQ(log.find("NEW-ACCOUNT-TOKEN"), std::string::npos);
    EXPECT_EQ(log.find("my first cat"), std::string::npos);
    EXPECT_EQ(log.find("EnvelopeRequestV1:"), std::string::npos);  // quiet
}

// The new credentials are in the record after every one of these failures, so storing them does
// not depend on a good reply. The old session must not survive next to them, or the new address
// would be paired with the old user's token.
TEST_F(CreationTest, AFailedCreationKeepsTheNewCredentialsAndNoToken) {
    account::CreateAccountResponseV1 noAccount;
    noAccount.mutable_accounttoken()->set_token("t");
    account::CreateAccountResponseV1 noToken;
    noToken.mutable_account()->set_accountid(9);
    // Copied from noToken to keep the account, so that the reply passes the account check and
    // fails at the token. A token message holding only a type counts as no token.
    account::CreateAccountResponseV1 emptyToken = noToken;
    emptyToken.mutable_accounttoken()->set_type("account");
    struct Case {
        envelope::EnvelopeResponseV1 reply;
        QZReturnCode code;
        const char* line;
    };
    const Case cases[] = {
        {ServiceError("XY0009", false), kWebserviceError_SERVER_ERROR,
         "problems sending EndpointCreateAccount to the server"},
        {RawReply(""), kReturnCode_IllegalArgumentException,
         "didn't get a usable EndpointCreateAccount response from the Cloud"},
        {Reply(noAccount), kReturnCode_NotFoundException,
         "EndpointCreateAccount response contained no account"},
        {Reply(noToken), kReturnCode_NotFoundException,
         "EndpointCreateAccount response contained no accountToken"},
        {Reply(emptyToken), kReturnCode_NotFoundException,
         "EndpointCreateAccount response contained no accountToken"},
    };
    for (const Case& c : cases) {
        // Signs the old user in again for each case, because the round before has removed the
        // token and the account id.
        SignedIn();
        server.ScriptCommand("EndpointCreateAccount", c.reply);
        EXPECT_EQ(Create(), c.code) << c.line;
        EXPECT_NE(ClientLog().find(c.line), std::string::npos) << c.line;
        EXPECT_EQ(Stored(P::email), "new@example.org");
        EXPECT_EQ(Stored(P::lastName), "Newman");
        EXPECT_EQ(Stored(P::password), "New-Password-1");
        // The old user's token and id went with the old credentials.
        EXPECT_EQ(Stored(P::accountAuthToken), "") << c.line;
        EXPECT_EQ(Stored(P::cloudAccountId), "") << c.line;
        EXPECT_FALSE(account().IsSignedIn());
    }
}

}  // namespace
