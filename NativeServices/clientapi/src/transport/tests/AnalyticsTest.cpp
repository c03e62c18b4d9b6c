// Client analytics on a real store with uploads to the service double.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "AnalyticRecord.h"
#include "CURLProxy.h"
#include "ClientAnalytics.h"
#include "HttpServiceDouble.h"
#include "JSONEncode.h"
#include "Librarian.h"
#include "ProxyFactory.h"
#include "TransportTestSupport.h"

namespace {

using QZClient_Analytics::ClientAnalytics;
using transporttest::ScriptedReply;

// Records go into the store through the static analytics calls, and a dispatch posts them as one
// batch to this path on the service double. The tests compare the stored texts, the exact bytes
// sent and the rows left afterwards. Rows go only after an accepted upload, so most checks look at
// both the requests received and the store. The encoding tests need neither store nor server.
const char* const kPath = "/DeviceAnalyticsService/errors";

// The stored record texts in upload order.
std::vector<std::string> StoredRecords() {
    QZInternal::RowsMap rows;
    QZInternal::Librarian* lib = QZInternal::Librarian::getInstance();
    lib->GetAnalytics(rows);
    lib->release();
    std::vector<std::string> values;
    for (const auto& row : rows) {
        values.push_back(row.second.at("value"));
    }
    return values;
}

// Members are destroyed in reverse order: the server goes first, then the store, the settings and
// the log, so the server is gone before what was set up ahead of it.
class AnalyticsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server.Start();
        settings.values.analyticsBaseUrl = server.baseUrl();
        settings.apply();
        // The common fields belong to the class, not to an object, so values from an earlier test
        // would show up in this one's batch unless they are blanked.
        ClientAnalytics::Initialize("", "", "", "", "", "");
        ScriptedReply ok;
        ok.body = "thanks";
        server.Script(kPath, ok);
    }

    transporttest::LogFile log;
    transporttest::LoopbackSettings settings;
    transporttest::StoreSession store;
    transporttest::HttpServiceDouble server;
};

TEST(AnalyticsEncoding, EscapesAndControlBytes) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"", "\"\""},
        {"a\"b\\c/d\ne\tf", "\"a\\\"b\\\\c\\/d\\ne\\tf\""},
        {"\b\f\r", "\"\\b\\f\\r\""},
        {std::string("\x01\x1f\x00", 3), "\"\\u0001\\u001f\\u0000\""},
        {"caf\xc3\xa9 \x7f", "\"caf\xc3\xa9 \x7f\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QZUtil::JSONEncode(c.text, true), c.expected);
    }
    // With false the text is escaped but gets no surrounding quotes.
    EXPECT_EQ(QZUtil::JSONEncode("a\"b", false), "a\\\"b");
}

TEST(AnalyticsEncoding, RecordObjects) {
    QZClient_Analytics::AnalyticRecord record;
    record.init("c", "a", "l", "d", QZClient_Analytics::AnalyticRecord::RECORD_EVENT);
    EXPECT_EQ(record.GetJSONObject(),
              "{\"action\":\"a\",\"category\":\"c\",\"data\":\"d\",\"label\":\"l\"}");

    std::map<std::string, std::string> fields;
    record.toMap(fields);
    EXPECT_EQ(fields.at("type"), "1");
    // The id and the modified time are accepted from the map but do not appear in the JSON.
    fields["id"] = "17";
    fields["modified"] = "5";
    // 86461 is one day (86400 s) plus 61 s, hence 1970-01-02 00:01:01 in UTC.
    fields["created"] = "86461";
    record.setFromMap(fields);
    EXPECT_EQ(record.GetJSONObject(),
              "{\"action\":\"a\",\"category\":\"c\",\"createdString\":\"1970-01-02 00:01:01\","
              "\"created\":\"86461\",\"data\":\"d\",\"label\":\"l\"}");

    // This many seconds is over three billion years, more than a 32-bit year can hold. The number
    // is still kept as text, and only createdString is left out.
    fields["created"] = "99999999999999999";
    record.setFromMap(fields);
    EXPECT_EQ(record.GetJSONObject(),
              "{\"action\":\"a\",\"category\":\"c\",\"created\":\"99999999999999999\","
              "\"data\":\"d\",\"label\":\"l\"}");
}

