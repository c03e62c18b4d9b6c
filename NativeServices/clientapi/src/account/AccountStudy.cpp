// The study account with its school and linked vendor account, and access codes.
#include "Account.h"
#include "AccountCall.h"
#include "LocalUserRecord.h"
#include "Logger.h"
#include "accounts/KivoStudy.pb.h"

namespace QZClient {

namespace {

namespace P = AccountInfoParams;

}  // namespace

// Fetches the school and the linked vendor account. The caller's object is replaced only on
// success and keeps its old content on failure.
ReturnCode Account::GetKivoStudyAccount(KivoStudyAccount& studyAccount) {
    AccountCall call(__func__, "GetKivoStudyAccount", false);
    account::GetKivoStudyAccountRequestV1 request;
    call.LogMessage(QZUtil::kLogLevel_Debug,
                    "sending GetKivoStudyAccount request to server, "
                    "GetKivoStudyAccountRequestV1:\n%s",
                    request);
    account::GetKivoStudyAccountResponseV1 reply;
    ReturnCode result =
        call.Exchange(request, reply, "Failed to send GetKivoStudyAccount to the server",
                      kReturnCode_NotFoundException,
                      "Did not receive a valid response from GetKivoStudyAccount!");
    if (result.failed()) {
        return result;
    }
    call.LogMessage(QZUtil::kLogLevel_Debug, "received GetKivoStudyAccountResponseV1:\n%s", reply);
    // Filled separately and assigned as a whole at the end, so no value from an earlier use of the
    // caller's object survives.
    KivoStudyAccount read;
    // No check is made that the reply holds a school or a vendor account. An unset part reads as
    // default values, so it shows up as a default id and empty texts, not as a failure.
    read.school.m_values[SchoolParams::id] = QZUtil::format("%d", reply.school().id());
    read.school.m_values[SchoolParams::name] = reply.school().name();
    read.school.m_values[SchoolParams::state] = reply.school().state();
    read.school.m_values[SchoolParams::country] = reply.school().country();
    read.adobeAccount.m_values[AdobeAccountParams::linkID] =
        QZUtil::format("%d", reply.adobeaccount().linkid());
    read.adobeAccount.m_values[AdobeAccountParams::adobeID] = reply.adobeaccount().adobeid();
    studyAccount = read;
    return result;
}

// Creates the account at the service, then records it locally. The password goes into the request
// only, and the request is not logged here.
ReturnCode Account::CreateKivoStudyAccount(const std::string& adobeId, const std::string& password,
                                           const std::string& firstName,
                                           const std::string& lastName,
                                           const std::string& country) {
    AccountCall call(__func__, "CreateKivoStudyAccount", true);
    account::CreateKivoStudyAccountRequestV1 request;
    request.set_adobeid(adobeId);
    request.set_password(password);
    request.set_firstname(firstName);
    request.set_lastname(lastName);
    request.set_country(country);
    account::CreateKivoStudyAccountResponseV1 reply;
    ReturnCode result =
        call.Exchange(request, reply, "Failed to send CreateKivoStudyAccount to the server",
                      kReturnCode_IllegalArgumentException,
                      "Did not receieve a valid response from CreateKivoStudyAccount!");
    if (result.failed()) {
        return result;
    }
    call.LogMessage(QZUtil::kLogLevel_Debug, "received CreateKivoStudyAccountResponseV1:\n%s",
                    reply);
    // The vendor account's password is only sent; the stored vendor address is the reply's.
    ReturnCode stored = LocalUserRecord::Write(
        {{&P::firstName, firstName},
         {&P::lastName, lastName},
         {&P::countryCode, country},
         {&P::adobeLinkId, QZUtil::format("%d", reply.adobeaccount().linkid())},
         {&P::adobeEmail, reply.adobeaccount().adobeid()}},
        __func__);
    // A failure here can mean that the account exists at the service but was not recorded on the
    // device, so calling again would send a second creation request.
    return stored.failed() ? stored : result;
}

// Redeems a code and hands back the ean from the reply. On every failure path ean keeps the text
// the caller passed in, so look at the result before using it.
ReturnCode Account::RedeemAccessCode(const std::string& accessCode, std::string& ean) {
    AccountCall call(__func__, "RedeemAccessCode", true);
    // Refused before any request is built, so an empty code costs no exchange.
    if (accessCode.empty()) {
        return call.Fail(QZ_RC(kReturnCode_IllegalArgumentException),
                         "Access Code is empty! Please specify one.");
    }
    account::RedeemAccessCodeRequestV1 request;
    request.set_accesscode(accessCode);
    call.LogMessage(QZUtil::kLogLevel_Debug,
                    "sending RedeemAccessCode request to server, RedeemAccessCodeRequestV1:\n%s",
                    request);
    account::RedeemAccessCodeResponseV1 reply;
    ReturnCode result =
        call.Exchange(request, reply, "Failed to send RedeemAccessCode request to the server!",
                      kReturnCode_IllegalArgumentException,
                      "Did not receive a valid response from RedeemAccessCode");
    if (result.failed()) {
        return result;
    }
    call.LogMessage(QZUtil::kLogLevel_Debug, "received RedeemAccessCodeResponseV1:\n%s", reply);
    // The exchange can succeed while the code is turned down, so this flag, not the result of
    // Exchange, decides the outcome.
    if (!reply.isredeem()) {
        // A code the service did not redeem is no success for the host to show.
        return call.Fail(QZ_RC(kReturnCode_GenericErrorException), "Failed to redeem!",
                         "Failed to redeem!");
    }
    // Copied without a check, so a redeemed code whose reply has no ean gives a success with an
    // empty text.
    ean = reply.ean();
    return result;
}

}  // namespace QZClient
