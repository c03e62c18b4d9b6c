/*
 * Carries one HTTP request for a stream client, either through the transport's chunkedDownload or
 * over a libcurl handle of its own. The constructor prepares the handle and collects a POST body;
 * the request itself goes out only from requestInfo or requestBytes. A plain transfer blocks
 * inside perform while libcurl calls onHeader and onBody, and the client may call requestBytes
 * from within the callbacks it gets there. m_state records how far that exchange has come, so it
 * is set before any call that can re-enter the stream. m_stopped marks a request that the ranged
 * path has finished.
 */
#include "CurlStream.h"

#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "CURLProxy.h"
#include "ClientAnalytics.h"
#include "Logger.h"
#include "ProxyFactory.h"
#include "ServiceSettings.h"
#include "VeskU_NetProviderExtraData.h"

namespace {

// libcurl ends the transfer with an error when a header or write callback returns less than it was
// given, so 0 for a missing stream stops it.
size_t CurlStream_header(char* data, size_t size, size_t count, void* stream) {
    return stream ? static_cast<CurlStream*>(stream)->onHeader(data, size * count) : 0;
}

size_t CurlStream_writer(char* data, size_t size, size_t count, void* stream) {
    return stream ? static_cast<CurlStream*>(stream)->onBody(data, size * count) : 0;
}

// For a read callback 0 means the end of the body, not a failure.
size_t CurlStream_reader(char* data, size_t size, size_t count, void* stream) {
    return stream ? static_cast<CurlStream*>(stream)->onRead(data, size * count) : 0;
}

std::string lowered(std::string text) {
    for (char& ch : text) {
        // std::tolower is undefined for negative values, which a plain char above 127 can have.
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    return text;
}

// A line break inside a value would start another header line; "a\nb" becomes "a b" and stays in
// one field.
std::string oneLine(std::string text) {
    for (char& ch : text) {
        if (ch == '\r' || ch == '\n') {
            ch = ' ';
        }
    }
    return text;
}

bool isFollowedRedirect(unsigned int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Keeps the low 32 bits of the pointer to fit the %08x of the log lines; the result identifies a
// stream there and cannot be turned back into a pointer.
unsigned int address(const void* pointer) {
    return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(pointer));
}

}  // namespace

CurlStream::CurlStream(const dp::String& method, const dp::String& url, dpio::StreamClient* client,
                       dpio::Stream* body, bool verbose)
    : m_method(method),
      m_client(client),
      m_body(body),
      m_verbose(verbose),
      m_url(url.str()),
      m_lowerMethod(lowered(method.str())) {
    QZClient::Proxy* proxy = QZClient::ProxyFactory::GetInstance()->getDefaultProxy();
    // Without the cloud client's transport there is nothing to serve a ranged download.
    m_ranged = m_lowerMethod == "get" && !m_url.empty() && proxy;
    QZClient::CurlGlobalInit();
    m_curl = curl_easy_init();
    if (!m_curl) {
        QZClient_Analytics::LogErrorAndSendAnalytics(
            "CURLPROVIDER", QZUtil::kLogLevel_Error, "GLUE", "CurlStream::CurlStream", __FILE__,
            __LINE__, "CurlStream", "curl_easy_init failed with");
        return;
    }
    if (m_verbose) {
        std::printf("Created stream 0x%08x, %s %s\n", address(this), method.utf8(), url.utf8());
    }
    QZClient::ServiceSettings::Values settings = QZClient::ServiceSettings::Get();
    QZClient::ApplySessionSafety(m_curl, settings);
    curl_easy_setopt(m_curl, CURLOPT_COOKIEFILE, "");
    // The cast also gives null for a null proxy or another kind of proxy; the request then goes
    // without the transport's user agent and cookies.
    if (auto* transport = dynamic_cast<QZClient::CURLProxy*>(proxy)) {
        curl_easy_setopt(m_curl, CURLOPT_USERAGENT, transport->getUserAgent().c_str());
        // Each cookie for its own domain, as the transport holds it.
        transport->copyCookiesInto(m_curl);
    }
    curl_easy_setopt(m_curl, CURLOPT_URL, m_url.c_str());
    // The headers of every hop reach onHeader, which has to tell a redirect's block from the final
    // one.
    curl_easy_setopt(m_curl, CURLOPT_FOLLOWLOCATION, 1L);

    if (method.str() == "POST") {
        curl_easy_setopt(m_curl, CURLOPT_POST, 1L);
        if (m_body) {
            // This stream becomes the body's client, so the answers land in propertyReady,
            // totalLengthReady and bytesReady. The type and bytes are examined right after these
            // calls, so the body has to arrive before requestBytes returns.
            m_body->setStreamClient(this);
            m_body->requestInfo();
            m_body->requestBytes(0, 0xFFFFFFFF);
        }
        if (!m_contentType.isEmpty() && !m_bodyBytes.empty()) {
            m_headers = curl_slist_append(
                m_headers, ("Content-type: " + oneLine(m_contentType.str())).c_str());
            curl_easy_setopt(m_curl, CURLOPT_READFUNCTION, &CurlStream_reader);
            curl_easy_setopt(m_curl, CURLOPT_READDATA, this);
            curl_easy_setopt(m_curl, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(m_bodyBytes.size()));
        } else {
            // With the fields and a zero length given, libcurl does not turn to its default read
            // callback, which reads stdin.
            curl_easy_setopt(m_curl, CURLOPT_POSTFIELDSIZE, 0L);
            curl_easy_setopt(m_curl, CURLOPT_POSTFIELDS, "");
        }
    }
    // These fields serve the plain transfer that follows when rangedDownload returns false; the
    // ranged download passes the same two itself.
    if (m_ranged) {
        VeskU_NetProviderExtraData& extra = VeskU_GetNetProviderExtraData();
        if (!extra.m_environment.empty()) {
            m_headers = curl_slist_append(
                m_headers, ("QZ-Environment: " + oneLine(extra.m_environment)).c_str());
        }
        if (!extra.m_itemId.empty()) {
            m_headers =
                curl_slist_append(m_headers, ("QZ-Item-ID: " + oneLine(extra.m_itemId)).c_str());
        }
    }
    if (m_headers) {
        curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, m_headers);
    }
    curl_easy_setopt(m_curl, CURLOPT_HEADERFUNCTION, &CurlStream_header);
    curl_easy_setopt(m_curl, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, &CurlStream_writer);
    curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, this);
}

