// Soft deletion (the rows stay, marked deleted, for the synchronisation to send) and hard
// deletion of rows and links.
#include <sqlite3.h>

#include <algorithm>
#include <ctime>
#include <set>
#include <vector>

#include "Librarian.h"
#include "Logger.h"
#include "SQLText.h"
#include "SearchCriteria.h"

namespace QZInternal {

namespace {

ReturnCode ok() {
    return ReturnCode(kReturnCode_OK, std::string(), -1);
}

}  // namespace

ReturnCode Librarian::markDeleted(const std::string& table, const std::string& uid,
                                  bool setModified) {
    ScopedLock lock(this);
    // The cache is written first so the marks are not overwritten by rows read before them; a
    // failed write keeps the cache (its rows stay pending) and marks nothing.
    ReturnCode saved = save(m_tables, setModified);
    if (saved.failed()) {
        saved.m_info = QZUtil::format("markDeleted table:[%s] uid:[%s]: pending rows not written",
                                      table.c_str(), uid.c_str());
        saved.Log("Librarian", QZUtil::kLogLevel_Error);
        return saved;
    }
    _clear(m_tables);
    m_rowCount = 0;
    std::list<ObjectRef> family{ObjectRef(uid, table)};
    walkDescendants(table, uid, [&family](const ObjectRef& child) { family.push_back(child); });
    // The family is marked in one transaction: every row of it, or none when a mark cannot be
    // written (a full disk, a file another program holds), and the caller hears of it.
    long long now = static_cast<long long>(std::time(nullptr)) * 1000;
    ReturnCode result = writeAtomically("qz_mark_deleted", [&](DataStore&) {
        ReturnCode marked = ok();
        for (auto member = family.begin(); !marked.failed() && member != family.end(); ++member) {
            marked = markRowDeleted(member->second, member->first, setModified, now);
        }
        return marked;
    });
    if (result.failed()) {
        result.m_info = QZUtil::format("markDeleted table:[%s] uid:[%s]: nothing marked",
                                       table.c_str(), uid.c_str());
        result.Log("Librarian", QZUtil::kLogLevel_Error);
    }
    return result;
}

ReturnCode Librarian::markRowDeleted(const std::string& table, const std::string& uid,
                                     bool setModified, long long nowMs) {
    ReturnCode named = QZ_CHECK_IDENTIFIER(table, "table");
    if (named.failed()) {
        return named;
    }
    DataStore::DataStoreAutoTransaction ds(false);
    std::string sql = "UPDATE " + SQLText::quoteIdentifier(table) + " SET qz_deleted = 1";
    if (setModified) {
        sql += ", qz_modified = " + std::to_string(nowMs);
    }
    bool held = batchHolds();
    ReturnCode marked = ds->execute(sql + " WHERE qz_uid = ?", {uid});
    // An open batch follows the mark (the row is stored still, its values changed); after a
    // failed one, what the file holds is not known.
    if (held && marked.failed()) {
        m_batch.reset();
    } else {
        rowWritten(held, table, uid);
    }
    int code = marked.GetExtendedCode() & 0xFF;
    if (marked.failed() && code != SQLITE_BUSY && code != SQLITE_LOCKED && !ds->checkTable(table)) {
        return ok();  // a link to a kind never stored: no row to mark
    }
    return marked;
}

ReturnCode Librarian::removeBelow(const std::string& table, const std::string& uid) {
    DataStore::DataStoreAutoTransaction ds(false);
    std::multimap<std::string, std::string> descendants = findAllChildren(table, uid);
    BatchView* known = batch();
    bool held = known != nullptr;
    // A merge replaces many children that have none of their own: the batch knows it.
    ReturnCode unlinked =
        known && known->noLinksAsParent(BatchView::Key(table, uid))
            ? ok()
            : writeKept(*ds.getDataStore(),
                        "DELETE FROM " + SQLText::quoteIdentifier(m_linkTableName) +
                            " WHERE p_name = ? AND p_id = ?",
                        {&table, &uid});
    followDeletes(held, unlinked,
                  [&](BatchView& view) { view.eraseParent(BatchView::Key(table, uid)); });
    for (const auto& descendant : descendants) {
        removeFamily(descendant.second, descendant.first);
    }
    auto cached = m_tables.find(table);
    if (cached != m_tables.end() && cached->second) {
        cached->second->remove(uid);
    }
    return unlinked;
}

ReturnCode Librarian::removeFamily(const std::string& table, const std::string& uid) {
    ScopedLock lock(this);
    removeBelow(table, uid);
    // A row a merge stored in the sync cache goes as its stored row does, or the cache's commit
    // would store it again with no link left to it.
    auto synced = m_syncTables.find(table);
    if (synced != m_syncTables.end() && synced->second && synced->second->getRows().count(uid)) {
        // Counted as a merge's batch knows the links, else by the file.
        if (countParentLinks(table, uid) == 0) {
            dropFromSyncCache(table, uid);
        }
    }
    if (!QZ_CHECK_IDENTIFIER(table, "table").failed()) {
        // Only an object that no link names as a child any more loses its row.
        DataStore::DataStoreAutoTransaction ds(false);
        bool held = batchHolds();
        followDeletes(held,
                      writeKept(*ds.getDataStore(),
                                "DELETE FROM " + SQLText::quoteIdentifier(table) +
                                    " WHERE qz_uid = ? AND NOT EXISTS (SELECT * FROM " +
                                    SQLText::quoteIdentifier(m_linkTableName) +
                                    " WHERE c_name = ? AND c_id = ?)",
                                {&uid, &table, &uid}),
                      [&](BatchView& view) {
                          BatchView::Key self(table, uid);
                          if (!view.childPinned(self)) {
                              view.rowUnknown(table, uid);
                          } else if (view.countOfChild(self) == 0) {
                              view.rowGone(table, uid);
                          }
                      });
    }
    return ok();
}

ReturnCode Librarian::remove(const std::string& table, const std::string& uid) {
    if (table.empty() || uid.empty()) {
        QZ_LOG("Librarian", QZUtil::kLogLevel_Error,
               "invalid (empty) parameter, table:[%s] uid:[%s]", table.c_str(), uid.c_str());
        return ReturnCode(kReturnCode_IllegalArgumentException, __FILE__, __LINE__);
    }
    ScopedLock lock(this);
    // What hangs below goes as removeFamily takes it; the row itself goes whatever names it,
    // and with it every link that names it as a child. Its links as a parent went with what
    // hung below.
    ReturnCode rc = removeBelow(table, uid);
    if (rc.failed()) {
        rc.m_info = QZUtil::format("remove table:[%s] uid:[%s]: its links as a parent not deleted",
                                   table.c_str(), uid.c_str());
        rc.Log("Librarian", QZUtil::kLogLevel_Error);
        return rc;
    }
    dropFromSyncCache(table, uid);
    DataStore::DataStoreAutoTransaction ds(false);
    bool held = batchHolds();
    // A merge removes a row per object it replaces: inside a batch the DELETE is kept.
    ReturnCode deleted = QZ_CHECK_TABLE_AND_COLUMN(table, "qz_uid");
    if (!deleted.failed()) {
        deleted = writeKept(*ds.getDataStore(),
                            "DELETE FROM " + SQLText::quoteIdentifier(table) + " WHERE qz_uid = ?",
                            {&uid});
    }
    followDeletes(held, deleted, [&](BatchView& view) { view.rowGone(table, uid); });
    std::string sql = "DELETE FROM " + SQLText::quoteIdentifier(m_linkTableName) +
                      " WHERE c_name = ? AND c_id = ?";
    BatchView* known = batch();
    held = known != nullptr;
    rc = known && known->noLinksAsChild(BatchView::Key(table, uid))
             ? ok()
             : writeKept(*ds.getDataStore(), sql, {&table, &uid});
    followDeletes(held, rc, [&](BatchView& view) { view.eraseChild(BatchView::Key(table, uid)); });
    if (rc.failed()) {
        rc.m_info = QZUtil::format("error executing sql query: %s", sql.c_str());
        rc.Log("Librarian", QZUtil::kLogLevel_Error);
    }
    // A row that could not be deleted is a failure too, though its links went.
    return deleted.failed() ? deleted : rc;
}

void Librarian::dropChild(const std::string& p_name, const std::string& p_id,
                          const std::string& c_name, const std::string& c_id) {
    // A deeper descendant, not linked to this parent itself, goes as it is.
    int mine = countLinks(p_name, p_id, c_name, c_id);
    if (mine > 0 && countParentLinks(c_name, c_id) != mine) {
        removeLink(p_name, p_id, c_name, c_id);
        return;
    }
    remove(c_name, c_id);
}

bool Librarian::dropChildren(const std::string& p_name, const std::string& p_id,
                             const std::string& c_name, const std::vector<std::string>& children) {
    ScopedLock lock(this);
    DataStore::DataStoreAutoTransaction ds(false);
    const BatchView::Key parent(p_name, p_id);
    const bool table = SQLText::isIdentifier(c_name);
    // The statements the general paths run, kept for the batch: a merge drops a child or two
    // of every object it replaces. (Measured, one statement for all of a parent's children,
    // by an IN list or a JSON array, costs SQLite more than these for the few a parent has.)
    const std::string byRowid =
        "DELETE FROM " + SQLText::quoteIdentifier(m_linkTableName) + " WHERE id = ?";
    const std::string byUid =
        table ? "DELETE FROM " + SQLText::quoteIdentifier(c_name) + " WHERE qz_uid = ?"
              : std::string();
    // Deletes the link rows; a failure ends the view, which no longer knows what the file holds.
    auto unlink = [&](const std::set<long long>& rowids) {
        for (long long rowid : rowids) {
            const std::string id = std::to_string(rowid);
            if (writeKept(*ds.getDataStore(), byRowid, {&id}).failed()) {
                m_batch.reset();
                return false;
            }
        }
        return true;
    };
    bool below = false;
    for (const std::string& id : children) {
        BatchView* view = batch();
        const BatchView::Key child(c_name, id);
        // Known in full: every link naming the child, each with text parent columns (found again
        // by them), and none naming it as a parent.
        bool known = view && table && !id.empty() && view->childPinned(child) &&
                     view->noLinksAsParent(child);
        std::vector<const BatchView::Link*> named;
        if (known) {
            named = view->ofChild(child);
            known = std::all_of(named.begin(), named.end(),
                                [](const BatchView::Link* link) { return link->parentIsText; });
        }
        if (!known) {
            below = below || !(view && view->noLinksAsParent(child));
            dropChild(p_name, p_id, c_name, id);
            continue;
        }
        size_t mine = static_cast<size_t>(
            std::count_if(named.begin(), named.end(), [&](const BatchView::Link* link) {
                return link->childIsText && link->parentName == p_name && link->parentId == p_id;
            }));
        if (mine > 0 && named.size() != mine) {
            // Shared: only the links of this parent go (as removeLink takes them).
            if (unlink(view->between(parent, child))) {
                view->eraseLink(parent, child);
                batchWrote();
            }
            continue;
        }
        // As remove takes a child without children of its own: out of both caches, its row,
        // and every link naming it.
        std::set<long long> rowids;
        for (const BatchView::Link* link : named) {
            std::set<long long> between = view->between(
                BatchView::Key(std::string(link->parentName), std::string(link->parentId)), child);
            rowids.insert(between.begin(), between.end());
        }
        auto cached = m_tables.find(c_name);
        if (cached != m_tables.end() && cached->second) {
            cached->second->remove(id);
        }
        dropFromSyncCache(c_name, id);
        if (writeKept(*ds.getDataStore(), byUid, {&id}).failed()) {
            // The view ends, as remove's would; the links go as remove deletes them then.
            m_batch.reset();
            writeKept(*ds.getDataStore(),
                      "DELETE FROM " + SQLText::quoteIdentifier(m_linkTableName) +
                          " WHERE c_name = ? AND c_id = ?",
                      {&c_name, &id});
            continue;
        }
        view->rowGone(c_name, id);
        batchWrote();
        if (unlink(rowids)) {
            view->eraseChild(child);
            batchWrote();
        }
    }
    return below;
}

void Librarian::dropFromSyncCache(const std::string& table, const std::string& uid) {
    auto cached = m_syncTables.find(table);
    if (cached != m_syncTables.end() && cached->second) {
        cached->second->remove(uid);
    }
}

ReturnCode Librarian::removeRow(const std::string& table, const std::string& uid) {
    // Children before their parents, each once per path; a cycle of links is not followed.
    auto removeOne = [this](const ObjectRef& ref) {
        {
            DataStore::DataStoreAutoTransaction ds(false);
            bool held = batchHolds();
            followDeletes(
                held,
                writeKept(*ds.getDataStore(),
                          "DELETE FROM " + SQLText::quoteIdentifier(m_linkTableName) +
                              " WHERE p_name = ? AND p_id = ?",
                          {&ref.second, &ref.first}),
                [&](BatchView& view) { view.eraseParent(BatchView::Key(ref.second, ref.first)); });
        }
        remove(ref.second, ref.first);
    };
    walkDescendants(table, uid, nullptr, removeOne);
    removeOne(ObjectRef(uid, table));
    return ok();
}

ReturnCode Librarian::removeTable(const std::string& table, bool includeSideloaded) {
    return removeTable(table, includeSideloaded, std::set<std::string>());
}

ReturnCode Librarian::removeTable(const std::string& table, bool includeSideloaded,
                                  const std::set<std::string>& keep) {
    if (table.empty()) {
        QZ_LOG("Librarian", QZUtil::kLogLevel_Error, "Attempt to remove empty-string tablename");
        ReturnCode rc(kReturnCode_IllegalArgumentException, __FILE__, __LINE__);
        rc.m_info = "tablename argument is empty string, while attempting to call removeTable";
        return rc;
    }
    // A row whose qz_sideloaded was never set holds NULL, which no comparison matches: it
    // counts as not sideloaded.
    QZClient::SearchCriteria criteria =
        QZClient::SearchCriteria(table, "qz_sideloaded", QZClient::SEARCH_IS_NULL, "") |
        QZClient::SearchCriteria(table, "qz_sideloaded", QZClient::SEARCH_NOT_EQUAL,
                                 includeSideloaded ? "thisvalueshouldntexist" : "1");
    auto found = search(criteria, QZClient::SortCriteria("", "", QZClient::SORT_ASC));
    if (found.first == table && !found.second.empty()) {
        for (const std::string& uid : found.second) {
            if (!keep.count(uid)) {
                remove(table, uid);
            }
        }
        return ok();
    }
    QZ_LOG("Librarian", QZUtil::kLogLevel_Error, "Can't find tablename [%s]", table.c_str());
    ReturnCode rc(kReturnCode_NotFoundException, __FILE__, __LINE__);
    std::string wrongTable =
        found.first != table
            ? QZUtil::format("search returned unexpected tablename [%s]", found.first.c_str())
            : std::string();
    std::string emptyList = found.second.empty() ? "search returned empty list" : "";
    rc.m_info = wrongTable + (!wrongTable.empty() && !emptyList.empty() ? " ... " : "") + emptyList;
    return rc;
}

ReturnCode Librarian::flushTempProducts() {
    std::list<std::string> temporary;
    _find("ProductV2", {{"qz_temp", "1"}}, temporary, "qz_uid");
    for (const std::string& uid : temporary) {
        remove("ProductV2", uid);
    }
    return ok();
}

}  // namespace QZInternal
