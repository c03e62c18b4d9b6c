// The HTTP transport over libcurl. Persistent sessions carry get and post with their
// connections and one cookie engine from request to request: a call takes an idle one, or a
// new one when all are busy, so that a slow reply holds up no other call. Every other
// operation runs on a fresh session that starts with the persistent sessions' cookies.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "CriticalSection.h"
#include "Proxy.h"
#include "ProxyOperationInstanceData.h"
#include "ServiceSettings.h"

namespace QZClient {

// A request body streamed to libcurl.
struct curlReadFromStdString {
    explicit curlReadFromStdString(const std::string* text) : self(this), body(text) {}
    static size_t s_read(char* buffer, size_t size, size_t count, void* context);

    curlReadFromStdString* self;
    const std::string* body;
    size_t position = 0;
};

// Where the write callback of an ordinary request collects the reply, and how much it may hold.
struct CurlReplySink {
    std::string* text = nullptr;
    size_t cap = 0;
    bool overflowed = false;
};

size_t curl_writer_function(char* bytes, size_t size, size_t count, void* sink);
// The header and write callbacks of download sessions.
size_t curl_download_parse_header_function(char* line, size_t size, size_t count, void* operation);
size_t curl_download_writer_function(char* bytes, size_t size, size_t count, void* operation);
size_t parseHeaderfunc(char* line, size_t size, size_t count, void* operation);
int curl_progress_callback_function(void* operation, curl_off_t downloadTotal,
                                    curl_off_t downloadNow, curl_off_t uploadTotal,
                                    curl_off_t uploadNow);

// libcurl's process-wide set-up, done once before the first session of any user.
void CurlGlobalInit();
// What every libcurl session of the system carries: HTTP/1.1, http and https only (redirects
// too, at most kMaxRedirects), verified TLS with the configured authorities, no signals, the
// connect time-out and the low-speed abort of the settings.
// Redirects that leave https are refused by GuardRedirectHops.
void ApplySessionSafety(CURL* handle, const ServiceSettings::Values& settings);
// Every hop of the handle's transfers passes a guard: a hop to http after one over https is
// stopped before its request is sent (logged; the transfer ends with
// CURLE_ABORTED_BY_CALLBACK).
void GuardRedirectHops(CURL* handle);
// Called after each transfer of a guarded handle, on its thread: marks as secure every cookie
// of a host the transfer reached over https, so that it never goes over http. True when the
// guard stopped the transfer.
bool FinishGuardedTransfer(CURL* handle);

class CURLProxy : public Proxy {
  public:
    CURLProxy();
    ~CURLProxy() override;
    CURLProxy(const CURLProxy&) = delete;
    CURLProxy& operator=(const CURLProxy&) = delete;

    ReturnCode hitUrlAndGetRedirectLocation(const std::string& url, std::string& location) override;
    ReturnCode get(const std::string& url, const std::string& host, const ProxyParams& params,
                   std::stringstream& response, const CallbackBase& callback,
                   const std::string& suffix) override;
    ReturnCode post(const std::string& url, const std::string& host, const ProxyParams& fields,
                    std::stringstream& response, const CallbackBase& callback,
                    const std::string& body) override;
    ReturnCode syncML(const std::string& url, const std::string& host, const std::string& body,
                      std::stringstream& response, const CallbackBase& callback) override;
    ReturnCode sendData(const std::string& url, const std::string& host, const std::string& payload,
                        const std::string& contentType, std::stringstream& response) override;
    ReturnCode download(const std::string& url, const ProxyParams& params,
                        const CallbackBase& callback, Asset* asset, std::stringstream& response,
                        uint32_t firstByte, uint32_t byteCount) override;
    ReturnCode download(const std::string& url, const ProxyParams& params,
                        const CallbackBase& callback, Asset* asset, std::stringstream& response,
                        uint32_t firstByte, uint32_t byteCount,
                        const ProxyParams& headers) override;
    ReturnCode download(const std::string& url, const ProxyParams& params,
                        const CallbackBase& callback, Asset* asset, std::stringstream& response,
                        uint32_t firstByte, uint32_t byteCount, const ProxyParams& headers,
                        ProxyDataCallbackFunc dataCallback, void* dataContext) override;
    bool supportsDownloadDataCallback() override { return true; }
    std::string getCookie(const std::string& text, const std::string& name) const override;
    void setCookie(std::string name, std::string value) override;
    void clearCookies() override;
    ReturnCode sendDataWithStatus(const std::string& url, const std::string& host,
                                  const std::string& payload, const std::string& contentType,
                                  std::stringstream& response, long& httpStatus) override;

    // Raises the asset's total size to the Content-Length of a HEAD reply.
    virtual ReturnCode getDownloadSize(const std::string& url, Asset* asset);
    // 2001 for a server's error page, 3000 when its title names a database failure.
    ReturnCode parseDownloadServerError(const char* bytes, size_t size, size_t count);
    // Imports the persistent session's cookies into another handle, each for its own domain.
    int copyCookiesInto(CURL* target) { return copyAllCookies(target, m_curl); }

