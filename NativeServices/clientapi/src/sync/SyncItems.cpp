// The objects the service sends down, merged into the store: deletions and replacements by the
// server's identifier, then each payload as a tree with its identifiers, stored in the
// librarian's sync-side cache. The library change map tells the host what changed; what cannot
// be applied goes back to the service as an error acknowledgement.
#include <google/protobuf/unknown_field_set.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <functional>
#include <memory>
#include <set>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "CloudSchema.h"
#include "DataStore.h"
#include "File.h"
#include "GPBParser.h"
#include "Librarian.h"
#include "Logger.h"
#include "PayloadIdentities.h"
#include "Product.h"
#include "SQLText.h"
#include "SQLiteDatabase.h"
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

// What one object of the service may bring: the bytes of its payload and the rows it becomes.
// A note, a book with its record or a list of a few thousand entries stays far below both.
const size_t kMaxItemBytes = 4u << 20;
const size_t kMaxItemRows = 20000;

size_t rowsOf(const KVTree& tree, size_t limit) {
    size_t rows = 1;
    if (tree.m_children) {
        for (const auto& child : *tree.m_children) {
            if (child.second && rows <= limit) {
                rows += rowsOf(*child.second, limit - rows);
            }
        }
    }
    return rows;
}

// The tree of a message, or null: a required field missing, or more rows than an object may
// bring (then refused is set).
std::unique_ptr<KVTree> treeOf(const google::protobuf::Message& message, bool& refused) {
    GPBParser parser;
    parser.ReadGPBMessage(message, nullptr, std::string());
    std::unique_ptr<KVTree> tree(parser.m_root);
    if (tree && rowsOf(*tree, kMaxItemRows) > kMaxItemRows) {
        QZ_LOG("Sync", QZUtil::kLogLevel_Error,
               "Sync item of %s with %zu rows, more than %zu; refused", tree->m_name.c_str(),
               rowsOf(*tree, SIZE_MAX), kMaxItemRows);
        tree.reset();
        refused = true;
    }
    return tree;
}

// An enum field whose value this schema does not know is absent, its number kept among the
// unknown fields: that number, else fallback.
int wireValue(const google::protobuf::Message& message, int number, int fallback) {
    const google::protobuf::UnknownFieldSet& unknown =
        message.GetReflection()->GetUnknownFields(message);
    for (int i = unknown.field_count() - 1; i >= 0; --i) {
        const google::protobuf::UnknownField& field = unknown.field(i);
        if (field.number() == number &&
            field.type() == google::protobuf::UnknownField::TYPE_VARINT) {
            return static_cast<int>(field.varint());
        }
    }
    return fallback;
}

int categoryOf(const qzsync::SyncItem& item) {
    return item.has_categorytype() ? item.categorytype() : wireValue(item, 5, -1);
}

// A column of a stored row; empty without such a row (and no empty row is made in the cache).
std::string storedValue(Librarian& lib, const std::string& table, const std::string& uid,
                        const std::string& column) {
    if (uid.empty() || !lib[table].hasRow(uid)) {
        return std::string();
    }
    return lib[table][uid][column].getString();
}

// Every item looks its row up by guid and every replaced child by its links: without these
// indexes a reply into a full store reads each table once per item.
void ensureIndexes() {
    static const char* const kIndexes[][2] = {
        {"AnnotationV1", "guid"},           {"BookMarkV1", "guid"},    {"ReadPositionV1", "guid"},
        {"LibraryItemStateV2", "guid"},     {"LibraryItemV2", "guid"}, {"ListSyncV1", "guid"},
        {"qz_internal_link_table", "c_id"},
    };
    DataStore::DataStoreAutoTransaction ds(false);
    std::list<std::string> tables;
    ds->getTableNames(tables);
    std::set<std::string> present(tables.begin(), tables.end());
    for (const auto& index : kIndexes) {
        std::string table = index[0];
        std::string column = index[1];
        if (!present.count(table)) {
            continue;  // made by this merge's commit; indexed by the next one
        }
        std::list<std::string> columns;
        ds->getColumnNames(table, columns);
        if (std::find(columns.begin(), columns.end(), column) == columns.end()) {
            continue;
        }
        ds->execute("CREATE INDEX IF NOT EXISTS " + table + "__index_" + column + " ON " + table +
                    " (" + column + " ASC)");
    }
}

