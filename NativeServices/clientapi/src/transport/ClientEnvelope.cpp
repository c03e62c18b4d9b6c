// The request envelope: every request to the cloud service goes out and comes back here.
#include <cstdint>
#include <limits>
#include <sstream>

#include "Client.h"
#include "Logger.h"
#include "envelope/envelope.pb.h"
#include "notification/notification.pb.h"

namespace QZClient {

namespace {

// Sent in the envelope when there is no local user info or it holds no application version.
const char* const kDefaultDeviceVersion = "1.8.0";
// An expired account token reported for this command is returned as an error instead of being
// renewed, so that a registration does not set off another registration.
const char* const kReauthCommand = "EndpointRegisterAccount";

// The text form of a request for the log: no token and no payload bytes.
std::string loggable(const envelope::EnvelopeRequestV1& request) {
    // The fields are cleared in a copy, because the request itself still has to be sent with its
    // tokens and payload.
    envelope::EnvelopeRequestV1 copy = request;
    copy.clear_payload();
    // The has_ checks matter: a mutable_ call creates a message that is absent, and the log would
    // then show credentials blocks that the request does not have.
    if (copy.has_auth()) {
        if (copy.auth().has_devicecheck()) {
            copy.mutable_auth()->mutable_devicecheck()->clear_token();
        }
        if (copy.auth().has_accountcheck()) {
            copy.mutable_auth()->mutable_accountcheck()->clear_token();
        }
        for (auto& appToken : *copy.mutable_auth()->mutable_apptoken()) {
            appToken.clear_token();
        }
    }
    return copy.DebugString();
}

std::string loggable(const envelope::EnvelopeResponseV1& reply) {
    envelope::EnvelopeResponseV1 copy = reply;
    // Errors and notifications stay in the text, which is what the error logs need.
    copy.clear_payload();
    return copy.DebugString();
}

// The leading decimal digits of a text as a number (0 without any; the largest value on
// overflow).
int64_t leadingNumber(const std::string& text) {
    int64_t value = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') {
            break;
        }
        int digit = ch - '0';
        // Tests before multiplying, since signed overflow is undefined. With 922337203685477580
        // read so far, a next digit 7 still fits and gives exactly the largest value, while 8
        // returns that value early.
        if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) {
            return std::numeric_limits<int64_t>::max();
        }
        // "12ab" goes 1, 12 and stops at the letter; "-5" stops at once and gives 0.
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

// The response is written only when a reply without errors arrives, here or through the resend; on
// failure it keeps what the caller had in it. Quiet leaves out the dumps of request and reply, not
// the error lines.
ReturnCode Client::SendToCloud(const std::string& command, int version, const std::string& payload,
                               std::string& response, bool quiet, bool noReauth,
                               const CallbackBase& callback) {
    envelope::EnvelopeRequestV1 request;
    request.set_command(command);
    request.set_version(version);
    request.set_payload(payload);
    request.set_deviceversion(kDefaultDeviceVersion);

    AccountInfo info;
    Account account;
    std::string appVersion;
    std::string modelId;
    // Not fatal: the request then goes out without credentials and with the default version.
    if (account.GetLocalUserInfo(info).failed()) {
        QZ_LOG("Client", QZUtil::kLogLevel_Warn, "can't get localuserinfo, continuing");
    } else {
        std::string accountId = info.getValue(AccountInfoParams::cloudAccountId);
        std::string accountToken = info.getValue(AccountInfoParams::accountAuthToken);
        std::string deviceId = info.getValue(AccountInfoParams::deviceId);
        std::string deviceToken = info.getValue(AccountInfoParams::deviceAuthToken);
        // An identifier counts only together with its token. Half a pair adds nothing, and since
        // the mutable_ calls below are what create the auth block, has_auth later means that at
        // least one token is on board.
        bool accountComplete = !accountId.empty() && !accountToken.empty();
        bool deviceComplete = !deviceId.empty() && !deviceToken.empty();
        if (accountComplete) {
            envelope::AccountCheckV1* check = request.mutable_auth()->mutable_accountcheck();
            check->set_accountid(leadingNumber(accountId));
            check->set_token(accountToken);
        }
        if (deviceComplete) {
            envelope::DeviceCheckV1* check = request.mutable_auth()->mutable_devicecheck();
            check->set_deviceid(deviceId);
            check->set_token(deviceToken);
        }
        appVersion = info.getValue(AccountInfoParams::appVersion);
        modelId = info.getValue(AccountInfoParams::modelId);
        if (!appVersion.empty()) {
            request.set_deviceversion(appVersion);
        }
    }
    if (!quiet) {
        QZ_LOG("Client", QZUtil::kLogLevel_Debug, "EnvelopeRequestV1:\n%s",
               loggable(request).c_str());
    }

    std::string url = ServiceUrl(m_initParams.serviceEnvironment);
    // Only a request that carries a token has its URL checked, and a failed check returns before
    // anything is posted.
    if (request.has_auth()) {
        ReturnCode secure = CheckTokenUrl(url, "the service request");
        if (secure.failed()) {
            return secure;
        }
    }
    Proxy* proxy = ProxyFactory::GetInstance()->getDefaultProxy();
    if (!proxy) {
        return ReturnCode(kReturnCode_NotRegisteredException, __FILE__, __LINE__);
    }
    // These keep the values as read: with no application version stored, Qz-Swversion is empty
    // although the envelope says 1.8.0.
    ProxyParams params = {
        {"Qz-Swversion", appVersion}, {"Qz-Model", modelId}, {"Qz-Command", command}};
    // The partial form serialises even when required fields are unset; the plain form insists on
    // them.
    std::string body = request.SerializePartialAsString();
    std::stringstream reply;
    ReturnCode posted = proxy->post(url, std::string(), params, reply, callback, body);
    if (posted.failed()) {
        QZ_LOG("Client", QZUtil::kLogLevel_Error, "can't perform http get");
        return posted;
    }

    // An empty reply is let through: the envelope keeps its defaults, the payload comes out empty
    // and the call succeeds. Callers that need an answer must test for that, as GetUTCTime does.
    envelope::EnvelopeResponseV1 envelope;
    std::string replyBytes = reply.str();
    // A captive portal's or proxy's 200 page is no reply of the service.
    if (!replyBytes.empty() && !envelope.ParsePartialFromString(replyBytes)) {
        ReturnCode notEnvelope(kWebserviceError_SERVER_ERROR, __FILE__, __LINE__);
        notEnvelope.m_info = "reply is not an envelope";
        notEnvelope.Log("Client", QZUtil::kLogLevel_Error);
        return notEnvelope;
    }
    if (!quiet) {
        QZ_LOG("Client", QZUtil::kLogLevel_Trace, "EnvelopeResponseV1:\n%s",
               loggable(envelope).c_str());
    }

    // Looked at before the framework error, so a reply with both reports this one. Either kind of
    // error returns before the notifications are handled.
    if (envelope.has_error()) {
        std::string text = loggable(envelope);
        QZ_LOG("Client", QZUtil::kLogLevel_Error, "Qzcloud Error, EnvelopeResponseV1:\n%s",
               text.c_str());
        return ReturnCode::GetReturnCodeFromCloudError(
            &envelope.error(), text, kWebserviceError_SERVER_ERROR, __FILE__, __LINE__);
    }
    if (envelope.has_frameworkerror()) {
        ReturnCode framework = ReturnCode::GetReturnCodeFromCloudError(
            &envelope.frameworkerror(), "sending message to cloud", kWebserviceError_SERVER_ERROR,
            __FILE__, __LINE__);
        // Renewal needs all three: the expired-token code, a caller that allows it, and a command
        // other than the registration itself.
        if (framework == CLOUD_ERROR_ACCOUNT_AUTH_TOKEN_EXPIRED && !noReauth &&
            command != kReauthCommand) {
            QZ_LOG("Client", QZUtil::kLogLevel_Warn,
                   "account auth token expired, attempting to re-auth");
            Account reauth;
            ReturnCode registered = reauth.Cloud_RegisterDeviceAccount();
            if (registered.failed()) {
                QZ_LOG("Client", QZUtil::kLogLevel_Error, "re-auth attempt failed");
                // The code stays that of the registration; the text tells the caller that the
                // renewal failed and not the command's own request.
                registered.m_info = "attempted to re-auth account";
                return registered;
            }
            QZ_LOG("Client", QZUtil::kLogLevel_Succ,
                   "re-auth attempt successful, resending original message");
            // Calls itself so that the credentials are read again, as this request still holds the
            // expired token. The second true is noReauth: if the token is again reported expired,
            // that comes back as an error, so there is at most one resend. The caller's callback
            // is not passed on, so it gets no reports from the second post.
            ReturnCode resent =
                SendToCloud(command, version, payload, response, true, true, CallbackBase());
            if (resent.failed()) {
                QZ_LOG("Client", QZUtil::kLogLevel_Error, "resend of original message failed");
                resent.m_info = "attempted to resend message after re-auth";
            }
            return resent;
        }
        QZ_LOG("Client", QZUtil::kLogLevel_Error,
               "Qzcloud Framework Error, EnvelopeResponseV1:\n%s", loggable(envelope).c_str());
        // A framework error whose code maps to success must still fail, or the caller would take
        // the untouched response for an answer.
        if (!framework.failed()) {
            framework = ReturnCode(kWebserviceError_SERVER_ERROR, __FILE__, __LINE__);
        }
        return framework;
    }
    if (envelope.has_notifications()) {
        handleNotifications(envelope.notifications());
    }
    // Reached only without errors. The result handed back is that of the post, which has succeeded
    // by now.
    response = envelope.payload();
    return posted;
}

namespace {

// What a notification's category does: its log line and the categories it marks pending.
struct NotificationAction {
    notification::NotificationCategory category;
    QZUtil::LogLevel level;
    const char* text;
    // Zero means that the notification is only logged.
    unsigned int pending;
};

// The first row that matches a category is the only one used, so a second row for the same
// category would have no effect. A category without a row is passed over silently.
const NotificationAction kNotificationActions[] = {
    {notification::SW, QZUtil::kLogLevel_Hex, "ignoring unused SW notification", 0},
    {notification::SYNC, QZUtil::kLogLevel_Hex, "ignoring unused SYNC notification", 0},
    {notification::ABC, QZUtil::kLogLevel_Hex, "ignoring unused ABC notification", 0},
    {notification::REFCR, QZUtil::kLogLevel_Hex, "ignoring unused REFCR notification", 0},
    {notification::SQFR, QZUtil::kLogLevel_Hex, "ignoring unused SQFR notification", 0},
    {notification::SYNC_RP, QZUtil::kLogLevel_Debug,
     "detected SYNC_RP notification, queueing up ReadPosition category sync", DS_READPOSITION},
    {notification::SYNC_BO, QZUtil::kLogLevel_Debug,
     "detected SYNC_BO notification, queueing up Bookmark category sync", DS_BOOKMARK},
    {notification::SYNC_AN, QZUtil::kLogLevel_Debug,
     "detected SYNC_AN notification, queueing up Annotation category sync", DS_ANNOTATION},
    {notification::SYNC_LO, QZUtil::kLogLevel_Debug,
     "detected SYNC_LO notification, queueing up LibraryObject category sync", DS_LIBRARYOBJECT},
    // Lend requests are not synchronised from a notification: the reply's items are ignored.
    {notification::LRFR, QZUtil::kLogLevel_Hex, "ignoring unused LRFR notification", 0},
    {notification::LIST, QZUtil::kLogLevel_Debug, "detected LIST notification", DS_LIST},
};

}  // namespace

// Runs on the thread that sent the request, before its response is handed over. Categories are
// only marked here, for GetAndClearPendingCategoriesToSync to collect; a reply with SYNC_RP and
// SYNC_BO marks read positions and bookmarks.
void Client::handleNotifications(const notification::notificationListV1& notifications) {
    if (notifications.notifications_size() > 0) {
        QZ_LOG("Client", QZUtil::kLogLevel_Debug, "detected %d notifications",
               notifications.notifications_size());
    }
    for (const notification::notificationV1& note : notifications.notifications()) {
        QZ_LOG("Client", QZUtil::kLogLevel_Debug, "processing notification:\n%s",
               note.DebugString().c_str());
        // Handled apart from the table because it needs the text of the notification itself, while
        // the rows hold constants only.
        if (note.category() == notification::SYNC_TIME) {
            QZ_LOG("Client", QZUtil::kLogLevel_Debug, "detected SYNC_TIME notification");
            // Without a description there is no time to set, so the schedule is left as it is.
            if (note.has_description()) {
                QZInternal::SyncService::GetInstance()->SetScheduledSyncTime(note.description(),
                                                                             false);
            } else {
                QZ_LOG("Client", QZUtil::kLogLevel_Error,
                       "SYNC_TIME notification has no 'description' field");
            }
            continue;
        }
        // CCH, SYSTEM_SOFTWARE, SYNC_DC and SYNC_DC_TIME do nothing and say nothing.
        for (const NotificationAction& action : kNotificationActions) {
            if (action.category == note.category()) {
                QZ_LOG("Client", action.level, "%s", action.text);
                if (action.pending) {
                    AddPendingCategoryToSync(static_cast<DatastoreName>(action.pending));
                }
                break;
            }
        }
    }
}

}  // namespace QZClient
