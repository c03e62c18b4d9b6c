#include "XmlSafety.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "Logger.h"

namespace QZUtil {

namespace {

xmlExternalEntityLoader s_defaultLoader = nullptr;

// The innermost guard of this thread; libxml2's generic channel is per thread too.
thread_local XmlMessagesToLog* t_innermost = nullptr;

// A hostile document can raise a message per byte; past these only the count goes on.
constexpr size_t kMaxLoggedLines = 20;
constexpr size_t kMaxLineBytes = 512;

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

XmlMessagesToLog::XmlMessagesToLog(const char* subsystem)
    : m_subsystem(subsystem),
      m_savedContext(xmlGenericErrorContext),
      m_savedHandler(xmlGenericError),
      m_outer(t_innermost) {
    t_innermost = this;
    xmlSetGenericErrorFunc(this, &XmlMessagesToLog::receive);
}

XmlMessagesToLog::~XmlMessagesToLog() {
    flushLine();
    if (m_count > m_logged) {
        QZ_LOG(m_subsystem, kLogLevel_Warn, "libxml2: %zu more lines left out", m_count - m_logged);
    }
    t_innermost = m_outer;
    xmlSetGenericErrorFunc(m_savedContext, m_savedHandler);
}

void XmlMessagesToLog::receive(void* /*context*/, const char* format, ...) {
    // The context given is not always ours (libxml2 hands a parser context to messages about
    // it), so the guard is the thread's innermost one.
    XmlMessagesToLog* self = t_innermost;
    if (!self || !format) {
        return;
    }
    char piece[kMaxLineBytes];
    va_list args;
    va_start(args, format);
    std::vsnprintf(piece, sizeof piece, format, args);
    va_end(args);
    // libxml2 writes one message in several pieces; a line is logged once it ends.
    for (const char* at = piece; *at; ++at) {
        if (*at == '\n') {
            self->flushLine();
        } else if (self->m_line.size() < kMaxLineBytes) {
            const unsigned char c = static_cast<unsigned char>(*at);
            self->m_line.push_back(c < 0x20 || c == 0x7f ? ' ' : *at);
        }
    }
}

void XmlMessagesToLog::flushLine() {
    size_t start = m_line.find_first_not_of(' ');
    if (start == std::string::npos) {
        m_line.clear();
        return;
    }
    ++m_count;
    if (m_logged < kMaxLoggedLines) {
        ++m_logged;
        QZ_LOG(m_subsystem, kLogLevel_Warn, "libxml2: %s", m_line.c_str() + start);
    }
    m_line.clear();
}

}  // namespace QZUtil