// Of the candidates, the uids of the table's rows whose "qz_deleted" is "0", as a find of that
// condition over the whole table would list them: the cache's changed rows by their cached
// values, the stored ones among the candidates in one statement (the reply's objects are all
// the merge asks about, so its memory stays that of the reply).
std::set<std::string> liveUids(Librarian& lib, const std::string& table,
                               const std::set<std::string>& candidates) {
    std::set<std::string> live;
    std::list<std::string> found;
    auto cached = lib.getTables().find(table);
    if (cached != lib.getTables().end() && cached->second) {
        cached->second->find({{"qz_deleted", "0"}}, found);
    }
    std::string array;
    // A uid with a NUL byte has no JSON form: the whole find answers.
    bool alone = !SQLText::jsonArray(candidates, array);
    if (alone) {
        found = lib.find(FindCriteria(table, "qz_deleted", "0"));
    } else if (!candidates.empty() && SQLText::isIdentifier(table)) {
        DataStore::DataStoreAutoTransaction ds(false);
        ds->read("SELECT qz_uid FROM " + SQLText::quoteIdentifier(table) +
                     " WHERE qz_deleted = ? AND qz_uid IN (SELECT value FROM json_each(?))",
                 {"0", array}, found);
    }
    live.insert(found.begin(), found.end());
    return live;
}

// The tables that hold the roots of the trees an item of the category becomes.
std::list<std::string> rootTables(int category) {
    switch (category) {
        case qzsync::BOOKMARK:
            return {"BookMarkV1"};
        case qzsync::ANNOTATION:
            return {"AnnotationV1"};
        case qzsync::READPOSITION:
            return {"ReadPositionV1"};
        case qzsync::LIBRARYSTATE:
            return {"LibraryItemStateV2"};
        case qzsync::LIBRARYOBJECT:
            return {"LibraryItemV2", "LibraryItemStateV2"};
        case qzsync::LIST:
            return {"ListSyncV1"};
        default:
            return {};
    }
}

