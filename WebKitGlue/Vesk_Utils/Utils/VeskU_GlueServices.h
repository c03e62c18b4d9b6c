// The application services that the document and reader glue call: file names and text files,
// string lists of the key/value store, text and URL helpers, and the indexer's restart.
#pragma once

#include <string>

#include "Kit.h"

// scheme + "://" + the path (a leading slash added when missing), separators normalised and
// URL-encoded.
dp::String VeskU_CreateUrlFromFilePath(const std::string& path, const std::string& scheme);
// When url begins with front, front is replaced by replacement (a slash added to replacement
// when front ends with one and replacement does not); otherwise the URL unchanged.
dp::String ReplaceUrlFront(const dp::String& url, const std::string& front,
                           const std::string& replacement);

// <application data>/extras/<EAN>.xml; the folder is created.
std::string VeskU_GenerateExtrasFilePath(const std::string& ean);
// Replaces the file by one holding exactly the text; true when the whole text was written.
bool VeskU_WriteTextFile(const std::string& path, const std::string& text);
// The whole file; empty when it cannot be read.
std::string VeskU_ReadTextFile(const std::string& path);

// Stops a running indexer, copies the library database for it and, when the copy succeeded,
// starts it.
void VeskU_CopyDbAndLaunchIndexerApp();

// Adds the value to the string list under the key unless it is there already; true when it
// was there.
bool VeskU_AddToStringValueArray(const std::string& key, const std::string& value, bool secure);
// Removes the value from the plain string list under the key.
void RemoveValueFromStringValueArray(const std::string& key, const std::string& value);

// Both texts decoded from UTF-8 and lower-cased: 0 when equal, negative when a sorts first.
int VeskU_CompareStringsNoCase(const std::string& a, const std::string& b);
// Every separator of the platform becomes a slash (a slash here already).
void VeskU_NormalizePathSeparators(std::string& path);
// Both lower-cased, the prefix at position 0 (an empty prefix: true).
bool VeskU_DoesStringStartWithStringNoCase(const std::string& text, const std::string& prefix);
// Called after every change of a book's notes or bookmarks.
void VeskU_SetDirtyEAN(const std::string& ean);
// Every occurrence of what, left to right, past each replacement.
void VeskU_ReplaceAllOccurrencesOfString(std::string& text, const std::string& what,
                                         const std::string& with);
