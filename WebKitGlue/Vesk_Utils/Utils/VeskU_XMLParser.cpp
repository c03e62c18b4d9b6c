#include "VeskU_XMLParser.h"

#include <libxml/parser.h>

#include <cstring>

#include "ClientAnalytics.h"
#include "Logger.h"
#include "VeskU_Files.h"
#include "VeskU_Strings.h"
#include "XmlSafety.h"

namespace {

// A file that parse() reads is no larger than this.
constexpr size_t kMaxParsedFile = 16u << 20;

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

// The classic handler: element names as written and attributes as a null-terminated array of
// pairs. Its entity entries stay empty, so no declared entity is ever kept: a reference to one
// is an error, external subsets are never read, and only the predefined entities and character
// references are replaced. libxml2 reports through the error entry, never by printing.
xmlSAXHandler makeHandler() {
    xmlSAXHandler handler;
    std::memset(&handler, 0, sizeof handler);
    handler.startElement = startElement;
    handler.endElement = endElement;
    handler.characters = characters;
    handler.error = error;
    handler.initialized = XML_SAX2_MAGIC;
    return handler;
}

// Element callbacks of such a handler are made only by a classic (SAX1) context.
xmlParserCtxtPtr makeContext(VeskU_XMLParser* parser, bool replaceEntities) {
    xmlSAXHandler handler = makeHandler();
    xmlParserCtxtPtr context = xmlCreatePushParserCtxt(&handler, parser, nullptr, 0, nullptr);
    if (context) {
        xmlCtxtUseOptions(context, XML_PARSE_NONET | XML_PARSE_SAX1 | XML_PARSE_NOWARNING);
        context->replaceEntities = replaceEntities ? 1 : 0;
    }
    return context;
}

// libxml2 keeps the declarations of an internal subset in a document of its own, which the
// context does not free.
void freeContext(xmlParserCtxtPtr context) {
    if (context->myDoc) {
        xmlFreeDoc(context->myDoc);
        context->myDoc = nullptr;
    }
    xmlFreeParserCtxt(context);
}

}  // namespace

VeskU_XMLParser::VeskU_XMLParser(bool replaceEntities) {
    QZUtil::RefuseExternalXmlEntities();
    m_parserContext = makeContext(this, replaceEntities);
}

VeskU_XMLParser::VeskU_XMLParser(std::string& fileName) : m_fileName(fileName) {
    QZUtil::RefuseExternalXmlEntities();
}

VeskU_XMLParser::~VeskU_XMLParser() {
    if (m_parserContext) {
        freeContext(m_parserContext);
    }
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
    if (slash != std::string::npos) {
        m_xpath.erase(slash);
    }
    m_characters.clear();
}

bool VeskU_XMLParser::isXPath(const char* path) {
    return VeskU_CompareStringsNoCase(m_xpath, path) == 0;
}

bool VeskU_XMLParser::parse() {
    std::string text;
    if (!VeskU_ReadFileWithin(m_fileName, kMaxParsedFile, text)) {
        QZ_LOG("GLUE", QZUtil::kLogLevel_Error, "error parsing from file");
        return false;
    }
    xmlParserCtxtPtr context = makeContext(this, true);
    if (!context) {
        QZ_LOG("GLUE", QZUtil::kLogLevel_Error, "error parsing from file");
        return false;
    }
    // The whole file, its end signalled, so that a document cut short is reported.
    pushChunk(context, text.data(), static_cast<int>(text.size()), true);
    freeContext(context);
    return true;
}

int VeskU_XMLParser::parseString(std::string& text) {
    return parseChunkFromStream(text.data(),
                                static_cast<int>(std::min<size_t>(text.size(), INT_MAX)));
}

int VeskU_XMLParser::parseChunkFromStream(const char* chunk, int size) {
    if (!m_parserContext || m_finished) {
        return -1;
    }
    return pushChunk(m_parserContext, chunk, size, false);
}

int VeskU_XMLParser::pushChunk(_xmlParserCtxt* context, const char* chunk, int size, bool last) {
    QZUtil::XmlMessagesToLog messages("GLUE");
    const int result = xmlParseChunk(context, chunk, size, last ? 1 : 0);
    // libxml2 may stop without calling the error entry: an input that cannot be converted from
    // its declared encoding halts it with only a message on its generic channel. A document it
    // stopped on is damaged whatever it reported.
    const bool stopped = result != 0 || messages.count() > 0 || context->disableSAX ||
                         (!last && context->instate == XML_PARSER_EOF);
    if (stopped && !m_bError) {
        errorEncounteredSAX("the parser stopped on a damaged document");
    }
    return result;
}

void VeskU_XMLParser::finish() {
    if (m_finished) {
        return;
    }
    m_finished = true;
    // Errors found only at the end of input (an element left open, a document cut short in a
    // tag) are reported once the end is signalled.
    if (m_parserContext && !m_bError) {
        pushChunk(m_parserContext, nullptr, 0, true);
    }
    if (!m_bError && !m_xpath.empty()) {
        errorEncounteredSAX("an element is still open at the end of the document");
    }
}

void VeskU_XMLParser::charactersFoundSAX(const unsigned char* ch, int len) {
    if (m_pCharactersTarget) {
        m_pCharactersTarget->charactersFoundSAX(ch, len);
        return;
    }
    m_characters.append(reinterpret_cast<const char*>(ch), static_cast<size_t>(len));
}

void VeskU_XMLParser::errorEncounteredSAX(const char* /*msg*/, ...) {
    // One event per document: a damaged one may raise an error at every element.
    if (!m_bError) {
        QZClient_Analytics::LogErrorAndSendAnalytics(
            "GLUE", QZUtil::kLogLevel_Error, "CLIENTAPI", "VeskU_XMLParser::errorEncounteredSAX",
            __FILE__, __LINE__, __func__, "SAX parsing error. Invalid XML.");
    }
    m_bError = true;
}

bool VeskU_XMLParser::isError() {
    finish();
    return m_bError;
}
