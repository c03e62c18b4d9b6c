// The SNTP client against the loopback time-server double.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>

#include <chrono>
#include <cstring>
#include <ostream>

#include "CSNTPClient.h"
#include "TimeServerDouble.h"
#include "TransportTestSupport.h"

namespace {

using transporttest::TimeServerDouble;

class SntpTest : public ::testing::Test {
  protected:
    void SetUp() override { server.Start(); }

    bool exchange(NtpServerResponse& response) {
        return client.GetServerTime("127.0.0.1", response, server.port());
    }

    transporttest::LogFile log;
    TimeServerDouble server;
    CSNTPClient client;
};

TEST_F(SntpTest, TheRequestIsAClientPacketWithItsTransmitTime) {
    uint64_t before = TimeServerDouble::NtpNow();
    NtpServerResponse response;
    ASSERT_TRUE(exchange(response));
    uint64_t after = TimeServerDouble::NtpNow();
    auto datagrams = server.datagrams();
    ASSERT_EQ(datagrams.size(), 1u);
    const std::string& request = datagrams[0];
    ASSERT_EQ(request.size(), 48u);
    EXPECT_EQ(static_cast<unsigned char>(request[0]), 0x1B);
    EXPECT_EQ(request.substr(1, 39), std::string(39, '\0'));
    uint32_t seconds;
    uint32_t fraction;
    std::memcpy(&seconds, request.data() + 40, 4);
    std::memcpy(&fraction, request.data() + 44, 4);
    uint64_t sent = (static_cast<uint64_t>(ntohl(seconds)) << 32) | ntohl(fraction);
    // Millisecond resolution: the stamp may sit up to a millisecond before the clock read.
    EXPECT_GE(sent + (1ull << 32) / 1000 + 1, before);
    EXPECT_LE(sent, after);
    EXPECT_EQ(response.m_originateTime.Value(), sent);
    EXPECT_EQ(response.m_requestTransmitTime.Value(), sent);
}

TEST_F(SntpTest, OffsetAndDelayMatchTheServers) {
    // The double waits transitMs before it stamps its receive time, so the way out takes at least
    // that long; how much longer either way takes depends on the scheduler. With the measured
    // delay d = out + back, the offset the client derives is offset + (out - back) / 2, so it lies
    // in [offset + d/2 - (d - transit), offset + d/2] whatever the load, and d itself lies between
    // the transit and the wall time of the exchange. 2 ms cover the millisecond stamps.
    auto check = [&](double offset, double transit) {
        NtpServerResponse response;
        auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(exchange(response));
        double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        double d = response.m_roundTripDelay;
        EXPECT_GE(d, transit - 0.002);
        EXPECT_LE(d, wall + 0.002);
        EXPECT_LE(response.m_localClockOffset, offset + d / 2 + 0.002);
        EXPECT_GE(response.m_localClockOffset, offset + d / 2 - (d - transit) - 0.002);
    };
    TimeServerDouble::Behaviour b;
    b.offsetSeconds = 10.5;
    b.transitMs = 120;
    b.holdMs = 50;
    b.stratum = 3;
    b.leapIndicator = 1;
    server.SetBehaviour(b);
    check(10.5, 0.120);
    NtpServerResponse response;
    ASSERT_TRUE(exchange(response));
    EXPECT_EQ(response.m_stratum, 3);
    EXPECT_EQ(response.m_leapIndicator, 1);
    EXPECT_EQ(response.m_mode, 4);

    b.offsetSeconds = -3600.25;
    b.transitMs = 0;
    b.holdMs = 0;
    server.SetBehaviour(b);
    check(-3600.25, 0.0);
}

TEST_F(SntpTest, GivenTimesAreTakenAsTheyCome) {
    TimeServerDouble::Behaviour b;
    b.originate = 0x0000000100000000ull;
    b.receive = 0;
    b.transmit = 0;
    b.mode = 5;
    b.stratum = 0;
    b.leapIndicator = 3;
    server.SetBehaviour(b);
    NtpServerResponse response;
    ASSERT_TRUE(exchange(response));
    EXPECT_EQ(response.m_originateTime.Value(), 0x0000000100000000ull);
    EXPECT_EQ(response.m_transmitTime.Value(), 0u);
    EXPECT_EQ(response.m_mode, 5);
    EXPECT_EQ(response.m_stratum, 0);
    EXPECT_EQ(response.m_leapIndicator, 3);
}

TEST_F(SntpTest, AShortReplyIsAcceptedWithTheMissingTimesZero) {
    TimeServerDouble::Behaviour b;
    b.replyLength = 36;  // ends inside the receive time
    server.SetBehaviour(b);
    NtpServerResponse response;
    ASSERT_TRUE(exchange(response));
    EXPECT_EQ(response.m_receiveTime.Fraction(), 0u);
    EXPECT_EQ(response.m_transmitTime.Value(), 0u);
    EXPECT_NE(response.m_originateTime.Value(), 0u);
}

// Each failing exchange answers false and leaves no descriptor open.
struct FailureCase {
    const char* name;
    std::string host;
    int port;  // 0: the double's
    TimeServerDouble::Behaviour behaviour;
};

void PrintTo(const FailureCase& c, std::ostream* out) {
    *out << c.name;
}

class SntpFailureTest : public SntpTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SntpFailureTest, AnswersFalseAndClosesItsSocket) {
    const FailureCase& c = GetParam();
    server.SetBehaviour(c.behaviour);
    // A name lookup takes what this machine's resolver takes (a resolver out of reach answers
    // only after its own time-outs): twice a lookup measured here is allowed on top of the
    // client's own wait.
    auto lookup = std::chrono::steady_clock::duration::zero();
    if (!c.host.empty()) {
        auto asked = std::chrono::steady_clock::now();
        addrinfo hints{};
        hints.ai_family = AF_INET;
        addrinfo* found = nullptr;
        if (::getaddrinfo(c.host.c_str(), nullptr, &hints, &found) == 0) {
            ::freeaddrinfo(found);
        }
        lookup = std::chrono::steady_clock::now() - asked;
    }
    int open = transporttest::OpenSocketCount();
    NtpServerResponse response;
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.GetServerTime(c.host, response, c.port ? c.port : server.port()));
    // One wait of the client's 5 s at most; a second would bring it to 10 s. A single wait
    // longer than 5.6 s would take the late reply, which shows as an answer, not by the clock.
    EXPECT_LT(std::chrono::steady_clock::now() - started,
              std::chrono::milliseconds(9500) + 2 * lookup);
    // Other threads of the process (the double's, the logger's) may open or close other
    // descriptors meanwhile; what counts is that the client left no socket of its own open.
    EXPECT_LE(transporttest::OpenSocketCount(), open);
}

