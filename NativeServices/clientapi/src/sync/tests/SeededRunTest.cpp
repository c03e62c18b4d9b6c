// Many sync rounds against a model of the service, seeded: user edits through the library
// model and through a second program on the same library file, the service's own edits,
// faults per request, process kills between and inside rounds, full syncs, the store emptied,
// and sign-outs with the program started again. Nothing the user committed is lost, nothing is
// held twice, a reply applied again changes nothing, and once faults and edits stop the store
// and the service agree.
//
// QZ_SYNC_SEED=<n> runs that seed alone, QZ_SYNC_STEPS=<n> runs longer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <random>

#include "Librarian.h"
#include "Product.h"
#include "SeededService.h"
#include "StorePeer.h"
#include "SyncPayloads.h"
#include "SyncTestSupport.h"
#include "TimeService.h"

namespace {

using QZInternal::Librarian;
using synctest::HeldObject;
using synctest::SyncFixture;

typedef std::map<std::string, std::string> Snapshot;  // guid -> the object's fields

const int kCategories[] = {qzsync::BOOKMARK, qzsync::ANNOTATION, qzsync::LIST,
                           qzsync::LIBRARYOBJECT};
const unsigned int kMask = QZClient::DS_BOOKMARK | QZClient::DS_ANNOTATION | QZClient::DS_LIST |
                           QZClient::DS_LIBRARYOBJECT;
const char* const kBooks[] = {"9780000000011", "9780000000012", "9780000000013", "9780000000014"};

std::string tableOf(int category) {
    switch (category) {
        case qzsync::BOOKMARK:
            return "BookMarkV1";
        case qzsync::ANNOTATION:
            return "AnnotationV1";
        case qzsync::LIST:
            return "ListSyncV1";
        default:
            return "LibraryItemStateV2";
    }
}

// The fields compared, as the service holds them.
std::string fieldsOf(int category, const std::string& data) {
    switch (category) {
        case qzsync::BOOKMARK: {
            qzsync::BookMarkV1 mark;
            mark.ParsePartialFromString(data);
            return mark.ean() + "|" + mark.pagenumber();
        }
        case qzsync::ANNOTATION: {
            qzsync::AnnotationV1 note;
            note.ParsePartialFromString(data);
            return note.ean() + "|" + note.note() + "|" + note.rmsdkpostion().startabsoffset();
        }
        case qzsync::LIST: {
            community::ListSyncV1 list;
            list.ParsePartialFromString(data);
            std::vector<std::string> eans;
            for (const community::ListItemSyncV1& entry : list.items()) {
                eans.push_back(entry.ean());
            }
            std::sort(eans.begin(), eans.end());
            std::string joined;
            for (const std::string& ean : eans) {
                joined += (joined.empty() ? "" : ",") + ean;
            }
            return list.name() + "|" + joined;
        }
        default: {
            qzsync::LibraryV2 book;
            book.ParsePartialFromString(data);
            return book.state().ean() + "|" +
                   (book.state().has_lendable() ? (book.state().lendable() ? "TRUE" : "FALSE")
                                                : "");
        }
    }
}

// The same fields of the live rows, one "guid|fields" text per row.
std::string fieldsSql(int category) {
    const std::string links = "qz_internal_link_table";
    switch (category) {
        case qzsync::BOOKMARK:
            return "SELECT IFNULL(guid,'') || '#' || IFNULL(ean,'') || '|' || "
                   "IFNULL(pageNumber,'') "
                   "FROM BookMarkV1 WHERE qz_deleted IS NOT 1";
        case qzsync::ANNOTATION:
            return "SELECT IFNULL(guid,'') || '#' || IFNULL(a.ean,'') || '|' || IFNULL(a.note,'') "
                   "|| '|' || IFNULL((SELECT p.startAbsOffset FROM AnnotationPostitionV1 p JOIN " +
                   links +
                   " l ON l.c_name = 'AnnotationPostitionV1' AND l.c_id = p.qz_uid WHERE "
                   "l.p_name = 'AnnotationV1' AND l.p_id = a.qz_uid), '') FROM AnnotationV1 a "
                   "WHERE a.qz_deleted IS NOT 1";
        case qzsync::LIST:
            return "SELECT IFNULL(guid,'') || '#' || IFNULL(s.name,'') || '|' || IFNULL((SELECT "
                   "group_concat(ean, ',') FROM (SELECT e.ean AS ean FROM ListItemSyncV1 e JOIN " +
                   links +
                   " l ON l.c_name = 'ListItemSyncV1' AND l.c_id = e.qz_uid WHERE l.p_name = "
                   "'ListSyncV1' AND l.p_id = s.qz_uid ORDER BY e.ean)), '') FROM ListSyncV1 s "
                   "WHERE s.qz_deleted IS NOT 1";
        default:
            return "SELECT IFNULL(guid,'') || '#' || IFNULL(ean,'') || '|' || IFNULL(lendable,'') "
                   "FROM LibraryItemStateV2 WHERE qz_deleted IS NOT 1";
    }
}

struct UserEdit {
    std::string table;
    std::string uid;
    std::string field;
    std::string value;
    int step;
};

class SeededRunTest : public SyncFixture, public ::testing::WithParamInterface<uint64_t> {
  protected:
    void SetUp() override {
        SyncFixture::SetUp();
        {
            // The product cache is the process's: an earlier run's entries would name rows of
            // its file (the same EANs, the same generated uids) that this file lacks.
            QZUtil::AutoScopedCriticalSection hold(QZClient::Product::s_cacheCS);
            QZClient::Product::s_cache.clear();
        }
        seed = GetParam();
        if (const char* chosen = std::getenv("QZ_SYNC_SEED")) {
            seed = std::strtoull(chosen, nullptr, 10);
        }
        if (const char* steps = std::getenv("QZ_SYNC_STEPS")) {
            stepCount = std::atoi(steps);
        }
        rng.seed(seed);
        service_.reset(new synctest::SeededService(seed));
        server.HandleCommand("sync", [this](const envelope::EnvelopeRequestV1& envelope) {
            return service_->Answer(envelope);
        });
        service_->AddBooks(std::vector<std::string>(std::begin(kBooks), std::end(kBooks)));
        service_->RequireAccount(true);
        SignIn();
    }

