// The URL router: event descriptors, registration, the choice of the reader, and the quillon
// program handing URLs to the reader stand-in over the bus.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sstream>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "Applications.h"
#include "Bundle.h"
#include "HelperAppsTestSupport.h"
#include "HelperBundle.h"
#include "QZDURLHandler.h"
#include "TestSupport.h"

namespace {

using Quillon::EventDescriptor;
using Quillon::EventValue;
using Quillon::FourCharCode;
using Quillon::QuillonHost;
using Quillon::QZDURLHandler;

// What this process writes to standard error while it lives.
class StderrCapture {
  public:
    StderrCapture() : m_path(qztest::MakeTempDir("stderr") + "/err") {
        // Text buffered before the switch goes to the old stream and stays out of the capture.
        fflush(stderr);
        m_saved = ::dup(2);
        int fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrCapture() { restore(); }
    // Ends the capture before reading, so whatever is written afterwards goes to the real standard
    // error again.
    std::string text() {
        restore();
        return qztest::ReadFile(m_path);
    }

  private:
    void restore() {
        // m_saved also marks that the capture is still on. The first pass sets it to -1, so the
        // destructor does nothing after text() has been called.
        if (m_saved >= 0) {
            // Buffered output has to reach the file before descriptor 2 is turned back.
            fflush(stderr);
            ::dup2(m_saved, 2);
            ::close(m_saved);
            m_saved = -1;
        }
    }
    std::string m_path;
    int m_saved = -1;
};

// Searches again one character after each hit, so overlapping matches count: "aa" is found twice
// in "aaa".
size_t countOf(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

EventValue integer(std::int32_t n) {
    EventValue v;
    v.kind = EventValue::Kind::Integer;
    v.integer = n;
    return v;
}

EventValue string(const std::string& text) {
    EventValue v;
    v.kind = EventValue::Kind::String;
    v.text = text;
    return v;
}

// Builds the keys for Quillon's Info.plist, with the ids in ranking order. They go into the XML as
// they are, so an id must not contain characters such as & or <.
std::string handlerOrder(const std::vector<std::string>& ids) {
    std::string items;
    for (const std::string& id : ids) {
        items += "<dict><key>BUNDLE ID</key><string>" + id + "</string></dict>";
    }
    return "<key>CFBundleIdentifier</key><string>org.example.Quillon</string>\n"
           "<key>PREFERRED HANDLER ORDER</key><array>" +
           items + "</array>\n";
}

// Writes the registration that makes a reader known to Quillon. The program path is not checked
// here, which lets a test register a bundle that does not exist.
void registerReader(const std::string& folder, const std::string& id, const std::string& program) {
    qztest::WriteFile(
        folder + "/" + id + ".plist",
        helperstest::PlistXml("<key>Program</key><string>" + program + "</string>\n"));
}

}  // namespace

// A default host, with no event manager and no bundle path, is enough for the tests that only
// convert descriptors.
TEST(QuillonDescriptorTest, ValuesByTypeCode) {
    QZDURLHandler handler(QuillonHost{});
    auto value = [&](const EventDescriptor& d) {
        return handler.objectFromAppleEventDescriptor(&d);
    };
    EventValue yes;
    yes.kind = EventValue::Kind::Boolean;
    yes.boolean = true;
    // Copied from yes to keep the Boolean kind, so the two differ in the flag alone.
    EventValue no = yes;
    no.boolean = false;
    EventValue code;
    code.kind = EventValue::Kind::Unsigned;
    code.unsignedValue = FourCharCode("abcd");
    EventValue null;
    null.kind = EventValue::Kind::Null;
    EventValue raw;
    raw.kind = EventValue::Kind::Data;
    raw.text = std::string("\x01\x02", 2);

    // The number rows pin down the narrowing. 70000 as shor keeps its low 16 bits, 70000 - 65536 =
    // 4464; 5000000000 as comp keeps its low 32 bits, 5000000000 - 4294967296 = 705032704; and
    // magn with all 32 bits set is read as signed, which gives -1.
    struct Case {
        const char* name;
        EventDescriptor descriptor;
        EventValue expected;
    } cases[] = {
        {"TEXT", EventDescriptor::ofType(FourCharCode("TEXT"), "plain"), string("plain")},
        {"utxt", EventDescriptor::text("qz://x"), string("qz://x")},
        {"bool", EventDescriptor::ofType(FourCharCode("bool"), std::string(1, '\1')), yes},
        {"bool 0", EventDescriptor::ofType(FourCharCode("bool"), std::string(1, '\0')), no},
        {"true", EventDescriptor::ofType(FourCharCode("true")), yes},
        {"fals", EventDescriptor::ofType(FourCharCode("fals")), no},
        {"type", EventDescriptor::number(FourCharCode("type"), FourCharCode("abcd")), code},
        {"enum", EventDescriptor::number(FourCharCode("enum"), FourCharCode("abcd")), code},
        {"null", EventDescriptor::ofType(FourCharCode("null")), null},
        {"shor", EventDescriptor::number(FourCharCode("shor"), std::int16_t(-7)), integer(-7)},
        {"shor cut from 32 bits",
         EventDescriptor::number(FourCharCode("shor"), std::int32_t(70000)),
         integer(static_cast<std::int16_t>(70000))},
        {"long", EventDescriptor::number(FourCharCode("long"), std::int32_t(-123456)),
         integer(-123456)},
        {"comp", EventDescriptor::number(FourCharCode("comp"), std::int64_t(5000000000LL)),
         integer(static_cast<std::int32_t>(5000000000LL))},
        {"magn", EventDescriptor::number(FourCharCode("magn"), std::uint32_t(0xFFFFFFFFu)),
         integer(-1)},
        {"any other", EventDescriptor::ofType(FourCharCode("what"), std::string("\x01\x02", 2)),
         raw},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<EventValue> got = value(c.descriptor);
        // Stops the test at a row without a value, because the next check dereferences it.
        ASSERT_TRUE(got.has_value());
        EXPECT_TRUE(*got == c.expected);
    }
    // A null pointer gives no value, unlike a descriptor of type null, which gives a value of kind
    // Null.
    EXPECT_FALSE(handler.objectFromAppleEventDescriptor(nullptr).has_value());
}

TEST(QuillonDescriptorTest, ListsAndRecords) {
    QZDURLHandler handler(QuillonHost{});
    EventDescriptor list = EventDescriptor::list(
        {EventDescriptor::text("a"), EventDescriptor::record({}),  // a record without pairs
         EventDescriptor::ofType(FourCharCode("reco")),            // no items: no value
         EventDescriptor::number(FourCharCode("long"), std::int32_t(2))});
    std::optional<EventValue> array = handler.arrayFromAppleEventDescriptor(list);
    ASSERT_TRUE(array.has_value());
    // Leaving an item out closes the gap: the number that stood at index 3 of the list is found at
    // index 2. The size is asserted first so that the indexes below are in range.
    ASSERT_EQ(array->array.size(), 3u) << "the item without a value is left out";
    EXPECT_TRUE(array->array[0] == string("a"));
    // A record built from an empty list of pairs is still a dictionary, while a bare reco
    // descriptor has no value.
    EXPECT_EQ(array->array[1].kind, EventValue::Kind::Dict);
    EXPECT_TRUE(array->array[2] == integer(2));

    // Items are taken two at a time as key and value. "one" gets 1; 9 is no text, so its pair is
    // dropped together with "lost"; "two" is dropped because its value converts to nothing;
    // "three" gets "3"; and "dangling" has no partner. Two entries remain.
    EventDescriptor record = EventDescriptor::record(
        {EventDescriptor::text("one"),
         EventDescriptor::number(FourCharCode("long"), std::int32_t(1)),
         EventDescriptor::number(FourCharCode("long"), std::int32_t(9)),  // not a key
         EventDescriptor::text("lost"), EventDescriptor::text("two"),
         EventDescriptor::ofType(FourCharCode("reco")),  // no value
         EventDescriptor::text("three"), EventDescriptor::text("3"),
         EventDescriptor::text("dangling")});
    std::optional<EventValue> dict = handler.dictionaryFromAppleEventDescriptor(record);
    ASSERT_TRUE(dict.has_value());
    EXPECT_EQ(dict->dict.size(), 2u);
    EXPECT_TRUE(dict->dict.at("one") == integer(1));
    EXPECT_TRUE(dict->dict.at("three") == string("3"));
    EXPECT_FALSE(
        handler.dictionaryFromAppleEventDescriptor(EventDescriptor::ofType(FourCharCode("reco")))
            .has_value());

    // Nesting beyond any event Quillon receives has no value.
    EventDescriptor deep = EventDescriptor::text("bottom");
    // Wraps the text in 100 lists, one inside the other.
    for (int i = 0; i < 100; ++i) {
        deep = EventDescriptor::list({deep});
    }
    std::optional<EventValue> top = handler.objectFromAppleEventDescriptor(&deep);
    // The depth limit cuts off the inner part and leaves the outer lists with a value, so one deep
    // item does not cost the whole event.
    ASSERT_TRUE(top.has_value());
    const EventValue* at = &*top;
    int levels = 0;
    // Follows the first item downwards until a value has no items. Without a limit the walk would
    // count 100 lists before it reached the text.
    while (!at->array.empty()) {
        at = &at->array[0];
        ++levels;
    }
    EXPECT_LT(levels, 40);
}

TEST(QuillonDescriptorTest, TheUrlIsTheFirstStringItem) {
    QZDURLHandler handler(QuillonHost{});
    EXPECT_EQ(handler.findURIString(EventDescriptor::event(Quillon::kInternetEventClass,
                                                           Quillon::kAEGetURL,
                                                           {EventDescriptor::text("qz://only")})),
              "qz://only");
    // The number is passed over and the search ends at the first string, so the third item is not
    // looked at. The event class and ID of 0 play no part in the search.
    EXPECT_EQ(handler.findURIString(EventDescriptor::event(
                  0, 0,
                  {EventDescriptor::number(FourCharCode("long"), std::int32_t(1)),
                   EventDescriptor::ofType(FourCharCode("TEXT"), "qz://second"),
                   EventDescriptor::text("qz://third")})),
              "qz://second");
    // A string inside a list does not count: the search looks at the event's own items and does
    // not go down into them.
    EXPECT_FALSE(handler
                     .findURIString(EventDescriptor::event(
                         0, 0, {EventDescriptor::list({EventDescriptor::text("nested")})}))
                     .has_value());
    // Writable arrays, because argv holds char* and a string literal does not convert to that. The
    // list ends with a null pointer as main's does.
    char program[] = "quillon";
    char url[] = "qz://argv";
    char* argv[] = {program, url, nullptr};
    EXPECT_EQ(handler.findURIString(Quillon::OpenURLEventFromArguments(2, argv)), "qz://argv");
}

TEST(QuillonDescriptorTest, ASecondRegistrationIsSilent) {
    // Declared before the handler, which keeps a pointer to it through the host, so it is
    // destroyed after the handler.
    Quillon::EventManager events;
    QuillonHost host;
    host.events = &events;
    QZDURLHandler handler(host);
    StderrCapture capture;
    handler.registerForEventsOnce();
    handler.registerForEventsOnce();
    std::string logged = capture.text();
    // The needle runs from the end of the log prefix to the line break, so it matches the whole
    // message and not a longer one that contains it.
    EXPECT_EQ(countOf(logged, "] registerForEvents\n"), 1u) << logged;
    EXPECT_EQ(events.handlerCount(), 1u);
    EXPECT_TRUE(handler.registered());
}

TEST(QuillonDescriptorTest, BusText) {
    // Quotes, a backslash and shell characters are plain text to the bus, as are well-formed
    // two-byte and four-byte sequences.
    EXPECT_TRUE(Quillon::IsBusText("qz://a\"b\\c $(x) \xC3\xA9 \xF0\x9F\x98\x80"));
    // In order: a NUL inside the text, a lead byte without its follower, an overlong form, a
    // surrogate (U+D800), a code point past U+10FFFF, and a byte that UTF-8 does not use. The
    // explicit length 3 keeps the string from ending at the NUL.
    for (const std::string& bad :
         {std::string("a\0b", 3), std::string("\xC3"), std::string("\xC0\xAF"),
          std::string("\xED\xA0\x80"), std::string("\xF4\x90\x80\x80"), std::string("\xFF")}) {
        EXPECT_FALSE(Quillon::IsBusText(bad));
    }
}

class QuillonRouterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_folder = qztest::MakeTempDir("helpers");
        m_record = m_folder + "/record";
        m_reader = qztest::UniqueBundleId("Reader");
        m_readerBundle = helperstest::MakeStandInBundle(qztest::MakeTempDir("readers"), "Reader",
                                                        m_reader, "1.0", m_record);
    }
    // Goes by bundle id and not by process id, so it also ends a reader that Quillon started and
    // whose process id the test does not know.
    void TearDown() override { helperstest::KillAll(m_reader); }

