// The machine's network hardware: the primary Ethernet address, and a text of the active IPv4
// interfaces with their addresses.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The smallest address of the physical Ethernet interfaces (/sys/class/net: type 1, a device
// outside /sys/devices/virtual, non-zero); without one, the first other non-loopback Ethernet
// interface by name; empty when none.
std::vector<unsigned char> VeskP_GetMacAddress();
// "Open Network Connections:" followed by one description per active IPv4 interface.
std::string VeskP_GetActiveNicProperties();

// A 32-character text of "1" and "0", least significant bit first.
std::string VeskP_BitmaskString(std::uint32_t value);

// One entry of the interface list, as getifaddrs gives it.
struct VeskP_InterfaceEntry {
    std::string name;
    int family = 0;                       // AF_INET, AF_PACKET, ...
    unsigned int flags = 0;               // IFF_*
    std::uint32_t ipv4 = 0;               // network byte order (AF_INET)
    std::vector<unsigned char> hardware;  // link-level address (AF_PACKET)
};

// One record of the text.
struct VeskP_NicRecord {
    std::string name;
    std::string ipAddress;
    std::string hwAddress;  // empty: not known
    std::uint32_t ipAddrNumber = 0;
    bool active = false;
    bool wireless = false;
    std::string description() const;
};

class VeskP_NicInfo {
  public:
    VeskP_NicInfo();  // from this machine
    explicit VeskP_NicInfo(const std::vector<VeskP_InterfaceEntry>& entries);
    std::string nicsInfoString() const;
    const std::map<std::string, VeskP_NicRecord>& records() const { return m_records; }

  private:
    void initIPAddresses(const std::vector<VeskP_InterfaceEntry>& entries);
    void initHWAddresses(const std::vector<VeskP_InterfaceEntry>& entries);
    std::map<std::string, VeskP_NicRecord> m_records;  // by name
};
