// Installation and restart: the verified, unpacked application takes the parent's place in one
// exchange of names, so the parent's path always holds a whole bundle; the old one goes to the
// Trash and the parent starts again.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "Applications.h"
#include "Bundle.h"
#include "FarrowAppDelegate.h"
#include "FarrowSupport.h"
#include "HeldProcess.h"
#include "PackageSignature.h"
#include "PackageUnzip.h"
#include "QzRedirect.h"

namespace Farrow {

using QZPlatform::HeldProcess;
using QZPlatform::HoldRunningCopies;
using QzRedirect::AppLog;

namespace {

const char kUncompressError[] = "Error uncompressing update package";
const char kUpdateFailed[] = "Update Failed";

// The unpacked application: a bundle of the parent's identifier with its program in place.
bool isParentReplacement(const std::string& path, const std::string& identifier, std::string& why) {
    QZPlatform::Bundle bundle;
    ReturnCode rc = QZPlatform::Bundle::open(path, bundle);
    if (rc.failed()) {
        why = "no application bundle at " + path;
        return false;
    }
    // An empty expected identifier is refused outright; otherwise a bundle without an identifier
    // would match it.
    if (identifier.empty() || bundle.identifier() != identifier) {
        why = "the application's identifier \"" + bundle.identifier() + "\" is not \"" +
              identifier + "\"";
        return false;
    }
    struct stat st;
    std::string program = bundle.executablePath();
    // lstat() does not follow links, so a program that is a symbolic link is refused, as is one
    // its owner may not execute.
    if (program.empty() || ::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        !(st.st_mode & S_IXUSR)) {
        why = "the application has no program at Contents/bin";
        return false;
    }
    return true;
}

// Tells "this kernel or file system has no exchange" from a real failure. Only these errors lead
// replaceParent() to its two-step way; others, such as EACCES, end the installation.
bool exchangeUnsupported(int error) {
    return error == EINVAL || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP;
}

}  // namespace

// _latestUpdateDictionary must still hold the entry that was downloaded, since its CFBundleVersion
// is compared with the bundle's. On false, `why` holds the text for the log.
bool FarrowAppDelegate::isOfferedVersion(const std::string& staged, std::string& why) const {
    // The package is signed, and with it the bundle's own Info.plist: its version is the one
    // to trust. It must be the version the list offered and newer than the installed one, so
    // that neither the list nor a replayed older package can bring back an earlier release.
    QZPlatform::PlistValue info;
    if (QZPlatform::ReadPropertyList(staged + "/Contents/Info.plist", info).failed() ||
        info.kind() != QZPlatform::PlistValue::Kind::Dict) {
        why = "the application has no readable Info.plist";
        return false;
    }
    std::string version = versionFromInfoDict(info);
    std::string offered = _latestUpdateDictionary.stringFor("CFBundleVersion");
    std::string installed = getVersionFromParentInfoDict();
    std::vector<std::int32_t> numbers = numberArrayForVersionString(version);
    // The versions are compared as arrays of numbers, not as texts. One that yields no numbers is
    // refused, or two unreadable versions would count as equal.
    if (numbers.empty() || numbers != numberArrayForVersionString(offered)) {
        why =
            "the application's version \"" + version + "\" is not the offered \"" + offered + "\"";
        return false;
    }
    // Only -1, the installed version being the older, lets the package through, so the same
    // version is not installed again.
    if (compareAppCFBundleVersion(installed, version) != -1) {
        why = "the application's version \"" + version + "\" is not newer than the installed \"" +
              installed + "\"";
        return false;
    }
    return true;
}

// Common end for failures up to the version check. The staging folder may be empty when none was
// made yet: RemoveFolderTree() then does nothing.
void FarrowAppDelegate::installFailed(const std::string& message,
                                      const std::string& stagingFolder) {
    RemoveFolderTree(stagingFolder);
    setIsDownloading(false);
    logMessage(message);
    setDownloadTitle(kUpdateFailed);
}

// Takes the package at `path` and its signature at `path` + ".sig" through the whole installation:
// check the signature, unpack, check the bundle, stop the parent, exchange, restart. The parent is
// neither stopped nor moved until all the checks have passed, so an earlier failure leaves it
// running as it was.
void FarrowAppDelegate::finishDownloadWithPath(const std::string& path) {
    setIsDownloading(true);
    logMessage("Uncompressing update package");
    std::string appName = _latestUpdateDictionary.stringFor("Update App Name");
    std::string parent = _parentAppBundlePath;

    // Nothing is unpacked before the package is known to come from the maker.
    ReturnCode rc = VerifyPackageSignature(path, path + ".sig", publicKeyPath());
    if (rc.failed()) {
        AppLog("finishDownloadWithPath: %s", rc.GetInfo().c_str());
        installFailed(kUncompressError, std::string());
        return;
    }
    // appName comes from the update dictionary and is joined to the staging folder below, so it
    // has to be a plain name for the staged path to stay inside that folder.
    if (parent.empty() || !IsPlainLastComponent(appName)) {
        AppLog("finishDownloadWithPath: no parent to replace, or no application name");
        installFailed(kUncompressError, std::string());
        return;
    }
    // Beside the parent, so the exchange below stays on one file system.
    std::string staging;
    if (!MakeStagingFolderBeside(parent, staging)) {
        AppLog("finishDownloadWithPath: cannot make a folder beside %s: %s", parent.c_str(),
               strerror(errno));
        installFailed(kUncompressError, std::string());
        return;
    }
    rc = UnzipPackage(path, staging, m_host.settings.unzip);
    // The busy state ends here whether or not the unpacking worked; rc is looked at only
    // afterwards.
    setIsDownloading(false);
    std::string staged = staging + "/" + appName;
    std::string why;
    if (rc.failed()) {
        AppLog("finishDownloadWithPath: the package was refused: %s", rc.GetInfo().c_str());
        installFailed(kUncompressError, staging);
        return;
    }
    // The order matters: the second check reads Info.plist from a bundle the first has already
    // found to be the parent's kind. Both write to `why`, and the first failure stops the chain,
    // so the log names the actual cause.
    if (!isParentReplacement(staged, _parentBundleID, why) || !isOfferedVersion(staged, why)) {
        AppLog("finishDownloadWithPath: %s", why.c_str());
        installFailed(kUncompressError, staging);
        return;
    }

    logMessage("Installing update package");
    // At this point only the staging folder exists besides the untouched parent, so removing it
    // undoes everything done so far.
    if (!killReader()) {
        RemoveFolderTree(staging);
        logError(FarrowError{_parentAppName + " did not quit", ETIMEDOUT},
                 "Error stopping application");
        setDownloadTitle(kUpdateFailed);
        return;
    }
    // For a parent at "/A/X.app" this is "/A/X_tmpOld.app", in the same folder, so the old bundle
    // can get there by a plain rename.
    std::string oldCopy = PathWithoutExtension(parent) + "_tmpOld.app";
    AppLog("finishDownloadWithPath: moving app to %s", oldCopy.c_str());
    if (!replaceParent(staged, oldCopy, staging)) {
        return;
    }
    // The new bundle is already in place, so a failure here is only logged. A copy left behind is
    // cleared by replaceParent() at the next installation.
    sendFileAtPathToTrash(oldCopy);
    logMessage("Restarting " + parentAppLocalizedName());
    setDownloadTitle("Update Complete");
    m_host.loop->oneShot(m_host.settings.installRestartDelay, [this] { restartParentApp(); });
}

// Returns true once the parent's path holds the new bundle. On false it has already removed the
// staging folder, logged the error and set the title, so the caller just returns.
bool FarrowAppDelegate::replaceParent(const std::string& staged, const std::string& oldCopy,
                                      const std::string& stagingFolder) {
    const std::string& parent = _parentAppBundlePath;
    struct stat st;
    // The name must be free, because rename() cannot put a folder over one that is not empty.
    // lstat() also notices a dangling link of that name.
    if (::lstat(oldCopy.c_str(), &st) == 0) {
        // Left by an earlier attempt.
        std::string trashed;
        ReturnCode rc = QZPlatform::MoveToTrash(oldCopy, &trashed);
        if (rc.failed()) {
            RemoveFolderTree(stagingFolder);
            logError(FarrowError{rc.GetInfo(), static_cast<int>(rc.GetExtendedCode())},
                     "Error removing application");
            setDownloadTitle(kUpdateFailed);
            return false;
        }
        AppLog("finishDownloadWithPath: an old copy went to the Trash as %s", trashed.c_str());
    }
    AppLog("finishDownloadWithPath: moving update from %s", staged.c_str());
    // Both names must exist and lie on one file system. The kernel swaps them in a single step, so
    // no moment passes in which the parent's path is empty.
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, parent.c_str(), RENAME_EXCHANGE) == 0) {
        // The staged name now holds the old bundle.
        if (::rename(staged.c_str(), oldCopy.c_str()) != 0) {
            AppLog("finishDownloadWithPath: the old bundle stays at %s: %s", staged.c_str(),
                   strerror(errno));
            // The old bundle is still inside the staging folder here, and the removal below would
            // delete it with the folder. It has to reach the Trash first; if it cannot, the
            // staging folder is left standing.
            if (QZPlatform::MoveToTrash(staged).failed()) {
                return true;  // the old bundle is kept where it is rather than lost
            }
        }
        RemoveFolderTree(stagingFolder);
        return true;
    }
    // Saved at once, since the clean-up and logging calls below may change errno.
    int error = errno;
    if (!exchangeUnsupported(error)) {
        RemoveFolderTree(stagingFolder);
        logError(FarrowError::fromErrno(error), "Error replacing application");
        setDownloadTitle(kUpdateFailed);
        return false;
    }
    // This file system cannot exchange names: two moves, the first undone if the second fails.
    AppLog("finishDownloadWithPath: no exchange here (%s): moving in two steps", strerror(error));
    // After this move the parent's path names nothing until the second one succeeds. A failure
    // here has changed nothing but the staging folder.
    if (::rename(parent.c_str(), oldCopy.c_str()) != 0) {
        error = errno;
        RemoveFolderTree(stagingFolder);
        logError(FarrowError::fromErrno(error), "Error removing application");
        setDownloadTitle(kUpdateFailed);
        return false;
    }
    // The error is saved before the undoing rename, which could overwrite errno, so the log gives
    // the cause of the failed move.
    if (::rename(staged.c_str(), parent.c_str()) != 0) {
        error = errno;
        ::rename(oldCopy.c_str(), parent.c_str());
        RemoveFolderTree(stagingFolder);
        logError(FarrowError::fromErrno(error), "Error replacing application");
        setDownloadTitle(kUpdateFailed);
        return false;
    }
    RemoveFolderTree(stagingFolder);
    return true;
}

