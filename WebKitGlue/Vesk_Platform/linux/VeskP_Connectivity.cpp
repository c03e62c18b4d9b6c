/*
 * Answers three blocking questions about the network: whether a host has a route, whether a
 * home-page request completes, and how fast a file arrives. The route check reads flags from a
 * replaceable source and may pause and read once more. The other two build a curl handle with
 * newTransfer; one is driven in timed steps through the multi interface, the other runs in a
 * single call while countBytes measures it. s_mutex guards the source and the retry pause, and
 * both are copied out so that no lock is held during slow work.
 */
#include "VeskP_Connectivity.h"

#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "CURLProxy.h"
#include "VeskP_Log.h"
#include "VeskP_Settings.h"

using Clock = std::chrono::steady_clock;
using VeskP_Internal::Guarded;

namespace {

constexpr std::uint32_t kReachable = 2;
constexpr std::uint32_t kConnectionRequired = 4;
constexpr double kSpeedTestSeconds = 3.0;
// These timeouts are long because curl_easy_setopt is variadic and reads a long for numeric
// options; an int would not be converted.
constexpr long kHomePageTimeoutSeconds = 60;
constexpr long kSpeedConnectTimeoutSeconds = 3;

std::mutex s_mutex;
VeskP_Internal::ReachabilityFlagsSource s_source;
double s_retrySeconds = 1.0;

// Calls a copy of the source outside the lock, so a slow lookup does not block the setters, and
// replacing the source does not disturb a call in progress. An empty source means the system's
// lookup.
bool readFlags(const std::string& host, std::uint32_t& flags) {
    VeskP_Internal::ReachabilityFlagsSource source;
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        source = s_source;
    }
    flags = 0;
    return source ? source(host, flags) : VeskP_Internal::SystemReachabilityFlags(host, flags);
}

// The transport's rules for every transfer: HTTP/1.1, no signals, http and https only, at most
// 20 redirects and none from https to http, peers verified, the environment's proxy settings.
CURL* newTransfer(const std::string& url) {
    // libcurl's global setup has to come before the first handle is created.
    QZClient::CurlGlobalInit();
    CURL* curl = curl_easy_init();
    if (!curl) {
        return nullptr;
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Without this libcurl may use signals for timeouts, which is unsuitable in a program with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    QZClient::GuardRedirectHops(curl);  // never from https back to http
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 20L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 requires the certificate to match the host name, in addition to the chain check
    // above.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    return curl;
}

// Drives one transfer until it is done or the deadline passes; true when it finished (its
// result then in `result`).
bool driveUntil(CURLM* multi, Clock::time_point deadline, CURLcode& result) {
    for (;;) {
        int running = 0;
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg == CURLMSG_DONE) {
                result = message->data.result;
                return true;
            }
        }
        Clock::time_point now = Clock::now();
        if (now >= deadline) {
            return false;
        }
        int wait = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
        // Waits for socket activity, at most 50 ms and at least 1 ms: 120 ms left polls for 50, 30
        // ms left for 30, and a fraction of a millisecond, cast to 0, for 1 instead of spinning.
        curl_multi_poll(multi, nullptr, 0, wait < 50 ? (wait < 1 ? 1 : wait) : 50, nullptr);
    }
}

// Running totals that countBytes updates per block. cut marks a transfer ended on purpose, which
// curl itself reports as an error.
struct SpeedTest {
    std::uint64_t bytes = 0;
    Clock::time_point start;
    bool started = false;
    double elapsed = 0;
    std::uint32_t bitRate = 0;
    bool cut = false;
};

size_t countBytes(char*, size_t size, size_t count, void* userdata) {
    auto* test = static_cast<SpeedTest*>(userdata);
    size_t n = size * count;
    Clock::time_point now = Clock::now();
    // The clock starts at the first block, which leaves name lookup and connecting out of the
    // rate. That block has an elapsed time of 0, so a rate appears only from a later one.
    if (!test->started) {
        test->started = true;
        test->start = now;
    }
    test->bytes += n;
    test->elapsed = std::chrono::duration<double>(now - test->start).count();
    if (test->elapsed > 0) {
        double rate = static_cast<double>(test->bytes) * 8.0 / test->elapsed;
        // 1,500,000 bytes in 3 seconds give 4,000,000 bits per second. Larger rates are held at
        // the type's maximum, since converting an out-of-range double is undefined.
        test->bitRate = rate >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(rate);
    }
    if (test->elapsed > kSpeedTestSeconds) {
        test->cut = true;
        return CURL_WRITEFUNC_ERROR;  // enough measured: end the transfer
    }
    return n;
}

}  // namespace

