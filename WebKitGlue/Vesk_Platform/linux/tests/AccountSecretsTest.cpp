// The account's secrets under the platform's cipher and the installation's key: what reaches the
// log file and the database file on a device's whole way (registration, sign-in, a
// re-authentication, unregistration and sign-out), and a library of an earlier installation:
// its secrets under the earlier cipher with the built-in key, its tokens and device hash as plain
// rows. The next start reads each of them once and stores it again under the installation's
// key; the file then holds none of the old bytes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>

#include "AccountCall.h"
#include "AccountTestSupport.h"
#include "LegacyCipherWriter.h"
#include "LocalUserRecord.h"
#include "VeskP_CryptoSsl.h"
#include "VeskP_SecretKey.h"
#include "accounts/Account.pb.h"
#include "accounts/Device.pb.h"
#include "accounts/KivoStudy.pb.h"

namespace {

namespace P = QZClient::AccountInfoParams;

// The account's fixture with the cipher the programs install.
class PlatformSecretsTest : public accounttest::AccountFixture {
  protected:
    void SetUp() override {
        static QZUtil::Crypto* platformCipher = VeskP_GetCryptoProvider();
        cipher = platformCipher;
        AccountFixture::SetUp();
    }
};

class SecretsTest : public PlatformSecretsTest {};
class OldFormTest : public PlatformSecretsTest {};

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
    // Each secret row opens under the installation's key only.
    VeskP_CryptoSsl otherKey(std::string(32, '\x42'));
    for (const char* key : {"password", "passPhrase", "hashPrivateKey", "deviceHash",
                            "accountAuthToken", "deviceAuthToken"}) {
        std::vector<std::string> rows = Rows(key);
        ASSERT_EQ(rows.size(), 1u) << key;
        std::string text;
        EXPECT_FALSE(otherKey.Open(rows[0], text)) << key;
        EXPECT_EQ(SealedRows(key), std::vector<std::string>{info.getText(key)});
    }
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
    for (const std::string& secret : inLog) {
        EXPECT_EQ(file.find(secret), std::string::npos) << secret;
    }
    // The key is in the config folder, for the user alone, and nowhere in the data folder.
    std::string keyFile = VeskP_SecretKeyFilePath();
    struct stat st;
    ASSERT_EQ(::stat(keyFile.c_str(), &st), 0) << keyFile;
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(keyFile.find(params.dataFolder), std::string::npos);
    EXPECT_EQ(keyFile.find(folder), std::string::npos);
}

const std::map<std::string, std::string> kOldSecrets = {
    {"password", "OLD-PASSWORD-4711"},
    {"passPhrase", "OLD-PASS-PHRASE-0815"},
    {"hashPrivateKey", "OLD-HASH-PRIVATE-KEY"},
};
const std::map<std::string, std::string> kOldPlainRows = {
    {"accountAuthToken", "OLD-ACCOUNT-TOKEN-1"},
    {"deviceAuthToken", "OLD-DEVICE-TOKEN-1"},
    {"deviceHash", "OLD-DEVICE-HASH-1"},
};

TEST_F(OldFormTest, AStoreOfTheEarlierFormOpensAndIsStoredAgainInTheNewOne) {
    // Laid out as the earlier installation left it.
    std::vector<std::string> oldBytes;
    for (const auto& secret : kOldSecrets) {
        std::string old = legacytest::LegacyEncrypt(secret.second);
        SetRawKey(secret.first, old);
        oldBytes.push_back(old);
    }
    for (const auto& row : kOldPlainRows) {
        SetRawKey(row.first, row.second);
        oldBytes.push_back(row.second);
    }
    SetRawKey("email", "reader@example.org");
    SetRawKey("cloudAccountId", "100");
    SetRawKey("deviceId", "77");
    Stop();
    std::string before = DatabaseBytes();
    for (const std::string& old : oldBytes) {
        ASSERT_NE(before.find(old), std::string::npos) << old;
    }

    Start();
    QZClient::AccountInfo info;
    ASSERT_EQ(account().GetLocalUserInfo(info), kReturnCode_OK);
    for (const auto* family : {&kOldSecrets, &kOldPlainRows}) {
        for (const auto& entry : *family) {
            EXPECT_EQ(info.getText(entry.first), entry.second) << entry.first;
            EXPECT_EQ(SealedRows(entry.first), std::vector<std::string>{entry.second});
        }
    }
    EXPECT_TRUE(account().IsSignedIn());
    EXPECT_TRUE(account().IsDeviceRegistered());
    // The service gets the tokens that were stored.
    server.ScriptCommand("GetSchools", RawReply(""));
    std::list<QZClient::School> schools;
    account().GetSchools(schools);
    ASSERT_FALSE(server.envelopes().empty());
    EXPECT_EQ(server.envelopes().back().auth().accountcheck().token(), "OLD-ACCOUNT-TOKEN-1");
    EXPECT_EQ(server.envelopes().back().auth().devicecheck().token(), "OLD-DEVICE-TOKEN-1");
    Stop();

    std::string after = DatabaseBytes();
    for (const std::string& old : oldBytes) {
        EXPECT_EQ(after.find(old), std::string::npos) << old;
    }
    for (const auto& secret : kOldSecrets) {
        EXPECT_EQ(after.find(secret.second), std::string::npos) << secret.first;
    }

    // A third start finds nothing to do: the rows stay as they are.
    Start();
    std::map<std::string, std::vector<std::string>> rows;
    for (const auto& secret : kOldSecrets) {
        rows[secret.first] = Rows(secret.first);
    }
    Stop();
    Start();
    for (const auto& secret : kOldSecrets) {
        EXPECT_EQ(Rows(secret.first), rows[secret.first]) << secret.first;
    }
}

TEST_F(OldFormTest, AValueUnderAKeyThisInstallationLacksLeavesTheRestOfTheRecord) {
    VeskP_CryptoSsl other(std::string(32, '\x33'));
    SetRawKey("password", other.Encrypt("Sealed-Elsewhere-1"));
    SetRawKey("email", "reader@example.org");
    Stop();
    Start();  // the start-up does not fail over it
    QZClient::AccountInfo info;
    EXPECT_EQ(account().GetLocalUserInfo(info), kReturnCode_OK);
    EXPECT_EQ(info.getText(P::password), "");
    EXPECT_EQ(info.getText(P::email), "reader@example.org");
    EXPECT_NE(ClientLog().find("can't open password of the local user record"), std::string::npos);
}

}  // namespace
