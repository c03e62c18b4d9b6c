#include "IDGen.h"

#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

std::list<char> toList(const Bytes& bytes) {
    return std::list<char>(bytes.begin(), bytes.end());
}

Bytes toBytes(const std::list<char>& list) {
    return Bytes(list.begin(), list.end());
}

// An address source that answers from a script of results and counts the questions.
class FakeMACAddress : public MACAddress {
  public:
    // Without a script: never an address.
    FakeMACAddress() : m_answers{Bytes{}} {}
    explicit FakeMACAddress(std::vector<Bytes> answers) : m_answers(std::move(answers)) {}
    std::list<char> GetMACaddress() override {
        Bytes answer = m_asked < m_answers.size() ? m_answers[m_asked] : m_answers.back();
        ++m_asked;
        return toList(answer);
    }
    size_t asked() const { return m_asked; }

  private:
    std::vector<Bytes> m_answers;
    size_t m_asked = 0;
};

class FakeClock : public ExtendedTime {
  public:
    explicit FakeClock(struct timeval now) : m_now(now) {}
    std::list<char> GetTime() override { return PosixExtendedTime::TimeToBytes(m_now); }
    float GetFTime() override { return PosixExtendedTime::TimeToFloat(m_now); }

  private:
    struct timeval m_now;
};

const Bytes kMac = {0x00, 0x1B, 0x63, 0x84, 0x45, 0xE6};
const Bytes kMacLong = {0x02, 0x1B, 0x63, 0xFF, 0xFE, 0x84, 0x45, 0xE6};
const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";

}  // namespace

TEST(MACAddress, ConvertsBetweenTheTwoForms) {
    struct Case {
        Bytes given;
        Bytes longForm;
        Bytes shortForm;
    };
    const Case cases[] = {
        // The usual case: the local bit is set in the long form and cleared again.
        {kMac, kMacLong, kMac},
        {kMacLong, kMacLong, kMac},
        // A short address with the bit already set keeps it, and loses it on the way back.
        {{0x02, 0x00, 0x5E, 0x10, 0x00, 0x01},
         {0x02, 0x00, 0x5E, 0xFF, 0xFE, 0x10, 0x00, 0x01},
         {0x02, 0x00, 0x5E, 0x10, 0x00, 0x01}},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF},
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        // A long form keeps its own middle bytes; the short form drops them unread.
        {{0x03, 0x11, 0x22, 0xAA, 0xBB, 0x33, 0x44, 0x55},
         {0x03, 0x11, 0x22, 0xAA, 0xBB, 0x33, 0x44, 0x55},
         {0x01, 0x11, 0x22, 0x33, 0x44, 0x55}},
    };
    for (const Case& c : cases) {
        FakeMACAddress mac;
        mac.setMacAddress(toList(c.given));
        EXPECT_EQ(toBytes(mac.GetMacIPv6()), c.longForm);
        EXPECT_EQ(toBytes(mac.GetMacIPv4()), c.shortForm);
        EXPECT_EQ(mac.asked(), 0u) << "a set address needs no source";
    }

    // Converted back from the long form, a short address with the bit set comes back cleared.
    FakeMACAddress mac;
    mac.setMacAddress(toList({0x02, 0x00, 0x5E, 0xFF, 0xFE, 0x10, 0x00, 0x01}));
    EXPECT_EQ(toBytes(mac.GetMacIPv4()), (Bytes{0x00, 0x00, 0x5E, 0x10, 0x00, 0x01}));
}

TEST(MACAddress, ListsOfOtherLengthsAreNoAddress) {
    for (const Bytes& bad : {Bytes{}, Bytes{1, 2, 3}, Bytes{1, 2, 3, 4, 5, 6, 7}, Bytes(9, 1)}) {
        FakeMACAddress mac;
        mac.setMacAddress(toList(kMac));
        mac.setMacAddress(toList(bad));
        EXPECT_TRUE(mac.GetMacIPv6().empty());
        EXPECT_TRUE(mac.GetMacIPv4().empty());
    }
}

TEST(MACAddress, AsksTheSourceUntilItHasAnAddressThenKeepsIt) {
    FakeMACAddress mac({{}, {}, kMac, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}});
    EXPECT_TRUE(mac.GetMacIPv6().empty());
    EXPECT_TRUE(mac.GetMacIPv4().empty());
    EXPECT_EQ(mac.asked(), 2u);
    EXPECT_EQ(toBytes(mac.GetMacIPv6()), kMacLong);
    EXPECT_EQ(toBytes(mac.GetMacIPv6()), kMacLong);
    EXPECT_EQ(toBytes(mac.GetMacIPv4()), kMac);
    EXPECT_EQ(mac.asked(), 3u);
}

