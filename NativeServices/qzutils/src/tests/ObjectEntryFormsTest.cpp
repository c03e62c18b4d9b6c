#include <gtest/gtest.h>
#include <json/json.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <string>

#include "ObjectEntry.h"
#include "ObjectEntryDescribe.h"
#include "TestSupport.h"
#include "XmlSafety.h"

using qztest::AddChild;
using qztest::Describe;

namespace {

struct Loaded {
    bool ok;
    ObjectEntry entry;
    std::string output;
};

Loaded load(const std::string& text, ObjectEntry entry = ObjectEntry()) {
    testing::internal::CaptureStdout();
    bool ok = entry.LoadFromXML(text);
    return Loaded{ok, entry, testing::internal::GetCapturedStdout()};
}

ObjectEntry node(const std::string& name, const std::string& value = std::string()) {
    return ObjectEntry(name, OBJECT_NODE, value);
}

}  // namespace

TEST(ObjectEntryJSON, ReadAndWrittenBack) {
    struct Case {
        const char* json;
        const char* tree;
        const char* written;
    } cases[] = {
        // Lists become repeated children; null and empty lists add nothing.
        {R"({"a":"1","b":["x","y"],"c":null,"d":[]})", "<qz_json_root>:N{a:V=1,b:N=x,b:N=y}",
         R"({"a":"1","b":["x","y"]})"},
        // Scalars become text: integers in decimal, reals with six decimals.
        {R"({"n":5,"f":0.5,"t":true,"s":"x"})",
         "<qz_json_root>:N{f:V=0.500000,n:V=5,s:V=x,t:V=true}",
         R"({"f":"0.500000","n":"5","s":"x","t":"true"})"},
        // A one-element list is written back as a single member.
        {R"({"b":["x"]})", "<qz_json_root>:N{b:N=x}", R"({"b":"x"})"},
        // A list at the root goes under the empty name.
        {"[1,2]", "<qz_json_root>:N{:N=1,:N=2}", R"({"":["1","2"]})"},
        {"null", "<qz_json_root>:N", "null"},
        // Integers keep their integer text up to the 64-bit limits; larger ones are reals.
        {R"({"big":5000000000,"max":18446744073709551615,"min":-9223372036854775808,"r":5e9})",
         "<qz_json_root>:N{big:V=5000000000,max:V=18446744073709551615,"
         "min:V=-9223372036854775808,r:V=5000000000.000000}",
         R"({"big":"5000000000","max":"18446744073709551615","min":"-9223372036854775808","r":"5000000000.000000"})"},
        {R"({"o":{"p":"1","q":[{"x":"1"},{"x":"2"}]}})",
         "<qz_json_root>:N{o:N{p:V=1,q:N{x:V=1},q:N{x:V=2}}}",
         R"({"o":{"p":"1","q":[{"x":"1"},{"x":"2"}]}})"},
        // Lists of lists lose a level: each inner list becomes a node of its own.
        {R"({"m":[[1,2],[3]]})", "<qz_json_root>:N{m:N{:N=1,:N=2},m:N{:N=3}}",
         R"({"m":[{"":["1","2"]},{"":"3"}]})"},
        // Escapes are decoded on reading; non-ASCII text is written back as UTF-8.
        {R"({"t":"caf\u00e9 \u2603","e":"a\"b\n\/"})",
         "<qz_json_root>:N{e:V=a\"b\n/,t:V=caf\xC3\xA9 \xE2\x98\x83}",
         "{\"e\":\"a\\\"b\\n/\",\"t\":\"caf\xC3\xA9 \xE2\x98\x83\"}"},
        // Comments are accepted.
        {"// note\n{\"a\" : \"1\" /* inline */}", "<qz_json_root>:N{a:V=1}", R"({"a":"1"})"},
    };
    for (const Case& c : cases) {
        Loaded loaded = load(c.json);
        EXPECT_TRUE(loaded.ok) << c.json;
        EXPECT_EQ(loaded.output, "") << c.json;
        EXPECT_EQ(Describe(loaded.entry), c.tree) << c.json;
        EXPECT_EQ(loaded.entry.GetJSON(), c.written) << c.json;
    }
}

