// The libcurl transport against the loopback service double: results by status, libcurl
// failures, the request as it arrives, redirects and the reply cap.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "CURLProxy.h"
#include "CloudSchema.h"
#include "HttpServiceDouble.h"
#include "TestSupport.h"
#include "TransportTestSupport.h"
#include "envelope/envelope.pb.h"

namespace {

using QZClient::CallbackBase;
using transporttest::HttpServiceDouble;
using transporttest::ScriptedReply;

// A scripted server answers on loopback and one proxy object per test sends to it, so each test
// can check both ends: the return code and reply text on the client side, and the method, query,
// headers and body as they arrived. Replies are scripted by path before the call, and changed
// settings count only after they are applied. Return codes are often compared by base code, since
// the different calls map the same libcurl failure differently.
ScriptedReply Reply(int status, const std::string& body = std::string()) {
    ScriptedReply reply;
    reply.status = status;
    reply.body = body;
    return reply;
}

// One proxy serves all calls of a test, so connections, cookies and idle sessions carry over from
// one call to the next. It is declared after the settings and the server, and so is destroyed
// before them.
class CURLProxyTest : public ::testing::Test {
  protected:
    void SetUp() override { server.Start(); }

    // Each call gets a fresh stream, so the reply holds this call's text alone. It is copied on
    // failure too, because a failed post leaves its error text there.
    ReturnCode post(const std::string& path, std::string& reply,
                    const QZClient::ProxyParams& fields = {}, const std::string& body = "") {
        std::stringstream response;
        ReturnCode rc = proxy.post(server.url(path), "", fields, response, callback, body);
        reply = response.str();
        return rc;
    }
    // The parameters end up in the query string, and the body is always empty.
    ReturnCode get(const std::string& path, std::string& reply,
                   const QZClient::ProxyParams& params = {}) {
        std::stringstream response;
        ReturnCode rc = proxy.get(server.url(path), "", params, response, callback, "");
        reply = response.str();
        return rc;
    }

    transporttest::LogFile log;
    transporttest::LoopbackSettings settings;
    HttpServiceDouble server;
    QZClient::CURLProxy proxy;
    transporttest::RecordingCallback callback;
};

TEST_F(CURLProxyTest, ResultsFollowTheFinalStatus) {
    // An HTTP/1.0 status line must be understood as well as an HTTP/1.1 one.
    ScriptedReply http10 = Reply(404, "gone");
    http10.version = "HTTP/1.0";
    ScriptedReply redirect = Reply(302);
    redirect.location = "/final";
    server.Script("/final", Reply(200, "final body"));
    struct Case {
        ScriptedReply reply;
        QZReturnCode expected;
        std::string body;
    };
    // The status of the last reply decides, so a followed 302 counts as the 200 it leads to. A 302
    // without a location cannot be followed and is itself the result, body included. Error replies
    // still hand their body to the caller.
    const Case cases[] = {
        {Reply(200, "hello"), kReturnCode_OK, "hello"},
        {Reply(204), kReturnCode_OK, ""},
        {redirect, kReturnCode_OK, "final body"},
        {Reply(304), kReturnCode_HTTP3xxClientErrorException, ""},
        {Reply(302, "no location"), kReturnCode_HTTP3xxClientErrorException, "no location"},
        {Reply(404, "missing"), kReturnCode_HTTP4xxClientErrorException, "missing"},
        {http10, kReturnCode_HTTP4xxClientErrorException, "gone"},
        {Reply(500, "broken"), kReturnCode_HTTP5xxServerErrorException, "broken"},
        {Reply(600, "odd"), kReturnCode_HTTP6xxServerErrorException, "odd"},
    };
    for (const Case& c : cases) {
        // Scripting the path again replaces the former reply, so each case meets only its own.
        server.Script("/status", c.reply);
        std::string reply;
        EXPECT_EQ(post("/status", reply).GetBaseCode(), c.expected) << c.reply.status;
        EXPECT_EQ(reply, c.body);
        EXPECT_EQ(get("/status", reply).GetBaseCode(), c.expected) << c.reply.status;
        EXPECT_EQ(reply, c.body);
    }
    std::string text = log.text();
    // The cURLcode is 0 because the transfer itself succeeded; only the HTTP status makes it a
    // failure. The log line carries the body of the reply.
    EXPECT_NE(text.find("CURLProxy::post failed; HTTP Status: 500; cURLcode: 0 (" +
                        server.url("/status") + " - ) Response: broken"),
              std::string::npos);
    EXPECT_NE(text.find("CURLProxy::get failed; HTTP Status: 404; cURLcode: 0"), std::string::npos);
}

// The same refused connection gives two different codes, one for post and one for get, and this
// test fixes both.
TEST_F(CURLProxyTest, ARefusedPortIsAConnectionFailureForPostAndAServerErrorForGet) {
    std::string base = "http://127.0.0.1:" + std::to_string(transporttest::UnusedTcpPort());
    std::stringstream response;
    EXPECT_EQ(proxy.post(base + "/x", "", {}, response, callback, "").GetBaseCode(),
              kReturnCode_ConnectionException);
    EXPECT_EQ(proxy.get(base + "/x", "", {}, response, callback, "").GetBaseCode(),
              kWebserviceError_SERVER_ERROR);
}

TEST_F(CURLProxyTest, APostPastTheTimeOutFailsWithLibcurlsText) {
    settings.values.transferTimeoutSeconds = 1;
    settings.apply();
    // The reply comes far later than the time-out, so a loaded machine's slowness cannot be
    // taken for a time-out that was not applied (the double's wait ends with the test).
    ScriptedReply slow = Reply(200, "late");
    slow.delayMs = 60000;
    server.Script("/slow", slow);
    auto started = std::chrono::steady_clock::now();
    std::string reply;
    EXPECT_EQ(post("/slow", reply).GetBaseCode(), kReturnCode_GenericErrorException);
    // Well below the loopback settings' own 30 s, so those cannot pass for the 1 s asked.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
    // When the transfer fails, the reply carries libcurl's own error text instead of a body.
    EXPECT_NE(reply.find("timed out"), std::string::npos) << reply;
}

// A finished transfer counts as success here whatever the status, so a 500 returns OK. Callers
// that care have to use the variant with the status output.
TEST_F(CURLProxyTest, SendDataIgnoresTheStatusButReportsIt) {
    server.Script("/data", Reply(500, "refused"));
    std::stringstream response;
    EXPECT_EQ(proxy.sendData(server.url("/data"), "h", "{\"a\":1}", "text/plain", response),
              kReturnCode_OK);
    EXPECT_EQ(response.str(), "refused");
    long status = 0;
    EXPECT_EQ(
        proxy.sendDataWithStatus(server.url("/data"), "h", "x", "text/plain", response, status),
        kReturnCode_OK);
    EXPECT_EQ(status, 500);
    auto requests = server.requestsTo("/data");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].body, "{\"a\":1}");
    EXPECT_EQ(requests[0].header("Content-Type"), "text/plain");
}

