// Parameters of the time service: the server, the window size, the outlier limit and the
// three stages of its pace.
#pragma once

#include <cstdint>
#include <string>

namespace QZClient {

struct TimeServiceParams {
    TimeServiceParams();

    std::string ntpServer;  // from the service settings
    uint16_t windowSize = 20;
    uint16_t maxDriftSkips = 2;
    uint32_t stage1PulsePeriod = 600;
    uint32_t stage1MinNtpInterval = 60;
    uint16_t stage2Threshold = 6;
    uint32_t stage2PulsePeriod = 3600;
    uint32_t stage2MinNtpInterval = 600;
    uint16_t stage3Threshold = 13;
    uint32_t stage3PulsePeriod = 28800;
    uint32_t stage3MinNtpInterval = 3600;
};

}  // namespace QZClient
