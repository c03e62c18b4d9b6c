// The error tracker: its code table, escalation across rounds, forced categories, retries set
// back, and a category reset that drops its tables on the next error-free answer.
#include <gtest/gtest.h>

#include "SyncErrorTracker.h"
#include "SyncTestSupport.h"

namespace {

using QZInternal::SyncErrorTracker;
using QZInternal::SyncRecoveryType;
using synctest::SyncFixture;

// Codes are matched exactly: lower case, extra digits and the empty string fall back to no
// recovery. The size check at the end makes a code added to or removed from the table show up
// here, even if it is not among these cases.
TEST(SyncErrorCodes, EachCodeNamesItsRecovery) {
    const std::pair<const char*, SyncRecoveryType> cases[] = {
        {"SI0001", QZInternal::SYNC_RECOVERY_NONE},
        {"SI0031", QZInternal::SYNC_RECOVERY_NONE},
        {"SI0005", QZInternal::SYNC_RECOVERY_DROPITEM},
        {"SI0027", QZInternal::SYNC_RECOVERY_DROPITEM},
        {"SI0010", QZInternal::SYNC_RECOVERY_RETRY},
        {"SI0030", QZInternal::SYNC_RECOVERY_RETRY},
        {"SI0029", QZInternal::SYNC_RECOVERY_RESETCAT},
        {"AD1007", QZInternal::SYNC_RECOVERY_RESETALL},
        {"si0029", QZInternal::SYNC_RECOVERY_NONE},
        {"ad1007", QZInternal::SYNC_RECOVERY_NONE},
        {"SI00000000", QZInternal::SYNC_RECOVERY_NONE},
        {"", QZInternal::SYNC_RECOVERY_NONE},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SyncErrorTracker::GetRecoveryTypeForError(c.first), c.second) << c.first;
    }
    EXPECT_EQ(SyncErrorTracker::m_syncRecoveryTypesMap.size(), 29u);
}

// The hook set by FailCategory stays on the model until it is replaced, so one call makes each
// later round fail alike. Tests end the failure by calling it again with an empty code.
class SyncErrorTrackerTest : public SyncFixture {
  protected:
    // Every reply reports this error code for the category (empty: none).
    void FailCategory(int category, const std::string& code) {
        // Captured by value, because the hook runs in later rounds, after this call's parameters
        // are gone.
        model.editReply = [category, code](const qzsync::SyncRequestV1&,
                                           qzsync::SyncResponseV1& reply) {
            for (qzsync::SyncCategory& answered : *reply.mutable_category()) {
                if (answered.categorytype() == category && !code.empty()) {
                    answered.mutable_error()->set_errorcode(code);
                    answered.mutable_error()->set_errordesc("failed");
                }
            }
        };
    }
    // Uses find, since indexing would create the record being asked about. No record reads as a
    // default one, which the tests recognise by SYNC_RECOVERY_NONE.
    SyncErrorTracker::TrackedError Record(QZClient::DatastoreName category) {
        auto& tracked = service().ErrorTracker()->TrackedErrors();
        auto found = tracked.find(category);
        return found == tracked.end() ? SyncErrorTracker::TrackedError() : found->second;
    }
    void ExpectRecord(QZClient::DatastoreName category, unsigned count, SyncRecoveryType type) {
        SyncErrorTracker::TrackedError record = Record(category);
        EXPECT_EQ(record.count, count) << category;
        EXPECT_EQ(record.recoveryType, type) << category;
    }
};

