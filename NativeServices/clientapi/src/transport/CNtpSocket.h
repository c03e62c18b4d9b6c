// A blocking IPv4 UDP socket for one SNTP exchange.
#pragma once

#include <sys/socket.h>

#include <string>

class CNtpSocket {
  public:
    CNtpSocket() = default;
    ~CNtpSocket();
    CNtpSocket(const CNtpSocket&) = delete;
    CNtpSocket& operator=(const CNtpSocket&) = delete;

    bool Create();
    // The host as a dotted address, else resolved (IPv4 only).
    bool Connect(const std::string& host, int port);
    bool Connect(const sockaddr* address, int length);
    bool Send(const char* data, int length);
    // Bytes read, or negative on failure; 0 without a socket.
    int Receive(char* buffer, int length);
    // Waits up to timeoutMs for the socket to become readable. False only when the wait
    // itself fails.
    bool IsReadible(bool& readable, unsigned int timeoutMs);
    void Close();
    bool IsOpen() const { return m_socket >= 0; }

  private:
    int m_socket = -1;
};
