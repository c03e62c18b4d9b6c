/*
 * Answers lookups of links, rows and equality finds from memory while a batch lasts. A (type, uid)
 * key is hashed once and found through a HashIndex, whose numbers are positions in m_entries;
 * texts and link rows are numbered the same way in m_textList and m_links. addLink stores a link
 * once and lists its slot under both its parent and its child, so erasing has to take it off both
 * lists. Keys must be pinned before their links are added, since a link with no pinned side is
 * dropped. keepSharedChildren renumbers everything, so slots, entry pointers and texts taken
 * before it no longer hold.
 */
#include "BatchView.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace QZInternal {

// Starts as an empty inline list because the assignment reads m_capacity and may release what is
// there.
BatchView::SlotList::SlotList(const SlotList& other) : m_size(0), m_capacity(kInline) {
    *this = other;
}

BatchView::SlotList::SlotList(SlotList&& other) noexcept : m_size(0), m_capacity(kInline) {
    takeFrom(other);
}

// Whether the union holds a pointer or slots is told by m_capacity alone. Setting the other's
// capacity back to kInline is what hands over the heap array: its destructor would otherwise
// delete the same array again.
void BatchView::SlotList::takeFrom(SlotList& other) noexcept {
    m_size = other.m_size;
    m_capacity = other.m_capacity;
    if (other.m_capacity > kInline) {
        m_heap = other.m_heap;
        other.m_capacity = kInline;
    } else {
        std::memcpy(m_inline, other.m_inline, sizeof m_inline);
    }
    other.m_size = 0;
}

BatchView::SlotList& BatchView::SlotList::operator=(const SlotList& other) {
    if (this == &other) {
        return *this;
    }
    // Storage that is large enough is reused, whatever the other's capacity: a heap list that has
    // shrunk to 3 slots is copied into the 4 inline ones. Releasing first leaves a valid empty
    // list should the allocation throw.
    if (other.m_size > m_capacity) {
        release();
        m_heap = new unsigned[other.m_size];
        m_capacity = other.m_size;
    }
    m_size = other.m_size;
    std::copy(other.begin(), other.end(), data());
    return *this;
}

BatchView::SlotList& BatchView::SlotList::operator=(SlotList&& other) noexcept {
    if (this != &other) {
        release();
        takeFrom(other);
    }
    return *this;
}

// Leaves an empty inline list, ready for use again, so a second call deletes nothing.
void BatchView::SlotList::release() {
    if (m_capacity > kInline) {
        delete[] m_heap;
        m_capacity = kInline;
    }
    m_size = 0;
}

void BatchView::SlotList::insert(unsigned* at, unsigned slot) {
    // Kept as an offset because growing frees the array that at points into.
    size_t offset = static_cast<size_t>(at - data());
    if (m_size == m_capacity) {
        // Capacities go 4, 8, 16 and so on; the first growth moves the list from the inline array
        // to the heap.
        unsigned capacity = m_capacity * 2;
        unsigned* grown = new unsigned[capacity];
        std::copy(begin(), end(), grown);
        // The order matters: release() zeroes m_size, so the size is saved, and it deletes through
        // m_heap, so the new pointer is stored after it. m_heap also overlays m_inline, whose
        // slots must be copied out before that store.
        unsigned size = m_size;
        release();
        m_size = size;
        m_heap = grown;
        m_capacity = capacity;
    }
    unsigned* slots = data();
    // Copied from the back because the ranges overlap: a forward copy would overwrite slots not
    // yet moved.
    std::copy_backward(slots + offset, slots + m_size, slots + m_size + 1);
    slots[offset] = slot;
    ++m_size;
}

// Needs a pointer to a slot in the list, not end(). The capacity stays, so a list that went to the
// heap remains there.
void BatchView::SlotList::erase(unsigned* at) {
    std::copy(at + 1, end(), at);
    --m_size;
}

// Linear probing from the hash's low bits. With 64 slots a hash of 130 starts at 130 & 63 = 2 and
// tries 3, 4 and so on while they are taken. The loop ends because insert keeps at least half of
// the slots empty.
void BatchView::HashIndex::place(size_t hash, unsigned entry) {
    const size_t mask = m_slots.size() - 1;
    size_t at = hash & mask;
    while (m_slots[at].entry != 0) {
        at = (at + 1) & mask;
    }
    m_slots[at] = Slot{hash, entry + 1};
}

