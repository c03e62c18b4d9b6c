// The proxy interface's own behaviour: the factory, the user agent, the request log text,
// redirect resolution over a scripted proxy, the interface defaults, and the transport's
// result and form-encoding tables.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "CURLProxy.h"
#include "Proxy.h"
#include "ProxyFactory.h"
#include "TransportTestSupport.h"

namespace {

using QZClient::CallbackBase;
using QZClient::ProxyParams;

// A proxy whose redirect lookup answers from a table and whose requests are recorded.
class ScriptedProxy : public QZClient::Proxy {
  public:
    using Proxy::download;

    // Notes each lookup before answering it, so hits also shows the ones that failed. An entry in
    // failures wins over one in redirects. A URL in neither table reports itself as its location,
    // which is how resolveUrl learns that the chain has ended.
    ReturnCode hitUrlAndGetRedirectLocation(const std::string& url,
                                            std::string& location) override {
        hits.push_back(url);
        auto failure = failures.find(url);
        if (failure != failures.end()) {
            // Written although the lookup fails, so that a test can see whether resolveUrl hands
            // this text on to its caller.
            location = "left by the failure";
            return ReturnCode(failure->second, __FILE__, __LINE__);
        }
        auto target = redirects.find(url);
        location = target == redirects.end() ? url : target->second;
        return ReturnCode(kReturnCode_OK, std::string(), -1);
    }
    // Records the arguments as "url|host|number of params|suffix" and asks the callback once about
    // progress, keeping its answer in stopAsked.
    ReturnCode get(const std::string& url, const std::string& host, const ProxyParams& params,
                   std::stringstream&, const CallbackBase& callback,
                   const std::string& suffix) override {
        gets.push_back(url + "|" + host + "|" + std::to_string(params.size()) + "|" + suffix);
        stopAsked = callback.DownloadingProgress(10, 5);
        return ReturnCode(kReturnCode_OK, std::string(), -1);
    }
    ReturnCode post(const std::string&, const std::string&, const ProxyParams&, std::stringstream&,
                    const CallbackBase&, const std::string&) override {
        return ReturnCode(kReturnCode_OK, std::string(), -1);
    }
    ReturnCode syncML(const std::string&, const std::string&, const std::string&,
                      std::stringstream&, const CallbackBase&) override {
        return ReturnCode(kReturnCode_OK, std::string(), -1);
    }
    ReturnCode sendData(const std::string&, const std::string&, const std::string&,
                        const std::string&, std::stringstream&) override {
        return ReturnCode(kReturnCode_OK, std::string(), -1);
    }
    // Leaves no trace in downloads, unlike the overload below that takes a second set of params. A
    // recorded download therefore proves which of the two was called.
    ReturnCode download(const std::string&, const ProxyParams&, const CallbackBase&,
                        QZClient::Asset*, std::stringstream&, uint32_t, uint32_t) override {
        return ReturnCode(kReturnCode_OK, std::string(), -1);
    }
    ReturnCode download(const std::string& url, const ProxyParams&, const CallbackBase&,
                        QZClient::Asset*, std::stringstream&, uint32_t first, uint32_t count,
                        const ProxyParams&) override {
        downloads.push_back(url + "|" + std::to_string(first) + "|" + std::to_string(count));
        return ReturnCode(kReturnCode_OK, std::string(), -1);
    }
    std::string getCookie(const std::string&, const std::string&) const override { return ""; }
    void setCookie(std::string, std::string) override {}
    void clearCookies() override {}

