// One sync round: its refusals, its failures that keep the anchors, and continuation.
#include <gtest/gtest.h>

#include "SyncErrorTracker.h"
#include "SyncPayloads.h"
#include "SyncTestSupport.h"

namespace {

using synctest::Fault;
using synctest::SyncFixture;

// The tests compare a round's result, the service state and the stored anchors. A completed or
// refused round leaves the service READY; a round whose exchange failed leaves it SYNCING, and the
// next one starts its request again from the old anchors.
class SyncRoundTest : public SyncFixture {
  protected:
    std::string BookmarkAnchor() { return Internal("SyncService_lastSync_BookMarkV1"); }
};

TEST_F(SyncRoundTest, WithTheNetworkStoppedNothingHappens) {
    Edit("BookMarkV1", "b1", {{"ean", "9780000000001"}});
    // The stop comes before the round, so the round is refused before a request is made. The state
    // stays READY, unlike after an exchange that failed.
    client().StopNetworkActivity();
    ReturnCode rc = Round(QZClient::DS_BOOKMARK);
    EXPECT_EQ(rc, kReturnCode_DownloadCanceled);
    EXPECT_EQ(rc.GetInfo(), "NetworkStopEvent was set");
    EXPECT_EQ(model.RequestCount(), 0u);
    EXPECT_EQ(service().GetState(), QZClient::SYNCSTATE_READY);
    EXPECT_NE(ClientLog().find("sync not started due to NetworkStopEvent being set"),
              std::string::npos);
}

TEST_F(SyncRoundTest, NothingToSendCompletes) {
    // Neither datastore is synchronised. For the caller of a round this is a success, not an
    // error, and no datastore is left marked as taking part.
    EXPECT_EQ(Round(QZClient::DS_ADDRESSBOOK | QZClient::DS_LENDREQUEST), kReturnCode_OK);
    EXPECT_EQ(model.RequestCount(), 0u);
    EXPECT_EQ(service().GetState(), QZClient::SYNCSTATE_READY);
    EXPECT_EQ(service().ParticipationMask(), 0u);
    EXPECT_NE(ClientLog().find("No categories to sync, aborting sync request."), std::string::npos);
}

// Every failure of the exchange leaves the anchors, and the next round sends the same changes.
TEST_F(SyncRoundTest, AFailedExchangeKeepsTheAnchorsAndTheChanges) {
    struct Case {
        Fault fault;
        // kReturnCode_OK stands for "no particular code" here: the loop then asks only that the
        // round failed.
        QZReturnCode result;
    };
    const Case cases[] = {
        {Fault::kEmptyPayload, kReturnCode_IllegalArgumentException},
        {Fault::kMalformedPayload, kReturnCode_IllegalArgumentException},
        {Fault::kStatus500, kReturnCode_HTTP5xxServerErrorException},
        {Fault::kHtmlPage, kWebserviceError_SERVER_ERROR},
        {Fault::kDrop, kReturnCode_OK},  // any failure of the transport
        {Fault::kDropAfterApply, kReturnCode_OK},
    };
    // A clean round first gives the category a real anchor, so that an unchanged anchor after a
    // failure means something.
    ASSERT_EQ(Round(QZClient::DS_BOOKMARK), kReturnCode_OK);
    std::string anchor = BookmarkAnchor();
    // The row is edited once, before all the faults. Each failed round must leave it due, so every
    // request in the loop carries the same ADD.
    Edit("BookMarkV1", "b1", {{"ean", "9780000000001"}, {"pageNumber", "4"}});
    // Request stamps are whole seconds: the failed round's differs from the completed one's.
    StartOfSecond();
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.fault));
        model.QueueFault(c.fault);
        size_t before = model.RequestCount();
        ReturnCode rc = Round(QZClient::DS_BOOKMARK);
        EXPECT_TRUE(rc.failed());
        if (c.result != kReturnCode_OK) {
            EXPECT_EQ(rc, c.result);
        }
        // The state stays SYNCING after a failure, and that is what lets the following round log
        // that it restarts the last request.
        EXPECT_EQ(service().GetState(), QZClient::SYNCSTATE_SYNCING);
        EXPECT_EQ(BookmarkAnchor(), anchor);
        // Exactly one request per round: a failed exchange is not repeated within the round but
        // left to the next one.
        ASSERT_EQ(model.RequestCount(), before + 1);
        EXPECT_EQ(synctest::ItemsOf(model.Requests().back()),
                  (std::vector<std::pair<std::string, int>>{{"b1", qzsync::ADD}}));
    }
    std::string log = ClientLog();
    EXPECT_NE(log.find("didn't get a usable Sync response from the Cloud"), std::string::npos);
    EXPECT_NE(log.find("problems sending Sync request to the server"), std::string::npos);
    EXPECT_NE(log.find("WARNING: Restarting last sync-request"), std::string::npos);
    // The model took the ADD once already (the cut after applying): the resent ADD is that object.
    ASSERT_EQ(Round(QZClient::DS_BOOKMARK), kReturnCode_OK);
    EXPECT_EQ(model.Objects(qzsync::BOOKMARK).size(), 1u);
    // The row takes the guid of the one object the model holds. A second object would mean that
    // the resent ADD had been applied as a new bookmark.
    EXPECT_EQ(Stored("BookMarkV1", "b1", "guid"), model.Objects(qzsync::BOOKMARK).begin()->first);
    EXPECT_NE(BookmarkAnchor(), anchor);
    EXPECT_EQ(service().GetState(), QZClient::SYNCSTATE_READY);
}

