/*
 * Reads lines from a descriptor on a worker thread and posts each one that is not too long to the
 * main loop, where the handlers run. The worker sleeps in poll() on both the input and a pipe;
 * stop() writes a byte to that pipe to wake it, then joins it. When the input ends or fails, onEnd
 * is posted.
 */
#include "FarrowChoices.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace Farrow {

FarrowChoices::~FarrowChoices() {
    stop();
}

bool FarrowChoices::start(int fd, QZPlatform::MainLoop& loop, LineHandler onLine,
                          EndHandler onEnd) {
    // A reader that ended by itself stays joinable, so stop() must come before another start().
    if (m_thread.joinable() || ::pipe2(m_wake, O_CLOEXEC) != 0) {
        return false;
    }
    m_thread = std::thread([this, fd, &loop, onLine, onEnd] { readLoop(fd, loop, onLine, onEnd); });
    return true;
}

void FarrowChoices::stop() {
    if (m_thread.joinable()) {
        char one = 1;
        ssize_t n = ::write(m_wake[1], &one, 1);
        (void)n;
        m_thread.join();
    }
    // Closed only after the join, since the worker polls the read end until it returns.
    for (int& end : m_wake) {
        if (end >= 0) {
            ::close(end);
            end = -1;
        }
    }
}

void FarrowChoices::readLoop(int fd, QZPlatform::MainLoop& loop, LineHandler onLine,
                             EndHandler onEnd) {
    std::string line;
    bool overlong = false;
    char buffer[512];
    for (;;) {
        struct pollfd fds[2] = {{fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (fds[1].revents) {
            return;  // stopped: the program is ending
        }
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] != '\n') {
                // A line of exactly 256 bytes passes; byte 257 marks it overlong and the rest is
                // skipped.
                overlong = overlong || line.size() >= kMaxLineBytes;
                if (!overlong) {
                    line.push_back(buffer[i]);
                }
                continue;
            }
            if (!overlong) {
                loop.post([onLine, line] { onLine(line); });
            }
            line.clear();
            overlong = false;
        }
    }
    // Text after the last line end is not handed over.
    loop.post(onEnd);
}

}  // namespace Farrow
