// Notes and bookmarks of a product, found among its marks that are not deleted.
#include <functional>

#include "FieldName.h"
#include "ObjectTypes.h"
#include "RezaVadizMarks.h"
#include "RezaVadizNotes.h"
#include "SearchCriteria.h"
#include "VeskU_AnnotationItem.h"

namespace {

// The first of the product's marks that matches, in the order read; false when reading failed
// or none matches (out untouched).
template <typename View>
bool findMark(ReturnCode (QZClient::Product::*read)(std::list<View>&), QZClient::Product& product,
              const std::function<bool(const View&)>& matches, View& out) {
    std::list<View> marks;
    // The member pointer lets the same search serve notes and bookmarks; the caller chooses the
    // reading method along with the type.
    if ((product.*read)(marks) != kReturnCode_OK) {
        return false;
    }
    for (const View& mark : marks) {
        if (matches(mark)) {
            // Copied out, because the list that holds the mark is destroyed on return.
            out = mark;
            return true;
        }
    }
    return false;
}

// The identifier is captured by value, since the function object returned here outlives this call
// and must not depend on the caller's string.
template <typename View>
std::function<bool(const View&)> withId(const std::string& id) {
    return [id](const View& mark) { return mark.GetID() == id; };
}

// Removes the product's mark of that identifier; 1007 when there is none.
template <typename View>
ReturnCode removeMark(ReturnCode (QZClient::Product::*read)(std::list<View>&),
                      ReturnCode (QZClient::Product::*remove)(const View&),
                      QZClient::Product& product, const std::string& id) {
    // The client's remove method takes the whole mark, so it is looked up by identifier first. A
    // failed read ends in the same 1007 as an unknown identifier, so that code does not prove the
    // mark is absent.
    std::list<View> marks;
    if ((product.*read)(marks) == kReturnCode_OK) {
        for (const View& mark : marks) {
            if (mark.GetID() == id) {
                return (product.*remove)(mark);
            }
        }
    }
    return ReturnCode(kReturnCode_IllegalArgumentException, __FILE__, __LINE__);
}

}  // namespace

// Compares the start position as an exact string; if several bookmarks start there, the first one
// read is given. Capturing location by reference is enough, as the search is over before this
// function returns.
bool VeskCC_GetBookmarkWithLocation(QZClient::Product& product, const std::string& location,
                                    QZClient::Bookmark& out) {
    return findMark<QZClient::Bookmark>(
        &QZClient::Product::getBookmarks, product,
        [&location](const QZClient::Bookmark& mark) { return mark.getStartAbsRmsdk() == location; },
        out);
}

ReturnCode VeskCC_AddAnnotationToProduct(QZClient::Product& product, VeskU_AnnotationItem& item) {
    // The EAN must be set before the note is stored, and the change stays visible in the caller's
    // item. The bookmark call below writes nothing into its item.
    item.setEan(product.getEan());
    return product.AddAnnotation(item);
}

ReturnCode VeskCC_AddBookmarkToProduct(QZClient::Product& product, VeskU_BookmarkItem& item) {
    return product.AddBookmark(item);
}

bool VeskCC_GetAnnotationWithId(QZClient::Product& product, const std::string& id,
                                QZClient::Annotation& out) {
    return findMark<QZClient::Annotation>(&QZClient::Product::getAnnotations, product,
                                          withId<QZClient::Annotation>(id), out);
}

bool VeskCC_GetBookmarkWithId(QZClient::Product& product, const std::string& id,
                              QZClient::Bookmark& out) {
    return findMark<QZClient::Bookmark>(&QZClient::Product::getBookmarks, product,
                                        withId<QZClient::Bookmark>(id), out);
}

ReturnCode VeskCC_RemoveBookmarkFromProduct(QZClient::Product& product, const std::string& id) {
    return removeMark<QZClient::Bookmark>(&QZClient::Product::getBookmarks,
                                          &QZClient::Product::RemoveBookmark, product, id);
}

ReturnCode VeskCC_RemoveAnnotationFromProduct(QZClient::Product& product, const std::string& id) {
    return removeMark<QZClient::Annotation>(&QZClient::Product::getAnnotations,
                                            &QZClient::Product::RemoveAnnotation, product, id);
}

int32_t VeskCC_GetAllAnnotations(std::list<QZClient::Annotation>& annotations) {
    annotations.clear();
    // The result of this call is not looked at; the number returned is simply the size of the list
    // afterwards, so zero does not tell an empty library from a failed read.
    QZClient::Annotation::GetAllAnnotations(annotations);
    return static_cast<int32_t>(annotations.size());
}

int32_t VeskCC_GetAnnotationsNotUpgradedYet(std::list<QZClient::Annotation>& annotations) {
    using QZClient::SearchCriteria;
    namespace T = QZClient::ObjectTypes;
    // The absent link name needs its own test, because in SQL a NULL fails NOT LIKE as well as
    // LIKE. A note whose link name is "chapter1" or missing is kept; one whose name contains
    // "startPagePos" anywhere is left out. The qz_uid condition applies to both alternatives,
    // hence the brackets.
    SearchCriteria criteria =
        SearchCriteria(T::Annotation, "qz_uid", QZClient::SEARCH_NOT_EQUAL, "") &
        (SearchCriteria(T::Link, "name", QZClient::SEARCH_IS_NULL, "") |
         SearchCriteria(T::Link, "name", QZClient::SEARCH_NOT_LIKE, "%startPagePos%"));
    // Built once, at the first call, and shared by later ones, as it depends on no argument.
    static const QZClient::SortCriteria srtcEanAsc(T::Annotation, "ean", QZClient::SORT_ASC);
    annotations = QZClient::Annotation::Find(criteria, srtcEanAsc);
    return static_cast<int32_t>(annotations.size());
}
