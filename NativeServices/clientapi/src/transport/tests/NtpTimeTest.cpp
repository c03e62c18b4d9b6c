// NTP timestamp arithmetic and conversions.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cmath>

#include "CNtpTime.h"
#include "TransportTestSupport.h"

namespace {

// Builds a time from its two raw halves. The packet holds them in network byte order, hence htonl;
// fraction counts units of 1/2^32 second, so 0x80000000 is half a second.
CNtpTime At(uint32_t seconds, uint32_t fraction) {
    CNtpTimePacket packet{htonl(seconds), htonl(fraction)};
    return CNtpTime(packet);
}

TEST(NtpTime, Differences) {
    struct Case {
        CNtpTime a, b;
        double expected;
    };
    // Differences are signed and do not wrap: the largest time minus zero is about +2^32 seconds,
    // not a tiny negative number. Its exact value is 2^-32 short of 4294967296, which the 1e-9
    // tolerance absorbs.
    const Case cases[] = {
        {At(100, 0), At(90, 0), 10.0},
        {At(90, 0), At(100, 0), -10.0},
        // The fraction borrows from the seconds.
        {At(101, 0), At(100, 0x80000000u), 0.5},
        {At(100, 0x80000000u), At(101, 0), -0.5},
        {At(5, 0), At(5, 0), 0.0},
        {At(0xFFFFFFFFu, 0xFFFFFFFFu), At(0, 0), 4294967296.0},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(c.a - c.b, c.expected, 1e-9);
    }
}

TEST(NtpTime, OffsetAndDelayOfTheReplyExample) {
    // T2 - T1 = 10.5 s, T3 - T4 = -9.5 s: offset 0.5 s.
    CNtpTime t1 = At(1000, 0);
    // t2 becomes 1010.5 and t3 1000.5, so the offset is (10.5 - 9.5) / 2 = 0.5.
    CNtpTime t2 = t1 + 10.5;
    CNtpTime t4 = At(1010, 0);
    CNtpTime t3 = t4 + -9.5;
    EXPECT_NEAR(((t2 - t1) + (t3 - t4)) / 2, 0.5, 1e-6);
    // T4 - T1 = 0.2 s, T3 - T2 = 0.05 s: delay 0.15 s.
    CNtpTime u1 = At(2000, 0);
    CNtpTime u4 = u1 + 0.2;
    // The 0.07 cancels out, since only u3 - u2 enters the delay: 0.2 - 0.05 = 0.15.
    CNtpTime u2 = u1 + 0.07;
    CNtpTime u3 = u2 + 0.05;
    EXPECT_NEAR((u4 - u1) - (u3 - u2), 0.15, 1e-6);
}

TEST(NtpTime, Sums) {
    // A negative addend borrows a second: 100 - 0.5 is stored as 99 plus a fraction of 2^31.
    CNtpTime back = At(100, 0) + -0.5;
    EXPECT_EQ(back.Seconds(), 99u);
    EXPECT_NEAR(static_cast<double>(back.Fraction()), 2147483648.0, 2.0);

    CNtpTime forward = At(100, 0) + 1.75;
    EXPECT_EQ(forward.Seconds(), 101u);
    EXPECT_NEAR(static_cast<double>(forward.Fraction()), 0.75 * 4294967295.0, 2.0);

    // The fractions overflow into the seconds.
    CNtpTime carried = At(100, 0xC0000000u) + 1.5;
    EXPECT_EQ(carried.Seconds(), 102u);
    EXPECT_NEAR(static_cast<double>(carried.Fraction()), 0.25 * 4294967296.0, 2.0);

    // Seconds are kept modulo 2^32, so 4294967295 + 2 comes out as 1.
    CNtpTime wrapped = At(0xFFFFFFFFu, 0) + 2.0;
    EXPECT_EQ(wrapped.Seconds(), 1u);
}

TEST(NtpTime, UnixSecondsBothWaysAfter2038Too) {
    // Adding the 2208988800 seconds between 1900 and 1970 overflows 32 bits for the later cases:
    // 2147483648 is stored as 61505152. The conversion back must still give the original, and long
    // needs 64 bits to hold these values.
    const long cases[] = {0L, 1L, 1700000000L, 2147483647L, 2147483648L, 2200000000L, 4000000000L};
    for (long unix : cases) {
        CNtpTime time(unix);
        EXPECT_EQ(time.Fraction(), 0u);
        EXPECT_EQ(static_cast<long>(time), unix) << unix;
    }
    CNtpTime epoch(0L);
    EXPECT_EQ(epoch.Seconds(), 2208988800u);
    EXPECT_NE(epoch.Value(), CNtpTime().Value());

    // Microseconds are cut down to whole milliseconds, not rounded: 123999 selects entry 123, not
    // 124.
    timeval tv{1700000000, 123999};
    CNtpTime fromTimeval(tv);
    EXPECT_EQ(static_cast<long>(fromTimeval), 1700000000L);
    EXPECT_EQ(fromTimeval.Fraction(), CNtpTime::m_MsToNTP[123]);

    CNtpTimePacket wire = fromTimeval;
    EXPECT_EQ(CNtpTime(wire).Value(), fromTimeval.Value());
}

TEST(NtpTime, MillisecondFractions) {
    EXPECT_EQ(CNtpTime::m_MsToNTP[0], 0u);
    EXPECT_EQ(CNtpTime::m_MsToNTP[1], 4294967u);
    EXPECT_EQ(CNtpTime::m_MsToNTP[500], 2147483648u);
    // Entries are rounded to nearest: 999 * 2^32 / 1000 is 4290672328.7.
    EXPECT_EQ(CNtpTime::m_MsToNTP[999], 4290672329u);
    EXPECT_EQ(CNtpTime::MsToNtpFraction(250), CNtpTime::m_MsToNTP[250]);
    // The way back rounds too, so the result can be 1000, one past the table's last index.
    EXPECT_EQ(CNtpTime::NtpFractionToMs(0xFFFFFFFFu), 1000);
    EXPECT_EQ(CNtpTime::NtpFractionToMs(0), 0);
    EXPECT_EQ(CNtpTime::NtpFractionToMs(CNtpTime::m_MsToNTP[437]), 437);
    EXPECT_NEAR(CNtpTime::NtpFractionToSecond(0x80000000u), 0.5, 1e-9);

    transporttest::LogFile log;
    // 1000 is already outside the table; it gets the entry for 999 and a log line.
    EXPECT_EQ(CNtpTime::MsToNtpFraction(1000), 4290672329u);
    EXPECT_TRUE(log.contains(
        "[CNtpTime::MsToNtpFraction]  msec param (1000) greater than 1000!  defaulting to 999"));
}

TEST(NtpTime, DayNumbers) {
    EXPECT_EQ(CNtpTime::GetJulianDay(1970, 1, 1), 2440588);
    EXPECT_EQ(CNtpTime::GetJulianDay(2000, 3, 1) - CNtpTime::GetJulianDay(2000, 2, 29), 1);
    EXPECT_EQ(CNtpTime::GetJulianDay(2100, 3, 1) - CNtpTime::GetJulianDay(2100, 2, 28), 1);
    // These days are 1970-01-01, 2000-02-29, 2000-03-01, 2100-02-28 and 1582-10-15, the first
    // Gregorian day. 2000 is a leap year and 2100 is not.
    for (long day : {2440588L, 2451604L, 2451605L, 2488128L, 2299161L}) {
        unsigned short year = 0;
        unsigned short month = 0;
        unsigned short dayOfMonth = 0;
        CNtpTime::GetGregorianDate(day, year, month, dayOfMonth);
        EXPECT_EQ(CNtpTime::GetJulianDay(year, month, dayOfMonth), day);
    }
    unsigned short year = 0;
    unsigned short month = 0;
    unsigned short dayOfMonth = 0;
    // The round trip above would also pass if both functions erred alike, so one date is pinned
    // field by field.
    CNtpTime::GetGregorianDate(2440588, year, month, dayOfMonth);
    EXPECT_EQ(year, 1970);
    EXPECT_EQ(month, 1);
    EXPECT_EQ(dayOfMonth, 1);
}

}  // namespace
