/*
 * Checks the choice of a MAC address, the text that describes the network connections and the
 * bitmask text. For the MAC address the tests build a small copy of the /sys tree and point the
 * code at it; that root is a setting of the whole process, so each test that depends on it sets
 * its own. The connection text is built from a list of interface entries made by hand, with /sys
 * used to recognise a wireless one. Two tests run against the real machine and check only what
 * holds on any.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "PlatformTestSupport.h"
#include "TestSupport.h"
#include "VeskP_Log.h"
#include "VeskP_Network.h"

namespace {

// An interface folder of a fixture /sys: the folder under devices/, linked from class/net.
void addInterface(const std::string& sys, const std::string& name, const std::string& address,
                  bool physical, const std::string& type = "1") {
    // Whether an interface is physical shows only in its path: virtual ones lie under
    // devices/virtual.
    std::string device = physical ? "sys/devices/pci0000:00/0000:00:03.0/net/" + name
                                  : "sys/devices/virtual/net/" + name;
    platformtest::WriteTree(sys, device + "/address", address + "\n");
    platformtest::WriteTree(sys, device + "/type", type + "\n");
    // Creates class/net, which has to exist before a link can be placed in it.
    platformtest::WriteTree(sys, "sys/class/net/.keep", "");
    std::string link = sys + "/sys/class/net/" + name;
    // The link is relative, as in the real /sys. Cutting "sys/" off the device path gives, for a
    // virtual br0, ../../devices/virtual/net/br0.
    ASSERT_EQ(::symlink(("../../" + device.substr(4)).c_str(), link.c_str()), 0);
}

std::vector<unsigned char> bytes(std::initializer_list<int> list) {
    std::vector<unsigned char> out;
    for (int b : list) {
        out.push_back(static_cast<unsigned char>(b));
    }
    return out;
}

VeskP_InterfaceEntry inet(const std::string& name, unsigned flags, const char* address) {
    VeskP_InterfaceEntry e;
    e.name = name;
    e.family = AF_INET;
    e.flags = flags;
    e.ipv4 = inet_addr(address);
    return e;
}

VeskP_InterfaceEntry link(const std::string& name, std::vector<unsigned char> hw) {
    VeskP_InterfaceEntry e;
    e.name = name;
    e.family = AF_PACKET;
    e.hardware = std::move(hw);
    return e;
}

}  // namespace

// Addresses are compared by their bytes: eth1 wins over eth0 because 0A is below 1B in the second
// byte.
TEST(Network, MacAddressOfTheSmallestPhysicalEthernetInterface) {
    std::string sys = qztest::MakeTempDir("sys");
    addInterface(sys, "eth0", "00:1b:21:aa:bb:cc", true);
    addInterface(sys, "eth1", "00:0a:95:9d:68:16", true);
    addInterface(sys, "docker0", "00:00:01:00:00:01", false);  // smaller, but virtual
    addInterface(sys, "lo", "00:00:00:00:00:00", false, "772");
    addInterface(sys, "eth2", "00:00:00:00:00:00", true);  // no address
    VeskP_Internal::SetSysRootForTesting(sys);
    EXPECT_EQ(VeskP_GetMacAddress(), bytes({0x00, 0x0A, 0x95, 0x9D, 0x68, 0x16}));
}

// With no physical interface the choice goes by name and not by address: br0 is taken although its
// last byte, 09, is above the 02 of veth9. Loopback never counts, so a tree with nothing else
// gives an empty result, as does an empty root.
TEST(Network, MacAddressFallsBackToAnotherEthernetInterface) {
    std::string sys = qztest::MakeTempDir("sys");
    addInterface(sys, "veth9", "02:42:ac:11:00:02", false);
    addInterface(sys, "br0", "02:42:ac:11:00:09", false);
    addInterface(sys, "lo", "00:00:00:00:00:00", false, "772");
    VeskP_Internal::SetSysRootForTesting(sys);
    EXPECT_EQ(VeskP_GetMacAddress(), bytes({0x02, 0x42, 0xAC, 0x11, 0x00, 0x09}));  // br0 by name

    std::string none = qztest::MakeTempDir("sys");
    addInterface(none, "lo", "00:00:00:00:00:00", false, "772");
    VeskP_Internal::SetSysRootForTesting(none);
    EXPECT_TRUE(VeskP_GetMacAddress().empty());
    VeskP_Internal::SetSysRootForTesting(qztest::MakeTempDir("nosys"));
    EXPECT_TRUE(VeskP_GetMacAddress().empty());
}

TEST(Network, MacAddressOfThisMachine) {
    std::vector<unsigned char> mac = VeskP_GetMacAddress();
    // An empty result is accepted, since a machine may have no suitable interface.
    if (!mac.empty()) {
        EXPECT_EQ(mac.size(), 6u);
        bool zero = true;
        for (unsigned char b : mac) {
            zero = zero && b == 0;
        }
        EXPECT_FALSE(zero);
    }
}

TEST(Network, InterfaceTextFromAList) {
    std::string sys = qztest::MakeTempDir("sys");
    // The phy80211 folder marks wl0 as wireless, which the text below calls AirPort.
    platformtest::WriteTree(sys, "sys/class/net/wl0/phy80211/name", "phy0");
    VeskP_Internal::SetSysRootForTesting(sys);
    unsigned up = IFF_UP | IFF_RUNNING;
    std::vector<VeskP_InterfaceEntry> list = {
        inet("lo", IFF_UP | IFF_LOOPBACK | IFF_RUNNING, "127.0.0.1"),
        inet("en0", up, "192.0.2.10"),
        inet("en0:1", up, "192.0.2.11"),     // an alias: folded into en0, its address unused
        inet("en1", 0, "198.51.100.7"),      // down
        inet("wl0", IFF_UP, "203.0.113.5"),  // up but not running
        link("en0", bytes({0x00, 0x1b, 0x21, 0xaa, 0xbb, 0x0c})),
        link("wl0", bytes({0xa4, 0x5e, 0x60, 0x01, 0x02, 0x03})),
        link("lo", bytes({0, 0, 0, 0, 0, 0})),
        link("en9", bytes({1, 2, 3, 4, 5, 6, 7, 8})),  // not six bytes
    };
    VeskP_NicInfo info(list);
    // Only en0 and wl0 remain. Loopback and the interface that is down are dropped, and en9 has no
    // IPv4 entry. Being up is enough for a record, but active also needs the running flag.
    EXPECT_EQ(info.records().size(), 2u);
    EXPECT_TRUE(info.records().at("en0").active);
    EXPECT_FALSE(info.records().at("wl0").active);
    EXPECT_EQ(
        info.nicsInfoString(),
        "Open Network Connections:"
        "<Ethernet Connection (DEVICE ID:en0  IPAddress:192.0.2.10  MAC Address:00:1B:21:AA:BB:0C)>"
        "<AirPort Connection (DEVICE ID:wl0  IPAddress:203.0.113.5  MAC "
        "Address:A4:5E:60:01:02:03)>");
    VeskP_NicInfo empty(std::vector<VeskP_InterfaceEntry>{});
    EXPECT_EQ(empty.nicsInfoString(), "Open Network Connections:");
    // Without a hardware entry the address prints as nothing known.
    VeskP_NicInfo bare({inet("en3", up, "192.0.2.99")});
    EXPECT_NE(bare.nicsInfoString().find("MAC Address:(null))>"), std::string::npos);
}

TEST(Network, InterfaceTextOfThisMachine) {
    std::string text = VeskP_GetActiveNicProperties();
    EXPECT_EQ(text.rfind("Open Network Connections:", 0), 0u) << text;
    // The space after "lo" keeps the search from matching longer names that begin the same way.
    EXPECT_EQ(text.find("DEVICE ID:lo "), std::string::npos) << text;
}

// The lowest bit is written first, in 32 characters: 5 has bits 0 and 2 set and so begins 101,
// while the highest bit comes last.
TEST(Network, BitmaskText) {
    EXPECT_EQ(VeskP_BitmaskString(5), "10100" + std::string(27, '0'));
    EXPECT_EQ(VeskP_BitmaskString(0x80000000u), std::string(31, '0') + "1");
}
