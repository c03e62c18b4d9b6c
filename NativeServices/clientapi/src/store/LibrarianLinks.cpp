// Parent and child links between stored objects, one row of the link table each.
#include <sqlite3.h>

#include <algorithm>
#include <set>

#include "Librarian.h"
#include "Logger.h"
#include "SQLText.h"

namespace QZInternal {

// Writes the row without looking for an equal one; addLink makes that check first. Outside a batch
// it goes through a plain insert. Inside one it uses one of two kept statements, because the
// column list differs with and without a field.
ReturnCode Librarian::insertLink(DataStore& ds, const std::string& p_name, const std::string& p_id,
                                 const std::string& c_name, const std::string& c_id,
                                 const std::string& p_fieldname) {
    // A link without a field leaves its column NULL.
    const bool field = !p_fieldname.empty();
    auto text = [&]() {
        const std::string table = SQLText::quoteIdentifier(m_linkTableName);
        return field ? "insert into " + table +
                           " (c_id,c_name,p_fieldname,p_id,p_name) values (?,?,?,?,?)"
                     : "insert into " + table + " (c_id,c_name,p_id,p_name) values (?,?,?,?)";
    };
    if (!m_batchOpen) {
        return field ? ds.insert(text(), {c_id, c_name, p_fieldname, p_id, p_name})
                     : ds.insert(text(), {c_id, c_name, p_id, p_name});
    }
    // A merge makes as many links as rows: the text is made only to prepare the statement.
    std::unique_ptr<SQLiteQuery>& kept = m_batchLinkInserts[field ? 1 : 0];
    // stepKept reads the text only while the slot is empty, so a filled slot can be given an empty
    // string.
    const std::string sql = kept ? std::string() : text();
    // The binds must follow the column order of the text above: child id and name first, parent
    // name last.
    return field ? stepKept(ds, kept, sql, {&c_id, &c_name, &p_fieldname, &p_id, &p_name})
                 : stepKept(ds, kept, sql, {&c_id, &c_name, &p_id, &p_name});
}

// Runs one statement with text binds and, while a batch is open, keeps it prepared for the next
// call. The statement text is the key, so changing values belong in the binds; written into the
// text, each value would take up a place of its own.
ReturnCode Librarian::writeKept(DataStore& ds, const std::string& sql,
                                std::initializer_list<const std::string*> binds) {
    auto found = m_batchOpen ? m_batchStatements.find(sql) : m_batchStatements.end();
    // Once kBatchStatementsKept texts are held, those go on being reused and a new text falls
    // through to the plain execute below.
    if (found == m_batchStatements.end() && m_batchOpen &&
        m_batchStatements.size() < kBatchStatementsKept) {
        found = m_batchStatements.emplace(sql, nullptr).first;
    }
    if (found == m_batchStatements.end()) {
        std::list<std::string> values;
        for (const std::string* text : binds) {
            values.push_back(*text);
        }
        return ds.execute(sql, values);
    }
    ReturnCode rc = stepKept(ds, found->second, sql, binds);
    // An empty entry would otherwise count against kBatchStatementsKept without holding a
    // statement.
    if (!found->second) {
        m_batchStatements.erase(found);  // not prepared: nothing kept
    }
    return rc;
}

// Prepares the statement on first use, binds the values in placeholder order and steps it once.
// The binds are pointers to the caller's own strings, which must live through the call. When
// preparing fails, that result goes back unchanged and nothing is bound.
ReturnCode Librarian::stepKept(DataStore& ds, std::unique_ptr<SQLiteQuery>& kept,
                               const std::string& sql,
                               std::initializer_list<const std::string*> binds) {
    if (!kept) {
        ReturnCode prepared = ds.prepareKept(sql, kept);
        if (prepared.failed()) {
            return prepared;
        }
    }
    DataStore::Hold hold(ds);  // the binds touch the connection too
    int index = 0;
    int bound = SQLITE_OK;
    for (const std::string* text : binds) {
        if (bound == SQLITE_OK) {
            // SQLite numbers parameters from 1, hence the increment before use. After a failed
            // bind the rest are skipped, so bound keeps the first error.
            bound = kept->bindStatic(*text, ++index);
        }
    }
    // A failed bind is not stepped; its code takes the same error path as a failed step.
    int code = bound == SQLITE_OK ? ds.stepKept(*kept, nullptr) : bound;
    if (code == SQLITE_DONE || code == SQLITE_ROW) {
        return ReturnCode(kReturnCode_OK, std::string(), -1);
    }
    ReturnCode rc = SQLiteQuery::result(code);
    rc.m_info = bound == SQLITE_OK ? "could not step(execute) statement" : "could not bind text";
    rc.Log("Librarian", QZUtil::kLogLevel_Error);
    return rc;
}

// Adds a link unless one with the same four names and ids exists. The batch view answers if it
// knows the parent or the child, then the snapshot, then the file. The field is not compared: if
// parent 1 already links to child 2 under field "x", adding the pair under "y" returns OK and the
// stored field stays "x".
ReturnCode Librarian::addLink(const std::string& p_name, const std::string& p_id,
                              const std::string& c_name, const std::string& c_id,
                              const std::string& p_fieldname) {
    // Type and field names come back out of the link table into statements and tables. Only a
    // refused name makes a return code: a merge adds links by the hundred thousand.
    if (!SQLText::isIdentifier(p_name)) {
        return QZ_CHECK_IDENTIFIER(p_name, "link parent type");
    }
    if (!SQLText::isIdentifier(c_name)) {
        return QZ_CHECK_IDENTIFIER(c_name, "link child type");
    }
    if (!p_fieldname.empty() && !SQLText::isIdentifier(p_fieldname)) {
        return QZ_CHECK_IDENTIFIER(p_fieldname, "link field");
    }
    ScopedLock lock(this);
    BatchView* view = batch();
    BatchView::Key parent(p_name, p_id);
    BatchView::Key child(c_name, c_id);
    // A pinned key is one whose links the view knows in full. The link looked for would be listed
    // under its parent and under its child, so either one being pinned is enough.
    bool byParent = view && view->parentPinned(parent);
    bool viewed = byParent || (view && view->childPinned(child));
    if (viewed) {
        for (const BatchView::Link* link :
             byParent ? view->ofParent(parent) : view->ofChild(child)) {
            // The flags tell a stored text from another kind of value that reads the same, such as
            // the number 12 and the text "12".
            if (link->parentIsText && link->childIsText && link->parentName == p_name &&
                link->parentId == p_id && link->childName == c_name && link->childId == c_id) {
                return ReturnCode(kReturnCode_OK, std::string(), -1);
            }
        }
    }
    // Not asked once the view has answered, because the call counts as a lookup and may read the
    // whole link table.
    const LinkSnapshot* snapshot = viewed ? nullptr : linkSnapshot();
    if (snapshot) {
        for (const LinkSnapshot::Link* link : snapshot->ofParent(p_name, p_id)) {
            if ((link->textMask & LinkSnapshot::kChildName) &&
                (link->textMask & LinkSnapshot::kChildId) && snapshot->childName(*link) == c_name &&
                snapshot->childId(*link) == c_id) {
                return ReturnCode(kReturnCode_OK, std::string(), -1);
            }
        }
    }
    DataStore::DataStoreAutoTransaction ds(false);
    // The file is asked only when neither view nor snapshot could answer. A row found ends the
    // call with the read's own success code.
    if (!snapshot && !viewed) {
        std::list<std::string> existing;
        ReturnCode found =
            ds->read("SELECT id FROM " + SQLText::quoteIdentifier(m_linkTableName) +
                         " WHERE p_name = ? AND p_id = ? AND c_name = ? AND c_id = ?",
                     {p_name, p_id, c_name, c_id}, existing);
        if (!found.failed() && !existing.empty()) {
            return found;
        }
    }
    ReturnCode created = insertLink(*ds.getDataStore(), p_name, p_id, c_name, c_id, p_fieldname);
    if (view && created.failed()) {
        m_batch.reset();  // whether a row came is not known
    } else if (view) {
        // The sixth value records whether the field column holds text; without a field, insertLink
        // left it NULL.
        BatchView::Link made{c_id, c_name, p_id, p_name, p_fieldname, !p_fieldname.empty(),
                             true, true};
        // The rowid is that of the insert just made, so no other insert on this connection may
        // come between.
        view->addLink(ds->lastInsertRowid(), made);
        batchWrote();
    }
    return created;
}

// Gives the copy of the link table held in memory, or null when the caller must ask another way.
// Calls without a copy are counted, and the table is read whole once they reach m_linkWholeReadAt:
// at 100, calls 1 to 99 give null and call 100 reads. The librarian owns the copy, so the pointer
// must not be used after a later call that may drop it.
const LinkSnapshot* Librarian::linkSnapshot() {
    ScopedLock lock(this);
    DataStore::DataStoreAutoTransaction ds(false);
    // Tested on each call, before the copy is handed out, so one that no longer matches the
    // database is not used.
    if (m_linkSnapshot && !m_linkSnapshot->holds(*ds.getDataStore())) {
        dropLinkSnapshot();
    }
    if (m_linkSnapshot || m_databaseName.empty()) {
        return m_linkSnapshot.get();
    }
    // The count goes up even during a writing transaction, so a threshold reached there lets the
    // first lookup after it read the table.
    if (++m_linkLookups < m_linkWholeReadAt || ds->isWritingTransaction()) {
        return nullptr;
    }
    m_linkLookups = 0;
    m_linkSnapshot = LinkSnapshot::read(*ds.getDataStore(), m_linkTableName);
    // Failures space the attempts out: a threshold of 1000 becomes 2000, then 4000. The lower
    // bound also lifts a threshold of zero, which doubling would leave at zero.
    if (!m_linkSnapshot) {
        // Tried again only after as many lookups again, at least.
        m_linkWholeReadAt =
            std::max<unsigned long>(m_linkWholeReadAt * 2, DBTable::kWholeReadAfter);
    }
    return m_linkSnapshot.get();
}

// Drops the copy and starts the lookup count again. Without a copy the threshold stays as it is,
// including what failed reads added to it. A copy of 80,000 links sets it to 10,000 lookups,
// unless kWholeReadAfter is larger. The size has to be read before the reset.
void Librarian::dropLinkSnapshot() {
    if (m_linkSnapshot) {
        // Reading the table again pays once lookups have cost an eighth of its rows.
        m_linkWholeReadAt =
            std::max<unsigned long>(DBTable::kWholeReadAfter, m_linkSnapshot->size() / 8);
        m_linkSnapshot.reset();
    }
    m_linkLookups = 0;
}

// Returns the selected columns as one flat list, so "c_id, c_name" gives id, name, id, name. The
// select text and the condition keys enter the statement as they stand and must be fixed column
// names; only the values are bound.
std::list<std::string> Librarian::linkRows(
    const std::string& select, const std::map<std::string, std::string>& conditions) const {
    std::string where;
    std::list<std::string> binds;
    for (const auto& condition : conditions) {
        where += (where.empty() ? " WHERE " : " AND ") + condition.first + " = ?";
        // Filled in the same pass as the WHERE text, so values and placeholders agree in order.
        // The map sorts by column: p_name and p_id become "p_id = ? AND p_name = ?".
        binds.push_back(condition.second);
    }
    std::list<std::string> out;
    DataStore::DataStoreAutoTransaction ds(false);
    if (ds->read("SELECT " + select + " FROM " + SQLText::quoteIdentifier(m_linkTableName) + where,
                 binds, out)
            .failed()) {
        // Rows read before the failure are discarded, so a failed read looks like no links and
        // callers that take values in pairs do not meet half a pair.
        out.clear();
    }
    return out;
}

// An empty p_fieldname asks for the links of every field. Types are tested only after all links
// are gathered, so a later link with an unusable type takes its uid out of the answer even if an
// earlier one was usable.
std::map<std::string, std::string> Librarian::findChildren(const std::string& p_name,
                                                           const std::string& p_id,
                                                           const std::string& p_fieldname) {
    ScopedLock lock(this);
    // Child uid to child type, a later link of a uid replacing an earlier one (as the rows of
    // a lookup keyed by c_id do); then the usable types, in uid order.
    std::map<std::string, std::string> links;
    BatchView* view = batch();
    const LinkSnapshot* snapshot = nullptr;
    if (view && view->parentPinned(BatchView::Key(p_name, p_id))) {
        for (const BatchView::Link* link : view->ofParent(BatchView::Key(p_name, p_id))) {
            if (p_fieldname.empty() || (link->fieldIsText && link->field == p_fieldname)) {
                links[std::string(link->childId)] = std::string(link->childName);
            }
        }
    } else if ((snapshot = linkSnapshot()) != nullptr) {
        for (const LinkSnapshot::Link* link : snapshot->ofParent(p_name, p_id)) {
            if (p_fieldname.empty() || snapshot->fieldIs(*link, p_fieldname)) {
                links[snapshot->childId(*link)] = snapshot->childName(*link);
            }
        }
    } else {
        std::map<std::string, std::string> conditions{{"p_name", p_name}, {"p_id", p_id}};
        if (!p_fieldname.empty()) {
            conditions["p_fieldname"] = p_fieldname;
        }
        std::list<std::string> rows = linkRows("c_id, c_name", conditions);
        // Each round uses two entries: the id here, the type through the increment in the body.
        // The reference stays valid because moving a list iterator leaves the elements alone.
        for (auto row = rows.begin(); row != rows.end(); ++row) {
            const std::string& id = *row;
            links[id] = *++row;
        }
    }
    // The map itself is the answer once the unusable types are out: no copy of the others.
    for (auto link = links.begin(); link != links.end();) {
        // The step to the next entry is made here, since erasing invalidates the iterator to the
        // erased one.
        link = isUsableStoredType(link->second) ? std::next(link) : links.erase(link);
    }
    return links;
}

// Adds to what out already holds. Unlike findChildren, the first entry for a uid wins, because
// emplace does not replace. A row without c_name is tested as an empty type.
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

// Returns the parent as uid first, type second. All links naming the child are gathered and
// getParentPair picks one, so an object with several parents still gets a single answer; with no
// link of a usable type the pair stays empty.
ObjectRef Librarian::findParent(const std::string& c_name, const std::string& c_id) {
    ScopedLock lock(this);
    // Parent uid to parent type, a later link of a uid replacing an earlier one.
    RowsMap links;
    BatchView* view = batch();
    const LinkSnapshot* snapshot = nullptr;
    if (view && view->childPinned(BatchView::Key(c_name, c_id))) {
        for (const BatchView::Link* link : view->ofChild(BatchView::Key(c_name, c_id))) {
            RowMap& row = links[std::string(link->parentId)];
            row["p_id"] = std::string(link->parentId);
            row["p_name"] = std::string(link->parentName);
        }
    } else if ((snapshot = linkSnapshot()) != nullptr) {
        for (const LinkSnapshot::Link* link : snapshot->ofChild(c_name, c_id)) {
            RowMap& row = links[snapshot->parentId(*link)];
            row["p_id"] = snapshot->parentId(*link);
            row["p_name"] = snapshot->parentName(*link);
        }
    } else {
        std::list<std::string> rows =
            linkRows("p_id, p_name", {{"c_name", c_name}, {"c_id", c_id}});
        for (auto row = rows.begin(); row != rows.end(); ++row) {
            const std::string& id = *row;
            RowMap& link = links[id];
            link["p_id"] = id;
            link["p_name"] = *++row;
        }
    }
    ObjectRef parent;
    getParentPair(links, parent);
    return parent;
}

// Takes the first row that completes the pair. A row with an unusable type is passed over whole,
// so its uid is not taken either; a row lacking p_name is not passed over and can supply the uid.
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

// Returns the field of the last link between the two objects. An empty answer can mean either no
// such link or a link without a field.
std::string Librarian::getParentFieldname(const std::string& p_name, const std::string& p_id,
                                          const std::string& c_name, const std::string& c_id) {
    ScopedLock lock(this);
    // The links of the four texts share one c_id: the last one's field is the one.
    BatchView* view = batch();
    if (view && view->childPinned(BatchView::Key(c_name, c_id))) {
        std::string field;
        bool found = false;
        for (const BatchView::Link* link : view->ofChild(BatchView::Key(c_name, c_id))) {
            if (link->parentIsText && link->parentName == p_name && link->parentId == p_id) {
                field = link->field;
                found = true;
            }
        }
        return found ? field : std::string();
    }
    const LinkSnapshot* snapshot = linkSnapshot();
    if (snapshot) {
        std::string field;
        bool found = false;
        for (const LinkSnapshot::Link* link : snapshot->ofChild(c_name, c_id)) {
            if (snapshot->parentName(*link) == p_name && snapshot->parentId(*link) == p_id &&
                (link->textMask & LinkSnapshot::kParentName) &&
                (link->textMask & LinkSnapshot::kParentId)) {
                field = snapshot->field(*link);
                found = true;
            }
        }
        return found ? field : std::string();
    }
    // The last row is taken, as the loops above let a later match replace an earlier one.
    std::list<std::string> rows = linkRows(
        "p_fieldname", {{"p_name", p_name}, {"p_id", p_id}, {"c_name", c_name}, {"c_id", c_id}});
    return rows.empty() ? std::string() : rows.back();
}

// Climbs from the object through one parent at a time, as findParent chooses it, and marks each as
// modified. The object itself is marked only when a cycle leads back to it: if A and B are each
// other's parent, starting at A marks B, then A, and stops on meeting B again.
void Librarian::notifyAncestors(const std::string& type, const std::string& uid, long) {
    LibrarianAutoLockAndTransaction guard(true, false);
    std::set<ObjectRef> seen;  // a cycle of links ends the walk
    ObjectRef parent = findParent(type, uid);
    while (!parent.first.empty() && seen.insert(parent).second) {
        (*this)[parent.second][parent.first].setIsModified(true);
        parent = findParent(parent.second, parent.first);
    }
}

// Compares types, not objects. Each type gets a chain that starts with itself and climbs through
// the first parent type the link table gives, so one type can be the common parent of itself and
// another. Chains A, B, D and C, D return D, with paths A, B, D and C, D.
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
                // A failed read returns the same empty string as finding no common parent; the log
                // tells them apart. Both paths are left as they came in.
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
    // The outer loop runs over the first chain, so of several shared types the one nearest to
    // type1 is returned.
    for (auto a = chains[0].begin(); a != chains[0].end(); ++a) {
        for (auto b = chains[1].begin(); b != chains[1].end(); ++b) {
            if (*a == *b) {
                // The end of the range is exclusive, so std::next is needed to keep the common
                // type in both paths.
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
