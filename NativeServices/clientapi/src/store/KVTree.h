// One stored object with its sub-objects on its way between the store, the protobuf bridge and
// the synchronisation: a name (the object type), text attributes (the fields) and children hung
// under the field names that link them. A node owns its maps, its children and its text.
#pragma once

#include <map>
#include <ostream>
#include <string>

class KVTree {
  public:
    // Takes ownership of the attribute map, which may be null.
    KVTree(const std::string& name, std::map<std::string, std::string>* attributes);
    ~KVTree();
    KVTree(const KVTree&) = delete;
    KVTree& operator=(const KVTree&) = delete;

    // Adds after the children already under the key and takes ownership of the child.
    void addChild(const std::string& key, KVTree* child);
    // Deletes every child under exactly that key; returns how many.
    unsigned removeChild(const std::string& key);

    // The indented line form, the node's own lines indented by depth tabs.
    int serializeToOstream(std::ostream& out, int depth);
    // The one-line XML-like form. Nothing is escaped.
    std::string Dump();
    void serializeToString(std::string& out);

    std::map<std::string, std::string>* m_attributes;
    std::multimap<std::string, KVTree*>* m_children;
    std::string* m_text;
    std::string m_name;
};
