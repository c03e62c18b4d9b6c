// The glue's small text vocabulary: case-free tests and edits, colour texts, and a few
// process-wide services (global identifiers, the three-field version, JSON and Base64 pieces).
// Case folding of UTF-8 texts changes the ASCII letters A-Z only, byte by byte, whatever the
// locale: every other byte (UTF-8 sequences included) is left as it is, so no text is ever lost
// to a decoder. Wide texts are lower-cased character by character, every letter that has a
// lower case (Unicode's one-to-one mapping, whatever the locale), so offsets stay.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

std::wstring VeskU_ToLower(const std::wstring& text);
std::string VeskU_ToLower(const std::string& text);
// 0 when equal after folding, negative when a sorts first (byte order, which is code-point
// order for UTF-8; a proper prefix sorts first), positive otherwise.
int VeskU_CompareStringsNoCase(const std::string& a, const std::string& b);

template <typename T>
bool VeskU_DoesStringStartWithString(const std::basic_string<T>& text, const T* prefix) {
    return text.compare(0, std::char_traits<T>::length(prefix), prefix) == 0;
}
template <typename T>
bool VeskU_DoesStringEndWithString(const std::basic_string<T>& text, const T* suffix) {
    const size_t n = std::char_traits<T>::length(suffix);
    return n <= text.size() && text.compare(text.size() - n, n, suffix) == 0;
}
bool VeskU_DoesStringStartWithStringNoCase(const std::string& text, const std::string& prefix);
// Only the first character folded.
std::string VeskU_ToLowerFirstChar(const std::string& text);
// Every occurrence of what, left to right, searching on behind each replacement; nothing for an
// empty what or when with equals what.
void VeskU_ReplaceAllOccurrencesOfString(std::string& text, const std::string& what,
                                         const std::string& with);
void VeskU_PruneEmptyStrings(std::vector<std::string>& strings);
void RemoveStringsFromSet(const std::set<std::string>& remove, std::set<std::string>& from);

// "0x" and lower-case digits without leading zeros ("0x0" for zero).
std::string VeskU_NumberToHexColorString(uint32_t color);
// "0x" followed by the upper-cased text from its first hexadecimal digit on ("#f80": "0xF80").
// At most 29 bytes follow the "0x".
std::string VeskU_NormalizeColorString(const std::string& text);
// The leading hexadecimal number of the normalised text; 0 without digits, 0xFFFFFFFF beyond.
uint32_t VeskU_HexColorStringToNumber(const std::string& text);
// The system's selection colour (0xAARRGGBB), asked once it is known (0 is asked again).
uint32_t VeskU_GetSelectionColor();

// 1234, 1235, ... in every process.
int32_t VeskU_MakeGlobalID();
// The first three numbers of the application's version joined by dots ("2.1.12fc345":
// "2.1.12"); "2.1.0" when it does not start with three.
std::string VeskU_GetVersionStringThreeFields();
// The same rule for a given version text.
std::string VeskU_VersionThreeFields(const std::string& version);

namespace QZUtil {
// The JSON text of one character: quotation mark, backslash, slash, \b \f \n \r \t escaped,
// every other character unchanged.
std::string JSONEncodeChar(char c);
}  // namespace QZUtil

// Decodes with the first 64 characters of the alphabet. With a padding character other than
// NUL, trailing padding is left out; any other character outside the alphabet empties the
// result. Bits short of a byte at the end are dropped.
template <typename T>
std::vector<T> Base64Decode(const std::string& text, char padding, const char* alphabet);

// The shared speaker of reading aloud, made on the first call.
void* VeskU_GetGlobalChatterBox();
