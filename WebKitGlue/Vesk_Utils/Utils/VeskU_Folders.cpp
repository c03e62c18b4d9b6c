/*
 * Forms the paths of the data, library and session folders and of the files kept for each book.
 * Most folder functions also make their folder, so asking for a path changes the disk. Names taken
 * from an EAN are checked and those from an email address filtered before they become part of a
 * path; a refused one gives an empty string. The session folder and the signed-in user's folder
 * are cached under separate locks, and the user's cache must be cleared when the account changes.
 */
#include "VeskU_Folders.h"

#include <sys/stat.h>
#include <wctype.h>

#include <mutex>

#include "Account.h"
#include "RezaVadiz.h"
#include "VeskP_Paths.h"
#include "VeskP_SystemInfo.h"
#include "VeskP_Text.h"
#include "VeskU_GlueGlobals.h"
#include "VeskU_Strings.h"

const std::string g_strCompanyName = "Tavrin & Mossel";
const char* const kVeskU_DefaultApplicationDataFolderName = "Tessaly";
// Unlike its neighbours this can be changed. Data paths read it on each call, so a change
// redirects later ones, while a session folder already formed keeps its name. Set it before the
// first path is asked for.
std::string g_strApplicationDataFolderName = kVeskU_DefaultApplicationDataFolderName;
const std::string g_szLibraryMainFolderName = "My Tavrin & Mossel eBooks";

const std::string g_strDatabaseName = "RezaVadiz.db";
const std::string g_strDatabaseNameForIndexing = "RezaVadiz_ForIndexing.db";
const std::string g_strOldDatabaseName = "ClientAPI_v012.db";
const std::string g_strDatabaseNameClientApi10 = "ClientAPI.db";
const std::string strConfigFileName = "config.xml";

// This and g_strDeadFiles are keys of the key/value store: with another text, the values already
// stored would no longer be found.
const std::string g_strMainLibraryFolderName = "mainLibraryFolderName";
const std::string g_strDeadFiles = "dead";
const std::string g_strOldEmailValue = "oldEmailValue";
const std::string g_strVversionOfLastUserGuideLoaded = "versionOfLastUserGuideLoaded";
const std::string g_szSideloadedCoverArtUpdated = "sideloadedCoverArtUpdated";
const std::string g_strFilesInSideloadedFolderWereSideloaded =
    "filesInSideloadedFolderWereSideloaded";
const std::string g_strSideloadedFilesMovedToSideloadedFolder =
    "sideloadedFilesMovedToSideloadedFolder";
const std::string g_strNotesPositionDataUpgraded = "notesPositionDataUpgraded2";
const std::string g_strPasswordEansKey = "pswdEans";
const std::string g_strPasswordKeyPrefix = "pswd_";
const std::string g_strJSRegistrySubpath = "js_data/@/JSON.tabs";
const std::string g_strIsUserGuide = "qz_isUserGuide";

namespace {

// Bounds the search in VeskU_GetUniqueFileName, which then gives up with an empty string.
constexpr int kUniqueNameAttempts = 100000;

// One lock per cache: the user's folder is formed while the account is read, under the store's
// lock, which nothing that needs the session folder should wait on.
std::mutex s_sessionMutex;
std::string g_strSessionTempFolder;  // under s_sessionMutex
std::mutex s_userMutex;
std::string g_strUserLibraryFolderName;  // under s_userMutex

// Decides which characters may stand in a single name. Slashes and backslashes fall out with the
// other punctuation, while '@' and '.' stay so that an email address remains readable.
bool keep(wchar_t c, bool allowSpaces) {
    if (c == L'@' || c == L'.') {
        return true;
    }
    if (c == L' ') {
        return allowSpaces;
    }
    // ASCII is judged by fixed ranges; beyond it, iswalpha depends on the locale the program has
    // set.
    if (c < 128) {
        return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9');
    }
    return iswalpha(static_cast<wint_t>(c)) || iswdigit(static_cast<wint_t>(c));
}

// Turns ". a.b. " into "a.b"; inner dots and blanks stay. A text of nothing but dots and blanks
// becomes empty, so neither "." nor ".." can come out as a folder name.
std::string trimDotsAndBlanks(std::string text) {
    for (;;) {
        size_t first = text.find_first_not_of(". ");
        if (first == std::string::npos) {
            return std::string();
        }
        size_t last = text.find_last_not_of(". ");
        std::string next = text.substr(first, last - first + 1);
        if (next == text) {
            return text;
        }
        text = next;
    }
}

// <A>/<name>/, made.
std::string dataSubFolder(const std::string& name) {
    std::string path =
        VeskP_PathAppendComponent(VeskU_GetApplicationDataFolderPath(true), name, false);
    VeskP_CreateDirectory(path);
    return path;
}

// Uses lstat, so a link with a missing target counts as a name already taken.
bool exists(const std::string& path) {
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0;
}

}  // namespace

