#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "HttpServiceDouble.h"
#include "TestSupport.h"
#include "VeskP_Connectivity.h"
#include "VeskP_Settings.h"

using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A reply of n bytes, paced in chunks when asked. The bytes are made as they go out, so a large
// body costs nothing before its first chunk.
transporttest::ScriptedReply Body(size_t bytes, size_t chunkBytes = 0, int chunkMs = 0) {
    transporttest::ScriptedReply reply;
    reply.generated = true;
    reply.generatedSize = bytes;
    reply.dribbleBytes = chunkBytes;
    reply.dribbleMs = chunkMs;
    return reply;
}

}  // namespace

TEST(Connectivity, ReachabilityOfRealNames) {
    VeskP_SetReachabilityHost("127.0.0.1");
    EXPECT_TRUE(VeskP_IsConnectedToTheInternet());
    VeskP_SetReachabilityHost("nowhere.tavrinmossel.invalid");
    EXPECT_FALSE(VeskP_IsConnectedToTheInternet());
    VeskP_SetReachabilityHost("");
    EXPECT_FALSE(VeskP_IsConnectedToTheInternet());
}

TEST(Connectivity, ReachabilityFlagsTable) {
    struct Case {
        std::vector<std::uint32_t> reads;  // flags of each read; 99: the read fails
        bool connected;
        size_t readsMade;
    };
    const Case cases[] = {
        {{2}, true, 1},      {{0}, false, 1},     {{3}, false, 1},    {{99}, false, 1},
        {{6, 2}, true, 2},   {{4, 2}, true, 2},   {{6, 6}, false, 2}, {{4, 0}, false, 2},
        {{6, 99}, false, 2}, {{2 | 8}, false, 1},
    };
    VeskP_Internal::SetReachabilityRetrySeconds(0.01);
    for (const Case& c : cases) {
        size_t made = 0;
        VeskP_Internal::SetReachabilityFlagsSource([&](const std::string&, std::uint32_t& flags) {
            std::uint32_t next = c.reads[made < c.reads.size() ? made : c.reads.size() - 1];
            ++made;
            if (next == 99) {
                return false;
            }
            flags = next;
            return true;
        });
        EXPECT_EQ(VeskP_IsConnectedToTheInternet(), c.connected) << c.reads[0];
        EXPECT_EQ(made, c.readsMade) << c.reads[0];
    }
    VeskP_Internal::SetReachabilityFlagsSource(nullptr);
}

TEST(Connectivity, AnsweredHomePageAfterOneStep) {
    transporttest::HttpServiceDouble server;
    server.Start();
    transporttest::ScriptedReply script = Body(10);
    script.status = 404;  // any answer counts: the request completed
    server.Script("/", script);
    VeskP_SetHomePageUrl(server.url("/"));
    VeskP_SetCheckSteps(30, 0.25);
    auto start = Clock::now();
    EXPECT_TRUE(VeskP_CanConnectToQz());
    double took = since(start);
    EXPECT_GE(took, 0.24);
    // A whole step per wait: one here, a few when a loaded machine slows the answer; waiting
    // out all thirty would take 7.5 s.
    EXPECT_LT(took, 3.0);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].requestLine(), "HEAD / HTTP/1.1");
}

TEST(Connectivity, RefusedHomePageWaitsOutItsSteps) {
    VeskP_SetHomePageUrl("http://127.0.0.1:" + std::to_string(qztest::RefusedTcpPort()) + "/");
    VeskP_SetCheckSteps(4, 0.2);
    auto start = Clock::now();
    EXPECT_FALSE(VeskP_CanConnectToQz());
    EXPECT_GE(since(start), 0.78);
    // A slow answer past the last step is a failure too.
    transporttest::HttpServiceDouble server;
    server.Start();
    transporttest::ScriptedReply slow;
    slow.delayMs = 1500;
    server.Script("/", slow);
    VeskP_SetHomePageUrl(server.url("/"));
    EXPECT_FALSE(VeskP_CanConnectToQz());
}

TEST(Connectivity, SpeedOfAPacedBodyIsCutAfterThreeSeconds) {
    transporttest::HttpServiceDouble server;
    server.Start();
    const size_t total = 50u << 20;
    server.Script("/installer.zip", Body(total, 32 * 1024, 50));
    VeskP_SetSpeedTestUrl(server.url("/installer.zip"));
    auto start = Clock::now();
    std::uint32_t rate = VeskP_GetDownloadSpeedInKbitsPerSec();
    double took = since(start);
    EXPECT_GE(took, 3.0);
    EXPECT_LT(took, 6.0);
    EXPECT_LT(server.bodyBytesSent(), total);
    // About 32 KiB every 50 ms: 5.2 Mbit/s, whatever the machine's load slows it by.
    EXPECT_GT(rate, 1000000u);
    EXPECT_LT(rate, 8000000u);
}

TEST(Connectivity, SpeedOfAShortBodyAndOfAFailedRequest) {
    transporttest::HttpServiceDouble server;
    server.Start();
    server.Script("/small", Body(10 * 32 * 1024, 32 * 1024, 50));
    VeskP_SetSpeedTestUrl(server.url("/small"));
    auto start = Clock::now();
    std::uint32_t rate = VeskP_GetDownloadSpeedInKbitsPerSec();
    EXPECT_LT(since(start), 2.0);
    EXPECT_GT(rate, 1000000u);
    EXPECT_LT(rate, 30000000u);

    VeskP_SetSpeedTestUrl("http://127.0.0.1:" + std::to_string(qztest::RefusedTcpPort()) + "/");
    EXPECT_EQ(VeskP_GetDownloadSpeedInKbitsPerSec(), 0u);
    VeskP_SetSpeedTestUrl("http://nowhere.tavrinmossel.invalid/");
    EXPECT_EQ(VeskP_GetDownloadSpeedInKbitsPerSec(), 0u);
}
