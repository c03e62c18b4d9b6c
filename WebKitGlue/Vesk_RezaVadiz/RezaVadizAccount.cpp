/*
 * Carries the account, payment and client-wide calls to the one QZClient::Client, whose account is
 * fetched again on each use. The plain calls run one client method and pass its ReturnCode through
 * VeskCC_Internal::Report, which logs a failure and hands the same code back. Signing in and out,
 * reading the user record and checking a password return their codes without reporting them. The
 * calls with several steps look at the result of one step before the next, and the local user
 * record is written only after the service has answered.
 */
#include "RezaVadizAccount.h"

#include "Client.h"
#include "KivoStudyAccount.h"
#include "RezaVadiz.h"

namespace {

// Gives a reference into the client singleton, not a copy, so what one call changes in the account
// is seen by the next.
QZClient::Account& account() {
    return QZClient::Client::GetClient().account();
}

// The plain success code, built with an empty file name and line -1 because it has no place of
// origin to tell; it is also the starting value where every step may be skipped.
ReturnCode ok() {
    return ReturnCode(kReturnCode_OK, std::string(), -1);
}

}  // namespace

bool VeskCC_IsSignedIn() {
    return account().IsSignedIn();
}

ReturnCode VeskCC_SignIn(VeskCC_SignInParams& params) {
    QZClient::Account& a = account();
    const bool registered = a.IsDeviceRegistered();
    // Being signed in counts only together with a registered device: a signed-in account on an
    // unregistered device still goes through registration and a new sign-in below.
    if (registered && a.IsSignedIn()) {
        return ok();
    }
    if (!registered) {
        ReturnCode rc = a.RegisterDevice();
        if (rc != kReturnCode_OK) {
            return rc;
        }
    }
    return a.SignIn(params.email, params.password);
}

ReturnCode VeskCC_SignOut() {
    QZClient::Account& a = account();
    ReturnCode rc = ok();
    // The two checks are independent, and a failed detachment does not stop the local sign-out.
    // Registered and signed in: both run and the second result is returned. Registered only: the
    // detachment's result is returned. Neither: rc keeps the 1000 it started with.
    if (a.IsDeviceRegistered()) {
        rc = a.Cloud_UnRegisterDeviceAccount();
    }
    if (a.IsSignedIn()) {
        rc = a.SignOut();
    }
    return rc;
}

ReturnCode VeskCC_CreateAccount(VeskU_CreateAccountParams& params) {
    QZClient::Account& a = account();
    ReturnCode rc = ok();
    if (params.createAccount) {
        // Registration is skipped when the device already has it; rc is then still 1000 from ok(),
        // which lets the next test through to CreateAccount.
        if (!a.IsDeviceRegistered()) {
            rc = a.RegisterDevice();
        }
        if (rc == kReturnCode_OK) {
            rc = a.CreateAccount(params.email, params.firstName, params.lastName, params.password,
                                 params.securityQuestionId, params.securityQuestionAnswer);
        }
        // A failed registration ends here too, so it is reported under the CreateAccount action.
        // The school is set only once the account exists; a failure from SetSchool therefore comes
        // back although the account was created.
        if (rc.failed()) {
            VeskCC_Internal::Report(rc, "account.CreateAccount", "CreateAccount", __func__);
        } else {
            rc = VeskCC_Internal::Report(a.SetSchool(params.schoolCode), "account.SetSchool",
                                         "SetSchool", __func__);
        }
    }
    // With createAccount false, rc is still the initial 1000, so this test lets a study account be
    // made on its own. With both flags set, a failure above, even one from the school alone,
    // leaves the study account uncreated.
    if (rc.failed() || !params.createStudyAccount) {
        return rc;
    }
    return VeskCC_Internal::Report(
        a.CreateKivoStudyAccount(params.adobeId, params.adobePassword, params.firstName,
                                 params.lastName, params.country),
        "account.CreateKivoStudyAccount", "CreateKivoStudyAccount", __func__);
}

