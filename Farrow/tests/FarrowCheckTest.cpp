// Check and decision against the update site over TLS: versions, the decision, the switches,
// the base URL, the windows.
#include "FarrowFixture.h"

namespace farrowtest {

using Farrow::FarrowAppDelegate;
using Farrow::MessageColor;

// The result is the sign of installed against server, so -1 means the server has the newer
// version. Digits form the numbers and anything else only parts them: 3.1a and 3.1b are both {3,
// 1} and compare equal. Where one list runs out first the longer one is newer, yet an empty list
// on either side gives 0. Numbers too large for 32 bits stop at 2147483647, so 99999999999 equals
// that value and is above 2147483646.
TEST(FarrowVersionTest, VersionsCompareNumberByNumber) {
    struct Case {
        const char* installed;
        const char* server;
        int expected;
    } cases[] = {
        {"3.1.2fc1457", "3.1.2fc1460", -1},
        {"3.1", "3.1.0", -1},  // the longer list is newer
        {"3.1.0", "3.1", 1},
        {"3.10", "3.9", 1},
        {"3.9", "3.10", -1},
        {"3.1.5", "3.1.5", 0},
        {"3.1a", "3.1b", 0},
        {"abc", "3.1", 0},  // no digits: equal, so no update
        {"3.1", "", 0},
        {"99999999999", "2147483647", 0},  // read as 32-bit numbers
        {"2147483646", "99999999999", -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FarrowAppDelegate::compareAppCFBundleVersion(c.installed, c.server), c.expected)
            << c.installed << " against " << c.server;
    }
    // The letters part the numbers as a dot does, so the 1457 behind them is a fourth number of
    // its own.
    EXPECT_EQ(FarrowAppDelegate::numberArrayForVersionString("3.1.2fc1457"),
              (std::vector<std::int32_t>{3, 1, 2, 1457}));
    // Neighbouring dots leave no zeros behind, the leading zero of 04 is dropped and the closing
    // dash adds nothing.
    EXPECT_EQ(FarrowAppDelegate::numberArrayForVersionString("..3..04-"),
              (std::vector<std::int32_t>{3, 4}));
}

class FarrowCheckTest : public FarrowFixture {};

TEST_F(FarrowCheckTest, TheLastEntryOfTheListDecides) {
    struct Case {
        const char* name;
        std::string version;
        std::string build;
        std::vector<std::string> entries;
        bool update;
        bool forced;
    } cases[] = {
        {"build numbers",
         "3.1.2",
         "1457",
         {UpdateEntry("3.1.2fc1460", "<key>LastForcedVersion</key><string></string>")},
         true,
         false},
        {"the longer list", "3.1", "", {UpdateEntry("3.1.0")}, true, false},
        {"a newer installed", "3.10", "", {UpdateEntry("3.9")}, false, false},
        {"last forced above the installed",
         "3.1.5",
         "",
         {UpdateEntry("3.3",
                      "<key>IsForced</key><false/>"
                      "<key>LastForcedVersion</key><string>3.2</string>")},
         true,
         true},
        {"no last forced",
         "3.1.5",
         "",
         {UpdateEntry("3.3",
                      "<key>IsForced</key><false/>"
                      "<key>LastForcedVersion</key><string></string>")},
         true,
         false},
        {"forced", "3.1.5", "", {UpdateEntry("3.2", "<key>IsForced</key><true/>")}, true, true},
        {"the installed version offered",
         "3.1.5",
         "",
         {UpdateEntry("3.1.5",
                      "<key>IsForced</key><true/>"
                      "<key>LastForcedVersion</key><string>9.0</string>")},
         false,
         false},
        {"only the last entry counts",
         "3.1.5",
         "",
         {UpdateEntry("9.0", "<key>IsForced</key><true/>"), UpdateEntry("3.1.5")},
         false,
         false},
        {"an older entry before",
         "3.1.5",
         "",
         {UpdateEntry("3.0", "<key>IsForced</key><true/>"), UpdateEntry("3.3")},
         true,
         false},
        {"an empty list", "3.1.5", "", {}, false, false},
        {"an entry that is no dictionary", "3.1.5", "", {"<string>3.3</string>"}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ParentSpec spec;
        spec.version = c.version;
        spec.build = c.build;
        // makeParent builds inside m_folder, so a new folder keeps the bundle of one case out of
        // the next.
        m_folder = qztest::MakeTempDir("apps");
        makeParent(spec);
        serveList(c.entries);
        // The terminate callback only ever sets this flag, so it has to be cleared before each
        // delegate.
        m_quit = false;
        auto delegate = makeDelegate();
        delegate->applicationDidFinishLaunching();
        EXPECT_EQ(delegate->window().isVisible(), c.update);
        EXPECT_EQ(m_quit, !c.update) << "without an update and the switch it quits at once";
        EXPECT_EQ(delegate->forcedUpdate(), c.forced);
        if (!c.update) {
            // The recorded values are looked at, not the present state, so a window opened and
            // closed again would be noticed too.
            EXPECT_TRUE(delegate->window().valuesOf("visible").empty()) << "never shown";
        }
    }
}

// Switch and value arrive as a single argument with a space between. The value may be in either
// case, the switch must be written exactly as -fromMenu, and a value passed as an argument of its
// own does not count.
TEST_F(FarrowCheckTest, TheMenuSwitchIsOneElement) {
    FarrowAppDelegate probe(Farrow::FarrowHost{});
    struct Case {
        std::vector<std::string> args;
        bool fromMenu;
    } cases[] = {
        {{"farrow", "-fromMenu YES"}, true},     {{"farrow", "-fromMenu yes"}, true},
        {{"farrow", "-fromMenu  yes"}, true},  // split at single spaces: the last piece counts
        {{"farrow", "-fromMenu", "yes"}, false}, {{"farrow", "-fromMenu"}, false},
        {{"farrow", "-fromMenu NO"}, false},     {{"farrow", "-fromMenuX YES"}, false},
        {{"farrow", "-FROMMENU YES"}, false},
    };
    // The default parent is 3.1.5, the version served below, so a window can only come from the
    // switch. One parent and one list do for all cases, since only the arguments differ.
    makeParent();
    serveList({UpdateEntry("3.1.5")});  // nothing newer
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        m_quit = false;
        auto delegate = makeDelegate(c.args);
        EXPECT_EQ(delegate->hasSwitch("-fromMenu"), c.fromMenu);
        delegate->applicationDidFinishLaunching();
        EXPECT_EQ(delegate->window().isVisible(), c.fromMenu) << "the up-to-date window";
        EXPECT_EQ(m_quit, !c.fromMenu);
    }
}

// The list's address is the prefix, the identifier, the suffix mac and the file name. updateId
// comes first; when it is empty or still at its placeholder revId takes its place, so
// __UPDATE_ID__ with R3 gives /updates/R3/mac/Updates.plist. With neither, the identifier's folder
// drops out of the path and leaves no empty segment.
TEST_F(FarrowCheckTest, TheBaseUrlTakesTheUpdateIdentifierOfTheConfiguration) {
    // The elements are left open. U1 can be read in the text, yet the expected path lacks it: a
    // file that does not parse supplies no identifier.
    const std::string broken = "<appSettings><app><updateId value=\"U1\"/>";
    const std::string noAttribute = "<appSettings><app><updateId/></app></appSettings>";
    struct Case {
        const char* name;
        std::string updateId, revId;
        bool config;
        std::string configText;
        bool appStore;
        std::string path;
    } cases[] = {
        {"updateId", "U9", "R1", true, "", false, "/updates/U9/mac/Updates.plist"},
        {"updateId at its placeholder", "__UPDATE_ID__", "R3", true, "", false,
         "/updates/R3/mac/Updates.plist"},
        {"an empty updateId", "", "R4", true, "", false, "/updates/R4/mac/Updates.plist"},
        {"both at their placeholders", "__UPDATE_ID__", "__REV_ID__", true, "", false,
         "/updates/mac/Updates.plist"},
        {"no config.xml", "U1", "R1", false, "", false, "/updates/mac/Updates.plist"},
        {"a broken config.xml", "", "", true, broken, false, "/updates/mac/Updates.plist"},
        {"updateId without its attribute", "", "", true, noAttribute, false,
         "/updates/mac/Updates.plist"},
        {"an App Store build", "U1", "R1", true, "", true,
         "/updates/U1/mac/AppStore%20Updates.plist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ParentSpec spec;
        spec.updateId = c.updateId;
        spec.revId = c.revId;
        spec.config = c.config;
        spec.configText = c.configText;
        spec.appStore = c.appStore;
        m_folder = qztest::MakeTempDir("apps");
        makeParent(spec);
        // The site keeps its records from case to case, and the count of one below needs them
        // cleared.
        m_site.ClearRecords();
        auto delegate = makeDelegate({"farrow", "-fromMenu YES"});
        delegate->applicationDidFinishLaunching();
        std::vector<transporttest::RecordedRequest> requests = m_site.requests();
        // This ends the test on a mismatch, because requests[0] must not be read from an empty
        // list. Exactly one also shows that no second address is tried.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].path, c.path);
        EXPECT_TRUE(requests[0].tls);
    }
}

// The display name Parent Reader stands in the up-to-date heading, the short name Parent in the
// window's title and the other headings. An App Store build keeps its texts, colour and buttons
// when the update is required; only forcedUpdate tells the two apart. Otherwise a required update
// turns the message red and the second button to Quit.
TEST_F(FarrowCheckTest, FourWindowsAndTheirTitle) {
    struct Case {
        const char* name;
        bool appStore;
        std::string entry;
        std::vector<std::string> args;
        std::string heading, message;
        MessageColor color;
        std::string ok, cancel;
        bool offered, forced;
    } cases[] = {
        {"up to date",
         false,
         UpdateEntry("3.1.5"),
         {"farrow", "-fromMenu YES"},
         "Parent Reader\nis up to date",
         "",
         MessageColor::White,
         "Download Now",
         "Cancel",
         false,
         false},
        {"App Store",
         true,
         UpdateEntry("3.3"),
         {"farrow"},
         "A New Version of Parent is Available",
         "Would you like to download this update from the App Store?",
         MessageColor::White,
         "Yes",
         "No",
         true,
         false},
        {"App Store, required",
         true,
         UpdateEntry("3.3", "<key>IsForced</key><true/>"),
         {"farrow"},
         "A New Version of Parent is Available",
         "Would you like to download this update from the App Store?",
         MessageColor::White,
         "Yes",
         "No",
         true,
         true},
        {"required",
         false,
         UpdateEntry("3.3", "<key>IsForced</key><true/>"),
         {"farrow"},
         "A New Version of Parent is Available",
         "This is a required update and must be downloaded before you can use this "
         "application.",
         MessageColor::Red,
         "Download Now",
         "Quit",
         true,
         true},
        {"optional",
         false,
         UpdateEntry("3.3"),
         {"farrow"},
         "A New Version of Parent is Available",
         "",
         MessageColor::White,
         "Download Now",
         "Cancel",
         true,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ParentSpec spec;
        spec.appStore = c.appStore;
        m_folder = qztest::MakeTempDir("apps");
        makeParent(spec);
        // The App Store list has a path of its own, so the flag goes both into the parent and into
        // serveList. With only one of them set, the delegate would ask for a list that this case
        // has not served.
        serveList({c.entry}, c.appStore);
        auto delegate = makeDelegate(c.args);
        delegate->applicationDidFinishLaunching();
        ASSERT_TRUE(delegate->window().isVisible());
        EXPECT_EQ(delegate->window().title(), "Parent Updater");
        EXPECT_EQ(delegate->downloadTitle(), c.heading);
        EXPECT_EQ(delegate->downloadMessage(), c.message);
        EXPECT_EQ(delegate->downloadMessageColor(), c.color);
        EXPECT_EQ(delegate->okButtonText(), c.ok);
        EXPECT_EQ(delegate->cancelButtonText(), c.cancel);
        EXPECT_EQ(delegate->allowDownload(), c.offered);
        EXPECT_EQ(delegate->forcedUpdate(), c.forced);
        EXPECT_FALSE(delegate->isDownloading());
    }
}

// Whatever is wrong with the list, the outcome is that of no update: a quit, no window, and a
// versioning dictionary of kind None, even where the reply is a plist that parses but holds an
// array.
TEST_F(FarrowCheckTest, AnUnsafeOrBrokenListIsNoUpdate) {
    const std::string plain = "http://127.0.0.1:" + std::to_string(m_site.port());
    struct Case {
        const char* name;
        std::string prefix;  // empty: the site over https
        int status;
        std::string body, location;
        bool reachesSite;
    } cases[] = {
        {"an http site", plain + "/updates", 200, "", "", false},
        {"a truncated list", "", 200,
         "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Updates</key>", "", true},
        {"a list that is no dictionary", "", 200,
         "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><dict>"
         "<key>CFBundleVersion</key><string>9</string></dict></array></plist>",
         "", true},
        {"an HTML error page", "", 500, "<html>down</html>", "", true},
        {"a redirect to http", "", 302, "", plain + "/plain", true},
    };
    // A sound list offering 9.9 waits at the redirect's target. Were the redirect followed and the
    // list taken, a window would open and the quit would not come.
    transporttest::ScriptedReply offer;
    offer.body =
        helperstest::PlistXml("<key>Updates</key><array>" + UpdateEntry("9.9") + "</array>");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ParentSpec spec;
        spec.urlPrefix = c.prefix;
        m_folder = qztest::MakeTempDir("apps");
        makeParent(spec);
        m_site.ClearRecords();
        transporttest::ScriptedReply reply;
        reply.status = c.status;
        reply.body = c.body;
        reply.location = c.location;
        m_site.Script(listPath(), reply);
        m_site.Script("/plain", offer);
        m_quit = false;
        auto delegate = makeDelegate();
        delegate->applicationDidFinishLaunching();
        EXPECT_TRUE(m_quit);
        EXPECT_FALSE(delegate->window().isVisible());
        EXPECT_EQ(delegate->versioningDictionary().kind(), QZPlatform::PlistValue::Kind::None);
        // This tells an address refused before any request from a reply that was fetched and then
        // rejected.
        EXPECT_EQ(!m_site.requests().empty(), c.reachesSite);
        EXPECT_TRUE(m_site.requestsTo("/plain").empty()) << "no request leaves https";
    }
}

// A list that could not be fetched is kept apart from a list without news. Started without the
// switch the updater just quits; asked from the menu it says that the check failed.
TEST_F(FarrowCheckTest, AnUpdateListThatCannotBeHadIsNoAnswer) {
    makeParent();
    // Nothing served: the site answers 404.
    auto quiet = makeDelegate({"farrow"});
    quiet->applicationDidFinishLaunching();
    EXPECT_TRUE(quiet->updateListMissing());
    // Asked of the delegate itself, as m_quit is shared by the three delegates here and is not
    // cleared between them.
    EXPECT_TRUE(quiet->hasQuit());
    // Asked from the menu: not "up to date".
    auto asked = makeDelegate({"farrow", "-fromMenu YES"});
    asked->applicationDidFinishLaunching();
    EXPECT_TRUE(asked->updateListMissing());
    ASSERT_TRUE(asked->window().isVisible());
    EXPECT_EQ(asked->downloadTitle(), "Parent Reader\ncould not be checked for updates");
    EXPECT_EQ(asked->downloadMessage(), "The update list could not be fetched.");
    EXPECT_EQ(asked->downloadMessageColor(), MessageColor::Red);
    EXPECT_FALSE(asked->allowDownload());
    // A list that is there is an answer.
    serveList({UpdateEntry("3.1.5")});
    auto answered = makeDelegate({"farrow"});
    answered->applicationDidFinishLaunching();
    EXPECT_FALSE(answered->updateListMissing());
}

TEST_F(FarrowCheckTest, WithoutAParentNothingIsFound) {
    // The updater's bundle not three levels inside an existing folder.
    makeParent();
    // 9.9 would be an update for a parent that could be found, so the quit below comes from the
    // missing parent.
    serveList({UpdateEntry("9.9")});
    Farrow::FarrowHost host;
    // The path has the right form, but three levels up lies /nonexistent, where there is no
    // parent.
    host.ownBundlePath = "/nonexistent/Contents/Resources/Farrow.app";
    host.loop = &m_loop;
    host.terminate = [this] { m_quit = true; };
    FarrowAppDelegate lone(host);
    EXPECT_EQ(lone.parentBundlePath(), "");
    EXPECT_EQ(lone.parentInfoPath(), "") << "no path relative to the working folder";
    lone.applicationDidFinishLaunching();
    EXPECT_TRUE(m_quit);

    host.arguments = {"farrow", "-fromMenu YES"};
    FarrowAppDelegate fromMenu(host);
    fromMenu.applicationDidFinishLaunching();
    ASSERT_TRUE(fromMenu.window().isVisible());
    // Without its parent's configuration the list is not where it is served.
    EXPECT_TRUE(fromMenu.updateListMissing());
    // The parent's name is empty, so the heading starts at its line break and the title at its
    // space.
    EXPECT_EQ(fromMenu.downloadTitle(), "\ncould not be checked for updates");
    EXPECT_EQ(fromMenu.window().title(), " Updater");
}

}  // namespace farrowtest
