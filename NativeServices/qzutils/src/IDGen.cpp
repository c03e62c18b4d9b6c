#include "IDGen.h"

#include "Crypto.h"

// One translation unit, so the generator is made after the sources it points to.
UnixMACAddress unixMacAddress;
PosixExtendedTime posixExtendedTime;
IDGen idGen(&unixMacAddress, &posixExtendedTime, 0);

IDGen::IDGen(MACAddress* mac, ExtendedTime* time, uint16_t counter)
    : m_mac(mac), m_time(time), m_counter(counter) {}

uint16_t IDGen::NextCounter() {
    return m_counter.fetch_add(1);
}

std::string IDGen::GetID() {
    std::list<char> mac = m_mac->GetMacIPv6();
    std::list<char> time = m_time->GetTime();
    std::string bytes(mac.begin(), mac.end());
    bytes.append(time.begin(), time.end());
    bytes.push_back(static_cast<char>(NextCounter() & 0xFF));
    // Identifiers are written in the default encoding; its alphabet is theirs too.
    return QZUtil::SimpleCrypto().Encrypt(bytes);
}

uint64_t IDGen::GetNumericID() {
    float scaled = m_time->GetFTime() * 65536.0f;
    uint64_t ticks = 0;
    // Out of range (a clock before 1970 or far beyond) would make the conversion undefined.
    if (scaled >= 1.0f && scaled < 18446744073709551616.0f) {
        ticks = static_cast<uint64_t>(scaled);
    }
    return (ticks << 16) | NextCounter();
}
