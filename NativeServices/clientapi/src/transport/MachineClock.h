// The machine's clock as the time service and the SNTP client read it. Tests may move it or
// stand it still, so that exchanges can lie minutes apart within a short test.
#pragma once

#include <sys/time.h>

namespace QZClient {

class MachineClock {
  public:
    // The system's time of day, moved or replaced as a test asked.
    static timeval Now();
    // Whole Unix seconds of Now().
    static long Seconds();

    // Runs the clock this many microseconds ahead of the system's.
    static void ShiftForTests(long long microseconds);
    // Stands the clock still at a time; UseSystemClock() lets it run again.
    static void FreezeForTests(const timeval& at);
    static void UseSystemClock();
};

}  // namespace QZClient
