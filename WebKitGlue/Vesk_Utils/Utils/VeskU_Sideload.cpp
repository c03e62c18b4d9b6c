// Books from the user's own files: the checks, the EAN, the copy into the sideloaded folder,
// the product records with title, author and cover, the folder import and the user guide, and
// the two EAN sets the host merges into its change map.
#include <memory>
#include <vector>

#include "ClientAnalytics.h"
#include "CriticalSection.h"
#include "File.h"
#include "RezaVadiz.h"
#include "RezaVadizAccount.h"
#include "RezaVadizProducts.h"
#include "StringUtils.h"
#include "VeskP_LibraryFiles.h"
#include "VeskP_Paths.h"
#include "VeskP_SystemInfo.h"
#include "VeskU_Folders.h"
#include "VeskU_GlueGlobals.h"
#include "VeskU_IndexerControl.h"
#include "VeskU_Library.h"
#include "VeskU_Reader.h"
#include "VeskU_Strings.h"
#include "VeskU_Urls.h"

namespace {

// EANs waiting for the next change-map cleanup, which takes and empties both sets. They are kept
// in memory only, and g_sideloadedSyncEANsCS guards both.
std::set<std::string> g_addedSideloadedSyncEANs;
std::set<std::string> g_deletedSideloadedSyncEANs;
QZUtil::CriticalSection g_sideloadedSyncEANsCS;

// A copy's name is numbered until one is free; the folder is the user's, so this many taken
// names means something else is wrong.
constexpr int kMaxCopyNameTries = 100000;

const char* const kCopyAction = "VeskU_CopyFileToSideloadedLibrary";

#define SIDELOAD_ERROR(...)                                                                 \
    QZClient_Analytics::LogErrorAndSendAnalytics("GLUE", QZUtil::kLogLevel_Error, "GLUE",   \
                                                 kCopyAction, __FILE__, __LINE__, __func__, \
                                                 __VA_ARGS__)

void insertLocked(std::set<std::string>& set, const std::string& ean) {
    QZUtil::AutoScopedCriticalSection hold(g_sideloadedSyncEANsCS);
    set.insert(ean);
}

// Returns a copy made under the lock, so the caller can walk it while other threads go on
// inserting.
std::set<std::string> copyLocked(const std::set<std::string>& set) {
    QZUtil::AutoScopedCriticalSection hold(g_sideloadedSyncEANsCS);
    return set;
}

bool fileExists(const std::string& path) {
    return QZUtil::File::exists(path.c_str());
}

std::unique_ptr<VeskU_Reader> makeOffscreenReader() {
    return std::make_unique<VeskU_Reader>(nullptr, "", "", false, "", false, true);
}

// The EAN of the file: the host's when it names one (checked, since it becomes part of file
// names), else the digest of the content.
ReturnCode formEan(const std::string& path, std::string& ean) {
    // An EAN from the host takes precedence, and the content is then not read for a digest.
    std::string hostEan = VeskUH_GetSideloadedEan(path);
    if (!hostEan.empty()) {
        if (!VeskU_IsSafeEan(hostEan, kCopyAction)) {
            return QZ_RC(kReturnCode_IllegalArgumentException);
        }
        ean = hostEan;
        return QZ_RC(kReturnCode_OK);
    }
    // The digest depends on content, not on the name, so the same book under another file name
    // gets the same EAN and is refused as already present. An empty digest is treated as an
    // unreadable file.
    ean = QZUtil::makeQZHashWithFileDataAtPath(path);
    if (ean.empty()) {
        SIDELOAD_ERROR("Cannot read source file: %s", path.c_str());
        return QZ_RC(kReturnCode_NotFoundException);
    }
    return QZ_RC(kReturnCode_OK);
}

// The first free name of the stem in the folder: stem.ext, stem_1.ext, stem_2.ext, ...
std::string freeCopyName(const std::string& folder, const std::string& stem,
                         const std::string& extension) {
    // Folder, stem and extension are joined as they are: the folder must end in its separator and
    // the extension must carry its dot. If every try is taken the result is empty, which the
    // caller reports as a failed copy.
    for (int n = 0; n < kMaxCopyNameTries; ++n) {
        std::string candidate =
            folder + stem + (n == 0 ? std::string() : "_" + std::to_string(n)) + extension;
        if (!fileExists(candidate)) {
            return candidate;
        }
    }
    return std::string();
}

}  // namespace

