/*
 * Starts the reader's or the indexer's native stack in a fixed order and takes it down again.
 * Start-up sets the platform provider, the configuration, the kit's providers and the search
 * library before InitClientAPI opens the client's database; on the reader side the database files
 * are migrated before that, and the library follow-ups come after. Shutdown reads
 * g_bClientApiInitialized to learn how far start-up came, and the platform provider goes last.
 * Calls into the kit here are made under VeskU_GlobalLock, and the unit test log has its own
 * mutex.
 */
#include "VeskU_Startup.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "AutoRunningExclusiveThreadsList.h"
#include "CURLProxy.h"
#include "ClientAnalytics.h"
#include "ConfigXML.h"
#include "File.h"
#include "Kit.h"
#include "Logger.h"
#include "RezaVadiz.h"
#include "VeskP_CurlNetProvider.h"
#include "VeskP_IPlatformProvider.h"
#include "VeskP_IndexerControl.h"
#include "VeskP_Network.h"
#include "VeskP_Paths.h"
#include "VeskP_SystemInfo.h"
#include "VeskU_Files.h"
#include "VeskU_Folders.h"
#include "VeskU_GlueGlobals.h"
#include "VeskU_IndexerControl.h"
#include "VeskU_LibrarySearch.h"
#include "VeskU_LibraryUpkeep.h"
#include "VeskU_Log.h"
#include "VeskU_ResourceProviderFactory.h"
#include "VeskU_Strings.h"
#include "XmlSafety.h"

namespace {

std::atomic<long long> g_threadCheckIntervalMs{1000};
std::atomic<bool> g_readerDrivesIndexer{true};

std::mutex g_unitTestLogLock;
QZUtil::File* g_unitTestLogFile = nullptr;  // under g_unitTestLogLock

// SQLite's companions of a database file: a hot journal must stay with its database, or the
// interrupted transaction is lost (or replayed into another file).
const char* const kCompanions[] = {"-journal", "-wal", "-shm"};

// lstat looks at the name itself, so a symbolic link counts as present even when its target is
// gone. Any failure of the call reads as absent.
bool exists(const std::string& path) {
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0;
}

// Moves the database with its companions; a companion of the target that the source lacks goes,
// so that no stale journal is replayed into the moved file.
bool moveDatabase(const std::string& from, const std::string& to) {
    // The database goes first: when its rename fails nothing has moved, and errno still tells the
    // caller why. An existing target is replaced by the rename.
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return false;
    }
    for (const char* companion : kCompanions) {
        const std::string source = from + companion, target = to + companion;
        if (exists(source)) {
            ::rename(source.c_str(), target.c_str());
        } else {
            ::unlink(target.c_str());
        }
    }
    return true;
}

// True when the database and its companions are gone. A database that stays keeps its
// companions (its journal above all).
bool deleteDatabase(const std::string& path) {
    // A file that is already absent counts as deleted, so calling this for a missing database
    // still clears leftover companions.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return false;
    }
    bool gone = true;
    for (const char* companion : kCompanions) {
        const std::string file = path + companion;
        if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
            gone = false;
        }
    }
    return gone;
}

// The signed-out user's database goes before the pill does: deleted, else renamed aside. False
// (errno kept) when it stays in place.
bool dropSignedOutDatabase(const std::string& database) {
    if (deleteDatabase(database)) {
        return true;
    }
    // The checks and moves below can overwrite errno, so the reason of the failed deletion is
    // saved for the caller's message.
    int error = errno;
    // Two cases lead to a second deletion. Either the database went and only a companion resisted,
    // which is tried again, or the database was renamed aside and whatever still lies under the
    // old name must go too.
    if (!exists(database) || moveDatabase(database, database + ".signedout")) {
        return deleteDatabase(database);
    }
    errno = error;
    return false;
}

