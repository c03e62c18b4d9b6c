// The service's time and short links through the envelope.
#include <gtest/gtest.h>

#include "ClientTestSupport.h"
#include "accounts/Account.pb.h"
#include "community/QZTinyUrl.pb.h"
#include "envelope/envelope.pb.h"

namespace {

using transporttest::HttpServiceDouble;

// Sets only the payload; the other envelope fields keep their defaults.
envelope::EnvelopeResponseV1 WithPayload(const std::string& payload) {
    envelope::EnvelopeResponseV1 reply;
    reply.set_payload(payload);
    return reply;
}

// A field number the reply messages do not define (99, a string).
const std::string kUnknownFieldOnly = std::string("\x9a\x06\x03xyz", 6);

// Starts the client before each test body. The base SetUp has to run first, and a test scripts its
// replies before the call that is to receive them.
class ServerCallsTest : public transporttest::ClientFixture {
  protected:
    void SetUp() override {
        ClientFixture::SetUp();
        Start();
    }
};

TEST_F(ServerCallsTest, TheServiceTimeArrives) {
    account::GetUTCTimeResponseV1 answer;
    answer.set_lngutctime(1700000000123LL);
    answer.set_strutctime("2023-11-14T22:13:20Z");
    // The partial form of serialising skips the check for required fields, so a test may fill in
    // just the fields it is about.
    server.ScriptCommand("GetUTCTime", WithPayload(answer.SerializePartialAsString()));
    // The outputs start with values other than the expected ones, so a call that leaves them
    // untouched is noticed.
    unsigned long long time = 0;
    std::string text = "old";
    EXPECT_EQ(client().GetUTCTime(time, text), kReturnCode_OK);
    EXPECT_EQ(time, 1700000000123ULL);
    EXPECT_EQ(text, "2023-11-14T22:13:20Z");
    auto sent = server.envelopes();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].command(), "GetUTCTime");
    EXPECT_EQ(sent[0].version(), 1);
    // The request has no fields to send, so its payload is empty, yet the envelope must still
    // carry the payload field as set.
    EXPECT_TRUE(sent[0].has_payload());
    EXPECT_EQ(sent[0].payload(), "");
}

TEST_F(ServerCallsTest, ANegativeTimeArrivesAsTheSameBits) {
    account::GetUTCTimeResponseV1 answer;
    // The output is unsigned, so -5 arrives as 2^64 - 5, which is 0xFFFFFFFFFFFFFFFB. The text
    // field is left unset here and must replace the old text with an empty one.
    answer.set_lngutctime(-5);
    server.ScriptCommand("GetUTCTime", WithPayload(answer.SerializePartialAsString()));
    unsigned long long time = 0;
    std::string text = "old";
    EXPECT_EQ(client().GetUTCTime(time, text), kReturnCode_OK);
    EXPECT_EQ(time, 0xFFFFFFFFFFFFFFFBULL);
    EXPECT_EQ(text, "");
}

TEST_F(ServerCallsTest, MissingFieldsGiveDefaults) {
    // The payload has to be non-empty to count as an answer; with no known field in it, the call
    // succeeds and the outputs are overwritten with defaults. An empty payload takes the other
    // path, tested next.
    server.ScriptCommand("GetUTCTime", WithPayload(kUnknownFieldOnly));
    server.ScriptCommand("CreateQZTinyUrl", WithPayload(kUnknownFieldOnly));
    unsigned long long time = 7;
    std::string text = "old";
    EXPECT_EQ(client().GetUTCTime(time, text), kReturnCode_OK);
    EXPECT_EQ(time, 0u);
    EXPECT_EQ(text, "");
    std::string tiny = "old";
    EXPECT_EQ(client().CreateQZTinyURL("https://example.invalid/long", tiny), kReturnCode_OK);
    EXPECT_EQ(tiny, "");
}

