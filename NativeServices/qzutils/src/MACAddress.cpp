/*
 * Keeps one hardware address in a six-byte and an eight-byte form and hands out copies. A getter
 * that finds its form empty asks the virtual source for the bytes, and setMacAddress stores them
 * and derives the other form. Both forms are guarded by m_lock, which nested calls take again on
 * the same thread, so it has to be recursive.
 */
#include "MACAddress.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <sys/socket.h>

#include <algorithm>
#include <vector>

namespace {

const size_t kShortForm = 6;
const size_t kLongForm = 8;
const char kLocalBit = 0x02;

}  // namespace

void MACAddress::setMacAddress(const std::list<char>& bytes) {
    QZUtil::AutoScopedCriticalSection guard(m_lock);
    if (bytes.size() == kShortForm) {
        m_macV4 = bytes;
        macv4tov6();
    } else if (bytes.size() == kLongForm) {
        m_macV6 = bytes;
        macv6tov4();
    } else {
        // Clearing both keeps the forms a matching pair and makes the next getter ask the source
        // again.
        m_macV4.clear();
        m_macV6.clear();
    }
}

// The caller holds m_lock. `form` refers to one of the members, so the caller sees it filled
// afterwards.
void MACAddress::fillIfEmpty(const std::list<char>& form) {
    if (form.empty()) {
        setMacAddress(GetMACaddress());
    }
}

std::list<char> MACAddress::GetMacIPv6() {
    QZUtil::AutoScopedCriticalSection guard(m_lock);
    fillIfEmpty(m_macV6);
    return m_macV6;
}

size_t MACAddress::CopyMacIPv6(unsigned char out[kLongForm]) {
    QZUtil::AutoScopedCriticalSection guard(m_lock);
    fillIfEmpty(m_macV6);
    size_t n = 0;
    for (char byte : m_macV6) {
        if (n == kLongForm) {
            break;
        }
        out[n++] = static_cast<unsigned char>(byte);
    }
    return n;
}

std::list<char> MACAddress::GetMacIPv4() {
    QZUtil::AutoScopedCriticalSection guard(m_lock);
    fillIfEmpty(m_macV4);
    return m_macV4;
}

void MACAddress::macv4tov6() {
    QZUtil::AutoScopedCriticalSection guard(m_lock);
    if (m_macV4.size() < kShortForm) {
        return;
    }
    std::vector<char> b(m_macV4.begin(), m_macV4.end());
    // For example 00 11 22 33 44 55 becomes 02 11 22 FF FE 33 44 55.
    m_macV6 = {static_cast<char>(b[0] | kLocalBit),
               b[1],
               b[2],
               static_cast<char>(0xFF),
               static_cast<char>(0xFE),
               b[3],
               b[4],
               b[5]};
}

void MACAddress::macv6tov4() {
    QZUtil::AutoScopedCriticalSection guard(m_lock);
    if (m_macV6.size() < kLongForm) {
        return;
    }
    std::vector<char> c(m_macV6.begin(), m_macV6.end());
    // Bytes 3 and 4 are filler and are dropped: 02 11 22 FF FE 33 44 55 gives 00 11 22 33 44 55.
    m_macV4 = {static_cast<char>(c[0] & ~kLocalBit), c[1], c[2], c[5], c[6], c[7]};
}

std::list<char> UnixMACAddress::GetMACaddress() {
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return {};
    }
    // The bytes are copied out before the list they lie in is freed.
    std::list<char> address = AddressFromInterfaces(list);
    freeifaddrs(list);
    return address;
}

std::list<char> UnixMACAddress::AddressFromInterfaces(const struct ifaddrs* list) {
    std::list<char> address;
    for (const struct ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_PACKET) {
            continue;
        }
        const auto* link = reinterpret_cast<const struct sockaddr_ll*>(entry->ifa_addr);
        if (link->sll_halen < kShortForm) {
            continue;
        }
        const unsigned char* first = link->sll_addr;
        const unsigned char* last = first + kShortForm;
        if (std::all_of(first, last, [](unsigned char b) { return b == 0; })) {
            continue;
        }
        // The loop goes on after a match, so a later one replaces it.
        address.assign(first, last);
    }
    return address;
}
