// The HTTP transport interface of the cloud client. Every request of the client goes through
// one object of it, the default proxy that ProxyFactory holds.
#pragma once

#include <cstdint>
#include <map>
#include <sstream>
#include <string>

#include "Asset.h"
#include "CallbackBase.h"
#include "ReturnCode.h"

namespace QZClient {

typedef std::map<std::string, std::string> ProxyParams;

// Receives the body of a download block by block; a result other than 1000 stops the transfer.
typedef ReturnCode (*ProxyDataCallbackFunc)(unsigned char* bytes, unsigned long length,
                                            void* context);

// The request log text of a parameter map: its "UIAction", "operation" and "stage" entries.
std::string MakeActionLogString(const ProxyParams& params);

// True for an absolute https URL (the scheme compared without regard to case).
bool IsHttpsUrl(const std::string& url);
// OK for an https URL. Otherwise 1017 (kReturnCode_NetworkException), logged: a request that
// carries the account's or the device's token (`what` names it) goes over https only.
ReturnCode CheckTokenUrl(const std::string& url, const char* what);
// OK unless a redirect leaves https for another scheme: then 1017, logged.
ReturnCode CheckRedirect(const std::string& from, const std::string& to);

class Proxy {
  public:
    // The target of a 301 or 302 reply, the URL itself for any other reply.
    virtual ReturnCode hitUrlAndGetRedirectLocation(const std::string& url, std::string& location);
    virtual ~Proxy();

    virtual ReturnCode get(const std::string& url, const std::string& host,
                           const ProxyParams& params, std::stringstream& response,
                           const CallbackBase& callback, const std::string& suffix) = 0;
    virtual ReturnCode getNoCache(const std::string& url, const std::string& host,
                                  const ProxyParams& params, std::stringstream& response);
    // With an empty body the fields are the form-encoded body; otherwise the body is sent as it
    // is and the fields travel in the URL's query.
    virtual ReturnCode post(const std::string& url, const std::string& host,
                            const ProxyParams& fields, std::stringstream& response,
                            const CallbackBase& callback, const std::string& body) = 0;
    // Follows redirects to their end (at most kMaxRedirects hops).
    virtual ReturnCode resolveUrl(const std::string& url, std::string& resolved);
    virtual ReturnCode syncML(const std::string& url, const std::string& host,
                              const std::string& body, std::stringstream& response,
                              const CallbackBase& callback) = 0;
    // Posts the payload with the content type. The HTTP status does not change the result.
    virtual ReturnCode sendData(const std::string& url, const std::string& host,
                                const std::string& payload, const std::string& contentType,
                                std::stringstream& response) = 0;

    // Byte positions are 32-bit; a count of 0 asks for the whole resource.
    virtual ReturnCode download(const std::string& url, const ProxyParams& params,
                                const CallbackBase& callback, Asset* asset,
                                std::stringstream& response, uint32_t firstByte,
                                uint32_t byteCount) = 0;
    virtual ReturnCode download(const std::string& url, const ProxyParams& params,
                                const CallbackBase& callback, Asset* asset,
                                std::stringstream& response, uint32_t firstByte, uint32_t byteCount,
                                const ProxyParams& headers) = 0;
    virtual ReturnCode download(const std::string& url, const ProxyParams& params,
                                const CallbackBase& callback, Asset* asset,
                                std::stringstream& response, uint32_t firstByte, uint32_t byteCount,
                                const ProxyParams& headers, ProxyDataCallbackFunc dataCallback,
                                void* dataContext);
    virtual ReturnCode chunkedDownload(const std::string& url, const ProxyParams& params,
                                       const CallbackBase& callback, Asset* asset,
                                       std::stringstream& response, uint32_t firstByte,
                                       uint32_t byteCount, const ProxyParams& headers,
                                       ProxyDataCallbackFunc dataCallback, void* dataContext);
    virtual bool supportsDownloadDataCallback();

    virtual std::string getCookie(const std::string& text, const std::string& name) const = 0;
    virtual void setCookie(std::string name, std::string value) = 0;
    virtual void clearCookies() = 0;

    // sendData that also reports the final HTTP status (0 when none arrived), so that a caller
    // can tell a delivered request from one the server refused. The interface's own form knows
    // no status and reports 0.
    virtual ReturnCode sendDataWithStatus(const std::string& url, const std::string& host,
                                          const std::string& payload,
                                          const std::string& contentType,
                                          std::stringstream& response, long& httpStatus);

    // "QZ ClientAPI CPP/<version> (a;b;c;d)"; control characters become blanks.
    void setUserAgent(const std::string& a, const std::string& b, const std::string& c,
                      const std::string& d);
    const std::string& getUserAgent() const { return m_userAgent; }

    static const char* const kLibraryVersion;
    static const int kMaxRedirects = 20;

  protected:
    std::string m_userAgent;
};

}  // namespace QZClient
