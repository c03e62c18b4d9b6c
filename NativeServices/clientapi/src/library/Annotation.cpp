/*
 * Turns rows of the annotation table into Annotation views and reaches their child records. The
 * two child accessors leave lookup and creation to RecordLinks, while the two listings take the
 * librarian guard themselves and build one view per identifier. Find returns a fresh list;
 * GetAllAnnotations appends to the caller's list and reports through a ReturnCode.
 */
#include "Annotation.h"

#include "Librarian.h"
#include "Logger.h"
#include "RecordLinks.h"

namespace QZClient {

using QZInternal::Librarian;

AnnotationPosition Annotation::position() const {
    return AnnotationPosition(RecordLinks::FindOrCreateChild(ObjectTypes::Annotation, GetID(),
                                                             ObjectTypes::AnnotationPosition,
                                                             LinkFields::rmsdkPostion));
}

Link Annotation::link() const {
    return Link(RecordLinks::FindOrCreateChild(ObjectTypes::Annotation, GetID(), ObjectTypes::Link,
                                               LinkFields::link));
}

std::list<Annotation> Annotation::Find(const SearchCriteria& search, const SortCriteria& sort) {
    std::list<Annotation> found;
    // Checked before the guard is taken, so a search without a table never touches the librarian.
    if (search.m_from.empty()) {
        return found;
    }
    Librarian::LibrarianAutoLockAndTransaction guard(true, false);
    Librarian& lib = guard;
    for (const std::string& id : lib.search(search, sort).second) {
        // A row the table lacks is held empty under that identifier.
        found.emplace_back(lib[ObjectTypes::Annotation][id].getId());
    }
    return found;
}

ReturnCode Annotation::GetAllAnnotations(std::list<Annotation>& annotations) {
    Librarian::LibrarianAutoLockAndTransaction guard(false, false);
    std::list<std::string> ids = guard.getLib().getAll(ObjectTypes::Annotation, "qz_uid");
    // The caller's list is left as it was on this path, and an empty table counts as a failure.
    if (ids.empty()) {
        QZ_LOG("Client", QZUtil::kLogLevel_Error, "No Annotations");
        return ReturnCode(kReturnCode_NotFoundException, __FILE__, __LINE__);
    }
    for (const std::string& id : ids) {
        annotations.emplace_back(id);
    }
    return ReturnCode(kReturnCode_OK, std::string(), -1);
}

void Annotation::initParamMap(std::map<std::string, AnnotationParams::DataStore>&) {}

}  // namespace QZClient