CurlStream::~CurlStream() {
    if (m_curl) {
        curl_easy_cleanup(m_curl);
    }
    // libcurl keeps only a pointer to this list, so it is freed after the handle.
    curl_slist_free_all(m_headers);
}

void CurlStream::requestInfo() {
    Guard guard(this);
    // A ranged stream has no headers to report yet: the client is told to go on at once, and the
    // download starts with its requestBytes.
    if (m_ranged) {
        if (m_client) {
            m_client->propertiesReady();
        }
        return;
    }
    if (m_state == kCreated) {
        // Set before perform, which returns only when the transfer is over: onBody refuses bytes
        // while the state is kCreated.
        m_state = kRunning;
        perform();
    }
}

// Offset and length matter to the ranged path only; a plain transfer delivers the whole body from
// its first byte. True from rangedDownload means that the request has been dealt with, with or
// without success.
void CurlStream::requestBytes(size_t offset, size_t length) {
    Guard guard(this);
    if (m_ranged && rangedDownload(offset, length)) {
        return;
    }
    if (m_state == kRunning) {
        m_state = kDelivering;
    } else if (m_state == kHeadersDone) {
        m_state = kDelivering;
        curl_easy_pause(m_curl, CURLPAUSE_CONT);
    } else if (m_state == kCreated) {
        // Starting in this state makes onHeader skip the properties, since the client went
        // straight for the bytes.
        m_state = kDelivering;
        perform();
    }
}

void CurlStream::reportWriteError(const dp::String& error) {
    Guard guard(this);
    if (m_client) {
        m_client->reportError(error);
    }
}

void CurlStream::reportError(const dp::String& error) {
    Guard guard(this);
    if (m_client) {
        m_client->reportError(error);
    }
}

void CurlStream::propertyReady(const dp::String& name, const dp::String& value) {
    if (name.str() == "Content-Type") {
        m_contentType = value;
    }
}

void CurlStream::totalLengthReady(size_t length) {
    // The announced length only sizes the first reservation; the bytes that really arrive decide
    // how much is sent.
    if (m_bodyBytes.capacity() == 0) {
        m_bodyBytes.reserve(length);
    }
}

