/*
 * Checks a tree of named, typed entries: building it, looking up children by name, deleting them,
 * deep copying and printing. The tests grow trees with AddChild and compare them through Describe,
 * whose short text shows name, type letter, value and nested children, as in "r:N{p:N{q:V=1}}".
 * Dump is checked apart from that, by capturing what it writes to standard output.
 */
#include "ObjectEntry.h"

#include <gtest/gtest.h>

#include <list>
#include <string>

#include "ObjectEntryDescribe.h"

using qztest::AddChild;
using qztest::Describe;

namespace {

// Dump writes to standard output and returns nothing used here, so the text is caught by gtest.
// The capture has to start before the call, and fetching the text also ends it.
std::string dumped(const ObjectEntry& entry, int depth) {
    testing::internal::CaptureStdout();
    entry.Dump(depth);
    return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(ObjectEntry, DefaultEntryIsEmpty) {
    ObjectEntry entry;
    EXPECT_EQ(Describe(entry), ":N");
    EXPECT_TRUE(entry.GetChildNames().empty());
    EXPECT_EQ(entry.GetObjectCount("a"), 0U);
    EXPECT_EQ(entry.GetObjectCount(""), 0U);
    // Depth 0 frames the output with the "Dumping..." and "...dumped" lines. The entry's own line
    // is still written when name and value are empty, leaving just " : ".
    EXPECT_EQ(dumped(entry, 0), "Dumping...\n : \n...dumped\n");
}

TEST(ObjectEntry, ChildrenByNameKeepTheirOrder) {
    ObjectEntry root;
    for (const char* value : {"1", "2", "3"}) {
        AddChild(root, ObjectEntry("b", OBJECT_VALUE, value));
    }
    AddChild(root, ObjectEntry("a", OBJECT_NODE, "x"));
    // Names sort by character code, so upper case "B" comes before "a" although it was added last.
    AddChild(root, ObjectEntry("B", OBJECT_NODE, "upper"));

    EXPECT_EQ(root.GetChildNames(), (std::list<std::string>{"B", "a", "b"}));
    EXPECT_EQ(root.GetObjectCount("b"), 3U);
    // Entries sharing a name stay in the order they were added, so the first "b" is the one
    // holding "1".
    EXPECT_EQ(Describe(root.GetFirstObject("b")), "b:V=1");

    root.DeleteObjects("b");
    root.DeleteObjects("missing");
    EXPECT_EQ(root.GetObjectCount("b"), 0U);
    EXPECT_EQ(root.GetChildNames(), (std::list<std::string>{"B", "a"}));
}

TEST(ObjectEntry, MissingChildGivesAnEmptyEntryQuietly) {
    ObjectEntry root;
    AddChild(root, ObjectEntry("a", OBJECT_VALUE, "1"));
    testing::internal::CaptureStdout();
    ObjectEntry missing = root.GetFirstObject("b");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(Describe(missing), ":N");
}

TEST(ObjectEntry, NumbersAreStoredAsTheirTextForms) {
    // Each constructor overload must store the same text a stream would give. Doubles keep six
    // significant digits, so 12.3456789 becomes "12.3457" and 1234567.0 turns to exponent form.
    // 5000000000 does not fit in 32 bits, so narrowing it to an int would change the digits.
    struct Case {
        ObjectEntry entry;
        const char* value;
    } cases[] = {
        {ObjectEntry("d", OBJECT_VALUE, 0.5), "0.5"},
        {ObjectEntry("d", OBJECT_VALUE, 1234567.0), "1.23457e+06"},
        {ObjectEntry("d", OBJECT_VALUE, 12.3456789), "12.3457"},
        {ObjectEntry("i", OBJECT_VALUE, -42LL), "-42"},
        {ObjectEntry("i", OBJECT_VALUE, 7), "7"},
        {ObjectEntry("i", OBJECT_VALUE, 5000000000L), "5000000000"},
        {ObjectEntry("s", OBJECT_CDATA, std::string("text")), "text"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.entry.m_value.GetString(), c.value);
    }
    // Index 6 is the std::string row, so a row inserted above it shifts this check.
    EXPECT_EQ(cases[6].entry.m_type, OBJECT_CDATA);
}

TEST(ObjectEntry, CopiesAreDeep) {
    ObjectEntry original("r", OBJECT_NODE, "");
    ObjectEntry inner("p", OBJECT_NODE, "");
    AddChild(inner, ObjectEntry("q", OBJECT_VALUE, "1"));
    AddChild(original, inner);

    ObjectEntry copy = original;
    // The change is made two levels down, because a copy that shared its inner children would pass
    // a check of the top level alone.
    copy.m_children["p"].front().m_children["q"].front().m_value.Set("changed");
    AddChild(copy, ObjectEntry("z", OBJECT_VALUE, "2"));
    ObjectEntry assigned;
    assigned = original;
    assigned.DeleteObjects("p");

    EXPECT_EQ(Describe(original), "r:N{p:N{q:V=1}}");
    EXPECT_EQ(Describe(copy), "r:N{p:N{q:V=changed},z:V=2}");
    EXPECT_EQ(Describe(assigned), "r:N");
}

TEST(ObjectEntry, DumpWritesOneIndentedLineAnEntry) {
    ObjectEntry root("root", OBJECT_NODE, "");
    ObjectEntry list("b", OBJECT_NODE, "");
    AddChild(list, ObjectEntry("c", OBJECT_VALUE, "deep"));
    AddChild(root, ObjectEntry("b", OBJECT_VALUE, "first"));
    AddChild(root, list);
    AddChild(root, ObjectEntry("a", OBJECT_CDATA, "raw"));

    // Children print by name rather than by time of adding: "a" was added last but comes first.
    // The two "b" entries keep their order, and each level adds one space of indent.
    EXPECT_EQ(dumped(root, 0),
              "Dumping...\n"
              "root : \n"
              " a : raw\n"
              " b : first\n"
              " b : \n"
              "  c : deep\n"
              "...dumped\n");
    // A depth above 0 drops the framing lines and indents by that many spaces.
    EXPECT_EQ(dumped(ObjectEntry("leaf", OBJECT_VALUE, "v"), 2), "  leaf : v\n");
}