// Turns one file into a library product. The checks for sign-in, existence, type, EAN and
// duplicates come before the copy, so a refused file leaves nothing behind in the sideloaded
// folder. Then the file is copied or used in place, the record is made, and title, author and
// cover are filled in. The pending set, the deletion of the source and the indexer come last, once
// the record exists.
ReturnCode VeskU_CopyFileToSideloadedLibrary(const std::string& path, bool deleteSource,
                                             bool addToSyncList, bool launchIndexer,
                                             std::string& ean) {
    ReturnCode result = QZ_RC(kReturnCode_OK);
    ean.clear();
    const std::string sideloaded = GetSideloadedSubFolderPath("");
    const std::string mainLibrary = VeskU_GetMainLibraryFolderPath(false);
    const std::string html = VeskP_GetHtmlPath();

    // A relative path is looked up in the HTML folder, and that file is used in place. Files
    // directly in the HTML, sideloaded or main library folder also stay where they are; a full
    // path to elsewhere is copied.
    const bool relative = VeskP_PathIsRelative(path);
    const std::string source = relative ? VeskP_PathAppendComponent(html, path, true) : path;
    const std::string sourceFolder = VeskP_PathOnlyFromFullPath(source);
    const bool copy = !relative && !VeskP_IsSamePath(sourceFolder, html) &&
                      !VeskP_IsSamePath(sourceFolder, sideloaded) &&
                      !VeskP_IsSamePath(sourceFolder, mainLibrary);

    if (!VeskCC_IsSignedIn()) {
        return QZ_RC(kReturnCode_NotRegisteredException);
    }
    if (!fileExists(source)) {
        SIDELOAD_ERROR("Cannot find source file: %s", source.c_str());
        return QZ_RC(kReturnCode_NotFoundException);
    }
    if (!VeskU_IsFileTypeSupported(source)) {
        SIDELOAD_ERROR("File type not supported: %s", source.c_str());
        return QZ_RC(kReturnCode_FileTypeNotSupported);
    }

    std::string formed;
    result = formEan(source, formed);
    if (result != kReturnCode_OK) {
        return result;
    }
    // Set before the duplicate check, so a caller that gets kReturnCode_FilesExistsException still
    // learns which EAN the book has.
    ean = formed;
    QZClient::Product existing("");
    if (VeskCC_GetProductByEan(ean, existing)) {
        SIDELOAD_ERROR("File already in local lybrary (checked by EAN): %s", source.c_str());
        return QZ_RC(kReturnCode_FilesExistsException);
    }

    VeskU_FileMetadata metadata;
    VeskU_ParseFileMetadata(source, metadata);

    std::string target = source;
    if (copy) {
        std::string extension = VeskP_FileGetExtension(source);
        std::string stem = VeskP_FileNameFromPath(source);
        VeskP_FileRemoveExtension(stem);
        if (stem.empty()) {
            stem = VeskU_MakeSingleFolderOrFileNameSafe(metadata.fileName, false);
        }
        target = freeCopyName(sideloaded, stem, extension);
    }

    // A copied book counts as added now. A file used in place takes its own creation time instead,
    // if that can be read.
    long dateAdded = static_cast<long>(VeskCC_GetCurrentTime());
    if (!copy) {
        long changed = 0;
        if (QZUtil::File::getCreationTime(source.c_str(), changed)) {
            dateAdded = changed;
        }
    } else {
        // Created exclusively and removed again when any byte fails to arrive: a half book
        // never lies in the folder the next import reads.
        if (target.empty() || !QZUtil::File::copyFile(source.c_str(), target.c_str(), true)) {
            SIDELOAD_ERROR("Error copying %s to %s", source.c_str(), target.c_str());
            return QZ_RC(kReturnCode_CopyFailed);
        }
        QZUtil::File::touch(target.c_str());
    }

    QZClient::Product product(ean);
    result = VeskCC_AddSideLoadedContent(target, dateAdded, product);
    if (result != kReturnCode_OK) {
        return result;
    }

    product.setTitles({metadata.title});
    QZClient::Contributor author("");
    author[QZClient::ContributorParams::lastName] = metadata.author;
    author[QZClient::ContributorParams::role] = "Author";
    product.addContributors({author});
    // Comes after the record was added, because the cover is rendered from the asset path stored
    // in it. It returns no result: a book without a cover is still a successful import.
    GenerateAndSetSideloadedProductCover(product);

    if (addToSyncList) {
        insertLocked(g_addedSideloadedSyncEANs, ean);
    }
    // Deletes only what was copied. For a file used in place, source and target are the same file,
    // so deleting it would remove the book just added.
    if (deleteSource && copy) {
        QZUtil::File::deleteFile(source.c_str());
    }
    if (launchIndexer) {
        VeskU_CopyDbAndLaunchIndexerApp();
    }
    return result;
}

