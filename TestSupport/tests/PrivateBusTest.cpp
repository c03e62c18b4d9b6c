// The private session bus of a test process: its socket lies in a folder that goes with the
// process's files, never loose in /tmp (the daemon leaves its socket file behind when stopped).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "PrivateBus.h"
#include "TestSupport.h"

namespace {

std::string pathOf(const std::string& address) {
    const std::string key = "unix:path=";
    if (address.compare(0, key.size(), key) != 0)
        return std::string();
    return address.substr(key.size(), address.find(',') - key.size());
}

TEST(PrivateBus, TheTestMainsBusListensInTheProcessFolder) {
    const char* address = ::getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* tmpdir = ::getenv("TMPDIR");
    ASSERT_NE(address, nullptr);
    ASSERT_NE(tmpdir, nullptr);
    const std::string path = pathOf(address);
    EXPECT_EQ(path.compare(0, std::string(tmpdir).size() + 1, std::string(tmpdir) + "/"), 0)
        << address;
}

TEST(PrivateBus, AGivenFolderHoldsTheSocket) {
    const std::string folder = qztest::MakeTempDir("bus");
    {
        qztest::PrivateBus bus(folder);
        ASSERT_FALSE(bus.address().empty());
        const std::string socket = pathOf(bus.address());
        EXPECT_EQ(socket.compare(0, folder.size() + 1, folder + "/"), 0) << bus.address();
        EXPECT_EQ(::access(socket.c_str(), F_OK), 0) << socket;
    }
    qztest::RemoveTree(folder);
}

}  // namespace
