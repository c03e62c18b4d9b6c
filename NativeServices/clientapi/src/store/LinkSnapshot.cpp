/*
 * Loads the whole link table into memory in one read and answers lookups by parent or by child
 * from there. read collects the rows, with uids packed into one block and names replaced by
 * numbers, and then builds two hash indexes. ofParent and ofChild both go through matching, which
 * turns the type into its number and checks each candidate against the actual text. The rows do
 * not change after read, so an answer is current only while holds says the store still has the
 * version that was read.
 */
#include "LinkSnapshot.h"

#include <sqlite3.h>

#include <algorithm>
#include <limits>

#include "DataStore.h"
#include "SQLText.h"
#include "SQLiteQuery.h"

namespace QZInternal {

std::unique_ptr<LinkSnapshot> LinkSnapshot::read(DataStore& ds, const std::string& table) {
    std::unique_ptr<LinkSnapshot> made(new LinkSnapshot());
    LinkSnapshot& snapshot = *made;
    std::unordered_map<std::string, uint32_t> names;
    // Each column's last name first: rows come in runs of one type and field.
    uint32_t last[3] = {0, 0, 0};
    // Gives each distinct name one number, shared by all three columns. If the first row holds the
    // names X, Y and Z they become 0, 1 and 2, and a second row with the same names is answered
    // from last without touching the map. The empty test is needed because last starts at 0 before
    // any name exists.
    auto nameOf = [&snapshot, &names, &last](int slot, const char* text, int size) {
        std::string_view wanted(text ? text : "", text ? static_cast<size_t>(size) : 0);
        if (!snapshot.m_names.empty() && snapshot.m_names[last[slot]] == wanted) {
            return last[slot];
        }
        std::string name(wanted);
        auto found = names.find(name);
        if (found == names.end()) {
            found = names.emplace(name, static_cast<uint32_t>(snapshot.m_names.size())).first;
            snapshot.m_names.push_back(name);
        }
        last[slot] = found->second;
        return found->second;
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
                // The type must be asked for before sqlite3_column_text, which may convert the
                // value and leave its type undefined.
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
            link.childName = nameOf(0, childName.first, childName.second);
            auto parentId = text(2, kParentId);
            auto parentName = text(3, kParentName);
            link.parentName = nameOf(1, parentName.first, parentName.second);
            auto field = text(4, kField);
            link.field = nameOf(2, field.first, field.second);
            size_t childIdSize = static_cast<size_t>(childId.second);
            size_t parentIdSize = static_cast<size_t>(parentId.second);
            // Positions in the uid block are 32 bits wide, so the sum is tested before either uid
            // is added. One row that does not fit makes read return null, even if later rows would
            // fit.
            if (snapshot.m_ids.size() + childIdSize + parentIdSize >
                std::numeric_limits<uint32_t>::max()) {
                fits = false;
                return;
            }
            // Stored as a position, not a pointer, because the block moves as it grows. With an
            // empty block, child "12" and parent "345" give start 0 size 2 and start 2 size 3.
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
    // The row count is limited as well because the indexes refer to rows by 32-bit numbers.
    if (rc.failed() || !fits || !snapshot.m_version.usable ||
        snapshot.m_links.size() > std::numeric_limits<uint32_t>::max()) {
        return nullptr;
    }
    snapshot.buildIndex(snapshot.m_byParent, true);
    snapshot.buildIndex(snapshot.m_byChild, false);
    snapshot.m_nameIndex = std::move(names);
    return made;
}

// Skips rows where either column of the chosen side is not a text, as a comparison with a bound
// text would. For the parent side bits is 12; a row whose parent uid alone is NULL has mask 27,
// and 27 & 12 is 8, so it is left out.
void LinkSnapshot::buildIndex(HashIndex& index, bool parent) {
    const uint8_t bits = parent ? (kParentName | kParentId) : (kChildName | kChildId);
    std::vector<HashIndex::Entry> entries;
    for (uint32_t i = 0; i < m_links.size(); ++i) {
        const Link& link = m_links[i];
        if ((link.textMask & bits) == bits) {
            entries.push_back(HashIndex::Entry{
                parent ? hashOf(link.parentName, view(link.parentId, link.parentIdSize))
                       : hashOf(link.childName, view(link.childId, link.childIdSize)),
                i});
        }
    }
    index.build(std::move(entries));
}

bool LinkSnapshot::holds(DataStore& ds) const {
    return ds.stillHolds(m_version);
}

// A type that no row names has no number, so the answer is empty without searching. The pointers
// returned lead into m_links and are good only as long as the snapshot lives.
std::vector<const LinkSnapshot::Link*> LinkSnapshot::matching(const HashIndex& index, bool parent,
                                                              const std::string& type,
                                                              const std::string& uid) const {
    std::vector<const Link*> out;
    auto name = m_nameIndex.find(type);
    if (name == m_nameIndex.end()) {
        return out;
    }
    const uint32_t wanted = name->second;
    index.forEach(hashOf(wanted, uid), [this, parent, wanted, &uid, &out](uint32_t i) {
        const Link& link = m_links[i];
        // Different keys can share a hash, so name and uid are compared again here.
        bool same = parent
                        ? link.parentName == wanted && view(link.parentId, link.parentIdSize) == uid
                        : link.childName == wanted && view(link.childId, link.childIdSize) == uid;
        if (same) {
            out.push_back(&link);
        }
        return false;  // every link of the key
    });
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
