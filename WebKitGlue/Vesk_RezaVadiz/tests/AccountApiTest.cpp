// The host's account and payment calls through the real account against the service double.
#include <gtest/gtest.h>

#include <functional>

#include "AccountTestSupport.h"
#include "GlueTestSupport.h"
#include "RezaVadiz.h"
#include "RezaVadizAccount.h"
#include "accounts/Account.pb.h"
#include "accounts/KivoStudy.pb.h"
#include "accounts/Purchase.pb.h"

namespace {

namespace P = QZClient::AccountInfoParams;

// Adds nothing to the shared account fixture but a suite name; the scripted server, SignedIn(),
// SetKey() and Stored() all come from the base.
class AccountApi : public accounttest::AccountFixture {};

}  // namespace

// The first call carries another user's credentials and still answers OK: whoever is signed in
// stays signed in, so OK does not mean that these credentials were accepted.
TEST_F(AccountApi, SignInSendsNothingWhenSignedInAndNothingFromAnUnregisteredDevice) {
    SignedIn();
    VeskCC_SignInParams signIn{"other@example.org", "Other-Password-1"};
    EXPECT_EQ(VeskCC_SignIn(signIn), kReturnCode_OK);
    EXPECT_TRUE(server.commands().empty());

    // A new device whose registration fails: no sign-in goes out.
    SetKey("deviceAuthToken", "");
    // The account token goes too. While someone counts as signed in the call returns OK early, as
    // above, and the registration under test would not be tried.
    SetKey("accountAuthToken", "");
    server.ScriptCommand("EndpointGetPassPhrase", ServiceError("XY0001", false));
    EXPECT_TRUE(VeskCC_SignIn(signIn).failed());
    // Only the sign-in command is ruled out. The registration attempt itself may leave commands in
    // the record, so the list is searched rather than expected to be empty.
    for (const std::string& command : server.commands()) {
        EXPECT_NE(command, "EndpointRegisterAccount");
    }
}

TEST_F(AccountApi, SignOutReturnsTheLocalSignOutOverAFailedUnregistration) {
    SignedIn();
    // The service refuses the unregistration, yet the first call answers OK, because the local
    // sign-out went through and its result is the one returned. A host therefore cannot read from
    // OK that the service has released the device.
    server.ScriptCommand("UnRegisterAccountDevice",
                         std::vector<envelope::EnvelopeResponseV1>{ServiceError("XY0003", false),
                                                                   ServiceError("XY0004", false)});
    EXPECT_EQ(VeskCC_SignOut(), kReturnCode_OK);
    EXPECT_FALSE(VeskCC_IsSignedIn());
    // Registered, nobody signed in: the unregistration's answer (it needs a signed-in account).
    ReturnCode rc = VeskCC_SignOut();
    EXPECT_TRUE(rc.failed());
    EXPECT_FALSE(VeskCC_IsSignedIn());
}

