#include "VeskU_Folders.h"

#include <wctype.h>

#include <mutex>

#include "RezaVadiz.h"
#include "VeskP_Paths.h"
#include "VeskP_SystemInfo.h"
#include "VeskP_Text.h"

const std::string g_strCompanyName = "Tavrin & Mossel";
std::string g_strApplicationDataFolderName = "Tessaly";
const std::string g_szLibraryMainFolderName = "My Tavrin & Mossel eBooks";

namespace {

std::mutex s_cacheMutex;  // the two caches below
std::string g_strSessionTempFolder;
std::string g_strUserLibraryFolderName;

bool keep(wchar_t c, bool allowSpaces) {
    if (c == L'@' || c == L'.') {
        return true;
    }
    if (c == L' ') {
        return allowSpaces;
    }
    if (c < 128) {
        return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9');
    }
    return iswalpha(static_cast<wint_t>(c)) || iswdigit(static_cast<wint_t>(c));
}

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

std::string lowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

}  // namespace

std::string VeskU_SignedInEmail() {
    return lowerAscii(VeskCC_GetValueForKey("email", false));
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
    std::string path =
        VeskP_PathAppendComponent(VeskU_GetApplicationDataFolderPath(true), "indices", false);
    VeskP_CreateDirectory(path);
    return path;
}

std::string VeskU_GetLogsFolderPath() {
    std::string path =
        VeskP_PathAppendComponent(VeskU_GetApplicationDataFolderPath(true), "logs", false);
    VeskP_CreateDirectory(path);
    return path;
}

std::string VeskU_GetSessionTempFolderPath() {
    std::lock_guard<std::mutex> lock(s_cacheMutex);
    if (g_strSessionTempFolder.empty()) {
        std::string name = g_strApplicationDataFolderName + VeskP_GenerateGUIDString();
        std::string path = VeskP_PathAppendComponent(
            VeskP_GetTempPath(), VeskU_MakeSingleFolderOrFileNameSafe(name, false), false);
        VeskP_CreateDirectory(path);
        g_strSessionTempFolder = path;
    }
    return g_strSessionTempFolder;
}

std::string VeskU_GetMainLibraryFolderPath(bool forceDefault) {
    std::string stored = VeskCC_GetStringValueForKey("mainLibraryFolderName", std::string());
    std::string path;
    if (!forceDefault && !stored.empty() && VeskP_PathIsDirectory(stored)) {
        path = stored;
    } else {
        path = VeskP_PathAppendComponent(VeskP_GetBaseDocumentsPath(), g_szLibraryMainFolderName,
                                         false);
        VeskCC_SetValueForKey("mainLibraryFolderName", path, false);
    }
    VeskP_CreateDirectory(path);
    return path;
}

std::string VeskU_GetUserLibraryFolderPath(const std::string& email) {
    std::lock_guard<std::mutex> lock(s_cacheMutex);
    std::string result;
    if (!g_strUserLibraryFolderName.empty() && email.empty()) {
        result = g_strUserLibraryFolderName;
    } else {
        std::string address = email.empty() ? VeskU_SignedInEmail() : email;
        if (!address.empty()) {
            std::string safe = VeskU_MakeSingleFolderOrFileNameSafe(address, false);
            if (!safe.empty()) {
                result =
                    VeskP_PathAppendComponent(VeskU_GetMainLibraryFolderPath(false), safe, false);
                VeskP_CreateDirectory(result);
            }
        }
        if (email.empty()) {
            g_strUserLibraryFolderName = result;
        }
    }
    if (!result.empty() && !VeskP_PathIsDirectory(result)) {
        VeskP_CreateDirectory(result);
    }
    return result;
}

std::string VeskU_MakeSingleFolderOrFileNameSafe(const std::string& name, bool allowSpaces) {
    std::wstring wide = VeskP_Utf8ToWide(name.c_str());
    std::wstring kept;
    for (wchar_t c : wide) {
        if (keep(c, allowSpaces)) {
            kept += c;
        }
    }
    return trimDotsAndBlanks(VeskP_WideToUtf8(kept.c_str()));
}

bool VeskU_IsFileTypeSupported(const std::string& path) {
    std::string extension = lowerAscii(VeskP_FileGetExtension(path));
    return extension == ".qzx" || extension == ".epub" || extension == ".pdf" || extension == ".qz";
}
