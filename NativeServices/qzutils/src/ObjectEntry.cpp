/*
 * Builds, queries and prints the tree of named values. The numeric constructors turn their number
 * into text and end in the string constructor. Children are grouped by name in a sorted map, and
 * lookups go through find, so asking for an unknown name adds no key.
 */
#include "ObjectEntry.h"

#include <iostream>

#include "StringUtils.h"

ObjectEntry::ObjectEntry() : m_type(OBJECT_NODE), m_value(std::string()) {}

ObjectEntry::ObjectEntry(const std::string& text) : ObjectEntry() {
    LoadFromXML(text);
}

ObjectEntry::ObjectEntry(const std::string& name, objectType type, const std::string& value)
    : m_name(name), m_type(type), m_value(value) {}

ObjectEntry::ObjectEntry(const std::string& name, objectType type, long long value)
    : ObjectEntry(name, type, QZUtil::int_to_string(value)) {}

// The cast picks the long long constructor; without it this one would delegate to itself.
ObjectEntry::ObjectEntry(const std::string& name, objectType type, long value)
    : ObjectEntry(name, type, static_cast<long long>(value)) {}

ObjectEntry::ObjectEntry(const std::string& name, objectType type, int value)
    : ObjectEntry(name, type, static_cast<long long>(value)) {}

ObjectEntry::ObjectEntry(const std::string& name, objectType type, double value)
    : ObjectEntry(name, type, QZUtil::double_to_string(value)) {}

unsigned int ObjectEntry::GetObjectCount(const std::string& name) const {
    auto found = m_children.find(name);
    return found == m_children.end() ? 0 : static_cast<unsigned int>(found->second.size());
}

// Names come in sorted order, each once however many children share it; a name whose list was
// emptied is still listed.
std::list<std::string> ObjectEntry::GetChildNames() const {
    std::list<std::string> names;
    for (const auto& [name, children] : m_children) {
        names.push_back(name);
    }
    return names;
}

ObjectEntry ObjectEntry::GetFirstObject(const std::string& name) const {
    auto found = m_children.find(name);
    if (found == m_children.end() || found->second.empty()) {
        // An empty entry, without parsing an empty text (which would only report a failure).
        return ObjectEntry();
    }
    return found->second.front();
}

void ObjectEntry::DeleteObjects(const std::string& name) {
    m_children.erase(name);
}

void ObjectEntry::Dump(int depth) const {
    if (depth == 0) {
        std::cout << "Dumping...\n";
    }
    DumpLines(depth);
    if (depth == 0) {
        std::cout << "...dumped\n";
    }
    std::cout.flush();
}

void ObjectEntry::DumpLines(int depth) const {
    // A negative depth would turn into a huge string length, so it counts as 0. A root "a" without
    // a value, holding "b" with value 1, prints "a : " and then " b : 1".
    std::cout << std::string(depth > 0 ? depth : 0, ' ') << m_name << " : " << m_value.GetString()
              << '\n';
    for (const auto& [name, children] : m_children) {
        for (const ObjectEntry& child : children) {
            child.DumpLines(depth + 1);
        }
    }
}
