// Check and decision: the parent, its version and update identifier, the update site's list, the
// decision and the window; the user's choices.
#include "FarrowAppDelegate.h"

#include <errno.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <cctype>
#include <climits>
#include <fstream>

#include "Bundle.h"
#include "FarrowSupport.h"
#include "HTTPDownload.h"
#include "HttpsFetch.h"
#include "QzRedirect.h"
#include "ServiceSettings.h"
#include "XmlSafety.h"

namespace Farrow {

using QZPlatform::PlistValue;
using QzRedirect::AppLog;

namespace {

// Each path goes with the text that stands in the attribute while it has not been filled in.
// configAttribute() treats a value equal to that text as no value.
const char kUpdateIdPath[] = "/appSettings/app/updateId/@value";
const char kUpdateIdPlaceholder[] = "__UPDATE_ID__";
const char kRevIdPath[] = "/appSettings/app/revId/@value";
const char kRevIdPlaceholder[] = "__REV_ID__";
// The reader's configuration file is small; a larger one is not read.
const size_t kMaxConfigBytes = 4u << 20;

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char can hold for bytes above 127.
std::string lowerCase(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// Text of blanks only has no first character to keep and gives "". For "  ok\n" the kept span runs
// from 2 to 3, so substr(2, 2) returns "ok".
std::string trimmed(const std::string& text) {
    size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string::npos) {
        return std::string();
    }
    size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(start, end - start + 1);
}

// lstat() does not follow a symbolic link, so a link counts as existing even when its target is
// gone.
bool exists(const std::string& path) {
    struct stat st;
    return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

void freeDocument(xmlDoc* document) {
    xmlFreeDoc(document);
}

}  // namespace

// A NUL is refused because a std::string can carry one while C file calls stop at it, so the name
// checked and the name used would differ.
bool IsPlainLastComponent(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// The text is copied into the error at once, so a later strerror() call cannot change it.
FarrowError FarrowError::fromErrno(int number) {
    return FarrowError{strerror(number), number};
}

// The argument is moved into m_host, so the body reads m_host and not host. A host without a loop
// gets the main loop. If the own bundle cannot be opened, m_ownInfo keeps its default value.
FarrowAppDelegate::FarrowAppDelegate(FarrowHost host) : m_host(std::move(host)) {
    if (!m_host.loop) {
        m_host.loop = &QZPlatform::MainLoop::main();
    }
    QZPlatform::Bundle own;
    if (!m_host.ownBundlePath.empty() &&
        !QZPlatform::Bundle::open(m_host.ownBundlePath, own).failed()) {
        m_ownInfo = own.info();
    }
    _parentAppName = ownInfoString("Update App Name");
}

FarrowAppDelegate::~FarrowAppDelegate() {
    m_download.reset();  // cancels and waits for its transfer
}

std::string FarrowAppDelegate::ownInfoString(const std::string& key) const {
    return m_ownInfo.stringFor(key);
}

std::string FarrowAppDelegate::publicKeyPath() const {
    std::string path = m_host.ownBundlePath + "/Contents/Resources/UpdateKey.pem";
    return m_host.ownBundlePath.empty() || !exists(path) ? std::string() : path;
}

// Built on the first call and then kept. The authorities file has to be in ServiceSettings before
// the CURLProxy is constructed, so the order of the two steps matters.
QZClient::CURLProxy& FarrowAppDelegate::proxy() {
    if (!m_proxy) {
        // A private deployment (or a test) names the authorities its update site is signed by.
        std::string authorities = ownInfoString("Updates CA File");
        if (!authorities.empty()) {
            // A name without a leading slash is looked up in Farrow's own resources: "ca.pem"
            // becomes <own bundle>/Contents/Resources/ca.pem.
            if (authorities[0] != '/') {
                authorities = m_host.ownBundlePath + "/Contents/Resources/" + authorities;
            }
            // The current settings are read, changed in one field and written back, so the other
            // values stay as they were.
            QZClient::ServiceSettings::Values values = QZClient::ServiceSettings::Get();
            values.caFile = authorities;
            QZClient::ServiceSettings::Set(values);
        }
        m_proxy = std::make_unique<QZClient::CURLProxy>();
    }
    return *m_proxy;
}

// ---------------------------------------------------------------------------------------------
// Properties

void FarrowAppDelegate::setString(std::string& field, const char* property,
                                  const std::string& text) {
    {
        // The lock covers the comparison and the write, and ends before the window is told. The
        // getters take the same non-recursive mutex, so a window that read a property while
        // following the change would otherwise deadlock. An unchanged value returns here and the
        // window hears nothing.
        std::lock_guard<std::mutex> lock(m_properties);
        if (field == text) {
            return;
        }
        field = text;
    }
    // Passes the argument and not the field, since another thread may change the field once the
    // lock is gone.
    m_window.follow(property, text);
}

void FarrowAppDelegate::setFlag(bool& field, const char* property, bool on) {
    {
        std::lock_guard<std::mutex> lock(m_properties);
        if (field == on) {
            return;
        }
        field = on;
    }
    m_window.follow(property, on ? "YES" : "NO");
}

bool FarrowAppDelegate::isDownloading() const {
    std::lock_guard<std::mutex> lock(m_properties);
    return _isDownloading;
}
void FarrowAppDelegate::setIsDownloading(bool on) {
    setFlag(_isDownloading, "isDownloading", on);
}
bool FarrowAppDelegate::allowDownload() const {
    std::lock_guard<std::mutex> lock(m_properties);
    return _allowDownload;
}
void FarrowAppDelegate::setAllowDownload(bool on) {
    setFlag(_allowDownload, "allowDownload", on);
}
// Returned by value: the copy is made under the lock, while a reference would be read after the
// lock had ended.
std::string FarrowAppDelegate::downloadMessage() const {
    std::lock_guard<std::mutex> lock(m_properties);
    return _downloadMessage;
}
void FarrowAppDelegate::setDownloadMessage(const std::string& text) {
    setString(_downloadMessage, "downloadMessage", text);
}
std::string FarrowAppDelegate::downloadTitle() const {
    std::lock_guard<std::mutex> lock(m_properties);
    return _downloadTitle;
}
void FarrowAppDelegate::setDownloadTitle(const std::string& text) {
    setString(_downloadTitle, "downloadTitle", text);
}
std::string FarrowAppDelegate::cancelButtonText() const {
    std::lock_guard<std::mutex> lock(m_properties);
    return _cancelButtonText;
}
void FarrowAppDelegate::setCancelButtonText(const std::string& text) {
    setString(_cancelButtonText, "cancelButtonText", text);
}
std::string FarrowAppDelegate::okButtonText() const {
    std::lock_guard<std::mutex> lock(m_properties);
    return _okButtonText;
}
void FarrowAppDelegate::setOkButtonText(const std::string& text) {
    setString(_okButtonText, "okButtonText", text);
}
MessageColor FarrowAppDelegate::downloadMessageColor() const {
    std::lock_guard<std::mutex> lock(m_properties);
    return _downloadMessageColor;
}
void FarrowAppDelegate::setDownloadMessageColor(MessageColor color) {
    {
        std::lock_guard<std::mutex> lock(m_properties);
        if (_downloadMessageColor == color) {
            return;
        }
        _downloadMessageColor = color;
    }
    m_window.follow("downloadMessageColor", ColorName(color));
}

// Shows the message in the window and writes it to the log. The "%s" keeps a percent sign in the
// message from being read as a format.
void FarrowAppDelegate::logMessage(const std::string& message) {
    setDownloadMessage(message);
    AppLog("%s", message.c_str());
}

// With the prefix "Error downloading update package" and ENOSPC on Linux, the line reads "Error
// downloading update package: No space left on device (28)".
void FarrowAppDelegate::logError(const FarrowError& error, const std::string& prefix) {
    logMessage(prefix + ": " + error.description + " (" + std::to_string(error.code) + ")");
}

// ---------------------------------------------------------------------------------------------
// The parent and its configuration

bool FarrowAppDelegate::hasSwitch(const std::string& name) const {
    for (const std::string& element : m_host.arguments) {
        // Switch and value must stand in one element: "-restart YES" matches. "-restart" alone has
        // itself as its last piece and does not, nor does a separate "YES" after it. The switch
        // name is compared with its case.
        std::vector<std::string> pieces = SplitAtSingleSpaces(element);
        if (!pieces.empty() && pieces.front() == name && lowerCase(pieces.back()) == "yes") {
            return true;
        }
    }
    return false;
}

// The path is checked on disk at each call, so callers get "" both when there is no enclosing
// bundle and when it is gone.
std::string FarrowAppDelegate::parentBundlePath() const {
    std::string path = QzRedirect::EnclosingBundlePath(m_host.ownBundlePath);
    return exists(path) ? path : std::string();
}

std::string FarrowAppDelegate::parentInfoPath() const {
    // Without a parent there is no file to read (not one relative to the working folder).
    std::string parent = parentBundlePath();
    return parent.empty() ? std::string() : parent + "/Contents/Info.plist";
}

std::string FarrowAppDelegate::parentAppLocalizedName() const {
    QZPlatform::Bundle parent;
    std::string path = parentBundlePath();
    if (path.empty() || QZPlatform::Bundle::open(path, parent).failed()) {
        return std::string();
    }
    std::string name = parent.infoString("CFBundleDisplayName");
    return name.empty() ? parent.infoString("CFBundleName") : name;
}

std::string FarrowAppDelegate::getVersionFromParentInfoDict() const {
    return versionFromInfoDict(_parentInfoDictionary);
}

// The build may be an integer or a string in the property list. Version "4.5.1" with build 12
// gives "4.5.1fc12", which numberArrayForVersionString() later reads as 4, 5, 1, 12. Without a
// build the version stands alone.
std::string FarrowAppDelegate::versionFromInfoDict(const PlistValue& info) {
    std::string version = info.stringFor("CFBundleVersion");
    const PlistValue& build = info["Bundle build"];
    std::string number = build.kind() == PlistValue::Kind::Integer
                             ? std::to_string(build.asInteger())
                             : build.asString();
    return number.empty() ? version : version + "fc" + number;
}

std::string FarrowAppDelegate::configAttribute(const std::string& xpath,
                                               const std::string& placeholder) {
    // Only a document that parsed is kept. After a failure _configXML stays null, so the next call
    // reads the file again.
    if (!_configXML) {
        std::string path = parentBundlePath() + "/Contents/Resources/ostrand/config.xml";
        AppLog("configXMLPath:%s", path.c_str());
        std::ifstream in(path, std::ios::binary);
        std::string text;
        // Without a parent the path would start at "/Contents", so nothing is read then and the
        // empty text ends the call below.
        if (in && !parentBundlePath().empty()) {
            // One byte more than the limit is asked for, to tell a full-size file from a larger
            // one: 4194304 bytes pass, while a longer file yields 4194305 and is refused. gcount()
            // then cuts the buffer to what was really read.
            text.resize(kMaxConfigBytes + 1);
            in.read(&text[0], static_cast<std::streamsize>(text.size()));
            text.resize(static_cast<size_t>(in.gcount()));
        }
        if (text.empty() || text.size() > kMaxConfigBytes) {
            return std::string();
        }
        // Comes before the parse, because the refusal has to be in place when the parser meets an
        // entity.
        QZUtil::RefuseExternalXmlEntities();
        xmlDoc* document = nullptr;
        {
            // The collector lives for this block only, so its count has to be examined before the
            // block ends.
            QZUtil::XmlMessagesToLog toLog("Farrow");
            document =
                xmlReadMemory(text.data(), static_cast<int>(text.size()), path.c_str(), nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
            if (document && toLog.count() > 0) {
                // The parser gave up on part of it: no setting is read from a damaged file.
                xmlFreeDoc(document);
                document = nullptr;
            }
        }
        if (!document) {
            return std::string();
        }
        // The deleter is handed over here because the header only declares _xmlDoc. The shared_ptr
        // remembers it, so the header needs no libxml.
        _configXML.reset(document, &freeDocument);
    }
    if (!xmlDocGetRootElement(_configXML.get())) {
        return std::string();
    }
    std::string value;
    xmlXPathContext* context = xmlXPathNewContext(_configXML.get());
    xmlXPathObject* found =
        context ? xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(xpath.c_str()), context)
                : nullptr;
    // A path that matches nothing leaves the value empty, and of several matches only the first is
    // used. The content is libxml's allocation, so it is copied into the string and then freed.
    if (found && found->nodesetval && found->nodesetval->nodeNr > 0) {
        xmlChar* content = xmlNodeGetContent(found->nodesetval->nodeTab[0]);
        value = content ? reinterpret_cast<const char*>(content) : "";
        xmlFree(content);
        AppLog("%s:%s", xpath.c_str(), value.c_str());
    }
    xmlXPathFreeObject(found);
    xmlXPathFreeContext(context);
    // An attribute still holding "__UPDATE_ID__" gives "", which makes updateID() turn to the
    // revision identifier.
    return value == placeholder ? std::string() : value;
}

std::string FarrowAppDelegate::updateID() {
    std::string id = configAttribute(kUpdateIdPath, kUpdateIdPlaceholder);
    return id.empty() ? revID() : id;
}

std::string FarrowAppDelegate::revID() {
    return configAttribute(kRevIdPath, kRevIdPlaceholder);
}

// Both the update list's name and the package's file name are appended to this base, so a change
// here moves the two together.
std::string FarrowAppDelegate::revedDownloadBasePath() {
    std::string prefix = ownInfoString("Updates URL Prefix");
    std::string id = updateID();
    std::string suffix = ownInfoString("Updates URL Suffix");
    AppLog("revedDownloadBasePath: %s + %s + %s", prefix.c_str(), id.c_str(), suffix.c_str());
    return AppendPathComponent(AppendPathComponent(prefix, id), suffix);
}

// ---------------------------------------------------------------------------------------------
// Versions and the decision

std::vector<std::int32_t> FarrowAppDelegate::numberArrayForVersionString(
    const std::string& version) {
    // Every run of digits is a number and everything else only separates: "4.5.1fc12" gives 4, 5,
    // 1, 12. Text without digits gives an empty list.
    std::vector<std::int32_t> numbers;
    size_t at = 0;
    while (at < version.size()) {
        if (!std::isdigit(static_cast<unsigned char>(version[at]))) {
            ++at;
            continue;
        }
        // Wider than the result because a step can exceed 32 bits before it is capped: from
        // INT_MAX, one more digit 9 makes 21474836479, which long long holds.
        long long value = 0;
        while (at < version.size() && std::isdigit(static_cast<unsigned char>(version[at]))) {
            // Read as a 32-bit number: a longer run of digits stays at the largest.
            value = std::min<long long>(value * 10 + (version[at] - '0'), INT_MAX);
            ++at;
        }
        numbers.push_back(static_cast<std::int32_t>(value));
    }
    return numbers;
}

// Gives -1 when the installed version is older, 1 when it is newer and 0 otherwise. Parts compare
// as numbers, so "4.5.1fc9" is older than "4.5.1fc10", although as text it would sort after it.
int FarrowAppDelegate::compareAppCFBundleVersion(const std::string& installed,
                                                 const std::string& server) {
    std::vector<std::int32_t> a = numberArrayForVersionString(installed);
    std::vector<std::int32_t> s = numberArrayForVersionString(server);
    // A version without any number cannot be ordered. The answer 0 makes needsUpdate() offer
    // nothing, as it acts on -1 alone.
    if (a.empty() || s.empty()) {
        return 0;
    }
    for (size_t i = 0; i < a.size() && i < s.size(); ++i) {
        if (a[i] != s[i]) {
            return a[i] < s[i] ? -1 : 1;
        }
    }
    if (a.size() == s.size()) {
        return 0;
    }
    // All shared parts are equal here, so the longer version is the newer one: "4.5" is older than
    // "4.5.1", and also older than "4.5.0".
    return a.size() < s.size() ? -1 : 1;
}

// Works on the dictionaries loaded before it, so it must follow fetchVersioningDictionary(). It
// also changes state: _forcedUpdate is cleared first, so an earlier answer does not linger, and
// _latestUpdateDictionary is set for doDownload().
bool FarrowAppDelegate::needsUpdate() {
    _forcedUpdate = false;
    if (_parentInfoDictionary.kind() != PlistValue::Kind::Dict ||
        _versioningDictionary.kind() != PlistValue::Kind::Dict) {
        return false;
    }
    const PlistValue& updates = _versioningDictionary["Updates"];
    if (updates.kind() != PlistValue::Kind::Array || updates.asArray().empty()) {
        return false;
    }
    // The last entry counts as the latest whatever its version, so the order of the list matters.
    _latestUpdateDictionary = updates.asArray().back();
    std::string installed = getVersionFromParentInfoDict();
    if (compareAppCFBundleVersion(installed,
                                  _latestUpdateDictionary.stringFor("CFBundleVersion")) != -1) {
        return false;
    }
    // IsForced settles the matter before LastForcedVersion is looked at.
    if (_latestUpdateDictionary["IsForced"].asBoolean()) {
        _forcedUpdate = true;
        return true;
    }
    const PlistValue& lastForced = _latestUpdateDictionary["LastForcedVersion"];
    if (lastForced.kind() == PlistValue::Kind::String && lastForced.asString().empty()) {
        return true;
    }
    // An installed version older than the last forced one has missed a required update. With 4.5
    // offered and 4.2 last forced, an installed 4.0 must update, while 4.3 may decline.
    if (compareAppCFBundleVersion(installed, lastForced.asString()) == -1) {
        _forcedUpdate = true;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Start

void FarrowAppDelegate::applicationDidFinishLaunching() {
    // The parent's property list is read first because the restart, the choice of list and the
    // decision all draw on it. Anything but a dictionary is ignored, and needsUpdate() then
    // answers false.
    std::string infoPath = parentInfoPath();
    PlistValue info;
    if (!infoPath.empty() && !QZPlatform::ReadPropertyList(infoPath, info).failed() &&
        info.kind() == PlistValue::Kind::Dict) {
        _parentInfoDictionary = info;
    }
    _parentAppBundlePath = parentBundlePath();
    _parentBundleID = _parentInfoDictionary.stringFor("CFBundleIdentifier");
    // An updater that ended before its exchange left its unpacked bundle beside the parent.
    for (const std::string& stale : RemoveStaleStagingFolders(_parentAppBundlePath)) {
        AppLog("applicationDidFinishLaunching: removed the stale %s", stale.c_str());
    }

    // Restart mode ends here, before any fetch or window. The timer's callback holds this object's
    // address, so the delegate must still exist when it fires.
    if (hasSwitch("-restart")) {
        killReader();
        m_host.loop->oneShot(m_host.settings.restartLaunchDelay, [this] { restartParentApp(); });
        return;
    }

    _appStoreBuild = _parentInfoDictionary["AppStore build"].asBoolean();
    std::string plistName = ownInfoString(_appStoreBuild ? "AppStore Plist" : "Updates Plist");
    std::string url = AddPercentEscapes(AppendPathComponent(revedDownloadBasePath(), plistName));
    // The list has to be in place before needsUpdate() looks at it. A failed fetch does not stop
    // the launch, because the menu case still has to show something.
    fetchVersioningDictionary(url);
    bool update = needsUpdate();
    bool fromMenu = hasSwitch("-fromMenu");
    logDecision(plistName, url, update, fromMenu);

    // An update needs both dictionaries; without one the menu still gets the up-to-date window.
    if (update || fromMenu) {
        prepareWindow(update);
        m_window.show();
    } else {
        quitSelf();
    }
}

void FarrowAppDelegate::fetchVersioningDictionary(const std::string& url) {
    FetchOptions options;
    // The same setting bounds both the silence and the whole transfer, so with the default a list
    // that keeps trickling in is still given up after 60 seconds.
    options.idleSeconds = m_host.settings.transferIdleSeconds;
    options.totalSeconds = m_host.settings.transferIdleSeconds;
    std::string body;
    FetchResult fetched = HttpsFetchText(proxy(), url, options, QZPlatform::kMaxPlistBytes, body);
    if (!fetched.ok) {
        AppLog("the update list could not be fetched: %s (%d)", fetched.description.c_str(),
               fetched.code);
        // _versioningDictionary is left alone on failure, so needsUpdate() finds no dictionary,
        // and this flag lets prepareWindow() tell "unknown" from "up to date".
        m_listMissing = true;
        return;
    }
    PlistValue list;
    ReturnCode rc = QZPlatform::ParsePropertyList(body, list);
    if (rc.failed() || list.kind() != PlistValue::Kind::Dict) {
        AppLog("the update list is not a property list dictionary: %s",
               rc.failed() ? rc.GetDescriptiveError().c_str() : "another kind of value");
        m_listMissing = true;
        return;
    }
    _versioningDictionary = list;
}

// Takes the decision as an argument, since calling needsUpdate() again would rewrite _forcedUpdate
// and the latest entry.
void FarrowAppDelegate::logDecision(const std::string& plistName, const std::string& url,
                                    bool update, bool fromMenu) const {
    auto yesNo = [](bool on) { return on ? "YES" : "NO"; };
    AppLog("parentInfoPath:%s", parentInfoPath().c_str());
    AppLog("plistName:%s", plistName.c_str());
    AppLog("plistURL:%s", url.c_str());
    AppLog("_versioningDictionary:%s", DescribePropertyList(_versioningDictionary).c_str());
    AppLog("_appStoreBuild:%s", yesNo(_appStoreBuild));
    AppLog("needsUpdate:%s", yesNo(update));
    AppLog("forcedUpdate:%s", yesNo(_forcedUpdate));
    AppLog("launchedFromMenu:%s", yesNo(fromMenu));
}

// Every branch sets the same six properties, so none keeps a value from an earlier state; a new
// branch should do likewise. The order decides overlaps: an App Store build is tested before a
// forced update and so gets the Yes and No wording even when both hold.
void FarrowAppDelegate::prepareWindow(bool update) {
    std::string heading = "A New Version of " + _parentAppName + " is Available";
    if (!update && m_listMissing) {
        // Not "up to date": nobody knows.
        setDownloadTitle(parentAppLocalizedName() + "\ncould not be checked for updates");
        setDownloadMessage("The update list could not be fetched.");
        setDownloadMessageColor(MessageColor::Red);
        setOkButtonText("Download Now");
        setCancelButtonText("Cancel");
        setAllowDownload(false);
    } else if (!update) {
        setDownloadTitle(parentAppLocalizedName() + "\nis up to date");
        setDownloadMessage("");
        setDownloadMessageColor(MessageColor::White);
        setOkButtonText("Download Now");
        setCancelButtonText("Cancel");
        setAllowDownload(false);
    } else if (_appStoreBuild) {
        setDownloadTitle(heading);
        setDownloadMessage("Would you like to download this update from the App Store?");
        setDownloadMessageColor(MessageColor::White);
        setOkButtonText("Yes");
        setCancelButtonText("No");
        setAllowDownload(true);
    } else if (_forcedUpdate) {
        // The second button reads "Quit" here because notNow() stops the reader when the update is
        // forced.
        setDownloadTitle(heading);
        setDownloadMessage(
            "This is a required update and must be downloaded before you can use this "
            "application.");
        setDownloadMessageColor(MessageColor::Red);
        setOkButtonText("Download Now");
        setCancelButtonText("Quit");
        setAllowDownload(true);
    } else {
        setDownloadTitle(heading);
        setDownloadMessage("");
        setDownloadMessageColor(MessageColor::White);
        setOkButtonText("Download Now");
        setCancelButtonText("Cancel");
        setAllowDownload(true);
    }
    m_window.setTitle(_parentAppName + " Updater");
}

// ---------------------------------------------------------------------------------------------
// The user's choices

void FarrowAppDelegate::choose(const std::string& line) {
    // Blanks and case are removed first, so " OK\r\n" is taken as "ok".
    std::string choice = lowerCase(trimmed(line));
    if (!m_window.isVisible()) {
        AppLog("no window takes the choice \"%s\"", choice.c_str());
    } else if (choice == "ok") {
        // The flag is the same one that prepareWindow() clears when there is nothing to download,
        // so a typed "ok" obeys it too.
        if (allowDownload()) {
            doDownload();
        } else {
            AppLog("OK is not offered now");
        }
    } else if (choice == "cancel") {
        notNow();
    } else {
        AppLog("unknown choice \"%s\" (\"ok\" or \"cancel\")", choice.c_str());
    }
}

// Without a shown window the end of input is ignored, so it does not cut short a restart that is
// waiting for its timer.
void FarrowAppDelegate::inputEnded() {
    if (m_window.isVisible()) {
        windowWillClose();
    }
}

void FarrowAppDelegate::doDownload() {
    if (_appStoreBuild) {
        killReader();
        AppLog("doDownload: no App Store here: its updates page is not opened");
        quitSelf();
        return;
    }
    setDownloadTitle("Updating " + parentAppLocalizedName());
    std::string fileName = _latestUpdateDictionary.stringFor("Update File Name");
    std::string appName = _latestUpdateDictionary.stringFor("Update App Name");
    // Both names come from the fetched list and the file name becomes part of a local path, so
    // they are checked before use. The application needs something before its suffix: "A.app"
    // passes, ".app" does not.
    if (!IsPlainLastComponent(fileName) || !IsPlainLastComponent(appName) || appName.size() <= 4 ||
        appName.compare(appName.size() - 4, 4, ".app") != 0) {
        AppLog("doDownload: refused the package \"%s\" with the application \"%s\"",
               fileName.c_str(), appName.c_str());
        // The staging folder is passed as "" because nothing has been unpacked yet.
        installFailed("Error uncompressing update package", std::string());
        return;
    }
    std::string source = AppendPathComponent(revedDownloadBasePath(), fileName);
    std::string folder;
    if (!MakeTemporaryFolder(folder)) {
        // errno is read straight after the failed call, before another call can overwrite it. The
        // download is then allowed again, so the user can press OK once more.
        logError(FarrowError::fromErrno(errno), "Error downloading update package");
        setAllowDownload(true);
        return;
    }
    // Held in a member so that the destructor can end a transfer still running. The callback is
    // set before the start, so a transfer that finishes quickly still finds it.
    m_download = std::make_shared<HTTPDownload>(source, folder + "/" + fileName);
    m_download->whenFinishedCallbackToTarget(this, &FarrowAppDelegate::finishDownloadWithPath);
    m_download->startDownloadingURL();
}

// Declining a required update also stops the reader; declining an optional one leaves it running.
void FarrowAppDelegate::notNow() {
    if (_forcedUpdate) {
        killReader();
    }
    quitSelf();
}

void FarrowAppDelegate::windowWillClose() {
    quitSelf();
}

void FarrowAppDelegate::quitSelf() {
    if (m_quit) {
        return;
    }
    // Set before the window closes and the host is told, so a call that comes back here from
    // either returns at the check above and terminate runs once at most.
    m_quit = true;
    m_window.close();
    // The host may leave this function empty, and calling an empty std::function throws.
    if (m_host.terminate) {
        m_host.terminate();
    }
}

}  // namespace Farrow
