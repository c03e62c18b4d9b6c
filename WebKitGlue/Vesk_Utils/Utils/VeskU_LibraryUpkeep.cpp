// Keeps book files, product records and the host's change map in step: deleting a product with
// its file, cleaning the change map, the one-time move of sideloaded files, other users'
// records, the move after an e-mail change and the search for lost downloads.
#include <vector>

#include "File.h"
#include "List.h"
#include "RezaVadiz.h"
#include "RezaVadizAccount.h"
#include "RezaVadizProducts.h"
#include "VeskP_LibraryFiles.h"
#include "VeskP_Paths.h"
#include "VeskU_DocumentManager.h"
#include "VeskU_Files.h"
#include "VeskU_Folders.h"
#include "VeskU_IndexerControl.h"
#include "VeskU_Library.h"
#include "VeskU_Strings.h"

namespace {

// A list item names a product by an EAN of at least this many characters.
constexpr size_t kMinListEanLength = 13;
// Bytes, not characters: a title in a multi-byte script keeps fewer than 20 characters of itself
// in the file name.
constexpr size_t kFileNameTitleBytes = 20;

std::string assetPathOf(QZClient::Product& product) {
    return product[QZClient::ProductParams::assetPath].getString();
}

bool fileExists(const std::string& path) {
    return QZUtil::File::exists(path.c_str());
}

void markDirty(const std::set<std::string>& eans) {
    for (const std::string& ean : eans) {
        VeskU_DocumentManager::SetDocumentDirtyFlag(ean, true);
    }
}

// The first set names what goes and stays as it is; the second one shrinks. Swapping the arguments
// would reverse which set wins in the change-map cleanup.
void eraseAll(const std::set<std::string>& what, std::set<std::string>& from) {
    RemoveStringsFromSet(what, from);
}

// The product takes the file as its own.
void adoptFile(QZClient::Product& product, const std::string& path, uint32_t size) {
    product[QZClient::ProductParams::assetPath] = path;
    product[QZClient::LibraryProductParams::fileSize] = size;
}

}  // namespace

// The flag and the path are read while the record still exists, since the file has to be found
// after the record may be gone. A sideloaded book loses its file first and its record next; for
// other products the record goes first, and a failed removal leaves the file in place. The EAN
// joins the pending deleted set only when a sideloaded record was really removed and the caller
// asked for it; the next change-map cleanup then reports it under "productRemoved".
ReturnCode VeskU_DeleteProductFromLibrary(const std::string& ean, bool addToDeletedList) {
    QZClient::Product product(ean);
    const bool sideloaded = product.item()[QZClient::LibraryItemParams::isSideloaded].getBool();
    const std::string path = assetPathOf(product);
    if (sideloaded) {
        VeskU_DeleteDownloadedFile(ean, path, false);
        ReturnCode result = VeskCC_RemoveSideLoadedContent(ean);
        if (result == kReturnCode_OK && addToDeletedList) {
            AddToDeletedSideloadedSyncEANList(ean);
        }
        return result;
    }
    ReturnCode result = VeskCC_RemoveProduct(ean);
    if (!result.failed()) {
        VeskU_DeleteDownloadedFile(ean, path, false);
    }
    return result;
}

