/*
 * Pins down how the JSON reader treats flat text: finding a member by name, splitting an array
 * into items and converting raw text to a type. getValue searches the text given to the
 * constructor, while getArray and convertType work on the text passed to them. Absent or cut-off
 * input is expected to give an empty string, 0 or false, not an error.
 */
#include "JSON.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using QZUtil::JSON;

TEST(JSONFields, MembersOfAFlatObject) {
    // Each row reads one member three ways. The bool follows the number, so 0x1F gives "0x1F", 31
    // and true, while any text that converts to 0 is false.
    struct Case {
        const char* text;
        const char* key;
        std::string asText;
        long asLong;
        bool asBool;
    } cases[] = {
        {R"({"a":"x","b":2,"c":1})", "a", "x", 0, false},
        {R"({"a":"x","b":2,"c":1})", "b", "2", 2, true},
        {R"({"a":"x","b":2,"c":1})", "c", "1", 1, true},
        {R"({"a":"x","b":2,"c":1})", "d", "", 0, false},
        // The literal true is not a number.
        {R"({"t":true})", "t", "true", 0, false},
        // Numbers read in base 0.
        {R"({"h":0x1F,"o":010})", "h", "0x1F", 31, true},
        {R"({"h":0x1F,"o":010})", "o", "010", 8, true},
        // Names match exactly, not by prefix.
        {R"({"ab":"1","a":"2"})", "a", "2", 2, true},
        {R"({"a":"1","ab":"2"})", "ab", "2", 2, true},
        {R"({"k":"-7"})", "k", "-7", -7, true},
        // White space after the colon turns a quoted value into an unquoted one.
        {R"({"a": "x"})", "a", R"( "x")", 0, false},
        // A text that ends inside a member gives the default.
        {R"({"a":"x)", "a", "", 0, false},
        {"", "a", "", 0, false},
        {"{}", "a", "", 0, false},
        {"{}", "", "", 0, false},
    };
    for (const Case& c : cases) {
        JSON json(c.text);
        EXPECT_EQ(json.getValue<std::string>(c.key), c.asText) << c.text << " " << c.key;
        EXPECT_EQ(json.getValue<long>(c.key), c.asLong) << c.text << " " << c.key;
        EXPECT_EQ(json.getValue<bool>(c.key), c.asBool) << c.text << " " << c.key;
    }
}

TEST(JSONFields, ItemsOfAFlatArray) {
    JSON json("unused");
    struct LongCase {
        const char* text;
        std::vector<long> items;
    } longCases[] = {
        {"[1,2,3]", {1, 2, 3}},
        {"[]", {}},
        {"[0x10]", {16}},
        {"[010,-3]", {8, -3}},
        {"[1,,2]", {1, 2}},
        // Without its closing bracket the last item is not taken.
        {"[1,2", {1}},
    };
    for (const LongCase& c : longCases) {
        std::vector<long> items;
        json.getArray(c.text, items);
        EXPECT_EQ(items, c.items) << c.text;
    }
    // Empty strings are dropped, so a caller cannot tell [""] from []. Escapes stay undecoded: the
    // \n in the last row comes out as a backslash and an n.
    struct TextCase {
        const char* text;
        std::vector<std::string> items;
    } textCases[] = {
        {R"(["a","b"])", {"a", "b"}},
        {R"(["a","","b"])", {"a", "b"}},
        {"[]", {}},
        {R"([""])", {}},
        {R"(["a b","c\n"])", {"a b", "c\\n"}},
    };
    for (const TextCase& c : textCases) {
        std::vector<std::string> items;
        json.getArray(c.text, items);
        EXPECT_EQ(items, c.items) << c.text;
    }

    // getArray appends and does not clear, so the 9 stays in front; a caller that reuses a vector
    // must empty it first.
    std::vector<long> appended{9};
    json.getArray("[1,2]", appended);
    json.getArray("[3]", appended);
    EXPECT_EQ(appended, (std::vector<long>{9, 1, 2, 3}));
}

TEST(JSONFields, Conversions) {
    JSON json("");
    // Leading spaces and a plus sign are accepted, and text without a leading number converts to
    // 0.
    EXPECT_EQ(json.convertType<long>("  +12"), 12);
    EXPECT_EQ(json.convertType<long>("0X1f"), 31);
    EXPECT_EQ(json.convertType<long>("abc"), 0);
    EXPECT_TRUE(json.convertType<bool>("1"));
    EXPECT_FALSE(json.convertType<bool>("false"));
    EXPECT_EQ(json.convertType<std::string>(" as is "), " as is ");
}
