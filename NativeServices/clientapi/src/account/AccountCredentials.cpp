// Changing the account's e-mail address and password, and verifying a password.
#include "Account.h"
#include "AccountCall.h"
#include "LocalUserRecord.h"
#include "Logger.h"
#include "accounts/Account.pb.h"

namespace QZClient {

namespace {

namespace P = AccountInfoParams;

}  // namespace

// The service decides first and the local address follows. The account lock is taken only after
// the reply, so other users of the record do not wait for the network.
ReturnCode Account::UpdateEmail(const std::string& newEmail) {
    AccountCall call(__func__, "UpdateEmail", false);
    if (newEmail.empty()) {
        return call.Fail(QZ_RC(kReturnCode_IllegalArgumentException),
                         "Please specify the new email.");
    }
    account::UpdateEmailRequestV1 request;
    request.set_newemail(newEmail);
    call.LogMessage(QZUtil::kLogLevel_Debug,
                    "sending UpdateEmail request to server, UpdateEmailRequestV1:\n%s", request);
    account::UpdateEmailResponseV1 reply;
    ReturnCode result = call.Exchange(request, reply, "Failed to send UpdateEmail to the server!",
                                      kReturnCode_NotFoundException,
                                      "Did not receive a valid response from UpdateEmail");
    if (result.failed()) {
        return result;
    }
    call.LogMessage(QZUtil::kLogLevel_Debug, "received UpdateEmailResponseV1:\n%s", reply);
    // A refused change keeps the stored address.
    if (reply.status() != 1) {
        return call.Fail(QZ_RC(kReturnCode_GenericErrorException), "Failed to update email!");
    }
    QZUtil::AutoScopedCriticalSection hold(LocalUserRecord::Lock());
    // An address that is already stored needs no write. Comparison and write are under one hold of
    // the lock, so the row cannot change between them by another holder.
    if (LocalUserRecord::ReadKey(P::email) == newEmail) {
        return result;
    }
    ReturnCode stored = LocalUserRecord::Write({{&P::email, newEmail}}, __func__);
    return stored.failed() ? stored : result;
}

// A success means only that the service took the password. The record still holds the old one
// until the caller stores the new one, and SignIn() without arguments would use that old one.
ReturnCode Account::UpdatePassword(const std::string& newPassword) {
    AccountCall call(__func__, "UpdatePassword", true);
    if (newPassword.empty()) {
        return call.Fail(QZ_RC(kReturnCode_IllegalArgumentException),
                         "Please specify the new password.");
    }
    account::UpdatePasswordRequestV1 request;
    request.set_newpassword(newPassword);
    account::UpdatePasswordResponseV1 reply;
    ReturnCode result = call.Exchange(
        request, reply, "Failed to send UpdatePassword to the server!",
        kReturnCode_NotFoundException, "Did not receive a valid response from Update Password");
    if (result.failed()) {
        return result;
    }
    call.LogMessage(QZUtil::kLogLevel_Debug, "received UpdatePasswordResponseV1:\n%s", reply);
    // Exactly 1 counts as success. This is stricter than the card changes, where a status of 2
    // would also pass.
    if (reply.status() != 1) {
        return call.Fail(QZ_RC(kReturnCode_GenericErrorException), "Failed to updated password!");
    }
    return result;
}

ReturnCode Account::VerifyAccount(const std::string& password, bool& isValid) {
    AccountCall call(__func__, "VerifyAccount", true);
    if (password.empty()) {
        return call.Fail(QZ_RC(kReturnCode_IllegalArgumentException),
                         "empty string specified for password param",
                         "caller passed in empty string for password param");
    }
    account::VerifyAccountRequestV1 request;
    request.set_password(password);
    account::VerifyAccountResponseV1 reply;
    ReturnCode result =
        call.Exchange(request, reply, "problems sending VerifyAccount to the server",
                      kReturnCode_IllegalArgumentException,
                      "didn't get a usable VerifyAccount response from the Cloud");
    if (result.failed()) {
        return result;
    }
    call.LogMessage(QZUtil::kLogLevel_Debug, "received VerifyAccountResponseV1:\n%s", reply);
    // An answer without the field is an error and not a "no", so isValid is not touched.
    if (!reply.has_valid()) {
        return call.Fail(QZ_RC(kReturnCode_NotFoundException),
                         "VerifyAccount response contained no data");
    }
    // A wrong password is a successful call with isValid false, so callers have to look at both.
    // Nothing is stored in that case.
    isValid = reply.valid();
    if (!reply.valid()) {
        return result;
    }
    // The member changes only under the account lock, together with the row.
    QZUtil::AutoScopedCriticalSection hold(LocalUserRecord::Lock());
    // The comparison is with this object's member, not with the stored row. The member starts
    // empty and an empty password was refused above, so the first confirmed password of each
    // object is always written.
    if (password == m_lastVerifiedPassword) {
        return result;
    }
    ReturnCode stored = LocalUserRecord::Write({{&P::password, password}}, __func__);
    if (stored.failed()) {
        return stored;
    }
    // Set only after the write succeeded. Set earlier, a failed write would make the next check of
    // the same password return above without storing it.
    m_lastVerifiedPassword = password;
    return result;
}

}  // namespace QZClient
