#include <libxml/parser.h>

#include <cstring>

#include "ClientAnalytics.h"
#include "Logger.h"
#include "VeskU_GlueServices.h"
#include "VeskU_XMLParser.h"
#include "XmlSafety.h"

namespace {

void startElement(void* parser, const xmlChar* name, const xmlChar** atts) {
    static_cast<VeskU_XMLParser*>(parser)->startElementSAX(name, atts);
}

void endElement(void* parser, const xmlChar* name) {
    static_cast<VeskU_XMLParser*>(parser)->endElementSAX(name);
}

void characters(void* parser, const xmlChar* ch, int len) {
    static_cast<VeskU_XMLParser*>(parser)->charactersFoundSAX(ch, len);
}

void error(void* parser, const char* msg, ...) {
    static_cast<VeskU_XMLParser*>(parser)->errorEncounteredSAX(msg);
}

// A document's own entities are never looked up: only the predefined ones (and character
// references) are replaced; any other reference is an error.
xmlEntityPtr predefinedOnly(void* /*parser*/, const xmlChar* name) {
    return xmlGetPredefinedEntity(name);
}

// The SAX1 form: names as written, attributes as a null-terminated array of pairs.
xmlSAXHandler makeHandler() {
    xmlSAXHandler handler;
    std::memset(&handler, 0, sizeof handler);
    handler.getEntity = predefinedOnly;
    handler.startElement = startElement;
    handler.endElement = endElement;
    handler.characters = characters;
    handler.error = error;
    handler.initialized = XML_SAX2_MAGIC;
    return handler;
}

void freeContext(xmlParserCtxtPtr context) {
    // libxml2 keeps a document of its own for a declared subset; the context does not free it.
    if (context->myDoc)
        xmlFreeDoc(context->myDoc);
    xmlFreeParserCtxt(context);
}

}  // namespace

VeskU_XMLParser::VeskU_XMLParser(bool replaceEntities) {
    QZUtil::RefuseExternalXmlEntities();
    xmlSAXHandler handler = makeHandler();
    m_parserContext = xmlCreatePushParserCtxt(&handler, this, nullptr, 0, nullptr);
    if (m_parserContext) {
        xmlCtxtUseOptions(m_parserContext, XML_PARSE_NONET | XML_PARSE_SAX1);
        // Without it an ampersand in an attribute arrives as "&#38;". The handler keeps no
        // entity declarations, so nothing but predefined entities and character references is
        // ever replaced.
        m_parserContext->replaceEntities = replaceEntities ? 1 : 0;
    }
}

VeskU_XMLParser::VeskU_XMLParser(std::string& fileName) : m_fileName(fileName) {
    QZUtil::RefuseExternalXmlEntities();
}

VeskU_XMLParser::~VeskU_XMLParser() {
    if (m_parserContext)
        freeContext(m_parserContext);
}

void VeskU_XMLParser::loadAttributes(std::map<std::string, std::string>& attributes,
                                     const unsigned char** atts) {
    for (size_t i = 0; atts[i]; i += 2) {
        attributes.emplace(reinterpret_cast<const char*>(atts[i]),
                           atts[i + 1] ? reinterpret_cast<const char*>(atts[i + 1]) : "");
    }
}

void VeskU_XMLParser::pushXPath(const unsigned char* name) {
    m_xpath += '/';
    m_xpath += reinterpret_cast<const char*>(name);
    m_characters.clear();
}

void VeskU_XMLParser::popXPath(const unsigned char* /*name*/) {
    const size_t slash = m_xpath.rfind('/');
    if (slash != std::string::npos)
        m_xpath.erase(slash);
    m_characters.clear();
}

bool VeskU_XMLParser::isXPath(const char* path) {
    return VeskU_CompareStringsNoCase(m_xpath, path) == 0;
}

bool VeskU_XMLParser::parse() {
    std::string text = VeskU_ReadTextFile(m_fileName);
    xmlSAXHandler handler = makeHandler();
    xmlParserCtxtPtr context = xmlCreatePushParserCtxt(&handler, this, nullptr, 0, nullptr);
    if (text.empty() || !context) {
        if (context)
            freeContext(context);
        QZ_LOG("GLUE", QZUtil::kLogLevel_Error, "error parsing from file");
        return false;
    }
    xmlCtxtUseOptions(context, XML_PARSE_NONET | XML_PARSE_SAX1);
    context->replaceEntities = 1;
    xmlParseChunk(context, text.data(), static_cast<int>(text.size()), 1);
    freeContext(context);
    return true;
}

int VeskU_XMLParser::parseString(std::string& text) {
    return parseChunkFromStream(text.data(), static_cast<int>(text.size()));
}

int VeskU_XMLParser::parseChunkFromStream(const char* chunk, int size) {
    if (!m_parserContext)
        return -1;
    return xmlParseChunk(m_parserContext, chunk, size, 0);
}

void VeskU_XMLParser::charactersFoundSAX(const unsigned char* ch, int len) {
    if (m_pCharactersTarget) {
        m_pCharactersTarget->charactersFoundSAX(ch, len);
        return;
    }
    m_characters.append(reinterpret_cast<const char*>(ch), static_cast<size_t>(len));
}

void VeskU_XMLParser::errorEncounteredSAX(const char* /*msg*/, ...) {
    // One report per document: a damaged file raises many.
    if (!m_bError) {
        QZClient_Analytics::LogErrorAndSendAnalytics(
            "GLUE", QZUtil::kLogLevel_Error, "CLIENTAPI", "VeskU_XMLParser::errorEncounteredSAX",
            __FILE__, __LINE__, __func__, "SAX parsing error. Invalid XML.");
    }
    m_bError = true;
}

bool VeskU_XMLParser::isError() {
    return m_bError;
}
