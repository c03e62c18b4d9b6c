/*
 * Tracks the element path during the SAX parse and stores each guide reference in the caller's
 * map, where a later duplicate type wins.
 */
#include "VeskU_OpfXMLParser.h"

void OpfXMLParser::startElementSAX(const unsigned char* name, const unsigned char** atts) {
    pushXPath(name);
    std::map<std::string, std::string> attributes;
    if (atts)
        loadAttributes(attributes, atts);
    if (isXPath("/package/guide/reference")) {
        std::string type = attributes["type"];
        if (type == "start" || type == "beginreading")
            type = "text";
        (*m_guide)[type] = m_basePath + attributes["href"];
    }
}
