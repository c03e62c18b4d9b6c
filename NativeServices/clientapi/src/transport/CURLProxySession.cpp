// Sessions of the libcurl transport: libcurl's global set-up, the options every session
// carries, the transfer itself, the callbacks, the header parser and the configuration helpers.
#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "CURLProxy.h"
#include "ClientAnalytics.h"
#include "Logger.h"

namespace QZClient {

namespace {

// Runs HTTP and HTTPS transfers over libcurl. initSession builds a session, PooledSession lends
// one out for a call, attachOperation loads it with the current settings and CurlPerformRequest
// drives it, collecting the reply under a size cap. During a transfer libcurl calls back into the
// writer, header and progress functions, and parseDownloadHeader turns header lines into the
// status, result and sizes of the attached operation. Pooled sessions join one share that includes
// cookies; sessions made by createAndInitializeSession join another without them. Setters store
// their values under m_configLock, and attachOperation puts them on a session.
std::once_flag g_curlInitOnce;
// libcurl's built-in certificate locations, restored when the CA file setting is emptied.
std::string g_defaultCaInfo;
std::string g_defaultCaPath;

// A null string option unsets what the handle held before. The pointer belongs to text; that is
// enough for curl_easy_setopt, which copies string options.
const char* orNull(const std::string& text) {
    return text.empty() ? nullptr : text.c_str();
}

// The value of a header line whose name matches (case-insensitive, as HTTP names are), cut at
// the line end; false for any other line.
bool headerValue(const std::string& line, const char* name, std::string& value) {
    size_t length = std::strlen(name);
    // The size test comes first so that line[length] exists. The colon test keeps a longer name
    // from matching: for "Content-Type" the line "Content-Type-X: a" holds '-' at index 12 and is
    // refused.
    if (line.size() <= length || line[length] != ':' ||
        strncasecmp(line.c_str(), name, length) != 0) {
        return false;
    }
    size_t start = line.find_first_not_of(" \t", length + 1);
    if (start == std::string::npos) {
        value.clear();
        return true;
    }
    // Without a line end the subtraction leaves a count larger than the rest of the line, which
    // substr cuts to what is there. A value that is nothing but the line end gives a count of 0
    // and an empty text.
    value = line.substr(start, line.find_first_of("\r\n", start) - start);
    return true;
}

// The header line as the log may show it: cookie values are replaced by "***".
std::string loggableHeader(const std::string& line) {
    std::string text = line.substr(0, line.find_first_of("\r\n"));
    std::string value;
    bool setCookie = headerValue(text, "Set-Cookie", value);
    if (!setCookie && !headerValue(text, "Cookie", value)) {
        return text;
    }
    // "Set-Cookie: id=7; Path=/" comes out as "Set-Cookie: id=***; Path=/", and "Cookie: a=1; b=2"
    // as "Cookie: a=***; b=***".
    std::string masked = text.substr(0, text.find(':') + 1);
    size_t position = 0;
    bool firstPair = true;
    // The <= lets an empty value go round once and keeps the empty piece after a closing ';': in
    // "a=1;" the second round starts at 4, which is also the size.
    while (position <= value.size()) {
        size_t end = value.find(';', position);
        std::string pair = value.substr(position, end == std::string::npos ? end : end - position);
        size_t equals = pair.find('=');
        // Set-Cookie carries one cookie followed by attributes, which hold nothing secret.
        if ((firstPair || !setCookie) && equals != std::string::npos) {
            pair = pair.substr(0, equals + 1) + "***";
        }
        masked += (firstPair ? " " : ";") + pair;
        firstPair = false;
        if (end == std::string::npos) {
            break;
        }
        position = end + 1;
    }
    return masked;
}

// A decimal length, digits only; false for anything else.
bool readLength(const std::string& text, uint64_t& length) {
    // Nineteen digits always fit: 9999999999999999999 is below 2^64, about 1.8 * 10^19. The digit
    // test also refuses a sign or a leading blank, which strtoull would accept. On false, length
    // is left as it was.
    if (text.empty() || text.size() > 19 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    length = std::strtoull(text.c_str(), nullptr, 10);
    return true;
}

// Positions and sizes are 32-bit throughout downloads: a longer resource cannot be fetched
// without wrapping them.
void refuseLength(ProxyOperationInstanceData& operation, uint64_t length) {
    // The status line precedes the length headers, so this result replaces the success a 2xx
    // status may already have recorded.
    operation.result = ReturnCode(kReturnCode_GenericErrorException, __FILE__, __LINE__);
    operation.result.m_message =
        QZUtil::format("length %llu is beyond 32 bits", static_cast<unsigned long long>(length));
    operation.abortTransfer = true;
}

// The file name a server proposes: the saved name takes its extension when that is a plain one.
void takeServerFileName(Asset& asset, const std::string& disposition) {
    size_t at = disposition.find("filename=");
    if (at == std::string::npos) {
        return;
    }
    std::string name = disposition.substr(at + 9);
    // For the quoted name "a.pdf" the last quote is at 6, and substr(1, 5) gives a.pdf. With a
    // lone opening quote last is 0, and just that quote is dropped.
    if (!name.empty() && name[0] == '"') {
        size_t last = name.rfind('"');
        name = last > 0 ? name.substr(1, last - 1) : name.substr(1);
    }
    asset.setServerFileName(name);
    std::string saved = asset.getSuggestedFileName();
    size_t dot = name.rfind('.');
    if (dot != std::string::npos) {
        std::string extension = name.substr(dot);
        // The limits count the dot, so one to ten letters or digits are allowed, and the search
        // starts at 1 to step over it. ".jpeg" is appended; a bare "." is not, and the suggested
        // name then stands without an extension.
        bool plain = extension.size() >= 2 && extension.size() <= 11 &&
                     extension.find_first_not_of(
                         "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 1) ==
                         std::string::npos;
        // Anything else ("../x", "a/b") would put a path of the server's choosing into ours.
        if (plain) {
            saved += extension;
        }
    }
    asset.setSavedFileName(saved);
}

// "bytes a-b/t" sets the range received and raises the total; "bytes */t" (the answer to a
// range beyond the end) gives the total as it is.
void takeContentRange(ProxyOperationInstanceData& operation, const std::string& value) {
    Asset& asset = *operation.asset;
    if (value.compare(0, 6, "bytes ") != 0) {
        return;
    }
    std::string range = value.substr(6);
    size_t slash = range.find('/');
    if (slash == std::string::npos) {
        return;
    }
    uint64_t total = 0;
    // An unknown total, written as '*', is not a number; haveTotal is then false and neither form
    // below stores anything.
    bool haveTotal = readLength(range.substr(slash + 1), total);
    // Refusing here is what makes the casts below exact: last must be below total and first no
    // greater than last, so all three fit in 32 bits.
    if (haveTotal && total > UINT32_MAX) {
        refuseLength(operation, total);
        return;
    }
    if (range.compare(0, slash, "*") == 0) {
        if (haveTotal) {
            // This may lower the total, unlike the range form below, which can only raise it.
            asset.setTotalSize(static_cast<uint32_t>(total));
        }
        return;
    }
    size_t dash = range.find('-');
    uint64_t first = 0;
    uint64_t last = 0;
    // "0-99/200" has its dash at 1 and its slash at 4, giving first 0, last 99 and total 200. The
    // last byte is inclusive, so 199 is the highest accepted there. Testing dash > slash first
    // keeps slash - dash - 1 from wrapping.
    if (!haveTotal || dash == std::string::npos || dash > slash ||
        !readLength(range.substr(0, dash), first) ||
        !readLength(range.substr(dash + 1, slash - dash - 1), last) || first > last ||
        last >= total) {
        return;
    }
    // Nothing is written before the whole range has been checked, so a malformed one leaves the
    // asset and sawContentRange untouched.
    asset.setRangeStartByte(static_cast<uint32_t>(first));
    asset.setRangeEndByte(static_cast<uint32_t>(last));
    operation.sawContentRange = true;
    if (total > asset.getTotalSize()) {
        asset.setTotalSize(static_cast<uint32_t>(total));
    }
}

// One lock per kind of shared data, for every transport of the process.
std::mutex g_shareLocks[CURL_LOCK_DATA_LAST];

// libcurl calls this before it touches shared data and unlockShare afterwards. Each kind has its
// own mutex, so a name lookup does not wait for a thread that is using cookies.
void lockShare(CURL*, curl_lock_data data, curl_lock_access, void*) {
    g_shareLocks[data].lock();
}

void unlockShare(CURL*, curl_lock_data data, void*) {
    g_shareLocks[data].unlock();
}

// Connections, names and TLS sessions; with cookies, the cookie engine too.
CURLSH* makeShare(bool cookies) {
    // A null share is tolerated: initSession then leaves CURLOPT_SHARE alone, and the session
    // works with caches of its own.
    CURLSH* share = curl_share_init();
    if (share) {
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &lockShare);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &unlockShare);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        if (cookies) {
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
        }
    }
    return share;
}

// Marks the sessions whose reply bodies are collected in memory by curl_writer_function (the
// download sessions write elsewhere).
char g_collectsReply;

}  // namespace

void CurlGlobalInit() {
    // A caller arriving while the first one is still inside waits for it, so no thread goes on to
    // use libcurl before the global set-up has finished.
    std::call_once(g_curlInitOnce, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        if (CURL* probe = curl_easy_init()) {
            char* path = nullptr;
            if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &path) == CURLE_OK && path) {
                // Copied into a string of our own, so the default does not depend on the probe
                // handle, which is released below.
                g_defaultCaInfo = path;
            }
            path = nullptr;
            if (curl_easy_getinfo(probe, CURLINFO_CAPATH, &path) == CURLE_OK && path) {
                g_defaultCaPath = path;
            }
            curl_easy_cleanup(probe);
        }
    });
}