// What the merge of a reply looks up, pinned in its batch in a bounded number of statements
// (Librarian::Batch): the rows of the service's identifiers and of the local ones, the rows and
// links of every object the reply names and of what hangs below them, the states a read
// position's EAN names. The merge then asks as before and is answered from the batch. Also the
// candidates of the "was it live before" tests of library states and lists.
// Each payload it reads stays parsed in parsed (one entry per item, null where none was read)
// for the conversion, which would parse it again.
void pinReply(SyncService& service, Librarian& lib, const qzsync::SyncItem* const* items, int count,
              std::set<std::string>& listCandidates,
              std::vector<std::unique_ptr<google::protobuf::Message>>& parsed) {
    parsed.clear();
    parsed.resize(count < 0 ? 0 : static_cast<size_t>(count));
    std::map<std::string, std::set<std::string>> guids;  // table -> guids
    std::map<std::string, std::set<std::string>> rows;   // table -> uids
    std::set<ObjectRef> families;
    std::set<std::string> positionEans;
    // Identities the trees carry: (table, uid); and the roots of a guid, whose uids come later.
    // Only poured into the sets above, which drop the repeats: kept as they come.
    std::vector<std::pair<std::string, std::string>> identities;
    // (table, guid); both texts outlive the pins (the table's is a key of guids, the guid the
    // item's).
    std::vector<std::pair<const std::string*, const std::string*>> rootGuids;
    // A library object names four tables and carries some eight identities.
    identities.reserve(static_cast<size_t>(std::max(count, 0)) * 8);
    rootGuids.reserve(static_cast<size_t>(std::max(count, 0)) * 4);
    // The tables an item of a category names, with their sets, resolved once per category.
    struct Named {
        const std::string* table;
        std::set<std::string>* guids;
        std::set<std::string>* rows;
    };
    std::map<int, std::vector<Named>> tablesOf;
    static const std::string kNone;
    const std::function<const std::string&(const std::string&)> identifierField =
        [&service](const std::string& table) -> const std::string& {
        return service.IdentifierField(table);
    };
    for (int i = 0; i < count; ++i) {
        const qzsync::SyncItem& item = *items[i];
        int category = categoryOf(item);
        const std::string& guid = item.has_guid() ? item.guid() : kNone;
        const std::string& luid = item.has_luid() ? item.luid() : kNone;
        auto known = tablesOf.find(category);
        if (known == tablesOf.end()) {
            std::list<std::string> tables = rootTables(category);
            const std::list<std::string>& deleted = service.CategoryTables(category);
            tables.insert(tables.end(), deleted.begin(), deleted.end());
            if (category == qzsync::LIBRARYOBJECT || category == qzsync::LIBRARYSTATE) {
                tables.push_back("LibraryItemV2");
                tables.push_back("LibraryItemStateV2");
            }
            // A library object names its two tables up to three times: each once, or every
            // guid would be looked up again per naming below.
            tables.sort();
            tables.unique();
            std::vector<Named> named;
            for (const std::string& table : tables) {
                auto inGuids = guids.emplace(table, std::set<std::string>()).first;
                named.push_back({&inGuids->first, &inGuids->second, &rows[table]});
            }
            known = tablesOf.emplace(category, std::move(named)).first;
        }
        for (const Named& table : known->second) {
            if (!guid.empty()) {
                table.guids->insert(guid);
                table.rows->insert(guid);
                families.insert(ObjectRef(guid, *table.table));
                rootGuids.emplace_back(table.table, &guid);
            }
            if (!luid.empty()) {
                table.rows->insert(luid);
                families.insert(ObjectRef(luid, *table.table));
            }
        }
        if (category == qzsync::LIST) {
            for (const std::string* uid : {&guid, &luid}) {
                if (!uid->empty()) {
                    listCandidates.insert(*uid);
                }
            }
        }
        // Notes and bookmarks carry no identity below their root (their children get new
        // identifiers) and need no other lookup: their payloads are not read here.
        if (!item.has_data() || item.data().empty() || item.data().size() > kMaxItemBytes ||
            category == qzsync::BOOKMARK || category == qzsync::ANNOTATION) {
            continue;
        }
        // The identities in the payload, without storing or logging anything.
        std::unique_ptr<google::protobuf::Message> payload;
        switch (category) {
            case qzsync::READPOSITION:
                payload.reset(new qzsync::ReadPositionV1());
                break;
            case qzsync::LIBRARYSTATE:
                payload.reset(new qzsync::LibraryItemStateV2());
                break;
            case qzsync::LIBRARYOBJECT:
                payload.reset(new qzsync::LibraryV2());
                break;
            case qzsync::LIST:
                payload.reset(new community::ListSyncV1());
                break;
            default:
                break;
        }
        if (!payload || !readPayload(item.data(), *payload)) {
            continue;
        }
        const google::protobuf::Message& message = *payload;
        parsed[static_cast<size_t>(i)] = std::move(payload);
        if (category == qzsync::READPOSITION) {
            positionEans.insert(static_cast<const qzsync::ReadPositionV1&>(message).ean());
        }
        const google::protobuf::Message* parts[2] = {&message, nullptr};
        if (category == qzsync::LIBRARYOBJECT) {
            const qzsync::LibraryV2& object = static_cast<const qzsync::LibraryV2&>(message);
            parts[0] = &object.state();
            if (object.has_library()) {
                parts[1] = &object.library();
            }
        }
        for (const google::protobuf::Message* part : parts) {
            if (!part) {
                continue;
            }
            // Every object with an identity of its own; under one named by its parent, the
            // parent's possible uids stand (for the root: its guid, its luid and what they
            // name, pinned below).
            PayloadIdentities found;
            if (!ReadPayloadIdentities(*part, identifierField, kMaxItemRows, found)) {
                continue;
            }
            for (auto& identity : found.identities) {
                if (identity.first == "ListSyncV1") {
                    listCandidates.insert(identity.second);
                }
                identities.push_back(std::move(identity));
            }
            // The product record of a library item stands under the item's uids.
            if (found.holdsProduct) {
                for (const std::string* uid : {&guid, &luid}) {
                    if (!uid->empty()) {
                        identities.emplace_back("LibraryProductV2", *uid);
                    }
                }
            }
        }
    }
    // A category's tables are resolved with empty sets: only those named are pinned.
    for (const auto& table : guids) {
        if (!table.second.empty()) {
            lib.pinFind(table.first, "guid", table.second);
        }
    }
    if (!positionEans.empty()) {
        lib.pinFind("LibraryItemStateV2", "ean", positionEans);
        lib.pinFind("LibraryItemStateV2", "qz_ean", positionEans);
        for (const std::string& ean : positionEans) {
            for (const std::string& uid :
                 lib.find(FindCriteria("LibraryItemStateV2", "ean", ean))) {
                rows["LibraryItemStateV2"].insert(uid);
            }
        }
    }
    // The rows the guids name now (answered from the pinned finds).
    for (const auto& root : rootGuids) {
        const std::string& table = *root.first;
        for (const std::string& uid : lib.find(FindCriteria(table, "guid", *root.second))) {
            rows[table].insert(uid);
            families.insert(ObjectRef(uid, table));
            if (table == "LibraryItemV2") {
                identities.emplace_back("LibraryProductV2", uid);
            }
            if (table == "ListSyncV1") {
                listCandidates.insert(uid);
            }
        }
    }
    for (const auto& identity : identities) {
        rows[identity.first].insert(identity.second);
        families.insert(ObjectRef(identity.second, identity.first));
    }
    for (const auto& table : rows) {
        if (!table.second.empty()) {
            lib.pinRows(table.first, table.second);
        }
    }
    lib.pinFamilies(families);
    // The contributors hanging below them, which the merge replaces unless they hold what
    // replaces them (SyncService::KeepsStoredChildren). Only products carry them: a reply of
    // notes walks nothing for them (unpinned, a contributor would just be replaced).
    const bool products = std::any_of(families.begin(), families.end(), [](const ObjectRef& o) {
        return o.second == "LibraryItemV2" || o.second == "LibraryProductV2" ||
               o.second == "ProductV2";
    });
    if (products) {
        lib.pinDescendantRows(families, {"ContributorV1"});
    }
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
                     std::to_string(static_cast<unsigned long long>(item.modtime())));
    }
    if (!item.has_guid() || item.guid().empty()) {
        return;
    }
    setAttribute(root, "guid", item.guid());
    // Under the merge's own hold of the librarian (LookupLuidUsingGuid would take it again).
    std::string id = lib.findFirst(FindCriteria(root.m_name, "guid", item.guid()));
    if (id.empty() && item.has_luid() && !item.luid().empty() &&
        lib[root.m_name].hasRow(item.luid()) &&
        lib[root.m_name][item.luid()]["guid"].getString().empty()) {
        // Its ADD went up but the acknowledgement was lost: the same object.
        id = item.luid();
    }
    setAttribute(root, "qz_uid", id.empty() ? item.guid() : id);
}

