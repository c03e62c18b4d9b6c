/*
 * Fixes how the variant kinds convert, parse, compare and print, mostly through tables whose rows
 * refer to variants by their base class. For conversions, convert calls the Get overloads of one
 * variant and expectConverted checks the results against a row, naming the source and the target
 * type on failure. Comparisons are checked one operator at a time, because the results across
 * kinds do not follow from one another as they do for plain numbers. The last test swaps the
 * global C++ locale and puts it back before it checks anything.
 */
#include "Variant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <locale>
#include <string>
#include <vector>

namespace {

// Every Get of one variant, gathered for comparison with a row of expected values.
struct Converted {
    // The narrow integers are held in wide types, so a signed char result prints as a number in a
    // failure message and not as a character.
    long long i8, i16, i32, i64;
    unsigned long long u8, u16, u32, u64;
    bool b;
    float f;
    double d;
    std::string s;
};

// The locals only select the overload by their type; the values compared are the ones Get returns.
// The text is copied into the result, so the variant may be a temporary.
Converted convert(const variant_base& v) {
    signed char i8;
    short i16;
    int i32;
    long long i64;
    unsigned char u8;
    unsigned short u16;
    unsigned int u32;
    unsigned long long u64;
    bool b;
    float f;
    double d;
    std::string s;
    return Converted{v.Get(i8),  v.Get(i16), v.Get(i32), v.Get(i64), v.Get(u8), v.Get(u16),
                     v.Get(u32), v.Get(u64), v.Get(b),   v.Get(f),   v.Get(d),  v.Get(s)};
}

void expectConverted(const Converted& actual, const Converted& expected, const std::string& what) {
    EXPECT_EQ(actual.i8, expected.i8) << what << " as signed char";
    EXPECT_EQ(actual.i16, expected.i16) << what << " as short";
    EXPECT_EQ(actual.i32, expected.i32) << what << " as int";
    EXPECT_EQ(actual.i64, expected.i64) << what << " as long long";
    EXPECT_EQ(actual.u8, expected.u8) << what << " as unsigned char";
    EXPECT_EQ(actual.u16, expected.u16) << what << " as unsigned short";
    EXPECT_EQ(actual.u32, expected.u32) << what << " as unsigned int";
    EXPECT_EQ(actual.u64, expected.u64) << what << " as unsigned long long";
    EXPECT_EQ(actual.b, expected.b) << what << " as bool";
    // Floating values may differ by a few units in the last place. NaN never passes such a check,
    // so it cannot be a row in the tables.
    EXPECT_FLOAT_EQ(actual.f, expected.f) << what << " as float";
    EXPECT_DOUBLE_EQ(actual.d, expected.d) << what << " as double";
    EXPECT_EQ(actual.s, expected.s) << what << " as text";
}

// This is also what -1 becomes as an unsigned 64-bit value.
constexpr unsigned long long kU64Max = std::numeric_limits<unsigned long long>::max();
constexpr long long kI64Max = std::numeric_limits<long long>::max();

}  // namespace

