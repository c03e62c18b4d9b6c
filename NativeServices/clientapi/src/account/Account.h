// The local account: the local user record and the registration of the stored account on
// this device. Declared here for the cloud client, which reads the record for every request
// and re-registers through it when the account token has expired.
#pragma once

#include <string>

#include "ReturnCode.h"
#include "ServerObject.h"

namespace QZClient {

// The key texts of the local user record; the stored ones are also its row keys in the
// store's key/value table.
namespace AccountInfoParams {
inline const std::string email = "email";
inline const std::string password = "password";
inline const std::string deviceId = "deviceId";
inline const std::string deviceName = "deviceName";
inline const std::string serialNumber = "serialNumber";
inline const std::string deviceType = "deviceType";
inline const std::string modelId = "modelId";
inline const std::string appVersion = "appVersion";
inline const std::string softwareVersion = "softwareVersion";
inline const std::string deviceAuthToken = "deviceAuthToken";
inline const std::string cloudAccountId = "cloudAccountId";
inline const std::string cloudCustId = "cloudCustId";
inline const std::string accountAuthToken = "accountAuthToken";
inline const std::string uniqueId = "uniqueId";
}  // namespace AccountInfoParams

// The local user record: text values by AccountInfoParams key.
class AccountInfo : public ServerObject {
  public:
    std::string getEmail() const { return getValue(AccountInfoParams::email); }
    std::string getUniqueId() const { return getValue(AccountInfoParams::uniqueId); }
};

class Account {
  public:
    Account();
    ~Account();

    // Reads every stored key of the local user into info; an absent key stays empty.
    ReturnCode GetLocalUserInfo(AccountInfo& info);
    // Writes every field of info, commits and clears the store's cache.
    ReturnCode SetLocalUserInfo(const AccountInfo& info);
    // Registers the stored account on this device again ("EndpointRegisterAccount", a quiet
    // call) and stores the account token it gets.
    ReturnCode Cloud_RegisterDeviceAccount();

  private:
    std::string m_lastVerifiedPassword;
};

}  // namespace QZClient