// Hands out the POST body in slices, with position remembering how far it got: ten bytes read
// through a four-byte buffer come as 4, 4 and 2, and a further call gives 0, which means the end.
// The context counts as a reader only if its self field points back to it.
size_t curlReadFromStdString::s_read(char* buffer, size_t size, size_t count, void* context) {
    auto* reader = static_cast<curlReadFromStdString*>(context);
    if (!reader || reader->self != reader || !reader->body) {
        return 0;
    }
    size_t left = reader->body->size() - reader->position;
    size_t n = std::min(size * count, left);
    std::memcpy(buffer, reader->body->data() + reader->position, n);
    reader->position += n;
    return n;
}

// Returning fewer bytes than were handed in makes libcurl end the transfer with CURLE_WRITE_ERROR.
// A session without a sink therefore cannot receive a body.
size_t curl_writer_function(char* bytes, size_t size, size_t count, void* sink) {
    auto* reply = static_cast<CurlReplySink*>(sink);
    if (!reply || !reply->text) {
        return 0;
    }
    size_t n = size * count;
    // A cap of 0 means no limit. A chunk that would cross the cap is refused whole: with a cap of
    // 100 and 90 bytes held, 20 more make 110 and nothing is appended. The overflowed flag lets
    // CurlPerformRequest tell this from other write errors.
    if (reply->cap != 0 && reply->text->size() + n > reply->cap) {
        reply->overflowed = true;
        return 0;
    }
    reply->text->append(bytes, n);
    return n;
}