TEST(Variant, ConversionsOfNumbersAndFlags) {
    const variant_null null;
    const variant_bool yes(true), no(false);
    const variant_int32 minusOne(-1), threeHundred(300);
    const variant_uint32 big(3000000000U), allOnes(4294967295U);
    const variant_double minus27(-2.7), tenth(0.1), huge(1e20), nan(std::nan(""));
    struct Case {
        // A reference keeps the object's own kind, so the calls reach the derived class. The
        // variants must outlive the table.
        const variant_base& value;
        const char* what;
        // Narrow targets take the low bits: 300 is 0x12C, and its low byte 0x2C is 44. For
        // 0xB2D05E00 the low byte is 0 and the low 16 bits are 0x5E00, or 24064; read as a signed
        // int it is 3000000000 - 4294967296 = -1294967296. For 1e20 the int stops at 0x7FFFFFFF,
        // whose low bits are all ones, hence -1 in the narrow signed types and 255 in unsigned
        // char.
        Converted expected;
    } cases[] = {
        {null, "null", {0, 0, 0, 0, 0, 0, 0, 0, false, 0, 0, ""}},
        {yes, "true", {1, 1, 1, 1, 1, 1, 1, 1, true, 1, 1, "true"}},
        {no, "false", {0, 0, 0, 0, 0, 0, 0, 0, false, 0, 0, "false"}},
        // Sign-extended into the wide types, truncated into the narrow ones.
        {minusOne,
         "int -1",
         {-1, -1, -1, -1, 255, 65535, 4294967295U, kU64Max, true, -1, -1, "-1"}},
        {threeHundred, "int 300", {44, 300, 300, 300, 44, 300, 300, 300, true, 300, 300, "300"}},
        // Zero-extended; the low bits of 0xB2D05E00 in the narrow types.
        {big,
         "unsigned 3000000000",
         {0, 24064, -1294967296, 3000000000LL, 0, 24064, 3000000000U, 3000000000ULL, true, 3e9, 3e9,
          "3000000000"}},
        {allOnes,
         "unsigned 4294967295",
         {-1, -1, -1, 4294967295LL, 255, 65535, 4294967295U, 4294967295ULL, true, 4294967295.0,
          4294967295.0, "4294967295"}},
        // Truncated toward zero; negative numbers keep their low bits in unsigned targets.
        {minus27,
         "double -2.7",
         {-2, -2, -2, -2, 254, 65534, 4294967294U, kU64Max - 1, true, -2.7f, -2.7, "-2.700000"}},
        {tenth, "double 0.1", {0, 0, 0, 0, 0, 0, 0, 0, true, 0.1f, 0.1, "0.100000"}},
        // Beyond the target's range: the limit of the 32-bit step or of the wide type.
        {huge,
         "double 1e20",
         {-1, -1, 2147483647, kI64Max, 255, 65535, 4294967295U, kU64Max, true, 1e20f, 1e20,
          "100000000000000000000.000000"}},
    };
    for (const Case& c : cases) {
        expectConverted(convert(c.value), c.expected, c.what);
    }
    // NaN converts to 0 in every integer type, and is true.
    Converted fromNaN = convert(nan);
    // Only some targets are checked here, because the float and double results are NaN and would
    // fail expectConverted.
    EXPECT_EQ(fromNaN.i32, 0);
    EXPECT_EQ(fromNaN.u64, 0U);
    EXPECT_TRUE(fromNaN.b);
}

TEST(Variant, ConversionsOfText) {
    struct Case {
        const char* text;
        // Narrow signed types go through the clamped 32-bit value: "3000000000" stops at
        // 2147483647, whose low bits read as -1, while the unsigned path still fits it and gives
        // 24064 as unsigned short. Integers are read in base ten up to the first character that
        // does not fit, so "2.5e1" is 2 and "0x10" is 0, where the floating targets read 25 and
        // 16. The flag looks at the text and not at the number, so "  42abc" is false.
        Converted expected;
    } cases[] = {
        {"  42abc", {42, 42, 42, 42, 42, 42, 42, 42, false, 42, 42, "  42abc"}},
        {"abc", {0, 0, 0, 0, 0, 0, 0, 0, false, 0, 0, "abc"}},
        {"", {0, 0, 0, 0, 0, 0, 0, 0, false, 0, 0, ""}},
        {"TRUE", {0, 0, 0, 0, 0, 0, 0, 0, true, 0, 0, "TRUE"}},
        {"1", {1, 1, 1, 1, 1, 1, 1, 1, true, 1, 1, "1"}},
        // strtol and strtoul as a 32-bit long reads them; the wide types by stream extraction.
        {"-1", {-1, -1, -1, -1, 255, 65535, 4294967295U, kU64Max, false, -1, -1, "-1"}},
        {"3000000000",
         {-1, -1, 2147483647, 3000000000LL, 0, 24064, 3000000000U, 3000000000ULL, false, 3e9, 3e9,
          "3000000000"}},
        {"5000000000",
         {-1, -1, 2147483647, 5000000000LL, 255, 65535, 4294967295U, 5000000000ULL, false, 5e9, 5e9,
          "5000000000"}},
        {"2.5e1", {2, 2, 2, 2, 2, 2, 2, 2, false, 25, 25, "2.5e1"}},
        {"0x10", {0, 0, 0, 0, 0, 0, 0, 0, false, 16, 16, "0x10"}},
    };
    for (const Case& c : cases) {
        expectConverted(convert(variant_string(c.text)), c.expected,
                        std::string("\"") + c.text + "\"");
    }
    variant_string text("  42abc");
    EXPECT_EQ(text.GetLongLong(), 42);
    // A minus sign wraps around in the unsigned type, so -1 becomes the largest value.
    EXPECT_EQ(variant_string("-1").GetULongLong(), kU64Max);
    // Text too large for the type gives its limit and does not wrap.
    EXPECT_EQ(variant_string("99999999999999999999").GetLongLong(), kI64Max);
    for (const char* yes : {"TRUE", "true", "1"}) {
        EXPECT_TRUE(variant_string(yes).GetBool()) << yes;
    }
    // The whole text must match, so a trailing space makes "true " false, and "yes" does not count
    // here although atobool accepts it.
    for (const char* no : {"yes", "on", "0", "true ", ""}) {
        EXPECT_FALSE(variant_string(no).GetBool()) << no;
    }
}