// Each level lasts two failing rounds: the count runs 1, 2 and starts again at 1 on the next
// level. The top level has nowhere to go, so its count just runs on to 3.
TEST_F(SyncErrorTrackerTest, AFailingCategoryEscalatesToAResetOfEverything) {
    FailCategory(qzsync::BOOKMARK, "SI0010");
    const std::pair<unsigned, SyncRecoveryType> steps[] = {
        {1, QZInternal::SYNC_RECOVERY_RETRY},    {2, QZInternal::SYNC_RECOVERY_RETRY},
        {1, QZInternal::SYNC_RECOVERY_RESETCAT}, {2, QZInternal::SYNC_RECOVERY_RESETCAT},
        {1, QZInternal::SYNC_RECOVERY_RESETALL}, {2, QZInternal::SYNC_RECOVERY_RESETALL},
        {3, QZInternal::SYNC_RECOVERY_RESETALL},
    };
    int round = 0;
    for (const auto& step : steps) {
        ASSERT_EQ(Round(QZClient::DS_BOOKMARK), kReturnCode_OK);
        ExpectRecord(QZClient::DS_BOOKMARK, step.first, step.second);
        // Round five is the first at the reset-all level, so this is where the other categories
        // get their records.
        if (++round == 5) {
            // The reset-all reached every category after bookmarks in the walk, not before.
            ExpectRecord(QZClient::DS_LIST, 1, QZInternal::SYNC_RECOVERY_RESETALL);
            ExpectRecord(QZClient::DS_LENDREQUEST, 1, QZInternal::SYNC_RECOVERY_RESETALL);
            EXPECT_EQ(Record(QZClient::DS_ANNOTATION).recoveryType, QZInternal::SYNC_RECOVERY_NONE);
        }
        if (round == 6) {
            // Those records forced their synchronised categories into the sixth request.
            EXPECT_EQ(synctest::CategoriesOf(model.Requests().back()),
                      (std::vector<int>{qzsync::BOOKMARK, qzsync::READPOSITION,
                                        qzsync::LIBRARYOBJECT, qzsync::LIST}));
            // Answered without error, they are done; the others keep their records.
            EXPECT_EQ(Record(QZClient::DS_LIST).recoveryType, QZInternal::SYNC_RECOVERY_NONE);
            ExpectRecord(QZClient::DS_LENDREQUEST, 1, QZInternal::SYNC_RECOVERY_RESETALL);
        }
    }
    // The log gives the category by its number, which for bookmarks is 2. Round three writes the
    // first message, round five the second and round seven the last.
    std::string log = ClientLog();
    EXPECT_NE(log.find("Escalating error-recovery to SYNC_RECOVERY_RESETCAT for category: 2"),
              std::string::npos);
    EXPECT_NE(log.find("Escalating error-recovery to SYNC_RECOVERY_RESETALL for category: 2"),
              std::string::npos);
    EXPECT_NE(log.find("No further error-recovery escalation available, staying at "
                       "SYNC_RECOVERY_RESETALL for category: 2"),
              std::string::npos);
}

TEST_F(SyncErrorTrackerTest, ARetryIsForcedAndAsksAgainFromTheCommittedAnchor) {
    ASSERT_EQ(Round(QZClient::DS_BOOKMARK), kReturnCode_OK);
    // Taken after a clean round, so that it is a committed anchor which the failing rounds below
    // must leave alone.
    std::string anchor = Internal("SyncService_lastSync_BookMarkV1");
    FailCategory(qzsync::BOOKMARK, "SI0023");
    ASSERT_EQ(Round(QZClient::DS_BOOKMARK), kReturnCode_OK);
    // Asked for annotations only: the failing bookmarks come along, and keep their anchor.
    ASSERT_EQ(Round(QZClient::DS_ANNOTATION), kReturnCode_OK);
    auto requests = model.Requests();
    EXPECT_EQ(synctest::CategoriesOf(requests.back()),
              (std::vector<int>{qzsync::ANNOTATION, qzsync::BOOKMARK}));
    // Index 1 is the bookmarks, as the check just above establishes. The anchor sent is the one
    // from before the failure, so nothing the service holds past it is skipped.
    EXPECT_EQ(std::to_string(requests.back().category(1).lastanchor()), anchor);
    EXPECT_EQ(Internal("SyncService_lastSync_BookMarkV1"), anchor);
    // An error-free answer while taking part ends the record; not taking part keeps it.
    FailCategory(qzsync::BOOKMARK, "");
    ASSERT_EQ(Round(QZClient::DS_BOOKMARK), kReturnCode_OK);
    EXPECT_EQ(Record(QZClient::DS_BOOKMARK).recoveryType, QZInternal::SYNC_RECOVERY_NONE);
    // The anchor moves again once an answer for the category comes without an error.
    EXPECT_NE(Internal("SyncService_lastSync_BookMarkV1"), anchor);
}

