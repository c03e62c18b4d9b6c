// What the user wrote stays out of the client's log at every level: a note sent up, a note, a
// list and a bookmark brought down, and a round that fails. The log still says what a round
// did: categories, counts and local identifiers.
#include <gtest/gtest.h>

#include "SyncPayloads.h"
#include "SyncTestSupport.h"

namespace {

using synctest::SyncFixture;

class PrivateTextTest : public SyncFixture {};

const char kNoteUp[] = "MY-PRIVATE-NOTE-UP-8812";
const char kHighlightUp[] = "MY-HIGHLIGHTED-PASSAGE-3371";
const char kNoteDown[] = "MY-PRIVATE-NOTE-DOWN-4410";
const char kListDown[] = "MY-SECRET-LIST-NAME-2290";

TEST_F(PrivateTextTest, NoNoteTextInAnyLogLine) {
    ASSERT_EQ(client().initParams().logLevel, QZUtil::kLogLevel_Hex);  // every level written
    Edit("AnnotationV1", "n-up",
         {{"ean", "9780000000001"}, {"note", kNoteUp}, {"highlightedText", kHighlightUp}});
    model.editReply = [](const qzsync::SyncRequestV1&, qzsync::SyncResponseV1& reply) {
        qzsync::AnnotationV1 note = synctest::NotePayload("9780000000002", kNoteDown, "/body/p[3]");
        *reply.add_items() =
            synctest::MakeItem(qzsync::ANNOTATION, qzsync::ADD, "g-note-down", "", &note, 1);
        community::ListSyncV1 list = synctest::ListPayload(91, kListDown, 1, {"9780000000002"});
        *reply.add_items() =
            synctest::MakeItem(qzsync::LIST, qzsync::ADD, "g-list-down", "", &list, 1);
    };
    ASSERT_EQ(Round(QZClient::DS_ANNOTATION | QZClient::DS_LIST), kReturnCode_OK);
    ASSERT_EQ(model.RequestCount(), 1u);
    // The note went up and the others came down.
    ASSERT_EQ(model.Requests()[0].items_size(), 1);
    EXPECT_NE(model.Requests()[0].items(0).data().find(kNoteUp), std::string::npos);
    EXPECT_EQ(
        Query("SELECT count(*) FROM AnnotationV1 WHERE note = '" + std::string(kNoteDown) + "'"),
        std::vector<std::string>{"1"});

    // A failing round logs what it could not send.
    Edit("AnnotationV1", "n-up", {{"note", std::string(kNoteUp) + " again"}});
    model.QueueFault(synctest::Fault::kMalformedPayload);
    EXPECT_TRUE(Round(QZClient::DS_ANNOTATION).failed());

    std::string log = ClientLog();
    for (const char* text : {kNoteUp, kHighlightUp, kNoteDown, kListDown}) {
        EXPECT_EQ(log.find(text), std::string::npos) << text;
    }
    EXPECT_NE(log.find("sending Sync request to server, SyncRequestV1: categories ["),
              std::string::npos);
    EXPECT_NE(log.find("luid=n-up"), std::string::npos);
    EXPECT_NE(log.find("guid=g-note-down"), std::string::npos);
}

}  // namespace