// The reader's migrations before its client opens the database. False when a pending sign-out
// could not remove the signed-out user's database.
bool migrateReaderDatabase(const std::string& folder, const std::string& database,
                           ReturnCode& result) {
    std::string backup = database;
    // A backup takes the place of the current database, which is deleted first together with its
    // companions. If that deletion fails, the backup is not moved and the current database is used
    // further.
    if (VeskP_FileRenameExtension(backup, "._bakup_")) {
        // Without a database the backup stays where it is.
        if (exists(backup) && exists(database) && deleteDatabase(database)) {
            moveDatabase(backup, database);
        }
        const std::string old = VeskP_PathAppendComponent(folder, g_strOldDatabaseName, true);
        // The database under the old name is taken over only when none exists under the present
        // one, so it can never overwrite newer data. This comes after the backup step, which may
        // have changed what exists.
        if (exists(old) && !exists(database)) {
            moveDatabase(old, database);
        }
    }
    const std::string pill = GetSignOutPillPath();
    if (!exists(pill)) {
        return true;
    }
    // The pill is unlinked only after the database has gone. If removal fails the pill stays,
    // start-up stops before the client can open the signed-out user's data, and the next start
    // tries again.
    if (!dropSignedOutDatabase(database)) {
        // Copied at once, since building the texts and logging may change errno before it is
        // reported.
        int error = errno;
        result = ReturnCode(kReturnCode_GenericStdCError, static_cast<unsigned long long>(error), 0,
                            true, std::string(),
                            "the signed-out user's database stays: " + std::string(strerror(error)),
                            __FILE__, __LINE__);
        VeskU_LogMessage("Signed out, but %s cannot be removed: %s", database.c_str(),
                         strerror(error));
        return false;
    }
    ::unlink(pill.c_str());
    return true;
}

// The transport of the client: one for the process (the client keeps the first it is given).
QZClient::Proxy* netProxy() {
    // Made on the first call and never deleted, so the pointer given to the client stays valid
    // through every shutdown and later start.
    static QZClient::CURLProxy* s_proxy = new QZClient::CURLProxy();
    return s_proxy;
}

// Without an HTML folder, or when the file cannot be opened, the log is simply left out and
// start-up goes on. A second call finds the open file and adds no second banner.
void openUnitTestLog() {
    const std::string html = VeskP_GetHtmlPath();
    if (html.empty()) {
        return;
    }
    VeskP_CreateDirectory(VeskP_PathAppendComponent(html, "testing", false));
    std::lock_guard<std::mutex> hold(g_unitTestLogLock);
    if (g_unitTestLogFile) {
        return;
    }
    auto* file = new QZUtil::File();
    if (!file->open(VeskU_UnitTestLogPath().c_str(), false, false)) {
        delete file;
        return;
    }
    const std::string title = "*** Executing Unit Tests for " + g_strAppTitle + " " +
                              VeskP_GetVersionString() + " (" + g_strRevID + ") ***";
    // The rows of stars take their length from the title, so the banner fits whatever version and
    // revision it shows.
    const std::string stars(title.size(), '*');
    const std::string banner = "\n\n" + stars + "\n" + title + "\n" + stars + "\n\n";
    file->write(banner.data(), banner.size());
    file->flush();
    // Published only once it is open and the banner is written, so under the lock a non-null
    // pointer means a usable file.
    g_unitTestLogFile = file;
}

void closeUnitTestLog() {
    std::lock_guard<std::mutex> hold(g_unitTestLogLock);
    if (g_unitTestLogFile) {
        g_unitTestLogFile->write("\n\n", 2);
        g_unitTestLogFile->close();
        delete g_unitTestLogFile;
        g_unitTestLogFile = nullptr;
    }
}

// Each name is followed by a comma and a space, the last one too: "a" and "b" give "a, b, ".
std::string threadNames(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) {
        text += name + ", ";
    }
    return text;
}

// Opens the client on the database of this process. g_bClientApiInitialized is cleared first and
// set only after VeskCC_Initialize succeeds, so after an early return shutdown leaves the client
// alone.
ReturnCode InitClientAPI(bool forIndexing) {
    ReturnCode result(kReturnCode_OK, std::string(), -1);
    g_bClientApiInitialized = false;
    const std::string folder = VeskU_GetApplicationDataFolderPath(true);
    const std::string name = forIndexing ? g_strDatabaseNameForIndexing : g_strDatabaseName;
    const std::string database = VeskP_PathAppendComponent(folder, name, true);
    const std::string logFolder =
        forIndexing ? VeskU_GetIndexFolderPath() : VeskU_GetLogsFolderPath();

    // Only the reader migrates; the indexer works under a database name of its own and must not
    // touch the reader's files.
    if (!forIndexing && !migrateReaderDatabase(folder, database, result)) {
        return result;
    }
    // Asked after the migrations, which can create or remove this file, and before the client is
    // initialised on it. The answer is kept because it is needed again once the client runs.
    const bool existed = exists(database);
    if (!existed) {
        // With no database yet, this check decides whether one may be made; any other answer than
        // OK skips the client and is returned to the caller.
        result = VeskUH_EnsureNoUnsyncedClientApi10Changes();
    }
    if (result == kReturnCode_OK) {
        QZClient::QZInitParams params;
        params.dataFolder = folder;
        params.logFolder = logFolder;
        params.deviceFingerprint = VeskU_GetDeviceFingerprint();
        params.modelType = VeskP_WhatOsAmIRunningOn() != 0 ? 2 : 1;
        params.partnerCode = g_strPartnerCode.empty() ? "QZ" : g_strPartnerCode;
        params.clientVersion = VeskU_GetVersionStringThreeFields();
        params.netProxy = netProxy();
        params.databaseFolder = folder;
        params.databaseFile = name;
        params.serviceEnvironment = QZClient::SERVER_PRODUCTION;
        result = VeskCC_Initialize(params);
    }
    if (result != kReturnCode_OK) {
        return result;
    }
    g_bClientApiInitialized = true;
    // The indexer is done here. What follows changes the library or steers the indexer and belongs
    // to the reader alone.
    if (forIndexing) {
        return result;
    }
    if (!existed) {
        VeskUH_InitDbFromClient10Db();
    }
    VeskU_GetSessionTempFolderPath();
    VeskU_GetUserLibraryFolderPath(std::string());
    const std::string oldEmail = VeskCC_GetStringValueForKey(g_strOldEmailValue, std::string());
    if (!oldEmail.empty()) {
        // The stored address is cleared before the move, so the move is started once and not
        // repeated at later starts, whatever its outcome.
        VeskCC_SetValueForKey(g_strOldEmailValue, std::string(), false);
        MoveUserContentFromOldDirectory(oldEmail);
    }
    VeskCC_InitializeClientAnalytics();
    VeskCC_LogDelayedAnalytics();
    VeskU_DeleteDeadFiles();
    SideloadUserGuide();
    // Comes last, so the indexer is launched after the moved content, the dead files and the user
    // guide have been dealt with.
    if (g_readerDrivesIndexer.load()) {
        VeskU_CopyDbAndLaunchIndexerApp();
    }
    return result;
}

}  // namespace

