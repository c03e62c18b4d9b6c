// Cookies of the libcurl transport: they go back to the host that set them, on the persistent
// session and on fresh sessions, and to no other host; the cookie operations; the log never
// shows a value.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "CURLProxy.h"
#include "HttpServiceDouble.h"
#include "TransportTestSupport.h"

namespace {

using transporttest::ScriptedReply;

// The cookies of a Cookie header or a gimmeCookies text, sorted: libcurl's order is its own.
std::vector<std::string> Sorted(const std::string& text) {
    // Splits at semicolons and trims leading spaces, so "a=1; b=2" and "b=2;a=1;" give the same
    // list.
    std::vector<std::string> pairs;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(';', start);
        // The last pair may lack a semicolon; npos as the length then takes the rest of the text.
        std::string pair = text.substr(start, end == std::string::npos ? end : end - start);
        // A piece of spaces alone gives npos here, which erases it whole, and the check below
        // drops it.
        pair.erase(0, pair.find_first_not_of(' '));
        if (!pair.empty()) {
            pairs.push_back(pair);
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    std::sort(pairs.begin(), pairs.end());
    return pairs;
}

// What gimmeCookies lists after /login, in sorted order to match Sorted; the cookie without a
// value is missing.
const std::vector<std::string> kBoth = {"pref=dark", "sid=s3cret-value"};
// libcurl sends a cookie without a value as well.
const std::vector<std::string> kSent = {"empty=", "pref=dark", "sid=s3cret-value"};

class CookieTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server.Start();
        ScriptedReply login;
        login.body = "welcome";
        login.cookies = {"sid=s3cret-value; Path=/", "empty=; Path=/", "pref=dark; Path=/"};
        server.Script("/login", login);
        server.Script("/check", ScriptedReply());
        ScriptedReply jump;
        jump.status = 302;
        // The same double under another host name: a cookie of 127.0.0.1 is not for it.
        jump.location = "http://localhost:" + std::to_string(server.port()) + "/landing";
        server.Script("/jump", jump);
        server.Script("/landing", ScriptedReply());
    }

    ReturnCode get(const std::string& path) {
        std::stringstream response;
        return proxy.get(server.url(path), "", {}, response, QZClient::CallbackBase(), "");
    }
    std::string lastCookieHeaderOf(const std::string& path) {
        auto requests = server.requestsTo(path);
        return requests.empty() ? "<none>" : requests.back().header("Cookie");
    }

    transporttest::LogFile log;
    transporttest::LoopbackSettings settings;
    transporttest::HttpServiceDouble server;
    QZClient::CURLProxy proxy;
};

// get, sendData and syncML must send the same three cookies, though the login went through get
// alone.
TEST_F(CookieTest, ACookieGoesBackToItsHostOnEverySession) {
    ASSERT_EQ(get("/login"), kReturnCode_OK);
    ASSERT_EQ(get("/check"), kReturnCode_OK);
    EXPECT_EQ(Sorted(lastCookieHeaderOf("/check")), kSent);

    std::stringstream response;
    server.Script("/data", ScriptedReply());
    ASSERT_EQ(proxy.sendData(server.url("/data"), "", "x", "text/plain", response), kReturnCode_OK);
    EXPECT_EQ(Sorted(lastCookieHeaderOf("/data")), kSent);
    ASSERT_EQ(proxy.syncML(server.url("/check"), "", "x", response, QZClient::CallbackBase()),
              kReturnCode_OK);
    // The syncML call went to /check too, so the latest request there is now its own, not the
    // earlier get.
    EXPECT_EQ(Sorted(lastCookieHeaderOf("/check")), kSent);
}

TEST_F(CookieTest, NoCookieFollowsARedirectToAnotherHost) {
    ASSERT_EQ(get("/login"), kReturnCode_OK);
    ASSERT_EQ(get("/jump"), kReturnCode_OK);
    auto landing = server.requestsTo("/landing");
    ASSERT_EQ(landing.size(), 1u);
    EXPECT_EQ(landing[0].header("Host"), "localhost:" + std::to_string(server.port()));
    EXPECT_FALSE(landing[0].hasHeader("Cookie"));

    std::stringstream response;
    ASSERT_EQ(proxy.sendData(server.url("/jump"), "", "x", "text/plain", response), kReturnCode_OK);
    // Two, because the double still holds the landing of the get above; index 1 is the one
    // sendData caused.
    ASSERT_EQ(server.requestsTo("/landing").size(), 2u);
    EXPECT_FALSE(server.requestsTo("/landing")[1].hasHeader("Cookie"));
}

// Goes through one proxy in order: nothing set, three cookies from the server, cleared, then one
// set by hand. Each step relies on the state the one before left.
TEST_F(CookieTest, TheCookieOperations) {
    EXPECT_EQ(proxy.getCookie("", "sid"), "");
    ASSERT_EQ(get("/login"), kReturnCode_OK);
    EXPECT_EQ(proxy.getCookie("", "sid"), "s3cret-value");
    EXPECT_EQ(proxy.getCookie("", "pref"), "dark");
    EXPECT_EQ(proxy.getCookie("", "never-set"), "");
    // A cookie without a value has too few fields: it is neither listed nor found.
    EXPECT_EQ(proxy.getCookie("", "empty"), "");
    std::string all;
    EXPECT_EQ(proxy.gimmeCookies(all), 0);
    EXPECT_EQ(Sorted(all), kBoth);
    // The listing ends each pair with a semicolon, the last one too; Sorted makes no empty pair of
    // it.
    EXPECT_EQ(all.back(), ';');

    proxy.clearCookies();
    EXPECT_EQ(proxy.getCookie("", "sid"), "");
    // The text still holds the earlier listing, so the empty result below shows that the call
    // replaces it.
    EXPECT_EQ(proxy.gimmeCookies(all), 0);
    EXPECT_EQ(all, "");
    ASSERT_EQ(get("/check"), kReturnCode_OK);
    EXPECT_EQ(lastCookieHeaderOf("/check"), "");
    proxy.clearCookies();  // nothing to clear

    proxy.setCookie("manual", "v1");
    ASSERT_EQ(get("/check"), kReturnCode_OK);
    EXPECT_EQ(lastCookieHeaderOf("/check"), "manual=v1");
    // Setting the same name again replaces the value; a second cookie beside the first would show
    // up as two pairs.
    proxy.setCookie("manual", "v2");
    ASSERT_EQ(get("/check"), kReturnCode_OK);
    EXPECT_EQ(lastCookieHeaderOf("/check"), "manual=v2");
}

// Covers both directions, the Set-Cookie lines of the login and the requests that send the cookies
// back.
TEST_F(CookieTest, NoLogLineHoldsACookieValue) {
    ASSERT_EQ(get("/login"), kReturnCode_OK);
    ASSERT_EQ(get("/check"), kReturnCode_OK);
    std::stringstream response;
    ASSERT_EQ(proxy.sendData(server.url("/check"), "", "x", "text/plain", response),
              kReturnCode_OK);
    std::string text = log.text();
    // The name and attributes stay readable and the value alone is masked. This also proves that
    // headers were logged, without which the two absence checks below would pass on an empty log.
    EXPECT_NE(text.find("HTTP Header: Set-Cookie: sid=***; Path=/"), std::string::npos);
    EXPECT_EQ(text.find("s3cret-value"), std::string::npos);
    EXPECT_EQ(text.find("dark"), std::string::npos);
}

}  // namespace
