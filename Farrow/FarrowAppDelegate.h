// Farrow, the updater of the reader application (its parent, in whose bundle Farrow lies three
// levels deep). In check mode it reads the parent's property list and configuration file,
// fetches the update site's property list, decides whether an update is available and required,
// and either quits or shows its window; OK downloads, verifies and installs the update and
// restarts the parent. In restart mode it stops the parent and starts it again.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CURLProxy.h"
#include "FarrowWindow.h"
#include "MainLoop.h"
#include "PackageUnzip.h"
#include "PropertyList.h"

struct _xmlDoc;

namespace Farrow {

class HTTPDownload;

// Waits and bounds; the defaults are the program's.
struct FarrowSettings {
    double restartLaunchDelay = 1.0;   // restart mode: stopped, then this, then started again
    double restartQuitDelay = 2.0;     // started again, then this, then quit
    double installRestartDelay = 1.0;  // "Update Complete", then this, then restarted
    double exitCheckSeconds = 1.0;     // a stopped copy is checked this often...
    double afterExitSeconds = 3.0;     // ...and waited for this long once it has ended
    double stopLimitSeconds = 30.0;    // a copy that has not ended by then fails the update
    long transferIdleSeconds = 60;
    std::uint64_t maxPackageBytes = std::uint64_t(4) << 30;
    UnzipLimits unzip;
};

// What the delegate needs of its process.
struct FarrowHost {
    std::string ownBundlePath;           // Farrow.app
    std::vector<std::string> arguments;  // every element of the argument list
    QZPlatform::MainLoop* loop = nullptr;
    std::function<void()> terminate;  // the application's normal termination
    FarrowSettings settings;
};

// An error as the message line shows it: "<prefix>: <description> (<code>)".
struct FarrowError {
    std::string description;
    int code = 0;
    static FarrowError fromErrno(int number);
};

class FarrowAppDelegate {
  public:
    explicit FarrowAppDelegate(FarrowHost host);
    ~FarrowAppDelegate();  // ends a transfer still running
    FarrowAppDelegate(const FarrowAppDelegate&) = delete;
    FarrowAppDelegate& operator=(const FarrowAppDelegate&) = delete;

    void applicationDidFinishLaunching();

    // The user's choices, and a line of standard input: "ok" or "cancel" (any case), the end of
    // the input closing the window. Only a shown window takes them.
    void doDownload();
    void notNow();
    void windowWillClose();
    void choose(const std::string& line);
    void inputEnded();

    // Check and decision.
    bool needsUpdate();
    static std::vector<std::int32_t> numberArrayForVersionString(const std::string& version);
    static int compareAppCFBundleVersion(const std::string& installed, const std::string& server);
    // An element whose first piece (split at single spaces) is the switch and whose last piece
    // is "yes" in any case.
    bool hasSwitch(const std::string& name) const;
    std::string parentBundlePath() const;
    std::string parentInfoPath() const;
    std::string parentAppLocalizedName() const;
    std::string getVersionFromParentInfoDict() const;
    // CFBundleVersion, then "fc" and the "Bundle build" when there is one: the form the update
    // list's versions take.
    static std::string versionFromInfoDict(const QZPlatform::PlistValue& info);
    std::string updateID();
    std::string revID();
    std::string revedDownloadBasePath();

    void logMessage(const std::string& message);
    void logError(const FarrowError& error, const std::string& prefix);

    // Download, installation and restart.
    void finishDownloadWithPath(const std::string& path);
    // Stops every running copy of the parent in turn; false when one did not end in time.
    bool killReader();
    bool isAppForPidRunning(pid_t pid) const;
    void sendFileAtPathToTrash(const std::string& path);
    void restartParentApp();
    void quitSelf();

    // The window's properties; each change is followed by the window.
    bool isDownloading() const;
    void setIsDownloading(bool on);
    bool allowDownload() const;
    void setAllowDownload(bool on);
    std::string downloadMessage() const;
    void setDownloadMessage(const std::string& text);
    std::string downloadTitle() const;
    void setDownloadTitle(const std::string& text);
    std::string cancelButtonText() const;
    void setCancelButtonText(const std::string& text);
    std::string okButtonText() const;
    void setOkButtonText(const std::string& text);
    MessageColor downloadMessageColor() const;
    void setDownloadMessageColor(MessageColor color);

    FarrowWindow& window() { return m_window; }
    bool forcedUpdate() const { return _forcedUpdate; }
    bool appStoreBuild() const { return _appStoreBuild; }
    bool hasQuit() const { return m_quit; }
    // The update list could not be fetched or read: nobody can tell whether an update exists.
    bool updateListMissing() const { return m_listMissing; }
    const QZPlatform::PlistValue& versioningDictionary() const { return _versioningDictionary; }
    const FarrowSettings& settings() const { return m_host.settings; }
    QZPlatform::MainLoop& loop() { return *m_host.loop; }
    QZClient::CURLProxy& proxy();
    // Farrow's own Info.plist entry.
    std::string ownInfoString(const std::string& key) const;
    // The update package's public key in Farrow's resources ("" when there is none).
    std::string publicKeyPath() const;

  private:
    void prepareWindow(bool update);
    void fetchVersioningDictionary(const std::string& url);
    void logDecision(const std::string& plistName, const std::string& url, bool update,
                     bool fromMenu) const;
    std::string configAttribute(const std::string& xpath, const std::string& placeholder);
    void installFailed(const std::string& message, const std::string& stagingFolder);
    // The unpacked bundle's own version is the offered one and newer than the installed one.
    bool isOfferedVersion(const std::string& staged, std::string& why) const;
    bool replaceParent(const std::string& staged, const std::string& oldCopy,
                       const std::string& stagingFolder);
    void setString(std::string& field, const char* property, const std::string& text);
    void setFlag(bool& field, const char* property, bool on);

    FarrowHost m_host;
    FarrowWindow m_window;
    QZPlatform::PlistValue m_ownInfo;

    // The fields of the application's delegate.
    QZPlatform::PlistValue _parentInfoDictionary;
    QZPlatform::PlistValue _versioningDictionary;
    QZPlatform::PlistValue _latestUpdateDictionary;
    std::string _parentAppBundlePath;
    std::string _parentAppName;
    std::string _parentBundleID;
    mutable std::mutex m_properties;  // the seven properties are atomic
    bool _isDownloading = false;
    std::string _downloadMessage;
    std::string _downloadTitle;
    bool _allowDownload = false;
    std::string _cancelButtonText = "Cancel";
    std::string _okButtonText = "Download Now";
    bool _forcedUpdate = false;
    bool _appStoreBuild = false;
    MessageColor _downloadMessageColor = MessageColor::White;
    std::shared_ptr<_xmlDoc> _configXML;  // loaded on first use, then kept

    std::unique_ptr<QZClient::CURLProxy> m_proxy;
    std::shared_ptr<HTTPDownload> m_download;
    bool m_quit = false;
    bool m_listMissing = false;
};

// A file or folder name that names nothing but itself: not empty, ".", "..", no "/" or NUL.
bool IsPlainLastComponent(const std::string& name);

}  // namespace Farrow