    // The bundle path is the same on every call, so a second call within a test puts its order
    // into the same bundle.
    std::string makeQuillon(const std::vector<std::string>& order) {
        std::string bundle = m_folder + "/Quillon.app";
        helperstest::MakeProgramBundle(bundle, helperstest::QuillonProgram(), handlerOrder(order));
        return bundle;
    }
    // The host for a handler that runs inside the test process. It points into the fixture, so the
    // handler must not outlive the test.
    QuillonHost host(const std::string& bundle) {
        QuillonHost h;
        h.ownBundlePath = bundle;
        h.events = &m_events;
        // Sets a flag where the real program would quit, so the test goes on and can check that
        // the end was asked for.
        h.terminate = [this] { m_terminated = true; };
        // Generous waits for the stand-in: a sanitized copy on a loaded machine is slow to answer.
        h.launchWaitSeconds = 60;
        h.replyTimeoutMs = 60000;
        return h;
    }
    std::string urlReceived() const { return qztest::ReadFile(m_record + ".url"); }
    size_t urlsHandled() const {
        size_t n = 0;
        for (const std::string& line : helperstest::RecordLines(m_record)) {
            n += line.rfind("handleQZURL ", 0) == 0;
        }
        return n;
    }

    Quillon::EventManager m_events;
    bool m_terminated = false;
    std::string m_folder, m_record, m_reader, m_readerBundle;
};