TEST_F(AccountApi, CreateAccountSendsThePasswordAndTheSchoolOrNothing) {
    // Only the email is set and createAccount keeps its default. The call then answers OK without
    // sending anything, so a caller that forgets the flag gets no error.
    VeskU_CreateAccountParams none;
    none.email = "new@example.org";
    EXPECT_EQ(VeskCC_CreateAccount(none), kReturnCode_OK);
    EXPECT_TRUE(server.commands().empty());

    SignedIn();  // an earlier user on this registered device
    account::CreateAccountResponseV1 created;
    created.mutable_account()->set_accountid(9);
    created.mutable_accounttoken()->set_token("NEW-TOKEN");
    server.ScriptCommand("EndpointCreateAccount", Reply(created));
    account::SetSchoolResponseV1 schoolSet;
    schoolSet.set_status(1);
    server.ScriptCommand("SetSchool", Reply(schoolSet));
    VeskU_CreateAccountParams request;
    request.email = "new@example.org";
    request.password = "New-Password-1";
    request.firstName = "Nora";
    request.lastName = "Newman";
    request.securityQuestionId = 3;
    request.securityQuestionAnswer = "Blue-Answer";
    // This flag is what makes the call send the creation. createStudyAccount stays unset, which is
    // why the exact list below ends with SetSchool.
    request.createAccount = true;
    ASSERT_EQ(VeskCC_CreateAccount(request), kReturnCode_OK);
    EXPECT_EQ(server.commands(), (std::vector<std::string>{"EndpointCreateAccount", "SetSchool"}));
    auto sent = Requests<account::CreateAccountRequestV1>("EndpointCreateAccount");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].password(), "New-Password-1");
    EXPECT_EQ(sent[0].account().firstname(), "Nora");
    auto school = Requests<account::SetSchoolRequestV1>("SetSchool");
    ASSERT_EQ(school.size(), 1u);
    // The request names no school, but SetSchool still goes out with the id 0. Checking
    // has_schoolid() tells a 0 that was really sent from a field left out, since schoolid() gives
    // 0 for both.
    EXPECT_TRUE(school[0].has_schoolid());
    EXPECT_EQ(school[0].schoolid(), 0);

    // A failed creation skips the school and the study account and is reported.
    server.ClearRecords();
    server.ScriptCommand("EndpointCreateAccount", ServiceError("XY0009", false));
    // Set so that the exact command list below proves something: without the flag no study account
    // would be asked for, whether or not the failure stops the sequence.
    request.createStudyAccount = true;
    EXPECT_TRUE(VeskCC_CreateAccount(request).failed());
    EXPECT_EQ(server.commands(), std::vector<std::string>{"EndpointCreateAccount"});
    EXPECT_TRUE(gluetest::AnalyticsContain("CreateAccount returned"));
    EXPECT_TRUE(gluetest::AnalyticsContain("account.CreateAccount"));
    // The log is read after both the successful and the failed creation. Neither the password nor
    // the security answer may be written to it, even when the request is reported as failed.
    std::string log = ClientLog();
    EXPECT_EQ(log.find("New-Password-1"), std::string::npos);
    EXPECT_EQ(log.find("Blue-Answer"), std::string::npos);
}

TEST_F(AccountApi, TheSignedInAccountOnlyWithSomeoneSignedIn) {
    QZClient::AccountInfo info;
    // The marker shows that a refused call leaves the caller's record alone: a size of 1
    // afterwards means that it was neither cleared nor filled.
    info.m_values["marker"] = "kept";
    ReturnCode rc = VeskCC_GetSignedInAccount(info);
    EXPECT_EQ(rc, kReturnCode_NotRegisteredException);
    EXPECT_EQ(info.m_values.size(), 1u);
    SignedIn();
    // Mixed case on purpose: VeskCC_GetLocalUserInfo lower-cases the addresses it returns, while
    // this call must hand them over unchanged.
    SetKey("email", "Reader@Example.org");
    ASSERT_EQ(VeskCC_GetSignedInAccount(info), kReturnCode_OK);
    EXPECT_EQ(info.getEmail(), "Reader@Example.org");  // as stored
}

TEST_F(AccountApi, TheCloudUserInfoIsCompletedOnTheThirdTryAndStored) {
    SignedIn();
    SetKey("email", "Reader@Example.org");
    account::GetKivoStudyAccountResponseV1 study;
    study.mutable_school()->set_id(12);
    study.mutable_school()->set_name("North College");
    study.mutable_school()->set_state("NY");
    study.mutable_school()->set_country("US");
    study.mutable_adobeaccount()->set_adobeid("Vendor@Example.org");  // no link id
    // A single call uses up all three replies: two errors are retried silently and the third
    // answer counts, so the caller sees OK and the service sees three commands.
    server.ScriptCommand("GetKivoStudyAccount", std::vector<envelope::EnvelopeResponseV1>{
                                                    ServiceError("XY0005", false),
                                                    ServiceError("XY0006", false), Reply(study)});
    QZClient::AccountInfo info;
    ASSERT_EQ(VeskCC_GetCloudUserInfo(info), kReturnCode_OK);
    EXPECT_EQ(Sent("GetKivoStudyAccount"), 3);
    EXPECT_EQ(info.getText(P::schoolCode), "12");
    EXPECT_EQ(info.getText(P::schoolName), "North College");
    EXPECT_EQ(info.getText(P::stateCode), "NY");
    EXPECT_EQ(info.getText(P::countryCode), "US");
    // A link id missing from the answer becomes "0", both in the returned record and in the store,
    // so a reader of this field has to treat "0" as no link.
    EXPECT_EQ(info.getText(P::adobeLinkId), "0");
    EXPECT_EQ(info.getEmail(), "reader@example.org");
    EXPECT_EQ(info.getAdobeEmail(), "vendor@example.org");
    EXPECT_EQ(Stored(P::schoolName), "North College");
    EXPECT_EQ(Stored(P::adobeLinkId), "0");

    // Three failures store nothing and give the last one.
    server.ScriptCommand("GetKivoStudyAccount",
                         std::vector<envelope::EnvelopeResponseV1>{ServiceError("XY0005", false),
                                                                   ServiceError("XY0006", false),
                                                                   ServiceError("XY0007", false)});
    // Replaces the "North College" stored by the successful call, so that the check below can tell
    // an untouched value from one written again.
    SetKey("schoolName", "Before");
    QZClient::AccountInfo again;
    // XY0007 belongs to the third reply; the errors of the first two tries are dropped.
    EXPECT_EQ(VeskCC_GetCloudUserInfo(again).GetErrorCode(), "XY0007");
    EXPECT_EQ(Stored(P::schoolName), "Before");
    // Even after the failure the record holds the local user's address, lower-cased. A filled
    // record is thus no sign of success; only the return code is.
    EXPECT_EQ(again.getEmail(), "reader@example.org");
}

