// Where the user stopped reading a book ("ReadPositionV1"): one record per product, tied to it
// by the EAN; found or made through Product::readingPosition.
#pragma once

#include "NoteParams.h"
#include "ObjectTypes.h"
#include "UniqueObject.h"

namespace QZClient {

class ReadingPosition : public UniqueObject {
  public:
    explicit ReadingPosition(const std::string& id) : UniqueObject(id) {
        setTableName(ObjectTypes::ReadingPosition);
    }

    // The location string of the reading place, as the document kit gave it.
    std::string getRMSDKOffset() const { return getValue(ReadingPositionParams::offsetRmsdk); }
};

}  // namespace QZClient