// Set keeps the kind a variant was made with and reads the text as that kind; a null stays null
// whatever it is given.
TEST(Variant, SetReadsTextByKind) {
    variant_null null;
    variant_bool flag(false);
    variant_int32 number(7);
    variant_uint32 count(7);
    variant_double real(7);
    variant_string text("old");
    struct Case {
        // Several rows share one object, so each starts from the value the row before left. That
        // shows unreadable text resets a number: "abc" gives 0 after 2147483647.
        variant_base& value;
        const char* text;
        const char* expected;
    } cases[] = {
        {null, "5", ""},
        {flag, "True", "true"},
        {flag, "yes", "false"},
        {flag, "1", "true"},
        {number, "  -42x", "-42"},
        {number, "3000000000", "2147483647"},
        {number, "abc", "0"},
        {count, "-1", "4294967295"},
        {count, "5000000000", "4294967295"},
        {count, "12", "12"},
        {real, "2.5", "2.500000"},
        {real, "1e3", "1000.000000"},
        {real, "x", "0.000000"},
        {text, " any\ttext ", " any\ttext "},
    };
    for (const Case& c : cases) {
        c.value.Set(c.text);
        // Reading back through GetString shows the clamping as well: "5000000000" stops at
        // 4294967295 for the unsigned kind. Doubles print with six decimals.
        EXPECT_EQ(c.value.GetString(), c.expected) << c.text;
    }
}