// Rewrites the host's sets in place, in an order that matters: lend offers go out, an added and
// removed pair becomes an upgrade, overlaps are settled, documents are marked dirty, and only then
// do the pending sideloaded EANs come in. Those last EANs therefore pass neither the offer filter
// nor the dirty marking.
void VeskU_CleanupDeltaAndAddSideloadedProducts(VeskU_LibraryChangeMap& changes) {
    std::set<std::string>& added = changes["productAdded"];
    std::set<std::string>& removed = changes["productRemoved"];
    std::set<std::string>& updated = changes["productUpdated"];
    std::set<std::string>& upgraded = changes["productUpgraded"];
    std::set<std::string>& foldersAdded = changes["folderAdded"];
    std::set<std::string>& foldersUpdated = changes["folderUpdated"];

    // Offers leave the four product sets before anything else, because an offer left in both added
    // and removed would be taken for an upgrade further down.
    std::list<QZClient::Product> offers;
    if (VeskCC_GetAllLendOffers(offers) > 0) {
        for (const QZClient::Product& offer : offers) {
            added.erase(offer.getEan());
            removed.erase(offer.getEan());
            updated.erase(offer.getEan());
            upgraded.erase(offer.getEan());
        }
    }

    // An update for a product without a library item is dropped. The iterator that erase returns
    // already stands on the next element, so only the other branch advances.
    for (auto it = updated.begin(); it != updated.end();) {
        if (!QZClient::Product(*it).hasItem()) {
            it = updated.erase(it);
        } else {
            ++it;
        }
    }

    // An EAN both added and removed is a replaced version. With added {A, B} and removed {B, C}, B
    // moves to upgraded, leaving added {A} and removed {C}. The EANs are collected first because
    // erasing from the set being walked would invalidate the loop's iterator.
    std::vector<std::string> both;
    for (const std::string& ean : added) {
        if (removed.count(ean)) {
            both.push_back(ean);
        }
    }
    for (const std::string& ean : both) {
        VeskU_DocumentManager::SetDocumentDirtyFlag(ean, true);
        upgraded.insert(ean);
        updated.erase(ean);
        added.erase(ean);
        removed.erase(ean);
    }

    // Upgraded wins over the three other sets, and added and removed each win over updated. An EAN
    // the host put in added, updated and upgraded loses its updated entry in the second call and
    // its added entry in the fifth, so it ends in upgraded alone.
    eraseAll(added, removed);
    eraseAll(added, updated);
    eraseAll(removed, updated);
    eraseAll(upgraded, updated);
    eraseAll(upgraded, added);
    eraseAll(upgraded, removed);

    markDirty(added);
    markDirty(removed);
    markDirty(updated);

    for (const std::string& ean : upgraded) {
        VeskU_DocumentManager::SetDocumentDirtyFlag(ean, true);
        QZClient::Product product(ean);
        std::string path = assetPathOf(product);
        if (!path.empty() && fileExists(path)) {
            // The old version's file goes with the next dead-file run.
            VeskU_AddToStringValueArray(g_strDeadFiles, path, false);
        }
    }

    // Taking the pending sets also empties them, so each sideloaded EAN reaches the host's map
    // through one cleanup only.
    std::set<std::string> sideloaded;
    std::set<std::string> deleted;
    VeskU_Internal::TakeSideloadedSyncEans(sideloaded, deleted);
    added.insert(sideloaded.begin(), sideloaded.end());
    removed.insert(deleted.begin(), deleted.end());

    // The merged EANs can overlap with what the host already listed, so the precedence among
    // added, removed and updated is applied once more.
    eraseAll(added, removed);
    eraseAll(added, updated);
    eraseAll(removed, updated);

    RemoveBadEansFromLists(foldersAdded);
    RemoveBadEansFromLists(foldersUpdated);
}

// The ids only select the lists; what changes is the stored contents of those lists, not the set
// passed in. The test is length alone: an item with a 12-character EAN is removed, one with 13
// stays whatever its characters are.
void RemoveBadEansFromLists(const std::set<std::string>& listIds) {
    for (const std::string& id : listIds) {
        QZClient::List list(id);
        for (const QZClient::ListItem& item : list.GetContents()) {
            if (item.getEan().size() < kMinListEanLength) {
                list.RemoveItem(item);
            }
        }
    }
}

