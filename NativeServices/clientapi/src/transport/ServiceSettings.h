// Addresses and limits of the cloud service that the transport and the client read. One
// process-wide set, read as a copy by every request, so a change takes effect with the next
// request and never part-way through one. Defaults name hosts under ".invalid": a program or a
// test that talks to a service sets its addresses first.
#pragma once

#include <array>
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
        // Scheme, host and port of the cloud service per service environment (1 to 7); the
        // default environment 0 uses the entry of 6.
        std::array<std::string, 8> serviceBaseUrls = {
            "",
            "https://production.qzcloud.invalid",
            "https://qa.qzcloud.invalid",
            "https://qa2.qzcloud.invalid",
            "https://dev.qzcloud.invalid",
            "http://sandbox1.qzcloud.invalid:8080",
            "http://sandbox2.qzcloud.invalid:8080",
            "http://test.qzcloud.invalid:8080",
        };
        // The NTP server of the time service.
        std::string ntpServer = "time.qzcloud.invalid";
        int ntpPort = 123;
        // Wait before each further attempt at a piece of a chunked download.
        unsigned int retryDelaySeconds = 5;
        // Scheme, host and port of the log-upload endpoint and of the community portal; their
        // paths are fixed by the client.
        std::string logUploadBaseUrl = "https://upload.qzcloud.invalid";
        std::string portalBaseUrl = "http://portal.qzcloud.invalid";
    };

    // The base URL of a service environment; empty outside 0 to 7.
    static std::string ServiceBaseUrl(int environment);

    // A copy of the current values.
    static Values Get();
    static void Set(const Values& values);
    // Back to the defaults above.
    static void Reset();
};

}  // namespace QZClient
