// A contributor of a product ("ContributorV1"): an author, editor, illustrator ...
#pragma once

#include "LibraryParams.h"
#include "ObjectTypes.h"
#include "UniqueObject.h"

namespace QZClient {

class Contributor : public UniqueObject {
  public:
    // An empty identifier names a new contributor that has no row yet.
    explicit Contributor(const std::string& id) : UniqueObject(id) {
        setTableName(ObjectTypes::Contributor);
    }

    std::string getFirstName() const { return getValue(ContributorParams::firstName); }
    std::string getMiddleName() const { return getValue(ContributorParams::middleName); }
    std::string getLastName() const { return getValue(ContributorParams::lastName); }
    // First, middle and last name with single blanks between them; "Anonymous" without any.
    std::string getFullName() const;
};

}  // namespace QZClient
