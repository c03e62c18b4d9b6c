// The cookie operations of the libcurl transport. Cookies live in libcurl's cookie engine, one
// for all persistent sessions, so each is sent only to the domain that set it; fresh sessions
// import them the same way.
#include <vector>

#include "CURLProxy.h"
#include "StringUtils.h"

namespace QZClient {

namespace {

// The fields of one cookie-list line (Netscape format: tab-separated, empty fields dropped).
std::vector<std::string> cookieFields(const char* line) {
    std::vector<std::string> fields;
    QZUtil::Tokenize(line ? line : "", fields, "\t");
    return fields;
}

}  // namespace

CURLcode CURLProxy::cookieList(CURL* handle, curl_slist** list) const {
    *list = nullptr;
    if (handle && handle != m_curl) {
        return curl_easy_getinfo(handle, CURLINFO_COOKIELIST, list);
    }
    // The persistent sessions share one engine; an idle one of them reads it, since a session
    // carrying a call belongs to that call's thread.
    PooledSession session(*this);
    if (!session.get()) {
        return CURLE_FAILED_INIT;
    }
    return curl_easy_getinfo(session.get(), CURLINFO_COOKIELIST, list);
}

int CURLProxy::gimmeCookies(std::string& cookies, CURL* handle) const {
    cookies.clear();
    if (!handle && !m_curl) {
        return CURLE_FAILED_INIT;
    }
    curl_slist* list = nullptr;
    CURLcode code = cookieList(handle, &list);
    for (curl_slist* entry = list; entry; entry = entry->next) {
        std::vector<std::string> fields = cookieFields(entry->data);
        if (fields.size() > 6) {
            cookies += fields[5] + "=" + fields[6] + ";";
        }
    }
    curl_slist_free_all(list);
    return code;
}

int CURLProxy::importCookies(CURL* target, CURL* source) const {
    if (!target || !source) {
        return CURLE_FAILED_INIT;
    }
    curl_slist* list = nullptr;
    CURLcode code = cookieList(source, &list);
    for (curl_slist* entry = list; entry && code == CURLE_OK; entry = entry->next) {
        code = curl_easy_setopt(target, CURLOPT_COOKIELIST, entry->data);
    }
    curl_slist_free_all(list);
    return code;
}

int CURLProxy::copyAllCookies(CURL* target, CURL* source) {
    return importCookies(target, source);
}

std::string CURLProxy::getCookie(const std::string&, const std::string& name) const {
    if (!m_curl) {
        return std::string();
    }
    curl_slist* list = nullptr;
    std::string value;
    if (cookieList(m_curl, &list) == CURLE_OK) {
        for (curl_slist* entry = list; entry; entry = entry->next) {
            std::vector<std::string> fields = cookieFields(entry->data);
            if (fields.size() > 6 && fields[5] == name) {
                value = fields[6];
                break;
            }
        }
    }
    curl_slist_free_all(list);
    return value;
}

void CURLProxy::setCookie(std::string name, std::string value) {
    // Sent by every persistent session from its next call on, besides the engine's cookies.
    std::lock_guard<std::mutex> hold(m_configLock);
    if (m_curl) {
        m_extraCookie = name + "=" + value;
        m_lastCode = CURLE_OK;
    }
}

void CURLProxy::clearCookies() {
    if (!m_curl) {
        return;
    }
    PooledSession session(*this);
    if (!session.get()) {
        return;
    }
    curl_slist* list = nullptr;
    if (curl_easy_getinfo(session.get(), CURLINFO_COOKIELIST, &list) == CURLE_OK && list) {
        m_lastCode = curl_easy_setopt(session.get(), CURLOPT_COOKIELIST, "ALL");
    }
    curl_slist_free_all(list);
}

}  // namespace QZClient
