// Network checks the host makes before work that needs the maker's service: is the route to
// the maker's web host usable, does a request to its home page complete, how fast does a large
// file come in. Each runs on the calling thread and blocks it while it waits.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// The reachability host resolves and has a route (flags exactly 2).
bool VeskP_IsConnectedToTheInternet();
// A HEAD request to the home-page URL completes (any status) within the check's steps; waits at
// least one step, and all of them when it does not complete.
bool VeskP_CanConnectToQz();
// Bits per second over about the first three seconds of the speed-test URL's data; 0 when the
// request fails or no time has passed.
std::uint32_t VeskP_GetDownloadSpeedInKbitsPerSec();

namespace VeskP_Internal {
// Reachability flags: 2 reachable, 4 a connection must first be made. A source answers the
// flags for a host name, false when they could not be read.
using ReachabilityFlagsSource = std::function<bool(const std::string& host, std::uint32_t& flags)>;
// Replaces the source (tests); an empty one restores the system's (resolve + UDP route).
void SetReachabilityFlagsSource(ReachabilityFlagsSource source);
// The pause before the second read when a connection is required (1 s; tests shorten it).
void SetReachabilityRetrySeconds(double seconds);
bool SystemReachabilityFlags(const std::string& host, std::uint32_t& flags);
}  // namespace VeskP_Internal
