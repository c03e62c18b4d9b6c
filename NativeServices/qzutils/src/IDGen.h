// Identifiers that are unique across machines and time without asking a server: the machine's
// MAC address, the time to the millisecond and a per-process counter, as text.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "ExtendedTime.h"
#include "MACAddress.h"

class IDGen {
  public:
    // The sources are not owned.
    IDGen(MACAddress* mac, ExtendedTime* time, uint16_t counter);
    IDGen(const IDGen&) = delete;
    IDGen& operator=(const IDGen&) = delete;

    // The eight-byte MAC form (when there is one), the ten time bytes and the counter's low
    // byte, in the default encoding: 26 characters, 15 without an address.
    std::string GetID();

    // The counter before it is advanced by one (16 bits, wrapping); every identifier kind
    // draws from it, indivisibly across threads.
    uint16_t NextCounter();

    // A 64-bit identifier: the time source's seconds times 65536 (single precision, truncated)
    // in the upper 48 bits and the counter in the lower 16.
    uint64_t GetNumericID();

    MACAddress* GetMacSource() const { return m_mac; }
    ExtendedTime* GetTimeSource() const { return m_time; }

  private:
    MACAddress* m_mac;
    ExtendedTime* m_time;
    std::atomic<uint16_t> m_counter;
};

// The program-wide sources and generator, made in this order during static initialisation.
extern UnixMACAddress unixMacAddress;
extern PosixExtendedTime posixExtendedTime;
extern IDGen idGen;
