/*
 * Pins how a DBValue turns typed assignments into text and reads that text back as numbers, flags
 * and times. A value carries its text with two types, one for SQL and one for the caller, and the
 * cases show which of the three an assignment changes. No database takes part: values are set,
 * then read through the getters or compared. The larger tests loop over case tables and put the
 * case into the failure message.
 */
#include "DBValue.h"

#include <gtest/gtest.h>

#include <functional>

using QZInternal::DBValue;
using namespace QZClient;
using namespace QZInternal;

namespace {

// Doubles keep six significant digits, so 1234567.0 becomes 1.23457e+06 and the exact number
// cannot be read back. An unsigned 7 is SQL_TEXT although an int is SQL_INTEGER. With true as its
// second argument setTimeMS multiplies by 1000, so -5 is stored as -5000.
TEST(DBValue, SettersStoreTextAndTypes) {
    struct Case {
        const char* what;
        std::function<void(DBValue&)> set;
        std::string text;
        sqlite_type sqlType;
        QZValueType valueType;
    } cases[] = {
        {"string", [](DBValue& v) { v = std::string("abc"); }, "abc", SQL_TEXT, VALUE_STRING},
        {"int", [](DBValue& v) { v = -7; }, "-7", SQL_INTEGER, VALUE_INT},
        {"unsigned", [](DBValue& v) { v = 7u; }, "7", SQL_TEXT, VALUE_INT},
        {"uint64", [](DBValue& v) { v = 18446744073709551615ull; }, "18446744073709551615",
         SQL_TEXT, VALUE_UINT64},
        {"time", [](DBValue& v) { v = 1300000000ll; }, "1300000000", SQL_DATE, VALUE_TIME},
        {"timeMS", [](DBValue& v) { v.setTimeMS(1300000000, true); }, "1300000000000", SQL_DATE,
         VALUE_TIME},
        {"negative timeMS", [](DBValue& v) { v.setTimeMS(-5, true); }, "-5000", SQL_DATE,
         VALUE_TIME},
        {"double", [](DBValue& v) { v = 3.14159265; }, "3.14159", SQL_FLOAT, VALUE_DOUBLE},
        {"large double", [](DBValue& v) { v = 1234567.0; }, "1.23457e+06", SQL_FLOAT, VALUE_DOUBLE},
        {"small double", [](DBValue& v) { v = 0.000123456789; }, "0.000123457", SQL_FLOAT,
         VALUE_DOUBLE},
        {"tiny double", [](DBValue& v) { v = 1.5e-7; }, "1.5e-07", SQL_FLOAT, VALUE_DOUBLE},
        {"float", [](DBValue& v) { v = 0.5f; }, "0.5", SQL_FLOAT, VALUE_FLOAT},
        {"bool", [](DBValue& v) { v = true; }, "1", SQL_INTEGER, VALUE_BOOL},
    };
    for (const Case& c : cases) {
        DBValue value;
        c.set(value);
        EXPECT_EQ(value.getString(), c.text) << c.what;
        EXPECT_EQ(value.getType(), c.sqlType) << c.what;
        EXPECT_EQ(value.getValueType(), c.valueType) << c.what;
    }
}

TEST(DBValue, SameTextChangesNothingAndValueTypeStays) {
    DBValue value;
    value = 7;
    value = "7";  // same text: no change at all
    EXPECT_EQ(value.getType(), SQL_INTEGER);
    // New text takes the SQL type of the string assigned, while the value type set by the first
    // assignment remains VALUE_INT.
    value = "8";
    EXPECT_EQ(value.getType(), SQL_TEXT);
    EXPECT_EQ(value.getValueType(), VALUE_INT);

    DBValue empty(std::string(), nullptr);
    EXPECT_EQ(empty.getType(), SQL_NONE);
    EXPECT_EQ(empty.getValueType(), VALUE_NONE);
}

// Numbers are read from the leading digits, so "42abc" gives 42 and "abc" gives 0. The unsigned
// getters answer 0 for "-1" instead of wrapping round. A flag is no test for nonzero: "42abc" is
// false, while "1", "y", "Yes" and "TRUE" are true.
TEST(DBValue, Getters) {
    struct Case {
        const char* text;
        unsigned int uint32;
        unsigned long long uint64;
        int integer;
        bool boolean;
    } cases[] = {
        {"", 0, 0, 0, false},    {"42abc", 42, 42, 42, false},
        {"abc", 0, 0, 0, false}, {"1500.0", 1500, 1500, 1500, false},
        {"-1", 0, 0, -1, false}, {"1", 1, 1, 1, true},
        {"Yes", 0, 0, 0, true},  {"no", 0, 0, 0, false},
        {"TRUE", 0, 0, 0, true}, {"y", 0, 0, 0, true},
    };
    for (const Case& c : cases) {
        DBValue v;
        v = c.text;
        EXPECT_EQ(v.getUint32(), c.uint32) << c.text;
        EXPECT_EQ(v.getUint64(), c.uint64) << c.text;
        EXPECT_EQ(v.getInt(), c.integer) << c.text;
        EXPECT_EQ(v.getBool(), c.boolean) << c.text;
    }
    DBValue ms;
    // With false the number is stored unscaled, so -5 comes back as -5.
    ms.setTimeMS(-5, false);
    EXPECT_EQ(ms.getTimeMS(), -5);
    DBValue d;
    d = "2.46";
    EXPECT_DOUBLE_EQ(d.getDouble(), 2.46);
    EXPECT_FLOAT_EQ(d.getFloat(), 2.46f);
    // The fraction is dropped: 2.46 reads as the time 2.
    EXPECT_EQ(d.getTime(), 2);
}

// The value type takes no part in equality: 1 and true share the text "1" and SQL_INTEGER, so they
// are equal although one is VALUE_INT and the other VALUE_BOOL.
TEST(DBValue, EqualityComparesTextAndSQLType) {
    DBValue a;
    a = 1;  // SQL_INTEGER
    DBValue b;
    b = std::string("1");  // SQL_TEXT
    EXPECT_FALSE(a == b);
    DBValue c;
    c = true;  // SQL_INTEGER, another value type
    EXPECT_TRUE(a == c);
}

}  // namespace
