// Every row of the link table as one read found it, ordered by parent and by child, for the
// librarian to answer link lookups without a statement while the file still holds what was
// read (as TableSnapshot does for an object table). Texts are kept once: the uids in one
// block, the few type and field names each once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "HashIndex.h"
#include "StoreVersion.h"

namespace QZInternal {

class DataStore;

class LinkSnapshot {
  public:
    // One link row. A column the row does not hold as a text (NULL, a number or a blob) reads
    // as the text SQLite gives it but never equals a text bound to a comparison.
    struct Link {
        uint32_t childId;  // into the uid block: start and size
        uint32_t childIdSize;
        uint32_t parentId;
        uint32_t parentIdSize;
        uint32_t childName;  // into the name list
        uint32_t parentName;
        uint32_t field;
        uint8_t textMask;  // kChildId ... kField: which columns hold texts
    };
    enum : uint8_t { kChildId = 1, kChildName = 2, kParentId = 4, kParentName = 8, kField = 16 };

    // Reads the whole table (named by the caller, a plain identifier) in one statement; null
    // when the read fails or what it read cannot be vouched for later (StoreVersion).
    static std::unique_ptr<LinkSnapshot> read(DataStore& ds, const std::string& table);

    bool holds(DataStore& ds) const;
    size_t size() const { return m_links.size(); }

    // The links whose parent columns hold these texts, in the table's row order; and those
    // whose child columns do.
    std::vector<const Link*> ofParent(const std::string& type, const std::string& uid) const;
    std::vector<const Link*> ofChild(const std::string& type, const std::string& uid) const;

    // The texts of a link's columns as a read gives them ("" for NULL).
    std::string childId(const Link& link) const;
    std::string parentId(const Link& link) const;
    const std::string& childName(const Link& link) const { return m_names[link.childName]; }
    const std::string& parentName(const Link& link) const { return m_names[link.parentName]; }
    const std::string& field(const Link& link) const { return m_names[link.field]; }
    // Whether the column holds this text, as "column = ?" with the text bound would find.
    bool fieldIs(const Link& link, const std::string& text) const {
        return (link.textMask & kField) && field(link) == text;
    }

  private:
    LinkSnapshot() = default;
    std::string_view view(uint32_t start, uint32_t size) const {
        return std::string_view(m_ids.data() + start, size);
    }
    static size_t hashOf(uint32_t name, std::string_view uid) {
        return std::hash<std::string_view>()(uid) * 31 + name;
    }
    std::vector<const Link*> matching(const HashIndex& index, bool parent, const std::string& type,
                                      const std::string& uid) const;
    // The links whose two columns of one side hold texts, by the hash of (name, uid).
    void buildIndex(HashIndex& index, bool parent);

    std::vector<Link> m_links;  // row order
    std::string m_ids;
    std::vector<std::string> m_names;
    std::unordered_map<std::string, uint32_t> m_nameIndex;
    HashIndex m_byParent;
    HashIndex m_byChild;
    StoreVersion m_version;
};

}  // namespace QZInternal