TEST(Variant, KindQuestionsAndJSON) {
    const variant_null null;
    const variant_bool yes(true);
    const variant_int32 minusOne(-1);
    const variant_uint32 big(3000000000U);
    const variant_double half(2.5), million(1234567.0), tenth(0.1), negative(-0.5);
    const variant_string empty(""), escaped(std::string("\t/\"\\\b\f\n\r\x01\xC3\xA9"));
    struct Case {
        const variant_base& value;
        variant_type type;
        // A flag is not numeric, although it converts to 0 or 1.
        bool isUnsigned, isNumeric, isInteger, isNegative;
        // The size counts the bytes of the value; for text it is the length without a terminator,
        // 11 for the escaped sample.
        unsigned int size;
        // JSON writes doubles with six significant digits, unlike the fixed six decimals of
        // GetString, so 1234567 loses its last digit and becomes 1.23457e+06.
        const char* json;
    } cases[] = {
        {null, VARIANT_NULL, false, false, false, false, 0, "null"},
        {yes, VARIANT_BOOL, false, false, false, false, 1, "true"},
        {minusOne, VARIANT_INT32, false, true, true, true, 4, "-1"},
        {big, VARIANT_UINT32, true, true, true, false, 4, "3000000000"},
        {half, VARIANT_DOUBLE, false, true, false, false, 8, "2.5"},
        {million, VARIANT_DOUBLE, false, true, false, false, 8, "1.23457e+06"},
        {tenth, VARIANT_DOUBLE, false, true, false, false, 8, "0.1"},
        {negative, VARIANT_DOUBLE, false, true, false, true, 8, "-0.5"},
        {empty, VARIANT_STRING, false, false, false, false, 0, "\"\""},
        // Eight bytes are escaped; other control bytes and UTF-8 pass unchanged.
        {escaped, VARIANT_STRING, false, false, false, false, 11,
         "\"\\t\\/\\\"\\\\\\b\\f\\n\\r\x01\xC3\xA9\""},
    };
    for (const Case& c : cases) {
        std::string what = c.value.GetString();
        EXPECT_EQ(c.value.GetType(), c.type) << what;
        EXPECT_EQ(c.value.IsUnsigned(), c.isUnsigned) << what;
        EXPECT_EQ(c.value.IsNumeric(), c.isNumeric) << what;
        EXPECT_EQ(c.value.IsInteger(), c.isInteger) << what;
        EXPECT_EQ(c.value.IsNegative(), c.isNegative) << what;
        EXPECT_EQ(c.value.GetSize(), c.size) << what;
        EXPECT_EQ(c.value.GetJSON(), c.json) << what;
    }
}

// The left operand's kind matters: an empty text equals null, but null does not equal an empty
// text, so swapping operands can change the answer.
TEST(Variant, ComparisonsAcrossKinds) {
    const variant_null null;
    const variant_bool yes(true);
    const variant_int32 minusOne(-1), zero(0), one(1), two(2), three(3), five(5), seven(7), ten(10);
    const variant_uint32 uOne(1), uTwo(2), uSeven(7), uBig(3000000000U), uMax(4294967295U);
    const variant_double d20(2.0), d25(2.5), d15(1.5), nan(std::nan(""));
    // The byte 0xC3 is 195 unsigned but -61 as a signed char; only the unsigned reading puts it
    // after "a".
    const variant_string sEmpty(""), s9("9"), s10("10"), sTrue("true"), sAbc("abc"), sAbd("abd"),
        sAb("ab"), sHigh("\xC3"), sA("a");
    struct Case {
        const variant_base& a;
        const variant_base& b;
        const char* what;
        // In these rows ne is the opposite of eq, le means lt or eq, and ge means gt or eq. Still,
        // le is not the opposite of gt: for true against 0 only ne holds. Against text, a number
        // is compared by its printed form, so 5 is greater than "10" because '5' sorts after '1',
        // and 10 is less than "9". Plain C++ would convert -1 to 4294967295 and call it equal to
        // that unsigned value; the variants call it less.
        bool lt, eq, ne, le, gt, ge;
    } cases[] = {
        // A negative int never equals nor exceeds an unsigned value of the same size.
        {minusOne, uOne, "-1 vs u1", true, false, true, true, false, false},
        {uOne, minusOne, "u1 vs -1", false, false, true, false, true, true},
        {minusOne, uMax, "-1 vs u4294967295", true, false, true, true, false, false},
        {uMax, minusOne, "u4294967295 vs -1", false, false, true, false, true, true},
        {three, uBig, "3 vs u3000000000", true, false, true, true, false, false},
        {uBig, three, "u3000000000 vs 3", false, false, true, false, true, true},
        {seven, uSeven, "7 vs u7", false, true, false, true, false, true},
        {uSeven, seven, "u7 vs 7", false, true, false, true, false, true},
        {two, seven, "2 vs 7", true, false, true, true, false, false},
        {uSeven, uTwo, "u7 vs u2", false, false, true, false, true, true},
        // Numbers compare with text as text.
        {five, s10, "5 vs \"10\"", false, false, true, false, true, true},
        {ten, s9, "10 vs \"9\"", true, false, true, true, false, false},
        {d25, s10, "2.5 vs \"10\"", false, false, true, false, true, true},
        // A flag equals a number by truth and is never less or greater.
        {one, yes, "1 vs true", false, true, false, true, false, true},
        {yes, two, "true vs 2", false, true, false, true, false, true},
        {yes, zero, "true vs 0", false, false, true, false, false, false},
        {yes, sTrue, "true vs \"true\"", false, true, false, true, false, true},
        {yes, yes, "true vs true", false, true, false, true, false, true},
        // Null equals only null; an empty text equals null, but not the other way round.
        {null, null, "null vs null", false, true, false, true, false, true},
        {null, zero, "null vs 0", false, false, true, false, false, false},
        {sEmpty, null, "\"\" vs null", false, true, false, true, false, true},
        {null, sEmpty, "null vs \"\"", false, false, true, false, false, false},
        // Doubles settle against every numeric kind as doubles.
        {d25, three, "2.5 vs 3", true, false, true, true, false, false},
        {three, d25, "3 vs 2.5", false, false, true, false, true, true},
        {two, d20, "2 vs 2.0", false, true, false, true, false, true},
        {d20, uTwo, "2.0 vs u2", false, true, false, true, false, true},
        {d15, d15, "1.5 vs 1.5", false, true, false, true, false, true},
        {d15, d25, "1.5 vs 2.5", true, false, true, true, false, false},
        // Text orders bytes as unsigned values, a proper prefix first.
        {sAbc, sAbd, "abc vs abd", true, false, true, true, false, false},
        {sAb, sAbc, "ab vs abc", true, false, true, true, false, false},
        {sHigh, sA, "0xC3 vs a", false, false, true, false, true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.a.lt(c.b), c.lt) << c.what << ": lt";
        EXPECT_EQ(c.a.eq(c.b), c.eq) << c.what << ": eq";
        EXPECT_EQ(c.a.ne(c.b), c.ne) << c.what << ": ne";
        EXPECT_EQ(c.a.le(c.b), c.le) << c.what << ": le";
        EXPECT_EQ(c.a.gt(c.b), c.gt) << c.what << ": gt";
        EXPECT_EQ(c.a.ge(c.b), c.ge) << c.what << ": ge";
    }
    // NaN equals nothing, itself included.
    EXPECT_FALSE(nan.eq(nan));
    EXPECT_FALSE(nan.eq(d15));
}

