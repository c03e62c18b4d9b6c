// The user's library on disk: books added from the user's own files (sideloading), the upkeep
// that keeps book files, product records and the host's change map in step, and the steps run
// around changes of the signed-in user (sign-out, the upgrade after registration, a new e-mail
// address).
#pragma once

#include <list>
#include <map>
#include <set>
#include <string>

#include "Contributor.h"
#include "Product.h"
#include "ReturnCode.h"
#include "VeskU_LibraryUpkeep.h"
#include "VeskU_Progress.h"

// ---------------------------------------------------------------------------------------------
// Sideloading

// What a book says about itself. Only title and author are filled; fileName, when set, names
// the copy of a file whose name has no stem.
struct VeskU_FileMetadata {
    std::string title;
    std::string author;
    std::string fileName;
    std::string publisher;
    std::string language;
    std::string description;
};

// Adds the file (a relative path names a file of the HTML folder) as a sideloaded product:
// files in the HTML, sideloaded or main library folder are added where they lie, others copied
// into the sideloaded folder under a free name. ean receives the EAN once it is formed. 1004
// nobody signed in, 1005 no file, 1018 not a book type, 1007 a host EAN that cannot name a
// file, 1013 the EAN is in the library, 1041 the copy failed (nothing of it stays).
ReturnCode VeskU_CopyFileToSideloadedLibrary(const std::string& path, bool deleteSource,
                                             bool addToSyncList, bool launchIndexer,
                                             std::string& ean);
// Title and creator through an off-screen reader; the file name with extension and
// "Unknown Author" when absent.
void VeskU_ParseFileMetadata(const std::string& path, VeskU_FileMetadata& metadata);
// Renders the first page of the product's file as its large image (200 x 200 at most); the
// product is left as it is when that fails.
void GenerateAndSetSideloadedProductCover(QZClient::Product& product);

// Contributors whose role is empty or "author" in any case.
void VeskU_RemoveAllNonAuthors(std::list<QZClient::Contributor>& contributors);
void VeskU_GetAuthors(QZClient::Product& product, std::list<QZClient::Contributor>& authors);
// Replaces the product's authors by the list; other roles stay. The result of the addition.
ReturnCode VeskU_SetAuthors(QZClient::Product& product, std::list<QZClient::Contributor>& authors);

// Adds every new book of the sideloaded folder tree and directly in the main library folder;
// starts the indexer once when one was added.
void SideloadAllFilesInSideloadedSharedFolderAndSubFolder();
void AddToDeletedSideloadedSyncEANList(const std::string& ean);
// Supplied by each program: the host's EAN for a file it knows, empty when it knows none.
std::string VeskUH_GetSideloadedEan(const std::string& path);

// ---------------------------------------------------------------------------------------------
// Upkeep

typedef std::map<std::string, std::set<std::string>> VeskU_LibraryChangeMap;

// Sideloaded: file and records go (the EAN listed for the next change map when asked). Other:
// soft delete, then the file.
ReturnCode VeskU_DeleteProductFromLibrary(const std::string& ean, bool addToDeletedList);
// Cleans the map after a synchronisation or an archive operation and merges the EANs
// sideloaded and removed since the last call into it.
void VeskU_CleanupDeltaAndAddSideloadedProducts(VeskU_LibraryChangeMap& changes);
// Removes the items whose EAN is shorter than 13 characters from each list.
void RemoveBadEansFromLists(const std::set<std::string>& listIds);
// Once per database: sideloaded files lying directly in the user's folder move into its
// sideloaded folder (never over an existing file).
void MoveAllSideloadedFilesLocatedInTheUserFolderIntoSideloadedSubFolder();
// Records of sideloaded files in other users' folders under the main library folder go; the
// files stay.
void RemoveAllSideloadedProductRecordsForFilesLocatedInOtherUsersEmailFolders();
// Downloaded products without their file look for it in the user's folder under the name
// VeskU_MakeProductFileNameWithouthExtension gives; true when one found it.
bool VeskU_CheckForProductsThatAreAlreadyDownloaded();
// The safe first title cut at 20 bytes (on a character boundary), "_", the safe EAN, lower case.
std::string VeskU_MakeProductFileNameWithouthExtension(QZClient::Product& product);
void ProcessDeletedProduct(const std::string& ean);

// Host entries without effect here.
bool ShouldSkipAddedProduct(const std::string& ean);
void VeskU_SetDirtyEAN(const std::string& ean);
void VeskU_OnAppIdle();
void VeskU_RemoveAllNonSideloadedContentFromDatabase();
void VeskU_RemoveAllUserSpecificDataAndProducts();

// ---------------------------------------------------------------------------------------------
// User changes

// Dead files, analytics for the new user, the upgrade with note positions; 1000.
ReturnCode VeskU_DoPostRegisterUserSteps();
// Dead files; 1000.
ReturnCode VeskU_DoPostUnregisterUserSteps();
ReturnCode VeskU_UpdateLocalUserInfo();
// When the addresses differ (case aside): the user folder is formed anew and the old address
// kept for the next start-up's move.
void VeskU_RememberUserEmailChange(const std::string& oldEmail, const std::string& newEmail);
// Under the kit lock: vanished sideloaded files, covers once per database, the folder import,
// the user guide, the one-time move, other users' records; then the notes when asked.
void VeskU_UpgradeDatabaseAndOtherStuff(VeskU_ProgressCallback callback, void* context,
                                        bool upgradeNotes);
// Shuts the stack down with its tables dropped and removes the application-data folder (an
// older "ClientAPI.db" kept); when that fails the database is renamed aside.
void VeskU_DoSignOutAndDeleteAppDataFolder();

namespace VeskU_Internal {
// The sets of sideloaded and removed EANs waiting for the host's next change map.
std::set<std::string> PendingAddedSideloadedEans();
std::set<std::string> PendingDeletedSideloadedEans();
// Takes and clears each set under its lock.
void TakeSideloadedSyncEans(std::set<std::string>& added, std::set<std::string>& deleted);
// What sign-out deletes the application-data folder with (tests make it fail); null restores
// the tree deletion.
void SetAppDataFolderDeleter(bool (*deleter)(const std::string& path));
// The longest prefix of text of at most maxBytes that does not end inside a UTF-8 sequence.
std::string CutAtCharacterBoundary(const std::string& text, size_t maxBytes);
}  // namespace VeskU_Internal
