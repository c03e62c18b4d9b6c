// The client's synchronisation requests with the sync stand-in, the log upload and the
// product page against the service double.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "ClientTestSupport.h"
#include "Librarian.h"
#include "StandIns.h"
#include "TestSupport.h"
#include "envelope/envelope.pb.h"

namespace {

using transporttest::HttpServiceDouble;
using transporttest::RecordingCallback;
using transporttest::ScriptedReply;

// Waits for the condition up to a deadline that only a hang reaches, however loaded the machine.
template <typename Condition>
bool WaitUntil(Condition condition) {
    // The steady clock keeps the deadline true even if the machine's wall clock is set while a
    // test waits.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The condition is asked once more after the loop, so one that came true during the last sleep
    // still counts. It must therefore be cheap and free of side effects, since it runs many times.
    // Callers here ignore the result: after a timeout, the expectation that follows fails and
    // shows the actual values.
    return condition();
}

// Tests in this class begin with a started client. The service double plays both the log upload
// host and the portal, so one server records the requests for either.
class ClientRequestsTest : public transporttest::ClientFixture {
  protected:
    void SetUp() override {
        ClientFixture::SetUp();
        settings.values.logUploadBaseUrl = server.baseUrl();
        settings.values.portalBaseUrl = server.baseUrl();
        // The addresses are applied before Start(), so the client comes up with both already
        // pointing at the double.
        settings.apply();
        Start();
    }
    // A member rather than a local of the test body, so it still exists while the fixture's
    // tear-down runs and a late callback would have a live object to reach.
    RecordingCallback callback;
};

// With no pending bit there is nothing to hand to the sync thread, so the callback is checked
// straight after the call, without a wait.
TEST_F(ClientRequestsTest, NothingPendingCompletesAtOnce) {
    EXPECT_EQ(client().SyncPendingCategories(callback), kReturnCode_OK);
    EXPECT_EQ(callback.completions(), (std::vector<QZReturnCode>{kReturnCode_OK}));
    EXPECT_TRUE(standin::QueuedMasks().empty());
}

// The pending bits come from a server reply, not from a direct call: two notifications ride on the
// answer to a Ping, and the next SyncPendingCategories turns them into one request.
TEST_F(ClientRequestsTest, NotifiedCategoriesAreQueuedTogether) {
    envelope::EnvelopeResponseV1 reply;
    for (auto category : {notification::SYNC_BO, notification::LIST}) {
        notification::notificationV1* note = reply.mutable_notifications()->add_notifications();
        note->set_category(category);
        note->set_time(1);
    }
    server.ScriptCommand("Ping", reply);
    std::string response;
    ASSERT_EQ(client().SendToCloud("Ping", 1, "", response, false, false, QZClient::CallbackBase()),
              kReturnCode_OK);
    EXPECT_EQ(client().SyncPendingCategories(callback), kReturnCode_OK);
    // One mask holds both categories: 514 is 512 + 2, where 512 is the bit of DS_LIST. Two entries
    // here would mean that each category had been queued by itself.
    EXPECT_EQ(standin::QueuedMasks(), (std::vector<unsigned int>{514}));
    EXPECT_FALSE(client().HasPendingCategoriesToSync());
    ASSERT_TRUE(standin::WaitForRuns(1, 60000));
    WaitUntil([&] { return !callback.completions().empty(); });
    EXPECT_EQ(callback.completions(), (std::vector<QZReturnCode>{kReturnCode_OK}));
}

// Each request gets its own recorder, so a completion delivered to the wrong caller would show up
// as one too many here and one missing there.
TEST_F(ClientRequestsTest, EachRequestAsksForItsCategories) {
    RecordingCallback all, scheduled, metadata, library;
    client().AddPendingCategoryToSync(QZClient::DS_ANNOTATION);
    EXPECT_EQ(client().SyncAll(all), kReturnCode_OK);
    // SyncAll asks for 1023, which covers the annotation bit added above, so nothing is left
    // pending once it has returned.
    EXPECT_FALSE(client().HasPendingCategoriesToSync());
    EXPECT_EQ(client().SyncScheduled(scheduled), kReturnCode_OK);
    EXPECT_EQ(client().SyncMetadata(metadata), kReturnCode_OK);
    EXPECT_EQ(client().SyncLibrary(library), kReturnCode_OK);
    // The masks stand in the order of the calls: 1023 for SyncAll and SyncScheduled, 7 for
    // SyncMetadata, 128 for SyncLibrary. 1023 is the ten lowest bits together.
    EXPECT_EQ(standin::QueuedMasks(), (std::vector<unsigned int>{1023, 1023, 7, 128}));
    EXPECT_EQ(standin::AdvanceCalls(), 1);
    // Waiting for the last request is enough as long as requests complete in the order in which
    // they were queued; the loop below then checks all four.
    WaitUntil([&] { return !library.completions().empty(); });
    for (RecordingCallback* c : {&all, &scheduled, &metadata, &library}) {
        EXPECT_EQ(c->completions(), (std::vector<QZReturnCode>{kReturnCode_OK}));
    }
}

TEST_F(ClientRequestsTest, SynchronizeReturnsTheSyncThreadsOutcome) {
    standin::SetSyncResult(kReturnCode_HTTP5xxServerErrorException);
    // The delay makes the run outlast the call that queues it, so a Synchronize that returned
    // without waiting could not have this outcome yet.
    standin::SetSyncDelayMs(200);
    client().AddPendingCategoryToSync(QZClient::DS_LIST);
    EXPECT_EQ(client().Synchronize(callback, 7), kReturnCode_HTTP5xxServerErrorException);
    // The caller's callback has the outcome before the caller wakes.
    EXPECT_EQ(callback.completions(),
              (std::vector<QZReturnCode>{kReturnCode_HTTP5xxServerErrorException}));
    EXPECT_EQ(standin::RunMasks(), (std::vector<unsigned int>{7}));
    // The pending bit, 512, is not part of mask 7 and the run failed, so it must still be there.
    // The later successful run with 1023 covers the bit and clears it.
    EXPECT_TRUE(client().HasPendingCategoriesToSync());

    standin::SetSyncResult(kReturnCode_OK);
    // A fresh recorder keeps the second outcome apart, because completions add up over the life of
    // a recorder.
    RecordingCallback second;
    EXPECT_EQ(client().Synchronize(second, 1023), kReturnCode_OK);
    EXPECT_FALSE(client().HasPendingCategoriesToSync());
    EXPECT_EQ(second.completions(), (std::vector<QZReturnCode>{kReturnCode_OK}));
}

// Here the request fails before any run starts, so the error has to reach the caller as the return
// value and the callback exactly once, from the blocking and the asynchronous call alike.
TEST_F(ClientRequestsTest, AQueueFailureIsReportedOnce) {
    standin::SetQueueResult(kReturnCode_DataStoreException);
    EXPECT_EQ(client().Synchronize(callback, 7), kReturnCode_DataStoreException);
    EXPECT_EQ(callback.completions(), (std::vector<QZReturnCode>{kReturnCode_DataStoreException}));
    // Read before the second request, so this is the single state change of the first failure.
    EXPECT_EQ(standin::States(),
              (std::vector<QZClient::SyncState>{QZClient::SYNCSTATE_SYNCFAILED}));
    RecordingCallback async;
    EXPECT_EQ(client().SyncLibrary(async), kReturnCode_DataStoreException);
    EXPECT_EQ(async.completions(), (std::vector<QZReturnCode>{kReturnCode_DataStoreException}));
}

TEST_F(ClientRequestsTest, ShutdownEndsAWaitingSynchronize) {
    // The run lasts far longer than the bound below, so a caller left waiting for it cannot
    // pass for one that the shutdown woke, however slow the machine.
    standin::SetSyncDelayMs(12000);
    // Synchronize blocks its caller, so it runs on a thread of its own while the test body drives
    // the shutdown.
    auto waiting =
        std::async(std::launch::async, [&] { return client().Synchronize(callback, 7); });
    // The sync thread is running the request when the client shuts down.
    ASSERT_TRUE(standin::WaitForStart(60000));
    ASSERT_EQ(standin::QueuedMasks().size(), 1u);
    // While the caller waits, the client holds one wrapper for its request. The last check of this
    // test expects the count to be back at zero.
    EXPECT_EQ(client().HeldSyncWrappers(), 1u);
    // Taken before the stopper starts, so the bound of 6 seconds covers the whole way from the
    // shutdown to the caller's wake-up; the run itself takes 12.
    auto stopping = std::chrono::steady_clock::now();
    // Stop() gets its own thread because it may last as long as the run does, and the time at
    // which the waiting caller wakes must be measured meanwhile.
    std::thread stopper([&] { Stop(); });
    ReturnCode rc = waiting.get();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(6));
    EXPECT_EQ(rc, kReturnCode_PendingOperationException);
    EXPECT_EQ(rc.GetInfo(), "Client shutting down...");
    stopper.join();
    // The sync thread finished the request after the caller had gone: nobody was called.
    EXPECT_EQ(standin::RunMasks(), (std::vector<unsigned int>{7}));
    EXPECT_TRUE(callback.completions().empty());
    // Nothing refers to the abandoned wrapper once the service has ended: it is dropped.
    // (Before, it was kept for the life of the process.)
    EXPECT_EQ(client().HeldSyncWrappers(), 0u);
}