std::string VeskU_UnitTestLogPath() {
    const std::string html = VeskP_GetHtmlPath();
    return html.empty()
               ? std::string()
               : VeskP_PathAppendComponent(VeskP_PathAppendComponent(html, "testing", false),
                                           "unittest.log", true);
}

// Read near the end of the reader's start-up and again at shutdown, so set it before start-up and
// leave it, or the two will disagree about the indexer.
void VeskU_SetReaderDrivesIndexer(bool drives) {
    g_readerDrivesIndexer.store(drives);
}

// The result begins as an error, so every return before InitClientAPI reports failure without
// setting it again. Later steps lean on earlier ones, so keep the order.
ReturnCode VeskU_InitExternalComponents(bool forIndexing) {
    ReturnCode result(kReturnCode_GenericErrorException, __FILE__, __LINE__);
    QZUtil::RefuseExternalXmlEntities();  // initialises libxml2
    if (!g_pPlatformProvider) {
        g_pPlatformProvider = VeskP_CreatePlatformProvider();
    }
    if (!g_pPlatformProvider) {
        VeskU_LogMessage("VeskP_CreatePlatformProvider failed");
        return result;
    }
    if (!VeskU_ParseConfig()) {
        VeskU_LogMessage("VeskU_ParseConfig failed");
        return result;
    }
    if (!forIndexing) {
        openUnitTestLog();
    }
    {
        // Held for the kit's set-up only. The block ends before InitClientAPI, whose fingerprint
        // call takes the same lock itself.
        VeskU_GlobalLock kit;
        int error = dp::platformInit(0xFFFFFFFF);
        if (error != 0) {
            VeskU_LogMessage("dp::platformInit failed (%d)", error);
            return result;
        }
        // Must come before InitClientAPI: the device fingerprint asks the kit for a crypto
        // provider and is empty without one.
        dp::cryptRegisterOpenSSL();
        dp::documentRegisterEPUB();
        dp::documentRegisterPDF();
        dpnet::NetProvider::setProvider(VeskP_GetRmsdkNetProvider());
        // A provider that is already installed is kept, so a repeated start-up does not lose the
        // one shutdown has to delete.
        if (!dpres::ResourceProvider::getProvider()) {
            dpres::ResourceProvider::setProvider(VeskU_NewResourceProvider());
        }
    }
    VeskU_InstallSearchLibrary();
    result = InitClientAPI(forIndexing);
    if (result != kReturnCode_OK) {
        VeskU_LogMessage("InitClientAPI failed (%s)", result.GetDescriptiveError().c_str());
    }
    return result;
}