// Runs one pass per stored flag. The flag is set at the end whatever the single moves returned, so
// a file that could not be moved stays where it is, its record still naming that place, and is not
// tried again.
void MoveAllSideloadedFilesLocatedInTheUserFolderIntoSideloadedSubFolder() {
    if (VeskCC_GetNumericValueForKey<long>(g_strSideloadedFilesMovedToSideloadedFolder, 0) != 0) {
        return;
    }
    const std::string userFolder = VeskU_GetUserLibraryFolderPath("");
    std::list<QZClient::Product> products;
    VeskCC_GetAllSideloadedProducts(products);
    for (QZClient::Product& product : products) {
        std::string path = assetPathOf(product);
        if (!path.empty() && !fileExists(path)) {
            continue;
        }
        // Only files lying directly in the user's folder qualify; a book already in a subfolder
        // has another parent path. Without a user folder no file is moved.
        if (userFolder.empty() || !VeskP_IsSamePath(VeskP_PathOnlyFromFullPath(path), userFolder)) {
            continue;
        }
        std::string target = VeskP_PathAppendComponent(GetSideloadedSubFolderPath(""),
                                                       VeskP_FileNameFromPath(path), true);
        // moveFile replaces its target: an existing file there is never moved over.
        if (!fileExists(target) && QZUtil::File::moveFile(path.c_str(), target.c_str())) {
            // The record changes only after the move succeeded, so it does not name a place the
            // file never reached.
            product[QZClient::ProductParams::assetPath] = target;
        }
    }
    VeskCC_SetNumericValueForKey(g_strSideloadedFilesMovedToSideloadedFolder, 1);
}

// Drops records, not files, and decides by folder. With main folder M and user folder M/a, books
// in M/a and those directly in M keep their records, as does a book outside M; a book in M/b loses
// its record.
void RemoveAllSideloadedProductRecordsForFilesLocatedInOtherUsersEmailFolders() {
    std::list<QZClient::Product> products;
    if (VeskCC_GetAllSideloadedProducts(products) == 0) {
        return;
    }
    const std::string userFolder = VeskU_GetUserLibraryFolderPath("");
    const std::string mainFolder = VeskU_GetMainLibraryFolderPath(false);
    if (userFolder.empty()) {
        // No user folder: nothing tells this user's files from others'.
        return;
    }
    for (QZClient::Product& product : products) {
        std::string path = assetPathOf(product);
        if (!path.empty() && !fileExists(path)) {
            continue;
        }
        std::string folder = VeskP_PathOnlyFromFullPath(path);
        if (IsRootPath(folder, userFolder) || VeskP_IsSamePath(folder, mainFolder) ||
            !IsRootPath(folder, mainFolder)) {
            continue;
        }
        // Emptied first: the removal would delete the other user's file.
        product[QZClient::ProductParams::assetPath] = "";
        if (VeskCC_RemoveSideLoadedContent(product.getEan()) == kReturnCode_OK) {
            AddToDeletedSideloadedSyncEANList(product.getEan());
        }
    }
}

void MoveUserContentFromOldDirectory(const std::string& oldEmail) {
    // An empty address stands for the current user in the folder functions, so going on would move
    // the folders onto themselves.
    if (oldEmail.empty()) {
        return;
    }
    bool movedUserFolder =
        MoveFiles(VeskU_GetUserLibraryFolderPath(oldEmail), VeskU_GetUserLibraryFolderPath(""));
    bool movedSideloaded =
        MoveFiles(GetSideloadedSubFolderPath(oldEmail), GetSideloadedSubFolderPath(""));
    if (!movedUserFolder && !movedSideloaded) {
        return;
    }
    // This relinks the products that are not sideloaded, whose old paths stopped existing with the
    // move. It passes over sideloaded ones, which is why the loop below handles them by file name.
    VeskU_CheckForProductsThatAreAlreadyDownloaded();
    if (!VeskCC_IsSignedIn()) {
        return;
    }
    // The order is the preference: if both folders hold a file of the same name, the one in the
    // sideloaded folder is taken.
    const std::string folders[] = {GetSideloadedSubFolderPath(""),
                                   VeskU_GetUserLibraryFolderPath("")};
    std::list<QZClient::Product> products;
    VeskCC_GetAllSideloadedProducts(products);
    for (QZClient::Product& product : products) {
        std::string path = assetPathOf(product);
        if (path.empty()) {
            continue;
        }
        std::string name = VeskP_FileNameFromPath(path);
        for (const std::string& folder : folders) {
            std::string candidate = VeskP_PathAppendComponent(folder, name, true);
            // A missing file and an empty one both count as size 0, so an empty file is not
            // adopted and the next folder is tried.
            uint32_t size = fileExists(candidate) ? GetFileSizeInBytes(candidate) : 0;
            if (size != 0) {
                adoptFile(product, candidate, size);
                break;
            }
        }
    }
}

