// A state of a country, as a card form offers it.
#pragma once

#include <string>

#include "ServerObject.h"

namespace QZClient {

namespace StateTypeParams {
inline const std::string countryCode = "countryCode";
inline const std::string stateCode = "stateCode";
inline const std::string stateName = "stateName";
}  // namespace StateTypeParams

class StateType : public ServerObject {};

}  // namespace QZClient
