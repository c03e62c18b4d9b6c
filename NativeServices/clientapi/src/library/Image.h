// One cover image ("ImageV1").
#pragma once

#include "LibraryParams.h"
#include "ObjectTypes.h"
#include "UniqueObject.h"

namespace QZClient {

class Image : public UniqueObject {
  public:
    explicit Image(const std::string& id) : UniqueObject(id) { setTableName(ObjectTypes::Image); }

    // Empty for an image without an address.
    std::string getURL() const { return getValue(ImageParams::url); }
};

}  // namespace QZClient