TEST_F(ClientRequestsTest, AFullSyncEmptiesTheStoreFirst) {
    {
        // The inner scope lets go of the store before the client is called, and the commit makes
        // sure there is a row for the reset to remove.
        QZInternal::Librarian::LibrarianAutoLockAndTransaction store(true, true);
        store.getLib()["Shelf"]["a"]["name"] = std::string("x");
        store.getLib().commit(true);
    }
    EXPECT_EQ(client().ResetAndSynchronize(callback, false), kReturnCode_OK);
    EXPECT_EQ(standin::SynchronizeMasks(), (std::vector<unsigned int>{128}));
    EXPECT_EQ(callback.completions(), (std::vector<QZReturnCode>{kReturnCode_OK}));
    {
        QZInternal::Librarian::LibrarianAutoLockAndTransaction store(true, false);
        EXPECT_TRUE(store.getLib().getAll("Shelf", "qz_uid").empty());
    }
    // The reset empties the content but keeps the client's own keys, so the source identifier
    // survives.
    EXPECT_EQ(Key("sourceId"), "source-A");

    standin::SetSyncResult(kReturnCode_HTTP5xxServerErrorException);
    ReturnCode rc = client().ResetAndSynchronize(callback, true);
    EXPECT_EQ(rc, kReturnCode_HTTP5xxServerErrorException);
    // A failed run keeps its return code, while the info text says which operation it belonged to.
    EXPECT_EQ(rc.GetInfo(), "attempting to perform Full Sync");
    EXPECT_EQ(standin::SynchronizeMasks(), (std::vector<unsigned int>{128, 1023}));
    EXPECT_EQ(standin::States().back(), QZClient::SYNCSTATE_SYNCFAILED);
}

