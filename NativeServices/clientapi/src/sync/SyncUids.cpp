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

// Takes a stored child without identity of its own off this parent. Its row goes only when no
// other parent links it: contributors share their names-and-role identifier across books. A
// deeper descendant, not linked to this parent itself, goes as it is.
void dropChild(Librarian& lib, const std::string& parentTable, const std::string& parent,
               const std::string& childTable, const std::string& child) {
    int mine = lib.countLinks(parentTable, parent, childTable, child);
    if (mine > 0 && lib.countParentLinks(childTable, child) != mine) {
        lib.removeLink(parentTable, parent, childTable, child);
        return;
    }
    lib.remove(childTable, child);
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
    // The child tables cleaned so far: a node has children of a few tables.
    std::vector<const std::string*> cleaned;
    for (auto& child : *node.m_children) {
        if (!child.second) {
            continue;
        }
        const std::string& childTable = child.second->m_name;
        // Children without identity are replaced: the stored ones go before the new ones are
        // stored (once per table; once per child would come to the same).
        if (!fresh && IdentifierField(childTable).empty() &&
            std::none_of(cleaned.begin(), cleaned.end(),
                         [&childTable](const std::string* done) { return *done == childTable; })) {
            cleaned.push_back(&childTable);
            for (const std::string& id : lib.findAllChildren(node.m_name, uid, childTable)) {
                dropChild(lib, node.m_name, uid, childTable, id);
            }
        }
        AddUids(lib, *child.second, uid);
    }
    return ReturnCode(kReturnCode_OK, std::string(), -1);
}

}  // namespace QZInternal
