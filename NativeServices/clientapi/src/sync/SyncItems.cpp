// The objects the service sends down, merged into the store: deletions and replacements by the
// server's identifier, then each payload as a tree with its identifiers, stored in the
// librarian's sync-side cache. The library change map tells the host what changed; what cannot
// be applied goes back to the service as an error acknowledgement.
#include <memory>
#include <set>

#include "CloudSchema.h"
#include "File.h"
#include "GPBParser.h"
#include "Librarian.h"
#include "Logger.h"
#include "Product.h"
#include "SyncErrorTracker.h"
#include "SyncService.h"
#include "community/CommunityList.pb.h"
#include "sync/sync.pb.h"
#include "sync/sync2.pb.h"

namespace QZInternal {

namespace {

typedef Librarian::LibrarianAutoLockAndTransaction StoreGuard;

std::string attributeOf(const KVTree& tree, const std::string& name) {
    if (!tree.m_attributes) {
        return std::string();
    }
    auto found = tree.m_attributes->find(name);
    return found == tree.m_attributes->end() ? std::string() : found->second;
}

void setAttribute(KVTree& tree, const std::string& name, const std::string& value) {
    if (!tree.m_attributes) {
        tree.m_attributes = new std::map<std::string, std::string>();
    }
    (*tree.m_attributes)[name] = value;
}

// Malformed bytes are no payload; a payload only missing required fields converts to no tree.
bool readPayload(const std::string& data, google::protobuf::Message& message) {
    std::string missing;
    return QZSchema::ParseCloudMessage(data, &message, &missing) || !missing.empty();
}

// The tree of a message, or null (a required field missing).
std::unique_ptr<KVTree> treeOf(const google::protobuf::Message& message) {
    GPBParser parser;
    parser.ReadGPBMessage(message, nullptr, std::string());
    return std::unique_ptr<KVTree>(parser.m_root);
}

std::set<std::string> liveUids(Librarian& lib, const std::string& table) {
    std::list<std::string> found = lib.find(FindCriteria(table, "qz_deleted", "0"));
    return std::set<std::string>(found.begin(), found.end());
}

const char* unsupportedName(int category) {
    switch (category) {
        case qzsync::DISPLAYTABLES:
            return "DISPLAYTABLES";
        case qzsync::ABC:
            return "ABC";
        case qzsync::USERPROFILES:
            return "USERPROFILES";
        case qzsync::RECOMMENDFROMFRIEND:
            return "RECOMMENDFROMFRIEND";
        case qzsync::LENDREQUEST:
            return "LENDREQUEST";
        default:
            return nullptr;
    }
}

// The tables whose rows the user changes and the rounds send up.
bool isSynchronisedTable(const std::string& table) {
    return table == "AnnotationV1" || table == "BookMarkV1" || table == "ReadPositionV1" ||
           table == "LibraryItemStateV2" || table == "ListSyncV1";
}

// The service's guid and time onto the root; the root's row is the one holding the guid, else
// the row the item's luid names that the service never acknowledged, else one keyed by the guid.
void ProcessModTimeAndIds(const qzsync::SyncItem& item, KVTree& root, Librarian& lib) {
    if (item.has_modtime()) {
        setAttribute(root, "qz_server_modtime",
                     QZUtil::format("%llu", static_cast<unsigned long long>(item.modtime())));
    }
    if (!item.has_guid() || item.guid().empty()) {
        return;
    }
    setAttribute(root, "guid", item.guid());
    std::string id = LookupLuidUsingGuid(root.m_name, item.guid());
    if (id.empty() && item.has_luid() && !item.luid().empty() &&
        lib[root.m_name].hasRow(item.luid()) &&
        lib[root.m_name][item.luid()]["guid"].getString().empty()) {
        // Its ADD went up but the acknowledgement was lost: the same object.
        id = item.luid();
    }
    setAttribute(root, "qz_uid", id.empty() ? item.guid() : id);
}

}  // namespace

ReturnCode SyncService::HandleSyncItems(const qzsync::SyncItem* const* items, int count) {
    return MergeSyncItems(items, count, 0);
}

bool SyncService::ChangedByUserSince(Librarian& lib, const std::string& table,
                                     const std::string& uid, int64_t second) {
    if (second <= 0 || uid.empty() || !isSynchronisedTable(table) || !lib[table].hasRow(uid)) {
        return false;
    }
    return lib[table][uid].getModified() >= second;
}

ReturnCode SyncService::MergeSyncItems(const qzsync::SyncItem* const* items, int count,
                                       int64_t roundSecond) {
    ReturnCode result(kReturnCode_OK, std::string(), -1);
    StoreGuard store(false, false);
    Librarian& lib = store;
    QZClient::LibraryChangeMap& notes = m_status.tables;
    notes.clear();
    std::set<std::string> states = liveUids(lib, "LibraryItemStateV2");
    std::set<std::string> lists = liveUids(lib, "ListSyncV1");
    QZ_LOG("Sync", QZUtil::kLogLevel_Debug, "%d Sync Items detected", count < 0 ? 0 : count);
    for (int i = 0; i < count; ++i) {
        const qzsync::SyncItem& item = *items[i];
        QZ_LOG("Sync", QZUtil::kLogLevel_Debug, "...found item, SyncItem:\n%s",
               item.DebugString().c_str());
        int action = item.action();
        int category = item.categorytype();
        if (action < qzsync::ADD || action > qzsync::REPLACE) {
            // Before any identifier is assigned: assigning them removes stored children.
            QZ_LOG("Sync", QZUtil::kLogLevel_Error, "Unknown SyncItem.action %d", action);
            continue;
        }
        bool library = category == qzsync::LIBRARY || category == qzsync::LIBRARYOBJECT;
        if (action == qzsync::DELETE || action == qzsync::REPLACE) {
            const std::list<std::string>& tables = CategoryTables(category);
            std::string luid = tables.empty() || !item.has_guid() || item.guid().empty()
                                   ? std::string()
                                   : LookupLuidUsingGuid(tables.front(), item.guid());
            if (!luid.empty() && action == qzsync::REPLACE &&
                ChangedByUserSince(lib, tables.front(), luid, roundSecond)) {
                QZ_LOG("Sync", QZUtil::kLogLevel_Info,
                       "keeping the local change of %s %s; it goes up next round",
                       tables.front().c_str(), luid.c_str());
                continue;
            }
            if (!luid.empty()) {
                if (category == qzsync::LIST) {
                    notes["folderRemoved"].insert(luid);
                } else {
                    std::string column = "ean";
                    if (library && action == qzsync::DELETE) {
                        std::string path = lib["LibraryItemV2"][luid]["AssetPath"].getString();
                        if (!path.empty() && QZUtil::File::exists(path.c_str())) {
                            QZUtil::File::deleteFile(path.c_str());
                        }
                        column = "qz_ean";
                    }
                    std::string ean = lib[tables.front()][luid][column].getString();
                    if (!ean.empty()) {
                        if (category == qzsync::ANNOTATION || category == qzsync::BOOKMARK ||
                            category == qzsync::READPOSITION) {
                            notes["productUpdated"].insert(ean);
                        } else if (library && action == qzsync::DELETE) {
                            notes["productRemoved"].insert(ean);
                            QZClient::Product::DeleteFromCache(ean);
                        }
                    }
                }
                for (const std::string& table : tables) {
                    lib.removeFamily(table, luid);
                }
            }
            if (action == qzsync::DELETE) {
                continue;
            }
        }

        std::unique_ptr<KVTree> tree;
        std::string ean;
        bool refused = false;
        bool hasData = item.has_data() && !item.data().empty();
        switch (category) {
            case qzsync::BOOKMARK:
            case qzsync::ANNOTATION: {
                bool bookmark = category == qzsync::BOOKMARK;
                if (!hasData) {
                    QZ_LOG("Sync", QZUtil::kLogLevel_Error,
                           bookmark ? "Bookmark syncitem has no data"
                                    : "Annotation syncitem has no data");
                    refused = true;
                    break;
                }
                std::unique_ptr<google::protobuf::Message> payload;
                if (bookmark) {
                    payload.reset(new qzsync::BookMarkV1());
                } else {
                    payload.reset(new qzsync::AnnotationV1());
                }
                if (!readPayload(item.data(), *payload)) {
                    break;  // refused on the storing path, as a payload without a tree
                }
                QZ_LOG("Sync", QZUtil::kLogLevel_Debug,
                       bookmark ? "...found item, BookMarkV1:\n%s"
                                : "...found item, AnnotationV1:\n%s",
                       payload->DebugString().c_str());
                tree = treeOf(*payload);
                ean = bookmark ? static_cast<qzsync::BookMarkV1&>(*payload).ean()
                               : static_cast<qzsync::AnnotationV1&>(*payload).ean();
                break;
            }
            case qzsync::READPOSITION: {
                if (!hasData) {
                    QZ_LOG("Sync", QZUtil::kLogLevel_Error, "ReadPosition syncitem has no data");
                    refused = true;
                    break;
                }
                qzsync::ReadPositionV1 position;
                if (!readPayload(item.data(), position)) {
                    break;
                }
                QZ_LOG("Sync", QZUtil::kLogLevel_Debug, "...found item, ReadPositionV1:\n%s",
                       position.DebugString().c_str());
                tree = treeOf(position);
                std::string state =
                    lib.findFirst(FindCriteria("LibraryItemStateV2", "ean", position.ean()));
                if (!state.empty()) {
                    ean = lib["LibraryItemStateV2"][state]["qz_ean"].getString();
                } else if (!lib.findFirst(
                                   FindCriteria("LibraryItemStateV2", "qz_ean", position.ean()))
                                .empty()) {
                    ean = position.ean();
                }
                break;
            }
            case qzsync::LIBRARYSTATE: {
                qzsync::LibraryItemStateV2 state;
                if (!readPayload(item.data(), state)) {
                    break;
                }
                tree = treeOf(state);
                if (tree) {
                    ean = lib["LibraryItemV2"][item.luid()]["qz_ean"].getString();
                    if (ean.empty()) {
                        ean = state.ean();
                    }
                    setAttribute(*tree, "qz_ean", ean);
                }
                break;
            }
            case qzsync::LIBRARYOBJECT: {
                if (!hasData) {
                    QZ_LOG("Sync", QZUtil::kLogLevel_Error, "LibraryObject syncitem has no data");
                    refused = true;
                    break;
                }
                qzsync::LibraryV2 object;
                if (!readPayload(item.data(), object)) {
                    break;
                }
                QZ_LOG("Sync", QZUtil::kLogLevel_Error, "...found item, LibraryObjectV2:\n%s",
                       object.DebugString().c_str());
                if (!object.has_library()) {
                    if (lib.find(FindCriteria("LibraryItemV2", "guid", item.guid())).empty()) {
                        QZ_LOG("Sync", QZUtil::kLogLevel_Warn,
                               "Server sent LibraryItemState for which we have no LibraryItem, "
                               "guid: %s",
                               item.guid().c_str());
                        refused = true;
                        break;
                    }
                } else {
                    const qzsync::LibraryItemV2& part = object.library();
                    if (!part.has_item()) {
                        QZ_LOG("Sync", QZUtil::kLogLevel_Error,
                               "LibraryItemV2 is missing LibraryProductV2 which is a required "
                               "field!");
                        refused = true;
                        break;
                    }
                    std::unique_ptr<KVTree> itemTree = treeOf(part);
                    if (!itemTree) {
                        break;
                    }
                    ProcessModTimeAndIds(item, *itemTree, lib);
                    ean =
                        part.has_issampleean() && part.issampleean() && part.item().has_sampleean()
                            ? part.item().sampleean()
                            : part.item().ean();
                    setAttribute(*itemTree, "qz_ean", ean);
                    result = AddUids(*itemTree, std::string());
                    lib.loadFromNode(*itemTree, false);
                    std::string uid = attributeOf(*itemTree, "qz_uid");
                    QZClient::Product::SetCacheUid(ean, uid);
                    QZClient::Product::SetCacheInfoUid(ean, uid);
                }
                tree = treeOf(object.state());
                if (!tree) {
                    break;
                }
                if (ean.empty()) {
                    ean = lib["LibraryItemV2"][item.luid()]["qz_ean"].getString();
                    if (ean.empty()) {
                        ean = object.state().ean();
                    }
                }
                setAttribute(*tree, "qz_ean", ean);
                std::string archiving =
                    lib["LibraryItemStateV2"][item.luid()]["qz_archivingState"].getString();
                if (archiving == "2" || archiving == "4") {
                    setAttribute(*tree, "qz_archivingState", "0");
                }
                break;
            }
            case qzsync::LIST: {
                if (!hasData) {
                    QZ_LOG("Sync", QZUtil::kLogLevel_Error, "List syncitem has no list data");
                    refused = true;
                    break;
                }
                community::ListSyncV1 list;
                if (!readPayload(item.data(), list)) {
                    break;
                }
                QZ_LOG("Sync", QZUtil::kLogLevel_Error, "...found item, ListSyncV1:\n%s",
                       list.DebugString().c_str());
                // Lists never store product records.
                for (community::ListItemSyncV1& entry : *list.mutable_items()) {
                    entry.clear_item();
                }
                tree = treeOf(list);
                break;
            }
            case qzsync::LIBRARY:
                QZ_LOG("Sync", QZUtil::kLogLevel_Error,
                       "...ignoring UNSUPPORTED item, LibraryItemV1\n");
                continue;
            default: {
                const char* name = unsupportedName(category);
                if (name) {
                    QZ_LOG("Sync", QZUtil::kLogLevel_Warn,
                           "don't know what to do with %s sync data!!", name);
                    continue;
                }
                QZ_LOG("Sync", QZUtil::kLogLevel_Warn, "unknown Sync Category detected: %d",
                       category);
                break;
            }
        }
        if (!refused && !tree) {
            QZ_LOG("Sync", QZUtil::kLogLevel_Error,
                   "Failed to serialize object. The parser's GPB root is null, so there is most "
                   "likely an invalid gpb message.");
            refused = true;
        }
        if (refused) {
            AddErrorAckForSyncItem(item);
            continue;
        }
        ProcessModTimeAndIds(item, *tree, lib);
        if (ChangedByUserSince(lib, tree->m_name, attributeOf(*tree, "qz_uid"), roundSecond)) {
            // The user's change stays and goes up next round, where the service settles it.
            QZ_LOG("Sync", QZUtil::kLogLevel_Info,
                   "keeping the local change of %s %s; it goes up next round", tree->m_name.c_str(),
                   attributeOf(*tree, "qz_uid").c_str());
            continue;
        }
        result = AddUids(*tree, std::string());
        std::string uid = attributeOf(*tree, "qz_uid");
        if (category == qzsync::LIBRARYOBJECT) {
            QZClient::Product::SetCacheStateUid(ean, uid);
        } else if (category == qzsync::READPOSITION) {
            QZClient::Product::SetCacheReadPositionUid(ean, uid);
        }
        lib.loadFromNode(*tree, false);
        if (category == qzsync::BOOKMARK || category == qzsync::ANNOTATION ||
            category == qzsync::READPOSITION) {
            if (!ean.empty()) {
                notes["productUpdated"].insert(ean);
            }
        } else if (category == qzsync::LIBRARYOBJECT) {
            if (!ean.empty()) {
                if (action == qzsync::REPLACE) {
                    notes["productUpgraded"].insert(ean);
                } else if (action == qzsync::ADD && !states.count(item.luid())) {
                    notes["productAdded"].insert(ean);
                } else {
                    notes["productUpdated"].insert(ean);
                }
            }
        } else if (category == qzsync::LIST && attributeOf(*tree, "category") != "0") {
            if (action == qzsync::ADD && !lists.count(uid)) {
                notes["folderAdded"].insert(uid);
            } else {
                notes["folderUpdated"].insert(uid);
            }
        }
    }
    return result;
}

ReturnCode SyncService::AddErrorAckForSyncItem(const qzsync::SyncItem& item) {
    std::string guid = item.has_guid() ? item.guid() : std::string();
    std::string luid = item.has_luid() ? item.luid() : std::string();
    QZClient::DatastoreName category = SyncCategoryToDatastore(item.categorytype());
    if (!m_errorTracker) {
        return ReturnCode(kReturnCode_PendingOperationException, __FILE__, __LINE__);
    }
    return m_errorTracker->AddErrorAck(guid, luid, category,
                                       static_cast<unsigned int>(item.action()));
}

}  // namespace QZInternal
