/*
 * Wraps C library and system calls for sleeping, time and file output. The file calls go in the
 * order open, write, close on a stream the caller holds, and report through fileResult; a failed
 * library call goes through fileFailure, which also logs it.
 */
#include "OSSystem.h"

#include <errno.h>
#include <string.h>
#include <time.h>

#include <chrono>
#include <thread>

#include "Logger.h"

namespace QZUtil {

namespace {

// Results of the file helpers carry no source place: the caller's own result names it.
ReturnCode fileResult(QZReturnCode code, const std::string& message = std::string(),
                      const std::string& info = std::string()) {
    return ReturnCode(code, 0, kReturnCodeCategory_Plain, code != kReturnCode_OK, message, info,
                      std::string(), -1);
}

// Logs a failed C library call; errno stays as the call left it, for the caller.
ReturnCode fileFailure(const char* function, const std::string& what) {
    // Saved first because strerror and the logging below may change errno.
    int saved = errno;
    std::string message = strerror(saved);
    Logger::log("Client", kLogLevel_Error, __FILE__, __LINE__, function, "%s: %s", what.c_str(),
                message.c_str());
    errno = saved;
    return fileResult(kReturnCode_GenericErrorException, message, what + " ");
}

}  // namespace

void OSSystem::sleep(unsigned long seconds) {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

long OSSystem::unix_time(long* out) {
    long now = static_cast<long>(time(nullptr));
    if (out) {
        *out = now;
    }
    return now;
}

std::tm OSSystem::unix_localtime(const long* time) {
    time_t when = time ? static_cast<time_t>(*time) : ::time(nullptr);
    std::tm local = {};
    localtime_r(&when, &local);
    return local;
}

time_t OSSystem::string_to_unix_time(const char* text) {
    std::tm date = {};
    int month = 0;
    int day = 0;
    int year = 0;
    // "3/14/2012" gives month 2, day 14, year 112. "03142012" fails the first pattern for want of
    // a slash, and the second scan starts again from the beginning of the text.
    if (text && (sscanf(text, "%d/%d/%04d", &month, &day, &year) == 3 ||
                 sscanf(text, "%02d%02d%04d", &month, &day, &year) == 3)) {
        date.tm_mon = month - 1;
        date.tm_mday = day;
        date.tm_year = year - 1900;
    } else if (text) {
        // A text that does not match leaves what was read and the zeroed rest.
        strptime(text, "%B %d, %Y", &date);
    }
    date.tm_isdst = 0;
    // mktime normalises fields out of range, so "2/30/2012" counts as March 1.
    return mktime(&date);
}

ReturnCode OSSystem::fileOpen(const std::string& path, unsigned int /*mode*/, FILE*& file) {
    file = fopen(path.c_str(), "wb");
    if (!file) {
        return fileFailure(__func__, "cannot open " + path + " for writing");
    }
    return fileResult(kReturnCode_OK);
}

ReturnCode OSSystem::fileClose(FILE* file) {
    // fclose writes out what is still buffered, so a write error can first show up here. Even
    // after a failure the stream must not be used again.
    if (file && fclose(file) != 0) {
        return fileFailure(__func__, "close failed");
    }
    return fileResult(kReturnCode_OK);
}

ReturnCode OSSystem::fileWrite(FILE* file, const void* buffer, unsigned long size,
                               unsigned long& written) {
    written = 0;
    // Handled apart because fwrite returns 0 for a size of 0, which the test below would take for
    // a failed call.
    if (size == 0) {
        return fileResult(kReturnCode_GenericErrorException, std::string(), "nothing to write ");
    }
    if (!file || !buffer) {
        return fileResult(kReturnCode_GenericErrorException, std::string(),
                          "no stream or no data ");
    }
    // One block of `size` bytes makes the result 1 or 0; after a 0, part of the data may still
    // have reached the file.
    if (fwrite(buffer, size, 1, file) != 1) {
        return fileFailure(__func__, format("write of %lu bytes failed", size));
    }
    written = size;
    return fileResult(kReturnCode_OK);
}

}  // namespace QZUtil