size_t parseHeaderfunc(char* line, size_t size, size_t count, void* operation) {
    auto* data = static_cast<ProxyOperationInstanceData*>(operation);
    if (data && data->proxy) {
        data->proxy->parseDownloadHeader(line, size, count, data);
    }
    // The full count is returned even for a line nobody used, because libcurl fails the transfer
    // on a different one. Problems found in a header are reported through the operation instead.
    return size * count;
}

// A non-zero return makes libcurl abort the transfer, so DownloadingProgress answering true is a
// request to cancel. The operation is null while none is attached, and the transfer then simply
// goes on.
int curl_progress_callback_function(void* operation, curl_off_t downloadTotal,
                                    curl_off_t downloadNow, curl_off_t, curl_off_t) {
    auto* data = static_cast<ProxyOperationInstanceData*>(operation);
    if (!data) {
        return 0;
    }
    int total = static_cast<int>(downloadTotal);
    int done = static_cast<int>(downloadNow);
    // libcurl's figures cover the current transfer alone; with an asset, its own total and written
    // count are reported instead.
    if (data->asset) {
        total = static_cast<int>(data->asset->getTotalSize());
        done = static_cast<int>(data->asset->getBytesWritten());
    }
    return data->callback->DownloadingProgress(total, done) ? 1 : 0;
}

