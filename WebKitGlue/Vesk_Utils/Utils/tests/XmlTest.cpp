/*
 * Drives VeskU_XMLParser through a recording subclass and checks the events, element paths, text
 * and error state that come out. Most tests feed a string through parseString, one goes through
 * parse with files on disk, and all then compare what the recorder collected. Damage is read
 * through isError, and its side effects are looked for in the stored analytics events, the log and
 * captured stderr. Tests that count analytics events create their store before any parser runs.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GlueTestSupport.h"
#include "PlatformTestSupport.h"
#include "TestSupport.h"
#include "VeskU_XMLParser.h"

namespace {

// Records each event with the path at that moment.
class Recorder : public VeskU_XMLParser {
  public:
    Recorder() : VeskU_XMLParser(true) {}
    // The path is taken by non-const reference, so callers must pass a named string, not a
    // temporary.
    explicit Recorder(std::string& file) : VeskU_XMLParser(file) {}

    void startElementSAX(const unsigned char* name, const unsigned char** atts) override {
        // The push comes first so that the event shows the element's own path. The end handler
        // pops first, so its event shows the parent's path.
        pushXPath(name);
        // The map sorts by name, so events list attributes alphabetically, not in document order.
        std::map<std::string, std::string> attributes;
        // libxml2 passes a null array for an element without attributes, and loadAttributes is
        // skipped then.
        if (atts) {
            loadAttributes(attributes, atts);
        }
        std::string event = "start " + m_xpath;
        for (const auto& a : attributes) {
            event += " " + a.first + "=" + a.second;
        }
        events.push_back(event);
        nullAttributes.push_back(atts == nullptr);
        if (isXPath("/A/b")) {
            events.push_back("is /A/b");
        }
    }
    void endElementSAX(const unsigned char* name) override {
        popXPath(name);
        events.push_back("end -> " + m_xpath);
    }
    void charactersFoundSAX(const unsigned char* ch, int len) override {
        // The text has no terminating zero, so the length alone marks its end.
        pieces.emplace_back(reinterpret_cast<const char*>(ch), static_cast<size_t>(len));
        VeskU_XMLParser::charactersFoundSAX(ch, len);
    }
    bool is(const char* path) { return isXPath(path); }
    const std::string& path() const { return m_xpath; }

    std::vector<std::string> events;
    std::vector<bool> nullAttributes;
    std::vector<std::string> pieces;
};

// libxml2 may deliver one run of text in several calls, so tests compare the joined pieces and not
// single ones.
std::string joined(const std::vector<std::string>& pieces) {
    std::string all;
    for (const std::string& p : pieces) all += p;
    return all;
}

}  // namespace

TEST(XmlParser, PathsAttributesAndText) {
    platformtest::RealStore store;
    Recorder r;
    std::string text = "<A><b x=\"1\" y='two'/><B>t</B><c/></A>";
    r.parseString(text);
    // The element B is also followed by "is /A/b", because the path comparison ignores case. The
    // last event has an empty path, since the root has been popped.
    EXPECT_EQ(r.events, (std::vector<std::string>{"start /A", "start /A/b x=1 y=two", "is /A/b",
                                                  "end -> /A", "start /A/B", "is /A/b", "end -> /A",
                                                  "start /A/c", "end -> /A", "end -> "}));
    EXPECT_EQ(r.nullAttributes, (std::vector<bool>{true, false, true, true}));
    EXPECT_EQ(r.path(), "");
    EXPECT_FALSE(r.isError());
    EXPECT_TRUE(gluetest::StoredAnalytics().empty());
}

// The document is left open on purpose: with no end tags the path still stands at /Root/Inner
// after parseString and can be queried.
TEST(XmlParser, CaseFreePathsAndTheEarlierAttributeStays) {
    Recorder r;
    std::string text = "<Root><Inner>";
    r.parseString(text);
    EXPECT_EQ(r.path(), "/Root/Inner");
    EXPECT_TRUE(r.is("/root/INNER"));
    // Only the whole path matches: a leading part of it or an added slash at the end does not.
    EXPECT_FALSE(r.is("/Root"));
    EXPECT_FALSE(r.is("/Root/Inner/"));

    std::map<std::string, std::string> attributes = {{"value", "kept"}};
    // The array is flat, name then value, and ends with a null. "value" is already in the map and
    // keeps "kept", while "other" is added.
    const unsigned char* atts[] = {reinterpret_cast<const unsigned char*>("value"),
                                   reinterpret_cast<const unsigned char*>("new"),
                                   reinterpret_cast<const unsigned char*>("other"),
                                   reinterpret_cast<const unsigned char*>("x"), nullptr};
    r.loadAttributes(attributes, atts);
    EXPECT_EQ(attributes, (std::map<std::string, std::string>{{"value", "kept"}, {"other", "x"}}));
    // The last segment is dropped whatever name is given: /Root/Inner becomes /Root.
    r.popXPath(reinterpret_cast<const unsigned char*>("anything"));
    EXPECT_EQ(r.path(), "/Root");
}

TEST(XmlParser, EntitiesArriveAsTextInPieces) {
    Recorder r;
    std::string text = "<a t=\"x&amp;y\">A &amp; B&#65;&lt;</a>";
    r.parseString(text);
    EXPECT_EQ(r.events.front(), "start /a t=x&y");
    EXPECT_EQ(joined(r.pieces), "A & BA<");
    // Where the text is split is up to libxml2, so only "more than one piece" is required.
    EXPECT_GT(r.pieces.size(), 1u);  // split over several calls
    EXPECT_FALSE(r.isError());
}

TEST(XmlParser, AnOpenRootAndAMismatchAreEachFlaggedWithOneEvent) {
    platformtest::RealStore store;
    {
        Recorder open;
        std::string text = "<a><b>text";
        open.parseString(text);
        EXPECT_EQ(open.path(), "/a/b");
        EXPECT_TRUE(open.isError());  // the end of the text is the end of the document
        // Asked twice so that the count below also proves that repeating the question stores no
        // second event.
        EXPECT_TRUE(open.isError());
        std::string more = "</b></a>";
        // Once the document has been ended, a further chunk is refused with -1, even though it
        // would have closed the open elements.
        EXPECT_EQ(open.parseChunkFromStream(more.data(), static_cast<int>(more.size())), -1);
    }
    ASSERT_EQ(gluetest::StoredAnalytics().size(), 1u);
    Recorder bad;
    // Several faults in one text: a mismatched end tag and further elements after the root. The
    // parser still adds just one event, which brings the total from 1 to 2.
    std::string text = "<a><b></c></a><d/><e/>";
    testing::internal::CaptureStderr();
    bad.parseString(text);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // libxml2 prints nothing
    EXPECT_TRUE(bad.isError());
    std::vector<std::string> events = gluetest::StoredAnalytics();
    ASSERT_EQ(events.size(), 2u);
    for (const std::string& event : events) {
        EXPECT_NE(event.find("SAX parsing error. Invalid XML."), std::string::npos) << event;
        EXPECT_NE(event.find("CLIENTAPI"), std::string::npos);
        EXPECT_NE(event.find("VeskU_XMLParser::errorEncounteredSAX"), std::string::npos);
    }
}

TEST(XmlParser, ParseAFileOrFailForAMissingOne) {
    transporttest::LogFile log;
    std::string dir = qztest::MakeTempDir("xml");
    std::string path = dir + "/doc.xml";
    qztest::WriteFile(path, "<?xml version=\"1.0\"?>\n<a><b>x</b></a>\n");
    Recorder file(path);
    EXPECT_TRUE(file.parse());
    EXPECT_EQ(file.events, (std::vector<std::string>{"start /a", "start /a/b", "is /A/b",
                                                     "end -> /a", "end -> "}));
    EXPECT_FALSE(file.isError());

    std::string cut = dir + "/cut.xml";
    // The b element is closed but the root is not, so the error can only be known at the end of
    // the file.
    qztest::WriteFile(cut, "<a><b>x</b>");
    Recorder shortened(cut);
    EXPECT_TRUE(shortened.parse());  // read, but the cut is reported: the file's end is known
    EXPECT_TRUE(shortened.isError());

    std::string missing = dir + "/missing.xml";
    Recorder none(missing);
    EXPECT_FALSE(none.parse());
    // A folder given as the file must also make parse return false.
    Recorder folder(dir);
    EXPECT_FALSE(folder.parse());
    EXPECT_TRUE(log.contains("error parsing from file"));
}

TEST(XmlParser, HostileDocumentsAreHarmless) {
    platformtest::RealStore store;
    // The file really exists, so if the parser loaded it, its text would turn up in the recorded
    // pieces.
    std::string secret = qztest::MakeTempDir("xml") + "/secret.txt";
    qztest::WriteFile(secret, "SECRET");
    struct Case {
        std::string name;
        std::string text;
    };
    std::string bomb = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">";
    // Each entity holds ten references to the one before: lol1 is 10 copies of "lol", lol2 is 100,
    // and lol9 would be 10^9 copies, about 3 GB of text.
    for (int i = 1; i <= 9; ++i) {
        std::string prev = i == 1 ? "lol" : "lol" + std::to_string(i - 1);
        bomb += "<!ENTITY lol" + std::to_string(i) + " \"";
        for (int j = 0; j < 10; ++j) bomb += "&" + prev + ";";
        bomb += "\">";
    }
    bomb += "]><lolz>&lol9;</lolz>";
    const Case cases[] = {
        {"entity bomb", bomb},
        {"external entity", "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x SYSTEM \"file://" +
                                secret + "\">]><r>&x;</r>"},
        {"external subset",
         "<?xml version=\"1.0\"?><!DOCTYPE r SYSTEM \"file://" + secret + "\"><r>&x;</r>"},
        {"network subset",
         "<?xml version=\"1.0\"?><!DOCTYPE r SYSTEM \"http://127.0.0.1:9/x.dtd\"><r/>"},
        {"parameter entity", "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY % p SYSTEM \"file://" +
                                 secret + "\"> %p;]><r/>"},
    };
    for (const Case& c : cases) {
        Recorder r;
        std::string text = c.text;
        r.parseString(text);
        std::string all = joined(r.pieces);
        EXPECT_EQ(all.find("SECRET"), std::string::npos) << c.name;
        // The limit is loose: it leaves room for a little stray text but not for even the third
        // level of the entities, which is 3000 bytes.
        EXPECT_LT(all.size(), 100u) << c.name;  // nothing expanded
    }
    // A declared entity's reference is an error, the predefined ones are not.
    Recorder declared;
    std::string text = "<!DOCTYPE r [<!ENTITY e \"text\">]><r>&e;</r>";
    declared.parseString(text);
    EXPECT_TRUE(declared.isError());
    EXPECT_EQ(joined(declared.pieces), "");
}

// Documents libxml2 gives up on, some without calling the error entry: each is damaged, and
// libxml2's own messages reach the log, never stderr.
TEST(XmlParser, DocumentsLibxmlStopsOnAreDamagedAndItsMessagesGoToTheLog) {
    transporttest::LogFile log;
    struct Case {
        const char* name;
        std::string text;
        // True demands a "libxml2: " line in the log. False checks nothing about the log, so it
        // doesn't claim that libxml2 stays silent.
        bool logged;  // libxml2 says something on its generic channel
    };
    const Case cases[] = {
        // The converter refuses the byte: libxml2 halts, tells only its generic channel.
        {"a byte UTF-7 cannot hold",
         "<?xml version=\"1.0\" encoding=\"UTF-7\"?><a><b>x\x80y</b></a>", true},
        {"an encoding nobody has", "<?xml version=\"1.0\" encoding=\"X-NO-SUCH-CODE\"?><a>x</a>",
         false},
        {"bytes that are not UTF-8", "<a>\xff\xfe</a>", false},
        {"cut inside a tag", "<a x=\"1", false},
        {"cut inside the root's start", "<appSett", false},
        {"no element at all", "   ", false},
        {"text after the root", "<a/>x", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        std::string text = c.text;
        testing::internal::CaptureStderr();
        r.parseString(text);
        // Asked while stderr is still captured, so that anything printed while the state is worked
        // out is caught too.
        const bool damaged = r.isError();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_TRUE(damaged);
        if (c.logged) {
            EXPECT_TRUE(log.contains("libxml2: ")) << log.text();
        }
    }
    // A clean document after them: nothing flagged, nothing said.
    Recorder clean;
    // The encoding is the one from the first case, now with plain text, which shows that the byte
    // was refused there and not the encoding.
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-7\"?><a>plain</a>";
    clean.parseString(text);
    EXPECT_FALSE(clean.isError());
    EXPECT_EQ(joined(clean.pieces), "plain");
}