TEST_F(QuillonRouterTest, TheFirstRegisteredPresentReaderIsChosen) {
    // The entries ahead of m_reader fail in different ways: Gone names a bundle that is not there,
    // NoProgram's file lacks the key, Broken's file is cut off in the middle of the XML, and
    // Missing has no file at all.
    std::string quillon =
        makeQuillon({"org.example.Gone", "org.example.NoProgram", "org.example.Broken", "../escape",
                     "org.example.Missing", m_reader, "org.example.Later"});
    registerReader(m_folder, "org.example.Gone", m_folder + "/Nowhere.app");
    qztest::WriteFile(m_folder + "/org.example.NoProgram.plist",
                      helperstest::PlistXml("<key>Other</key><string>x</string>\n"));
    qztest::WriteFile(m_folder + "/org.example.Broken.plist", "<plist><dict><key>");
    registerReader(m_folder + "/..", "escape", m_readerBundle);  // beside the folder: not read
    registerReader(m_folder, m_reader, m_readerBundle);
    // This program path differs from the reader's own, so choosing the lower-ranked entry would
    // show in the result.
    registerReader(m_folder, "org.example.Later", m_readerBundle + "/Contents");

    QZDURLHandler handler(host(quillon));
    StderrCapture capture;
    EXPECT_EQ(handler.preferredAppName(), m_readerBundle);
    std::string logged = capture.text();
    EXPECT_NE(logged.find("] preferredAppName: bid=org.example.Gone, plistPath=" + m_folder +
                          "/org.example.Gone.plist\n"),
              std::string::npos)
        << logged;
    EXPECT_NE(logged.find("] preferredAppName: appPath=" + m_folder + "/Nowhere.app\n"),
              std::string::npos);
    EXPECT_EQ(logged.find("org.example.Later"), std::string::npos) << "the search stopped";

    // With the one remaining entry pointing nowhere, the ranking is used up and the answer is the
    // empty string.
    QZDURLHandler none(host(makeQuillon({"org.example.Gone"})));
    EXPECT_EQ(none.preferredAppName(), "");
}