    // Sessions and plumbing.
    ReturnCode createAndInitializeSession(CURL*& handle, CURL* cookieSource);
    // Imports the source's cookies into the target's cookie engine, each for its own domain;
    // the persistent session (m_curl) as source stands for the engine all of them share.
    int copyAllCookies(CURL* target, CURL* source);
    // "name=value;" for every cookie of the handle (the persistent sessions' when null).
    int gimmeCookies(std::string& cookies, CURL* handle = nullptr) const;
    // One transfer; its reply body and error text are the call's own, so transfers of other
    // calls run at the same time.
    int CurlPerformRequest(CURL* handle, std::string& out);
    // No transfer waits for this lock any more; kept for hosts that serialised with it.
    void LockBuffer() { m_bufferLock.enter(); }
    void UnLockBuffer() { m_bufferLock.exit(); }
    // Persistent sessions made so far (one while calls never overlapped).
    size_t persistentSessions() const;
    // fields: the form-encoded field text; a non-empty body goes as it is, the fields then in
    // the URL's query. logUrl is what the log shows.
    int HttpPostRequest(const std::string& url, const std::string& fields, const std::string& body,
                        CURL* handle, std::string& out);
    int HttpGetRequest(const std::string& logUrl, const std::string& url, CURL* handle,
                       std::string& out);
    int HttpHeaderRequest(const std::string& logUrl, const std::string& url, CURL* handle,
                          std::string& out);

    static std::string encodeString(const ProxyParams& params);
    static std::string queryString(const std::string& url, const ProxyParams& params);
    static ReturnCode cURLcodeToReturnCode(int code);

    void parseDownloadHeader(const char* line, size_t size, size_t count,
                             ProxyOperationInstanceData* operation);

    // Configuration of the persistent session; each keeps libcurl's answer in m_lastCode.
    void EnableChunkEncoding();
    void SetRequestHeader(const std::string& line, CURL* handle);
    void EnableGzip();
    void DisableHTTPClientRedirect();
    void SetHTTPClientPort(long port);
    void SetHTTPClientConcurrency(long count);

    int lastCode() const { return m_lastCode; }

  private:
    // A persistent session for the length of one call.
    class PooledSession {
      public:
        explicit PooledSession(const CURLProxy& proxy);
        ~PooledSession();
        PooledSession(const PooledSession&) = delete;
        PooledSession& operator=(const PooledSession&) = delete;
        CURL* get() const { return m_handle; }

      private:
        const CURLProxy& m_proxy;
        CURL* m_handle;
    };
    // An idle persistent session, or a new one; null when none can be made.
    CURL* acquireSession() const;
    void releaseSession(CURL* handle) const;
    // Makes and configures a session on the given share.
    ReturnCode initSession(CURL*& handle, CURL* cookieSource, CURLSH* share) const;
    // The cookie list of the handle, the persistent sessions' one for m_curl or null.
    CURLcode cookieList(CURL* handle, curl_slist** list) const;
    // copyAllCookies for a session that is being made.
    int importCookies(CURL* target, CURL* source) const;
    // Options every session carries and that follow the settings: time-outs, certificates,
    // Referer, protocols, redirects.
    void applySessionOptions(CURL* handle, const ServiceSettings::Values& settings) const;
    // Sets or clears the per-request options of a session before a transfer.
    void attachOperation(CURL* handle, ProxyOperationInstanceData* operation);
    // A session made for one operation; on failure it is cleaned up and null.
    ReturnCode freshSession(CURL*& session, CURL* cookieSource);
    // A GET (method CURLOPT_HTTPGET) or HEAD (CURLOPT_NOBODY) transfer.
    int bodilessRequest(const std::string& url, CURLoption method, CURL* handle, std::string& out);

    // The first persistent session.
    CURL* m_curl = nullptr;
    // The connection, name and TLS session caches that the fresh sessions share, so that the
    // pieces of a download reuse one connection.
    CURLSH* m_share = nullptr;
    // The same caches and the cookie engine, shared by the persistent sessions.
    CURLSH* m_sessionShare = nullptr;
    // Diagnostic only; atomic because operations may run on several threads.
    mutable std::atomic<int> m_lastCode{0};
    // Guards the pool.
    mutable std::mutex m_poolLock;
    mutable std::vector<CURL*> m_sessions;
    mutable std::vector<CURL*> m_idle;
    // What the configuration helpers set for the persistent sessions, applied to each session
    // a call takes; guarded by m_configLock. A header list is replaced, never changed, since
    // a transfer may be reading it: the lists replaced live as long as the object.
    mutable std::mutex m_configLock;
    curl_slist* m_headers = nullptr;
    std::list<curl_slist*> m_oldHeaders;
    bool m_followRedirects = true;
    std::string m_acceptEncoding;
    long m_port = 0;
    long m_maxConnects = 0;
    std::string m_extraCookie;
    mutable QZUtil::CriticalSection m_bufferLock;
};

}  // namespace QZClient
