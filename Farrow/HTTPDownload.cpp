/*
 * Downloads a package and its signature on a worker thread and reports progress and outcome to the
 * delegate on the main loop. startDownloadingURL() opens the destination and starts transfer(),
 * which writes the bytes and then fetches the same URL with ".sig" added. The worker posts its
 * events to the loop, where the progress members are changed, so they need no lock.
 * whenFinishedCallbackToTarget() has to come before the start, and a shared_ptr must own the
 * object, or the posted events find nothing to run on.
 */
#include "HTTPDownload.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "HttpsFetch.h"
#include "PackageSignature.h"
#include "QzRedirect.h"

namespace Farrow {

namespace {

const char kDownloadError[] = "Error downloading update package";

// write() may take only part of the bytes, so it is repeated from where it stopped. On false,
// errno tells the caller why; a length of zero succeeds.
bool writeAll(int fd, const char* bytes, size_t length) {
    while (length > 0) {
        ssize_t n = ::write(fd, bytes, length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

HTTPDownload::HTTPDownload(const std::string& sourceURL, const std::string& destinationPath)
    : m_nsSourceURL(sourceURL), m_nsDestinationPath(destinationPath) {}

HTTPDownload::~HTTPDownload() {
    // The worker uses this object's members directly, so they must outlive it: the flag asks the
    // fetch to stop, and the join waits until the worker has ended. Events still queued then find
    // their weak pointer expired and do nothing.
    m_cancel = true;
    if (m_Download.joinable()) {
        m_Download.join();
    }
}

// Not to be called during a transfer: the worker reads both paths without a lock, and again for
// the signature.
void HTTPDownload::setPaths(const std::string& sourceURL, const std::string& destinationPath) {
    m_nsSourceURL = sourceURL;
    m_nsDestinationPath = destinationPath;
}

void HTTPDownload::whenFinishedCallbackToTarget(FarrowAppDelegate* target,
                                                FinishSelector selector) {
    _downloadFinishedTarget = target;
    _downloadFinishedSelector = selector;
    _appDelegate = target;
}

void HTTPDownload::startDownloadingURL() {
    if (_appDelegate) {
        _appDelegate->setIsDownloading(true);
        _appDelegate->setAllowDownload(false);
    }
    // A transfer that is still joinable prevents the open, since O_TRUNC would empty the file the
    // worker is writing. O_NOFOLLOW refuses a link at the destination.
    int fd = _appDelegate && !m_Download.joinable()
                 ? ::open(m_nsDestinationPath.c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600)
                 : -1;
    if (fd < 0) {
        if (_appDelegate) {
            _appDelegate->logMessage(kDownloadError);
            _appDelegate->setIsDownloading(false);
            _appDelegate->setAllowDownload(true);
        }
        return;
    }
    QzRedirect::AppLog("downloading %s to %s", m_nsSourceURL.c_str(), m_nsDestinationPath.c_str());
    _appDelegate->proxy();  // made here, on the main thread, before the worker uses it
    m_Download = std::thread([this, fd] { transfer(fd); });
}

// Runs on the worker and owns `fd`, which it closes on every path. Changes to the delegate and to
// the progress members go through onLoop.
void HTTPDownload::transfer(int fd) {
    FarrowAppDelegate& delegate = *_appDelegate;
    QZPlatform::MainLoop& loop = delegate.loop();
    // A weak pointer, so a queued event does not keep the download alive; the object may be gone
    // by the time the loop gets to it.
    std::weak_ptr<HTTPDownload> weak = weak_from_this();
    auto onLoop = [&loop, weak](auto work) {
        loop.post([weak, work] {
            if (std::shared_ptr<HTTPDownload> self = weak.lock()) {
                work(*self);
            }
        });
    };
    const std::uint64_t cap = delegate.settings().maxPackageBytes;
    FetchOptions options;
    options.idleSeconds = delegate.settings().transferIdleSeconds;
    options.cancel = &m_cancel;
    bool responded = false;
    std::uint64_t written = 0;
    FetchResult result = HttpsFetch(
        delegate.proxy(), m_nsSourceURL, options,
        [&](const char* bytes, size_t length, std::int64_t expected) -> std::string {
            if (!responded) {
                responded = true;
                onLoop([expected](HTTPDownload& self) { self.didReceiveResponse(expected); });
            }
            // Tested before writing, so the file never grows past the cap: with a cap of 1000 and
            // 900 written, a piece of 100 is taken and one of 101 refused.
            if (written + length > cap) {
                return "the package is larger than " + std::to_string(cap) + " bytes";
            }
            if (!writeAll(fd, bytes, length)) {
                return std::string("cannot write the package: ") + strerror(errno);
            }
            written += length;
            onLoop([length](HTTPDownload& self) { self.didReceiveDataOfLength(length); });
            return std::string();
        });
    // A write error may show only when the data is forced to disk. If the fetch had already
    // failed, its own description is kept.
    if (::fsync(fd) != 0 && result.ok) {
        result.ok = false;
        result.description = std::string("cannot write the package: ") + strerror(errno);
        result.code = errno;
    }
    ::close(fd);
    if (!result.ok) {
        FarrowError error{result.description, result.code};
        onLoop([error](HTTPDownload& self) { self.didFailWithError(error); });
        return;
    }
    // The signature goes beside the package; a missing one fails the check before unpacking.
    std::string signature;
    // The limit is one byte above kSignatureBytes, so an answer cut off there would still not have
    // a signature's length.
    FetchResult signed_ = HttpsFetchText(delegate.proxy(), m_nsSourceURL + ".sig", options,
                                         kSignatureBytes + 1, signature);
    std::string signaturePath = m_nsDestinationPath + ".sig";
    if (signed_.ok) {
        int out = ::open(signaturePath.c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        bool saved = out >= 0 && writeAll(out, signature.data(), signature.size());
        if (out >= 0) {
            ::close(out);
        }
        // A half-written signature is removed. The package is still reported as finished, and the
        // check of the signature has to refuse it.
        if (!saved) {
            ::unlink(signaturePath.c_str());
        }
    } else {
        QzRedirect::AppLog("no signature for the package: %s (%d)", signed_.description.c_str(),
                           signed_.code);
    }
    onLoop([](HTTPDownload& self) { self.downloadDidFinish(); });
}

void HTTPDownload::didReceiveResponse(std::int64_t expectedLength) {
    m_expectedLength = expectedLength;
}

void HTTPDownload::didReceiveDataOfLength(std::uint64_t length) {
    m_bytesReceived += length;
    if (!_appDelegate) {
        return;
    }
    std::string report;
    // -1 stands for an unknown length. Otherwise the share is cut to a whole percent: 2 of 3 bytes
    // give 66. An expected length of 0 is replaced by 1 to avoid dividing by zero.
    if (m_expectedLength != -1) {
        float share = static_cast<float>(m_bytesReceived) /
                      static_cast<float>(m_expectedLength > 0 ? m_expectedLength : 1);
        report = "Percent complete - " + std::to_string(static_cast<int>(share * 100.0f));
    } else {
        report = "Bytes received - " + std::to_string(length);
    }
    // The same text again changes nothing on the window; the log keeps one line of it.
    if (report != m_lastReport) {
        m_lastReport = report;
        _appDelegate->logMessage(report);
    }
}

void HTTPDownload::downloadDidFinish() {
    // Joined before the selector runs, so that m_Download is free again and the target may start
    // another download from inside it.
    if (m_Download.joinable()) {
        m_Download.join();  // its last act was posting this
    }
    if (_downloadFinishedTarget && _downloadFinishedSelector) {
        _downloadFinishedTarget->setIsDownloading(false);
        (_downloadFinishedTarget->*_downloadFinishedSelector)(m_nsDestinationPath);
    }
}

// Runs on the loop as the other end of a transfer, and offers the download again. What was written
// of the package stays on disk until the next start truncates it.
void HTTPDownload::didFailWithError(const FarrowError& error) {
    if (m_Download.joinable()) {
        m_Download.join();
    }
    if (_appDelegate) {
        _appDelegate->logError(error, kDownloadError);
        _appDelegate->setIsDownloading(false);
        _appDelegate->setAllowDownload(true);
    }
}

}  // namespace Farrow
