/*
 * Checks property lists in both directions: values written as XML and read back, a hand-written
 * list, and inputs or values that must be refused. The round trip compares whole trees with
 * operator==, so a loss at any depth shows. The refusal tests put a marker in the output argument
 * first and check that it is still there, since a failed call must leave its output alone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "PropertyList.h"
#include "TestSupport.h"

using QZPlatform::FormatPropertyList;
using QZPlatform::ParsePropertyList;
using QZPlatform::PlistValue;

namespace {

// Builds a tree holding each kind except None, with the values most easily lost in text form:
// numeric limits, empty containers, markup characters and white space.
PlistValue everyKind() {
    PlistValue::Dict inner;
    inner["empty array"] = PlistValue::array();
    inner["empty dict"] = PlistValue::dict();
    inner["deep"] = PlistValue::array({PlistValue::array({PlistValue::string("x")})});
    PlistValue::Dict root;
    // A raw carriage return would be turned into a line feed by an XML reader, so it comes back
    // only if written as a character reference. The markup characters need escaping, and the
    // double spaces must not be trimmed.
    root["text"] = PlistValue::string("a & b <c> \"q\" \xC3\xA9 \t\r\n  spaced  ");
    root["empty text"] = PlistValue::string("");
    // The lowest 64-bit integer is spelled as a subtraction because 9223372036854775808 does not
    // fit a signed literal.
    root["int"] = PlistValue::integer(-9223372036854775807LL - 1);
    root["big"] = PlistValue::integer(9223372036854775807LL);
    // 0.1 has no exact binary form, so it reads back equal only if enough digits are written.
    root["real"] = PlistValue::real(0.1);
    // The smallest positive double, which a short decimal format would turn into zero.
    root["tiny"] = PlistValue::real(5e-324);
    root["inf"] = PlistValue::real(std::numeric_limits<double>::infinity());
    root["yes"] = PlistValue::boolean(true);
    root["no"] = PlistValue::boolean(false);
    root["date"] = PlistValue::date(978307200);  // 2001-01-01
    root["data"] = PlistValue::data({0, 1, 2, 0xFF, 0x80});
    root["empty data"] = PlistValue::data({});
    root["nested"] = PlistValue::dict(inner);
    root["list"] = PlistValue::array({PlistValue::integer(1), PlistValue::string("two")});
    // Keys need the same escaping and UTF-8 handling as text values.
    root["k\xC3\xA9y & <>"] = PlistValue::string("v");
    return PlistValue::dict(root);
}

}  // namespace

TEST(PropertyList, EveryValueKindReadsBackExactly) {
    PlistValue value = everyKind();
    std::string xml;
    ASSERT_FALSE(FormatPropertyList(value, xml).failed());
    PlistValue back;
    ReturnCode rc = ParsePropertyList(xml, back);
    ASSERT_FALSE(rc.failed()) << rc.GetInfo() << "\n" << xml;
    EXPECT_TRUE(back == value) << xml;
    // A date and an integer share the same storage, so the kind is checked separately.
    EXPECT_EQ(back["date"].kind(), PlistValue::Kind::Date);
    EXPECT_EQ(back["real"].asReal(), 0.1);
    // And through a file.
    std::string path = qztest::MakeTempDir("plist") + "/Info.plist";
    ASSERT_FALSE(QZPlatform::WritePropertyList(path, value).failed());
    PlistValue fromFile;
    ASSERT_FALSE(QZPlatform::ReadPropertyList(path, fromFile).failed());
    EXPECT_TRUE(fromFile == value);
}

TEST(PropertyList, ReadsTheCommonHandWrittenForm) {
    const char* xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//X//DTD PLIST 1.0//EN\" "
        "\"http://127.0.0.1:9/PropertyList.dtd\">\n"
        "<plist version=\"1.0\"><dict>\n"
        "  <!-- a comment -->\n"
        "  <key>CFBundleVersion</key><string>2.5.1</string>\n"
        "  <key>n</key><integer> +42 </integer>\n"
        "  <key>r</key><real>-1.5e3</real>\n"
        "  <key>d</key><data>\n    AAEC\n    /w==\n  </data>\n"
        "  <key>t</key><date>2020-02-29T12:34:56Z</date>\n"
        "  <key>c</key><string><![CDATA[<raw> & text]]></string>\n"
        "  <key>b</key><true/>\n"
        "</dict></plist>\n";
    PlistValue v;
    ReturnCode rc = ParsePropertyList(xml, v);
    ASSERT_FALSE(rc.failed()) << rc.GetInfo();
    EXPECT_EQ(v.stringFor("CFBundleVersion"), "2.5.1");
    EXPECT_EQ(v["n"].asInteger(), 42);
    EXPECT_EQ(v["r"].asReal(), -1500.0);
    // The base64 is split over lines and indented. AAEC gives the bytes 0, 1, 2 and /w== gives
    // 0xFF, so the white space between them must be skipped.
    EXPECT_EQ(v["d"].asData(), (PlistValue::Data{0, 1, 2, 0xFF}));
    // 2020-02-29 is day 18321 after 1970-01-01: 18321 * 86400 = 1582934400, plus 45296 seconds for
    // 12:34:56.
    EXPECT_EQ(v["t"].asDate(), 1582979696);
    EXPECT_EQ(v.stringFor("c"), "<raw> & text");
    EXPECT_TRUE(v["b"].asBoolean());
    EXPECT_TRUE(v["missing"].isNone());
}

TEST(PropertyList, RefusesBinaryMalformedAndHostileLists) {
    struct Case {
        const char* what;
        std::string text;
    };
    // 200 nested arrays, correctly closed, so that depth is the one thing wrong: the limit is
    // kMaxPlistDepth, 64.
    std::string deep;
    for (int i = 0; i < 200; ++i) {
        deep += "<array>";
    }
    for (int i = 0; i < 200; ++i) {
        deep += "</array>";
    }
    // Each text breaks one rule. The binary case gives its length, 11, explicitly, and the
    // oversized one holds 17 MiB against the 16 MiB limit. The entity cases must fail even when
    // the expansion would be small, as &b; would give just 70 characters.
    const Case cases[] = {
        {"binary", std::string("bplist00\xD1\x01\x02", 11)},
        {"truncated", "<plist><dict><key>a</key><string>b</str"},
        {"not xml", "CFBundleIdentifier = x;"},
        {"empty", ""},
        {"other root", "<html><body/></html>"},
        {"two values", "<plist><string>a</string><string>b</string></plist>"},
        {"no value", "<plist></plist>"},
        {"key without value", "<plist><dict><key>a</key></dict></plist>"},
        {"value without key", "<plist><dict><string>a</string><string>b</string></dict></plist>"},
        {"duplicate key", "<plist><dict><key>a</key><true/><key>a</key><false/></dict></plist>"},
        {"bad integer", "<plist><integer>12abc</integer></plist>"},
        {"integer overflow", "<plist><integer>99999999999999999999</integer></plist>"},
        {"bad real", "<plist><real>1.2.3</real></plist>"},
        {"bad date", "<plist><date>2020-13-01</date></plist>"},
        {"bad data", "<plist><data>@@@@</data></plist>"},
        {"unknown element", "<plist><set/></plist>"},
        {"stray text", "<plist><dict>oops<key>a</key><true/></dict></plist>"},
        {"internal entity",
         "<!DOCTYPE plist [<!ENTITY x \"expanded\">]><plist><string>&x;</string></plist>"},
        {"external entity",
         "<!DOCTYPE plist [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
         "<plist><string>&x;</string></plist>"},
        {"billion laughs",
         "<!DOCTYPE plist [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;\">]>"
         "<plist><string>&b;</string></plist>"},
        {"too deep", "<plist>" + deep + "</plist>"},
        {"oversized", "<plist><string>" + std::string(17u << 20, 'x') + "</string></plist>"},
        {"a byte its encoding cannot hold",
         "<?xml version=\"1.0\" encoding=\"UTF-7\"?><plist><string>x\x80</string></plist>"},
        {"an unknown encoding",
         "<?xml version=\"1.0\" encoding=\"X-NONE\"?><plist><string>x</string></plist>"},
    };
    for (const Case& c : cases) {
        // The marker shows whether a failed parse wrote to its output.
        PlistValue v = PlistValue::string("untouched");
        // libxml2's own messages never reach stderr.
        testing::internal::CaptureStderr();
        ReturnCode rc = ParsePropertyList(c.text, v);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.what;
        EXPECT_TRUE(rc.failed()) << c.what;
        // A refusal must also carry a text that says why.
        EXPECT_FALSE(rc.GetInfo().empty()) << c.what;
        EXPECT_EQ(v.asString(), "untouched") << c.what;
    }
}

TEST(PropertyList, WritingRefusesWhatXmlCannotHold) {
    std::string out = "kept";
    EXPECT_TRUE(FormatPropertyList(PlistValue(), out).failed());
    // The length 3 keeps the zero byte in the string; without it the text would end after "a".
    EXPECT_TRUE(FormatPropertyList(PlistValue::string(std::string("a\0b", 3)), out).failed());
    EXPECT_TRUE(FormatPropertyList(PlistValue::string("bell\x07"), out).failed());
    // 0xC3 opens a two-byte UTF-8 sequence, and here the second byte is absent.
    EXPECT_TRUE(FormatPropertyList(PlistValue::string("\xC3"), out).failed());
    PlistValue::Dict d;
    // A none value below the root must be found too, not just one at the top.
    d["x"] = PlistValue();
    EXPECT_TRUE(FormatPropertyList(PlistValue::dict(d), out).failed());
    EXPECT_EQ(out, "kept");
}
