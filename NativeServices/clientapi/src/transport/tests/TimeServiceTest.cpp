// The time service with the UDP double and a store in a temporary folder. The local clock is
// stood still at chosen times and the double answers relative to the request, so every
// exchange measures exactly the offset the test asks for. The service lives for the whole
// process: each test needs a process of its own (CTest runs every test so).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "Librarian.h"
#include "MachineClock.h"
#include "TimeServerDouble.h"
#include "TimeService.h"
#include "TransportTestSupport.h"

namespace {

using QZClient::MachineClock;
using QZClient::TimeService;
using transporttest::TimeServerDouble;

// A whole second, so the fractions in the expected times come only from what each test adds.
const double kStart = 1700000000.0;

// Doubles of this size step by about 2.4e-7 s, so a fraction such as .7 is slightly off; rounding
// instead of truncating still gives the intended microsecond.
timeval At(double seconds) {
    double whole = std::floor(seconds);
    timeval time{};
    time.tv_sec = static_cast<time_t>(whole);
    time.tv_usec = static_cast<suseconds_t>(std::llround((seconds - whole) * 1e6));
    return time;
}

std::deque<TimeService::MetricsDatum> Window(std::initializer_list<double> values) {
    std::deque<TimeService::MetricsDatum> window;
    for (double value : values) {
        TimeService::MetricsDatum datum;
        datum.m_value = value;
        window.push_back(datum);
    }
    return window;
}

class TimeServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A service left by an earlier test would bring its own samples and settings, so the test
        // is skipped rather than run on them.
        if (TimeService::m_instance) {
            GTEST_SKIP() << "the time service of this process exists already";
        }
        // The port is known only once the double is bound, so it starts before the settings are
        // filled in.
        server.Start();
        settings.values.ntpServer = "127.0.0.1";
        settings.values.ntpPort = server.port();
        settings.apply();
        behaviour.relativeToRequest = true;
        server.SetBehaviour(behaviour);
        MachineClock::FreezeForTests(At(kStart));
    }
    // Also runs after a skip or a failed assertion; service is still null if the test never
    // started it.
    void TearDown() override {
        if (service && !stopped) {
            service->Shutdown();
        }
        MachineClock::UseSystemClock();
    }

    // Starts the service, whose worker makes its first exchange at once.
    void StartService(double offset) {
        // The fixture's behaviour is only a working copy; a change reaches the double through
        // SetBehaviour alone.
        behaviour.offsetSeconds = offset;
        server.SetBehaviour(behaviour);
        service = TimeService::GetInstance();
        WaitForWakes(1);
    }
    // Counts rounds of the worker, not exchanges: a round that refuses a reply or makes no request
    // ends the wait too. The deadline uses the steady clock, as the machine clock stands still.
    void WaitForWakes(unsigned int count) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (service->GetWakeCount() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // A failed ASSERT leaves only this method; the calling test goes on.
        ASSERT_GE(service->GetWakeCount(), count) << "the worker did not come round";
    }
    // Stands the clock at local seconds and pulses: the exchange measures offset.
    void Exchange(double local, double offset) {
        MachineClock::FreezeForTests(At(local));
        behaviour.offsetSeconds = offset;
        server.SetBehaviour(behaviour);
        // Read before the pulse: a fast worker could otherwise raise the count first, and the wait
        // would ask for one round too many.
        unsigned int wakes = service->GetWakeCount();
        service->Pulse();
        WaitForWakes(wakes + 1);
    }
    void Stop() {
        service->Shutdown();
        // Keeps TearDown from shutting the service down a second time.
        stopped = true;
    }
    // A stored row's text as SQLite gives it back; "<none>" when the row does not exist.
    std::string Stored(const std::string& key) {
        // Reads through a connection of its own, so it sees what was committed to the file, not
        // what the service holds in memory.
        sqlite3* db = nullptr;
        sqlite3_open_v2(store.path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, "SELECT value FROM qz_internal WHERE qz_uid = ?", -1, &statement,
                           nullptr);
        sqlite3_bind_text(statement, 1, key.c_str(), -1, SQLITE_TRANSIENT);
        std::string value = "<none>";
        if (sqlite3_step(statement) == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(statement, 0);
            // A NULL value gives an empty string, which stays distinct from a missing row.
            value = text ? reinterpret_cast<const char*>(text) : "";
        }
        sqlite3_finalize(statement);
        sqlite3_close(db);
        return value;
    }
    double StoredNumber(const std::string& key) { return std::atof(Stored(key).c_str()); }

    transporttest::LogFile log;
    transporttest::LoopbackSettings settings;
    transporttest::StoreSession store;
    TimeServerDouble server;
    TimeServerDouble::Behaviour behaviour;
    TimeService* service = nullptr;
    bool stopped = false;
};

