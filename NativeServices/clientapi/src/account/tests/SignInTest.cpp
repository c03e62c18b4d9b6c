// Sign-in on a registered device, and the transport's re-authentication through it.
#include <gtest/gtest.h>

#include "AccountTestSupport.h"
#include "accounts/Account.pb.h"
#include "accounts/KivoStudy.pb.h"

namespace {

namespace P = QZClient::AccountInfoParams;

// Runs the sign-in calls against a scripted server and compares three things: the requests sent,
// the values stored afterwards and the lines logged. The early tests cover sign-ins that end
// before any request, the middle ones the exchange itself and its failures. The later ones let
// another call, SetSchool, hit an expired token, so that the transport signs in again from the
// stored email and password. That path works only because a failed sign-in keeps the credentials
// and drops just the token.
const int64_t kBigAccountId = int64_t(1) << 40;

// Builds a complete, successful reply in which only the token varies, so a test can tell from the
// stored token which sign-in took effect.
envelope::EnvelopeResponseV1 FullReply(const std::string& token) {
    account::RegisterAccountDeviceResponseV1 reply;
    reply.mutable_account()->set_accountid(kBigAccountId);
    reply.mutable_account()->set_custid("cust-7");
    reply.mutable_account()->set_firstname("Ann");
    reply.mutable_account()->set_lastname("Reader");
    // Differs on purpose from the address used to sign in. The stored email must be the one the
    // caller typed, not this one.
    reply.mutable_account()->set_email("IGNORED@example.org");
    reply.mutable_accounttoken()->set_token(token);
    return accounttest::AccountFixture::Reply(reply);
}

class SignInTest : public accounttest::AccountFixture {};

// With both arguments empty the username is reported first. The first call would log the password
// line ahead of the username line if the checks were swapped, and the comparison of positions
// would then fail.
TEST_F(SignInTest, ArgumentsAreCheckedInOrderBeforeAnythingElse) {
    EXPECT_EQ(account().SignIn("", ""), kReturnCode_IllegalArgumentException);
    EXPECT_EQ(account().SignIn("a@example.org", ""), kReturnCode_IllegalArgumentException);
    EXPECT_EQ(account().SignIn("", "pw"), kReturnCode_IllegalArgumentException);
    std::string log = ClientLog();
    size_t user = log.find("Missing username! Please specify.");
    size_t password = log.find("Missing password! Please specify.");
    ASSERT_NE(user, std::string::npos);
    EXPECT_GT(password, user);
    EXPECT_TRUE(server.commands().empty());
    // A rejected call must not leave half a set of credentials behind.
    EXPECT_EQ(Stored(P::email), "");
}

// The device check comes before the credentials are stored, so the email stays empty and no
// request goes out.
TEST_F(SignInTest, AnUnregisteredDeviceCannotSignIn) {
    EXPECT_EQ(account().SignIn("a@example.org", "pw"), kReturnCode_AlreadyRegisteredException);
    EXPECT_TRUE(server.commands().empty());
    EXPECT_EQ(Stored(P::email), "");
    EXPECT_NE(ClientLog().find("attempted to register account, but device was not registered yet; "
                               "register device first"),
              std::string::npos);
}

// An existing session wins over the arguments: the call reports OK without comparing the user
// names, and the stored credentials stay those of the first user. Callers that want another user
// have to sign out first.
TEST_F(SignInTest, SignedInAlreadyChangesNothing) {
    SignedIn();
    EXPECT_EQ(account().SignIn("other@example.org", "other"), kReturnCode_OK);
    EXPECT_EQ(account().SignIn(), kReturnCode_OK);
    EXPECT_TRUE(server.commands().empty());
    EXPECT_EQ(Stored(P::email), "reader@example.org");
    EXPECT_EQ(Stored(P::password), "Reader-Password-1");
}

TEST_F(SignInTest, TheReplyIsStoredAndTheRequestCarriesTheDeviceValues) {
    RegisteredDevice();
    // An old customer id is put in place so that the test can show it is neither sent in the
    // request nor kept after the reply.
    SetKey("cloudCustId", "cust-old");
    server.ScriptCommand("EndpointRegisterAccount", FullReply("ACCOUNT-TOKEN-1"));
    ASSERT_EQ(account().SignIn("reader@example.org", "Reader-Password-1"), kReturnCode_OK);
    auto sent = Requests<account::RegisterAccountDeviceRequestV1>("EndpointRegisterAccount");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].account().email(), "reader@example.org");
    EXPECT_FALSE(sent[0].account().has_custid());
    // The device values come from the registered device's stored record, not from the arguments of
    // the call.
    EXPECT_EQ(sent[0].device().serialnum(), "Mac-ZRPM-fingerprint-1");
    EXPECT_EQ(sent[0].device().model(), "MACZRPM");
    EXPECT_FALSE(sent[0].device().has_buildnumber());
    EXPECT_EQ(sent[0].password(), "Reader-Password-1");
    EXPECT_EQ(sent[0].userrand(), "42");
    EXPECT_EQ(sent[0].userhash(), "DEVICE-HASH-VALUE");
    // The re-registration carries no account token of its own.
    EXPECT_FALSE(server.envelopes()[0].auth().has_accountcheck());

    EXPECT_TRUE(account().IsSignedIn());
    // 1 << 40 is 1099511627776, which needs more than 32 bits, so an id narrowed anywhere between
    // the reply and the stored text would show here.
    EXPECT_EQ(Stored(P::cloudAccountId), "1099511627776");
    EXPECT_EQ(Stored(P::cloudCustId), "cust-7");
    EXPECT_EQ(Stored(P::firstName), "Ann");
    EXPECT_EQ(Stored(P::lastName), "Reader");
    EXPECT_EQ(Stored(P::accountAuthToken), "ACCOUNT-TOKEN-1");
    EXPECT_EQ(Stored(P::email), "reader@example.org");
    // Exactly one row may exist for the password; a second would mean that an earlier value had
    // been left beside the new one.
    EXPECT_EQ(SealedRows("password"), std::vector<std::string>{"Reader-Password-1"});
    std::string log = ClientLog();
    EXPECT_NE(log.find("received RegisterAccountDeviceResponseV1:"), std::string::npos);
    EXPECT_EQ(log.find("ACCOUNT-TOKEN-1"), std::string::npos);
}