// One item converted, not yet stored: the tree of the storing path and, for a library object
// with its library part, the library item's tree, stored before it.
struct Converted {
    std::unique_ptr<KVTree> tree;
    std::unique_ptr<KVTree> itemTree;
    std::string ean;
    bool refused = false;
    // Finished: nothing to store and nothing to refuse.
    bool skipped = false;
};

bool noData(const qzsync::SyncItem& item, const char* line, Converted& out) {
    if (item.has_data() && !item.data().empty()) {
        return false;
    }
    QZ_LOG("Sync", QZUtil::kLogLevel_Error, "%s", line);
    out.refused = true;
    return true;
}

// The item's payload as a message of its type: the one already parsed when it is of that type
// (taken), else parsed now; null when its bytes are no such message.
template <typename Payload>
std::unique_ptr<Payload> payloadOf(const qzsync::SyncItem& item,
                                   std::unique_ptr<google::protobuf::Message>& parsed) {
    if (parsed && parsed->GetDescriptor() == Payload::descriptor()) {
        return std::unique_ptr<Payload>(static_cast<Payload*>(parsed.release()));
    }
    std::unique_ptr<Payload> payload(new Payload());
    if (!readPayload(item.data(), *payload)) {
        payload.reset();
    }
    return payload;
}

// The payload of the item as trees, with its EAN; reads the store but writes nothing, so a
// refused replacement has removed nothing yet. parsed is the payload pinReply read, if any.
Converted convertItem(const qzsync::SyncItem& item, Librarian& lib,
                      std::unique_ptr<google::protobuf::Message> parsed) {
    Converted out;
    int category = categoryOf(item);
    switch (category) {
        case qzsync::BOOKMARK:
        case qzsync::ANNOTATION: {
            bool bookmark = category == qzsync::BOOKMARK;
            if (noData(
                    item,
                    bookmark ? "Bookmark syncitem has no data" : "Annotation syncitem has no data",
                    out)) {
                break;
            }
            // A payload that is no message is refused on the storing path, as one without a
            // tree.
            if (bookmark) {
                std::unique_ptr<qzsync::BookMarkV1> mark =
                    payloadOf<qzsync::BookMarkV1>(item, parsed);
                if (mark) {
                    out.tree = treeOf(*mark, out.refused);
                    out.ean = mark->ean();
                }
            } else {
                std::unique_ptr<qzsync::AnnotationV1> note =
                    payloadOf<qzsync::AnnotationV1>(item, parsed);
                if (note) {
                    out.tree = treeOf(*note, out.refused);
                    out.ean = note->ean();
                }
            }
            break;
        }
        case qzsync::READPOSITION: {
            if (noData(item, "ReadPosition syncitem has no data", out)) {
                break;
            }
            std::unique_ptr<qzsync::ReadPositionV1> parsedPosition =
                payloadOf<qzsync::ReadPositionV1>(item, parsed);
            if (!parsedPosition) {
                break;
            }
            const qzsync::ReadPositionV1& position = *parsedPosition;
            out.tree = treeOf(position, out.refused);
            std::string state =
                lib.findFirst(FindCriteria("LibraryItemStateV2", "ean", position.ean()));
            if (!state.empty()) {
                out.ean = storedValue(lib, "LibraryItemStateV2", state, "qz_ean");
            } else if (!lib.findFirst(FindCriteria("LibraryItemStateV2", "qz_ean", position.ean()))
                            .empty()) {
                out.ean = position.ean();
            }
            break;
        }
        case qzsync::LIBRARYSTATE: {
            std::unique_ptr<qzsync::LibraryItemStateV2> parsedState =
                payloadOf<qzsync::LibraryItemStateV2>(item, parsed);
            if (!parsedState) {
                break;
            }
            const qzsync::LibraryItemStateV2& state = *parsedState;
            out.tree = treeOf(state, out.refused);
            if (out.tree) {
                out.ean = storedValue(lib, "LibraryItemV2", item.luid(), "qz_ean");
                if (out.ean.empty()) {
                    out.ean = state.ean();
                }
                setAttribute(*out.tree, "qz_ean", out.ean);
            }
            break;
        }
        case qzsync::LIBRARYOBJECT: {
            if (noData(item, "LibraryObject syncitem has no data", out)) {
                break;
            }
            std::unique_ptr<qzsync::LibraryV2> parsedObject =
                payloadOf<qzsync::LibraryV2>(item, parsed);
            if (!parsedObject) {
                break;
            }
            const qzsync::LibraryV2& object = *parsedObject;
            if (!object.has_library()) {
                // A replacement removes the library item first, so its state alone has none.
                if (item.action() == qzsync::REPLACE ||
                    lib.find(FindCriteria("LibraryItemV2", "guid", item.guid())).empty()) {
                    QZ_LOG("Sync", QZUtil::kLogLevel_Warn,
                           "Server sent LibraryItemState for which we have no LibraryItem, "
                           "guid: %s",
                           item.guid().c_str());
                    out.refused = true;
                    break;
                }
            } else {
                const qzsync::LibraryItemV2& part = object.library();
                if (!part.has_item()) {
                    QZ_LOG("Sync", QZUtil::kLogLevel_Error,
                           "LibraryItemV2 is missing LibraryProductV2 which is a required "
                           "field!");
                    out.refused = true;
                    break;
                }
                out.itemTree = treeOf(part, out.refused);
                if (!out.itemTree) {
                    break;
                }
                out.ean =
                    part.has_issampleean() && part.issampleean() && part.item().has_sampleean()
                        ? part.item().sampleean()
                        : part.item().ean();
                setAttribute(*out.itemTree, "qz_ean", out.ean);
            }
            out.tree = treeOf(object.state(), out.refused);
            if (!out.tree) {
                out.itemTree.reset();
                break;
            }
            if (out.ean.empty()) {
                out.ean = storedValue(lib, "LibraryItemV2", item.luid(), "qz_ean");
                if (out.ean.empty()) {
                    out.ean = object.state().ean();
                }
            }
            setAttribute(*out.tree, "qz_ean", out.ean);
            std::string archiving =
                storedValue(lib, "LibraryItemStateV2", item.luid(), "qz_archivingState");
            if (archiving == "2" || archiving == "4") {
                // Archived and unarchived are settled: the service's state counts again.
                setAttribute(*out.tree, "qz_archivingState", "0");
            }
            break;
        }
        case qzsync::LIST: {
            if (noData(item, "List syncitem has no list data", out)) {
                break;
            }
            std::unique_ptr<community::ListSyncV1> parsedList =
                payloadOf<community::ListSyncV1>(item, parsed);
            if (!parsedList) {
                break;
            }
            community::ListSyncV1& list = *parsedList;
            // Lists never store product records.
            for (community::ListItemSyncV1& entry : *list.mutable_items()) {
                entry.clear_item();
            }
            out.tree = treeOf(list, out.refused);
            break;
        }
        case qzsync::LIBRARY:
            QZ_LOG("Sync", QZUtil::kLogLevel_Error,
                   "...ignoring UNSUPPORTED item, LibraryItemV1\n");
            out.skipped = true;
            break;
        default: {
            const char* name = unsupportedName(category);
            if (name) {
                QZ_LOG("Sync", QZUtil::kLogLevel_Warn, "don't know what to do with %s sync data!!",
                       name);
                out.skipped = true;
                break;
            }
            QZ_LOG("Sync", QZUtil::kLogLevel_Warn, "unknown Sync Category detected: %d", category);
            break;
        }
    }
    if (!out.refused && !out.skipped && !out.tree) {
        QZ_LOG("Sync", QZUtil::kLogLevel_Error,
               "Failed to serialize object. The parser's GPB root is null, so there is most "
               "likely an invalid gpb message.");
        out.refused = true;
    }
    return out;
}

