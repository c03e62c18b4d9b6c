// What one pass of a round sends: the categories with their anchors, the rows changed since
// each category's last completed round, and the item errors of the last round.
#include <cstdlib>
#include <ctime>

#include "GPBWriter.h"
#include "Librarian.h"
#include "Logger.h"
#include "SyncErrorTracker.h"
#include "SyncService.h"
#include "TimeService.h"
#include "community/CommunityList.pb.h"
#include "sync/sync.pb.h"
#include "sync/sync2.pb.h"

namespace QZInternal {

namespace {

// The categories that are synchronised at all.
const unsigned int kSynchronisedDatastores = QZClient::DS_ANNOTATION | QZClient::DS_BOOKMARK |
                                             QZClient::DS_READPOSITION |
                                             QZClient::DS_LIBRARYOBJECT | QZClient::DS_LIST;

std::string attribute(const KVTree& tree, const std::string& name) {
    if (!tree.m_attributes) {
        return std::string();
    }
    auto found = tree.m_attributes->find(name);
    return found == tree.m_attributes->end() ? std::string() : found->second;
}

bool isDeleted(const KVTree& tree) {
    return attribute(tree, "qz_deleted") == "1";
}

bool isUnknownToService(const KVTree& tree) {
    return attribute(tree, "guid").empty();
}

// Children of a list row that were taken off the list.
void dropRemovedListItems(KVTree& list) {
    if (!list.m_children) {
        return;
    }
    for (auto child = list.m_children->begin(); child != list.m_children->end();) {
        if (child->second && attribute(*child->second, "listpos") == "-1") {
            delete child->second;
            child = list.m_children->erase(child);
        } else {
            ++child;
        }
    }
}

// The payload of one changed row, serialised. It is the user's own text (notes, list names):
// no log line shows it.
std::string payloadOf(QZClient::DatastoreName datastore, KVTree& row) {
    GPBWriter writer;
    std::string bytes;
    switch (datastore) {
        case QZClient::DS_ANNOTATION: {
            qzsync::AnnotationV1 message;
            writer.ReadKvtree(row, message);
            message.SerializePartialToString(&bytes);
            break;
        }
        case QZClient::DS_BOOKMARK: {
            qzsync::BookMarkV1 message;
            writer.ReadKvtree(row, message);
            message.SerializePartialToString(&bytes);
            break;
        }
        case QZClient::DS_READPOSITION: {
            qzsync::ReadPositionV1 message;
            writer.ReadKvtree(row, message);
            message.SerializePartialToString(&bytes);
            break;
        }
        case QZClient::DS_LIBRARYOBJECT: {
            qzsync::LibraryV2 message;
            writer.ReadKvtree(row, *message.mutable_state());
            message.SerializePartialToString(&bytes);
            break;
        }
        case QZClient::DS_LIST: {
            community::ListSyncV1 message;
            dropRemovedListItems(row);
            writer.ReadKvtree(row, message);
            message.SerializePartialToString(&bytes);
            break;
        }
        default:
            break;
    }
    return bytes;
}

// Adds the item of one changed row: a DELETE, an UPDATE of an object the service knows, or an
// ADD (also when forced, for a deleted row whose ADD went unanswered).
const qzsync::SyncItem& addChangeItem(qzsync::SyncRequestV1& request,
                                      QZClient::DatastoreName datastore, KVTree& row,
                                      int forced = -1) {
    qzsync::SyncItem* item = request.add_items();
    std::string guid = attribute(row, "guid");
    int64_t modTime = 0;
    std::string serverTime = attribute(row, "qz_server_modtime");
    if (!serverTime.empty()) {
        modTime = std::strtoll(serverTime.c_str(), nullptr, 10);
    }
    if (forced == qzsync::ADD) {
        item->set_action(qzsync::ADD);
    } else if (isDeleted(row)) {
        item->set_action(qzsync::DELETE);
        item->set_guid(guid);
        item->set_modtime(modTime);
    } else if (!guid.empty()) {
        item->set_action(qzsync::UPDATE);
        item->set_guid(guid);
        item->set_modtime(modTime);
        if ((datastore == QZClient::DS_ANNOTATION || datastore == QZClient::DS_BOOKMARK) &&
            row.m_attributes) {
            (*row.m_attributes)["modified"] = serverTime;
        }
    } else {
        item->set_action(qzsync::ADD);
    }
    item->set_luid(attribute(row, "qz_uid"));
    item->set_data(payloadOf(datastore, row));
    item->set_categorytype(
        static_cast<qzsync::SyncCategoryType>(SyncService::DatastoreToSyncCategory(datastore)));
    QZ_LOG("Sync", QZUtil::kLogLevel_Debug, "--> GPBWriter built %s",
           SyncService::Describe(*item).c_str());
    return *item;
}

}  // namespace

bool ChangeSortPredicate(KVTree* const& a, KVTree* const& b) {
    bool deletedA = isDeleted(*a);
    bool deletedB = isDeleted(*b);
    if (deletedA != deletedB) {
        return deletedA;
    }
    if (!deletedA) {
        bool newA = isUnknownToService(*a);
        bool newB = isUnknownToService(*b);
        if (newA != newB) {
            return newA;
        }
    }
    return attribute(*a, "qz_uid") > attribute(*b, "qz_uid");
}

ReturnCode SyncService::BuildSyncRequest(unsigned int categories, qzsync::SyncRequestV1& request,
                                         bool continuation, long anchorCeiling) {
    SetState(QZClient::SYNCSTATE_SYNCING);
    m_continuationPass = continuation;
    if (continuation) {
        QZ_LOG("Sync", QZUtil::kLogLevel_Info, "performing sync-continuation");
    } else if (m_requestStamp != m_lastCompletedRequestStamp) {
        QZ_LOG("Sync", QZUtil::kLogLevel_Warn, "WARNING: Restarting last sync-request");
    } else {
        QZ_LOG("Sync", QZUtil::kLogLevel_Info, "initiating new sync-request");
        // Marks the pass only; the product wraps in 32 bits as it always has.
        m_requestStamp = static_cast<int32_t>(static_cast<uint32_t>(
            static_cast<uint64_t>(QZClient::TimeService::GetInstance()->GetTime()) * 1000u));
    }
    // Held for the whole build: the rows walked are the librarian's cached ones, which another
    // thread's commit or clear would free between two calls.
    Librarian::LibrarianAutoLockAndTransaction store(true, false);
    Librarian& lib = store;
    std::set<QZClient::DatastoreName> resetting;
    if (!continuation) {
        // The changes go up as the file holds them: a row cached here before another program
        // changed it would go up with the values read then, and be settled with them.
        if (!lib.commit(true).failed()) {
            lib.clear();
        }
        // The second by the clock that stamps rows: rows changed from it on go up next round.
        m_roundSecond = static_cast<int64_t>(std::time(nullptr));
        m_sentRows.clear();
        m_settledRows.clear();
        m_workingAnchors = m_committedAnchors;
        categories |= m_errorTracker->GetCategoriesToForceSync();
        m_errorTracker->ResetAnchors();
        for (const auto& tracked : m_errorTracker->TrackedErrors()) {
            if (m_errorTracker->IsResetting(tracked.first)) {
                resetting.insert(tracked.first);
            }
        }
        for (const SyncItemErrorAck& ack : m_errorTracker->GetAndClearErrorAcks()) {
            qzsync::SyncAck* sent = request.add_erroracks();
            sent->set_guid(ack.guid);
            sent->set_luid(ack.luid);
            sent->set_status(qzsync::ERROR_STATUS);
            sent->set_categorytype(
                static_cast<qzsync::SyncCategoryType>(DatastoreToSyncCategory(ack.category)));
            sent->set_action(static_cast<qzsync::SyncAction>(ack.action));
        }
    }
    categories &= kSynchronisedDatastores;
    if (categories == 0) {
        QZ_LOG("Sync", QZUtil::kLogLevel_Warn,
               "No categories to sync, so not building this sync request.");
        ReturnCode nothing(kReturnCode_NothingToSynchronize, __FILE__, __LINE__);
        nothing.m_message = "no categories specified";
        return nothing;
    }
    for (unsigned int bit = 1; bit <= QZClient::DS_LIST; bit <<= 1) {
        if (!(categories & bit)) {
            continue;
        }
        auto datastore = static_cast<QZClient::DatastoreName>(bit);
        const SyncAnchor& committed = m_committedAnchors[datastore];
        // A category starting over is announced from nothing, so that the service sends all
        // of it again after its tables were dropped.
        bool startsOver = resetting.count(datastore) != 0;
        int category = DatastoreToSyncCategory(datastore);
        qzsync::SyncCategory* announced = request.add_category();
        announced->set_categorytype(static_cast<qzsync::SyncCategoryType>(category));
        announced->set_initialsync(committed.anchor == 0 || startsOver);
        m_participationMask |= datastore;
        int64_t anchor = startsOver ? 0 : committed.anchor;
        if (anchorCeiling != -1 && anchorCeiling < m_requestStamp) {
            anchor = static_cast<int64_t>(anchorCeiling);
        }
        if (continuation) {
            announced->set_lastanchor(m_workingAnchors[datastore].anchor);
            announced->set_continuationrequired(true);
            continue;
        }
        announced->set_lastanchor(anchor);
        std::list<KVTree*> rows;
        const std::string& table = TableName(datastore);
        lib.getChanges(table, ChangeThreshold(committed), &rows, m_includeSideloaded[datastore],
                       m_onlyServerKnown[datastore]);
        rows.sort(ChangeSortPredicate);
        std::set<std::string> added;
        for (KVTree* row : rows) {
            const qzsync::SyncItem& item = addChangeItem(request, datastore, *row);
            if (item.action() == qzsync::ADD) {
                added.insert(item.luid());
            }
            m_sentRows.insert({table, item.luid()});
            delete row;
        }
        ResendUnansweredAdds(lib, datastore, added, request);
    }
    return ReturnCode(kReturnCode_OK, std::string(), -1);
}

void SyncService::ResendUnansweredAdds(Librarian& lib, QZClient::DatastoreName datastore,
                                       const std::set<std::string>& added,
                                       qzsync::SyncRequestV1& request) {
    const std::string& table = TableName(datastore);
    const std::string key = kPendingAddsKeyPrefix + table;
    std::list<std::string> before;
    lib.getKVPs(key, before);
    std::set<std::string> pending = added;
    for (const std::string& luid : before) {
        if (pending.count(luid) || !lib[table].hasRow(luid) ||
            !lib[table][luid]["guid"].getString().empty()) {
            continue;  // answered, refused, or going up anyway
        }
        pending.insert(luid);
        if (lib[table][luid]["qz_deleted"].getString() != "1") {
            continue;
        }
        // Deleted before the answer of its ADD came, so not among the changes: the service may
        // hold it all the same. The ADD goes up again; its answer names the guid the deletion
        // then goes up with.
        std::unique_ptr<KVTree> row(lib.kvtreeFromRow(table, luid));
        if (row) {
            addChangeItem(request, datastore, *row, qzsync::ADD);
            m_sentRows.insert({table, luid});
        }
    }
    std::list<std::string> after(pending.begin(), pending.end());
    if (after != before) {
        // Written before the request goes: a process killed after sending still knows.
        ReturnCode saved = after.empty() ? lib.deleteKVPs(key) : lib.setKVPs(key, after);
        if (saved.failed()) {
            saved.Log("Sync", QZUtil::kLogLevel_Error);
        }
    }
}

}  // namespace QZInternal
