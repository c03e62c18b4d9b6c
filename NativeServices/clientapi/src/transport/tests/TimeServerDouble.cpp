/*
 * Answers NTP requests on a loopback UDP port from a thread of its own, with replies shaped by a
 * Behaviour that a test can swap while it runs. Start binds two sockets and launches the loop;
 * Stop raises the flag, joins the thread and only then closes the sockets, so the loop never works
 * on a closed descriptor. For each request the loop records the datagram, then stays silent or
 * waits, builds the reply and sends it. One mutex guards the behaviour and the records, while the
 * stop flag is atomic.
 */
#include "TimeServerDouble.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace transporttest {

namespace {

// NTP counts seconds from 1900, Unix time from 1970; this is the distance between them.
const uint64_t kJan1970 = 2208988800ull;

// The upper half holds whole seconds, the lower half a binary fraction, both sent in network
// order: 2.5 s is 2 and 0x80000000.
void putStamp(unsigned char* out, uint64_t value) {
    uint32_t seconds = htonl(static_cast<uint32_t>(value >> 32));
    uint32_t fraction = htonl(static_cast<uint32_t>(value));
    std::memcpy(out, &seconds, 4);
    std::memcpy(out + 4, &fraction, 4);
}

// The port is left at 0, so the system picks a free one and getsockname tells which.
int loopbackSocket(int& port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("cannot bind a UDP socket");
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

}  // namespace

TimeServerDouble::TimeServerDouble() = default;

// Sleeps in slices of at most 10 ms, so a long wait still notices Stop quickly.
bool TimeServerDouble::pause(int ms) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (auto now = std::chrono::steady_clock::now(); !m_stopping && now < end;
         now = std::chrono::steady_clock::now()) {
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            end - now, std::chrono::milliseconds(10)));
    }
    return !m_stopping;
}

TimeServerDouble::~TimeServerDouble() {
    Stop();
}

uint64_t TimeServerDouble::ToNtp(double unixSeconds) {
    double seconds = std::floor(unixSeconds);
    double fraction = unixSeconds - seconds;
    return ((static_cast<uint64_t>(seconds) + kJan1970) << 32) +
           static_cast<uint64_t>(fraction * 4294967296.0);
}

uint64_t TimeServerDouble::NtpNow() {
    timeval now{};
    gettimeofday(&now, nullptr);
    // Shifting before dividing keeps the precision and cannot overflow, as tv_usec stays below
    // 2^20. 500000 becomes 2^31, half a second.
    return ((static_cast<uint64_t>(now.tv_sec) + kJan1970) << 32) +
           (static_cast<uint64_t>(now.tv_usec) << 32) / 1000000;
}

void TimeServerDouble::Start() {
    int unused = 0;
    m_socket = loopbackSocket(m_port);
    m_otherSocket = loopbackSocket(unused);
    m_stopping = false;
    m_thread = std::thread(&TimeServerDouble::loop, this);
}

void TimeServerDouble::Stop() {
    // Makes Stop harmless before Start and when repeated, as the destructor does after an explicit
    // Stop.
    if (m_socket < 0) {
        return;
    }
    m_stopping = true;
    if (m_thread.joinable()) {
        m_thread.join();
    }
    ::close(m_socket);
    ::close(m_otherSocket);
    m_socket = -1;
    m_otherSocket = -1;
}

void TimeServerDouble::SetBehaviour(const Behaviour& behaviour) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_behaviour = behaviour;
}

TimeServerDouble::Behaviour TimeServerDouble::behaviour() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_behaviour;
}

std::vector<std::string> TimeServerDouble::datagrams() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_datagrams;
}

size_t TimeServerDouble::datagramCount() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_datagrams.size();
}

void TimeServerDouble::loop() {
    while (!m_stopping) {
        pollfd entry{m_socket, POLLIN, 0};
        // The time-out bounds how long an idle loop goes without looking at the stop flag.
        if (::poll(&entry, 1, 20) <= 0) {
            continue;
        }
        unsigned char request[512];
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        ssize_t n = ::recvfrom(m_socket, request, sizeof request, 0,
                               reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) {
            continue;
        }
        // One copy serves the whole request; a SetBehaviour during the waits takes effect from the
        // next one.
        Behaviour b = behaviour();
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_datagrams.emplace_back(reinterpret_cast<char*>(request), static_cast<size_t>(n));
        }
        if (b.silent) {
            continue;
        }
        auto offsetBy = [&](uint64_t value) {
            // A negative offset wraps in the unsigned cast, and the addition wraps back, so it
            // subtracts as intended.
            return value + static_cast<uint64_t>(std::llround(b.offsetSeconds * 4294967296.0));
        };
        if (!pause(b.transitMs)) {
            break;
        }
        uint64_t received = offsetBy(NtpNow());
        if (!pause(b.holdMs)) {
            break;
        }
        unsigned char reply[68] = {};
        // Two bits of leap indicator, three of version, three of mode: the defaults 0, 3 and 4
        // give 0x1C.
        reply[0] = static_cast<unsigned char>((b.leapIndicator << 6) | (b.version << 3) | b.mode);
        reply[1] = static_cast<unsigned char>(b.stratum);
        uint64_t originate = 0;
        // The client's transmit time sits in bytes 40 to 47; a shorter request is answered with
        // originate 0.
        if (n >= 48) {
            uint32_t seconds;
            uint32_t fraction;
            std::memcpy(&seconds, request + 40, 4);
            std::memcpy(&fraction, request + 44, 4);
            originate = (static_cast<uint64_t>(ntohl(seconds)) << 32) | ntohl(fraction);
        }
        uint64_t transmitted = offsetBy(NtpNow());
        if (b.relativeToRequest) {
            received = offsetBy(originate);
            transmitted = received + (static_cast<uint64_t>(b.transmitLagMicros) << 32) / 1000000;
        }
        // The optionals are tested for presence, not value, so a given 0 still replaces the
        // computed time.
        putStamp(reply + 24, b.originate ? *b.originate : originate);
        putStamp(reply + 32, b.receive ? *b.receive : received);
        putStamp(reply + 40, b.transmit ? *b.transmit : transmitted);
        size_t length = static_cast<size_t>(std::max(0, std::min(b.replyLength, 68)));
        ::sendto(b.fromOtherPort ? m_otherSocket : m_socket, reply, length, 0,
                 reinterpret_cast<sockaddr*>(&from), fromLength);
    }
}

}  // namespace transporttest