TEST(Variant, NumberTextsIgnoreTheProcessLocale) {
    // A decimal comma with dots between thousands, set as the program-wide C++ locale.
    struct CommaDecimal : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
        char do_thousands_sep() const override { return '.'; }
        // The escape is the byte value 3, meaning groups of three digits, and not the character
        // '3'.
        std::string do_grouping() const override { return "\3"; }
    };
    // The new locale takes ownership of the facet, so nothing deletes it here. The call returns
    // the locale it replaced, which is needed to restore it.
    std::locale saved = std::locale::global(std::locale(std::locale::classic(), new CommaDecimal));
    // Results are collected first and checked after the old locale is back, so the checks and
    // their messages do not run under the decimal comma.
    long long grouped = variant_string("1.234").GetLongLong();
    unsigned long long groupedUnsigned = variant_string("1.234").GetULongLong();
    // Starts at a value other than the expected one, so a Get that wrote nothing would be noticed.
    double half = 0;
    variant_string("0.5").Get(half);
    std::string fixed = variant_double(2.5).GetString();
    std::string json = variant_double(1234567.0).GetJSON();
    std::locale::global(saved);

    // With the dot as a thousands separator "1.234" would read as 1234; in the classic form the
    // dot ends the integer after 1.
    EXPECT_EQ(grouped, 1);
    EXPECT_EQ(groupedUnsigned, 1U);
    EXPECT_DOUBLE_EQ(half, 0.5);
    EXPECT_EQ(fixed, "2.500000");
    EXPECT_EQ(json, "1.23457e+06");
}
