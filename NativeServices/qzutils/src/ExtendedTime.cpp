/*
 * Reads the system clock and gives the time as ten little-endian bytes or as a float. The clock
 * methods pass now() to the static conversions, and the list form copies the array form, so the
 * byte layout is set in one place.
 */
#include "ExtendedTime.h"

#include <algorithm>
#include <cstdint>

namespace {

struct timeval now() {
    struct timeval time = {};
    gettimeofday(&time, nullptr);
    return time;
}

void putLittleEndian(unsigned char* out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out[i] = static_cast<unsigned char>(value & 0xFF);
        value >>= 8;
    }
}

}  // namespace

std::list<char> PosixExtendedTime::GetTime() {
    return TimeToBytes(now());
}

float PosixExtendedTime::GetFTime() {
    return TimeToFloat(now());
}

void ExtendedTime::GetTimeBytes(unsigned char out[kTimeBytes]) {
    std::list<char> bytes = GetTime();
    size_t i = 0;
    for (char byte : bytes) {
        if (i == kTimeBytes) {
            break;
        }
        out[i++] = static_cast<unsigned char>(byte);
    }
    // A list shorter than ten bytes is followed by zeros, so `out` is filled whatever length
    // GetTime returns.
    std::fill(out + i, out + kTimeBytes, 0);
}

void PosixExtendedTime::GetTimeBytes(unsigned char out[kTimeBytes]) {
    TimeToBytes(now(), out);
}

void PosixExtendedTime::TimeToBytes(const struct timeval& time, unsigned char out[kTimeBytes]) {
    putLittleEndian(out, static_cast<uint64_t>(static_cast<int64_t>(time.tv_sec)), 8);
    // 234567 microseconds give 234, written as EA 00.
    putLittleEndian(out + 8, static_cast<uint16_t>(time.tv_usec / 1000), 2);
}

std::list<char> PosixExtendedTime::TimeToBytes(const struct timeval& time) {
    unsigned char bytes[kTimeBytes];
    TimeToBytes(time, bytes);
    return std::list<char>(bytes, bytes + kTimeBytes);
}

float PosixExtendedTime::TimeToFloat(const struct timeval& time) {
    // Added as double, so that only the last cast rounds.
    double seconds = static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
    return static_cast<float>(seconds);
}
