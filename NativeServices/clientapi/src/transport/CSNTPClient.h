// One SNTP exchange with an NTP server (client mode, version 3): the server's timestamps, the
// local clock's offset from the server and the round-trip delay.
#pragma once

#include <string>

#include "NtpServerResponse.h"

class CSNTPClient {
  public:
    CSNTPClient() = default;

    // True with every field of the response filled; after false the response is not to be used.
    bool GetServerTime(const std::string& host, NtpServerResponse& response, int port);

    static const int kRequestSize = 48;
    static const int kReplyBufferSize = 68;

  private:
    // How long an exchange waits for the reply, in milliseconds.
    unsigned int m_timeout = 5000;
};
