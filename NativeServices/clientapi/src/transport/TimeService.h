// The cloud client's corrected clock: the local time moved by the offset and skew learnt from
// the network time server. This declares the members the library model calls; the transport's
// time service defines them (programs without it link a stand-in that reads the system clock).
#pragma once

namespace QZClient {

class TimeService {
  public:
    // The process-wide service, made on first use.
    static TimeService* GetInstance();
    // Whole seconds since 1970 (UTC).
    long GetTime();
};

}  // namespace QZClient
