// Drives the second program of store_peer from a test: starts it on a library file and sends
// it commands, waiting (with a generous deadline) for each one's answer.
#pragma once

#include <sys/types.h>

#include <string>

namespace storetest {

class StorePeer {
  public:
    // Starts the program on the database file; Ready() tells whether it opened the store.
    explicit StorePeer(const std::string& database);
    ~StorePeer();
    StorePeer(const StorePeer&) = delete;
    StorePeer& operator=(const StorePeer&) = delete;

    bool Ready() const { return m_ready; }
    std::string Read(const std::string& table, const std::string& uid, const std::string& column);
    // False when the program did not take it.
    bool Set(const std::string& table, const std::string& uid, const std::string& column,
             const std::string& value);
    // The commit's base result code (1000 on success); 0 when the program did not answer.
    int Commit();
    bool Clear();
    // Drops one row from its cache: the next read or set reads the file again.
    bool Forget(const std::string& table, const std::string& uid);

    // The path of the program, as the build placed it.
    static std::string ProgramPath();

  private:
    // Sends the line and waits for the answer line; "" when none came in time.
    std::string Ask(const std::string& line);

    pid_t m_pid = -1;
    int m_toPeer = -1;
    int m_fromPeer = -1;
    std::string m_buffered;
    bool m_ready = false;
};

}  // namespace storetest
