// Sign-in: registering the user's account on this registered device. The transport also signs
// in again through Cloud_RegisterDeviceAccount when the service says the account token expired.
#include "Account.h"
#include "AccountCall.h"
#include "LocalUserRecord.h"
#include "Logger.h"
#include "accounts/Account.pb.h"

namespace QZClient {

namespace {

namespace P = AccountInfoParams;

}  // namespace

// Checks both arguments before returning, so the log names each one that is missing, then hands
// over to Cloud_RegisterAccount.
ReturnCode Account::SignIn(const std::string& email, const std::string& password) {
    AccountCall call(__func__, "", true);
    if (email.empty()) {
        call.Log(QZUtil::kLogLevel_Error, "Missing username! Please specify.");
    }
    if (password.empty()) {
        call.Log(QZUtil::kLogLevel_Error, "Missing password! Please specify.");
    }
    if (email.empty() || password.empty()) {
        return QZ_RC(kReturnCode_IllegalArgumentException);
    }
    return Cloud_RegisterAccount(email, password);
}

// Signs in with the stored email and password. After SignOut both are empty, so this fails with an
// illegal argument until a sign-in has stored them again. If the user is still signed in on a
// registered device, it succeeds without asking the service.
ReturnCode Account::SignIn() {
    AccountInfo info;
    GetLocalUserInfo(info);
    return SignIn(info.getText(P::email), info.getText(P::password));
}

// Signs the stored user in again with a newly given password, which forces a real check by the
// service.
ReturnCode Account::SignIn(const std::string& password) {
    AccountInfo info;
    GetLocalUserInfo(info);
    // Without emptying the token first, Cloud_RegisterAccount would find the user signed in and
    // return a success without ever trying the password. The price is that a wrong password leaves
    // the user signed out.
    ReturnCode stored = LocalUserRecord::Write({{&P::accountAuthToken, std::string()}}, __func__);
    if (stored.failed()) {
        return stored;
    }
    return SignIn(info.getText(P::email), password);
}

ReturnCode Account::Cloud_RegisterAccount(const std::string& email, const std::string& password) {
    AccountCall call(__func__, "", true);
    if (!Cloud_IsDeviceRegistered()) {
        call.Log(QZUtil::kLogLevel_Error,
                 "attempted to register account, but device was not registered yet; register "
                 "device first");
        return QZ_RC(kReturnCode_AlreadyRegisteredException);
    }
    // The given email is not compared with the stored one, so signing in as another user needs a
    // SignOut first; otherwise this returns a success and the old user stays.
    if (Cloud_IsAccountRegistered()) {
        call.Log(QZUtil::kLogLevel_Info,
                 "attempted to register account, but was already registered");
        return ReturnCode(kReturnCode_OK, std::string(), -1);
    }
    if (email.empty()) {
        call.Log(QZUtil::kLogLevel_Error, "no email param specified");
    }
    if (password.empty()) {
        call.Log(QZUtil::kLogLevel_Error, "no password param specified");
    }
    if (email.empty() || password.empty()) {
        ReturnCode refused = QZ_RC(kReturnCode_IllegalArgumentException);
        refused.m_info = "sanity-checking arguments";
        return refused;
    }
    AccountInfo info;
    ReturnCode read = GetLocalUserInfo(info);
    if (read.failed()) {
        return call.Fail(read, "can't get localuserinfo");
    }
    // Stored before the service has accepted them, because Cloud_RegisterDeviceAccount takes no
    // arguments and reads both from the record. A refused sign-in therefore leaves them there.
    ReturnCode stored =
        LocalUserRecord::Write({{&P::email, email}, {&P::password, password}}, __func__);
    if (stored.failed()) {
        return stored;
    }
    return Cloud_RegisterDeviceAccount();
}

// Works from the stored record alone, so it can be run again without asking the user. It empties
// the token, sends the credentials and stores the new token. Any failure after the first step
// leaves the user signed out, with email and password kept for another attempt.
ReturnCode Account::Cloud_RegisterDeviceAccount() {
    AccountCall call(__func__, "EndpointRegisterAccount", true);
    AccountInfo sent;
    {
        // Makes reading the record and emptying the token one step. The block ends before the
        // exchange, so the lock is not held by this method while waiting for the service.
        QZUtil::AutoScopedCriticalSection hold(LocalUserRecord::Lock());
        ReturnCode read = GetLocalUserInfo(sent);
        if (read.failed()) {
            return call.Fail(read, "can't get localuserinfo");
        }
        // Signed out from here on: no request built meanwhile carries the old token.
        ReturnCode stored =
            LocalUserRecord::Write({{&P::accountAuthToken, std::string()}}, __func__);
        if (stored.failed()) {
            return stored;
        }
    }

    account::RegisterAccountDeviceRequestV1 request;
    request.mutable_account()->set_email(sent.getText(P::email));
    request.mutable_device()->set_serialnum(sent.getText(P::uniqueId));
    request.mutable_device()->set_model(sent.getText(P::modelId));
    // The request carries the password, and it is not logged here as other calls log theirs.
    request.set_password(sent.getText(P::password));
    request.set_userrand(sent.getText(P::deviceRand));
    request.set_userhash(sent.getText(P::deviceHash));
    account::RegisterAccountDeviceResponseV1 reply;
    ReturnCode result =
        call.Exchange(request, reply, "problems sending EndpointRegisterAccount to the server",
                      kReturnCode_IllegalArgumentException,
                      "didn't get a usable EndpointRegisterAccount response from the Cloud");
    if (result.failed()) {
        return result;
    }
    call.LogMessage(QZUtil::kLogLevel_Succ, "received RegisterAccountDeviceResponseV1:\n%s", reply);
    // Reading an unset message field yields default values rather than an error, so without this
    // check an account id of 0 could be stored.
    if (!reply.has_account()) {
        return call.Fail(QZ_RC(kReturnCode_NotFoundException),
                         "EndpointRegisterAccount response contained no account");
    }
    // An empty token would leave the user signed out behind a success.
    if (!reply.has_accounttoken() || reply.accounttoken().token().empty()) {
        return call.Fail(QZ_RC(kReturnCode_NotFoundException),
                         "EndpointRegisterAccount response contained no accountToken");
    }

    const commons::AccountV1& account = reply.account();
    // The record may have changed during the exchange, for instance by SignOut, so the copy the
    // request was built from goes along with the new texts. The token is in the same write as the
    // ids and names it belongs to.
    ReturnCode stored = LocalUserRecord::WriteForUser(
        sent,
        {{&P::cloudAccountId,
          QZUtil::format("%llu", static_cast<unsigned long long>(account.accountid()))},
         {&P::cloudCustId, account.custid()},
         {&P::firstName, account.firstname()},
         {&P::lastName, account.lastname()},
         {&P::accountAuthToken, reply.accounttoken().token()}},
        __func__);
    // A reply that could not be stored counts as a failure, since the signed-in state is read from
    // the record.
    return stored.failed() ? stored : result;
}

}  // namespace QZClient
