// The guide of a book's package file: each reference's type (a "start" or "beginreading" one as
// "text") to its href behind the package's folder.
#pragma once

#include <map>
#include <string>

#include "VeskU_XMLParser.h"

class OpfXMLParser : public VeskU_XMLParser {
  public:
    OpfXMLParser(const std::string& basePath, std::map<std::string, std::string>* guide)
        : VeskU_XMLParser(true), m_basePath(basePath), m_guide(guide) {}

    void startElementSAX(const unsigned char* name, const unsigned char** atts) override;
    void endElementSAX(const unsigned char* name) override { popXPath(name); }

  private:
    std::string m_basePath;
    std::map<std::string, std::string>* m_guide;
};
