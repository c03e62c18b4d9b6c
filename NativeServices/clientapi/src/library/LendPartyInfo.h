// The lend party record of a lent item ("LendPartyInfo"), below its item state.
#pragma once

#include "ObjectTypes.h"
#include "UniqueObject.h"

namespace QZClient {

class LendPartyInfo : public UniqueObject {
  public:
    explicit LendPartyInfo(const std::string& id) : UniqueObject(id) {
        setTableName(ObjectTypes::LendPartyInfo);
    }
};

}  // namespace QZClient
