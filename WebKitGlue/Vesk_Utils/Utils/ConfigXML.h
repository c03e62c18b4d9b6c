// The reader bundle's configuration files (config.xml, configs/whichBuild.xml, sourceid.xml and
// each theme's themes/<theme>/local.xml in the application HTML folder), read once per process
// into the configuration globals, and the remote copy of config.xml cached in the
// application-data folder for the host.
#pragma once

#include <map>
#include <string>

#include "VeskU_GlueGlobals.h"
#include "VeskU_XMLParser.h"

// Set once VeskU_ParseConfig has run.
extern bool g_configXMLLoaded;

// The parser of one configuration file: each element path it knows sets its global.
class ConfigXMLParser : public VeskU_XMLParser {
  public:
    explicit ConfigXMLParser(const std::string& htmlPath);

    void startElementSAX(const unsigned char* name, const unsigned char** atts) override;
    void endElementSAX(const unsigned char* name) override;
    // Only the text of "/build/skin/theme" is kept: each piece is a theme name.
    void charactersFoundSAX(const unsigned char* ch, int len) override;

    // The "mac" attribute when this is the Mac (always, here) and it is not empty, else a
    // non-empty "value"; else target stays as it was.
    static void assignSystemSpecificValue(const std::map<std::string, std::string>& attributes,
                                          std::string& target);

  private:
    std::string m_htmlPath;
};

// Reads the files once; true when at least one of them was non-empty and parsed cleanly. Every
// later call answers true at once. A damaged config.xml, whichBuild.xml or sourceid.xml is
// kept as a delayed analytics record with its text.
bool VeskU_ParseConfig();
// At most this many themes are read.
constexpr size_t kVeskU_MaxThemes = 32;

// The update site's base URL, ending in "/PResources/download/evantor2/" (a setting: https,
// a placeholder host).
std::string VeskU_GetUpdateBaseUrl();
void VeskU_SetUpdateBaseUrl(const std::string& url);
// <base><suffix/><revision/>mac/config.xml (the revision only with a suffix).
std::string VeskU_RemoteConfigUrl();
// Downloads the remote config.xml through the client's transport; only a complete XML
// document replaces the cached copy (a failed download or another body is logged and changes
// nothing). Nothing without a transport.
void VeskU_CacheRemoteConfigXML();
// The cached copy's text; empty when there is none.
std::string VeskU_RetrieveCachedConfigFileData();