TEST(UnixMACAddress, TakesTheLastUsableLinkLevelEntry) {
    // A fake interface list: each entry is a name, a family and the link-level address bytes.
    struct Entry {
        const char* name;
        int family;  // -1: no address at all
        Bytes address;
    };
    struct Case {
        std::vector<Entry> entries;
        Bytes expected;
    };
    const Bytes zero(6, 0);
    const Bytes eth = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    const Bytes wlan = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0};
    const std::vector<Case> cases = {
        {{}, {}},
        {{{"lo", AF_PACKET, zero}}, {}},
        {{{"lo", AF_PACKET, zero}, {"eth0", AF_PACKET, eth}}, eth},
        {{{"eth0", AF_PACKET, eth},
          {"wlan0", AF_PACKET, wlan},
          {"lo", AF_PACKET, zero},
          {"eth0", AF_INET, {}},
          {"tun0", -1, {}},
          {"ib0", AF_PACKET, {0x01, 0x02, 0x03, 0x04}}},
         wlan},
        // Longer link-level addresses give their first six bytes.
        {{{"eth0", AF_PACKET, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x01, 0x02}}}, wlan},
    };
    for (const Case& c : cases) {
        std::vector<struct ifaddrs> list(c.entries.size());
        std::vector<struct sockaddr_ll> links(c.entries.size());
        for (size_t i = 0; i < c.entries.size(); ++i) {
            const Entry& e = c.entries[i];
            list[i] = {};
            list[i].ifa_name = const_cast<char*>(e.name);
            list[i].ifa_next = i + 1 < list.size() ? &list[i + 1] : nullptr;
            links[i] = {};
            links[i].sll_family = static_cast<unsigned short>(e.family < 0 ? 0 : e.family);
            links[i].sll_halen = static_cast<unsigned char>(e.address.size());
            std::copy(e.address.begin(), e.address.end(), links[i].sll_addr);
            if (e.family >= 0) {
                list[i].ifa_addr = reinterpret_cast<struct sockaddr*>(&links[i]);
            }
        }
        EXPECT_EQ(toBytes(UnixMACAddress::AddressFromInterfaces(list.empty() ? nullptr : &list[0])),
                  c.expected);
    }
}

TEST(UnixMACAddress, ReadsThisMachine) {
    UnixMACAddress mac;
    Bytes address = toBytes(mac.GetMACaddress());
    if (address.empty()) {
        EXPECT_TRUE(mac.GetMacIPv6().empty());
        return;
    }
    ASSERT_EQ(address.size(), 6u);
    EXPECT_NE(address, Bytes(6, 0));
    Bytes longForm = toBytes(mac.GetMacIPv6());
    ASSERT_EQ(longForm.size(), 8u);
    EXPECT_EQ(longForm[3], 0xFF);
    EXPECT_EQ(longForm[4], 0xFE);
}

TEST(PosixExtendedTime, TenByteLayout) {
    struct Case {
        struct timeval time;
        Bytes expected;
    };
    const Case cases[] = {
        {{0, 0}, Bytes(10, 0)},
        // 2012-03-14 at 0.345 s: 345 milliseconds are 0x59, 0x01.
        {{1331683200, 345000}, {0x80, 0xDF, 0x5F, 0x4F, 0, 0, 0, 0, 0x59, 0x01}},
        {{1331683200, 345999}, {0x80, 0xDF, 0x5F, 0x4F, 0, 0, 0, 0, 0x59, 0x01}},
        {{-1, 999999}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xE7, 0x03}},
        // Beyond 32-bit seconds.
        {{0x0102030405060708, 1000}, {8, 7, 6, 5, 4, 3, 2, 1, 0x01, 0x00}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(toBytes(PosixExtendedTime::TimeToBytes(c.time)), c.expected) << c.time.tv_sec;
        unsigned char array[ExtendedTime::kTimeBytes];
        PosixExtendedTime::TimeToBytes(c.time, array);
        EXPECT_EQ(Bytes(array, array + sizeof array), c.expected) << c.time.tv_sec;
    }
}