TEST_F(ClientRequestsTest, SyncLiteNeverCallsBack) {
    EXPECT_EQ(client().SyncLite(callback), kReturnCode_OK);
    // There is no event to wait for when nothing should happen; the short sleep gives a stray
    // callback the time to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(callback.completions().empty());
    EXPECT_TRUE(standin::QueuedMasks().empty());
}

TEST_F(ClientRequestsTest, TheLogGoesUpInAKnockAndAnUpload) {
    SetKey("deviceId", "77");
    SetKey("deviceAuthToken", "dtok");
    // One scripted reply answers all four requests of this test, since knock and upload go to the
    // same path.
    server.Script("/qzcloud/RESTUpload", ScriptedReply());
    EXPECT_EQ(client().LogToCloud("line one\nline two"), kReturnCode_OK);
    auto requests = server.requestsTo("/qzcloud/RESTUpload");
    // One LogToCloud makes two requests: first the knock, which announces the log in form fields,
    // then the upload, which has the text as its raw body and its fields in the query.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].formFields,
              (std::map<std::string, std::string>{{"COUNT", "1"},
                                                  {"HDR_BUILD_INFO", "2.5.0"},
                                                  {"HDR_DEVICE_ID", "77"},
                                                  {"HDR_DEVICE_TOKEN", "dtok"},
                                                  {"HDR_TYPE", "LOG"}}));
    EXPECT_EQ(requests[1].body, "line one\nline two");
    EXPECT_EQ(requests[1].queryFields,
              (std::map<std::string, std::string>{
                  {"HDR_BUILD_INFO", "2.5.0"}, {"HDR_DEVICE_ID", "77"}, {"TOKEN", ""}}));

    // An empty text: the upload's fields form its body.
    EXPECT_EQ(client().LogToCloud(""), kReturnCode_OK);
    requests = server.requestsTo("/qzcloud/RESTUpload");
    // The recorded requests add up: 0 and 1 belong to the first call, 2 is the second knock and 3
    // the second upload.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[3].formFields,
              (std::map<std::string, std::string>{
                  {"HDR_BUILD_INFO", "2.5.0"}, {"HDR_DEVICE_ID", "77"}, {"TOKEN", ""}}));
}

TEST_F(ClientRequestsTest, AFailedKnockStopsTheUpload) {
    ScriptedReply refused;
    refused.status = 500;
    server.Script("/qzcloud/RESTUpload", refused);
    EXPECT_EQ(client().LogToCloud("text"), kReturnCode_HTTP5xxServerErrorException);
    // A single request means that the text was not sent after the refused knock.
    EXPECT_EQ(server.requestsTo("/qzcloud/RESTUpload").size(), 1u);
    EXPECT_NE(ClientLog().find("knock failed"), std::string::npos);
}

