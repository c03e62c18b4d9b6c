// A full sync and the emptying of the store against the service model on the loopback double:
// what the service holds comes back, the user's unsent changes reach the service, and a full
// sync that fails leaves nothing lost for the next round to bring back.
#include <gtest/gtest.h>

#include <memory>

#include "Annotation.h"
#include "Bookmark.h"
#include "Librarian.h"
#include "Product.h"
#include "ReadingPosition.h"
#include "SeededService.h"
#include "SyncPayloads.h"
#include "SyncTestSupport.h"

namespace {

using QZInternal::Librarian;
using synctest::SyncFixture;

const char* const kBook = "9780000000021";
const unsigned int kAll = QZClient::DS_ALL;

class FullSyncTest : public SyncFixture {
  protected:
    void SetUp() override {
        SyncFixture::SetUp();
        seeded.reset(new synctest::SeededService(45));
        seeded->SetFaults(false);
        server.HandleCommand("sync", [this](const envelope::EnvelopeRequestV1& envelope) {
            return seeded->Answer(envelope);
        });
        seeded->AddBooks({kBook});
        seeded->AddObject(
            qzsync::READPOSITION, "rp-1",
            synctest::PositionPayload(77, kBook, "p-service").SerializePartialAsString());
    }

    // The user's bookmark, note and reading place, synchronised; then the note edited again,
    // not yet sent.
    void MakeMarksAndSyncThem() {
        ASSERT_EQ(Round(kAll), kReturnCode_OK);
        QZClient::Product product(kBook);
        ASSERT_TRUE(product.hasItem());
        QZClient::Bookmark mark("");
        mark["pageNumber"] = "12";
        ASSERT_EQ(product.AddBookmark(mark), kReturnCode_OK);
        QZClient::Annotation note("");
        note["note"] = "first";
        note.position()["startAbsOffset"] = "5";
        ASSERT_EQ(product.AddAnnotation(note), kReturnCode_OK);
        noteUid = note.GetID();
        ASSERT_EQ(Stored("ReadPositionV1", "rp-1", "offset"), "p-service");
        Edit("ReadPositionV1", "rp-1", {{"offset", "p-user"}});
        // Sent and answered before the second the rows were stamped in ends: all settled.
        StartOfSecond();
        ASSERT_EQ(Round(kAll), kReturnCode_OK);
        ASSERT_EQ(Round(kAll), kReturnCode_OK);
        ASSERT_FALSE(service().GetSyncStatus().hasLocalChanges);
        StartOfSecond();
        Edit("AnnotationV1", noteUid, {{"note", "second, unsent"}});
        // Made before the next request's second: its answer settles it.
        StartOfSecond();
        requestsBefore = server.envelopes().size();
    }

    // The live rows' fields a user sees, one text per row.
    std::vector<std::string> Marks() {
        std::vector<std::string> out;
        for (const std::string& row :
             Query("SELECT 'mark ' || pageNumber || ' ' || (guid IS NOT NULL) FROM BookMarkV1 "
                   "WHERE qz_deleted IS NOT 1 "
                   "UNION ALL SELECT 'note ' || note || ' ' || (guid IS NOT NULL) FROM "
                   "AnnotationV1 WHERE qz_deleted IS NOT 1 "
                   "UNION ALL SELECT 'place ' || offset || ' ' || guid FROM ReadPositionV1 "
                   "UNION ALL SELECT 'book ' || qz_ean FROM LibraryItemV2 ORDER BY 1")) {
            out.push_back(row);
        }
        return out;
    }
    const std::vector<std::string> kAllBack = {"book 9780000000021", "mark 12 1",
                                               "note second, unsent 1", "place p-user rp-1"};

    // The sync requests sent since MakeMarksAndSyncThem.
    std::vector<qzsync::SyncRequestV1> RequestsSince() {
        std::vector<qzsync::SyncRequestV1> out;
        std::vector<envelope::EnvelopeRequestV1> sent = server.envelopes();
        for (size_t i = requestsBefore; i < sent.size(); ++i) {
            if (sent[i].command() == "sync") {
                out.emplace_back();
                out.back().ParsePartialFromString(sent[i].payload());
            }
        }
        return out;
    }

