// Downloading a product's file: the service turns the library entry's delivery id into download
// addresses, the default transport fetches the first in ranged pieces with the local user's
// tokens, and the library entry names the file.
#include <sstream>

#include "AccountInfo.h"
#include "Client.h"
#include "CloudRequest.h"
#include "File.h"
#include "Librarian.h"
#include "LocalUserRecord.h"
#include "Logger.h"
#include "Product.h"
#include "ProxyFactory.h"
#include "accounts/Purchase.pb.h"

namespace QZClient {

using QZInternal::Librarian;

namespace {

const char* const kDefaultExtension = ".epub";

// The extension of the address's last path segment (query and fragment cut off), kept only when
// it is plain letters and digits, so that no text of the service puts a separator or an odd
// byte into the file name.
std::string extensionOf(const std::string& url) {
    std::string path = url.substr(0, url.find_first_of("?#"));
    size_t scheme = path.find("://");
    size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) {
        return kDefaultExtension;  // no path at all
    }
    std::string name = path.substr(path.rfind('/') + 1);
    size_t dot = name.rfind('.');
    if (dot == std::string::npos) {
        return kDefaultExtension;
    }
    std::string extension = name.substr(dot);
    if (extension.size() < 2 || extension.size() > 11) {
        return kDefaultExtension;
    }
    for (size_t i = 1; i < extension.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(extension[i]);
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!plain) {
            return kDefaultExtension;
        }
    }
    return extension;
}

bool headerSafe(const std::string& value) {
    return value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

// A result made here, with its information text.
ReturnCode made(QZReturnCode code, const char* info, int line) {
    ReturnCode rc(code, __FILE__, line);
    rc.m_info = info;
    return rc;
}

}  // namespace

ReturnCode Product::Download(ProductDownloadInfo& info, const CallbackBase& callback) {
    // Hands its final value to the callback on every path, after the copy that is returned.
    ReturnCodeAutoCallback result(std::string(), callback);
    auto refuse = [&result](const ReturnCode& rc) -> ReturnCode {
        result = rc;
        result.Log("Client", QZUtil::kLogLevel_Error);
        return result;
    };

    if (!Client::GetClient().IsNetworkActive()) {
        QZUtil::Logger::log("Client", QZUtil::kLogLevel_Info, __FILE__, __LINE__, "Download",
                            "download not started due to NetworkStopEvent being set");
        result = made(kReturnCode_DownloadCanceled, "NetworkStopEvent was set", __LINE__);
        return result;
    }
    Proxy* proxy = ProxyFactory::GetInstance()->getDefaultProxy();
    if (!proxy) {
        return refuse(made(kReturnCode_NotRegisteredException, "No proxy set", __LINE__));
    }
    // The final name is the suggested name with an extension: without one it would be the
    // extension alone, in the working folder.
    if (info.asset.getSuggestedFileName().empty()) {
        return refuse(made(kReturnCode_IllegalArgumentException,
                           "Missing partialFileName and/or suggestedFileName", __LINE__));
    }

    Librarian::LibrarianAutoLockAndTransaction guard(false, false);
    Librarian& lib = guard;
    std::string deviceName;
    ReturnCode read = lib.getKVP(AccountInfoParams::deviceName, deviceName);
    if (read.failed()) {
        read.m_info = "Failed getting device name";
        return refuse(read);
    }

    std::string deliveryId = item()[LibraryItemParams::deliveryId].getString();
    uint64_t deliveryNumber = item()[LibraryItemParams::deliveryId].getUInt64();
    account::UrlsAndLicenseRequestV1 request;
    request.set_deliveryid(static_cast<int64_t>(deliveryNumber));
    CloudRequest call("Client", "Download", "GetUrlsAndLicense", 1);
    call.LogMessage(QZUtil::kLogLevel_Debug,
                    "sending GetUrlsAndLicense request to server, UrlsAndLicenseRequestV1:\n%s",
                    request);
    ReturnCode sent = call.Send(request, "problems sending GetUrlsAndLicense to the server");
    if (sent.failed()) {
        sent.m_info = "Failed calling GetUrlsAndLicense API.\n" + sent.m_info +
                      "\nUrlsAndLicenseRequestV1: \n " + request.DebugString();
        return refuse(sent);
    }
    account::UrlsAndLicenseResponseV1 reply;
    call.Read(reply);  // malformed bytes leave it empty: no address
    call.LogMessage(QZUtil::kLogLevel_Debug, "received UrlsAndLicenseResponseV1:\n%s", reply);
    if (reply.downloadurls_size() == 0) {
        return refuse(made(kReturnCode_NotFoundException, "No download URLs returned. ", __LINE__));
    }
    const std::string url = reply.downloadurls(0).url();
    info.environment = reply.environment();
    info.deliveryId = deliveryId;
    const std::string extension = extensionOf(url);

    std::string deviceToken;
    read = LocalUserRecord::ReadSecret(AccountInfoParams::deviceAuthToken, deviceToken);
    if (read.failed()) {
        read.m_info = "Failed getting device token. " + read.m_info;
        return refuse(read);
    }
    std::string accountToken;
    read = LocalUserRecord::ReadSecret(AccountInfoParams::accountAuthToken, accountToken);
    if (read.failed()) {
        read.m_info = "Failed getting account token. " + read.m_info;
        return refuse(read);
    }
    // The tokens go in the request's headers: never where anyone on the way can read them.
    ReturnCode secure = CheckTokenUrl(url, "the content download");
    if (secure.failed()) {
        return refuse(secure);
    }

    const ProxyParams headers = {
        {"QZ-Account-Token", accountToken}, {"QZ-Category", "purchase"},
        {"QZ-Device-Token", deviceToken},   {"QZ-Environment", info.environment},
        {"QZ-Item-ID", deliveryId},
    };
    for (const auto& header : headers) {
        if (!headerSafe(header.second)) {
            ReturnCode refused(kReturnCode_IllegalArgumentException, __FILE__, __LINE__);
            refused.m_info =
                "The value of header " + header.first + " holds a line break or a NUL byte";
            return refuse(refused);
        }
    }

    std::stringstream unread;
    ReturnCode transfer = proxy->chunkedDownload(url, ProxyParams(), callback, &info.asset, unread,
                                                 0, 0, headers, nullptr, nullptr);
    if (transfer.failed()) {
        transfer.m_info = "Failed downloading content";
        return refuse(transfer);
    }
    result = transfer;

    const std::string finalName = info.asset.getSuggestedFileName() + extension;
    const std::string saved = info.asset.getSavedFileName();
    if (!QZUtil::File::moveFile(saved.c_str(), finalName.c_str())) {
        // The file stays under the name the transport gave it, and the library entry keeps
        // naming the file it named before.
        return refuse(
            made(kReturnCode_GenericErrorException, "Failed moving downloaded file", __LINE__));
    }
    if (saved != finalName) {
        QZUtil::File::deleteFile(saved.c_str());
    }
    info.asset.setSavedFileName(finalName);
    (*this)[ProductParams::assetPath] = finalName;
    return result;
}

}  // namespace QZClient