void CurlStream::bytesReady(size_t offset, const dp::Data& data, bool) {
    if (data.isNull()) {
        std::printf("VeskP_CurlNetProvider::bytesReady   NULL DATA\n");
        return;
    }
    // Pieces must join without a gap or overlap: with 100 bytes held, only offset 100 is taken,
    // and any other is reported and dropped.
    if (offset != m_bodyBytes.size()) {
        reportError("E_STREAM_ERROR Stream received non-sequentially");
        return;
    }
    m_bodyBytes.insert(m_bodyBytes.end(), data.data(), data.data() + data.length());
}

// Hands out the request body piece by piece: 10 bytes through a 4-byte buffer go as 4, 4 and 2,
// and a further call gives 0. m_secondPosition is the read position here and the delivered count
// in a ranged download; the two uses never meet, as one needs a POST and the other a GET.
size_t CurlStream::onRead(char* buffer, size_t size) {
    size_t n = std::min(size, m_bodyBytes.size() - m_secondPosition);
    std::copy(m_bodyBytes.begin() + static_cast<std::ptrdiff_t>(m_secondPosition),
              m_bodyBytes.begin() + static_cast<std::ptrdiff_t>(m_secondPosition + n), buffer);
    m_secondPosition += n;
    return n;
}

void CurlStream::perform() {
    Guard guard(this);
    CURLcode code = curl_easy_perform(m_curl);
    QZClient::FinishGuardedTransfer(m_curl);
    // After an HTTP failure onBody returns 0, which makes libcurl report a write error. onHeader
    // has already told the client about that failure, so it is not reported twice.
    if (!m_stopped && code != CURLE_OK && !m_httpFailed) {
        QZClient_Analytics::LogErrorAndSendAnalytics(
            "CURLPROVIDER", QZUtil::kLogLevel_Error, "GLUE", "CurlStream::perform", __FILE__,
            __LINE__, "perform", "curl_easy_perform failed with error: %d", static_cast<int>(code));
        std::string text = QZUtil::format("E_STREAM_ERROR: CURL returned %d (%X)",
                                          static_cast<int>(code), static_cast<unsigned>(code));
        if (m_client) {
            m_client->reportError(dp::String(text));
        }
        if (m_verbose) {
            std::printf("VeskP_CurlNetProvider::perform()  error:%s\n", text.c_str());
        }
    }
    // Runs after a failed transfer too, so a client that is still set gets the end flag after the
    // error.
    endOfStream();
}

void CurlStream::endOfStream() {
    if (m_stopped || !m_client) {
        return;
    }
    if (!m_pending.empty()) {
        std::vector<unsigned char> pending;
        // The bytes are moved out first, so a client that calls back into the stream during
        // delivery finds nothing pending to send again.
        pending.swap(m_pending);
        deliver(pending.data(), pending.size(), true);
    } else {
        m_client->bytesReady(m_deliveryPosition, dp::Data(std::string()), true);
    }
}

void CurlStream::deliver(const unsigned char* bytes, size_t length, bool eof) {
    if (m_verbose) {
        print(reinterpret_cast<const char*>(bytes), length);
    }
    size_t at = m_deliveryPosition;
    // Advanced before the client is called, so a nested delivery gets the next offset: after 500
    // bytes at offset 0 the next piece is at 500.
    m_deliveryPosition += length;
    m_client->bytesReady(at, dp::Data(bytes, length), eof);
}

