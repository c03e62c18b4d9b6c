// The core-cloud calls on a running client: a real store file with the platform cipher, the
// transport's service double for uploads.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <future>
#include <string>
#include <thread>

#include "AutoRunningExclusiveThreadsList.h"
#include "ClientAnalytics.h"
#include "DataStore.h"
#include "GlueTestSupport.h"
#include "RezaVadiz.h"
#include "TimeService.h"
#include "VeskU_GlueGlobals.h"

namespace {

using transporttest::ScriptedReply;
const char* const kAnalytics = "/DeviceAnalyticsService/errors";

class ClientApi : public gluetest::GlueClient {
  protected:
    void SetUp() override {
        GlueClient::SetUp();
        ScriptedReply ok;
        ok.body = "thanks";
        server.Script(kAnalytics, ok);
    }
    std::vector<transporttest::RecordedRequest> uploads() { return server.requestsTo(kAnalytics); }
};

}  // namespace

TEST_F(ClientApi, AddressesOfTheLocalUserComeLowerCased) {
    StartGlue();
    SignIn("Ann.Reader@Example.COM");
    SetKey("adobeEmail", "Adobe.ID@Example.ORG");
    QZClient::AccountInfo info;
    ASSERT_EQ(VeskCC_GetLocalUserInfo(info), kReturnCode_OK);
    EXPECT_EQ(info.getEmail(), "ann.reader@example.com");
    EXPECT_EQ(info.getAdobeEmail(), "adobe.id@example.org");
    EXPECT_EQ(Key("email"), "Ann.Reader@Example.COM");  // only the record in memory changes

    // A read that fails: the store's key/value table is gone. The addresses that the record
    // holds still come back lower-cased, and absent ones are made empty.
    {
        QZInternal::DataStore::DataStoreAutoTransaction store(false);
        ASSERT_FALSE(
            store->execute("ALTER TABLE qz_internal_key_value_table RENAME TO moved").failed());
    }
    QZClient::AccountInfo failed;
    failed.m_values["email"] = "KEPT@Example.NET";
    EXPECT_TRUE(VeskCC_GetLocalUserInfo(failed).failed());
    EXPECT_EQ(failed.getEmail(), "kept@example.net");
    EXPECT_EQ(failed.m_values.count("adobeEmail"), 1u);
    EXPECT_EQ(failed.getAdobeEmail(), "");
}

TEST_F(ClientApi, NoDelayedRecordsNoDispatch) {
    StartGlue();
    QZClient_Analytics::LogErrorAndSendAnalytics("GLUE", QZUtil::kLogLevel_Error, "C", "A",
                                                 __FILE__, __LINE__, __func__, "queued");
    VeskCC_LogDelayedAnalytics();
    EXPECT_TRUE(uploads().empty());
    EXPECT_EQ(gluetest::StoredAnalytics().size(), 1u);  // still waiting
}

TEST_F(ClientApi, DelayedRecordsAreRecordedInOrderThenSent) {
    // Kept before the client exists, as the configuration reader does.
    VeskCC_DelayedAnalyticsWithFormat("GLUE", "first", "Config.cpp", 12, "ParseConfig", "one %d",
                                      1);
    VeskCC_DelayedAnalyticsWithFormat("CAT", "second", nullptr, 0, nullptr, "%s", "100%s sure");
    VeskCC_DelayedAnalyticsWithFormat("CAT", "third", "x.cpp", -4, "f", "three");
    StartGlue();
    VeskCC_LogDelayedAnalytics();
    auto sent = uploads();
    ASSERT_EQ(sent.size(), 1u);
    const std::string& body = sent[0].body;
    size_t one = body.find("\"data\":\"one 1\"");
    size_t two = body.find("\"data\":\"100%s sure\"");  // not expanded a second time
    size_t three = body.find("\"data\":\"three\"");
    ASSERT_NE(one, std::string::npos) << body;
    ASSERT_NE(two, std::string::npos) << body;
    ASSERT_NE(three, std::string::npos) << body;
    EXPECT_LT(one, two);
    EXPECT_LT(two, three);
    EXPECT_NE(body.find("file:\\\"Config.cpp\\\" line:12"), std::string::npos) << body;
    EXPECT_NE(body.find("file:\\\"\\\" line:0"), std::string::npos) << body;
    EXPECT_TRUE(gluetest::StoredAnalytics().empty());  // the service took them
    std::string log = ClientLog();
    EXPECT_NE(log.find("Category:CAT, Action:second, Message:100%s sure"), std::string::npos);
    // The records are gone: a second call sends nothing.
    VeskCC_LogDelayedAnalytics();
    EXPECT_EQ(uploads().size(), 1u);
}

