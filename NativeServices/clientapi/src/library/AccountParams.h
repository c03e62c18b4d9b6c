// Keys of the account-side records, which are ServerObject maps filled and read by the account
// operations and the application services.
#pragma once

#include "FieldName.h"

namespace QZClient {

namespace AccountInfoParams {
// Defines the string keys under which account, address, payment, school and similar records hold
// their values. Each kind of record has a namespace of its own, so names such as countryCode or
// firstName can occur in several without clashing. Code that fills a record and code that reads it
// meet only through these texts, so changing one also cuts off values already stored under it.
QZ_FIELD_NAME(email);
QZ_FIELD_NAME(password);
QZ_FIELD_NAME(firstName);
QZ_FIELD_NAME(lastName);
QZ_FIELD_NAME(schoolCode);
QZ_FIELD_NAME(schoolName);
QZ_FIELD_NAME(countryCode);
QZ_FIELD_NAME(stateCode);
QZ_FIELD_NAME(adobeEmail);
QZ_FIELD_NAME(adobePassword);
QZ_FIELD_NAME(adobeLinkId);
QZ_FIELD_NAME(deviceId);
QZ_FIELD_NAME(deviceName);
// Written out because the text differs from the identifier: the value is found under "id", not
// "securityQId".
inline const std::string securityQId = "id";
inline const std::string securityQuestion = "question";
inline const std::string securityQuestionAnswer = "answer";
QZ_FIELD_NAME(serialNumber);
QZ_FIELD_NAME(deviceType);
QZ_FIELD_NAME(modelId);
QZ_FIELD_NAME(appVersion);
QZ_FIELD_NAME(buildNumber);
QZ_FIELD_NAME(softwareVersion);
QZ_FIELD_NAME(passPhrase);
QZ_FIELD_NAME(hashPrivateKey);
QZ_FIELD_NAME(deviceRand);
QZ_FIELD_NAME(deviceHash);
QZ_FIELD_NAME(cloudDeviceId);
QZ_FIELD_NAME(deviceAuthToken);
// Ids are held as text like the other values; an account id of 1 << 40 is stored as
// "1099511627776".
QZ_FIELD_NAME(cloudAccountId);
QZ_FIELD_NAME(cloudCustId);
// Emptied by sign-out, whereas deviceAuthToken stays with the device.
QZ_FIELD_NAME(accountAuthToken);
QZ_FIELD_NAME(uniqueId);
QZ_FIELD_NAME(deviceIdString);
}  // namespace AccountInfoParams

namespace AddressParams {
QZ_FIELD_NAME(address1);
QZ_FIELD_NAME(address2);
QZ_FIELD_NAME(address3);
QZ_FIELD_NAME(city);
QZ_FIELD_NAME(state);
QZ_FIELD_NAME(zipCode);
QZ_FIELD_NAME(countryCode);
QZ_FIELD_NAME(phone);
QZ_FIELD_NAME(addressId);
QZ_FIELD_NAME(firstName);
QZ_FIELD_NAME(lastName);
QZ_FIELD_NAME(nickName);
QZ_FIELD_NAME(checkSum);
}  // namespace AddressParams

namespace PaymentTypeParams {
QZ_FIELD_NAME(firstName);
QZ_FIELD_NAME(lastName);
QZ_FIELD_NAME(company);
QZ_FIELD_NAME(cardNumber);
QZ_FIELD_NAME(cvs);
QZ_FIELD_NAME(expiredMonth);
QZ_FIELD_NAME(expiredYear);
QZ_FIELD_NAME(type);
// The key is "default", which is a C++ keyword and cannot name a variable, hence the underscore.
inline const std::string _default = "default";
QZ_FIELD_NAME(paymentId);
}  // namespace PaymentTypeParams

namespace SecurityQuestionParams {
QZ_FIELD_NAME(id);
QZ_FIELD_NAME(question);
QZ_FIELD_NAME(answer);
}  // namespace SecurityQuestionParams

namespace SchoolParams {
QZ_FIELD_NAME(id);
QZ_FIELD_NAME(name);
QZ_FIELD_NAME(state);
QZ_FIELD_NAME(country);
}  // namespace SchoolParams

namespace AdobeAccountParams {
// Not the same keys as adobeLinkId and adobeEmail in AccountInfoParams. These belong to the Adobe
// part of a study account, those to the local user's record.
QZ_FIELD_NAME(linkID);
QZ_FIELD_NAME(adobeID);
}  // namespace AdobeAccountParams

namespace CountryTypeParams {
QZ_FIELD_NAME(countryCode);
QZ_FIELD_NAME(countryName);
}  // namespace CountryTypeParams

namespace StateTypeParams {
QZ_FIELD_NAME(countryCode);
QZ_FIELD_NAME(stateCode);
QZ_FIELD_NAME(stateName);
}  // namespace StateTypeParams

namespace CCTypeParams {
QZ_FIELD_NAME(ccType);
QZ_FIELD_NAME(ccName);
}  // namespace CCTypeParams

}  // namespace QZClient
