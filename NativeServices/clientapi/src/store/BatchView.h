// What a batch of changes (a merge of a sync reply) knows of the stored objects it names: the
// link rows of the objects it pinned (as parents and as children), the stored rows it pinned
// (or that they are absent), and the rows an equality find it pinned selects. Filled by a
// bounded number of statements before the changes, then kept up to date by the librarian's own
// writes while the batch lasts: the batch holds the librarian lock and a transaction, so nobody
// else writes, and a write the librarian did not report ends what the view may answer.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "StoredRecord.h"

namespace QZInternal {

class BatchView {
  public:
    typedef std::pair<std::string, std::string> Key;  // (type, uid)

    // A link row. Its texts are the view's own (each distinct text is held once, whatever the
    // number of links and keys naming it) once the view holds the link; those given to addLink
    // need only last the call.
    struct Link {
        std::string_view childId;
        std::string_view childName;
        std::string_view parentId;
        std::string_view parentName;
        std::string_view field;  // "" for NULL
        bool fieldIsText;
        // Both parent columns (both child columns) hold texts: only then does a text bound to
        // a comparison find the link by them.
        bool parentIsText;
        bool childIsText;
    };

  private:
    struct Stored {
        long long rowid;
        bool live;
        Link link;
    };
    // Link rows by slot, in chunks that never move: a slot's row stays where it is as rows come.
    class LinkStore {
      public:
        const Stored& operator[](unsigned slot) const {
            return m_chunks[slot >> kShift][slot & kMask];
        }
        Stored& operator[](unsigned slot) { return m_chunks[slot >> kShift][slot & kMask]; }
        size_t size() const { return m_size; }
        void push_back(const Stored& stored) {
            if ((m_size & kMask) == 0) {
                m_chunks.emplace_back(new Stored[kChunk]);
            }
            (*this)[static_cast<unsigned>(m_size)] = stored;
            ++m_size;
        }
        void swap(LinkStore& other) {
            m_chunks.swap(other.m_chunks);
            std::swap(m_size, other.m_size);
        }

      private:
        static constexpr unsigned kShift = 6;
        static constexpr unsigned kChunk = 1u << kShift;
        static constexpr unsigned kMask = kChunk - 1;
        std::vector<std::unique_ptr<Stored[]>> m_chunks;
        size_t m_size = 0;
    };
    // The slots of one key's links on one side, in row order: most keys have one or a few, held
    // in place; a shared child's many go to the heap.
    class SlotList {
      public:
        SlotList() : m_size(0), m_capacity(kInline) {}
        SlotList(const SlotList& other);
        SlotList(SlotList&& other) noexcept;
        SlotList& operator=(const SlotList& other);
        SlotList& operator=(SlotList&& other) noexcept;
        ~SlotList() { release(); }
        const unsigned* begin() const { return data(); }
        const unsigned* end() const { return data() + m_size; }
        unsigned* begin() { return data(); }
        unsigned* end() { return data() + m_size; }
        size_t size() const { return m_size; }
        bool empty() const { return m_size == 0; }
        unsigned back() const { return data()[m_size - 1]; }
        void push_back(unsigned slot) { insert(end(), slot); }
        void insert(unsigned* at, unsigned slot);
        void erase(unsigned* at);

      private:
        static constexpr unsigned kInline = 4;
        unsigned* data() { return m_capacity > kInline ? m_heap : m_inline; }
        const unsigned* data() const { return m_capacity > kInline ? m_heap : m_inline; }
        void release();
        // Takes the other's slots, leaving it empty; this one holds none.
        void takeFrom(SlotList& other) noexcept;
        unsigned m_size;
        unsigned m_capacity;
        union {
            unsigned m_inline[kInline];
            unsigned* m_heap;
        };
    };

  public:
    // The links of one key on one side, in row order, without a copy: valid until the view
    // next changes (a range for loop over it, or a count, as before). Converts to a vector for
    // a caller that keeps them.
    class Links {
      public:
        class iterator {
          public:
            typedef std::forward_iterator_tag iterator_category;
            typedef const Link* value_type;
            typedef std::ptrdiff_t difference_type;
            typedef const Link* const* pointer;
            typedef const Link* reference;
            iterator(const LinkStore* links, const unsigned* at) : m_links(links), m_at(at) {}
            const Link* operator*() const { return &(*m_links)[*m_at].link; }
            iterator& operator++() {
                ++m_at;
                return *this;
            }
            bool operator==(const iterator& other) const { return m_at == other.m_at; }
            bool operator!=(const iterator& other) const { return m_at != other.m_at; }

