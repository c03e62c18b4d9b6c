/*
 * Checks date parsing, the clock wrappers and the file helpers against the real clock and real
 * files. A stream from fileOpen goes through fileWrite to fileClose; each step reports a
 * ReturnCode, and fileWrite also sets a byte count. Because the stream buffers, a successful write
 * is not final until the close succeeds too.
 */
#include "OSSystem.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <string>

#include "Logger.h"
#include "TestSupport.h"

using QZUtil::OSSystem;

TEST(OSSystem, DateForms) {
    // The test process runs in UTC, so local midnight is a whole number of days.
    struct Case {
        const char* text;
        time_t expected;
    };
    // Midnight on 31 December 1899, since day 0 of January falls one day before the 1st. Callers
    // cannot use 0 as the sign of a bad date: it is the valid result for January 1, 1970.
    const time_t kUnmatched = -2209075200;  // the zeroed date, 1900-01-00, as it stands
    const Case cases[] = {
        {"3/14/2012", 1331683200}, {"03142012", 1331683200}, {"March 14, 2012", 1331683200},
        {"12/31/1999", 946598400}, {"12311999", 946598400},  {"December 31, 1999", 946598400},
        {"January 1, 1970", 0},    {"tomorrow", kUnmatched}, {"", kUnmatched},
        {nullptr, kUnmatched},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(OSSystem::string_to_unix_time(c.text), c.expected) << (c.text ? c.text : "null");
    }
}

TEST(OSSystem, Clock) {
    long stored = 0;
    // The clock is read on both sides of the call because the second may change in between.
    time_t before = time(nullptr);
    long now = OSSystem::unix_time(&stored);
    EXPECT_EQ(stored, now);
    EXPECT_GE(now, before);
    EXPECT_LE(now, time(nullptr));
    EXPECT_GE(OSSystem::unix_time(nullptr), now);

    // 3723 seconds are 1 hour, 2 minutes and 3 seconds past midnight. In the result tm_year counts
    // from 1900 and tm_mon from 0, so 112 and 2 mean March 2012.
    long when = 1331683200 + 3723;
    std::tm local = OSSystem::unix_localtime(&when);
    EXPECT_EQ(local.tm_year, 112);
    EXPECT_EQ(local.tm_mon, 2);
    EXPECT_EQ(local.tm_mday, 14);
    EXPECT_EQ(local.tm_hour, 1);
    EXPECT_EQ(local.tm_min, 2);
    EXPECT_EQ(local.tm_sec, 3);
    // A null pointer stands for the current time.
    EXPECT_GE(OSSystem::unix_localtime(nullptr).tm_year, 120);

    auto start = std::chrono::steady_clock::now();
    OSSystem::sleep(1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(OSSystem, FileHelpersResults) {
    std::string dir = qztest::MakeTempDir("os");
    std::string path = dir + "/out.bin";
    qztest::WriteFile(path, "old contents");

    FILE* file = nullptr;
    ReturnCode opened = OSSystem::fileOpen(path, 0644, file);
    EXPECT_EQ(opened, kReturnCode_OK);
    EXPECT_FALSE(opened.failed());
    EXPECT_EQ(opened.GetFile(), "");
    EXPECT_EQ(opened.GetLine(), -1);
    ASSERT_NE(file, nullptr);

    unsigned long written = 99;
    // The length decides how much is written, not the NUL inside the data, so all 4 bytes count.
    EXPECT_EQ(OSSystem::fileWrite(file, "ab\0c", 4, written), kReturnCode_OK);
    EXPECT_EQ(written, 4u);
    // Writing zero bytes is reported as an error, and the count goes from 4 back to 0.
    ReturnCode empty = OSSystem::fileWrite(file, "x", 0, written);
    EXPECT_EQ(empty, kReturnCode_GenericErrorException);
    EXPECT_TRUE(empty.failed());
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(OSSystem::fileClose(file), kReturnCode_OK);
    // Opening replaced the old contents.
    EXPECT_EQ(qztest::ReadFile(path), std::string("ab\0c", 4));

    // Starting from 99 shows that the count is reset even when the stream is null. Closing a null
    // stream, in contrast, succeeds.
    written = 99;
    EXPECT_EQ(OSSystem::fileWrite(nullptr, "x", 1, written), kReturnCode_GenericErrorException);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(OSSystem::fileClose(nullptr), kReturnCode_OK);

    // A failed open leaves a null stream and the C library's error number, and says why.
    std::string logPath = dir + "/os.log";
    ASSERT_TRUE(QZUtil::Logger::initializeLoggerInstance(logPath.c_str(), QZUtil::kLogLevel_Info,
                                                         QZUtil::kLogType_File));
    // A non-null value that is never dereferenced, so the null check below proves that the failed
    // open cleared it.
    file = reinterpret_cast<FILE*>(&written);
    errno = 0;
    ReturnCode missing = OSSystem::fileOpen(dir + "/no/such/folder", 0, file);
    // errno is checked before the logger shuts down, as later library calls may change it. The
    // shutdown in turn must come before the log is read, so that the queued line is in the file.
    EXPECT_EQ(errno, ENOENT);
    QZUtil::Logger::shutdownLoggerInstance();
    EXPECT_EQ(missing, kReturnCode_GenericErrorException);
    EXPECT_EQ(missing.GetMessage(), strerror(ENOENT));
    EXPECT_EQ(missing.GetFile(), "");
    EXPECT_EQ(missing.GetLine(), -1);
    EXPECT_EQ(file, nullptr);
    EXPECT_NE(qztest::ReadFile(logPath).find("cannot open " + dir + "/no/such/folder for writing"),
              std::string::npos);
}

TEST(OSSystem, WriteAndCloseFailuresOnAFullDevice) {
    FILE* file = nullptr;
    // On Linux this device opens normally but refuses the data with a "no space" error.
    ASSERT_EQ(OSSystem::fileOpen("/dev/full", 0, file), kReturnCode_OK);
    // A small block stays in the stream's buffer; the failure comes with the close.
    unsigned long written = 0;
    EXPECT_EQ(OSSystem::fileWrite(file, "abc", 3, written), kReturnCode_OK);
    EXPECT_EQ(OSSystem::fileClose(file), kReturnCode_GenericErrorException);

    ASSERT_EQ(OSSystem::fileOpen("/dev/full", 0, file), kReturnCode_OK);
    // 1 MiB is more than the stream buffers, so this time the failure shows in the write itself
    // and the count drops from 99 to 0.
    std::string big(1 << 20, 'x');
    written = 99;
    EXPECT_EQ(OSSystem::fileWrite(file, big.data(), big.size(), written),
              kReturnCode_GenericErrorException);
    EXPECT_EQ(written, 0u);
    OSSystem::fileClose(file);
}
