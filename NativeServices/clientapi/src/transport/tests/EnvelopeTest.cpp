// The request envelope against the service double: credentials, fields, environments,
// service errors, the one re-authentication, notifications, pages that are no envelope, and
// what the log may show.
#include <gtest/gtest.h>

#include <algorithm>

#include "ClientTestSupport.h"
#include "StandIns.h"
#include "accounts/Account.pb.h"
#include "envelope/envelope.pb.h"

namespace {

using transporttest::HttpServiceDouble;
using transporttest::ScriptedReply;

// Sets neither error field, so the client is expected to report success and hand the payload to
// the caller.
envelope::EnvelopeResponseV1 WithPayload(const std::string& payload) {
    envelope::EnvelopeResponseV1 reply;
    reply.set_payload(payload);
    return reply;
}

// The envelope has two separate error fields, and the framework flag picks which one carries the
// code. The choice matters: the expired-token code AD1002 is expected to start a re-authentication
// when it stands alone in the framework field. The pointer refers to a message inside reply, so
// filling it fills the envelope itself.
envelope::EnvelopeResponseV1 WithError(const std::string& code, bool framework,
                                       const std::string& text = "service says no") {
    envelope::EnvelopeResponseV1 reply;
    commons::Error* error = framework ? reply.mutable_frameworkerror() : reply.mutable_error();
    error->set_errorcode(code);
    error->set_errortext(text);
    return reply;
}

long Count(const std::vector<std::string>& commands, const std::string& command) {
    return std::count(commands.begin(), commands.end(), command);
}

// Builds the answer to a re-registration as two layers: the registration message is serialized and
// becomes the payload of an ordinary envelope. The partial form of serialization skips the check
// for required fields, so only the two fields the tests look at need filling. Account id 4242
// differs from the 100 the tests sign in with, which shows whether the client took over the id as
// well as the token.
envelope::EnvelopeResponseV1 Registered(const std::string& token) {
    account::RegisterAccountDeviceResponseV1 answer;
    answer.mutable_accounttoken()->set_token(token);
    answer.mutable_account()->set_accountid(4242);
    return WithPayload(answer.SerializePartialAsString());
}

// Runs each test with a started client whose cloud requests go to the fixture's service double. A
// test scripts replies on the double, sends through the client, then checks the result, the
// recorded traffic and the client's log.
class EnvelopeTest : public transporttest::ClientFixture {
  protected:
    void SetUp() override {
        ClientFixture::SetUp();
        Start();
    }
    // Returns the client's result and leaves the reply payload in response. Several tests preset
    // response to "kept", so that a failing call which still writes to it is noticed.
    ReturnCode Send(const std::string& command, std::string& response,
                    const std::string& payload = "request-bytes", bool quiet = false) {
        return client().SendToCloud(command, 1, payload, response, quiet, false,
                                    QZClient::CallbackBase());
    }
    // Stores the two credential pairs under the client's own keys. An empty string stands for a
    // missing half, and all four are written each time so that nothing remains from an earlier
    // case.
    void SignIn(const std::string& accountId, const std::string& accountToken,
                const std::string& deviceId, const std::string& deviceToken) {
        SetKey("cloudAccountId", accountId);
        SetKey("accountAuthToken", accountToken);
        SetKey("deviceId", deviceId);
        SetKey("deviceAuthToken", deviceToken);
    }
};

// Each credential is expected in the request only when both halves of its pair are stored, and the
// two pairs are independent of each other.
TEST_F(EnvelopeTest, CredentialsAndTheDeviceVersion) {
    struct Case {
        const char* name;
        std::string accountId, accountToken, deviceId, deviceToken, appVersion;
        bool account, device;
        long long accountNumber;
        std::string deviceVersion;
    };
    // The account number is read from the leading digits: "9001x" gives 9001, and "abc" gives 0
    // but is still sent with its token. With no stored application version the request is expected
    // to carry 1.8.0. The last row has an account id without a token and a device token without an
    // id, so no credentials at all may appear.
    const Case cases[] = {
        {"none", "", "", "", "", "2.5.0", false, false, 0, "2.5.0"},
        {"no version", "", "", "", "", "", false, false, 0, "1.8.0"},
        {"device only", "", "", "77", "dtok", "2.5.0", false, true, 0, "2.5.0"},
        {"account only", "123", "atok", "", "", "2.5.0", true, false, 123, "2.5.0"},
        {"both", "9001x", "atok", "77", "dtok", "2.5.0", true, true, 9001, "2.5.0"},
        {"digits only count", "abc", "atok", "", "", "2.5.0", true, false, 0, "2.5.0"},
        {"half pairs", "123", "", "", "dtok", "2.5.0", false, false, 0, "2.5.0"},
    };
    for (const Case& c : cases) {
        SignIn(c.accountId, c.accountToken, c.deviceId, c.deviceToken);
        SetKey("appVersion", c.appVersion);
        // Drops the previous case's envelope, so that exactly one is left and sent[0] belongs to
        // this case.
        server.ClearRecords();
        std::string response;
        // No reply is scripted for Ping here; the double then answers with an empty envelope,
        // which counts as success.
        ASSERT_EQ(Send("Ping", response), kReturnCode_OK) << c.name;
        auto sent = server.envelopes();
        ASSERT_EQ(sent.size(), 1u) << c.name;
        const envelope::EnvelopeRequestV1& request = sent[0];
        EXPECT_EQ(request.command(), "Ping");
        EXPECT_EQ(request.version(), 1);
        EXPECT_EQ(request.payload(), "request-bytes");
        EXPECT_EQ(request.deviceversion(), c.deviceVersion) << c.name;
        EXPECT_FALSE(request.has_messageid());
        // The outer message must be absent too when neither pair is complete, not merely present
        // and empty.
        EXPECT_EQ(request.has_auth(), c.account || c.device) << c.name;
        EXPECT_EQ(request.auth().has_accountcheck(), c.account) << c.name;
        EXPECT_EQ(request.auth().has_devicecheck(), c.device) << c.name;
        if (c.account) {
            EXPECT_EQ(request.auth().accountcheck().accountid(), c.accountNumber) << c.name;
            EXPECT_EQ(request.auth().accountcheck().token(), c.accountToken);
        }
        if (c.device) {
            EXPECT_EQ(request.auth().devicecheck().deviceid(), c.deviceId);
            EXPECT_EQ(request.auth().devicecheck().token(), c.deviceToken);
        }
    }
}

// The three Qz- fields travel in the query string beside the version that is already part of the
// service address, so a server can see the command without parsing the body.
TEST_F(EnvelopeTest, TheThreeFieldsGoWithTheEnvelope) {
    server.ScriptCommand("Ping", WithPayload("pong"));
    std::string response;
    ASSERT_EQ(Send("Ping", response), kReturnCode_OK);
    EXPECT_EQ(response, "pong");
    auto requests = server.requestsTo(HttpServiceDouble::kEnvelopePath);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    // Comparing the whole map makes an additional or missing field fail the test, not just a wrong
    // value.
    EXPECT_EQ(requests[0].queryFields,
              (std::map<std::string, std::string>{{"version", "1"},
                                                  {"Qz-Swversion", "2.5.0"},
                                                  {"Qz-Model", "MACZPM"},
                                                  {"Qz-Command", "Ping"}}));
}

TEST_F(EnvelopeTest, AnEnvironmentOutsideTheTableFails) {
    // The fixture has already started a client, and the environment is changed in the start
    // parameters, so the client is stopped and started again for each value.
    Stop();
    // One value above the table and one below it.
    for (int environment : {8, -1}) {
        params.serviceEnvironment = environment;
        Start();
        std::string response = "kept";
        ReturnCode rc = Send("Ping", response);
        EXPECT_TRUE(rc.failed()) << environment;
        EXPECT_EQ(response, "kept");
        EXPECT_NE(ClientLog().find("can't perform http get"), std::string::npos);
        Stop();
    }
    // The failure has to come before any connection is made: neither of the two attempts may reach
    // the double.
    EXPECT_TRUE(server.requests().empty());
    // The default environment is the second sandbox.
    params.serviceEnvironment = QZClient::SERVER_DEFAULT;
    Start();
    std::string response;
    EXPECT_EQ(Send("Ping", response), kReturnCode_OK);
    EXPECT_EQ(server.envelopes().size(), 1u);
    EXPECT_EQ(QZClient::Client::ServiceUrl(0), QZClient::Client::ServiceUrl(6));
    EXPECT_EQ(QZClient::Client::ServiceUrl(6), server.url("/qzcloud/serviceD?version=1"));
}

// A known code turns into its own result, while an unknown one becomes the general server error
// with the original code kept in the ReturnCode. In no case may the caller's response be touched.
TEST_F(EnvelopeTest, ServiceErrorsBecomeResults) {
    std::string response = "kept";
    server.ScriptCommand("Ping", WithError("AD1142", false));
    EXPECT_EQ(Send("Ping", response), kReturnCode_IllegalArgumentException);
    server.ScriptCommand("Ping", WithError("XY0001", false));
    ReturnCode rc = Send("Ping", response);
    EXPECT_EQ(rc, kWebserviceError_SERVER_ERROR);
    EXPECT_EQ(rc.GetErrorCode(), "XY0001");
    EXPECT_EQ(response, "kept");
    // A framework error the client does not handle is never a success.
    server.ScriptCommand("Ping", WithError("AB0001", true));
    EXPECT_EQ(Send("Ping", response), kWebserviceError_SERVER_ERROR);
    // An error beside an expired token's framework error: no re-authentication.
    envelope::EnvelopeResponseV1 both = WithError("XY0002", false);
    // AD1002 in the framework field would by itself start a re-authentication. With an ordinary
    // error beside it, that error decides the result and no registration command may be sent.
    both.mutable_frameworkerror()->set_errorcode("AD1002");
    both.mutable_frameworkerror()->set_errortext("expired");
    server.ScriptCommand("Ping", both);
    EXPECT_EQ(Send("Ping", response), kWebserviceError_SERVER_ERROR);
    EXPECT_EQ(Count(server.commands(), "EndpointRegisterAccount"), 0);
    EXPECT_EQ(response, "kept");
    std::string text = ClientLog();
    EXPECT_NE(text.find("Qzcloud Error, EnvelopeResponseV1:"), std::string::npos);
    EXPECT_NE(text.find("Qzcloud Framework Error, EnvelopeResponseV1:"), std::string::npos);
}

// Follows the full renewal: the first Fetch is refused, the client registers again, stores the new
// token and repeats the original request. The caller sees only the final success.
TEST_F(EnvelopeTest, AnExpiredTokenIsRenewedOnceAndTheRequestSentAgain) {
    SignIn("100", "old-token", "77", "dtok");
    // The double removes the first reply once it is used and keeps the last one, so the first
    // Fetch gets the expired token and the second gets the payload.
    server.ScriptCommand("Fetch",
                         std::vector<envelope::EnvelopeResponseV1>{
                             WithError("AD1002", true, "token expired"), WithPayload("fetched")});
    server.ScriptCommand("EndpointRegisterAccount", Registered("fresh-token"));
    std::string response;
    EXPECT_EQ(Send("Fetch", response), kReturnCode_OK);
    EXPECT_EQ(response, "fetched");
    EXPECT_EQ(server.commands(),
              (std::vector<std::string>{"Fetch", "EndpointRegisterAccount", "Fetch"}));
    auto sent = server.envelopes();
    // The envelopes are in order of arrival: index 0 is the refused request, 1 the registration
    // and 2 the resend. The resend must be built anew with the fresh token and the account id 4242
    // instead of repeating the old credentials.
    EXPECT_EQ(sent[0].auth().accountcheck().token(), "old-token");
    EXPECT_EQ(sent[2].auth().accountcheck().token(), "fresh-token");
    EXPECT_EQ(sent[2].auth().accountcheck().accountid(), 4242);
    EXPECT_EQ(Key("accountAuthToken"), "fresh-token");
    std::string text = ClientLog();
    EXPECT_NE(text.find("account auth token expired, attempting to re-auth"), std::string::npos);
    EXPECT_NE(text.find("re-auth attempt successful, resending original message"),
              std::string::npos);
    // The re-registration and the resend are quiet: one request text only, the first.
    size_t first = text.find("EnvelopeRequestV1:");
    // This has to stop the test. With first at npos, first + 1 wraps round to 0 and the next
    // search would also find nothing, so a log without any request text would pass.
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(text.find("EnvelopeRequestV1:", first + 1), std::string::npos);
}

// When the registration is refused there is no new token to send with, so the original request
// must not be repeated. The added info tells the caller at which stage the attempt ended.
TEST_F(EnvelopeTest, AFailedReRegistrationEndsAfterTwoPosts) {
    SignIn("100", "old-token", "77", "dtok");
    server.ScriptCommand("Fetch", WithError("AD1002", true));
    server.ScriptCommand("EndpointRegisterAccount", WithError("AD1005", false, "bad password"));
    std::string response = "kept";
    ReturnCode rc = Send("Fetch", response);
    EXPECT_TRUE(rc.failed());
    EXPECT_EQ(rc.GetInfo(), "attempted to re-auth account");
    EXPECT_EQ(server.commands(), (std::vector<std::string>{"Fetch", "EndpointRegisterAccount"}));
    EXPECT_EQ(response, "kept");
    EXPECT_NE(ClientLog().find("re-auth attempt failed"), std::string::npos);
}

// The limit is one renewal for each call: if the fresh token is refused as well, the second
// refusal is returned with its code AD1002 instead of starting another round.
TEST_F(EnvelopeTest, ATokenThatExpiresAgainIsReturnedAfterThreePosts) {
    SignIn("100", "old-token", "77", "dtok");
    // A single scripted reply stays in place, so both Fetch requests are told that the token has
    // expired.
    server.ScriptCommand("Fetch", WithError("AD1002", true));
    server.ScriptCommand("EndpointRegisterAccount", Registered("fresh-token"));
    std::string response = "kept";
    ReturnCode rc = Send("Fetch", response);
    EXPECT_EQ(rc, kWebserviceError_SERVER_ERROR);
    EXPECT_EQ(rc.GetErrorCode(), "AD1002");
    EXPECT_EQ(rc.GetInfo(), "attempted to resend message after re-auth");
    EXPECT_EQ(server.commands(),
              (std::vector<std::string>{"Fetch", "EndpointRegisterAccount", "Fetch"}));
    EXPECT_NE(ClientLog().find("resend of original message failed"), std::string::npos);
}

// Renewal works by sending this very command. If an expired token in its own reply caused a
// renewal, the client would go on registering for as long as the service gave that answer.
TEST_F(EnvelopeTest, TheReRegistrationItselfIsNeverRetried) {
    server.ScriptCommand("EndpointRegisterAccount", WithError("AD1002", true));
    std::string response;
    ReturnCode rc = Send("EndpointRegisterAccount", response);
    EXPECT_EQ(rc.GetErrorCode(), "AD1002");
    EXPECT_EQ(server.commands(), (std::vector<std::string>{"EndpointRegisterAccount"}));
    EXPECT_NE(ClientLog().find("Qzcloud Framework Error"), std::string::npos);
}

// Categories that call for a sync set bits in a mask of pending work, and the others leave it
// alone. In the first row SYNC_AN comes twice and its bit is still set once, giving 3; the third
// row gives 4 + 128 + 512 = 644.
TEST_F(EnvelopeTest, NotificationsMarkCategoriesPending) {
    struct Case {
        std::vector<notification::NotificationCategory> categories;
        unsigned int mask;
    };
    const Case cases[] = {
        {{notification::SYNC_AN, notification::SYNC_BO, notification::SYNC_AN}, 3},
        {{notification::SW, notification::CCH, notification::SYSTEM_SOFTWARE}, 0},
        {{notification::SYNC_RP, notification::SYNC_LO, notification::LIST}, 4 | 128 | 512},
        {{notification::LRFR, notification::SYNC, notification::SYNC_DC}, 0},
    };
    for (const Case& c : cases) {
        envelope::EnvelopeResponseV1 reply = WithPayload("x");
        for (auto category : c.categories) {
            notification::notificationV1* note = reply.mutable_notifications()->add_notifications();
            note->set_category(category);
            note->set_time(1);
        }
        server.ScriptCommand("Ping", reply);
        std::string response;
        ASSERT_EQ(Send("Ping", response), kReturnCode_OK);
        // Reading also clears the mask, so each case starts from zero and a bit left by the
        // previous row cannot hide a mistake.
        EXPECT_EQ(client().GetAndClearPendingCategoriesToSync(), c.mask);
    }
    std::string text = ClientLog();
    EXPECT_NE(text.find("detected 3 notifications"), std::string::npos);
    EXPECT_NE(text.find("ignoring unused LRFR notification"), std::string::npos);
    EXPECT_NE(text.find("detected SYNC_AN notification, queueing up Annotation category sync"),
              std::string::npos);
}

// The time of day is carried in the description field. A notification without one is logged and
// skipped, so two notifications lead to a single schedule call and the request still succeeds.
TEST_F(EnvelopeTest, SyncTimeNotificationsSetTheSchedule) {
    envelope::EnvelopeResponseV1 reply;
    notification::notificationV1* with = reply.mutable_notifications()->add_notifications();
    with->set_category(notification::SYNC_TIME);
    with->set_time(1);
    with->set_description("03:30:00");
    notification::notificationV1* without = reply.mutable_notifications()->add_notifications();
    without->set_category(notification::SYNC_TIME);
    without->set_time(2);
    server.ScriptCommand("Ping", reply);
    std::string response;
    ASSERT_EQ(Send("Ping", response), kReturnCode_OK);
    EXPECT_EQ(standin::ScheduleCalls(),
              (std::vector<std::pair<std::string, bool>>{{"03:30:00", false}}));
    EXPECT_NE(ClientLog().find("SYNC_TIME notification has no 'description' field"),
              std::string::npos);
}

// Covers the sort of page a network's login gateway puts in place of the service's answer. It must
// become an error instead of being taken for an empty reply.
TEST_F(EnvelopeTest, APageThatIsNoEnvelope) {
    ScriptedReply page;
    page.headers.emplace_back("Content-Type", "text/html");
    page.body = "<!DOCTYPE html><html><head><title>Sign in to the network</title></head></html>";
    server.ScriptCommandRaw("Ping", page);
    std::string response = "kept";
    ReturnCode rc = Send("Ping", response);
    EXPECT_EQ(rc, kWebserviceError_SERVER_ERROR);
    EXPECT_EQ(rc.GetInfo(), "reply is not an envelope");
    EXPECT_EQ(response, "kept");

    // With a 500 status the same page is judged by the status, before the question of whether its
    // body is an envelope.
    page.status = 500;
    server.ScriptCommandRaw("Ping", page);
    EXPECT_EQ(Send("Ping", response), kReturnCode_HTTP5xxServerErrorException);
    EXPECT_NE(ClientLog().find("can't perform http get"), std::string::npos);

    // An empty body is an empty envelope.
    server.ScriptCommandRaw("Ping", ScriptedReply());
    EXPECT_EQ(Send("Ping", response), kReturnCode_OK);
    // This is a success, so the "kept" left by the failures above is replaced by the empty
    // payload.
    EXPECT_EQ(response, "");
}

// Every sensitive value contains the word SECRET, so one search of the log covers old and new
// tokens and the payloads in both directions. The run includes a renewal and an error, because
// those paths write log text of their own.
TEST_F(EnvelopeTest, TheLogHoldsNoTokenAndNoPayload) {
    SignIn("100", "ACCOUNT-TOKEN-SECRET", "77", "DEVICE-TOKEN-SECRET");
    server.ScriptCommand("Fetch", std::vector<envelope::EnvelopeResponseV1>{
                                      WithError("AD1002", true), WithPayload("REPLY-SECRET")});
    server.ScriptCommand("EndpointRegisterAccount", Registered("FRESH-TOKEN-SECRET"));
    envelope::EnvelopeResponseV1 failing = WithError("XY0003", false);
    // An error reply is written to the log, so a payload lying beside the error has to be kept out
    // of it.
    failing.set_payload("ERROR-PAYLOAD-SECRET");
    server.ScriptCommand("Fail", failing);
    std::string response;
    ASSERT_EQ(Send("Fetch", response, "PAYLOAD-SECRET"), kReturnCode_OK);
    EXPECT_TRUE(Send("Fail", response, "PAYLOAD-SECRET").failed());
    std::string text = ClientLog();
    // Shows that a request really was logged, with its harmless fields readable; otherwise an
    // empty log would satisfy the search for SECRET.
    EXPECT_NE(text.find("EnvelopeRequestV1:"), std::string::npos);
    EXPECT_NE(text.find("deviceId: \"77\""), std::string::npos);
    EXPECT_EQ(text.find("SECRET"), std::string::npos);
}

}  // namespace

