// A store category of a product ("category"), below its catalogue record.
#pragma once

#include "ObjectTypes.h"
#include "UniqueObject.h"

namespace QZClient {

class Category : public UniqueObject {
  public:
    explicit Category(const std::string& id) : UniqueObject(id) {
        setTableName(ObjectTypes::Category);
    }
};

}  // namespace QZClient
