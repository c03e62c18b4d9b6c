/*
 * Turns numbers, booleans, times and bytes into text and back, splits, trims and escapes text, and
 * computes SHA-256 fingerprints through OpenSSL. The integer and time readers share one lenient
 * parser, so null or empty text reads as 0 there, and the field readers add a map lookup in front
 * of such conversions. Both hash functions end in the same hexadecimal writer, and both directions
 * of the keyed byte mapping first stretch the key to the text's length. The one piece of shared
 * state is a locale object for case mapping, made on first use.
 */
#include "StringUtils.h"

#include <locale.h>
#include <openssl/evp.h>
#include <strings.h>
#include <wctype.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <memory>
#include <sstream>

#include "Logger.h"

namespace QZUtil {

namespace {

// The range from tab to carriage return is 9 to 13, so it also takes in line feed, vertical tab
// and form feed.
bool isPosixSpace(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Writes the high half of each byte first, so 0x0A becomes "0a" and the result has exactly two
// digits a byte.
std::string toHex(const unsigned char* bytes, unsigned int length) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(kHex[bytes[i] >> 4]);
        out.push_back(kHex[bytes[i] & 0x0F]);
    }
    return out;
}

// Testing for null here lets callers pass optional text. atoll skips leading white space and stops
// at the first character that is no digit: "12ab" gives 12 and "ab" gives 0.
long long parseLongLong(const char* text) {
    return text && *text ? std::atoll(text) : 0;
}

// Made once and never freed: any thread may map case until the process ends. Null when the
// system lacks the locale; ASCII then still maps.
locale_t unicodeLocale() {
    // A function-local static is initialised once even when several threads arrive together, so no
    // lock is needed.
    static const locale_t made = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return made;
}

}  // namespace

// Appends to tokens without clearing it, so earlier entries stay. With "," as delimiter, ",a,,b"
// gives "a" and "b".
void Tokenize(const std::string& text, std::vector<std::string>& tokens,
              const std::string& delimiters) {
    std::string::size_type start = text.find_first_not_of(delimiters);
    while (start != std::string::npos) {
        std::string::size_type end = text.find_first_of(delimiters, start);
        // Without a further delimiter end is npos, and substr(start, npos) takes the rest of the
        // text; the next line then ends the loop.
        tokens.push_back(text.substr(start, end == std::string::npos ? end : end - start));
        start = end == std::string::npos ? end : text.find_first_not_of(delimiters, end);
    }
}

std::string Trim(const unsigned char* text, trim_type how) {
    if (!text) {
        return std::string();
    }
    size_t begin = 0;
    size_t end = std::strlen(reinterpret_cast<const char*>(text));
    if (how == TRIM_LEFT || how == TRIM_BOTH) {
        while (begin < end && isPosixSpace(text[begin])) {
            ++begin;
        }
    }
    if (how == TRIM_RIGHT || how == TRIM_BOTH) {
        // Stopping at begin matters for text that is all white space: the left pass has already
        // moved begin to end, and the length must come out as 0.
        while (end > begin && isPosixSpace(text[end - 1])) {
            --end;
        }
    }
    return std::string(reinterpret_cast<const char*>(text) + begin, end - begin);
}

std::string OneLine(const std::string& text) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    // The loop variable is unsigned so that c >> 4 is a valid index into hex for bytes from 0x80
    // up. A line feed comes out as the four characters \x0a; a backslash already in the text is
    // not escaped.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string xmlEncode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
            case '&':
            case '\'':
            case '/':
            case '<':
            case '>':
            case '\\':
                out += format("&#x%02x;", c);
                break;
            default:
                // XML 1.0 allows no control character below 0x20 except these three, not even as a
                // character reference, so the others become a space. Bytes from 0x80 up pass
                // unchanged, which keeps UTF-8 sequences whole.
                if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
                    out.push_back(' ');
                } else {
                    out.push_back(ch);
                }
        }
    }
    return out;
}

// Null equals nothing, not even another null.
bool cistrcmp(const char* a, const char* b) {
    return a && b && strcasecmp(a, b) == 0;
}

std::string getFileExtension(std::string path) {
    std::string::size_type dot = path.rfind('.');
    if (dot == std::string::npos) {
        return std::string();
    }
    std::string extension = path.substr(dot);
    // A separator after the last dot means the dot belongs to a directory or an earlier part of a
    // URL: "a.b/c" gives "", while "a/b.tar.gz" gives ".gz".
    if (extension.find_first_of("/\\?=;&<>:") != std::string::npos) {
        return std::string();
    }
    return extension;
}

std::string makeSameLength(std::string target, std::string repeat) {
    // An empty repeat would never grow, and the loop below would not end.
    if (target.empty() || repeat.empty()) {
        return std::string();
    }
    // For a target of 7 bytes "abc" grows to 6 and then 12 bytes, and the cut leaves "abcabca".
    while (repeat.size() < target.size()) {
        repeat += repeat;
    }
    repeat.resize(target.size());
    return repeat;
}

namespace {

// ASCII is mapped by arithmetic, so it needs no locale object. Values above 0x10FFFF are not
// Unicode characters and come back unchanged.
char32_t caseOf(char32_t c, bool upper) {
    if (c < 0x80) {
        const char32_t from = upper ? 'a' : 'A';
        return c >= from && c <= from + 25 ? c - from + (upper ? 'A' : 'a') : c;
    }
    const locale_t locale = unicodeLocale();
    if (!locale || c > 0x10FFFF)
        return c;
    const wint_t wide = static_cast<wint_t>(c);
    return static_cast<char32_t>(upper ? towupper_l(wide, locale) : towlower_l(wide, locale));
}

}  // namespace

