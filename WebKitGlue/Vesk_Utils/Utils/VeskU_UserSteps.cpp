// The steps around changes of the signed-in user: after a registration or an unregistration,
// the refresh of the local user record, a new e-mail address, the library upgrade and
// sign-out.
#include <cstdio>

#include "File.h"
#include "RezaVadiz.h"
#include "RezaVadizAccount.h"
#include "RezaVadizProducts.h"
#include "VeskP_Paths.h"
#include "VeskU_DocumentGlueSeams.h"
#include "VeskU_Files.h"
#include "VeskU_Folders.h"
#include "VeskU_GlueGlobals.h"
#include "VeskU_IndexerControl.h"
#include "VeskU_Library.h"
#include "VeskU_Log.h"
#include "VeskU_Startup.h"
#include "VeskU_Strings.h"

namespace {

// The files SQLite keeps beside a database; they belong to it wherever it goes.
const char* const kDatabaseCompanions[] = {"-journal", "-wal", "-shm"};

bool fileExists(const std::string& path) {
    return QZUtil::File::exists(path.c_str());
}

// Renames the database with its companion files (a hot journal must stay beside its database);
// true when the database itself moved.
bool renameDatabase(const std::string& from, const std::string& to) {
    // The database goes first: if it cannot move, its companions have not been touched and the set
    // stays together.
    if (std::rename(from.c_str(), to.c_str()) != 0) {
        return false;
    }
    for (const char* companion : kDatabaseCompanions) {
        std::string source = from + companion;
        if (fileExists(source)) {
            // SQLite finds a companion by the database's full name plus a suffix, so "x.db-wal"
            // must become "x.db.signedout-wal" when "x.db" becomes "x.db.signedout".
            std::rename(source.c_str(), (to + companion).c_str());
        }
    }
    return true;
}

// Used for the application data folder at sign-out, and replaceable through
// SetAppDataFolderDeleter; the backup folder is deleted without it.
bool (*g_deleteFolder)(const std::string&) = VeskP_DeleteDirectoryRecursive;

// An image record with an empty URL does not count, so a large image without a URL still lets the
// small one decide.
bool hasUsableCover(QZClient::Product& product) {
    if (product.hasLargeImage() && !product.largeImage().getURL().empty()) {
        return true;
    }
    return product.hasSmallImage() && !product.smallImage().getURL().empty();
}

}  // namespace

// The upgrade runs here without progress reports but with the note positions included. The result
// is OK whatever the steps did.
ReturnCode VeskU_DoPostRegisterUserSteps() {
    VeskU_DeleteDeadFiles();
    VeskCC_InitializeClientAnalytics();
    VeskU_UpgradeDatabaseAndOtherStuff(nullptr, nullptr, true);
    return QZ_RC(kReturnCode_OK);
}

ReturnCode VeskU_DoPostUnregisterUserSteps() {
    VeskU_DeleteDeadFiles();
    return QZ_RC(kReturnCode_OK);
}

// The fetched record is dropped on return; a caller learns only the code of the fetch.
ReturnCode VeskU_UpdateLocalUserInfo() {
    QZClient::AccountInfo info;
    return VeskCC_GetCloudUserInfo(info);
}

void VeskU_RememberUserEmailChange(const std::string& oldEmail, const std::string& newEmail) {
    // Addresses that differ only in letter case are the same user, so neither the cache nor the
    // stored value is touched.
    if (VeskU_CompareStringsNoCase(oldEmail, newEmail) == 0) {
        return;
    }
    VeskU_ClearUserLibraryFolderCache();
    VeskCC_SetValueForKey(g_strOldEmailValue, oldEmail, false);
}

