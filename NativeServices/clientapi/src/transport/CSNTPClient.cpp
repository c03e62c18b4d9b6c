/*
 * Performs one NTP request and reply over UDP and works out how far the local clock is from the
 * server's. The request carries the local send time, the reply brings back three timestamps, and
 * the arrival time is taken locally; these four give delay and offset. The response is filled
 * along the way, so a failed exchange can leave it partly written.
 */
#include "CSNTPClient.h"

#include <cstring>

#include "CNtpSocket.h"
#include "Logger.h"

namespace {

// Copies the eight bytes out with memcpy, since a byte buffer needn't be aligned for 32-bit reads;
// the CNtpTime constructor then converts the byte order.
CNtpTime timestampAt(const unsigned char* buffer, int offset) {
    CNtpTimePacket packet;
    std::memcpy(&packet, buffer + offset, sizeof packet);
    return CNtpTime(packet);
}

}  // namespace

bool CSNTPClient::GetServerTime(const std::string& host, NtpServerResponse& response, int port) {
    if (host.empty()) {
        QZ_LOG("Time", QZUtil::kLogLevel_Error,
               "[CSNTPClient::GetServerTime]  ERROR: empty ntpserver hostname!");
        return false;
    }
    CNtpSocket socket;
    if (!socket.Create()) {
        QZ_LOG("Time", QZUtil::kLogLevel_Error,
               "[CSNTPClient::GetServerTime]  ERROR: can't create socket!");
        return false;
    }
    if (!socket.Connect(host, port)) {
        QZ_LOG(
            "Time", QZUtil::kLogLevel_Error,
            "[CSNTPClient::GetServerTime]  ERROR: can't connect to the NTP server %s on port %d!",
            host.c_str(), port);
        socket.Close();
        return false;
    }

    unsigned char request[kRequestSize] = {};
    request[0] = 0x1B;  // leap indicator 0, version 3, mode 3 (client)
    CNtpTime sent = CNtpTime::GetCurrentTime();
    CNtpTimePacket stamp = sent;
    // Bytes 40 to 47 are the transmit timestamp. An NTP server returns it as the originate
    // timestamp, read below at offset 24.
    std::memcpy(request + 40, &stamp, sizeof stamp);
    response.m_requestTransmitTime = sent;
    if (!socket.Send(reinterpret_cast<const char*>(request), kRequestSize)) {
        socket.Close();
        return false;
    }

    bool readable = false;
    if (!socket.IsReadible(readable, m_timeout) || !readable) {
        socket.Close();
        return false;
    }
    // Taken as soon as the wait ends and before the reply is read and decoded, so that this work
    // doesn't count as network delay.
    response.m_destinationTime = CNtpTime::GetCurrentTime();

    unsigned char reply[kReplyBufferSize] = {};
    if (socket.Receive(reinterpret_cast<char*>(reply), kReplyBufferSize) <= 0) {
        QZ_LOG("Time", QZUtil::kLogLevel_Error,
               "[CSNTPClient::GetServerTime]  ERROR: unable to read reply from the NTP server!");
        socket.Close();
        return false;
    }

    // The first byte packs leap indicator, version and mode as 2, 3 and 3 bits: 0x1C gives leap
    // indicator 0 and mode 4.
    response.m_leapIndicator = reply[0] >> 6;
    response.m_mode = reply[0] & 0x07;
    response.m_stratum = reply[1];
    response.m_originateTime = timestampAt(reply, 24);
    response.m_receiveTime = timestampAt(reply, 32);
    response.m_transmitTime = timestampAt(reply, 40);

    const CNtpTime& t1 = response.m_originateTime;
    const CNtpTime& t2 = response.m_receiveTime;
    const CNtpTime& t3 = response.m_transmitTime;
    const CNtpTime& t4 = response.m_destinationTime;
    // With t1 = 100.0, t2 = 110.1, t3 = 110.2 and t4 = 100.3, the delay is 0.3 - 0.1 = 0.2 and the
    // offset (10.1 + 9.9) / 2 = 10. A positive offset means the server's clock is ahead. The
    // offset is exact only when both directions take equally long.
    response.m_roundTripDelay = (t4 - t1) - (t3 - t2);
    response.m_localClockOffset = ((t2 - t1) + (t3 - t4)) / 2;

    socket.Close();
    return true;
}