size_t CurlStream::onHeader(const char* data, size_t size) {
    Guard guard(this);
    std::string line(data, size);
    bool statusLine = line.compare(0, 9, "HTTP/1.1 ") == 0 || line.compare(0, 9, "HTTP/1.0 ") == 0;
    if (statusLine) {
        unsigned int status = 0;
        // The number follows the nine-character prefix: "HTTP/1.1 404 Not Found" gives 404.
        if (std::sscanf(line.c_str() + 9, "%u", &status) == 1) {
            m_status = status;
            if (m_verbose) {
                std::printf("Stream %08x HTTP code: %d\n", address(this), static_cast<int>(status));
            }
        }
        // A status line opens a new block, so fields of an earlier redirect or interim reply never
        // mix with those of the final response.
        m_blockFields.clear();
        m_blockLength = 0;
        m_blockHasLocation = false;
    }
    // Drops the line ending and trailing blanks; the blank line that closes a header block becomes
    // empty and so reaches the code for the block's end.
    while (!line.empty() && static_cast<unsigned char>(line.back()) < 33) {
        line.pop_back();
    }
    if (!m_client) {
        return 0;
    }
    if (!line.empty()) {
        size_t colon = line.find(':');
        // The reason text of a status line may hold a colon too, so such a line is never split
        // into a field.
        if (!statusLine && colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            size_t start = line.find_first_not_of(' ', colon + 1);
            std::string value = start == std::string::npos ? std::string() : line.substr(start);
            // The length is kept out of the fields, because the client gets it through
            // totalLengthReady.
            if (strcasecmp(name.c_str(), "Content-Length") == 0) {
                m_blockLength = static_cast<size_t>(std::strtoull(value.c_str(), nullptr, 10));
            } else {
                m_blockHasLocation =
                    m_blockHasLocation || strcasecmp(name.c_str(), "Location") == 0;
                m_blockFields.emplace_back(name, value);
            }
        }
        return size;
    }
    // The end of a header block. An interim reply, and a redirect that libcurl follows, are not
    // the response the client asked for: only the final block counts.
    if ((m_status >= 100 && m_status < 200) ||
        (isFollowedRedirect(m_status) && m_blockHasLocation)) {
        // The full size lets the transfer go on to the next block. A 302 without a Location field
        // does not end here: it counts as the final response.
        return size;
    }
    if (m_status >= 400) {
        m_httpFailed = true;
        m_client->reportError(
            dp::String(QZUtil::format("E_STREAM_ERROR: HTTP %d", static_cast<int>(m_status))));
        // The header line itself is accepted; the transfer is cut short in onBody once an error
        // body arrives.
        return size;
    }
    // Once the client has asked for bytes, the headers are no longer reported.
    if (m_state != kCreated && m_state != kRunning) {
        return size;
    }
    for (const auto& field : m_blockFields) {
        if (m_verbose) {
            std::printf("Stream %08x header: %s: %s\n", address(this), field.first.c_str(),
                        field.second.c_str());
        }
        m_client->propertyReady(dp::String(field.first), dp::String(field.second));
    }
    // A missing length and a length of 0 look the same here, and neither is reported.
    if (m_blockLength >= 1) {
        m_client->totalLengthReady(m_blockLength);
    }
    curl_easy_pause(m_curl, CURLPAUSE_SEND);
    // Must come before propertiesReady: a client that calls requestBytes from there moves the
    // state on to kDelivering, and a later assignment would undo that.
    m_state = kHeadersDone;
    m_client->propertiesReady();
    return size;
}

size_t CurlStream::onBody(const char* data, size_t size) {
    Guard guard(this);
    // For a piece with bytes in it, 0 is a short count and makes libcurl abort the transfer.
    if (!m_client || m_stopped || m_httpFailed || m_state == kCreated) {
        return 0;
    }
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data);
    if (m_state == kRunning) {
        curl_easy_pause(m_curl, CURLPAUSE_SEND);
        m_state = kHeadersDone;
        // Stored before the client is told, so the bytes are not lost whatever it does in
        // propertiesReady: the next onBody or endOfStream delivers them.
        m_pending.insert(m_pending.end(), bytes, bytes + size);
        m_client->propertiesReady();
    } else if (m_state == kHeadersDone) {
        // Held and new bytes go out as one piece: 30 held and 70 new make 100 bytes at the current
        // delivery position.
        m_pending.insert(m_pending.end(), bytes, bytes + size);
        m_state = kDelivering;
        std::vector<unsigned char> pending;
        pending.swap(m_pending);
        deliver(pending.data(), pending.size(), size == 0);
    } else {
        // Bytes held before the client asked for them go first, at their offsets.
        if (!m_pending.empty()) {
            std::vector<unsigned char> pending;
            pending.swap(m_pending);
            deliver(pending.data(), pending.size(), false);
        }
        // The delivery above may have led the client to detach itself, so the pointer is checked
        // again.
        if (m_client) {
            deliver(bytes, size, size == 0);
        }
    }
    VeskU_NetProviderExtraData& extra = VeskU_GetNetProviderExtraData();
    // m_progressTotal keeps its initial -1, so the callback learns the bytes delivered so far but
    // no total.
    if (m_state == kDelivering && extra.m_pCallback) {
        extra.m_pCallback->DownloadingProgress(m_progressTotal,
                                               static_cast<int>(m_deliveryPosition));
    }
    // If the client went away during the callbacks, 0 stops the transfer.
    return m_client ? size : 0;
}

