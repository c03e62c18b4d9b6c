// The view's own copy of the plug-in arguments: the container and the embed element's
// attributes, bounded, passed on unchanged to the document class.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "OmbrelPlugin.h"

namespace ombrel {

class PlugInArguments {
  public:
    // A copy of the host's arguments; nullopt with the reason in error when they break a bound
    // (too many attributes, a key or value too long, a missing key or value).
    static std::optional<PlugInArguments> copy(const OmbrelPlugInArguments& arguments,
                                               std::string& error);

    const OmbrelPlugInContainer* container() const { return m_container; }
    bool hasAttributes() const { return m_hasAttributes; }

    // The value under key among the attributes; nothing when there are no attributes.
    std::optional<std::string> webPlugInAttributeForKey(const std::string& key) const;
    // Stores value under key among the attributes; false (nothing stored) when there are none.
    bool setWebPlugInAttribute(const std::string& value, const std::string& key);

    // The C form of this copy, valid while the copy lives unchanged.
    const OmbrelPlugInArguments& view() const { return m_view; }

    PlugInArguments(const PlugInArguments& other);
    PlugInArguments& operator=(const PlugInArguments& other);

  private:
    PlugInArguments() = default;
    // A key given twice keeps its place and the later value, as a dictionary would.
    void store(const std::string& value, const std::string& key);
    void rebuildView();

    const OmbrelPlugInContainer* m_container = nullptr;
    bool m_hasAttributes = false;
    std::vector<std::pair<std::string, std::string>> m_attributes;  // in the host's order
    std::vector<OmbrelAttribute> m_cAttributes;
    OmbrelPlugInArguments m_view{};
};

}  // namespace ombrel
