// A security question that the service offers for a new account.
#pragma once

#include <string>

#include "ServerObject.h"

namespace QZClient {

namespace SecurityQuestionParams {
inline const std::string id = "id";
inline const std::string question = "question";
inline const std::string answer = "answer";  // no operation sets it
}  // namespace SecurityQuestionParams

class SecurityQuestion : public ServerObject {};

}  // namespace QZClient
