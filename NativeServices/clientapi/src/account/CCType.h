// A card type a card form offers.
#pragma once

#include <string>

#include "ServerObject.h"

namespace QZClient {

namespace CCTypeParams {
inline const std::string ccType = "ccType";
inline const std::string ccName = "ccName";
}  // namespace CCTypeParams

class CCType : public ServerObject {};

}  // namespace QZClient
