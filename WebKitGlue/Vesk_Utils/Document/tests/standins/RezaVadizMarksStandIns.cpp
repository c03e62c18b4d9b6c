/*
 * Finds, adds and lists a product's annotations and bookmarks through the product's own calls, for
 * the glue's tests. The lookups by id or location share one linear search over the list the
 * product returns, while the adders pass the item on and give back the product's return code.
 */
#include <functional>

#include "RezaVadizMarks.h"
#include "VeskU_AnnotationItem.h"

namespace {

// The member pointer picks which list is fetched, so one loop serves both kinds of mark. The first
// match wins; when listing fails or nothing matches, out keeps what the caller had in it.
template <typename View>
bool findMark(ReturnCode (QZClient::Product::*list)(std::list<View>&), QZClient::Product& product,
              const std::function<bool(const View&)>& matches, View& out) {
    std::list<View> marks;
    if ((product.*list)(marks) != kReturnCode_OK)
        return false;
    for (const View& mark : marks) {
        if (matches(mark)) {
            out = mark;
            return true;
        }
    }
    return false;
}

}  // namespace

bool VeskCC_GetBookmarkWithLocation(QZClient::Product& product, const std::string& location,
                                    QZClient::Bookmark& out) {
    return findMark<QZClient::Bookmark>(
        &QZClient::Product::getBookmarks, product,
        [&location](const QZClient::Bookmark& mark) { return mark.getStartAbsRmsdk() == location; },
        out);
}

ReturnCode VeskCC_AddAnnotationToProduct(QZClient::Product& product, VeskU_AnnotationItem& item) {
    // Stamped before the add, so the item carries this product's ean whatever it held before.
    item.setEan(product.getEan());
    return product.AddAnnotation(item);
}

ReturnCode VeskCC_AddBookmarkToProduct(QZClient::Product& product, VeskU_BookmarkItem& item) {
    return product.AddBookmark(item);
}

bool VeskCC_GetAnnotationWithId(QZClient::Product& product, const std::string& id,
                                QZClient::Annotation& out) {
    return findMark<QZClient::Annotation>(
        &QZClient::Product::getAnnotations, product,
        [&id](const QZClient::Annotation& mark) { return mark.GetID() == id; }, out);
}

bool VeskCC_GetBookmarkWithId(QZClient::Product& product, const std::string& id,
                              QZClient::Bookmark& out) {
    return findMark<QZClient::Bookmark>(
        &QZClient::Product::getBookmarks, product,
        [&id](const QZClient::Bookmark& mark) { return mark.GetID() == id; }, out);
}

int32_t VeskCC_GetAllAnnotations(std::list<QZClient::Annotation>& annotations) {
    // Entries from an earlier use of the list must not be counted in the result.
    annotations.clear();
    QZClient::Annotation::GetAllAnnotations(annotations);
    return static_cast<int32_t>(annotations.size());
}
