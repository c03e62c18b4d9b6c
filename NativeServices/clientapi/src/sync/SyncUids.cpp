// The identifiers of the objects the service sends: every node of a received tree gets the
// qz_uid under which the librarian stores it, so that an object sent again lands on its row.
#include <algorithm>
#include <vector>

#include "IDGen.h"
#include "KVTree.h"
#include "Librarian.h"
#include "Logger.h"
#include "SyncService.h"

namespace QZInternal {

namespace {

std::string attributeOf(const KVTree& node, const std::string& name) {
    if (!node.m_attributes) {
        return std::string();
    }
    auto found = node.m_attributes->find(name);
    return found == node.m_attributes->end() ? std::string() : found->second;
}

ReturnCode refuse(const std::string& info, int line) {
    ReturnCode failed(kReturnCode_IllegalArgumentException, __FILE__, line);
    failed.m_info = info;
    failed.Log("Sync", QZUtil::kLogLevel_Error);
    return failed;
}

}  // namespace

ReturnCode SyncService::AddUids(KVTree& node, const std::string& parentUid) {
    Librarian::LibrarianAutoLockAndTransaction store(false, false);
    return AddUids(store.getLib(), node, parentUid);
}

bool SyncService::KeepsStoredChildren(Librarian& lib, KVTree& node, const std::string& uid,
                                      const std::string& childTable,
                                      const std::vector<std::string>& stored) {
    // Only contributors: their identifier is made of what they hold, so one stored again is
    // the row stored under the identifier it has. Any other child without identity gets a new
    // identifier each time, and is replaced.
    static const std::string kContributors = "ContributorV1";
    if (stored.empty() || childTable != kContributors) {
        return false;
    }
    std::vector<std::pair<std::string, const KVTree*>> trees;
    std::vector<std::string> uids;
    for (const auto& child : *node.m_children) {
        if (!child.second || child.second->m_name != childTable) {
            continue;
        }
        const KVTree& tree = *child.second;
        if ((tree.m_children && !tree.m_children->empty()) ||
            !attributeOf(tree, "qz_uid").empty()) {
            return false;
        }
        uids.push_back(attributeOf(tree, "lastName") + "@" + attributeOf(tree, "firstName") + "@" +
                       attributeOf(tree, "middleName") + "@" + attributeOf(tree, "role"));
        trees.emplace_back(child.first, &tree);
    }
    if (!lib.holdsTrees(node.m_name, uid, stored, trees, kContributors, uids)) {
        return false;
    }
    // Replacing them would store what is stored: they stay, and the trees go unstored. (The
    // name is the constant's: childTable may be the name of the first tree deleted.)
    for (auto& child : *node.m_children) {
        if (child.second && child.second->m_name == kContributors) {
            delete child.second;
            child.second = nullptr;
        }
    }
    return true;
}

bool SyncService::MayCleanBelow(const KVTree& node) {
    if (!node.m_children || node.m_children->empty()) {
        return false;
    }
    // As AddUids finds it: a node that gets a new identifier has nothing stored below it.
    bool fresh = IdentifierField(node.m_name).empty() && node.m_name != "ContributorV1" &&
                 attributeOf(node, "qz_uid").empty();
    for (const auto& child : *node.m_children) {
        if (child.second && ((!fresh && IdentifierField(child.second->m_name).empty()) ||
                             MayCleanBelow(*child.second))) {
            return true;
        }
    }
    return false;
}

ReturnCode SyncService::AddUids(Librarian& lib, KVTree& node, const std::string& parentUid) {
    const std::string& field = IdentifierField(node.m_name);
    std::string uid;
    bool isNew = false;
    if (field == "__PARENT__") {
        if (parentUid.empty()) {
            return refuse(QZUtil::format("need to add parent's UID to node, but we don't know of "
                                         "one; child:[%s]",
                                         node.m_name.c_str()),
                          __LINE__);
        }
        uid = parentUid;
    } else if (node.m_name != "ContributorV1") {
        if (field.empty()) {
            uid = idGen.GetID();
            isNew = true;
        } else {
            uid = attributeOf(node, field);
            if (uid.empty()) {
                return refuse(QZUtil::format("can't find uidField:[%s] on item:[%s]", field.c_str(),
                                             node.m_name.c_str()),
                              __LINE__);
            }
        }
    } else {
        uid = attributeOf(node, "lastName") + "@" + attributeOf(node, "firstName") + "@" +
              attributeOf(node, "middleName") + "@" + attributeOf(node, "role");
    }
    if (!node.m_attributes) {
        node.m_attributes = new std::map<std::string, std::string>();
    }
    std::string& stored = (*node.m_attributes)["qz_uid"];
    // A new identifier names nothing stored: a merge's batch need not look for it, nor for
    // children stored under it.
    bool fresh = false;
    if (stored.empty()) {
        stored = uid;
        if (isNew) {
            lib.pinFresh(node.m_name, uid);
            fresh = true;
        }
    }
    uid = stored;
    if (!node.m_children) {
        return ReturnCode(kReturnCode_OK, std::string(), -1);
    }
    // The child tables cleaned so far: a node has children of a few tables. (Copies: a tree
    // that KeepsStoredChildren takes out of the node takes its name with it.)
    std::vector<std::string> cleaned;
    // What hangs below the stored node, walked once for all the tables cleaned; walked again
    // only when a drop may have taken more than the children of its table (a child with
    // children of its own) or a child's own cleaning may have changed what hangs below.
    std::vector<ObjectRef> below;
    bool walked = false;
    for (auto& child : *node.m_children) {
        if (!child.second) {
            continue;
        }
        const std::string& childTable = child.second->m_name;
        // Children without identity are replaced: the stored ones go before the new ones are
        // stored (once per table; once per child would come to the same).
        if (!fresh && IdentifierField(childTable).empty() &&
            std::none_of(cleaned.begin(), cleaned.end(),
                         [&childTable](const std::string& done) { return done == childTable; })) {
            cleaned.push_back(childTable);
            if (!walked) {
                below = lib.findDescendants(node.m_name, uid);
                walked = true;
            }
            std::vector<std::string> replaced;
            for (const ObjectRef& descendant : below) {
                if (descendant.second == childTable) {
                    replaced.push_back(descendant.first);
                }
            }
            if (KeepsStoredChildren(lib, node, uid, childTable, replaced)) {
                continue;  // the trees that were to replace them are gone from the node
            }
            if (!replaced.empty() && lib.dropChildren(node.m_name, uid, childTable, replaced)) {
                walked = false;
            }
        }
        if (MayCleanBelow(*child.second)) {
            walked = false;  // its own cleaning may take what hangs below this node
        }
        AddUids(lib, *child.second, uid);
    }
    return ReturnCode(kReturnCode_OK, std::string(), -1);
}

}  // namespace QZInternal
