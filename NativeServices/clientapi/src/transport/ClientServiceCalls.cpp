// The client's own small service calls: the service's time and short links, the log upload
// and the product data page.
#include <curl/curl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "Client.h"
#include "Logger.h"
#include "ServiceSettings.h"
#include "accounts/Account.pb.h"
#include "community/QZTinyUrl.pb.h"

namespace QZClient {

// Time and text are both written at the end, so after a failure they still hold the caller's
// values.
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
    // SendToCloud succeeds with an empty payload when the reply is empty, so success alone does
    // not mean that there is a time to read.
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
    // Refused before any request is built, so an empty link costs no network call.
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
    // As in GetUTCTime, a successful call can still bring nothing back; the caller's tinyUrl is
    // then left alone.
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

namespace QZClient {

const char* const Client::ProductInfoResponseXML = "ProductInfoResponse.xml";

namespace {

// Both paths begin with a slash and are joined to their configured base URLs as they stand.
const char* const kUploadPath = "/qzcloud/RESTUpload";
const char* const kPortalPath = "/communityportal/ServiceRequest.aspx";

std::string hostOf(const std::string& url) {
    std::string::size_type start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    std::string::size_type end = url.find_first_of(":/?#", start);
    return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string percentEncoded(const std::string& text) {
    char* escaped = curl_easy_escape(nullptr, text.c_str(), static_cast<int>(text.size()));
    // The escape returns null on failure, which becomes an empty text. The buffer belongs to curl
    // and has to go back through curl_free, which accepts null. "97&x=1" comes out as
    // "97%26x%3D1".
    std::string out = escaped ? escaped : "";
    curl_free(escaped);
    return out;
}

// Writes the bytes to a new file in the current directory and renames it over the name: the
// name holds either the old file or all of the new one.
bool replaceFile(const char* name, const std::string& bytes) {
    // The template must end in six X, which mkstemp overwrites in place, so afterwards this string
    // is the real name of the file. It lies beside the target because a rename cannot cross file
    // systems.
    std::string temporary = std::string(name) + ".XXXXXX";
    int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        return false;
    }
    FILE* file = ::fdopen(fd, "w");
    // Until fdopen succeeds the descriptor is still ours to close; afterwards fclose closes it
    // together with the stream.
    if (!file) {
        ::close(fd);
        ::unlink(temporary.c_str());
        return false;
    }
    bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // Buffered bytes may reach the disk only here, so a full disk can show up at the close and not
    // at the write. It is a statement of its own so that the stream is closed even after a short
    // write.
    bool closed = std::fclose(file) == 0;
    // The rename is tried only when write and close both succeeded; after any of the three
    // failures the temporary file is removed and the old file stays.
    if (!written || !closed || std::rename(temporary.c_str(), name) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace

// Makes two posts to the same URL: the first announces one log with the device's identifier and
// token and an empty body, the second carries the text as its body. The text is sent only if the
// first post succeeded.
ReturnCode Client::LogToCloud(const std::string& text) {
    ReturnCode result(kReturnCode_OK, std::string(), -1);
    Account account;
    AccountInfo info;
    result = account.GetLocalUserInfo(info);
    // A failure here is only logged, and the upload goes on with whatever values the info holds.
    if (result.failed()) {
        QZ_LOG("Client", QZUtil::kLogLevel_Warn, "can't get localuserinfo, continuing");
    }
    std::string deviceId = info.getValue(AccountInfoParams::deviceId);
    std::string deviceToken = info.getValue(AccountInfoParams::deviceAuthToken);
    std::string buildInfo = info.getValue(AccountInfoParams::appVersion);
    ProxyParams fields = {{"HDR_DEVICE_ID", deviceId},
                          {"HDR_DEVICE_TOKEN", deviceToken},
                          {"HDR_TYPE", "LOG"},
                          {"HDR_BUILD_INFO", buildInfo},
                          {"COUNT", "1"}};
    Proxy* proxy = ProxyFactory::GetInstance()->getDefaultProxy();
    if (!proxy) {
        return ReturnCode(kReturnCode_NotRegisteredException, __FILE__, __LINE__);
    }
    std::string url = ServiceSettings::Get().logUploadBaseUrl + kUploadPath;
    // The check is needed only when the first post has a token to carry; if it fails, neither post
    // is made.
    if (!deviceToken.empty()) {
        ReturnCode secure = CheckTokenUrl(url, "the log upload");
        if (secure.failed()) {
            return secure;
        }
    }
    std::stringstream response;
    result = proxy->post(url, std::string(), fields, response, CallbackBase(), std::string());
    if (result.failed()) {
        QZ_LOG("Client", QZUtil::kLogLevel_Error, "knock failed");
        return result;
    }
    // The fields are replaced, not extended, so the device token does not travel with the text.
    fields = {{"HDR_DEVICE_ID", deviceId}, {"HDR_BUILD_INFO", buildInfo}, {"TOKEN", ""}};
    return proxy->post(url, std::string(), fields, response, CallbackBase(), text);
}

ReturnCode Client::DownloadProductInfo(const std::string& ean) {
    // A wait of zero only polls. Just the timeout answer means that the event is not set; a
    // missing event, a set one or a failed wait all refuse the download.
    if (!QZInternal::g_networkStopEvent ||
        WaitForSingleObject(QZInternal::g_networkStopEvent, 0) != kWaitTimeout) {
        QZ_LOG("Sync", QZUtil::kLogLevel_Info,
               "download not started due to NetworkStopEvent being set");
        ReturnCode stopped(kReturnCode_DownloadCanceled, __FILE__, __LINE__);
        stopped.m_info = "NetworkStopEvent was set";
        return stopped;
    }
    // The encoded EAN is an argument of the format and not part of it, so the percent signs that
    // the encoding adds are copied as they are.
    std::string portal = ServiceSettings::Get().portalBaseUrl;
    // The EAN comes from the caller: encoded, it can add no query field of its own.
    std::string url = portal + kPortalPath +
                      QZUtil::format(
                          "?page=Product&uiAction=GetProductData&pt=BK&ean=%s&qzOutput=2"
                          "&schema=1",
                          percentEncoded(ean).c_str());
    Proxy* proxy = ProxyFactory::GetInstance()->getDefaultProxy();
    if (!proxy) {
        ReturnCode none(kReturnCode_NotRegisteredException, __FILE__, __LINE__);
        none.m_info = "can't get proxy";
        none.Log("Sync", QZUtil::kLogLevel_Error);
        return none;
    }
    std::stringstream response;
    // The reply is gathered in memory first, so a transfer that fails leaves an earlier file
    // untouched.
    ReturnCode result =
        proxy->post(url, hostOf(portal), ProxyParams(), response, CallbackBase(), std::string());
    if (result.failed()) {
        QZ_LOG("Sync", QZUtil::kLogLevel_Error, "can't contact server, err: %s",
               result.GetDescriptiveError().c_str());
        return result;
    }
    // The name is relative, so the file lands in the directory that is current at the time of the
    // call, and it replaces the result of an earlier download.
    if (!replaceFile(ProductInfoResponseXML, response.str())) {
        ReturnCode unwritten(kReturnCode_GenericStdCError, __FILE__, __LINE__);
        unwritten.m_info =
            QZUtil::format("can't write to response-xml file [%s]", ProductInfoResponseXML);
        unwritten.Log("Sync", QZUtil::kLogLevel_Error);
        return unwritten;
    }
    return ReturnCode(kReturnCode_OK, __FILE__, __LINE__);
}

}  // namespace QZClient