// The global set-up has to come before the shares, and the shares before the first session, which
// joins m_sessionShare. If that session cannot be made, m_curl stays null and the pool starts
// empty; acquireSession then tries again on demand.
CURLProxy::CURLProxy() {
    CurlGlobalInit();
    m_share = makeShare(false);
    m_sessionShare = makeShare(true);
    initSession(m_curl, nullptr, m_sessionShare);
    if (m_curl) {
        m_sessions.push_back(m_curl);
        m_idle.push_back(m_curl);
    }
}

// Sessions go first: libcurl will not release a share that a handle still uses, and a handle keeps
// a bare pointer to its header list. Borrowed sessions must be back by now. Those made by
// createAndInitializeSession are not in m_sessions, so their owner has to clean them up before the
// proxy goes.
CURLProxy::~CURLProxy() {
    for (CURL* session : m_sessions) {
        curl_easy_cleanup(session);
    }
    for (CURLSH* share : {m_share, m_sessionShare}) {
        if (share) {
            curl_share_cleanup(share);
        }
    }
    curl_slist_free_all(m_headers);
    for (curl_slist* old : m_oldHeaders) {
        curl_slist_free_all(old);
    }
}

// Borrows a session for the lifetime of this object. The handle is null when no session could be
// made; the request methods answer that with CURLE_BAD_FUNCTION_ARGUMENT.
CURLProxy::PooledSession::PooledSession(const CURLProxy& proxy)
    : m_proxy(proxy), m_handle(proxy.acquireSession()) {}

CURLProxy::PooledSession::~PooledSession() {
    // A null handle must not reach m_idle, where a later call would receive it as a session.
    if (m_handle) {
        m_proxy.releaseSession(m_handle);
    }
}

// Popping the handle under the lock gives it to one call at a time, as libcurl requires. The pool
// grows to the highest number of simultaneous calls and shrinks only in the destructor.
CURL* CURLProxy::acquireSession() const {
    std::lock_guard<std::mutex> hold(m_poolLock);
    if (!m_idle.empty()) {
        CURL* session = m_idle.back();
        m_idle.pop_back();
        return session;
    }
    // Every session is carrying a call: this one gets a session of its own, which joins the
    // others' connections and cookies.
    CURL* made = nullptr;
    if (initSession(made, nullptr, m_sessionShare) == kReturnCode_OK) {
        // Recorded for clean-up but not as idle: it joins m_idle when the borrower releases it.
        m_sessions.push_back(made);
        return made;
    }
    if (made) {
        curl_easy_cleanup(made);
    }
    return nullptr;
}

// The handle keeps the options of its last call until attachOperation renews them. It must be
// returned once per loan; a second return would let two calls hold the same session.
void CURLProxy::releaseSession(CURL* handle) const {
    std::lock_guard<std::mutex> hold(m_poolLock);
    m_idle.push_back(handle);
}

// Counts the sessions on loan as well as the idle ones.
size_t CURLProxy::persistentSessions() const {
    std::lock_guard<std::mutex> hold(m_poolLock);
    return m_sessions.size();
}

void ApplySessionSafety(CURL* handle, const ServiceSettings::Values& settings) {
    CurlGlobalInit();
    // Keeps libcurl from using signals for its timeouts, which does not go together with several
    // threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // parseDownloadHeader recognises "HTTP/1.1 " and "HTTP/1.0 " status lines. An HTTP/2 one reads
    // "HTTP/2 200" and would leave the operation without a status.
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirect targets have a list of their own, so the limit above would not cover the address a
    // server sends us on to.
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    GuardRedirectHops(handle);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, static_cast<long>(Proxy::kMaxRedirects));
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 demands that the certificate names the requested host; the line above checks
    // only that a known authority issued it.
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    // Both branches set both locations because handles are reused: a value from earlier settings
    // would otherwise stay in force.
    if (settings.caFile.empty()) {
        curl_easy_setopt(handle, CURLOPT_CAINFO, orNull(g_defaultCaInfo));
        curl_easy_setopt(handle, CURLOPT_CAPATH, orNull(g_defaultCaPath));
    } else {
        // Only the configured authorities: a test or a private deployment trusts nothing else.
        curl_easy_setopt(handle, CURLOPT_CAINFO, settings.caFile.c_str());
        // Without this the built-in certificate directory would still be accepted beside the
        // configured file.
        curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, settings.lowSpeedLimitBytes);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, settings.lowSpeedTimeSeconds);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, settings.connectTimeoutSeconds);
}

