// A payment card as the service stores it and the host shows and changes it. Card data lives
// only in these records and in quiet requests: it is never stored locally and never logged.
#pragma once

#include <string>

#include "ServerObject.h"

namespace QZClient {

namespace PaymentTypeParams {
inline const std::string firstName = "firstName";
inline const std::string lastName = "lastName";
inline const std::string company = "company";
inline const std::string cardNumber = "cardNumber";
inline const std::string cvs = "cvs";
inline const std::string expiredMonth = "expiredMonth";
inline const std::string expiredYear = "expiredYear";
inline const std::string type = "type";
inline const std::string _default = "default";
inline const std::string paymentId = "paymentId";
}  // namespace PaymentTypeParams

class PaymentType : public ServerObject {};

}  // namespace QZClient