// A log is stored as an event with the action "log", and the integer overload stores its number as
// text, so -5 becomes "-5".
TEST_F(AnalyticsTest, StoredFormsOfALogAndAnIntegerEvent) {
    ClientAnalytics::AddLog("c", "l", "d");
    ClientAnalytics::AddEvent("cat", "act", "lab", -5);
    EXPECT_EQ(StoredRecords(),
              (std::vector<std::string>{
                  "{\"action\":\"log\",\"category\":\"c\",\"data\":\"d\",\"label\":\"l\"}",
                  "{\"action\":\"act\",\"category\":\"cat\",\"data\":\"-5\",\"label\":\"lab\"}"}));
    EXPECT_TRUE(ClientAnalytics::HasEvents());
}

TEST_F(AnalyticsTest, TheExactBatchBeforeInitialize) {
    transporttest::InstallSharedProxy();
    ClientAnalytics::AddEvent("c", "a", "l", "d");
    ClientAnalytics::Dispatch();
    auto requests = server.requestsTo(kPath);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].header("Content-Type"), "text/plain");
    // The comparison is byte for byte, including the space before the comma after partnerCode, so
    // a change of spacing in the batch fails here.
    EXPECT_EQ(
        requests[0].body,
        "{\"ID\":\"\", \"email\":\"\", \"appVersion\":\"\", \"partnerCode\":\"\" , "
        "\"Analytics\":[{\"action\":\"a\",\"category\":\"c\",\"data\":\"d\",\"label\":\"l\"}]}");
    EXPECT_FALSE(ClientAnalytics::HasEvents());
}

TEST_F(AnalyticsTest, AnEmptyTableSendsNothing) {
    transporttest::InstallSharedProxy();
    ClientAnalytics::Dispatch();
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(AnalyticsTest, RecordsAreJoinedInOrderAndCarryTheCurrentCommonFields) {
    transporttest::InstallSharedProxy();
    ClientAnalytics::AddEvent("c", "first", "", "");
    ClientAnalytics::AddEvent("c", "second", "", "say \"hi\"");
    // Called after both events, yet its values appear in the batch: the common fields are read at
    // dispatch, not when recording. The second and fourth arguments are not sent, and the quote in
    // P"Q arrives escaped.
    ClientAnalytics::Initialize("device-1", "unused", "me@example.com", "unused too", "3.1",
                                "P\"Q");
    ClientAnalytics::Dispatch();
    auto requests = server.requestsTo(kPath);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body,
              "{\"ID\":\"device-1\", \"email\":\"me@example.com\", \"appVersion\":\"3.1\", "
              "\"partnerCode\":\"P\\\"Q\" , \"Analytics\":["
              "{\"action\":\"first\",\"category\":\"c\",\"data\":\"\",\"label\":\"\"},"
              "{\"action\":\"second\",\"category\":\"c\",\"data\":\"say \\\"hi\\\"\","
              "\"label\":\"\"}]}");
}

TEST_F(AnalyticsTest, RowsStayUntilTheServiceAcceptsThem) {
    transporttest::InstallSharedProxy();
    ClientAnalytics::AddEvent("c", "old", "", "");
    ScriptedReply refused;
    refused.status = 500;
    // The drop must meet a fresh connection: on a reused one libcurl sends once more by itself.
    refused.closeConnection = true;
    ScriptedReply dropped;
    dropped.cut = ScriptedReply::kCloseWithoutReply;
    ScriptedReply ok;
    // The replies are used up in this order, one per request. Three dispatches must make exactly
    // three requests, so a silent retry would upset both the order and the count.
    server.Script(kPath, std::vector<ScriptedReply>{refused, dropped, ok});

    ClientAnalytics::Dispatch();  // 500
    EXPECT_EQ(StoredRecords().size(), 1u);
    ClientAnalytics::Dispatch();  // connection closed
    EXPECT_EQ(StoredRecords().size(), 1u);
    ClientAnalytics::AddEvent("c", "new", "", "");
    ClientAnalytics::Dispatch();  // 200
    auto requests = server.requestsTo(kPath);
    ASSERT_EQ(requests.size(), 3u);
    // The row that failed twice travels together with the newer one.
    EXPECT_NE(requests[2].body.find("\"old\""), std::string::npos);
    EXPECT_NE(requests[2].body.find("\"new\""), std::string::npos);
    EXPECT_TRUE(StoredRecords().empty());
}