// Runs when a session is made and again at each attach of an operation, which is how changed
// settings reach sessions that already exist.
void CURLProxy::applySessionOptions(CURL* handle, const ServiceSettings::Values& settings) const {
    ApplySessionSafety(handle, settings);
    // Keeps header lines out of the collected body; they go to parseHeaderfunc instead.
    curl_easy_setopt(handle, CURLOPT_HEADER, 0L);
    curl_easy_setopt(handle, CURLOPT_REFERER, settings.referer.c_str());
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, settings.transferTimeoutSeconds);
}

// The new session belongs to the caller and joins the share without cookies. After a failed cookie
// import the handle is still set and needs cleaning up; freshSession does that for its callers.
ReturnCode CURLProxy::createAndInitializeSession(CURL*& handle, CURL* cookieSource) {
    return initSession(handle, cookieSource, m_share);
}

ReturnCode CURLProxy::initSession(CURL*& handle, CURL* cookieSource, CURLSH* share) const {
    handle = curl_easy_init();
    if (!handle) {
        QZClient_Analytics::LogErrorAndSendAnalytics(
            "Sync", QZUtil::kLogLevel_Error, "CLIENTAPI", "CURLProxy::createAndInitializeSession",
            __FILE__, __LINE__, __func__, "ERROR: curl_easy_init returned NULL ");
        return ReturnCode(kReturnCode_GenericErrorException, __FILE__, __LINE__);
    }
    applySessionOptions(handle, ServiceSettings::Get());
    if (share) {
        curl_easy_setopt(handle, CURLOPT_SHARE, share);
    }
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &curl_writer_function);
    // The writer refuses data while this is null. CurlPerformRequest supplies a sink for the
    // length of one transfer.
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, nullptr);
    // CurlPerformRequest compares this pointer with the marker's address. A session that carries
    // another value keeps its own write target.
    curl_easy_setopt(handle, CURLOPT_PRIVATE, &g_collectsReply);
    curl_easy_setopt(handle, CURLOPT_COOKIEFILE, "");
    // Progress reports are off by default in libcurl, and the callback below would then not be
    // called.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &curl_progress_callback_function);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, nullptr);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &parseHeaderfunc);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, nullptr);
    ReturnCode result(kReturnCode_OK, std::string(), -1);
    if (cookieSource) {
        int code = importCookies(handle, cookieSource);
        if (code != CURLE_OK) {
            QZClient_Analytics::LogErrorAndSendAnalytics(
                "Sync", QZUtil::kLogLevel_Error, "CLIENTAPI",
                "CURLProxy::createAndInitializeSession", __FILE__, __LINE__, __func__,
                "ERROR: copyAllCookies returned cURLcode: %d", code);
            result = ReturnCode(kReturnCode_GenericErrorException, __FILE__, __LINE__);
        }
    }
    return result;
}

// On failure session comes back null, so callers have nothing to release.
ReturnCode CURLProxy::freshSession(CURL*& session, CURL* cookieSource) {
    ReturnCode result = createAndInitializeSession(session, cookieSource);
    if (result != kReturnCode_OK && session) {
        curl_easy_cleanup(session);
        session = nullptr;
    }
    return result;
}

// Binds a session to one operation before a transfer; passing null afterwards detaches it and
// leaves the other options as they are. libcurl holds the bare pointer in between, so the
// operation must outlive that time.
void CURLProxy::attachOperation(CURL* handle, ProxyOperationInstanceData* operation) {
    if (!handle) {
        return;
    }
    if (operation) {
        applySessionOptions(handle, ServiceSettings::Get());
        std::lock_guard<std::mutex> hold(m_configLock);
        curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, m_followRedirects ? 1L : 0L);
        // libcurl keeps this pointer without copying the list, which is why SetRequestHeader
        // retires old lists instead of freeing them.
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, m_headers);
        // Resets the writer, so a session that stores its data elsewhere has to install its own
        // after this call.
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &curl_writer_function);
        // Null withdraws the encoding a reused handle may still carry, and with it libcurl's
        // automatic decompression.
        curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING,
                         m_acceptEncoding.empty() ? nullptr : m_acceptEncoding.c_str());
        curl_easy_setopt(handle, CURLOPT_PORT, m_port);
        // A count of zero or less leaves the handle's present limit alone.
        if (m_maxConnects > 0) {
            curl_easy_setopt(handle, CURLOPT_MAXCONNECTS, m_maxConnects);
        }
        // This text is sent in addition to the cookies the session's cookie engine supplies.
        curl_easy_setopt(handle, CURLOPT_COOKIE,
                         m_extraCookie.empty() ? nullptr : m_extraCookie.c_str());
    }
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, operation);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, operation);
}

