/*
 * Answers HTTP requests from one background thread, so that a test can act as the client in its
 * own. The thread waits on the listening socket and a wake pipe, then stays with an accepted
 * connection until that ends. Each request is recorded and takes its own copy of the script under
 * the mutex. Stopping sets a flag and writes one byte to the pipe, which nobody reads, so every
 * later wait on it returns at once.
 */
#include "LoopbackHttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace qztest {

namespace {

constexpr std::size_t kMaxRequestBytes = 64 * 1024;

bool sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL turns a client that has gone away into a failed send; otherwise SIGPIPE
        // could end the test process. A send may take only part of the data, hence the loop.
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Waits up to `seconds` unless the wake pipe fires; false when stopping.
bool pause(int wake, double seconds) {
    if (seconds <= 0) {
        return true;
    }
    struct pollfd p = {wake, POLLIN, 0};
    // Only a timeout gives 0, so an error in poll counts as stopping too. 0.25 seconds becomes 250
    // ms, and anything under 1 ms becomes no wait.
    return ::poll(&p, 1, static_cast<int>(seconds * 1000)) == 0;
}

int listenOn(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error("socket");
    }
    // The port stays 0, so the kernel picks a free one, which getsockname then reads back.
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("bind/listen on 127.0.0.1");
    }
    port = ntohs(address.sin_port);
    return fd;
}

}  // namespace

LoopbackHttpServer::LoopbackHttpServer() {
    m_listen = listenOn(m_port);
    if (::pipe2(m_wake, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    // Started last, because serve() uses both the socket and the pipe.
    m_thread = std::thread([this] { serve(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
    // The flag goes first so that the woken thread finds it set. The descriptors are closed only
    // after the join, while nothing polls them any more.
    m_stop = true;
    ssize_t n = ::write(m_wake[1], "x", 1);
    (void)n;
    m_thread.join();
    ::close(m_listen);
    ::close(m_wake[0]);
    ::close(m_wake[1]);
}

void LoopbackHttpServer::setScript(const Script& script) {
    // An answer under way keeps the script it copied; the next request gets this one.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_script = script;
}

std::string LoopbackHttpServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

std::vector<std::string> LoopbackHttpServer::requests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

void LoopbackHttpServer::serve() {
    while (!m_stop) {
        struct pollfd fds[2] = {{m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) <= 0 || (fds[1].revents & POLLIN)) {
            continue;
        }
        int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
            answer(client);
            ::close(client);
        }
    }
}

void LoopbackHttpServer::answer(int fd) {
    // Requests on one connection, until it closes or the server stops.
    std::string buffer;
    while (!m_stop) {
        size_t end;
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
            struct pollfd p[2] = {{fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            // Ten seconds without new data end the connection.
            if (::poll(p, 2, 10000) <= 0 || (p[1].revents & POLLIN)) {
                return;
            }
            char chunk[4096];
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            // The size is checked before the append, so the buffer can pass the limit by up to one
            // chunk.
            if (n <= 0 || buffer.size() > kMaxRequestBytes) {
                return;
            }
            buffer.append(chunk, static_cast<size_t>(n));
        }
        std::string head = buffer.substr(0, end);
        // Bytes after the blank line stay in the buffer as the start of the next request.
        buffer.erase(0, end + 4);
        std::string line = head.substr(0, head.find("\r\n"));
        Script script;
        {
            // The lock is released before any pause or send, so a slow answer does not hold up
            // setScript() or requests().
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.push_back(line);
            script = m_script;
        }
        bool isHead = line.compare(0, 5, "HEAD ") == 0;
        if (!pause(m_wake[0], script.delaySeconds)) {
            return;
        }
        std::string reply = "HTTP/1.1 " + std::to_string(script.status) + " Scripted\r\n";
        if (script.sendLength) {
            reply += "Content-Length: " + std::to_string(script.bodyBytes) + "\r\n";
        } else {
            reply += "Connection: close\r\n";
        }
        reply += "Content-Type: application/octet-stream\r\n\r\n";
        if (!sendAll(fd, reply.data(), reply.size())) {
            return;
        }
        if (!isHead) {
            std::size_t left = script.bodyBytes;
            // With bodyBytes 10 and chunkBytes 4 the pieces are 4, 4 and 2, with a pause after the
            // first two only.
            std::size_t piece = script.chunkBytes ? script.chunkBytes : left;
            std::string bytes(piece > 0 ? piece : 1, 'x');
            while (left > 0) {
                std::size_t n = left < piece ? left : piece;
                if (!sendAll(fd, bytes.data(), n)) {
                    return;
                }
                // Counted once a whole piece has been handed to the socket, whether or not the
                // client has read it.
                m_sent += n;
                left -= n;
                if (left > 0 && !pause(m_wake[0], script.chunkSeconds)) {
                    return;
                }
            }
        }
        // Returning lets serve() close the connection, which marks the end of a body sent without
        // a length.
        if (!script.sendLength) {
            return;
        }
    }
}

int RefusedTcpPort() {
    int port = 0;
    int fd = listenOn(port);
    ::close(fd);  // nothing listens there now; the kernel does not hand it out again at once
    return port;
}

}  // namespace qztest
