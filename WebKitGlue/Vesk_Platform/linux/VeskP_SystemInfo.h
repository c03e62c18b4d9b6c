// Facts about the machine, the system and the running application, and identifiers.
#pragma once

#include <cstdint>
#include <string>

int VeskP_WhatOsAmIRunningOn();  // 1, this system's code in the platform numbering
// "<system> v.<major>.<minor>.<patch>" from uname, e.g. "Linux v.6.1.0".
std::string VeskP_GetSystemVersion();
// No such browser here: "4.0.0" after the lookup's messages (not cached).
std::string VeskP_GetSafariVersion();
// The bundle's "CFBundleVersion", followed by "fc" and "Bundle build" when present.
std::string VeskP_GetVersionString();
int VeskP_GetCpuClockSpeedInMHz();          // -1 when unknown
int VeskP_GetRamSizeInMBytes();             // -1 when unknown
int VeskP_GetFileSystemFreeSizeInMBytes();  // of "/"; -1 when unknown
int VeskP_GetFileSystemSizeInMBytes();
// Screen pixels per layout unit (a 72nd of an inch), truncated to a whole number: no window to
// measure, so 96/72 truncated, 1.
float VeskP_GetSystemPixelsPerUnit();
std::uint64_t VeskP_GetDoubleClickTimeInMs();
unsigned int VeskP_GetOsSelectionColor();  // 0xAARRGGBB
std::int64_t VeskP_GetTimestampInMs();     // since 2001-01-01 00:00:00 UTC
std::string VeskP_TimeToString(long t);    // "Wed Jun 30 21:49:08 1993", local time
std::string VeskP_GetOsUsername();
// The environment variables "WebKitDeveloperExtras" or "IncludeDebugMenu" set to a true value.
bool VeskP_IsWebKitInspectorEnabled();
std::string VeskP_GenerateGUIDString();      // version 4, upper-case 8-4-4-4-12
std::string VeskP_GenerateDeviceIdString();  // "MAC_" and a GUID

namespace VeskP_Internal {
// The screen scale for a screen of that many pixels and millimetres high (96/72 unmeasured).
float PixelsPerUnit(double heightPixels, double heightMillimetres);
// The scale the views use: truncated to a whole number, never below 1 (a screen under 72 dpi
// would otherwise give 0, which no view can divide its area by).
float WholePixelsPerUnit(float pixelsPerUnit);
std::uint64_t DoubleClickMsFromTicks(std::uint64_t ticks);
// Components 0.0 to 1.0, each times 255 truncated: 0xAARRGGBB.
unsigned int ColorFromComponents(double red, double green, double blue, double alpha);
// The version text for a system name and release ("6.1.0-18-amd64").
std::string SystemVersionText(const std::string& system, const std::string& release);
}  // namespace VeskP_Internal
