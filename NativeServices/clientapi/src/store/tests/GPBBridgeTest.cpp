/*
 * Turns protobuf messages into KVTree nodes with GPBParser and back into messages with GPBWriter,
 * and checks the texts and node shapes that pass between them. full() builds a message with
 * scalar, repeated and nested values, toTree() makes an owned tree of it, and the round trip hands
 * that tree to the writer. Other tests build trees by hand to give the writer texts such as 12abc
 * for a number, or names that match no field. The last test holds the parser's number texts
 * against those of a classic-locale stream.
 */
#include <gtest/gtest.h>

#include <limits>
#include <locale>
#include <memory>
#include <sstream>

#include "BridgeSample.pb.h"
#include "GPBParser.h"
#include "GPBWriter.h"

using storetest::Picture;
using storetest::Sample;

namespace {

// The parser leaves its result in m_root and the unique_ptr takes it over, so the tree outlives
// the parser and is deleted once, by the caller. The result is null when the message lacks a
// required field, so check it before use.
std::unique_ptr<KVTree> toTree(const google::protobuf::Message& message) {
    GPBParser parser;
    parser.ReadGPBMessage(message, nullptr, "");
    return std::unique_ptr<KVTree>(parser.m_root);
}

// The text a number had in stored rows: the classic-locale stream form.
template <typename T>
std::string streamed(T value) {
    std::ostringstream out;
    // A new stream takes the global locale, which could group digits or write a decimal comma.
    // Pinning the classic one keeps the expected text the same whatever the process has set.
    out.imbue(std::locale::classic());
    out << value;
    return out.str();
}

// The name is required: without it the message gives no tree at all. The other values are picked
// for their edges, such as quotes, a zero byte and a number with more digits than the text form
// keeps.
Sample full() {
    Sample sample;
    sample.set_name("it's \"named\"");
    sample.set_active(true);
    sample.add_titles("First");
    sample.add_titles("Second");
    sample.add_levels(3);
    sample.add_levels(7);
    sample.set_ratio(1234567.0f);
    sample.set_share(0.1);
    sample.mutable_cover()->set_url("http://cover");
    sample.mutable_cover()->set_width(600);
    sample.add_pages()->set_url("p1");
    sample.add_pages()->set_url("p2");
    sample.set_kind(Sample::MAGAZINE);
    sample.add_flags(true);
    sample.add_flags(false);
    // The largest unsigned 64-bit number: a path through a signed type or a double would change
    // it.
    sample.set_big(18446744073709551615ull);
    // The length is given because a plain C string would end at the zero byte and store only b.
    sample.set_blob(std::string("b\0y", 3));
    sample.set_offset(-42);
    return sample;
}

TEST(GPBBridge, MessageToTreeByReflection) {
    std::unique_ptr<KVTree> tree = toTree(full());
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->m_name, "Sample");
    auto& a = *tree->m_attributes;
    EXPECT_EQ(a["name"], "it's \"named\"");
    EXPECT_EQ(a["active"], "TRUE");
    EXPECT_EQ(a["ratio"], "1.23457e+06");
    EXPECT_EQ(a["share"], "0.1");
    // An enum travels as its number, not its name: MAGAZINE becomes 2.
    EXPECT_EQ(a["kind"], "2");
    EXPECT_EQ(a["big"], "18446744073709551615");
    EXPECT_EQ(a["blob"], std::string("b\0y", 3));
    EXPECT_EQ(a["offset"], "-42");
    // Repeated numbers and booleans become indexed attributes of the same node, while repeated
    // strings and messages become child nodes.
    EXPECT_EQ(a["levels_0"], "3");
    EXPECT_EQ(a["levels_1"], "7");
    EXPECT_EQ(a["flags_0"], "TRUE");
    EXPECT_EQ(a["flags_1"], "FALSE");
    // count() rather than [], which would insert the missing key.
    EXPECT_EQ(a.count("titles"), 0u);

    auto& children = *tree->m_children;
    // A multimap keeps equal keys in the order they were inserted, so the titles can be checked in
    // message order.
    auto titles = children.equal_range("titles");
    ASSERT_EQ(std::distance(titles.first, titles.second), 2);
    // The child is filed under the field's name, but the node itself is called qzr_ plus that
    // name, and its one attribute again has the field's name.
    EXPECT_EQ(titles.first->second->m_name, "qzr_titles");
    EXPECT_EQ((*titles.first->second->m_attributes)["titles"], "First");
    EXPECT_EQ((*std::next(titles.first)->second->m_attributes)["titles"], "Second");
    ASSERT_EQ(children.count("cover"), 1u);
    KVTree* cover = children.find("cover")->second;
    // A sub-message is filed under its field name, cover, while the node carries the name of the
    // message type.
    EXPECT_EQ(cover->m_name, "Picture");
    EXPECT_EQ((*cover->m_attributes)["width"], "600");
    EXPECT_EQ(children.count("pages"), 2u);
}

