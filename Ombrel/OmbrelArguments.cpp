/*
 * Turns the host's plug-in arguments into a copy that owns its strings, and offers them again in C
 * form through a view. The view holds bare pointers into those strings, so each path that fills or
 * changes the attributes ends with rebuildView. Changing m_attributes without that step would
 * leave the view dangling or out of date.
 */
#include "OmbrelArguments.h"

#include <cstring>

namespace ombrel {

std::optional<PlugInArguments> PlugInArguments::copy(const OmbrelPlugInArguments& arguments,
                                                     std::string& error) {
    PlugInArguments out;
    out.m_container = arguments.container;
    out.m_hasAttributes = arguments.hasAttributes != 0;
    if (out.m_hasAttributes) {
        // The count is checked before the array is touched, so it also bounds the loop below.
        if (arguments.attributeCount > OMBREL_MAX_ATTRIBUTES) {
            error = "too many attributes (" + std::to_string(arguments.attributeCount) + ")";
            return std::nullopt;
        }
        if (arguments.attributeCount > 0 && !arguments.attributes) {
            error = "attributes missing";
            return std::nullopt;
        }
        for (size_t i = 0; i < arguments.attributeCount; ++i) {
            const OmbrelAttribute& a = arguments.attributes[i];
            if (!a.key || !a.value) {
                error = "attribute " + std::to_string(i) + " without key or value";
                return std::nullopt;
            }
            // Reading one byte past the limit is enough to tell: a length of limit + 1 means too
            // long, and a text without a terminator is not followed further.
            size_t keyLength = strnlen(a.key, OMBREL_MAX_ATTRIBUTE_KEY + 1);
            size_t valueLength = strnlen(a.value, OMBREL_MAX_ATTRIBUTE_VALUE + 1);
            if (keyLength > OMBREL_MAX_ATTRIBUTE_KEY || valueLength > OMBREL_MAX_ATTRIBUTE_VALUE) {
                error = "attribute " + std::to_string(i) + " too long";
                return std::nullopt;
            }
            out.store(std::string(a.value, valueLength), std::string(a.key, keyLength));
        }
    }
    out.rebuildView();
    // The declared copy constructor rules out an implicit move, so this copies and gives the
    // result a view of its own strings.
    return out;
}

// Copying the view member by member would leave it pointing into the other object's strings.
PlugInArguments::PlugInArguments(const PlugInArguments& other)
    : m_container(other.m_container),
      m_hasAttributes(other.m_hasAttributes),
      m_attributes(other.m_attributes) {
    rebuildView();
}

PlugInArguments& PlugInArguments::operator=(const PlugInArguments& other) {
    if (this != &other) {
        m_container = other.m_container;
        m_hasAttributes = other.m_hasAttributes;
        m_attributes = other.m_attributes;
        rebuildView();
    }
    return *this;
}

std::optional<std::string> PlugInArguments::webPlugInAttributeForKey(const std::string& key) const {
    for (const auto& [k, v] : m_attributes) {
        if (k == key)
            return v;
    }
    return std::nullopt;
}

bool PlugInArguments::setWebPlugInAttribute(const std::string& value, const std::string& key) {
    if (!m_hasAttributes)
        return false;
    store(value, key);
    rebuildView();
    return true;
}

void PlugInArguments::store(const std::string& value, const std::string& key) {
    for (auto& [k, v] : m_attributes) {
        if (k == key) {
            v = value;
            return;
        }
    }
    m_attributes.emplace_back(key, value);
}

void PlugInArguments::rebuildView() {
    m_cAttributes.clear();
    for (const auto& [k, v] : m_attributes) m_cAttributes.push_back({k.c_str(), v.c_str()});
    m_view.container = m_container;
    // The list can be empty while hasAttributes is still 1.
    m_view.attributes = m_cAttributes.empty() ? nullptr : m_cAttributes.data();
    m_view.attributeCount = m_cAttributes.size();
    m_view.hasAttributes = m_hasAttributes ? 1 : 0;
}

}  // namespace ombrel
