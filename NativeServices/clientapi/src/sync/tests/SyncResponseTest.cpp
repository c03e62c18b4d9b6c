// Applying a reply: anchors, acknowledgements by guid or luid, archiving, deletions, refusals.
#include <gtest/gtest.h>

#include "SyncErrorTracker.h"
#include "SyncPayloads.h"
#include "SyncTestSupport.h"

namespace {

using synctest::SyncFixture;

class SyncResponseTest : public SyncFixture {
  protected:
    // Replaces the model's acknowledgements with the given ones.
    void AnswerAcks(const std::vector<qzsync::SyncAck>& acks) {
        // The acks are captured by value, because the lambda runs during a later Round, when the
        // caller's temporary vector no longer exists.
        model.editReply = [acks](const qzsync::SyncRequestV1&, qzsync::SyncResponseV1& reply) {
            reply.clear_acks();
            for (const qzsync::SyncAck& ack : acks) {
                *reply.add_acks() = ack;
            }
        };
    }
    // Builds one acknowledgement. An empty luid or guid leaves the field absent instead of setting
    // it to "", so a test can send an ack that names its row in one way only.
    static qzsync::SyncAck Ack(int status, int category, const std::string& luid,
                               const std::string& guid) {
        qzsync::SyncAck ack;
        ack.set_status(static_cast<qzsync::SyncStatus>(status));
        ack.set_categorytype(static_cast<qzsync::SyncCategoryType>(category));
        if (!luid.empty()) {
            ack.set_luid(luid);
        }
        if (!guid.empty()) {
            ack.set_guid(guid);
        }
        return ack;
    }
};

TEST_F(SyncResponseTest, AnchorsAreTakenAndACategoryWithoutOneIsSkipped) {
    model.editReply = [](const qzsync::SyncRequestV1&, qzsync::SyncResponseV1& reply) {
        for (qzsync::SyncCategory& category : *reply.mutable_category()) {
            if (category.categorytype() == qzsync::BOOKMARK) {
                // The category is still in the reply but has no anchor to store. It must be
                // skipped without failing the round or losing the annotation's anchor.
                category.clear_lastanchor();
            }
        }
        // This category was never requested and takes no part in synchronisation, so its 99 must
        // not end up as an anchor.
        qzsync::SyncCategory* lend = reply.add_category();
        lend->set_categorytype(qzsync::LENDREQUEST);
        lend->set_lastanchor(99);
    };
    ASSERT_EQ(Round(QZClient::DS_BOOKMARK | QZClient::DS_ANNOTATION), kReturnCode_OK);
    // The model gives each category the next tick in request order: ANNOTATION is answered first
    // and BOOKMARK second, so the annotation's anchor is one behind the clock.
    EXPECT_EQ(Internal("SyncService_lastSync_AnnotationV1"), std::to_string(model.Clock() - 1));
    EXPECT_EQ(Internal("SyncService_lastSync_BookMarkV1"), "0");
    EXPECT_EQ(Internal("SyncService_lastSync_LendRequest"), "0");
    std::string log = ClientLog();
    EXPECT_NE(log.find("Missing last anchor!"), std::string::npos);
    EXPECT_NE(log.find("Sync response lacks required fields"), std::string::npos);
}

TEST_F(SyncResponseTest, SuccessAcksStampTheirRowsByGuidOrByLuid) {
    Edit("BookMarkV1", "known", {{"ean", "1"}, {"guid", "g-known"}});
    Edit("BookMarkV1", "fresh", {{"ean", "2"}});
    Edit("BookMarkV1", "other", {{"ean", "3"}});
    // This row is known to the service and deleted below, so its ack confirms a deletion. The
    // linked note shows that the removal takes children along.
    Edit("BookMarkV1", "gone", {{"ean", "4"}, {"guid", "g-gone"}});
    Edit("AnnotationV1", "child", {{"note", "x"}});
    Link("BookMarkV1", "gone", "AnnotationV1", "child", "");
    Delete("BookMarkV1", "gone");
    // The ack names the luid of one row and the guid of another. The guid must win; matching by
    // luid first would give "other" a guid that belongs to "known".
    qzsync::SyncAck byGuid = Ack(qzsync::SUCCESS_STATUS, qzsync::BOOKMARK, "other", "g-known");
    byGuid.set_modtime(1700000000999LL);
    // The remaining acks cover a match by luid, which brings the new guid, one that fits no row
    // and is only logged, and a confirmed deletion. The conflict and delete statuses for "other"
    // are no success, so that row keeps its state and stays due.
    AnswerAcks({byGuid, Ack(qzsync::SUCCESS_STATUS, qzsync::BOOKMARK, "fresh", "g-fresh"),
                Ack(qzsync::SUCCESS_STATUS, qzsync::BOOKMARK, "nowhere", "g-nowhere"),
                Ack(qzsync::SUCCESS_STATUS, qzsync::BOOKMARK, "gone", "g-gone"),
                Ack(qzsync::CONFLICT_STATUS, qzsync::BOOKMARK, "other", ""),
                Ack(qzsync::DELETE_STATUS, qzsync::BOOKMARK, "other", "")});
    // An edit in the same second as the request counts as made after it. Without the wait the
    // acknowledged rows would go up again and the last check would fail.
    StartOfSecond();
    ASSERT_EQ(Round(QZClient::DS_BOOKMARK), kReturnCode_OK);
    // The row holding the guid is stamped, also when the ack names another luid.
    EXPECT_EQ(Stored("BookMarkV1", "known", "qz_server_modtime"), "1700000000999");
    EXPECT_EQ(Stored("BookMarkV1", "known", "guid"), "g-known");
    EXPECT_EQ(Stored("BookMarkV1", "other", "guid"), "<NULL>");
    EXPECT_EQ(Stored("BookMarkV1", "fresh", "guid"), "g-fresh");
    EXPECT_EQ(Stored("BookMarkV1", "gone", "qz_uid"), "<none>");
    EXPECT_EQ(Stored("AnnotationV1", "child", "qz_uid"), "<none>");
    EXPECT_NE(ClientLog().find("Couldn't find row for SYNC_ACK cat=0 luid=nowhere guid=g-nowhere"),
              std::string::npos);
    // The acknowledged rows do not go up again; "other" got no success and does.
    ASSERT_EQ(Round(QZClient::DS_BOOKMARK), kReturnCode_OK);
    EXPECT_EQ(synctest::ItemsOf(model.Requests().back()),
              (std::vector<std::pair<std::string, int>>{{"other", qzsync::ADD}}));
}

TEST_F(SyncResponseTest, ASuccessAckEndsAnArchivingRequest) {
    // Each pair is the state before and after the ack. Only 1 and 3 are open requests and move on
    // by one, to 2 and 4; 0, 2 and 4 must stay as they are.
    const std::pair<const char*, const char*> cases[] = {
        {"1", "2"}, {"3", "4"}, {"0", "0"}, {"2", "2"}, {"4", "4"}};
    std::vector<qzsync::SyncAck> acks;
    int n = 0;
    for (const auto& c : cases) {
        std::string uid = "s" + std::to_string(++n);
        Edit("LibraryItemStateV2", uid, {{"ean", uid}, {"qz_archivingState", c.first}});
        acks.push_back(Ack(qzsync::SUCCESS_STATUS, qzsync::LIBRARYOBJECT, uid, "g-" + uid));
    }
    AnswerAcks(acks);
    ASSERT_EQ(Round(QZClient::DS_LIBRARYOBJECT), kReturnCode_OK);
    // Starting the count again gives the same uids in the same order, so "s2", stored with "3", is
    // checked against "4".
    n = 0;
    for (const auto& c : cases) {
        std::string uid = "s" + std::to_string(++n);
        EXPECT_EQ(Stored("LibraryItemStateV2", uid, "qz_archivingState"), c.second) << c.first;
    }
}

// The reply to a request also sends its object down (a category starting over gets
// everything): the acknowledgement's changes hold, and without an acknowledgement the object
// goes up again until one comes. (Before, the merged copy, read before the acknowledgement, was
// stored last, and a merged copy counted as settled: either way the archiving request stayed
// "1", stamped as settled, and never went up again.)
TEST_F(SyncResponseTest, AnObjectSentAndSentBackIsSettledByItsAcknowledgement) {
    qzsync::LibraryV2 book = synctest::BookPayload("9780000000001", "T", {{"Smith", "", ""}});
    // Both passes use the same database. Different guids keep their rows apart, and the first book
    // is settled by the time the second pass runs, so each request holds just one item.
    for (bool acknowledged : {true, false}) {
        SCOPED_TRACE(acknowledged ? "acknowledged" : "no acknowledgement");
        std::string guid = acknowledged ? "g-book" : "g-other";
        ASSERT_EQ(Merge({synctest::MakeItem(qzsync::LIBRARYOBJECT, qzsync::ADD, guid, "", &book)}),
                  kReturnCode_OK);
        // The edit comes after the merge, so the row differs from what the service sent and is due
        // to go up.
        Edit("LibraryItemStateV2", guid, {{"qz_archivingState", "1"}});
        // The lambda refers to variables of this pass of the loop, so it must not outlive the
        // pass; it is cleared below, before the second round.
        model.editReply = [&](const qzsync::SyncRequestV1&, qzsync::SyncResponseV1& reply) {
            if (!acknowledged) {
                reply.clear_acks();
            }
            *reply.add_items() =
                synctest::MakeItem(qzsync::LIBRARYOBJECT, qzsync::UPDATE, guid, guid, &book);
        };
        StartOfSecond();
        ASSERT_EQ(Round(QZClient::DS_LIBRARYOBJECT), kReturnCode_OK);
        EXPECT_EQ(synctest::ItemsOf(model.Requests().back()),
                  (std::vector<std::pair<std::string, int>>{{guid, qzsync::UPDATE}}));
        // The same reply brings the object down as well. The merged copy must neither undo the
        // ack's step to "2" nor, without an ack, settle the open "1".
        EXPECT_EQ(Stored("LibraryItemStateV2", guid, "qz_archivingState"),
                  acknowledged ? "2" : "1");
        // From here the model's own acknowledgements come through again. The row left open in the
        // second pass goes up once more and now reaches "2" as well.
        model.editReply = nullptr;
        ASSERT_EQ(Round(QZClient::DS_LIBRARYOBJECT), kReturnCode_OK);
        EXPECT_EQ(synctest::ItemsOf(model.Requests().back()).size(), acknowledged ? 0u : 1u);
        EXPECT_EQ(Stored("LibraryItemStateV2", guid, "qz_archivingState"), "2");
    }
}

TEST_F(SyncResponseTest, AnErrorAckWithoutGuidRemovesTheRejectedObject) {
    Edit("ListSyncV1", "l1", {{"name", "Mine"}});
    Edit("ListSyncV1", "l2", {{"name", "Theirs"}, {"guid", "g-l2"}});
    qzsync::SyncAck coded = Ack(qzsync::ERROR_STATUS, qzsync::LIST, "l2", "g-l2");
    // The code decides the recovery: this ack asks for a reset of the category, while the one for
    // "l1" has no code and is logged as SI00000000, a plain retry.
    coded.mutable_error()->set_errorcode("SI0029");
    coded.mutable_error()->set_errordesc("reset");
    AnswerAcks({Ack(qzsync::ERROR_STATUS, qzsync::LIST, "l1", ""), coded});
    ASSERT_EQ(Round(QZClient::DS_LIST), kReturnCode_OK);
    // Without a guid the service does not hold the object, so the local row goes and its luid is
    // reported under "folderRejected". "l2" has a guid and stays, even though a reset is now
    // recorded for its category.
    EXPECT_EQ(Stored("ListSyncV1", "l1", "qz_uid"), "<none>");
    EXPECT_EQ(Stored("ListSyncV1", "l2", "qz_uid"), "l2");
    QZClient::SyncStatusInfo status = service().GetSyncStatus();
    EXPECT_EQ(status.tables["folderRejected"], (std::set<std::string>{"l1"}));
    std::string log = ClientLog();
    EXPECT_NE(log.find("Processing SYNC_RECOVERY_RETRY type error (SI00000000) for category 512"),
              std::string::npos);
    EXPECT_NE(log.find("Processing SYNC_RECOVERY_RESETCAT type error (SI0029) for category 512"),
              std::string::npos);
    // The stronger of the two is what the round recorded.
    EXPECT_EQ(service().ErrorTracker()->TrackedErrors().at(QZClient::DS_LIST).recoveryType,
              QZInternal::SYNC_RECOVERY_RESETCAT);
}

}  // namespace
