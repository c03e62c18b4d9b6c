/*
 * Answers questions about the machine, the user and the program, from kernel calls, files under
 * /proc and /sys, the password database, the bundle and the environment. The functions keep no
 * state between calls, so each call asks afresh. The conversions in VeskP_Internal work on their
 * arguments alone, and the public functions feed them. Failure shows in the result: -1 for clock
 * speed, memory and disk sizes, an empty string for the bundle version, the time text and the user
 * name.
 */
#include "VeskP_SystemInfo.h"

#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <random>
#include <vector>

#include "Bundle.h"
#include "VeskP_Log.h"
#include "VeskP_Paths.h"

using VeskP_Internal::Guarded;

namespace {

constexpr double kReferenceDate = 978307200.0;  // 2001-01-01 00:00:00 UTC in POSIX seconds
// In sixtieths of a second, as DoubleClickMsFromTicks divides: 30 * 1000 / 60 = 500 ms.
constexpr std::uint64_t kDoubleClickTicks = 30;
constexpr unsigned int kSelectionColor = 0xFFB5D5FF;

// Rounds down: one byte less than 1048576 gives 0.
int megabytes(unsigned long long bytes) {
    return static_cast<int>(static_cast<long long>(bytes / 1048576ULL));
}

bool envTrue(const char* name) {
    const char* value = ::getenv(name);
    return value && (strcasecmp(value, "1") == 0 || strcasecmp(value, "true") == 0 ||
                     strcasecmp(value, "yes") == 0);
}

}  // namespace

namespace VeskP_Internal {

// Pixels per typographic point, 72 to the inch. 1080 pixels over 285.75 mm are about 96 dpi, so
// about 1.33. A size that is zero, negative or NaN gives the value for 96 dpi.
float PixelsPerUnit(double heightPixels, double heightMillimetres) {
    if (!(heightPixels > 0) || !(heightMillimetres > 0)) {
        return static_cast<float>(96.0 / 72.0);
    }
    double dpi = heightPixels / (heightMillimetres / 25.399999999972568);
    return static_cast<float>(dpi / 72.0);
}

// Cuts the fraction off and does not round: 1.33 gives 1 and 2.9 gives 2. The result is never
// below 1.
float WholePixelsPerUnit(float pixelsPerUnit) {
    if (!(pixelsPerUnit >= 1.0f)) {  // NaN too
        return 1.0f;
    }
    return std::trunc(pixelsPerUnit);
}

std::uint64_t DoubleClickMsFromTicks(std::uint64_t ticks) {
    return ticks * 1000 / 60;
}

unsigned int ColorFromComponents(double red, double green, double blue, double alpha) {
    // Truncates, so 0.5 becomes 127. The mask keeps a value outside 0 to 1 from spilling into the
    // neighbouring channels, but such a value wraps: it is not clamped.
    auto part = [](double v) {
        return static_cast<unsigned int>(static_cast<long>(v * 255.0)) & 0xFFu;
    };
    // Alpha is the top byte and blue the lowest: opaque red is 0xFFFF0000.
    return part(blue) | (part(green) << 8) | (part(red) << 16) | (part(alpha) << 24);
}

std::string SystemVersionText(const std::string& system, const std::string& release) {
    int parts[3] = {0, 0, 0};
    size_t at = 0;
    // Reads up to three numbers separated by dots and stops at the first other character; what is
    // not found stays 0. "6.5.0-14-generic" gives 6.5.0, "6.8-rc1" gives 6.8.0 and an empty
    // release 0.0.0.
    for (int i = 0; i < 3 && at < release.size(); ++i) {
        size_t end = at;
        while (end < release.size() && release[end] >= '0' && release[end] <= '9') {
            ++end;
        }
        if (end == at) {
            break;
        }
        parts[i] = atoi(release.substr(at, end - at).c_str());
        if (end >= release.size() || release[end] != '.') {
            break;
        }
        at = end + 1;
    }
    char text[96];
    snprintf(text, sizeof text, "%s v.%d.%d.%d", system.c_str(), parts[0], parts[1], parts[2]);
    return text;
}

}  // namespace VeskP_Internal

int VeskP_WhatOsAmIRunningOn() {
    return 1;
}

std::string VeskP_GetSystemVersion() {
    return Guarded(std::string(), [] {
        struct utsname name;
        if (::uname(&name) != 0) {
            return VeskP_Internal::SystemVersionText("Linux", "");
        }
        return VeskP_Internal::SystemVersionText(name.sysname, name.release);
    });
}

std::string VeskP_GetSafariVersion() {
    // There is no such browser on this system: the lookup fails at its first step every time.
    printf("VeskP_GetSafariVersion: absolutePathForAppBundleWithIdentifier failed\n");
    printf("VeskP_GetSafariVersion: returning 4.0.0\n");
    return "4.0.0";
}