TimeServerDouble::Behaviour With(void (*change)(TimeServerDouble::Behaviour&)) {
    TimeServerDouble::Behaviour b;
    change(b);
    return b;
}

INSTANTIATE_TEST_SUITE_P(
    Sntp, SntpFailureTest,
    ::testing::Values(
        FailureCase{"NoReply", "127.0.0.1", 0,
                    With([](TimeServerDouble::Behaviour& b) { b.silent = true; })},
        FailureCase{"LateReply", "127.0.0.1", 0,
                    With([](TimeServerDouble::Behaviour& b) { b.transitMs = 5600; })},
        FailureCase{"ReplyFromAnotherPort", "127.0.0.1", 0,
                    With([](TimeServerDouble::Behaviour& b) { b.fromOtherPort = true; })},
        FailureCase{"EmptyReply", "127.0.0.1", 0,
                    With([](TimeServerDouble::Behaviour& b) { b.replyLength = 0; })},
        FailureCase{"EmptyHost", "", 0, TimeServerDouble::Behaviour()},
        FailureCase{"UnresolvableHost", "no-such-host.invalid", 0, TimeServerDouble::Behaviour()},
        FailureCase{"RefusedPort", "127.0.0.1", transporttest::UnusedUdpPort(),
                    TimeServerDouble::Behaviour()}),
    [](const ::testing::TestParamInfo<FailureCase>& param) { return param.param.name; });

TEST_F(SntpTest, TheFailuresSayWhatHappened) {
    NtpServerResponse response;
    EXPECT_FALSE(client.GetServerTime("", response, 123));
    EXPECT_FALSE(client.GetServerTime("no-such-host.invalid", response, 123));
    std::string text = log.text();
    EXPECT_NE(text.find("[CSNTPClient::GetServerTime]  ERROR: empty ntpserver hostname!"),
              std::string::npos);
    EXPECT_NE(text.find("[CNtpSocket::Connect]  ERROR: can't get hostname!"), std::string::npos);
    EXPECT_NE(text.find("[CSNTPClient::GetServerTime]  ERROR: can't connect to the NTP server "
                        "no-such-host.invalid on port 123!"),
              std::string::npos);
}

}  // namespace
