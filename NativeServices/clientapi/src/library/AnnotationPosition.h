// The position record of an annotation ("AnnotationPostitionV1"): the location strings of the
// start and the end of the marked range.
#pragma once

#include "NoteParams.h"
#include "ObjectTypes.h"
#include "UniqueObject.h"

namespace QZClient {

class AnnotationPosition : public UniqueObject {
  public:
    explicit AnnotationPosition(const std::string& id) : UniqueObject(id) {
        setTableName(ObjectTypes::AnnotationPosition);
    }

    std::string getStartAbsOffset() const {
        return getValue(AnnotationPositionParams::startAbsOffset);
    }
    std::string getEndAbsOffset() const { return getValue(AnnotationPositionParams::endAbsOffset); }
};

}  // namespace QZClient
