// What every libcurl transfer of the system passes through around its hops: no hop leaves
// https for http, and cookies of hosts reached over https never travel over http afterwards.
// A transfer runs on one thread from its first hop to its last, so the record of its hops is
// the thread's.
#include <strings.h>

#include <vector>

#include "CURLProxy.h"
#include "Logger.h"

namespace QZClient {

namespace {

// Before each request of a transfer, redirects included, the callback checks the hop's scheme and
// notes https hosts in a thread-local record. Finishing the transfer takes that record, marks the
// matching cookies in the handle's store as secure, and reports whether a hop was refused. The
// guard has to be set on the handle before the transfer runs, and the finish has to run on the
// same thread afterwards.
struct Hops {
    bool httpsSeen = false;
    bool refused = false;
    std::vector<std::string> httpsHosts;
};

thread_local Hops t_hops;

std::string lowered(std::string text) {
    for (char& ch : text) {
        if (ch >= 'A' && ch <= 'Z') {
            ch = static_cast<char>(ch - 'A' + 'a');
        }
    }
    return text;
}

std::string hostOf(const std::string& url) {
    size_t start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    size_t end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? end : end - start);
    size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        authority.erase(0, at + 1);
    }
    size_t colon = authority.rfind(':');
    if (colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
        authority.erase(colon);
    }
    return lowered(authority);
}

int guardHop(void* handle, char*, char*, int, int) {
    char* url = nullptr;
    long redirects = 0;
    curl_easy_getinfo(static_cast<CURL*>(handle), CURLINFO_EFFECTIVE_URL, &url);
    curl_easy_getinfo(static_cast<CURL*>(handle), CURLINFO_REDIRECT_COUNT, &redirects);
    std::string current = url ? url : "";
    bool https = IsHttpsUrl(current);
    // No redirects yet means a first hop, so whatever an earlier transfer left on this thread is
    // dropped here.
    if (redirects == 0) {
        t_hops = Hops();
    }
    // The rule works one way: http may lead to http or https, but after one https hop each later
    // hop must be https too.
    if (t_hops.httpsSeen && !https) {
        t_hops.refused = true;
        CheckRedirect("https://", current);  // logs the refusal
        return CURL_PREREQFUNC_ABORT;
    }
    if (https) {
        t_hops.httpsSeen = true;
        t_hops.httpsHosts.push_back(hostOf(current));
    }
    return CURL_PREREQFUNC_OK;
}

// The tab-separated fields of a cookie-list line, empty ones kept.
std::vector<std::string> fieldsOf(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? tab : tab - start));
        if (tab == std::string::npos) {
            return fields;
        }
        start = tab + 1;
    }
}

// The dot test keeps the suffix match on label borders: "example.com" matches "a.example.com" but
// not "badexample.com".
bool domainMatches(std::string domain, const std::vector<std::string>& hosts) {
    const char kHttpOnly[] = "#HttpOnly_";
    // libcurl puts this prefix before the domain of HttpOnly cookies; it is stripped from the copy
    // only, so the line written back keeps it.
    if (domain.compare(0, sizeof kHttpOnly - 1, kHttpOnly) == 0) {
        domain.erase(0, sizeof kHttpOnly - 1);
    }
    if (!domain.empty() && domain[0] == '.') {
        domain.erase(0, 1);
    }
    domain = lowered(domain);
    for (const std::string& host : hosts) {
        if (host == domain ||
            (host.size() > domain.size() &&
             host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
             host[host.size() - domain.size() - 1] == '.')) {
            return true;
        }
    }
    return false;
}

}  // namespace

void GuardRedirectHops(CURL* handle) {
    curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, &guardHop);
    curl_easy_setopt(handle, CURLOPT_PREREQDATA, handle);
}

bool FinishGuardedTransfer(CURL* handle) {
    Hops hops;
    // The swap leaves the thread's record empty on every way out.
    std::swap(hops, t_hops);
    if (hops.httpsHosts.empty() || !handle) {
        return hops.refused;
    }
    curl_slist* list = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_COOKIELIST, &list) != CURLE_OK) {
        return hops.refused;
    }
    for (curl_slist* entry = list; entry; entry = entry->next) {
        std::vector<std::string> fields = fieldsOf(entry->data);
        // A cookie line has seven fields, and index 3 is the secure flag.
        if (fields.size() != 7 || fields[3] != "FALSE" ||
            !domainMatches(fields[0], hops.httpsHosts)) {
            continue;
        }
        fields[3] = "TRUE";
        std::string line = fields[0];
        for (size_t i = 1; i < fields.size(); ++i) {
            line += "\t" + fields[i];
        }
        // The same name, domain and path make this replace the stored cookie.
        curl_easy_setopt(handle, CURLOPT_COOKIELIST, line.c_str());
    }
    // The list is a copy owned by the caller.
    curl_slist_free_all(list);
    return hops.refused;
}

}  // namespace QZClient