TEST_F(SignInTest, AFailedCallLeavesTheCredentialsAndNoToken) {
    RegisteredDevice();
    account::RegisterAccountDeviceResponseV1 noAccount;
    noAccount.mutable_accounttoken()->set_token("t");
    account::RegisterAccountDeviceResponseV1 noToken;
    noToken.mutable_account()->set_accountid(5);
    // Copied from the reply that has an account, so the empty token is the only thing wrong with
    // it. A token that is present but empty must count as no token.
    account::RegisterAccountDeviceResponseV1 emptyToken = noToken;
    emptyToken.mutable_accounttoken()->set_token("");
    // A code of kReturnCode_OK does not mean success here. It marks a case where the call must
    // fail but the exact code is not compared, as with the service error in the first row.
    struct Case {
        envelope::EnvelopeResponseV1 reply;
        QZReturnCode code;
        const char* line;
    };
    const Case cases[] = {
        {ServiceError("AD1005", false), kReturnCode_OK,
         "problems sending EndpointRegisterAccount to the server"},
        {RawReply(""), kReturnCode_IllegalArgumentException,
         "didn't get a usable EndpointRegisterAccount response from the Cloud"},
        {Reply(noAccount), kReturnCode_NotFoundException,
         "EndpointRegisterAccount response contained no account"},
        {Reply(noToken), kReturnCode_NotFoundException,
         "EndpointRegisterAccount response contained no accountToken"},
        {Reply(emptyToken), kReturnCode_NotFoundException,
         "EndpointRegisterAccount response contained no accountToken"},
    };
    for (const Case& c : cases) {
        // Clears the token before each round, because a sign-in that finds the user already signed
        // in returns OK without sending anything.
        SetKey("accountAuthToken", "");
        server.ScriptCommand("EndpointRegisterAccount", c.reply);
        ReturnCode rc = account().SignIn("reader@example.org", "Reader-Password-1");
        EXPECT_TRUE(rc.failed()) << c.line;
        if (c.code != kReturnCode_OK) {
            EXPECT_EQ(rc, c.code) << c.line;
        }
        EXPECT_FALSE(account().IsSignedIn()) << c.line;
        EXPECT_EQ(Stored(P::email), "reader@example.org");
        // The credentials are stored before the request is sent and outlive its failure, while the
        // account id from the reply is not taken over, even where the reply had one.
        EXPECT_EQ(Stored(P::password), "Reader-Password-1");
        EXPECT_EQ(Stored(P::cloudAccountId), "");
        EXPECT_NE(ClientLog().find(c.line), std::string::npos) << c.line;
    }
}

