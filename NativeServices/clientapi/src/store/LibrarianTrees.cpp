// Stored objects as trees: key/value trees out of rows and into the sync cache, and the
// object-entry forms of the same conversions.
#include "Librarian.h"
#include "Logger.h"
#include "SQLText.h"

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
