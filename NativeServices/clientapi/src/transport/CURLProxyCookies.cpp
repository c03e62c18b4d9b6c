// The cookie operations of the libcurl transport. Cookies live in libcurl's cookie engine, so
// each is sent only to the domain that set it; fresh sessions import them the same way.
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

int CURLProxy::gimmeCookies(std::string& cookies, CURL* handle) const {
    cookies.clear();
    if (!handle) {
        handle = m_curl;
    }
    if (!handle) {
        return CURLE_FAILED_INIT;
    }
    QZUtil::AutoScopedCriticalSection hold(m_requestLock);
    curl_slist* list = nullptr;
    CURLcode code = curl_easy_getinfo(handle, CURLINFO_COOKIELIST, &list);
    for (curl_slist* entry = list; entry; entry = entry->next) {
        std::vector<std::string> fields = cookieFields(entry->data);
        if (fields.size() > 6) {
            cookies += fields[5] + "=" + fields[6] + ";";
        }
    }
    curl_slist_free_all(list);
    return code;
}

int CURLProxy::copyAllCookies(CURL* target, CURL* source) {
    if (!target || !source) {
        return CURLE_FAILED_INIT;
    }
    curl_slist* list = nullptr;
    CURLcode code;
    {
        // The persistent session is only read while no request runs on it.
        QZUtil::AutoScopedCriticalSection hold(m_requestLock);
        code = curl_easy_getinfo(source, CURLINFO_COOKIELIST, &list);
    }
    for (curl_slist* entry = list; entry && code == CURLE_OK; entry = entry->next) {
        code = curl_easy_setopt(target, CURLOPT_COOKIELIST, entry->data);
    }
    curl_slist_free_all(list);
    return code;
}

std::string CURLProxy::getCookie(const std::string&, const std::string& name) const {
    QZUtil::AutoScopedCriticalSection hold(m_requestLock);
    if (!m_curl) {
        return std::string();
    }
    curl_slist* list = nullptr;
    std::string value;
    if (curl_easy_getinfo(m_curl, CURLINFO_COOKIELIST, &list) == CURLE_OK) {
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
    QZUtil::AutoScopedCriticalSection hold(m_requestLock);
    if (m_curl) {
        m_lastCode = curl_easy_setopt(m_curl, CURLOPT_COOKIE, (name + "=" + value).c_str());
    }
}

void CURLProxy::clearCookies() {
    QZUtil::AutoScopedCriticalSection hold(m_requestLock);
    if (!m_curl) {
        return;
    }
    curl_slist* list = nullptr;
    if (curl_easy_getinfo(m_curl, CURLINFO_COOKIELIST, &list) == CURLE_OK && list) {
        m_lastCode = curl_easy_setopt(m_curl, CURLOPT_COOKIELIST, "ALL");
    }
    curl_slist_free_all(list);
}

}  // namespace QZClient
