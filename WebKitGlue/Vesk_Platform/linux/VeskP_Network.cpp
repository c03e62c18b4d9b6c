/*
 * Answers two separate questions about the machine's network interfaces. The Ethernet address is
 * read from the /sys/class/net tree under SysRoot(), while the connection text is built from the
 * getifaddrs list. For the text, machineEntries copies the system list into plain entries, a first
 * pass over them creates a record per usable IPv4 interface, and a second pass adds hardware
 * addresses to those records. The passes must run in that order, because the second looks records
 * up and creates none.
 */
#include "VeskP_Network.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <limits.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "VeskP_Log.h"

using VeskP_Internal::Guarded;

namespace {

// Gives an empty string when the file cannot be opened or is empty, so callers need no separate
// error path.
std::string readFirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// "aa:bb:cc:dd:ee:ff" into bytes; empty when malformed.
std::vector<unsigned char> parseAddress(const std::string& text) {
    std::vector<unsigned char> bytes;
    unsigned int b[8];
    char tail = 0;
    // The trailing %c detects extra text: a plain six-byte address yields 6 conversions, while a
    // longer one such as "aa:bb:cc:dd:ee:ff:00" yields 7 and is rejected along with those that
    // stop early.
    int n = sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4],
                   &b[5], &tail);
    if (n != 6) {
        return bytes;
    }
    for (int i = 0; i < 6; ++i) {
        bytes.push_back(static_cast<unsigned char>(b[i]));
    }
    return bytes;
}

bool allZero(const std::vector<unsigned char>& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](unsigned char b) { return b == 0; });
}

// The byte-wise rule over the shorter length: true when `held` compares greater than `candidate`.
bool greaterOverShorter(const std::vector<unsigned char>& held,
                        const std::vector<unsigned char>& candidate) {
    // The first differing byte decides. Held 00:1b:... against candidate 00:0a:... differs at the
    // second byte, 1b > 0a, so the result is true; equal prefixes give false.
    size_t n = std::min(held.size(), candidate.size());
    for (size_t i = 0; i < n; ++i) {
        if (held[i] != candidate[i]) {
            return held[i] > candidate[i];
        }
    }
    return false;
}

std::string hex(const std::vector<unsigned char>& bytes) {
    // The caller must pass at least six bytes, since they are indexed unchecked; initHWAddresses
    // filters on a size of exactly 6. The text takes 17 characters plus the terminator.
    char text[32];
    snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", bytes[0], bytes[1], bytes[2],
             bytes[3], bytes[4], bytes[5]);
    return text;
}

bool isWireless(const std::string& name) {
    std::string base = VeskP_Internal::SysRoot() + "/sys/class/net/" + name;
    struct stat st;
    // The kernel exposes one of these entries below a wireless interface's folder, so their mere
    // existence is the test and their content is not read.
    return ::stat((base + "/wireless").c_str(), &st) == 0 ||
           ::stat((base + "/phy80211").c_str(), &st) == 0;
}

std::vector<VeskP_InterfaceEntry> machineEntries() {
    std::vector<VeskP_InterfaceEntry> entries;
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        perror("getifaddrs failed");
        return entries;
    }
    for (struct ifaddrs* a = list; a; a = a->ifa_next) {
        // getifaddrs may list an interface without an address, and the family can't be read
        // through a null pointer.
        if (!a->ifa_addr || !a->ifa_name) {
            continue;
        }
        VeskP_InterfaceEntry entry;
        entry.name = a->ifa_name;
        entry.family = a->ifa_addr->sa_family;
        entry.flags = a->ifa_flags;
        if (entry.family == AF_INET) {
            entry.ipv4 = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr;
        } else if (entry.family == AF_PACKET) {
            const auto* link = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
            // sll_addr has room for 8 bytes, but sll_halen can report a longer hardware address,
            // so the copy is capped to stay inside the field.
            entry.hardware.assign(link->sll_addr,
                                  link->sll_addr + std::min<size_t>(link->sll_halen, 8));
        } else {
            continue;
        }
        entries.push_back(std::move(entry));
    }
    ::freeifaddrs(list);
    // The entries own copies of names and addresses, so they remain valid after the system list
    // has been freed.
    return entries;
}

}  // namespace