// What happens to the record while the service answers stays: the answer is stored only onto
// the record as it was read. (Before, the whole record read before the request was written
// back: a sign-out made meanwhile was undone and a renewed token replaced by the old one.)
TEST_F(AccountApi, TheCloudUserInfoKeepsWhatChangedWhileItWaited) {
    // The action in meanwhile runs inside the service's handler, after the request has left and
    // before its answer arrives. The result tells the two changes apart: a vanished user gives the
    // not-registered code, a changed token the pending-operation code.
    struct Case {
        const char* name;
        std::function<void()> meanwhile;
        QZReturnCode result;
    } cases[] = {
        {"a sign-out", [this] { ASSERT_EQ(account().SignOut(), kReturnCode_OK); },
         kReturnCode_NotRegisteredException},
        {"a renewed token", [this] { SetKey("accountAuthToken", "RENEWED-TOKEN"); },
         kReturnCode_PendingOperationException},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round signs in afresh, because the first case ends signed out and the second needs
        // a token that can be renewed.
        SignedIn();
        SetKey("schoolName", "Before");
        std::string token = Stored(P::accountAuthToken);
        ASSERT_FALSE(token.empty());
        account::GetKivoStudyAccountResponseV1 study;
        study.mutable_school()->set_id(12);
        study.mutable_school()->set_name("North College");
        // The handler borrows this round's study and c by reference. It must be replaced before
        // the command is asked for again once the round is over, as the next round and the last
        // part of the test do.
        server.HandleCommand("GetKivoStudyAccount", [&](const envelope::EnvelopeRequestV1&) {
            c.meanwhile();
            return transporttest::HttpServiceDouble::EnvelopeReply(Reply(study));
        });
        QZClient::AccountInfo info;
        EXPECT_EQ(VeskCC_GetCloudUserInfo(info), c.result);
        // In neither case may "North College" reach the store: the answer belongs to a record that
        // no longer exists in the form in which it was read.
        EXPECT_EQ(Stored(P::schoolName),
                  c.result == kReturnCode_NotRegisteredException ? "" : "Before");
        if (c.result == kReturnCode_NotRegisteredException) {
            EXPECT_FALSE(VeskCC_IsSignedIn());
            EXPECT_EQ(Stored(P::email), "");
            EXPECT_EQ(Stored(P::password), "");
        } else {
            // The renewed token has to survive. Writing back the record read before the request
            // would restore the value saved in token above.
            EXPECT_EQ(Stored(P::accountAuthToken), "RENEWED-TOKEN");
        }
    }
    // Nothing changed meanwhile: only the answered fields are stored.
    SignedIn();
    // The answer below carries no first name, so "Ada" can only be lost if more than the answered
    // fields is written.
    SetKey("firstName", "Ada");
    account::GetKivoStudyAccountResponseV1 study;
    study.mutable_school()->set_name("South College");
    server.HandleCommand("GetKivoStudyAccount", [&](const envelope::EnvelopeRequestV1&) {
        return transporttest::HttpServiceDouble::EnvelopeReply(Reply(study));
    });
    // Counts writes of the whole local record. An unchanged count after the call proves that the
    // school name was stored field by field, which the stored values alone could not show.
    unsigned long wholeWrites = QZClient::Account::LocalUserInfoWrites();
    QZClient::AccountInfo info;
    ASSERT_EQ(VeskCC_GetCloudUserInfo(info), kReturnCode_OK);
    EXPECT_EQ(Stored(P::schoolName), "South College");
    EXPECT_EQ(Stored(P::firstName), "Ada");
    EXPECT_EQ(QZClient::Account::LocalUserInfoWrites(), wholeWrites);
}