void BatchView::HashIndex::insert(size_t hash, unsigned entry) {
    // Counts the entry about to come: with 64 slots the 33rd gives 66 > 64 and the table doubles
    // to 128. An empty table gives 2 > 0 and starts at 64, so the size stays a power of two, as
    // the masks need.
    if ((m_used + 1) * 2 > m_slots.size()) {
        std::vector<Slot> slots(std::max<size_t>(64, m_slots.size() * 2), Slot{0, 0});
        // Swapped before the loop because place() writes to m_slots. The stored hashes are enough
        // to place the entries again, without reading their texts or keys.
        slots.swap(m_slots);
        for (const Slot& slot : slots) {
            if (slot.entry != 0) {
                place(slot.hash, slot.entry - 1);
            }
        }
    }
    place(hash, entry);
    ++m_used;
}

// Looks for the entry's number, not just its hash, so another entry with an equal hash is left
// alone.
void BatchView::HashIndex::erase(size_t hash, unsigned entry) {
    if (m_slots.empty()) {
        return;
    }
    const size_t mask = m_slots.size() - 1;
    size_t hole = hash & mask;
    while (m_slots[hole].entry != entry + 1) {
        if (m_slots[hole].entry == 0) {
            return;  // not in the index
        }
        hole = (hole + 1) & mask;
    }
    // The run after the hole closes up: an entry moves back into it unless its own place lies
    // after the hole (cyclically), so that no lookup meets an empty slot before its entry.
    for (size_t next = (hole + 1) & mask; m_slots[next].entry != 0; next = (next + 1) & mask) {
        // With 64 slots, a hole at 62 and next at 1 (wrapped), an entry whose home is 63 or 0
        // stays, as its probe never passes 62. One whose home is 60 moves into 62, because its
        // probe would stop at the hole. The place it left is then the hole to close.
        size_t home = m_slots[next].hash & mask;
        bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
        if (!stays) {
            m_slots[hole] = m_slots[next];
            hole = next;
        }
    }
    m_slots[hole] = Slot{0, 0};
    --m_used;
}

void BatchView::HashIndex::clear() {
    std::fill(m_slots.begin(), m_slots.end(), Slot{0, 0});
    m_used = 0;
}

std::string_view BatchView::intern(std::string_view text) {
    const size_t hash = std::hash<std::string_view>()(text);
    // Equal texts yield the same view, so a text interned twice takes no more room.
    unsigned found =
        m_textIndex.find(hash, [this, text](unsigned entry) { return m_textList[entry] == text; });
    if (found != HashIndex::kNone) {
        return m_textList[found];
    }
    std::string_view own;
    // kTextBlock / 4 is 16384 characters. A 20000-character text that does not fit the rest of the
    // block is stored alone, while a shorter one starts a new block, which therefore abandons
    // fewer than 16384 characters.
    if (text.size() > m_textLeft && text.size() > kTextBlock / 4) {
        // A text longer than a block has a block of its own; the current one goes on.
        m_textBlocks.emplace_back(new char[text.size()]);
        std::memcpy(m_textBlocks.back().get(), text.data(), text.size());
        own = std::string_view(m_textBlocks.back().get(), text.size());
    } else {
        if (text.size() > m_textLeft) {
            m_textBlocks.emplace_back(new char[kTextBlock]);
            m_textFree = m_textBlocks.back().get();
            m_textLeft = kTextBlock;
        }
        // Before the first block m_textFree is null, and an empty text does not cause one to be
        // allocated; memcpy must not be given a null pointer even for zero bytes.
        if (!text.empty()) {
            std::memcpy(m_textFree, text.data(), text.size());
        }
        own = std::string_view(m_textFree, text.size());
        m_textFree += text.size();
        m_textLeft -= text.size();
    }
    // The number is the position the text takes in m_textList on the next line, so the two must be
    // added together.
    m_textIndex.insert(hash, static_cast<unsigned>(m_textList.size()));
    m_textList.push_back(own);
    return own;
}

// Finds the key's entry or makes one with no side pinned and its row unknown. Making one does not
// pin the key: addLink also does it for the unpinned other side of a link.
BatchView::Entry& BatchView::entryFor(std::string_view type, std::string_view uid) {
    const size_t hash = keyHash(type, uid);
    const Entry* found = entryOf(type, uid, hash);
    if (found) {
        return const_cast<Entry&>(*found);
    }
    // The key must refer to interned texts, since the caller's may end with the call.
    KeyView key(intern(type), intern(uid));
    m_keyIndex.insert(hash, static_cast<unsigned>(m_entries.size()));
    m_entries.emplace_back();
    Entry& entry = m_entries.back();
    entry.key = key;
    entry.hash = hash;
    return entry;
}

