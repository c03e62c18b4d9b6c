#include "LinkSnapshot.h"

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <tuple>
#include <unordered_map>

#include "DataStore.h"
#include "SQLText.h"
#include "SQLiteQuery.h"

namespace QZInternal {

std::unique_ptr<LinkSnapshot> LinkSnapshot::read(DataStore& ds, const std::string& table) {
    std::unique_ptr<LinkSnapshot> made(new LinkSnapshot());
    LinkSnapshot& snapshot = *made;
    std::unordered_map<std::string, uint32_t> names;
    auto nameOf = [&snapshot, &names](const char* text, int size) {
        std::string name(text ? text : "", text ? static_cast<size_t>(size) : 0);
        auto found = names.find(name);
        if (found != names.end()) {
            return found->second;
        }
        uint32_t index = static_cast<uint32_t>(snapshot.m_names.size());
        snapshot.m_names.push_back(name);
        names.emplace(std::move(name), index);
        return index;
    };
    bool fits = true;
    ReturnCode rc = ds.readEach(
        "SELECT c_id, c_name, p_id, p_name, p_fieldname FROM " + SQLText::quoteIdentifier(table) +
            " ORDER BY rowid",
        {}, [&](SQLiteQuery& query) {
            sqlite3_stmt* statement = query.getStatement();
            Link link{};
            // The column's text and its size (the text asked for first, then its size).
            auto text = [statement, &link](int column, uint8_t bit) {
                if (sqlite3_column_type(statement, column) == SQLITE_TEXT) {
                    link.textMask |= bit;
                }
                const char* data =
                    reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
                int size = data ? sqlite3_column_bytes(statement, column) : 0;
                return std::make_pair(data, size);
            };
            auto childId = text(0, kChildId);
            auto childName = text(1, kChildName);
            link.childName = nameOf(childName.first, childName.second);
            auto parentId = text(2, kParentId);
            auto parentName = text(3, kParentName);
            link.parentName = nameOf(parentName.first, parentName.second);
            auto field = text(4, kField);
            link.field = nameOf(field.first, field.second);
            size_t childIdSize = static_cast<size_t>(childId.second);
            size_t parentIdSize = static_cast<size_t>(parentId.second);
            if (snapshot.m_ids.size() + childIdSize + parentIdSize >
                std::numeric_limits<uint32_t>::max()) {
                fits = false;
                return;
            }
            link.childId = static_cast<uint32_t>(snapshot.m_ids.size());
            link.childIdSize = static_cast<uint32_t>(childIdSize);
            snapshot.m_ids.append(childId.first ? childId.first : "", childIdSize);
            link.parentId = static_cast<uint32_t>(snapshot.m_ids.size());
            link.parentIdSize = static_cast<uint32_t>(parentIdSize);
            snapshot.m_ids.append(parentId.first ? parentId.first : "", parentIdSize);
            snapshot.m_links.push_back(link);
        });
    // Taken while the read's lock on the file is still held.
    snapshot.m_version = ds.version();
    if (rc.failed() || !fits || !snapshot.m_version.usable ||
        snapshot.m_links.size() > std::numeric_limits<uint32_t>::max()) {
        return nullptr;
    }
    const uint8_t parentBits = kParentName | kParentId;
    const uint8_t childBits = kChildName | kChildId;
    for (uint32_t i = 0; i < snapshot.m_links.size(); ++i) {
        const Link& link = snapshot.m_links[i];
        if ((link.textMask & parentBits) == parentBits) {
            snapshot.m_byParent.push_back(i);
        }
        if ((link.textMask & childBits) == childBits) {
            snapshot.m_byChild.push_back(i);
        }
    }
    const std::vector<Link>& links = snapshot.m_links;
    std::sort(snapshot.m_byParent.begin(), snapshot.m_byParent.end(),
              [&snapshot, &links](uint32_t a, uint32_t b) {
                  const Link& x = links[a];
                  const Link& y = links[b];
                  return std::make_tuple(std::string_view(snapshot.m_names[x.parentName]),
                                         snapshot.view(x.parentId, x.parentIdSize), a) <
                         std::make_tuple(std::string_view(snapshot.m_names[y.parentName]),
                                         snapshot.view(y.parentId, y.parentIdSize), b);
              });
    std::sort(snapshot.m_byChild.begin(), snapshot.m_byChild.end(),
              [&snapshot, &links](uint32_t a, uint32_t b) {
                  const Link& x = links[a];
                  const Link& y = links[b];
                  return std::make_tuple(std::string_view(snapshot.m_names[x.childName]),
                                         snapshot.view(x.childId, x.childIdSize), a) <
                         std::make_tuple(std::string_view(snapshot.m_names[y.childName]),
                                         snapshot.view(y.childId, y.childIdSize), b);
              });
    return made;
}

bool LinkSnapshot::holds(DataStore& ds) const {
    return ds.stillHolds(m_version);
}

std::vector<const LinkSnapshot::Link*> LinkSnapshot::matching(const std::vector<uint32_t>& index,
                                                              bool parent, const std::string& type,
                                                              const std::string& uid) const {
    auto key = [this, parent](uint32_t i) {
        const Link& link = m_links[i];
        return parent ? std::make_pair(std::string_view(m_names[link.parentName]),
                                       view(link.parentId, link.parentIdSize))
                      : std::make_pair(std::string_view(m_names[link.childName]),
                                       view(link.childId, link.childIdSize));
    };
    std::pair<std::string_view, std::string_view> wanted(type, uid);
    auto first = std::lower_bound(
        index.begin(), index.end(), wanted,
        [&key](uint32_t i, const std::pair<std::string_view, std::string_view>& value) {
            return key(i) < value;
        });
    std::vector<const Link*> out;
    for (auto i = first; i != index.end() && key(*i) == wanted; ++i) {
        out.push_back(&m_links[*i]);
    }
    return out;
}

std::vector<const LinkSnapshot::Link*> LinkSnapshot::ofParent(const std::string& type,
                                                              const std::string& uid) const {
    return matching(m_byParent, true, type, uid);
}

std::vector<const LinkSnapshot::Link*> LinkSnapshot::ofChild(const std::string& type,
                                                             const std::string& uid) const {
    return matching(m_byChild, false, type, uid);
}

std::string LinkSnapshot::childId(const Link& link) const {
    return std::string(view(link.childId, link.childIdSize));
}

std::string LinkSnapshot::parentId(const Link& link) const {
    return std::string(view(link.parentId, link.parentIdSize));
}

}  // namespace QZInternal
