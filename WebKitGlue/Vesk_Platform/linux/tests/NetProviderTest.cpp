// The document kit's network provider through the kit's stream interfaces, against the
// loopback service double: plain transfers with their headers, bodies and errors, ranged
// downloads through the transport, cookies and refused schemes. Tests that install the
// transport as the default proxy need a process of their own (CTest runs every test so).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "CURLProxy.h"
#include "HttpServiceDouble.h"
#include "ProxyFactory.h"
#include "TestSupport.h"
#include "TransportTestSupport.h"
#include "VeskP_CurlNetProvider.h"
#include "VeskU_NetProviderExtraData.h"

namespace {

using transporttest::HttpServiceDouble;
using transporttest::ScriptedReply;

const size_t kMiB = 1u << 20;

// Expected bytes come from the generator the server double itself uses, so a body of any size can
// be checked without a stored copy.
std::string Generated(uint64_t offset, size_t length) {
    return HttpServiceDouble::Generated(offset, length);
}

// A kit client: asks for everything once the properties are in, and records what it gets.
class RecordingClient : public dpio::StreamClient {
  public:
    void propertyReady(const dp::String& name, const dp::String& value) override {
        properties.emplace_back(name.str(), value.str());
    }
    void totalLengthReady(size_t length) override { lengths.push_back(length); }
    // Bytes are asked for from inside this callback, so the stream has to accept a request while
    // it is still reporting its properties. The pointer is null until Run has set it, and then
    // nothing is requested.
    void propertiesReady() override {
        ++propertiesCalls;
        if (stream) {
            stream->requestBytes(0, SIZE_MAX);
        }
    }
    // Each piece must start where the previous one ended: after 100 bytes the next offset has to
    // be 100. A gap or repeat only sets the flag and the data is still appended, so a test should
    // check outOfOrder together with body.
    void bytesReady(size_t offset, const dp::Data& data, bool eof) override {
        if (offset != body.size()) {
            outOfOrder = true;
        }
        body.append(reinterpret_cast<const char*>(data.data()), data.length());
        if (eof) {
            ++ends;
            // Taken from the offset and not from body, so an empty last piece at offset 300000
            // still gives 300000.
            endOffset = offset + data.length();
        }
    }
    void reportError(const dp::String& error) override { errors.push_back(error.str()); }

    // Names are compared exactly, including their case.
    bool hasProperty(const std::string& name) const {
        for (const auto& property : properties) {
            if (property.first == name) {
                return true;
            }
        }
        return false;
    }

    // Set by Run for the length of one transfer; not owned.
    dpio::Stream* stream = nullptr;
    std::vector<std::pair<std::string, std::string>> properties;
    // A list and not a single value, so that a test can tell a length never reported from one
    // reported twice.
    std::vector<size_t> lengths;
    int propertiesCalls = 0;
    std::string body;
    bool outOfOrder = false;
    // Counts the end marks: a transfer must give exactly one, also after an error.
    int ends = 0;
    size_t endOffset = 0;
    std::vector<std::string> errors;
};

// A request body delivered in pieces, in order or not.
class SliceStream : public dpio::Stream {
  public:
    SliceStream(std::string type, std::string bytes, bool outOfOrder)
        : m_type(std::move(type)), m_bytes(std::move(bytes)), m_outOfOrder(outOfOrder) {}
    // Nothing to free: the tests keep these streams on their own stack, where they outlive the
    // transfer.
    void release() override {}
    void setStreamClient(dpio::StreamClient* client) override { m_client = client; }
    unsigned int getCapabilities() override { return 1; }
    // Type and length go out before propertiesReady, since that call tells the client it has
    // everything it needs to begin asking for bytes.
    void requestInfo() override {
        m_client->propertyReady("Content-Type", dp::String(m_type));
        m_client->totalLengthReady(m_bytes.size());
        m_client->propertiesReady();
    }
    // The range asked for is ignored: the whole body goes out in two halves on every call. For
    // "0123456789" these are five bytes at offset 0 and five at offset 5.
    void requestBytes(size_t, size_t) override {
        size_t half = m_bytes.size() / 2;
        dp::Data first(reinterpret_cast<const unsigned char*>(m_bytes.data()), half);
        dp::Data second(reinterpret_cast<const unsigned char*>(m_bytes.data()) + half,
                        m_bytes.size() - half);
        // The end mark stays with the second half, so in this order it arrives before the first
        // half does.
        if (m_outOfOrder) {
            m_client->bytesReady(half, second, true);
            m_client->bytesReady(0, first, false);
        } else {
            m_client->bytesReady(0, first, false);
            m_client->bytesReady(half, second, true);
        }
    }
    void reportWriteError(const dp::String&) override {}

