// Text helpers and the fixed text forms in which stored values keep numbers, booleans and
// times. Number texts always use the classic locale, whatever the process locale is.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace QZUtil {

enum trim_type : int {
    TRIM_LEFT = 1,
    TRIM_RIGHT = 2,
    TRIM_BOTH = 3,
};

// Appends every maximal run of characters not in `delimiters` (no empty tokens).
void Tokenize(const std::string& text, std::vector<std::string>& tokens,
              const std::string& delimiters);
// White space is what isspace accepts in the POSIX locale; bytes >= 0x80 never are.
std::string Trim(const unsigned char* text, trim_type how);
std::string xmlEncode(const std::string& text);
// Control characters (below 0x20, and 0x7f) as \xNN: outside text written into a log line
// stays on that line.
std::string OneLine(const std::string& text);
// Equality ignoring ASCII case.
bool cistrcmp(const char* a, const char* b);
// One character's Unicode lower and upper case as the C.UTF-8 locale maps it (one character to
// one), whatever locale the process has set; the character itself where it has none.
char32_t LowerCaseOf(char32_t c);
char32_t UpperCaseOf(char32_t c);
// ".ext" from the last dot, or "" when there is none or it holds / \ ? = ; & < > :
std::string getFileExtension(std::string path);
// `repeat` doubled until it covers `target`, cut to its length; "" for an empty repeat.
std::string makeSameLength(std::string target, std::string repeat);

std::string int_to_string(long long v);
std::string double_to_string(double v);
std::string bool_to_string(bool b);
bool atobool(const char* text);
long long str_to_longlong(const char* text);
long long str_to_time(const char* text);
std::string time_to_str(long long t);
// Seconds written as milliseconds: the decimal seconds followed by "000".
std::string time_to_str_ms(long long seconds);
// Milliseconds text read back as seconds, truncated toward zero.
long long str_to_time_ms(const char* text);

// SHA-256 as 64 lower-case hexadecimal digits. The text is taken up to its first NUL byte.
std::string makeQZHashWithStringData(const std::string& text);
// "" when the file cannot be read.
std::string makeQZHashWithFileDataAtPath(const std::string& path);

// A reversible byte mapping under a key (result bytes never 0).
std::string cipherString(std::string text, std::string key);
std::string decipherString(std::string text, std::string key);

// Readers of typed values from a field map; a missing name reads as empty (and is added to
// the maps taken by reference).
bool checkField(std::string name, std::map<std::string, std::string> fields);
long deserializeDate(std::string name, std::map<std::string, std::string>& fields);
long deserializeLong(std::string name, std::map<std::string, std::string>& fields);
int deserializeInt(std::string name, std::map<std::string, std::string>& fields);
bool deserializeBoolean(std::string name, std::map<std::string, std::string>& fields);
std::string deserializeString(std::string name, std::map<std::string, std::string>& fields);

}  // namespace QZUtil
