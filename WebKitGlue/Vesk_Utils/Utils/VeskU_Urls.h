// URLs of the glue: file URLs through the kit's string type, parameters of the private page-image
// schemes, and the two schemes themselves: "thumb://<EAN>/<page>" names the indexer's thumbnail
// of a page, "snap://<reader id>?page=..&location=..&offset=..&left=..&top=..&right=..&bottom=.."
// a fresh snapshot of a page of an open reader. Kit strings are made under g_globalCS.
#pragma once

#include <string>

#include "Kit.h"

// scheme + "://" + the path (a slash added in front when missing), URL-encoded.
dp::String VeskU_CreateUrlFromFilePath(const std::string& path, const std::string& scheme);
// When url begins with prefix, prefix replaced by folder (given a slash when prefix ends with one
// and folder does not); otherwise the URL unchanged.
dp::String ReplaceUrlFront(const dp::String& url, const std::string& prefix,
                           const std::string& folder);
// The URL-decoded value after the first "<name>=" anywhere in the URL, up to the next "&";
// empty when absent or empty.
std::string ParseNamedUrlParam(const std::string& url, const char* name);

// The "file" URL of the page's thumbnail, following redirectors to earlier pages; empty when
// there is none (or the URL is malformed).
std::string VeskU_ConvertThumbUrlToFileUrl(const std::string& url);
// The "file" URL of a new PNG snapshot ("snapshot0.png" to "snapshot7.png" in the session folder,
// in turn); empty when no open reader has the id or the snapshot fails.
std::string VeskU_ConvertSnapUrlToFileUrl(const std::string& url);