    // What a sign-in leaves in the local user record: the account's credentials.
    void SignIn() {
        SetKey("cloudAccountId", "100");
        SetKey("accountAuthToken", "token-" + std::to_string(step));
    }

    // The user signs out and the program ends; it starts again in this process. Signed out,
    // the service answers nothing, and nothing is lost meanwhile; then the user signs in.
    void SignOutAndIn() {
        ASSERT_EQ(client().account().SignOut(), kReturnCode_OK);
        Stop();
        Start();
        EXPECT_TRUE(Round(kMask).failed()) << "a round while signed out\n" << Where();
        CheckNoneTwice();
        SignIn();
    }

    // A second program on the library file: it reads rows and keeps them in its cache, and
    // edits one row as its user would, read afresh. Its commit must leave alone what it only
    // read, which this program and the service change meanwhile.
    void PeerStep() {
        if (!peer) {
            peer.reset(new storetest::StorePeer(DatabasePath()));
            ASSERT_TRUE(peer->Ready());
        }
        if (rng() % 3 == 0) {
            ASSERT_TRUE(peer->Clear());
        }
        static const char* const kTables[][2] = {{"AnnotationV1", "note"},
                                                 {"BookMarkV1", "pageNumber"}};
        for (int reads = 1 + static_cast<int>(rng() % 2); reads > 0; --reads) {
            const char* const* table = kTables[rng() % 2];
            std::string uid = Pick(LiveRows(table[0]));
            if (!uid.empty()) {
                peer->Read(table[0], uid, table[1]);
            }
        }
        if (rng() % 3 == 0) {
            return;
        }
        const char* const* table = kTables[rng() % 2];
        std::string uid = Pick(LiveRows(table[0]));
        if (uid.empty()) {
            return;
        }
        std::string value = "p" + std::to_string(step);
        ASSERT_TRUE(peer->Forget(table[0], uid));
        ASSERT_TRUE(peer->Set(table[0], uid, table[1], value));
        ASSERT_EQ(peer->Commit(), kReturnCode_OK) << Where();
        edits.push_back({table[0], uid, table[1], value, step});
    }

