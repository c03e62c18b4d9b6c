// UTF-8 to and from wide text (4-byte wchar_t holding UTF-32 code points). Strict: overlong
// forms, surrogates, values past U+10FFFF and truncated sequences give an empty result.
#pragma once

#include <string>

std::wstring VeskP_Utf8ToWide(const char* text);
std::string VeskP_WideToUtf8(const wchar_t* text);
