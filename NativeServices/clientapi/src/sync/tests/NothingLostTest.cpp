// No change of the user's is lost between the rounds: the change probe and the request go by
// this machine's clock, never by the service's anchors, which here run hours ahead.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include <sqlite3.h>

#include "Annotation.h"
#include "Librarian.h"
#include "Product.h"
#include "StorePeer.h"
#include "SyncPayloads.h"
#include "SyncTestSupport.h"

namespace {

using synctest::Fault;
using synctest::SyncFixture;
typedef std::vector<std::pair<std::string, int>> Items;

class NothingLostTest : public SyncFixture {};

TEST_F(NothingLostTest, AnEditInTheSecondAfterARoundGoesUpNext) {
    Edit("AnnotationV1", "n1", {{"ean", "1"}, {"note", "first"}});
    StartOfSecond();
    ASSERT_EQ(Round(QZClient::DS_ANNOTATION), kReturnCode_OK);
    time_t roundSecond = std::time(nullptr);
    Edit("AnnotationV1", "n1", {{"note", "second"}});
    Edit("AnnotationV1", "n2", {{"ean", "1"}});
    if (std::time(nullptr) != roundSecond) {
        GTEST_SKIP() << "the round and the edits did not fit in one second";
    }
    EXPECT_TRUE(service().GetSyncStatus().hasLocalChanges);
    ASSERT_EQ(Round(QZClient::DS_ANNOTATION), kReturnCode_OK);
    EXPECT_EQ(synctest::ItemsOf(model.Requests().back()),
              (Items{{"n2", qzsync::ADD}, {"n1", qzsync::UPDATE}}));
    // Both settled by the round: nothing more to send.
    EXPECT_GT(model.Clock(), static_cast<int64_t>(std::time(nullptr)) * 1000 + 3600 * 1000);
}

TEST_F(NothingLostTest, AnEditWhileTheRequestIsHeldGoesUpNext) {
    Edit("BookMarkV1", "b1", {{"ean", "1"}, {"pageNumber", "1"}});
    StartOfSecond();
    ASSERT_EQ(RoundWithRequestHeld(QZClient::DS_BOOKMARK,
                                   [this] {
                                       Edit("BookMarkV1", "b1", {{"pageNumber", "2"}});
                                       Edit("BookMarkV1", "b2", {{"ean", "2"}});
                                   }),
              kReturnCode_OK);
    EXPECT_EQ(Stored("BookMarkV1", "b1", "guid"), "g1");
    StartOfSecond();
    ASSERT_EQ(Round(QZClient::DS_BOOKMARK), kReturnCode_OK);
    EXPECT_EQ(synctest::ItemsOf(model.Requests().back()),
              (Items{{"b2", qzsync::ADD}, {"b1", qzsync::UPDATE}}));
    ASSERT_EQ(Round(QZClient::DS_BOOKMARK), kReturnCode_OK);
    EXPECT_EQ(model.Requests().back().items_size(), 0);
}

TEST_F(NothingLostTest, ARowLeftWithoutAcknowledgementGoesUpAgain) {
    Edit("ListSyncV1", "l1", {{"name", "one"}});
    Edit("ListSyncV1", "l2", {{"name", "two"}});
    model.editReply = [](const qzsync::SyncRequestV1&, qzsync::SyncResponseV1& reply) {
        // The acknowledgement of l1 is lost.
        for (int i = 0; i < reply.acks_size(); ++i) {
            if (reply.acks(i).luid() == "l1") {
                reply.mutable_acks()->DeleteSubrange(i, 1);
                break;
            }
        }
    };
    StartOfSecond();
    ASSERT_EQ(Round(QZClient::DS_LIST), kReturnCode_OK);
    model.editReply = nullptr;
    StartOfSecond();
    ASSERT_EQ(Round(QZClient::DS_LIST), kReturnCode_OK);
    // The model holds l1 already: the resent ADD lands on that object.
    EXPECT_EQ(synctest::ItemsOf(model.Requests().back()), (Items{{"l1", qzsync::ADD}}));
    EXPECT_EQ(model.Objects(qzsync::LIST).size(), 2u);
    ASSERT_EQ(Round(QZClient::DS_LIST), kReturnCode_OK);
    EXPECT_EQ(model.Requests().back().items_size(), 0);
    EXPECT_FALSE(service().GetSyncStatus().hasLocalChanges);
}

// The service took an ADD whose answer never came, and the user deleted the object before the
// next round: the deletion still reaches the service. The ADD goes up again, which the service
// answers with the object it holds, then the deletion with that guid; a service edit of the
// object arriving meanwhile neither brings it back nor loses the deletion.
TEST_F(NothingLostTest, ADeletionAfterAnUnansweredAddReachesTheService) {
    struct Case {
        const char* name;
        Fault fault;
        bool serviceEdit;  // the service's edit of it comes down before the deletion goes up
    } cases[] = {
        {"reply cut after the service applied it", Fault::kDropAfterApply, false},
        {"reply without acknowledgements", Fault::kNoAcks, false},
        {"reply without acknowledgements, then the service's edit", Fault::kNoAcks, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string uid = "n" + std::to_string(++n);
        Edit("AnnotationV1", uid, {{"ean", "1"}, {"note", "first"}});
        StartOfSecond();
        model.QueueFault(c.fault);
        Round(QZClient::DS_ANNOTATION);
        std::string guid;
        for (const auto& held : model.Objects(qzsync::ANNOTATION)) {
            if (held.second.luid == uid) {
                guid = held.first;
            }
        }
        ASSERT_FALSE(guid.empty());
        ASSERT_EQ(Stored("AnnotationV1", uid, "guid"), "<NULL>");
        Delete("AnnotationV1", uid);
        if (c.serviceEdit) {
            qzsync::AnnotationV1 edited = synctest::NotePayload("1", "theirs", "0");
            ASSERT_EQ(Merge({synctest::MakeItem(qzsync::ANNOTATION, qzsync::UPDATE, guid, uid,
                                                &edited, model.Clock())}),
                      kReturnCode_OK);
            EXPECT_EQ(Stored("AnnotationV1", uid, "qz_deleted"), "1");
            EXPECT_EQ(Stored("AnnotationV1", uid, "guid"), guid);
        }
        StartOfSecond();
        ASSERT_EQ(Round(QZClient::DS_ANNOTATION), kReturnCode_OK);
        if (!c.serviceEdit) {
            EXPECT_EQ(synctest::ItemsOf(model.Requests().back()), (Items{{uid, qzsync::ADD}}));
            EXPECT_EQ(Stored("AnnotationV1", uid, "guid"), guid);
            EXPECT_EQ(Stored("AnnotationV1", uid, "qz_deleted"), "1");
            StartOfSecond();
            ASSERT_EQ(Round(QZClient::DS_ANNOTATION), kReturnCode_OK);
        }
        ASSERT_EQ(synctest::ItemsOf(model.Requests().back()), (Items{{uid, qzsync::DELETE}}));
        EXPECT_EQ(model.Requests().back().items(0).guid(), guid);
        EXPECT_TRUE(model.Objects(qzsync::ANNOTATION)[guid].deleted);
        EXPECT_EQ(Stored("AnnotationV1", uid, "qz_uid"), "<none>");
        ASSERT_EQ(Round(QZClient::DS_ANNOTATION), kReturnCode_OK);
        EXPECT_EQ(model.Requests().back().items_size(), 0);
    }
}

// A category starting over drops its rows with its first clean answer; a row the user made or
// changed while that round's request was out did not go up with it and stays, to go up next
// round. (Before, it was dropped with the rest and never sent.)
TEST_F(NothingLostTest, AnEditMadeWhileAResetRoundIsOutSurvives) {
    Edit("BookMarkV1", "b1", {{"ean", "1"}, {"pageNumber", "1"}});
    Edit("BookMarkV1", "b0", {{"ean", "1"}, {"pageNumber", "0"}});
    ASSERT_EQ(Round(QZClient::DS_BOOKMARK), kReturnCode_OK);
    model.editReply = [](const qzsync::SyncRequestV1&, qzsync::SyncResponseV1& reply) {
        reply.mutable_category(0)->mutable_error()->set_errorcode("SI0029");
    };
    ASSERT_EQ(Round(QZClient::DS_BOOKMARK), kReturnCode_OK);
    model.editReply = nullptr;
    StartOfSecond();
    ASSERT_EQ(
        RoundWithRequestHeld(QZClient::DS_BOOKMARK,
                             [this] {
                                 Edit("BookMarkV1", "b1", {{"pageNumber", "2"}});
                                 Edit("BookMarkV1", "b2", {{"ean", "2"}, {"pageNumber", "new"}});
                             }),
        kReturnCode_OK);
    EXPECT_TRUE(model.Requests().back().category(0).initialsync());
    // b0 was not touched: it went with the category (the service sends it again).
    EXPECT_EQ(Stored("BookMarkV1", "b0", "qz_uid"), "<none>");
    EXPECT_EQ(Stored("BookMarkV1", "b1", "pageNumber"), "2");
    EXPECT_EQ(Stored("BookMarkV1", "b2", "pageNumber"), "new");
    ASSERT_EQ(Round(QZClient::DS_BOOKMARK), kReturnCode_OK);
    EXPECT_EQ(synctest::ItemsOf(model.Requests().back()),
              (Items{{"b2", qzsync::ADD}, {"b1", qzsync::UPDATE}}));
}

// A deletion the store cannot write is reported to the user's call and changes nothing: the
// note stays, and no deletion goes up. (Before, the call said done and nothing was marked.)
TEST_F(NothingLostTest, ARefusedDeletionIsReportedAndTheNoteStays) {
    Edit("AnnotationV1", "n1", {{"ean", "1"}, {"note", "kept"}});
    ASSERT_EQ(Round(QZClient::DS_ANNOTATION), kReturnCode_OK);
    ASSERT_EQ(Exec("CREATE TRIGGER refuse BEFORE UPDATE ON AnnotationV1 WHEN NEW.qz_deleted = 1 "
                   "BEGIN SELECT RAISE(ABORT, 'refused'); END"),
              SQLITE_OK);
    QZClient::Product product("1");
    EXPECT_TRUE(product.RemoveAnnotation(QZClient::Annotation("n1")).failed());
    EXPECT_EQ(Stored("AnnotationV1", "n1", "qz_deleted"), "0");
    EXPECT_EQ(Stored("AnnotationV1", "n1", "note"), "kept");
    ASSERT_EQ(Exec("DROP TRIGGER refuse"), SQLITE_OK);
    ASSERT_EQ(Round(QZClient::DS_ANNOTATION), kReturnCode_OK);
    const qzsync::SyncRequestV1 sent = model.Requests().back();
    for (const qzsync::SyncItem& item : sent.items()) {
        EXPECT_NE(item.action(), qzsync::DELETE);
    }
}

// Another program changed a row this one holds in its cache: the row goes up as the file holds
// it. (Before, the request was built from the cached copy: the other program's edit went up as
// the old values, was settled with them, and never reached the service.)
TEST_F(NothingLostTest, ARowAnotherProgramChangedGoesUpAsTheFileHoldsIt) {
    Edit("BookMarkV1", "b1", {{"ean", "1"}, {"pageNumber", "mine"}});
    ASSERT_EQ(Round(QZClient::DS_BOOKMARK), kReturnCode_OK);
    {
        QZInternal::Librarian::LibrarianAutoLockAndTransaction store(true, false);
        ASSERT_EQ(store.getLib()["BookMarkV1"]["b1"]["pageNumber"].getText(), "mine");
    }
    storetest::StorePeer other(DatabasePath());
    ASSERT_TRUE(other.Ready());
    ASSERT_TRUE(other.Set("BookMarkV1", "b1", "pageNumber", "theirs"));
    ASSERT_EQ(other.Commit(), kReturnCode_OK);
    ASSERT_EQ(Round(QZClient::DS_BOOKMARK), kReturnCode_OK);
    const qzsync::SyncRequestV1 sent = model.Requests().back();
    ASSERT_EQ(sent.items_size(), 1);
    qzsync::BookMarkV1 mark;
    mark.ParsePartialFromString(sent.items(0).data());
    EXPECT_EQ(mark.pagenumber(), "theirs");
    EXPECT_EQ(Stored("BookMarkV1", "b1", "pageNumber"), "theirs");
}

}  // namespace
