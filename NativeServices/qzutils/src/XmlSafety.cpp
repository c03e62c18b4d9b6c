#include "XmlSafety.h"

#include <libxml/parser.h>
#include <strings.h>

#include <cstring>
#include <mutex>

#include "Logger.h"

namespace QZUtil {

namespace {

xmlExternalEntityLoader s_defaultLoader = nullptr;

bool isLocalAddress(const char* url) {
    const char* scheme = std::strstr(url, "://");
    return scheme == nullptr || strncasecmp(url, "file://", 7) == 0;
}

xmlParserInputPtr refuseReferencedResources(const char* url, const char* id,
                                            xmlParserCtxtPtr context) {
    // A context with no input yet is opening its own document; once parsing has begun, every
    // load is something the document refers to.
    bool ownDocument = context != nullptr && context->inputNr == 0;
    if (ownDocument && url != nullptr && isLocalAddress(url) && s_defaultLoader != nullptr) {
        return s_defaultLoader(url, id, context);
    }
    QZ_LOG("Client", kLogLevel_Warn, "refused to load the external XML resource %s",
           url ? url : (id ? id : "(unnamed)"));
    return nullptr;
}

}  // namespace

void RefuseExternalXmlEntities() {
    static std::once_flag s_once;
    std::call_once(s_once, [] {
        xmlInitParser();
        s_defaultLoader = xmlGetExternalEntityLoader();
        xmlSetExternalEntityLoader(refuseReferencedResources);
    });
}

}  // namespace QZUtil