    std::string Where() const {
        return "seed " + std::to_string(seed) + " step " + std::to_string(step) +
               " (rerun: QZ_SYNC_SEED=" + std::to_string(seed) + ")\n" + service_->FaultLog();
    }

    // The live objects of the store file for a category, by guid; rows not yet known to the
    // service under "luid:" + qz_uid.
    Snapshot ClientObjects(int category) {
        Snapshot out;
        for (const std::string& row : Query(fieldsSql(category))) {
            size_t cut = row.find('#');
            std::string guid = row.substr(0, cut);
            EXPECT_TRUE(guid.empty() || !out.count(guid)) << "held twice: " << guid << "\n"
                                                          << Where();
            out[guid.empty() ? "new:" + std::to_string(out.size()) : guid] = row.substr(cut + 1);
        }
        return out;
    }
    Snapshot ServiceObjects(int category) {
        Snapshot out;
        std::set<std::string> luids;
        for (const auto& held : service_->Objects(category)) {
            if (held.second.deleted) {
                continue;
            }
            EXPECT_TRUE(held.second.luid.empty() || luids.insert(held.second.luid).second)
                << "the service holds " << held.second.luid << " twice\n"
                << Where();
            out[held.first] = fieldsOf(category, held.second.data);
        }
        return out;
    }
    std::map<int, Snapshot> AllClientObjects() {
        std::map<int, Snapshot> out;
        for (int category : kCategories) {
            out[category] = ClientObjects(category);
        }
        return out;
    }

    std::vector<std::string> LiveRows(const std::string& table) {
        return Query("SELECT qz_uid FROM " + table + " WHERE qz_deleted IS NOT 1 ORDER BY qz_uid");
    }
    std::string Pick(const std::vector<std::string>& from) {
        return from.empty() ? std::string() : from[rng() % from.size()];
    }
    void CommitViews() {
        Librarian::LibrarianAutoLockAndTransaction store(true, true);
        ASSERT_EQ(store.getLib().commit(true), kReturnCode_OK) << Where();
    }