namespace VeskP_Internal {

void SetReachabilityFlagsSource(ReachabilityFlagsSource source) {
    std::lock_guard<std::mutex> lock(s_mutex);
    s_source = std::move(source);
}

void SetReachabilityRetrySeconds(double seconds) {
    std::lock_guard<std::mutex> lock(s_mutex);
    s_retrySeconds = seconds;
}

bool SystemReachabilityFlags(const std::string& host, std::uint32_t& flags) {
    flags = 0;
    struct addrinfo hints = {};
    // The zeroed family admits IPv4 and IPv6 alike. The loop below stops at the first address that
    // has a route.
    hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo* found = nullptr;
    if (host.empty() || ::getaddrinfo(host.c_str(), "80", &hints, &found) != 0) {
        return true;  // read, and not reachable
    }
    for (struct addrinfo* a = found; a && flags == 0; a = a->ai_next) {
        // A UDP connect only asks the kernel for a route; nothing is sent.
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd >= 0) {
            if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
                flags = kReachable;
            }
            ::close(fd);
        }
    }
    ::freeaddrinfo(found);
    return true;
}

}  // namespace VeskP_Internal

bool VeskP_IsConnectedToTheInternet() {
    return Guarded(false, [] {
        std::string host = VeskP_GetSettings().reachabilityHost;
        std::uint32_t flags = 0;
        // The comparison is exact: flags of 6, reachable but with a connection still to be made,
        // do not pass here and lead to the second read.
        if (readFlags(host, flags) && flags == kReachable) {
            return true;
        }
        // Flags of 0 end the check at once. The system source yields only 0 or 2, so the pause
        // below is reached only with a replaced source.
        if (!(flags & kConnectionRequired)) {
            return false;
        }
        double retry;
        {
            std::lock_guard<std::mutex> lock(s_mutex);
            retry = s_retrySeconds;
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(retry));
        return readFlags(host, flags) && flags == kReachable;
    });
}

bool VeskP_CanConnectToQz() {
    return Guarded(false, [] {
        VeskP_Settings settings = VeskP_GetSettings();
        VeskP_NSLog("_isConnected");
        CURL* curl = newTransfer(settings.homePageUrl);
        CURLM* multi = curl ? curl_multi_init() : nullptr;
        if (!multi) {
            if (curl) {
                curl_easy_cleanup(curl);
            }
            VeskP_NSLog("    failed");
            return false;
        }
        // With no body to receive, curl's default of writing it to standard output does not come
        // into play.
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);  // HEAD
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, kHomePageTimeoutSeconds);
        curl_multi_add_handle(multi, curl);
        auto step = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(settings.checkStepSeconds));
        bool done = false;
        bool finished = false;
        // Suppose three steps of 1 s. A request that completes after 0.4 s returns true at 1 s;
        // one that fails after 0.4 s sets done, is not driven again, and returns false at 3 s.
        // finished is tested before the step limit, so completion during the last step still
        // counts.
        for (int waits = 0;; ++waits) {
            if (finished) {
                VeskP_NSLog("    succeeded");
                break;
            }
            if (waits >= settings.checkSteps) {
                VeskP_NSLog("    failed");
                break;
            }
            // A whole step, as the desktop's wait did; a failed request still waits them out.
            Clock::time_point until = Clock::now() + step;
            CURLcode result = CURLE_OK;
            if (!done && driveUntil(multi, until, result)) {
                done = true;
                finished = result == CURLE_OK;
            }
            std::this_thread::sleep_until(until);
        }
        // The easy handle must leave the multi handle before either is cleaned up.
        curl_multi_remove_handle(multi, curl);
        curl_easy_cleanup(curl);
        curl_multi_cleanup(multi);
        return finished;
    });
}

std::uint32_t VeskP_GetDownloadSpeedInKbitsPerSec() {
    return Guarded<std::uint32_t>(0, [] {
        VeskP_Settings settings = VeskP_GetSettings();
        VeskP_NSLog("startDownloadingURL");
        CURL* curl = newTransfer(settings.speedTestUrl);
        if (!curl) {
            VeskP_NSLog("Error Downloading file");
            return std::uint32_t(0);
        }
        SpeedTest test;
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, countBytes);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &test);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kSpeedConnectTimeoutSeconds);
        curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
        // Less than 1 byte per second for 30 seconds ends the transfer. countBytes can stop it
        // only when data arrives, so a silent server needs this limit.
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 30L);
        CURLcode result = curl_easy_perform(curl);
        curl_easy_cleanup(curl);
        // Ending the transfer from countBytes also makes curl return an error, so cut tells a
        // finished measurement from a real failure.
        if (result != CURLE_OK && !test.cut) {
            VeskP_NSLog("Download failed! Error - %s %s", curl_easy_strerror(result),
                        settings.speedTestUrl.c_str());
            return std::uint32_t(0);
        }
        if (!test.cut) {
            VeskP_NSLog("downloadDidFinish");
        }
        return test.bitRate;
    });
}
