// The glue's own log, for what it says while the cloud client's logger is not running (before
// start-up, after shutdown, in a process that never starts the client): a text file of lines
// with a head of the local time and, for most lines, the process and thread, appended to by every
// process that writes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

// Writes every text as it is.
struct VeskU_IdentityHasher {
    static const std::string& Hash(const std::string& text) { return text; }
};

template <class Hasher>
class VeskU_Log {
  public:
    VeskU_Log() = default;
    // Writes the end line and closes the file.
    ~VeskU_Log();
    VeskU_Log(const VeskU_Log&) = delete;
    VeskU_Log& operator=(const VeskU_Log&) = delete;

    // Opens (or makes) the file for appending, first cutting it to its last maxSize / 2 bytes
    // when it has reached maxSize (never with 0), then writes the start line. An empty path,
    // or a file that cannot be opened, leaves the log without a file: then nothing is written.
    template <typename C>
    void Init(const std::basic_string<C>& path, unsigned long maxSize);

    // The head of a line: the local time as ctime writes it with "|" for its line end, then,
    // unless withoutIds, "0x%08X|0x%08X| " of the process and the thread.
    VeskU_Log& t(bool withoutIds);
    // "0x" and at least eight upper-case hexadecimal digits, or decimal.
    VeskU_Log& n(unsigned long value, bool hex);
    VeskU_Log& s(const std::string& text);
    // A line feed, then the file is flushed.
    VeskU_Log& eol();

    // One whole message line, kept apart from other threads' lines. When the path no longer
    // names the open file (its folder deleted at sign-out, or another process trimmed it), the
    // file at the path is opened (made) first.
    void Message(const std::string& text);
    // The end line and the close, once; later lines are dropped.
    void Close();
    bool HasFile() const { return m_file != nullptr; }

  private:
    // Opens the file at m_path (its folder made), trims it, writes the start line.
    void open();
    void write(const char* text, size_t length);
    // False when the path is gone or names another file than the one open.
    bool namesOpenFile() const;

    FILE* m_file = nullptr;
    uint32_t m_processId = 0;
    std::string m_path;
    unsigned long m_maxSize = 0;
    bool m_closed = false;
    std::mutex m_lock;  // Message and Close
};

// True while a cloud client started by the glue runs: the glue then logs to the client's log.
extern std::atomic<bool> g_bClientApiInitialized;

// The non-client-API log: "NonClientApiLog.txt" in the "tmp" folder of the default
// application-data folder (whatever config.xml names), at most 524288 bytes at each start.
std::string VeskU_NonClientApiLogPath();
constexpr unsigned long kVeskU_NonClientApiLogLimit = 0x80000;

// printf-style: to the client's log under "GLUE" while the client runs, else to the
// non-client-API log, which is opened on first use.
void VeskU_LogMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
