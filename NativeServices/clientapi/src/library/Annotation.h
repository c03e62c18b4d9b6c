// A highlight, underline or note in a book ("AnnotationV1"), tied to its product by the EAN.
// Its position record hangs below it under "rmsdkPostion", its link record under "link".
#pragma once

#include <list>
#include <map>

#include "AnnotationPosition.h"
#include "Link.h"
#include "ReturnCode.h"
#include "SearchCriteria.h"

namespace QZClient {

class Annotation : public UniqueObject {
  public:
    explicit Annotation(const std::string& id) : UniqueObject(id) {
        setTableName(ObjectTypes::Annotation);
    }
    // The same identifier as an annotation.
    explicit Annotation(const UniqueObject& other) : UniqueObject(other) {
        setTableName(ObjectTypes::Annotation);
    }

    std::string getNote() const { return getValue(AnnotationParams::note); }
    std::string getTags() const { return getValue(AnnotationParams::tags); }
    std::string getStyle() const { return getValue(AnnotationParams::style); }
    std::string getColor() const { return getValue(AnnotationParams::color); }
    std::string getEan() const { return getValue(AnnotationParams::ean); }
    void setEan(const std::string& ean) { getValue(AnnotationParams::ean) = ean; }

    // The child records, made and linked when missing. Lookup and creation run under one hold
    // of the librarian lock.
    AnnotationPosition position() const;
    Link link() const;

    // The annotations that the search selects, in its order; nothing without a table.
    static std::list<Annotation> Find(const SearchCriteria& search, const SortCriteria& sort);
    // Appends every annotation of every product, deleted ones included; 1005 when none.
    static ReturnCode GetAllAnnotations(std::list<Annotation>& annotations);
    // Annotations route no field elsewhere: the map stays as it is.
    static void initParamMap(std::map<std::string, AnnotationParams::DataStore>& params);
};

}  // namespace QZClient
