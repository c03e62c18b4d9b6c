/*
 * Backs the account tests with a started client, replies for the service double, ready-made device
 * and user records, and views of the stored data. A test scripts replies made by the static
 * helpers, calls the account, then checks the requests the double recorded and what was stored.
 * Stored asks the client for its record, while Rows, RowCount and DatabaseBytes look at the
 * database file itself. WatchWrites has to run before the call whose inserts Writes is to count.
 */
#include "AccountTestSupport.h"

#include <sqlite3.h>

#include <algorithm>

#include "Client.h"
#include "Crypto.h"
#include "DataStorage.h"
#include "DataStore.h"
#include "TestSupport.h"
#include "accounts/Account.pb.h"

namespace accounttest {

void AccountFixture::SetUp() {
    // The base fixture prepares first and Start comes last, so that the client starts with the
    // model type set here.
    ClientFixture::SetUp();
    params.modelType = 2;
    Start();
}

envelope::EnvelopeResponseV1 AccountFixture::Reply(const google::protobuf::Message& payload) {
    // Partial serialization skips the check for required fields, so a test can send a message with
    // parts missing.
    return RawReply(payload.SerializePartialAsString());
}

envelope::EnvelopeResponseV1 AccountFixture::RawReply(const std::string& payload) {
    envelope::EnvelopeResponseV1 reply;
    reply.set_payload(payload);
    return reply;
}

envelope::EnvelopeResponseV1 AccountFixture::ServiceError(const std::string& code, bool framework) {
    envelope::EnvelopeResponseV1 reply;
    // Both slots hold the same error type; the flag decides only in which of them the code
    // travels.
    commons::Error* error = framework ? reply.mutable_frameworkerror() : reply.mutable_error();
    error->set_errorcode(code);
    error->set_errortext("the service says no");
    return reply;
}

envelope::EnvelopeResponseV1 AccountFixture::SignedInReply(const std::string& token,
                                                           int64_t accountId) {
    account::RegisterAccountDeviceResponseV1 reply;
    reply.mutable_account()->set_accountid(accountId);
    reply.mutable_accounttoken()->set_token(token);
    return Reply(reply);
}

std::string AccountFixture::Stored(const std::string& key) {
    QZClient::AccountInfo info;
    account().GetLocalUserInfo(info);
    return info.getText(key);
}

void AccountFixture::ScriptHeld(const std::string& command,
                                const envelope::EnvelopeResponseV1& reply, int ms) {
    transporttest::ScriptedReply held;
    held.headers.emplace_back("Content-Type", "application/octet-stream");
    reply.SerializePartialToString(&held.body);
    held.delayMs = ms;
    server.ScriptCommandRaw(command, held);
}

long AccountFixture::Sent(const std::string& command) {
    // Kept in a local so that both iterators come from the same container.
    std::vector<std::string> commands = server.commands();
    return std::count(commands.begin(), commands.end(), command);
}

void AccountFixture::RegisteredDevice() {
    SetKey("uniqueId", "Mac-ZRPM-fingerprint-1");
    SetKey("deviceRand", "42");
    // Joins uniqueId, the model and deviceRand with bars; a change to one of those values has to
    // be made here too.
    SetKey("deviceIdString", "Mac-ZRPM-fingerprint-1|MACZRPM|42");
    SetKey("deviceHash", "DEVICE-HASH-VALUE");
    SetKey("deviceId", "77");
    SetKey("deviceAuthToken", "DEVICE-TOKEN-VALUE");
}

void AccountFixture::SignedIn() {
    RegisteredDevice();
    SetKey("email", "reader@example.org");
    // The password is a secret and is written sealed, not with SetKey. A failure here ends only
    // this helper: the test goes on without the account ids and token.
    ASSERT_FALSE(client().m_dataStorage.SetSecure("password", "Reader-Password-1").failed());
    SetKey("cloudAccountId", "100");
    SetKey("cloudCustId", "cust-1");
    SetKey("accountAuthToken", "ACCOUNT-TOKEN-OLD");
}

std::string AccountFixture::DatabasePath() const {
    return params.databaseFolder + QZClient::DatabaseName;
}

void AccountFixture::WatchWrites(const std::string& key) {
    // The key is pasted into the trigger's name and body, where SQLite accepts no bound parameter,
    // so anything but letters is refused.
    ASSERT_EQ(key.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"),
              std::string::npos);
    QZInternal::DataStore::DataStoreAutoTransaction store(false);
    ASSERT_FALSE(store->execute("CREATE TABLE IF NOT EXISTS test_writes(key TEXT)").failed());
    // A trigger belongs to the database, so inserts from the client's own connections count as
    // well. Updates of an existing row do not. A second watch on the same key fails, because the
    // trigger's name is already taken.
    ASSERT_FALSE(store
                     ->execute("CREATE TRIGGER count_" + key +
                               " AFTER INSERT ON qz_internal_key_value_table WHEN NEW.key = '" +
                               key + "' BEGIN INSERT INTO test_writes VALUES (NEW.key); END")
                     .failed());
}

int AccountFixture::Writes(const std::string& key) {
    QZInternal::DataStore::DataStoreAutoTransaction store(false);
    std::list<std::string> rows;
    store->read("SELECT key FROM test_writes WHERE key = ?", {key}, rows);
    return static_cast<int>(rows.size());
}

std::vector<std::string> AccountFixture::Rows(const std::string& key) {
    // A separate connection sees only what has been committed, so the client's cached writes go
    // out first.
    client().CommitCache();
    std::vector<std::string> values;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(DatabasePath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << DatabasePath();
        // SQLite can hand back a handle even when opening fails, and that one has to be closed
        // too.
        sqlite3_close(db);
        return values;
    }
    // Waits up to five seconds for a lock held elsewhere instead of failing at once.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* statement = nullptr;
    // Takes every row of the key, not just the newest, so a leftover duplicate breaks a comparison
    // with a one-element list.
    sqlite3_prepare_v2(db,
                       "SELECT value FROM qz_internal_key_value_table WHERE key = ? ORDER BY id",
                       -1, &statement, nullptr);
    sqlite3_bind_text(statement, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(statement) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(statement, 0);
        values.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return values;
}

int AccountFixture::RowCount() {
    client().CommitCache();
    sqlite3* db = nullptr;
    // Stays -1 when the file cannot be opened or the query gives no row, which keeps a failed read
    // apart from the 0 of an empty table.
    int count = -1;
    if (sqlite3_open_v2(DatabasePath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, "SELECT count(*) FROM qz_internal_key_value_table", -1, &statement,
                           nullptr);
        if (sqlite3_step(statement) == SQLITE_ROW) {
            count = sqlite3_column_int(statement, 0);
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return count;
}

std::string AccountFixture::DatabaseBytes() {
    std::string bytes;
    // Content can sit in the rollback journal or the write-ahead log without being in the main
    // file, so a search for clear text has to cover all three.
    for (const char* suffix : {"", "-journal", "-wal"}) {
        bytes += qztest::ReadFile(DatabasePath() + suffix);
    }
    return bytes;
}

std::vector<std::string> AccountFixture::SealedRows(const std::string& key) {
    QZUtil::Crypto* installed = client().m_dataStorage.GetDefaultCrypto();
    std::vector<std::string> opened;
    for (const std::string& row : Rows(key)) {
        std::string text;
        // gtest's fatal ASSERTs cannot be used in a function that returns a value; with EXPECT the
        // remaining rows are checked as well.
        EXPECT_TRUE(installed->IsCurrentForm(row)) << key << ": " << row;
        EXPECT_TRUE(installed->Open(row, text)) << key;
        // Empty text is let through because find reports it at position 0 of any row, which would
        // fail the check.
        EXPECT_TRUE(text.empty() || row.find(text) == std::string::npos) << key;
        opened.push_back(text);
    }
    return opened;
}

}  // namespace accounttest
