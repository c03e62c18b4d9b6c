// Where the stack keeps its files and how names become single safe folder or file names.
// Folder paths end with a slash; each folder operation creates its folder.
#pragma once

#include <string>

extern const std::string g_strCompanyName;           // "Tavrin & Mossel"
extern std::string g_strApplicationDataFolderName;   // "Tessaly"; config.xml may replace it
extern const std::string g_szLibraryMainFolderName;  // "My Tavrin & Mossel eBooks"

// <application support>/Tavrin & Mossel/<application data folder>/ with true; the bare
// application-support folder with false. Created either way.
std::string VeskU_GetApplicationDataFolderPath(bool withAppFolder);
std::string VeskU_GetIndexFolderPath();  // <A>/indices/
std::string VeskU_GetLogsFolderPath();   // <A>/logs/
// <A>/tmp/<safe(application data folder name + GUID)>/, made once per process.
std::string VeskU_GetSessionTempFolderPath();
// The stored "mainLibraryFolderName" when it names a folder (and forceDefault is false), else
// <Documents>/My Tavrin & Mossel eBooks/, which is then stored.
std::string VeskU_GetMainLibraryFolderPath(bool forceDefault);
// <main library>/<safe(e-mail)>/; an empty e-mail means the signed-in user (cached); empty when
// nobody is signed in.
std::string VeskU_GetUserLibraryFolderPath(const std::string& email);

// Keeps letters, digits, "@", "." (and blanks when allowed), then trims dots and blanks from
// both ends.
std::string VeskU_MakeSingleFolderOrFileNameSafe(const std::string& name, bool allowSpaces);
// ".epub", ".pdf", ".qzx" or ".qz", in any case.
bool VeskU_IsFileTypeSupported(const std::string& path);

// The signed-in user's e-mail address, lower-cased; empty when nobody is signed in. Reads the
// account's stored "email" until the account calls exist.
std::string VeskU_SignedInEmail();