// The deletion step of a DELETE or REPLACE: the rows the guid names go with their
// descendants, with their notes; a library DELETE also takes the book file and the cache entry.
void removeServerObject(const qzsync::SyncItem& item, const std::list<std::string>& tables,
                        const std::string& luid, Librarian& lib,
                        QZClient::LibraryChangeMap& notes) {
    int category = categoryOf(item);
    bool library = category == qzsync::LIBRARY || category == qzsync::LIBRARYOBJECT;
    bool deletion = item.action() == qzsync::DELETE;
    if (category == qzsync::LIST) {
        notes["folderRemoved"].insert(luid);
    } else {
        std::string column = "ean";
        if (library && deletion) {
            std::string path = storedValue(lib, "LibraryItemV2", luid, "AssetPath");
            if (!path.empty() && QZUtil::File::exists(path.c_str())) {
                QZUtil::File::deleteFile(path.c_str());
            }
            column = "qz_ean";
        }
        std::string ean = storedValue(lib, tables.front(), luid, column);
        if (!ean.empty()) {
            if (category == qzsync::ANNOTATION || category == qzsync::BOOKMARK ||
                category == qzsync::READPOSITION) {
                notes["productUpdated"].insert(ean);
            } else if (library && deletion) {
                notes["productRemoved"].insert(ean);
                QZClient::Product::DeleteFromCache(ean);
            }
        }
    }
    for (const std::string& table : tables) {
        lib.removeFamily(table, luid);
    }
}