std::string VeskU_SignedInEmail() {
    QZClient::AccountInfo info;
    VeskCC_GetLocalUserInfo(info);  // lower-cased, also when the read failed
    return info.getEmail();
}

std::string VeskU_GetApplicationDataFolderPath(bool withAppFolder) {
    std::string path = VeskP_PathAppendComponent(VeskP_GetBaseAppDataPath(), "", false);
    if (withAppFolder) {
        path = VeskP_PathAppendComponent(path, g_strCompanyName, false);
        path = VeskP_PathAppendComponent(path, g_strApplicationDataFolderName, false);
    }
    VeskP_CreateDirectory(path);
    return path;
}

std::string VeskU_GetIndexFolderPath() {
    return dataSubFolder("indices");
}

std::string VeskU_GetLogsFolderPath() {
    return dataSubFolder("logs");
}

std::string VeskU_GetImageCacheFolderPath() {
    return dataSubFolder("CachedImages");
}

// Makes both the common thumbs folder and the book's own below it. The EAN is checked first, so a
// refused one leaves nothing on disk.
std::string VeskU_GetThumbsFolderPath(const std::string& ean) {
    if (ean.empty() || !VeskU_IsSafeEan(ean, __func__)) {
        return std::string();
    }
    std::string path = VeskP_PathAppendComponent(dataSubFolder("thumbs"), ean, false);
    VeskP_CreateDirectory(path);
    return path;
}

std::string VeskU_GenerateThumbFilePath(const std::string& ean, int index) {
    std::string folder = VeskU_GetThumbsFolderPath(ean);
    if (folder.empty()) {
        return std::string();
    }
    // Index -1 names the marker "done.txt"; any other index names an image, as 3 gives "3.jpg".
    return VeskP_PathAppendComponent(
        folder, index == -1 ? "done.txt" : std::to_string(index) + ".jpg", true);
}

std::string VeskU_GenerateThumbRedirectorPath(const std::string& ean, int index) {
    std::string folder = VeskU_GetThumbsFolderPath(ean);
    if (folder.empty()) {
        return std::string();
    }
    // Shares its number with the image: "3.txt" lies beside "3.jpg". Here -1 has no special
    // meaning.
    return VeskP_PathAppendComponent(folder, std::to_string(index) + ".txt", true);
}

std::string VeskU_GetExtrasFolderPath() {
    return dataSubFolder("extras");
}

std::string VeskU_GenerateExtrasFilePath(const std::string& ean) {
    if (ean.empty() || !VeskU_IsSafeEan(ean, __func__)) {
        return std::string();
    }
    return VeskP_PathAppendComponent(VeskU_GetExtrasFolderPath(), ean + ".xml", true);
}

std::string VeskU_GenerateIndexFileName(const std::string& ean) {
    if (ean.empty() || !VeskU_IsSafeEan(ean, __func__)) {
        return std::string();
    }
    // The EAN 123 gives "123-11.qzx". Index files under another suffix are not found through this
    // name, so a change here leaves the existing ones behind.
    return ean + "-11.qzx";
}

std::string VeskU_GenerateIndexFilePath(const std::string& ean) {
    std::string name = VeskU_GenerateIndexFileName(ean);
    return name.empty() ? std::string()
                        : VeskP_PathAppendComponent(VeskU_GetIndexFolderPath(), name, true);
}

std::string VeskU_GenerateIndexFailureFilePath(const std::string& ean) {
    if (ean.empty() || !VeskU_IsSafeEan(ean, __func__)) {
        return std::string();
    }
    return VeskP_PathAppendComponent(VeskU_GetIndexFolderPath(), ean + ".failed.txt", true);
}

