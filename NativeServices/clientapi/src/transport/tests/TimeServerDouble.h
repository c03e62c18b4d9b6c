// A loopback UDP server that stands in for the NTP server: it records every datagram and
// answers as a server whose clock runs at a set offset from the local one, or with given
// times, short, late, from another port or not at all.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace transporttest {

class TimeServerDouble {
  public:
    struct Behaviour {
        // The server's clock: the local clock plus this many seconds.
        double offsetSeconds = 0;
        // Waited after a request arrives, before the receive time is taken: stands for the
        // path to the server, so the client sees it as its round-trip delay.
        int transitMs = 0;
        // Waited between the receive and the transmit time.
        int holdMs = 0;
        // Bytes of the reply sent (48 normally).
        int replyLength = 48;
        bool silent = false;
        // Answers from a socket of its own, not the one the request reached.
        bool fromOtherPort = false;
        int leapIndicator = 0;
        int version = 3;
        int mode = 4;
        int stratum = 2;
        // Receive time = the request's transmit time + offsetSeconds, transmit time = that +
        // transmitLagMicros, whatever the double's clock says: with the client's clock stood
        // still, the client measures exactly offsetSeconds.
        bool relativeToRequest = false;
        long transmitLagMicros = 0;
        // Raw 64-bit NTP values in place of the computed ones.
        std::optional<uint64_t> originate;
        std::optional<uint64_t> receive;
        std::optional<uint64_t> transmit;
    };

    TimeServerDouble();
    ~TimeServerDouble();
    TimeServerDouble(const TimeServerDouble&) = delete;
    TimeServerDouble& operator=(const TimeServerDouble&) = delete;

    void Start();
    void Stop();
    int port() const { return m_port; }

    void SetBehaviour(const Behaviour& behaviour);
    Behaviour behaviour() const;
    std::vector<std::string> datagrams() const;
    size_t datagramCount() const;

    // The local clock now as a 64-bit NTP value, to microsecond precision.
    static uint64_t NtpNow();
    static uint64_t ToNtp(double unixSeconds);

  private:
    void loop();
    // Sleeps unless the double stops first; false when it stopped.
    bool pause(int ms) const;

    int m_socket = -1;
    int m_otherSocket = -1;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
    mutable std::mutex m_lock;
    Behaviour m_behaviour;
    std::vector<std::string> m_datagrams;
};

}  // namespace transporttest
