/*
 * Checks how configuration XML ends up in the g_ globals that the rest of the glue reads. The
 * first tests hand literal texts to ConfigXMLParser through parseText and compare the globals
 * afterwards; later ones write files into a reader bundle and let VeskU_ParseConfig read them in
 * its own order; the last two add a client and a scripted server for delayed error records and the
 * cached remote copy. The globals are shared state that survives from one parse to the next, which
 * several tests use on purpose. Tests that expect defaults need those globals untouched when they
 * start.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "ConfigXML.h"
#include "GlueTestSupport.h"
#include "PlatformTestSupport.h"
#include "RezaVadiz.h"
#include "TestSupport.h"
#include "VeskP_LibraryFiles.h"
#include "VeskP_Paths.h"
#include "VeskU_Folders.h"

namespace {

// One configuration text through its own parser, as VeskU_ParseConfig hands each file.
bool parseText(const std::string& html, std::string text) {
    // html is the folder put in front of image values; texts without images can pass any folder,
    // such as "/h". A false result does not mean that nothing was stored: values read before the
    // error are already in the globals.
    ConfigXMLParser parser(html);
    parser.parseString(text);
    return !parser.isError();
}

// Mixes plain values with edge cases: a suffix without its closing slash, a mac attribute that is
// filled once and empty once, an empty sourceID, and window sizes that are not clean numbers.
const char* const kFullConfig = R"(<?xml version="1.0" encoding="UTF-8"?>
<appSettings>
  <appTitle value="Tessaly Reader"/>
  <qzEnvironmentHeaderValue value="env-7"/>
  <reader>
    <closeButton value="images/close.png"/>
    <navigation>
      <buttonLeft value="l.png"/><buttonRight value="r.png"/>
      <gapLeft value="gl.png"/><gapRight value="gr.png"/>
      <progressBackground value="pb.png"/><progressForeground value="pf.png"/>
    </navigation>
  </reader>
  <app><revId value="r42"/><updateId value="u9"/></app>
  <updateUrlSuffix value="suffix/one"/>
  <applicationDataFolderName mac="Tessaly Mac" value="Tessaly Win"/>
  <partnerCode value="PC1"/>
  <deviceName mac="" value="desktop"/>
  <sourceID value=""/>
  <chrome>
    <systemButtons>
      <active><windowClose value="ac.png"/><windowRestore value="ar.png"/></active>
      <hover><windowMinimize value="hm.png"/></hover>
    </systemButtons>
    <portrait><width><minimum value="abc"/><initial value="12px"/></width></portrait>
    <landscape><height><initial value=" -7"/></height></landscape>
  </chrome>
</appSettings>)";

}  // namespace

TEST(Config, WithoutFilesDefaultsStay) {
    gluetest::MakeReaderBundle("Reader");
    // False means that no file parsed cleanly, yet the loaded flag is set all the same. That flag
    // is what turns the second call at the end of this test into a plain true.
    EXPECT_FALSE(VeskU_ParseConfig());
    EXPECT_TRUE(g_configXMLLoaded);
    EXPECT_EQ(g_strApplicationDataFolderName, "Tessaly");
    EXPECT_EQ(g_strDeviceName, "windows");
    EXPECT_EQ(g_strSourceID, "P001000007");
    EXPECT_EQ(g_strApplicationUniqueEventAndClassName, "{7BD3161D-70E8-4309-883C-A306DDCB8CCA}");
    EXPECT_EQ(g_strApplicationIndexerUniqueEventAndClassName,
              "Indexer{5C223BEF-EFCD-495d-8764-9DC90AAC1430}");
    // Slots 0 and 1 are the portrait width's minimum and initial value and slot 7 is the landscape
    // height's initial value, as the full-file test shows by setting just those three.
    const int32_t sizes[8] = {600, 600, 960, 960, 1024, 1024, 535, 535};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(g_DefaultWindowSize[i], sizes[i]);
    }
    EXPECT_TRUE(VeskU_ParseConfig());  // read once: later calls read nothing
}

TEST(Config, EveryKeyOfAFullFile) {
    // The closing slash matters: image values are appended as they are, so "l.png" becomes
    // "/bundle/ostrand/l.png".
    const std::string html = "/bundle/ostrand/";
    ASSERT_TRUE(parseText(html, kFullConfig));
    EXPECT_EQ(g_strAppTitle, "Tessaly Reader");
    EXPECT_EQ(g_strQzEnvironmentHeaderValue, "env-7");
    EXPECT_EQ(g_strCloseFullScreenButtonImage, "/bundle/ostrand/images/close.png");
    EXPECT_EQ(g_strLeftArrorImage, "/bundle/ostrand/l.png");
    EXPECT_EQ(g_strRigthtArrorImage, "/bundle/ostrand/r.png");
    EXPECT_EQ(g_strScrollbarLeftSpacerImage, "/bundle/ostrand/gl.png");
    EXPECT_EQ(g_strScrollbarRightSpacerImage, "/bundle/ostrand/gr.png");
    EXPECT_EQ(g_strScrollbarGradientBackgroundImage, "/bundle/ostrand/pb.png");
    EXPECT_EQ(g_strScrollbarGradientImage, "/bundle/ostrand/pf.png");
    EXPECT_EQ(g_strRevID, "r42");
    EXPECT_EQ(g_strUpdateID, "u9");
    // The slash is added while storing, since the suffix is later used as a folder in the remote
    // URL.
    EXPECT_EQ(g_strUpdateUrlSuffix, "suffix/one/");
    // Both attributes are filled here and mac wins; deviceName below has an empty mac, so its
    // value attribute is taken instead.
    EXPECT_EQ(g_strApplicationDataFolderName, "Tessaly Mac");
    EXPECT_EQ(g_strPartnerCode, "PC1");
    EXPECT_EQ(g_strDeviceName, "desktop");
    EXPECT_EQ(g_strSourceID, "P001000007");  // an empty value changes nothing
    // The slot depends on both state and button: active close is 0, active restore is 3 and hover
    // minimize is 14. A slot whose element is absent, such as 1, keeps its empty string.
    EXPECT_EQ(g_SystemButtonsPNGs.images[0], "/bundle/ostrand/ac.png");
    EXPECT_EQ(g_SystemButtonsPNGs.images[3], "/bundle/ostrand/ar.png");
    EXPECT_EQ(g_SystemButtonsPNGs.images[14], "/bundle/ostrand/hm.png");
    EXPECT_EQ(g_SystemButtonsPNGs.images[1], "");
    // Sizes take the leading integer: no digits give 0, trailing letters are ignored, and " -7"
    // passes its leading space and keeps its sign. No lower bound is applied, so readers of the
    // array can meet zero or negative sizes.
    EXPECT_EQ(g_DefaultWindowSize[0], 0);   // "abc"
    EXPECT_EQ(g_DefaultWindowSize[1], 12);  // "12px"
    EXPECT_EQ(g_DefaultWindowSize[2], 960);
    EXPECT_EQ(g_DefaultWindowSize[7], -7);
    // Paths are matched without regard to case.
    ASSERT_TRUE(parseText(html, "<APPSETTINGS><AppTitle value=\"Loud\"/></APPSETTINGS>"));
    EXPECT_EQ(g_strAppTitle, "Loud");
}

TEST(Config, SystemValueTable) {
    // The order of choice is a non-empty mac, then a non-empty value, then no change. An empty
    // attribute counts the same as an absent one.
    struct Case {
        std::map<std::string, std::string> attributes;
        const char* out;
    };
    const Case cases[] = {
        {{{"mac", "M"}, {"value", "V"}}, "M"},
        {{{"mac", ""}, {"value", "V"}}, "V"},
        {{{"value", "V"}}, "V"},
        {{{"mac", "M"}}, "M"},
        {{{"mac", ""}, {"value", ""}}, "earlier"},
        {{}, "earlier"},
    };
    for (const Case& c : cases) {
        // A non-empty start value is needed to tell "left alone" from "set to empty", which
        // matters for the last two rows.
        std::string target = "earlier";
        ConfigXMLParser::assignSystemSpecificValue(c.attributes, target);
        EXPECT_EQ(target, c.out);
    }
}

TEST(Config, TheTitleOfAThemeOnlyWhereNoneIsSet) {
    ASSERT_TRUE(parseText("/h", "<appSettings><appTitle value=\"Set\"/></appSettings>"));
    // Unlike sourceID, the title under appSettings is assigned even when the attribute is missing,
    // so this clears "Set". The clearing also prepares the next step, because a title under local
    // is taken only while the global is empty.
    ASSERT_TRUE(parseText("/h", "<appSettings><appTitle/></appSettings>"));
    EXPECT_EQ(g_strAppTitle, "");  // no value: emptied
    ASSERT_TRUE(parseText("/h", "<local><appTitle value=\"Theme\"/></local>"));
    EXPECT_EQ(g_strAppTitle, "Theme");
    ASSERT_TRUE(parseText("/h", "<local><appTitle value=\"Other\"/></local>"));
    EXPECT_EQ(g_strAppTitle, "Theme");
}

TEST(Config, UniqueNamesOnlyFromANonEmptyValue) {
    // An empty value must leave both names alone; otherwise the indexer's name would shrink to the
    // bare "Indexer" prefix.
    ASSERT_TRUE(parseText(
        "/h",
        "<build><buildSettings><uniqueEventAndClassName value=\"\"/></buildSettings></build>"));
    EXPECT_EQ(g_strApplicationUniqueEventAndClassName, "{7BD3161D-70E8-4309-883C-A306DDCB8CCA}");
    ASSERT_TRUE(parseText(
        "/h",
        "<build><buildSettings><uniqueEventAndClassName value=\"V\"/></buildSettings></build>"));
    EXPECT_EQ(g_strApplicationUniqueEventAndClassName, "V");
    // One element sets two globals: the second is "Indexer" followed by the value. The defaults
    // are not tied this way, as they hold two different identifiers.
    EXPECT_EQ(g_strApplicationIndexerUniqueEventAndClassName, "IndexerV");
}

TEST(Config, RemoteUrlCases) {
    VeskU_SetUpdateBaseUrl("https://updates.example.invalid/PResources/download/evantor2/");
    struct Case {
        const char* suffix;
        const char* revision;
        const char* url;
    };
    // The URL is base, suffix, revision, then "mac/config.xml", with a slash supplied where a part
    // lacks one: "S/" with "R" and "S" with "R/" both give "S/R/". Without a suffix the revision
    // is dropped too, while a missing revision drops only itself.
    const Case cases[] = {
        {"S/", "R",
         "https://updates.example.invalid/PResources/download/evantor2/S/R/mac/config.xml"},
        {"S", "R/",
         "https://updates.example.invalid/PResources/download/evantor2/S/R/mac/config.xml"},
        {"", "R", "https://updates.example.invalid/PResources/download/evantor2/mac/config.xml"},
        {"S/", "", "https://updates.example.invalid/PResources/download/evantor2/S/mac/config.xml"},
    };
    for (const Case& c : cases) {
        // Set directly instead of through the parser, because the parser would add the slash and
        // the "S" row could not occur.
        g_strUpdateUrlSuffix = c.suffix;
        g_strRevID = c.revision;
        EXPECT_EQ(VeskU_RemoteConfigUrl(), c.url);
    }
    // The suffix as config.xml stores it.
    ASSERT_TRUE(parseText("/h", "<appSettings><updateUrlSuffix value=\"\"/></appSettings>"));
    // An empty suffix is stored as "/", not as an empty string, while "a/" below gets no second
    // slash.
    EXPECT_EQ(g_strUpdateUrlSuffix, "/");
    ASSERT_TRUE(parseText("/h",
                          "<build><buildSettings><updateUrlSuffix value=\"a/\"/>"
                          "</buildSettings></build>"));
    EXPECT_EQ(g_strUpdateUrlSuffix, "a/");
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(VeskU_GetUpdateBaseUrl().rfind("https://", 0), 0u);
}

TEST(Config, FilesInOrderThenThemesInOrder) {
    gluetest::ReaderBundle reader = gluetest::MakeReaderBundle("Reader");
    // Each value is given in more than one place so that the winner reveals the order: sourceID
    // here and in sourceid.xml, deviceName here and in the blue theme.
    reader.Write("config.xml",
                 "<appSettings><sourceID value=\"from-config\"/><deviceName value=\"config\"/>"
                 "</appSettings>");
    reader.Write("configs/whichBuild.xml",
                 "<build><buildSettings><userGuideFileName value=\"Guide.epub\"/>"
                 "<partnerCode mac=\"PM\"/></buildSettings>"
                 "<skin><theme>blue</theme><theme>green</theme></skin></build>");
    reader.Write("sourceid.xml", "<appSettings><sourceID value=\"from-sourceid\"/></appSettings>");
    reader.Write("themes/blue/local.xml",
                 "<appSettings><deviceName value=\"blue\"/></appSettings>");
    // This title is taken only because no earlier file set one; a theme's title under local never
    // replaces an existing title.
    reader.Write("themes/green/local.xml", "<local><appTitle value=\"Green\"/></local>");
    EXPECT_TRUE(VeskU_ParseConfig());
    EXPECT_EQ(g_themes, (std::vector<std::string>{"blue", "green"}));
    EXPECT_EQ(g_strSourceID, "from-sourceid");  // later files win
    EXPECT_EQ(g_strDeviceName, "blue");         // so do the themes, in their order
    EXPECT_EQ(g_strAppTitle, "Green");
    EXPECT_EQ(g_strUserGuideFileName, "Guide.epub");
    EXPECT_EQ(g_strPartnerCode, "PM");
}

TEST(Config, ThemesThatNameNoFolderAndTooManyThemes) {
    transporttest::LogFile log;
    gluetest::ReaderBundle reader = gluetest::MakeReaderBundle("Reader");
    std::string themes;
    // Forty acceptable names exceed the limit. None of them has a folder in the bundle, yet they
    // still count, so g_themes lists accepted names and not themes found on disk.
    for (int i = 0; i < 40; ++i) {
        themes += "<theme>t" + std::to_string(i) + "</theme>";
    }
    reader.Write("config.xml", "<build><skin><theme>../../secret</theme><theme>..</theme>" +
                                   themes + "</skin></build>");
    // Bait: if a name with ".." were followed to this file, the device name would become "escaped"
    // instead of staying "windows".
    platformtest::WriteTree(reader.bundle, "Contents/secret/local.xml",
                            "<appSettings><deviceName value=\"escaped\"/></appSettings>");
    EXPECT_TRUE(VeskU_ParseConfig());
    EXPECT_EQ(g_themes.size(), kVeskU_MaxThemes);
    EXPECT_EQ(g_strDeviceName, "windows");
    EXPECT_TRUE(log.contains("names no folder: left out"));
    EXPECT_TRUE(log.contains("themes: the rest are left out"));
}

TEST(Config, AnOversizedFileIsNotRead) {
    transporttest::LogFile log;
    gluetest::ReaderBundle reader = gluetest::MakeReaderBundle("Reader");
    // The text is well formed, with 2 MiB of spaces as padding, so size alone is the reason for
    // refusing it.
    reader.Write("config.xml", "<appSettings><deviceName value=\"big\"/>" +
                                   std::string(2u << 20, ' ') + "</appSettings>");
    EXPECT_FALSE(VeskU_ParseConfig());
    EXPECT_EQ(g_strDeviceName, "windows");
    EXPECT_TRUE(log.contains("config.xml is not read"));
}

TEST(Config, ADamagedFileIsNoGoodFile) {
    gluetest::ReaderBundle reader = gluetest::MakeReaderBundle("Reader");
    const std::string html = VeskP_GetHtmlPath();
    // Declares UTF-7 and carries a raw 0x80 byte, while the other bad text simply never closes its
    // root element.
    const std::string utf7 =
        "<?xml version=\"1.0\" encoding=\"UTF-7\"?><appSettings><deviceName value=\"u7\"/>"
        "<partnerCode value=\"x\x80\"/></appSettings>";
    const std::string open = "<appSettings><deviceName value=\"open\"/>";
    EXPECT_TRUE(parseText(html, "<appSettings><deviceName value=\"fine\"/></appSettings>"));
    // The parser must report damage through its result only; anything it printed to stderr would
    // show up in the captured text.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(parseText(html, utf7));
    EXPECT_FALSE(parseText(html, open));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Through the reading of the bundle's files: no file parsed cleanly.
    reader.Write("config.xml", utf7);
    reader.Write("sourceid.xml", open);
    EXPECT_FALSE(VeskU_ParseConfig());
}

class ConfigWithClient : public gluetest::GlueClient {};

TEST_F(ConfigWithClient, ABadFileIsKeptAsADelayedRecordWithItsText) {
    gluetest::ReaderBundle reader = gluetest::MakeReaderBundle("Reader");
    const std::string bad = "<appSettings><deviceName value=\"half\"/><oops></appSettings>";
    reader.Write("config.xml", bad);
    reader.Write("sourceid.xml", "<appSettings><sourceID value=\"S2\"/></appSettings>");
    // One clean file is enough for true, so the result does not tell a caller that every file was
    // good.
    EXPECT_TRUE(VeskU_ParseConfig());    // sourceid.xml parsed cleanly
    EXPECT_EQ(g_strDeviceName, "half");  // what came before the error stays
    EXPECT_EQ(g_strSourceID, "S2");
    // The client starts only after parsing, so the error cannot be sent when it happens. It is
    // held until VeskCC_LogDelayedAnalytics uploads it.
    StartGlue();
    transporttest::ScriptedReply ok;
    server.Script("/DeviceAnalyticsService/errors", ok);
    VeskCC_LogDelayedAnalytics();
    auto uploads = server.requestsTo("/DeviceAnalyticsService/errors");
    ASSERT_EQ(uploads.size(), 1u);
    std::string expected = "config.xml parsing error: " + bad + ":";
    // The upload is checked up to the first tag only; the complete text, quotes included, is
    // looked for in the client's log.
    EXPECT_NE(uploads[0].body.find("config.xml parsing error: <appSettings>"), std::string::npos)
        << uploads[0].body;
    EXPECT_NE(ClientLog().find(expected), std::string::npos);
}

TEST_F(ConfigWithClient, TheRemoteCopyIsCachedOnlyWhenItIsADocument) {
    VeskU_CacheRemoteConfigXML();  // no transport yet: nothing
    EXPECT_EQ(server.requests().size(), 0u);
    StartGlue();
    VeskU_SetUpdateBaseUrl(server.url("/PResources/download/evantor2/"));
    g_strUpdateUrlSuffix = "v2/";
    g_strRevID = "r7";
    // Built by the rule of RemoteUrlCases: base, "v2/", "r7/", then "mac/config.xml". If it
    // differed from the requested path, the scripted replies would not be used.
    const std::string path = "/PResources/download/evantor2/v2/r7/mac/config.xml";
    const std::string document =
        "<?xml version=\"1.0\"?>\n<appSettings><appTitle value=\"Remote\"/>"
        "</appSettings>\n";
    transporttest::ScriptedReply xml;
    xml.body = document;
    transporttest::ScriptedReply portal;
    // Stands for a network's sign-in page: it arrives as an ordinary reply, but the unclosed br
    // makes it invalid as XML. Checking the status alone would let it overwrite the cache.
    portal.body = "<!DOCTYPE html><html><body><p>Sign in to the network<br></body></html>";
    portal.headers = {{"Content-Type", "text/html"}};
    transporttest::ScriptedReply missing;
    missing.status = 404;
    missing.body = "<html>not here</html>";
    transporttest::ScriptedReply empty;
    // Replies are handed out in this order, one per request, so the good document must come first
    // to fill the cache that the other three try to displace.
    server.Script(path, std::vector<transporttest::ScriptedReply>{xml, portal, missing, empty});

    VeskU_CacheRemoteConfigXML();
    EXPECT_EQ(VeskU_RetrieveCachedConfigFileData(), document);
    for (int i = 0; i < 3; ++i) {
        VeskU_CacheRemoteConfigXML();
        EXPECT_EQ(VeskU_RetrieveCachedConfigFileData(), document) << i;
    }
    // Four requests for four calls: a cached copy does not keep a call from asking the server
    // again.
    EXPECT_EQ(server.requestsTo(path).size(), 4u);
    std::string log = ClientLog();
    EXPECT_NE(log.find("is not an XML document"), std::string::npos);
    EXPECT_NE(log.find("Error downloading remote \"" + server.url(path) + "\" : "),
              std::string::npos)
        << log;
    std::vector<std::string> names;
    VeskP_FindProductFiles(VeskU_GetApplicationDataFolderPath(true), "", "", names, false, false,
                           false, true);
    for (const std::string& name : names) {
        // The dot after "xml" limits the match to names with something appended, so a file called
        // just config.xml would pass.
        EXPECT_EQ(name.find("config.xml."), std::string::npos) << name;  // no temporary left
    }
}
