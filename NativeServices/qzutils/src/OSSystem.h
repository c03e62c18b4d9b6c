// Operating-system helpers: sleeping, the clock, date texts and writing a file through the C
// library with results as ReturnCode values.
#pragma once

#include <cstdio>
#include <ctime>
#include <string>

#include "ReturnCode.h"

namespace QZUtil {

class OSSystem {
  public:
    static void sleep(unsigned long seconds);
    // Seconds since 1970 UTC, also stored through `out` when it is not null.
    static long unix_time(long* out);
    // The broken-down local time of `time` (of now for a null pointer), by value so that
    // threads do not share one buffer.
    static std::tm unix_localtime(const long* time);
    // Local midnight of a date written "3/14/2012", "03142012" or "March 14, 2012".
    static time_t string_to_unix_time(const char* text);

    // Opens for binary writing, replacing the contents; `mode` is not used. The stream, or
    // null, is stored in `file`. 1000 when opened, else 1009.
    static ReturnCode fileOpen(const std::string& path, unsigned int mode, FILE*& file);
    // 1000 when closed and for a null stream, 1009 when the close failed.
    static ReturnCode fileClose(FILE* file);
    // One block; `written` is `size` when it was written whole, else 0. 1000 when `written`
    // is not 0, else 1009 (so also for a size of 0).
    static ReturnCode fileWrite(FILE* file, const void* buffer, unsigned long size,
                                unsigned long& written);
};

}  // namespace QZUtil
