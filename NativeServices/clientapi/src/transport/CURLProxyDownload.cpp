// Downloads of the libcurl transport: a resource, or a byte range of it, into a file or to a
// data callback, with the server's error pages kept for the caller.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "CURLProxy.h"
#include "ClientAnalytics.h"
#include "Logger.h"
#include "OSSystem.h"
#include "ProxyDataCallbackContext.h"

namespace QZClient {

namespace {

// These codes mean the server answered with an error status, so curl_download_writer_function
// keeps the body as an error page. Another failure makes it stop the transfer.
bool isHttpError(QZReturnCode code) {
    return code == kReturnCode_HTTP3xxClientErrorException ||
           code == kReturnCode_HTTP4xxClientErrorException ||
           code == kReturnCode_HTTP5xxServerErrorException ||
           code == kReturnCode_HTTP6xxServerErrorException;
}

// Other 3xx statuses, such as 300 and 304, are not followed; such a reply ends the loop in
// download.
bool isFollowedRedirect(uint32_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Scheme, host and port of a URL ("" when it has none): extra headers are meant for it alone.
std::string originOf(const std::string& url) {
    CURLU* parsed = curl_url();
    std::string origin;
    if (parsed && curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        char* port = nullptr;
        // CURLU_DEFAULT_PORT fills in the scheme's port when the URL names none, so an https URL
        // without a port and one with port 443 compare as the same origin.
        if (curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
            // Host names ignore case, so two spellings of one host must not count as two origins.
            std::string lowered = host;
            for (char& ch : lowered) {
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            }
            origin = std::string(scheme) + "://" + lowered + ":" + port;
        }
        // libcurl hands these strings over to the caller. One that was not reached is still null,
        // which curl_free accepts.
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(parsed);
    return origin;
}

// Opens a new file beside the saved name for a download to write; the saved name is replaced
// only once the download has succeeded.
ReturnCode openTemporary(ProxyOperationInstanceData& operation, const std::string& saved) {
    // mkstemp needs the six trailing X characters and overwrites them in place, so pattern holds
    // the real name afterwards. Being in the same directory as the saved name keeps the later
    // rename within one file system.
    std::string pattern = saved + ".partXXXXXX";
    int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        return ReturnCode::GetReturnCodeFromErrno(errno, kReturnCode_GenericErrorException,
                                                  __FILE__, __LINE__);
    }
    // On success the FILE owns the descriptor and fclose releases it. On failure the descriptor
    // and the empty file are still ours to remove.
    operation.file = ::fdopen(fd, "wb");
    if (!operation.file) {
        ::close(fd);
        ::unlink(pattern.c_str());
        return ReturnCode(kReturnCode_GenericErrorException, __FILE__, __LINE__);
    }
    operation.temporaryFile = pattern;
    return ReturnCode(kReturnCode_OK, std::string(), -1);
}

// Closes the download file and moves it to the saved name when the result allows; a failed
// download leaves an existing file of that name as it was.
void finishFile(ProxyOperationInstanceData& operation, ReturnCode& result) {
    // No file exists when no body bytes arrived to be stored or the transfer failed before
    // openTemporary succeeded; the result then stays as it is.
    if (!operation.file) {
        return;
    }
    // Buffered bytes may reach the disk only here, so a full disk can first show up in the flush
    // or the close. Both are run whatever the other gives, so that the file is closed in either
    // case.
    bool flushed = std::fflush(operation.file) == 0;
    bool closed = QZUtil::OSSystem::fileClose(operation.file) == kReturnCode_OK;
    operation.file = nullptr;
    // Only a success is turned into this failure; an earlier error keeps its own cause.
    if (result == kReturnCode_OK && (!flushed || !closed)) {
        result = ReturnCode(kReturnCode_GenericErrorException, __FILE__, __LINE__);
        result.m_info = "could not complete the download file";
    }
    std::string saved = operation.asset ? operation.asset->getSavedFileName() : std::string();
    if (result == kReturnCode_OK && !saved.empty() &&
        std::rename(operation.temporaryFile.c_str(), saved.c_str()) != 0) {
        result = ReturnCode::GetReturnCodeFromErrno(errno, kReturnCode_GenericErrorException,
                                                    __FILE__, __LINE__);
        result.m_info = "could not move the download into place";
    }
    // This also covers a failed flush, close or rename above, since each of them changed the
    // result.
    if (result != kReturnCode_OK) {
        ::unlink(operation.temporaryFile.c_str());
    }
}

// The download callbacks and the operation's data on a session.
void attachDownload(CURL* session, ProxyOperationInstanceData* operation) {
    // The session keeps bare pointers to the operation, so the operation must outlive each
    // transfer made on the session.
    curl_easy_setopt(session, CURLOPT_HEADERFUNCTION, &curl_download_parse_header_function);
    curl_easy_setopt(session, CURLOPT_HEADERDATA, operation);
    curl_easy_setopt(session, CURLOPT_WRITEFUNCTION, &curl_download_writer_function);
    curl_easy_setopt(session, CURLOPT_WRITEDATA, operation);
    curl_easy_setopt(session, CURLOPT_XFERINFODATA, operation);
    curl_easy_setopt(session, CURLOPT_PRIVATE, nullptr);  // the body goes to the operation
}

// The bytes a 206 reply's Content-Range announces; 0 for any other reply.
uint64_t rangeLength(const ProxyOperationInstanceData& operation) {
    if (operation.httpStatus != 206 || !operation.sawContentRange || !operation.asset) {
        return 0;
    }
    // Both ends are inclusive: bytes 100 to 199 give 199 - 100 + 1 = 100. The cast makes the sum
    // 64 bits wide, so a range of the full 32-bit span does not wrap to 0, which callers read as
    // no announced length.
    return static_cast<uint64_t>(operation.asset->getRangeEndByte()) -
           operation.asset->getRangeStartByte() + 1;
}

}  // namespace

// Passes each header line to the proxy's parser. Returning 0 for a line makes libcurl end the
// transfer with CURLE_WRITE_ERROR, which is how abortTransfer takes effect; getDownloadSize counts
// on that code.
size_t curl_download_parse_header_function(char* line, size_t size, size_t count, void* operation) {
    auto* data = static_cast<ProxyOperationInstanceData*>(operation);
    if (data && data->proxy && data->asset) {
        data->proxy->parseDownloadHeader(line, size, count, data);
        if (data->abortTransfer) {
            return 0;
        }
    }
    return size * count;
}

// Takes each block of the body through the same steps: refuse or keep it as an error page, check
// the range on the first block, check the announced length, open the file if needed, then store
// and count. An answer smaller than the block makes libcurl stop with CURLE_WRITE_ERROR, and
// data->result holds the reason that download reports.
size_t curl_download_writer_function(char* bytes, size_t size, size_t count, void* operation) {
    auto* data = static_cast<ProxyOperationInstanceData*>(operation);
    if (!data) {
        return 0;
    }
    size_t n = size * count;
    Asset* asset = data->asset;
    if (data->headerOnly || data->result != kReturnCode_OK || !asset) {
        // A header-only operation with no error ends here, since its body is of no use. So does an
        // operation that has already failed for a reason other than an HTTP status.
        if (!isHttpError(data->result.GetBaseCode())) {
            return 0;
        }
        size_t cap = ServiceSettings::Get().errorPageCapBytes;
        size_t kept = static_cast<size_t>(data->errorPage.tellp());
        // Bytes beyond the cap are dropped but still reported as taken, so the transfer runs to
        // its end. With a cap of 1000 and 900 kept, a block of 300 adds 100 and returns 300.
        if (kept < cap) {
            data->errorPage.write(bytes, static_cast<std::streamsize>(std::min(n, cap - kept)));
        }
        return n;
    }
    // By the first body block the status and headers have been parsed, so the reply can be judged
    // once, before any byte is stored.
    if (!data->bodyStarted) {
        data->bodyStarted = true;
        // A ranged request stores only what it asked for: a 206 from the requested byte, or a
        // 200 holding the whole resource within the piece asked from byte 0.
        if (data->rangeCount != 0) {
            // For a request from byte 1000, a 206 starting at 1000 passes and one starting at 0
            // does not.
            bool ranged = data->httpStatus == 206 && data->sawContentRange &&
                          asset->getRangeStartByte() == data->rangeFrom;
            // If 5000 bytes were asked from byte 0, a 200 with a total of 3000 passes. A total of
            // 8000 fails, and so does a total of 0, which leaves the size unknown.
            bool whole = data->httpStatus == 200 && data->rangeFrom == 0 &&
                         asset->getTotalSize() != 0 && asset->getTotalSize() <= data->rangeCount;
            if (!ranged && !whole) {
                data->result = ReturnCode(kReturnCode_HTTPRangeNotSupported, __FILE__, __LINE__);
                data->result.m_message = "the reply is not the range asked for";
                return 0;
            }
        }
    }
    uint64_t announced = rangeLength(*data);
    // With 100 bytes announced and 80 stored, a block of 30 is refused whole rather than cut to
    // 20. An announced length of 0 sets no limit.
    if (announced != 0 && data->bodyBytes + n > announced) {
        // More than the range it names: the bytes would land beyond their place.
        data->result = ReturnCode(kReturnCode_GenericErrorException, __FILE__, __LINE__);
        data->result.m_message = "the reply holds more bytes than its Content-Range";
        return 0;
    }
    if (!data->file && !data->dataCallback) {
        // A name the caller has set wins; the suggested one only fills a gap.
        if (asset->getSavedFileName().empty() && !asset->getSuggestedFileName().empty()) {
            asset->setSavedFileName(asset->getSuggestedFileName());
        }
        // Without a name or a size the reply is not taken for a resource but for a server's error
        // page, and this block is searched for its title.
        if (asset->getSavedFileName().empty() || asset->getTotalSize() == 0) {
            data->result = data->proxy->parseDownloadServerError(bytes, size, count);
            return 0;
        }
        data->result = openTemporary(*data, asset->getSavedFileName());
        if (data->result != kReturnCode_OK) {
            return 0;
        }
    }
    size_t answer = 0;
    if (data->dataCallback) {
        if (n != 0) {
            data->result =
                data->dataCallback(reinterpret_cast<unsigned char*>(bytes), n, data->dataContext);
            // Bytes the callback did not accept are not counted, and the answer stays 0, which
            // stops the transfer. An empty block never reaches the callback, and 0 is then the
            // full answer.
            if (data->result == kReturnCode_OK) {
                data->bytesDelivered += static_cast<uint32_t>(n);
                answer = n;
            }
        }
    } else {
        unsigned long written = 0;
        data->result = QZUtil::OSSystem::fileWrite(data->file, bytes, n, written);
        // A short write returns fewer bytes than were offered, so libcurl stops even then.
        answer = written;
    }
    // Only bytes really stored or delivered are counted. download later compares bodyBytes with
    // the announced length to detect a reply cut short.
    asset->increaseBytesWritten(static_cast<uint32_t>(answer));
    data->bodyBytes += answer;
    return answer;
}

// Looks for a title in the given bytes to choose the code and message. The tags are matched in
// lower case only; without a match the general server error stands, with no message set here.
ReturnCode CURLProxy::parseDownloadServerError(const char* bytes, size_t size, size_t count) {
    ReturnCode result(kWebserviceError_SERVER_ERROR, __FILE__, __LINE__);
    // The block from libcurl has no terminating zero, so the length must be given.
    std::string page(bytes ? bytes : "", bytes ? size * count : 0);
    size_t open = page.find("<title>");
    size_t close = page.find("</title>");
    if (open != std::string::npos && close != std::string::npos && close > open) {
        std::string title = page.substr(open, close - open);
        if (title.find("ORA-") != std::string::npos || title.find("SQL") != std::string::npos) {
            result = ReturnCode(kReturnCode_DatabaseErrorPage, __FILE__, __LINE__);
        }
        // The cut text still begins with the seven-character opening tag. For the title ORA-00942
        // with that tag at 0, the closing tag is at 16; 16 characters are cut and the last 9
        // become the message.
        result.m_message = title.substr(7);
    }
    return result;
}

// Runs one GET per hop on a single session, while the callbacks store the body and record the
// outcome in the operation. The final result is settled before finishFile, which moves the file
// into place only on success and may itself turn success into failure.
ReturnCode CURLProxy::download(const std::string& url, const ProxyParams& params,
                               const CallbackBase& callback, Asset* asset,
                               std::stringstream& response, uint32_t firstByte, uint32_t byteCount,
                               const ProxyParams& headers, ProxyDataCallbackFunc dataCallback,
                               void* dataContext) {
    QZ_LOG("Sync", QZUtil::kLogLevel_Info, "download(%s)", url.c_str());
    std::string actionLog = MakeActionLogString(params);
    CURL* session = nullptr;
    ReturnCode result = freshSession(session, m_curl);
    if (!session) {
        return result;
    }
    ProxyOperationInstanceData operation(this, callback, asset);
    operation.dataCallback = dataCallback;
    operation.dataContext = dataContext;
    operation.rangeFrom = firstByte;
    operation.rangeCount = byteCount;
    attachDownload(session, &operation);
    // Redirects are followed here, so that the extra headers stay with their origin.
    curl_easy_setopt(session, CURLOPT_FOLLOWLOCATION, 0L);
    std::string range;
    if (byteCount != 0) {
        // HTTP ranges include their last byte: 500 bytes from 1000 ask for 1000-1499. The 64-bit
        // sum keeps a piece that crosses 4 GiB from wrapping.
        range = QZUtil::format("%llu-%llu", static_cast<unsigned long long>(firstByte),
                               static_cast<unsigned long long>(firstByte) + byteCount - 1);
        curl_easy_setopt(session, CURLOPT_RANGE, range.c_str());
    } else {
        // A whole resource takes as long as it takes; the low-speed limit still ends a stall.
        curl_easy_setopt(session, CURLOPT_TIMEOUT, 0L);
    }
    curl_slist* headerLines = nullptr;
    for (const auto& header : headers) {
        std::string line = header.first + ": " + header.second;
        // A line break inside a value would start another header line, so it becomes a space.
        for (char& ch : line) {
            if (ch == '\r' || ch == '\n') {
                ch = ' ';
            }
        }
        headerLines = curl_slist_append(headerLines, line.c_str());
    }

    std::string current = queryString(url, params);
    // Stays fixed on the first URL. If a chain goes from one host to a second and back, the
    // headers are sent on the first and third requests only.
    const std::string origin = originOf(current);
    std::string reply;
    int code = CURLE_OK;
    ReturnCode refusedHop(kReturnCode_OK, std::string(), -1);
    for (int hops = 0;; ++hops) {
        bool sameOrigin = !origin.empty() && originOf(current) == origin;
        m_lastCode =
            curl_easy_setopt(session, CURLOPT_HTTPHEADER, sameOrigin ? headerLines : nullptr);
        code = HttpGetRequest(current, current, session, reply);
        char* next = nullptr;
        // With following switched off, libcurl reports here the absolute URL it would have gone
        // to. The string belongs to the session, so it is copied into current before the next
        // transfer.
        if (code != CURLE_OK || !isFollowedRedirect(operation.httpStatus) ||
            curl_easy_getinfo(session, CURLINFO_REDIRECT_URL, &next) != CURLE_OK || !next) {
            break;
        }
        // hops counts the redirects already followed, so kMaxRedirects of them are allowed and the
        // next one ends the chain.
        if (hops == kMaxRedirects) {
            // A chain this long is a loop or a misconfigured server, as for get.
            operation.result =
                ReturnCode(kReturnCode_HTTP3xxClientErrorException, __FILE__, __LINE__);
            operation.result.m_info = QZUtil::format("more than %d redirects", kMaxRedirects);
            break;
        }
        // The hop is checked before any request goes to its target. A refusal has its own variable
        // because operation.result still describes the redirect reply.
        refusedHop = CheckRedirect(current, next);
        if (refusedHop.failed()) {
            break;
        }
        current = next;
        // What the redirect reply left behind must go: with an error still in the result, the
        // writer would treat the next body as an error page or refuse it.
        operation.result = ReturnCode(kReturnCode_OK, std::string(), -1);
        operation.errorPage.str(std::string());
        operation.location.clear();
    }

    if (refusedHop.failed()) {
        result = refusedHop;
    } else if (code == CURLE_ABORTED_BY_CALLBACK) {
        result = ReturnCode(kReturnCode_DownloadCanceled, __FILE__, __LINE__);
        result.m_message = "stopped by its progress callback";
    } else {
        response << reply << operation.errorPage.str();
        // The operation's result comes first because a callback that stops the transfer shows up
        // in libcurl only as a write error, which says nothing of the cause.
        result = operation.result;
        if (result == kReturnCode_OK) {
            result = cURLcodeToReturnCode(code);
        }
        uint64_t announced = rangeLength(operation);
        // If 500 bytes were announced and 300 stored, the piece fails. Replies other than a 206
        // announce 0 and never fail here.
        if (result == kReturnCode_OK && operation.bodyBytes < announced) {
            // A reply cut short of its range is no piece: the caller asks for the rest again.
            result = ReturnCode(kReturnCode_GenericErrorException, __FILE__, __LINE__);
            result.m_message =
                QZUtil::format("the reply held %llu of the %llu bytes of its Content-Range",
                               static_cast<unsigned long long>(operation.bodyBytes),
                               static_cast<unsigned long long>(announced));
        }
    }
    if (!dataCallback) {
        finishFile(operation, result);
    }
    if (result != kReturnCode_OK) {
        QZClient_Analytics::LogErrorAndSendAnalytics(
            "Sync", QZUtil::kLogLevel_Error, "CLIENTAPI", "CURLProxy::download", __FILE__, __LINE__,
            __func__, "HTTP Status: %d; cURLcode: %d; returnCode: %s (%s - %s)",
            static_cast<int>(operation.httpStatus), code, result.GetErrorCode().c_str(),
            current.c_str(), actionLog.c_str());
    }
    // The session goes first, as libcurl does not copy the header list but keeps a pointer to it.
    curl_easy_cleanup(session);
    curl_slist_free_all(headerLines);
    return result;
}

// Sends a HEAD request whose headers go through curl_download_parse_header_function to the asset;
// no body is stored.
ReturnCode CURLProxy::getDownloadSize(const std::string& url, Asset* asset) {
    QZ_LOG("Sync", QZUtil::kLogLevel_Info, "getDownloadSize(%s)", url.c_str());
    CURL* session = nullptr;
    ReturnCode result = freshSession(session, nullptr);
    if (!session) {
        return result;
    }
    CallbackBase quiet;
    ProxyOperationInstanceData operation(this, quiet, asset);
    operation.headerOnly = true;
    attachDownload(session, &operation);
    std::string reply;
    int code = HttpHeaderRequest(url, url, session, reply);
    // Here a write error means that one of the callbacks ended the transfer on purpose, so it is
    // no failure in itself; a real one is in operation.result.
    if (code == CURLE_WRITE_ERROR) {
        code = CURLE_OK;
    }
    result = operation.result;
    if (result == kReturnCode_OK && code != CURLE_OK) {
        result = cURLcodeToReturnCode(code);
    }
    curl_easy_cleanup(session);
    return result;
}

// Hands a block to the caller's callback and then, if asked, writes it at its place in the partial
// file. A null context counts as success, and a file error replaces the callback's result.
ReturnCode ProxyDataCallback(unsigned char* bytes, unsigned long length, void* context) {
    ReturnCode result(kReturnCode_OK, std::string(), -1);
    auto* chunk = static_cast<ProxyDataCallbackContext*>(context);
    if (!chunk) {
        return result;
    }
    if (chunk->callerCallback) {
        result = chunk->callerCallback(bytes, length, chunk->callerContext);
    }
    if (chunk->writeToFile && length != 0 && chunk->partialFile && chunk->partialFile->isOpen()) {
        // The seek is skipped while the file already stands at the right place. After 200 bytes
        // written at 1000, both positions are 1200, so the next block follows directly.
        bool placed = chunk->positioned && chunk->filePosition == chunk->writeOffset;
        if ((!placed && !chunk->partialFile->seek(chunk->writeOffset)) ||
            !chunk->partialFile->write(bytes, length)) {
            result = ReturnCode(kReturnCode_GenericErrorException, __FILE__, __LINE__);
            result.m_info = "could not write the partial file";
            // After a failed seek or write the file's position is unknown, so the next block must
            // seek.
            chunk->positioned = false;
        } else {
            chunk->positioned = true;
            chunk->filePosition = chunk->writeOffset + length;
        }
        chunk->writeOffset += length;
    }
    return result;
}

}  // namespace QZClient
