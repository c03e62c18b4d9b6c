/*
 * Converts NTP timestamps to and from wire packets, timeval and Unix seconds, and calendar dates
 * to and from day numbers. A timestamp is one 64-bit integer with the seconds in the high half and
 * the fraction in the low half, so integer addition and subtraction carry between the two.
 * Milliseconds become fractions through a table, while the other fraction conversions scale by
 * kFractionScale.
 */
#include "CNtpTime.h"

#include <arpa/inet.h>

#include <cmath>

#include "Logger.h"
#include "MachineClock.h"

namespace {

// Fractions as fixed 2^32 / 1000 steps, rounded to the nearest integer.
constexpr std::array<uint32_t, 1000> makeMsTable() {
    std::array<uint32_t, 1000> table{};
    for (uint64_t ms = 0; ms < 1000; ++ms) {
        // Shifting by 33 instead of 32 doubles the numerator to match the divisor 2000, so adding
        // 1000 adds one half before the division truncates. For ms = 500 the result is 2147483648,
        // half of 2^32.
        table[ms] = static_cast<uint32_t>(((ms << 33) + 1000) / 2000);
    }
    return table;
}

// The scale of every other conversion between a fraction and seconds.
constexpr double kFractionScale = 4294967295.0;

// a - b for a >= b, in seconds.
double forwardDifference(uint64_t a, uint64_t b) {
    // The 64-bit subtraction borrows across the halves: 5.25 s less 3.75 s leaves 1 in the high
    // half and half a second in the low one, giving 1.5.
    uint64_t d = a - b;
    return static_cast<double>(static_cast<uint32_t>(d >> 32)) +
           static_cast<double>(static_cast<uint32_t>(d)) / kFractionScale;
}

}  // namespace

const std::array<uint32_t, 1000> CNtpTime::m_MsToNTP = makeMsTable();

CNtpTime CNtpTime::fromValue(uint64_t value) {
    CNtpTime time;
    time.m_time = value;
    return time;
}

// The seconds are widened to 64 bits before the shift; a 32-bit value can't be shifted by 32.
CNtpTime::CNtpTime(const CNtpTimePacket& packet)
    : m_time((static_cast<uint64_t>(ntohl(packet.m_dwInteger)) << 32) |
             ntohl(packet.m_dwFractional)) {}

// Microseconds are cut, not rounded, to milliseconds: tv_usec 1999 uses table entry 1.
CNtpTime::CNtpTime(const timeval& time)
    : m_time((static_cast<uint64_t>(static_cast<uint32_t>(time.tv_sec + kJan1970)) << 32) |
             MsToNtpFraction(static_cast<unsigned short>(time.tv_usec / 1000))) {}

CNtpTime::CNtpTime(const long& unixSeconds)
    : m_time(static_cast<uint64_t>(static_cast<uint32_t>(unixSeconds + kJan1970)) << 32) {}

CNtpTime::operator CNtpTimePacket() const {
    CNtpTimePacket packet;
    packet.m_dwInteger = htonl(Seconds());
    packet.m_dwFractional = htonl(Fraction());
    return packet;
}

CNtpTime::operator long() const {
    // The unsigned subtraction undoes a wrap of the 32-bit seconds: a stored 0 gives 2085978496,
    // the Unix time at which the NTP seconds start again from 0.
    return static_cast<long>(static_cast<uint32_t>(Seconds() - kJan1970));
}

double CNtpTime::operator-(const CNtpTime& other) const {
    if (m_time >= other.m_time) {
        return forwardDifference(m_time, other.m_time);
    }
    return -forwardDifference(other.m_time, m_time);
}

CNtpTime CNtpTime::operator+(const double& seconds) const {
    double magnitude = std::fabs(seconds);
    double whole = std::trunc(magnitude);
    // fmod brings the whole seconds into the 32-bit range, since converting an oversized double to
    // an integer is undefined. For 1.5 the step is 1 in the high half and 2147483647 in the low
    // half.
    uint64_t step = (static_cast<uint64_t>(std::fmod(whole, 4294967296.0)) << 32) +
                    static_cast<uint64_t>(std::trunc((magnitude - whole) * kFractionScale));
    return fromValue(seconds >= 0 ? m_time + step : m_time - step);
}

CNtpTime CNtpTime::GetCurrentTime() {
    return CNtpTime(QZClient::MachineClock::Now());
}

// Counts months from March, so that a leap day falls at the end of the counted year. For
// 2000-01-01 this gives month 10 of 1999, c = 19 and a = 99, and the sum 693960 + 36159 + 306 + 1
// + 1721119 = 2451545.
long CNtpTime::GetJulianDay(unsigned short year, unsigned short month, unsigned short day) {
    long y = year;
    long m = month;
    if (m > 2) {
        m -= 3;
    } else {
        m += 9;
        y -= 1;
    }
    long c = y / 100;
    long a = y - 100 * c;
    return (146097 * c) / 4 + (1461 * a) / 4 + (153 * m + 2) / 5 + day + 1721119;
}

// Reverses GetJulianDay by peeling off centuries, years, then March-based months. Day 2451545
// gives century 19, year 99, month 10 and day 1, which the last step turns into 2000-01-01.
void CNtpTime::GetGregorianDate(long dayNumber, unsigned short& year, unsigned short& month,
                                unsigned short& day) {
    long j = dayNumber - 1721119;
    long y = (4 * j - 1) / 146097;
    j = 4 * j - 1 - 146097 * y;
    long d = j / 4;
    j = (4 * d + 3) / 1461;
    d = (4 * d + 3 - 1461 * j + 4) / 4;
    long m = (5 * d - 3) / 153;
    d = (5 * d - 3 - 153 * m + 5) / 5;
    y = 100 * y + j;
    if (m < 10) {
        m += 3;
    } else {
        m -= 9;
        y += 1;
    }
    year = static_cast<unsigned short>(y);
    month = static_cast<unsigned short>(m);
    day = static_cast<unsigned short>(d);
}

uint32_t CNtpTime::MsToNtpFraction(unsigned short ms) {
    if (ms > 999) {
        QZ_LOG("Time", QZUtil::kLogLevel_Error,
               "[CNtpTime::MsToNtpFraction]  msec param (%d) greater than 1000!  defaulting to 999",
               static_cast<int>(ms));
        // The table ends at entry 999, so a larger value is clamped before it is used as an index.
        ms = 999;
    }
    return m_MsToNTP[ms];
}

unsigned short CNtpTime::NtpFractionToMs(uint32_t fraction) {
    // Adding 0.5 makes the cast round to nearest: 2147483648 gives 500. Fractions within the last
    // half millisecond of a second give 1000, so the result ranges from 0 to 1000.
    return static_cast<unsigned short>(static_cast<double>(fraction) * 1000.0 / kFractionScale +
                                       0.5);
}

double CNtpTime::NtpFractionToSecond(uint32_t fraction) {
    return static_cast<double>(fraction) / kFractionScale;
}
