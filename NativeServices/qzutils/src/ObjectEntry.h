// A tree of named text values that reads and writes itself as JSON and as XML. Callers read and
// fill the fields directly; a child is added by appending it to the list under its name (with
// its own m_name equal to that name).
#pragma once

#include <json/forwards.h>

#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "Variant.h"

struct _xmlNode;

enum objectType : int32_t {
    // May hold children: a JSON object or an XML element, and plain values callers build.
    OBJECT_NODE = 0,
    // A leaf: a JSON scalar or an XML attribute.
    OBJECT_VALUE = 1,
    // An XML CDATA section.
    OBJECT_CDATA = 2,
};

class ObjectEntry {
  public:
    ObjectEntry();
    // Loads the text as XML when it begins with "<", as JSON otherwise; text that parses as
    // neither leaves the entry empty (the failure is written to standard output).
    explicit ObjectEntry(const std::string& text);
    ObjectEntry(const std::string& name, objectType type, const std::string& value);
    // Numbers are kept as their stored text forms (plain decimal, six significant digits).
    ObjectEntry(const std::string& name, objectType type, long long value);
    ObjectEntry(const std::string& name, objectType type, long value);
    ObjectEntry(const std::string& name, objectType type, int value);
    ObjectEntry(const std::string& name, objectType type, double value);

    unsigned int GetObjectCount(const std::string& name) const;
    std::list<std::string> GetChildNames() const;
    // A copy of the first child under the name, or an empty entry.
    ObjectEntry GetFirstObject(const std::string& name) const;
    void DeleteObjects(const std::string& name);

    // The subtree on standard output, one line an entry, indented by depth.
    void Dump(int depth) const;

    // JSON form (ObjectEntryJSON.cpp). The flag has no effect.
    Json::Value GetJSONNode(bool flag) const;
    std::string GetJSON() const;
    // Adds the value's content to this entry; always true.
    bool LoadFromJSON(Json::Value value);

    // XML form (ObjectEntryXML.cpp). Returns the element or CDATA node written under parent,
    // or null when the entry became an attribute of parent or was left out: an entry whose name
    // is no XML name is never written (a log line says so). Control characters that XML 1.0
    // cannot hold are left out of the texts.
    _xmlNode* GetXMLNode(_xmlNode* parent, bool forceElement, bool inArray) const;
    // Empty, with a log line, when any name in the tree is no XML name.
    std::string GetXML(bool withDeclaration) const;
    // Adds the node's content to this entry; always true.
    bool LoadFromXML(_xmlNode* node);
    // Parses the text as XML, or else as JSON, into this entry; false when neither parses.
    bool LoadFromXML(const std::string& text);

    std::map<std::string, std::list<ObjectEntry>> m_children;
    std::string m_name;
    objectType m_type;
    variant_string m_value;

  private:
    void DumpLines(int depth) const;
    // Loads without copying each subtree on the way down.
    bool LoadFromJSONValue(const Json::Value& value);
    bool LoadFromJSONText(const std::string& text);
};
