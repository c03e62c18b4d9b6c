// A small HTTP/1.1 server on 127.0.0.1 and an ephemeral port for tests: every request gets the
// scripted answer (status, delay before the answer, body size and pace). One connection at a
// time; the server stops when destroyed.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qztest {

class LoopbackHttpServer {
  public:
    struct Script {
        int status = 200;
        double delaySeconds = 0;     // before the status line
        std::size_t bodyBytes = 0;   // of "x" (HEAD gets the headers only)
        std::size_t chunkBytes = 0;  // 0: the body at once
        double chunkSeconds = 0;     // pause after each chunk
        bool sendLength = true;      // Content-Length, else the connection's end ends the body
    };

    LoopbackHttpServer();
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    void setScript(const Script& script);
    int port() const { return m_port; }
    std::string url(const std::string& path = "/") const;
    // Request lines received ("HEAD / HTTP/1.1"), in order.
    std::vector<std::string> requests() const;
    // Bytes of body written so far, over all answers.
    std::size_t bodyBytesSent() const { return m_sent; }

  private:
    void serve();
    void answer(int fd);

    int m_listen = -1;
    int m_port = 0;
    int m_wake[2] = {-1, -1};
    std::atomic<bool> m_stop{false};
    std::atomic<std::size_t> m_sent{0};
    mutable std::mutex m_mutex;
    Script m_script;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};

// A TCP port on 127.0.0.1 where nothing listens.
int RefusedTcpPort();

}  // namespace qztest
