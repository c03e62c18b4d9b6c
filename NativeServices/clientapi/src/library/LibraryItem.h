// A product's entry in the user's library ("LibraryItemV2"); its catalogue record hangs below it
// under "item".
#pragma once

#include "LibraryParams.h"
#include "LibraryProduct.h"

namespace QZClient {

class LibraryItem : public UniqueObject {
  public:
    explicit LibraryItem(const std::string& id) : UniqueObject(id) {
        setTableName(ObjectTypes::LibraryItem);
    }

    // The catalogue record's identifier, or empty. Makes nothing.
    std::string getItemUid() const;
    // The catalogue record, made and linked when missing.
    LibraryProduct item() const;
    bool getIsSideloaded() const { return getValue(LibraryItemParams::isSideloaded).getBool(); }
};

}  // namespace QZClient