TEST_F(CURLProxyTest, AnEnvelopeAndItsFieldsArriveAndItsReplyIsRead) {
    envelope::EnvelopeResponseV1 answer;
    // The length 11 covers five letters, a zero byte and five more letters. Zero bytes in both
    // directions show that no step treats the data as a C string.
    answer.set_payload(std::string("reply\0bytes", 11));
    server.ScriptCommand("GetUTCTime", answer);
    envelope::EnvelopeRequestV1 request;
    request.set_command("GetUTCTime");
    request.set_version(1);
    request.set_payload(std::string("\x01\x00\x02", 3));
    request.set_deviceversion("1.8.0");
    // The partial form serializes without insisting that required fields are set.
    std::string body = request.SerializePartialAsString();

    std::string reply;
    EXPECT_EQ(
        post("/qzcloud/serviceD?version=1", reply,
             {{"Qz-Swversion", "2.1 beta"}, {"Qz-Model", "MACZPM"}, {"Qz-Command", "GetUTCTime"}},
             body),
        kReturnCode_OK);
    envelope::EnvelopeResponseV1 parsed;
    ASSERT_TRUE(QZSchema::ParseCloudMessage(reply, &parsed));
    EXPECT_EQ(parsed.payload(), std::string("reply\0bytes", 11));

    auto received = server.requestsTo(HttpServiceDouble::kEnvelopePath);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].body, body);
    // As the body is taken by the envelope, the fields move to the query and join the version
    // already in the URL. The double shows them decoded, so the space in "2.1 beta" has survived
    // the escaping.
    EXPECT_EQ(received[0].queryFields,
              (std::map<std::string, std::string>{{"version", "1"},
                                                  {"Qz-Swversion", "2.1 beta"},
                                                  {"Qz-Model", "MACZPM"},
                                                  {"Qz-Command", "GetUTCTime"}}));
    // The double has also parsed the body as an envelope, which confirms that the payload arrived
    // whole.
    ASSERT_EQ(server.envelopes().size(), 1u);
    EXPECT_EQ(server.envelopes()[0].payload(), request.payload());

    // The log shows the URL without the fields.
    std::string text = log.text();
    EXPECT_NE(text.find("HttpPostRequest(" + server.url("/qzcloud/serviceD?version=1") + ")"),
              std::string::npos);
    EXPECT_EQ(text.find("Qz-Command="), std::string::npos);
}