TEST_F(ClientApi, ASecondDispatchWhileOneRunsGives1011) {
    StartGlue();
    // The first upload is held far longer than the bound below, so a second dispatch that
    // waited for it cannot pass for one that answered at once, however slow the machine.
    ScriptedReply slow;
    slow.delayMs = 10000;
    server.Script(kAnalytics, slow);
    QZClient_Analytics::LogErrorAndSendAnalytics("GLUE", QZUtil::kLogLevel_Error, "C", "A",
                                                 __FILE__, __LINE__, __func__, "event");
    auto first = std::async(std::launch::async,
                            [] { return VeskCC_DoAnalyticsDispatchIfNotAlreadyRunning(); });
    ASSERT_TRUE(server.WaitForRequests(1, 60000));  // the double holds the first upload
    auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(VeskCC_DoAnalyticsDispatchIfNotAlreadyRunning(),
              kReturnCode_PendingOperationException);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
    EXPECT_EQ(first.get(), kReturnCode_OK);
    EXPECT_EQ(uploads().size(), 1u);
    EXPECT_FALSE(
        VeskU_AutoRunningExclusiveThreadsList::IsInList("clientAnalyticsDispatchThreadID"));
    EXPECT_EQ(VeskCC_DoAnalyticsDispatchIfNotAlreadyRunning(), kReturnCode_OK);  // nothing queued
    EXPECT_EQ(uploads().size(), 1u);
}

TEST_F(ClientApi, AnalyticsFieldsAsRecorded) {
    gluetest::MakeReaderBundle("Reader");  // version 2.5.1, build 123
    g_strPartnerCode = "PARTNER-7";
    StartGlue();
    SignIn("Mixed.Case@Example.COM");
    SetKey("uniqueId", "unique-42");
    VeskCC_InitializeClientAnalytics();
    QZClient_Analytics::LogErrorAndSendAnalytics("GLUE", QZUtil::kLogLevel_Error, "C", "A",
                                                 __FILE__, __LINE__, __func__, "event");
    EXPECT_EQ(VeskCC_DoAnalyticsDispatchIfNotAlreadyRunning(), kReturnCode_OK);
    auto sent = uploads();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body.find("{\"ID\":\"unique-42\", \"email\":\"mixed.case@example.com\", "
                                "\"appVersion\":\"2.5.1fc123\", \"partnerCode\":\"PARTNER-7\" "),
              0u)
        << sent[0].body;

    // A local user that cannot be read leaves the fields as they were.
    {
        QZInternal::DataStore::DataStoreAutoTransaction store(false);
        ASSERT_FALSE(
            store->execute("ALTER TABLE qz_internal_key_value_table RENAME TO moved").failed());
    }
    g_strPartnerCode = "changed";
    VeskCC_InitializeClientAnalytics();
    QZUtil::AutoScopedCriticalSection hold(
        QZClient_Analytics::ClientAnalytics::m_CACriticalSection);
    EXPECT_EQ(QZClient_Analytics::ClientAnalytics::m_partnerCode, "PARTNER-7");
    EXPECT_EQ(QZClient_Analytics::ClientAnalytics::m_email, "mixed.case@example.com");
}

TEST_F(ClientApi, PendingCategoriesTimeTransportAndStatus) {
    EXPECT_EQ(VeskCC_GetDefaultProxy(), nullptr);  // no client started yet
    StartGlue();
    EXPECT_NE(VeskCC_GetDefaultProxy(), nullptr);
    EXPECT_EQ(VeskCC_GetDefaultProxy(), client().GetDefaultProxy());
    EXPECT_FALSE(VeskCC_HasPendingCategoriesToSynchronize());
    VeskCC_AddPendingCategoryToSync(QZClient::DS_BOOKMARK);
    VeskCC_AddPendingCategoryToSync(QZClient::DS_LIST);
    EXPECT_TRUE(VeskCC_HasPendingCategoriesToSynchronize());
    EXPECT_EQ(client().GetAndClearPendingCategoriesToSync(),
              static_cast<unsigned int>(QZClient::DS_BOOKMARK | QZClient::DS_LIST));
    EXPECT_FALSE(VeskCC_HasPendingCategoriesToSynchronize());
    long long before = ::time(nullptr);
    long long now = VeskCC_GetCurrentTime();
    EXPECT_EQ(now, QZClient::TimeService::GetInstance()->GetTime());
    EXPECT_LE(std::llabs(now - before), 120);
    QZClient::SyncStatusInfo status = VeskU_GetSyncStatus();
    EXPECT_TRUE(status.tables.empty());
    VeskCC_CommitCache();
}
