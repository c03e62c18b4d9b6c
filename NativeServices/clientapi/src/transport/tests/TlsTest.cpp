// TLS with the service double: the test authority is trusted when configured; the system
// bundle does not know it, and a certificate for another name is refused whatever signed it.
#include <gtest/gtest.h>

#include <memory>

#include "CURLProxy.h"
#include "HttpServiceDouble.h"
#include "TestCertificates.h"
#include "TestSupport.h"
#include "TransportTestSupport.h"

namespace {

using transporttest::ScriptedReply;

// Each test gets its own logger, settings, HTTP double and proxy, while the certificates are made
// once and shared by the whole suite. A test picks a certificate through Serve(), applies settings
// if it needs any, and then sends.
class TlsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        certificates = new transporttest::TestCertificates(
            transporttest::MakeTestCertificates(qztest::MakeTempDir("ca")));
    }
    static void TearDownTestSuite() {
        delete certificates;
        certificates = nullptr;
    }

    // Call this before post(): it starts the double with the given pair and scripts the one path
    // the tests request.
    void Serve(const std::string& certificate, const std::string& key) {
        server.StartTls(certificate, key);
        ScriptedReply ok;
        ok.body = "secure";
        server.Script("/s", ok);
    }
    // The reply is filled on failure too, so a test can look for the error text the proxy wrote
    // into the response stream.
    ReturnCode post(std::string& reply) {
        std::stringstream response;
        ReturnCode rc =
            proxy.post(server.url("/s"), "", {}, response, QZClient::CallbackBase(), "");
        reply = response.str();
        return rc;
    }

    static transporttest::TestCertificates* certificates;
    // Members are destroyed in reverse order: the proxy goes first, then the double and the
    // settings, and the logger last, so it outlives everything that may still log.
    transporttest::LogFile log;
    transporttest::LoopbackSettings settings;
    transporttest::HttpServiceDouble server;
    QZClient::CURLProxy proxy;
};

transporttest::TestCertificates* TlsTest::certificates = nullptr;

TEST_F(TlsTest, TheConfiguredAuthorityIsTrusted) {
    Serve(certificates->serverCert, certificates->serverKey);
    settings.values.caFile = certificates->caFile;
    // Editing values alone changes nothing; apply() hands them to the service settings.
    settings.apply();
    std::string reply;
    EXPECT_EQ(post(reply), kReturnCode_OK);
    EXPECT_EQ(reply, "secure");
    std::stringstream response;
    EXPECT_EQ(proxy.sendData(server.url("/s"), "", "x", "text/plain", response), kReturnCode_OK);
    auto requests = server.requestsTo("/s");
    // One request from post() and one from sendData(). The assertion stops the test before
    // requests[0] is read from an empty list.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].tls);
}

TEST_F(TlsTest, TheSystemBundleDoesNotKnowTheTestAuthority) {
    Serve(certificates->serverCert, certificates->serverKey);
    std::string reply;
    EXPECT_EQ(post(reply).GetBaseCode(), kReturnCode_GenericErrorException);
    EXPECT_NE(reply.find("certificate"), std::string::npos) << reply;
    std::stringstream response;
    // The same refusal has a different base code here: get() reports a server error where post()
    // reports a generic one.
    EXPECT_EQ(
        proxy.get(server.url("/s"), "", {}, response, QZClient::CallbackBase(), "").GetBaseCode(),
        kWebserviceError_SERVER_ERROR);
    // The handshake fails before any HTTP is sent, so the double has recorded nothing.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(TlsTest, ACertificateForAnotherNameIsRefused) {
    Serve(certificates->otherNameCert, certificates->otherNameKey);
    // The authority is trusted here, which leaves the name as the only reason to refuse.
    settings.values.caFile = certificates->caFile;
    settings.apply();
    std::string reply;
    EXPECT_EQ(post(reply).GetBaseCode(), kReturnCode_GenericErrorException);
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