// Returns the CURLcode. On CURLE_OK out holds the reply, otherwise an error text in place of a
// partial body. An HTTP error such as 404 is by default a successful transfer for libcurl, so
// callers have to look at the status as well.
int CURLProxy::CurlPerformRequest(CURL* handle, std::string& out) {
    // Everything of the transfer is this call's own: other calls' transfers run meanwhile.
    std::string body;
    CurlReplySink sink;
    sink.text = &body;
    sink.cap = ServiceSettings::Get().replyCapBytes;
    char errors[CURL_ERROR_SIZE] = "";
    char* kind = nullptr;
    bool collects =
        curl_easy_getinfo(handle, CURLINFO_PRIVATE, &kind) == CURLE_OK && kind == &g_collectsReply;
    if (collects) {
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
    }
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errors);
    CURLcode code = curl_easy_perform(handle);
    bool refusedHop = FinishGuardedTransfer(handle);
    // The error buffer and the sink live in this stack frame; a pointer left on the handle would
    // let its next use write into memory that is gone.
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
    if (collects) {
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, nullptr);
    }
    out.swap(body);
    if (code != CURLE_OK) {
        // The most specific cause is tried first. CURLE_WRITE_ERROR alone does not prove an
        // oversized reply, since a writer can refuse data for other reasons, hence the flag beside
        // it.
        if (refusedHop) {
            out = "a redirect from https to http was refused";
        } else if (code == CURLE_WRITE_ERROR && sink.overflowed) {
            out = QZUtil::format("reply larger than the limit of %zu bytes", sink.cap);
        } else {
            // The error buffer can stay empty even on failure, and the general text for the code
            // then stands in.
            out = errors[0] ? errors : curl_easy_strerror(code);
        }
    }
    return code;
}

int CURLProxy::HttpPostRequest(const std::string& url, const std::string& fields,
                               const std::string& body, CURL* handle, std::string& out) {
    QZ_LOG("Sync", QZUtil::kLogLevel_Info, "HttpPostRequest(%s)", url.c_str());
    if (!handle) {
        return CURLE_BAD_FUNCTION_ARGUMENT;
    }
    std::string requestUrl = url;
    // A request has one body, so with both given the fields move to the query: "/a?x=1" and "b=2"
    // make "/a?x=1&b=2". With an empty body the fields are the body, and the address stays as it
    // is.
    if (!body.empty() && !fields.empty()) {
        requestUrl += (url.find('?') == std::string::npos ? "?" : "&") + fields;
    }
    curl_easy_setopt(handle, CURLOPT_USERAGENT, m_userAgent.c_str());
    curl_easy_setopt(handle, CURLOPT_URL, requestUrl.c_str());
    curl_easy_setopt(handle, CURLOPT_NOBODY, 0L);
    // Has to follow the NOBODY line: switching that off after a header request turns the method
    // back to GET.
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curlReadFromStdString reader(&body);
    if (body.empty()) {
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(fields.size()));
        // libcurl reads the fields in place instead of copying them, so they must stay unchanged
        // until the transfer ends.
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, fields.c_str());
    } else {
        // With no field text set, libcurl asks the read function for the body. Text left from an
        // earlier call would be sent instead.
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, nullptr);
        curl_easy_setopt(handle, CURLOPT_READFUNCTION, &curlReadFromStdString::s_read);
        curl_easy_setopt(handle, CURLOPT_READDATA, &reader);
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    int code = CurlPerformRequest(handle, out);
    // Neither the field text nor the reader outlives this call.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(handle, CURLOPT_READDATA, nullptr);
    return code;
}

// The log receives logUrl and the transfer url, so a caller can keep parts of the address out of
// the log.
int CURLProxy::HttpGetRequest(const std::string& logUrl, const std::string& url, CURL* handle,
                              std::string& out) {
    QZ_LOG("Sync", QZUtil::kLogLevel_Info, "HttpGetRequest(%s)", logUrl.c_str());
    return bodilessRequest(url, CURLOPT_HTTPGET, handle, out);
}

