// Notes and bookmarks of products through the core-cloud API, on a real store file.
#include <gtest/gtest.h>

#include "LibraryTestSupport.h"
#include "Product.h"
#include "RezaVadizMarks.h"
#include "RezaVadizNotes.h"

namespace {

using QZClient::Annotation;
using QZClient::Bookmark;
using QZClient::Product;

// Bookmarks and notes go in through Product's own methods, while lookups, removals and
// library-wide counts go through the VeskCC_ calls, so these tests also check that both routes
// reach the same records.
class Marks : public librarytest::LibraryFixture {
  protected:
    // Hands back the object that was added, because the tests need its GetID() to look the
    // bookmark up and remove it later.
    Bookmark AddBookmark(const std::string& ean, const std::string& location) {
        Bookmark mark("");
        mark["startAbsRmsdk"] = location;
        EXPECT_EQ(Product(ean).AddBookmark(mark), kReturnCode_OK);
        return mark;
    }
    // A note whose link record is named so (none: its name stays unset).
    Annotation AddNote(const std::string& ean, const char* linkName) {
        Annotation note("");
        if (linkName) {
            note.link()["name"] = linkName;
        } else {
            // Another field of the link is written in place of the name, so the link holds a value
            // while its name stays unset.
            note.link()["href"] = "unnamed";
        }
        EXPECT_EQ(Product(ean).AddAnnotation(note), kReturnCode_OK);
        return note;
    }
};

}  // namespace

TEST_F(Marks, BookmarksByIdentifierAndByTheExactLocation) {
    addProduct("9780000000001");
    Product product("9780000000001");
    const Bookmark first = AddBookmark("9780000000001", "epubcfi(/6/4!/4/2/1:0)");
    const Bookmark second = AddBookmark("9780000000001", "epubcfi(/6/8!/4/2/1:0)");

    // Starts with an identifier neither bookmark has, so a match below can only come from the
    // lookup filling it in.
    Bookmark found("kept");
    EXPECT_TRUE(VeskCC_GetBookmarkWithId(product, second.GetID(), found));
    EXPECT_EQ(found.GetID(), second.GetID());
    EXPECT_TRUE(VeskCC_GetBookmarkWithLocation(product, "epubcfi(/6/4!/4/2/1:0)", found));
    EXPECT_EQ(found.GetID(), first.GetID());
    Bookmark untouched("kept");
    // Near misses of a stored location: a trailing space, another letter case and an empty string.
    // The match neither trims nor folds case, and an empty location matches nothing.
    for (const char* near : {"epubcfi(/6/4!/4/2/1:0) ", "EPUBCFI(/6/4!/4/2/1:0)", ""}) {
        EXPECT_FALSE(VeskCC_GetBookmarkWithLocation(product, near, untouched)) << near;
    }
    EXPECT_FALSE(VeskCC_GetBookmarkWithId(product, "no-such-id", untouched));
    // Four failed lookups have been given this object, and each must leave it as it was.
    EXPECT_EQ(untouched.GetID(), "kept");

    EXPECT_EQ(VeskCC_RemoveBookmarkFromProduct(product, "no-such-id"),
              kReturnCode_IllegalArgumentException);
    EXPECT_EQ(VeskCC_RemoveBookmarkFromProduct(product, first.GetID()), kReturnCode_OK);
    EXPECT_FALSE(VeskCC_GetBookmarkWithId(product, first.GetID(), found));
    EXPECT_EQ(VeskCC_RemoveBookmarkFromProduct(product, first.GetID()),
              kReturnCode_IllegalArgumentException);  // already deleted
    // Removing the first bookmark must not touch the second one of the same product.
    EXPECT_TRUE(VeskCC_GetBookmarkWithId(product, second.GetID(), found));
}

TEST_F(Marks, NotesOfAProductAndOfTheLibrary) {
    // The stale entry shows that the call empties the list it is given, even when the store has no
    // notes.
    std::list<Annotation> all{Annotation("stale")};
    EXPECT_EQ(VeskCC_GetAllAnnotations(all), 0);
    EXPECT_TRUE(all.empty());

    addProduct("9780000000001");
    addProduct("9780000000002");
    Product product("9780000000001");
    const Annotation note = AddNote("9780000000001", nullptr);
    AddNote("9780000000002", nullptr);
    Annotation found("kept");
    EXPECT_TRUE(VeskCC_GetAnnotationWithId(product, note.GetID(), found));
    EXPECT_EQ(found.GetID(), note.GetID());
    Product other("9780000000002");
    EXPECT_FALSE(VeskCC_GetAnnotationWithId(other, note.GetID(), found));  // not its note
    // The library-wide call counts the notes of both products, unlike the lookup above, which
    // stays within one.
    EXPECT_EQ(VeskCC_GetAllAnnotations(all), 2);

    EXPECT_EQ(VeskCC_RemoveAnnotationFromProduct(product, "no-such-id"),
              kReturnCode_IllegalArgumentException);
    EXPECT_EQ(VeskCC_RemoveAnnotationFromProduct(product, note.GetID()), kReturnCode_OK);
    EXPECT_FALSE(VeskCC_GetAnnotationWithId(product, note.GetID(), found));
}

TEST_F(Marks, NotesAwaitingTheUpgradeComeByEan) {
    // The EANs are added out of order, so the sorted result below cannot come from the order of
    // insertion.
    for (const char* ean : {"9780000000003", "9780000000001", "9780000000002"}) {
        addProduct(ean);
    }
    const Annotation late = AddNote("9780000000003", "page startPagePos 12");  // upgraded
    const Annotation third = AddNote("9780000000003", nullptr);
    // This link has a name too, but without "startPagePos" in it, so the note still counts as
    // waiting.
    const Annotation first = AddNote("9780000000001", "chapter 1");
    const Annotation second = AddNote("9780000000002", nullptr);
    flush();
    std::list<Annotation> waiting{Annotation("stale")};
    // Four notes are stored and three expected: the one named "page startPagePos 12" is left out.
    // The stale entry must be gone as well, or the identifiers below would not match.
    ASSERT_EQ(VeskCC_GetAnnotationsNotUpgradedYet(waiting), 3);
    std::vector<std::string> ids;
    for (const Annotation& note : waiting) {
        ids.push_back(note.GetID());
    }
    // The waiting notes were added for the EANs ending in 3, 1 and 2, and must come back as 1, 2,
    // 3.
    EXPECT_EQ(ids, (std::vector<std::string>{first.GetID(), second.GetID(), third.GetID()}));
    (void)late;
}
