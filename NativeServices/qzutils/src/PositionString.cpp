/*
 * Both the reader and the updater first turn the text into a sorted map of fields; the updater
 * then writes the whole map back, so fields it does not know survive.
 */
#include "PositionString.h"

#include <cstdlib>
#include <vector>

#include "StringUtils.h"

namespace QZUtil {

// The header's extern declarations give these two constants external linkage; a const array would
// otherwise be private to this file.
const char g_szChapter[] = "chapter";
const char g_szOffset[] = "offset";

namespace {

std::string field(const std::string& key, const std::string& value) {
    return key + "=" + value + ";";
}

}  // namespace

std::map<std::string, std::string> parsePositionStringFields(std::string text) {
    std::vector<std::string> tokens;
    Tokenize(text, tokens, ";");
    std::map<std::string, std::string> fields;
    for (const std::string& token : tokens) {
        std::string::size_type equals = token.find('=');
        if (equals != std::string::npos) {
            fields[token.substr(0, equals)] = token.substr(equals + 1);
        }
    }
    return fields;
}

bool extractNumbersFromPositionString(std::string text, int& chapter, int& offset) {
    chapter = -1;
    offset = -1;
    std::map<std::string, std::string> fields = parsePositionStringFields(text);
    auto chapterField = fields.find(g_szChapter);
    auto offsetField = fields.find(g_szOffset);
    if (chapterField != fields.end()) {
        // A value that does not start with a number reads as 0, yet the field still counts as
        // present.
        chapter = std::atoi(chapterField->second.c_str());
    }
    if (offsetField != fields.end()) {
        offset = std::atoi(offsetField->second.c_str());
    }
    return chapterField != fields.end() || offsetField != fields.end();
}

std::string updatePositionString(std::string text, int chapter, int offset) {
    std::map<std::string, std::string> fields = parsePositionStringFields(text);
    if (fields.empty()) {
        return "file=.;dom=0;" + field(g_szOffset, int_to_string(offset)) +
               field(g_szChapter, int_to_string(chapter));
    }
    // For "offset=5;file=a;chapter=2;" with chapter 3 and offset 9 the result is
    // "chapter=3;file=a;offset=9;": the map's order replaces the order of the input.
    fields[g_szOffset] = int_to_string(offset);
    fields[g_szChapter] = int_to_string(chapter);
    std::string out;
    for (const auto& [key, value] : fields) {
        out += field(key, value);
    }
    return out;
}

}  // namespace QZUtil