// Whether the items may be merged and committed a slice at a time with the result of the whole
// reply merged at once: every item reads of the store only what no other item of the reply
// writes. That is so when no two items name the same service or local identifier, and no read
// position may look for its book among the library objects the reply brings.
bool independentItems(const qzsync::SyncItem* const* items, int count) {
    std::unordered_set<std::string_view> named;
    named.reserve(static_cast<size_t>(count) * 2);
    bool positions = false;
    bool library = false;
    for (int i = 0; i < count; ++i) {
        const qzsync::SyncItem& item = *items[i];
        int category = categoryOf(item);
        positions = positions || category == qzsync::READPOSITION;
        library = library || category == qzsync::LIBRARYOBJECT || category == qzsync::LIBRARYSTATE;
        if (positions && library) {
            return false;
        }
        const bool guid = item.has_guid() && !item.guid().empty();
        const bool luid = item.has_luid() && !item.luid().empty() && item.luid() != item.guid();
        if ((guid && !named.insert(item.guid()).second) ||
            (luid && !named.insert(item.luid()).second)) {
            return false;
        }
    }
    return true;
}

// The commits of a merge's slices inside the caller's transaction, under one savepoint that a
// failed commit rolls back: the reply's rows are stored whole or not at all, and what the merge
// removed and linked goes back with them. Inactive (nothing committed) without a step before
// each commit or without the caller's transaction, whose commit alone makes the rows durable.
class SliceCommits {
  public:
    SliceCommits(Librarian& lib, const std::function<void(Librarian&)>* beforeCommit)
        : m_lib(lib), m_beforeCommit(beforeCommit) {
        if (!m_beforeCommit) {
            return;
        }
        DataStore::DataStoreAutoTransaction ds(false);
        SQLiteDatabase* db = ds->getDatabase();
        m_open = db && db->getTransactionDepth() > 0 && !ds->execute("SAVEPOINT qz_merge").failed();
    }
    ~SliceCommits() {
        if (m_open) {
            DataStore::DataStoreAutoTransaction ds(false);
            ds->execute("RELEASE qz_merge");
        }
    }
    SliceCommits(const SliceCommits&) = delete;
    SliceCommits& operator=(const SliceCommits&) = delete;

    // The slices' rows are committed here (else they stay for the caller's commit).
    bool active() const { return m_open; }

    // Commits the sync cache's rows through the merge's batch; a failure takes back all the
    // merge wrote.
    ReturnCode commit(Librarian::Batch& batch) {
        if (!m_open) {
            return ReturnCode(kReturnCode_OK, std::string(), -1);
        }
        if (*m_beforeCommit) {
            (*m_beforeCommit)(m_lib);
        }
        ReturnCode committed = batch.commitSync();
        if (committed.failed()) {
            DataStore::DataStoreAutoTransaction ds(false);
            ds->execute("ROLLBACK TO qz_merge");
            ds->execute("RELEASE qz_merge");
            m_open = false;
            // Rows the merge saved through the row cache (a kept local deletion) are gone
            // again: the cache must not answer with them.
            m_lib.clear();
            QZ_LOG("Sync", QZUtil::kLogLevel_Error,
                   "the merge's commit failed; nothing of the reply is stored");
        }
        return committed;
    }

  private:
    Librarian& m_lib;
    const std::function<void(Librarian&)>* m_beforeCommit;
    bool m_open = false;
};

std::atomic<size_t> g_mergeSliceItems{0};

}  // namespace

void SyncService::SetMergeSliceItems(size_t items) {
    g_mergeSliceItems = items;
}

size_t SyncService::MergeSliceItems() {
    return g_mergeSliceItems.load();
}

std::string SyncService::Describe(const qzsync::SyncItem& item) {
    int action = item.has_action() ? item.action() : wireValue(item, 6, -1);
    return QZUtil::format("SyncItem cat=%d action=%d luid=%s guid=%s modTime=%lld data=%zu bytes",
                          categoryOf(item), action, item.luid().c_str(), item.guid().c_str(),
                          static_cast<long long>(item.modtime()), item.data().size());
}

std::string SyncService::Describe(const qzsync::SyncRequestV1& request) {
    std::string categories;
    for (const qzsync::SyncCategory& category : request.category()) {
        categories += QZUtil::format("%s%d@%lld", categories.empty() ? "" : " ",
                                     static_cast<int>(category.categorytype()),
                                     static_cast<long long>(category.lastanchor()));
    }
    return QZUtil::format("categories [%s], %d items, %d error acks, initialSync %d, syncid %lld",
                          categories.c_str(), request.items_size(), request.erroracks_size(),
                          request.initialsync() ? 1 : 0, static_cast<long long>(request.syncid()));
}

ReturnCode SyncService::HandleSyncItems(const qzsync::SyncItem* const* items, int count) {
    const std::function<void(Librarian&)> nothingFirst;
    return MergeSyncItems(items, count, 0, &nothingFirst);
}