TEST_F(QuillonRouterTest, TheUrlReachesTheRunningReaderUnchanged) {
    std::string quillon = makeQuillon({"org.example.Gone", m_reader});
    registerReader(m_folder, "org.example.Gone", m_folder + "/Nowhere.app");
    registerReader(m_folder, m_reader, m_readerBundle);
    // The reader runs before the router starts, so its process id can be compared with the one in
    // the record.
    pid_t reader = helperstest::LaunchStandIn(m_readerBundle, m_record);
    ASSERT_GT(reader, 0);

    // Has a quote, a backslash and shell characters, which any quoting or shell step on the way
    // would change.
    const std::string url = "qz://a\"b\\c $(x)";
    helperstest::Child router(quillon + "/Contents/bin/quillon", {url});
    EXPECT_EQ(router.wait(60), 0);
    EXPECT_EQ(urlReceived(), url);
    // The record line carries the process id of the receiver, which shows that the reader launched
    // above took the URL and not a second copy.
    EXPECT_TRUE(helperstest::RecordHas(m_record, "handleQZURL " + std::to_string(reader)));
    EXPECT_EQ(QZPlatform::RunningApplications(m_reader).size(), 1u) << "none started";

    // Unlike the next two tests, this one does not make the log's folder, and the router must
    // still deliver the URL and exit with 0.
    std::string log = qztest::ReadFile(qztest::ProcessRoot() +
                                       "/data/Tavrin & Mossel/Helper Apps/Quillon_NSLog.txt");
    EXPECT_TRUE(log.empty()) << "no log folder, no log file";
}