// Opens the file in an offscreen reader and fills whatever is still empty afterwards. A file
// novel.epub that cannot be opened gets the title "novel.epub", extension included, and the author
// "Unknown Author". After a successful opening the reader's values replace those the caller passed
// in, even with empty ones, before the fallbacks apply.
void VeskU_ParseFileMetadata(const std::string& path, VeskU_FileMetadata& metadata) {
    if (VeskU_IsFileTypeSupported(path)) {
        std::unique_ptr<VeskU_Reader> reader = makeOffscreenReader();
        if (reader->OpenFile(path, false) == kReturnCode_OK) {
            metadata.title = reader->GetTitle();
            metadata.author = reader->GetAuthor();
            reader->CloseReader();
        }
    }
    if (metadata.title.empty()) {
        metadata.title = VeskP_FileNameFromPath(path);
    }
    if (metadata.author.empty()) {
        metadata.author = "Unknown Author";
    }
}

// Renders a picture from the product's own file into the image cache and stores it as the large
// image. If the book does not open or rendering fails, the product's image is left untouched.
void GenerateAndSetSideloadedProductCover(QZClient::Product& product) {
    const std::string path = product[QZClient::ProductParams::assetPath].getString();
    std::string cover;
    VeskU_RectangleInfo box{0, 0, 200, 200};
    bool rendered = false;
    {
        // Declared before the reader, so the reader is destroyed while the lock is still held. The
        // block ends before the record is written, so the lock covers just the rendering.
        VeskU_GlobalLock hold;
        std::unique_ptr<VeskU_Reader> reader = makeOffscreenReader();
        if (reader->OpenFile(path, true) == kReturnCode_OK && reader->AreBookAndReaderOpen()) {
            // The name comes from a new GUID, so a new cover does not overwrite the file of an
            // earlier one.
            cover = VeskP_PathAppendComponent(
                VeskU_GetImageCacheFolderPath(),
                VeskU_MakeSingleFolderOrFileNameSafe(VeskP_GenerateGUIDString(), false), true);
            VeskP_FileRenameExtension(cover, ".png");
            rendered = reader->CreateThumbnail(0, 0, cover, box, true, nullptr, "");
        }
        reader->CloseReader();
    }
    if (!rendered) {
        return;
    }
    QZClient::Image image = product.largeImage();
    image[QZClient::ImageParams::type] = 5;
    // The record holds a file URL, not a plain path.
    image[QZClient::ImageParams::url] = VeskU_CreateUrlFromFilePath(cover, "file").str();
    // Width and height are taken from the box after rendering, not from the constants it began
    // with.
    image[QZClient::ImageParams::width] = box.right - box.left;
    image[QZClient::ImageParams::height] = box.bottom - box.top;
}

// A contributor without a role counts as an author, and case is ignored: roles "" and "AUTHOR"
// stay, "Editor" goes.
void VeskU_RemoveAllNonAuthors(std::list<QZClient::Contributor>& contributors) {
    for (auto it = contributors.begin(); it != contributors.end();) {
        std::string role = (*it)[QZClient::ContributorParams::role].getString();
        if (!role.empty() && VeskU_CompareStringsNoCase(role, "author") != 0) {
            it = contributors.erase(it);
        } else {
            ++it;
        }
    }
}

void VeskU_GetAuthors(QZClient::Product& product, std::list<QZClient::Contributor>& authors) {
    product.getContributors(authors);
    VeskU_RemoveAllNonAuthors(authors);
}

// Replaces the authors and leaves other contributors, such as an editor, in place, because only
// the filtered list is removed. The new entries are added with whatever role the caller gave them,
// and the code returned is that of the adding.
ReturnCode VeskU_SetAuthors(QZClient::Product& product, std::list<QZClient::Contributor>& authors) {
    std::list<QZClient::Contributor> current;
    VeskU_GetAuthors(product, current);
    product.removeContributors(current);
    return product.addContributors(authors);
}

