// The core-cloud API's account and payment calls: signing in and out, accounts and the study
// account, the local and the cloud user record, password and address changes, schools, security
// questions, the service's clock, short links, cards and access codes. Each failure is reported
// to client analytics with the method and the descriptive error only: no password, card data,
// access code or security answer reaches a log.
#pragma once

#include <list>
#include <string>

#include "Account.h"
#include "Address.h"
#include "CCType.h"
#include "CountryType.h"
#include "PaymentType.h"
#include "ReturnCode.h"
#include "School.h"
#include "SecurityQuestion.h"
#include "StateType.h"

struct VeskCC_SignInParams {
    std::string email;
    std::string password;
};

struct VeskU_CreateAccountParams {
    std::string email;
    std::string password;
    std::string firstName;
    std::string lastName;
    int32_t securityQuestionId = 0;
    std::string securityQuestionAnswer;
    int32_t schoolCode = 0;
    std::string country;
    std::string adobeId;
    std::string adobePassword;
    int32_t reserved = 0;  // kept for the host's layout; not read
    bool createAccount = false;
    bool createStudyAccount = false;
};

bool VeskCC_IsSignedIn();
// Registers the device first when needed; nothing is sent when already signed in.
ReturnCode VeskCC_SignIn(VeskCC_SignInParams& params);
// Detaches the account from the device at the service, then signs out locally; the local
// sign-out's result wins when there was one.
ReturnCode VeskCC_SignOut();
// The account (device registration, account, school) and/or the study account, stopping at the
// first failure; with neither flag: 1000, nothing sent.
ReturnCode VeskCC_CreateAccount(VeskU_CreateAccountParams& params);
// The stored record as it is; 1004 (info untouched) when nobody is signed in.
ReturnCode VeskCC_GetSignedInAccount(QZClient::AccountInfo& info);
// The local record completed from the study account (three tries) and stored; addresses
// lower-cased whatever happens.
ReturnCode VeskCC_GetCloudUserInfo(QZClient::AccountInfo& info);
// A password the service does not accept gives its incorrect-password error.
ReturnCode VeskCC_VerifyAccount(const std::string& password);
// At the service, then kept in the local record.
ReturnCode VeskCC_ChangePassword(const std::string& password);
ReturnCode VeskCC_ChangeEmail(const std::string& email);
ReturnCode VeskCC_SetSchoolCode(int schoolCode);
ReturnCode VeskCC_GetSchools(std::list<QZClient::School>& schools);
ReturnCode VeskCC_GetSecurityQuestions(std::list<QZClient::SecurityQuestion>& questions);
ReturnCode VeskCC_GetUTCTime(unsigned long long& time, std::string& text);
ReturnCode VeskU_CreateTinyURL(const std::string& url, std::string& tinyUrl);
ReturnCode VeskU_GetPaymentData(std::list<QZClient::CCType>& cardTypes,
                                std::list<QZClient::StateType>& states,
                                std::list<QZClient::CountryType>& countries);
// Every card; an account without cards gives 1000 and empty lists.
ReturnCode VeskU_GetCreditCards(std::list<QZClient::PaymentType>& cards,
                                std::list<QZClient::Address>& addresses);
ReturnCode VeskU_AddCreditCard(const QZClient::PaymentType& card, const QZClient::Address& address);
ReturnCode VeskU_UpdateCreditCard(const QZClient::PaymentType& card,
                                  const QZClient::Address& address);
ReturnCode VeskU_RedeemAccessCode(const std::string& accessCode, std::string& ean);
