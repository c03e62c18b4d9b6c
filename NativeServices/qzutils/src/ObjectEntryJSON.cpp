// The JSON form of an object entry. Numbers become text, and a one-element list is written as a
// single member.
#include <json/json.h>

#include <exception>
#include <iostream>
#include <memory>
#include <sstream>

#include "ObjectEntry.h"
#include "StringUtils.h"

namespace {

// The text that a JSON scalar leaves in an entry.
std::string scalarText(const Json::Value& value) {
    switch (value.type()) {
        case Json::intValue:
            return QZUtil::int_to_string(value.asLargestInt());
        case Json::uintValue:
            return std::to_string(value.asLargestUInt());
        case Json::realValue:
            return variant_double(value.asDouble()).GetString();
        case Json::stringValue:
            return value.asString();
        case Json::booleanValue:
            return value.asBool() ? "true" : "false";
        // LoadFromJSONValue takes null, arrays and objects out before it asks for scalar text, so
        // none of them gets here from that method.
        default:
            return std::string();
    }
}

// jsoncpp counts null as an empty array; treat both alike, explicitly.
bool isArrayOrNull(const Json::Value& value) {
    return value.isArray() || value.isNull();
}

}  // namespace

// Recurses through the children and returns strings for the leaves, so a number or boolean read
// from JSON comes back quoted. A list [7] held under "a" comes out as {"a":"7"}, while [7,8] comes
// out as {"a":["7","8"]}. A node with neither text nor children gives null, which the level above
// leaves out.
Json::Value ObjectEntry::GetJSONNode(bool flag) const {
    if (m_type != OBJECT_NODE) {
        return Json::Value(m_value.GetString());
    }
    Json::Value result;
    for (const auto& [name, children] : m_children) {
        if (children.size() > 1) {
            // The value starts as null and turns into an array at the first append; if every child
            // gives null, the member itself is written as null.
            Json::Value items;
            for (const ObjectEntry& child : children) {
                Json::Value item = child.GetJSONNode(flag);
                if (!item.isNull()) {
                    items.append(item);
                }
            }
            result[name] = items;
        } else if (children.size() == 1) {
            const ObjectEntry& child = children.front();
            Json::Value item = child.GetJSONNode(flag);
            if (!item.isNull()) {
                result[child.m_name] = item;
            }
        }
    }
    std::string text = m_value.GetString();
    if (!text.empty()) {
        if (m_children.empty()) {
            result = Json::Value(text);
        } else {
            // The node already has members, so its own text goes under the empty name beside them.
            result[""] = text;
        }
    }
    return result;
}

std::string ObjectEntry::GetJSON() const {
    // Compact, and non-ASCII text stays UTF-8 rather than becoming \u escapes.
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["commentStyle"] = "None";
    builder["emitUTF8"] = true;
    std::string text = Json::writeString(builder, GetJSONNode(false));
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

bool ObjectEntry::LoadFromJSON(Json::Value value) {
    return LoadFromJSONValue(value);
}

// Adds to whatever children the entry already holds; nothing is cleared first. It never sets this
// entry's own name: the caller does that.
bool ObjectEntry::LoadFromJSONValue(const Json::Value& value) {
    if (isArrayOrNull(value)) {
        for (const Json::Value& element : value) {
            ObjectEntry child;
            child.LoadFromJSONValue(element);
            if (child.m_type == OBJECT_VALUE) {
                // A scalar in a list becomes a node that has text but no children. GetJSONNode
                // still writes its text as a plain string, but an empty text then gives null, so
                // ["x",""] is written back without its second element.
                child.m_type = OBJECT_NODE;
            }
            m_children[std::string()].push_back(std::move(child));
        }
        return true;
    }
    if (value.isObject()) {
        for (const std::string& name : value.getMemberNames()) {
            const Json::Value& member = value[name];
            ObjectEntry child;
            child.LoadFromJSONValue(member);
            child.m_name = name;
            if (isArrayOrNull(member)) {
                // The list's elements take the member's name in place of the list itself.
                for (auto& [unusedName, elements] : child.m_children) {
                    // Elements are filed only as they are met, so a member that is null or an
                    // empty list creates no key and disappears from the entry.
                    for (ObjectEntry& element : elements) {
                        element.m_name = name;
                        m_children[name].push_back(std::move(element));
                    }
                }
            } else {
                m_children[name].push_back(std::move(child));
            }
        }
        m_type = OBJECT_NODE;
        return true;
    }
    m_value.Set(scalarText(value));
    m_type = OBJECT_VALUE;
    return true;
}

bool ObjectEntry::LoadFromJSONText(const std::string& text) {
    Json::Reader reader;
    Json::Value root;
    bool parsed = false;
    std::string errors;
    try {
        parsed = reader.parse(text, root, true);
        errors = reader.getFormattedErrorMessages();
    } catch (const std::exception& error) {
        // The reader throws on nesting beyond its depth limit.
        errors = std::string(error.what()) + "\n";
    }
    if (!parsed) {
        std::cout << "Failed to parse configuration\n" << errors;
        std::cout.flush();
        return false;
    }
    bool loaded = LoadFromJSONValue(root);
    // This is no XML name, so GetXML refuses an object loaded here and returns an empty text until
    // the entry is renamed.
    m_name = "<qz_json_root>";
    return loaded;
}
