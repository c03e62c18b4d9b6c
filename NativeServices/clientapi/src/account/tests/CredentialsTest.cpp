// Changing the e-mail address and password, and verifying a password.
#include <gtest/gtest.h>

#include "AccountTestSupport.h"
#include "accounts/Account.pb.h"

namespace {

namespace P = QZClient::AccountInfoParams;

// Parses without error but sets none of the fields the client looks for. The update calls treat it
// as a refusal, since the status is not 1; VerifyAccount reports it as missing data.
const std::string kUnknownFieldOnly("\x38\x01", 2);  // well-formed, no known field

class CredentialsTest : public accounttest::AccountFixture {
  protected:
    void SetUp() override {
        AccountFixture::SetUp();
        SignedIn();
    }
};

// The one scripted reply answers both calls, so the second write can only come from the address
// being different.
TEST_F(CredentialsTest, UpdateEmailKeepsOnlyADifferingAddress) {
    account::UpdateEmailResponseV1 accepted;
    accepted.set_status(1);
    server.ScriptCommand("UpdateEmail", Reply(accepted));
    // Set after the sign-in rows were written, so those are not counted.
    WatchWrites("email");
    ASSERT_EQ(account().UpdateEmail("reader@example.org"), kReturnCode_OK);
    EXPECT_EQ(Writes("email"), 0);  // the same address is not written again
    // Differs from the stored address only in the capital R, which is enough: the comparison is
    // case-sensitive.
    ASSERT_EQ(account().UpdateEmail("Reader@example.org"), kReturnCode_OK);
    EXPECT_EQ(Writes("email"), 1);
    // One row is left, so the new address took the old one's place and was not added beside it.
    EXPECT_EQ(Rows("email"), std::vector<std::string>{"Reader@example.org"});
    EXPECT_EQ(Requests<account::UpdateEmailRequestV1>("UpdateEmail")[1].newemail(),
              "Reader@example.org");
    // Only the address changed.
    EXPECT_EQ(Stored(P::password), "Reader-Password-1");
    EXPECT_TRUE(account().IsSignedIn());
    std::string log = ClientLog();
    // The address is the user's: masked in the log.
    EXPECT_NE(log.find("sending UpdateEmail request to server, UpdateEmailRequestV1:\nnewEmail: "
                       "\"********\""),
              std::string::npos);
    // Searched without its first letter, so that both spellings, "Reader" and "reader", would be
    // found.
    EXPECT_EQ(log.find("eader@example.org"), std::string::npos);
    EXPECT_NE(log.find("received UpdateEmailResponseV1:\nstatus: 1"), std::string::npos);
    EXPECT_NE(log.find("EnvelopeRequestV1:"), std::string::npos);  // not quiet
}

// Status 1 alone means accepted. The three other numbers and the reply without a status all give
// the same error, and the record may change only after the service has agreed.
TEST_F(CredentialsTest, ARefusedEmailChangeIsReturnedAndKeepsTheOldAddress) {
    std::vector<envelope::EnvelopeResponseV1> replies;
    for (int status : {0, 2, -1}) {
        account::UpdateEmailResponseV1 refused;
        refused.set_status(status);
        replies.push_back(Reply(refused));
    }
    replies.push_back(RawReply(kUnknownFieldOnly));  // no status at all
    server.ScriptCommand("UpdateEmail", replies);
    WatchWrites("email");
    for (size_t i = 0; i < replies.size(); ++i) {
        EXPECT_EQ(account().UpdateEmail("other@example.org"), kReturnCode_GenericErrorException)
            << i;
    }
    EXPECT_EQ(Writes("email"), 0);
    EXPECT_EQ(Stored(P::email), "reader@example.org");
    EXPECT_NE(ClientLog().find("Failed to update email!"), std::string::npos);
}

// Three ways to fail before there is a status to look at: an empty address, which is never sent,
// an error from the service, whose code is handed on, and an empty payload.
TEST_F(CredentialsTest, UpdateEmailFailuresKeepTheOldAddress) {
    EXPECT_EQ(account().UpdateEmail(""), kReturnCode_IllegalArgumentException);
    EXPECT_TRUE(server.commands().empty());
    server.ScriptCommand("UpdateEmail", std::vector<envelope::EnvelopeResponseV1>{
                                            ServiceError("XY0004", false), RawReply("")});
    EXPECT_EQ(account().UpdateEmail("other@example.org").GetErrorCode(), "XY0004");
    EXPECT_EQ(account().UpdateEmail("other@example.org"), kReturnCode_NotFoundException);
    EXPECT_EQ(Stored(P::email), "reader@example.org");
    std::string log = ClientLog();
    EXPECT_NE(log.find("Please specify the new email."), std::string::npos);
    EXPECT_NE(log.find("Failed to send UpdateEmail to the server!"), std::string::npos);
    EXPECT_NE(log.find("Did not receive a valid response from UpdateEmail"), std::string::npos);
}

// Apart from the empty payload, which is reported as no valid response, the outcome hangs on the
// status alone: 1 succeeds, and any other value or none is a refusal.
TEST_F(CredentialsTest, UpdatePasswordSucceedsOnlyForStatusOne) {
    struct Case {
        envelope::EnvelopeResponseV1 reply;
        QZReturnCode code;
    };
    auto status = [](int value) {
        account::UpdatePasswordResponseV1 reply;
        reply.set_status(value);
        return Reply(reply);
    };
    const Case cases[] = {
        {status(1), kReturnCode_OK},
        {status(0), kReturnCode_GenericErrorException},
        {status(2), kReturnCode_GenericErrorException},
        {status(-1), kReturnCode_GenericErrorException},
        {RawReply(kUnknownFieldOnly), kReturnCode_GenericErrorException},
        {RawReply(""), kReturnCode_NotFoundException},
    };
    for (const Case& c : cases) {
        server.ScriptCommand("UpdatePassword", c.reply);
        EXPECT_EQ(account().UpdatePassword("Changed-Password-2"), c.code);
    }
    EXPECT_EQ(account().UpdatePassword(""), kReturnCode_IllegalArgumentException);
    // One request for each of the six cases; the empty password was turned down before sending.
    EXPECT_EQ(Sent("UpdatePassword"), 6);
    EXPECT_EQ(Requests<account::UpdatePasswordRequestV1>("UpdatePassword")[0].newpassword(),
              "Changed-Password-2");
    // The stored password stays as it was even though the first case succeeded. UpdatePassword
    // does not touch the record, unlike VerifyAccount, which stores the password it has confirmed.
    EXPECT_EQ(Stored(P::password), "Reader-Password-1");
    std::string log = ClientLog();
    EXPECT_NE(log.find("Failed to updated password!"), std::string::npos);
    EXPECT_NE(log.find("Did not receive a valid response from Update Password"), std::string::npos);
    EXPECT_NE(log.find("Please specify the new password."), std::string::npos);
    EXPECT_EQ(log.find("Changed-Password-2"), std::string::npos);
    EXPECT_EQ(log.find("EnvelopeRequestV1:"), std::string::npos);  // quiet
}

// Stores a password only after the service has confirmed it, and only when it differs from the
// stored one, so repeated checks cause no further writes.
TEST_F(CredentialsTest, VerifyAccountAnswersAndStoresAConfirmedPasswordOnce) {
    // Starts as true so that the failing calls can be seen to leave it alone; the first reply that
    // carries an answer, a false one, is what changes it.
    bool valid = true;
    ReturnCode empty = account().VerifyAccount("", valid);
    EXPECT_EQ(empty, kReturnCode_IllegalArgumentException);
    EXPECT_EQ(empty.GetInfo(), "caller passed in empty string for password param");
    EXPECT_TRUE(server.commands().empty());

    auto answer = [](bool value) {
        account::VerifyAccountResponseV1 reply;
        reply.set_valid(value);
        return Reply(reply);
    };
    // The four replies are taken in order and the last one then repeats, so every call from the
    // fourth on is confirmed.
    server.ScriptCommand("VerifyAccount", std::vector<envelope::EnvelopeResponseV1>{
                                              RawReply(""), RawReply(kUnknownFieldOnly),
                                              answer(false), answer(true)});
    WatchWrites("password");
    EXPECT_EQ(account().VerifyAccount("Verified-1", valid), kReturnCode_IllegalArgumentException);
    EXPECT_EQ(account().VerifyAccount("Verified-1", valid), kReturnCode_NotFoundException);
    EXPECT_TRUE(valid);
    EXPECT_EQ(account().VerifyAccount("Verified-1", valid), kReturnCode_OK);
    EXPECT_FALSE(valid);
    // Neither the two failed calls nor the plain "no" may store the password that was tried.
    EXPECT_EQ(Writes("password"), 0);  // nothing stored yet

    ASSERT_EQ(account().VerifyAccount("Verified-1", valid), kReturnCode_OK);
    EXPECT_TRUE(valid);
    EXPECT_EQ(Stored(P::password), "Verified-1");
    EXPECT_EQ(Writes("password"), 1);
    ASSERT_EQ(account().VerifyAccount("Verified-1", valid), kReturnCode_OK);
    EXPECT_EQ(Writes("password"), 1);  // the same password is not written again

    // The comparison is with the password stored at the moment, not with all earlier ones. Going
    // to Verified-2 and back to Verified-1 therefore gives two more writes, from 1 to 3.
    ASSERT_EQ(account().VerifyAccount("Verified-2", valid), kReturnCode_OK);
    EXPECT_EQ(Stored(P::password), "Verified-2");
    EXPECT_EQ(Writes("password"), 2);
    ASSERT_EQ(account().VerifyAccount("Verified-1", valid), kReturnCode_OK);
    EXPECT_EQ(Stored(P::password), "Verified-1");
    EXPECT_EQ(Writes("password"), 3);

    std::string log = ClientLog();
    EXPECT_NE(log.find("didn't get a usable VerifyAccount response from the Cloud"),
              std::string::npos);
    EXPECT_NE(log.find("VerifyAccount response contained no data"), std::string::npos);
    // The shared prefix covers both passwords in a single search.
    EXPECT_EQ(log.find("Verified-"), std::string::npos);
    // The file is read after the client has stopped, so nothing is being written meanwhile. The
    // passwords must not be readable there, in the journal or in the write-ahead log.
    Stop();
    EXPECT_EQ(DatabaseBytes().find("Verified-"), std::string::npos);
}

}  // namespace