// Imports the files in the sideloaded and main library folders that no sideloaded record names
// yet. A file that fails is passed over and the rest go on.
void SideloadAllFilesInSideloadedSharedFolderAndSubFolder() {
    if (!VeskCC_IsSignedIn()) {
        return;
    }
    VeskCC_SetNumericValueForKey(g_strFilesInSideloadedFolderWereSideloaded, 1);

    // Paths already on record are gathered first, so that known books are skipped by path instead
    // of being read again just to be refused by EAN.
    std::vector<std::string> known;
    std::list<QZClient::Product> products;
    VeskCC_GetAllSideloadedProducts(products);
    for (QZClient::Product& product : products) {
        std::string asset = product[QZClient::ProductParams::assetPath].getString();
        if (!asset.empty()) {
            known.push_back(asset);
        }
    }

    std::vector<std::string> candidates;
    VeskP_FindProductFiles(GetSideloadedSubFolderPath(""), "", "", candidates, true, true, false,
                           false);
    VeskP_FindProductFiles(VeskU_GetMainLibraryFolderPath(false), "", "", candidates, false, true,
                           false, false);

    bool added = false;
    for (const std::string& candidate : candidates) {
        if (!fileExists(candidate)) {
            continue;
        }
        bool isKnown = false;
        for (const std::string& path : known) {
            if (VeskP_IsSameFilePath(candidate, path)) {
                isKnown = true;
                break;
            }
        }
        std::string ean;
        // Each file is imported with the indexer launch turned off; one launch after the loop then
        // serves all the new books. A known path ends the condition before the import is called.
        if (!isKnown && VeskU_CopyFileToSideloadedLibrary(candidate, false, true, false, ean) ==
                            kReturnCode_OK) {
            added = true;
        }
    }
    if (added) {
        VeskU_CopyDbAndLaunchIndexerApp();
    }
}

// Any difference from the stored version triggers a reload, so going back to an earlier
// application version does so too. The version is stored only after the import succeeded; when the
// guide is missing or refused, the next call tries again.
void SideloadUserGuide() {
    if (g_strUserGuideFileName.empty()) {
        return;
    }
    const std::string version = VeskU_GetVersionStringThreeFields();
    const std::string loaded = VeskCC_GetStringValueForKey(g_strVversionOfLastUserGuideLoaded, "");
    if (loaded == version || !VeskCC_IsSignedIn()) {
        return;
    }
    // The old guide's record has to go before the import: a guide with unchanged content has the
    // same EAN and would be refused as already in the library. An empty stored version means that
    // no guide was loaded before, so there is nothing to look for.
    if (!loaded.empty()) {
        std::list<QZClient::Product> products;
        VeskCC_GetAllSideloadedProducts(products);
        for (QZClient::Product& product : products) {
            if (product.item()[g_strIsUserGuide].getBool()) {
                // Emptied first: the removal would delete the file, which is the HTML folder's.
                product[QZClient::ProductParams::assetPath] = "";
                VeskCC_RemoveSideLoadedContent(product.getEan());
            }
        }
    }
    const std::string guide =
        VeskP_PathAppendComponent(VeskP_GetHtmlPath(), g_strUserGuideFileName, true);
    if (!fileExists(guide)) {
        return;
    }
    std::string ean;
    if (VeskU_CopyFileToSideloadedLibrary(guide, false, true, false, ean) != kReturnCode_OK) {
        return;
    }
    QZClient::Product product("");
    if (VeskCC_GetProductByEan(ean, product)) {
        // This mark is how the loop above recognises the guide at the next version change; without
        // it the old guide would stay in the library beside the new one.
        product.item()[g_strIsUserGuide] = true;
    }
    VeskCC_SetValueForKey(g_strVversionOfLastUserGuideLoaded, version, false);
}

// Call it once the record is really gone, since the next cleanup reports the EAN to the host as
// removed.
void AddToDeletedSideloadedSyncEANList(const std::string& ean) {
    insertLocked(g_deletedSideloadedSyncEANs, ean);
}

namespace VeskU_Internal {

// Looks without draining: the EANs stay pending until TakeSideloadedSyncEans.
std::set<std::string> PendingAddedSideloadedEans() {
    return copyLocked(g_addedSideloadedSyncEANs);
}

std::set<std::string> PendingDeletedSideloadedEans() {
    return copyLocked(g_deletedSideloadedSyncEANs);
}

// Drains both sets (the change-map cleanup's step).
void TakeSideloadedSyncEans(std::set<std::string>& added, std::set<std::string>& deleted) {
    {
        // The swap hands over the whole set while the lock is held only briefly. The clear then
        // drops whatever the caller's set held before, so callers should pass empty sets. This
        // inner block releases the lock before the second hold below takes it.
        QZUtil::AutoScopedCriticalSection hold(g_sideloadedSyncEANsCS);
        added.swap(g_addedSideloadedSyncEANs);
        g_addedSideloadedSyncEANs.clear();
    }
    QZUtil::AutoScopedCriticalSection hold(g_sideloadedSyncEANsCS);
    deleted.swap(g_deletedSideloadedSyncEANs);
    g_deletedSideloadedSyncEANs.clear();
}

}  // namespace VeskU_Internal
