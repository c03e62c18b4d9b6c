// Stored objects as trees: key/value trees out of rows and into the sync cache, and the
// object-entry forms of the same conversions.
#include <algorithm>
#include <vector>

#include "Librarian.h"
#include "Logger.h"
#include "SQLText.h"
#include "TableSnapshot.h"

namespace QZInternal {

KVTree* Librarian::kvtreeFromRow(const std::string& table, const std::string& uid) {
    std::list<ObjectRef> path;
    return kvtreeFromRow(ObjectRef(uid, table), path);
}

KVTree* Librarian::kvtreeFromRow(const ObjectRef& ref, std::list<ObjectRef>& path) {
    // The row is used after its lookup: another thread's clear() between the two frees it (the
    // time service clears the cache after saving its figures).
    ScopedLock lock(this);
    const std::string& uid = ref.first;
    const std::string& table = ref.second;
    KVTree* node = new KVTree(table, new std::map<std::string, std::string>());
    node->m_children = new std::multimap<std::string, KVTree*>();
    RowMap columns;
    (*this)[table][uid].toMap(columns);
    for (const auto& column : columns) {
        if (column.first == "id") {
            continue;
        }
        (*node->m_attributes)[column.first == "qz_id_field" ? "id" : column.first] = column.second;
    }
    path.push_back(ref);
    for (const auto& child : findChildren(table, uid, "")) {
        ObjectRef childRef(child.first, child.second);
        if (onPath(path, childRef)) {
            continue;  // a cycle of links
        }
        std::string key = getParentFieldname(table, uid, child.second, child.first);
        node->addChild(key.empty() ? child.second : key, kvtreeFromRow(childRef, path));
    }
    path.pop_back();
    return node;
}

std::pair<std::string, std::string> Librarian::addRowFromNode(KVTree& node,
                                                              const std::string& parentType,
                                                              const std::string& fieldName,
                                                              const std::string& parentUid,
                                                              bool temporary) {
    return addRow(node, parentType, fieldName, parentUid, temporary, false);
}

std::pair<std::string, std::string> Librarian::addRow(KVTree& node, const std::string& parentType,
                                                      const std::string& fieldName,
                                                      const std::string& parentUid, bool temporary,
                                                      bool take) {
    std::string uid;
    if (node.m_attributes) {
        uid = (*node.m_attributes)["qz_uid"];
    }
    if (uid.empty()) {
        QZ_LOG("Librarian", QZUtil::kLogLevel_Error,
               "[Librarian] [addRowFromNode]  ERROR: object has no UID!");
        return {};
    }
    const std::string& type = node.m_name;
    // A tree from outside names tables, links and columns: only plain identifiers pass.
    if (QZ_REFUSED_IDENTIFIER(type, "tree type") ||
        (!fieldName.empty() && QZ_REFUSED_IDENTIFIER(fieldName, "tree field"))) {
        return {};
    }
    DataStore::DataStoreAutoTransaction ds(false);
    if (!parentUid.empty()) {
        // The key of a repeated text entry is its own type; such links carry no field name.
        addLink(parentType, parentUid, type, uid, fieldName == type ? std::string() : fieldName);
    }
    RowMap row;
    if (take) {
        // The node's map becomes the row: its entries move, no text is copied.
        row.swap(*node.m_attributes);
        for (auto attribute = row.begin(); attribute != row.end();) {
            auto next = std::next(attribute);
            if (QZ_REFUSED_IDENTIFIER(attribute->first, "tree attribute")) {
                row.erase(attribute);
            } else if (attribute->first == "id") {
                // Renamed; a "qz_id_field" of the node's own stands, as when copied in order.
                auto renamed = row.extract(attribute);
                renamed.key() = "qz_id_field";
                row.insert(std::move(renamed));
            }
            attribute = next;
        }
    } else {
        for (const auto& attribute : *node.m_attributes) {
            if (QZ_REFUSED_IDENTIFIER(attribute.first, "tree attribute")) {
                continue;
            }
            row[attribute.first == "id" ? "qz_id_field" : attribute.first] = attribute.second;
        }
    }
    if (node.m_text && !node.m_text->empty()) {
        row[dataElementName] = take ? std::move(*node.m_text) : *node.m_text;
    }
    if (node.m_children) {
        for (auto& child : *node.m_children) {
            if (child.second) {
                addRow(*child.second, type, child.first, uid, temporary, take);
            }
        }
    }
    row["qz_temp"] = temporary ? "1" : "0";
    DBRow& stored = (*getTableFromMap(type, m_syncTables))[uid];
    if (take) {
        stored.takeFromMap(row);
    } else {
        stored.setFromMap(row);
    }
    stored.setIsModified(true);
    return {type, uid};
}

namespace {

// Whether the text could be a number to SQLite (a column of numeric affinity would make one
// of it): made of digits, signs, points, exponents and spaces only.
bool mayBeNumber(const std::string& text) {
    return text.find_first_not_of("0123456789+-.eE \t\n\r\f\v") == std::string::npos;
}

}  // namespace

bool Librarian::holdsTree(BatchView& view, const std::string& table, const std::string& uid,
                          const KVTree& tree) {
    if (!SQLText::isIdentifier(table) || tree.m_name != table) {
        return false;
    }
    // A change pending in either cache is what the file does not hold yet.
    for (TableMap* cache : {&m_tables, &m_syncTables}) {
        auto cached = cache->find(table);
        if (cached != cache->end() && cached->second && cached->second->getRows().count(uid)) {
            return false;
        }
    }
    const StoredRecord* record = view.heldRecord(table, uid);
    if (!record) {
        return false;
    }
    // The columns storing the tree would set, as addRow makes its row and an INSERT binds it
    // (every value as text); the store's own fields and identifiers left out.
    static const std::string kNotTemporary = "0";
    std::vector<std::pair<std::string, const std::string*>> values;
    if (tree.m_attributes) {
        for (const auto& attribute : *tree.m_attributes) {
            const std::string& name = attribute.first;
            if (!SQLText::isIdentifier(name) || DBRow::isOwnField(name) || name == "qz_temp" ||
                name == "qz_id_field" || name == dataElementName) {
                return false;  // not the plain case: replaced as ever
            }
            values.emplace_back(name == "id" ? "qz_id_field" : name, &attribute.second);
        }
    }
    if (tree.m_text && !tree.m_text->empty()) {
        values.emplace_back(dataElementName, tree.m_text);
    }
    values.emplace_back("qz_temp", &kNotTemporary);
    const ReadLayout& layout = record->layout();
    // The declared types, read once a batch for a table: they tell which texts a column
    // makes numbers of.
    auto columns = m_batchColumns.find(table);
    if (columns == m_batchColumns.end()) {
        std::list<std::pair<std::string, std::string>> info;
        DataStore::DataStoreAutoTransaction ds(false);
        ds->getBasicColumnInfo(table, info);
        columns = m_batchColumns.emplace(table, DeclaredColumns(info.begin(), info.end())).first;
    }
    const DeclaredColumns& declared = columns->second;
    std::vector<bool> set(layout.names.size(), false);
    for (const auto& value : values) {
        int at = layout.find(value.first);
        if (at < 0 || set[static_cast<size_t>(at)]) {
            return false;
        }
        const size_t column = static_cast<size_t>(at);
        set[column] = true;
        auto type = declared.find(layout.names[column]);
        TableSnapshot::Column::Affinity affinity = type == declared.end()
                                                       ? TableSnapshot::Column::kNone
                                                       : TableSnapshot::affinityOf(type->second);
        bool known = type != declared.end();
        // The bound text stores the same value: a text no column makes a number of, or a
        // text where the column keeps texts, or an integer in its decimal form where the
        // column makes numbers.
        switch (record->storage(column)) {
            case StoredRecord::kText:
                if (!record->textEquals(column, *value.second) ||
                    (mayBeNumber(*value.second) &&
                     (!known || affinity == TableSnapshot::Column::kNumeric))) {
                    return false;
                }
                break;
            case StoredRecord::kInteger:
                if (!record->textEquals(column, *value.second) || !known ||
                    affinity != TableSnapshot::Column::kNumeric) {
                    return false;
                }
                break;
            default:
                return false;  // NULL, where the INSERT binds a text; a real; a blob
        }
    }
    for (size_t column = 0; column < layout.names.size(); ++column) {
        const std::string& name = layout.names[column];
        if (set[column] || name == "id" || name == "qz_uid" || name == "qz_created" ||
            name == "qz_modified") {
            continue;
        }
        if (name == "qz_deleted") {
            if (record->storage(column) == StoredRecord::kNull ||
                !record->textEquals(column, "0")) {
                return false;
            }
            continue;
        }
        if (record->storage(column) != StoredRecord::kNull) {
            return false;  // a value the new row would not have
        }
    }
    // Below it: each child tree against one stored child linked from it alone, under its
    // field, with nothing else hanging below.
    const BatchView::Key self(table, uid);
    if (!view.parentPinned(self)) {
        return false;
    }
    std::vector<const BatchView::Link*> links = view.ofParent(self);
    size_t children = 0;
    std::vector<bool> used(links.size(), false);
    if (tree.m_children) {
        for (const auto& child : *tree.m_children) {
            if (!child.second) {
                continue;
            }
            ++children;
            const std::string& type = child.second->m_name;
            const std::string field = child.first == type ? std::string() : child.first;
            bool matched = false;
            for (size_t i = 0; i < links.size() && !matched; ++i) {
                const BatchView::Link& link = *links[i];
                if (used[i] || !link.childIsText || link.childName != type ||
                    link.fieldIsText == field.empty() || (!field.empty() && link.field != field)) {
                    continue;
                }
                const std::string childUid(link.childId);
                const BatchView::Key key(type, childUid);
                if (view.childPinned(key) && view.countOfChild(key) == 1 &&
                    holdsTree(view, type, childUid, *child.second)) {
                    used[i] = matched = true;
                }
            }
            if (!matched) {
                return false;
            }
        }
    }
    return children == links.size();
}

bool Librarian::holdsTrees(const std::string& p_name, const std::string& p_id,
                           const std::vector<std::string>& stored,
                           const std::vector<std::pair<std::string, const KVTree*>>& trees,
                           const std::string& sharedTable,
                           const std::vector<std::string>& sharedUids) {
    ScopedLock lock(this);
    BatchView* view = batch();
    const BatchView::Key parent(p_name, p_id);
    if (!view || trees.empty() || stored.size() != trees.size() ||
        sharedUids.size() != trees.size() || !view->parentPinned(parent)) {
        return false;
    }
    std::vector<const BatchView::Link*> links = view->ofParent(parent);
    std::vector<bool> used(stored.size(), false);
    for (size_t i = 0; i < trees.size(); ++i) {
        const KVTree& tree = *trees[i].second;
        const std::string& type = tree.m_name;
        const std::string field = trees[i].first == type ? std::string() : trees[i].first;
        const bool shared = type == sharedTable;
        bool matched = false;
        for (size_t j = 0; j < stored.size() && !matched; ++j) {
            const std::string& uid = stored[j];
            // Met once in the walk (not reached by two paths), the uid a shared child is to
            // get, linked from the parent once, under the field.
            if (used[j] || (shared && uid != sharedUids[i]) ||
                std::count(stored.begin(), stored.end(), uid) != 1) {
                continue;
            }
            size_t mine = 0;
            bool sameField = true;
            for (const BatchView::Link* link : links) {
                if (link->childIsText && link->childName == type && link->childId == uid) {
                    ++mine;
                    sameField = link->fieldIsText != field.empty() &&
                                (field.empty() || link->field == field);
                }
            }
            const BatchView::Key child(type, uid);
            if (mine == 1 && sameField && view->childPinned(child) &&
                (shared || view->countOfChild(child) == 1) && holdsTree(*view, type, uid, tree)) {
                used[j] = matched = true;
            }
        }
        if (!matched) {
            return false;
        }
    }
    return true;
}

std::set<std::string> Librarian::loadFromNode(KVTree& node, bool temporary) {
    ScopedLock lock(this);
    addRow(node, node.m_name, "", "", temporary, false);
    return std::set<std::string>();
}

void Librarian::takeFromNode(KVTree& node, bool temporary) {
    ScopedLock lock(this);
    addRow(node, node.m_name, "", "", temporary, true);
}

ObjectEntry Librarian::nodeFromRow(const std::string& table, const std::string& uid) {
    std::list<ObjectRef> path;
    return nodeFromRow(ObjectRef(uid, table), path);
}

ObjectEntry Librarian::nodeFromRow(const ObjectRef& ref, std::list<ObjectRef>& path) {
    ScopedLock lock(this);  // as kvtreeFromRow
    const std::string& uid = ref.first;
    const std::string& table = ref.second;
    ObjectEntry node(table, OBJECT_NODE, std::string());
    RowMap columns;
    (*this)[table][uid].toMap(columns);
    for (const auto& column : columns) {
        node.m_children[column.first].push_back(
            ObjectEntry(column.first, OBJECT_VALUE, column.second));
    }
    path.push_back(ref);
    for (const auto& child : findChildren(table, uid, "")) {
        ObjectRef childRef(child.first, child.second);
        if (onPath(path, childRef)) {
            continue;  // a cycle of links
        }
        node.m_children[child.first].push_back(nodeFromRow(childRef, path));
    }
    path.pop_back();
    return node;
}

// Object entries are not stored row by row; only the key/value tree form stores.
std::pair<std::string, std::string> Librarian::addRowFromNode(ObjectEntry&, const std::string&,
                                                              const std::string&, bool) {
    return {};
}

std::set<std::string> Librarian::loadFromXML(ObjectEntry& root, bool temporary) {
    ScopedLock lock(this);
    DataStore::DataStoreAutoTransaction ds(true);
    std::set<std::string> loaded;
    for (auto& children : root.m_children) {
        for (ObjectEntry& entry : children.second) {
            if (entry.m_type != OBJECT_VALUE) {
                loaded.insert(addRowFromNode(entry, "", "", temporary).first);
            }
        }
    }
    save(m_syncTables, true);
    if (ds.commitTransaction() == kReturnCode_OK) {
        _clear(m_syncTables);
    }
    return loaded;
}

ReturnCode Librarian::deleteFromXML(ObjectEntry& root, bool force) {
    // The librarian lock comes before the data-store lock, as on every other path.
    ScopedLock lock(this);
    DataStore::DataStoreAutoTransaction ds(true);
    for (auto& type : root.m_children) {
        if (!SQLText::isIdentifier(type.first)) {
            QZ_CHECK_IDENTIFIER(type.first, "table");
            continue;
        }
        for (ObjectEntry& entry : type.second) {
            std::string where;
            for (auto& field : entry.m_children) {
                if (field.second.empty() || field.second.front().m_type != OBJECT_VALUE) {
                    continue;
                }
                std::string value;
                field.second.front().m_value.Get(value);
                where += std::string(where.empty() ? "" : " AND ") +
                         SQLText::quoteIdentifier(field.first) + " = " + SQLText::literal(value);
            }
            if (where.empty()) {
                continue;
            }
            RowsMap matches;
            ds->readAllEx(
                "SELECT qz_uid FROM " + SQLText::quoteIdentifier(type.first) + " WHERE " + where,
                matches, "qz_uid");
            if (matches.empty()) {
                continue;
            }
            const std::string uid = matches.begin()->first;
            std::list<ObjectRef> ancestors;
            _findAllParents(type.first, uid, ancestors);
            if (!force && ancestors.empty()) {
                continue;
            }
            if (force && ancestors.empty()) {
                ds->execute("DELETE FROM " + SQLText::quoteIdentifier(m_linkTableName) +
                                " WHERE c_name = ? AND c_id = ?",
                            {type.first, uid});
            }
            removeFamily(type.first, uid);
        }
    }
    ds.commitTransaction();
    _clear(m_tables);
    m_rowCount = 0;
    return ReturnCode(kReturnCode_OK, std::string(), -1);
}

}  // namespace QZInternal