ReturnCode VeskCC_GetSignedInAccount(QZClient::AccountInfo& info) {
    if (!account().IsSignedIn()) {
        return ReturnCode(kReturnCode_NotRegisteredException, __FILE__, __LINE__);
    }
    return account().GetLocalUserInfo(info);
}

ReturnCode VeskCC_GetCloudUserInfo(QZClient::AccountInfo& info) {
    QZClient::Account& a = account();
    ReturnCode rc = a.GetLocalUserInfo(info);
    // The snapshot must be taken before anything below alters info, since it is what the stored
    // record is compared with at the end. Lower-casing or filling in values first would make it
    // differ from the record as it was read.
    QZClient::AccountInfo asRead = info;
    if (rc == kReturnCode_OK) {
        QZClient::KivoStudyAccount study;
        for (int attempt = 0; attempt < 3; ++attempt) {
            // Each try starts with an empty study account, so nothing half filled by a failed try
            // is carried over. Any failure leads to another try, without a pause: two failures and
            // then a success leave rc at 1000, three failures leave the third one's code.
            study = QZClient::KivoStudyAccount();
            rc = a.GetKivoStudyAccount(study);
            if (rc == kReturnCode_OK) {
                break;
            }
        }
        // Values are copied only after a successful answer, so a failure leaves the local ones in
        // info. Numbers are stored as text: a school ID of 7 becomes "7".
        if (rc == kReturnCode_OK) {
            info.m_values[QZClient::AccountInfoParams::schoolCode] =
                std::to_string(study.getSchoolID());
            info.m_values[QZClient::AccountInfoParams::schoolName] = study.school.getName();
            info.m_values[QZClient::AccountInfoParams::stateCode] = study.school.getState();
            info.m_values[QZClient::AccountInfoParams::countryCode] = study.school.getCountry();
            info.m_values[QZClient::AccountInfoParams::adobeLinkId] =
                std::to_string(study.getAdobeLinkID());
            info.m_values[QZClient::AccountInfoParams::adobeEmail] =
                study.adobeAccount.getAdobeID();
        }
    }
    // Runs before the failure test, so the caller gets lower-cased addresses even when the study
    // account could not be read.
    VeskCC_Internal::FixQzAccountValues(info);
    if (rc.failed()) {
        return rc;
    }
    // Only what the service answered, and only onto the record as it was read: the whole record
    // written back would undo a sign-out made while the service answered, or put an expired
    // token back over one renewed meanwhile.
    namespace P = QZClient::AccountInfoParams;
    // The braces name the six values filled in above; a further value taken from the study account
    // has to be added here as well, or it reaches the caller but not the list of values to store.
    return a.SetLocalUserInfoIfUnchanged(asRead, info,
                                         {&P::schoolCode, &P::schoolName, &P::stateCode,
                                          &P::countryCode, &P::adobeLinkId, &P::adobeEmail});
}

ReturnCode VeskCC_VerifyAccount(const std::string& password) {
    bool valid = false;
    ReturnCode rc = account().VerifyAccount(password, valid);
    // The call can succeed and still answer that the password is wrong. Only that pair, 1000 with
    // valid false, is turned into the incorrect-password error; a failed call keeps its own code,
    // so callers can tell the two apart.
    if (rc == kReturnCode_OK && !valid) {
        rc = ReturnCode::GetReturnCodeFromSimulatedCloudError(CLOUD_ERROR_INCORRECT_PASSWORD,
                                                              __FILE__, __LINE__);
        rc.m_info = "account.VerifyAccount failed.";
    }
    return rc;
}

