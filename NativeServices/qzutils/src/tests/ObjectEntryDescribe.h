// One-line descriptions of object-entry trees, so that a test compares a whole tree at once.
#pragma once

#include <string>

#include "ObjectEntry.h"

namespace qztest {

// name:KIND[=value][{child,child,...}] with KIND N, V or C; children by name, then in order.
inline std::string Describe(const ObjectEntry& entry) {
    static const char kKinds[] = "NVC";
    std::string text = entry.m_name + ":";
    text += entry.m_type >= 0 && entry.m_type <= 2 ? kKinds[entry.m_type] : '?';
    std::string value = entry.m_value.GetString();
    if (!value.empty()) {
        text += "=" + value;
    }
    if (!entry.m_children.empty()) {
        std::string inner;
        for (const auto& [name, children] : entry.m_children) {
            for (const ObjectEntry& child : children) {
                inner += (inner.empty() ? "" : ",") + Describe(child);
            }
        }
        text += "{" + inner + "}";
    }
    return text;
}

inline void AddChild(ObjectEntry& parent, const ObjectEntry& child) {
    parent.m_children[child.m_name].push_back(child);
}

}  // namespace qztest
