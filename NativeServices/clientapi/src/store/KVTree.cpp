/*
 * Builds, frees and prints a tree of named nodes. The maps stay null until needed, so each method
 * tests them first. Freeing and printing recurse through the children.
 */
#include "KVTree.h"

// The destructor deletes the map, so it must come from new and belong to no other node.
KVTree::KVTree(const std::string& name, std::map<std::string, std::string>* attributes)
    : m_attributes(attributes), m_children(nullptr), m_text(nullptr), m_name(name) {}

KVTree::~KVTree() {
    delete m_attributes;
    if (m_children) {
        for (auto& child : *m_children) {
            // Deletes the whole subtree, so a node may hang under one parent only.
            delete child.second;
        }
        delete m_children;
    }
    delete m_text;
}

void KVTree::addChild(const std::string& key, KVTree* child) {
    if (!m_children) {
        m_children = new std::multimap<std::string, KVTree*>();
    }
    // A multimap inserts an equal key after the last one already there.
    m_children->insert(std::make_pair(key, child));
}

unsigned KVTree::removeChild(const std::string& key) {
    if (!m_children) {
        return 0;
    }
    auto range = m_children->equal_range(key);
    unsigned removed = 0;
    for (auto it = range.first; it != range.second; ++it) {
        delete it->second;
        ++removed;
    }
    // Erasing frees only the map entries, so the nodes are deleted beforehand. The emptied map
    // stays.
    m_children->erase(range.first, range.second);
    return removed;
}

int KVTree::serializeToOstream(std::ostream& out, int depth) {
    // A negative depth indents like 0.
    std::string indent(depth > 0 ? static_cast<size_t>(depth) : 0, '\t');
    out << indent << "<" << m_name << "\n";
    if (m_attributes) {
        for (const auto& attribute : *m_attributes) {
            out << indent << "\t" << attribute.first << "=" << attribute.second << "\n";
        }
    }
    if (m_children) {
        for (auto& child : *m_children) {
            if (child.second) {
                child.second->serializeToOstream(out, depth + 1);
            }
        }
    }
    out << indent << "/>\n";
    return 0;
}

std::string KVTree::Dump() {
    std::string out = "<" + m_name;
    if (m_attributes) {
        for (const auto& attribute : *m_attributes) {
            out += " " + attribute.first + "=\"" + attribute.second + "\"";
        }
    }
    // An empty but existing child map still gives the long form.
    if (!m_text && !m_children) {
        return out + " />";
    }
    out += ">";
    if (m_text) {
        out += *m_text;
    }
    if (m_children) {
        for (auto& child : *m_children) {
            if (child.second) {
                // A child appears under its own m_name; its key is not printed.
                out += child.second->Dump();
            }
        }
    }
    return out + "</" + m_name + ">";
}

void KVTree::serializeToString(std::string& out) {
    out = Dump();
}