// Holds the global lock from start to end, so the callback is also called with the lock held.
// Records whose file is gone are removed first, which spares the cover pass from working on them.
void VeskU_UpgradeDatabaseAndOtherStuff(VeskU_ProgressCallback callback, void* context,
                                        bool upgradeNotes) {
    VeskU_GlobalLock hold;

    std::list<QZClient::Product> products;
    VeskCC_GetAllSideloadedProducts(products);
    for (QZClient::Product& product : products) {
        std::string path = product[QZClient::ProductParams::assetPath].getString();
        // An empty path counts as a missing file. The EAN joins the deleted list only when the
        // removal succeeded, since the second condition is evaluated last.
        if ((path.empty() || !fileExists(path)) &&
            VeskCC_RemoveSideLoadedContent(product.getEan()) == kReturnCode_OK) {
            AddToDeletedSideloadedSyncEANList(product.getEan());
        }
    }

    // The cover pass runs while the stored flag is 0 or absent. The flag is written after the
    // loop, so a pass that was interrupted starts again next time.
    if (VeskCC_GetNumericValueForKey<long>(g_szSideloadedCoverArtUpdated, 0) == 0) {
        // Read afresh because the loop above may have removed some of these records.
        products.clear();
        const int count = VeskCC_GetAllSideloadedProducts(products);
        int number = 0;
        for (QZClient::Product& product : products) {
            ++number;
            if (callback) {
                callback(kProgressStatusEx_UpdatingSideloadedCover, QZ_RC(kReturnCode_OK), count,
                         number, context);
            }
            if (!hasUsableCover(product)) {
                GenerateAndSetSideloadedProductCover(product);
            }
        }
        VeskCC_SetNumericValueForKey(g_szSideloadedCoverArtUpdated, 1);
    }

    SideloadAllFilesInSideloadedSharedFolderAndSubFolder();
    SideloadUserGuide();
    MoveAllSideloadedFilesLocatedInTheUserFolderIntoSideloadedSubFolder();
    RemoveAllSideloadedProductRecordsForFilesLocatedInOtherUsersEmailFolders();

    if (upgradeNotes) {
        UpgradeNotePositionData(callback, context);
    }
}

// The older database is moved out of the application data folder before that folder is deleted,
// and moved back afterwards. The path is asked for again at the end, because the folder may have
// gone in between.
void VeskU_DoSignOutAndDeleteAppDataFolder() {
    std::string appData = VeskU_GetApplicationDataFolderPath(true);
    VeskU_ShutdownExternalComponents(false, true);

    const std::string older = appData + g_strDatabaseNameClientApi10;
    std::string parked;
    std::string backupFolder;
    if (fileExists(older)) {
        backupFolder = GetClientApi10DbBackupPath();
        std::string candidate = backupFolder + g_strDatabaseNameClientApi10;
        if (QZUtil::File::moveFile(older.c_str(), candidate.c_str())) {
            // Set only after a successful move; while it is empty, the restoring step at the end
            // is skipped.
            parked = candidate;
        }
    }

    VeskU_TerminateIndexerAppSynchronously();

    // When the folder cannot be deleted, the database is at least renamed, so that it is no longer
    // found under its usual name.
    if (!g_deleteFolder(appData)) {
        const std::string database = appData + g_strDatabaseName;
        if (!renameDatabase(database, database + ".signedout")) {
            VeskU_LogMessage("VeskU_DoSignOutAndDeleteAppDataFolder: Couldn't rename DB file %s",
                             database.c_str());
        }
    }

    if (!parked.empty()) {
        appData = VeskU_GetApplicationDataFolderPath(true);
        QZUtil::File::moveFile(parked.c_str(), (appData + g_strDatabaseNameClientApi10).c_str());
        VeskP_DeleteDirectoryRecursive(backupFolder);
    }
}

namespace VeskU_Internal {

void SetAppDataFolderDeleter(bool (*deleter)(const std::string& path)) {
    // A null deleter restores the default, so the pointer can be called without a check.
    g_deleteFolder = deleter ? deleter : VeskP_DeleteDirectoryRecursive;
}

}  // namespace VeskU_Internal
