// The machine's network hardware address in its six-byte form and the eight-byte form that
// identifiers carry, and the source that reads it from the system's interfaces.
#pragma once

#include <cstddef>
#include <list>

#include "CriticalSection.h"

struct ifaddrs;

class MACAddress {
  public:
    MACAddress() = default;
    MACAddress(const MACAddress&) = delete;
    MACAddress& operator=(const MACAddress&) = delete;
    virtual ~MACAddress() = default;

    // The address bytes as the source reads them (six on ordinary hardware), empty when none.
    virtual std::list<char> GetMACaddress() = 0;

    // Six values set the six-byte form and eight the eight-byte form; the other form is derived.
    // A list of any other length is no usable address and clears both forms.
    void setMacAddress(const std::list<char>& bytes);

    // Each reads the address on first use, and again on every call while none was found; the
    // forms are then kept for the life of the object.
    std::list<char> GetMacIPv6();
    std::list<char> GetMacIPv4();
    // GetMacIPv6 written to `out`, without a list: its length, 0 or 8.
    size_t CopyMacIPv6(unsigned char out[8]);

    // (b0|0x02, b1, b2, FF, FE, b3, b4, b5): the universal/local bit is set, never inverted.
    void macv4tov6();
    // (c0&~0x02, c1, c2, c5, c6, c7).
    void macv6tov4();

  protected:
    std::list<char> m_macV4;
    std::list<char> m_macV6;

  private:
    void fillIfEmpty(const std::list<char>& form);

    QZUtil::CriticalSection m_lock;
};

class UnixMACAddress : public MACAddress {
  public:
    std::list<char> GetMACaddress() override;

    // The first six bytes of the last link-level entry of the list that has at least six
    // address bytes, not all zero (the loopback interface's zero address means no address).
    static std::list<char> AddressFromInterfaces(const struct ifaddrs* list);
};