bool SyncService::ChangedByUserSince(Librarian& lib, const std::string& table,
                                     const std::string& uid, int64_t second) {
    if (second <= 0 || uid.empty() || !isSynchronisedTable(table) || !lib[table].hasRow(uid)) {
        return false;
    }
    return lib[table][uid].getModified() >= second;
}

bool SyncService::KeepsLocalDeletion(Librarian& lib, const std::string& table,
                                     const std::string& uid, const std::string& guid) {
    if (uid.empty() || !isSynchronisedTable(table) || !lib[table].hasRow(uid)) {
        return false;
    }
    DBRow& row = lib[table][uid];
    if (row["qz_deleted"].getString() != "1") {
        return false;
    }
    QZ_LOG("Sync", QZUtil::kLogLevel_Info, "keeping the local deletion of %s %s", table.c_str(),
           uid.c_str());
    if (row["guid"].getString().empty() && !guid.empty()) {
        // Its ADD was answered with no acknowledgement: the deletion needs the guid to go up.
        row["guid"] = guid;
        row.setModified(static_cast<long>(std::time(nullptr)));
        // Stored at once: a lending call's merge commits only what it merged.
        ReturnCode saved = row.save(false);
        if (saved.failed()) {
            saved.Log("Sync", QZUtil::kLogLevel_Error);
        }
    }
    return true;
}

