// The catalogue record of a library entry ("LibraryProductV2"): its scalar fields, and below it
// the image pair, the extras information, one row per title and the contributors.
#pragma once

#include <list>

#include "Contributor.h"
#include "ExtrasInfo.h"
#include "ImagePair.h"
#include "ReturnCode.h"

namespace QZClient {

class LibraryProduct : public UniqueObject {
  public:
    explicit LibraryProduct(const std::string& id) : UniqueObject(id) {
        setTableName(ObjectTypes::LibraryProduct);
    }

    // Made and linked when missing.
    ImagePair image() const;
    ExtrasInfo extrasInfo() const;

    // Appends the titles in the order of their rows' identifiers.
    ReturnCode getTitles(std::list<std::string>& titles) const;
    // Adds one title row per text, also for a text already held; committed with the next commit
    // of the store, the links at once.
    ReturnCode setTitles(const std::list<std::string>& titles) const;

    ReturnCode getContributors(std::list<Contributor>& contributors) const;
    // Copies first name, last name and role into each contributor's row and links it once.
    ReturnCode addContributors(const std::list<Contributor>& contributors) const;
    // Removed for good when the record is sideloaded, marked deleted otherwise; stops at the
    // first failure.
    ReturnCode removeContributors(const std::list<Contributor>& contributors) const;
    ReturnCode removeContributors() const;

    // Appends a view of every descendant of the child type.
    template <typename T>
    ReturnCode getChildrenList(const std::string& childType, std::list<T>& children) const;
};

}  // namespace QZClient