int CURLProxy::HttpHeaderRequest(const std::string& logUrl, const std::string& url, CURL* handle,
                                 std::string& out) {
    QZ_LOG("Sync", QZUtil::kLogLevel_Info, "HttpHeaderRequest(%s)", logUrl.c_str());
    return bodilessRequest(url, CURLOPT_NOBODY, handle, out);
}

// Sends a GET or a header-only request, depending on the option in method. Switching on either one
// replaces the method the reused handle had before, a POST included, and CURLOPT_HTTPGET also
// cancels an earlier NOBODY.
int CURLProxy::bodilessRequest(const std::string& url, CURLoption method, CURL* handle,
                               std::string& out) {
    if (!handle) {
        return CURLE_BAD_FUNCTION_ARGUMENT;
    }
    curl_easy_setopt(handle, CURLOPT_USERAGENT, m_userAgent.c_str());
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, method, 1L);
    return CurlPerformRequest(handle, out);
}

// Values are escaped, names are written as they are and must already be fit for an address. The
// pairs a = "1 2" and b = "x&y" give "a=1%202&b=x%26y".
std::string CURLProxy::encodeString(const ProxyParams& params) {
    std::string text;
    for (const auto& pair : params) {
        if (!text.empty()) {
            text += '&';
        }
        text += pair.first + "=";
        char* escaped =
            curl_easy_escape(nullptr, pair.second.c_str(), static_cast<int>(pair.second.size()));
        if (escaped) {
            text += escaped;
            curl_free(escaped);
        } else {
            text += pair.second;
        }
    }
    return text;
}

// The '?' is added whenever there are parameters, so url must not bring a query of its own.
std::string CURLProxy::queryString(const std::string& url, const ProxyParams& params) {
    return params.empty() ? url : url + "?" + encodeString(params);
}

// Judges the transfer alone: failing to find or reach the host becomes a connection error, other
// failures a general one. HTTP statuses are turned into results by parseDownloadHeader.
ReturnCode CURLProxy::cURLcodeToReturnCode(int code) {
    QZReturnCode base = kReturnCode_GenericErrorException;
    if (code == CURLE_OK) {
        base = kReturnCode_OK;
    } else if (code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_COULDNT_RESOLVE_HOST ||
               code == CURLE_COULDNT_CONNECT) {
        base = kReturnCode_ConnectionException;
    }
    ReturnCode result(base, __FILE__, __LINE__);
    if (code != CURLE_OK) {
        result.m_message = curl_easy_strerror(static_cast<CURLcode>(code));
    }
    return result;
}

// libcurl calls this through parseHeaderfunc for one line at a time, and for the lines of each
// reply in a redirect chain. What later lines mean depends on the httpStatus that the latest
// status line left in the operation.
void CURLProxy::parseDownloadHeader(const char* line, size_t size, size_t count,
                                    ProxyOperationInstanceData* operation) {
    if (!line || !operation) {
        return;
    }
    // libcurl does not end the line with a zero byte, so the length has to come from size * count.
    std::string text(line, size * count);
    QZ_LOG("Sync", QZUtil::kLogLevel_Hex, "HTTP Header: %s", loggableHeader(text).c_str());
    std::string value;
    Asset* asset = operation->asset;
    // A status line of either protocol version; only at the start of the line, so no header
    // value can pose as a status.
    if (text.compare(0, 9, "HTTP/1.1 ") == 0 || text.compare(0, 9, "HTTP/1.0 ") == 0) {
        unsigned int status = 0;
        if (std::sscanf(text.c_str() + 9, "%u", &status) == 1) {
            operation->httpStatus = status;
            // A new status line starts a new reply, so what was noted about the body of the one
            // before, such as a redirect's page, no longer counts.
            operation->sawContentRange = false;
            operation->bodyStarted = false;
            operation->bodyBytes = 0;
            if (asset) {
                asset->setHttpStatus(status);
            }
            if (status >= 200 && status <= 299) {
                operation->result = ReturnCode(kReturnCode_OK, std::string(), -1);
                QZ_LOG("Sync", QZUtil::kLogLevel_Info, "HTTP Header: %s",
                       loggableHeader(text).c_str());
            } else if (status >= 300) {
                // A status below 200, such as 100, reaches neither branch and leaves the result as
                // it was until the final status arrives. 404 is above 399 and not above 499, so it
                // takes the 4xx code.
                QZReturnCode base = status <= 399   ? kReturnCode_HTTP3xxClientErrorException
                                    : status <= 499 ? kReturnCode_HTTP4xxClientErrorException
                                    : status <= 599 ? kReturnCode_HTTP5xxServerErrorException
                                                    : kReturnCode_HTTP6xxServerErrorException;
                operation->result = ReturnCode(base, __FILE__, __LINE__);
                operation->result.m_message = QZUtil::format("HTTP status %u", status);
            }
        }
        return;
    }
    // The sizes of a redirect's own page say nothing about the resource.
    bool redirect = operation->httpStatus >= 300 && operation->httpStatus <= 399;
    if (asset && headerValue(text, "Content-Length", value)) {
        uint64_t length = 0;
        if (!redirect && readLength(value, length)) {
            if (length > UINT32_MAX) {
                refuseLength(*operation, length);
            } else if (length > asset->getTotalSize()) {
                // The total only grows here: the reply to a range request states the length of its
                // part, and 100 must not replace a known total of 1000.
                asset->setTotalSize(static_cast<uint32_t>(length));
            }
        }
    } else if (headerValue(text, "Content-Type", value)) {
        operation->callback->Header(kHeaderType_ContentType, value);
    } else if (asset && headerValue(text, "Content-Disposition", value)) {
        takeServerFileName(*asset, value);
    } else if (asset && headerValue(text, "Content-MD5", value)) {
        asset->setRangeContentMD5(value);
    } else if (asset && !redirect && headerValue(text, "Content-Range", value)) {
        takeContentRange(*operation, value);
    } else if (headerValue(text, "Location", value)) {
        // Each redirect overwrites this, so after a chain it holds the latest target named.
        operation->location = value;
    }
}

