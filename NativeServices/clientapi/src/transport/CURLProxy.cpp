// Requests of the libcurl transport.
#include "CURLProxy.h"

#include "ClientAnalytics.h"
#include "Logger.h"

namespace QZClient {

namespace {

// The reply text as a failure line may show it: the start of it only.
std::string replyForLog(const std::string& reply) {
    // The limit counts bytes: a reply of 3000 is logged as its first 1024 followed by "...".
    const size_t kShown = 1024;
    return reply.size() <= kShown ? reply : reply.substr(0, kShown) + "...";
}

// A header value may not end the line it stands on.
std::string oneLine(const std::string& text) {
    std::string out = text;
    for (char& ch : out) {
        if (ch == '\r' || ch == '\n') {
            ch = ' ';
        }
    }
    return out;
}

}  // namespace

// Sends the parameters in the query string, with suffix appended unchanged. A libcurl failure
// decides the result here, and operation.result counts only when the transfer ended with CURLE_OK;
// post weighs the two the other way round.
ReturnCode CURLProxy::get(const std::string& url, const std::string&, const ProxyParams& params,
                          std::stringstream& response, const CallbackBase& callback,
                          const std::string& suffix) {
    QZ_LOG("Sync", QZUtil::kLogLevel_Info, "get(%s)", url.c_str());
    PooledSession session(*this);
    std::string actionLog = MakeActionLogString(params);
    // Must stay alive for the whole transfer, because the session holds a pointer to it.
    ProxyOperationInstanceData operation(this, callback, nullptr);
    attachOperation(session.get(), &operation);
    std::string fullUrl = queryString(url, params) + suffix;
    std::string reply;
    int code = HttpGetRequest(fullUrl, fullUrl, session.get(), reply);
    // Handed over before any check, so the caller also gets whatever body came with a failure.
    response << reply;
    ReturnCode result = operation.result;
    if (code == CURLE_WRITE_ERROR) {
        // The reply outgrew what may be held in memory.
        result = cURLcodeToReturnCode(code);
        result.m_info = reply;
    } else if (code != CURLE_OK) {
        // Any other libcurl error becomes one general server error, and libcurl's own text in
        // m_message tells what happened.
        result = ReturnCode(kWebserviceError_SERVER_ERROR, __FILE__, __LINE__);
        result.m_message = curl_easy_strerror(static_cast<CURLcode>(code));
    }
    if (result != kReturnCode_OK) {
        QZ_LOG("Sync", QZUtil::kLogLevel_Error,
               "CURLProxy::get failed; HTTP Status: %d; cURLcode: %d (%s - %s)",
               static_cast<int>(operation.httpStatus), code, fullUrl.c_str(), actionLog.c_str());
    }
    // The session was declared before operation and so outlives it; detaching here keeps it from
    // holding a pointer to a destroyed local.
    attachOperation(session.get(), nullptr);
    return result;
}

// Sends the encoded fields and the body as separate arguments of HttpPostRequest.
ReturnCode CURLProxy::post(const std::string& url, const std::string&, const ProxyParams& fields,
                           std::stringstream& response, const CallbackBase& callback,
                           const std::string& body) {
    QZ_LOG("Sync", QZUtil::kLogLevel_Info, "post(%s)", url.c_str());
    // A session of this call's own: posts of other calls do not wait for this one's reply.
    PooledSession session(*this);
    std::string actionLog = MakeActionLogString(fields);
    ProxyOperationInstanceData operation(this, callback, nullptr);
    attachOperation(session.get(), &operation);
    std::string reply;
    int code = HttpPostRequest(url, encodeString(fields), body, session.get(), reply);
    response << reply;
    ReturnCode result = operation.result;
    // A failure already noted in operation.result is kept; the libcurl code is consulted only when
    // there is none.
    if (result == kReturnCode_OK) {
        result = cURLcodeToReturnCode(code);
    }
    if (result != kReturnCode_OK) {
        QZ_LOG("Sync", QZUtil::kLogLevel_Error,
               "CURLProxy::post failed; HTTP Status: %d; cURLcode: %d (%s - %s) Response: %s",
               static_cast<int>(operation.httpStatus), code, url.c_str(), actionLog.c_str(),
               replyForLog(reply).c_str());
    }
    // As in get, the session must let go of operation before this scope ends.
    attachOperation(session.get(), nullptr);
    return result;
}

ReturnCode CURLProxy::sendData(const std::string& url, const std::string& host,
                               const std::string& payload, const std::string& contentType,
                               std::stringstream& response) {
    // For callers that don't need the HTTP status: it is received here and dropped.
    long status = 0;
    return sendDataWithStatus(url, host, payload, contentType, response, status);
}

// Posts the payload with the caller's content type. No operation is attached, so the result
// reflects only session setup and the libcurl code, and the caller must check httpStatus to learn
// how the server answered.
ReturnCode CURLProxy::sendDataWithStatus(const std::string& url, const std::string&,
                                         const std::string& payload, const std::string& contentType,
                                         std::stringstream& response, long& httpStatus) {
    QZ_LOG("Sync", QZUtil::kLogLevel_Info, "sendData(%s)", url.c_str());
    // Stays 0 when there is no session or no reply arrived.
    httpStatus = 0;
    CURL* session = nullptr;
    ReturnCode result = createAndInitializeSession(session, m_curl);
    curl_slist* headers = nullptr;
    if (session) {
        // curl_slist_append copies the string, so the temporary may go. The list itself is not
        // copied by CURLOPT_HTTPHEADER and has to exist until the transfer is over.
        headers = curl_slist_append(headers, ("Content-Type: " + oneLine(contentType)).c_str());
        m_lastCode = curl_easy_setopt(session, CURLOPT_HTTPHEADER, headers);
    }
    std::string reply;
    int code = HttpPostRequest(url, payload, std::string(), session, reply);
    response << reply;
    // Only a failure replaces the result, so after CURLE_OK the one from session setup stands.
    if (code != CURLE_OK) {
        result = cURLcodeToReturnCode(code);
    }
    if (session) {
        // The status belongs to the handle and has to be read before the cleanup destroys it.
        curl_easy_getinfo(session, CURLINFO_RESPONSE_CODE, &httpStatus);
        curl_easy_cleanup(session);
    }
    // Freed after the session that refers to it; a null list, as left when there was no session,
    // is accepted.
    curl_slist_free_all(headers);
    return result;
}

// Posts a SyncML document on a session made for this call and destroyed at its end. The libcurl
// code takes precedence over operation.result, as in get.
ReturnCode CURLProxy::syncML(const std::string& url, const std::string&, const std::string& body,
                             std::stringstream& response, const CallbackBase& callback) {
    QZ_LOG("Sync", QZUtil::kLogLevel_Info, "syncML(%s)", url.c_str());
    CURL* session = nullptr;
    ReturnCode result = freshSession(session, m_curl);
    // Nothing has been allocated yet, so this return has nothing to release.
    if (!session) {
        return result;
    }
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/vnd.syncml+xml");
    // curl_slist_append returns the head of the list, which is why the result is assigned back.
    headers = curl_slist_append(headers, "Connection: Keep-Alive");
    m_lastCode = curl_easy_setopt(session, CURLOPT_HTTPHEADER, headers);
    ProxyOperationInstanceData operation(this, callback, nullptr);
    // Hands operation to the header callback. It needs no detaching later, since the session is
    // destroyed while operation still exists.
    curl_easy_setopt(session, CURLOPT_HEADERDATA, &operation);
    std::string reply;
    int code = HttpPostRequest(url, body, std::string(), session, reply);
    response << reply;
    result = code == CURLE_OK ? operation.result : cURLcodeToReturnCode(code);
    if (result != kReturnCode_OK) {
        QZClient_Analytics::LogErrorAndSendAnalytics("Sync", QZUtil::kLogLevel_Error, "CLIENTAPI",
                                                     "CURLProxy::syncML", __FILE__, __LINE__,
                                                     __func__, "HTTP Status: %d; cURLcode: %d",
                                                     static_cast<int>(operation.httpStatus), code);
    }
    // The session goes first, because it still refers to the header list.
    curl_easy_cleanup(session);
    curl_slist_free_all(headers);
    return result;
}

// Requests the url once and reports where it redirects. Only 301 and 302 count as redirects; for
// any other outcome location is the url passed in, so it is set whenever a session could be made.
ReturnCode CURLProxy::hitUrlAndGetRedirectLocation(const std::string& url, std::string& location) {
    QZ_LOG("Sync", QZUtil::kLogLevel_Info, "hitUrlAndGetRedirectLocation(%s)", url.c_str());
    CURL* session = nullptr;
    ReturnCode result = freshSession(session, nullptr);
    if (!session) {
        return result;
    }
    // An operation needs a callback object, and this call has none from its caller, so a default
    // one stands in. It is declared first to outlive operation.
    CallbackBase quiet;
    ProxyOperationInstanceData operation(this, quiet, nullptr);
    curl_easy_setopt(session, CURLOPT_HEADERDATA, &operation);
    // If libcurl followed the redirect, the status and location seen at the end would belong to
    // the target page instead of this url.
    curl_easy_setopt(session, CURLOPT_FOLLOWLOCATION, 0L);
    std::string reply;
    int code = HttpGetRequest(url, url, session, reply);
    if (operation.httpStatus == 301 || operation.httpStatus == 302) {
        location = operation.location;
        // A redirect reply counts as success whatever code the transfer returned, since the
        // location is all that is wanted.
        result = ReturnCode(kReturnCode_OK, std::string(), -1);
    } else {
        location = url;
        result = operation.result;
        // Without a redirect, a failure in operation.result wins and the libcurl code fills in
        // only when that is OK, the same order as in post.
        if (result == kReturnCode_OK) {
            result = cURLcodeToReturnCode(code);
        }
    }
    curl_easy_cleanup(session);
    return result;
}

ReturnCode CURLProxy::download(const std::string& url, const ProxyParams& params,
                               const CallbackBase& callback, Asset* asset,
                               std::stringstream& response, uint32_t firstByte,
                               uint32_t byteCount) {
    // Adds an empty set of headers, which selects the overload below.
    return download(url, params, callback, asset, response, firstByte, byteCount, ProxyParams());
}

ReturnCode CURLProxy::download(const std::string& url, const ProxyParams& params,
                               const CallbackBase& callback, Asset* asset,
                               std::stringstream& response, uint32_t firstByte, uint32_t byteCount,
                               const ProxyParams& headers) {
    QZ_LOG("Sync", QZUtil::kLogLevel_Info, "download(%s)", url.c_str());
    // The two null arguments pick the ten-argument overload, so this is not a call to itself.
    return download(url, params, callback, asset, response, firstByte, byteCount, headers, nullptr,
                    nullptr);
}

}  // namespace QZClient