TEST_F(ServerCallsTest, AnEmptyPayloadKeepsTheOutputs) {
    unsigned long long time = 7;
    std::string text = "old";
    // No reply is scripted, so this rests on what the server double answers by itself. Both calls
    // report the same code but differ in the line: the time call gives a positive source line, the
    // short link call gives -1.
    ReturnCode rc = client().GetUTCTime(time, text);
    EXPECT_EQ(rc, kReturnCode_NotFoundException);
    EXPECT_GT(rc.GetLine(), 0);
    EXPECT_EQ(time, 7u);
    EXPECT_EQ(text, "old");
    std::string tiny = "old";
    rc = client().CreateQZTinyURL("https://example.invalid/long", tiny);
    EXPECT_EQ(rc, kReturnCode_NotFoundException);
    EXPECT_EQ(rc.GetLine(), -1);
    EXPECT_EQ(tiny, "old");
    std::string log = ClientLog();
    // Both texts are matched as the client logs them, so a change of wording there fails this
    // test.
    EXPECT_NE(log.find("Didn't receive anything from the server!"), std::string::npos);
    EXPECT_NE(log.find("Failed to recieve a response from CreateQZTinyUrl"), std::string::npos);
}

TEST_F(ServerCallsTest, AShortLinkArrivesAndAnEmptyLinkSendsNothing) {
    std::string tiny = "old";
    ReturnCode rc = client().CreateQZTinyURL("", tiny);
    EXPECT_EQ(rc, kReturnCode_IllegalArgumentException);
    EXPECT_EQ(rc.GetLine(), -1);
    EXPECT_EQ(tiny, "old");
    // The empty link is refused before anything is sent. The single envelope expected further down
    // therefore belongs to the second call alone.
    EXPECT_TRUE(server.requests().empty());

    community::CreateQZTinyUrlResponseV1 answer;
    answer.set_tinyurl("https://q.invalid/x1");
    server.ScriptCommand("CreateQZTinyUrl", WithPayload(answer.SerializePartialAsString()));
    // The space and the question mark must reach the request unescaped, since the link travels as
    // a message field and not as part of an address.
    EXPECT_EQ(client().CreateQZTinyURL("https://example.invalid/a long link?x=1", tiny),
              kReturnCode_OK);
    EXPECT_EQ(tiny, "https://q.invalid/x1");
    auto sent = server.envelopes();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].command(), "CreateQZTinyUrl");
    community::CreateQZTinyUrlRequestV1 request;
    ASSERT_TRUE(request.ParsePartialFromString(sent[0].payload()));
    EXPECT_EQ(request.link(), "https://example.invalid/a long link?x=1");
}

TEST_F(ServerCallsTest, AFailedExchangeKeepsTheOutputs) {
    transporttest::ScriptedReply broken;
    // A status in the 500 range must surface as the 5xx code, with the time left as it was before
    // the call.
    broken.status = 503;
    server.ScriptCommandRaw("GetUTCTime", broken);
    unsigned long long time = 7;
    std::string text = "old";
    EXPECT_EQ(client().GetUTCTime(time, text), kReturnCode_HTTP5xxServerErrorException);
    EXPECT_EQ(time, 7u);
    EXPECT_NE(ClientLog().find("Failed to send GetUTCTime to the server."), std::string::npos);
}

// Without a transport installed (no start-up in this process) nothing is sent.
TEST(EnvelopeWithoutTransport, AnswersNotRegistered) {
    // The proxy belongs to the whole process, so a fixture test that ran earlier may have
    // installed one. The test then skips, as the condition it needs can no longer be had.
    if (QZClient::ProxyFactory::GetInstance()->getDefaultProxy()) {
        GTEST_SKIP() << "the transport of this process is installed";
    }
    transporttest::StoreSession store;
    // A call refused for want of a transport must leave the response buffer alone, which this
    // starting value shows.
    std::string response = "kept";
    EXPECT_EQ(QZClient::Client::GetClient().SendToCloud("Ping", 1, "x", response, false, false,
                                                        QZClient::CallbackBase()),
              kReturnCode_NotRegisteredException);
    EXPECT_EQ(response, "kept");
}

}  // namespace
