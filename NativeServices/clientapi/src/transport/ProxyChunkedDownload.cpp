// The chunked download of the proxy interface: a resource in ranged pieces, each retried,
// kept in a partial file that survives an interruption, and moved into place when complete.
#include <algorithm>
#include <memory>
#include <new>

#include "ClientAnalytics.h"
#include "File.h"
#include "Logger.h"
#include "OSSystem.h"
#include "Proxy.h"
#include "ProxyDataCallbackContext.h"
#include "ServiceSettings.h"

namespace QZClient {

namespace {

// Sizes in bytes: 2097152 for the first piece, 1048576 for each later one. The first size also
// limits how large a resource may be when the server sends it whole, without a range.
const uint64_t kFirstPiece = 2u << 20;
const uint64_t kLaterPiece = 1u << 20;
const int kAttempts = 5;

void report(const std::string& message) {
    QZClient_Analytics::LogErrorAndSendAnalytics("Sync", QZUtil::kLogLevel_Error, "CLIENTAPI",
                                                 "Proxy::chunkedDownload", __FILE__, __LINE__,
                                                 "chunkedDownload", "%s", message.c_str());
}

// The server answered a range from exactly the end of the resource with "bytes */total": what
// is on disk is the whole resource.
bool endsAt(const Asset& asset, uint64_t from) {
    return asset.getHttpStatus() == 416 && asset.getTotalSize() == from;
}

}  // namespace

// Works piece by piece: a piece that lies wholly in the partial file is replayed from disk, any
// other is fetched with up to kAttempts tries. The range end noted in the asset decides where the
// next piece starts. The result begins as HTTPRangeNotSupported, so a transport without data
// callbacks skips the loop and comes straight to the plain download at the end.
ReturnCode Proxy::chunkedDownload(const std::string& url, const ProxyParams& params,
                                  const CallbackBase& callback, Asset* asset,
                                  std::stringstream& response, uint32_t firstByte,
                                  uint32_t byteCount, const ProxyParams& headers,
                                  ProxyDataCallbackFunc dataCallback, void* dataContext) {
    if (!asset) {
        return ReturnCode(kReturnCode_IllegalArgumentException, __FILE__, __LINE__);
    }
    ReturnCode result(kReturnCode_HTTPRangeNotSupported, __FILE__, __LINE__);
    std::string partialName;
    if (supportsDownloadDataCallback()) {
        // A download from a later byte keeps a partial file of its own, counted from that byte.
        const uint64_t base = byteCount != 0 ? firstByte : 0;
        // Positions count from the start of the resource, and end is exclusive, with 0 for an open
        // end. With firstByte 1000 and byteCount 500, base is 1000, end is 1500 and the partial
        // file's name gets the suffix ".1000".
        const uint64_t end = byteCount != 0 ? base + byteCount : 0;
        partialName = asset->getPartialFileName().empty() ? asset->getSuggestedFileName()
                                                          : asset->getPartialFileName();
        if (!partialName.empty() && base > 0) {
            partialName += "." + std::to_string(base);
        }
        QZUtil::File partial;
        uint64_t onDisk = 0;
        if (!partialName.empty() && partial.open(partialName.c_str(), false, false)) {
            onDisk = partial.getSize();
        }
        ProxyDataCallbackContext context;
        context.partialFile = &partial;
        context.callerCallback = dataCallback;
        context.callerContext = dataContext;
        context.asset = asset;
        context.writeToFile = true;
        const unsigned int retryDelay = ServiceSettings::Get().retryDelaySeconds;

        uint64_t position = base;
        uint64_t pieceSize = kFirstPiece;
        for (;;) {
            // The last piece is cut to what remains: a byteCount of 3000000 from byte 0 gives
            // pieces of 2097152 and 902848 bytes. The loop ends once position reaches end, so the
            // subtraction cannot wrap.
            uint64_t size = end != 0 ? std::min(pieceSize, end - position) : pieceSize;
            uint64_t offset = position - base;
            bool replayed = false;
            bool complete = false;
            // A piece that is only partly on disk is fetched again from its start. With 2500000
            // bytes on disk the first piece is replayed, but the second would need 3145728, so it
            // is requested from byte 2097152.
            if (partial.isOpen() && onDisk >= offset + size) {
                // Without the memory for a piece, it is fetched again instead.
                std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[size]);
                context.positioned = false;  // the read moves the file
                if (buffer && partial.seek(offset) && partial.read(buffer.get(), size) == size) {
                    replayed = true;
                    // Off during the replay, as these bytes are already in the file, and on again
                    // for the pieces fetched later.
                    context.writeToFile = false;
                    result = ProxyDataCallback(buffer.get(), size, &context);
                    context.writeToFile = true;
                    if (result == kReturnCode_OK) {
                        asset->setRangeStartByte(static_cast<uint32_t>(position));
                        asset->setRangeEndByte(static_cast<uint32_t>(position + size - 1));
                        asset->increaseBytesWritten(static_cast<uint32_t>(size));
                        // The disk does not tell the real total, so it is set one byte beyond the
                        // count to keep the end test below from stopping here. If the file holds
                        // exactly 2097152 bytes, the next request starts at 2097152, and a 416
                        // reply with that total shows that nothing is missing.
                        asset->setTotalSize(asset->getBytesWritten() + 1);
                        // The total is passed as -1 because it is unknown; a true answer cancels
                        // the download.
                        if (callback.DownloadingProgress(
                                -1, static_cast<int>(asset->getBytesWritten()))) {
                            result = ReturnCode(kReturnCode_DownloadCanceled, __FILE__, __LINE__);
                        }
                    }
                }
            }
            if (!replayed) {
                // A retry asks from the first byte the piece still lacks: no byte twice.
                uint64_t received = 0;
                for (int attempt = 1; attempt <= kAttempts; ++attempt) {
                    if (attempt > 1) {
                        QZUtil::OSSystem::sleep(retryDelay);
                    }
                    uint64_t from = position + received;
                    context.writeOffset = from - base;
                    uint32_t before = asset->getBytesWritten();
                    result = download(url, params, callback, asset, response,
                                      static_cast<uint32_t>(from),
                                      static_cast<uint32_t>(size - received), headers,
                                      &ProxyDataCallback, &context);
                    // The asset's count runs on across pieces, so the difference is what this
                    // attempt brought, even if it failed. If a piece of 1048576 bytes at 2097152
                    // breaks off after 300000, the next attempt asks for 748576 bytes from
                    // 2397152.
                    received += asset->getBytesWritten() - before;
                    // A 416 at base itself does not count as the end, because nothing has been
                    // obtained before it.
                    if (endsAt(*asset, from) && from > base) {
                        result = ReturnCode(kReturnCode_OK, std::string(), -1);
                        position = from;
                        complete = true;
                        break;
                    }
                    // Another attempt would not help after success, a cancel or a refusal of
                    // ranges; other failures use up the attempts.
                    if (result == kReturnCode_OK || result == kReturnCode_DownloadCanceled ||
                        result == kReturnCode_HTTPRangeNotSupported) {
                        break;
                    }
                }
            }
            if (result != kReturnCode_OK) {
                if (result == kReturnCode_HTTPRangeNotSupported) {
                    report("Server refused chunking");
                } else {
                    report(std::string("download() failed - ") +
                           QZUtil::returnCodeToString(result));
                }
                break;
            }
            // Must come before the range checks, which read the asset's range as that of a piece
            // just received.
            if (complete) {
                break;
            }
            if (!replayed && asset->getRangeStartByte() == 0 && asset->getRangeEndByte() == 0) {
                // No range came back: only a whole resource within the first piece will do.
                uint32_t total = asset->getTotalSize();
                // A resource of 500000 bytes sent whole gets the range end 499999, so position
                // becomes 500000 and the loop ends normally. An unknown total, or a start after
                // byte 0, is treated as a refusal.
                if (base == 0 && total != 0 && total <= pieceSize) {
                    asset->setRangeEndByte(total - 1);
                } else {
                    result = ReturnCode(kReturnCode_HTTPRangeNotSupported, __FILE__, __LINE__);
                    report("Server refused chunking");
                    break;
                }
            }
            // The range end is inclusive, hence the added 1, and it is widened first so that
            // 4294967295 does not wrap to 0.
            position = static_cast<uint64_t>(asset->getRangeEndByte()) + 1;
            if (end != 0 ? position >= end : position >= asset->getTotalSize()) {
                break;
            }
            pieceSize = kLaterPiece;
        }

        // An empty file offers nothing to resume from. After a failure other than a refusal of
        // ranges, a file with content stays for the next call.
        bool empty = partial.isOpen() && partial.getSize() == 0;
        partial.close();
        if (empty) {
            QZUtil::File::deleteFile(partialName.c_str());
        }
        if (result == kReturnCode_OK) {
            // The caller took the bytes through its own callback, so the file served only for
            // resuming.
            if (dataCallback) {
                QZUtil::File::deleteFile(partialName.c_str());
            } else {
                if (asset->getSavedFileName().empty() && !asset->getSuggestedFileName().empty()) {
                    asset->setSavedFileName(asset->getSuggestedFileName());
                }
                // A missing name or a failed move turns a finished download into an error, and the
                // partial file is not deleted here.
                if (asset->getSavedFileName().empty() || partialName.empty() ||
                    !QZUtil::File::moveFile(partialName.c_str(),
                                            asset->getSavedFileName().c_str())) {
                    result = ReturnCode(kReturnCode_GenericErrorException, __FILE__, __LINE__);
                    result.m_info = "could not move the partial file into place";
                }
            }
            asset->setBytesWritten(asset->getTotalSize());
        }
    }
    // Reached when the transport lacks data callbacks and when the server refused ranges. The
    // pieces are of no use to a plain download, so their file goes first. A caller with a
    // dataCallback gets the refusal back, because the plain form has no way to pass it the bytes.
    if (result == kReturnCode_HTTPRangeNotSupported) {
        if (!partialName.empty()) {
            QZUtil::File::deleteFile(partialName.c_str());
        }
        if (!dataCallback) {
            result =
                download(url, params, callback, asset, response, firstByte, byteCount, headers);
        }
    }
    return result;
}

}  // namespace QZClient
