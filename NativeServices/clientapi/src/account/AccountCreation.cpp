// Signing up: the security questions, whether an address is free, and creating the account
// from this registered device.
#include "Account.h"
#include "AccountCall.h"
#include "LocalUserRecord.h"
#include "Logger.h"
#include "accounts/Account.pb.h"

namespace QZClient {

namespace {

namespace P = AccountInfoParams;

// Sent as the device's build number when an account is created; it does not come from the local
// record.
const char* const kBuildNumber = "0.1";

}  // namespace

ReturnCode Account::GetSecurityQuestions(std::list<SecurityQuestion>& questions) {
    AccountCall call(__func__, "GetSecurityQuestion", false);
    account::SecurityQuestionRequestV1 request;
    call.LogMessage(QZUtil::kLogLevel_Debug,
                    "sending GetSecurityQuestion request to server, SecurityQuestionRequestV1:\n%s",
                    request);
    account::SecurityQuestionResponseV1 reply;
    ReturnCode result =
        call.Exchange(request, reply, "problems sending GetSecurityQuestion request to the server",
                      kReturnCode_IllegalArgumentException,
                      "didn't get a usable GetSecurityQuestion response from the Cloud");
    if (result.failed()) {
        return result;
    }
    // A well-formed reply without questions is a failure of its own, with a different code from an
    // unusable reply. The list is untouched in both cases.
    if (reply.question_size() == 0) {
        return call.Fail(QZ_RC(kReturnCode_NotFoundException),
                         "GetSecurityQuestion response contained no data");
    }
    for (const account::SecurityQuestionV1& entry : reply.question()) {
        SecurityQuestion question;
        // The values of a question are kept as text, so an id of 7 becomes "7".
        question.m_values[SecurityQuestionParams::id] = QZUtil::format("%d", entry.id());
        question.m_values[SecurityQuestionParams::question] = entry.question();
        questions.push_back(question);
    }
    return result;
}

ReturnCode Account::Cloud_IsEmailAvailable(const std::string& email, bool& isAvailable) {
    AccountCall call(__func__, "IsEmailAvailable", false);
    // Refused before any call is made; isAvailable keeps the caller's value here and on every
    // other failure.
    if (email.empty()) {
        return call.Fail(QZ_RC(kReturnCode_NotFoundException),
                         "empty string specified for email param",
                         "caller passed in empty string for email param");
    }
    account::IsEmailAvailableRequestV1 request;
    request.set_email(email);
    call.LogMessage(QZUtil::kLogLevel_Debug,
                    "sending IsEmailAvailable request to server, IsEmailAvailableRequestV1:\n%s",
                    request);
    account::IsEmailAvailableResponseV1 reply;
    ReturnCode result =
        call.Exchange(request, reply, "problems sending IsEmailAvailable to the server",
                      kReturnCode_IllegalArgumentException,
                      "didn't get a usable IsEmailAvailable response from the Cloud");
    if (result.failed()) {
        return result;
    }
    // Presence is tested apart from the value: a missing answer is an error, while a present 0 is
    // a valid "not available".
    if (!reply.has_isavailable()) {
        return call.Fail(QZ_RC(kReturnCode_NotFoundException),
                         "IsEmailAvailable response contained no data");
    }
    call.LogMessage(QZUtil::kLogLevel_Succ, "received IsEmailAvailableResponseV1:\n%s", reply);
    // Only 1 means free, so an answer of 0 or 2 gives false together with a successful result.
    isAvailable = reply.isavailable() == 1;
    return result;
}

// Works in a fixed order: check the arguments, check the device's values, store the new
// credentials, ask the service, then store the ids and token it returns. Until the credentials are
// stored, a failure leaves the local record unchanged.
ReturnCode Account::CreateAccount(const std::string& email, const std::string& firstName,
                                  const std::string& lastName, const std::string& password,
                                  int securityQuestionId, const std::string& securityAnswer) {
    AccountCall call(__func__, "EndpointCreateAccount", true);
    const std::pair<const std::string*, const char*> arguments[] = {
        {&email, "can't find email"},
        {&firstName, "can't find firstname"},
        {&lastName, "can't find lastname"},
        {&password, "can't find password"},
        {&securityAnswer, "can't find securityAnswer"},
    };
    bool missing = false;
    // The loop does not stop at the first gap: with e-mail and password both empty, two errors are
    // logged and one result is returned.
    for (const auto& argument : arguments) {
        if (argument.first->empty()) {
            call.Log(QZUtil::kLogLevel_Error, argument.second);
            missing = true;
        }
    }
    if (missing) {
        return QZ_RC(kReturnCode_IllegalArgumentException);
    }

    // This copy serves only for the device's values. It is read without holding the account lock
    // here, so the account's state is read again into saved below.
    AccountInfo info;
    ReturnCode read = GetLocalUserInfo(info);
    if (read.failed()) {
        return call.Fail(read, "can't get localuserinfo");
    }
    // The words logged differ from the record's keys: an empty deviceRand is reported as "can't
    // find userRand", after the request field it fills. Cloud_EndpointRegister makes the random
    // number, hash and unique id where they are missing and insists on a model, so it has to come
    // before account creation.
    const std::pair<const std::string*, const char*> deviceValues[] = {
        {&P::deviceRand, "can't find userRand"},
        {&P::deviceHash, "can't find userHash"},
        {&P::uniqueId, "can't find deviceSerialNumber"},
        {&P::modelId, "can't find model"},
    };
    for (const auto& value : deviceValues) {
        if (info.getText(*value.first).empty()) {
            call.Log(QZUtil::kLogLevel_Error, value.second);
            missing = true;
        }
    }
    if (missing) {
        return QZ_RC(kReturnCode_NotFoundException);
    }

    // The new credentials replace the old user's whole sign-in: a token or account id left
    // beside them would be sent, or renewed, for the old account. A failed write is logged by
    // the helper; the creation goes ahead, since the request carries the arguments.
    AccountInfo saved;
    {
        // Write and read share one hold of the lock, so no other change made under it can slip in
        // between and saved shows the record with the new credentials. The hold ends with this
        // block, before the service is called.
        QZUtil::AutoScopedCriticalSection hold(LocalUserRecord::Lock());
        LocalUserRecord::Write({{&P::email, email},
                                {&P::firstName, firstName},
                                {&P::lastName, lastName},
                                {&P::password, password},
                                {&P::accountAuthToken, std::string()},
                                {&P::cloudAccountId, std::string()}},
                               __func__);
        LocalUserRecord::Read(saved);
    }

    account::CreateAccountRequestV1 request;
    request.mutable_account()->set_email(email);
    request.mutable_account()->set_firstname(firstName);
    request.mutable_account()->set_lastname(lastName);
    // The serial number field carries the record's uniqueId and not its serialNumber, just as the
    // registration request does. The service thus gets the same identifier for this device from
    // both calls.
    request.mutable_device()->set_serialnum(info.getText(P::uniqueId));
    request.mutable_device()->set_model(info.getText(P::modelId));
    request.mutable_device()->set_buildnumber(kBuildNumber);
    request.set_password(password);
    request.set_securityquestionid(securityQuestionId);
    request.set_securityanswer(securityAnswer);
    request.set_userrand(info.getText(P::deviceRand));
    request.set_userhash(info.getText(P::deviceHash));
    account::CreateAccountResponseV1 reply;
    ReturnCode result =
        call.Exchange(request, reply, "problems sending EndpointCreateAccount to the server",
                      kReturnCode_IllegalArgumentException,
                      "didn't get a usable EndpointCreateAccount response from the Cloud");
    // The new e-mail, names and password stay in the record when the service fails, beside an
    // empty token and account id.
    if (result.failed()) {
        return result;
    }
    call.LogMessage(QZUtil::kLogLevel_Succ, "received CreateAccountResponseV1:\n%s", reply);
    if (!reply.has_account()) {
        return call.Fail(QZ_RC(kReturnCode_NotFoundException),
                         "EndpointCreateAccount response contained no account");
    }
    // An empty token would leave the user signed out behind a success.
    if (!reply.has_accounttoken() || reply.accounttoken().token().empty()) {
        return call.Fail(QZ_RC(kReturnCode_NotFoundException),
                         "EndpointCreateAccount response contained no accountToken");
    }

    // Passing saved ties these values to the user stored before the call, as the record may have
    // changed while the service was answering. The account id is written as unsigned decimal text;
    // the cast makes its type fit the format on every platform.
    ReturnCode stored = LocalUserRecord::WriteForUser(
        saved,
        {{&P::cloudAccountId,
          QZUtil::format("%llu", static_cast<unsigned long long>(reply.account().accountid()))},
         {&P::cloudCustId, reply.account().custid()},
         {&P::accountAuthToken, reply.accounttoken().token()}},
        __func__);
    // A failed store is reported even though the service has already created the account.
    return stored.failed() ? stored : result;
}

}  // namespace QZClient
