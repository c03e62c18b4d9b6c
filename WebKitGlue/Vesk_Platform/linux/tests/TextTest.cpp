/*
 * Checks the conversions between UTF-8 and wide strings in both directions. Well-formed text of
 * one to four bytes per character must survive the round trip. Malformed bytes, code points UTF-8
 * cannot carry and null must give an empty string. The expected sizes and values rely on wchar_t
 * holding a whole code point, as it does on Linux.
 */
#include <gtest/gtest.h>

#include <string>

#include "VeskP_Text.h"

TEST(Text, RoundTripsOfEveryLength) {
    const char* texts[] = {"",
                           "plain",
                           "\xC3\xA9",
                           "a\xE2\x82\xAC"
                           "b",
                           "\xF0\x9F\x93\x96 book",
                           "\xF4\x8F\xBF\xBF"};
    for (const char* text : texts) {
        std::wstring wide = VeskP_Utf8ToWide(text);
        EXPECT_EQ(VeskP_WideToUtf8(wide.c_str()), text);
    }
    std::wstring e = VeskP_Utf8ToWide("\xC3\xA9");
    ASSERT_EQ(e.size(), 1u);
    // The two bytes join as (0xC3 & 0x1F) << 6 | (0xA9 & 0x3F), which is 0xC0 + 0x29 = 0xE9.
    EXPECT_EQ(static_cast<unsigned>(e[0]), 0xE9u);
    EXPECT_EQ(VeskP_Utf8ToWide("\xF0\x9F\x93\x96")[0], static_cast<wchar_t>(0x1F4D6));
}

TEST(Text, StrictDecodingAndEncodingGiveEmpty) {
    const char* bad[] = {
        "\xC0\xAF",          // overlong "/"
        "\xE0\x80\xAF",      // overlong, three bytes
        "\xF0\x80\x80\xAF",  // overlong, four bytes
        "\xED\xA0\x80",      // a surrogate
        "\xF4\x90\x80\x80",  // past U+10FFFF
        "ok\xE2\x82",        // truncated at the end
        "\x80",              // a stray continuation byte
        "\xFF",
    };
    for (const char* text : bad) {
        // One bad sequence rejects the whole text: the "ok" before the truncated character must
        // not come back as a prefix.
        EXPECT_TRUE(VeskP_Utf8ToWide(text).empty()) << text;
    }
    const wchar_t surrogate[] = {L'a', static_cast<wchar_t>(0xD800), 0};
    const wchar_t tooLarge[] = {static_cast<wchar_t>(0x110000), 0};
    EXPECT_EQ(VeskP_WideToUtf8(surrogate), "");
    EXPECT_EQ(VeskP_WideToUtf8(tooLarge), "");
    EXPECT_EQ(VeskP_Utf8ToWide(nullptr), L"");
    EXPECT_EQ(VeskP_WideToUtf8(nullptr), "");
}