  private:
    dpio::StreamClient* m_client = nullptr;
    std::string m_type;
    std::string m_bytes;
    bool m_outOfOrder;
};

// Common ground of both groups of tests: a running server double, loopback settings and one
// provider. The members are destroyed in reverse order, so the provider goes before the server it
// talks to.
class NetProviderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server.Start();
        // Without a delay, a test whose transfer is retried does not have to wait. The values
        // count only once apply has been called.
        settings.values.retryDelaySeconds = 0;
        settings.apply();
    }
    // Opens a stream for the request and runs it as the kit does.
    void Run(const std::string& method, const std::string& url, RecordingClient& client,
             dpio::Stream* body = nullptr) {
        dpio::Stream* stream = provider.open(dp::String(method), dp::String(url), &client, 1, body);
        // The client gets the stream before requestInfo, because propertiesReady uses it to ask
        // for the body. The tests look at the results as soon as Run returns, so the whole
        // transfer has to be over when requestInfo comes back.
        client.stream = stream;
        stream->requestInfo();
        stream->release();
        // Cleared because the stream has been released and must not be used again.
        client.stream = nullptr;
    }
    bool UsingTransport() { return QZClient::ProxyFactory::GetInstance()->getDefaultProxy(); }

    transporttest::LogFile log;
    transporttest::LoopbackSettings settings;
    HttpServiceDouble server;
    VeskP_CurlNetProvider provider{false};
};

// Plain transfers: no transport installed in the process.
class PlainStreamTest : public NetProviderTest {
  protected:
    void SetUp() override {
        // The default proxy belongs to the whole process, so one installed by an earlier test
        // would still be in place. The check comes before the common set-up, and a skipped test
        // starts no server.
        if (UsingTransport()) {
            GTEST_SKIP() << "the transport of this process is installed";
        }
        NetProviderTest::SetUp();
    }
};

TEST_F(PlainStreamTest, AGetReportsItsHeadersLengthBodyAndEnd) {
    ScriptedReply reply;
    reply.generated = true;
    reply.generatedSize = 300000;
    reply.headers = {{"Content-Type", "application/epub+zip"}, {"X-Book", "one"}};
    server.Script("/book", reply);
    RecordingClient client;
    Run("GET", server.url("/book"), client);
    EXPECT_TRUE(client.errors.empty());
    EXPECT_TRUE(client.hasProperty("Content-Type"));
    EXPECT_TRUE(client.hasProperty("X-Book"));
    // The length has its own callback, totalLengthReady, and is not repeated as a property.
    EXPECT_FALSE(client.hasProperty("Content-Length"));
    EXPECT_EQ(client.lengths, (std::vector<size_t>{300000}));
    EXPECT_EQ(client.propertiesCalls, 1);
    EXPECT_FALSE(client.outOfOrder);
    // Compared inside EXPECT_TRUE so that a failure does not print 300000 bytes.
    EXPECT_TRUE(client.body == Generated(0, 300000));
    EXPECT_EQ(client.ends, 1);
    EXPECT_EQ(client.endOffset, 300000u);
}