TEST_F(QuillonRouterTest, AReaderThatIsNotRunningIsStartedAndServed) {
    // The log file is written only where its folder exists. mkdir makes one level at a time, so
    // the outer folder comes first.
    std::string logs = qztest::ProcessRoot() + "/data/Tavrin & Mossel";
    ::mkdir(logs.c_str(), 0700);
    ::mkdir((logs + "/Helper Apps").c_str(), 0700);
    std::string quillon = makeQuillon({m_reader});
    registerReader(m_folder, m_reader, m_readerBundle);
    // Makes sure that the reader found running further down was started by the router.
    ASSERT_TRUE(QZPlatform::RunningApplications(m_reader).empty());

    helperstest::Child router(quillon + "/Contents/bin/quillon", {"qz://open/9781234567897"});
    EXPECT_EQ(router.wait(60), 0);
    EXPECT_EQ(urlReceived(), "qz://open/9781234567897");
    // Checked after the router has ended: the reader it started goes on running.
    EXPECT_EQ(QZPlatform::RunningApplications(m_reader).size(), 1u);

    std::string log = qztest::ReadFile(logs + "/Helper Apps/Quillon_NSLog.txt");
    // Each search begins where the last hit was, so a message that was logged too early is not
    // found and the order is tested along with the text.
    size_t at = 0;
    for (const std::string& line : std::vector<std::string>{
             "] logging\n", "] registerForEvents\n", "] handleAppleOpenURLEvent\n",
             "] doCallbackWithProtocol: qz://open/9781234567897\n",
             "] Sending URL 'qz://open/9781234567897' to app '" + m_readerBundle + "'\n"}) {
        size_t found = log.find(line, at);
        EXPECT_NE(found, std::string::npos) << line << " in order, in\n" << log;
        // After a miss the position stays where it was. Searching on from npos would make every
        // later line fail too.
        at = found == std::string::npos ? at : found;
    }
}

