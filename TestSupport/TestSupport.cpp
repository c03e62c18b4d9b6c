/*
 * Gives a test process its private folders, whole-file reads and writes, tree removal and free
 * loopback ports. MakeTempDir builds on the root that SetProcessRoot stores, so the root has to be
 * set first.
 */
#include "TestSupport.h"

#include <arpa/inet.h>
#include <ftw.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qztest {

namespace {
std::string g_root;

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    ::remove(path);
    // Zero keeps nftw walking, so one entry that cannot be removed does not stop the rest.
    return 0;
}
}  // namespace

void SetProcessRoot(const std::string& root) {
    g_root = root;
}

const std::string& ProcessRoot() {
    return g_root;
}

std::string MakeTempDir(const std::string& hint) {
    static std::atomic<int> counter{0};
    // The counter is shared by all hints: "t" then "bus" give t.1 and bus.2.
    std::string path = g_root + "/" + hint + "." + std::to_string(++counter);
    if (::mkdir(path.c_str(), 0777) != 0) {
        throw std::runtime_error("cannot create " + path);
    }
    return path;
}

// A file that cannot be opened reads as an empty string, without an exception.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFile(const std::string& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

void RemoveTree(const std::string& path) {
    ::nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

int RefusedTcpPort() {
    return UnusedLoopbackPort(SOCK_STREAM);
}

int UnusedLoopbackPort(int socketType) {
    int fd = ::socket(AF_INET, socketType, 0);
    // The port stays 0, so bind lets the kernel choose one and getsockname reads it back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

}  // namespace qztest
