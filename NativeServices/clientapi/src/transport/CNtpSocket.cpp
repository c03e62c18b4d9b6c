/*
 * Wraps one IPv4 datagram descriptor for a short request and reply. Create has to succeed before
 * Connect, and Connect has to fix the peer before Send and Receive, which pass no address. A
 * negative m_socket means there is no socket; Close restores that state and the destructor calls
 * it, so an early return in the owner doesn't leak the descriptor.
 */
#include "CNtpSocket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Logger.h"

CNtpSocket::~CNtpSocket() {
    Close();
}

bool CNtpSocket::Create() {
    // SOCK_CLOEXEC keeps the descriptor from being inherited by a program this process starts with
    // exec.
    m_socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_socket < 0) {
        QZ_LOG("Time", QZUtil::kLogLevel_Error, "[CNtpSocket::Create]  ERROR creating socket!");
        return false;
    }
    return true;
}

bool CNtpSocket::Connect(const std::string& host, int port) {
    if (m_socket < 0) {
        QZ_LOG("Time", QZUtil::kLogLevel_Error, "[CNtpSocket::Connect]  ERROR: socket is invalid!");
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    // inet_pton returns 1 only for a valid dotted address, so any other text goes on to name
    // resolution.
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* found = nullptr;
        int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
        if (rc != 0 || !found) {
            QZ_LOG("Time", QZUtil::kLogLevel_Error,
                   "[CNtpSocket::Connect]  ERROR: can't get hostname!");
            return false;
        }
        // The hints ask for AF_INET only, which makes the cast to sockaddr_in valid. The first
        // result is used, and its address is copied before the list is freed.
        address.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
        ::freeaddrinfo(found);
    }
    return Connect(reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

// For a datagram socket connect sends nothing: it sets the default destination and makes the
// kernel drop datagrams from other senders. Success therefore doesn't show that a server is there.
bool CNtpSocket::Connect(const sockaddr* address, int length) {
    if (::connect(m_socket, address, static_cast<socklen_t>(length)) != 0) {
        QZ_LOG("Time", QZUtil::kLogLevel_Error,
               "[CNtpSocket::Connect 2]  ERROR calling connect()!");
        return false;
    }
    return true;
}

bool CNtpSocket::Send(const char* data, int length) {
    if (m_socket < 0) {
        QZ_LOG("Time", QZUtil::kLogLevel_Error, "[CNtpSocket::Send]  ERROR: socket is invalid!");
        return false;
    }
    return ::send(m_socket, data, static_cast<size_t>(length), 0) >= 0;
}

int CNtpSocket::Receive(char* buffer, int length) {
    if (m_socket < 0) {
        QZ_LOG("Time", QZUtil::kLogLevel_Error, "[CNtpSocket::Receive]  ERROR: socket is invalid!");
        return 0;
    }
    return static_cast<int>(::recv(m_socket, buffer, static_cast<size_t>(length), 0));
}

bool CNtpSocket::IsReadible(bool& readable, unsigned int timeoutMs) {
    QZ_LOG("Time", QZUtil::kLogLevel_Hex,
           "[CNtpSocket::IsReadible]  ...about to call select() on socket...");
    // poll in place of select: a descriptor above FD_SETSIZE would overflow select's set.
    pollfd entry{};
    entry.fd = m_socket;
    entry.events = POLLIN;
    int rc;
    // A signal that interrupts the wait is not a failure; poll starts again with the full timeout.
    do {
        rc = ::poll(&entry, 1, static_cast<int>(timeoutMs));
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        QZ_LOG("Time", QZUtil::kLogLevel_Error,
               "[CNtpSocket::IsReadible]  ERROR attempting to select() on socket!");
        return false;
    }
    // A timeout makes poll return 0, which gives readable = false with a true return, so callers
    // must test both. An error pending on the socket also counts as readable, and Receive then
    // reports it.
    readable = rc > 0;
    if (!readable) {
        QZ_LOG("Time", QZUtil::kLogLevel_Warn,
               "[CNtpSocket::IsReadible]  WARNING: didn't find anything to read on socket!");
    }
    return true;
}

void CNtpSocket::Close() {
    if (m_socket < 0) {
        return;
    }
    if (::close(m_socket) != 0) {
        QZ_LOG("Time", QZUtil::kLogLevel_Error, "[CNtpSocket::Close]  ERROR closing socket!");
    }
    // The member is cleared even after a failed close, so that a second Close can't hit a
    // descriptor number the process has since reused.
    m_socket = -1;
}
