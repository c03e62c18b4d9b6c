// The link record of an annotation ("LinkV1").
#pragma once

#include "NoteParams.h"
#include "ObjectTypes.h"
#include "UniqueObject.h"

namespace QZClient {

class Link : public UniqueObject {
  public:
    explicit Link(const std::string& id) : UniqueObject(id) { setTableName(ObjectTypes::Link); }

    std::string getUrl() const { return getValue(LinkParams::url); }
    std::string getName() const { return getValue(LinkParams::name); }
};

}  // namespace QZClient
