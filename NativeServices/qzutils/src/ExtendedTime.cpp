#include "ExtendedTime.h"

#include <cstdint>

namespace {

struct timeval now() {
    struct timeval time = {};
    gettimeofday(&time, nullptr);
    return time;
}

void appendLittleEndian(std::list<char>& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<char>(value & 0xFF));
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

std::list<char> PosixExtendedTime::TimeToBytes(const struct timeval& time) {
    std::list<char> bytes;
    appendLittleEndian(bytes, static_cast<uint64_t>(static_cast<int64_t>(time.tv_sec)), 8);
    appendLittleEndian(bytes, static_cast<uint16_t>(time.tv_usec / 1000), 2);
    return bytes;
}

float PosixExtendedTime::TimeToFloat(const struct timeval& time) {
    double seconds = static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
    return static_cast<float>(seconds);
}
