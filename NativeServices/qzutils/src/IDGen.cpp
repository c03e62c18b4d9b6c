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
    // Made in place: every stored object takes one, so lists and copies showed in a merge.
    unsigned char bytes[8 + ExtendedTime::kTimeBytes + 1];
    size_t size = m_mac->CopyMacIPv6(bytes);
    m_time->GetTimeBytes(bytes + size);
    size += ExtendedTime::kTimeBytes;
    bytes[size++] = static_cast<unsigned char>(NextCounter() & 0xFF);
    // Identifiers are written in the default encoding; its alphabet is theirs too.
    return QZUtil::SimpleCrypto::EncodeBytes(bytes, size);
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
