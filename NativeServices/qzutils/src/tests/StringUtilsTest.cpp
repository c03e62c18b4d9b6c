/*
 * Pins down the text helpers with fixed pairs of input and expected output: splitting, case,
 * trimming, escaping, number and time texts, digests, scrambling and field lookups. Several tests
 * walk a local table and add the input to the failure message, so a failing row can be found. The
 * tests that change the process locale copy its old name first and set it back at the end, because
 * the setting is shared by the whole process. The checks are EXPECT forms, which carry on after a
 * failure, so that last step is still reached.
 */
#include "StringUtils.h"

#include <gtest/gtest.h>
#include <locale.h>

#include <cmath>
#include <limits>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"

using namespace QZUtil;

// Tokens are appended to what the vector already holds, hence the entry put in beforehand. Each
// character of the delimiter text separates on its own, and a run of them gives no empty tokens:
// ";a;;b;" yields a and b. Without delimiters the whole text is one token.
TEST(StringUtils, Tokenize) {
    struct Case {
        const char* text;
        const char* delimiters;
        std::vector<std::string> tokens;
    } cases[] = {
        {";a;;b;", ";", {"a", "b"}},
        {"a b", "", {"a b"}},
        {"", ";", {}},
        {";;;", ";", {}},
        {"one, two;three", ", ;", {"one", "two", "three"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> tokens{"kept"};
        Tokenize(c.text, tokens, c.delimiters);
        std::vector<std::string> expected{"kept"};
        expected.insert(expected.end(), c.tokens.begin(), c.tokens.end());
        EXPECT_EQ(tokens, expected) << c.text;
    }
}

// Whatever the process locale, beyond ASCII too; characters without a case stay.
TEST(StringUtils, CaseOfOneCharacter) {
    // The text setlocale returns may be overwritten by the next call, so it is copied before the
    // locale changes.
    const std::string before = setlocale(LC_CTYPE, nullptr);
    setlocale(LC_CTYPE, "C");
    struct Case {
        // The mapping is one character to one character, so it need not round-trip. U+00DF has no
        // single capital here and stays, though U+1E9E lowers to it; U+03C2 rises to U+03A3, which
        // lowers to U+03C3. 0x110000 lies just past the last code point and comes back unchanged.
        char32_t c, lower, upper;
    } cases[] = {
        {U'A', U'a', U'A'},
        {U'z', U'z', U'Z'},
        {U'1', U'1', U'1'},
        {U'\u00C9', U'\u00E9', U'\u00C9'},
        {U'\u00FC', U'\u00FC', U'\u00DC'},
        {U'\u00DF', U'\u00DF', U'\u00DF'},
        {U'\u1E9E', U'\u00DF', U'\u1E9E'},
        {U'\u03A3', U'\u03C3', U'\u03A3'},
        {U'\u03C2', U'\u03C2', U'\u03A3'},
        {U'\u0414', U'\u0434', U'\u0414'},
        {U'\u30B7', U'\u30B7', U'\u30B7'},
        {U'\u00D7', U'\u00D7', U'\u00D7'},
        {0x110000, 0x110000, 0x110000},
    };
    for (const Case& c : cases) {
        // The cast makes the message show the code point as a hexadecimal number.
        EXPECT_EQ(c.lower, LowerCaseOf(c.c)) << std::hex << uint32_t(c.c);
        EXPECT_EQ(c.upper, UpperCaseOf(c.c)) << std::hex << uint32_t(c.c);
    }
    setlocale(LC_CTYPE, before.c_str());
}

TEST(StringUtils, Trim) {
    const unsigned char* text = reinterpret_cast<const unsigned char*>("  x\t");
    EXPECT_EQ(Trim(text, TRIM_LEFT), "x\t");
    EXPECT_EQ(Trim(text, TRIM_RIGHT), "  x");
    EXPECT_EQ(Trim(text, TRIM_BOTH), "x");
    // The sides are flags, so a value with neither set trims nothing.
    EXPECT_EQ(Trim(text, static_cast<trim_type>(0)), "  x\t");
    EXPECT_EQ(Trim(reinterpret_cast<const unsigned char*>(" \r\n\v\f "), TRIM_BOTH), "");
    // A non-breaking space in UTF-8 is not white space.
    EXPECT_EQ(Trim(reinterpret_cast<const unsigned char*>("\xC2\xA0 a "), TRIM_BOTH), "\xC2\xA0 a");
}

// Markup characters become lower-case hexadecimal references. Control bytes turn into a space,
// except newline, tab and carriage return, and UTF-8 bytes pass through.
TEST(StringUtils, XmlEncode) {
    EXPECT_EQ(xmlEncode("a<b & \"c\""), "a&#x3c;b &#x26; &#x22;c&#x22;");
    EXPECT_EQ(xmlEncode("'/>\\"), "&#x27;&#x2f;&#x3e;&#x5c;");
    // The literal is split because a \x escape takes in every hex digit after it: "\x01b" would be
    // the single byte 0x1b.
    EXPECT_EQ(xmlEncode(std::string("a\x01"
                                    "b\nc\td\re\x1f",
                                    10)),
              "a b\nc\td\re ");
    EXPECT_EQ(xmlEncode("caf\xC3\xA9"), "caf\xC3\xA9");
}

TEST(StringUtils, ExtensionsAndLengths) {
    // The result keeps the dot and the letter case. A slash, colon or question mark after the last
    // dot means there is no extension.
    struct Case {
        const char* path;
        const char* extension;
    } cases[] = {{"book.epub", ".epub"},       {"a.b/c", ""}, {"x.php?id=1", ""}, {"name", ""},
                 {"/p/Book.Name.PDF", ".PDF"}, {"a.b:c", ""}};
    for (const Case& c : cases) {
        EXPECT_EQ(getFileExtension(c.path), c.extension) << c.path;
    }
    // The second text is repeated and cut to the length of the first: five characters from "ab"
    // give "ababa".
    EXPECT_EQ(makeSameLength("12345", "ab"), "ababa");
    EXPECT_EQ(makeSameLength("", "ab"), "");
    EXPECT_EQ(makeSameLength("12", "abcdef"), "ab");
    EXPECT_EQ(makeSameLength("12345", ""), "");  // no endless doubling of nothing
    // True means equal, the reverse of strcmp, where equality is 0.
    EXPECT_TRUE(cistrcmp("MiXeD", "mixed"));
    EXPECT_FALSE(cistrcmp("mixed", "mixer"));
}

TEST(StringUtils, StoredTextFormsUseTheClassicLocale) {
    // A locale with a decimal comma must not leak into stored texts.
    const char* previous = setlocale(LC_ALL, nullptr);
    std::string saved = previous ? previous : "C";
    // When the locale is not installed, setlocale returns null and leaves the current one in
    // force, so the loop below still runs.
    bool german = setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    // Six significant digits are kept, so 12.3456789 ends in 57. The exponent form starts where
    // six digits no longer suffice: 100000 is written out, 1000000 becomes 1e+06.
    struct Case {
        double v;
        const char* text;
    } cases[] = {
        {0.5, "0.5"},         {12.3456789, "12.3457"}, {1234567.0, "1.23457e+06"}, {1e-07, "1e-07"},
        {100000.0, "100000"}, {1000000.0, "1e+06"},    {-2.25, "-2.25"},           {0.0, "0"}};
    for (const Case& c : cases) {
        EXPECT_EQ(double_to_string(c.v), c.text);
    }
    setlocale(LC_ALL, saved.c_str());
    if (!german) {
        SUCCEED() << "de_DE.UTF-8 not installed; checked under the C locale only";
    }
    EXPECT_EQ(int_to_string(-42), "-42");
    // This is 2^53 + 1, which a double cannot hold; a detour through one would end in 992.
    EXPECT_EQ(int_to_string(9007199254740993LL), "9007199254740993");
    EXPECT_EQ(bool_to_string(true), "1");
    EXPECT_EQ(bool_to_string(false), "0");
}

// The text form of a double is the classic stream's, over the whole range of magnitudes.
TEST(StringUtils, DoubleTextIsTheClassicStreamForm) {
    std::vector<double> values = {0.0,       -0.0,           1.0,   -1.0,    0.1,    1.0 / 3.0,
                                  999999.5,  9999995.0,      1e300, -1e-300, 5e-324, 123456.0,
                                  1234565.0, 0.000123456789, 4.5,   2.5e15};
    // Each power of ten is tried with both signs. 9.9999996 rounds up to 10 at six digits, so the
    // carry into the next exponent is covered too.
    for (int e = -30; e <= 30; ++e) {
        values.push_back(std::pow(10.0, e) * 1.2345678);
        values.push_back(-std::pow(10.0, e) * 9.9999996);
    }
    values.push_back(std::numeric_limits<double>::infinity());
    values.push_back(-std::numeric_limits<double>::infinity());
    values.push_back(std::numeric_limits<double>::quiet_NaN());
    for (double v : values) {
        std::ostringstream stream;
        // A new stream starts with the global C++ locale; this fixes the reference text to the
        // classic one.
        stream.imbue(std::locale::classic());
        stream << v;
        // Texts are compared rather than numbers, since NaN would not equal itself and -0.0 would
        // equal 0.0.
        EXPECT_EQ(double_to_string(v), stream.str()) << v;
    }
}

TEST(StringUtils, BooleansNumbersAndTimes) {
    struct Case {
        const char* text;
        bool value;
    } booleans[] = {{"1", true},  {"true", true}, {"TRUE", true}, {"y", true},  {"YES", true},
                    {"0", false}, {"", false},    {"on", false},  {"2", false}, {"false", false}};
    for (const Case& c : booleans) {
        EXPECT_EQ(atobool(c.text), c.value) << c.text;
    }
    EXPECT_FALSE(atobool(nullptr));
    EXPECT_EQ(str_to_longlong(""), 0);
    // Leading blanks are skipped and reading stops at the first non-digit. Text without a leading
    // number gives 0, just like a real zero.
    EXPECT_EQ(str_to_longlong("  -17abc"), -17);
    EXPECT_EQ(str_to_longlong("x1"), 0);
    EXPECT_EQ(str_to_time("1300000000"), 1300000000LL);
    EXPECT_EQ(time_to_str(-3), "-3");
    EXPECT_EQ(time_to_str_ms(1300000000), "1300000000000");
    EXPECT_EQ(time_to_str_ms(-5), "-5000");
    EXPECT_EQ(str_to_time_ms("1300000000999"), 1300000000LL);
    EXPECT_EQ(str_to_time_ms("999"), 0);
    // The division by 1000 truncates toward zero: -1500 ms gives -1, not -2.
    EXPECT_EQ(str_to_time_ms("-1500"), -1);
    EXPECT_EQ(str_to_time_ms(""), 0);
    // Beyond 2038: milliseconds and seconds stay 64-bit.
    EXPECT_EQ(str_to_time_ms(time_to_str_ms(4102444800LL).c_str()), 4102444800LL);
}

TEST(StringUtils, Sha256OfTextAndFile) {
    EXPECT_EQ(makeQZHashWithStringData(""),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(makeQZHashWithStringData("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Hashing text stops at the first NUL, so these seven bytes hash like "abc".
    EXPECT_EQ(makeQZHashWithStringData(std::string("abc\0def", 7)),
              makeQZHashWithStringData("abc"));

    std::string dir = qztest::MakeTempDir("sha");
    // Spans several 32 KiB blocks: one million 'a' bytes has a well-known digest.
    qztest::WriteFile(dir + "/million", std::string(1000000, 'a'));
    EXPECT_EQ(makeQZHashWithFileDataAtPath(dir + "/million"),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    qztest::WriteFile(dir + "/empty", "");
    EXPECT_EQ(makeQZHashWithFileDataAtPath(dir + "/empty"), makeQZHashWithStringData(""));
    // An empty result marks a failed read. An empty file is different: it has the digest of empty
    // text.
    EXPECT_EQ(makeQZHashWithFileDataAtPath(dir + "/missing"), "");
    EXPECT_EQ(makeQZHashWithFileDataAtPath(dir), "");  // a folder reads as an error
}

TEST(StringUtils, ScramblerRoundTrips) {
    std::string all;
    // NUL is left out because it does not survive under most keys, as the checks after the loop
    // show.
    for (int b = 1; b < 256; ++b) {
        all.push_back(static_cast<char>(b));
    }
    // The keys run from a single byte to 300 bytes, longer than the 255-byte text.
    for (const std::string& key : {std::string("k"), std::string("secret key"),
                                   std::string(300, '\xfe'), std::string("\x01")}) {
        std::string scrambled = cipherString(all, key);
        EXPECT_EQ(scrambled.size(), all.size());
        // Scrambled text holds no NUL, so it can be handled as a C string without being cut short.
        EXPECT_EQ(scrambled.find('\0'), std::string::npos);
        EXPECT_EQ(decipherString(scrambled, key), all);
    }
    std::string withNul("a\0b", 3);
    EXPECT_EQ(decipherString(cipherString(withNul, "k"), "k"), std::string("a\xff"
                                                                           "b",
                                                                           3));
    EXPECT_EQ(decipherString(cipherString(withNul, "\xff"), "\xff"), withNul);
    // Under a 0xFF key byte, 0x00 and 0xFF scramble alike; the mapping keeps that ambiguity.
    EXPECT_EQ(cipherString("\xff", "\xff"), cipherString(std::string(1, '\0'), "\xff"));
    EXPECT_EQ(cipherString("", "key"), "");
    EXPECT_EQ(cipherString("text", ""), "text");
}

TEST(StringUtils, FieldMapReaders) {
    std::map<std::string, std::string> fields{
        {"date", "1300000000"}, {"n", "42"}, {"flag", "yes"}, {"s", "text"}, {"bad", "x"}};
    EXPECT_TRUE(checkField("n", fields));
    EXPECT_FALSE(checkField("absent", fields));
    // The lookup ran on a copy of the map, so asking for an absent key left this one as it was.
    EXPECT_EQ(fields.count("absent"), 0u);  // taken by value
    EXPECT_EQ(deserializeDate("date", fields), 1300000000L);
    EXPECT_EQ(deserializeLong("n", fields), 42L);
    EXPECT_EQ(deserializeInt("bad", fields), 0);
    EXPECT_TRUE(deserializeBoolean("flag", fields));
    EXPECT_EQ(deserializeString("s", fields), "text");
    EXPECT_EQ(deserializeString("missing", fields), "");
    EXPECT_EQ(fields.count("missing"), 1u);  // added by the by-reference readers
}