// Asks the running copies of the parent to quit, one after the other, and blocks the calling
// thread while it waits. False means a copy that was asked is still running after
// stopLimitSeconds; the limit counts anew for each copy, and the copies after that one are not
// asked.
bool FarrowAppDelegate::killReader() {
    if (_parentBundleID.empty()) {
        return true;  // no parent known: nothing of it runs
    }
    const FarrowSettings& settings = m_host.settings;
    for (const HeldProcess& copy : HoldRunningCopies(_parentBundleID)) {
        AppLog("killReader: asking %d to quit", static_cast<int>(copy.pid()));
        if (!copy.askToQuit()) {
            AppLog("killReader: %d refused", static_cast<int>(copy.pid()));
            continue;
        }
        double waited = 0;
        bool ended = !copy.running();
        while (!ended && waited < settings.stopLimitSeconds) {
            // The last step is shortened to fit the limit: with checks every 0.5 seconds and a
            // limit of 1.25, the steps are 0.5, 0.5 and 0.25.
            double step = std::min(settings.exitCheckSeconds, settings.stopLimitSeconds - waited);
            ended = copy.waitForEnd(step);
            waited += step;
        }
        if (!ended) {
            AppLog("killReader: %d did not quit within %g seconds", static_cast<int>(copy.pid()),
                   settings.stopLimitSeconds);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(settings.afterExitSeconds));
    }
    return true;
}

