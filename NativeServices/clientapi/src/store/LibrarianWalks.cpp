// Walks over several levels of links: common parents, all ancestors, all descendants.
#include <algorithm>
#include <functional>

#include "Librarian.h"
#include "SQLText.h"

namespace QZInternal {

// Finds the parents shared by all the given children with one query: the links of any of the
// children are grouped by parent, and a group counts only if it has as many rows as there are
// children. With children A and B and links A-P, B-P and A-Q, P has two rows and stays, while Q
// has one and drops out. The count works only if each child is listed once and each link is stored
// once.
std::list<ObjectRef> Librarian::findAllParents(const std::list<ObjectRef>& children) const {
    std::list<ObjectRef> parents;
    // Without this the query would have a WHERE with no condition and would not parse.
    if (children.empty()) {
        return parents;
    }
    std::string where;
    for (const ObjectRef& child : children) {
        where += std::string(where.empty() ? "" : " OR ") +
                 "(c_id = " + SQLText::literal(child.first) +
                 " AND c_name = " + SQLText::literal(child.second) + ")";
    }
    RowsMap rows;
    DataStore::DataStoreAutoTransaction ds(false);
    ds->readAllEx("SELECT p_id, p_name FROM " + SQLText::quoteIdentifier(m_linkTableName) +
                      " WHERE " + where +
                      " GROUP BY p_id, p_name HAVING count(*) = " + std::to_string(children.size()),
                  rows, "p_id");
    for (auto& row : rows) {
        if (isUsableStoredType(row.second["p_name"])) {
            parents.emplace_back(row.second["p_id"], row.second["p_name"]);
        }
    }
    return parents;
}

// The query behind this asks for no order, so with several common parents, do not rely on which
// one is returned. An empty ObjectRef means there is none.
ObjectRef Librarian::findParent(const std::list<ObjectRef>& children) const {
    std::list<ObjectRef> parents = findAllParents(children);
    return parents.empty() ? ObjectRef() : parents.front();
}

std::list<ObjectRef> Librarian::findAllParents(const std::string& table, const std::string& uid) {
    std::list<ObjectRef> ancestors;
    _findAllParents(table, uid, ancestors);
    return ancestors;
}

// Walks upwards depth first, adding each parent before its own ancestors. The path holds only the
// current route, so an ancestor reached by two routes is listed twice: if A has parents P and Q,
// both under G, the result can be P, G, Q, G.
void Librarian::_findAllParents(const std::string& table, const std::string& uid,
                                std::list<ObjectRef>& out) {
    // An ObjectRef is uid first and type second, the reverse of the parameter order here. The
    // start object is on the path from the outset, so a loop leading back to it does not list it.
    std::list<ObjectRef> path{ObjectRef(uid, table)};
    std::function<void(const ObjectRef&)> walk = [&](const ObjectRef& child) {
        for (const ObjectRef& parent : findAllParents(std::list<ObjectRef>{child})) {
            // Links can form a loop; without this test the recursion would never end.
            if (onPath(path, parent)) {
                continue;
            }
            out.push_back(parent);
            path.push_back(parent);
            walk(parent);
            path.pop_back();
        }
    };
    walk(path.front());
}

std::multimap<std::string, std::string> Librarian::findAllChildren(const std::string& table,
                                                                   const std::string& uid) {
    std::multimap<std::string, std::string> descendants;
    _findAllChildren(table, uid, descendants);
    return descendants;
}

// The downward walk behind the descendant lookups below. visit runs before an object's own
// descendants and leave after them, and either may be empty. For a root with child A and
// grandchild B under A the calls are visit A, visit B, leave B, leave A; the root itself gets
// neither.
void Librarian::walkDescendants(const std::string& table, const std::string& uid,
                                const std::function<void(const ObjectRef&)>& visit,
                                const std::function<void(const ObjectRef&)>& leave) {
    std::list<ObjectRef> path{ObjectRef(uid, table)};
    std::function<void(const ObjectRef&)> walk = [&](const ObjectRef& parent) {
        for (const auto& child : findChildren(parent.second, parent.first, "")) {
            ObjectRef ref(child.first, child.second);
            if (onPath(path, ref)) {
                continue;
            }
            if (visit) {
                visit(ref);
            }
            path.push_back(ref);
            walk(ref);
            path.pop_back();
            if (leave) {
                leave(ref);
            }
        }
    };
    walk(path.front());
}

bool Librarian::onPath(const std::list<ObjectRef>& path, const ObjectRef& ref) {
    return std::find(path.begin(), path.end(), ref) != path.end();
}

// The second check runs only for a name that isIdentifier rejects.
bool Librarian::isUsableStoredType(const std::string& type) {
    return SQLText::isIdentifier(type) || !QZ_CHECK_IDENTIFIER(type, "stored link type").failed();
}

// The multimap sorts by uid, so the walk order is lost; findDescendants keeps it. An object
// reached by two routes appears twice.
void Librarian::_findAllChildren(const std::string& table, const std::string& uid,
                                 std::multimap<std::string, std::string>& out) {
    walkDescendants(table, uid, [&out](const ObjectRef& child) { out.emplace(child); });
}

std::list<std::string> Librarian::findAllChildren(const std::string& table, const std::string& uid,
                                                  const std::string& childTable) {
    std::list<std::string> descendants;
    _findAllChildren(table, uid, childTable, descendants);
    return descendants;
}

// The type filters only what is collected, not where the walk goes, so matching objects below
// objects of other types are found too.
void Librarian::_findAllChildren(const std::string& table, const std::string& uid,
                                 const std::string& childTable, std::list<std::string>& out) {
    walkDescendants(table, uid, [&out, &childTable](const ObjectRef& child) {
        if (child.second == childTable) {
            out.push_back(child.first);
        }
    });
}

std::vector<ObjectRef> Librarian::findDescendants(const std::string& table,
                                                  const std::string& uid) {
    std::vector<ObjectRef> descendants;
    walkDescendants(table, uid,
                    [&descendants](const ObjectRef& child) { descendants.push_back(child); });
    return descendants;
}

// Looks up the objects matching each table's criteria, then the parents of type target that they
// all share. The total number of matches must equal the number of tables: with two tables, three
// matches give an empty result. A table whose search fails adds no matches.
std::list<std::string> Librarian::findEx(const std::string& target,
                                         const FindCriteria& criteria) const {
    std::list<ObjectRef> found;
    for (const auto& table : criteria.getMap()) {
        std::list<std::string> uids;
        if (!_find(table.first, table.second, uids, "qz_uid").failed()) {
            for (const std::string& uid : uids) {
                found.emplace_back(uid, table.first);
            }
        }
    }
    std::list<std::string> result;
    if (found.size() != criteria.getMap().size()) {
        return result;
    }
    for (const ObjectRef& parent : findAllParents(found)) {
        if (parent.second == target) {
            result.push_back(parent.first);
        }
    }
    return result;
}

std::string Librarian::findFirstEx(const std::string& target, const FindCriteria& criteria) const {
    std::list<std::string> found = findEx(target, criteria);
    return found.empty() ? std::string() : found.front();
}

}  // namespace QZInternal