    // The first of them announces every synchronised category from nothing.
    void ExpectStartedOver() {
        std::vector<qzsync::SyncRequestV1> sent = RequestsSince();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent[0].category_size(), 5);
        for (const qzsync::SyncCategory& category : sent[0].category()) {
            EXPECT_TRUE(category.initialsync()) << category.categorytype();
            EXPECT_EQ(category.lastanchor(), 0) << category.categorytype();
        }
        EXPECT_EQ(synctest::ItemsOf(sent[0]),
                  (std::vector<std::pair<std::string, int>>{{noteUid, qzsync::UPDATE}}));
    }

    std::string ServiceNote() {
        for (const auto& held : seeded->Objects(qzsync::ANNOTATION)) {
            qzsync::AnnotationV1 note;
            note.ParsePartialFromString(held.second.data);
            return note.note();
        }
        return "<none>";
    }

    std::unique_ptr<synctest::SeededService> seeded;
    std::string noteUid;
    size_t requestsBefore = 0;
};

// (Before, the store was emptied with the anchors kept: the request asked only for what was
// newer, and every note, bookmark and place the service had sent was gone for good, as was
// the note edited after the last round.)
TEST_F(FullSyncTest, AFullSyncBringsBackEverythingAndSendsTheUnsentEdit) {
    MakeMarksAndSyncThem();
    ASSERT_EQ(client().ResetAndSynchronize(callback, true), kReturnCode_OK);
    EXPECT_EQ(callback.completions(), (std::vector<QZReturnCode>{kReturnCode_OK}));
    ExpectStartedOver();
    EXPECT_EQ(Marks(), kAllBack);
    EXPECT_EQ(ServiceNote(), "second, unsent");
    EXPECT_NE(Internal("SyncService_lastSync_BookMarkV1"), "0");
    EXPECT_FALSE(service().GetSyncStatus().hasLocalChanges);
}

TEST_F(FullSyncTest, EmptyingTheStoreKeepsTheUnsentEditAndStartsEveryCategoryOver) {
    MakeMarksAndSyncThem();
    ASSERT_EQ(client().ResetContent(true), kReturnCode_OK);
    EXPECT_EQ(Marks(), (std::vector<std::string>{"note second, unsent 1"}));
    for (const char* table :
         {"AnnotationV1", "BookMarkV1", "ReadPositionV1", "LibraryItemStateV2", "ListSyncV1"}) {
        EXPECT_EQ(Internal(std::string("SyncService_lastSync_") + table), "0") << table;
        EXPECT_EQ(Internal(std::string("SyncService_changesFrom_") + table), "0") << table;
    }
    EXPECT_EQ(Query("SELECT count(*) FROM AnnotationPostitionV1"),
              (std::vector<std::string>{"1"}));  // the kept note's position stays with it
    ASSERT_EQ(Round(kAll), kReturnCode_OK);
    ExpectStartedOver();
    EXPECT_EQ(Marks(), kAllBack);
    EXPECT_EQ(ServiceNote(), "second, unsent");
}

// Failed after the store was emptied: the unsent edit is still there and every category starts
// over with the next round, which brings the rest back.
TEST_F(FullSyncTest, AFailedFullSyncLosesNothing) {
    MakeMarksAndSyncThem();
    client().StopNetworkActivity();
    ReturnCode failed = client().ResetAndSynchronize(callback, false);
    EXPECT_EQ(failed, kReturnCode_DownloadCanceled);
    EXPECT_EQ(failed.GetInfo(), "attempting to perform Full Sync");
    EXPECT_EQ(callback.completions(), (std::vector<QZReturnCode>{kReturnCode_DownloadCanceled}));
    EXPECT_EQ(Marks(), (std::vector<std::string>{"note second, unsent 1"}));
    client().StartNetworkActivity();
    ASSERT_EQ(Round(kAll), kReturnCode_OK);
    ExpectStartedOver();
    EXPECT_EQ(Marks(), kAllBack);
}

}  // namespace