TEST_F(AccountApi, AWrongPasswordIsTheServicesIncorrectPasswordError) {
    SignedIn();
    // The service answers normally here, with valid set to false. The call must turn that into an
    // error code, or a host checking only for failure would accept the wrong password.
    account::VerifyAccountResponseV1 no;
    no.set_valid(false);
    server.ScriptCommand("VerifyAccount", Reply(no));
    ReturnCode rc = VeskCC_VerifyAccount("Wrong-Password-1");
    EXPECT_EQ(rc.GetErrorCode(), CLOUD_ERROR_INCORRECT_PASSWORD);
    EXPECT_EQ(rc.GetInfo(), "account.VerifyAccount failed.");
    EXPECT_TRUE(rc.failed());
}

TEST_F(AccountApi, ANewPasswordIsKeptLocallyAndAFailureReportedWithoutIt) {
    SignedIn();
    account::UpdatePasswordResponseV1 changed;
    changed.set_status(1);
    // The first change is accepted and the second refused, so the second has an earlier good
    // password that it must not overwrite.
    server.ScriptCommand("UpdatePassword", std::vector<envelope::EnvelopeResponseV1>{
                                               Reply(changed), ServiceError("XY0010", false)});
    ASSERT_EQ(VeskCC_ChangePassword("Changed-Password-2"), kReturnCode_OK);
    EXPECT_EQ(Stored(P::password), "Changed-Password-2");
    // Rows() reads what the table really holds, while Stored() gives the readable value; the two
    // must differ for a password.
    EXPECT_NE(Rows("password"), std::vector<std::string>{"Changed-Password-2"});  // enciphered
    EXPECT_TRUE(VeskCC_ChangePassword("Refused-Password-3").failed());
    EXPECT_EQ(Stored(P::password), "Changed-Password-2");
    EXPECT_TRUE(gluetest::AnalyticsContain("UpdatePassword returned"));
    EXPECT_TRUE(gluetest::AnalyticsContain("account.UpdatePassword"));
    std::string log = ClientLog();
    EXPECT_EQ(log.find("Refused-Password-3"), std::string::npos);
    EXPECT_EQ(log.find("Changed-Password-2"), std::string::npos);
    // The failure is also recorded for analytics, which are uploaded, so these records are
    // searched for the refused password as well as the log.
    for (const std::string& record : gluetest::StoredAnalytics()) {
        EXPECT_EQ(record.find("Refused-Password-3"), std::string::npos);
    }
}

TEST_F(AccountApi, AnAccountWithoutCardsHasNone) {
    SignedIn();
    // The first reply has no cards, the second is an error. Having no cards is a normal result and
    // must not be reported; the refusal that follows shows that the same analytics check does find
    // a real failure.
    server.ScriptCommand("GetAccountCCs", std::vector<envelope::EnvelopeResponseV1>{
                                              RawReply(""), ServiceError("XY0011", false)});
    std::list<QZClient::PaymentType> cards;
    std::list<QZClient::Address> addresses;
    EXPECT_EQ(VeskU_GetCreditCards(cards, addresses), kReturnCode_OK);
    EXPECT_TRUE(cards.empty());
    EXPECT_FALSE(gluetest::AnalyticsContain("GetAccountCreditCards returned"));
    auto sent = Requests<account::PaymentMethodsRequestV1>("GetAccountCCs");
    // Read before the second call, so exactly one request is expected. It must ask for all payment
    // methods through showall.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].showall());
    EXPECT_TRUE(VeskU_GetCreditCards(cards, addresses).failed());
    EXPECT_TRUE(gluetest::AnalyticsContain("GetAccountCreditCards returned"));
}
