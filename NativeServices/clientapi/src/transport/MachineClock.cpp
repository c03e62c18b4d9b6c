/*
 * Tells the time from one of two sources: the system's time of day plus a shift, or a frozen value
 * that the shift does not touch. The settings are atomics shared by the whole process, so a change
 * shows in every thread's next reading.
 */
#include "MachineClock.h"

#include <atomic>

namespace QZClient {

namespace {

std::atomic<long long> g_shiftMicros{0};
std::atomic<bool> g_frozen{false};
std::atomic<long long> g_frozenMicros{0};

long long toMicros(const timeval& time) {
    return static_cast<long long>(time.tv_sec) * 1000000 + time.tv_usec;
}

}  // namespace

timeval MachineClock::Now() {
    timeval now{};
    long long micros;
    if (g_frozen.load()) {
        micros = g_frozenMicros.load();
    } else {
        gettimeofday(&now, nullptr);
        micros = toMicros(now) + g_shiftMicros.load();
    }
    now.tv_sec = static_cast<time_t>(micros / 1000000);
    now.tv_usec = static_cast<suseconds_t>(micros % 1000000);
    return now;
}

long MachineClock::Seconds() {
    return static_cast<long>(Now().tv_sec);
}

void MachineClock::ShiftForTests(long long microseconds) {
    g_shiftMicros = microseconds;
    g_frozen = false;
}

void MachineClock::FreezeForTests(const timeval& at) {
    // The time is stored before the flag, so a reader that sees the flag newly set does not get an
    // older time.
    g_frozenMicros = toMicros(at);
    g_frozen = true;
}

void MachineClock::UseSystemClock() {
    g_frozen = false;
    g_shiftMicros = 0;
}

}  // namespace QZClient