// The null handle means the header is just stored and reaches sessions through attachOperation. It
// also makes SetRequestHeader record a bad argument, which the next line replaces by the real
// outcome.
void CURLProxy::EnableChunkEncoding() {
    SetRequestHeader("Transfer-Encoding: chunked", nullptr);
    m_lastCode = m_headers ? CURLE_OK : CURLE_OUT_OF_MEMORY;
}

// The line is added to the existing ones, so setting the same header twice sends it twice. With a
// handle it applies there at once; other sessions receive the list at their next attachOperation.
void CURLProxy::SetRequestHeader(const std::string& line, CURL* handle) {
    std::lock_guard<std::mutex> hold(m_configLock);
    // A new list: a transfer under way may be reading the one it replaces.
    curl_slist* replaced = nullptr;
    for (curl_slist* entry = m_headers; entry; entry = entry->next) {
        replaced = curl_slist_append(replaced, entry->data);
    }
    replaced = curl_slist_append(replaced, line.c_str());
    if (m_headers) {
        // Kept until the destructor, because handles may still point to it.
        m_oldHeaders.push_back(m_headers);
    }
    m_headers = replaced;
    m_lastCode = handle ? curl_easy_setopt(handle, CURLOPT_HTTPHEADER, m_headers)
                        : CURLE_BAD_FUNCTION_ARGUMENT;
}

// Takes effect on a session at its next attachOperation; m_lastCode only tells whether the first
// session exists. The three setters below work the same way.
void CURLProxy::EnableGzip() {
    std::lock_guard<std::mutex> hold(m_configLock);
    m_acceptEncoding = "gzip";
    m_lastCode = m_curl ? CURLE_OK : CURLE_BAD_FUNCTION_ARGUMENT;
}

void CURLProxy::DisableHTTPClientRedirect() {
    std::lock_guard<std::mutex> hold(m_configLock);
    m_followRedirects = false;
    m_lastCode = m_curl ? CURLE_OK : CURLE_BAD_FUNCTION_ARGUMENT;
}

void CURLProxy::SetHTTPClientPort(long port) {
    std::lock_guard<std::mutex> hold(m_configLock);
    m_port = port;
    m_lastCode = m_curl ? CURLE_OK : CURLE_BAD_FUNCTION_ARGUMENT;
}

void CURLProxy::SetHTTPClientConcurrency(long count) {
    std::lock_guard<std::mutex> hold(m_configLock);
    m_maxConnects = count;
    m_lastCode = m_curl ? CURLE_OK : CURLE_BAD_FUNCTION_ARGUMENT;
}

}  // namespace QZClient