TEST_F(SyncRoundTest, ContinuationAsksForExactlyTheNamedCategories) {
    // Each category asks once for more, in the same reply, so one further request serves both: two
    // requests in all, not three.
    model.AskContinuation(qzsync::ANNOTATION, 1);
    model.AskContinuation(qzsync::LIST, 1);
    ASSERT_EQ(Round(QZClient::DS_ALL), kReturnCode_OK);
    auto requests = model.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(synctest::CategoriesOf(requests[1]),
              (std::vector<int>{qzsync::ANNOTATION, qzsync::LIST}));
    for (const qzsync::SyncCategory& category : requests[1].category()) {
        EXPECT_TRUE(category.continuationrequired());
        // The continuation goes on from the anchor the first reply brought, so it must already be
        // above zero even though the round has not ended.
        EXPECT_GT(category.lastanchor(), 0);
    }
    // Local changes and error acks went up with the first request; a continuation only fetches.
    EXPECT_EQ(requests[1].items_size(), 0);
    // LIST is the last category answered in the second request, so its anchor equals the model's
    // clock.
    EXPECT_EQ(requests[1].erroracks_size(), 0);
    // Both replies' anchors are committed.
    EXPECT_EQ(Internal("SyncService_lastSync_ListSyncV1"), std::to_string(model.Clock()));
}

TEST_F(SyncRoundTest, ContinuationStopsAtTheCap) {
    // The limit is static and so holds for every service in the process; it is set back at the end
    // of the test.
    QZInternal::SyncService::SetContinuationPassLimit(3);
    model.AskContinuation(qzsync::LIST, 1000);
    EXPECT_EQ(Round(QZClient::DS_LIST), kReturnCode_OK);
    // The limit counts continuations, not requests: the first request and 3 passes make 4.
    // Reaching it ends the round normally, with the last anchor stored.
    EXPECT_EQ(model.RequestCount(), 4u);
    EXPECT_EQ(service().GetState(), QZClient::SYNCSTATE_READY);
    EXPECT_EQ(Internal("SyncService_lastSync_ListSyncV1"), std::to_string(model.Clock()));
    EXPECT_NE(ClientLog().find("giving up after 3 continuation passes"), std::string::npos);
    // The next round goes on from there.
    EXPECT_EQ(Round(QZClient::DS_LIST), kReturnCode_OK);
    // The count starts anew with each round, so the model, still asking for more, gets another 4
    // requests.
    EXPECT_EQ(model.RequestCount(), 8u);
    // Only EXPECT checks are used above, so a failed one does not leave the test before this line
    // and the low limit does not reach other tests.
    QZInternal::SyncService::SetContinuationPassLimit(1000);
}

// A category the service resets drops its tables once, with the first reply of the next round:
// the objects that reply brought stay when the round continues.
TEST_F(SyncRoundTest, ACategoryStartingOverKeepsWhatItsFirstReplyBrought) {
    Edit("AnnotationV1", "old", {{"ean", "1"}, {"note", "before"}, {"guid", "g-old"}});
    model.editReply = [](const qzsync::SyncRequestV1&, qzsync::SyncResponseV1& reply) {
        // The error sits on the category, not on an item. The round still completes, and the reset
        // only takes effect with the next one.
        reply.mutable_category(0)->mutable_error()->set_errorcode("SI0029");
    };
    ASSERT_EQ(Round(QZClient::DS_ANNOTATION), kReturnCode_OK);
    // Two continuations after the first request make three replies, and each adds one note: g-1,
    // g-2 and g-3.
    model.AskContinuation(qzsync::ANNOTATION, 2);
    int pass = 0;
    model.editReply = [&pass](const qzsync::SyncRequestV1&, qzsync::SyncResponseV1& reply) {
        std::string guid = "g-" + std::to_string(++pass);
        qzsync::AnnotationV1 note = synctest::NotePayload("1", "pass " + guid, "0");
        *reply.add_items() = synctest::MakeItem(qzsync::ANNOTATION, qzsync::ADD, guid, "", &note);
    };
    StartOfSecond();  // "old" then counts as stored before the request
    ASSERT_EQ(Round(QZClient::DS_ANNOTATION), kReturnCode_OK);
    EXPECT_EQ(pass, 3);
    // Request 1 is the first of the second round. It starts from nothing although the category had
    // been answered before, because the reset discards that progress.
    EXPECT_TRUE(model.Requests()[1].category(0).initialsync());
    // "g-old" is gone and all three new notes are there. If every reply dropped the tables again,
    // only "g-3" would be left.
    EXPECT_EQ(Query("SELECT guid FROM AnnotationV1 ORDER BY guid"),
              (std::vector<std::string>{"g-1", "g-2", "g-3"}));
}