// From three values on, the smallest and the largest are dropped: 1, 2, 3, 10 leaves (2 + 3) / 2 =
// 2.5. One or two values give the plain mean, and an empty window gives 0.
TEST(TimeServiceAverages, TrimmedAverages) {
    EXPECT_DOUBLE_EQ(TimeService::TrimmedAverage(Window({1, 2, 3, 10})), 2.5);
    EXPECT_DOUBLE_EQ(TimeService::TrimmedAverage(Window({5, 7})), 6);
    EXPECT_DOUBLE_EQ(TimeService::TrimmedAverage(Window({4})), 4);
    EXPECT_DOUBLE_EQ(TimeService::TrimmedAverage(Window({})), 0);
    EXPECT_DOUBLE_EQ(TimeService::TrimmedAverage(Window({3, 3, 3})), 3);
    EXPECT_DOUBLE_EQ(TimeService::TrimmedAverage(Window({-1, 9, 2, 2, 2})), 2);
}

TEST_F(TimeServiceTest, TheFirstExchangeCorrectsByItsOffset) {
    // A refused first reply leaves the plain machine time.
    behaviour.stratum = 0;
    StartService(2.4);
    EXPECT_EQ(service->GetTime(), static_cast<long>(kStart));
    EXPECT_TRUE(service->GetOffsetSamples().empty());

    behaviour.stratum = 2;
    Exchange(kStart + 100, 2.4);
    // The corrected time is cut to whole seconds: 100 + 2.4 gives 102.
    EXPECT_EQ(service->GetTime(), static_cast<long>(kStart + 100 + 2));
    auto offsets = service->GetOffsetSamples();
    ASSERT_EQ(offsets.size(), 1u);
    // The first sample has no predecessor to measure a timespan from, and for the same reason
    // there is no skew yet.
    EXPECT_EQ(offsets[0].m_timespan, 0);
    EXPECT_NEAR(offsets[0].m_value, 2.4, 1e-6);
    EXPECT_TRUE(service->GetSkewSamples().empty());
    EXPECT_EQ(StoredNumber("TimeService_offset0_value"), 2.4);
    EXPECT_EQ(StoredNumber("TimeService_offset0_timespan"), 0);
    EXPECT_EQ(StoredNumber("TimeService_lastoffset"), 2.4);
    // The stored sync time is the corrected one, 102.4 past the start, cut to 102.
    EXPECT_EQ(StoredNumber("TimeService_lastSyncTime"), kStart + 102);
    // Later reads go on from the last exchange.
    MachineClock::FreezeForTests(At(kStart + 500.7));
    // The local fraction is dropped before the offset is added: 500 + 2.4 gives 502, where 500.7 +
    // 2.4 would have given 503.
    EXPECT_EQ(service->GetTime(), static_cast<long>(kStart + 502));
}

TEST_F(TimeServiceTest, TwoExchanges600SecondsApartGiveTheirSkew) {
    StartService(2.4);
    // Sync times (local time + offset) 600 s apart.
    Exchange(kStart + 599.94, 2.46);
    // The sync times are kStart + 2.4 and kStart + 599.94 + 2.46 = kStart + 602.4. The offset grew
    // by 0.06 over those 600 s, a skew of 0.0001.
    auto skews = service->GetSkewSamples();
    ASSERT_EQ(skews.size(), 1u);
    EXPECT_NEAR(skews[0].m_value, 0.0001, 1e-9);
    EXPECT_NEAR(skews[0].m_timespan, 600, 1e-6);
    EXPECT_NEAR(service->GetAverageSkew(), 0.0001, 1e-9);
    EXPECT_EQ(StoredNumber("TimeService_avgskew"), 0.0001);
    EXPECT_EQ(StoredNumber("TimeService_skew0_value"), 0.0001);

    double local = kStart + 1600.44;
    MachineClock::FreezeForTests(At(local));
    double t0 = std::floor(local);
    // The skew carries the offset on from the last sync: 1600 - 602.4 = 997.6 s add about 0.0998,
    // so 1600 + 2.46 + 0.0998 = 1602.56 gives 1602 past the start.
    double expected = std::floor(t0 + 2.46 + 0.0001 * (t0 - (kStart + 602.4)));
    EXPECT_EQ(service->GetTime(), static_cast<long>(expected));
}