TEST_F(CURLProxyTest, UserAgentAndRefererAreSentAsSet) {
    // The carriage return and the line feed each become a space, hence the two spaces in the
    // expected header. Sent raw, they would end the User-Agent line and start a header of their
    // own.
    proxy.setUserAgent("partner", "Desk\r\nX-Injected: 1", "2.0", "source");
    server.Script("/s", Reply(200));
    std::string reply;
    EXPECT_EQ(get("/s", reply), kReturnCode_OK);
    EXPECT_EQ(post("/s", reply), kReturnCode_OK);
    for (const auto& request : server.requestsTo("/s")) {
        EXPECT_EQ(request.header("User-Agent"),
                  "QZ ClientAPI CPP/1.0.1.554 (partner;Desk  X-Injected: 1;2.0;source)");
        EXPECT_FALSE(request.hasHeader("X-Injected"));
        EXPECT_EQ(request.header("Referer"), settings.values.referer);
    }
}

// Post, get and post run on one session, so options left from one call would show in the next: a
// get that kept the post's settings would arrive with the wrong method or with a body.
TEST_F(CURLProxyTest, ThePersistentSessionKeepsItsConnectionAndResetsTheMethod) {
    server.Script("/s", Reply(200, "ok"));
    std::string reply;
    // Without a body the fields themselves form the body, as a form.
    ASSERT_EQ(post("/s", reply, {{"a", "1"}}), kReturnCode_OK);
    ASSERT_EQ(get("/s", reply, {{"q", "x y"}}), kReturnCode_OK);
    std::string large(3 << 20, 'b');
    // The marks lie 4093 bytes apart, so they shift against blocks of 4096, and each holds the low
    // byte of its offset: offset 4093 gets 0xFD, 8186 gets 0xFA. A lost or swapped block therefore
    // changes the content.
    for (size_t i = 0; i < large.size(); i += 4093) {
        large[i] = static_cast<char>(i);
    }
    ASSERT_EQ(post("/s", reply, {{"f", "v"}}, large), kReturnCode_OK);
    auto requests = server.requestsTo("/s");
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].formFields, (std::map<std::string, std::string>{{"a", "1"}}));
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].body, "");
    EXPECT_EQ(requests[1].query, "q=x%20y");
    EXPECT_EQ(requests[2].method, "POST");
    // With a body present the fields go into the query instead.
    EXPECT_EQ(requests[2].query, "f=v");
    // A plain truth check keeps a mismatch from printing two strings of 3 MiB.
    EXPECT_TRUE(requests[2].body == large);
    // An equal connection number means that the get reused the post's connection.
    EXPECT_EQ(requests[0].connection, requests[1].connection);
}

TEST_F(CURLProxyTest, TheContentTypeReachesTheCallback) {
    ScriptedReply typed = Reply(200, "<p/>");
    typed.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    // This header shares the beginning "Content-" with the wanted one, so a loose match on the
    // name would report it too.
    typed.headers.emplace_back("Content-Location", "/elsewhere");
    server.Script("/typed", typed);
    std::string reply;
    EXPECT_EQ(get("/typed", reply), kReturnCode_OK);
    // Exactly one report is expected, with the parameters of the type kept.
    EXPECT_EQ(callback.headers(),
              (std::vector<std::pair<int, std::string>>{{1, "text/html; charset=utf-8"}}));
}

TEST_F(CURLProxyTest, AStopAnswerEndsThePost) {
    // The whole reply takes 64 s to dribble in; a stop at the first report ends it long before,
    // however slow the machine.
    ScriptedReply slow = Reply(200, std::string(1 << 16, 'x'));
    // 65536 bytes in pieces of 1024 make 64 pieces, one each second.
    slow.dribbleBytes = 1024;
    slow.dribbleMs = 1000;
    server.Script("/slow", slow);
    callback.stopAtReport = 1;
    std::string reply;
    auto started = std::chrono::steady_clock::now();
    // The stop shows up as a generic failure, although the service had answered with a 200.
    EXPECT_EQ(post("/slow", reply).GetBaseCode(), kReturnCode_GenericErrorException);
    // Well below the loopback settings' 30 s transfer limit, which would also end the post.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
}