bool CurlStream::rangedDownload(size_t offset, size_t length) {
    QZClient::Proxy* proxy = QZClient::ProxyFactory::GetInstance()->getDefaultProxy();
    if (!proxy) {
        return false;
    }
    VeskU_NetProviderExtraData& extra = VeskU_GetNetProviderExtraData();
    uint32_t start = 0;
    uint32_t count = 0;
    // A request for everything leaves start and count at 0; other requests pass their own range.
    bool everything = offset == 0 && (length >= 0xFFFFFFFFu || length == 0x7FFFFFFF);
    if (!everything) {
        if (offset > UINT32_MAX) {
            reportError("E_STREAM_ERROR: range beyond 32 bits");
            m_stopped = true;
            // True although nothing was downloaded: false would send requestBytes on to a plain
            // transfer after the error.
            return true;
        }
        start = static_cast<uint32_t>(offset);
        // Cuts the count so that the range ends within 32 bits: offset 4294967000 with length 1000
        // gives 295.
        count = static_cast<uint32_t>(std::min<uint64_t>(length, UINT32_MAX - offset));
    }
    QZClient::ProxyParams headers = {{"QZ-Environment", extra.m_environment},
                                     {"QZ-Item-ID", extra.m_itemId}};
    // Stands in when no callback is set, as chunkedDownload takes a reference; it has to live
    // until that call returns.
    QZClient::CallbackBase defaults;
    const QZClient::CallbackBase& callback = extra.m_pCallback ? *extra.m_pCallback : defaults;
    QZClient::Asset asset;
    asset.setPartialFileName(extra.m_partialFileName);
    std::stringstream response;
    ReturnCode result =
        proxy->chunkedDownload(m_url, QZClient::ProxyParams(), callback, &asset, response, start,
                               count, headers, &CurlStream::proxyCallbackBytesReady, this);
    // Refused ranges go on as a plain transfer, unless pieces reached the client already: the
    // plain transfer would hand those bytes over a second time.
    if (result == kReturnCode_HTTPRangeNotSupported && m_secondPosition == 0) {
        return false;
    }
    // From here on onBody refuses data and endOfStream stays silent, so the end is not signalled a
    // second time by a plain transfer.
    m_stopped = true;
    if (!m_client) {
        return true;
    }
    if (result == kReturnCode_OK) {
        if (extra.m_pCallback) {
            int total = static_cast<int>(asset.getTotalSize());
            // An answer that tests true counts as a cancellation even though the download has
            // succeeded; the end flag below is still sent.
            if (extra.m_pCallback->DownloadingProgress(total, total)) {
                extra.m_bCancelled = true;
                m_client->reportError(
                    "E_STREAM_ERROR: chunkedDownload returned kReturnCode_DownloadCanceled");
            }
        }
        // The count of delivered bytes is also the offset just past the last piece, where the
        // empty end piece belongs.
        m_client->bytesReady(m_secondPosition, dp::Data(std::string()), true);
        return true;
    }
    if (result == kReturnCode_DownloadCanceled) {
        extra.m_bCancelled = true;
    }
    // An HTTP status of 400 or more says more than the result code, so it takes precedence in the
    // message.
    std::string text =
        asset.getHttpStatus() >= 400
            ? QZUtil::format("E_STREAM_ERROR: HTTP %d", static_cast<int>(asset.getHttpStatus()))
            : QZUtil::format("E_STREAM_ERROR: chunkedDownload returned %d (%X)",
                             static_cast<int>(result.GetBaseCode()),
                             static_cast<unsigned>(result.GetBaseCode()));
    m_client->reportError(dp::String(text));
    return true;
}

ReturnCode CurlStream::proxyCallbackBytesReady(unsigned char* bytes, unsigned long length,
                                               void* stream) {
    auto* self = static_cast<CurlStream*>(stream);
    if (self && self->m_client) {
        size_t at = self->m_secondPosition;
        // Advanced before the client runs. Once it is above 0, rangedDownload no longer falls back
        // to a plain transfer.
        self->m_secondPosition += length;
        self->m_client->bytesReady(at, dp::Data(bytes, length), false);
    }
    return ReturnCode(kReturnCode_OK, std::string(), -1);
}

// Shows at most the first 4096 bytes of a piece. Bytes outside printable ASCII become dots, except
// tab and newline, so a zero byte cannot cut the printed text short.
void CurlStream::print(const char* bytes, size_t length) const {
    size_t shown = std::min<size_t>(length, 4096);
    std::string text(bytes, shown);
    for (char& ch : text) {
        unsigned char byte = static_cast<unsigned char>(ch);
        if (ch != '\t' && ch != '\n' && (byte < 32 || byte > 126)) {
            ch = '.';
        }
    }
    std::printf("%s\n", text.c_str());
}
