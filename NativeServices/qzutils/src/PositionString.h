// Position strings: "key=value;" fields that place a position in a document by a chapter
// index and an offset, carrying any other fields along.
#pragma once

#include <map>
#include <string>

namespace QZUtil {

extern const char g_szChapter[];  // "chapter"
extern const char g_szOffset[];   // "offset"

// Fields split at ";" (empty ones dropped), each split at its first "="; a field without "="
// is ignored and the last of a repeated key wins.
std::map<std::string, std::string> parsePositionStringFields(std::string text);

// Sets both to -1, then reads the chapter and offset fields (atoi). True when either is there.
bool extractNumbersFromPositionString(std::string text, int& chapter, int& offset);

// The text with its chapter and offset set, every field written in key order; a text without
// fields gives "file=.;dom=0;offset=<offset>;chapter=<chapter>;".
std::string updatePositionString(std::string text, int chapter, int offset);

}  // namespace QZUtil