// Gives products whose recorded file is missing a file found in the user's folder under their
// computed name. A record whose file exists is left alone. True means that at least one product
// took a file; signed out, the answer is false. The search depends on
// VeskU_MakeProductFileNameWithouthExtension, so a change to that naming would leave files already
// on disk unfound.
bool VeskU_CheckForProductsThatAreAlreadyDownloaded() {
    if (!VeskCC_IsSignedIn()) {
        return false;
    }
    const std::string userFolder = VeskU_GetUserLibraryFolderPath("");
    bool found = false;
    std::list<QZClient::Product> products;
    VeskCC_GetAllNonSideloadedProducts(products);
    for (QZClient::Product& product : products) {
        if (product.item()[QZClient::LibraryItemParams::isSideloaded].getBool()) {
            continue;
        }
        std::string path = assetPathOf(product);
        if (!path.empty() && fileExists(path)) {
            continue;
        }
        std::vector<std::string> paths;
        VeskP_FindProductFiles(userFolder, VeskU_MakeProductFileNameWithouthExtension(product), "",
                               paths, false, true, false, false);
        for (const std::string& candidate : paths) {
            uint32_t size = fileExists(candidate) ? GetFileSizeInBytes(candidate) : 0;
            if (size != 0) {
                adoptFile(product, candidate, size);
                found = true;
                break;
            }
        }
    }
    return found;
}

// Joins the cut first title, "_" and the EAN, in lower case. "Counterrevolutionaries" with EAN
// 9781234567890 gives "counterrevolutionari_9781234567890"; without a title the name is
// "_9781234567890". The EAN keeps apart products whose titles begin with the same 20 bytes.
// Cleaning comes before the cut, so the limit counts the cleaned text.
std::string VeskU_MakeProductFileNameWithouthExtension(QZClient::Product& product) {
    std::list<std::string> titles;
    product.getTitles(titles);
    std::string stem;
    if (!titles.empty()) {
        stem = VeskU_Internal::CutAtCharacterBoundary(
            VeskU_MakeSingleFolderOrFileNameSafe(titles.front(), false), kFileNameTitleBytes);
    }
    return VeskU_ToLower(stem + "_" +
                         VeskU_MakeSingleFolderOrFileNameSafe(product.getEan(), false));
}

void ProcessDeletedProduct(const std::string& ean) {
    VeskU_DocumentManager::SetDocumentDirtyFlag(ean, true);
}

bool ShouldSkipAddedProduct(const std::string&) {
    return false;
}

void VeskU_SetDirtyEAN(const std::string&) {}
void VeskU_OnAppIdle() {}
void VeskU_RemoveAllNonSideloadedContentFromDatabase() {}
void VeskU_RemoveAllUserSpecificDataAndProducts() {}

namespace VeskU_Internal {

// Cuts UTF-8 text to at most maxBytes without splitting a character. For "aé" (bytes 61 C3 A9) and
// a limit of 2, text[2] is the continuation byte A9, so the end backs off to 1 and "a" is
// returned. Reading text[end] is within range because the text is longer than the limit here.
std::string CutAtCharacterBoundary(const std::string& text, size_t maxBytes) {
    if (text.size() <= maxBytes) {
        return text;
    }
    size_t end = maxBytes;
    // Back off continuation bytes: the cut then falls before the character they belong to.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return text.substr(0, end);
}

}  // namespace VeskU_Internal
