// The download of the update package: a transfer on a worker thread whose events (response,
// data, end, failure) come back to the main loop, where they report progress through the
// updater's message line. The package is written by this object itself into the destination,
// and its detached signature ("<package>.sig") beside it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "FarrowAppDelegate.h"

namespace Farrow {

class HTTPDownload : public std::enable_shared_from_this<HTTPDownload> {
  public:
    using FinishSelector = void (FarrowAppDelegate::*)(const std::string& path);

    HTTPDownload(const std::string& sourceURL, const std::string& destinationPath);
    // Ends the transfer and waits for its thread.
    ~HTTPDownload();
    HTTPDownload(const HTTPDownload&) = delete;
    HTTPDownload& operator=(const HTTPDownload&) = delete;

    void setPaths(const std::string& sourceURL, const std::string& destinationPath);
    // The target receives the finish message with the destination path, and the progress.
    void whenFinishedCallbackToTarget(FarrowAppDelegate* target, FinishSelector selector);
    // Starts the transfer of the source URL as it is (nothing escaped).
    void startDownloadingURL();

    // The transfer's events, on the main loop.
    void didReceiveResponse(std::int64_t expectedLength);
    void didReceiveDataOfLength(std::uint64_t length);
    void downloadDidFinish();
    void didFailWithError(const FarrowError& error);

    std::uint64_t bytesReceived() const { return m_bytesReceived; }

  private:
    // The worker: the package into the file, then the signature beside it.
    void transfer(int fd);

    std::string m_nsSourceURL;
    std::string m_nsDestinationPath;
    std::thread m_Download;
    std::int64_t m_expectedLength = -1;  // of the response; -1 when it states none
    std::uint64_t m_bytesReceived = 0;
    FarrowAppDelegate* _downloadFinishedTarget = nullptr;
    FinishSelector _downloadFinishedSelector = nullptr;
    FarrowAppDelegate* _appDelegate = nullptr;
    std::atomic<bool> m_cancel{false};
    std::string m_lastReport;
};

}  // namespace Farrow
