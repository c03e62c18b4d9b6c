// Addresses and limits of the cloud service that the transport and the client read. One
// process-wide set, read as a copy by every request, so a change takes effect with the next
// request and never part-way through one. Defaults name hosts under ".invalid": a program or a
// test that talks to a service sets its addresses first.
#pragma once

#include <cstddef>
#include <string>

namespace QZClient {

class ServiceSettings {
  public:
    struct Values {
        // Value of the Referer header: the service's reader web host.
        std::string referer = "https://reader.qzcloud.invalid/";
        // Scheme, host and port of the analytics endpoint; the path is fixed by the client.
        std::string analyticsBaseUrl = "https://analytics.qzcloud.invalid";
        // Certificate authorities that TLS peers are checked against; empty: the system bundle.
        std::string caFile;
        long connectTimeoutSeconds = 30;
        // Whole transfer; 0 means no limit.
        long transferTimeoutSeconds = 300;
        // A transfer slower than lowSpeedLimitBytes per second for lowSpeedTimeSeconds ends.
        long lowSpeedLimitBytes = 10;
        long lowSpeedTimeSeconds = 60;
        // Largest reply body held in memory; a longer one fails the request.
        std::size_t replyCapBytes = 64u << 20;
        // Largest part of an HTTP error page that is kept; the rest is dropped.
        std::size_t errorPageCapBytes = 64u << 10;
    };

    // A copy of the current values.
    static Values Get();
    static void Set(const Values& values);
    // Back to the defaults above.
    static void Reset();
};

}  // namespace QZClient
