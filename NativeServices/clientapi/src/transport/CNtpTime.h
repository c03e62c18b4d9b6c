// NTP timestamps: 32 bits of seconds since 1900-01-01 UTC and 32 bits of fraction, with the
// conversions and the arithmetic the SNTP client needs.
#pragma once

#include <sys/time.h>

#include <array>
#include <cstdint>

// The wire form: seconds, then fraction, both in network byte order.
struct CNtpTimePacket {
    uint32_t m_dwInteger;
    uint32_t m_dwFractional;
};

class CNtpTime {
  public:
    CNtpTime() = default;
    CNtpTime(const CNtpTime& other) = default;
    CNtpTime& operator=(const CNtpTime& other) = default;
    explicit CNtpTime(const CNtpTimePacket& packet);
    // Millisecond resolution.
    explicit CNtpTime(const timeval& time);
    // Whole Unix seconds.
    explicit CNtpTime(const long& unixSeconds);

    operator CNtpTimePacket() const;
    // Unix seconds of the timestamp: its seconds less the 1900-1970 gap, as an unsigned 32-bit
    // difference, so times after 2038 stay positive.
    operator long() const;
    // a - b in seconds.
    double operator-(const CNtpTime& other) const;
    // The timestamp moved by a signed number of seconds.
    CNtpTime operator+(const double& seconds) const;

    uint32_t Seconds() const { return static_cast<uint32_t>(m_time >> 32); }
    uint32_t Fraction() const { return static_cast<uint32_t>(m_time); }
    uint64_t Value() const { return m_time; }

    static CNtpTime GetCurrentTime();
    static long GetJulianDay(unsigned short year, unsigned short month, unsigned short day);
    static void GetGregorianDate(long dayNumber, unsigned short& year, unsigned short& month,
                                 unsigned short& day);
    static uint32_t MsToNtpFraction(unsigned short ms);
    static unsigned short NtpFractionToMs(uint32_t fraction);
    static double NtpFractionToSecond(uint32_t fraction);

    // Seconds from 1900-01-01 to 1970-01-01.
    static const uint32_t kJan1970 = 2208988800u;
    // Entry ms is ms * 2^32 / 1000, rounded.
    static const std::array<uint32_t, 1000> m_MsToNTP;

  private:
    static CNtpTime fromValue(uint64_t value);

    uint64_t m_time = 0;
};
