// A billing address.
#pragma once

#include <string>

#include "ServerObject.h"

namespace QZClient {

namespace AddressParams {
// The texts in this namespace are the keys that PaymentMessages uses in a record's m_values;
// changing one changes the key under which its value is stored.
inline const std::string address1 = "address1";
inline const std::string address2 = "address2";
inline const std::string address3 = "address3";
inline const std::string city = "city";
inline const std::string state = "state";
inline const std::string zipCode = "zipCode";
inline const std::string countryCode = "countryCode";
inline const std::string phone = "phone";
inline const std::string addressId = "addressId";
inline const std::string firstName = "firstName";
inline const std::string lastName = "lastName";
inline const std::string nickName = "nickName";
inline const std::string checkSum = "checkSum";  // only in addresses of the billing-address call
}  // namespace AddressParams

// Adds no accessors. The address id is kept as decimal text, like the other values.
class Address : public ServerObject {};

}  // namespace QZClient