namespace {

// Points the client at a second double that speaks plain http, for both the envelope service and
// the log upload. It shows that tokens are withheld on a connection without TLS.
class EnvelopeInClearTest : public transporttest::ClientFixture {
  protected:
    void SetUp() override {
        ClientFixture::SetUp();
        // The port is known only after the start, so this must come before baseUrl is read. The
        // settings must in turn be applied before the client starts.
        plain.Start();
        // Index 6 is the default environment's entry.
        settings.values.serviceBaseUrls[6] = plain.baseUrl();
        settings.values.logUploadBaseUrl = plain.baseUrl();
        settings.apply();
        Start();
    }
    transporttest::HttpServiceDouble plain;
};

TEST_F(EnvelopeInClearTest, ARequestWithATokenGoesToHttpsOnly) {
    std::string response;
    // Without a token (a device not yet registered) the request may go.
    EXPECT_EQ(client().SendToCloud("GetSchools", 1, "x", response, false, false,
                                   QZClient::CallbackBase()),
              kReturnCode_OK);
    EXPECT_EQ(plain.requests().size(), 1u);
    // Sets one token at a time, with the other emptied, since either one alone must be enough to
    // stop the request.
    for (const char* key : {"accountAuthToken", "deviceAuthToken"}) {
        SCOPED_TRACE(key);
        SetKey("cloudAccountId", "100");
        SetKey("deviceId", "77");
        SetKey("accountAuthToken", "");
        SetKey("deviceAuthToken", "");
        SetKey(key, "TOKEN-IN-CLEAR");
        // Removes the request that was allowed without a token, so the check for an empty record
        // below concerns only this round.
        plain.ClearRecords();
        ReturnCode rc = client().SendToCloud("GetSchools", 1, "x", response, false, false,
                                             QZClient::CallbackBase());
        EXPECT_EQ(rc, kReturnCode_NetworkException);
        EXPECT_NE(rc.GetInfo().find("goes over https only"), std::string::npos);
        // The knock of the log upload carries the device's token as well.
        if (std::string(key) == "deviceAuthToken") {
            EXPECT_EQ(client().LogToCloud("log text"), kReturnCode_NetworkException);
        }
        EXPECT_TRUE(plain.requests().empty());
    }
    EXPECT_EQ(ClientLog().find("TOKEN-IN-CLEAR"), std::string::npos);
}

}  // namespace
