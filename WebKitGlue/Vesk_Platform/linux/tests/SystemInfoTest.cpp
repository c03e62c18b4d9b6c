/*
 * Checks the facts reported about the machine, the system and the application. Pure conversions
 * are compared with fixed values, and live answers with the same figures taken directly from the
 * system calls. Where the real machine would make results vary, the test substitutes a fixture
 * bundle, a root folder of its own or environment variables.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <regex>
#include <set>

#include "PlatformTestSupport.h"
#include "TestSupport.h"
#include "VeskP_Log.h"
#include "VeskP_SystemInfo.h"

using namespace VeskP_Internal;

TEST(SystemInfo, ExamplesOfScaleClicksAndColours) {
    // 300 mm is 11.81 inches, so 1080 pixels make 91.44 per inch, and divided by 72 that is 1.27.
    // A size of zero cannot be measured and counts as 96 per inch.
    EXPECT_NEAR(PixelsPerUnit(1080, 300), 1.27f, 1e-5);
    EXPECT_NEAR(PixelsPerUnit(0, 0), 96.0f / 72.0f, 1e-6);
    // The views' scale is whole: a 96-dpi screen (the unmeasured default) draws a page at its
    // natural size, a 144-dpi one at twice it; nothing gives less than 1.
    EXPECT_EQ(VeskP_GetSystemPixelsPerUnit(), 1.0f);
    // Fractions are cut, not rounded: 2.9 gives 2. Anything below 1 is lifted to 1, and so is NAN,
    // which a plain "less than 1" test would let through because every ordered comparison with it
    // is false.
    const struct {
        float measured, whole;
    } scales[] = {{96.0f / 72.0f, 1.0f}, {1.27f, 1.0f}, {2.0f, 2.0f}, {2.9f, 2.0f},
                  {0.5f, 1.0f},          {0.0f, 1.0f},  {NAN, 1.0f}};
    for (const auto& s : scales) EXPECT_EQ(WholePixelsPerUnit(s.measured), s.whole) << s.measured;
    // Sixty ticks make a second, so 30 of them are 500 ms.
    EXPECT_EQ(DoubleClickMsFromTicks(30), 500u);
    EXPECT_EQ(VeskP_GetDoubleClickTimeInMs(), 500u);
    // Alpha goes into the top byte, followed by red, green and blue. 0.5 * 255 is 127.5 and is cut
    // to 127, which is 7F.
    EXPECT_EQ(ColorFromComponents(1.0, 0.5, 0.0, 1.0), 0xFFFF7F00u);
    EXPECT_EQ(VeskP_GetOsSelectionColor(), 0xFFB5D5FFu);
    EXPECT_EQ(VeskP_WhatOsAmIRunningOn(), 1);
}

TEST(SystemInfo, TimeTexts) {
    // TZ=UTC in every test process.
    EXPECT_EQ(VeskP_TimeToString(741476948), "Wed Jun 30 21:49:08 1993");
    EXPECT_EQ(VeskP_TimeToString(0), "");
    EXPECT_EQ(VeskP_TimeToString(-5), "");
    // Any time within 1970 gives empty text, not just zero and negative ones; the next line is the
    // first second that gets a text.
    EXPECT_EQ(VeskP_TimeToString(86400L * 200), "");       // still 1970
    EXPECT_EQ(VeskP_TimeToString(31536000L).size(), 24u);  // 1971-01-01
    // Between the seconds before and after, however long the call is held up; a second more
    // each side, since time() may read a coarser clock.
    std::int64_t before = (static_cast<std::int64_t>(time(nullptr)) - 1 - 978307200) * 1000;
    std::int64_t stamp = VeskP_GetTimestampInMs();
    std::int64_t after = (static_cast<std::int64_t>(time(nullptr)) + 2 - 978307200) * 1000;
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
}

TEST(SystemInfo, VersionTexts) {
    // Only the leading numbers of the release are kept, and a part that is absent or unreadable
    // becomes 0.
    EXPECT_EQ(SystemVersionText("Linux", "6.1.0-18-amd64"), "Linux v.6.1.0");
    EXPECT_EQ(SystemVersionText("Linux", "5.10"), "Linux v.5.10.0");
    EXPECT_EQ(SystemVersionText("Linux", "junk"), "Linux v.0.0.0");
    struct utsname name;
    ASSERT_EQ(uname(&name), 0);
    EXPECT_EQ(VeskP_GetSystemVersion(), SystemVersionText(name.sysname, name.release));

    testing::internal::CaptureStdout();
    EXPECT_EQ(VeskP_GetSafariVersion(), "4.0.0");
    EXPECT_EQ(VeskP_GetSafariVersion(), "4.0.0");  // not cached: looked up again
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "VeskP_GetSafariVersion: absolutePathForAppBundleWithIdentifier failed\n"
              "VeskP_GetSafariVersion: returning 4.0.0\n"
              "VeskP_GetSafariVersion: absolutePathForAppBundleWithIdentifier failed\n"
              "VeskP_GetSafariVersion: returning 4.0.0\n");
}

TEST(SystemInfo, ApplicationVersionFromTheBundle) {
    std::string dir = qztest::MakeTempDir("version");
    auto built = platformtest::MakeReaderFixture(dir, "Reader", "2.5.1", "123");
    platformtest::UseMainBundle(built.reader);
    // The build number follows the version after "fc"; without a build, as below, the separator
    // goes too.
    EXPECT_EQ(VeskP_GetVersionString(), "2.5.1fc123");
    auto plain =
        platformtest::MakeReaderFixture(qztest::MakeTempDir("plain"), "Reader", "2.5.1", "");
    platformtest::UseMainBundle(plain.reader);
    EXPECT_EQ(VeskP_GetVersionString(), "2.5.1");
    platformtest::UseMainBundle(plain.corvina);  // the indexer answers for its reader
    EXPECT_EQ(VeskP_GetVersionString(), "2.5.1");
    platformtest::UseMainBundle("");
    EXPECT_EQ(VeskP_GetVersionString(), "");
}

TEST(SystemInfo, MachineSizesAndUser) {
    struct statvfs fs;
    ASSERT_EQ(statvfs("/", &fs), 0);
    // Blocks are counted in units of f_frsize, and widening first keeps the product in range.
    long long total = static_cast<long long>(fs.f_blocks) * fs.f_frsize / 1048576;
    // f_bavail leaves out the blocks reserved for the superuser, so it can be smaller than the
    // total free space.
    long long freeNow = static_cast<long long>(fs.f_bavail) * fs.f_frsize / 1048576;
    EXPECT_EQ(VeskP_GetFileSystemSizeInMBytes(), total);
    EXPECT_NEAR(VeskP_GetFileSystemFreeSizeInMBytes(), freeNow, 512);  // others write meanwhile
    struct sysinfo info;
    ASSERT_EQ(sysinfo(&info), 0);
    EXPECT_EQ(VeskP_GetRamSizeInMBytes(),
              static_cast<long long>(info.totalram) * info.mem_unit / 1048576);
    int mhz = VeskP_GetCpuClockSpeedInMHz();
    // A machine may offer no clock figure at all, and -1 is the answer then.
    EXPECT_TRUE(mhz > 0 || mhz == -1) << mhz;
    struct passwd* pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(VeskP_GetOsUsername(), pw->pw_name);
}

TEST(SystemInfo, CpuClockFromCpufreqThenCpuinfo) {
    std::string sys = qztest::MakeTempDir("cpu");
    SetSysRootForTesting(sys);
    EXPECT_EQ(VeskP_GetCpuClockSpeedInMHz(), -1);
    // With only this file present its value is used and the fraction dropped: 1995.312 becomes
    // 1995.
    platformtest::WriteTree(sys, "proc/cpuinfo",
                            "processor\t: 0\nmodel name\t: Some CPU\ncpu MHz\t\t: 1995.312\n");
    EXPECT_EQ(VeskP_GetCpuClockSpeedInMHz(), 1995);
    // This figure is in kHz, so 2400000 becomes 2400. The other file is still there, which shows
    // that this one takes precedence.
    platformtest::WriteTree(sys, "sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq",
                            "2400000\n");
    EXPECT_EQ(VeskP_GetCpuClockSpeedInMHz(), 2400);
    // The root is shared by the process, so later tests must not be left reading the fixture.
    SetSysRootForTesting("");
}

TEST(SystemInfo, IdentifiersHaveTheirShapeAndDiffer) {
    // The fixed 4 and the 8, 9, A or B are the version and variant marks of a random UUID.
    std::regex guid("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        std::string g = VeskP_GenerateGUIDString();
        EXPECT_TRUE(std::regex_match(g, guid)) << g;
        seen.insert(g);
    }
    // The set drops duplicates, so a full count means that no identifier came twice.
    EXPECT_EQ(seen.size(), 1000u);
    std::string a = VeskP_GenerateDeviceIdString();
    std::string b = VeskP_GenerateDeviceIdString();
    EXPECT_NE(a, b);
    EXPECT_EQ(a.rfind("MAC_", 0), 0u);
    EXPECT_TRUE(std::regex_match(a.substr(4), guid));
}

TEST(SystemInfo, InspectorFromTheEnvironment) {
    // Both may be inherited from the shell that started the tests, so they are cleared first.
    unsetenv("WebKitDeveloperExtras");
    unsetenv("IncludeDebugMenu");
    EXPECT_FALSE(VeskP_IsWebKitInspectorEnabled());
    setenv("IncludeDebugMenu", "YES", 1);
    EXPECT_TRUE(VeskP_IsWebKitInspectorEnabled());
    setenv("IncludeDebugMenu", "0", 1);
    EXPECT_FALSE(VeskP_IsWebKitInspectorEnabled());
    // Either variable is enough by itself: the other one is still "0" here.
    setenv("WebKitDeveloperExtras", "1", 1);
    EXPECT_TRUE(VeskP_IsWebKitInspectorEnabled());
}
