// One entry of a user list ("ListItemSyncV1"): a product by EAN at a place within its list,
// linked below the list under "items".
#pragma once

#include "ObjectTypes.h"
#include "StoreParams.h"
#include "UniqueObject.h"

namespace QZClient {

class ListItem : public UniqueObject {
  public:
    explicit ListItem(const std::string& id) : UniqueObject(id) {
        setTableName(ObjectTypes::ListItem);
    }

    std::string getEan() const { return getValue(ListItemParams::ean).getString(); }
};

}  // namespace QZClient
