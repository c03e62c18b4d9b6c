// Parent and child links between stored objects, one row of the link table each.
#include <set>

#include "Librarian.h"
#include "Logger.h"
#include "SQLText.h"

namespace QZInternal {

ReturnCode Librarian::addLink(const std::string& p_name, const std::string& p_id,
                              const std::string& c_name, const std::string& c_id,
                              const std::string& p_fieldname) {
    // Type and field names come back out of the link table into statements and tables.
    ReturnCode named = QZ_CHECK_IDENTIFIER(p_name, "link parent type");
    if (!named.failed()) {
        named = QZ_CHECK_IDENTIFIER(c_name, "link child type");
    }
    if (!named.failed() && !p_fieldname.empty()) {
        named = QZ_CHECK_IDENTIFIER(p_fieldname, "link field");
    }
    if (named.failed()) {
        return named;
    }
    DataStore::DataStoreAutoTransaction ds(false);
    std::list<std::string> existing;
    ReturnCode found = ds->read("SELECT id FROM " + SQLText::quoteIdentifier(m_linkTableName) +
                                    " WHERE p_name = ? AND p_id = ? AND c_name = ? AND c_id = ?",
                                {p_name, p_id, c_name, c_id}, existing);
    if (!found.failed() && !existing.empty()) {
        return found;
    }
    RowMap link{{"p_name", p_name}, {"p_id", p_id}, {"c_name", c_name}, {"c_id", c_id}};
    if (!p_fieldname.empty()) {
        link["p_fieldname"] = p_fieldname;
    }
    return ds->create(m_linkTableName, link);
}

std::map<std::string, std::string> Librarian::findChildren(const std::string& p_name,
                                                           const std::string& p_id,
                                                           const std::string& p_fieldname) {
    std::map<std::string, std::string> conditions{{"p_name", p_name}, {"p_id", p_id}};
    if (!p_fieldname.empty()) {
        conditions["p_fieldname"] = p_fieldname;
    }
    std::map<std::string, std::string> children;
    getChildren(lookup({"c_name", "c_id"}, conditions, "c_id"), children);
    return children;
}

void Librarian::getChildren(const RowsMap& links, std::map<std::string, std::string>& out) const {
    for (const auto& link : links) {
        auto id = link.second.find("c_id");
        auto name = link.second.find("c_name");
        std::string type = name == link.second.end() ? std::string() : name->second;
        if (isUsableStoredType(type)) {
            out.emplace(id == link.second.end() ? std::string() : id->second, type);
        }
    }
}

ObjectRef Librarian::findParent(const std::string& c_name, const std::string& c_id) {
    ObjectRef parent;
    getParentPair(lookup({"p_name", "p_id"}, {{"c_name", c_name}, {"c_id", c_id}}, "p_id"), parent);
    return parent;
}

void Librarian::getParentPair(const RowsMap& links, ObjectRef& out) const {
    for (const auto& link : links) {
        auto name = link.second.find("p_name");
        if (name != link.second.end() && !isUsableStoredType(name->second)) {
            continue;
        }
        if (name != link.second.end()) {
            out.second = name->second;
        }
        auto id = link.second.find("p_id");
        if (id != link.second.end()) {
            out.first = id->second;
        }
        if (!out.first.empty() && !out.second.empty()) {
            break;
        }
    }
}

std::string Librarian::getParentFieldname(const std::string& p_name, const std::string& p_id,
                                          const std::string& c_name, const std::string& c_id) {
    RowsMap links =
        lookup({"p_fieldname", "c_id"},
               {{"p_name", p_name}, {"p_id", p_id}, {"c_name", c_name}, {"c_id", c_id}}, "c_id");
    if (links.size() != 1) {
        return std::string();
    }
    return links.begin()->second["p_fieldname"];
}

void Librarian::notifyAncestors(const std::string& type, const std::string& uid, long) {
    LibrarianAutoLockAndTransaction guard(true, false);
    std::set<ObjectRef> seen;  // a cycle of links ends the walk
    ObjectRef parent = findParent(type, uid);
    while (!parent.first.empty() && seen.insert(parent).second) {
        (*this)[parent.second][parent.first].setIsModified(true);
        parent = findParent(parent.second, parent.first);
    }
}

std::string Librarian::findCommonParent(const std::string& type1, const std::string& type2,
                                        std::list<std::string>& path1,
                                        std::list<std::string>& path2) {
    LibrarianAutoLockAndTransaction guard(false, false);
    DataStore::DataStoreAutoTransaction ds(false);
    std::list<std::string> chains[2];
    {
        ScopedLock lock(this);
        const std::string* starts[2] = {&type1, &type2};
        for (int i = 0; i < 2; ++i) {
            std::set<std::string> seen;
            std::string current = *starts[i];
            for (;;) {
                chains[i].push_back(current);
                seen.insert(current);
                std::list<std::string> parents;
                ReturnCode rc =
                    ds->read("SELECT DISTINCT p_name FROM " +
                                 SQLText::quoteIdentifier(m_linkTableName) + " WHERE c_name = ?",
                             {current}, parents);
                if (rc.failed()) {
                    QZ_LOG("Librarian", QZUtil::kLogLevel_Error,
                           "[Librarian::findCommonParent]  error attempting to execute "
                           "DataStore::read() for child%d, err: %s",
                           i + 1, rc.GetDescriptiveError().c_str());
                    return std::string();
                }
                // A type met again closes a cycle of links; the chain ends there. A stored type
                // that is no plain identifier never joins a chain (it would reach statements).
                if (parents.empty() || seen.count(parents.front()) ||
                    !isUsableStoredType(parents.front())) {
                    break;
                }
                current = parents.front();
            }
        }
    }
    for (auto a = chains[0].begin(); a != chains[0].end(); ++a) {
        for (auto b = chains[1].begin(); b != chains[1].end(); ++b) {
            if (*a == *b) {
                path1.assign(chains[0].begin(), std::next(a));
                path2.assign(chains[1].begin(), std::next(b));
                return *a;
            }
        }
    }
    QZ_LOG("Librarian", QZUtil::kLogLevel_Warn,
           "[Librarian::findCommonParent]  Found no common parents!");
    return std::string();
}

}  // namespace QZInternal