TEST_F(QuillonRouterTest, ALineBreakInAUrlForgesNoLogLine) {
    std::string logs = qztest::ProcessRoot() + "/data/Tavrin & Mossel";
    ::mkdir(logs.c_str(), 0700);
    ::mkdir((logs + "/Helper Apps").c_str(), 0700);
    std::string quillon = makeQuillon({m_reader});
    registerReader(m_folder, m_reader, m_readerBundle);
    ASSERT_GT(helperstest::LaunchStandIn(m_readerBundle, m_record), 0);

    // After the line break the URL goes on in the form of a log line with its own time stamp.
    // Written out raw, it would pass for a separate entry.
    const std::string url = "qz://open/1\n2001-01-01 00:00:00.000 quillon[1:1] FORGED\r\tend";
    helperstest::Child router(quillon + "/Contents/bin/quillon", {url});
    EXPECT_EQ(router.wait(60), 0);
    EXPECT_EQ(urlReceived(), url);  // handed on as it came

    std::string log = qztest::ReadFile(logs + "/Helper Apps/Quillon_NSLog.txt");
    std::vector<std::string> lines;
    std::stringstream in(log);
    // getline splits at line feeds only, so a raw carriage return would stay inside a line, where
    // the check below looks for it.
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    size_t mentions = 0;
    for (const std::string& line : lines) {
        EXPECT_NE(line.compare(0, 10, "2001-01-01"), 0) << "a forged line: " << line;
        EXPECT_EQ(line.find('\r'), std::string::npos) << line;
        // Adds one for a line that holds the word, however often the word occurs in it.
        mentions += line.find("FORGED") != std::string::npos;
    }
    // The callback's line and the sending line, each whole on one line.
    EXPECT_EQ(mentions, 2u) << log;
    // Control characters are logged as \x and two hex digits: the line feed as \x0a, the carriage
    // return as \x0d and the tab as \x09.
    EXPECT_NE(log.find("] doCallbackWithProtocol: qz://open/1\\x0a2001-01-01 00:00:00.000 "
                       "quillon[1:1] FORGED\\x0d\\x09end\n"),
              std::string::npos)
        << log;
}

TEST_F(QuillonRouterTest, WhatIsNotAUrlToHandOnIsDropped) {
    std::string quillon = makeQuillon({m_reader});
    registerReader(m_folder, m_reader, m_readerBundle);
    // A reader is up and listening, so the count of 0 below means that nothing was sent, not that
    // nobody was there to receive it.
    ASSERT_GT(helperstest::LaunchStandIn(m_readerBundle, m_record), 0);

    // Without a URL it says how it is used; a URL of another scheme is refused. Neither goes
    // anywhere, and both end in failure.
    const std::string said = m_folder + "/said";
    const std::string program = quillon + "/Contents/bin/quillon";
    // The arguments go through a shell, hence their single quotes; the empty one passes no
    // argument at all. In the refused rows the scheme stands later in the URL, or has an extra
    // letter before the colon.
    struct Case {
        std::string args, words;
    } cases[] = {
        {"", "usage: quillon " QZ_URL_SCHEME ":URL\n"},
        {"'http://example.org/qz://x'", "quillon: refused: not a " QZ_URL_SCHEME ": URL\n"},
        {"'" QZ_URL_SCHEME "x://open'", "quillon: refused: not a " QZ_URL_SCHEME ": URL\n"},
        {"'https:" QZ_URL_SCHEME "://open'", "quillon: refused: not a " QZ_URL_SCHEME ": URL\n"},
    };
    for (const Case& c : cases) {
        // system returns a wait status, so the exit code has to be taken out of it with the macros
        // below.
        const int status =
            std::system(("'" + program + "' " + c.args + " 2> '" + said + "'").c_str());
        ASSERT_TRUE(WIFEXITED(status)) << c.args;
        EXPECT_EQ(WEXITSTATUS(status), 2) << c.args;
        // After the log's lines, which stay here while the log's folder is missing.
        const std::string text = qztest::ReadFile(said);
        // Compares the end of the output with the expected words. The size is checked first
        // because the subtraction would wrap around on a shorter text.
        EXPECT_TRUE(text.size() >= c.words.size() &&
                    text.compare(text.size() - c.words.size(), std::string::npos, c.words) == 0)
            << c.args << ": " << text;
    }
    EXPECT_TRUE(Quillon::IsUrlOfScheme("QZ://open", "qz"));
    // Without a colon there is no scheme, even when the letters are the right ones.
    EXPECT_FALSE(Quillon::IsUrlOfScheme("qz", "qz"));

    // From here on the handler runs in this process and gets its events directly, which also
    // allows a URL with a NUL inside; a program argument would end there.
    QZDURLHandler handler(host(quillon));
    handler.registerForEventsOnce();
    // One byte over the limit (65537), bytes that are not UTF-8, and a NUL inside the text, kept
    // by the explicit length of 8.
    for (const std::string& bad : {std::string(Quillon::kMaxURLBytes + 1, 'q'),
                                   std::string("qz://\xFF\xFE"), std::string("qz://a\0b", 8)}) {
        // Cleared for each event, or the first one would satisfy the check for the others.
        m_terminated = false;
        m_events.dispatch(EventDescriptor::event(Quillon::kInternetEventClass, Quillon::kAEGetURL,
                                                 {EventDescriptor::text(bad)}));
        EXPECT_TRUE(m_terminated) << "it quits after the event in any case";
    }
    m_terminated = false;
    // An event without items has no URL to find, and the application still ends.
    m_events.dispatch(EventDescriptor::event(Quillon::kInternetEventClass, Quillon::kAEGetURL, {}));
    EXPECT_TRUE(m_terminated);
    // Covers the program runs as well as the events, since they share one record.
    EXPECT_EQ(urlsHandled(), 0u);

    // A URL at the limit goes through.
    std::string longest = "qz://" + std::string(Quillon::kMaxURLBytes - 5, 'q');
    // The prefix takes 5 bytes and the filling 65531, together 65536, one byte less than the
    // string refused above.
    handler.doCallbackWithProtocol(longest);
    EXPECT_EQ(urlReceived(), longest);
}

