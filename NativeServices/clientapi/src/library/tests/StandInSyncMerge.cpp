/*
 * Replaces two sync service entry points with versions that record their calls and have simple,
 * predictable effects. HandleSyncItems writes one row per item through the librarian and keeps the
 * batch, while AddUids notes the root's name and fills in identifiers down the tree. Both put
 * their records in one process-wide store behind a mutex, which tests read as copies and clear
 * with ResetMerge().
 */
#include "StandInSyncMerge.h"

#include <mutex>

#include "IDGen.h"
#include "KVTree.h"
#include "Librarian.h"
#include "SyncService.h"
#include "sync/sync.pb.h"

namespace {

struct Records {
    std::mutex lock;
    std::vector<std::vector<standin::MergedItem>> merges;
    std::vector<std::string> uids;
};

Records& records() {
    // Allocated once and never freed, so a thread still recording at process exit finds the mutex
    // and vectors intact.
    static Records* kept = new Records();
    return *kept;
}

// A missing attribute and an empty one both come back as "", so assignUids treats them alike. The
// node's attribute map must already exist.
std::string attribute(KVTree& node, const std::string& name) {
    auto found = node.m_attributes->find(name);
    return found == node.m_attributes->end() ? std::string() : found->second;
}

void assignUids(KVTree& node) {
    if (!node.m_attributes) {
        node.m_attributes = new std::map<std::string, std::string>();
    }
    if (attribute(node, "qz_uid").empty()) {
        std::string uid;
        if (node.m_name == "ProductV2") {
            uid = attribute(node, "ean");
        } else if (node.m_name == "ContributorV1") {
            // Missing parts leave their separators in place: Melville, Herman, no middle name and
            // role Author give "Melville@Herman@@Author". The same contributor therefore gets the
            // same identifier wherever it appears.
            uid = attribute(node, "lastName") + "@" + attribute(node, "firstName") + "@" +
                  attribute(node, "middleName") + "@" + attribute(node, "role");
        } else {
            uid = idGen.GetID();
        }
        (*node.m_attributes)["qz_uid"] = uid;
    }
    // Children are visited even when the parent kept its identifier, so a partly identified tree
    // is still completed.
    if (node.m_children) {
        for (auto& child : *node.m_children) {
            assignUids(*child.second);
        }
    }
}

}  // namespace

namespace standin {

void ResetMerge() {
    std::lock_guard<std::mutex> hold(records().lock);
    records().merges.clear();
    records().uids.clear();
}

std::vector<std::vector<MergedItem>> MergeCalls() {
    std::lock_guard<std::mutex> hold(records().lock);
    return records().merges;
}

std::vector<std::string> UidCalls() {
    std::lock_guard<std::mutex> hold(records().lock);
    return records().uids;
}

}  // namespace standin

namespace QZInternal {

ReturnCode SyncService::HandleSyncItems(const qzsync::SyncItem* const* items, int count) {
    std::vector<standin::MergedItem> merged;
    Librarian::LibrarianAutoLockAndTransaction guard(true, false);
    for (int i = 0; i < count; ++i) {
        const qzsync::SyncItem& item = *items[i];
        merged.push_back(
            {item.luid(), item.guid(), static_cast<int>(item.categorytype()), item.action()});
        auto* attributes = new std::map<std::string, std::string>{
            {"qz_uid", item.has_luid() ? item.luid() : item.guid()},
            {"guid", item.guid()},
            {"category", std::to_string(item.categorytype())},
        };
        KVTree row("StandInMerged", attributes);
        guard.getLib().loadFromNode(row, false);
    }
    // Taken only after the rows are loaded, with the librarian's guard still held. A call with a
    // count of zero still adds an empty batch, so the number of batches equals the number of
    // calls.
    std::lock_guard<std::mutex> hold(records().lock);
    records().merges.push_back(merged);
    return ReturnCode(kReturnCode_OK, std::string(), -1);
}

ReturnCode SyncService::AddUids(KVTree& node, const std::string& parentUid) {
    (void)parentUid;
    {
        // The inner scope releases the mutex before the tree is walked, and only the root's name
        // is recorded, not its descendants'.
        std::lock_guard<std::mutex> hold(records().lock);
        records().uids.push_back(node.m_name);
    }
    assignUids(node);
    return ReturnCode(kReturnCode_OK, std::string(), -1);
}

}  // namespace QZInternal
