// The XML form of an object entry. A name that occurs once and holds a leaf becomes an
// attribute, a name that occurs several times becomes repeated elements, and the root is always
// an element.
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <climits>

#include "Logger.h"
#include "ObjectEntry.h"
#include "StringUtils.h"
#include "XmlSafety.h"

namespace {

const char kCDataName[] = "<cdata>";

std::string trimmed(const xmlChar* text) {
    static const xmlChar kEmpty[] = "";
    return QZUtil::Trim(text ? text : kEmpty, QZUtil::TRIM_BOTH);
}

const xmlChar* xmlText(const std::string& text) {
    return reinterpret_cast<const xmlChar*>(text.c_str());
}

// Whether the name can be an element or attribute name.
bool isXmlName(const std::string& name) {
    return name.find('\0') == std::string::npos && xmlValidateName(xmlText(name), 0) == 0;
}

// The first name in the tree that would be written as markup but is no XML name; null when
// there is none (a CDATA section's name is not written).
const std::string* firstBadName(const ObjectEntry& entry) {
    if (entry.m_type != OBJECT_CDATA && !isXmlName(entry.m_name)) {
        return &entry.m_name;
    }
    for (const auto& [name, children] : entry.m_children) {
        for (const ObjectEntry& child : children) {
            if (const std::string* bad = firstBadName(child)) {
                return bad;
            }
        }
    }
    return nullptr;
}

void refuseName(const std::string& name) {
    QZ_LOG("Client", QZUtil::kLogLevel_Error,
           "ObjectEntry::GetXML - entry name [%s] is no XML name; nothing is written",
           name.c_str());
}

// XML 1.0 cannot hold the C0 control characters other than tab, line feed and carriage
// return, not even as character references: they are left out.
std::string xmlSafeText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 || byte == '\t' || byte == '\n' || byte == '\r') {
            out += c;
        }
    }
    return out;
}

}  // namespace

_xmlNode* ObjectEntry::GetXMLNode(_xmlNode* parent, bool forceElement, bool inArray) const {
    if (parent == nullptr) {
        return nullptr;
    }
    std::string value = xmlSafeText(m_value.GetString());
    if (m_type == OBJECT_CDATA) {
        xmlNodePtr cdata =
            xmlNewCDataBlock(parent->doc, xmlText(value), static_cast<int>(value.size()));
        return xmlAddChild(parent, cdata);
    }
    if (!isXmlName(m_name)) {
        refuseName(m_name);  // a name is never written as anything but a name
        return nullptr;
    }
    if ((m_type == OBJECT_VALUE || m_children.empty()) && !forceElement && !inArray) {
        xmlSetProp(parent, xmlText(m_name), xmlText(value));
        return nullptr;
    }
    // The value is literal text: an ampersand in it is escaped, never read as an entity.
    xmlNodePtr element =
        xmlNewTextChild(parent, nullptr, xmlText(m_name), value.empty() ? nullptr : xmlText(value));
    for (const auto& [name, children] : m_children) {
        bool several = children.size() > 1;
        for (const ObjectEntry& child : children) {
            child.GetXMLNode(element, false, several);
        }
    }
    return element;
}

std::string ObjectEntry::GetXML(bool withDeclaration) const {
    if (const std::string* bad = firstBadName(*this)) {
        refuseName(*bad);
        return std::string();
    }
    QZUtil::RefuseExternalXmlEntities();
    xmlNodePtr scratch = xmlNewNode(nullptr, reinterpret_cast<const xmlChar*>("fake"));
    xmlNodePtr root = GetXMLNode(scratch, true, false);
    std::string text;
    if (root != nullptr) {
        xmlDocPtr doc = xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0"));
        xmlDocSetRootElement(doc, root);
        xmlChar* buffer = nullptr;
        int size = 0;
        xmlDocDumpFormatMemoryEnc(doc, &buffer, &size, "utf-8", 0);
        if (buffer != nullptr) {
            text.assign(reinterpret_cast<const char*>(buffer), size > 0 ? size : 0);
            xmlFree(buffer);
        }
        xmlFreeDoc(doc);
    }
    xmlFreeNode(scratch);
    if (!withDeclaration) {
        std::string::size_type lineEnd = text.find('\n');
        if (lineEnd != std::string::npos) {
            text.erase(0, lineEnd + 1);
        }
    }
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

bool ObjectEntry::LoadFromXML(_xmlNode* node) {
    if (node == nullptr) {
        return true;
    }
    if (node->type == XML_TEXT_NODE) {
        if (node->content != nullptr) {
            m_value.Set(trimmed(node->content));
        }
        return true;
    }
    if (node->type != XML_ELEMENT_NODE) {
        return true;
    }
    for (xmlNodePtr child = node->children; child != nullptr; child = child->next) {
        if (child->type == XML_TEXT_NODE) {
            // The last text wins, white space only included.
            if (child->content != nullptr) {
                m_value.Set(trimmed(child->content));
            }
        } else if (child->type == XML_ELEMENT_NODE) {
            ObjectEntry entry;
            entry.LoadFromXML(child);
            m_children[trimmed(child->name)].push_back(std::move(entry));
        } else if (child->type == XML_CDATA_SECTION_NODE) {
            m_children[kCDataName].push_back(
                ObjectEntry(kCDataName, OBJECT_CDATA, trimmed(child->content)));
        }
    }
    for (xmlAttrPtr attribute = node->properties; attribute != nullptr;
         attribute = attribute->next) {
        // The attribute's text; references to entities of the document's own type
        // declaration are not expanded.
        std::string value;
        for (xmlNodePtr part = attribute->children; part != nullptr; part = part->next) {
            if (part->type == XML_TEXT_NODE && part->content != nullptr) {
                value += reinterpret_cast<const char*>(part->content);
            }
        }
        std::string name = trimmed(attribute->name);
        m_children[name].push_back(ObjectEntry(name, OBJECT_VALUE, trimmed(xmlText(value))));
    }
    m_type = OBJECT_NODE;
    m_name = trimmed(node->name);
    return true;
}

bool ObjectEntry::LoadFromXML(const std::string& text) {
    if (!text.empty() && text[0] == '<' && text.size() <= static_cast<size_t>(INT_MAX)) {
        QZUtil::RefuseExternalXmlEntities();
        xmlDocPtr doc = nullptr;
        {
            // What recovery mends, libxml2 would otherwise print.
            QZUtil::XmlMessagesToLog toLog("Client");
            doc = xmlReadMemory(
                text.data(), static_cast<int>(text.size()), "input.xml", nullptr,
                XML_PARSE_RECOVER | XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
        }
        xmlNodePtr root = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
        if (root != nullptr) {
            bool loaded = LoadFromXML(root);
            xmlFreeDoc(doc);
            return loaded;
        }
        xmlFreeDoc(doc);
    }
    return LoadFromJSONText(text);
}