          private:
            const LinkStore* m_links;
            const unsigned* m_at;
        };
        Links() = default;
        Links(const LinkStore* links, const SlotList* slots)
            : m_links(links),
              m_begin(slots ? slots->begin() : nullptr),
              m_end(slots ? slots->end() : nullptr) {}
        iterator begin() const { return iterator(m_links, m_begin); }
        iterator end() const { return iterator(m_links, m_end); }
        size_t size() const { return static_cast<size_t>(m_end - m_begin); }
        bool empty() const { return m_begin == m_end; }
        operator std::vector<const Link*>() const {
            return std::vector<const Link*>(begin(), end());
        }

      private:
        const LinkStore* m_links = nullptr;
        const unsigned* m_begin = nullptr;
        const unsigned* m_end = nullptr;
    };

    // Links. Every link of a pinned key is in the view; of other keys, those that also name a
    // pinned key.
    bool parentPinned(const Key& parent) const { return pinned(parent, kAsParent); }
    bool childPinned(const Key& child) const { return pinned(child, kAsChild); }
    // Pinned before its links are added.
    void pinParent(const Key& parent) { entryFor(parent.first, parent.second).sides |= kAsParent; }
    void pinChild(const Key& child) { entryFor(child.first, child.second).sides |= kAsChild; }
    // A key that names nothing stored yet: pinned on both sides at once.
    void pinBoth(const Key& key) { entryFor(key.first, key.second).sides |= kAsParent | kAsChild; }
    // The same for a new identifier of a table: no link and no row, in one lookup.
    void pinFresh(const std::string& table, const std::string& uid);
    // A link row, known by its rowid: read from the table or just inserted.
    void addLink(long long rowid, const Link& link);
    // The links of the parent (child), in row order: all of them when the key is pinned. The
    // links stay where they are until keepSharedChildren.
    Links ofParent(const Key& parent) const;
    Links ofChild(const Key& child) const;
    // How many links ofChild (ofParent) would give, without listing them (a shared child has
    // many).
    size_t countOfChild(const Key& child) const;
    size_t countOfParent(const Key& parent) const;
    // The view knows the key has no link on that side: a delete of them would delete nothing.
    bool noLinksAsParent(const Key& parent) const {
        return parentPinned(parent) && countOfParent(parent) == 0;
    }
    bool noLinksAsChild(const Key& child) const {
        return childPinned(child) && countOfChild(child) == 0;
    }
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
    // The record of a stored row while it is what the file holds; null otherwise.
    const StoredRecord* heldRecord(const std::string& table, const std::string& uid) const;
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
    // The same for every table (rows written by a commit), the links still known.
    void forgetAllRows();
    // After a part of a batch is committed: forgets every row, as forgetAllRows, and every key
    // but those pinned as a child of several parents (a contributor of many books), which keep
    // their links. The next part names other objects, and a view holding all that every part
    // pinned grew with the whole batch; a key it needs again is pinned again.
    void keepSharedChildren();

    // Equality finds on one column: the stored rows that "column = value" selected when
    // pinned, less those gone since. False when the find was not pinned (or no longer holds).
    bool find(const std::string& table, const std::string& column, const std::string& value,
              std::list<std::string>& out) const;
    void pinFind(const std::string& table, const std::string& column, const std::string& value,
                 const std::vector<std::string>& uids);

    // What the view holds, for diagnosis: link rows (erased ones included, until the part
    // ends) and distinct texts.
    size_t heldLinks() const { return m_links.size(); }
    size_t heldTexts() const { return m_textList.size(); }

    struct KeyHash {
        size_t operator()(const Key& key) const {
            return std::hash<std::string>()(key.second) * 31 + std::hash<std::string>()(key.first);
        }
    };
    typedef std::unordered_set<Key, KeyHash> KeySet;

  private:
    // (type, uid): the view's own texts in its tables, the caller's for a lookup.
    typedef std::pair<std::string_view, std::string_view> KeyView;
    static size_t keyHash(std::string_view type, std::string_view uid) {
        return std::hash<std::string_view>()(uid) * 31 + std::hash<std::string_view>()(type);
    }
    // Numbered entries (texts, keys) found by their hash: open addressing over one array of
    // (hash, number + 1) slots, 0 for an empty one, so that a lookup reads one slot or a few
    // neighbours and compares texts only when the hashes agree. Entries are never taken out
    // one by one: the whole index is cleared (keeping its room) and made again.
    class HashIndex {
      public:
        static constexpr unsigned kNone = ~0u;
        template <typename Same>
        unsigned find(size_t hash, Same same) const {
            if (m_slots.empty()) {
                return kNone;
            }
            const size_t mask = m_slots.size() - 1;
            for (size_t at = hash & mask;; at = (at + 1) & mask) {
                const Slot& slot = m_slots[at];
                if (slot.entry == 0) {
                    return kNone;
                }
                if (slot.hash == hash && same(slot.entry - 1)) {
                    return slot.entry - 1;
                }
            }
        }
        // An entry not yet in the index.
        void insert(size_t hash, unsigned entry);
        // The entry, when it is in the index; the others stay findable.
        void erase(size_t hash, unsigned entry);
        void clear();

