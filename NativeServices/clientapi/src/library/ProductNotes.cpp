// A product's annotations and bookmarks: listing, adding and removing.
#include "Librarian.h"
#include "Logger.h"
#include "Product.h"
#include "SearchIndexes.h"
#include "TimeService.h"

namespace QZClient {

using QZInternal::Librarian;

namespace {

// The field names that annotations and bookmarks share.
struct MarkFields {
    // References, not copies: the names must outlive the two constants below.
    const std::string& ean;
    const std::string& created;
    const std::string& modified;
    const std::string& isSideLoaded;
};
const MarkFields kAnnotationFields{AnnotationParams::ean, AnnotationParams::created,
                                   AnnotationParams::modified, AnnotationParams::isSideLoaded};
const MarkFields kBookmarkFields{BookmarkParams::ean, BookmarkParams::created,
                                 BookmarkParams::modified, BookmarkParams::isSideLoaded};

// Appends to the caller's list without clearing it. When nothing matches, the list stays as it was
// and the result is NotFound, so callers must tell an empty outcome from a real failure by the
// code.
template <typename View>
ReturnCode listMarks(const std::string& type, const std::string& ean, std::list<View>& marks) {
    Librarian::LibrarianAutoLockAndTransaction guard(false, false);
    SearchIndexes::Ensure(guard);
    QZInternal::FindCriteria criteria(type, "ean", ean);
    // Leaves out rows flagged as deleted, which may still be in the store.
    criteria.add(type, "qz_deleted", "0");
    std::list<std::string> ids = guard.getLib().find(criteria);
    if (ids.empty()) {
        return ReturnCode(kReturnCode_NotFoundException, __FILE__, __LINE__);
    }
    for (const std::string& id : ids) {
        marks.push_back(View(id));
    }
    return ReturnCode(kReturnCode_OK, std::string(), -1);
}

ReturnCode markDeleted(const std::string& type, const std::string& id) {
    // Held across the call: it saves and then drops the row cache, and another thread's write
    // between the two would be lost.
    Librarian::LibrarianAutoLockAndTransaction guard(true, false);
    // The result goes back to the caller as it is, without a log line here.
    return guard.getLib().markDeleted(type, id, true);
}

// Both kinds are added alike; only the view and its field names differ.
template <typename View>
ReturnCode addMark(Product& product, const View& mark, const MarkFields& fields,
                   const char* function) {
    // Held from the first field written to the final clear(), so that no other thread's pending
    // write is dropped with the cache.
    Librarian::LibrarianAutoLockAndTransaction guard(true, false);
    Librarian& lib = guard;
    // Tested before anything is written, so a refusal leaves no half-filled mark waiting for the
    // next commit.
    if (product.GetID().empty()) {
        QZUtil::Logger::log("Client", QZUtil::kLogLevel_Error, __FILE__, __LINE__, function,
                            "Can't find LibraryProductV2 with ean=%s", product.getEan().c_str());
        return ReturnCode(kReturnCode_DataStoreException, __FILE__, __LINE__);
    }
    // Replaces whatever EAN the caller had put into the mark.
    mark[fields.ean] = product.getEan();
    // The clock is read once, so a new mark has equal created and modified times.
    int64_t now = TimeService::GetInstance()->GetTime();
    mark[fields.created].setTimeMS(now);
    mark[fields.modified].setTimeMS(now);
    // For other products neither flag is touched; a value the caller set stays.
    if (product.item().getIsSideloaded()) {
        mark[fields.isSideLoaded] = true;
        mark[LibraryItemParams::isSideloaded] = true;
    }
    // The commit must come before clear(), which drops what the cache still holds.
    ReturnCode rc = lib.commit(true);
    if (rc.failed()) {
        // The cache keeps the new record pending instead of dropping it.
        rc.Log("Client", QZUtil::kLogLevel_Error);
        return rc;
    }
    lib.clear();
    return ReturnCode(kReturnCode_OK, std::string(), -1);
}

}  // namespace

ReturnCode Product::getAnnotations(std::list<Annotation>& annotations) {
    return listMarks(ObjectTypes::Annotation, m_ean, annotations);
}

ReturnCode Product::getBookmarks(std::list<Bookmark>& bookmarks) {
    return listMarks(ObjectTypes::Bookmark, m_ean, bookmarks);
}

ReturnCode Product::AddAnnotation(Annotation annotation) {
    return addMark(*this, annotation, kAnnotationFields, "AddAnnotation");
}

ReturnCode Product::AddBookmark(Bookmark bookmark) {
    return addMark(*this, bookmark, kBookmarkFields, "AddBookmark");
}

// Only the annotation's id counts; this product's EAN plays no part. The same holds for
// RemoveBookmark.
ReturnCode Product::RemoveAnnotation(const Annotation& annotation) {
    return markDeleted(ObjectTypes::Annotation, annotation.GetID());
}

ReturnCode Product::RemoveBookmark(const Bookmark& bookmark) {
    return markDeleted(ObjectTypes::Bookmark, bookmark.GetID());
}

}  // namespace QZClient