// The plain "<EAN>.txt" shares the index folder with "<EAN>.failed.txt" and the pill
// "<EAN>___.txt"; the endings alone keep the three apart.
std::string VeskU_GenerateIndexingMarkerFilePath(const std::string& ean) {
    if (ean.empty() || !VeskU_IsSafeEan(ean, __func__)) {
        return std::string();
    }
    return VeskP_PathAppendComponent(VeskU_GetIndexFolderPath(), ean + ".txt", true);
}

std::string GetSignOutPillPath() {
    return VeskP_PathAppendComponent(VeskU_GetApplicationDataFolderPath(true), "signedOut.txt",
                                     true);
}

std::string GetClientApi10DbBackupPath() {
    // Starts from the base path without the application folder, so the backup folder lies beside
    // the application's own and not inside it.
    std::string path = VeskP_PathAppendComponent(VeskU_GetApplicationDataFolderPath(false),
                                                 g_strCompanyName, false);
    path = VeskP_PathAppendComponent(path, g_strApplicationDataFolderName + ".2.0", false);
    VeskP_CreateDirectory(path);
    return path;
}

std::string VeskU_GetSessionTempFolderPath() {
    // Held until the folder is made, so that threads arriving together agree on one name.
    std::lock_guard<std::mutex> lock(s_sessionMutex);
    if (g_strSessionTempFolder.empty()) {
        // The GUID gives each process a folder of its own; the filter below strips the GUID's
        // punctuation.
        std::string name = g_strApplicationDataFolderName + VeskP_GenerateGUIDString();
        std::string path = VeskP_PathAppendComponent(
            VeskP_GetTempPath(), VeskU_MakeSingleFolderOrFileNameSafe(name, false), false);
        g_strSessionTempFolder = path;
    }
    // Made again when a shutdown removed it and the stack started once more in this process.
    if (!VeskP_PathIsDirectory(g_strSessionTempFolder)) {
        VeskP_CreateDirectory(g_strSessionTempFolder);
    }
    return g_strSessionTempFolder;
}

// Makes the session folder if need be, but not the file: the result is a fresh name on each call.
std::string VeskU_GetDownloadTmpFileName() {
    std::string name = VeskU_MakeSingleFolderOrFileNameSafe(VeskP_GenerateGUIDString(), false);
    return VeskP_PathAppendComponent(VeskU_GetSessionTempFolderPath(), name + ".tmp", true);
}

std::string VeskU_GetMainLibraryFolderPath(bool forceDefault) {
    std::string stored = VeskCC_GetStringValueForKey(g_strMainLibraryFolderName, std::string());
    std::string path;
    // A stored folder counts while it is still a directory. If it is gone, or the default is
    // forced, the default path is used and also stored in its place.
    if (!forceDefault && !stored.empty() && VeskP_PathIsDirectory(stored)) {
        path = stored;
    } else {
        path = VeskP_PathAppendComponent(VeskP_GetBaseDocumentsPath(), g_szLibraryMainFolderName,
                                         false);
        VeskCC_SetValueForKey(g_strMainLibraryFolderName, path, false);
    }
    VeskP_CreateDirectory(path);
    return path;
}

std::string VeskU_GetUserLibraryFolderPath(const std::string& email) {
    // Stays locked while the account and the main library path are read. The mutex is not
    // recursive, so nothing called from here may come back to this function or clear the cache.
    std::lock_guard<std::mutex> lock(s_userMutex);
    std::string result;
    // The cache belongs to the signed-in user, whom an empty email stands for; a call with an
    // address neither reads nor changes it.
    if (!g_strUserLibraryFolderName.empty() && email.empty()) {
        result = g_strUserLibraryFolderName;
    } else {
        std::string address = email.empty() ? VeskU_SignedInEmail() : email;
        std::string safe = VeskU_MakeSingleFolderOrFileNameSafe(address, false);
        // With an empty name the path would be the main library folder itself, so the result stays
        // empty instead.
        if (!safe.empty()) {
            result = VeskP_PathAppendComponent(VeskU_GetMainLibraryFolderPath(false), safe, false);
            VeskP_CreateDirectory(result);
        }
        if (email.empty()) {
            // An empty result is stored as well, but reads as no cache, so the next call asks for
            // the account again.
            g_strUserLibraryFolderName = result;
        }
    }
    // A cached folder may have been removed since it was formed, so it is made again here.
    if (!result.empty() && !VeskP_PathIsDirectory(result)) {
        VeskP_CreateDirectory(result);
    }
    return result;
}