// A live pid is not enough, because the system reuses the numbers: it must also be listed among
// the running copies of the parent's bundle.
bool FarrowAppDelegate::isAppForPidRunning(pid_t pid) const {
    if (_parentBundleID.empty() || !QZPlatform::IsProcessRunning(pid)) {
        return false;
    }
    for (const QZPlatform::RunningApplication& app :
         QZPlatform::RunningApplications(_parentBundleID)) {
        if (app.pid == pid) {
            return true;
        }
    }
    return false;
}

void FarrowAppDelegate::sendFileAtPathToTrash(const std::string& path) {
    ReturnCode rc = QZPlatform::MoveToTrash(path);
    if (rc.failed()) {
        AppLog("sendFileAtPathToTrash: %s", rc.GetDescriptiveError().c_str());
    }
}

// Starts the parent unless none is known or a copy still runs, in which case a second one would
// appear beside it.
void FarrowAppDelegate::restartParentApp() {
    if (_parentAppBundlePath.empty()) {
        AppLog("restartParentApp: no parent to start");
    } else if (!_parentBundleID.empty() && !HoldRunningCopies(_parentBundleID).empty()) {
        AppLog("restartParentApp: %s still runs: not started again", _parentBundleID.c_str());
    } else {
        ReturnCode rc = QZPlatform::LaunchApplication(_parentAppBundlePath, {});
        if (rc.failed()) {
            AppLog("restartParentApp: %s", rc.GetDescriptiveError().c_str());
        }
    }
    // Reached on all the paths above: the updater quits after the delay even when the parent was
    // not started.
    m_host.loop->oneShot(m_host.settings.restartQuitDelay, [this] { quitSelf(); });
}

}  // namespace Farrow
