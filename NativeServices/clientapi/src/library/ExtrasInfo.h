// The extras information of a catalogue record ("ExtrasInfoV1").
#pragma once

#include "ObjectTypes.h"
#include "UniqueObject.h"

namespace QZClient {

class ExtrasInfo : public UniqueObject {
  public:
    explicit ExtrasInfo(const std::string& id) : UniqueObject(id) {
        setTableName(ObjectTypes::ExtrasInfo);
    }
};

}  // namespace QZClient