// 1000 - 0.3 = 999.7 must floor to 999; cutting the correction itself towards zero would leave
// 1000.
TEST_F(TimeServiceTest, ANegativeCorrectionGivesTheEarlierSecond) {
    MachineClock::FreezeForTests(At(1000));
    StartService(-0.3);
    EXPECT_NEAR(service->GetLastOffset(), -0.3, 1e-6);
    EXPECT_EQ(service->GetTime(), 999);
}

TEST_F(TimeServiceTest, ATooLargeDriftIsRefusedTwiceAtMost) {
    StartService(0.0);
    Exchange(kStart + 1000, 0.001);  // skew about 1e-6
    Exchange(kStart + 2000, 0.003);  // skew about 2e-6: drift about 1e-9
    EXPECT_NEAR(service->GetAverageDrift(), 1e-9, 1e-11);
    ASSERT_EQ(service->GetSkewSamples().size(), 2u);
    // Each of these is a drift of about 2e-7 against the last accepted skew.
    const double offsets[] = {0.205, 0.407, 0.609};
    // Two refusals in a row raise the count; the third large drift is accepted all the same and
    // sets it back to 0, so a lasting change of the clock's rate gets through.
    const unsigned int skips[] = {1, 2, 0};
    const size_t skewCounts[] = {2, 2, 3};
    for (int i = 0; i < 3; ++i) {
        Exchange(kStart + 3000 + 1000 * i, offsets[i]);
        EXPECT_EQ(service->GetDriftSkipCount(), skips[i]) << i;
        EXPECT_EQ(service->GetSkewSamples().size(), skewCounts[i]) << i;
        EXPECT_NEAR(service->GetLastOffset(), offsets[i], 1e-6) << "the offset is always taken";
        // Three exchanges came before the loop, and each one in it adds an offset sample even when
        // its skew is refused.
        EXPECT_EQ(service->GetOffsetSamples().size(), static_cast<size_t>(4 + i));
    }
    EXPECT_NEAR(service->GetDriftSamples().front().m_value, 2e-7, 2e-9);
    std::string text = log.text();
    size_t first = text.find("skipping skew and drift calculations for too-large drift value");
    ASSERT_NE(first, std::string::npos);
    // Each of the two refusals writes the line, so it has to turn up a second time.
    EXPECT_NE(text.find("skipping skew and drift", first + 1), std::string::npos);
}

TEST_F(TimeServiceTest, AModerateDriftIsTakenAtOnce) {
    StartService(0.0);
    Exchange(kStart + 1000, 0.001);
    Exchange(kStart + 2000, 0.003);
    // The skew is (0.055 - 0.003) / 1000 = 5.2e-5, or 5e-5 above the last one. The limit therefore
    // lies somewhere between this drift and the 2e-7 refused in the test before.
    Exchange(kStart + 3000, 0.055);  // a drift of about 5e-8
    EXPECT_EQ(service->GetDriftSkipCount(), 0u);
    EXPECT_EQ(service->GetSkewSamples().size(), 3u);
    EXPECT_NEAR(service->GetDriftSamples().front().m_value, 5e-8, 1e-9);
}

TEST_F(TimeServiceTest, WindowsHoldTwentyAndThePaceFollowsTheSkewCount) {
    // Offsets growing with the square of the exchange's number: a steady drift, well clear of
    // the rounding noise that the outlier rule would otherwise meet.
    StartService(0.001);
    EXPECT_EQ(service->GetPulsePeriod(), 600u);
    // The number k counts exchanges, with StartService as the first. Each further one adds a skew,
    // so k = 21 fills the window of 20 and k = 22 pushes the oldest out.
    for (int k = 2; k <= 22; ++k) {
        Exchange(kStart + 4000.0 * (k - 1), 0.001 * k * k);
        size_t skews = std::min(k - 1, 20);
        ASSERT_EQ(service->GetNumSkews(), skews) << k;
        // The service asks less often as its skews build up: every 600 s up to five, 3600 s from
        // six, 28800 s from thirteen.
        unsigned int period = skews >= 13 ? 28800 : skews >= 6 ? 3600 : 600;
        EXPECT_EQ(service->GetPulsePeriod(), period) << k;
    }
    EXPECT_EQ(service->GetOffsetSamples().size(), 20u);
    EXPECT_EQ(service->GetDriftSamples().size(), 20u);
    Stop();
    // Row 0 is the newest. Of 22 offsets the last 20 remain, so row 0 holds 0.001 * 22 * 22 =
    // 0.484 and row 19 belongs to k = 3 with 0.009.
    EXPECT_EQ(StoredNumber("TimeService_offset0_value"), 0.484);
    EXPECT_EQ(StoredNumber("TimeService_offset19_value"), 0.009);
    EXPECT_EQ(Stored("TimeService_offset20_value"), "<none>");
    // Six significant digits of 4000.005.
    EXPECT_EQ(StoredNumber("TimeService_skew19_timespan"), 4000.01);
}

