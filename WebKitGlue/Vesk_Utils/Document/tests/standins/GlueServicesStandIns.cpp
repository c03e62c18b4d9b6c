#include <wctype.h>

#include <atomic>
#include <fstream>
#include <list>

#include "File.h"
#include "GlueStandIns.h"
#include "RezaVadiz.h"
#include "VeskP_Paths.h"
#include "VeskP_Text.h"
#include "VeskU_Folders.h"
#include "VeskU_GlueServices.h"

namespace {

std::atomic<int> g_indexerLaunches{0};
std::atomic<int> g_dirtyEans{0};

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

namespace gluestandins {

int IndexerLaunches() {
    return g_indexerLaunches.load();
}

int DirtyEanCalls() {
    return g_dirtyEans.load();
}

void Reset() {
    g_indexerLaunches = 0;
    g_dirtyEans = 0;
}

}  // namespace gluestandins

dp::String VeskU_CreateUrlFromFilePath(const std::string& path, const std::string& scheme) {
    std::string normalised = path;
    VeskU_NormalizePathSeparators(normalised);
    if (normalised.empty() || normalised[0] != '/')
        normalised.insert(0, "/");
    return dp::String::urlEncode(dp::String(scheme + "://" + normalised));
}

dp::String ReplaceUrlFront(const dp::String& url, const std::string& front,
                           const std::string& replacement) {
    const std::string text = url.str();
    if (!startsWith(text, front))
        return url;
    std::string with = replacement;
    if (!front.empty() && front.back() == '/' && (with.empty() || with.back() != '/'))
        with += '/';
    return dp::String(with + text.substr(front.size()));
}

std::string VeskU_GenerateExtrasFilePath(const std::string& ean) {
    const std::string folder =
        VeskP_PathAppendComponent(VeskU_GetApplicationDataFolderPath(true), "extras", false);
    VeskP_CreateDirectory(folder);
    return VeskP_PathAppendComponent(folder, ean + ".xml", true);
}

bool VeskU_WriteTextFile(const std::string& path, const std::string& text) {
    QZUtil::File::deleteFile(path.c_str());
    QZUtil::File file;
    if (!file.open(path.c_str(), false, false))
        return false;
    const bool written = !text.empty() && file.write(text.data(), text.size());
    return file.close() && written;
}

std::string VeskU_ReadTextFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::string();
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void VeskU_CopyDbAndLaunchIndexerApp() {
    ++g_indexerLaunches;
}

bool VeskU_AddToStringValueArray(const std::string& key, const std::string& value, bool secure) {
    std::list<std::string> values;
    if (VeskCC_GetValuesForKey(key, values, secure) == kReturnCode_OK) {
        for (const std::string& each : values) {
            if (each == value)
                return true;
        }
    }
    VeskCC_AddValueForKey(key, value, secure);
    return false;
}

void RemoveValueFromStringValueArray(const std::string& key, const std::string& value) {
    VeskCC_DeleteKeyValuePair(key, value);
}

int VeskU_CompareStringsNoCase(const std::string& a, const std::string& b) {
    std::wstring x = VeskP_Utf8ToWide(a.c_str());
    std::wstring y = VeskP_Utf8ToWide(b.c_str());
    for (wchar_t& c : x) c = static_cast<wchar_t>(towlower(static_cast<wint_t>(c)));
    for (wchar_t& c : y) c = static_cast<wchar_t>(towlower(static_cast<wint_t>(c)));
    return x.compare(y);
}

void VeskU_NormalizePathSeparators(std::string& /*path*/) {}

void VeskU_ReplaceAllOccurrencesOfString(std::string& text, const std::string& what,
                                         const std::string& with) {
    if (what.empty() || what == with)
        return;
    size_t at = text.find(what);
    while (at != std::string::npos) {
        text.replace(at, what.size(), with);
        at = text.find(what, at + with.size());
    }
}

bool VeskU_DoesStringStartWithStringNoCase(const std::string& text, const std::string& prefix) {
    std::wstring x = VeskP_Utf8ToWide(text.c_str());
    std::wstring y = VeskP_Utf8ToWide(prefix.c_str());
    if (y.size() > x.size())
        return false;
    for (size_t i = 0; i < y.size(); ++i) {
        if (towlower(static_cast<wint_t>(x[i])) != towlower(static_cast<wint_t>(y[i])))
            return false;
    }
    return true;
}

void VeskU_SetDirtyEAN(const std::string& /*ean*/) {
    ++g_dirtyEans;
}
