/*
 * Folds, compares and edits short texts, and converts between texts and colours, versions,
 * integers and Base64 bytes. The case-free functions for byte strings share foldAscii, so they
 * agree on what counts as equal. VeskU_HexColorStringToNumber relies on VeskU_NormalizeColorString
 * for its input, and version parsing relies on ReadInt, which moves the caller's pointer along.
 * The selection colour and the global identifier are state shared by the whole process, one held
 * in an atomic, the other guarded by a lock.
 */
#include "VeskU_Strings.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "CriticalSection.h"
#include "StringUtils.h"
#include "VeskP_SystemInfo.h"
#include "VeskU_Internal.h"

namespace {

char foldAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

char upperAscii(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// 0 stands for not known yet, which is why a system answer of 0 is never kept.
std::atomic<uint32_t> g_HTMLDefaultSelectionColor{0};

QZUtil::CriticalSection& makeGlobalIdCS() {
    static QZUtil::CriticalSection* lock = new QZUtil::CriticalSection();  // outlives every thread
    return *lock;
}
int32_t g_lGlobalID = 1234;  // under m_MakeGlobalIdCS

}  // namespace

std::wstring VeskU_ToLower(const std::wstring& text) {
    std::wstring out = text;
    for (wchar_t& c : out) c = static_cast<wchar_t>(QZUtil::LowerCaseOf(static_cast<char32_t>(c)));
    return out;
}

std::string VeskU_ToLower(const std::string& text) {
    std::string out = text;
    std::transform(out.begin(), out.end(), out.begin(), foldAscii);
    return out;
}

// Bytes are compared as unsigned, so UTF-8 bytes from 0x80 up sort after ASCII even where char is
// signed. "Ab" against "aC" gives -1 at the second byte, "ab" against "AB" gives 0.
int VeskU_CompareStringsNoCase(const std::string& a, const std::string& b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = static_cast<unsigned char>(foldAscii(a[i]));
        unsigned char y = static_cast<unsigned char>(foldAscii(b[i]));
        if (x != y) {
            return x < y ? -1 : 1;
        }
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool VeskU_DoesStringStartWithStringNoCase(const std::string& text, const std::string& prefix) {
    return prefix.size() <= text.size() &&
           VeskU_CompareStringsNoCase(text.substr(0, prefix.size()), prefix) == 0;
}

std::string VeskU_ToLowerFirstChar(const std::string& text) {
    std::string out = text;
    if (!out.empty()) {
        out[0] = foldAscii(out[0]);
    }
    return out;
}

void VeskU_ReplaceAllOccurrencesOfString(std::string& text, const std::string& what,
                                         const std::string& with) {
    if (what.empty() || what == with) {
        return;
    }
    // Searching resumes behind the inserted text, so a replacement that contains what is not
    // replaced again: "a" to "aa" turns "aa" into "aaaa" and ends.
    for (size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
}

void VeskU_PruneEmptyStrings(std::vector<std::string>& strings) {
    strings.erase(std::remove_if(strings.begin(), strings.end(),
                                 [](const std::string& s) { return s.empty(); }),
                  strings.end());
}

// Strings missing from the second set are passed over. The two must be different sets, as erasing
// from the set being walked would break the loop.
void RemoveStringsFromSet(const std::set<std::string>& remove, std::set<std::string>& from) {
    for (const std::string& each : remove) {
        from.erase(each);
    }
}

std::string VeskU_NumberToHexColorString(uint32_t color) {
    // Eight digits at most, with "0x" and the NUL, need 11 of the 16 characters.
    char text[16];
    std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(color));
    return text;
}

std::string VeskU_NormalizeColorString(const std::string& text) {
    // The room of a 32-byte buffer: 31 bytes of input, 29 after the leading non-digits.
    std::string upper = text.substr(0, std::min<size_t>(text.size(), 31));
    std::transform(upper.begin(), upper.end(), upper.begin(), upperAscii);
    upper = upper.substr(0, std::min(upper.size(), std::strlen(upper.c_str())));  // up to a NUL
    // Without this the 0 of the prefix would count as the first digit: "0xff" would become
    // "0x0XFF", which reads as 0. With it both characters are skipped and the result is "0xFF".
    if (upper.size() >= 2 && upper[1] == 'X') {
        upper[0] = 'x';  // so a leading "0x" goes with the non-digits
    }
    size_t first = 0;
    while (first < upper.size() && !isHexDigit(upper[first])) {
        ++first;
    }
    return "0x" + upper.substr(first, 29);
}

uint32_t VeskU_HexColorStringToNumber(const std::string& text) {
    // strtoul accepts the "0x" and stops at the first character that is no digit, so "#f80" gives
    // 0xF80. Too large a number yields its maximum, which the next line brings down to 32 bits.
    unsigned long value = std::strtoul(VeskU_NormalizeColorString(text).c_str(), nullptr, 16);
    return value > 0xFFFFFFFFul ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
}

uint32_t VeskU_GetSelectionColor() {
    uint32_t color = g_HTMLDefaultSelectionColor.load();
    // Two threads may both find 0 and ask the system; each then stores its answer, so no lock is
    // needed.
    if (color == 0) {
        color = VeskP_GetOsSelectionColor();
        g_HTMLDefaultSelectionColor.store(color);
    }
    return color;
}

int32_t VeskU_MakeGlobalID() {
    QZUtil::AutoScopedCriticalSection hold(makeGlobalIdCS());
    return g_lGlobalID++;
}

std::string VeskU_VersionThreeFields(const std::string& version) {
    const char* at = version.c_str();
    int numbers[3];
    for (int i = 0; i < 3; ++i) {
        // From the second number on, a dot must come first and is stepped over. "2.1" fails at the
        // third round and gives the default; "2.01.3" gives "2.1.3", as the numbers are written
        // anew.
        if ((i > 0 && *at++ != '.') || !VeskU_Internal::ReadInt(at, numbers[i])) {
            return "2.1.0";
        }
    }
    return std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." +
           std::to_string(numbers[2]);
}

std::string VeskU_GetVersionStringThreeFields() {
    return VeskU_VersionThreeFields(VeskP_GetVersionString());
}

namespace QZUtil {

// Works on single bytes. The bytes of a multi-byte UTF-8 character match none of the cases, so
// such characters survive being passed through piece by piece.
std::string JSONEncodeChar(char c) {
    switch (c) {
        case '"':
            return "\\\"";
        case '\\':
            return "\\\\";
        case '/':
            return "\\/";
        case '\b':
            return "\\b";
        case '\f':
            return "\\f";
        case '\n':
            return "\\n";
        case '\r':
            return "\\r";
        case '\t':
            return "\\t";
        default:
            return std::string(1, c);
    }
}

}  // namespace QZUtil

namespace VeskU_Internal {

// Skips white space, takes one optional sign and then digits. On success at stands behind the last
// digit; without digits at is unmoved and out is 0.
bool ReadInt(const char*& at, int& out) {
    out = 0;
    const char* p = at;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) {
        ++p;
    }
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') {
        ++p;
    }
    if (*p < '0' || *p > '9') {
        return false;
    }
    long long value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        // Capped at 2147483648, one above INT_MAX, so that long digit runs cannot overflow and a
        // negative number can still reach INT_MIN. "99999999999" therefore ends as INT_MAX, with a
        // minus sign as INT_MIN.
        value = std::min<long long>(value * 10 + (*p - '0'), 1LL + INT_MAX);
    }
    value = negative ? -value : value;
    out = static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
    at = p;
    return true;
}

}  // namespace VeskU_Internal