TEST(QuillonDesktopEntryTest, TheBuildWritesTheSchemeHandlerEntry) {
    std::string entry = qztest::ReadFile(QUILLON_DESKTOP_FILE);
    EXPECT_NE(entry.find("[Desktop Entry]\n"), std::string::npos);
    // The leading line break ties the match to the start of a line. The path is quoted because it
    // may contain spaces, and %u stands for the single URL that the desktop passes.
    EXPECT_NE(
        entry.find("\nExec=\"" + std::string(QUILLON_BUNDLE) + "/Contents/bin/quillon\" %u\n"),
        std::string::npos)
        << entry;
    // This type is how a desktop finds the program for links of the scheme.
    EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/" + std::string(QZ_URL_SCHEME) + ";\n"),
              std::string::npos);
    // Keeps Quillon out of application menus; it has nothing to do without a URL.
    EXPECT_NE(entry.find("\nNoDisplay=true\n"), std::string::npos);

    QZPlatform::Bundle quillon;
    ASSERT_FALSE(QZPlatform::Bundle::open(QUILLON_BUNDLE, quillon).failed());
    const QZPlatform::PlistValue& order = quillon.info()["PREFERRED HANDLER ORDER"];
    // The built ranking holds exactly one reader, so the index 0 below is in range and there is no
    // second choice.
    ASSERT_EQ(order.asArray().size(), 1u);
    std::string reader = order.asArray()[0].stringFor("BUNDLE ID");
    QZPlatform::PlistValue registration;
    // Cuts the bundle's path at its last slash, which gives the folder where registrations are
    // looked up.
    std::string folder =
        std::string(QUILLON_BUNDLE).substr(0, std::string(QUILLON_BUNDLE).rfind('/'));
    ASSERT_FALSE(
        QZPlatform::ReadPropertyList(folder + "/" + reader + ".plist", registration).failed());
    // The registration must name the bundle in the same folder by its full path, so the built pair
    // works together where it stands.
    EXPECT_EQ(registration.stringFor("Program"), folder + "/Tessaly.app");
}
