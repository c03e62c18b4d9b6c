// Guards every libxml2 reader of the process against documents that reach outside themselves.
#pragma once

namespace QZUtil {

// Installs, once per process, an external-entity loader that refuses what a document refers to
// (external DTD subsets and entities) and any network address. A reader may still open its own
// document file. Also initialises libxml2. Safe to call from any thread, any number of times;
// every XML reader calls it before parsing, and parses with XML_PARSE_NONET and without
// XML_PARSE_NOENT or XML_PARSE_DTDLOAD.
void RefuseExternalXmlEntities();

}  // namespace QZUtil