    // One user edit drawn from the seed, through the library model where it offers one.
    void UserStep() {
        std::string value = "u" + std::to_string(step);
        std::string ean = kBooks[rng() % 4];
        QZClient::Product product(ean);
        switch (rng() % 9) {
            case 0: {
                if (!product.hasItem()) {
                    return;
                }
                QZClient::Annotation note("");
                note["note"] = value;
                note.position()["startAbsOffset"] = std::to_string(step);
                ASSERT_EQ(product.AddAnnotation(note), kReturnCode_OK) << Where();
                edits.push_back({"AnnotationV1", note.GetID(), "note", value, step});
                return;
            }
            case 1: {
                std::string uid = Pick(LiveRows("AnnotationV1"));
                if (!uid.empty()) {
                    QZClient::Annotation note(uid);
                    note["note"] = value;
                    CommitViews();
                    edits.push_back({"AnnotationV1", uid, "note", value, step});
                }
                return;
            }
            case 2: {
                if (!product.hasItem()) {
                    return;
                }
                QZClient::Bookmark mark("");
                mark["pageNumber"] = value;
                ASSERT_EQ(product.AddBookmark(mark), kReturnCode_OK) << Where();
                edits.push_back({"BookMarkV1", mark.GetID(), "pageNumber", value, step});
                return;
            }
            case 3: {
                std::string uid = Pick(LiveRows("BookMarkV1"));
                if (!uid.empty()) {
                    QZClient::Bookmark mark(uid);
                    mark["pageNumber"] = value;
                    CommitViews();
                    edits.push_back({"BookMarkV1", uid, "pageNumber", value, step});
                }
                return;
            }
            case 4: {
                std::string uid = Pick(LiveRows("AnnotationV1"));
                if (!uid.empty()) {
                    NoteDeletion("AnnotationV1", uid);
                    ASSERT_EQ(product.RemoveAnnotation(QZClient::Annotation(uid)), kReturnCode_OK)
                        << Where();
                }
                std::string mark = Pick(LiveRows("BookMarkV1"));
                if (!mark.empty()) {
                    NoteDeletion("BookMarkV1", mark);
                    ASSERT_EQ(product.RemoveBookmark(QZClient::Bookmark(mark)), kReturnCode_OK)
                        << Where();
                }
                return;
            }
            case 5: {
                // Lists through their rows: the list operations come with a later issue.
                std::string uid = "list-" + std::to_string(step);
                Edit("ListSyncV1", uid, {{"name", value}, {"category", "1"}, {"position", "0"}});
                for (int k = 0; k < 2; ++k) {
                    std::string entry = uid + "-" + std::to_string(k);
                    Edit("ListItemSyncV1", entry,
                         {{"ean", kBooks[rng() % 4]},
                          {"listpos", std::to_string(k)},
                          {"description", ""}});
                    Link("ListSyncV1", uid, "ListItemSyncV1", entry, "items");
                }
                edits.push_back({"ListSyncV1", uid, "name", value, step});
                return;
            }
            case 6: {
                std::string uid = Pick(LiveRows("ListSyncV1"));
                if (!uid.empty()) {
                    Edit("ListSyncV1", uid, {{"name", value}});
                    edits.push_back({"ListSyncV1", uid, "name", value, step});
                }
                return;
            }
            case 7: {
                std::string uid = Pick(LiveRows("ListSyncV1"));
                if (!uid.empty()) {
                    NoteDeletion("ListSyncV1", uid);
                    Delete("ListSyncV1", uid);
                }
                return;
            }
            default: {
                // Asking again while a request waits changes nothing.
                if (product.hasState() && Stored("LibraryItemStateV2", product.getStateUid(),
                                                 "qz_archivingState") != "1") {
                    Edit("LibraryItemStateV2", product.getStateUid(), {{"qz_archivingState", "1"}});
                    archived[product.getStateUid()] = step;
                }
                return;
            }
        }
    }

    // The user deletes an object: under its row, and under its guid, since a category that
    // started over holds the service's copy under another row.
    void NoteDeletion(const std::string& table, const std::string& uid) {
        deleted.insert(table + "/" + uid);
        std::string guid = Stored(table, uid, "guid");
        if (!guid.empty() && guid != "<none>") {
            deleted.insert(table + "/guid:" + guid);
        }
    }

    // The process dies: nothing in memory survives, the store file is opened again.
    void Kill() {
        QZInternal::SyncService::AbandonForTest();
        // Nor do its threads: the time service's worker stores its metrics at any moment.
        if (QZClient::TimeService* clock = QZClient::TimeService::m_instance.load()) {
            clock->Shutdown();
        }
        Librarian* lib = Librarian::getInstance();
        lib->clear();
        ASSERT_EQ(lib->shutdown(false), kReturnCode_OK);
        ASSERT_EQ(lib->init(DatabasePath()), kReturnCode_OK);
        lib->release();
        {
            QZUtil::AutoScopedCriticalSection hold(QZClient::Product::s_cacheCS);
            QZClient::Product::s_cache.clear();
        }
        ASSERT_EQ(Query("PRAGMA integrity_check"), (std::vector<std::string>{"ok"})) << Where();
        QZInternal::SyncService::Start();
    }