TEST_F(PlainStreamTest, AHeaderLineWithoutAColonEndsTheTransfer) {
    // libcurl refuses such a reply itself ("weird server reply"): nothing of it is reported.
    ScriptedReply reply;
    reply.body = "body";
    reply.rawHeaderLines = {"LineWithoutColon"};
    server.Script("/odd", reply);
    RecordingClient client;
    Run("GET", server.url("/odd"), client);
    // The message gives the libcurl code in decimal and again in hexadecimal; for 8 both look the
    // same.
    EXPECT_EQ(client.errors, (std::vector<std::string>{"E_STREAM_ERROR: CURL returned 8 (8)"}));
    EXPECT_FALSE(client.hasProperty("LineWithoutColon"));
    EXPECT_EQ(client.body, "");
}

// The client is told of no length at all, yet still gets one end mark, at offset 0.
TEST_F(PlainStreamTest, AZeroLengthIsNotReported) {
    server.Script("/empty", ScriptedReply());
    RecordingClient client;
    Run("GET", server.url("/empty"), client);
    EXPECT_TRUE(client.lengths.empty());
    EXPECT_EQ(client.ends, 1);
    EXPECT_EQ(client.endOffset, 0u);
}

// The headers of the 302 reply must be dropped when the redirect is followed, or X-Hop would look
// like a property of the final resource.
TEST_F(PlainStreamTest, OnlyTheFinalResponsesHeadersAreReported) {
    ScriptedReply hop;
    hop.status = 302;
    hop.location = "/final";
    hop.headers = {{"X-Hop", "first"}};
    ScriptedReply last;
    last.body = "final";
    last.headers = {{"X-Final", "last"}};
    server.Script("/start", hop);
    server.Script("/final", last);
    RecordingClient client;
    Run("GET", server.url("/start"), client);
    EXPECT_TRUE(client.hasProperty("X-Final"));
    EXPECT_FALSE(client.hasProperty("X-Hop"));
    EXPECT_EQ(client.body, "final");
}

// The page sent with the 404 must not reach the client as if it were the book. The end mark still
// comes, so a client waiting for it is released.
TEST_F(PlainStreamTest, AnErrorStatusIsAnErrorNotTheResource) {
    ScriptedReply missing;
    missing.status = 404;
    missing.body = "<html>no such resource</html>";
    server.Script("/gone", missing);
    RecordingClient client;
    Run("GET", server.url("/gone"), client);
    EXPECT_EQ(client.errors, (std::vector<std::string>{"E_STREAM_ERROR: HTTP 404"}));
    EXPECT_EQ(client.body, "");
    EXPECT_EQ(client.ends, 1);
}

TEST_F(PlainStreamTest, APostCarriesItsBodyAndType) {
    server.Script("/submit", ScriptedReply());
    // The type and length the server sees are the ones the body stream reported in requestInfo,
    // and its two halves arrive joined.
    std::string bytes = Generated(7, 5000);
    SliceStream body("application/x-test", bytes, false);
    RecordingClient client;
    Run("POST", server.url("/submit"), client, &body);
    auto requests = server.requestsTo("/submit");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/x-test");
    EXPECT_EQ(requests[0].header("Content-Length"), "5000");
    EXPECT_TRUE(requests[0].body == bytes);
}

// The piece at offset 5 comes while offset 0 is expected. Only the first error is compared, since
// others may follow it.
TEST_F(PlainStreamTest, ABodyOutOfOrderIsReported) {
    server.Script("/submit", ScriptedReply());
    SliceStream body("application/x-test", "0123456789", true);
    RecordingClient client;
    Run("POST", server.url("/submit"), client, &body);
    ASSERT_FALSE(client.errors.empty());
    EXPECT_EQ(client.errors[0], "E_STREAM_ERROR Stream received non-sequentially");
}

// The method is compared by case: "post" goes out as a GET and the body given with it is not sent.
TEST_F(PlainStreamTest, OnlyAnExactPostIsAPost) {
    server.Script("/submit", ScriptedReply());
    SliceStream body("text/plain", "data", false);
    RecordingClient client;
    Run("post", server.url("/submit"), client, &body);
    auto requests = server.requestsTo("/submit");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].body, "");
}

