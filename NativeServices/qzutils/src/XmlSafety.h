// Guards every libxml2 reader of the process against documents that reach outside themselves,
// and keeps libxml2 from printing.
#pragma once

#include <cstddef>
#include <string>

namespace QZUtil {

// Installs, once per process, an external-entity loader that refuses what a document refers to
// (external DTD subsets and entities) and any network address. A reader may still open its own
// document file. Also initialises libxml2. Safe to call from any thread, any number of times;
// every XML reader calls it before parsing, and parses with XML_PARSE_NONET and without
// XML_PARSE_NOENT or XML_PARSE_DTDLOAD.
void RefuseExternalXmlEntities();

// While one lives, what libxml2 would print on this thread (its generic error channel: encoder
// failures, messages of calls made without a parser) goes to the log under the subsystem at
// WARN instead of stderr, and is counted. A message that reaches the generic channel during a
// parse means the document is damaged, even when the parser's own error entry was never called
// (an input that cannot be converted from its declared encoding stops the parser silently).
// Guards nest; each restores what was installed before it.
class XmlMessagesToLog {
  public:
    explicit XmlMessagesToLog(const char* subsystem);
    ~XmlMessagesToLog();
    XmlMessagesToLog(const XmlMessagesToLog&) = delete;
    XmlMessagesToLog& operator=(const XmlMessagesToLog&) = delete;

    // Messages (lines) libxml2 gave while this guard was the innermost one.
    size_t count() const { return m_count; }

  private:
    static void receive(void* context, const char* format, ...)
        __attribute__((format(printf, 2, 3)));
    void flushLine();

    const char* m_subsystem;
    void* m_savedContext;
    void (*m_savedHandler)(void*, const char*, ...);
    XmlMessagesToLog* m_outer;
    std::string m_line;
    size_t m_count = 0;
    size_t m_logged = 0;
};

}  // namespace QZUtil