    std::map<std::string, std::string> redirects;
    std::map<std::string, QZReturnCode> failures;
    std::vector<std::string> hits;
    std::vector<std::string> gets;
    std::vector<std::string> downloads;
    // Starts as true so that a false afterwards can only come from a callback that get has really
    // asked.
    bool stopAsked = true;
};

// A proxy that keeps every interface default.
class BareProxy : public ScriptedProxy {
  public:
    // Undoes the scripted lookup and goes back to the base class's own. The recording get and
    // download are still inherited from ScriptedProxy.
    ReturnCode hitUrlAndGetRedirectLocation(const std::string& url,
                                            std::string& location) override {
        return Proxy::hitUrlAndGetRedirectLocation(url, location);
    }
};

// The factory is one object for the whole process, so the null answer can be checked only while no
// other test has installed a proxy; otherwise the test skips itself. Once a proxy is set, later
// calls, with another proxy or with null, change nothing.
TEST(ProxyFactory, KeepsItsFirstProxyAndAnswersNullBeforeOne) {
    QZClient::ProxyFactory* factory = QZClient::ProxyFactory::GetInstance();
    ASSERT_EQ(factory, QZClient::ProxyFactory::GetInstance());
    if (factory->getDefaultProxy()) {
        GTEST_SKIP() << "another test of this process installed a proxy";
    }
    EXPECT_EQ(factory->getDefaultProxy(), nullptr);
    QZClient::Proxy* first = transporttest::InstallSharedProxy();
    ASSERT_NE(first, nullptr);
    // Static because the factory outlives this test, so a pointer handed to it has to stay valid
    // after the test body ends.
    static BareProxy second;
    factory->setDefaultProxy(&second);
    factory->setDefaultProxy(nullptr);
    EXPECT_EQ(factory->getDefaultProxy(), first);
}

TEST(ProxyUserAgent, FormatsTheFourTextsAndBlanksControlCharacters) {
    struct Case {
        std::vector<std::string> texts;
        std::string expected;
    };
    // Each control character, 0x7f included, becomes one space, so CR LF turns into two; left in,
    // they would end the header line and start another. A "%s" is not treated as a format, and
    // bytes above 0x7f pass unchanged.
    const Case cases[] = {
        {{"w", "x", "y", "z"}, "QZ ClientAPI CPP/1.0.1.554 (w;x;y;z)"},
        {{"", "", "", ""}, "QZ ClientAPI CPP/1.0.1.554 (;;;)"},
        {{"p", "My Mac\r\nX-Injected: 1", "2.0", "src"},
         "QZ ClientAPI CPP/1.0.1.554 (p;My Mac  X-Injected: 1;2.0;src)"},
        {{"a\tb", "\x7f", "%s", "\xc3\xa9"}, "QZ ClientAPI CPP/1.0.1.554 (a b; ;%s;\xc3\xa9)"},
    };
    for (const Case& c : cases) {
        BareProxy proxy;
        EXPECT_EQ(proxy.getUserAgent(), "");
        proxy.setUserAgent(c.texts[0], c.texts[1], c.texts[2], c.texts[3]);
        EXPECT_EQ(proxy.getUserAgent(), c.expected);
    }
}

TEST(ProxyActionLog, TakesTheThreeKeysInOrder) {
    struct Case {
        ProxyParams params;
        std::string expected;
    };
    // The third case lists stage first, yet UIAction comes out first. Keys other than these three
    // are dropped, and a missing key leaves no empty entry.
    const Case cases[] = {
        {{}, ""},
        {{{"stage", "2"}}, "stage=\"2\";"},
        {{{"stage", "s"}, {"operation", "o"}, {"UIAction", "u"}, {"other", "x"}},
         "UIAction=\"u\";operation=\"o\";stage=\"s\";"},
        {{{"other", "x"}}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QZClient::MakeActionLogString(c.params), c.expected);
    }
}

TEST(ProxyResolveUrl, LeavesOtherSchemesAloneWithoutARequest) {
    for (const char* url : {"ftp://host/file", "HTTP://host/", "Https://host/", "", "file:///x"}) {
        ScriptedProxy proxy;
        std::string resolved = "stale";
        EXPECT_EQ(proxy.resolveUrl(url, resolved), kReturnCode_OK);
        EXPECT_EQ(resolved, url);
        EXPECT_TRUE(proxy.hits.empty());
    }
}

TEST(ProxyResolveUrl, FollowsAChainToItsEnd) {
    ScriptedProxy proxy;
    proxy.redirects = {{"http://a/", "https://b/"}, {"https://b/", "https://c/"}};
    std::string resolved;
    EXPECT_EQ(proxy.resolveUrl("http://a/", resolved), kReturnCode_OK);
    EXPECT_EQ(resolved, "https://c/");
    // The last URL is looked up as well: only its answer, which names itself, shows that the chain
    // is over.
    EXPECT_EQ(proxy.hits, (std::vector<std::string>{"http://a/", "https://b/", "https://c/"}));
}

TEST(ProxyResolveUrl, AChainNeverLeavesHttps) {
    // The step from http up to https is allowed; from then on each target must be https. The two
    // hits show that the refused target was not looked up. Schemes that resolveUrl accepts
    // untouched as a starting URL are an error here, in the middle of a chain.
    for (const char* target : {"http://c/", "HTTP://c/", "ftp://c/"}) {
        ScriptedProxy proxy;
        proxy.redirects = {{"http://a/", "https://b/"}, {"https://b/", target}};
        std::string resolved;
        EXPECT_EQ(proxy.resolveUrl("http://a/", resolved), kReturnCode_NetworkException);
        EXPECT_EQ(proxy.hits, (std::vector<std::string>{"http://a/", "https://b/"})) << target;
    }
}

TEST(ProxyResolveUrl, AnEmptyLocationEndsTheChainEmpty) {
    ScriptedProxy proxy;
    proxy.redirects = {{"http://a/", ""}};
    std::string resolved = "stale";
    // An empty location counts as success, so a caller has to check the result for emptiness as
    // well as the return code.
    EXPECT_EQ(proxy.resolveUrl("http://a/", resolved), kReturnCode_OK);
    EXPECT_EQ(resolved, "");
}

TEST(ProxyResolveUrl, StopsAfterTwentyHops) {
    ScriptedProxy proxy;
    proxy.redirects = {{"http://a/", "http://b/"}, {"http://b/", "http://a/"}};
    std::string resolved;
    ReturnCode rc = proxy.resolveUrl("http://a/", resolved);
    EXPECT_EQ(rc, kReturnCode_HTTP3xxClientErrorException);
    // One lookup for the starting URL and one for each of the twenty redirects followed. The 21st
    // answer names yet another target, which ends the loop as a 3xx error.
    EXPECT_EQ(proxy.hits.size(), 21u);

    // Twenty redirects and then a final answer are fine.
    ScriptedProxy chain;
    // The URLs 0 to 19 redirect and 20 does not, so the 21st lookup is the one that answers with
    // itself, just within the limit.
    for (int i = 0; i < 20; ++i) {
        chain.redirects["http://h/" + std::to_string(i)] = "http://h/" + std::to_string(i + 1);
    }
    EXPECT_EQ(chain.resolveUrl("http://h/0", resolved), kReturnCode_OK);
    EXPECT_EQ(resolved, "http://h/20");
}

TEST(ProxyResolveUrl, StopsAtTheFirstFailingLookup) {
    ScriptedProxy proxy;
    proxy.redirects = {{"http://a/", "http://b/"}};
    proxy.failures = {{"http://b/", kReturnCode_ConnectionException}};
    std::string resolved;
    EXPECT_EQ(proxy.resolveUrl("http://a/", resolved), kReturnCode_ConnectionException);
    // The failed lookup's location reaches the caller, so the result means nothing unless the
    // return code is OK.
    EXPECT_EQ(resolved, "left by the failure");

    // The base lookup fails by itself, so a proxy that does not override it cannot resolve an http
    // or https URL.
    BareProxy bare;
    EXPECT_EQ(bare.resolveUrl("https://x/", resolved), kReturnCode_GenericErrorException);
}

TEST(ProxyDefaults, DataCallbackDownloadsAreRefusedAndGetNoCacheForwards) {
    BareProxy proxy;
    std::stringstream response;
    QZClient::Asset asset;
    // This overload is refused even though both of its callbacks are null.
    EXPECT_EQ(proxy.download("http://x/", {}, CallbackBase(), &asset, response, 0, 0, {}, nullptr,
                             nullptr),
              kReturnCode_FileTypeNotSupported);
    EXPECT_FALSE(proxy.supportsDownloadDataCallback());
    // Without data callbacks a chunked download is one whole download, or refused with one.
    EXPECT_EQ(proxy.chunkedDownload("http://x/", {}, CallbackBase(), &asset, response, 0, 0, {},
                                    nullptr, nullptr),
              kReturnCode_OK);
    EXPECT_EQ(proxy.downloads, (std::vector<std::string>{"http://x/|0|0"}));
    auto callback = [](unsigned char*, unsigned long, void*) {
        return ReturnCode(kReturnCode_OK, std::string(), -1);
    };
    EXPECT_EQ(proxy.chunkedDownload("http://x/", {}, CallbackBase(), &asset, response, 0, 0, {},
                                    callback, nullptr),
              kReturnCode_HTTPRangeNotSupported);
    // Still one entry: the refusal came before any download was started.
    EXPECT_EQ(proxy.downloads.size(), 1u);
    // A nonzero start shows that the default sets the status to 0 instead of leaving the caller's
    // value.
    long status = 7;
    EXPECT_EQ(proxy.sendDataWithStatus("http://x/", "x", "body", "text/plain", response, status),
              kReturnCode_OK);
    EXPECT_EQ(status, 0);

    EXPECT_EQ(proxy.getNoCache("http://x/", "host", {{"a", "1"}}, response), kReturnCode_OK);
    // The empty text after the last bar is the suffix, which getNoCache leaves blank.
    EXPECT_EQ(proxy.gets, (std::vector<std::string>{"http://x/|host|1|"}));
    EXPECT_FALSE(proxy.stopAsked);
}

TEST(CURLProxyTables, LibcurlCodes) {
    // Only 5, 6 and 7, libcurl's failures to resolve the proxy, resolve the host or connect,
    // become connection errors; 4 and 8 check both edges of that range. A time-out (28) is a
    // generic error, as is -1, which is no libcurl code.
    const std::pair<int, QZReturnCode> cases[] = {
        {0, kReturnCode_OK},
        {5, kReturnCode_ConnectionException},
        {6, kReturnCode_ConnectionException},
        {7, kReturnCode_ConnectionException},
        {4, kReturnCode_GenericErrorException},
        {8, kReturnCode_GenericErrorException},
        {28, kReturnCode_GenericErrorException},
        {42, kReturnCode_GenericErrorException},
        {-1, kReturnCode_GenericErrorException},
    };
    for (const auto& c : cases) {
        ReturnCode rc = QZClient::CURLProxy::cURLcodeToReturnCode(c.first);
        EXPECT_EQ(rc.GetBaseCode(), c.second) << "libcurl code " << c.first;
        EXPECT_EQ(rc.failed(), c.first != 0);
    }
}

TEST(CURLProxyTables, FormEncoding) {
    using QZClient::CURLProxy;
    EXPECT_EQ(CURLProxy::encodeString({}), "");
    EXPECT_EQ(CURLProxy::encodeString({{"a", "x y"}, {"b", "1"}}), "a=x%20y&b=1");
    // Fields come out in key order, not in the order given. "&" and "=" inside a value are escaped
    // so that they cannot split fields, and a UTF-8 character is escaped byte by byte.
    EXPECT_EQ(CURLProxy::encodeString({{"b", "&="}, {"a", "\xc3\xa9/"}}), "a=%C3%A9%2F&b=%26%3D");
    EXPECT_EQ(CURLProxy::encodeString({{"k", ""}}), "k=");
    // Without params no "?" is added.
    EXPECT_EQ(CURLProxy::queryString("http://h/p", {}), "http://h/p");
    EXPECT_EQ(CURLProxy::queryString("http://h/p", {{"a", "1"}}), "http://h/p?a=1");
}

}  // namespace