    // The last reply the round that was killed applied, merged again: changes nothing.
    void ReapplyLastReply(size_t requestsBefore) {
        size_t answered = 0;
        qzsync::SyncResponseV1 reply = service_->LastDelivered(&answered);
        if (answered <= requestsBefore || reply.items_size() == 0) {
            return;
        }
        std::map<int, Snapshot> before = AllClientObjects();
        {
            Librarian::LibrarianAutoLockAndTransaction store(true, true);
            std::vector<const qzsync::SyncItem*> items;
            for (const qzsync::SyncItem& item : reply.items()) {
                items.push_back(&item);
            }
            // As the round merged it: the user's rows changed since its request stay.
            service().MergeSyncItems(items.data(), static_cast<int>(items.size()), roundStart);
            for (int category : kCategories) {
                // Stamped as the service's own state, as a round stamps what it merged.
                store.getLib().setModifiedForSyncMap(tableOf(category), 1);
            }
            store.getLib().commitSync();
            store.getLib().clear();
        }
        EXPECT_EQ(AllClientObjects(), before) << "a reply applied again changed the store\n"
                                              << Where();
    }

    void CheckNoneTwice() {
        for (int category : kCategories) {
            ClientObjects(category);
            ServiceObjects(category);
        }
    }

    void Converge() {
        service_->SetFaults(false);
        int rounds = 0;
        for (; rounds < 12; ++rounds) {
            size_t before = service_->RequestCount();
            ReturnCode result = Round(kMask);
            // Where the code was made and what it said: a failure seen once must name its cause.
            ASSERT_EQ(result, kReturnCode_OK)
                << result.GetFile() << ":" << result.GetLine() << " " << result.GetMessage() << " "
                << result.GetInfo() << "\n"
                << Where();
            bool quiet = service_->LastItemsSent() == 0 && service_->RequestCount() == before + 1;
            if (quiet && !service().GetSyncStatus().hasLocalChanges) {
                break;
            }
            // A service version answered in the second of a request waits for the next one.
            StartOfSecond();
        }
        EXPECT_LT(rounds, 12) << "no convergence\n" << Where();
        for (int category : kCategories) {
            SCOPED_TRACE(tableOf(category));
            EXPECT_EQ(ClientObjects(category), ServiceObjects(category)) << Where();
        }
        CheckUserEdits();
    }

    static int CategoryOf(const std::string& table) {
        return table == "AnnotationV1" ? qzsync::ANNOTATION
               : table == "BookMarkV1" ? qzsync::BOOKMARK
                                       : qzsync::LIST;
    }

    // The service's name of the object an edit changed.
    std::string GuidOf(const UserEdit& edit) {
        std::string guid = Stored(edit.table, edit.uid, "guid");
        if (guid == "<none>") {
            // A category that started over holds the service's copy under its guid, and a row
            // it came back as is named by that guid.
            for (const auto& object : service_->Objects(CategoryOf(edit.table))) {
                if (object.second.luid == edit.uid || object.first == edit.uid) {
                    guid = object.first;
                }
            }
        }
        return guid;
    }

