/*
 * Works on the records below a catalogue record: images and extras through RecordLinks, titles and
 * contributors as linked rows. Getters append to the caller's list without clearing it. Writers
 * take the librarian guard themselves, and both contributor removals hold it over their whole run.
 */
#include "LibraryProduct.h"

#include "IDGen.h"
#include "Librarian.h"
#include "RecordLinks.h"

namespace QZClient {

using QZInternal::Librarian;

namespace {
// Shared success result: an empty file name and line -1, as there is no error place to report.
ReturnCode ok() {
    return ReturnCode(kReturnCode_OK, std::string(), -1);
}
}  // namespace

ImagePair LibraryProduct::image() const {
    return ImagePair(RecordLinks::FindOrCreateChild(ObjectTypes::LibraryProduct, GetID(),
                                                    ObjectTypes::ImagePair, LinkFields::image));
}

ExtrasInfo LibraryProduct::extrasInfo() const {
    return ExtrasInfo(RecordLinks::FindOrCreateChild(
        ObjectTypes::LibraryProduct, GetID(), ObjectTypes::ExtrasInfo, LinkFields::extrasInfo));
}

ReturnCode LibraryProduct::getTitles(std::list<std::string>& titles) const {
    RecordLinks::AppendTitles(ObjectTypes::LibraryProduct, GetID(), titles);
    return ok();
}

ReturnCode LibraryProduct::setTitles(const std::list<std::string>& titles) const {
    // One guard spans the loop, so the rows and links of all the titles are made in one hold.
    Librarian::LibrarianAutoLockAndTransaction guard(true, false);
    Librarian& lib = guard;
    for (const std::string& title : titles) {
        // A fresh identifier per title keeps earlier rows intact: two calls with the same single
        // text leave two rows.
        std::string id = idGen.GetID();
        lib[ObjectTypes::Titles][id][LibraryProductParams::titles] = title;
        lib.addLink(ObjectTypes::LibraryProduct, GetID(), ObjectTypes::Titles, id,
                    LinkFields::titles);
    }
    return ok();
}

template <typename T>
ReturnCode LibraryProduct::getChildrenList(const std::string& childType,
                                           std::list<T>& children) const {
    RecordLinks::AppendDescendants(ObjectTypes::LibraryProduct, GetID(), childType, children);
    return ok();
}
// The template body is visible only in this unit, so other units can link just the instantiation
// listed here; a further child type needs its own line.
template ReturnCode LibraryProduct::getChildrenList(const std::string&,
                                                    std::list<Contributor>&) const;

ReturnCode LibraryProduct::getContributors(std::list<Contributor>& contributors) const {
    return getChildrenList(ObjectTypes::Contributor, contributors);
}

ReturnCode LibraryProduct::addContributors(const std::list<Contributor>& contributors) const {
    for (const Contributor& contributor : contributors) {
        for (const std::string* field : {&ContributorParams::firstName,
                                         &ContributorParams::lastName, &ContributorParams::role}) {
            // Writes by table and identifier, so the values are set on the contributor's row
            // before the link below points to it.
            QZValue(ObjectTypes::Contributor, contributor.GetID(), *field) =
                contributor.getValue(*field).getString();
        }
        Librarian::LibrarianAutoLockAndTransaction guard(false, false);
        guard.getLib().addLink(ObjectTypes::LibraryProduct, GetID(), ObjectTypes::Contributor,
                               contributor.GetID(), LinkFields::contributors);
    }
    return ok();
}

ReturnCode LibraryProduct::removeContributors(const std::list<Contributor>& contributors) const {
    // Held across each removal: marking deleted saves and then drops the row cache, and another
    // thread's write between the two would be lost.
    Librarian::LibrarianAutoLockAndTransaction guard(true, false);
    Librarian& lib = guard;
    // An empty list reports success.
    ReturnCode result = ok();
    for (const Contributor& contributor : contributors) {
        if (getValue(LibraryItemParams::isSideloaded).getBool()) {
            result = lib.remove(ObjectTypes::Contributor, contributor.GetID());
        } else {
            result = lib.markDeleted(ObjectTypes::Contributor, contributor.GetID(), true);
        }
        // Contributors after the failing one are left untouched.
        if (result.failed()) {
            return result;
        }
    }
    return result;
}

ReturnCode LibraryProduct::removeContributors() const {
    // Taken before listing so that the list still holds when the removal starts. The overload
    // called below takes its own guard inside this one, which relies on the lock being re-entrant
    // on one thread.
    Librarian::LibrarianAutoLockAndTransaction guard(true, false);
    std::list<Contributor> contributors;
    ReturnCode rc = getContributors(contributors);
    if (rc.failed()) {
        return rc;
    }
    return removeContributors(contributors);
}

}  // namespace QZClient
