#include "BatchView.h"

namespace QZInternal {

void BatchView::addLink(long long rowid, const Link& link) {
    Key parent(link.parentName, link.parentId);
    Key child(link.childName, link.childId);
    // A side is found by texts only when it holds texts.
    bool byParent = link.parentIsText;
    bool byChild = link.childIsText;
    if (!(byParent && parentPinned(parent)) && !(byChild && childPinned(child))) {
        return;  // no pinned side: lookups of it ask the database
    }
    // A row read again (for its other side) is the same row.
    m_links.emplace(rowid, link);
    if (byParent) {
        m_byParent[parent].insert(rowid);
    }
    if (byChild) {
        m_byChild[child].insert(rowid);
    }
}

std::vector<const BatchView::Link*> BatchView::linksOf(const LinkIndex& index,
                                                       const Key& key) const {
    std::vector<const Link*> out;
    auto found = index.find(key);
    if (found != index.end()) {
        for (long long rowid : found->second) {
            out.push_back(&m_links.at(rowid));
        }
    }
    return out;
}

std::vector<const BatchView::Link*> BatchView::ofParent(const Key& parent) const {
    return linksOf(m_byParent, parent);
}

std::vector<const BatchView::Link*> BatchView::ofChild(const Key& child) const {
    return linksOf(m_byChild, child);
}

size_t BatchView::countOfChild(const Key& child) const {
    auto found = m_byChild.find(child);
    return found == m_byChild.end() ? 0 : found->second.size();
}

void BatchView::eraseRows(const std::set<long long>& rows) {
    for (long long rowid : rows) {
        auto link = m_links.find(rowid);
        if (link == m_links.end()) {
            continue;
        }
        Key parent(link->second.parentName, link->second.parentId);
        Key child(link->second.childName, link->second.childId);
        auto byParent = link->second.parentIsText ? m_byParent.find(parent) : m_byParent.end();
        if (byParent != m_byParent.end() && byParent->second.erase(rowid) &&
            byParent->second.empty()) {
            m_byParent.erase(byParent);
        }
        auto byChild = link->second.childIsText ? m_byChild.find(child) : m_byChild.end();
        if (byChild != m_byChild.end() && byChild->second.erase(rowid) && byChild->second.empty()) {
            m_byChild.erase(byChild);
        }
        m_links.erase(link);
    }
}

void BatchView::eraseParent(const Key& parent) {
    auto found = m_byParent.find(parent);
    if (found != m_byParent.end()) {
        std::set<long long> rows = found->second;
        eraseRows(rows);
    }
}

void BatchView::eraseChild(const Key& child) {
    auto found = m_byChild.find(child);
    if (found != m_byChild.end()) {
        std::set<long long> rows = found->second;
        eraseRows(rows);
    }
}

void BatchView::eraseLink(const Key& parent, const Key& child) {
    eraseRows(between(parent, child));
}

std::set<long long> BatchView::between(const Key& parent, const Key& child) const {
    std::set<long long> rows;
    bool fromParent = parentPinned(parent) || !childPinned(child);
    const LinkIndex& index = fromParent ? m_byParent : m_byChild;
    auto found = index.find(fromParent ? parent : child);
    if (found != index.end()) {
        for (long long rowid : found->second) {
            const Link& link = m_links.at(rowid);
            if (link.parentIsText && link.childIsText && link.parentName == parent.first &&
                link.parentId == parent.second && link.childName == child.first &&
                link.childId == child.second) {
                rows.insert(rowid);
            }
        }
    }
    return rows;
}

BatchView::Row BatchView::row(const std::string& table, const std::string& uid) const {
    auto rows = m_rows.find(table);
    if (rows == m_rows.end()) {
        return Row();
    }
    auto found = rows->second.find(uid);
    return found == rows->second.end() ? Row() : found->second;
}

void BatchView::setRow(const std::string& table, const std::string& uid, const Row& row) {
    m_rows[table][uid] = row;
}

void BatchView::rowWritten(const std::string& table, const std::string& uid) {
    Row& row = m_rows[table][uid];
    row.state = kStored;
    row.record.reset();
    m_finds.erase(table);
}

void BatchView::rowGone(const std::string& table, const std::string& uid) {
    Row& row = m_rows[table][uid];
    row.state = kAbsent;
    row.record.reset();
    auto finds = m_finds.find(table);
    if (finds != m_finds.end()) {
        for (auto& find : finds->second) {
            find.second.erase(uid);
        }
    }
}

void BatchView::rowUnknown(const std::string& table, const std::string& uid) {
    auto rows = m_rows.find(table);
    if (rows != m_rows.end()) {
        rows->second.erase(uid);
    }
    m_finds.erase(table);
}

void BatchView::forgetRows(const std::string& table) {
    m_rows.erase(table);
    m_finds.erase(table);
}

bool BatchView::find(const std::string& table, const std::string& column, const std::string& value,
                     std::list<std::string>& out) const {
    auto finds = m_finds.find(table);
    if (finds == m_finds.end()) {
        return false;
    }
    auto found = finds->second.find(std::make_pair(column, value));
    if (found == finds->second.end()) {
        return false;
    }
    out.insert(out.end(), found->second.begin(), found->second.end());
    return true;
}

void BatchView::pinFind(const std::string& table, const std::string& column,
                        const std::string& value, const std::vector<std::string>& uids) {
    std::set<std::string>& pinned = m_finds[table][std::make_pair(column, value)];
    pinned.insert(uids.begin(), uids.end());
}

}  // namespace QZInternal