// Until this is called, VeskU_GetUserLibraryFolderPath with an empty email goes on returning the
// earlier user's folder.
void VeskU_ClearUserLibraryFolderCache() {
    std::lock_guard<std::mutex> lock(s_userMutex);
    g_strUserLibraryFolderName.clear();
}

std::string GetSideloadedSubFolderPath(const std::string& email) {
    std::string user = VeskU_GetUserLibraryFolderPath(email);
    // Without a user this is the main library folder itself, with no "sideloaded" below it;
    // callers that must not mix accounts check for a user first.
    std::string path = user.empty() ? VeskU_GetMainLibraryFolderPath(false)
                                    : VeskP_PathAppendComponent(user, "sideloaded", false);
    VeskP_CreateDirectory(path);
    return path;
}

std::string VeskU_GeneratePartialDownloadFilePath(const std::string& name) {
    // The name must be a single component, or the file could land outside the user's folder. A
    // zero byte is refused because C file calls would end the path there and lose the ".part".
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        return std::string();
    }
    return VeskP_PathAppendComponent(VeskU_GetUserLibraryFolderPath(std::string()), name + ".part",
                                     true);
}

std::string VeskU_GetDropboxFolderPath() {
    std::string dropbox =
        VeskP_PathAppendComponent(VeskP_GetBaseDocumentsPath(), "My Dropbox", false);
    // The study folder is made just where the Dropbox folder already exists; otherwise the answer
    // is empty and nothing is created.
    if (!VeskP_PathIsDirectory(dropbox)) {
        return std::string();
    }
    std::string path = VeskP_PathAppendComponent(dropbox, "KIVOstudy", false);
    VeskP_CreateDirectory(path);
    return path;
}

// With "1.txt" and "2.txt" present, the suffix ".txt" gives "3.txt". The file itself is not
// created, so the name is not reserved.
std::string VeskU_GetUniqueFileName(const std::string& folder, const std::string& suffix) {
    for (int n = 1; n <= kUniqueNameAttempts; ++n) {
        std::string path = VeskP_PathAppendComponent(folder, std::to_string(n) + suffix, true);
        if (!exists(path)) {
            return path;
        }
    }
    return std::string();
}

std::string VeskU_MakeSingleFolderOrFileNameSafe(const std::string& name, bool allowSpaces) {
    // Widened so that a letter outside ASCII is judged as one character and not byte by byte.
    std::wstring wide = VeskP_Utf8ToWide(name.c_str());
    std::wstring kept;
    for (wchar_t c : wide) {
        if (keep(c, allowSpaces)) {
            kept += c;
        }
    }
    // Trimming comes after the filter, which can bring dots to the edge: "/../" is first reduced
    // to ".." and then to nothing.
    return trimDotsAndBlanks(VeskP_WideToUtf8(kept.c_str()));
}

bool VeskU_IsFileTypeSupported(const std::string& path) {
    std::string extension = VeskP_FileGetExtension(path);
    for (const char* supported : {".qzx", ".epub", ".pdf", ".qz"}) {
        // The extension is compared with its dot and without regard to case, so "Book.PDF" is
        // accepted.
        if (VeskU_CompareStringsNoCase(extension, supported) == 0) {
            return true;
        }
    }
    return false;
}

std::string VeskU_PathEnsureSeparator(const std::string& path) {
    const char separator = VeskP_GetPathSeparator();
    // Adds a separator just when the last character is not one; an empty path becomes the
    // separator alone.
    return !path.empty() && path.back() == separator ? path : path + separator;
}

bool IsRootPath(const std::string& path, const std::string& root) {
    // The path must be longer than the root, so the root itself gives false; the longer length
    // also keeps substr within the text.
    return path.size() > root.size() &&
           VeskU_CompareStringsNoCase(path.substr(0, root.size()), root) == 0;
}

void VeskU_NormalizePathSeparators(std::string& path) {
    // Where the platform's separator is already '/', this replaces it with itself and the path
    // stays as it was.
    VeskU_ReplaceAllOccurrencesOfString(path, std::string(1, VeskP_GetPathSeparator()), "/");
}

void VeskU_DenormalizePathSeparators(std::string& path) {
    VeskU_ReplaceAllOccurrencesOfString(path, "/", std::string(1, VeskP_GetPathSeparator()));
}
