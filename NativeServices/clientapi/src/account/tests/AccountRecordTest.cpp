// The local user record on a real store file: which keys reach the file and how, the state
// tests, Unregister, and the secrets under the built-in encoding.
#include <gtest/gtest.h>

#include <set>

#include "AccountTestSupport.h"
#include "Client.h"
#include "DataStore.h"
#include "LocalUserRecord.h"

namespace {

using QZClient::AccountInfo;
namespace P = QZClient::AccountInfoParams;

// Spelled out here and not taken from IsSecret, so a key dropped there makes the tests below fail.
const char* const kSecrets[] = {"password",   "passPhrase",       "hashPrivateKey",
                                "deviceHash", "accountAuthToken", "deviceAuthToken"};
const char* const kUnstored[] = {"adobePassword", "id", "question", "answer"};

class AccountRecordTest : public accounttest::AccountFixture {};

TEST_F(AccountRecordTest, AnEmptyRecordStoresOneRowForEachOfTheTwentyNineKeys) {
    // Counted before the write, so that the comparison below shows whether storing an empty record
    // adds rows.
    int before = RowCount();
    EXPECT_EQ(account().SetLocalUserInfo(AccountInfo()), kReturnCode_OK);
    EXPECT_EQ(QZClient::LocalUserRecord::StoredKeys().size(), 29u);
    for (const std::string* key : QZClient::LocalUserRecord::StoredKeys()) {
        std::vector<std::string> rows = Rows(*key);
        ASSERT_EQ(rows.size(), 1u) << *key;
        EXPECT_EQ(rows[0], "") << *key;  // an empty secret stays empty
    }
    // Start-up had stored the whole record already: nothing more.
    EXPECT_EQ(RowCount(), before);

    AccountInfo read;
    EXPECT_EQ(account().GetLocalUserInfo(read), kReturnCode_OK);
    // The record passed in was empty, so its 29 entries come from the read, which makes one for
    // each stored key.
    EXPECT_EQ(read.m_values.size(), 29u);
    for (const auto& entry : read.m_values) {
        EXPECT_EQ(static_cast<std::string>(entry.second), "") << entry.first;
    }
    EXPECT_FALSE(account().IsSignedIn());
    EXPECT_FALSE(account().IsDeviceRegistered());
}

TEST_F(AccountRecordTest, SecretsAreStoredEncipheredAndReadBack) {
    AccountInfo info;
    for (const char* key : kSecrets) {
        info.m_values[key] = std::string("Secret of ") + key;
    }
    info.m_values[P::email] = "reader@example.org";
    ASSERT_EQ(account().SetLocalUserInfo(info), kReturnCode_OK);
    for (const char* key : kSecrets) {
        EXPECT_EQ(SealedRows(key), std::vector<std::string>{std::string("Secret of ") + key});
    }
    EXPECT_EQ(Rows("email"), std::vector<std::string>{"reader@example.org"});

    AccountInfo read;
    ASSERT_EQ(account().GetLocalUserInfo(read), kReturnCode_OK);
    for (const char* key : kSecrets) {
        EXPECT_EQ(read.getText(key), std::string("Secret of ") + key);
    }
    Stop();
    // All six values share the prefix, so one search of the raw file covers them, including any
    // copy outside the rows checked above.
    EXPECT_EQ(DatabaseBytes().find("Secret of "), std::string::npos);
}

TEST_F(AccountRecordTest, TheFourUnstoredKeysNeverReachTheFile) {
    AccountInfo info;
    for (const char* key : kUnstored) {
        info.m_values[key] = "UNSTORED-VALUE";
    }
    // Keys outside the stored list are passed over without an error; the call still succeeds.
    ASSERT_EQ(account().SetLocalUserInfo(info), kReturnCode_OK);
    AccountInfo read;
    account().GetLocalUserInfo(read);
    for (const char* key : kUnstored) {
        EXPECT_TRUE(Rows(key).empty()) << key;
        EXPECT_EQ(read.m_values.count(key), 0u) << key;
    }
    Stop();
    EXPECT_EQ(DatabaseBytes().find("UNSTORED-VALUE"), std::string::npos);
}

TEST_F(AccountRecordTest, AReadKeepsEntriesWithoutARowAndTakesEmptyRows) {
    AccountInfo info;
    info.m_values[P::email] = "kept@example.org";
    info.m_values[P::cloudCustId] = "replaced";
    {
        // The block destroys this guard before SetKey and the read below use the store.
        QZInternal::DataStore::DataStoreAutoTransaction store(false);
        ASSERT_FALSE(
            store->execute("DELETE FROM qz_internal_key_value_table WHERE key = 'email'").failed());
    }
    // An empty row, unlike a missing one, is a value: the read has to replace "replaced" with the
    // empty text.
    SetKey("cloudCustId", "");
    ASSERT_EQ(account().GetLocalUserInfo(info), kReturnCode_OK);
    EXPECT_EQ(info.getEmail(), "kept@example.org");
    EXPECT_EQ(info.getText(P::cloudCustId), "");
    // This entry was not in info before the call, so its value shows that the missing e-mail row
    // didn't stop the rest of the read.
    EXPECT_EQ(info.getText(P::modelId), "MACZRPM");
}

TEST_F(AccountRecordTest, TheStateTestsFollowTheTokens) {
    struct Case {
        const char* deviceToken;
        const char* accountToken;
        bool registered;
        bool signedIn;
    };
    // The two tokens are independent: an account token alone means signed in but not registered.
    // The last case repeats the first, so both answers are also seen going back to false after
    // tokens were stored.
    const Case cases[] = {
        {"", "", false, false},  {"dt", "", true, false}, {"dt", "at", true, true},
        {"", "at", false, true}, {"", "", false, false},
    };
    for (const Case& c : cases) {
        AccountInfo info;
        // Loads the stored record first, so that the write below changes nothing but the two
        // tokens.
        account().GetLocalUserInfo(info);
        info.m_values[P::deviceAuthToken] = c.deviceToken;
        info.m_values[P::accountAuthToken] = c.accountToken;
        ASSERT_EQ(account().SetLocalUserInfo(info), kReturnCode_OK);
        EXPECT_EQ(account().IsDeviceRegistered(), c.registered) << c.deviceToken;
        EXPECT_EQ(account().Cloud_IsDeviceRegistered(), c.registered) << c.deviceToken;
        EXPECT_EQ(account().IsSignedIn(), c.signedIn) << c.accountToken;
        EXPECT_EQ(account().Cloud_IsAccountRegistered(), c.signedIn) << c.accountToken;
    }
}

TEST_F(AccountRecordTest, UnregisterEmptiesItsFourKeysOrAnswersNotRegistered) {
    int rows = RowCount();
    EXPECT_EQ(account().Unregister(), kReturnCode_NotRegisteredException);
    EXPECT_EQ(RowCount(), rows);

    SignedIn();
    ASSERT_EQ(account().Unregister(), kReturnCode_OK);
    EXPECT_EQ(Rows("email"), std::vector<std::string>{""});
    EXPECT_EQ(SealedRows("password"), std::vector<std::string>{""});
    EXPECT_EQ(Rows("deviceId"), std::vector<std::string>{""});
    EXPECT_EQ(Rows("deviceName"), std::vector<std::string>{""});
    // No token is among the four emptied keys, so both state tests still answer true.
    EXPECT_TRUE(account().IsSignedIn());
    EXPECT_TRUE(account().IsDeviceRegistered());
    // Refused although both tokens are still there, so tokens alone don't make a second call
    // succeed.
    EXPECT_EQ(account().Unregister(), kReturnCode_NotRegisteredException);
}

TEST_F(AccountRecordTest, EveryKeyIsWrittenAndTheFirstFailureReported) {
    {
        QZInternal::DataStore::DataStoreAutoTransaction store(false);
        // The trigger refuses inserts for two neighbouring keys that come before cloudCustId and
        // accountAuthToken in the record's order. A write that stopped at its first failure would
        // leave those two unchanged and never log lastName.
        ASSERT_FALSE(store
                         ->execute("CREATE TRIGGER refuse_names BEFORE INSERT ON "
                                   "qz_internal_key_value_table WHEN NEW.key IN ('firstName', "
                                   "'lastName') BEGIN SELECT RAISE(ABORT, 'refused'); END")
                         .failed());
    }
    AccountInfo info;
    account().GetLocalUserInfo(info);
    info.m_values[P::firstName] = "Ann";
    info.m_values[P::lastName] = "Reader";
    info.m_values[P::cloudCustId] = "cust-9";
    info.m_values[P::accountAuthToken] = "token-9";
    ReturnCode rc = account().SetLocalUserInfo(info);
    EXPECT_TRUE(rc.failed());
    EXPECT_EQ(Rows("cloudCustId"), std::vector<std::string>{"cust-9"});
    EXPECT_EQ(SealedRows("accountAuthToken"), std::vector<std::string>{"token-9"});
    // RAISE(ABORT) undoes only the statement that failed and leaves the transaction open, so the
    // old row survives and the other keys can still be committed.
    EXPECT_EQ(Rows("firstName"), std::vector<std::string>{""});  // the old row stays
    std::string log = ClientLog();
    EXPECT_NE(log.find("can't store firstName of the local user record"), std::string::npos);
    EXPECT_NE(log.find("can't store lastName of the local user record"), std::string::npos);
}

class BuiltInEncodingTest : public accounttest::AccountFixture {
  protected:
    void SetUp() override {
        // Has to be set before the base SetUp runs, since the test expects the client to be
        // without a protecting cipher from the start.
        withCipher = false;
        AccountFixture::SetUp();
    }
};

TEST_F(BuiltInEncodingTest, SecretsAreNeitherStoredNorRead) {
    ASSERT_FALSE(QZClient::LocalUserRecord::SecretsProtected());
    SetKey("password", "OLD-ROW");
    AccountInfo info;
    account().GetLocalUserInfo(info);
    EXPECT_EQ(info.getText(P::password), "");  // not read
    info.m_values[P::email] = "reader@example.org";
    info.m_values[P::password] = "Plain-Password-1";
    ReturnCode rc = account().SetLocalUserInfo(info);
    // The refused password makes the call fail as a whole, yet the e-mail from the same call is
    // stored and the older password row is left alone.
    EXPECT_EQ(rc, kReturnCode_CryptoProviderException);
    EXPECT_EQ(Rows("email"), std::vector<std::string>{"reader@example.org"});
    EXPECT_EQ(Rows("password"), std::vector<std::string>{"OLD-ROW"});
    // An empty secret that has no row isn't given one when no cipher protects it.
    EXPECT_TRUE(Rows("passPhrase").empty());

    // Empty secrets need no cipher: they are no failure, and a sign-out clears the rows, so
    // that no credential outlives it.
    info.m_values[P::password] = "";
    EXPECT_EQ(account().SetLocalUserInfo(info), kReturnCode_OK);
    EXPECT_EQ(Rows("password"), std::vector<std::string>{""});
    // Secrets are not read in this mode, yet the state test below answers true, so it can't depend
    // on opening the token.
    SetRawKey("accountAuthToken", "gcm1:SEALED-BY-AN-EARLIER-START");
    EXPECT_TRUE(account().IsSignedIn());
    EXPECT_EQ(account().Unregister(), kReturnCode_OK);
    EXPECT_EQ(account().SignOut(), kReturnCode_OK);
    EXPECT_EQ(Rows("password"), std::vector<std::string>{""});
    EXPECT_EQ(Rows("accountAuthToken"), std::vector<std::string>{""});
    EXPECT_FALSE(account().IsSignedIn());
    // Fetched before Stop and searched again at the end: the log has to name the refused key
    // without ever showing its value.
    std::string log = ClientLog();
    EXPECT_NE(log.find("can't store password of the local user record"), std::string::npos);
    Stop();
    EXPECT_EQ(DatabaseBytes().find("Plain-Password-1"), std::string::npos);
    EXPECT_EQ(log.find("Plain-Password-1"), std::string::npos);
}

}  // namespace
