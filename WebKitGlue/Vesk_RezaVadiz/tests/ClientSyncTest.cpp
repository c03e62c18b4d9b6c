// Synchronisation requests of the host through the client and its real sync service, answered
// by the service model on the loopback double.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "GlueTestSupport.h"
#include "RezaVadiz.h"
#include "SyncTestSupport.h"

namespace {

class ClientSync : public gluetest::GlueClient {
  protected:
    // The base goes first, since it prepares the server. The handler is in place before a test
    // calls StartGlue(), so even the first round is answered by the model.
    void SetUp() override {
        GlueClient::SetUp();
        server.HandleCommand("sync", [this](const envelope::EnvelopeRequestV1& envelope) {
            return model.Answer(envelope);
        });
    }
    // Polls every 10 ms, because the pending round may complete after its call has returned. It
    // gives up after 60 seconds and answers false, so a lost completion fails the test instead of
    // hanging it.
    bool WaitForCompletion(const transporttest::RecordingCallback& callback) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (callback.completions().empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return !callback.completions().empty();
    }

    synctest::SyncModel model;
};

}  // namespace

TEST_F(ClientSync, SynchronizeSendsEveryCategoryAndWaits) {
    StartGlue();
    transporttest::RecordingCallback callback;
    ASSERT_EQ(VeskCC_Synchronize(callback), kReturnCode_OK);
    // Checked without polling: the call returns only once the round is over.
    ASSERT_EQ(model.RequestCount(), 1u);
    EXPECT_NE(VeskU_GetSyncStatus().time, 0);  // the stamp of the round that completed
    // The same categories as a round of every datastore run on the service directly.
    transporttest::RecordingCallback direct;
    ASSERT_EQ(QZInternal::SyncService::GetInstance()->Synchronize(direct, QZClient::DS_ALL, 0),
              kReturnCode_OK);
    ASSERT_EQ(model.RequestCount(), 2u);
    EXPECT_EQ(synctest::CategoriesOf(model.Requests()[0]),
              synctest::CategoriesOf(model.Requests()[1]));
    // Guards the comparison above, which two empty or equally reduced sets would also pass.
    EXPECT_GT(synctest::CategoriesOf(model.Requests()[0]).size(), 2u);
}

TEST_F(ClientSync, PendingCategoriesAreSentOnceAndCleared) {
    StartGlue();
    transporttest::RecordingCallback nothingPending;
    EXPECT_EQ(VeskCC_SynchronizePendingCategories(nothingPending), kReturnCode_OK);
    // With nothing pending the callback still completes with OK, so a host waiting for it is not
    // left hanging.
    EXPECT_EQ(nothingPending.completions(), std::vector<QZReturnCode>{kReturnCode_OK});
    EXPECT_EQ(model.RequestCount(), 0u);

    VeskCC_AddPendingCategoryToSync(QZClient::DS_BOOKMARK);
    VeskCC_AddPendingCategoryToSync(QZClient::DS_LIST);
    transporttest::RecordingCallback callback;
    EXPECT_EQ(VeskCC_SynchronizePendingCategories(callback), kReturnCode_OK);
    // The pending set is emptied by the time the call returns, before completion is awaited, so a
    // second call would not send the same categories again.
    EXPECT_FALSE(VeskCC_HasPendingCategoriesToSynchronize());
    ASSERT_TRUE(WaitForCompletion(callback));
    EXPECT_EQ(callback.completions(), std::vector<QZReturnCode>{kReturnCode_OK});
    ASSERT_EQ(model.RequestCount(), 1u);
    EXPECT_EQ(synctest::CategoriesOf(model.Requests()[0]).size(), 2u);
}
