// Text values and records of the cloud service.
#include <gtest/gtest.h>

#include "ServerObject.h"

namespace {

using QZClient::ServerObject;
using QZClient::ServerValue;

TEST(ServerValue, NumbersFromText) {
    // Leading white space is skipped and reading stops at the first character that is no digit, so
    // "42abc" gives 42. The largest 64-bit value still passes, while one beyond it gives 0 and not
    // the maximum that strtoull returns.
    const std::pair<std::string, uint64_t> cases[] = {
        {"", 0},       {"abc", 0},
        {"42", 42},    {" 42", 42},
        {"42abc", 42}, {"18446744073709551615", ~0ull},
        {"\t7\n", 7},  {"99999999999999999999", 0},  // beyond 64 bits: no number
        {"-5", 0},     {" -1", 0},                   // negative: no number, not a wrapped one
    };
    for (const auto& c : cases) {
        ServerValue value;
        value = c.first;
        EXPECT_EQ(value.getUInt64(), c.second) << c.first;
    }
}

TEST(ServerValue, TextInPlaceAndCompared) {
    ServerValue value;
    value = "abc";
    EXPECT_TRUE(value == "abc");
    EXPECT_FALSE(value == "abc ");
    // The conversion yields a reference to the stored text, so appending changes the value itself.
    std::string& text = value;
    text += "d";
    const ServerValue& constant = value;
    EXPECT_EQ(static_cast<std::string>(constant), "abcd");
}

TEST(ServerObject, ReadingAnAbsentKeyNeverInserts) {
    ServerObject object;
    // Reading through a map's operator[] would leave an empty entry behind; the next check rules
    // that out.
    EXPECT_TRUE(object.getValue("email") == "");
    EXPECT_TRUE(object.m_values.empty());
    object.m_values["email"] = std::string("me@example.invalid");
    EXPECT_TRUE(object.getValue("email") == "me@example.invalid");
    // Keys are compared with their case.
    EXPECT_TRUE(object.getValue("Email") == "");
    ServerObject copy = object;
    EXPECT_TRUE(copy.getValue("email") == "me@example.invalid");
}

}  // namespace
