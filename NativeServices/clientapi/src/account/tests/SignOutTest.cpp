// Sign-out keeps the device; unregistration tells the service and changes nothing here.
#include <gtest/gtest.h>

#include <algorithm>

#include "AccountTestSupport.h"
#include "LocalUserRecord.h"
#include "accounts/Account.pb.h"

namespace {

namespace P = QZClient::AccountInfoParams;

// Checks what sign-out erases and what unregistration leaves alone. Sign-out works on the local
// record only: the account values listed here become empty, while the device values stay and no
// request is sent. Unregistration is the opposite, a request that changes no local value, and it
// needs both the account token and the device token. Sign-out removes the first of these, so a
// client that wants both steps has to unregister before it signs out.
const char* const kEmptied[] = {"accountAuthToken", "adobeEmail", "adobeLinkId", "cloudAccountId",
                                "countryCode",      "email",      "firstName",   "lastName",
                                "password",         "schoolCode", "schoolName",  "stateCode"};

class SignOutTest : public accounttest::AccountFixture {};

TEST_F(SignOutTest, SignOutEmptiesTheAccountAndKeepsTheDevice) {
    QZClient::AccountInfo full;
    for (const std::string* key : QZClient::LocalUserRecord::StoredKeys()) {
        // Each key gets a text of its own, such as "value of email", so a value that landed under
        // the wrong key would be noticed.
        full.m_values[*key] = "value of " + *key;
    }
    ASSERT_EQ(account().SetLocalUserInfo(full), kReturnCode_OK);
    // The second round signs out a user who is already signed out, which must succeed and change
    // nothing more.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(account().SignOut(), kReturnCode_OK);
        QZClient::AccountInfo info;
        account().GetLocalUserInfo(info);
        int emptied = 0;
        for (const std::string* key : QZClient::LocalUserRecord::StoredKeys()) {
            bool empty =
                std::find(std::begin(kEmptied), std::end(kEmptied), *key) != std::end(kEmptied);
            emptied += empty;
            EXPECT_EQ(info.getText(*key), empty ? "" : "value of " + *key) << *key;
        }
        // Counts the stored keys found in the list. A name in the list that is no stored key would
        // never match, and the count would fall below 12.
        EXPECT_EQ(emptied, 12);
    }
    // The password row remains, but its content is empty.
    EXPECT_EQ(SealedRows("password"), std::vector<std::string>{""});
    EXPECT_FALSE(account().IsSignedIn());
    EXPECT_TRUE(account().IsDeviceRegistered());
    EXPECT_TRUE(server.commands().empty());

    // Unregistration now has no token to send.
    EXPECT_EQ(account().Cloud_UnRegisterDeviceAccount(), kReturnCode_NotFoundException);
    EXPECT_TRUE(server.commands().empty());
    EXPECT_NE(ClientLog().find("can't find accountAuthToken"), std::string::npos);
}

// Both missing tokens are logged, the account's first, so the check does not stop at the first one
// it misses.
TEST_F(SignOutTest, UnregistrationNeedsBothTokens) {
    ReturnCode rc = account().Cloud_UnRegisterDeviceAccount();
    EXPECT_EQ(rc, kReturnCode_NotFoundException);
    EXPECT_EQ(rc.GetInfo(), "getting cached data for RegisterDeviceAccount");
    std::string log = ClientLog();
    size_t accountLine = log.find("can't find accountAuthToken");
    ASSERT_NE(accountLine, std::string::npos);
    EXPECT_GT(log.find("can't find deviceAuthToken"), accountLine);
    EXPECT_TRUE(server.commands().empty());
}

TEST_F(SignOutTest, UnregistrationSendsNothingButTheEnvelopeAndChangesNothing) {
    SignedIn();
    account::UnRegisterAccountDeviceResponseV1 status;
    status.set_status(3);
    // One reply for each of the three calls below, used in this order: an empty payload, a status
    // of 3, and a service error.
    server.ScriptCommand("UnRegisterAccountDevice",
                         std::vector<envelope::EnvelopeResponseV1>{RawReply(""), Reply(status),
                                                                   ServiceError("XY0003", false)});
    EXPECT_EQ(account().Cloud_UnRegisterDeviceAccount(), kReturnCode_OK);
    // The status is logged but not judged: a 3 gives OK just as the empty reply does.
    EXPECT_EQ(account().Cloud_UnRegisterDeviceAccount(), kReturnCode_OK);
    EXPECT_EQ(account().Cloud_UnRegisterDeviceAccount().GetErrorCode(), "XY0003");
    std::vector<envelope::EnvelopeRequestV1> sent = server.envelopes();
    ASSERT_EQ(sent.size(), 3u);
    // The request has no body. The service learns which account and device are meant from the two
    // tokens in the envelope.
    EXPECT_EQ(sent[0].payload(), "");
    EXPECT_EQ(sent[0].auth().accountcheck().token(), "ACCOUNT-TOKEN-OLD");
    EXPECT_EQ(sent[0].auth().devicecheck().token(), "DEVICE-TOKEN-VALUE");
    // Even after two successful unregistrations the local session is still in place; ending it is
    // left to sign-out.
    EXPECT_TRUE(account().IsSignedIn());
    std::string log = ClientLog();
    EXPECT_NE(log.find("UnRegisterAccountDeviceResponseV1 empty, but that's expected"),
              std::string::npos);
    EXPECT_NE(log.find("received UnRegisterAccountDeviceResponseV1:\nstatus: 3"),
              std::string::npos);
    EXPECT_NE(log.find("problems sending UnRegisterAccountDevice to the server"),
              std::string::npos);
    // Not quiet: the transport logs the envelope, without its tokens.
    EXPECT_NE(log.find("EnvelopeRequestV1:"), std::string::npos);
    EXPECT_EQ(log.find("ACCOUNT-TOKEN-OLD"), std::string::npos);
}

}  // namespace
