// Applying one reply of the service: the categories' anchors and errors, the objects it sends
// (merged elsewhere) and the acknowledgements of what the request sent, in one transaction.
#include <functional>
#include <vector>

#include "Librarian.h"
#include "Logger.h"
#include "SyncErrorTracker.h"
#include "SyncService.h"
#include "sync/sync.pb.h"

namespace QZInternal {

namespace {

typedef Librarian::LibrarianAutoLockAndTransaction StoreGuard;

// The ArchivingState values of a library state.
const char* const kArchiveRequested = "1";
const char* const kArchived = "2";
const char* const kUnarchiveRequested = "3";
const char* const kUnarchived = "4";

// The row an acknowledgement settles: the one this reply merged into the sync cache when it
// sent the object down too, whose commit comes last and would otherwise store the values read
// before the acknowledgement over what it changed.
DBRow& ackedRow(Librarian& lib, const std::string& table, const std::string& uid) {
    auto merged = lib.getSyncTables().find(table);
    if (merged != lib.getSyncTables().end() && merged->second &&
        merged->second->getRows().count(uid)) {
        return (*merged->second)[uid];
    }
    return lib[table][uid];
}

bool isApplied(QZClient::DatastoreName datastore) {
    return datastore == QZClient::DS_ANNOTATION || datastore == QZClient::DS_BOOKMARK ||
           datastore == QZClient::DS_READPOSITION || datastore == QZClient::DS_LIBRARYOBJECT ||
           datastore == QZClient::DS_LIST;
}

}  // namespace

std::string LookupLuidUsingGuid(const std::string& table, const std::string& guid) {
    StoreGuard store(false, false);
    return store.getLib().findFirst(FindCriteria(table, "guid", guid));
}

ReturnCode SyncService::HandleServerResponse(const qzsync::SyncResponseV1& response,
                                             bool& continuation, unsigned int& continuationMask) {
    continuation = false;
    continuationMask = 0;
    StoreGuard store(true, true);
    Librarian& lib = store;
    // Edits waiting in the cache are stored with their stamps first: the commit that ends this
    // reply stores without stamping, and they would never go up.
    lib.commit(true);
    for (const qzsync::SyncCategory& category : response.category()) {
        QZ_LOG("Sync", QZUtil::kLogLevel_Debug, "...found SyncCategory:\n%s",
               category.DebugString().c_str());
        if (!category.has_lastanchor()) {
            QZ_LOG("Sync", QZUtil::kLogLevel_Error, "Missing last anchor!");
            continue;
        }
        int type = category.categorytype();
        bool known = type == qzsync::BOOKMARK || type == qzsync::ANNOTATION ||
                     type == qzsync::READPOSITION || type == qzsync::LIBRARYOBJECT ||
                     type == qzsync::LIST;
        bool logsFallback = type == qzsync::LIBRARY || type == qzsync::LIBRARYSTATE ||
                            type == qzsync::SOCIALFEED || type == qzsync::DEVICECONTENT;
        if (!known) {
            if (logsFallback) {
                SyncCategoryToDatastore(type);
            }
            continue;
        }
        QZClient::DatastoreName datastore = SyncCategoryToDatastore(type);
        if (!isApplied(datastore)) {
            continue;
        }
        SyncAnchor& working = m_workingAnchors[datastore];
        working.anchor = category.lastanchor();
        // The service has answered for the state this round sent up.
        working.changesFrom = m_roundSecond;
        if (category.has_continuationrequired() && category.continuationrequired()) {
            QZ_LOG("Sync", QZUtil::kLogLevel_Info, "continuation required for datastore %d",
                   static_cast<int>(datastore));
            continuation = true;
            continuationMask |= datastore;
        }
        if (category.has_error()) {
            m_errorTracker->AddCategoryError(datastore, category.error().errorcode());
        } else if (!m_continuationPass) {
            // A category starting over drops its tables once, with the first reply: the
            // continuation passes bring the rest of what that reply began.
            m_errorTracker->PerformCategoryTableRecovery(datastore);
        }
    }
    std::vector<const qzsync::SyncItem*> items;
    for (const qzsync::SyncItem& item : response.items()) {
        items.push_back(&item);
    }
    // Stamped as the rows the whole reply stores are below. A reply with acknowledgements
    // leaves its rows in the sync cache: an acknowledgement settles the row merged there.
    auto stamp = [this](Librarian& merged) {
        for (const auto& entry : m_workingAnchors) {
            merged.setModifiedForSyncMap(TableName(entry.first),
                                         static_cast<int>(m_roundSecond - 1));
        }
    };
    const std::function<void(Librarian&)> beforeSliceCommit = stamp;
    bool rolledBack = false;
    ReturnCode merged =
        MergeSyncItems(items.data(), static_cast<int>(items.size()), m_roundSecond,
                       response.acks_size() == 0 ? &beforeSliceCommit : nullptr, &rolledBack);
    if (rolledBack) {
        // Nothing of the reply is stored: the round fails and keeps its anchors, so the next
        // one asks for the same items. (A single item refused does not come here: the service
        // would send it again and again.)
        lib.clear();
        return merged;
    }
    ReturnCode result = HandleSyncAcks(response);
    // What the merge stored is the service's own state: stamped before this round's second so
    // that it does not go straight back up. A row this round sent is settled only by its
    // acknowledgement: merged without one, it still holds what only an acknowledgement ends
    // (an archiving request), and goes up again.
    stamp(lib);
    lib.commit(false);
    ReturnCode synced = lib.commitSync();
    lib.clear();
    if (synced.failed()) {
        QZ_LOG("Sync", QZUtil::kLogLevel_Error, "the reply's rows could not be stored");
        return synced;
    }
    return result;
}

ReturnCode SyncService::HandleSyncAcks(const qzsync::SyncResponseV1& response) {
    StoreGuard store(true, true);
    Librarian& lib = store;
    QZ_LOG("Sync", QZUtil::kLogLevel_Debug, "%d acks detected", response.acks_size());
    for (const qzsync::SyncAck& ack : response.acks()) {
        std::string luid = ack.has_luid() ? ack.luid() : std::string();
        std::string guid = ack.has_guid() ? ack.guid() : std::string();
        int type = ack.has_categorytype() ? static_cast<int>(ack.categorytype()) : -1;
        switch (ack.status()) {
            case qzsync::ERROR_STATUS: {
                QZ_LOG("Sync", QZUtil::kLogLevel_Error, "error ack detected for SyncAck:\n%s",
                       ack.DebugString().c_str());
                QZClient::DatastoreName datastore = SyncCategoryToDatastore(type);
                const std::string& table = TableName(datastore);
                if (guid.empty()) {
                    // The service never took the object: it goes, and the host hears of it.
                    lib.remove(table, luid);
                    m_status.tables["folderRejected"].insert(luid);
                }
                std::string code = ack.has_error() && ack.error().has_errorcode()
                                       ? ack.error().errorcode()
                                       : std::string("SI00000000");
                m_errorTracker->AddSyncItemError(datastore, code);
                break;
            }
            case qzsync::SUCCESS_STATUS: {
                QZ_LOG("Sync", QZUtil::kLogLevel_Debug,
                       "success ack detected for cat=%d luid=%s guid=%s", type, luid.c_str(),
                       guid.c_str());
                QZClient::DatastoreName datastore = SyncCategoryToDatastore(type);
                const std::string& table = TableName(datastore);
                std::string rowId = guid.empty() ? std::string() : LookupLuidUsingGuid(table, guid);
                // The guid may have come with a merged item of this reply already.
                bool answersAdd =
                    rowId.empty() || (ack.has_action() && ack.action() == qzsync::ADD);
                if (rowId.empty()) {
                    if (luid.empty() || !lib[table].hasRow(luid)) {
                        QZ_LOG("Sync", QZUtil::kLogLevel_Error,
                               "Couldn't find row for SYNC_ACK cat=%d luid=%s guid=%s", type,
                               luid.c_str(), guid.c_str());
                        break;
                    }
                    rowId = luid;
                    ackedRow(lib, table, rowId)["guid"] = guid;
                }
                DBRow& row = ackedRow(lib, table, rowId);
                if (ack.has_modtime()) {
                    row["qz_server_modtime"] =
                        QZUtil::format("%llu", static_cast<unsigned long long>(ack.modtime()));
                }
                // Settled up to this round's second, unless the user changed it since.
                if (row.getModified() < m_roundSecond) {
                    row.setModified(static_cast<long>(m_roundSecond - 1));
                }
                m_settledRows.insert({table, rowId});
                if (row["qz_deleted"].getString() == "1" && answersAdd) {
                    // Deleted before the answer of its ADD came: the service holds it, so the
                    // deletion goes up next round, now with the guid.
                    row.setModified(static_cast<long>(m_roundSecond));
                } else if (row["qz_deleted"].getString() == "1") {
                    lib.removeFamily(table, rowId);
                } else if (datastore == QZClient::DS_LIBRARYOBJECT) {
                    DBValue& archiving = row["qz_archivingState"];
                    if (archiving.getString() == kArchiveRequested) {
                        archiving = std::string(kArchived);
                    } else if (archiving.getString() == kUnarchiveRequested) {
                        archiving = std::string(kUnarchived);
                    }
                }
                break;
            }
            case qzsync::CONFLICT_STATUS:
                QZ_LOG("Sync", QZUtil::kLogLevel_Warn,
                       "conflict ack detected for cat=%d luid=%s guid=%s", type, luid.c_str(),
                       guid.c_str());
                break;
            case qzsync::DELETE_STATUS:
                QZ_LOG("Sync", QZUtil::kLogLevel_Debug,
                       "delete ack detected for cat=%d luid=%s guid=%s", type, luid.c_str(),
                       guid.c_str());
                break;
            default:
                break;
        }
        QZ_LOG("Sync", QZUtil::kLogLevel_Debug, "...found item, SyncAck:\n%s",
               ack.DebugString().c_str());
    }
    return ReturnCode(kReturnCode_OK, std::string(), -1);
}

}  // namespace QZInternal