void BatchView::insertSlot(SlotList& slots, unsigned slot) {
    // The lists are ordered by rowid, not by slot number: a row read late has a high slot but may
    // belong in the middle. The binary searches here and in eraseSlots rely on this order.
    long long rowid = m_links[slot].rowid;
    // Rows come in rowid order but for the few read for their other side.
    if (slots.empty() || m_links[slots.back()].rowid < rowid) {
        slots.push_back(slot);
        return;
    }
    auto at =
        std::lower_bound(slots.begin(), slots.end(), rowid,
                         [this](unsigned one, long long id) { return m_links[one].rowid < id; });
    // With rowids 10, 20, 30 listed, row 20 added again lands on its own slot and is not listed
    // twice.
    if (at == slots.end() || *at != slot) {
        slots.insert(at, slot);
    }
}

void BatchView::addLink(long long rowid, const Link& link) {
    // A side is found by texts only when it holds texts.
    bool byParent = link.parentIsText;
    bool byChild = link.childIsText;
    // Pointers, not iterators: an entry stays where it is when the table grows.
    Entry* parent = nullptr;
    Entry* child = nullptr;
    if (byParent) {
        parent = entryOf(link.parentName, link.parentId);
    }
    if (byChild) {
        child = entryOf(link.childName, link.childId);
    }
    // One pinned side is enough. If just the child is pinned, the link is kept and the parent gets
    // an unpinned entry below, whose list may be incomplete.
    if (!(parent && (parent->sides & kAsParent)) && !(child && (child->sides & kAsChild))) {
        return;  // no pinned side: lookups of it ask the database
    }
    // A row read again (for its other side) is the same row.
    unsigned slot = slotOfRow(rowid);
    // A rowid already known keeps its slot and stored texts; the link passed in is then used just
    // to find the entries.
    if (slot == HashIndex::kNone) {
        slot = static_cast<unsigned>(m_links.size());
        Stored stored{rowid, true, link};
        // A key the view holds has its texts there already.
        stored.link.childId = child ? child->key.second : intern(link.childId);
        stored.link.childName = child ? child->key.first : intern(link.childName);
        stored.link.parentId = parent ? parent->key.second : intern(link.parentId);
        stored.link.parentName = parent ? parent->key.first : intern(link.parentName);
        stored.link.field = intern(link.field);
        m_links.push_back(stored);
        m_slotOfRow.insert(rowHash(rowid), slot);
    }
    // Read from the store so that keys made below come from the view's texts, which intern() finds
    // again without copying.
    const Link& own = m_links[slot].link;
    if (byParent) {
        insertSlot((parent ? *parent : entryFor(own.parentName, own.parentId)).asParent, slot);
    }
    if (byChild) {
        insertSlot((child ? *child : entryFor(own.childName, own.childId)).asChild, slot);
    }
}

BatchView::Links BatchView::ofParent(const Key& parent) const {
    const Entry* entry = entryOf(parent);
    return Links(&m_links, entry ? &entry->asParent : nullptr);
}

BatchView::Links BatchView::ofChild(const Key& child) const {
    const Entry* entry = entryOf(child);
    return Links(&m_links, entry ? &entry->asChild : nullptr);
}

size_t BatchView::countOfChild(const Key& child) const {
    const Entry* entry = entryOf(child);
    return entry ? entry->asChild.size() : 0;
}

size_t BatchView::countOfParent(const Key& parent) const {
    const Entry* entry = entryOf(parent);
    return entry ? entry->asParent.size() : 0;
}

// Takes slots off both sides' lists but leaves the rows in m_links, because slot numbers are
// positions there. The caller passes a copy of a list, never the list itself, as drop() changes
// it.
void BatchView::eraseSlots(const std::vector<unsigned>& slots) {
    // The lists are in row order: a shared child's many links are not searched through.
    auto drop = [this](SlotList& from, unsigned slot) {
        auto at = std::lower_bound(
            from.begin(), from.end(), m_links[slot].rowid,
            [this](unsigned one, long long id) { return m_links[one].rowid < id; });
        if (at != from.end() && *at == slot) {
            from.erase(at);
        }
    };
    for (unsigned slot : slots) {
        Stored& stored = m_links[slot];
        if (!stored.live) {
            continue;
        }
        const Link& link = stored.link;
        // Mirrors addLink: a side that does not hold texts was never listed under a key.
        if (link.parentIsText) {
            Entry* parent = entryOf(link.parentName, link.parentId);
            if (parent) {
                drop(parent->asParent, slot);
            }
        }
        if (link.childIsText) {
            Entry* child = entryOf(link.childName, link.childId);
            if (child) {
                drop(child->asChild, slot);
            }
        }
        stored.live = false;
        // Once the rowid is out of the index, a new row that gets the same rowid takes a fresh
        // slot instead of the dead one.
        m_slotOfRow.erase(rowHash(stored.rowid), slot);
    }
}