TEST_F(SignInTest, SignInWithAPasswordSignsOutFirst) {
    SignedIn();
    SetKey("email", "");
    // Sign-out happens before the missing email is noticed, so this call fails and still ends the
    // session.
    EXPECT_EQ(account().SignIn(std::string("new password")), kReturnCode_IllegalArgumentException);
    EXPECT_FALSE(account().IsSignedIn());

    // The email has to be put back, since this form of the call takes only a password and reads
    // the user name from the store.
    SetKey("email", "reader@example.org");
    server.ScriptCommand("EndpointRegisterAccount", FullReply("ACCOUNT-TOKEN-2"));
    ASSERT_EQ(account().SignIn(std::string("new password")), kReturnCode_OK);
    // Index 0 is the request of the second call; the first failed before it sent anything.
    EXPECT_EQ(
        Requests<account::RegisterAccountDeviceRequestV1>("EndpointRegisterAccount")[0].password(),
        "new password");
    EXPECT_EQ(Stored(P::password), "new password");
    EXPECT_EQ(Stored(P::accountAuthToken), "ACCOUNT-TOKEN-2");

    // And with the stored credentials once signed out.
    SetKey("accountAuthToken", "");
    server.ScriptCommand("EndpointRegisterAccount", FullReply("ACCOUNT-TOKEN-3"));
    ASSERT_EQ(account().SignIn(), kReturnCode_OK);
    EXPECT_EQ(Stored(P::accountAuthToken), "ACCOUNT-TOKEN-3");
}

TEST_F(SignInTest, AnExpiredTokenIsRenewedAndTheRequestSentAgain) {
    SignedIn();
    account::SetSchoolResponseV1 accepted;
    accepted.set_status(1);
    // The two replies are used in order: the first SetSchool is refused with AD1002, and the one
    // sent after the new sign-in is accepted.
    server.ScriptCommand("SetSchool", std::vector<envelope::EnvelopeResponseV1>{
                                          ServiceError("AD1002", true), Reply(accepted)});
    server.ScriptCommand("EndpointRegisterAccount", FullReply("ACCOUNT-TOKEN-NEW"));
    ASSERT_EQ(account().SetSchool(4), kReturnCode_OK);
    EXPECT_EQ(server.commands(),
              (std::vector<std::string>{"SetSchool", "EndpointRegisterAccount", "SetSchool"}));
    std::vector<envelope::EnvelopeRequestV1> sent = server.envelopes();
    EXPECT_EQ(sent[0].auth().accountcheck().token(), "ACCOUNT-TOKEN-OLD");
    EXPECT_EQ(sent[0].auth().accountcheck().accountid(), 100);
    EXPECT_EQ(sent[2].auth().accountcheck().token(), "ACCOUNT-TOKEN-NEW");
    EXPECT_EQ(sent[2].auth().accountcheck().accountid(), kBigAccountId);
    // The repeated request must carry the same payload with only its authentication renewed, so
    // that the service receives the same order twice and not a changed one.
    EXPECT_EQ(sent[2].payload(), sent[0].payload());
    auto again = Requests<account::RegisterAccountDeviceRequestV1>("EndpointRegisterAccount");
    // The transport has no password of its own, so the renewal depends on the stored one.
    EXPECT_EQ(again[0].password(), "Reader-Password-1");
    EXPECT_TRUE(account().IsSignedIn());
}

TEST_F(SignInTest, AFailedReAuthenticationIsReturnedAndLeavesTheUserSignedOut) {
    SignedIn();
    server.ScriptCommand("SetSchool", ServiceError("AD1002", true));
    server.ScriptCommand("EndpointRegisterAccount", ServiceError("AD1005", false));
    ReturnCode rc = account().SetSchool(4);
    EXPECT_TRUE(rc.failed());
    // The caller sees the error of the failed sign-in, AD1005, and not the AD1002 that started it.
    EXPECT_EQ(rc.GetErrorCode(), "AD1005");
    EXPECT_EQ(rc.GetInfo(), "attempted to re-auth account");
    // SetSchool is not sent a second time, since there is no new token to send it with.
    EXPECT_EQ(server.commands(),
              (std::vector<std::string>{"SetSchool", "EndpointRegisterAccount"}));
    EXPECT_FALSE(account().IsSignedIn());
    EXPECT_EQ(Stored(P::email), "reader@example.org");
}

class SignInWithoutCipherTest : public accounttest::AccountFixture {
  protected:
    void SetUp() override {
        // Must be set before the base SetUp runs; changed afterwards, it would come too late for
        // the setup it is meant to influence.
        withCipher = false;
        AccountFixture::SetUp();
    }
};

// When the password cannot be protected the sign-in stops there: it is not stored in the clear, no
// row is written, and nothing goes to the server.
TEST_F(SignInWithoutCipherTest, APasswordThatCannotBeProtectedStopsTheSignIn) {
    RegisteredDevice();
    ReturnCode rc = account().SignIn("reader@example.org", "Reader-Password-1");
    EXPECT_EQ(rc, kReturnCode_CryptoProviderException);
    EXPECT_TRUE(server.commands().empty());
    EXPECT_TRUE(Rows("password").empty());
    EXPECT_FALSE(account().IsSignedIn());
}

}  // namespace
