// The account and this device at the cloud service: the local user record, device registration,
// sign-in and sign-out, and the account's other service calls. The object keeps no account
// state: every value that outlives a call is a row of the local user record, so any instance
// (the client's own, or the short-lived ones the transport makes) sees the same state.
//
// Each change of the record takes the account lock (LocalUserRecord), reads afresh and writes
// back only the keys it changes; no lock is held over a service call.
#pragma once

#include <list>
#include <string>
#include <vector>

#include "AccountInfo.h"
#include "Address.h"
#include "CCType.h"
#include "CountryType.h"
#include "KivoStudyAccount.h"
#include "PaymentType.h"
#include "ReturnCode.h"
#include "School.h"
#include "SecurityQuestion.h"
#include "StateType.h"

namespace QZClient {

class Account {
  public:
    Account();
    ~Account();

    // The local user record. A read leaves an entry as it was where the store has no row;
    // the secrets (password, pass phrase, private hash key) are read only while a real cipher
    // protects them. The first failed read or write is reported; every key is still handled.
    ReturnCode GetLocalUserInfo(AccountInfo& info);
    ReturnCode SetLocalUserInfo(const AccountInfo& info);
    // Stores the values of the keys from info, but only while the stored record is still the
    // one read into asRead: a sign-out or a token renewed meanwhile stays (nothing is written;
    // 1004 when the user changed, 1011 otherwise).
    ReturnCode SetLocalUserInfoIfUnchanged(const AccountInfo& asRead, const AccountInfo& info,
                                           const std::vector<const std::string*>& keys);
    bool IsSignedIn();
    bool Cloud_IsAccountRegistered();
    bool IsDeviceRegistered();
    bool Cloud_IsDeviceRegistered();
    // Empties the stored e-mail, password, device id and device name; 1004 when no e-mail is
    // stored.
    ReturnCode Unregister();

    ReturnCode SetSchool(int schoolId);
    // Appends the service's schools; the list is never cleared.
    ReturnCode GetSchools(std::list<School>& schools);

    // Registers this device unless it holds a device token.
    ReturnCode RegisterDevice();
    // Makes the device's identity values that are missing, its device hash from the service's
    // pass phrase when none is stored, and registers the device. The type is read from the
    // record; the argument has no effect.
    ReturnCode Cloud_EndpointRegister(const std::string& deviceType);
    ReturnCode Cloud_GetPassPhrase(std::string& passPhrase);

    ReturnCode SignIn(const std::string& email, const std::string& password);
    // With the stored e-mail and password.
    ReturnCode SignIn();
    // Signs out locally, then in with the stored e-mail and this password.
    ReturnCode SignIn(const std::string& password);
    ReturnCode Cloud_RegisterAccount(const std::string& email, const std::string& password);
    // Registers the stored account on this device; the transport's re-authentication.
    ReturnCode Cloud_RegisterDeviceAccount();

    // Local: empties the account's values, keeps the device registration.
    ReturnCode SignOut();
    // Detaches the signed-in account from this device at the service; changes nothing here.
    ReturnCode Cloud_UnRegisterDeviceAccount();

    // Appends the service's security questions.
    ReturnCode GetSecurityQuestions(std::list<SecurityQuestion>& questions);
    // isAvailable is true only when the service answers 1.
    ReturnCode Cloud_IsEmailAvailable(const std::string& email, bool& isAvailable);
    // Creates an account from this registered device and signs it in.
    ReturnCode CreateAccount(const std::string& email, const std::string& firstName,
                             const std::string& lastName, const std::string& password,
                             int securityQuestionId, const std::string& securityAnswer);

    // Keeps the new address locally when the service took it.
    ReturnCode UpdateEmail(const std::string& newEmail);
    // Changes nothing locally: the caller stores the new password.
    ReturnCode UpdatePassword(const std::string& newPassword);
    // Stores a password the service confirmed, unless this object stored that one last.
    ReturnCode VerifyAccount(const std::string& password, bool& isValid);

    ReturnCode GetKivoStudyAccount(KivoStudyAccount& studyAccount);
    // Keeps the linked account, names and country locally; the password is only sent.
    ReturnCode CreateKivoStudyAccount(const std::string& adobeId, const std::string& password,
                                      const std::string& firstName, const std::string& lastName,
                                      const std::string& country);
    // 1009 when the service did not redeem the code; ean is set only when it did.
    ReturnCode RedeemAccessCode(const std::string& accessCode, std::string& ean);

    // Card types, states and countries for a card form, appended to the lists.
    ReturnCode GetCCMasterData(std::list<CCType>& types, std::list<StateType>& states,
                               std::list<CountryType>& countries);
    // The stored cards and addresses, appended; 1005 for an account without any.
    ReturnCode GetAccountCreditCards(std::list<PaymentType>& cards, std::list<Address>& addresses,
                                     bool showAll);
    ReturnCode GetBillingAddresses(std::list<Address>& addresses);
    // 1009 unless the service answers a status of 1 or more.
    ReturnCode AddCreditCard(const PaymentType& card, const Address& address);
    ReturnCode UpdateCreditCard(const PaymentType& card, const Address& address);
    // Hands back the service's status; the result is the transport's.
    ReturnCode UpdateBillingAddress(const Address& address, bool& status);

    // How many whole-record writes (SetLocalUserInfo) this process has made; for diagnosis.
    static unsigned long LocalUserInfoWrites();

  private:
    std::string m_lastVerifiedPassword;
};

}  // namespace QZClient
