/*
 * Holds what transports share: the https checks, the redirect walk, the user agent text and
 * defaults for operations a transport may leave out. resolveUrl asks hitUrlAndGetRedirectLocation
 * for one hop at a time and puts each new target through CheckRedirect before it follows it. The
 * defaults either return an error or pass the call on to a pure virtual method such as get or
 * sendData.
 */
#include "Proxy.h"

#include <cctype>

#include "Logger.h"

namespace QZClient {

const char* const Proxy::kLibraryVersion = "1.0.1.554";

// Other parameters stay out of the text, and an absent key is skipped without a placeholder. With
// only operation=sync present the result is operation="sync"; including the final semicolon.
std::string MakeActionLogString(const ProxyParams& params) {
    std::string text;
    for (const char* key : {"UIAction", "operation", "stage"}) {
        auto entry = params.find(key);
        if (entry != params.end()) {
            text += std::string(key) + "=\"" + entry->second + "\";";
        }
    }
    return text;
}

namespace {

// The prefix must be in lower case, since only the text is folded. A text shorter than the prefix
// fails at the size test, before its end is overrun.
bool startsWithNoCase(const std::string& text, const char* prefix) {
    for (size_t i = 0; prefix[i]; ++i) {
        if (i >= text.size() || std::tolower(static_cast<unsigned char>(text[i])) !=
                                    static_cast<unsigned char>(prefix[i])) {
            return false;
        }
    }
    return true;
}

// The URL up to its query: a query may carry what a log must not.
std::string withoutQuery(const std::string& url) {
    // Without a query or fragment the search gives npos, and substr then returns the whole URL.
    return url.substr(0, url.find_first_of("?#"));
}

}  // namespace

bool IsHttpsUrl(const std::string& url) {
    return startsWithNoCase(url, "https://");
}

ReturnCode CheckTokenUrl(const std::string& url, const char* what) {
    if (IsHttpsUrl(url)) {
        return ReturnCode(kReturnCode_OK, std::string(), -1);
    }
    ReturnCode refused(kReturnCode_NetworkException, __FILE__, __LINE__);
    refused.m_info = std::string(what) + " carries the user's tokens and goes over https only; " +
                     "refused for " + withoutQuery(url);
    refused.Log("Sync", QZUtil::kLogLevel_Error);
    return refused;
}

ReturnCode CheckRedirect(const std::string& from, const std::string& to) {
    // A step that starts from plain http may lead anywhere, while one from https must stay on
    // https. This also refuses an https reply that points to an application's own scheme.
    if (!IsHttpsUrl(from) || IsHttpsUrl(to)) {
        return ReturnCode(kReturnCode_OK, std::string(), -1);
    }
    ReturnCode refused(kReturnCode_NetworkException, __FILE__, __LINE__);
    refused.m_info = "a redirect from https to " + withoutQuery(to) + " was refused";
    refused.Log("Sync", QZUtil::kLogLevel_Error);
    return refused;
}

Proxy::~Proxy() = default;

ReturnCode Proxy::hitUrlAndGetRedirectLocation(const std::string&, std::string&) {
    return ReturnCode(kReturnCode_GenericErrorException, __FILE__, __LINE__);
}

ReturnCode Proxy::getNoCache(const std::string& url, const std::string& host,
                             const ProxyParams& params, std::stringstream& response) {
    return get(url, host, params, response, CallbackBase(), std::string());
}

ReturnCode Proxy::resolveUrl(const std::string& url, std::string& resolved) {
    std::string current = url;
    for (int hops = 0;; ++hops) {
        // A target that is not a web address cannot be requested, so it is itself the answer and
        // ends the walk.
        if (current.compare(0, 7, "http://") != 0 && current.compare(0, 8, "https://") != 0) {
            resolved = current;
            return ReturnCode(kReturnCode_OK, std::string(), -1);
        }
        ReturnCode rc = hitUrlAndGetRedirectLocation(current, resolved);
        if (rc != kReturnCode_OK) {
            return rc;
        }
        if (resolved == current) {
            return rc;
        }
        ReturnCode secure = CheckRedirect(current, resolved);
        if (secure.failed()) {
            return secure;
        }
        // The count is tested only after a further redirect has arrived: a chain of exactly 20
        // still resolves, and the 21st redirect is refused.
        if (hops == kMaxRedirects) {
            // A chain this long is a loop or a misconfigured server; following it would never end.
            ReturnCode tooMany(kReturnCode_HTTP3xxClientErrorException, __FILE__, __LINE__);
            tooMany.m_info = QZUtil::format("more than %d redirects", kMaxRedirects);
            tooMany.Log("Sync", QZUtil::kLogLevel_Error);
            return tooMany;
        }
        current = resolved;
    }
}

ReturnCode Proxy::download(const std::string&, const ProxyParams&, const CallbackBase&, Asset*,
                           std::stringstream&, uint32_t, uint32_t, const ProxyParams&,
                           ProxyDataCallbackFunc, void*) {
    return ReturnCode(kReturnCode_FileTypeNotSupported, __FILE__, __LINE__);
}

// chunkedDownload asks this before it uses the form of download that takes a data callback. The
// default of that form returns an error, so a transport that answers true here must override both.
bool Proxy::supportsDownloadDataCallback() {
    return false;
}

ReturnCode Proxy::sendDataWithStatus(const std::string& url, const std::string& host,
                                     const std::string& payload, const std::string& contentType,
                                     std::stringstream& response, long& httpStatus) {
    httpStatus = 0;
    return sendData(url, host, payload, contentType, response);
}

void Proxy::setUserAgent(const std::string& a, const std::string& b, const std::string& c,
                         const std::string& d) {
    std::string agent = QZUtil::format("QZ ClientAPI CPP/%s (%s;%s;%s;%s)", kLibraryVersion,
                                       a.c_str(), b.c_str(), c.c_str(), d.c_str());
    // A CR or LF from a host-supplied text would end the header line and start another.
    for (char& ch : agent) {
        // Read as unsigned, so that bytes of 0x80 and above are not taken for negative values and
        // blanked.
        unsigned char byte = static_cast<unsigned char>(ch);
        if (byte < 0x20 || byte == 0x7F) {
            ch = ' ';
        }
    }
    m_userAgent = agent;
}

}  // namespace QZClient