template <typename T>
std::vector<T> Base64Decode(const std::string& text, char padding, const char* alphabet) {
    size_t count = text.size();
    if (padding != '\0') {
        // "TQ==" with '=' as padding leaves a count of 2; a text of padding alone leaves 0 and
        // decodes to nothing.
        size_t last = text.find_last_not_of(padding);
        count = last == std::string::npos ? 0 : last + 1;
    }
    const size_t alphabetSize = alphabet ? std::min<size_t>(std::strlen(alphabet), 64) : 0;
    std::vector<T> out;
    out.reserve(count * 3 / 4);
    unsigned int accumulator = 0;
    int bits = 0;
    for (size_t i = 0; i < count; ++i) {
        const void* found = std::memchr(alphabet, text[i], alphabetSize);
        if (!found || text[i] == '\0') {
            return std::vector<T>();
        }
        // The character's place in the alphabet is its six-bit value. At most 12 bits are ever
        // waiting, so the 16-bit mask removes only bits already given out.
        accumulator = ((accumulator << 6) |
                       static_cast<unsigned int>(static_cast<const char*>(found) - alphabet)) &
                      0xFFFF;
        bits += 6;
        // With the usual alphabet "TW" is 19 and 22, together 1238 in 12 bits; shifted right by 4
        // that gives 77, "M", and 4 bits wait for the next character.
        if (bits > 7) {
            bits -= 8;
            out.push_back(static_cast<T>((accumulator >> bits) & 0xFF));
        }
    }
    return out;
}

// The template's body is visible only in this source file, so another element type needs its own
// line here or it will not link.
template std::vector<unsigned char> Base64Decode<unsigned char>(const std::string&, char,
                                                                const char*);
