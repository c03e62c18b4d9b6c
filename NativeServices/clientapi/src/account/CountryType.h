// A country, as a card form offers it.
#pragma once

#include <string>

#include "ServerObject.h"

namespace QZClient {

namespace CountryTypeParams {
inline const std::string countryCode = "countryCode";
inline const std::string countryName = "countryName";
}  // namespace CountryTypeParams

class CountryType : public ServerObject {};

}  // namespace QZClient