TEST(GPBBridge, TreeBackToMessage) {
    Sample original = full();
    std::unique_ptr<KVTree> tree = toTree(original);
    Sample back;
    GPBWriter().ReadKvtree(*tree, back);
    EXPECT_EQ(back.name(), original.name());
    EXPECT_TRUE(back.active());
    EXPECT_EQ(back.titles_size(), 2);
    EXPECT_EQ(back.titles(0), "First");
    EXPECT_EQ(back.titles(1), "Second");
    EXPECT_EQ(back.levels_size(), 0);  // levels_0 names no field
    // The tree holds 1.23457e+06, six significant digits of 1234567, so the value comes back as
    // 1234570.
    EXPECT_FLOAT_EQ(back.ratio(), 1234570.0f);
    EXPECT_DOUBLE_EQ(back.share(), 0.1);
    EXPECT_EQ(back.cover().url(), "http://cover");
    EXPECT_EQ(back.cover().width(), 600);
    ASSERT_EQ(back.pages_size(), 2);
    EXPECT_EQ(back.pages(1).url(), "p2");
    EXPECT_EQ(back.kind(), Sample::MAGAZINE);
    EXPECT_EQ(back.big(), 18446744073709551615ull);
    EXPECT_EQ(back.blob(), std::string("b\0y", 3));
    EXPECT_EQ(back.offset(), -42);

    std::string bytes;
    // The partial calls do not check required fields, so a failure here concerns the encoding
    // itself.
    ASSERT_TRUE(back.SerializePartialToString(&bytes));
    Sample reparsed;
    ASSERT_TRUE(reparsed.ParsePartialFromString(bytes));
    EXPECT_EQ(reparsed.pages(0).url(), "p1");
}

// For a single field the empty text, 0, FALSE and False read as false, and a text such as x counts
// as true. active() also answers false for a field that was never set, which is how the empty text
// passes here; the next test tells the two apart with HasField.
TEST(GPBBridge, BooleanTexts) {
    struct Case {
        const char* text;
        bool single;
    } cases[] = {{"TRUE", true}, {"true", true}, {"1", true},      {"x", true},
                 {"", false},    {"0", false},   {"FALSE", false}, {"False", false}};
    for (const Case& c : cases) {
        KVTree tree("Sample", new std::map<std::string, std::string>{{"active", c.text}});
        Sample sample;
        GPBWriter().ReadKvtree(tree, sample);
        EXPECT_EQ(sample.active(), c.single) << c.text;
    }
    // A repeated element is false only for the exact text FALSE.
    KVTree tree("Sample", nullptr);
    // Each child adds one element, in the order added. Note that 0 gives true here although it
    // gives false for a single field.
    for (const char* text : {"false", "FALSE", "0"}) {
        tree.addChild("flags", new KVTree("qzr_flags",
                                          new std::map<std::string, std::string>{{"flags", text}}));
    }
    Sample sample;
    GPBWriter().ReadKvtree(tree, sample);
    ASSERT_EQ(sample.flags_size(), 3);
    EXPECT_TRUE(sample.flags(0));
    EXPECT_FALSE(sample.flags(1));
    EXPECT_TRUE(sample.flags(2));
}

// A row without a value for a field sends none: an invented false or 0 would become the
// service's value while the row still holds nothing.
TEST(GPBBridge, AnEmptyValueLeavesAFieldUnsetButAnEmptyTextIsSent) {
    // Numbers, booleans and enums have no value for an empty text, but for name and blob the empty
    // text is itself a value. A written FALSE or 0 counts as set although it equals what an unset
    // field reads as.
    struct Case {
        const char* field;
        const char* text;
        bool set;
    } cases[] = {{"active", "", false}, {"big", "", false},    {"kind", "", false},
                 {"ratio", "", false},  {"offset", "", false}, {"active", "FALSE", true},
                 {"big", "0", true},    {"name", "", true},    {"blob", "", true}};
    for (const Case& c : cases) {
        KVTree tree("Sample", new std::map<std::string, std::string>{{c.field, c.text}});
        Sample sample;
        GPBWriter().ReadKvtree(tree, sample);
        // Looking the field up by name lets one loop cover fields of different types. HasField may
        // be asked only about single fields, so a repeated one must not be added to this table.
        const google::protobuf::FieldDescriptor* field =
            sample.GetDescriptor()->FindFieldByName(c.field);
        ASSERT_NE(field, nullptr) << c.field;
        EXPECT_EQ(sample.GetReflection()->HasField(sample, field), c.set)
            << c.field << " = '" << c.text << "'";
    }
}

