/*
 * Follows the links from a parent record to its children, and makes a child where one is required.
 * Each function holds the librarian for its whole run and hands back plain identifiers or texts,
 * so callers keep no reference into the store.
 */
#include "RecordLinks.h"

#include "IDGen.h"
#include "Librarian.h"
#include "ObjectTypes.h"

namespace QZClient {

using QZInternal::Librarian;

std::string RecordLinks::FirstChild(const std::string& parentType, const std::string& parentId,
                                    const std::string& field) {
    Librarian::LibrarianAutoLockAndTransaction guard(false, false);
    std::map<std::string, std::string> children =
        guard.getLib().findChildren(parentType, parentId, field);
    // The map is ordered by identifier, so the first child is the smallest as text, not the oldest
    // link: "10" comes before "9".
    return children.empty() ? std::string() : children.begin()->first;
}

std::string RecordLinks::FindOrCreateChild(const std::string& parentType,
                                           const std::string& parentId,
                                           const std::string& childType, const std::string& field) {
    // The search and the creation share one hold, so two threads asking at once cannot both add a
    // child.
    Librarian::LibrarianAutoLockAndTransaction guard(true, false);
    Librarian& lib = guard;
    std::map<std::string, std::string> children = lib.findChildren(parentType, parentId, field);
    if (!children.empty()) {
        return children.begin()->first;
    }
    std::string id = idGen.GetID();
    // The store would insert a row without a changed field only with a later change; the
    // child must be stored with its link.
    lib[childType][id].setIsModified(true);
    lib.addLink(parentType, parentId, childType, id, field);
    ReturnCode rc = lib.commit(true);
    // A failed commit is only logged; the new identifier is returned all the same.
    if (rc.failed()) {
        rc.Log("Client", QZUtil::kLogLevel_Error);
    }
    return id;
}

void RecordLinks::AppendTitles(const std::string& parentType, const std::string& parentId,
                               std::list<std::string>& titles) {
    Librarian::LibrarianAutoLockAndTransaction guard(true, false);
    Librarian& lib = guard;
    // Titles go after what the list already holds, in order of child identifier, with duplicates
    // kept.
    for (const auto& child : lib.findChildren(parentType, parentId, LinkFields::titles)) {
        titles.push_back(lib[ObjectTypes::Titles][child.first][LinkFields::titles].getString());
    }
}

std::list<std::string> RecordLinks::Descendants(const std::string& parentType,
                                                const std::string& parentId,
                                                const std::string& childType) {
    Librarian::LibrarianAutoLockAndTransaction guard(false, false);
    return guard.getLib().findAllChildren(parentType, parentId, childType);
}

}  // namespace QZClient