TEST(ObjectEntryJSON, WritingTreesThatCallersBuild) {
    ObjectEntry start = node("start");
    AddChild(start, node("p", "12.5"));
    AddChild(start, node("empty"));
    ObjectEntry position = node("root");
    AddChild(position, start);

    ObjectEntry valued = node("n", "v");
    AddChild(valued, node("c", "w"));

    ObjectEntry allNull = node("r");
    AddChild(allNull, node("z"));
    AddChild(allNull, node("z"));

    ObjectEntry leaves = node("r");
    AddChild(leaves, ObjectEntry("v", OBJECT_VALUE, ""));
    AddChild(leaves, ObjectEntry("c", OBJECT_CDATA, "raw"));

    // A single child is written under its own name, several under the map's key.
    ObjectEntry renamed = node("r");
    renamed.m_children["key"].push_back(node("own", "1"));
    renamed.m_children["list"].push_back(node("x", "1"));
    renamed.m_children["list"].push_back(node("y", "2"));

    struct Case {
        const ObjectEntry& tree;
        const char* json;
    } cases[] = {
        {position, R"({"start":{"p":"12.5"}})"},
        {valued, R"({"":"v","c":"w"})"},
        {allNull, R"({"z":null})"},
        {leaves, R"({"c":"raw","v":""})"},
        {renamed, R"({"list":["1","2"],"own":"1"})"},
        {node("only", "text"), R"("text")"},
        {node("nothing"), "null"},
        {ObjectEntry("v", OBJECT_VALUE, ""), R"("")"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.tree.GetJSON(), c.json) << Describe(c.tree);
    }
    EXPECT_TRUE(position.GetJSONNode(true).isObject());
}

TEST(ObjectEntryJSON, LoadingAddsToExistingChildren) {
    ObjectEntry entry("mine", OBJECT_NODE, "kept");
    AddChild(entry, ObjectEntry("a", OBJECT_VALUE, "0"));
    Json::Value value(Json::objectValue);
    value["a"] = "1";
    value["b"] = 2;
    EXPECT_TRUE(entry.LoadFromJSON(value));
    EXPECT_EQ(Describe(entry), "mine:N=kept{a:V=0,a:V=1,b:V=2}");
}

TEST(ObjectEntryJSON, TextThatIsNeitherLeavesTheEntryAlone) {
    ObjectEntry before("keep", OBJECT_VALUE, "v");
    AddChild(before, ObjectEntry("c", OBJECT_VALUE, "1"));
    for (const std::string& text :
         {std::string("abc"), std::string(""), std::string("<"), std::string("< not xml"),
          std::string("{\"a\":"), std::string(2000, '[') + std::string(2000, ']')}) {
        Loaded loaded = load(text, before);
        EXPECT_FALSE(loaded.ok) << text;
        EXPECT_EQ(loaded.output.rfind("Failed to parse configuration\n", 0), 0U) << loaded.output;
        EXPECT_GT(loaded.output.size(), std::string("Failed to parse configuration\n").size())
            << "the reader's messages follow: " << text;
        EXPECT_EQ(Describe(loaded.entry), "keep:V=v{c:V=1}") << text;
    }
    testing::internal::CaptureStdout();
    ObjectEntry constructed(std::string("abc"));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(Describe(constructed), ":N");
    ObjectEntry parsed(std::string(R"({"a":"1"})"));
    EXPECT_EQ(Describe(parsed), "<qz_json_root>:N{a:V=1}");
}