void VeskU_ShutdownExternalComponents(bool forIndexing, bool dropTables) {
    if (!forIndexing) {
        // Threads still running are reported here, not waited for; waiting is the task of
        // VeskU_CheckForRunningThreadsOnShutdown, to be called earlier.
        std::vector<std::string> running = VeskU_AutoRunningThreadsList::GetList();
        if (!running.empty()) {
            QZClient_Analytics::LogErrorAndSendAnalytics(
                "GLUE", QZUtil::kLogLevel_Error, "WINDOWS_HARNESS",
                "VeskU_ShutdownExternalComponents", __FILE__, __LINE__, __func__,
                "ERROR!!! Application is shutting down while there are %zu running thread(s): %s",
                running.size(), threadNames(running).c_str());
        }
    }
    {
        // No kit call holds a provider while the lock is ours. The network provider is the
        // platform layer's one for the process: uninstalled, not deleted.
        VeskU_GlobalLock kit;
        dpnet::NetProvider::setProvider(nullptr);
        // The pointer is fetched before the kit is set to null, or it would be lost. It is deleted
        // only after the kit has let go of it; deleting null does nothing.
        dpres::ResourceProvider* resources = dpres::ResourceProvider::getProvider();
        dpres::ResourceProvider::setProvider(nullptr);
        delete resources;
    }
    // The exchange lets one caller alone take the client down and skips it all when start-up never
    // got that far. The dead files are deleted while the client still runs, the session folder
    // after it has stopped.
    if (g_bClientApiInitialized.exchange(false)) {
        VeskU_DeleteDeadFiles();
        VeskCC_Shutdown(dropTables);
        VeskP_DeleteDirectoryRecursive(VeskU_GetSessionTempFolderPath());
        if (!forIndexing && g_readerDrivesIndexer.load()) {
            VeskP_TerminateIndexerApp();
        }
    }
    if (!forIndexing) {
        closeUnitTestLog();
    }
    // Null afterwards, so that the next start-up creates a new provider and the thread check knows
    // there is no host to ask.
    delete g_pPlatformProvider;
    g_pPlatformProvider = nullptr;
}

// Hashes the address, then the login name, under the kit's lock. A missing part is logged and left
// out, which changes the fingerprint but not its length; the text is empty only when no hash can
// be made.
std::string VeskU_GetDeviceFingerprint() {
    VeskU_GlobalLock kit;
    dpcrypt::CryptProvider* crypto = dpcrypt::CryptProvider::getProvider();
    dpcrypt::Hash* hash = crypto ? crypto->createHash(dpcrypt::HASH_SHA1) : nullptr;
    if (!hash) {
        return std::string();
    }
    std::vector<unsigned char> mac = VeskP_GetMacAddress();
    if (mac.empty()) {
        VeskU_LogMessage("VeskU_GetDeviceFingerprint: Couldn't obtain MAC address");
    } else {
        hash->update(dp::TransientData(mac.data(), mac.size()));
    }
    const std::string user = VeskP_GetOsUsername();
    if (user.empty()) {
        VeskU_LogMessage("VeskU_GetDeviceFingerprint: Couldn't obtain OS username");
    } else {
        hash->update(
            dp::TransientData(reinterpret_cast<const unsigned char*>(user.data()), user.size()));
    }
    dp::Data digest = hash->finalize();
    hash->release();
    std::string text;
    const size_t length = std::min<size_t>(digest.length(), 20);
    for (size_t i = 0; i < length; ++i) {
        // Two digits and the closing NUL. The padding keeps small bytes two digits wide, so 10
        // gives "0A" and 20 bytes give 40 digits.
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", digest.data()[i]);
        text += hex;
    }
    return text;
}

void VeskU_SetRunningThreadsCheckInterval(std::chrono::milliseconds interval) {
    g_threadCheckIntervalMs.store(interval.count());
}

bool VeskU_CheckForRunningThreadsOnShutdown(bool silent) {
    // At the usual interval of 1000 ms this is at most 25 seconds when silent and 5 otherwise. The
    // count is tested before each sleep, so with no threads there is no delay.
    int waits = silent ? 25 : 5;
    while (VeskU_AutoRunningThreadsList::GetCount() > 0 && waits > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(g_threadCheckIntervalMs.load()));
        --waits;
    }
    // Read afresh after the waiting, as the last thread may have ended meanwhile. Silent callers
    // get true even when threads are left.
    std::vector<std::string> running = VeskU_AutoRunningThreadsList::GetList();
    if (silent || running.empty()) {
        return true;
    }
    QZ_LOG("GLUE", QZUtil::kLogLevel_Error,
           "Application is trying to close while there are %zu running thread(s): %s",
           running.size(), threadNames(running).c_str());
    // Without a platform provider nobody can be asked, so closing goes on.
    if (!g_pPlatformProvider) {
        return true;
    }
    return g_pPlatformProvider->DisplayConfirm(
        "Your Tavrin & Mossel eVantor is still synchronizing to your online eBooks Library.\n"
        "Closing the application will interrupt this process and you may lose your "
        "information.\n"
        "Do you still want to continue?",
        false, true, true);
}
