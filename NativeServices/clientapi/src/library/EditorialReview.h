// An editorial review of a product ("editorial_review"), below its catalogue record.
#pragma once

#include "ObjectTypes.h"
#include "UniqueObject.h"

namespace QZClient {

class EditorialReview : public UniqueObject {
  public:
    explicit EditorialReview(const std::string& id) : UniqueObject(id) {
        setTableName(ObjectTypes::EditorialReview);
    }
};

}  // namespace QZClient