TEST_F(ClientRequestsTest, TheProductPageIsWrittenByteForByte) {
    std::string folderNow = qztest::MakeTempDir("cwd");
    // The client writes the page under a bare file name, so the working directory decides where it
    // lands. The change lasts for the process, which is why tests that look at this file move to a
    // new folder first.
    ASSERT_EQ(::chdir(folderNow.c_str()), 0);
    ScriptedReply page;
    // The length is given because the text holds a zero byte, at which a plain conversion would
    // stop. The literal has 21 + 2 + 9 + 2 + 10 + 1 = 45 bytes, and 46 takes in its closing zero
    // as well. The carriage return, the zero and 0xff would each reveal a text-mode or
    // string-based write.
    page.body = std::string("<?xml version=\"1.0\"?>\r\n<Product>\0\xff</Product>\n", 46);
    server.Script("/communityportal/ServiceRequest.aspx", page);
    EXPECT_EQ(client().DownloadProductInfo("978&x y"), kReturnCode_OK);
    EXPECT_EQ(qztest::ReadFile(folderNow + "/ProductInfoResponse.xml"), page.body);
    auto requests = server.requestsTo("/communityportal/ServiceRequest.aspx");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    // The ampersand and the space in the ean must arrive inside one field; unescaped, the
    // ampersand would split the query there.
    EXPECT_EQ(requests[0].queryFields,
              (std::map<std::string, std::string>{{"page", "Product"},
                                                  {"uiAction", "GetProductData"},
                                                  {"pt", "BK"},
                                                  {"ean", "978&x y"},
                                                  {"qzOutput", "2"},
                                                  {"schema", "1"}}));
    EXPECT_EQ(requests[0].body, "");
}

TEST_F(ClientRequestsTest, AFailingProductCallKeepsTheOldFile) {
    std::string folderNow = qztest::MakeTempDir("cwd");
    ASSERT_EQ(::chdir(folderNow.c_str()), 0);
    qztest::WriteFile("ProductInfoResponse.xml", "old page");
    ScriptedReply broken;
    broken.status = 500;
    server.Script("/communityportal/ServiceRequest.aspx", broken);
    EXPECT_EQ(client().DownloadProductInfo("9780000000001"),
              kReturnCode_HTTP5xxServerErrorException);
    // The old page survives because a failing reply must not touch the file.
    EXPECT_EQ(qztest::ReadFile("ProductInfoResponse.xml"), "old page");
    EXPECT_NE(ClientLog().find("can't contact server, err:"), std::string::npos);

    // A name that cannot be replaced (a folder stands there): 1023, and it stays.
    std::string other = qztest::MakeTempDir("cwd");
    ASSERT_EQ(::chdir(other.c_str()), 0);
    ::mkdir("ProductInfoResponse.xml", 0777);
    // The server answers properly this time, so the error can come only from putting the file in
    // place.
    server.Script("/communityportal/ServiceRequest.aspx", ScriptedReply());
    ReturnCode rc = client().DownloadProductInfo("9780000000001");
    EXPECT_EQ(rc, kReturnCode_GenericStdCError);
    EXPECT_EQ(rc.GetInfo(), "can't write to response-xml file [ProductInfoResponse.xml]");
    struct stat info;
    EXPECT_EQ(::stat("ProductInfoResponse.xml", &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
}

TEST_F(ClientRequestsTest, WithTheNetworkStoppedNoPageIsFetched) {
    client().StopNetworkActivity();
    ReturnCode rc = client().DownloadProductInfo("9780000000001");
    EXPECT_EQ(rc, kReturnCode_DownloadCanceled);
    EXPECT_EQ(rc.GetInfo(), "NetworkStopEvent was set");
    // The request is refused before it leaves the client: the double saw nothing on any path.
    EXPECT_TRUE(server.requests().empty());
}

// Without a start-up in this process: no events (network use counts as stopped) and no
// transport.
TEST(ClientWithoutStartUp, NoPageAndNoUpload) {
    // The default proxy belongs to the whole process, so a test that ran earlier may have
    // installed it, and the state wanted here can then no longer be had.
    if (QZClient::ProxyFactory::GetInstance()->getDefaultProxy()) {
        GTEST_SKIP() << "the transport of this process is installed";
    }
    transporttest::StoreSession store;
    EXPECT_EQ(QZClient::Client::GetClient().DownloadProductInfo("9780000000001"),
              kReturnCode_DownloadCanceled);
    EXPECT_EQ(QZClient::Client::GetClient().LogToCloud("text"), kReturnCode_NotRegisteredException);
}

}  // namespace
