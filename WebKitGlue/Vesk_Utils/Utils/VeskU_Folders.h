// Where the stack keeps its files and how names become single safe folder or file names.
// Folder paths end with a slash; each folder operation creates its folder. An EAN becomes part
// of a path only when it can name a file (1 to 64 of [A-Za-z0-9_.-], no leading "." and no
// ".."): for any other EAN, as for an empty one, the path is empty and nothing is made.
#pragma once

#include <string>

extern const std::string g_strCompanyName;                         // "Tavrin & Mossel"
extern const char* const kVeskU_DefaultApplicationDataFolderName;  // "Tessaly"
extern std::string g_strApplicationDataFolderName;   // the default; config.xml may replace it
extern const std::string g_szLibraryMainFolderName;  // "My Tavrin & Mossel eBooks"

// File names in the application-data folder.
extern const std::string g_strDatabaseName;             // "RezaVadiz.db"
extern const std::string g_strDatabaseNameForIndexing;  // "RezaVadiz_ForIndexing.db"
extern const std::string g_strOldDatabaseName;          // "ClientAPI_v012.db"
extern const std::string g_strDatabaseNameClientApi10;  // "ClientAPI.db"
extern const std::string strConfigFileName;             // "config.xml", the remote copy

// The glue's keys of the key/value store.
extern const std::string g_strMainLibraryFolderName;  // "mainLibraryFolderName", plain
extern const std::string g_strDeadFiles;              // "dead", plain list
extern const std::string g_strOldEmailValue;          // "oldEmailValue", plain
extern const std::string g_strVversionOfLastUserGuideLoaded;
extern const std::string g_szSideloadedCoverArtUpdated;  // numbers, 1 when done
extern const std::string g_strFilesInSideloadedFolderWereSideloaded;
extern const std::string g_strSideloadedFilesMovedToSideloadedFolder;
extern const std::string g_strNotesPositionDataUpgraded;
extern const std::string g_strPasswordEansKey;    // "pswdEans", plain list
extern const std::string g_strPasswordKeyPrefix;  // "pswd_" + EAN, secure
extern const std::string g_strJSRegistrySubpath;  // "js_data/@/JSON.tabs", plain
extern const std::string g_strIsUserGuide;        // "qz_isUserGuide", a library field

// <application support>/Tavrin & Mossel/<application data folder>/ with true; the bare
// application-support folder with false. Created either way.
std::string VeskU_GetApplicationDataFolderPath(bool withAppFolder);
std::string VeskU_GetIndexFolderPath();       // <A>/indices/
std::string VeskU_GetLogsFolderPath();        // <A>/logs/
std::string VeskU_GetImageCacheFolderPath();  // <A>/CachedImages/
// <A>/thumbs/<EAN>/, both levels made.
std::string VeskU_GetThumbsFolderPath(const std::string& ean);
// The thumbs folder's "<index>.jpg"; "done.txt" for index -1.
std::string VeskU_GenerateThumbFilePath(const std::string& ean, int index);
// The thumbs folder's "<index>.txt": page index starts where index - 1 does.
std::string VeskU_GenerateThumbRedirectorPath(const std::string& ean, int index);
// <A>/extras/<EAN>.xml; the folder is made.
std::string VeskU_GenerateExtrasFilePath(const std::string& ean);
// <A>/extras/, made.
std::string VeskU_GetExtrasFolderPath();
// "<EAN>-11.qzx".
std::string VeskU_GenerateIndexFileName(const std::string& ean);
// <A>/indices/<EAN>-11.qzx.
std::string VeskU_GenerateIndexFilePath(const std::string& ean);
// The indexer's record of why the book's last index build failed: "<indices>/<EAN>.failed.txt"
// holding the reason in words. It exists from a failed build until the next build of the book
// succeeds or the book leaves the library.
std::string VeskU_GenerateIndexFailureFilePath(const std::string& ean);
// The indexer's in-progress marker: "<indices>/<EAN>.txt", there while the book's index is built.
std::string VeskU_GenerateIndexingMarkerFilePath(const std::string& ean);
std::string GetSignOutPillPath();  // <A>/signedOut.txt
// <application support>/Tavrin & Mossel/<application data folder>.2.0/, made.
std::string GetClientApi10DbBackupPath();

// <A>/tmp/<safe(application data folder name + GUID)>/, named once per process (made again
// when missing).
std::string VeskU_GetSessionTempFolderPath();
// A fresh "<GUID>.tmp" in the session folder.
std::string VeskU_GetDownloadTmpFileName();
// The stored "mainLibraryFolderName" when it names a folder (and forceDefault is false), else
// <Documents>/My Tavrin & Mossel eBooks/, which is then stored.
std::string VeskU_GetMainLibraryFolderPath(bool forceDefault);
// <main library>/<safe(e-mail)>/; an empty e-mail means the signed-in user (cached until
// VeskU_ClearUserLibraryFolderCache); empty when nobody is signed in.
std::string VeskU_GetUserLibraryFolderPath(const std::string& email);
void VeskU_ClearUserLibraryFolderCache();
// <user library>/sideloaded/, or the main library folder when there is no user folder.
std::string GetSideloadedSubFolderPath(const std::string& email);
// <signed-in user's library>/<name>.part; empty for an empty name or one that is not a single
// file name (a slash, "." or "..").
std::string VeskU_GeneratePartialDownloadFilePath(const std::string& name);
// <Documents>/My Dropbox/KIVOstudy/ when "My Dropbox" is a folder, else empty.
std::string VeskU_GetDropboxFolderPath();
// The first of <folder>/1<suffix>, 2<suffix>, ... that does not exist; empty after 100,000.
std::string VeskU_GetUniqueFileName(const std::string& folder, const std::string& suffix);

// Keeps letters, digits, "@", "." (and blanks when allowed), then trims dots and blanks from
// both ends.
std::string VeskU_MakeSingleFolderOrFileNameSafe(const std::string& name, bool allowSpaces);
// ".epub", ".pdf", ".qzx" or ".qz", in any case.
bool VeskU_IsFileTypeSupported(const std::string& path);
std::string VeskU_PathEnsureSeparator(const std::string& path);
// The path is longer than the root and begins with it, case aside (roots end with a slash).
bool IsRootPath(const std::string& path, const std::string& root);
// Separators of the platform to slashes and back: the same here.
void VeskU_NormalizePathSeparators(std::string& path);
void VeskU_DenormalizePathSeparators(std::string& path);

// The signed-in user's e-mail address (the local user record's, lower-cased); empty when
// nobody is signed in or the record cannot be read.
std::string VeskU_SignedInEmail();
