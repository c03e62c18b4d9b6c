// A school that the service offers, also the school part of a study account.
#pragma once

#include <string>

#include "ServerObject.h"

namespace QZClient {

namespace SchoolParams {
inline const std::string id = "id";
inline const std::string name = "name";
inline const std::string state = "state";
inline const std::string country = "country";
}  // namespace SchoolParams

class School : public ServerObject {
  public:
    std::string getId() const { return getValue(SchoolParams::id); }
    std::string getName() const { return getValue(SchoolParams::name); }
    std::string getState() const { return getValue(SchoolParams::state); }
    std::string getCountry() const { return getValue(SchoolParams::country); }
};

}  // namespace QZClient