char32_t LowerCaseOf(char32_t c) {
    return caseOf(c, false);
}

char32_t UpperCaseOf(char32_t c) {
    return caseOf(c, true);
}

std::string int_to_string(long long v) {
    return std::to_string(v);
}

std::string double_to_string(double v) {
    // The stream form of the classic locale (six significant digits, general notation) is
    // printf's "%.6g" in the C locale, which to_chars writes without a stream or a locale.
    char text[32];
    std::to_chars_result written =
        std::to_chars(text, text + sizeof text, v, std::chars_format::general, 6);
    // to_chars reports a buffer that is too small through ec; the stream then gives the same form
    // without a fixed limit.
    if (written.ec != std::errc()) {
        std::ostringstream out;
        out.imbue(std::locale::classic());
        out << v;
        return out.str();
    }
    return std::string(text, written.ptr);
}

std::string bool_to_string(bool b) {
    return b ? "1" : "0";
}

// The whole text must match, so " 1", "01" and "on" are false.
bool atobool(const char* text) {
    if (!text) {
        return false;
    }
    return std::strcmp(text, "1") == 0 || strcasecmp(text, "true") == 0 ||
           strcasecmp(text, "y") == 0 || strcasecmp(text, "yes") == 0;
}

long long str_to_longlong(const char* text) {
    return parseLongLong(text);
}

long long str_to_time(const char* text) {
    return parseLongLong(text);
}

std::string time_to_str(long long t) {
    return std::to_string(t);
}

// Appending digits instead of multiplying by 1000 cannot overflow: 5 gives "5000". Zero gives
// "0000", which str_to_time_ms still reads as 0.
std::string time_to_str_ms(long long seconds) {
    return std::to_string(seconds) + "000";
}

long long str_to_time_ms(const char* text) {
    return parseLongLong(text) / 1000;
}

std::string makeQZHashWithStringData(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.c_str(), std::strlen(text.c_str()), digest, &length, EVP_sha256(), nullptr);
    return toHex(digest, length);
}

// An empty file still has a fingerprint, that of zero bytes, so "" stands for failure alone.
std::string makeQZHashWithFileDataAtPath(const std::string& path) {
    FILE* in = std::fopen(path.c_str(), "rb");
    if (!in) {
        return std::string();
    }
    constexpr size_t kBlock = 32768;
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kBlock]);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    std::string result;
    if (buffer && context && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1) {
        bool ok = true;
        size_t n;
        while ((n = std::fread(buffer.get(), 1, kBlock, in)) > 0) {
            // After a failed update ok stays false, while the loop goes on reading to the end.
            ok = ok && EVP_DigestUpdate(context, buffer.get(), n) == 1;
        }
        // A read error is not the end of the file: no fingerprint of a partial read.
        ok = ok && !std::ferror(in);
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (ok && EVP_DigestFinal_ex(context, digest, &length) == 1) {
            result = toHex(digest, length);
        }
    }
    // Reached on success and failure alike once the file is open; EVP_MD_CTX_free accepts null.
    EVP_MD_CTX_free(context);
    std::fclose(in);
    return result;
}

std::string cipherString(std::string text, std::string key) {
    key = makeSameLength(text, key);
    if (key.empty()) {
        return text;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned c = static_cast<unsigned char>(text[i]);
        unsigned k = static_cast<unsigned char>(key[i]);
        // The remainder is 0 to 254, so adding 1 keeps the result in 1 to 255 and a mapped text
        // holds no NUL byte. Byte 97 under key byte 98 gives 195 + 1 = 196; 200 under 100 gives
        // 300 % 255 + 1 = 46.
        text[i] = static_cast<char>((c + k) % 255 + 1);
    }
    return text;
}

std::string decipherString(std::string text, std::string key) {
    key = makeSameLength(text, key);
    if (key.empty()) {
        return text;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        int c = static_cast<unsigned char>(text[i]);
        int k = static_cast<unsigned char>(key[i]);
        // The first form undoes a sum that did not wrap: 196 under 98 gives 97. The second adds
        // the 255 back: 46 under 100 gives 46 + 254 - 100 = 200.
        text[i] = static_cast<char>(c != 0 && k < c - 1 ? c - k - 1 : (c + 254 - k) % 256);
    }
    return text;
}

// The map is a copy, so the entry that operator[] adds for a missing name does not reach the
// caller. A name stored with an empty value counts as missing.
bool checkField(std::string name, std::map<std::string, std::string> fields) {
    return !fields[name].empty();
}

long deserializeDate(std::string name, std::map<std::string, std::string>& fields) {
    return static_cast<long>(parseLongLong(fields[name].c_str()));
}

long deserializeLong(std::string name, std::map<std::string, std::string>& fields) {
    return std::atol(fields[name].c_str());
}

int deserializeInt(std::string name, std::map<std::string, std::string>& fields) {
    return std::atoi(fields[name].c_str());
}

// Accepts the words atobool knows; a missing field reads as false.
bool deserializeBoolean(std::string name, std::map<std::string, std::string>& fields) {
    return atobool(fields[name].c_str());
}

std::string deserializeString(std::string name, std::map<std::string, std::string>& fields) {
    return fields[name];
}

}  // namespace QZUtil