TEST_F(CURLProxyTest, ARedirectLoopStopsAfterTwentyHops) {
    ScriptedReply loop = Reply(302);
    loop.location = "/loop";
    server.Script("/loop", loop);
    std::string reply;
    EXPECT_EQ(get("/loop", reply).GetBaseCode(), kWebserviceError_SERVER_ERROR);
    // The first request plus twenty followed redirects make 21.
    EXPECT_EQ(server.requestsTo("/loop").size(), 21u);
    // The last status line seen, a 302, decides the post's result.
    EXPECT_EQ(post("/loop", reply).GetBaseCode(), kReturnCode_HTTP3xxClientErrorException);
    // The double keeps counting over both calls, so the post adds another 21.
    EXPECT_EQ(server.requestsTo("/loop").size(), 42u);
}

// A redirect must not turn a web request into a read of a local file, so the content may appear in
// neither reply.
TEST_F(CURLProxyTest, ARedirectToAFileIsRefused) {
    std::string secret = qztest::MakeTempDir("secret") + "/secret.txt";
    qztest::WriteFile(secret, "local secret");
    ScriptedReply toFile = Reply(302);
    toFile.location = "file://" + secret;
    server.Script("/tofile", toFile);
    std::string reply;
    // The post reports the 302 it received last, while sendData, which ignores the status, reports
    // the failed transfer.
    EXPECT_EQ(post("/tofile", reply).GetBaseCode(), kReturnCode_HTTP3xxClientErrorException);
    EXPECT_EQ(reply.find("local secret"), std::string::npos);
    std::stringstream response;
    EXPECT_EQ(proxy.sendData(server.url("/tofile"), "", "x", "text/plain", response).GetBaseCode(),
              kReturnCode_GenericErrorException);
    EXPECT_EQ(response.str().find("local secret"), std::string::npos);
}

// Two calls are compared: the lookup asks once and returns where the redirect points, while
// resolveUrl follows the whole chain and returns the final address.
TEST_F(CURLProxyTest, RedirectLookupAndResolution) {
    ScriptedReply bare302 = Reply(302);
    ScriptedReply see303 = Reply(303);
    see303.location = "/elsewhere";
    ScriptedReply moved = Reply(301);
    moved.location = server.url("/hop2");
    ScriptedReply found = Reply(302);
    found.location = server.url("/end");
    server.Script("/bare302", bare302);
    server.Script("/see303", see303);
    server.Script("/hop1", moved);
    server.Script("/hop2", found);
    server.Script("/end", Reply(200, "end"));

    // The old text shows that the output is overwritten even when there is no location to report.
    std::string location = "stale";
    EXPECT_EQ(proxy.hitUrlAndGetRedirectLocation(server.url("/bare302"), location), kReturnCode_OK);
    EXPECT_EQ(location, "");
    // For the lookup a 303 is a failure, unlike 301 and 302, and the output is then the address
    // that was asked, not the target.
    EXPECT_EQ(proxy.hitUrlAndGetRedirectLocation(server.url("/see303"), location),
              kReturnCode_HTTP3xxClientErrorException);
    EXPECT_EQ(location, server.url("/see303"));
    EXPECT_EQ(proxy.hitUrlAndGetRedirectLocation(server.url("/hop1"), location), kReturnCode_OK);
    EXPECT_EQ(location, server.url("/hop2"));
    EXPECT_EQ(server.requestsTo("/hop2").size(), 0u);  // the lookup does not follow

    std::string resolved;
    // Goes from /hop1 over /hop2 to /end and returns the last address.
    EXPECT_EQ(proxy.resolveUrl(server.url("/hop1"), resolved), kReturnCode_OK);
    EXPECT_EQ(resolved, server.url("/end"));
    // A redirect that names no target succeeds with an empty result, just as in the lookup.
    EXPECT_EQ(proxy.resolveUrl(server.url("/bare302"), resolved), kReturnCode_OK);
    EXPECT_EQ(resolved, "");

    std::string refused = "http://127.0.0.1:" + std::to_string(transporttest::UnusedTcpPort());
    EXPECT_EQ(proxy.hitUrlAndGetRedirectLocation(refused, location),
              kReturnCode_ConnectionException);
    // After a failed connection the output is again the address that was asked.
    EXPECT_EQ(location, refused);
}