    void CheckUserEdits() {
        std::map<std::string, UserEdit> last;
        for (const UserEdit& edit : edits) {
            last[edit.table + "/" + edit.uid + "/" + edit.field] = edit;
        }
        // An object that started over under its guid may carry edits under both of its rows:
        // the later one counts.
        std::map<std::string, std::string> guids;
        std::map<std::string, int> latest;
        for (const auto& entry : last) {
            const UserEdit& edit = entry.second;
            guids[entry.first] = GuidOf(edit);
            int& newest = latest[edit.table + "/" + guids[entry.first] + "/" + edit.field];
            newest = std::max(newest, edit.step);
        }
        for (const auto& entry : last) {
            const UserEdit& edit = entry.second;
            const std::string& guid = guids[entry.first];
            if (deleted.count(edit.table + "/" + edit.uid) ||
                (guid != "<none>" &&
                 latest[edit.table + "/" + guid + "/" + edit.field] > edit.step)) {
                continue;
            }
            int category = CategoryOf(edit.table);
            synctest::Overrides overrides = service_->OverridesOf(category);
            std::map<std::string, HeldObject> held = service_->Objects(category);
            auto overridden = [&](const std::map<std::string, int>& map, const std::string& key) {
                auto found = map.find(key);
                return found != map.end() && found->second >= edit.step;
            };
            if (overridden(overrides.byLuid, edit.uid) || overridden(overrides.byGuid, guid) ||
                deleted.count(edit.table + "/guid:" + guid)) {
                continue;
            }
            ASSERT_NE(guid, "<none>") << "the user's " << entry.first << " was lost\n" << Where();
            ASSERT_FALSE(
                Query("SELECT qz_uid FROM " + edit.table + " WHERE guid = '" + guid + "'").empty())
                << "the user's " << entry.first << " (" << guid << ") is gone from the store\n"
                << Where();
            ASSERT_TRUE(held.count(guid)) << entry.first << " never reached the service\n"
                                          << Where();
            EXPECT_NE(fieldsOf(category, held[guid].data).find(edit.value), std::string::npos)
                << entry.first << " = " << edit.value << " lost\n"
                << Where();
        }
        synctest::Overrides books = service_->OverridesOf(qzsync::LIBRARYOBJECT);
        for (const auto& request : archived) {
            const std::string& state = request.first;
            auto answered = books.byGuid.find(state);
            if (answered != books.byGuid.end() && answered->second >= request.second) {
                continue;  // answered with the service's version: the request went with it
            }
            std::string value = Stored("LibraryItemStateV2", state, "qz_archivingState");
            // The store emptied, or the category started over, after the answer: the state came
            // back without the local mark.
            bool emptiedSince = value == "<NULL>" &&
                                (lastReset > request.second ||
                                 service_->LastResetStep(qzsync::LIBRARYOBJECT) >= request.second);
            EXPECT_TRUE(value == "2" || value == "0" || emptiedSince)
                << state << ": " << value << "\n"
                << Where();
        }
    }

    int64_t roundStart = 0;
    // The last step at which the store was emptied (a full sync or a reset of its content).
    int lastReset = 0;
    std::unique_ptr<storetest::StorePeer> peer;
    uint64_t seed = 0;
    int stepCount = 40;
    int step = 0;
    std::mt19937_64 rng;
    std::unique_ptr<synctest::SeededService> service_;
    std::vector<UserEdit> edits;
    std::set<std::string> deleted;
    std::map<std::string, int> archived;
};

TEST_P(SeededRunTest, NothingIsLostAndTheStoreConverges) {
    for (step = 1; step <= stepCount; ++step) {
        service_->SetStep(step);
        int userEdits = static_cast<int>(rng() % 4);
        for (int i = 0; i < userEdits; ++i) {
            UserStep();
        }
        if (rng() % 4 == 0) {
            PeerStep();
        }
        service_->EditOwn(step);
        if (rng() % 20 == 0) {
            Kill();  // between rounds
        }
        if (rng() % 30 == 0) {
            SignOutAndIn();
        }
        if (::testing::Test::HasFailure()) {
            return;
        }
        size_t requests = service_->RequestCount();
        roundStart = std::time(nullptr);
        ReturnCode result(kReturnCode_OK, std::string(), -1);
        int kind = static_cast<int>(rng() % 40);
        if (kind == 0) {
            // A full sync: of everything, or of the library only (every category starts over).
            lastReset = step;
            result = client().ResetAndSynchronize(callback, rng() % 3 != 0);
        } else if (kind == 1) {
            lastReset = step;
            ASSERT_EQ(client().ResetContent(true), kReturnCode_OK) << Where();
            result = Round(kMask);
        } else {
            result = Round(kMask);
        }
        CheckNoneTwice();
        if (::testing::Test::HasFailure()) {
            return;
        }
        int die = static_cast<int>(rng() % 10);
        if (result.failed() && service_->RequestCount() > requests && die < 4) {
            // Killed after a request went out, or after a reply was applied before the round
            // completed: its anchors never became the committed ones.
            Kill();
            ReapplyLastReply(requests);
        } else if (die == 0) {
            Kill();
            ReapplyLastReply(requests);
        }
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
    Converge();
}

INSTANTIATE_TEST_SUITE_P(Seeds, SeededRunTest, ::testing::Values(1u, 2u, 3u, 4u));

}  // namespace
