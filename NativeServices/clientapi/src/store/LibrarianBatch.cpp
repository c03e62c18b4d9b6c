// Batches of changes: what a caller pins before many changes is read in a bounded number of
// statements, and lookups of it are answered from the view the librarian keeps up to date.
#include <sqlite3.h>

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "Librarian.h"
#include "Logger.h"
#include "SQLText.h"
#include "SQLiteDatabase.h"
#include "SQLiteQuery.h"
#include "TableSnapshot.h"

namespace QZInternal {

namespace {

std::string textOf(sqlite3_stmt* statement, int column) {
    const unsigned char* text = sqlite3_column_text(statement, column);
    return text ? std::string(reinterpret_cast<const char*>(text),
                              static_cast<size_t>(sqlite3_column_bytes(statement, column)))
                : std::string();
}

// A column's text where SQLite holds it, valid until the statement steps again.
std::string_view viewOf(sqlite3_stmt* statement, int column) {
    const unsigned char* text = sqlite3_column_text(statement, column);
    return text ? std::string_view(reinterpret_cast<const char*>(text),
                                   static_cast<size_t>(sqlite3_column_bytes(statement, column)))
                : std::string_view();
}

bool isText(sqlite3_stmt* statement, int column) {
    return sqlite3_column_type(statement, column) == SQLITE_TEXT;
}

}  // namespace

Librarian::Batch::Batch(Librarian& lib) : m_lib(lib), m_opened(false) {
    m_lib.lock();
    DataStore::DataStoreAutoTransaction ds(false);
    SQLiteDatabase* db = ds->getDatabase();
    // Only inside a transaction is nobody else writing while the batch lasts.
    if (!m_lib.m_batch && db && db->getTransactionDepth() > 0 && !m_lib.m_databaseName.empty()) {
        m_lib.m_batch.reset(new BatchView());
        m_lib.m_batchStore = DataStore::getDataStore();
        m_lib.m_batchWrites = ds->writeCount();
        m_lib.m_batchOpen = true;
        m_opened = true;
    }
}

Librarian::Batch::~Batch() {
    if (m_opened) {
        m_lib.m_batch.reset();
        {
            // Back to the statement cache, under the lock of the connection's every use.
            DataStore::Hold hold(*m_lib.m_batchStore);
            for (auto& kept : m_lib.m_batchLinkInserts) {
                kept.reset();
            }
            m_lib.m_batchStatements.clear();
        }
        m_lib.m_batchColumns.clear();
        m_lib.m_batchStore->release();
        m_lib.m_batchStore = nullptr;
        m_lib.m_batchOpen = false;
    }
    m_lib.unlock();
}

ReturnCode Librarian::Batch::commitSync() {
    // Asked before the commit: a write the view missed ends it, and the commit's own would
    // hide that one.
    bool held = m_lib.batch() != nullptr;
    ReturnCode committed = m_lib.commitSync();
    if (!m_opened) {
        return committed;
    }
    DataStore::DataStoreAutoTransaction ds(false);
    if (held && !committed.failed()) {
        // What the next part needs it pins itself; kept from part to part, the view grew with
        // the whole reply, and every lookup in it with it.
        m_lib.m_batch->keepSharedChildren();
    } else {
        m_lib.m_batch.reset(new BatchView());
    }
    m_lib.m_batchWrites = ds->writeCount();
    return committed;
}

BatchView* Librarian::batch() {
    if (!m_batch) {
        return nullptr;
    }
    if (m_batchStore->writeCount() != m_batchWrites) {
        // Something wrote that the view did not follow: from here on the database answers.
        QZ_LOG("Librarian", QZUtil::kLogLevel_Debug, "batch view ended by a write it missed");
        m_batch.reset();
        return nullptr;
    }
    return m_batch.get();
}

void Librarian::followDeletes(bool held, const ReturnCode& result,
                              const std::function<void(BatchView&)>& apply) {
    if (!held || !m_batch) {
        return;
    }
    if (result.failed()) {
        m_batch.reset();
        return;
    }
    apply(*m_batch);
    batchWrote();
}

void Librarian::followedWrite(bool held) {
    if (held) {
        batchWrote();
    }
}

void Librarian::batchWrote() {
    if (m_batch) {
        m_batchWrites = m_batchStore->writeCount();
    }
}

void Librarian::pinLinks(const BatchView::KeySet& keys, bool asParents) {
    BatchView* view = batch();
    // Each uid once, in byte order, read where the keys hold it: a large reply pins tens of
    // thousands of keys a round. A key already pinned on that side (by an earlier part of the
    // batch) has its links in the view: a contributor of many books is not read again.
    std::vector<std::string_view> uids;
    uids.reserve(keys.size());
    std::vector<const BatchView::Key*> unpinned;
    unpinned.reserve(keys.size());
    for (const BatchView::Key& key : keys) {
        if (view && (asParents ? view->parentPinned(key) : view->childPinned(key))) {
            continue;
        }
        unpinned.push_back(&key);
        uids.emplace_back(key.second);
    }
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    std::string array;
    if (!view || unpinned.empty() || !SQLText::jsonArray(uids, array)) {
        return;
    }
    // Pinned before their links come, so that each link is kept for them.
    for (const BatchView::Key* key : unpinned) {
        if (asParents) {
            view->pinParent(*key);
        } else {
            view->pinChild(*key);
        }
    }
    // No ORDER BY: the index gives each uid's links in row order, the view files a link of the
    // other side where its rowid goes, and sorting the rows read cost as much as reading them.
    const std::string sql = "SELECT rowid, c_id, c_name, p_id, p_name, p_fieldname FROM " +
                            SQLText::quoteIdentifier(m_linkTableName) + " WHERE " +
                            (asParents ? "p_id" : "c_id") + " IN (SELECT value FROM json_each(?))";
    DataStore::DataStoreAutoTransaction ds(false);
    ReturnCode rc = ds->readEach(sql, {array}, [view, asParents](SQLiteQuery& query) {
        sqlite3_stmt* statement = query.getStatement();
        int name = asParents ? 4 : 2;
        int id = asParents ? 3 : 1;
        // A row of another type under the same uid is kept only when a side of it is
        // pinned (addLink asks); one read again is the same row.
        if (!isText(statement, name) || !isText(statement, id)) {
            return;
        }
        // The view copies the texts it keeps: they are read in place.
        BatchView::Link link;
        link.childId = viewOf(statement, 1);
        link.childName = viewOf(statement, 2);
        link.parentId = viewOf(statement, 3);
        link.parentName = viewOf(statement, 4);
        link.field = viewOf(statement, 5);
        link.fieldIsText = isText(statement, 5);
        link.childIsText = isText(statement, 1) && isText(statement, 2);
        link.parentIsText = isText(statement, 3) && isText(statement, 4);
        view->addLink(sqlite3_column_int64(statement, 0), link);
    });
    if (rc.failed()) {
        // What was pinned cannot be vouched for.
        m_batch.reset();
    }
}

void Librarian::pinFamilies(const std::set<ObjectRef>& objects) {
    ScopedLock lock(this);
    BatchView::KeySet frontier;
    for (const ObjectRef& object : objects) {
        frontier.insert(BatchView::Key(object.second, object.first));
    }
    BatchView::KeySet seen;
    // One level of descendants a round, until no new one comes (a cycle of links ends too).
    while (!frontier.empty() && batch()) {
        pinLinks(frontier, true);
        pinLinks(frontier, false);
        BatchView* view = batch();
        BatchView::KeySet next;
        for (const BatchView::Key& key : frontier) {
            for (const BatchView::Link* link : view ? view->ofParent(key) : BatchView::Links()) {
                BatchView::Key child(link->childName, link->childId);
                if (!seen.count(child) && !frontier.count(child) &&
                    isUsableStoredType(child.first)) {
                    next.insert(std::move(child));
                }
            }
        }
        // The round's keys move into what was seen, nodes and all: none of them is in it yet.
        seen.merge(frontier);
        frontier.swap(next);
    }
}

void Librarian::pinDescendantRows(const std::set<ObjectRef>& objects,
                                  const std::set<std::string>& tables) {
    ScopedLock lock(this);
    BatchView* view = batch();
    if (!view) {
        return;
    }
    std::map<std::string, std::set<std::string>> rows;  // table -> uids
    BatchView::KeySet seen;
    std::vector<BatchView::Key> frontier;
    for (const ObjectRef& object : objects) {
        frontier.emplace_back(object.second, object.first);
    }
    while (!frontier.empty()) {
        BatchView::Key key = std::move(frontier.back());
        frontier.pop_back();
        if (!view->parentPinned(key)) {
            continue;
        }
        for (const BatchView::Link* link : view->ofParent(key)) {
            BatchView::Key child(link->childName, link->childId);
            if (!link->childIsText || !seen.insert(child).second) {
                continue;  // a cycle of links, or a child met before, ends here
            }
            if (tables.count(child.first) &&
                view->row(child.first, child.second).state == BatchView::kUnknown) {
                rows[child.first].insert(child.second);
            }
            frontier.push_back(std::move(child));
        }
    }
    for (const auto& table : rows) {
        pinRows(table.first, table.second);
    }
}

void Librarian::pinRows(const std::string& table, const std::set<std::string>& uids) {
    ScopedLock lock(this);
    if (!batch() || uids.empty() || !SQLText::isIdentifier(table)) {
        return;
    }
    std::map<std::string, std::shared_ptr<const StoredRecord>> records;
    bool stored;
    {
        DataStore::DataStoreAutoTransaction ds(false);
        stored = ds->checkTable(table);
    }
    // A table not made yet holds no row. Rows are read by a table object of no cache: pinning
    // leaves the caches as they were.
    DBTable reader(table, this);
    if (stored && !reader.readRecords(uids, records)) {
        return;
    }
    BatchView* view = batch();
    if (!view) {
        return;
    }
    for (const std::string& uid : uids) {
        BatchView::Row row;
        auto found = records.find(uid);
        row.state = found == records.end() ? BatchView::kAbsent : BatchView::kStored;
        if (found != records.end()) {
            row.record = found->second;
        }
        view->setRow(table, uid, row);
    }
}

void Librarian::pinFind(const std::string& table, const std::string& column,
                        const std::set<std::string>& values) {
    ScopedLock lock(this);
    std::string array;
    if (!batch() || values.empty() || !SQLText::isIdentifier(table) ||
        !SQLText::isIdentifier(column) || !SQLText::jsonArray(values, array)) {
        return;
    }
    DataStore::DataStoreAutoTransaction ds(false);
    // Only a text column compares texts as they are, byte for byte. A table or a column not
    // made yet selects nothing (its statement fails, and a find then lists the cache's rows).
    std::list<std::pair<std::string, std::string>> info;
    ds->getBasicColumnInfo(table, info);
    bool present = false;
    bool text = false;
    for (const auto& declared : info) {
        if (SQLText::NameLess()(declared.first, column) ||
            SQLText::NameLess()(column, declared.first)) {
            continue;
        }
        present = true;
        text = TableSnapshot::affinityOf(declared.second) == TableSnapshot::Column::kText &&
               ds->hasBinaryCollation(table, declared.first);
    }
    if (!present) {
        BatchView* view = batch();
        for (const std::string& value : values) {
            if (view) {
                view->pinFind(table, column, value, {});
            }
        }
        return;
    }
    if (!text) {
        return;
    }
    std::map<std::string, std::vector<std::string>> found;
    ReturnCode rc =
        ds->readEach("SELECT " + SQLText::quoteIdentifier(column) + ", qz_uid FROM " +
                         SQLText::quoteIdentifier(table) + " WHERE " +
                         SQLText::quoteIdentifier(column) + " IN (SELECT value FROM json_each(?))",
                     {array}, [&found](SQLiteQuery& query) {
                         sqlite3_stmt* statement = query.getStatement();
                         if (isText(statement, 0)) {
                             found[textOf(statement, 0)].push_back(textOf(statement, 1));
                         }
                     });
    BatchView* view = batch();
    if (rc.failed() || !view) {
        return;
    }
    for (const std::string& value : values) {
        view->pinFind(table, column, value, found[value]);
    }
}

void Librarian::pinFresh(const std::string& table, const std::string& uid) {
    ScopedLock lock(this);
    BatchView* view = batch();
    if (!view) {
        return;
    }
    // A new identifier names nothing stored: no row, no link.
    view->pinFresh(table, uid);
}

BatchView::Row Librarian::batchRow(const std::string& table, const std::string& uid) {
    BatchView* view = batch();
    return view ? view->row(table, uid) : BatchView::Row();
}

const StoredRecord* Librarian::heldRecord(const std::string& table, const std::string& uid) const {
    if (!m_batch || m_batchStore->writeCount() != m_batchWrites) {
        return nullptr;
    }
    return m_batch->heldRecord(table, uid);
}

void Librarian::rowWritten(bool held, const std::string& table, const std::string& uid) {
    if (held && m_batch) {
        m_batch->rowWritten(table, uid);
        batchWrote();
    }
}

int Librarian::countParentLinks(const std::string& c_name, const std::string& c_id) {
    ScopedLock lock(this);
    BatchView* view = batch();
    if (view && view->childPinned(BatchView::Key(c_name, c_id))) {
        return static_cast<int>(view->countOfChild(BatchView::Key(c_name, c_id)));
    }
    std::list<std::string> counted = linkRows("count(*)", {{"c_name", c_name}, {"c_id", c_id}});
    return counted.empty() ? 0 : std::atoi(counted.front().c_str());
}

int Librarian::countLinks(const std::string& p_name, const std::string& p_id,
                          const std::string& c_name, const std::string& c_id) {
    ScopedLock lock(this);
    BatchView* view = batch();
    BatchView::Key parent(p_name, p_id);
    BatchView::Key child(c_name, c_id);
    if (view && (view->parentPinned(parent) || view->childPinned(child))) {
        int count = 0;
        for (const BatchView::Link* link :
             view->parentPinned(parent) ? view->ofParent(parent) : view->ofChild(child)) {
            count += link->parentIsText && link->childIsText && link->parentName == p_name &&
                     link->parentId == p_id && link->childName == c_name && link->childId == c_id;
        }
        return count;
    }
    std::list<std::string> counted = linkRows(
        "count(*)", {{"c_name", c_name}, {"c_id", c_id}, {"p_name", p_name}, {"p_id", p_id}});
    return counted.empty() ? 0 : std::atoi(counted.front().c_str());
}

ReturnCode Librarian::removeLink(const std::string& p_name, const std::string& p_id,
                                 const std::string& c_name, const std::string& c_id) {
    ScopedLock lock(this);
    BatchView* view = batch();
    BatchView::Key parent(p_name, p_id);
    BatchView::Key child(c_name, c_id);
    DataStore::DataStoreAutoTransaction ds(false);
    ReturnCode rc(kReturnCode_OK, std::string(), -1);
    if (view && (view->parentPinned(parent) || view->childPinned(child))) {
        // The view knows the link rows by rowid: deleted by it, a shared child's many links
        // are not searched through for the one of this parent.
        for (long long rowid : view->between(parent, child)) {
            rc = ds->execute(
                "DELETE FROM " + SQLText::quoteIdentifier(m_linkTableName) + " WHERE id = ?",
                {std::to_string(rowid)});
            if (rc.failed()) {
                break;
            }
        }
    } else {
        rc = ds->execute("DELETE FROM " + SQLText::quoteIdentifier(m_linkTableName) +
                             " WHERE p_name = ? AND p_id = ? AND c_name = ? AND c_id = ?",
                         {p_name, p_id, c_name, c_id});
    }
    if (view && rc.failed()) {
        m_batch.reset();  // what was deleted is not known
    } else if (view) {
        view->eraseLink(parent, child);
        batchWrote();
    }
    return rc;
}

}  // namespace QZInternal