TEST(ObjectEntryXML, ReadAndWrittenBack) {
    struct Case {
        const char* xml;
        const char* tree;
        const char* written;
    } cases[] = {
        // Values are trimmed; CDATA becomes "<cdata>", which sorts before the other names.
        {"<r a=\" 1 \"><b> t </b><b/><![CDATA[ raw ]]></r>", "r:N{<cdata>:C=raw,a:V=1,b:N=t,b:N}",
         "<r a=\"1\"><![CDATA[raw]]><b>t</b><b/></r>"},
        // A name that occurs once with a leaf becomes an attribute.
        {"<r><x>1</x></r>", "r:N{x:N=1}", "<r x=\"1\"/>"},
        // The last text wins, even white space only.
        {"<r>hello<c/>\n</r>", "r:N{c:N}", "<r c=\"\"/>"},
        // Attributes follow the elements of the same name.
        {"<r b=\"2\"><b>1</b></r>", "r:N{b:N=1,b:V=2}", "<r><b>1</b><b>2</b></r>"},
        // Comments and processing instructions are skipped.
        {"<r><!-- c --><?pi x?><x><y/></x></r>", "r:N{x:N{y:N}}", "<r><x y=\"\"/></r>"},
        // Text is literal both ways: escapes are decoded, and written back escaped.
        {"<r a=\"x &amp; &quot;y&quot;\">p &lt; q &amp; r</r>", "r:N=p < q & r{a:V=x & \"y\"}",
         "<r a=\"x &amp; &quot;y&quot;\">p &lt; q &amp; r</r>"},
        {"<r><i>&amp;amp;</i><i>AT&amp;T;</i></r>", "r:N{i:N=&amp;,i:N=AT&T;}",
         "<r><i>&amp;amp;</i><i>AT&amp;T;</i></r>"},
        // Broken markup is repaired where the parser can.
        {"<r><x>1</r>", "r:N{x:N=1}", "<r x=\"1\"/>"},
        {"<r t=\"caf\xC3\xA9\"/>", "r:N{t:V=caf\xC3\xA9}", "<r t=\"caf\xC3\xA9\"/>"},
    };
    for (const Case& c : cases) {
        Loaded loaded = load(c.xml);
        EXPECT_TRUE(loaded.ok) << c.xml;
        EXPECT_EQ(Describe(loaded.entry), c.tree) << c.xml;
        EXPECT_EQ(loaded.entry.GetXML(false), c.written) << c.xml;
    }
}