TEST(PosixExtendedTime, FloatTimeIsSinglePrecision) {
    EXPECT_EQ(PosixExtendedTime::TimeToFloat({1, 500000}), 1.5f);
    // At present-day times the value moves in steps of 128 seconds.
    EXPECT_EQ(PosixExtendedTime::TimeToFloat({1700000000, 250000}), 1.7e9f);
    EXPECT_EQ(PosixExtendedTime::TimeToFloat({1700000063, 0}), 1.7e9f);
    EXPECT_EQ(PosixExtendedTime::TimeToFloat({1700000065, 0}), 1700000128.0f);
}

TEST(PosixExtendedTime, FollowsTheSystemClock) {
    // The clock reads the time of day; time() reads a coarser clock that can lag it by a tick
    // near a second's turn, so the bounds come from the same source as the clock's.
    auto now = [] {
        timeval tv;
        gettimeofday(&tv, nullptr);
        return tv.tv_sec;
    };
    PosixExtendedTime clock;
    time_t before = now();
    Bytes bytes = toBytes(clock.GetTime());
    time_t after = now();
    ASSERT_EQ(bytes.size(), 10u);
    int64_t seconds = 0;
    for (int i = 7; i >= 0; --i) {
        seconds = seconds * 256 + bytes[static_cast<size_t>(i)];
    }
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
    EXPECT_LE(bytes[8] | (bytes[9] << 8), 999);
    EXPECT_NEAR(clock.GetFTime(), static_cast<double>(after), 256.0);
}

TEST(IDGen, IdentifierLayout) {
    FakeClock clock({1331683200, 345000});
    FakeMACAddress mac({kMac});
    IDGen gen(&mac, &clock, 0);
    // MAC long form, seconds, milliseconds and the counter byte, six bits a character.
    EXPECT_EQ(gen.GetID(), "Ahtj--6EReaA319PAAAAAFkBAA");
    // Within the same millisecond only the counter byte changes: the last two characters.
    EXPECT_EQ(gen.GetID(), "Ahtj--6EReaA319PAAAAAFkBAQ");

    FakeMACAddress none;
    IDGen bare(&none, &clock, 0);
    EXPECT_EQ(bare.GetID(), "gN9fTwAAAABZAQA");

    // Only the counter's low byte enters the identifier.
    IDGen high(&mac, &clock, 0x01FF);
    EXPECT_EQ(high.GetID(), "Ahtj--6EReaA319PAAAAAFkB-w");
}

TEST(IDGen, CounterWrapsAndIsShared) {
    FakeClock clock({1700000000, 250000});
    FakeMACAddress mac({kMac});
    IDGen gen(&mac, &clock, 65535);
    EXPECT_EQ(gen.NextCounter(), 65535);
    EXPECT_EQ(gen.NextCounter(), 0);

    // Seconds times 65536 in single precision above, the counter below; the counter moves on.
    IDGen numeric(&mac, &clock, 5);
    EXPECT_EQ(numeric.GetNumericID(), 0x6553F10000000005u);
    EXPECT_EQ(numeric.GetID().size(), 26u);
    EXPECT_EQ(numeric.NextCounter(), 7);
}

TEST(IDGen, CounterIsIndivisibleAcrossThreads) {
    FakeClock clock({0, 0});
    FakeMACAddress mac({kMac});
    IDGen gen(&mac, &clock, 0);
    const int perThread = 4000;
    std::vector<std::vector<uint16_t>> drawn(8);
    std::vector<std::thread> threads;
    for (auto& mine : drawn) {
        threads.emplace_back([&gen, &mine] {
            for (int i = 0; i < perThread; ++i) {
                mine.push_back(gen.NextCounter());
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    std::set<uint16_t> all;
    for (const auto& mine : drawn) {
        all.insert(mine.begin(), mine.end());
    }
    EXPECT_EQ(all.size(), drawn.size() * perThread);
}

TEST(IDGen, ProgramWideGenerator) {
    EXPECT_EQ(idGen.GetMacSource(), &unixMacAddress);
    EXPECT_EQ(idGen.GetTimeSource(), &posixExtendedTime);
    std::string first = idGen.GetID();
    std::string second = idGen.GetID();
    ASSERT_TRUE(first.size() == 26u || first.size() == 15u) << first;
    EXPECT_EQ(first.find_first_not_of(kAlphabet), std::string::npos);
    EXPECT_NE(first, second);
    if (first.size() == 26u) {
        EXPECT_EQ(first.substr(0, 10), second.substr(0, 10));
    }
}
