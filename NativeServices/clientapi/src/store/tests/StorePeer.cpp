/*
 * Runs a helper program as a child process and talks to it over two pipes, one line out and one
 * line back. The constructor spawns it and waits for its greeting, the command methods all go
 * through Ask, and the destructor tells it to quit and reaps it. Answers are matched to commands
 * by order alone, so one exchange has to finish before the next begins.
 */
#include "StorePeer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <vector>

// POSIX leaves it to the program to declare this; it hands the test's environment on to the child.
extern char** environ;

namespace storetest {

namespace {

// A loaded machine or a sanitizer build may take its time over one command.
const int kAnswerDeadlineMs = 120000;

// "value abc" with the word "value" gives "abc"; an answer that starts otherwise, such as "error
// 5", gives "".
std::string afterWord(const std::string& answer, const std::string& word) {
    std::string prefix = word + " ";
    return answer.compare(0, prefix.size(), prefix) == 0 ? answer.substr(prefix.size())
                                                         : std::string();
}

}  // namespace

std::string StorePeer::ProgramPath() {
    return QZ_STORE_PEER_PATH;
}

StorePeer::StorePeer(const std::string& database) {
    int in[2];
    int out[2];
    // Close-on-exec keeps the child from inheriting the parent's pipe ends. With a copy of the
    // write end of its own input it would never see that input end. The dup2 copies on 0 and 1 do
    // not carry the flag and stay open.
    if (::pipe2(in, O_CLOEXEC) != 0) {
        return;
    }
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string program = ProgramPath();
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(database.c_str()),
                            nullptr};
    int spawned = posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The child's ends are closed here by now, so a read reports end of file once the child has
    // gone.
    m_toPeer = in[1];
    m_fromPeer = out[0];
    if (spawned != 0) {
        // Keeps the destructor from waiting for a child that was never started; the two pipe ends
        // are already stored and still get closed there.
        m_pid = -1;
        return;
    }
    // An empty line sends nothing and just waits for the greeting.
    m_ready = Ask(std::string()) == "ready";
}

StorePeer::~StorePeer() {
    if (m_toPeer >= 0) {
        std::string quit = "quit\n";
        // The result does not matter, since closing the pipe ends the child's input and so its
        // command loop as well.
        ssize_t ignored = ::write(m_toPeer, quit.data(), quit.size());
        (void)ignored;
        ::close(m_toPeer);
    }
    if (m_pid > 0) {
        // It ends on quit or at the end of its input; one that hangs is ended.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int status = 0;
        // With WNOHANG, 0 means still running; the child's pid or an error ends the loop.
        while (::waitpid(m_pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, &status, 0);
                break;
            }
            ::usleep(2000);
        }
    }
    if (m_fromPeer >= 0) {
        ::close(m_fromPeer);
    }
}

std::string StorePeer::Ask(const std::string& line) {
    if (m_toPeer < 0 || m_fromPeer < 0) {
        return std::string();
    }
    if (!line.empty()) {
        std::string sent = line + "\n";
        size_t done = 0;
        while (done < sent.size()) {
            // A pipe may take only part of the line, so the rest is sent from where it stopped.
            ssize_t n = ::write(m_toPeer, sent.data() + done, sent.size() - done);
            if (n <= 0) {
                return std::string();
            }
            done += static_cast<size_t>(n);
        }
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerDeadlineMs);
    for (;;) {
        // Looked at before reading, because an earlier read may have brought in more than one
        // line.
        size_t end = m_buffered.find('\n');
        if (end != std::string::npos) {
            std::string answer = m_buffered.substr(0, end);
            m_buffered.erase(0, end + 1);
            return answer;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            return std::string();
        }
        pollfd ready{m_fromPeer, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(left)) <= 0) {
            // A timeout or an interrupted poll goes round again, and the deadline check above
            // decides whether to give up.
            continue;
        }
        char bytes[4096];
        ssize_t n = ::read(m_fromPeer, bytes, sizeof bytes);
        if (n <= 0) {
            return std::string();
        }
        m_buffered.append(bytes, static_cast<size_t>(n));
    }
}

std::string StorePeer::Read(const std::string& table, const std::string& uid,
                            const std::string& column) {
    std::string answer = Ask("read " + table + " " + uid + " " + column);
    // An empty column and a failed exchange both give "".
    return answer == "value" ? std::string() : afterWord(answer, "value");
}

bool StorePeer::Set(const std::string& table, const std::string& uid, const std::string& column,
                    const std::string& value) {
    // The peer reads table, uid and column as single words and takes the rest of the line as the
    // value, so inner spaces survive and leading ones are skipped.
    return Ask("set " + table + " " + uid + " " + column + " " + value) == "done";
}

int StorePeer::Commit() {
    // "result 1000" becomes 1000; no answer leaves an empty text, which atoi turns into 0.
    return std::atoi(afterWord(Ask("commit"), "result").c_str());
}

bool StorePeer::Forget(const std::string& table, const std::string& uid) {
    return Ask("forget " + table + " " + uid) == "done";
}

bool StorePeer::Clear() {
    return Ask("clear") == "done";
}

}  // namespace storetest