ReturnCode SyncService::MergeSyncItems(const qzsync::SyncItem* const* items, int count,
                                       int64_t roundSecond,
                                       const std::function<void(Librarian&)>* beforeSliceCommit,
                                       bool* rolledBack) {
    ReturnCode result(kReturnCode_OK, std::string(), -1);
    if (rolledBack) {
        *rolledBack = false;
    }
    StoreGuard store(false, false);
    Librarian& lib = store;
    QZClient::LibraryChangeMap& notes = m_status.tables;
    notes.clear();
    if (count <= 0) {
        return result;
    }
    ensureIndexes();
    QZ_LOG("Sync", QZUtil::kLogLevel_Debug, "%d Sync Items detected", count);
    // Whether a library object's state was live before the merge, for the whole reply at once:
    // an earlier slice may already have stored it.
    std::set<std::string> stateCandidates;
    bool libraryObjects = false;
    for (int i = 0; i < count; ++i) {
        if (categoryOf(*items[i]) != qzsync::LIBRARYOBJECT) {
            continue;
        }
        libraryObjects = true;
        if (items[i]->has_luid() && !items[i]->luid().empty()) {
            stateCandidates.insert(items[i]->luid());
        }
    }
    const std::set<std::string> states = liveUids(lib, "LibraryItemStateV2", stateCandidates);
    stateCandidates.clear();
    // The roots this merge stored, by (table, guid): until they are committed no lookup by guid
    // finds them, and a deletion or replacement later in the same reply must.
    std::map<std::pair<std::string, std::string>, std::string> mergedRoots;
    auto noteMerged = [&mergedRoots](const std::string& table, const qzsync::SyncItem& item,
                                     const std::string& uid) {
        if (item.has_guid() && !item.guid().empty() && !uid.empty()) {
            mergedRoots[std::make_pair(table, item.guid())] = uid;
        }
    };
    SliceCommits commits(lib, beforeSliceCommit);
    // Rows left for the caller's commit are merged as one piece, as ever.
    const bool sliced = commits.active() && independentItems(items, count);
    size_t slice = MergeSliceItems();
    if (slice == 0) {
        slice = libraryObjects ? kLibraryMergeSliceItems : kMergeSliceItems;
    }
    const int sliceItems =
        sliced ? static_cast<int>(std::min<size_t>(slice, static_cast<size_t>(count))) : count;
    // Each slice's lookups are pinned first: a bounded number of statements per object type,
    // whatever the number of objects. The batch keeps its statements and the links it knows
    // from slice to slice.
    Librarian::Batch batch(lib);
    std::vector<std::unique_ptr<google::protobuf::Message>> parsed;
    for (int first = 0; first < count; first += sliceItems) {
        const int last = count - first > sliceItems ? first + sliceItems : count;
        std::set<std::string> listCandidates;
        pinReply(*this, lib, items + first, last - first, listCandidates, parsed);
        std::set<std::string> lists = liveUids(lib, "ListSyncV1", listCandidates);
        for (int i = first; i < last; ++i) {
            const qzsync::SyncItem& item = *items[i];
            QZ_LOG("Sync", QZUtil::kLogLevel_Debug, "...found item, %s", Describe(item).c_str());
            int action = item.has_action() ? item.action() : wireValue(item, 6, -1);
            int category = categoryOf(item);
            if (action < qzsync::ADD || action > qzsync::REPLACE) {
                // Before any identifier is assigned: assigning them removes stored children.
                QZ_LOG("Sync", QZUtil::kLogLevel_Error, "Unknown SyncItem.action %d", action);
                continue;
            }
            std::string removed;
            const std::list<std::string>& tables = CategoryTables(category);
            if ((action == qzsync::DELETE || action == qzsync::REPLACE) && !tables.empty() &&
                item.has_guid() && !item.guid().empty()) {
                removed = LookupLuidUsingGuid(tables.front(), item.guid());
                auto merged = mergedRoots.find(std::make_pair(tables.front(), item.guid()));
                if (removed.empty() && merged != mergedRoots.end()) {
                    removed = merged->second;
                }
            }
            if (action == qzsync::DELETE) {
                if (!removed.empty()) {
                    removeServerObject(item, tables, removed, lib, notes);
                }
                continue;
            }
            if (action == qzsync::REPLACE &&
                ChangedByUserSince(lib, tables.empty() ? std::string() : tables.front(), removed,
                                   roundSecond)) {
                QZ_LOG("Sync", QZUtil::kLogLevel_Info,
                       "keeping the local change of %s %s; it goes up next round",
                       tables.front().c_str(), removed.c_str());
                continue;
            }
            if (item.data().size() > kMaxItemBytes) {
                QZ_LOG("Sync", QZUtil::kLogLevel_Error,
                       "Sync item data of %zu bytes, more than %zu; refused", item.data().size(),
                       kMaxItemBytes);
                AddErrorAckForSyncItem(item);
                continue;
            }
            Converted converted =
                convertItem(item, lib, std::move(parsed[static_cast<size_t>(i - first)]));
            if (converted.refused) {
                AddErrorAckForSyncItem(item);
                continue;
            }
            if (!removed.empty()) {
                removeServerObject(item, tables, removed, lib, notes);
            }
            if (converted.skipped) {
                continue;
            }
            const std::string& ean = converted.ean;
            if (converted.itemTree) {
                KVTree& itemTree = *converted.itemTree;
                ProcessModTimeAndIds(item, itemTree, lib);
                result = AddUids(lib, itemTree, std::string());
                // The product record is stored under the library item's identifier.
                std::string uid = attributeOf(itemTree, "qz_uid");
                noteMerged(itemTree.m_name, item, uid);
                lib.takeFromNode(itemTree, false);
                QZClient::Product::SetCacheUid(ean, uid);
                QZClient::Product::SetCacheInfoUid(ean, uid);
            }
            KVTree& tree = *converted.tree;
            ProcessModTimeAndIds(item, tree, lib);
            // Only the user's own objects, the rows named by the item's luid, can hold a deletion
            // that has not gone up; the service's own are not read again.
            if (!item.luid().empty() && attributeOf(tree, "qz_uid") == item.luid() &&
                KeepsLocalDeletion(lib, tree.m_name, item.luid(), item.guid())) {
                continue;
            }
            if (ChangedByUserSince(lib, tree.m_name, attributeOf(tree, "qz_uid"), roundSecond)) {
                // The user's change stays and goes up next round, where the service settles it.
                QZ_LOG("Sync", QZUtil::kLogLevel_Info,
                       "keeping the local change of %s %s; it goes up next round",
                       tree.m_name.c_str(), attributeOf(tree, "qz_uid").c_str());
                continue;
            }
            result = AddUids(lib, tree, std::string());
            std::string uid = attributeOf(tree, "qz_uid");
            if (category == qzsync::LIBRARYOBJECT) {
                QZClient::Product::SetCacheStateUid(ean, uid);
            } else if (category == qzsync::READPOSITION) {
                QZClient::Product::SetCacheReadPositionUid(ean, uid);
            }
            // What is read of the tree is read before its texts move into the rows.
            bool folder = category == qzsync::LIST && attributeOf(tree, "category") != "0";
            noteMerged(tree.m_name, item, uid);
            lib.takeFromNode(tree, false);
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
            } else if (folder) {
                if (action == qzsync::ADD && !lists.count(uid)) {
                    notes["folderAdded"].insert(uid);
                } else {
                    notes["folderUpdated"].insert(uid);
                }
            }
        }
        parsed.clear();
        ReturnCode committed = commits.commit(batch);
        if (committed.failed()) {
            if (rolledBack) {
                *rolledBack = true;
            }
            return committed;
        }
        if (commits.active()) {
            mergedRoots.clear();  // committed: found by guid from here on
        }
    }
    return result;
}

ReturnCode SyncService::AddErrorAckForSyncItem(const qzsync::SyncItem& item) {
    std::string guid = item.has_guid() ? item.guid() : std::string();
    std::string luid = item.has_luid() ? item.luid() : std::string();
    QZClient::DatastoreName category = SyncCategoryToDatastore(categoryOf(item));
    if (!m_errorTracker) {
        return ReturnCode(kReturnCode_PendingOperationException, __FILE__, __LINE__);
    }
    return m_errorTracker->AddErrorAck(guid, luid, category,
                                       static_cast<unsigned int>(item.action()));
}

}  // namespace QZInternal
