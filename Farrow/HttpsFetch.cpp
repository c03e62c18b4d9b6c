/*
 * Runs one blocking libcurl transfer and hands its body to a caller's sink. HttpsFetch puts the
 * handle, the sink and the cancel flag into a Transfer on its stack, which libcurl passes back to
 * onBody and onProgress. Either callback can end the transfer by leaving a text in stopReason,
 * which HttpsFetch reads first when it explains a failure. HttpsFetchText is the same transfer
 * with a sink that collects the body up to a cap.
 */
#include "HttpsFetch.h"

#include <curl/curl.h>
#include <strings.h>

#include <cstring>

namespace Farrow {

namespace {

struct Transfer {
    CURL* handle = nullptr;
    const FetchSink* sink = nullptr;
    const std::atomic<bool>* cancel = nullptr;
    std::string stopReason;
};

size_t onBody(char* bytes, size_t size, size_t count, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    size_t length = size * count;
    if (transfer->cancel && transfer->cancel->load()) {
        transfer->stopReason = "cancelled";
        return 0;
    }
    curl_off_t expected = -1;
    if (curl_easy_getinfo(transfer->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected) !=
        CURLE_OK) {
        expected = -1;
    }
    std::string reason = (*transfer->sink)(bytes, length, static_cast<std::int64_t>(expected));
    if (!reason.empty()) {
        transfer->stopReason = reason;
        return 0;  // CURLE_WRITE_ERROR
    }
    return length;
}

// libcurl calls this also while no data arrives, so a stalled transfer can still be cancelled; a
// nonzero answer aborts it.
int onProgress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<Transfer*>(context);
    if (transfer->cancel && transfer->cancel->load()) {
        transfer->stopReason = "cancelled";
        return 1;
    }
    return 0;
}

}  // namespace

bool IsHttpsUrl(const std::string& url) {
    return url.size() > 8 && strncasecmp(url.c_str(), "https://", 8) == 0;
}

FetchResult HttpsFetch(QZClient::CURLProxy& proxy, const std::string& url,
                       const FetchOptions& options, const FetchSink& sink) {
    FetchResult result;
    if (!IsHttpsUrl(url)) {
        result.description = "not an https URL";
        return result;
    }
    CURL* handle = nullptr;
    if (proxy.createAndInitializeSession(handle, nullptr).failed() || !handle) {
        result.description = "no transfer could be made";
        return result;
    }
    Transfer transfer;
    transfer.handle = handle;
    transfer.sink = &sink;
    transfer.cancel = options.cancel;
    char errorText[CURL_ERROR_SIZE] = {0};
    // The session comes with the transport's options; these narrow them to this transfer.
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    // Makes a status of 400 or more a failure; without it an error page would arrive as a
    // successful body.
    curl_easy_setopt(handle, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, proxy.getUserAgent().c_str());
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, options.idleSeconds);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Together with the limit of 1 byte a second above, this ends a transfer that stays slower
    // than that for idleSeconds.
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, options.idleSeconds);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, options.totalSeconds);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    // The progress callback runs only when this is 0.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, nullptr);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, nullptr);

    CURLcode code = curl_easy_perform(handle);
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &result.httpStatus);
    // A callback's own reason goes before libcurl's, which would only say that writing failed or a
    // callback aborted. A refused request with status 404 gives 404 as both httpStatus and code.
    if (code == CURLE_OK) {
        result.ok = true;
    } else if (!transfer.stopReason.empty()) {
        result.description = transfer.stopReason;
        result.code = code;
    } else if (code == CURLE_HTTP_RETURNED_ERROR) {
        result.description = "the server answered HTTP status " + std::to_string(result.httpStatus);
        result.code = static_cast<int>(result.httpStatus);
    } else {
        result.description = errorText[0] ? errorText : curl_easy_strerror(code);
        result.code = code;
    }
    curl_easy_cleanup(handle);
    return result;
}

FetchResult HttpsFetchText(QZClient::CURLProxy& proxy, const std::string& url,
                           const FetchOptions& options, size_t cap, std::string& body) {
    body.clear();
    FetchResult result =
        HttpsFetch(proxy, url, options, [&](const char* bytes, size_t length, std::int64_t) {
            // Checked before appending, so the body never exceeds the cap: with a cap of 10 and 8
            // bytes held, 2 more fit and 3 stop the transfer.
            if (body.size() + length > cap) {
                return "the reply is larger than " + std::to_string(cap) + " bytes";
            }
            body.append(bytes, length);
            return std::string();
        });
    // A failed transfer may already have delivered part of the body.
    if (!result.ok) {
        body.clear();
    }
    return result;
}

}  // namespace Farrow