TEST_F(TimeServiceTest, StoredWindowsAreRestoredWithoutTheirTimespanZeroSamples) {
    {
        // The inner scope ends the guard before the service starts and reads these rows.
        QZInternal::Librarian::LibrarianAutoLockAndTransaction guard(true, true);
        QZInternal::DBTable& table = guard.getLib()["qz_internal"];
        auto put = [&](const std::string& key, double value) { table[key]["value"] = value; };
        put("TimeService_lastoffset", 0.5);
        put("TimeService_avgskew", 0.00002);
        put("TimeService_avgdrift", 3e-9);
        table["TimeService_lastSyncTime"]["value"] = static_cast<unsigned long long>(kStart - 10);
        // Newest first; the very first sample of a database has timespan 0.
        const double offsetSpans[] = {100, 200, 0};
        for (int i = 0; i < 3; ++i) {
            std::string prefix = "TimeService_offset" + std::to_string(i) + "_";
            table[prefix + "time"]["value"] =
                static_cast<unsigned long long>(kStart - 10 - 100 * i);
            put(prefix + "timespan", offsetSpans[i]);
            put(prefix + "value", 0.5 - 0.1 * i);
        }
        // The zero sits in the middle here, so the checks below also show that the samples around
        // it keep their order.
        const double skewSpans[] = {100, 0, 300};
        for (int i = 0; i < 3; ++i) {
            std::string prefix = "TimeService_skew" + std::to_string(i) + "_";
            put(prefix + "timespan", skewSpans[i]);
            put(prefix + "value", 0.001 * (i + 1));
        }
        guard.getLib().commit(true);
        guard.getLib().clear();
    }
    // The last exchange lies 10 s back: the worker's first round makes none.
    StartService(9.0);
    // With no request sent, the 9.0 on offer cannot have reached the service; the values below
    // come from the rows alone.
    EXPECT_EQ(server.datagramCount(), 0u);
    EXPECT_TRUE(log.contains("not enough time elapsed ("));
    auto offsets = service->GetOffsetSamples();
    ASSERT_EQ(offsets.size(), 2u);
    EXPECT_NEAR(offsets[0].m_value, 0.5, 1e-9);
    EXPECT_NEAR(offsets[1].m_value, 0.4, 1e-9);
    EXPECT_EQ(static_cast<long>(offsets[1].m_time), static_cast<long>(kStart - 110));
    auto skews = service->GetSkewSamples();
    // Row 1 with its timespan of 0 is gone, so the second sample is row 2 with 0.003.
    ASSERT_EQ(skews.size(), 2u);
    EXPECT_NEAR(skews[0].m_value, 0.001, 1e-12);
    EXPECT_NEAR(skews[1].m_value, 0.003, 1e-12);
    EXPECT_NEAR(service->GetLastOffset(), 0.5, 1e-9);
    EXPECT_NEAR(service->GetAverageSkew(), 0.00002, 1e-12);
    EXPECT_EQ(static_cast<long>(service->GetLastSyncTime()), static_cast<long>(kStart - 10));
}

TEST_F(TimeServiceTest, APulseTooSoonMakesNoExchange) {
    StartService(1.0);
    ASSERT_EQ(server.datagramCount(), 1u);
    // Only 30 s have passed since the first exchange. The worker still comes round, which ends the
    // wait, but sends nothing, so the offset of 5.0 must not show.
    Exchange(kStart + 30, 5.0);
    EXPECT_EQ(server.datagramCount(), 1u);
    EXPECT_TRUE(log.contains("not enough time elapsed ("));
    EXPECT_NEAR(service->GetLastOffset(), 1.0, 1e-6);
}

TEST_F(TimeServiceTest, ExitWithARecheckMakesOneMoreExchange) {
    StartService(1.0);
    MachineClock::FreezeForTests(At(kStart + 100));
    service->Pulse();
    // Follows the pulse without waiting for a round, so the worker may find the recheck and the
    // exit pending together; the recheck has to be served first.
    Stop();
    EXPECT_EQ(server.datagramCount(), 2u);
    std::string text = log.text();
    size_t exitLine = text.find("ThreadExitEvent detected, so terminating self");
    ASSERT_NE(exitLine, std::string::npos);
    // The last pulse in the log must come before the exit line, so no exchange starts once the
    // worker has decided to end.
    EXPECT_LT(text.rfind("Pulsing service"), exitLine);
    EXPECT_NE(text.find("Completed shutting down."), std::string::npos);
}