// The reset takes two rounds. The failing answer just records it and leaves the rows; the next
// clean one drops them, and until then the user's lists stay usable.
TEST_F(SyncErrorTrackerTest, AResetDropsTheTablesOnTheNextCleanAnswerAndStartsOver) {
    Edit("ListSyncV1", "mine", {{"name", "Mine"}});
    // A sideloaded list is not the service's to send again, so the reset has to spare it.
    Edit("ListSyncV1", "side", {{"name", "Side"}, {"qz_sideloaded", "1"}});
    ASSERT_EQ(Round(QZClient::DS_LIST), kReturnCode_OK);
    FailCategory(qzsync::LIST, "SI0029");
    ASSERT_EQ(Round(QZClient::DS_LIST), kReturnCode_OK);
    ExpectRecord(QZClient::DS_LIST, 1, QZInternal::SYNC_RECOVERY_RESETCAT);
    EXPECT_EQ(Stored("ListSyncV1", "mine", "qz_uid"), "mine");
    FailCategory(qzsync::LIST, "");
    // A row stamped in the second the request is built in may have changed after it: kept.
    StartOfSecond();
    // Only bookmarks are asked for; the lists take part because their record forces them in.
    ASSERT_EQ(Round(QZClient::DS_BOOKMARK), kReturnCode_OK);
    // Announced from nothing, so that the service sends the whole category again.
    const qzsync::SyncRequestV1 request = model.Requests().back();
    ASSERT_EQ(synctest::CategoriesOf(request), (std::vector<int>{qzsync::BOOKMARK, qzsync::LIST}));
    EXPECT_EQ(request.category(1).lastanchor(), 0);
    EXPECT_TRUE(request.category(1).initialsync());
    EXPECT_EQ(Stored("ListSyncV1", "mine", "qz_uid"), "<none>");
    EXPECT_EQ(Stored("ListSyncV1", "side", "qz_uid"), "side");
    EXPECT_EQ(Record(QZClient::DS_LIST).recoveryType, QZInternal::SYNC_RECOVERY_NONE);
    // The category is complete after this one round: the anchor stored is the one the model has
    // just given, not 0.
    EXPECT_EQ(Internal("SyncService_lastSync_ListSyncV1"), std::to_string(model.Clock()));
}

// Sets the reset directly, without a failing answer. The mask then covers everything, so even a
// round that asks for no category sends a full request.
TEST_F(SyncErrorTrackerTest, AnExceptionalRoundResetsEverythingNextTime) {
    SyncErrorTracker& tracker = *service().ErrorTracker();
    tracker.SetResetForAll();
    EXPECT_EQ(tracker.GetCategoriesToForceSync(), QZClient::DS_ALL);
    ASSERT_EQ(Round(0), kReturnCode_OK);
    // Fewer than there are data stores: lend requests have a record but no category of their own
    // in a request.
    EXPECT_EQ(model.Requests().back().category_size(), 5);
    // Data stores are single bits, so doubling from 1 visits each one up to DS_LIST. Each must
    // hold a fresh record, with count 1, after the round.
    for (unsigned bit = 1; bit <= QZClient::DS_LIST; bit <<= 1) {
        ExpectRecord(static_cast<QZClient::DatastoreName>(bit), 1,
                     QZInternal::SYNC_RECOVERY_RESETALL);
    }
}

}  // namespace
