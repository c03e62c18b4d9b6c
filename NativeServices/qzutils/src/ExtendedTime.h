// A clock that gives the time as a fixed byte layout or as one floating-point number.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <list>

class ExtendedTime {
  public:
    virtual ~ExtendedTime() = default;

    // Ten bytes, little-endian: seconds since 1970 (signed 64-bit), then the milliseconds
    // within the second (unsigned 16-bit, 0-999).
    virtual std::list<char> GetTime() = 0;
    // Seconds since 1970 with their fraction, rounded to single precision (so in steps of 128
    // seconds at present-day times).
    virtual float GetFTime() = 0;

    static const size_t kTimeBytes = 10;
    // GetTime's bytes written to `out`; a clock that can skip the list overrides it.
    virtual void GetTimeBytes(unsigned char out[kTimeBytes]);
};

class PosixExtendedTime : public ExtendedTime {
  public:
    std::list<char> GetTime() override;
    float GetFTime() override;
    void GetTimeBytes(unsigned char out[kTimeBytes]) override;

    // The two forms of a given time of day.
    static std::list<char> TimeToBytes(const struct timeval& time);
    static void TimeToBytes(const struct timeval& time, unsigned char out[kTimeBytes]);
    static float TimeToFloat(const struct timeval& time);
};
