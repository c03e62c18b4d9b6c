// One transfer from the update site: https only (redirects too), on a fresh session of the
// libcurl transport, which brings every rule of the transport (HTTP/1.1, verified TLS, the
// configured authorities, the environment's proxies). The body goes to a sink block by block.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "CURLProxy.h"

namespace Farrow {

struct FetchResult {
    bool ok = false;
    long httpStatus = 0;      // of the last response; 0 when none arrived
    std::string description;  // why it failed
    int code = 0;             // the HTTP status of a refused request, else libcurl's code
};

// Answers "" to go on, or the reason to stop. `expectedLength` is -1 when the response states
// no length.
using FetchSink =
    std::function<std::string(const char* bytes, size_t length, std::int64_t expectedLength)>;

struct FetchOptions {
    // The transfer ends when no byte arrives for this long (and when connecting takes longer).
    long idleSeconds = 60;
    // Whole transfer; 0: no limit.
    long totalSeconds = 0;
    // Read on the transfer's thread: true stops it.
    const std::atomic<bool>* cancel = nullptr;
};

bool IsHttpsUrl(const std::string& url);

FetchResult HttpsFetch(QZClient::CURLProxy& proxy, const std::string& url,
                       const FetchOptions& options, const FetchSink& sink);

// The whole body in memory, refused beyond `cap` bytes.
FetchResult HttpsFetchText(QZClient::CURLProxy& proxy, const std::string& url,
                           const FetchOptions& options, size_t cap, std::string& body);

}  // namespace Farrow
