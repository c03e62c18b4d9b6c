/*
 * Fills the configuration globals from the bundle's XML files and keeps a checked copy of a remote
 * configuration on disk. While parsing, the current element path is looked up in a table whose
 * rule says how the attributes become a global's value. The files are read in a fixed order under
 * one lock, so a later file can replace what an earlier one set, and the themes come last because
 * their names come out of the other files. The remote address is built from globals that this
 * parsing fills, so the parse belongs before the download. The cached copy is handed out as text
 * and is not fed back into the globals here.
 */
#include "ConfigXML.h"

#include <atomic>
#include <mutex>
#include <sstream>
#include <vector>

#include "File.h"
#include "Logger.h"
#include "Proxy.h"
#include "RezaVadiz.h"
#include "VeskP_Paths.h"
#include "VeskP_SystemInfo.h"
#include "VeskU_Files.h"
#include "VeskU_Folders.h"
#include "VeskU_Internal.h"

bool g_configXMLLoaded = false;

namespace {

// Configuration files are a few kilobytes; a larger one is not read.
constexpr uint64_t kMaxConfigFile = 1u << 20;

std::mutex g_parseConfigLock;  // one reading of the files, whoever asks

// Guards the base URL alone, so reading or changing it never waits for a parse of the files.
std::mutex g_updateBaseUrlLock;
std::string g_strUpdateBaseUrl =
    "https://updates.tavrinmossel.invalid/PResources/download/evantor2/";

enum Rule {
    kRuleValue,       // the "value" attribute as it is
    kRuleSystem,      // assignSystemSpecificValue
    kRuleImage,       // "value" as a file in the HTML folder
    kRuleSuffix,      // "value" ending in a slash
    kRuleUnique,      // a non-empty "value" names both unique names
    kRuleLocalTitle,  // the system value while there is no title
    kRuleWindowSize,  // "value" as a decimal number
};

// One table row. kRuleWindowSize needs number and leaves text null; every other rule has text set
// and number null. kRuleUnique and kRuleLocalTitle write their globals by name, so changing text
// in those rows has no effect.
struct Key {
    std::string path;
    Rule rule;
    std::string* text;
    int32_t* number;
};

// Every key path in the order they are tried.
const std::vector<Key>& keys() {
    // Built once, on the first call. Several globals have two rows, one under /appSettings and one
    // under /build/buildSettings; whichever element is parsed later has the last word, within the
    // limits of its rule.
    static const std::vector<Key> s_keys = [] {
        std::vector<Key> k = {
            {"/appSettings/appTitle", kRuleValue, &g_strAppTitle, nullptr},
            {"/appSettings/qzEnvironmentHeaderValue", kRuleValue, &g_strQzEnvironmentHeaderValue,
             nullptr},
            {"/appSettings/reader/closeButton", kRuleImage, &g_strCloseFullScreenButtonImage,
             nullptr},
            {"/appSettings/reader/navigation/buttonLeft", kRuleImage, &g_strLeftArrorImage,
             nullptr},
            {"/appSettings/reader/navigation/buttonRight", kRuleImage, &g_strRigthtArrorImage,
             nullptr},
            {"/appSettings/reader/navigation/gapLeft", kRuleImage, &g_strScrollbarLeftSpacerImage,
             nullptr},
            {"/appSettings/reader/navigation/gapRight", kRuleImage, &g_strScrollbarRightSpacerImage,
             nullptr},
            {"/appSettings/reader/navigation/progressBackground", kRuleImage,
             &g_strScrollbarGradientBackgroundImage, nullptr},
            {"/appSettings/reader/navigation/progressForeground", kRuleImage,
             &g_strScrollbarGradientImage, nullptr},
            {"/appSettings/app/revId", kRuleValue, &g_strRevID, nullptr},
            {"/appSettings/app/updateId", kRuleValue, &g_strUpdateID, nullptr},
            {"/appSettings/updateUrlSuffix", kRuleSuffix, &g_strUpdateUrlSuffix, nullptr},
            {"/build/buildSettings/updateUrlSuffix", kRuleSuffix, &g_strUpdateUrlSuffix, nullptr},
            {"/appSettings/applicationDataFolderName", kRuleSystem, &g_strApplicationDataFolderName,
             nullptr},
            {"/build/buildSettings/applicationDataFolderName", kRuleSystem,
             &g_strApplicationDataFolderName, nullptr},
            {"/build/buildSettings/uniqueEventAndClassName", kRuleUnique,
             &g_strApplicationUniqueEventAndClassName, nullptr},
            {"/appSettings/partnerCode", kRuleSystem, &g_strPartnerCode, nullptr},
            {"/build/buildSettings/partnerCode", kRuleSystem, &g_strPartnerCode, nullptr},
            {"/appSettings/deviceName", kRuleSystem, &g_strDeviceName, nullptr},
            {"/build/buildSettings/deviceName", kRuleSystem, &g_strDeviceName, nullptr},
            {"/appSettings/sourceID", kRuleSystem, &g_strSourceID, nullptr},
            {"/build/buildSettings/sourceID", kRuleSystem, &g_strSourceID, nullptr},
            {"/build/buildSettings/userGuideFileName", kRuleValue, &g_strUserGuideFileName,
             nullptr},
        };
        // The index runs through the four names for each state, so the loop order must match the
        // layout of images: pressed/windowMinimize is 2 * 4 + 2 = 10, and 16 slots are used in
        // all.
        int button = 0;
        for (const char* state : {"active", "inactive", "pressed", "hover"}) {
            for (const char* name :
                 {"windowClose", "windowMaximize", "windowMinimize", "windowRestore"}) {
                k.push_back({std::string("/appSettings/chrome/systemButtons/") + state + "/" + name,
                             kRuleImage, &g_SystemButtonsPNGs.images[button++], nullptr});
            }
        }
        // Here the bound changes fastest, then the dimension, then the orientation:
        // landscape/width/initial lands in slot 4 + 0 + 1 = 5 of the 8. Reordering a list would
        // silently swap sizes.
        int size = 0;
        for (const char* orientation : {"portrait", "landscape"}) {
            for (const char* dimension : {"width", "height"}) {
                for (const char* bound : {"minimum", "initial"}) {
                    k.push_back({std::string("/appSettings/chrome/") + orientation + "/" +
                                     dimension + "/" + bound,
                                 kRuleWindowSize, nullptr, &g_DefaultWindowSize[size++]});
                }
            }
        }
        k.push_back({"/local/appTitle", kRuleLocalTitle, &g_strAppTitle, nullptr});
        return k;
    }();
    return s_keys;
}

// A missing attribute and an empty one both come back as an empty string, so the rules cannot tell
// them apart.
std::string attribute(const std::map<std::string, std::string>& attributes, const char* name) {
    auto found = attributes.find(name);
    return found == attributes.end() ? std::string() : found->second;
}

// A theme names one folder of "themes".
bool isThemeName(const std::string& name) {
    // The name is placed between "themes/" and "/local.xml", so it must be a single path
    // component. "dark" passes; "", "..", and "a/b" do not. An embedded null character is refused
    // because it would end the path early wherever it is used as a C string.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Whether a text is one whole XML document with a root element; it is not a configuration
// file yet, so nothing is reported from here.
class DocumentCheck : public VeskU_XMLParser {
  public:
    DocumentCheck() : VeskU_XMLParser(true) {}
    void startElementSAX(const unsigned char* name, const unsigned char**) override {
        pushXPath(name);
        m_rootSeen = true;
    }
    void endElementSAX(const unsigned char* name) override { popXPath(name); }
    void charactersFoundSAX(const unsigned char*, int) override {}
    void errorEncounteredSAX(const char*, ...) override { m_bError = true; }

    bool check(std::string& text) {
        parseString(text);
        // Text that raises no error but opens no element is refused too, through m_rootSeen. That
        // flag is not reset, so each text needs a fresh object.
        return m_parserContext && !isError() && m_rootSeen;
    }

  private:
    bool m_rootSeen = false;
};

// The writer and the reader of the cached copy both get the path here, so they cannot drift apart.
std::string cachedConfigPath() {
    return VeskP_PathAppendComponent(VeskU_GetApplicationDataFolderPath(true), strConfigFileName,
                                     true);
}

}  // namespace

ConfigXMLParser::ConfigXMLParser(const std::string& htmlPath)
    : VeskU_XMLParser(true), m_htmlPath(htmlPath) {}

void ConfigXMLParser::assignSystemSpecificValue(
    const std::map<std::string, std::string>& attributes, std::string& target) {
    std::string mac = attribute(attributes, "mac");
    std::string value = attribute(attributes, "value");
    // With mac="A" and value="B" the target becomes "A" when the system code is 1 and "B"
    // otherwise; with an empty mac it is "B" on both. Because two empty attributes change nothing,
    // a later file can omit a setting without wiping the earlier one.
    if (VeskP_WhatOsAmIRunningOn() == 1 && !mac.empty()) {
        target = mac;
    } else if (!value.empty()) {
        target = value;
    }
}

void ConfigXMLParser::startElementSAX(const unsigned char* name, const unsigned char** atts) {
    // The push comes before the lookup and before any return, so the path includes this element
    // and every start is matched by the pop in endElementSAX.
    pushXPath(name);
    std::map<std::string, std::string> attributes;
    if (atts) {
        loadAttributes(attributes, atts);
    }
    for (const Key& key : keys()) {
        if (!isXPath(key.path.c_str())) {
            continue;
        }
        const std::string value = attribute(attributes, "value");
        switch (key.rule) {
            // Unlike kRuleSystem, this assigns even when "value" is absent, which clears the
            // global.
            case kRuleValue:
                *key.text = value;
                break;
            case kRuleSystem:
                assignSystemSpecificValue(attributes, *key.text);
                break;
            case kRuleImage:
                *key.text = VeskP_PathAppendComponent(m_htmlPath, value, true);
                break;
            // "beta" becomes "beta/", while "beta/" stays as it is. The empty test must come
            // first, since back() on an empty string is undefined.
            case kRuleSuffix:
                *key.text = value.empty() || value.back() != '/' ? value + "/" : value;
                break;
            case kRuleUnique:
                if (!value.empty()) {
                    g_strApplicationUniqueEventAndClassName = value;
                    // Both names change together: "Foo" gives "Foo" and "IndexerFoo". An empty
                    // value leaves both as they were.
                    g_strApplicationIndexerUniqueEventAndClassName = "Indexer" + value;
                }
                break;
            case kRuleLocalTitle:
                // Only the first title counts: one from an earlier file keeps every theme's title
                // out, and among themes the first to supply one wins.
                if (g_strAppTitle.empty()) {
                    assignSystemSpecificValue(attributes, g_strAppTitle);
                }
                break;
            case kRuleWindowSize: {
                const char* at = value.c_str();
                // Starting from 0 gives the size a defined value even if ReadInt stores nothing.
                int number = 0;
                VeskU_Internal::ReadInt(at, number);
                *key.number = number;
                break;
            }
        }
        // Each path stands in the table once, so no later row could match this element.
        return;
    }
}

void ConfigXMLParser::endElementSAX(const unsigned char* name) {
    popXPath(name);
}

void ConfigXMLParser::charactersFoundSAX(const unsigned char* ch, int len) {
    if (len == 0 || !isXPath("/build/skin/theme")) {
        return;
    }
    // The list includes names added while themes are being read, so this bound also ends the loop
    // in VeskU_ParseConfig. With 32 names held, the next is logged and dropped.
    if (g_themes.size() >= kVeskU_MaxThemes) {
        QZ_LOG("GLUE", QZUtil::kLogLevel_Warn, "More than %zu themes: the rest are left out",
               kVeskU_MaxThemes);
        return;
    }
    // SAX text is not null-terminated, so the length has to be passed along.
    g_themes.emplace_back(reinterpret_cast<const char*>(ch), static_cast<size_t>(len));
}

bool VeskU_ParseConfig() {
    // Held for the whole reading: a second caller waits, then finds the flag set and returns
    // without touching the globals.
    std::lock_guard<std::mutex> hold(g_parseConfigLock);
    if (g_configXMLLoaded) {
        return true;
    }
    const std::string html = VeskP_GetHtmlPath();
    bool result = false;
    // Parses one file; true when it was not empty, false when it was; error: one was reported.
    auto parseFile = [&html](const std::string& relative, bool& error) {
        std::string text;
        error = false;
        // Without an HTML folder each file counts as empty, so the whole parse ends with false.
        if (html.empty()) {
            return text;
        }
        const std::string path = VeskP_PathAppendComponent(html, relative, true);
        if (!VeskU_ReadFileWithin(path, kMaxConfigFile, text)) {
            // A missing file is normal and stays quiet; the warning is for one that exists but
            // could not be read within the limit.
            if (QZUtil::File::exists(path.c_str())) {
                QZ_LOG("GLUE", QZUtil::kLogLevel_Warn,
                       "%s is not read: not a file of at most %llu bytes", relative.c_str(),
                       static_cast<unsigned long long>(kMaxConfigFile));
            }
            return std::string();
        }
        if (text.empty()) {
            return text;
        }
        // A new parser for each file starts with its own element path and error state, so a
        // damaged file does not affect the next one.
        ConfigXMLParser parser(html);
        parser.parseString(text);
        error = parser.isError();
        return text;
    };
    const char* const files[] = {"config.xml", "configs/whichBuild.xml", "sourceid.xml"};
    for (int i = 0; i < 3; ++i) {
        bool error = false;
        std::string text = parseFile(files[i], error);
        if (text.empty()) {
            continue;
        }
        // An error only keeps the file from counting as a success. Values are assigned as elements
        // open, so whatever was set before the damaged spot remains.
        if (!error) {
            result = true;
            continue;
        }
        switch (i) {
            case 0:
                VeskCC_DelayedAnalyticsWithFormat("GLUE", "VeskU_ParseConfig", __FILE__, __LINE__,
                                                  __func__,
                                                  "config.xml parsing error: %s:", text.c_str());
                break;
            case 1:
                VeskCC_DelayedAnalyticsWithFormat("GLUE", "VeskU_ParseConfig", __FILE__, __LINE__,
                                                  __func__, "whichBuild.xml parsing error: %s",
                                                  text.c_str());
                break;
            default:
                VeskCC_DelayedAnalyticsWithFormat("GLUE", "VeskU_ParseConfig", __FILE__, __LINE__,
                                                  __func__, "sourceid.xml parsing error: %s",
                                                  text.c_str());
                break;
        }
    }
    // A theme's own file may name further themes: they are read in turn, up to the bound.
    for (size_t i = 0; i < g_themes.size(); ++i) {
        // This must be a copy: parsing the theme's file can append to g_themes, and a reference
        // into it could then dangle. The index and the size check on every pass cope with that
        // growth. Repeated names are not filtered out, so a theme that names itself is read again
        // until the bound is reached.
        const std::string theme = g_themes[i];
        if (!isThemeName(theme)) {
            QZ_LOG("GLUE", QZUtil::kLogLevel_Warn, "Theme \"%s\" names no folder: left out",
                   theme.substr(0, 80).c_str());
            continue;
        }
        bool error = false;
        // A damaged theme file adds no analytics record here, unlike the three fixed files; it
        // just does not count towards the result.
        if (!parseFile("themes/" + theme + "/local.xml", error).empty() && !error) {
            result = true;
        }
    }
    // Set even when nothing could be read, so the files are not tried again and g_themes is not
    // filled a second time.
    g_configXMLLoaded = true;
    return result;
}

std::string VeskU_GetUpdateBaseUrl() {
    std::lock_guard<std::mutex> hold(g_updateBaseUrlLock);
    return g_strUpdateBaseUrl;
}

void VeskU_SetUpdateBaseUrl(const std::string& url) {
    std::lock_guard<std::mutex> hold(g_updateBaseUrlLock);
    g_strUpdateBaseUrl = url;
}

// With suffix "beta", revision "7" and system code 1, the result is the base, then "beta/7/mac/",
// then strConfigFileName. Without a suffix the revision is left out, giving the base and "mac/".
// The base is joined as it is, so it must end in a slash.
std::string VeskU_RemoteConfigUrl() {
    std::string relative;
    if (!g_strUpdateUrlSuffix.empty()) {
        relative = g_strUpdateUrlSuffix;
        if (relative.back() != '/') {
            relative += '/';
        }
    }
    if (!relative.empty()) {
        relative += g_strRevID;
        // With an empty revision, relative still ends in the suffix's slash, so no second one is
        // added.
        if (relative.back() != '/') {
            relative += '/';
        }
    }
    relative += VeskP_WhatOsAmIRunningOn() == 1 ? "mac/" : "pc/";
    return VeskU_GetUpdateBaseUrl() + relative + strConfigFileName;
}

void VeskU_CacheRemoteConfigXML() {
    QZClient::Proxy* proxy = VeskCC_GetDefaultProxy();
    if (!proxy) {
        return;
    }
    const std::string url = VeskU_RemoteConfigUrl();
    std::stringstream body;
    ReturnCode rc = proxy->getNoCache(url, std::string(), QZClient::ProxyParams(), body);
    if (rc != kReturnCode_OK) {
        QZ_LOG("GLUE", QZUtil::kLogLevel_Error, "Error downloading remote \"%s\" : %s", url.c_str(),
               rc.GetDescriptiveError().c_str());
        return;
    }
    std::string text = body.str();
    DocumentCheck check;
    // The check comes before the write, so a truncated download or a plain-text body cannot
    // replace a good copy. It tests only that the text is well-formed XML with a root, not that it
    // contains known settings.
    if (!check.check(text)) {
        QZ_LOG("GLUE", QZUtil::kLogLevel_Error,
               "Remote \"%s\" is not an XML document (%zu bytes): the cached copy stays",
               url.c_str(), text.size());
        return;
    }
    if (!VeskU_WriteTextFile(cachedConfigPath(), text)) {
        QZ_LOG("GLUE", QZUtil::kLogLevel_Error, "Could not cache remote \"%s\"", url.c_str());
    }
}

// Only reads the disk; refreshing the copy is left to VeskU_CacheRemoteConfigXML.
std::string VeskU_RetrieveCachedConfigFileData() {
    return VeskU_ReadTextFile(cachedConfigPath());
}