TEST_F(CURLProxyTest, AReplyBeyondTheCapFails) {
    settings.values.replyCapBytes = 1 << 20;
    settings.apply();
    // The cap is inclusive: 1048576 bytes pass, and one byte more fails the transfer.
    server.Script("/fits", Reply(200, std::string(1 << 20, 'f')));
    server.Script("/big", Reply(200, std::string((1 << 20) + 1, 'b')));
    std::string reply;
    EXPECT_EQ(get("/fits", reply), kReturnCode_OK);
    EXPECT_EQ(reply.size(), 1u << 20);
    EXPECT_EQ(get("/big", reply).GetBaseCode(), kReturnCode_GenericErrorException);
    // The part received before the cap was reached must not be handed out as if it were a reply.
    EXPECT_EQ(reply.find("bbbb"), std::string::npos);
    EXPECT_EQ(post("/big", reply).GetBaseCode(), kReturnCode_GenericErrorException);
    // The post puts the reason into the reply, so the caller can tell the cap from other generic
    // failures.
    EXPECT_NE(reply.find("limit"), std::string::npos) << reply;
}

TEST_F(CURLProxyTest, SyncMLSendsItsTwoHeaders) {
    server.Script("/syncml", Reply(200, "<SyncML/>"));
    std::stringstream response;
    EXPECT_EQ(proxy.syncML(server.url("/syncml"), "", "<SyncML>body</SyncML>", response, callback),
              kReturnCode_OK);
    EXPECT_EQ(response.str(), "<SyncML/>");
    auto requests = server.requestsTo("/syncml");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Content-Type"), "application/vnd.syncml+xml");
    // Keep-Alive is asked for explicitly, although HTTP/1.1 keeps connections open by default.
    EXPECT_EQ(requests[0].header("Connection"), "Keep-Alive");
    EXPECT_EQ(requests[0].body, "<SyncML>body</SyncML>");

    // The second call reuses the path with an empty 503, whose status must reach both the result
    // and the log.
    server.Script("/syncml", Reply(503));
    EXPECT_EQ(proxy.syncML(server.url("/syncml"), "", "x", response, callback),
              kReturnCode_HTTP5xxServerErrorException);
    EXPECT_TRUE(
        log.contains("Category:CLIENTAPI, Action:CURLProxy::syncML, Message:HTTP Status: "
                     "503; cURLcode: 0"));
}

// Posts of different calls do not wait for each other's replies: each is held by the service
// until the other has arrived, so they finish only when both are under way at once. Cookies
// stay one set across the sessions the calls took. (Before, every post of the process went
// through one lock and one session: the second arrived only after the first was answered.)
TEST_F(CURLProxyTest, TwoSlowPostsRunAtOnce) {
    std::mutex lock;
    std::condition_variable changed;
    std::set<std::string> arrived;
    // Runs in the double once for each request. Waiting on the condition gives up the lock, so the
    // handler of the other request can get in and add its path; the limit of 60 s turns a missing
    // partner into the answer "alone" instead of a hang.
    auto meet = [&](const transporttest::RecordedRequest& request) {
        std::unique_lock<std::mutex> hold(lock);
        arrived.insert(request.path);
        changed.notify_all();
        bool both =
            changed.wait_for(hold, std::chrono::seconds(60), [&] { return arrived.size() == 2; });
        ScriptedReply reply = Reply(200, both ? "together" : "alone");
        // The cookie is named after the path, so /a sets "a=set" and /b sets "b=set", and each
        // call brings home a different one.
        reply.cookies = {request.path.substr(1) + "=set; Path=/"};
        return reply;
    };
    server.Handle("/a", meet);
    server.Handle("/b", meet);
    std::string first, second;
    // One post needs a thread of its own, since both calls block until they are answered.
    std::thread other([&] { EXPECT_EQ(post("/b", second), kReturnCode_OK); });
    EXPECT_EQ(post("/a", first), kReturnCode_OK);
    other.join();
    EXPECT_EQ(first, "together");
    EXPECT_EQ(second, "together");
    // The calls overlapped, so each needed its own session.
    EXPECT_EQ(proxy.persistentSessions(), 2u);
    std::string cookies;
    EXPECT_EQ(proxy.gimmeCookies(cookies), 0);
    // Each cookie came in through a different session, yet one query returns both.
    EXPECT_NE(cookies.find("a=set;"), std::string::npos) << cookies;
    EXPECT_NE(cookies.find("b=set;"), std::string::npos) << cookies;
    // One after the other, a call takes the idle session again.
    EXPECT_EQ(get("/a", first), kReturnCode_OK);
    EXPECT_EQ(proxy.persistentSessions(), 2u);
}

}  // namespace
