// A library of an earlier installation: its secrets under the earlier cipher with the built-in
// key, its tokens and device hash as plain rows. The next start reads each of them once and
// stores it again under the installation's key; the file then holds none of the old bytes.
#include <gtest/gtest.h>

#include <map>

#include "AccountTestSupport.h"
#include "LegacyCipherWriter.h"
#include "LocalUserRecord.h"
#include "VeskP_CryptoSsl.h"

namespace {

namespace P = QZClient::AccountInfoParams;

class OldFormTest : public accounttest::AccountFixture {};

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