void BatchView::eraseParent(const Key& parent) {
    const Entry* entry = entryOf(parent);
    if (entry && !entry->asParent.empty()) {
        // Copied because eraseSlots shortens this very list while it walks the slots.
        std::vector<unsigned> slots(entry->asParent.begin(), entry->asParent.end());
        eraseSlots(slots);
    }
}

void BatchView::eraseChild(const Key& child) {
    const Entry* entry = entryOf(child);
    if (entry && !entry->asChild.empty()) {
        std::vector<unsigned> slots(entry->asChild.begin(), entry->asChild.end());
        eraseSlots(slots);
    }
}

void BatchView::eraseLink(const Key& parent, const Key& child) {
    eraseSlots(slotsBetween(parent, child));
}

std::vector<unsigned> BatchView::slotsBetween(const Key& parent, const Key& child) const {
    std::vector<unsigned> slots;
    // The child's list is walked just when the child alone is pinned; with neither pinned the
    // parent's is used, and the result covers only what the view happens to hold.
    bool fromParent = parentPinned(parent) || !childPinned(child);
    const Entry* entry = entryOf(fromParent ? parent : child);
    if (!entry) {
        return slots;
    }
    for (unsigned slot : fromParent ? entry->asParent : entry->asChild) {
        const Link& link = m_links[slot].link;
        // The entry fixes one side; the other may be any key, or hold no texts, so the whole pair
        // is compared.
        if (link.parentIsText && link.childIsText && link.parentName == parent.first &&
            link.parentId == parent.second && link.childName == child.first &&
            link.childId == child.second) {
            slots.push_back(slot);
        }
    }
    return slots;
}

std::set<long long> BatchView::between(const Key& parent, const Key& child) const {
    std::set<long long> rows;
    for (unsigned slot : slotsBetween(parent, child)) {
        rows.insert(m_links[slot].rowid);
    }
    return rows;
}

BatchView::Row BatchView::row(const std::string& table, const std::string& uid) const {
    const Entry* entry = entryOf(table, uid);
    return entry ? entry->row : Row();
}

// The pointer is owned by the entry's row: it must not be used after the row is written, reset or
// forgotten.
const StoredRecord* BatchView::heldRecord(const std::string& table, const std::string& uid) const {
    const Entry* entry = entryOf(table, uid);
    return entry && entry->row.state == kStored ? entry->row.record.get() : nullptr;
}

BatchView::Row& BatchView::rowFor(const std::string& table, const std::string& uid) {
    return listedRow(entryFor(table, uid));
}

// Code that gives a row a known state goes through here, so that forgetAllRows reaches it. The
// flag keeps an entry from being listed twice.
BatchView::Row& BatchView::listedRow(Entry& entry) {
    if (!entry.rowListed) {
        entry.rowListed = true;
        m_withRow.push_back(&entry);
    }
    return entry.row;
}

void BatchView::pinFresh(const std::string& table, const std::string& uid) {
    Entry& entry = entryFor(table, uid);
    entry.sides |= kAsParent | kAsChild;
    Row& row = listedRow(entry);
    // Reset first, so that a record left from an earlier state is released and not kept beside
    // kAbsent.
    row = Row();
    row.state = kAbsent;
}

// Leaves the finds alone, unlike rowWritten: this records what is known of a row, not a change to
// it.
void BatchView::setRow(const std::string& table, const std::string& uid, const Row& row) {
    rowFor(table, uid) = row;
}

void BatchView::rowWritten(const std::string& table, const std::string& uid) {
    Row& row = rowFor(table, uid);
    row.state = kStored;
    row.record.reset();
    // The new values may make the row enter or leave any find of the table, and they are not known
    // here, so the finds are dropped whole.
    m_finds.erase(table);
}

void BatchView::rowGone(const std::string& table, const std::string& uid) {
    Row& row = rowFor(table, uid);
    row.state = kAbsent;
    row.record.reset();
    // A deletion can only take a row out of a find, so the finds stay pinned and just lose this
    // uid.
    auto finds = m_finds.find(table);
    if (finds != m_finds.end()) {
        for (auto& column : finds->second) {
            for (auto& find : column.second) {
                find.second.erase(uid);
            }
        }
    }
}

