// What a batch of changes (a merge of a sync reply) knows of the stored objects it names: the
// link rows of the objects it pinned (as parents and as children), the stored rows it pinned
// (or that they are absent), and the rows an equality find it pinned selects. Filled by a
// bounded number of statements before the changes, then kept up to date by the librarian's own
// writes while the batch lasts: the batch holds the librarian lock and a transaction, so nobody
// else writes, and a write the librarian did not report ends what the view may answer.
#pragma once

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "StoredRecord.h"

namespace QZInternal {

class BatchView {
  public:
    typedef std::pair<std::string, std::string> Key;  // (type, uid)

    struct Link {
        std::string childId;
        std::string childName;
        std::string parentId;
        std::string parentName;
        std::string field;  // "" for NULL
        bool fieldIsText;
        // Both parent columns (both child columns) hold texts: only then does a text bound to
        // a comparison find the link by them.
        bool parentIsText;
        bool childIsText;
    };

    // Links. Every link of a pinned key is in the view; of other keys, those that also name a
    // pinned key.
    bool parentPinned(const Key& parent) const { return pinned(parent, kAsParent); }
    bool childPinned(const Key& child) const { return pinned(child, kAsChild); }
    // Pinned before its links are added.
    void pinParent(const Key& parent) { m_pinned[parent] |= kAsParent; }
    void pinChild(const Key& child) { m_pinned[child] |= kAsChild; }
    // A key that names nothing stored yet: pinned on both sides at once.
    void pinBoth(const Key& key) { m_pinned[key] |= kAsParent | kAsChild; }
    // A link row, known by its rowid: read from the table or just inserted.
    void addLink(long long rowid, const Link& link);
    // The links of the parent (child), in row order: all of them when the key is pinned.
    std::vector<const Link*> ofParent(const Key& parent) const;
    std::vector<const Link*> ofChild(const Key& child) const;
    // How many links ofChild would give, without listing them (a shared child has many).
    size_t countOfChild(const Key& child) const;
    // Link rows deleted: of the parent, of the child, or between the two.
    void eraseParent(const Key& parent);
    void eraseChild(const Key& child);
    void eraseLink(const Key& parent, const Key& child);
    // The rowids of the links between the two (their four texts), found from the side that is
    // pinned (the parent's, when both are): all of them when either is.
    std::set<long long> between(const Key& parent, const Key& child) const;

    // Rows: stored (with the record read, when it still holds), absent, or not known.
    enum RowState { kUnknown, kStored, kAbsent };
    struct Row {
        RowState state = kUnknown;
        std::shared_ptr<const StoredRecord> record;
    };
    Row row(const std::string& table, const std::string& uid) const;
    void setRow(const std::string& table, const std::string& uid, const Row& row);
    // A row written: stored now, its record no longer what the file holds, and the finds of its
    // table no longer hold.
    void rowWritten(const std::string& table, const std::string& uid);
    // A row deleted: absent now, and selected by no find.
    void rowGone(const std::string& table, const std::string& uid);
    // A row that may or may not have been deleted: nothing known of it, nor of the finds of its
    // table.
    void rowUnknown(const std::string& table, const std::string& uid);
    // Rows of the table changed or deleted in ways not followed: nothing known of them.
    void forgetRows(const std::string& table);

    // Equality finds on one column: the stored rows that "column = value" selected when
    // pinned, less those gone since. False when the find was not pinned (or no longer holds).
    bool find(const std::string& table, const std::string& column, const std::string& value,
              std::list<std::string>& out) const;
    void pinFind(const std::string& table, const std::string& column, const std::string& value,
                 const std::vector<std::string>& uids);

    struct KeyHash {
        size_t operator()(const Key& key) const {
            return std::hash<std::string>()(key.second) * 31 + std::hash<std::string>()(key.first);
        }
    };
    typedef std::unordered_set<Key, KeyHash> KeySet;

  private:
    typedef std::unordered_map<Key, std::set<long long>, KeyHash> LinkIndex;
    void eraseRows(const std::set<long long>& rows);
    std::vector<const Link*> linksOf(const LinkIndex& index, const Key& key) const;

    // By rowid; the sets of the indexes keep row order.
    std::unordered_map<long long, Link> m_links;
    LinkIndex m_byParent;
    LinkIndex m_byChild;
    // One entry per pinned key, with the sides it is pinned on: a merge pins every new object
    // on both, and one table keeps that to one lookup and one copy of the key.
    enum : unsigned char { kAsParent = 1, kAsChild = 2 };
    bool pinned(const Key& key, unsigned char side) const {
        auto found = m_pinned.find(key);
        return found != m_pinned.end() && (found->second & side) != 0;
    }
    std::unordered_map<Key, unsigned char, KeyHash> m_pinned;
    std::map<std::string, std::unordered_map<std::string, Row>> m_rows;
    // table -> (column, value) -> uids
    std::map<std::string, std::map<std::pair<std::string, std::string>, std::set<std::string>>>
        m_finds;
};

}  // namespace QZInternal
