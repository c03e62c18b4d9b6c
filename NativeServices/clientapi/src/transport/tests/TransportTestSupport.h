// Shared helpers of the transport tests: the process logger on a file of its own, a store on
// a fresh database, settings pointing at a double, and a callback that records what it hears.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "CallbackBase.h"
#include "Proxy.h"
#include "ReturnCode.h"
#include "ServiceSettings.h"

namespace transporttest {

// A log file's text once everything logged so far is in it (a marker line is logged and
// waited for).
std::string ReadLogWhenWritten(const std::string& path);

// Starts the process logger on a file of its own, at the most verbose level.
class LogFile {
  public:
    LogFile();
    ~LogFile();
    // Everything logged so far, once the writer has caught up.
    std::string text();
    bool contains(const std::string& needle) { return text().find(needle) != std::string::npos; }
    const std::string& path() const { return m_path; }

  private:
    std::string m_path;
};

// The librarian opened on a fresh database file; shut down and ended afterwards.
class StoreSession {
  public:
    StoreSession();
    ~StoreSession();
    const std::string& path() const { return m_path; }

  private:
    std::string m_path;
};

// Settings for talking to loopback doubles (quick time-outs of a test's liking are set on top),
// with proxies bypassed for loopback hosts. Restores the defaults when it goes.
class LoopbackSettings {
  public:
    LoopbackSettings();
    ~LoopbackSettings();
    // Edit values, then apply them.
    QZClient::ServiceSettings::Values values;
    void apply() { QZClient::ServiceSettings::Set(values); }
};

// Records progress, headers and completions; can ask a transfer to stop.
class RecordingCallback : public QZClient::CallbackBase {
  public:
    bool DownloadingProgress(int total, int done) const override;
    bool DownloadingComplete(const ReturnCode& result) const override;
    void Header(HeaderType type, const std::string& value) const override;

    std::vector<std::pair<int, int>> progress() const;
    std::vector<std::pair<int, std::string>> headers() const;
    std::vector<QZReturnCode> completions() const;
    // Answer true to every progress report from the nth on (0: never).
    std::atomic<int> stopAtReport{0};
    // Answer true once the done count reaches this (0: never).
    std::atomic<int> stopAtDone{0};

  private:
    mutable std::mutex m_lock;
    mutable std::vector<std::pair<int, int>> m_progress;
    mutable std::vector<std::pair<int, std::string>> m_headers;
    mutable std::vector<QZReturnCode> m_completions;
};

// Installs one libcurl transport of this process as the default proxy (the factory keeps the
// first it is given, so every test of a process shares it) and returns the default proxy.
QZClient::Proxy* InstallSharedProxy();

// Open sockets of this process (other descriptors, such as a log file a logger thread opens
// when it likes, do not count).
int OpenSocketCount();

// A TCP port on 127.0.0.1 where nothing listens.
int UnusedTcpPort();
// A UDP port on 127.0.0.1 where nothing listens.
int UnusedUdpPort();

}  // namespace transporttest