TEST_F(TimeServiceTest, ShutdownDuringAnExchangeWaitsForItAndSaves) {
    StartService(1.0);
    MachineClock::FreezeForTests(At(kStart + 300));
    // The double records a request before this wait, so the count rises while the reply is still
    // about 1.5 s away. The measured offset stays 7.0, because the times are relative to the
    // request and the clock stands still.
    behaviour.transitMs = 1500;
    behaviour.offsetSeconds = 7.0;
    server.SetBehaviour(behaviour);
    auto started = std::chrono::steady_clock::now();
    size_t before = server.datagramCount();
    service->Pulse();
    // The shutdown must come while the exchange runs: after its request has arrived.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (server.datagramCount() == before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_GT(server.datagramCount(), before) << "the pulse never reached the time server";
    Stop();
    // Timed from before the pulse, with 100 ms of slack below the 1500 ms wait; a shutdown that
    // did not wait for the exchange would return far sooner.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1400));
    EXPECT_NEAR(service->GetLastOffset(), 7.0, 1e-6);
    EXPECT_EQ(StoredNumber("TimeService_lastoffset"), 7.0);
}

TEST_F(TimeServiceTest, ASlightlyNegativeDelayIsTaken) {
    // The frozen clock shows no time between request and reply, while the double claims 0.5 ms
    // between receiving and sending, so the delay is 0 - 0.5 ms.
    behaviour.transmitLagMicros = 500;  // the round trip reads as -0.5 ms
    StartService(3.0);
    EXPECT_EQ(service->GetOffsetSamples().size(), 1u);
}

// Replies the service refuses: each leaves the offset and the rows as they were.
struct Refusal {
    // Becomes part of the test's name, so it must be unique and hold only letters and digits.
    const char* name;
    void (*spoil)(TimeServerDouble::Behaviour&);
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Refusal;
// otherwise a failure would print the raw bytes of the struct.
void PrintTo(const Refusal& refusal, std::ostream* out) {
    *out << refusal.name;
}

class TimeServiceRefusalTest : public TimeServiceTest,
                               public ::testing::WithParamInterface<Refusal> {};

// A good exchange first sets the offset and the rows; only then is the behaviour spoiled, and
// Exchange hands it to the double.
TEST_P(TimeServiceRefusalTest, LeavesTheOffsetAndTheRows) {
    StartService(1.25);
    ASSERT_EQ(service->GetOffsetSamples().size(), 1u);
    std::string offsetRow = Stored("TimeService_offset0_value");
    std::string syncRow = Stored("TimeService_lastSyncTime");
    GetParam().spoil(behaviour);
    Exchange(kStart + 100, 4.0);
    // The second request did go out, so the unchanged state comes from refusing the reply and not
    // from a pulse that came too soon.
    EXPECT_EQ(server.datagramCount(), 2u);
    EXPECT_NEAR(service->GetLastOffset(), 1.25, 1e-6);
    EXPECT_EQ(service->GetOffsetSamples().size(), 1u);
    EXPECT_EQ(Stored("TimeService_offset0_value"), offsetRow);
    EXPECT_EQ(Stored("TimeService_lastSyncTime"), syncRow);
    // An accepted sample would have moved the first one down to row 1.
    EXPECT_EQ(Stored("TimeService_offset1_value"), "<none>");
    EXPECT_TRUE(log.contains("refusing the NTP server's reply"));
}

// Each case spoils one field of an otherwise good reply, so a failure points at a single check.
// The negative delay is 5 ms here, ten times the 0.5 ms that the service accepts above.
INSTANTIATE_TEST_SUITE_P(
    Time, TimeServiceRefusalTest,
    ::testing::Values(
        Refusal{"LeapIndicator3", [](TimeServerDouble::Behaviour& b) { b.leapIndicator = 3; }},
        Refusal{"Stratum0", [](TimeServerDouble::Behaviour& b) { b.stratum = 0; }},
        Refusal{"Stratum16", [](TimeServerDouble::Behaviour& b) { b.stratum = 16; }},
        Refusal{"ClientMode", [](TimeServerDouble::Behaviour& b) { b.mode = 3; }},
        Refusal{"ZeroTransmitTime", [](TimeServerDouble::Behaviour& b) { b.transmit = 0; }},
        Refusal{"ForeignOriginate",
                [](TimeServerDouble::Behaviour& b) { b.originate = 0x1234567800000000ull; }},
        Refusal{"NegativeDelay",
                [](TimeServerDouble::Behaviour& b) { b.transmitLagMicros = 5000; }}),
    [](const ::testing::TestParamInfo<Refusal>& param) { return param.param.name; });

}  // namespace