void BatchView::rowUnknown(const std::string& table, const std::string& uid) {
    // No entry is made for an unknown key: a missing one already reads as kUnknown.
    Entry* found = entryOf(table, uid);
    if (found) {
        found->row = Row();
    }
    m_finds.erase(table);
}

// Walks every key, as m_withRow is not sorted by table. Entries reset here stay listed there,
// which matches their rowListed flag.
void BatchView::forgetRows(const std::string& table) {
    for (Entry& entry : m_entries) {
        if (entry.key.first == table) {
            entry.row = Row();
        }
    }
    m_finds.erase(table);
}

void BatchView::forgetAllRows() {
    for (Entry* entry : m_withRow) {
        entry->row = Row();
        entry->rowListed = false;
    }
    m_withRow.clear();
    m_finds.clear();
}

void BatchView::keepSharedChildren() {
    // Must come before the entries are swapped out: m_withRow points into them.
    forgetAllRows();
    auto kept = [](const Entry& entry) {
        return (entry.sides & kAsChild) != 0 && entry.asChild.size() > 1;
    };
    // What is kept moves to fresh storage, the rest goes with the old: the links and texts of
    // every earlier part would otherwise stay (the hash tables keep their buckets, sized by a
    // part, not by the batch).
    LinkStore links;
    links.swap(m_links);
    // The old blocks live in this local until the method returns, because the old links and keys
    // are still read from them while intern() copies their texts into new blocks.
    std::vector<std::unique_ptr<char[]>> blocks;
    blocks.swap(m_textBlocks);
    m_textFree = nullptr;
    m_textLeft = 0;
    m_textList.clear();
    m_textIndex.clear();
    m_slotOfRow.clear();
    std::deque<Entry> entries;
    entries.swap(m_entries);
    m_keyIndex.clear();
    constexpr unsigned kNotMoved = ~0u;
    // Old slot to new slot. A link listed under two kept keys moves once: if old slot 70 became 0
    // for the first, the second list gets 0 too and both share one stored row.
    std::vector<unsigned> moved(links.size(), kNotMoved);
    auto carry = [this, &links, &moved](const SlotList& from) {
        SlotList to;
        for (unsigned slot : from) {
            if (moved[slot] == kNotMoved) {
                Stored stored = links[slot];
                stored.link.childId = intern(stored.link.childId);
                stored.link.childName = intern(stored.link.childName);
                stored.link.parentId = intern(stored.link.parentId);
                stored.link.parentName = intern(stored.link.parentName);
                stored.link.field = intern(stored.link.field);
                moved[slot] = static_cast<unsigned>(m_links.size());
                m_links.push_back(stored);
                if (stored.live) {
                    m_slotOfRow.insert(rowHash(stored.rowid), moved[slot]);
                }
            }
            to.push_back(moved[slot]);  // the same rows in the same order
        }
        return to;
    };
    for (const Entry& old : entries) {
        if (kept(old)) {
            // The old hash still fits, since it depends on the key's characters and not on where
            // they are stored.
            m_keyIndex.insert(old.hash, static_cast<unsigned>(m_entries.size()));
            m_entries.emplace_back();
            Entry& entry = m_entries.back();
            entry.key = KeyView(intern(old.key.first), intern(old.key.second));
            entry.hash = old.hash;
            entry.sides = old.sides;
            // A kept key keeps its links as a parent too, along with its pinned sides, so a side
            // that was complete is still complete.
            entry.asParent = carry(old.asParent);
            entry.asChild = carry(old.asChild);
        }
    }
}

// Adds to out without clearing it. True with nothing added means the find is known to select no
// row; false means the database must be asked.
bool BatchView::find(const std::string& table, const std::string& column, const std::string& value,
                     std::list<std::string>& out) const {
    auto finds = m_finds.find(table);
    if (finds == m_finds.end()) {
        return false;
    }
    auto ofColumn = finds->second.find(column);
    if (ofColumn == finds->second.end()) {
        return false;
    }
    auto found = ofColumn->second.find(value);
    if (found == ofColumn->second.end()) {
        return false;
    }
    out.insert(out.end(), found->second.begin(), found->second.end());
    return true;
}

void BatchView::pinFind(const std::string& table, const std::string& column,
                        const std::string& value, const std::vector<std::string>& uids) {
    // The subscripts create the set even when uids is empty, which is how a find that selects
    // nothing is remembered as pinned. Pinning the same find again adds to its uids.
    std::set<std::string>& pinned = m_finds[table][column][value];
    pinned.insert(uids.begin(), uids.end());
}

}  // namespace QZInternal
