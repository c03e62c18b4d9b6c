// The client's own small service calls: the service's time and short links.
#include "Client.h"
#include "Logger.h"
#include "accounts/Account.pb.h"
#include "community/QZTinyUrl.pb.h"

namespace QZClient {

ReturnCode Client::GetUTCTime(unsigned long long& time, std::string& text) {
    account::GetUTCTimeRequestV1 request;
    QZ_LOG("Sync", QZUtil::kLogLevel_Debug,
           "sending GetUTCTime request to server, GetUTCTimeRequestV1:\n%s",
           request.DebugString().c_str());
    std::string reply;
    ReturnCode result = SendToCloud("GetUTCTime", 1, request.SerializePartialAsString(), reply,
                                    false, false, CallbackBase());
    if (result.failed()) {
        QZ_LOG("Sync", QZUtil::kLogLevel_Error, "Failed to send GetUTCTime to the server.");
        return result;
    }
    if (reply.empty()) {
        QZ_LOG("Sync", QZUtil::kLogLevel_Error, "Didn't receive anything from the server!");
        return ReturnCode(kReturnCode_NotFoundException, __FILE__, __LINE__);
    }
    account::GetUTCTimeResponseV1 answer;
    answer.ParsePartialFromString(reply);
    QZ_LOG("Sync", QZUtil::kLogLevel_Debug, "received GetUTCTimeResponseV1:\n%s",
           answer.DebugString().c_str());
    time = static_cast<unsigned long long>(answer.lngutctime());
    text = answer.strutctime();
    return result;
}

ReturnCode Client::CreateQZTinyURL(const std::string& link, std::string& tinyUrl) {
    if (link.empty()) {
        QZ_LOG("Sync", QZUtil::kLogLevel_Error, "URL not specified.");
        return ReturnCode(kReturnCode_IllegalArgumentException, std::string(), -1);
    }
    community::CreateQZTinyUrlRequestV1 request;
    request.set_link(link);
    QZ_LOG("Sync", QZUtil::kLogLevel_Debug,
           "sending CreateQZTinyUrl request to server, CreateQZTinyUrlRequestV1:\n%s",
           request.DebugString().c_str());
    std::string reply;
    ReturnCode result = SendToCloud("CreateQZTinyUrl", 1, request.SerializePartialAsString(), reply,
                                    false, false, CallbackBase());
    if (result.failed()) {
        QZ_LOG("Sync", QZUtil::kLogLevel_Error, "Failed to send CreateQZTinyUrl to the server.");
        return result;
    }
    if (reply.empty()) {
        QZ_LOG("Sync", QZUtil::kLogLevel_Error,
               "Failed to recieve a response from CreateQZTinyUrl");
        return ReturnCode(kReturnCode_NotFoundException, std::string(), -1);
    }
    community::CreateQZTinyUrlResponseV1 answer;
    answer.ParsePartialFromString(reply);
    QZ_LOG("Sync", QZUtil::kLogLevel_Debug, "received CreateQZTinyUrlResponseV1:\n%s",
           answer.DebugString().c_str());
    tinyUrl = answer.tinyurl();
    return result;
}

}  // namespace QZClient