TEST(ObjectEntryXML, WritingTreesThatCallersBuild) {
    ObjectEntry list = node("r");
    AddChild(list, ObjectEntry("i", OBJECT_VALUE, "1"));
    AddChild(list, ObjectEntry("i", OBJECT_VALUE, "2"));
    ObjectEntry nested = node("r", "top");
    ObjectEntry inner = node("p", "12.5");
    AddChild(inner, ObjectEntry("q", OBJECT_VALUE, "a<b"));
    AddChild(nested, inner);

    struct Case {
        const ObjectEntry& tree;
        const char* xml;
    } cases[] = {
        // Repeated names become elements, values included.
        {list, "<r><i>1</i><i>2</i></r>"},
        {nested, "<r>top<p q=\"a&lt;b\">12.5</p></r>"},
        // The root is always an element.
        {ObjectEntry("v", OBJECT_VALUE, "1"), "<v>1</v>"},
        {node("e"), "<e/>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.tree.GetXML(false), c.xml) << Describe(c.tree);
    }
    EXPECT_EQ(list.GetXML(true),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<r><i>1</i><i>2</i></r>");
}

// Names come from JSON members and stored fields; one that is no XML name would turn into
// markup of its own choosing.
TEST(ObjectEntryXML, NamesThatAreNoXmlNamesWriteNothing) {
    ObjectEntry hostile = node("r");
    AddChild(hostile, ObjectEntry("x onload=\"y\"", OBJECT_VALUE, "v"));
    ObjectEntry deep = node("r");
    ObjectEntry inner = node("p");
    AddChild(inner, ObjectEntry("a", OBJECT_VALUE, "1"));
    AddChild(inner, ObjectEntry("b></p><evil/><p", OBJECT_VALUE, "2"));
    AddChild(deep, inner);
    ObjectEntry fromJson(std::string(R"({"a":"1"})"));  // named "<qz_json_root>"
    ObjectEntry unnamed;
    for (const ObjectEntry* tree : {&hostile, &deep, &fromJson, &unnamed}) {
        EXPECT_EQ(tree->GetXML(false), "") << Describe(*tree);
        EXPECT_EQ(tree->GetXML(true), "") << Describe(*tree);
    }
    // Written under a parent, such an entry is left out.
    QZUtil::RefuseExternalXmlEntities();
    xmlNodePtr parent = xmlNewNode(nullptr, reinterpret_cast<const xmlChar*>("p"));
    ObjectEntry attribute("a b", OBJECT_VALUE, "1");
    EXPECT_EQ(attribute.GetXMLNode(parent, false, false), nullptr);
    EXPECT_EQ(attribute.GetXMLNode(parent, true, false), nullptr);
    EXPECT_EQ(parent->children, nullptr);
    EXPECT_EQ(parent->properties, nullptr);
    xmlFreeNode(parent);
}

TEST(ObjectEntryXML, ControlCharactersAreLeftOut) {
    ObjectEntry tree = node("r", std::string("a\x01"
                                             "b\x0C"
                                             "c\td"));
    AddChild(tree, ObjectEntry("at", OBJECT_VALUE, std::string("q\x02w\x00z", 6)));
    AddChild(tree, ObjectEntry("<cdata>", OBJECT_CDATA, "x\x1Fy"));
    std::string xml = tree.GetXML(false);
    EXPECT_EQ(xml, "<r at=\"qwz\">abc\td<![CDATA[xy]]></r>");
    // What is written parses back.
    ObjectEntry back;
    EXPECT_TRUE(back.LoadFromXML(xml));
    EXPECT_EQ(back.GetFirstObject("at").m_value.GetString(), "qwz");
}

TEST(ObjectEntryXML, NodesWrittenUnderAParent) {
    QZUtil::RefuseExternalXmlEntities();
    xmlNodePtr parent = xmlNewNode(nullptr, reinterpret_cast<const xmlChar*>("p"));
    ObjectEntry leaf("a", OBJECT_VALUE, "1");
    ObjectEntry cdata("ignored", OBJECT_CDATA, "c");
    EXPECT_EQ(leaf.GetXMLNode(parent, false, false), nullptr);
    xmlNodePtr element = leaf.GetXMLNode(parent, true, false);
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(element->type, XML_ELEMENT_NODE);
    xmlNodePtr section = cdata.GetXMLNode(parent, false, false);
    ASSERT_NE(section, nullptr);
    EXPECT_EQ(section->type, XML_CDATA_SECTION_NODE);

    ObjectEntry back;
    back.LoadFromXML(parent);
    EXPECT_EQ(Describe(back), "p:N{<cdata>:C=c,a:N=1,a:V=1}");
    xmlFreeNode(parent);
}

TEST(ObjectEntryXML, DocumentsCannotReachOutside) {
    std::string dir = qztest::MakeTempDir("xml");
    std::string secret = dir + "/secret.txt";
    qztest::WriteFile(secret, "TOPSECRET");
    std::string dtd = dir + "/outer.dtd";
    qztest::WriteFile(dtd, "<!ENTITY leak SYSTEM \"file://" + secret + "\">");
    std::string texts[] = {
        "<!DOCTYPE r [<!ENTITY s SYSTEM \"file://" + secret + "\">]><r a=\"&s;\">&s;<x>&s;</x></r>",
        "<!DOCTYPE r SYSTEM \"file://" + dtd + "\"><r>&leak;</r>",
    };
    for (const std::string& text : texts) {
        Loaded loaded = load(text);
        EXPECT_TRUE(loaded.ok) << text;
        EXPECT_EQ(Describe(loaded.entry).find("TOPSECRET"), std::string::npos) << text;
        EXPECT_EQ(loaded.entry.GetXML(true).find("TOPSECRET"), std::string::npos) << text;
    }

    // The guard holds for other readers of the process too, even one that asks for entity
    // substitution and DTD loading; the reader's own file still opens.
    QZUtil::RefuseExternalXmlEntities();
    std::string document = dir + "/doc.xml";
    qztest::WriteFile(document, texts[1]);
    xmlDocPtr doc =
        xmlReadFile(document.c_str(), nullptr,
                    XML_PARSE_NOENT | XML_PARSE_DTDLOAD | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    ASSERT_NE(doc, nullptr);
    xmlChar* content = xmlNodeGetContent(xmlDocGetRootElement(doc));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(content)).find("TOPSECRET"),
              std::string::npos);
    xmlFree(content);
    xmlFreeDoc(doc);
}