ReturnCode VeskCC_ChangePassword(const std::string& password) {
    QZClient::Account& a = account();
    ReturnCode rc = VeskCC_Internal::Report(a.UpdatePassword(password), "account.UpdatePassword",
                                            "UpdatePassword", __func__);
    // The service comes first: if it refuses, the local record keeps the old password. A failure
    // after this point concerns only the local record, as the service has already taken the new
    // password.
    if (rc.failed()) {
        return rc;
    }
    QZClient::AccountInfo info;
    rc = a.GetLocalUserInfo(info);
    if (rc == kReturnCode_OK) {
        info.m_values[QZClient::AccountInfoParams::password] = password;
        rc = a.SetLocalUserInfo(info);
    }
    return rc;
}

ReturnCode VeskCC_ChangeEmail(const std::string& email) {
    return VeskCC_Internal::Report(account().UpdateEmail(email), "account.UpdateEmail",
                                   "UpdateEmail", __func__);
}

ReturnCode VeskCC_SetSchoolCode(int schoolCode) {
    return VeskCC_Internal::Report(account().SetSchool(schoolCode), "account.SetSchool",
                                   "SetSchool", __func__);
}

ReturnCode VeskCC_GetSchools(std::list<QZClient::School>& schools) {
    return VeskCC_Internal::Report(account().GetSchools(schools), "Client.GetSchools", "GetSchools",
                                   __func__);
}

ReturnCode VeskCC_GetSecurityQuestions(std::list<QZClient::SecurityQuestion>& questions) {
    return VeskCC_Internal::Report(account().GetSecurityQuestions(questions),
                                   "Client.GetSecurityQuestions", "GetSecurityQuestions", __func__);
}

ReturnCode VeskCC_GetUTCTime(unsigned long long& time, std::string& text) {
    return VeskCC_Internal::Report(QZClient::Client::GetClient().GetUTCTime(time, text),
                                   "Client.GetUTCTime", "GetUTCTime", __func__);
}

ReturnCode VeskU_CreateTinyURL(const std::string& url, std::string& tinyUrl) {
    return VeskCC_Internal::Report(QZClient::Client::GetClient().CreateQZTinyURL(url, tinyUrl),
                                   "Client.CreateQZTinyURL", "CreateQZTinyURL", __func__);
}

ReturnCode VeskU_GetPaymentData(std::list<QZClient::CCType>& cardTypes,
                                std::list<QZClient::StateType>& states,
                                std::list<QZClient::CountryType>& countries) {
    return VeskCC_Internal::Report(account().GetCCMasterData(cardTypes, states, countries),
                                   "account.GetCCMasterData", "GetCCMasterData", __func__);
}

ReturnCode VeskU_GetCreditCards(std::list<QZClient::PaymentType>& cards,
                                std::list<QZClient::Address>& addresses) {
    ReturnCode rc = account().GetAccountCreditCards(cards, addresses, true);
    // Having no cards is an ordinary answer here, so it is turned into success before Report could
    // log it as an error.
    if (rc == kReturnCode_NotFoundException) {
        return ReturnCode(kReturnCode_OK, __FILE__, __LINE__);
    }
    return VeskCC_Internal::Report(rc, "account.GetAccountCreditCards", "GetAccountCreditCards",
                                   __func__);
}

ReturnCode VeskU_AddCreditCard(const QZClient::PaymentType& card,
                               const QZClient::Address& address) {
    return VeskCC_Internal::Report(account().AddCreditCard(card, address), "account.AddCreditCard",
                                   "AddCreditCard", __func__);
}

ReturnCode VeskU_UpdateCreditCard(const QZClient::PaymentType& card,
                                  const QZClient::Address& address) {
    return VeskCC_Internal::Report(account().UpdateCreditCard(card, address),
                                   "account.UpdateCreditCard", "UpdateCreditCard", __func__);
}

ReturnCode VeskU_RedeemAccessCode(const std::string& accessCode, std::string& ean) {
    return VeskCC_Internal::Report(account().RedeemAccessCode(accessCode, ean),
                                   "account.RedeemAccessCode", "RedeemAccessCode", __func__);
}