TEST(GPBBridge, UnknownNamesBadNumbersAndEnums) {
    // Names without a field are skipped and do not stop the rest from being read. A number is read
    // from its leading digits, so 12abc gives 12; abc has none and sets the field to 0, unlike an
    // empty text, which leaves it unset.
    KVTree tree("Sample", new std::map<std::string, std::string>{{"name", "n"},
                                                                 {"nosuchfield", "x"},
                                                                 {"kind", "99"},
                                                                 {"big", "12abc"},
                                                                 {"offset", "abc"}});
    tree.addChild("cover", new KVTree("Picture", new std::map<std::string, std::string>{
                                                     {"url", "u"}, {"unknown", "skipped"}}));
    tree.addChild("nosuchchild", new KVTree("Picture", nullptr));
    Sample sample;
    GPBWriter().ReadKvtree(tree, sample);
    EXPECT_FALSE(sample.has_kind());  // 99 names no value
    EXPECT_EQ(sample.big(), 12u);
    EXPECT_TRUE(sample.has_offset());
    EXPECT_EQ(sample.offset(), 0);
    EXPECT_EQ(sample.cover().url(), "u");
    // The marker counts in the middle of a name too, not just at its start.
    EXPECT_TRUE(GPBWriter::IsRepeatedField("x_qzr_y"));
    EXPECT_FALSE(GPBWriter::IsRepeatedField("titles"));
}

TEST(GPBBridge, MissingRequiredFieldGivesNoTree) {
    Sample sample;
    sample.add_titles("no name set");
    GPBParser parser;
    parser.ReadGPBMessage(sample, nullptr, "");
    EXPECT_EQ(parser.m_root, nullptr);

    // A sub-message missing its required field is left out of the tree.
    Sample withBadCover;
    withBadCover.set_name("n");
    // Setting the width makes the cover present, so its missing url now counts. The name is set,
    // which leaves the cover as the sole reason for having no tree.
    withBadCover.mutable_cover()->set_width(1);
    // The whole message is then not initialised either.
    EXPECT_EQ(toTree(withBadCover), nullptr);
}

// Types and labels are passed as protobuf's own numbers; one outside the known range, such as type
// 0 or label 4, gives the error text instead of failing.
TEST(GPBBridge, NamesOfTypesAndLabels) {
    EXPECT_EQ(GPBParser::GPBTypeToString(1), "double");
    EXPECT_EQ(GPBParser::GPBTypeToString(18), "sint64");
    EXPECT_EQ(GPBParser::GPBTypeToString(0), "***ERROR***");
    EXPECT_EQ(GPBParser::GPBLabelToString(3), "repeated");
    EXPECT_EQ(GPBParser::GPBLabelToString(4), "***ERROR***");
    EXPECT_EQ(GPBParser::key("titles", 0), "titles_0");
    // The dump goes to standard output. The capture has to end before the checks below, or their
    // own messages would be swallowed with it.
    testing::internal::CaptureStdout();
    GPBParser().DumpGPBMessage(full());
    std::string dump = testing::internal::GetCapturedStdout();
    EXPECT_NE(dump.find("optional enum kind MAGAZINE (2)"), std::string::npos) << dump;
    EXPECT_NE(dump.find("repeated int32 levels 3 7 "), std::string::npos) << dump;
}

}  // namespace

TEST(GPBBridge, NumberTextsAreTheClassicStreamForm) {
    // Texts already stored must keep comparing equal with those of new payloads.
    const double doubles[] = {0.0,
                              -0.0,
                              0.1,
                              1.0 / 3.0,
                              -2.5,
                              123456.0,
                              1234567.0,
                              1e-5,
                              0.0001,
                              9.9999996,
                              1.7976931348623157e308,
                              4.9e-324,
                              std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::quiet_NaN()};
    for (double value : doubles) {
        // Texts are compared, not numbers: as numbers 0.0 equals -0.0 and a NaN differs even from
        // itself, so neither could be checked.
        EXPECT_EQ(GPBParser::lexical(value), streamed(value)) << value;
        float narrow = static_cast<float>(value);
        EXPECT_EQ(GPBParser::lexical(narrow), streamed(narrow)) << narrow;
    }
    const long long wide[] = {0,
                              -1,
                              42,
                              1700000000000LL,
                              std::numeric_limits<long long>::min(),
                              std::numeric_limits<long long>::max()};
    for (long long value : wide) {
        EXPECT_EQ(GPBParser::lexical(value), streamed(value));
        EXPECT_EQ(GPBParser::lexical(static_cast<unsigned long long>(value)),
                  streamed(static_cast<unsigned long long>(value)));
        EXPECT_EQ(GPBParser::lexical(static_cast<int>(value)), streamed(static_cast<int>(value)));
        // Conversion to an unsigned type wraps, which gives more values to try: 1700000000000
        // becomes 3487918080, its remainder modulo 2^32.
        EXPECT_EQ(GPBParser::lexical(static_cast<unsigned int>(value)),
                  streamed(static_cast<unsigned int>(value)));
    }
}
