// Folders of the user and of the application bundle, and the path helpers the stack names
// files with. Paths are UTF-8; an empty path means none. Joining follows the desktop's rule:
// one slash between the parts and no trailing slash, unless a folder is asked for.
#pragma once

#include <string>

// The user's application-support folder: $XDG_DATA_HOME when absolute, else ~/.local/share.
std::string VeskP_GetBaseAppDataPath();
// XDG_DOCUMENTS_DIR of user-dirs.dirs, else ~/Documents.
std::string VeskP_GetBaseDocumentsPath();
// The application-data folder joined with "tmp", created (no trailing slash).
std::string VeskP_GetTempPath();
// The reader application's bundle (also inside its indexer), cached at the first call.
std::string VeskP_GetAppLaunchPath();
std::string VeskP_GetDictionariesPath();  // bundle/Contents/Resources/Dictionaries
std::string VeskP_GetRmsdkFontsPath();    // bundle/Contents/Resources/Fonts/RMSDK
std::string VeskP_GetFontsPath();         // bundle/Contents/Resources/Fonts
std::string VeskP_GetHtmlPath();          // bundle/Contents/Resources/ostrand
// The disk image the bundle runs from (a loop device's backing file), checked once.
std::string VeskP_GetDmgPath();
bool VeskP_IsRunningFromDmg();

// The session temporary folder for the document kit's download partition; null when none.
extern "C" const char* QzGetDownloadPathForRMSDK();

// mkdir -p under the umask (folders 0777 & ~umask); failures are ignored.
void VeskP_CreateDirectory(const std::string& path);
std::string VeskP_PathAppendComponent(const std::string& base, const std::string& component,
                                      bool isFile);
bool VeskP_PathIsDirectory(const std::string& path);
bool VeskP_PathIsRelative(const std::string& path);
bool VeskP_IsSamePath(const std::string& a, const std::string& b);
bool VeskP_IsSameFilePath(const std::string& a, const std::string& b);
// Removes the path and everything below it; links are removed, never followed.
bool VeskP_DeleteDirectoryRecursive(const std::string& path);
std::string VeskP_FileNameFromPath(const std::string& path);
std::string VeskP_PathOnlyFromFullPath(const std::string& path);
std::string VeskP_FileGetExtension(const std::string& path);  // ".gz", or empty
void VeskP_FileRemoveExtension(std::string& path);
bool VeskP_FileRenameExtension(std::string& path, const std::string& extension);
char VeskP_GetPathSeparator();
std::string VeskP_GetLineTerminator();

// Helpers the layer shares.
std::string ExpandUserPath(const std::string& path);
// The reader application's bundle, also when run inside its indexer (three levels down).
std::string GetBundlePath();
// The indexer bundle-identifier prefix and the main bundle's name.
std::string GetIndexerAppBundleId();
std::string GetIndexerBundleIdPrefix();
std::string GetBundleSubDirPath(const std::string& sub);
// The user's home folder: $HOME, else the password database.
std::string VeskP_HomeFolder();