// Code 1 is libcurl's unsupported protocol. The refusal has to hold for the address asked for and
// also for one reached through a redirect, which the second half checks.
TEST_F(PlainStreamTest, SchemesOtherThanHttpAreRefused) {
    RecordingClient local;
    Run("GET", "file:///etc/hostname", local);
    EXPECT_EQ(local.errors, (std::vector<std::string>{"E_STREAM_ERROR: CURL returned 1 (1)"}));
    EXPECT_EQ(local.body, "");
    EXPECT_EQ(local.ends, 1);

    ScriptedReply toFile;
    toFile.status = 302;
    toFile.location = "file:///etc/hostname";
    server.Script("/tofile", toFile);
    RecordingClient redirected;
    Run("GET", server.url("/tofile"), redirected);
    EXPECT_EQ(redirected.errors, (std::vector<std::string>{"E_STREAM_ERROR: CURL returned 1 (1)"}));
    EXPECT_EQ(redirected.body, "");
}

TEST_F(PlainStreamTest, AnUnresolvableHostIsReportedAndEnds) {
    RecordingClient client;
    // The .invalid domain is reserved and never resolves, so libcurl gives code 6, host not
    // resolved.
    Run("GET", "http://no-such-host.invalid/book", client);
    EXPECT_EQ(client.errors, (std::vector<std::string>{"E_STREAM_ERROR: CURL returned 6 (6)"}));
    EXPECT_EQ(client.ends, 1);
    EXPECT_TRUE(log.contains("curl_easy_perform failed with error: 6"));
}

TEST_F(PlainStreamTest, ATransferTooSlowIsAborted) {
    settings.values.lowSpeedLimitBytes = 1000;
    settings.values.lowSpeedTimeSeconds = 1;
    settings.apply();
    ScriptedReply slow;
    slow.body = std::string(4000, 's');
    // Ten bytes every 200 ms is about 50 bytes a second, well under the limit of 1000, and the
    // whole body would take 80 seconds. After a second at that rate libcurl gives up with code 28,
    // a timeout, which is 1C in hexadecimal.
    slow.dribbleBytes = 10;
    slow.dribbleMs = 200;
    server.Script("/slow", slow);
    RecordingClient client;
    Run("GET", server.url("/slow"), client);
    EXPECT_EQ(client.errors, (std::vector<std::string>{"E_STREAM_ERROR: CURL returned 28 (1C)"}));
}

// With the transport installed: GETs go through its chunked download.
class TransportStreamTest : public NetProviderTest {
  protected:
    void SetUp() override {
        NetProviderTest::SetUp();
        transport = transporttest::InstallSharedProxy();
        // The extra data is shared by the whole process, so each test gets a partial file in a
        // fresh folder.
        extra().m_partialFileName = qztest::MakeTempDir("partial") + "/book.partial";
    }
    // The callback may point at an object local to the test, which is gone by now, and the other
    // values would leak into the next transfer.
    void TearDown() override {
        extra().m_pCallback = nullptr;
        extra().m_environment.clear();
        extra().m_itemId.clear();
        extra().m_bCancelled = false;
    }
    static VeskU_NetProviderExtraData& extra() { return VeskU_GetNetProviderExtraData(); }

    QZClient::Proxy* transport = nullptr;
};

TEST_F(TransportStreamTest, AGetComesInRangedPieces) {
    ScriptedReply resource;
    resource.generated = true;
    resource.generatedSize = 3 * kMiB;
    resource.ranges = true;
    server.Script("/book", resource);
    extra().m_environment = "production";
    extra().m_itemId = "item-9";
    RecordingClient client;
    // Unlike "post" above, "Get" in mixed case is still taken as a GET and goes through the ranged
    // download.
    Run("Get", server.url("/book"), client);
    EXPECT_TRUE(client.errors.empty());
    EXPECT_TRUE(client.properties.empty());
    EXPECT_FALSE(client.outOfOrder);
    EXPECT_TRUE(client.body == Generated(0, 3 * kMiB));
    EXPECT_EQ(client.ends, 1);
    EXPECT_EQ(client.endOffset, 3 * kMiB);
    auto requests = server.requestsTo("/book");
    // Two requests for 3 MiB show that the book came in pieces, and each piece must carry both
    // item headers.
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.header("QZ-Environment"), "production");
        EXPECT_EQ(request.header("QZ-Item-ID"), "item-9");
    }
    struct stat info;
    // The partial file must be gone once the download has succeeded.
    EXPECT_NE(::stat(extra().m_partialFileName.c_str(), &info), 0);
}

