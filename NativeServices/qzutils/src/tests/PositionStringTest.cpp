/*
 * Checks text positions written as key=value fields ended by semicolons: splitting them into a
 * map, reading the chapter and offset numbers, and writing new numbers back. Each test runs a
 * table of texts and prints the failing text with the mismatch.
 */
#include "PositionString.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

using namespace QZUtil;

TEST(PositionString, FieldsByKey) {
    using Fields = std::map<std::string, std::string>;
    // A piece without an equals sign is dropped, while an empty key or an empty value is kept.
    // When a key repeats, the last value wins, so "chapter=1;;chapter=7" gives 7.
    struct Case {
        const char* text;
        Fields fields;
    } cases[] = {
        {"file=x.html;dom=5;offset=10;chapter=2;",
         {{"chapter", "2"}, {"dom", "5"}, {"file", "x.html"}, {"offset", "10"}}},
        // The value is everything after the first equals sign.
        {"file=a=b;", {{"file", "a=b"}}},
        {";;chapter=1;;chapter=7", {{"chapter", "7"}}},
        {"noequals;x=;=y", {{"x", ""}, {"", "y"}}},
        {"", {}},
        {";;", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parsePositionStringFields(c.text), c.fields) << c.text;
    }
    EXPECT_STREQ(g_szChapter, "chapter");
    EXPECT_STREQ(g_szOffset, "offset");
}

TEST(PositionString, ExtractNumbers) {
    // A missing number reads as -1, and one of the two is enough for a true result. A key whose
    // value has no leading digits still counts as found and reads as 0, while "12px" reads as 12.
    struct Case {
        const char* text;
        int chapter;
        int offset;
        bool found;
    } cases[] = {
        {"file=x.html;dom=5;offset=10;chapter=2;", 2, 10, true},
        {"chapter=4", 4, -1, true},
        {"", -1, -1, false},
        {";;", -1, -1, false},
        {"file=a.html", -1, -1, false},
        {"offset=abc", -1, 0, true},
        {"chapter=1;chapter=7;", 7, -1, true},
        {"chapter=-3;offset=12px", -3, 12, true},
        {"chapter;offset", -1, -1, false},
    };
    for (const Case& c : cases) {
        // Starting from 99, which no row expects, proves that both outputs are written even when
        // the result is false.
        int chapter = 99;
        int offset = 99;
        EXPECT_EQ(extractNumbersFromPositionString(c.text, chapter, offset), c.found) << c.text;
        EXPECT_EQ(chapter, c.chapter) << c.text;
        EXPECT_EQ(offset, c.offset) << c.text;
    }
}

TEST(PositionString, Update) {
    // A text that yields no fields, such as "chapter;offset", is replaced by a full default with
    // file and dom. If at least one field exists, chapter and offset are set or added and nothing
    // else is filled in, so "file=y.html" gains no dom.
    struct Case {
        const char* text;
        int chapter;
        int offset;
        const char* updated;
    } cases[] = {
        {"", 3, 120, "file=.;dom=0;offset=120;chapter=3;"},
        {"chapter;offset", -1, -5, "file=.;dom=0;offset=-5;chapter=-1;"},
        // Fields come back in key order, unknown keys in their places.
        {"file=x.html;dom=5;offset=10;chapter=2;", 3, 20, "chapter=3;dom=5;file=x.html;offset=20;"},
        {"file=y.html", 1, 2, "chapter=1;file=y.html;offset=2;"},
        {"zeta=1;alpha=a=b;offset=0", 4, 5, "alpha=a=b;chapter=4;offset=5;zeta=1;"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(updatePositionString(c.text, c.chapter, c.offset), c.updated) << c.text;
    }
}