std::string VeskP_GetVersionString() {
    return Guarded(std::string(), [] {
        QZPlatform::Bundle bundle;
        if (QZPlatform::Bundle::open(GetBundlePath(), bundle).failed()) {
            return std::string();
        }
        std::string version = bundle.infoString("CFBundleVersion");
        // The build is added only when the bundle has that entry: version 12 with build 34 reads
        // "12fc34".
        if (!bundle.info()["Bundle build"].isNone()) {
            version += "fc" + bundle.infoString("Bundle build");
        }
        return version;
    });
}

int VeskP_GetCpuClockSpeedInMHz() {
    return Guarded(-1, [] {
        std::string root = VeskP_Internal::SysRoot();
        std::ifstream freq(root + "/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq");
        long long kHz = 0;
        // The file holds kHz, so 3600000 becomes 3600. When it is absent or unreadable, as on
        // systems without frequency scaling, /proc/cpuinfo is tried next.
        if (freq >> kHz && kHz > 0) {
            return static_cast<int>(kHz / 1000);
        }
        std::ifstream info(root + "/proc/cpuinfo");
        std::string line;
        // The line limit bounds the search. The first "cpu MHz" line with a positive number wins;
        // atof skips the blanks after the colon.
        for (int lines = 0; lines < 4096 && std::getline(info, line); ++lines) {
            if (line.compare(0, 7, "cpu MHz") == 0) {
                size_t colon = line.find(':');
                if (colon != std::string::npos) {
                    double mhz = atof(line.c_str() + colon + 1);
                    if (mhz > 0) {
                        return static_cast<int>(mhz);
                    }
                }
            }
        }
        return -1;
    });
}

int VeskP_GetRamSizeInMBytes() {
    struct sysinfo info;
    if (::sysinfo(&info) != 0) {
        return -1;
    }
    // totalram counts units of mem_unit bytes. Widening before the product keeps it from
    // overflowing where unsigned long has 32 bits.
    return megabytes(static_cast<unsigned long long>(info.totalram) * info.mem_unit);
}

int VeskP_GetFileSystemFreeSizeInMBytes() {
    struct statvfs fs;
    if (::statvfs("/", &fs) != 0) {
        return -1;
    }
    // f_bavail leaves out the blocks reserved for root, so this is what an ordinary user can still
    // fill. The count is in units of f_frsize, not f_bsize.
    return megabytes(static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize);
}

int VeskP_GetFileSystemSizeInMBytes() {
    struct statvfs fs;
    if (::statvfs("/", &fs) != 0) {
        return -1;
    }
    return megabytes(static_cast<unsigned long long>(fs.f_blocks) * fs.f_frsize);
}

float VeskP_GetSystemPixelsPerUnit() {
    // No screen size is passed, so the 96 dpi value of 1.33 is used and cut to 1.
    return VeskP_Internal::WholePixelsPerUnit(VeskP_Internal::PixelsPerUnit(0, 0));
}

std::uint64_t VeskP_GetDoubleClickTimeInMs() {
    return VeskP_Internal::DoubleClickMsFromTicks(kDoubleClickTicks);
}

unsigned int VeskP_GetOsSelectionColor() {
    return kSelectionColor;
}

std::int64_t VeskP_GetTimestampInMs() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // Counts from the start of 2001, not 1970; a clock set before that gives a negative number.
    double seconds = static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9 - kReferenceDate;
    return static_cast<std::int64_t>(std::trunc(seconds * 1000.0));
}

std::string VeskP_TimeToString(long t) {
    if (t <= 0) {
        return std::string();
    }
    time_t when = static_cast<time_t>(t);
    struct tm local;
    char text[64];
    // Times that fall in 1970 by local time count as unset and give an empty string, as zero and
    // negative ones do above.
    if (!localtime_r(&when, &local) || local.tm_year + 1900 <= 1970 || !asctime_r(&local, text)) {
        return std::string();
    }
    std::string out = text;
    // asctime_r ends its text with a newline, which callers should not get.
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

std::string VeskP_GetOsUsername() {
    struct passwd entry;
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // Goes by the effective user. The name found points into buffer, so it is copied into the
    // returned string before buffer goes away.
    if (getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
        !found->pw_name) {
        return std::string();
    }
    return found->pw_name;
}

bool VeskP_IsWebKitInspectorEnabled() {
    return envTrue("WebKitDeveloperExtras") || envTrue("IncludeDebugMenu");
}

std::string VeskP_GenerateGUIDString() {
    unsigned char bytes[16];
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
    // goes on until all 16 are there.
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            std::random_device device;  // getrandom missing: the library's own source
            for (; got < sizeof bytes; ++got) {
                bytes[got] = static_cast<unsigned char>(device());
            }
            break;
        }
        got += static_cast<size_t>(n);
    }
    // Fixed bits replace random ones: 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes
    // 0xBF. The other 122 bits stay random.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    // 32 hex digits, 4 hyphens and the closing null.
    char text[37];
    snprintf(text, sizeof text,
             "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
             bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
             bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

// Random and new at every call, not derived from the hardware; a caller that needs a lasting id
// has to store the first one.
std::string VeskP_GenerateDeviceIdString() {
    return "MAC_" + VeskP_GenerateGUIDString();
}