// The server does not offer ranges here, so the answer is the whole book. The client must get it
// once, without a repeated start and with a single end mark.
TEST_F(TransportStreamTest, RefusedRangesFallBackToAPlainTransfer) {
    ScriptedReply resource;
    resource.generated = true;
    resource.generatedSize = 5 * kMiB;
    resource.headers = {{"X-Book", "whole"}};
    server.Script("/book", resource);
    RecordingClient client;
    Run("GET", server.url("/book"), client);
    EXPECT_TRUE(client.errors.empty());
    EXPECT_TRUE(client.body == Generated(0, 5 * kMiB));
    // The plain transfer began with the bytes asked for: its headers are not reported.
    EXPECT_TRUE(client.properties.empty());
    EXPECT_EQ(client.ends, 1);
}

TEST_F(TransportStreamTest, ACancelledDownloadIsMarked) {
    ScriptedReply resource;
    resource.generated = true;
    resource.generatedSize = 3 * kMiB;
    resource.ranges = true;
    // The slow reply keeps the transfer running when the callback stops it: at 64 KiB a piece,
    // 200000 bytes are passed in the fourth of 48 pieces.
    resource.dribbleBytes = 64 * 1024;
    resource.dribbleMs = 10;
    server.Script("/book", resource);
    transporttest::RecordingCallback progress;
    progress.stopAtDone = 200000;
    extra().m_pCallback = &progress;
    RecordingClient client;
    Run("GET", server.url("/book"), client);
    EXPECT_EQ(client.errors,
              (std::vector<std::string>{"E_STREAM_ERROR: chunkedDownload returned 1021 (3FD)"}));
    // The flag lets the caller tell a cancelled download from a failed one, as the client sees
    // only an error text.
    EXPECT_TRUE(extra().m_bCancelled);
}

// The error text is the same as for a plain transfer, so callers need not know which way was
// taken.
TEST_F(TransportStreamTest, AMissingResourceIsAnError) {
    ScriptedReply missing;
    missing.status = 404;
    server.Script("/gone", missing);
    RecordingClient client;
    Run("GET", server.url("/gone"), client);
    EXPECT_EQ(client.errors, (std::vector<std::string>{"E_STREAM_ERROR: HTTP 404"}));
    EXPECT_EQ(client.body, "");
}

TEST_F(TransportStreamTest, CookiesAndTheUserAgentComeFromTheTransport) {
    transport->setUserAgent("partner", "desk", "2.5.0", "source");
    ScriptedReply login;
    login.cookies = {"session=s3cret; Path=/"};
    server.Script("/login", login);
    server.Script("/check", ScriptedReply());
    // The login goes through the transport itself, so its cookie can reach the provider's requests
    // only if the two share their cookies.
    std::stringstream response;
    ASSERT_EQ(transport->get(server.url("/login"), "", {}, response, QZClient::CallbackBase(), ""),
              kReturnCode_OK);

    RecordingClient same;
    Run("POST", server.url("/check"), same);
    // Same server and port under another host name: a cookie belongs to the host that set it, so
    // it must not be sent here.
    RecordingClient other;
    Run("POST", "http://localhost:" + std::to_string(server.port()) + "/check", other);
    auto requests = server.requestsTo("/check");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("Cookie"), "session=s3cret");
    EXPECT_EQ(requests[0].header("User-Agent"),
              "QZ ClientAPI CPP/1.0.1.554 (partner;desk;2.5.0;source)");
    EXPECT_FALSE(requests[1].hasHeader("Cookie"));
}

}  // namespace
