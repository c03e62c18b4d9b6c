/*
 * Converts text one code point at a time in either direction; a single bad unit discards
 * everything converted so far, and null gives an empty string.
 */
#include "VeskP_Text.h"

#include <cstring>
#include <cwchar>

#include "TextModel.h"

static_assert(sizeof(wchar_t) == 4, "wide text is UTF-32 here");

std::wstring VeskP_Utf8ToWide(const char* text) {
    if (!text) {
        return std::wstring();
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    size_t n = std::strlen(text);
    std::wstring out;
    // The byte count is an upper bound, as each code point takes at least one byte.
    out.reserve(n);
    for (size_t i = 0; i < n;) {
        char32_t c;
        size_t length = qzkit::decodeUtf8At(bytes, n, i, c);
        // Length 0 means a malformed sequence; going on would leave i unmoved and loop forever.
        if (length == 0) {
            return std::wstring();
        }
        out.push_back(static_cast<wchar_t>(c));
        i += length;
    }
    return out;
}

std::string VeskP_WideToUtf8(const wchar_t* text) {
    if (!text) {
        return std::string();
    }
    std::string out;
    for (const wchar_t* p = text; *p; ++p) {
        auto c = static_cast<char32_t>(*p);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            return std::string();
        }
        qzkit::appendUtf8(out, c);
    }
    return out;
}
