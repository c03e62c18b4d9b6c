// The local user record: who the user is, which device this is and the tokens the service
// issued, as text values by key. Its stored keys are also the row keys of the store's key/value
// table, so their texts are a stored format.
#pragma once

#include <string>

#include "ServerObject.h"

namespace QZClient {

namespace AccountInfoParams {
inline const std::string email = "email";
inline const std::string password = "password";
inline const std::string firstName = "firstName";
inline const std::string lastName = "lastName";
inline const std::string schoolCode = "schoolCode";
inline const std::string schoolName = "schoolName";
inline const std::string countryCode = "countryCode";
inline const std::string stateCode = "stateCode";
inline const std::string adobeEmail = "adobeEmail";
inline const std::string adobePassword = "adobePassword";  // never stored
inline const std::string adobeLinkId = "adobeLinkId";
inline const std::string deviceId = "deviceId";
inline const std::string deviceName = "deviceName";
inline const std::string securityQId = "id";                 // never stored
inline const std::string securityQuestion = "question";      // never stored
inline const std::string securityQuestionAnswer = "answer";  // never stored
inline const std::string serialNumber = "serialNumber";
inline const std::string deviceType = "deviceType";
inline const std::string modelId = "modelId";
inline const std::string appVersion = "appVersion";
inline const std::string buildNumber = "buildNumber";
inline const std::string softwareVersion = "softwareVersion";
inline const std::string passPhrase = "passPhrase";
inline const std::string hashPrivateKey = "hashPrivateKey";
inline const std::string deviceRand = "deviceRand";
inline const std::string deviceHash = "deviceHash";
inline const std::string cloudDeviceId = "cloudDeviceId";
inline const std::string deviceAuthToken = "deviceAuthToken";
inline const std::string cloudAccountId = "cloudAccountId";
inline const std::string cloudCustId = "cloudCustId";
inline const std::string accountAuthToken = "accountAuthToken";
inline const std::string uniqueId = "uniqueId";
inline const std::string deviceIdString = "deviceIdString";
}  // namespace AccountInfoParams

// A user is signed in while "accountAuthToken" holds a text, and the device is registered while
// "deviceAuthToken" does.
class AccountInfo : public ServerObject {
  public:
    std::string getEmail() const { return getValue(AccountInfoParams::email); }
    std::string getAdobeEmail() const { return getValue(AccountInfoParams::adobeEmail); }
    std::string getFirstName() const { return getValue(AccountInfoParams::firstName); }
    std::string getLastName() const { return getValue(AccountInfoParams::lastName); }
    std::string getUniqueId() const { return getValue(AccountInfoParams::uniqueId); }
    // The text under any key; empty when absent.
    std::string getText(const std::string& key) const { return getValue(key); }
};

}  // namespace QZClient
