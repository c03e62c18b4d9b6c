// What a request carries: its categories, items in their order and form, error acks.
#include <gtest/gtest.h>

#include "SyncErrorTracker.h"
#include "SyncTestSupport.h"
#include "community/CommunityList.pb.h"
#include "sync/sync2.pb.h"

namespace {

using synctest::SyncFixture;
// Each pair is a local row's uid, as given to Edit, and the action number. Compared as a vector,
// they check the order of the items as well as their content.
typedef std::vector<std::pair<std::string, int>> Items;

// The tests store rows with Edit, Link and Delete, run a round and read the request the model
// received, so they check the message that went up rather than the builder's inner state. The last
// test calls BuildSyncRequest itself, because in its case no request leaves the client.
class SyncRequestTest : public SyncFixture {};

TEST_F(SyncRequestTest, CategoriesInBitOrderAndInitialAtAnchorZero) {
    // The mask names LIST first on purpose: the order in the request must not follow the order of
    // the call. DS_LENDREQUEST is asked for too but takes no part in the exchange, so three
    // categories are left of four.
    ASSERT_EQ(Round(QZClient::DS_LIST | QZClient::DS_LENDREQUEST | QZClient::DS_ANNOTATION |
                    QZClient::DS_LIBRARYOBJECT),
              kReturnCode_OK);
    // The second round widens the mask to everything, so one request holds three categories that
    // already have an anchor and two that were never asked for.
    ASSERT_EQ(Round(QZClient::DS_ALL), kReturnCode_OK);
    auto requests = model.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(synctest::CategoriesOf(requests[0]),
              (std::vector<int>{qzsync::ANNOTATION, qzsync::LIBRARYOBJECT, qzsync::LIST}));
    for (const qzsync::SyncCategory& category : requests[0].category()) {
        EXPECT_TRUE(category.initialsync());
        EXPECT_EQ(category.lastanchor(), 0);
    }
    EXPECT_EQ(requests[0].chunksize(), 5000);
    // The initial flag is given for each category; the field of the same name on the request
    // itself stays absent.
    EXPECT_FALSE(requests[0].has_initialsync());
    EXPECT_EQ(synctest::CategoriesOf(requests[1]),
              (std::vector<int>{qzsync::ANNOTATION, qzsync::BOOKMARK, qzsync::READPOSITION,
                                qzsync::LIBRARYOBJECT, qzsync::LIST}));
    // Those answered before announce their anchors; the others start from nothing.
    for (const qzsync::SyncCategory& category : requests[1].category()) {
        // BOOKMARK and READPOSITION were not in the first round's mask, so only these two may
        // still be initial with anchor 0.
        bool answered = category.categorytype() != qzsync::BOOKMARK &&
                        category.categorytype() != qzsync::READPOSITION;
        EXPECT_EQ(category.initialsync(), !answered) << category.categorytype();
        EXPECT_EQ(category.lastanchor() > 0, answered) << category.categorytype();
    }
}

TEST_F(SyncRequestTest, DeletedThenNewThenKnownEachInDescendingIdentifiers) {
    // The rows are created in ascending order, so the descending order expected below cannot come
    // from the order of insertion.
    for (const char* uid : {"a", "b", "c", "y", "z"}) {
        Edit("AnnotationV1", uid, {{"ean", "9780000000001"}, {"created", "1"}});
    }
    // A guid makes a row known to the service. "c" gets none and must therefore go up as an ADD,
    // while "y" and "z" become UPDATEs.
    for (const char* uid : {"a", "b", "y", "z"}) {
        Edit("AnnotationV1", uid,
             {{"guid", std::string("g-") + uid}, {"qz_server_modtime", "1700000000123"}});
    }
    // These two are deleted after they got their guids, so the service has to be told and they go
    // up as DELETE.
    Delete("AnnotationV1", "a");
    Delete("AnnotationV1", "b");
    // A deleted note the service never saw does not go up at all.
    Edit("AnnotationV1", "d", {{"ean", "9780000000001"}});
    Delete("AnnotationV1", "d");
    // The reply confirms none of the rows; the checks below concern only what went up.
    model.editReply = [](const qzsync::SyncRequestV1&, qzsync::SyncResponseV1& reply) {
        reply.clear_acks();
    };
    ASSERT_EQ(Round(QZClient::DS_ANNOTATION), kReturnCode_OK);
    const qzsync::SyncRequestV1 request = model.Requests().at(0);
    // The order is by group first and by identifier within the group: b, a for the deletions, c
    // alone as new, then z, y. Sorting by identifier alone would have put z and y in front.
    EXPECT_EQ(synctest::ItemsOf(request), (Items{{"b", qzsync::DELETE},
                                                 {"a", qzsync::DELETE},
                                                 {"c", qzsync::ADD},
                                                 {"z", qzsync::UPDATE},
                                                 {"y", qzsync::UPDATE}}));
    for (const qzsync::SyncItem& item : request.items()) {
        EXPECT_EQ(item.categorytype(), qzsync::ANNOTATION);
        // For a new row the service has assigned neither guid nor time. The fields must be absent,
        // not empty or 0, hence the has_ checks.
        if (item.action() == qzsync::ADD) {
            EXPECT_FALSE(item.has_guid());
            EXPECT_FALSE(item.has_modtime());
        } else {
            EXPECT_EQ(item.guid(), "g-" + item.luid());
            EXPECT_EQ(item.modtime(), 1700000000123LL);
        }
        qzsync::AnnotationV1 note;
        // The partial parse accepts a payload whose required fields are not all set, where
        // ParseFromString would fail. The payload is checked for deletions too: they still carry
        // their ean.
        ASSERT_TRUE(note.ParsePartialFromString(item.data()));
        EXPECT_EQ(note.ean(), "9780000000001");
        // An update carries the service's modification time in the payload.
        if (item.action() == qzsync::UPDATE) {
            EXPECT_EQ(note.modified(), 1700000000123LL);
        }
    }
}

TEST_F(SyncRequestTest, ReadPositionsGoUpOnlyOnceTheServiceKnowsThem) {
    Edit("ReadPositionV1", "r1", {{"ean", "9780000000001"}, {"id", "1"}});
    // The guid is the difference that counts: "r1" has none and is held back instead of going up
    // as an ADD, "r2" goes up as an UPDATE.
    Edit("ReadPositionV1", "r2", {{"ean", "9780000000002"}, {"id", "2"}, {"guid", "g-r2"}});
    ASSERT_EQ(Round(QZClient::DS_READPOSITION), kReturnCode_OK);
    EXPECT_EQ(synctest::ItemsOf(model.Requests().at(0)), (Items{{"r2", qzsync::UPDATE}}));
}

TEST_F(SyncRequestTest, ListEntriesTakenOffTheListAreLeftOut) {
    Edit("ListSyncV1", "l1", {{"name", "To read"}, {"category", "2"}, {"position", "1"}});
    Edit("ListItemSyncV1", "i1", {{"ean", "9780000000001"}, {"listpos", "1"}});
    // A listpos of -1 marks the entry as taken off. Its row stays and is linked below like the
    // other one, so it is the position that must keep it out of the payload, not a missing link.
    Edit("ListItemSyncV1", "i2", {{"ean", "9780000000002"}, {"listpos", "-1"}});
    Link("ListSyncV1", "l1", "ListItemSyncV1", "i1", "items");
    Link("ListSyncV1", "l1", "ListItemSyncV1", "i2", "items");
    ASSERT_EQ(Round(QZClient::DS_LIST), kReturnCode_OK);
    const qzsync::SyncRequestV1 request = model.Requests().at(0);
    // The entries travel inside the payload of their list. Three rows were stored, yet only one
    // item goes up.
    ASSERT_EQ(request.items_size(), 1);
    community::ListSyncV1 list;
    ASSERT_TRUE(list.ParsePartialFromString(request.items(0).data()));
    EXPECT_EQ(list.name(), "To read");
    ASSERT_EQ(list.items_size(), 1);
    EXPECT_EQ(list.items(0).ean(), "9780000000001");
}

TEST_F(SyncRequestTest, ALibraryStateGoesUpAsTheStateOfALibraryObject) {
    // The row is stored as a bare state, but the service takes library objects, so the state has
    // to be wrapped in a LibraryV2. No library item exists here, and that half of the object must
    // stay absent.
    Edit("LibraryItemStateV2", "s1", {{"ean", "9780000000001"}, {"deliveryId", "7"}});
    ASSERT_EQ(Round(QZClient::DS_LIBRARYOBJECT), kReturnCode_OK);
    const qzsync::SyncRequestV1 request = model.Requests().at(0);
    ASSERT_EQ(request.items_size(), 1);
    qzsync::LibraryV2 object;
    ASSERT_TRUE(object.ParsePartialFromString(request.items(0).data()));
    EXPECT_EQ(object.state().ean(), "9780000000001");
    EXPECT_EQ(object.state().deliveryid(), 7);
    EXPECT_FALSE(object.has_library());
    EXPECT_EQ(request.items(0).categorytype(), qzsync::LIBRARYOBJECT);
}

TEST_F(SyncRequestTest, QueuedErrorAcksGoWithTheNextFreshRequestOnly) {
    QZInternal::SyncErrorTracker& tracker = *service().ErrorTracker();
    // One identifier is enough: this ack has only a guid, the next one only a luid. The third has
    // neither, is refused, and must not be queued, which the count of two below confirms.
    ASSERT_EQ(tracker.AddErrorAck("g-9", "", QZClient::DS_BOOKMARK, qzsync::UPDATE),
              kReturnCode_OK);
    ASSERT_EQ(tracker.AddErrorAck("", "l-4", QZClient::DS_LIST, qzsync::ADD), kReturnCode_OK);
    ReturnCode refused = tracker.AddErrorAck("", "", QZClient::DS_LIST, qzsync::ADD);
    EXPECT_EQ(refused, kReturnCode_IllegalArgumentException);
    EXPECT_EQ(refused.GetMessage(), "Neither GUID nor LUID specified.");
    // One continuation makes the round send a second request, needed to see that the acks are not
    // repeated within the same round.
    model.AskContinuation(qzsync::BOOKMARK, 1);
    // The acks' categories are forced into the request although nothing else asked for them.
    ASSERT_EQ(Round(QZClient::DS_ANNOTATION), kReturnCode_OK);
    auto requests = model.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(synctest::CategoriesOf(requests[0]),
              (std::vector<int>{qzsync::ANNOTATION, qzsync::BOOKMARK, qzsync::LIST}));
    ASSERT_EQ(requests[0].erroracks_size(), 2);
    const qzsync::SyncAck& first = requests[0].erroracks(0);
    EXPECT_EQ(first.guid(), "g-9");
    // The missing luid is sent as a present but empty field, unlike the items of a request, where
    // an identifier that is not there is left out.
    EXPECT_TRUE(first.has_luid());
    EXPECT_EQ(first.luid(), "");
    EXPECT_EQ(first.status(), qzsync::ERROR_STATUS);
    EXPECT_EQ(first.categorytype(), qzsync::BOOKMARK);
    EXPECT_EQ(first.action(), qzsync::UPDATE);
    EXPECT_EQ(requests[0].erroracks(1).luid(), "l-4");
    EXPECT_EQ(requests[1].erroracks_size(), 0);
    ASSERT_EQ(Round(QZClient::DS_ANNOTATION), kReturnCode_OK);
    // A later round finds the queue empty, so sending the acks once has used them up.
    EXPECT_EQ(model.Requests().back().erroracks_size(), 0);
}

TEST_F(SyncRequestTest, NoSynchronisedCategoryBuildsNothing) {
    qzsync::SyncRequestV1 request;
    // The mask is not zero, but none of its datastores is synchronised. The builder reports this
    // with a code of its own; a whole round in the same situation ends with kReturnCode_OK.
    ReturnCode rc = service().BuildSyncRequest(
        QZClient::DS_ADDRESSBOOK | QZClient::DS_RECOMMENDFROMFRIEND | QZClient::DS_DISPLAYTABLES |
            QZClient::DS_USERPROFILES | QZClient::DS_LENDREQUEST,
        request, false, -1);
    EXPECT_EQ(rc, kReturnCode_NothingToSynchronize);
    EXPECT_EQ(rc.GetMessage(), "no categories specified");
    EXPECT_EQ(request.category_size(), 0);
    EXPECT_NE(ClientLog().find("No categories to sync, so not building this sync request."),
              std::string::npos);
}

}  // namespace