TEST_F(AnalyticsTest, WithoutAProxyNothingIsSentAndRowsStay) {
    // The default proxy belongs to the process, so this case can only be checked while no other
    // test has installed one.
    if (QZClient::ProxyFactory::GetInstance()->getDefaultProxy()) {
        GTEST_SKIP() << "another test of this process installed a proxy";
    }
    ClientAnalytics::AddEvent("c", "a", "", "");
    ClientAnalytics::Dispatch();
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(StoredRecords().size(), 1u);
}

TEST_F(AnalyticsTest, RecordingDuringADelayedUploadFinishesAndItsRowStays) {
    transporttest::InstallSharedProxy();
    // The recording must end while the upload is held: long enough that a loaded machine still
    // gets it in.
    ScriptedReply slow;
    slow.delayMs = 10000;
    server.Script(kPath, slow);
    ClientAnalytics::AddEvent("c", "sent", "", "");
    std::atomic<bool> uploaded{false};
    std::thread upload([&] {
        ClientAnalytics::Dispatch();
        uploaded = true;
    });
    // Once the request has arrived, the batch is already fixed, so the next record cannot be part
    // of it.
    ASSERT_TRUE(server.WaitForRequests(1, 60000));
    std::thread recorder([] { ClientAnalytics::AddEvent("c", "meanwhile", "", ""); });
    // If recording had to wait for the upload, this join would last until the held reply was sent,
    // and the flag checked next would probably be set.
    recorder.join();
    EXPECT_FALSE(uploaded) << "recording waited for the upload";
    upload.join();
    // Read after the upload has ended: acceptance removes the row that was sent, not whatever the
    // table holds by then.
    std::vector<std::string> left = StoredRecords();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_NE(left[0].find("\"meanwhile\""), std::string::npos);
}

TEST_F(AnalyticsTest, TheFailureReportRecordsAndLogs) {
    // The "%s" in the category must stay plain data; only the last text is a format, so "code %d"
    // with 7 becomes "code 7". The file name and the line number make up the label.
    QZClient_Analytics::LogErrorAndSendAnalytics("Sync", QZUtil::kLogLevel_Succ, "CLI%sENT",
                                                 "CURLProxy::download", "Sample", 42, "fn",
                                                 "code %d", 7);
    // Both levels are recorded, and a message without arguments is taken as it stands.
    QZClient_Analytics::LogErrorAndSendAnalytics("Sync", QZUtil::kLogLevel_Error, "c", "a",
                                                 "Sample", 43, "fn", "plain text");
    EXPECT_EQ(StoredRecords(),
              (std::vector<std::string>{
                  "{\"action\":\"CURLProxy::download\",\"category\":\"CLI%sENT\",\"data\":\"code "
                  "7\",\"label\":\"file:\\\"Sample\\\" line:42\"}",
                  "{\"action\":\"a\",\"category\":\"c\",\"data\":\"plain text\",\"label\":"
                  "\"file:\\\"Sample\\\" line:43\"}"}));
    std::string text = log.text();
    EXPECT_NE(text.find("Category:CLI%sENT, Action:CURLProxy::download, Message:code 7"),
              std::string::npos);
    EXPECT_NE(text.find("Category:c, Action:a, Message:plain text"), std::string::npos);
}

}  // namespace
