// Sign-out: local, keeping the device registration; and the account's detachment from this
// device at the service.
#include "Account.h"
#include "AccountCall.h"
#include "LocalUserRecord.h"
#include "Logger.h"
#include "accounts/Account.pb.h"

namespace QZClient {

namespace {

namespace P = AccountInfoParams;

}  // namespace

// Empties the user's texts in one write and asks nothing of the service. The device's token and
// its other texts are not in the list, so IsDeviceRegistered keeps its answer and the next sign-in
// needs no new device registration.
ReturnCode Account::SignOut() {
    const std::string empty;
    // cloudCustId stays: the next sign-in or account creation replaces it.
    return LocalUserRecord::Write({{&P::accountAuthToken, empty},
                                   {&P::adobeEmail, empty},
                                   {&P::adobeLinkId, empty},
                                   {&P::cloudAccountId, empty},
                                   {&P::countryCode, empty},
                                   {&P::email, empty},
                                   {&P::firstName, empty},
                                   {&P::lastName, empty},
                                   {&P::password, empty},
                                   {&P::schoolCode, empty},
                                   {&P::schoolName, empty},
                                   {&P::stateCode, empty}},
                                  __func__);
}

// Detaches the account at the service only. The local record is read but not changed here, so the
// user still counts as signed in on this device until something such as SignOut empties the token.
ReturnCode Account::Cloud_UnRegisterDeviceAccount() {
    AccountCall call(__func__, "UnRegisterAccountDevice", false);
    AccountInfo info;
    ReturnCode result = GetLocalUserInfo(info);
    if (result.failed()) {
        return call.Fail(result, "can't get localuserinfo");
    }
    // Both tokens are tested before returning, so the log shows whether one or both are missing.
    bool noAccount = info.getText(P::accountAuthToken).empty();
    bool noDevice = info.getText(P::deviceAuthToken).empty();
    if (noAccount) {
        call.Log(QZUtil::kLogLevel_Error, "can't find accountAuthToken");
    }
    if (noDevice) {
        call.Log(QZUtil::kLogLevel_Error, "can't find deviceAuthToken");
    }
    if (noAccount || noDevice) {
        ReturnCode missing = QZ_RC(kReturnCode_NotFoundException);
        missing.m_info = "getting cached data for RegisterDeviceAccount";
        return missing;
    }
    // The envelope's credentials say which account and device are meant.
    account::UnRegisterAccountDeviceRequestV1 request;
    call.LogMessage(QZUtil::kLogLevel_Debug,
                    "sending UnRegisterAccountDevice request to server, "
                    "UnRegisterAccountDeviceRequestV1:\n%s",
                    request);
    // Send and Read are used separately instead of Exchange, because a reply that cannot be read
    // is acceptable for this call and must not become an error.
    result = call.Send(request, "problems sending UnRegisterAccountDevice to the server");
    if (result.failed()) {
        return result;
    }
    account::UnRegisterAccountDeviceResponseV1 reply;
    if (!call.Read(reply)) {
        call.Log(QZUtil::kLogLevel_Debug,
                 "UnRegisterAccountDeviceResponseV1 empty, but that's expected");
    }
    call.LogMessage(QZUtil::kLogLevel_Debug, "received UnRegisterAccountDeviceResponseV1:\n%s",
                    reply);
    // This is still the result of Send; whether the reply could be read does not affect it.
    return result;
}

}  // namespace QZClient
