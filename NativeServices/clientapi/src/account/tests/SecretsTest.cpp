// What reaches the log file and the database file on a device's whole way: registration,
// sign-in, a re-authentication, unregistration and sign-out.
#include <gtest/gtest.h>

#include "AccountTestSupport.h"
#include "accounts/Account.pb.h"
#include "accounts/Device.pb.h"
#include "accounts/KivoStudy.pb.h"

namespace {

namespace P = QZClient::AccountInfoParams;

class SecretsTest : public accounttest::AccountFixture {};

TEST_F(SecretsTest, NoSecretInTheLogAndNoPasswordInTheDatabase) {
    device::EndpointGetPassPhraseResponseV1 passPhrase;
    passPhrase.set_passphrase("PASS-PHRASE-SECRET-0815");
    server.ScriptCommand("EndpointGetPassPhrase", Reply(passPhrase));
    device::DeviceAuthResponseV1 device;
    device.set_deviceid(5);
    device.mutable_devicetoken()->set_token("DEVICE-TOKEN-SECRET");
    server.ScriptCommand("EndpointRegister", Reply(device));
    server.ScriptCommand(
        "EndpointRegisterAccount",
        std::vector<envelope::EnvelopeResponseV1>{SignedInReply("ACCOUNT-TOKEN-SECRET-1", 7),
                                                  SignedInReply("ACCOUNT-TOKEN-SECRET-2", 7)});
    account::SetSchoolResponseV1 accepted;
    accepted.set_status(1);
    server.ScriptCommand("SetSchool", std::vector<envelope::EnvelopeResponseV1>{
                                          ServiceError("AD1002", true), Reply(accepted)});

    ASSERT_EQ(account().RegisterDevice(), kReturnCode_OK);
    ASSERT_EQ(account().SignIn("reader@example.org", "PASSWORD-SECRET-4711"), kReturnCode_OK);
    ASSERT_EQ(account().SetSchool(3), kReturnCode_OK);
    QZClient::AccountInfo info;
    account().GetLocalUserInfo(info);
    ASSERT_EQ(info.getText(P::accountAuthToken), "ACCOUNT-TOKEN-SECRET-2");
    ASSERT_EQ(account().Cloud_UnRegisterDeviceAccount(), kReturnCode_OK);
    ASSERT_EQ(account().SignOut(), kReturnCode_OK);
    Stop();

    std::string log = ClientLog();
    ASSERT_NE(log.find("successfully registered endpoint!"), std::string::npos);
    const std::string inLog[] = {"PASSWORD-SECRET-4711",          "PASS-PHRASE-SECRET-0815",
                                 info.getText(P::hashPrivateKey), info.getText(P::deviceHash),
                                 "DEVICE-TOKEN-SECRET",           "ACCOUNT-TOKEN-SECRET"};
    for (const std::string& secret : inLog) {
        ASSERT_FALSE(secret.empty());
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
    std::string file = DatabaseBytes();
    ASSERT_NE(file.find("DEVICE-TOKEN-SECRET"), std::string::npos);  // a plain row, as it should
    for (const std::string& secret :
         {std::string("PASSWORD-SECRET-4711"), std::string("PASS-PHRASE-SECRET-0815"),
          info.getText(P::hashPrivateKey)}) {
        EXPECT_EQ(file.find(secret), std::string::npos) << secret;
    }
}

}  // namespace