// A reply past the bounds of entries or bytes is refused as malformed: nothing of it is applied
// and the anchors stay, as for any unusable reply.
TEST_F(SyncRoundTest, AReplyPastItsBoundsIsRefusedAsMalformed) {
    ASSERT_EQ(Round(QZClient::DS_ANNOTATION), kReturnCode_OK);
    const std::string anchor = Internal("SyncService_lastSync_AnnotationV1");
    // The limits are static too, so the defaults are kept here and put back before the final
    // round.
    const QZInternal::SyncService::ReplyLimits defaults = QZInternal::SyncService::GetReplyLimits();
    struct Case {
        const char* name;
        int notes;
        size_t textBytes;
        QZInternal::SyncService::ReplyLimits limits;
    };
    QZInternal::SyncService::ReplyLimits fewBytes = defaults;
    // The bound is 65536 bytes. The second case sends 4 notes of 32768 characters, 131072 in all,
    // so it is well past the bound in size with only a few entries.
    fewBytes.maxBytes = 64u << 10;
    const Case cases[] = {
        // The default bound, one note past it (categories and acknowledgements count too).
        {"many notes", static_cast<int>(defaults.maxEntries), 1, defaults},
        {"many bytes", 4, 32u << 10, fewBytes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QZInternal::SyncService::SetReplyLimits(c.limits);
        model.editReply = [&c](const qzsync::SyncRequestV1&, qzsync::SyncResponseV1& reply) {
            const qzsync::AnnotationV1 note =
                synctest::NotePayload("1", std::string(c.textBytes, 'n'), "0");
            for (int i = 0; i < c.notes; ++i) {
                *reply.add_items() = synctest::MakeItem(qzsync::ANNOTATION, qzsync::ADD,
                                                        "g-" + std::to_string(i), "", &note);
            }
        };
        ReturnCode rc = Round(QZClient::DS_ANNOTATION);
        EXPECT_EQ(rc, kReturnCode_IllegalArgumentException);
        EXPECT_EQ(rc.GetInfo(), "malformed Sync response");
        // The table stays empty, so the reply is refused as a whole before its first note is
        // stored, not cut off at the bound.
        EXPECT_EQ(Query("SELECT guid FROM AnnotationV1"), std::vector<std::string>{});
        EXPECT_EQ(Internal("SyncService_lastSync_AnnotationV1"), anchor);
        EXPECT_EQ(service().GetState(), QZClient::SYNCSTATE_SYNCING);
    }
    // The 20000 in the text is the default bound: 20000 notes alone would not exceed it, but the
    // annotation category in the same reply counts as one more.
    EXPECT_NE(ClientLog().find("Sync response refused: more than 20000 categories"),
              std::string::npos);
    EXPECT_NE(ClientLog().find("Sync response refused: "), std::string::npos);
    // Within the bounds the same kind of reply is applied.
    QZInternal::SyncService::SetReplyLimits(defaults);
    model.editReply = [](const qzsync::SyncRequestV1&, qzsync::SyncResponseV1& reply) {
        const qzsync::AnnotationV1 note = synctest::NotePayload("1", "kept", "0");
        *reply.add_items() = synctest::MakeItem(qzsync::ANNOTATION, qzsync::ADD, "g-1", "", &note);
    };
    ASSERT_EQ(Round(QZClient::DS_ANNOTATION), kReturnCode_OK);
    EXPECT_EQ(Query("SELECT guid FROM AnnotationV1"), std::vector<std::string>{"g-1"});
}

TEST_F(SyncRoundTest, AStoppingCallbackFailsTheRound) {
    Edit("BookMarkV1", "b1", {{"ean", "9780000000001"}});
    // The callback asks to stop at its first progress report, while the round is still under way.
    callback.stopAtReport = 1;
    ReturnCode rc = Round(QZClient::DS_BOOKMARK);
    EXPECT_TRUE(rc.failed());
    // The file was new and no round has completed, so there is no anchor row at all; a "0" would
    // mean that a round had already stored its anchors.
    EXPECT_EQ(Internal("SyncService_lastSync_BookMarkV1"), "<none>");
}

}  // namespace