std::vector<unsigned char> VeskP_GetMacAddress() {
    return Guarded(std::vector<unsigned char>(), [] {
        std::string root = VeskP_Internal::SysRoot() + "/sys/class/net";
        std::vector<std::string> names;
        if (DIR* dir = ::opendir(root.c_str())) {
            while (struct dirent* entry = ::readdir(dir)) {
                if (entry->d_name[0] != '.') {
                    names.push_back(entry->d_name);
                }
            }
            ::closedir(dir);
        }
        // readdir gives no fixed order; sorting makes the choice of the fallback, the first
        // suitable name, repeatable.
        std::sort(names.begin(), names.end());
        std::vector<unsigned char> held;
        std::vector<unsigned char> fallback;
        for (const std::string& name : names) {
            std::string folder = root + "/" + name;
            if (readFirstLine(folder + "/type") != "1") {
                continue;  // not Ethernet (loopback is 772)
            }
            std::vector<unsigned char> address = parseAddress(readFirstLine(folder + "/address"));
            if (address.empty() || allZero(address)) {
                continue;
            }
            char target[PATH_MAX];
            // The entries of /sys/class/net are links. A target like
            // "../../devices/pci0000:00/.../net/eth0" counts as physical and
            // "../../devices/virtual/net/br0" does not. An entry that cannot be read as a link
            // leaves device empty and is treated as not physical. readlink writes no terminator,
            // hence the explicit length.
            ssize_t n = ::readlink(folder.c_str(), target, sizeof target - 1);
            std::string device = n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
            bool physical =
                !device.empty() && device.find("/devices/virtual/") == std::string::npos;
            if (!physical) {
                if (fallback.empty()) {
                    fallback = address;
                }
                continue;
            }
            // Keeps the smallest address seen so far, so the result does not depend on interface
            // names. The empty test is needed for the first one, because comparing against an
            // empty address gives false.
            if (held.empty() || greaterOverShorter(held, address)) {
                held = address;
            }
        }
        return held.empty() ? fallback : held;
    });
}

// Bit n lands at index n, so the text reads backwards from usual binary notation: 6 gives "011"
// followed by 29 zeros.
std::string VeskP_BitmaskString(std::uint32_t value) {
    std::string text(32, '0');
    for (int bit = 0; bit < 32; ++bit) {
        if (value & (1u << bit)) {
            text[static_cast<size_t>(bit)] = '1';
        }
    }
    return text;
}

std::string VeskP_NicRecord::description() const {
    auto shown = [](const std::string& text) {
        return text.empty() ? std::string("(null)") : text;
    };
    return std::string(wireless ? "<AirPort Connection" : "<Ethernet Connection") +
           " (DEVICE ID:" + shown(name) + "  IPAddress:" + shown(ipAddress) +
           "  MAC Address:" + shown(hwAddress) + ")>";
}

// Delegates to the list constructor, so a live machine and a supplied list go through the same two
// passes.
VeskP_NicInfo::VeskP_NicInfo() : VeskP_NicInfo(machineEntries()) {}

VeskP_NicInfo::VeskP_NicInfo(const std::vector<VeskP_InterfaceEntry>& entries) {
    initIPAddresses(entries);
    initHWAddresses(entries);
}

void VeskP_NicInfo::initIPAddresses(const std::vector<VeskP_InterfaceEntry>& entries) {
    std::string previous;
    for (const VeskP_InterfaceEntry& entry : entries) {
        if (entry.family != AF_INET) {
            continue;
        }
        // Drops an alias suffix, so "eth0:1" counts as "eth0", and limits the name to 16
        // characters.
        std::string name = entry.name.substr(0, entry.name.find(':')).substr(0, 16);
        if (name == previous) {
            continue;  // only the first address of a run of one interface's entries
        }
        // Set before the flag tests, so the first entry of a run speaks for the whole run even
        // when it is down or loopback.
        previous = name;
        if (!(entry.flags & IFF_UP) || (entry.flags & IFF_LOOPBACK)) {
            continue;
        }
        VeskP_NicRecord record;
        record.name = name;
        char dotted[INET_ADDRSTRLEN] = "";
        struct in_addr address;
        // The value is already in network byte order, as inet_ntop expects, so it must not be
        // swapped.
        address.s_addr = entry.ipv4;
        inet_ntop(AF_INET, &address, dotted, sizeof dotted);
        record.ipAddress = dotted;
        record.ipAddrNumber = entry.ipv4;
        record.active = (entry.flags & IFF_RUNNING) != 0;
        // Assigns rather than inserts: if the same interface returns after another one's entries,
        // its later address replaces the earlier.
        m_records[name] = record;
    }
}

void VeskP_NicInfo::initHWAddresses(const std::vector<VeskP_InterfaceEntry>& entries) {
    for (const VeskP_InterfaceEntry& entry : entries) {
        if (entry.family != AF_PACKET || entry.hardware.size() != 6) {
            continue;
        }
        // Interfaces without an IPv4 record are passed over here, so a link-level entry alone does
        // not show up in the text.
        auto it = m_records.find(entry.name);
        if (it != m_records.end()) {
            it->second.hwAddress = hex(entry.hardware);
            it->second.wireless = isWireless(entry.name);
        }
    }
}

std::string VeskP_NicInfo::nicsInfoString() const {
    std::string text = "Open Network Connections:";
    // The map yields the records in name order, and they are joined without a separator. With no
    // records the heading stands alone.
    for (const auto& [name, record] : m_records) {
        text += record.description();
    }
    return text;
}

std::string VeskP_GetActiveNicProperties() {
    return Guarded(std::string(), [] { return VeskP_NicInfo().nicsInfoString(); });
}
