// The result of one SNTP exchange.
#pragma once

#include "CNtpTime.h"

struct NtpServerResponse {
    int m_leapIndicator = 0;
    int m_stratum = 0;
    // The request's transmit time as the server echoes it (T1).
    CNtpTime m_originateTime;
    // When the server received the request (T2) and sent the reply (T3).
    CNtpTime m_receiveTime;
    CNtpTime m_transmitTime;
    // The local clock when the reply became readable (T4).
    CNtpTime m_destinationTime;
    double m_roundTripDelay = 0;
    // Seconds to add to the local clock to obtain the server's time.
    double m_localClockOffset = 0;
    // The transmit time this client put into its request; a genuine reply echoes it as T1.
    CNtpTime m_requestTransmitTime;
    // Byte 0's low three bits: 4 for a server, 5 for a broadcast.
    int m_mode = 0;
};
