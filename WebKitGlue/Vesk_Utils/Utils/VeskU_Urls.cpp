/*
 * Builds file URLs from paths, swaps URL prefixes, reads parameters and resolves thumbnail URLs to
 * images on disk. The thumbnail conversion checks the URL's shape, walks page numbers downwards
 * through redirectors and passes the first image it finds to the file URL builder. An empty string
 * stands for every failure there, so callers get no reason for it.
 */
#include "VeskU_Urls.h"

#include "File.h"
#include "VeskP_Paths.h"
#include "VeskU_Folders.h"
#include "VeskU_GlueGlobals.h"
#include "VeskU_Internal.h"

dp::String VeskU_CreateUrlFromFilePath(const std::string& path, const std::string& scheme) {
    std::string text = scheme + "://";
    if (path.empty() || path[0] != VeskP_GetPathSeparator()) {
        text += '/';
    }
    text += path;
    VeskU_NormalizePathSeparators(text);
    VeskU_GlobalLock kit;
    return dp::String::urlEncode(dp::String(text));
}

dp::String ReplaceUrlFront(const dp::String& url, const std::string& prefix,
                           const std::string& folder) {
    VeskU_GlobalLock kit;
    std::string text = url.str();
    if (!prefix.empty() && text.compare(0, prefix.size(), prefix) == 0) {
        std::string replacement = folder;
        const char separator = VeskP_GetPathSeparator();
        // Prefix "app/" and folder "/data" turn "app/x" into "/data/x"; without the added
        // separator the result would be "/datax".
        if (prefix.back() == separator &&
            (replacement.empty() || replacement.back() != separator)) {
            replacement += separator;
        }
        text.replace(0, prefix.size(), replacement);
    }
    return dp::String(text);
}

std::string ParseNamedUrlParam(const std::string& url, const char* name) {
    const std::string key = std::string(name) + "=";
    size_t at = url.find(key);
    if (at == std::string::npos) {
        return std::string();
    }
    at += key.size();
    size_t end = url.find('&', at);
    // For name "b" in "a=1&b=22" the value starts at 6 and no '&' follows, so the rest, "22", is
    // taken.
    std::string value = url.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (value.empty()) {
        return std::string();
    }
    dp::Data decoded;
    {
        VeskU_GlobalLock kit;
        decoded = dp::String::urlDecode(dp::String(value));
    }
    return decoded.str();
}

std::string VeskU_ConvertThumbUrlToFileUrl(const std::string& url) {
    static const std::string s_strThumbPrefix = "thumb://";
    if (url.size() <= s_strThumbPrefix.size()) {
        return std::string();
    }
    const std::string rest = url.substr(s_strThumbPrefix.size());
    const size_t slash = rest.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == rest.size()) {
        return std::string();
    }
    const std::string ean = rest.substr(0, slash);
    const char* pageText = rest.c_str() + slash + 1;
    int page = 0;
    VeskU_Internal::ReadInt(pageText, page);
    if (page < 0 || VeskU_GetThumbsFolderPath(ean).empty()) {
        return std::string();
    }
    // Each step needs a redirector that exists, so the walk ends within the files there are.
    for (int n = page; n >= 0; --n) {
        // The image is tested before the redirector of the same page. For page 5 with redirectors
        // for 5 and 4 and an image for 3, the result is the image of page 3.
        std::string image = VeskU_GenerateThumbFilePath(ean, n);
        if (QZUtil::File::exists(image.c_str())) {
            return VeskU_CreateUrlFromFilePath(image, "file").str();
        }
        if (!QZUtil::File::exists(VeskU_GenerateThumbRedirectorPath(ean, n).c_str())) {
            break;
        }
    }
    return std::string();
}