      private:
        struct Slot {
            size_t hash;
            unsigned entry;
        };
        void place(size_t hash, unsigned entry);
        std::vector<Slot> m_slots;  // a power of two of them, at most half used
        size_t m_used = 0;
    };
    enum : unsigned char { kAsParent = 1, kAsChild = 2 };
    // All the view knows of one key (of its row, when the type is a table): the sides it is
    // pinned on, its links on either side (as slots of m_links, in row order) and its row. One
    // entry instead of one in each of four tables: a merge pins every new object on both sides
    // with its row absent, and looks its links up by either.
    struct Entry {
        KeyView key;  // the view's own texts
        size_t hash = 0;
        unsigned char sides = 0;
        // Listed in m_withRow: its row may be known.
        bool rowListed = false;
        Row row;
        SlotList asParent;
        SlotList asChild;
    };

    std::string_view intern(std::string_view text);
    Entry& entryFor(std::string_view type, std::string_view uid);
    const Entry* entryOf(std::string_view type, std::string_view uid) const {
        return entryOf(type, uid, keyHash(type, uid));
    }
    const Entry* entryOf(std::string_view type, std::string_view uid, size_t hash) const {
        unsigned found = m_keyIndex.find(hash, [this, type, uid](unsigned entry) {
            const KeyView& key = m_entries[entry].key;
            return key.second == uid && key.first == type;
        });
        return found == HashIndex::kNone ? nullptr : &m_entries[found];
    }
    Entry* entryOf(std::string_view type, std::string_view uid) {
        return const_cast<Entry*>(static_cast<const BatchView*>(this)->entryOf(type, uid));
    }
    const Entry* entryOf(const Key& key) const { return entryOf(key.first, key.second); }
    bool pinned(const Key& key, unsigned char side) const {
        const Entry* entry = entryOf(key);
        return entry && (entry->sides & side) != 0;
    }
    void insertSlot(SlotList& slots, unsigned slot);
    void eraseSlots(const std::vector<unsigned>& slots);
    std::vector<unsigned> slotsBetween(const Key& parent, const Key& child) const;
    Row& rowFor(const std::string& table, const std::string& uid);
    // The entry's row, the entry listed in m_withRow.
    Row& listedRow(Entry& entry);

    // Every distinct text once; the views point into blocks of characters that never move. A
    // large merge interns hundreds of thousands of identifiers: one allocation per block, not
    // one per text, both while the batch lasts and when it ends.
    static constexpr size_t kTextBlock = 64 * 1024;
    std::vector<std::unique_ptr<char[]>> m_textBlocks;
    char* m_textFree = nullptr;
    size_t m_textLeft = 0;
    std::vector<std::string_view> m_textList;
    HashIndex m_textIndex;
    // The keys, in the order they came (a deque: an entry stays where it is as others come).
    std::deque<Entry> m_entries;
    HashIndex m_keyIndex;
    // The entries whose row was set since the rows were last forgotten: forgetting rows after
    // each part of a large batch walks these, not every key.
    std::vector<Entry*> m_withRow;
    // Link rows by slot (a deleted one stays, not live); the slot of a live rowid.
    LinkStore m_links;
    HashIndex m_slotOfRow;
    static size_t rowHash(long long rowid) {
        return static_cast<size_t>(rowid) * 0x9E3779B97F4A7C15ull;
    }
    unsigned slotOfRow(long long rowid) const {
        return m_slotOfRow.find(
            rowHash(rowid), [this, rowid](unsigned slot) { return m_links[slot].rowid == rowid; });
    }
    // table -> column -> value -> uids: each level found by the caller's text, without a copy
    // (a merge asks one find an object).
    typedef std::unordered_map<std::string, std::set<std::string>> FindsOfColumn;
    std::unordered_map<std::string, std::unordered_map<std::string, FindsOfColumn>> m_finds;
};

}  // namespace QZInternal
