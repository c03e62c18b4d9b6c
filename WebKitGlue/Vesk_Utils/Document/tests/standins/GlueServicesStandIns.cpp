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

void VeskU_SetDirtyEAN(const std::string& /*ean*/) {
    ++g_dirtyEans;
}
